// The "需要你处理" section of the development panel: what the cloud agent's
// current run needs of the customer, exactly as its status says (questions,
// materials, credentials), the run's controls and its latest events. The page
// never invents a question or a material state.
//
// Values typed here stay in the inputs until an action sends them; a
// credential goes to the cloud's secure store only and is never placed in
// the chat, the record or local storage.

const MATERIAL_CATEGORY = {
  "github.repo": "源码仓库",
  "github.token": "GitHub 凭据",
  "payment.credentials": "支付凭据",
  "codemagic.token": "构建凭据",
  "apple.appstore": "上架凭据",
  "apple.bundle_id": "安装标识",
  "brand.logo": "品牌图",
  "brand.guidelines": "品牌规范",
  "design.reference": "设计参考",
  "data.sample": "样例数据",
  "project.brief": "需求说明",
  "login.account": "登录测试账号",
};

const MATERIAL_STATE = {
  VERIFIED: "已验证",
  RECEIVED: "已收到（待业务验证）",
  NEEDS_USER_ACTION: "待你提供",
  PLACEHOLDER: "待生成",
  INVALID: "需要重填",
  EXPIRED: "已过期",
};

const AGENT_EVENT_NAMES = {
  "question.asked": "等你补充资料",
  "question.answered": "收到你的回答",
  "material.received": "资料已收到",
  "material.validated": "资料已验证",
  "tool_call.started": "AI 开始调用工具",
  "tool_call.finished": "工具执行完成",
  "job.state_changed": "任务状态变化",
  "agent.message": "你的补充说明",
};

const FILE_MATERIALS = ["brand.logo", "brand.guidelines", "design.reference", "data.sample"];
const MATERIAL_ACCEPT = "image/png,image/jpeg,image/webp,application/pdf,.txt,.csv,.json,.md,.zip";
const SHOWN_CATEGORIES = ["REQUIRED_NOW", "REQUIRED_LATER", "AI_GENERATABLE"];
const SETTLED_MATERIALS = ["VERIFIED", "RECEIVED", "DERIVED", "AI_GENERATED"];
const CONTROLLABLE = ["RUNNING", "RESUMING", "LEASED", "QUEUED"];

function agentMaterialCategory(key) {
  return lookup(MATERIAL_CATEGORY, key) || "资料";
}

function agentMaterialHuman(status) {
  return lookup(MATERIAL_STATE, upper(status)) || "待确认";
}

// The cloud names its events in more than one spelling (question.asked,
// question_opened, tool_started, tool_call.started): compared without
// separators and case. An unknown kind is a task event, never its raw code.
const AGENT_EVENT_WORDS = {
  questionasked: "等你补充资料",
  questionopened: "等你补充资料",
  questionanswered: "收到你的回答",
  materialreceived: "资料已收到",
  materialvalidated: "资料已验证",
  toolcallstarted: "AI 开始调用工具",
  toolstarted: "AI 开始调用工具",
  toolcallfinished: "工具执行完成",
  toolfinished: "工具执行完成",
  jobstatechanged: "任务状态变化",
  statechanged: "任务状态变化",
  agentmessage: "你的补充说明",
  usermessage: "你的补充说明",
};

function agentEventName(type) {
  if (!type) return "任务事件";
  const exact = lookup(AGENT_EVENT_NAMES, type);
  if (exact) return exact;
  return lookup(AGENT_EVENT_WORDS, String(type).toLowerCase().replace(/[^a-z]/g, "")) || "任务事件";
}

// A question asks for a credential when its material key names one.
function isCredentialKey(key) {
  const k = typeof key === "string" ? key : "";
  return k.endsWith(".token") || k.endsWith("credentials") || k.endsWith("app.appstore") || k.endsWith("apple.appstore");
}

function credentialVaultName(key) {
  return String(key || "").replace(/\./g, "_");
}

function agentBtn(action, label, attrs) {
  return '<button type="button" class="mini-btn" data-action="' + action + '"' + (attrs || "") + ">" + esc(label) + "</button>";
}

function dataAttr(name, value) {
  return " " + name + '="' + esc(value) + '"';
}

function agentCardHtml(head, body, attrs, cls) {
  return '<div class="agent-card' + (cls ? " " + cls : "") + '"' + (attrs || "") + ">" + (head ? '<div class="agent-head">' + esc(head) + "</div>" : "") + body + "</div>";
}

function questionCardHtml(q, materials) {
  const key = q.material_key;
  const m = materials.find((x) => x.material_key === key);
  const mid = m && m.material_id ? m.material_id : "";
  const ids = dataAttr("data-qid", q.question_id) + dataAttr("data-mid", mid);
  const asked = q.what || q.label || "请补充资料";
  // The question names its input for a screen reader.
  const named = dataAttr("aria-label", asked);
  let body = '<div class="agent-q">' + esc(asked) + "</div>";
  if (q.why) body += '<div class="agent-small">' + esc(q.why) + "</div>";
  if (q.where_to_provide) body += '<div class="agent-small">' + esc(q.where_to_provide) + "</div>";
  if (q.security_note) body += '<div class="agent-note">' + esc(q.security_note) + "</div>";
  if (isCredentialKey(key)) {
    body +=
      '<input type="password" class="agent-input" data-secret autocomplete="new-password" placeholder="只在安全入口填写，不写进聊天"' + named + ">" +
      agentBtn("agent-credential", "存入安全资料", ids + dataAttr("data-key", credentialVaultName(key)));
  } else {
    body += '<textarea class="agent-input" rows="2" placeholder="在这里回答（不要粘贴密钥）"' + named + "></textarea>" + agentBtn("agent-answer", "提交回答", ids);
  }
  return agentCardHtml("需要你提供 · " + agentMaterialCategory(key), body, ids);
}

function materialCardHtml(m) {
  const key = m.material_key;
  const mid = dataAttr("data-mid", m.material_id);
  const named = dataAttr("aria-label", "资料 · " + agentMaterialCategory(key));
  let body = '<div class="agent-small">' + esc(agentMaterialHuman(m.status)) + "</div>";
  if (FILE_MATERIALS.includes(key))
    body +=
      '<input type="file" class="agent-input" data-material-file accept="' + MATERIAL_ACCEPT + '"' + named + ">" +
      agentBtn("agent-material-upload", "上传资料", mid);
  else
    body +=
      '<input type="text" class="agent-input" placeholder="粘贴链接或文字资料（不要填密钥）"' + named + ">" +
      agentBtn("agent-material-save", "提交资料", mid + dataAttr("data-key", key));
  return agentCardHtml("资料 · " + agentMaterialCategory(key), body, mid);
}

function agentPanelHtml(agent, events) {
  const a = isRecord(agent) ? agent : null;
  if (!a || !isRecord(a.run)) return '<div class="muted">（还没有需要你处理的资料）</div>';
  const job = isRecord(a.job) ? a.job : {};
  const state = upper(firstText(job.state, a.run.status));
  const questions = Array.isArray(a.open_questions) ? a.open_questions.filter(isRecord) : [];
  const materials = Array.isArray(a.materials) ? a.materials.filter(isRecord) : [];
  const waitBtns = '<div class="agent-btns">' + agentBtn("agent-cancel", "取消任务") + agentBtn("agent-refresh", "刷新状态") + "</div>";
  let html = "";

  if (questions.length) {
    html += questions.map((q) => questionCardHtml(q, materials)).join("");
    if (state === "WAITING_USER") html += waitBtns;
  } else if (state === "PAUSED") {
    html += agentCardHtml(
      "已暂停",
      '<div class="agent-q">这个任务停在这里，点继续会用同一个 Job 接着做。</div><div class="agent-btns">' +
        agentBtn("agent-resume", "继续") + agentBtn("agent-cancel", "取消") + "</div>",
      "",
      "paused"
    );
  } else if (state === "WAITING_USER") {
    html += agentCardHtml("", '<div class="agent-q">云端在等你补充资料，刷新后显示具体问题。</div>' + waitBtns);
  } else if (state === "CANCELLED") {
    html += agentCardHtml("", '<div class="agent-q">这个任务已取消，不会再继续执行。</div>', "", "ended");
  } else if (state === "FAILED") {
    html += agentCardHtml("", '<div class="agent-q">任务执行没有成功，请刷新或重新发起。</div>', "", "failed");
  } else {
    html += '<div class="muted">Agent 正在按云端状态推进。</div>';
  }

  const visible = materials.filter((m) => SHOWN_CATEGORIES.includes(upper(m.category)));
  if (visible.length)
    html +=
      '<div class="chips agent-strip">' +
      visible.map((m) => '<span class="chip">' + esc(agentMaterialCategory(m.material_key) + " · " + agentMaterialHuman(m.status)) + "</span>").join("") +
      "</div>";

  if (!questions.length) {
    html += materials
      .filter((m) => upper(m.category) === "REQUIRED_NOW" && !SETTLED_MATERIALS.includes(upper(m.status)))
      .map(materialCardHtml)
      .join("");
  } else if (visible.length > questions.length) {
    html += '<div class="muted">现在只需要处理上面的问题，其他资料会在后续步骤再向你要。</div>';
  }

  const evs = Array.isArray(events) ? events.filter(isRecord) : [];
  if (evs.length)
    html +=
      '<div class="agent-events">最近事件：' + esc(evs.slice(-3).map((e) => agentEventName(e.type)).join(" · ")) + "</div>";

  if (CONTROLLABLE.includes(state)) {
    const paused = a.pause_requested === true || !!job.pause_requested_at;
    html +=
      '<div class="agent-btns">' +
      (paused ? '<span class="muted">暂停请求已提交，当前步骤结束后生效。</span>' : agentBtn("agent-pause", "暂停")) +
      agentBtn("agent-cancel", "取消") +
      agentBtn("agent-refresh", "刷新状态") +
      "</div>";
  }
  return html;
}

// Whether the agent's run waits for the user: a question, a material to
// hand over, or a paused or waiting job.
function agentNeedsUser(agent) {
  const a = isRecord(agent) ? agent : null;
  if (!a || !isRecord(a.run)) return false;
  const job = isRecord(a.job) ? a.job : {};
  const state = upper(firstText(job.state, a.run.status));
  if (state === "PAUSED" || state === "WAITING_USER") return true;
  if (Array.isArray(a.open_questions) && a.open_questions.some(isRecord)) return true;
  const mats = Array.isArray(a.materials) ? a.materials.filter(isRecord) : [];
  return mats.some((m) => upper(m.category) === "REQUIRED_NOW" && !SETTLED_MATERIALS.includes(upper(m.status)));
}

function fillRightAgent() {
  const box = el("rightAgentAsk");
  if (!box || !sess) return;
  // A project the cloud no longer has has no run either: the run stored from
  // before is kept (the cloud may have the project again) but never offered,
  // for its controls would act on a job that is not there.
  const gone = isRecord(sess.projectUnknown);
  const html = gone ? "" : agentPanelHtml(sess.agent, sess.agentEvents);
  keepTyped(box, () => setHtml(box, html));
  // The section is called "需要你处理" only when something does; a run that
  // needs nothing shows as the cloud task with its controls, and without a
  // run there is no section at all.
  const section = el("agentSection");
  const title = el("agentSectionTitle");
  const run = !gone && isRecord(sess.agent) && isRecord(sess.agent.run);
  setHidden(section, !run);
  setText(title, agentNeedsUser(sess.agent) ? "需要你处理" : "云端任务");
}
