// The three columns' renderers. Each rebuilds its element's HTML whole from
// the current record and keeps no state of its own.
//
// Only the frame is here so far: the chat, the header with its status pill
// and stage track, the left tab marks and the right column's stage pills. The
// lists of the left column and the per-stage right panel (with the slot ids
// the design, agent, development and delivery panels fill) are still to come;
// they replace renderLeft's body and rightBodyHtml below.

function el(id) {
  return document.getElementById(id);
}

function renderAll() {
  renderLeft();
  renderHeader();
  renderChat();
  renderRight();
}

function renderLeft() {
  for (const b of document.querySelectorAll(".left-tabs button")) b.classList.toggle("on", b.dataset.tab === leftTab);
  const body = el("leftBody");
  if (body) body.innerHTML = "";
}

// The stage's index in STAGES; a stage outside them counts as the first.
function stageIndex(st) {
  const i = STAGES.indexOf(st);
  return i < 0 ? 0 : i;
}

function renderHeader() {
  const head = el("chatHead");
  if (!head) return;
  const info = currentStatusInfo();
  const cur = stageIndex(sess && sess.stage);
  const track = STAGES.map((st, i) => {
    const cls = i < cur ? "done" : i === cur ? "current" : "";
    const mark = i < cur ? "✓" : String(i + 1);
    return '<span class="track-step ' + cls + '"><b>' + mark + "</b>" + esc(st) + "</span>";
  }).join('<span class="track-line"></span>');
  head.innerHTML =
    '<div class="head-row">' +
    '<div class="head-main"><div class="head-eyebrow">项目工作台 · AI 研发对话</div>' +
    '<div class="head-title">' + esc((sess && sess.product) || "新项目") + "</div></div>" +
    '<span class="status-pill ' + esc(info.cls) + '"><i class="dot"></i>' + esc(info.label) + "</span>" +
    '<button type="button" class="head-btn" title="刷新真实状态" data-action="refresh-status">刷新</button>' +
    '<button type="button" class="head-btn" title="打开设置" data-action="open-settings">设置</button>' +
    "</div>" +
    '<div class="stage-track">' + track + "</div>";
}

function welcomeHtml() {
  const tips = [
    ["做一个喝水记录", "从需求到可安装的 App", "做一个记录每天喝水的 App，主要给自己用，界面简单一点。"],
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

function renderChat() {
  const box = el("messages");
  if (!box) return;
  const msgs = sess && Array.isArray(sess.messages) ? sess.messages : [];
  const talked = msgs.some((m) => m && m.role === "user");
  const avatar = "岚";
  box.innerHTML = msgs
    .filter((m) => m && !(talked && m.welcome))
    .map((m) => {
      const user = m.role === "user";
      return (
        '<div class="msg ' + (user ? "user" : "assistant") + (m.welcome ? " welcome-msg" : "") + '">' +
        '<div class="avatar">' + (user ? "我" : avatar) + "</div>" +
        // Stored html was escaped by whoever appended it.
        '<div class="bubble">' + (m.html || "") + "</div></div>"
      );
    })
    .join("");
  scrollDown();
}

// The one way a page part puts a line into the chat. `html` must already be
// escaped (esc / mdToHtml).
function appendMsg(role, html) {
  if (!sess) return;
  sess.messages.push({ role, html });
  renderChat();
  saveSessions();
}

function scrollDown() {
  requestAnimationFrame(() => {
    const box = el("messages");
    if (box) box.scrollTop = box.scrollHeight;
  });
}

function renderRight() {
  const pills = el("rpPills");
  const cur = sess ? sess.stage : "";
  if (pills)
    pills.innerHTML = STAGES.map(
      (st) => '<span class="rp-pill' + (st === cur ? " on" : "") + '" title="阶段由真实任务状态决定，不能手动改">' + esc(st) + "</span>"
    ).join("");
  const body = el("rightBody");
  if (body) body.innerHTML = rightBodyHtml();
}

function rightBodyHtml() {
  return "";
}
