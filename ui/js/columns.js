// The three columns' renderers. Each rebuilds its element's HTML whole from
// the current record and keeps no state of its own beyond the tab variables.
// The right column's per-stage skeleton holds empty slots (fixed ids) that
// the design, agent, development and delivery panels fill after renderRight.
//
// Every value taken from a record, the cloud or a command goes through esc.

function el(id) {
  return document.getElementById(id);
}

// Puts `html` into `node` unless it is what was put there last and nothing
// has changed the node since: the live redraws every few seconds would
// otherwise rebuild, and repaint, columns whose content did not change.
function setHtml(node, html) {
  if (node.__html === html && node.innerHTML === node.__shown) return;
  node.innerHTML = html;
  adoptHtml(node, html);
}

// Records `html` as what `node` shows, for a node drawn as part of its
// parent's HTML, so that the next setHtml of the same HTML writes nothing.
function adoptHtml(node, html) {
  if (!node) return;
  node.__html = html;
  node.__shown = node.innerHTML;
}

// The same for a text and an attribute: even an equal value written again
// replaces a text node or queues a style and accessibility update.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function setAttr(node, name, value) {
  if (node && node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function setHidden(node, hidden) {
  if (node && node.hidden !== hidden) node.hidden = hidden;
}

function renderAll() {
  renderLeft();
  renderHeader();
  renderChat();
  renderRight();
}

function renderLeft() {
  const body = el("leftBody");
  const tabs = [...document.querySelectorAll(".left-tabs button")];
  // A tab key outside the four shows the file list under the file tab.
  const shown = tabs.some((b) => b.dataset.tab === leftTab) ? leftTab : "文件";
  for (const b of tabs) {
    const on = b.dataset.tab === shown;
    b.classList.toggle("on", on);
    setAttr(b, "aria-selected", String(on));
    setAttr(b, "tabindex", on ? "0" : "-1");
    if (on && b.id && body) setAttr(body, "aria-labelledby", b.id);
  }
  if (!body) return;
  // A row opened or deleted by keyboard keeps the focus on its list.
  keepTyped(body, () => {
    if (leftTab === "历史对话") setHtml(body, sessionListHtml());
    else if (leftTab === "项目") setHtml(body, projectListHtml());
    else if (leftTab === "任务") setHtml(body, taskListHtml());
    else setHtml(body, fileListHtml());
  });
}

const SESSIONS_SHOWN = 12;
// What the left column and the stage bar say of a project the cloud no
// longer has, in place of its stage.
const GONE_MARK = "云端已没有这个项目";

function listHead(title, count) {
  return '<div class="list-head"><span>' + esc(title) + '</span><span class="list-count">' + esc(count) + "</span></div>";
}

function emptyNote(text) {
  return '<div class="list-empty">' + esc(text) + "</div>";
}

// The conversations worth listing: the current one always, then every
// record with a project, a product or a real exchange; plus one placeholder
// row per local project that no conversation holds.
function listedSessions() {
  const stored = storedSessions().filter((r) => r && typeof r === "object");
  // The current record in memory is newer than its stored copy.
  const list = sess ? [sess, ...stored.filter((r) => r.id !== sess.id)] : stored;
  const kept = list.filter((r) => {
    if (sess && r.id === sess.id) return true;
    if (!r.product && !r.projectId && r.title === "新对话") return false;
    return !!(r.projectId || r.product || (Array.isArray(r.messages) && r.messages.length > 1));
  });
  const rows = kept.slice();
  for (const pid of backendProjects) {
    if (kept.some((r) => (r.projectId || r.id) === pid)) continue;
    rows.push({ id: pid, projectId: pid, title: pid, product: pid, stage: "需求", messages: [], placeholder: true });
  }
  rows.sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0));
  return rows;
}

function sessionListHtml() {
  const rows = listedSessions();
  if (!rows.length) return emptyNote("还没有对话。点上面的「新建项目」，用一句话开始你的第一个 App。");
  const all = !!window.__showAllSessions;
  const shown = all || rows.length <= SESSIONS_SHOWN ? rows : rows.slice(0, SESSIONS_SHOWN);
  const items = shown.map((r) => {
    const stage = STAGES.includes(r.stage) ? r.stage : "需求";
    // A project the cloud no longer has stands at no stage: the row says so.
    const gone = isRecord(r.projectUnknown);
    // A job that ended without a build runs no more: the row says how it
    // ended, never a running dot.
    const ended = !gone && jobEnded(r) ? jobStateHuman(r.cloudJob.state) : "";
    const dot = gone ? "gone" : ended ? "ended" : stage === "交付" ? "done" : stage === "需求" ? "" : "run";
    const action = r.placeholder ? "sel-project" : "sel-session";
    const rid = r.placeholder ? r.projectId : r.id;
    const current = !r.placeholder && sess && r.id === sess.id;
    const title = r.title || r.product || "新对话";
    // One control opens the row; the delete button beside it says what it
    // deletes. A local project without a conversation has nothing to delete.
    return (
      '<div class="sess-row' + (current ? " active" : "") + '" role="listitem" data-id="' + esc(rid) + '">' +
      '<button type="button" class="sess-open row-open" data-action="' + action + '" data-id="' + esc(rid) + '"' + (current ? ' aria-current="true"' : "") + ">" +
      '<i class="sess-dot ' + dot + '" aria-hidden="true"></i>' +
      '<span class="sess-main"><span class="sess-title">' + esc(title) + "</span>" +
      '<span class="sess-stage">' + esc(gone ? GONE_MARK : ended ? stage + " · " + ended : stage) + "</span></span></button>" +
      (r.placeholder
        ? ""
        : '<button type="button" class="sess-del" aria-label="' + esc("删除对话「" + title + "」") + '" data-action="del-session" data-id="' + esc(rid) + '">×</button>') +
      "</div>"
    );
  });
  let more = "";
  if (rows.length > SESSIONS_SHOWN)
    more =
      '<button type="button" class="list-more" data-action="toggle-sessions">' +
      esc(all ? "只看最近 12 条" : "显示全部 " + rows.length + " 条") + "</button>";
  return listHead("最近对话", rows.length) + '<div class="row-list" role="list" aria-label="最近对话">' + items.join("") + "</div>" + more;
}

function projectListHtml() {
  const head = listHead("我的项目", backendProjects.length);
  if (!backendProjects.length) return head + emptyNote("还没有真实项目。确认需求后，项目会自动出现在这里。");
  const stored = storedSessions().filter((r) => r && typeof r === "object");
  const items = backendProjects.map((pid) => {
    const rec = (sess && (sess.projectId || sess.id) === pid ? sess : null) || stored.find((r) => (r.projectId || r.id) === pid);
    const name = (rec && (rec.title || rec.product)) || pid;
    const current = !!sess && (sess.projectId === pid || sess.id === pid);
    // A project the cloud no longer has is marked as in the conversation
    // list; the row still opens its conversation, which stays.
    const gone = !!rec && isRecord(rec.projectUnknown);
    return (
      '<div class="proj-row' + (current ? " active" : "") + '" role="listitem" data-id="' + esc(pid) + '">' +
      '<button type="button" class="proj-open row-open" data-action="sel-project" data-id="' + esc(pid) + '"' + (current ? ' aria-current="true"' : "") + ">" +
      '<i class="proj-dot' + (gone ? " gone" : current ? " on" : "") + '" aria-hidden="true"></i>' +
      '<span class="proj-main"><span class="proj-name">' + esc(name) + '</span><span class="proj-id mono">' + esc(pid) + "</span>" +
      (gone ? '<span class="proj-gone">' + esc(GONE_MARK) + "</span>" : "") + "</span>" +
      (current ? '<span class="proj-tag">当前</span>' : "") +
      "</button></div>"
    );
  });
  return head + '<div class="row-list" role="list" aria-label="我的项目">' + items.join("") + "</div>";
}

// A generated file entry: a path text, or a record with a name or path and a size.
function generatedFileRow(f) {
  const rec = f && typeof f === "object";
  const name = rec ? f.name || f.path || "文件" : f;
  const size = rec && f.size !== undefined && f.size !== null && f.size !== "" ? f.size : "";
  return fileRowHtml(name, size === "" ? "已生成" : typeof size === "number" ? fmtSize(size) : size);
}

function fileRowHtml(name, right) {
  return '<div class="file-row"><span class="file-name mono">' + esc(name) + '</span><span class="file-meta">' + esc(right) + "</span></div>";
}

function fileListHtml() {
  const files = sess && Array.isArray(sess.files) ? sess.files : [];
  const gen = sess && Array.isArray(sess.generatedFiles) ? sess.generatedFiles : [];
  let html = listHead("项目文件", files.length + gen.length);
  if (!files.length && !gen.length)
    return (
      html +
      emptyNote("客户端还没有收到项目文件。上传设计参考，或开始研发后，这里会显示真实生成的文件。") +
      '<button type="button" class="list-more" data-action="open-file-picker">上传参考资料</button>'
    );
  if (files.length) {
    html += '<div class="list-sub">参考资料</div>';
    for (const f of files) {
      const x = f && typeof f === "object" ? f : { name: f };
      html += fileRowHtml(x.name, (x.size === undefined || x.size === null ? "" : x.size) + (x.imported ? " · 已导入" : ""));
    }
  }
  if (gen.length) {
    html += '<div class="list-sub">研发生成</div>';
    for (const f of gen) html += generatedFileRow(f);
  }
  return html;
}

// Agent event names as the task list words them.
const TASK_EVENT_NAMES = {
  "question.asked": "等待你补充资料",
  "question.answered": "已提交回答",
  "material.received": "资料已收到",
  "material.validated": "资料已验证",
  "tool_call.started": "AI 正在调用工具",
  "tool_call.finished": "工具执行完成",
  "job.state_changed": "任务状态变化",
  "agent.message": "收到你的补充说明",
};

function taskRow(icon, title, sub) {
  return (
    '<div class="task-row"><span class="task-ico">' + esc(icon) + "</span>" +
    '<div class="task-main"><div class="task-title">' + esc(title) + '</div><div class="task-sub">' + esc(sub) + "</div></div></div>"
  );
}

function taskListHtml() {
  const s = sess || {};
  const rows = [];
  const job = isRecord(s.cloudJob) ? s.cloudJob : {};
  const state = firstText(job.state);
  if (isRecord(s.projectUnknown)) {
    rows.push(taskRow("!", "云端没有这个项目", "对话仍保存在本机，云端不会再更新进度"));
  } else if (state) {
    const step = jobStateStep(state);
    const wait = firstText(job.wait_reason);
    rows.push(taskRow(step === "done" ? "✓" : step === "fail" ? "!" : "↻", jobStateHuman(state), wait ? "等待你补充：" + wait : "来自当前云端研发任务"));
  } else if (s.stage === "设计") {
    rows.push(taskRow("◇", "方案待确认", "确认方案后才会开始研发"));
  } else {
    rows.push(taskRow("○", "尚未开始研发", "先在对话里说清需求并确认方案"));
  }
  if (sess && renderPending(sess)) rows.push(taskRow("◌", "正在生成页面设计", "等待设计服务返回真实效果图"));
  // Of a project the cloud no longer has, no build or delivery is under way
  // or to be had; the first row says why.
  const gone = isRecord(s.projectUnknown);
  const rb = gone ? "" : lower(isRecord(s.realBuild) ? s.realBuild.state : "");
  if (rb) {
    const icon = rb === "finished" ? "✓" : BUILD_FAILED_STATES.includes(rb) || rb === "missing" ? "!" : "↻";
    rows.push(taskRow(icon, realBuildStateText(rb), standinCloud() ? "演示云端（本机替身）的演示文件" : "真实签名构建 · 产物状态以服务端为准"));
  }
  const as = gone ? "" : isRecord(s.appstore) ? firstText(s.appstore.state) : "";
  if (as) rows.push(taskRow("◎", appStoreStateText(lower(as)), "App Store / TestFlight 交付"));
  const events = Array.isArray(s.agentEvents) ? s.agentEvents.filter(isRecord) : [];
  for (const ev of events.slice(-4).reverse())
    rows.push(taskRow("·", lookup(TASK_EVENT_NAMES, ev.type) || "任务事件", "来自当前任务的真实事件"));
  return (
    listHead("当前任务", rows.length) +
    rows.join("") +
    '<button type="button" class="list-more" data-action="task-refresh">刷新任务状态</button>'
  );
}

// The stage's index in STAGES; a stage outside them counts as the first.
function stageIndex(st) {
  const i = STAGES.indexOf(st);
  return i < 0 ? 0 : i;
}

// Whether a stage before the current one happened for the conversation
// `rec`: the design only when a design was made, the revision only when a
// page was revised; a project can reach development without either. The
// other stages are passed only by doing them.
function stageHappened(rec, st) {
  const render = rec && isRecord(rec.render) ? rec.render : null;
  if (st === "设计") return !!(render && render.render_id);
  if (st === "修改") {
    const pages = render && Array.isArray(render.pages) ? render.pages.filter(isRecord) : [];
    return !!render && ((Array.isArray(render.revision_history) && render.revision_history.length > 0) || pages.some((p) => Number(p.version) > 1));
  }
  return true;
}

// The header is drawn once and then updated in place: its buttons keep the
// focus across redraws, and the status pill, a live region, speaks only when
// its words change (正在执行 → 执行未成功), never for a redraw.
function renderHeader() {
  const head = el("chatHead");
  if (!head) return;
  const info = currentStatusInfo();
  const cur = stageIndex(sess && sess.stage);
  // A project the cloud no longer has is worked on no more: the stage it
  // stood at is marked as where it ended, never as the current one.
  const gone = !!sess && isRecord(sess.projectUnknown);
  // So is the stage a job that ended without a build stopped at.
  const stopped = !gone && jobEnded(sess) && ["开发", "测试"].includes(sess.stage) ? "任务" + jobStateHuman(sess.cloudJob.state) : "";
  const title = (sess && sess.product) || "新项目";
  const track = STAGES.map((st, i) => {
    const passed = i < cur ? (stageHappened(sess, st) ? "done" : "skipped") : "";
    const at = i === cur ? (gone ? "gone" : stopped ? "stopped" : "current") : "";
    const cls = passed || at;
    const mark = passed === "done" ? "✓" : passed === "skipped" ? "–" : at === "gone" || at === "stopped" ? "!" : String(i + 1);
    const said =
      passed === "done"
        ? "已完成"
        : passed === "skipped"
        ? "没有经过这一步"
        : at === "gone"
        ? "停在这一步，" + GONE_MARK
        : at === "stopped"
        ? "停在这一步，" + stopped
        : at
        ? "当前阶段"
        : "未开始";
    return (
      '<span class="track-step ' + cls + '" role="listitem"' + (at === "current" ? ' aria-current="step"' : "") + ">" +
      '<b aria-hidden="true">' + mark + '</b><span class="track-name">' + esc(st) + '</span><span class="sr-only">' + esc("（" + said + "）") + "</span></span>"
    );
  }).join('<span class="track-line" aria-hidden="true"></span>');
  let pill = head.querySelector(".status-pill");
  if (!pill) {
    head.innerHTML =
      '<div class="head-row">' +
      '<div class="head-main"><div class="head-eyebrow">项目工作台 · AI 研发对话</div>' +
      '<h1 class="head-title">' + esc(title) + "</h1></div>" +
      '<span class="status-pill ' + esc(info.cls) + '" role="status" aria-atomic="true"><i class="dot" aria-hidden="true"></i>' +
      '<span class="sr-only">任务状态：</span><span class="pill-text">' + esc(info.label) + "</span></span>" +
      '<button type="button" class="head-btn" title="刷新真实状态" data-action="refresh-status">刷新</button>' +
      '<button type="button" class="head-btn" data-tip="打开设置" data-action="open-settings">设置</button>' +
      "</div>" +
      '<div class="stage-track" role="list" aria-label="项目阶段">' + track + "</div>";
    adoptHtml(head.querySelector(".stage-track"), track);
    return;
  }
  const h = head.querySelector(".head-title");
  if (h && h.textContent !== title) h.textContent = title;
  const cls = "status-pill" + (info.cls ? " " + info.cls : "");
  if (pill.className !== cls) pill.className = cls;
  setText(pill.querySelector(".pill-text"), info.label);
  const t = head.querySelector(".stage-track");
  if (t) setHtml(t, track);
  noteRightNews();
}

// The welcome card of a new conversation. It is drawn from here every time
// (a stored card keeps only its place), so that its words follow the cloud
// the program talks to: the stand-in's road ends at a demonstration file,
// not at an installable App.
function welcomeHtml() {
  const tips = [
    ["做一个喝水记录", standinCloud() ? "从需求到演示文件" : "从需求到可安装的 App", "做一个记录每天喝水的 App，主要给自己用，界面简单一点。"],
    ["做一个记账 App", "看看方案和页面设计", "帮我做一个记账 App，能记录每天支出、按分类查看。"],
    ["先聊一个想法", "不急着开工，先把产品想清楚", "我想做一个类似小红书的穿搭分享 App，先帮我分析一下需要哪些页面。"],
  ];
  return (
    '<div class="welcome-card"><div class="welcome-kicker">KESTRO · 产品工作台</div>' +
    "<h2>从一个想法，到一个真正能用的 App</h2>" +
    "<p>说出你的产品想法，我会先和你确认方案，再把设计、开发、测试和交付串起来。过程中你可以随时追问、改设计或补充资料。</p>" +
    '<div class="welcome-tips">' +
    tips
      .map(
        (t) =>
          '<button type="button" class="welcome-tip" data-action="use-prompt" data-prompt="' + esc(t[2]) + '">' +
          "<b>" + esc(t[0]) + "</b><span>" + esc(t[1]) + "</span></button>"
      )
      .join("") +
    "</div></div>"
  );
}

// One chat row. The avatar is a picture to the eye; a screen reader hears
// who speaks instead.
function msgRowHtml(m) {
  const user = m.role === "user";
  return (
    '<div class="msg ' + (user ? "user" : "assistant") + (m.welcome ? " welcome-msg" : "") + '">' +
    '<span class="sr-only">' + (user ? "你：" : "岚序：") + "</span>" +
    '<div class="avatar" aria-hidden="true">' + (user ? "我" : "岚") + "</div>" +
    // Stored html was escaped by whoever appended it.
    '<div class="bubble">' + (m.welcome ? welcomeHtml() : m.html || "") + "</div></div>"
  );
}

// The message list is a log (a polite live region). A full drawing (another
// conversation, a new one) puts a fresh log in place, whose content is not
// announced; later messages are appended to it one by one, and each is
// announced once.
function renderChat() {
  const box = el("messages");
  if (!box) return;
  const msgs = sess && Array.isArray(sess.messages) ? sess.messages : [];
  const talked = msgs.some((m) => m && m.role === "user");
  const log = document.createElement("div");
  log.className = "msg-log";
  log.setAttribute("role", "log");
  log.dataset.owner = sess ? sess.id : "";
  log.innerHTML = msgs
    .filter((m) => m && !(talked && m.welcome))
    .map(msgRowHtml)
    .join("");
  decorateCode(log);
  if (typeof markPlanCards === "function") markPlanCards(log);
  box.replaceChildren(log);
  scrollDown();
}

// The log of the conversation on screen, when it is drawn.
function chatLogEl() {
  const box = el("messages");
  const log = box ? box.querySelector(":scope > .msg-log") : null;
  return log && sess && log.dataset.owner === sess.id ? log : null;
}

// Adds one message row to the drawn log, before the thinking row when one
// waits at the end; the welcome card goes once the user has spoken.
function appendRow(log, m) {
  if (m.role === "user") for (const w of log.querySelectorAll(":scope > .welcome-msg")) w.remove();
  const holder = document.createElement("div");
  holder.innerHTML = msgRowHtml(m);
  const row = holder.firstElementChild;
  decorateCode(row);
  if (typeof markPlanCards === "function") markPlanCards(row);
  const typing = el("typingMsg");
  if (typing && typing.parentNode === log) log.insertBefore(row, typing);
  else log.appendChild(row);
  scrollDown();
}

// The one way a page part puts a line into the chat. `html` must already be
// escaped (esc / mdToHtml).
function appendMsg(role, html) {
  if (!sess) return;
  const m = { role, html };
  sess.messages.push(m);
  const log = chatLogEl();
  if (log) appendRow(log, m);
  else renderChat();
  saveSessions();
}

// Code blocks of the replies (stored as plain <pre>, drawn here): each takes
// the focus, so wide code scrolls sideways by keyboard, and has a copy button.
function decorateCode(root) {
  for (const pre of root.querySelectorAll(".bubble pre")) {
    if (pre.parentElement && pre.parentElement.classList.contains("code-block")) continue;
    pre.tabIndex = 0;
    const wrap = document.createElement("div");
    wrap.className = "code-block";
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "code-copy";
    copy.dataset.action = "copy-code";
    copy.textContent = "复制代码";
    pre.replaceWith(wrap);
    wrap.append(copy, pre);
  }
}

// Copies the code block of a copy button; the notice says whether it worked.
async function copyCode(btn) {
  const wrap = btn && btn.closest ? btn.closest(".code-block") : null;
  const pre = wrap ? wrap.querySelector("pre") : null;
  if (!pre) return;
  const text = pre.textContent;
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
    } else {
      const range = document.createRange();
      range.selectNodeContents(pre);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      const done = document.execCommand("copy");
      sel.removeAllRanges();
      if (!done) throw new Error("copy refused");
    }
    toast("已复制代码");
  } catch (e) {
    toast("没能复制：系统剪贴板不可用，请选中代码后用 Ctrl+C 复制");
  }
}

function scrollDown() {
  requestAnimationFrame(() => {
    const box = el("messages");
    if (box) box.scrollTop = box.scrollHeight;
  });
}

// The right column's title and caption for what it shows in each stage.
const RIGHT_TITLES = {
  需求: ["需求方案", "产品方案与页面规划"],
  设计: ["设计预览", "AI 生成的页面效果图"],
  修改: ["设计修改", "选中页面，说怎么改"],
  开发: ["开发进度", "来自云端任务"],
  测试: ["测试", "问题与修复"],
  交付: ["构建与交付", "安装包与上架"],
};

function rightTitle(rec) {
  if (!rec) return ["设计预览", "独立工作区"];
  if (rec.viewDesign) return RIGHT_TITLES["设计"];
  // The stand-in makes a demonstration file and walks through the store's
  // steps without uploading anything.
  if (rec.stage === "交付" && standinCloud()) return ["构建与交付", "演示文件与上架演示"];
  return lookup(RIGHT_TITLES, rec.stage) || ["设计预览", "独立工作区"];
}

// The title of the delivery section that makes the device build's file.
function realBuildSectionTitle() {
  return standinCloud() ? "生成演示文件" : "生成安装包";
}

// The stage pills say where the project is; they are not buttons (the stage
// follows the cloud's job), so they are drawn as a plain list of steps.
function renderRight() {
  const pills = el("rpPills");
  // A project the cloud no longer has has no current stage.
  const cur = sess && !isRecord(sess.projectUnknown) ? sess.stage : "";
  if (pills)
    setHtml(pills, STAGES.map(
      (st) =>
        '<span class="rp-pill' + (st === cur ? " on" : "") + '" role="listitem" title="阶段由真实任务状态决定，不能手动改"' +
        (st === cur ? ' aria-current="step"' : "") + ">" + esc(st) + "</span>"
    ).join(""));
  const [name, sub] = rightTitle(sess);
  setText(el("rightName"), name);
  setText(el("rightSub"), sub);
  setText(el("railLabel"), name);
  noteRightNews();
  const body = el("rightBody");
  if (!body) return;
  const html = rightBodyHtml();
  // Typed text is kept only within one conversation: an answer or a token
  // meant for one project never lands in the fields of another.
  const owner = sess ? sess.id : "";
  const same = body.dataset.owner === owner;
  const draw = () => {
    // The stage's skeleton drawn again as it stands would repaint the whole
    // column on every status round; only its slots are filled again then,
    // each writing only what changed.
    if (!same || !skeletonKept(body, html)) {
      body.innerHTML = html;
      body.__skeleton = html;
      body.__slots = [...body.querySelectorAll(".slot")];
      body.__first = body.firstChild;
    }
    fillRightSlots();
  };
  if (same) keepTyped(body, draw);
  else draw();
  if (!same) body.dataset.owner = owner;
}

// Whether the right column still holds the skeleton `html` as drawn: the
// same first node and every slot in place. A picture that failed to load
// and was replaced by its notice is tried again by drawing anew.
function skeletonKept(body, html) {
  if (body.__skeleton !== html || body.firstChild !== body.__first || !Array.isArray(body.__slots)) return false;
  if (!body.__slots.every((s) => body.contains(s))) return false;
  return !body.querySelector(".img-failed");
}

// What the right column has to show, in a few words: while the column is
// folded to its rail, a change of it puts a mark on the rail, so the user
// learns that something new is there (a stage, a design, a question, a build).
function rightNews(rec) {
  if (!rec) return "";
  const pages = isRecord(rec.render) && Array.isArray(rec.render.pages) ? rec.render.pages.length : 0;
  const agent = isRecord(rec.agent) ? rec.agent : {};
  const asks = Array.isArray(agent.open_questions) ? agent.open_questions.length : 0;
  const job = isRecord(rec.cloudJob) ? upper(rec.cloudJob.state) : "";
  const rb = isRecord(rec.realBuild) ? lower(rec.realBuild.state) : "";
  const as = isRecord(rec.appstore) ? lower(firstText(rec.appstore.state, rec.appstore.stage)) : "";
  const gone = isRecord(rec.projectUnknown) ? "gone" : "";
  return [rec.id, rec.stage, rec.renderState || "", pages, asks, job, rb, as, gone].join("|");
}

let railSeen = null; // what the column showed when the user last saw it

function noteRightNews() {
  const mark = el("railNews");
  const expand = el("expandBtn");
  const now = rightNews(sess);
  const owner = (v) => v.split("|")[0];
  let news = false;
  // Another conversation opened by the user is no news of this one.
  if (!rightCollapsed || railSeen === null || owner(now) !== owner(railSeen)) railSeen = now;
  else news = now !== railSeen;
  setHidden(mark, !news);
  if (expand) {
    const label = news ? "展开右栏（有新内容）" : "展开右栏";
    setAttr(expand, "aria-label", label);
    setAttr(expand, "title", label);
  }
}

// Fills the slots just drawn from what the page already knows, so that no
// redraw (a chat turn, a tab, a stage change) leaves a panel empty until the
// next status round; in delivery there is no such round at all.
function fillRightSlots() {
  if (!sess) return;
  if (el("rightBuilds")) {
    if (typeof fillRightDelivery === "function") fillRightDelivery();
  } else if (el("rightAgentAsk") || el("rightRepairs")) {
    if (typeof refillRightDev === "function") refillRightDev();
  } else if (el("rightPlanSteps")) {
    // The requirement panel's plan steps come from the job stored with the
    // conversation; the development refresh does not run in that stage. A
    // project the cloud no longer has shows no steps as if under way: the
    // slot says it is gone.
    const live = isRecord(sess.cloudJob) && !isRecord(sess.projectUnknown);
    fillRightPlanSteps(live ? cloudViewFromStatus(sess.cloudJob, sess.cloudProject) : null);
  }
}

// What identifies a field or a button of the right column across a redraw:
// its id, else the card it sits in (question and material ids) with its
// kind, else its action and the data it acts on.
function fieldKey(node) {
  if (!node || node.nodeType !== 1) return null;
  if (node.id) return "#" + node.id;
  const tag = node.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") {
    const card = node.closest("[data-qid], [data-mid]");
    if (!card) return null;
    const kind = node.hasAttribute("data-secret") ? "secret" : tag === "INPUT" ? node.type : tag;
    return "field|" + (card.dataset.qid || "") + "|" + (card.dataset.mid || "") + "|" + kind;
  }
  const d = node.dataset || {};
  if (!d.action) return null;
  return ["action", d.action, d.qid, d.mid, d.id, d.page, d.tab, d.key].map((x) => x || "").join("|");
}

// Runs `rebuild` (which replaces the contents of `box`) so that what the user
// typed into its fields, any chosen files, the focus with its selection and
// the scroll position survive: a chat reply or a status round never wipes a
// half-typed answer or token.
function keepTyped(box, rebuild) {
  const typed = new Map();
  for (const f of box.querySelectorAll("input, textarea, select")) {
    const k = fieldKey(f);
    if (!k) continue;
    if (f.type === "file") {
      if (f.files && f.files.length) typed.set(k, { files: f.files });
    } else if (f.value !== f.defaultValue) {
      typed.set(k, { value: f.value });
    }
  }
  const active = document.activeElement;
  const focusKey = active && active !== box && box.contains(active) ? fieldKey(active) : null;
  let range = null;
  try {
    if (focusKey && typeof active.selectionStart === "number") range = [active.selectionStart, active.selectionEnd, active.selectionDirection];
  } catch (e) {
    /* a field without a text selection */
  }
  const top = box.scrollTop;
  rebuild();
  if (typed.size)
    for (const f of box.querySelectorAll("input, textarea, select")) {
      const t = typed.get(fieldKey(f));
      if (!t) continue;
      try {
        if (t.files) f.files = t.files;
        else if (f.value !== t.value) f.value = t.value;
      } catch (e) {
        /* a field that no longer takes the value */
      }
    }
  if (focusKey) {
    const again = [...box.querySelectorAll("input, textarea, select, button, [tabindex]")].find((n) => fieldKey(n) === focusKey);
    if (again && document.activeElement !== again) {
      again.focus({ preventScroll: true });
      try {
        if (range) again.setSelectionRange(range[0], range[1], range[2] || "none");
      } catch (e) {
        /* a field without a text selection */
      }
    }
  }
  box.scrollTop = top;
}

function section(title, slotId, extra) {
  return '<div class="rp-section"><div class="rp-sec-title">' + esc(title) + "</div>" + (extra || "") + (slotId ? '<div id="' + slotId + '" class="slot"></div>' : "") + "</div>";
}

function rpHint(text) {
  return '<div class="rp-hint">' + esc(text) + "</div>";
}

function chips(list) {
  const items = Array.isArray(list) ? list.filter((x) => x !== null && x !== undefined && x !== "") : [];
  return items.length ? '<div class="chips">' + items.map((x) => '<span class="chip">' + esc(x) + "</span>").join("") + "</div>" : "";
}

function emptyState(title, text) {
  return '<div class="empty-state"><div class="empty-ico">◇</div><b>' + esc(title) + "</b><p>" + esc(text) + "</p></div>";
}

// The requirement panel of a conversation whose plan has a product positioning.
function requirementPanelHtml(plan) {
  const tabs = [["方案", "产品方案"], ["结构", "功能结构"], ["页面", "页面规划"]];
  const shown = tabs.some(([k]) => k === rpTab) ? rpTab : "方案";
  let html =
    '<div class="rp-tabs" role="tablist" aria-label="需求方案">' +
    tabs
      .map(
        ([k, label]) =>
          '<button type="button" role="tab" aria-selected="' + (shown === k) + '" tabindex="' + (shown === k ? 0 : -1) + '"' +
          ' class="' + (shown === k ? "on" : "") + '" data-action="rp-tab" data-tab="' + esc(k) + '">' + esc(label) + "</button>"
      )
      .join("") +
    "</div>";
  const features = Array.isArray(plan.feature_list) ? plan.feature_list : [];
  if (rpTab === "结构") {
    html += rpHint("主要功能") + '<ul class="rp-list">' + features.map((f) => "<li>" + esc(f) + "</li>").join("") + "</ul>";
  } else if (rpTab === "页面") {
    const pages = Array.isArray(plan.page_structure) ? plan.page_structure.filter(isRecord) : [];
    html +=
      rpHint("页面规划") +
      '<ul class="rp-list">' +
      pages.map((p) => "<li><b>" + esc(p.page_name || p.page_id) + '</b><div class="rp-sub">· ' + esc(p.purpose) + "</div></li>").join("") +
      "</ul>";
  } else {
    html +=
      '<div class="rp-grid">' +
      '<div class="rp-cell"><span>要做什么</span><b>' + esc(plan.product_positioning) + "</b></div>" +
      '<div class="rp-cell"><span>技术路线</span><b>' + esc(plan.tech_stack_suggestion || "待定") + "</b></div>" +
      '<div class="rp-cell"><span>数据</span><b>' + esc(plan.data_needs || "待定") + "</b></div>" +
      "</div>" +
      '<div class="rp-sec-title">主要功能</div>' + chips(features) +
      '<div class="rp-sec-title">风格</div>' + chips(plan.style_keywords);
  }
  if (sess.projectId) html += section("开发计划", "rightPlanSteps");
  return html;
}

// A job that ended without success closes the development panel.
function jobEnded(rec) {
  return !!rec && JOB_ENDED_UNBUILT.includes(upper(isRecord(rec.cloudJob) ? rec.cloudJob.state : ""));
}

// The hint over the development panel: the job's record stays, but only a
// job under way is said to go on, and only it leads to the next stage.
function devHint(rec) {
  if (isRecord(rec.projectUnknown)) return "云端已经没有这个项目，下面是本机留下的记录。";
  return jobEnded(rec) ? "任务已结束，下面是最后的记录。" : "开发进行中，进度会实时刷新。";
}

function rightBodyHtml() {
  const s = sess;
  if (!s) return "";
  if (s.viewDesign)
    return (
      '<div class="rp-toolbar"><span>设计预览</span><button type="button" class="mini-btn" data-action="close-design">返回当前阶段</button></div>' +
      renderDesignBody(false)
    );
  const plan = isRecord(s.plan) ? s.plan : null;
  switch (s.stage) {
    case "需求":
      if (!plan || !plan.product_positioning)
        return emptyState("还没有页面设计", "先在对话里说说你的产品想法。方案确认后，AI 生成的页面效果图会固定显示在这里，不挤在聊天里。");
      return requirementPanelHtml(plan);
    case "设计":
      return renderDesignBody(false);
    case "修改":
      return renderDesignBody(true);
    case "开发": {
      const ended = jobEnded(s) || isRecord(s.projectUnknown);
      return (
        designMiniHtml() +
        rpHint(devHint(s)) +
        // Titled and shown by the agent panel: only what needs the user is
        // called so.
        '<div id="agentSection" class="rp-section" hidden><div id="agentSectionTitle" class="rp-sec-title">需要你处理</div><div id="rightAgentAsk" class="slot"></div></div>' +
        section("开发进度", "rightStreamProgress") +
        section("AI 工作记录", "rightAgentStatus", '<div id="rightExecutorNote" class="slot" role="status"></div>') +
        section("开发日志", "rightStreamLogs") +
        section("已生成文件", "rightFiles") +
        (ended ? "" : '<button type="button" class="next-btn" data-action="to-test">去测试 →</button>')
      );
    }
    case "测试": {
      // Of a project the cloud no longer has no test product will come.
      const gone = isRecord(s.projectUnknown);
      return (
        designMiniHtml() +
        rpHint(gone ? devHint(s) : "这里显示测试中遇到的问题和修复情况。") +
        section("遇到的问题与处理", "rightRepairs") +
        (gone
          ? ""
          : section("运行预览", "", rpHint("当前任务还没有可供展示的成品截图；有真实测试产物后这里会显示。")) +
            '<button type="button" class="next-btn" data-action="to-delivery">去交付 →</button>')
      );
    }
    case "交付": {
      // Of a project the cloud no longer has nothing more is built, fetched
      // or delivered: the section that offers it is left out.
      const gone = isRecord(s.projectUnknown);
      return (
        designMiniHtml() +
        rpHint(gone ? devHint(s) : "任务已完成。下面是构建记录和产物状态。") +
        section("构建记录", "rightBuilds") +
        section("构建产物", "rightArtifacts") +
        (gone ? "" : section(realBuildSectionTitle(), "rightRealBuild")) +
        section("安装说明", "rightInstall") +
        '<div class="rp-section"><div class="rp-sec-title">本次研发记录</div>' +
        rpHint("以下进度、日志和文件均来自本次云端任务，不是补造的历史。") +
        '<div id="rightStreamProgress" class="slot"></div><div id="rightStreamLogs" class="slot"></div></div>' +
        section("已生成文件", "rightFiles")
      );
    }
    default:
      return rpHint("未知阶段");
  }
}

// The small design strip above the development, test and delivery panels.
function designMiniHtml() {
  const pages = sess && isRecord(sess.render) && Array.isArray(sess.render.pages) ? sess.render.pages.filter(isRecord) : [];
  if (!pages.length) return "";
  return (
    '<div class="design-mini"><div class="rp-toolbar"><span>页面设计 · ' + pages.length + ' 页</span>' +
    '<button type="button" class="mini-btn" data-action="show-design">查看设计</button></div>' +
    '<div class="mini-thumbs">' +
    pages
      .slice(0, 4)
      .map(
        (p) =>
          '<button type="button" class="mini-thumb" data-action="show-design">' +
          (p.image_url ? '<img src="' + esc(p.image_url) + '" alt="">' : '<span class="thumb-none"></span>') +
          "<span>" + esc(p.page_name || p.page_id) + "</span></button>"
      )
      .join("") +
    "</div></div>"
  );
}
