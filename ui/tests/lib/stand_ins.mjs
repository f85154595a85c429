// Stand-ins for the right column's per-stage skeleton and the agent question
// cards, for pages built without those panels. They are installed through
// the probe, so they see the page's scope; the page's own code reaches the
// agent card stand-in by name (a global function of that name answers a
// `typeof name === "function"` check), exactly as it reaches the real panel.
//
// Markup follows the columns' slot ids and the agent card's documented
// classes and data attributes, nothing more.

const SKELETON = `rightBodyHtml = function () {
  const sec = (title, id) => '<div class="rp-sec"><div class="rp-sec-title">' + title + '</div><div id="' + id + '"></div></div>';
  const st = sess ? sess.stage : "";
  if (st === "开发")
    return sec("需要你处理", "rightAgentAsk") + sec("开发进度", "rightStreamProgress") + sec("AI 工作记录", "rightAgentStatus") +
      sec("开发日志", "rightStreamLogs") + sec("已生成文件", "rightFiles");
  if (st === "测试") return sec("遇到的问题与处理", "rightRepairs");
  if (st === "交付")
    return '<div class="dl-text muted">任务已完成。下面是构建记录和产物状态。</div>' +
      sec("构建记录", "rightBuilds") + sec("构建产物", "rightArtifacts") + sec("生成安装包", "rightRealBuild") +
      sec("安装说明", "rightInstall") + sec("本次研发记录", "rightStreamProgress") + sec("", "rightStreamLogs") + sec("已生成文件", "rightFiles");
  return "";
}, 0`;

const AGENT_CARDS = `window.fillRightDev = function () {
  window.__devFills = (window.__devFills || 0) + 1;
  const slot = document.getElementById("rightAgentAsk");
  if (!slot) return;
  const a = sess && sess.agent;
  const qs = a && a.run && Array.isArray(a.open_questions) ? a.open_questions : [];
  slot.innerHTML = qs.map((q) => {
    const secret = /\\.token$|credentials$|app\\.appstore$/.test(q.material_key || "");
    const key = String(q.material_key || "").split(".").join("_");
    return '<div class="agent-card" data-qid="' + esc(q.question_id) + '" data-mid="' + esc(q.material_id || "") + '">' +
      '<div>' + esc(q.what || "请补充资料") + '</div>' +
      (secret
        ? '<input class="agent-input" data-secret type="password" autocomplete="new-password">' +
          '<button type="button" data-action="agent-credential" data-qid="' + esc(q.question_id) + '" data-mid="' + esc(q.material_id || "") + '" data-key="' + esc(key) + '">存入安全资料</button>'
        : '<textarea class="agent-input" rows="2"></textarea>' +
          '<button type="button" data-action="agent-answer" data-qid="' + esc(q.question_id) + '" data-mid="' + esc(q.material_id || "") + '">提交回答</button>') +
      '</div>';
  }).join("") || '<div class="dl-text muted">（还没有需要你处理的资料）</div>';
}, 0`;

export async function installSkeleton(t) {
  await t.probe(SKELETON);
}
export async function installAgentCards(t) {
  await t.probe(AGENT_CARDS);
}

// Playwright's installed clock keeps running in real time; stopping it makes
// every timer of the page move only with clock.runFor.
export async function freeze(t) {
  const now = await t.page.evaluate(() => Date.now());
  await t.page.clock.pauseAt(now + 1000);
}

// Waits (in real time, the page's clock stays put) until an expression of
// the page's scope is truthy; answers travel asynchronously through the
// stand-in channel, so a settled page is awaited, never slept for.
export async function until(t, expr, what = expr, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await t.probe(expr);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for: " + what);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// The same for a condition on the test's side (the fake backend's calls).
export async function waitFor(fn, what = "condition", ms = 10000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out waiting for: " + what);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Lets pending answers arrive: a few real-time turns with the clock still.
export async function settle(t) {
  for (let i = 0; i < 5; i++) {
    await t.probe("0");
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const ok = (body = {}) => ({ ok: true, status: 200, body });

// No status round in flight. A timer tick that finds one is skipped (rounds
// never stack), and a round ends in a redraw, so scenarios wait for this
// before advancing the clock or placing elements to click.
export const idle = (t) => until(t, "!statusRound && !statusAgain", "no status round in flight");
