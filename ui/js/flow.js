// The conversation engine: what the user types goes to the cloud's
// conversation service (or, once a job runs, to the job's agent); the reply is
// shown with its quick-answer chips and, when the cloud proposes a product
// plan, the plan card. An agreed plan becomes the requirement of a cloud
// project: a new one through the product intake, or the cloud build of the
// project the conversation already has.
//
// The page writes no scripted replies: every answer comes from the cloud, and
// a cloud that cannot be reached is reported as such. Turns run side by side;
// each writes only into the conversation that sent it.

const HISTORY_MAX = 20;
const COMPOSER_MAX_PX = 120;
const INTAKE_OK_TEXT = "好，我按这个需求开始。过程中需要你补的资料，我会在这里问。";
const BUILD_OK_TEXT = "好，云端已接单。进度以服务端状态为准，我会自动刷新。";
const START_BUSY_TEXT = "正在开工，不用重复点。";
const FALLBACK_SHOWN =
  "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次；我不会把网络问题当成你的需求来追问。";
const FALLBACK_LOGGED = "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次。";

// ---- writing into a conversation that may no longer be current ----

// Appends a message to the conversation `id`: through appendMsg when it is
// current, else into its stored copy. `html` must already be escaped.
function appendMsgTo(id, role, html) {
  if (isCurrent(id)) {
    appendMsg(role, html);
    return;
  }
  updateSession(id, (rec) => {
    if (!Array.isArray(rec.messages)) rec.messages = [];
    rec.messages.push({ role, html });
  });
}

function errSpan(text) {
  return '<span class="msg-err">' + esc(text) + "</span>";
}
// A whole message in the error colour.
function appendErrTo(id, text) {
  appendMsgTo(id, "assistant", errSpan(text));
}
function appendErr(text) {
  if (sess) appendErrTo(sess.id, text);
}
// A lead text followed by the reason in the error colour.
function appendFailTo(id, lead, reason) {
  appendMsgTo(id, "assistant", esc(lead) + errSpan(reason));
}

// ---- the conversation log sent to the cloud ----

function chatLogOf(rec) {
  if (!Array.isArray(rec.chatLog)) rec.chatLog = [];
  return rec.chatLog;
}
function chatLog() {
  return sess ? chatLogOf(sess) : [];
}
function pushChat(role, text) {
  if (sess) chatLogOf(sess).push({ role, text });
}
function pushChatTo(id, role, text) {
  updateSession(id, (rec) => chatLogOf(rec).push({ role, text }));
}

// The history of a new message: the log without the message itself, at most
// its last 20 entries.
function historyForChat() {
  return chatLog().slice(0, -1).slice(-HISTORY_MAX);
}

function quickChipsHtml(items) {
  const list = Array.isArray(items) ? items.filter((x) => x !== null && x !== undefined && String(x) !== "") : [];
  if (!list.length) return "";
  return (
    '<div class="quick-chips">' +
    list.map((t) => '<button type="button" class="quick-chip" data-q="' + esc(t) + '">' + esc(t) + "</button>").join("") +
    "</div>"
  );
}

// ---- the plan ----

function planTexts(v) {
  return Array.isArray(v) ? v.filter((x) => x !== null && x !== undefined && String(x) !== "").map(String) : [];
}
function planPageNames(plan) {
  return (Array.isArray(plan.page_structure) ? plan.page_structure : [])
    .filter(isRecord)
    .map((p) => firstText(p.page_name, p.page_id))
    .filter((x) => x);
}

// The whole agreed plan as the requirement text of a job.
function planRequirementText(plan) {
  if (!isRecord(plan)) return "";
  const lines = [];
  const add = (lead, text) => {
    if (text) lines.push(lead + text);
  };
  add("产品定位：", firstText(plan.product_positioning));
  add("主要功能：", planTexts(plan.feature_list).join("、"));
  add("页面：", planPageNames(plan).join("、"));
  add("主要交互：", planTexts(plan.main_interactions).join("、"));
  add("数据：", firstText(plan.data_needs));
  add("技术：", firstText(plan.tech_stack_suggestion));
  add("风格：", planTexts(plan.style_keywords).join("、"));
  return lines.join("\n");
}

function requirementForIntake(text, rec) {
  const r = rec || sess || {};
  const t = text === null || text === undefined ? "" : String(text);
  const collected = isRecord(r.plan) ? planRequirementText(r.plan) : firstText(r.requirement);
  if (!collected) return t;
  const parts = [collected];
  if (t && !collected.includes(t)) parts.push(t);
  return parts.filter((x) => x).join("\n");
}

const STACK_RULES = [
  [["swift"], "iOS", "swift"],
  [["kotlin", "android", "安卓"], "安卓", "kt"],
  [["web", "ts", "typescript", "网页", "react", "vue", "小程序"], "网页", "typescript"],
];
const CLOUD_DATA_WORDS = ["云端", "云同步", "sync", "服务器"];

// Takes a proposed plan over into the conversation `rec` (the current one
// when not given).
function applyRequirement(plan, rec) {
  const r = rec || sess;
  if (!r || !isRecord(plan)) return;
  r.plan = plan;
  r.product = firstText(plan.product_positioning, r.product) || "应用";
  r.title = r.product;
  r.requirement = planRequirementText(plan) || firstText(plan.product_positioning, r.requirement);
  const stack = lower(plan.tech_stack_suggestion);
  const rule = STACK_RULES.find((x) => x[0].some((w) => stack.includes(w)));
  if (rule) {
    r.platform = rule[1];
    r.language = rule[2];
  }
  const data = lower(plan.data_needs);
  r.storage = CLOUD_DATA_WORDS.some((w) => data.includes(w)) ? "cloud" : "local";
  r.hasPlan = true;
  r.asked = true;
  if (!rec || r === sess) saveSessions();
}

function chipRowHtml(label, items) {
  if (!items.length) return "";
  return (
    '<div class="plan-row"><div class="plan-label">' + esc(label) + '</div><div class="plan-chips">' +
    items.map((t) => '<span class="plan-chip">' + esc(t) + "</span>").join("") +
    "</div></div>"
  );
}

function planCardHtml(rec) {
  const r = rec || sess || {};
  const plan = isRecord(r.plan) ? r.plan : {};
  return (
    '<div class="plan-card"><div class="plan-head">' + esc("这个方案你看看") + "</div>" +
    '<div class="plan-grid">' +
    '<div class="plan-cell"><div class="plan-label">' + esc("要做什么") + "</div><div>" + esc(firstText(plan.product_positioning, r.product)) + "</div></div>" +
    '<div class="plan-cell"><div class="plan-label">' + esc("技术路线") + "</div><div>" + esc(firstText(plan.tech_stack_suggestion) || "待定") + "</div></div>" +
    "</div>" +
    chipRowHtml("主要功能", planTexts(plan.feature_list)) +
    chipRowHtml("页面", planPageNames(plan)) +
    chipRowHtml("风格", planTexts(plan.style_keywords)) +
    '<div class="plan-actions">' +
    '<button type="button" class="plan-go" data-action="confirm-go">' + esc("✅ 就这样，开工") + "</button>" +
    // It changes the plan; the pictures are changed in the design preview.
    '<button type="button" class="plan-more" data-action="confirm-req">' + esc("还想改改方案") + "</button>" +
    "</div></div>"
  );
}

// What 开工 does for a conversation whose project the cloud no longer has:
// the gate and the build make it in the cloud again, under the same id.
const PLAN_GONE_NOTE = "云端已经没有这个项目；点「就这样，开工」会把它作为新项目重新提交。";
let planNotes = 0; // ids of the notes drawn, so each button names its own

// The plan cards are stored as drawn when the plan came; whether the cloud
// still has the project is known only later. So every drawing of the
// conversation on screen (or of `root`, a part of it not yet in place)
// says beside each card's 开工 what it does now, and the button carries
// the note as its description.
function markPlanCards(root) {
  const box = root || (typeof chatLogEl === "function" ? chatLogEl() : null);
  if (!box || !sess) return;
  const gone = isRecord(sess.projectUnknown);
  for (const card of box.querySelectorAll(".plan-card")) {
    const go = card.querySelector('[data-action="confirm-go"]');
    const note = card.querySelector(":scope > .plan-note");
    if (!go || gone === !!note) continue;
    if (gone) {
      const p = document.createElement("p");
      p.className = "plan-note";
      p.id = "planNote" + ++planNotes;
      p.textContent = PLAN_GONE_NOTE;
      card.appendChild(p);
      go.setAttribute("aria-describedby", p.id);
    } else {
      note.remove();
      go.removeAttribute("aria-describedby");
    }
  }
}

// ---- one turn with the cloud ----

function chatContext(rec) {
  const c = { stage: firstText(rec.stage) || "需求" };
  if (rec.requirement) c.requirement = rec.requirement;
  if (rec.plan) c.plan = rec.plan;
  if (rec.projectId) c.project_id = rec.projectId;
  if (rec.jobId) c.job_id = rec.jobId;
  return c;
}

// One turn with the cloud: {reply: body} with a usable reply, else
// {failure}: the reply record that was not ok or had no text, or the error
// of a rejected call ({error}), for turnFailHtml to tell.
async function cloudChat(text) {
  if (!sess) return { failure: { error: "" } };
  const context = JSON.stringify(chatContext(sess));
  try {
    const r = sess.jobId
      ? await invoke("cloud_agent_message", { jobId: String(sess.jobId), message: text, context })
      : await invoke("chat_send", {
          sessionId: sess.id,
          history: JSON.stringify(historyForChat()),
          message: text,
          context,
        });
    if (r && r.ok && isRecord(r.body) && typeof r.body.reply === "string" && r.body.reply !== "") return { reply: r.body };
    return { failure: isRecord(r) ? r : { ok: false } };
  } catch (e) {
    return { failure: { error: e === undefined || e === null ? "" : e } };
  }
}

// The cloud's own reason in a refused reply: its message (or error), or a
// short plain-text body; never a page of HTML.
function refusalReason(body) {
  if (isRecord(body)) {
    const m = [body.message, body.error].find((x) => typeof x === "string" && x.trim());
    return m ? m.trim() : "";
  }
  const t = typeof body === "string" ? body.trim() : "";
  return t && t.length <= 200 && !t.startsWith("<") ? t : "";
}

// The page's words for a refused turn by status, when the cloud gave none.
const TURN_STATUS_WORDS = {
  400: "云端认为这条消息不完整",
  403: "没有权限发这条消息",
  404: "云端找不到这个对话或任务",
  409: "和任务现在的状态冲突",
  413: "这条消息太长了",
  500: "云端处理出错",
  502: "服务暂时不可用",
  503: "服务暂时不可用",
  504: "云端处理超时",
};

// What a turn without a usable reply shows, in the conversation that sent
// it: {html, logged} (logged: the text kept in the conversation log, or
// null). The cause the cloud or the program gave, in the page's words where
// there are some: a balance too low leads to the top-up, an expired sign-in
// back to the gate, too many requests asks to wait. "没连上" only when
// nothing answered.
function turnFailHtml(failure, withSignIn) {
  const f = isRecord(failure) ? failure : {};
  const lead = "这条消息没有发出去：";
  const btn = (action, label) => '<button type="button" class="mini-btn" data-action="' + action + '">' + esc(label) + "</button>";
  const hint = (text) => '<div class="msg-dim">' + esc(text) + "</div>";
  if ("error" in f) {
    if (noAnswer(f.error))
      return { html: esc(FALLBACK_SHOWN) + hint("原因：" + errText(f.error)), logged: FALLBACK_LOGGED };
    return { html: errSpan(lead + (errText(f.error) || "程序没有说明原因")), logged: null };
  }
  if (f.ok) return { html: esc("云端这次没有给出回复。") + hint("可以再发一次。"), logged: null };
  const status = Number(f.status) || 0;
  const said = refusalReason(f.body);
  if (status === 402)
    return {
      html: errSpan(lead + (said || "余额不足")) + hint("充值后再发一次。") + '<div class="msg-actions">' + btn("open-topup", "去充值") + "</div>",
      logged: null,
    };
  if (status === 401)
    return {
      html:
        errSpan(lead + (said || "登录已过期")) + hint("重新登录后再发一次。") +
        (withSignIn ? '<div class="msg-actions">' + btn("sign-in-again", "重新登录") + "</div>" : ""),
      logged: null,
    };
  if (status === 429) return { html: errSpan(lead + (said || "请求太频繁")) + hint("请等一会儿再发。"), logged: null };
  const words = said || lookup(TURN_STATUS_WORDS, String(status)) || "云端没有接受这条消息";
  return { html: errSpan(lead + words + (status ? "（" + status + "）" : "")), logged: null };
}

// Shows a reply in the conversation `id` and acts on its decision.
function renderCloudReply(body, id) {
  const owner = id || (sess && sess.id);
  if (!owner || !isRecord(body)) return;
  let card = false;
  appendMsgTo(owner, "assistant", mdToHtml(body.reply) + quickChipsHtml(body.quick_options));
  updateSession(owner, (rec) => {
    chatLogOf(rec).push({ role: "assistant", text: String(body.reply) });
    if (body.job_state !== undefined && body.job_state !== null && body.job_state !== "") {
      if (!isRecord(rec.cloudJob)) rec.cloudJob = {};
      rec.cloudJob.state = body.job_state;
      if (body.wait_reason !== undefined && body.wait_reason !== null) rec.cloudJob.wait_reason = body.wait_reason;
    }
    if (body.action === "propose" && isRecord(body.requirement)) {
      applyRequirement(body.requirement, rec);
      rec.stage = "设计";
      card = true;
    } else if (body.action === "confirm_ready" && isRecord(rec.plan) && firstText(rec.plan.product_positioning)) {
      rec.stage = "设计";
      card = true;
    }
  });
  if (card) appendMsgTo(owner, "assistant", planCardHtml(sessionById(owner)));
  if (isCurrent(owner)) {
    renderRight();
    renderHeader();
  }
}

// Why an intake did not start. A failure on this machine (the local
// executor would not start or come online) is told at the top level of the
// program's answer, with the failure itself as its error; a refusal of the
// cloud comes in the body of its reply.
function intakeFailText(r) {
  const top = isRecord(r) ? r : {};
  const message = firstText(top.message);
  const error = firstText(top.error);
  if (message) return error && !message.includes(error) ? message + "（" + error + "）" : message;
  return firstText(replyReason(r, ""), error) || "云端未接受需求";
}

// ---- starting a project ----

// The conversations whose start (intake, or binding and build) is under way:
// a click meanwhile would start the same project twice.
const startsInFlight = new Set();

// Runs `start` for the conversation `id` unless one of its starts is under
// way already, which is then said instead.
async function guardedStart(id, start) {
  if (!id) return undefined;
  if (startsInFlight.has(id)) {
    appendMsgTo(id, "assistant", esc(START_BUSY_TEXT));
    return undefined;
  }
  startsInFlight.add(id);
  try {
    return await start();
  } finally {
    startsInFlight.delete(id);
  }
}

// The confirm record of `rec` says the plan is being built.
function markBuilding(rec) {
  if (!isRecord(rec.confirm)) rec.confirm = { state: "design", history: [] };
  if (!Array.isArray(rec.confirm.history)) rec.confirm.history = [];
  rec.confirm.state = "building";
  rec.confirm.history.push({ action: "start_building", at: Date.now() });
}

// An intake that stopped after the cloud made the project: at the executor,
// or at the build (whose outcome carries the confirmation's status).
function intakeMadeProject(r) {
  return isRecord(r) && (r.stage === "executor" || (r.confirm_status !== undefined && r.confirm_status !== null));
}

// Lists a project the cloud made under 项目: the program keeps it as a local
// project too, so it is there after the next start as well. A project the
// program cannot keep stays out of the list, as before.
async function listProject(pid, name, language, requirement) {
  if (backendProjects.includes(pid)) return;
  try {
    await invoke("project_create", { projectId: pid, name: name || pid, language: language || "swift", requirement: requirement || "" });
  } catch (e) {
    return;
  }
  if (!backendProjects.includes(pid)) backendProjects.push(pid);
  if (typeof renderLeft === "function") renderLeft();
}

// Starts a new cloud project for the conversation `id` (the current one when
// not given). Yields false only outside the desktop.
async function cloudIntake(text, id) {
  if (!REAL) return false;
  const owner = id || (sess && sess.id);
  if (!owner || !sessionById(owner)) return true;
  await guardedStart(owner, () => startIntake(text, owner));
  return true;
}

// The intake itself, for a conversation whose start is guarded. A retry
// after any failure goes on with the project id of the first attempt, so
// the cloud never makes a second project for one plan.
async function startIntake(text, owner) {
  const rec = sessionById(owner);
  if (!rec) return;
  const projectId = firstText(rec.intakeId) || "p-" + Date.now();
  const name = firstText(rec.product) || extractProduct(text);
  const requirement = requirementForIntake(text, rec);
  const language = firstText(rec.language) || "swift";
  updateSession(owner, (x) => {
    x.intakeId = projectId;
  });
  // Once the cloud made the project it belongs to the conversation: a
  // retry confirms and builds that one.
  const keep = (x) => {
    x.projectId = projectId;
    x.product = name;
    x.title = name;
    x.requirement = requirement;
    x.language = language;
  };
  try {
    const r = await invoke("cloud_product_intake", { projectId, name, requirement, language });
    if (!r || !r.ok) {
      if (intakeMadeProject(r)) {
        updateSession(owner, keep);
        await listProject(projectId, name, language, requirement);
      }
      appendFailTo(owner, "开工没有成功：", intakeFailText(r));
      return;
    }
    const b = isRecord(r.body) ? r.body : {};
    const jobId = firstText(b.job_id, isRecord(b.job) ? b.job.job_id : "") || null;
    const reading = jobStartReading(b.job);
    const said = reading === "taken" ? INTAKE_OK_TEXT : jobStartedText(b.job, reading);
    let stage = null;
    updateSession(owner, (x) => {
      keep(x);
      followStartedJob(x, jobId, b.job, reading);
      x.platform = "iOS";
      x.hasPlan = true;
      chatLogOf(x).push({ role: "assistant", text: said });
      stage = x.stage;
    });
    await listProject(projectId, name, language, requirement);
    if (reading === "ended") appendFailTo(owner, "开工没有成功：", said);
    else appendMsgTo(owner, "assistant", esc(said));
    if (isCurrent(owner)) {
      setStage(stage);
      renderLeft();
      await refreshRealStatus();
    }
  } catch (e) {
    appendFailTo(owner, "开工没有成功：", errText(e));
  }
}

// Points the local executor at the project before anything is built for it:
// the one executor of this machine serves one project at a time. Says why
// and yields false when it cannot.
async function bindExecutorFor(owner, projectId, lead) {
  try {
    await invoke("cloud_bind_executor", { projectId: String(projectId) });
    return true;
  } catch (e) {
    appendFailTo(owner, lead, "本地执行器没有为这个项目启动（" + errText(e) + "）");
    return false;
  }
}

// A turn without a usable reply: its cause in the conversation that sent it.
function localFallback(id, failure) {
  const owner = id || (sess && sess.id);
  if (!owner) return;
  const shown = turnFailHtml(failure || { error: "连接云端失败" }, typeof accountFeatures === "boolean" && accountFeatures);
  appendMsgTo(owner, "assistant", shown.html);
  if (shown.logged) pushChatTo(owner, "assistant", shown.logged);
}

// The confirm record, through the design part when it is there.
function confirmRecord() {
  if (typeof confirmState === "function") return confirmState();
  if (!isRecord(sess.confirm)) sess.confirm = { state: "design", history: [] };
  if (!Array.isArray(sess.confirm.history)) sess.confirm.history = [];
  return sess.confirm;
}

const PLAN_CONFIRMED_STATES = ["confirmed", "building"];

// Starts the cloud build of the conversation's project once the plan was
// confirmed.
async function confirmGo() {
  if (!sess) return;
  const id = sess.id;
  await guardedStart(id, () => startBuilding(id));
}

// The conversation `x` follows the job a build start (or an intake) named,
// as `reading` (jobStartReading) reads it. A job taken, paused or finished
// is what the plan is built by; only a job taken is a new start, and leads
// to 开发. A job that ended (the cloud did not start it again) changes no
// stage and confirms nothing. The job the conversation already followed,
// answered again, keeps what it had (its device build, its events): only a
// new start, or another job, is new everywhere.
function followStartedJob(x, jobId, job, reading) {
  const same = !!jobId && jobId === x.jobId && reading !== "taken";
  if (same) x.cloudJob = isRecord(job) ? job : x.cloudJob;
  else takeJob(x, jobId, job);
  if (reading === "ended") return;
  markBuilding(x);
  if (reading === "taken" || reading === "paused") x.stage = "开发";
  else if (reading === "finished" && doneWithEvidence(job)) x.stage = "交付";
}

// What the conversation says of a started job, as `reading` reads it.
function jobStartedText(job, reading) {
  if (reading === "taken") return BUILD_OK_TEXT;
  if (reading === "finished") return FINISHED_TEXT;
  if (reading === "paused") return "这个项目的任务暂停着，云端没有从头再来。去「开发」点「继续」，它会接着做。";
  const how = upper(job.state) === "CANCELLED" ? "已取消" : "没有成功、已经停下";
  return "云端没有重新开始：它回给的还是这个项目" + how + "的那个任务，不会再运行。要重新做，可以新建对话，把需求再发一次。";
}

// The building start itself, for a conversation whose start is guarded: the
// executor is bound to the project first, then the cloud builds.
async function startBuilding(id) {
  if (!isCurrent(id)) return;
  // The gate may answer that the cloud is already building: that is a
  // confirmed plan too, and the build request then finds the running job.
  if (!PLAN_CONFIRMED_STATES.includes(confirmRecord().state)) {
    appendMsgTo(id, "assistant", esc("方案还没确认，先点「就这样，开工」。"));
    return;
  }
  if (!REAL) {
    appendMsgTo(id, "assistant", esc("浏览器预览不会执行真实任务，请打开桌面客户端。"));
    return;
  }
  let projectId = sess.projectId;
  if (!projectId) {
    if (typeof ensureProject !== "function") return;
    projectId = await ensureProject();
    if (!projectId) return;
  }
  if (!(await bindExecutorFor(id, projectId, "开工没有成功："))) return;
  try {
    const r = await invoke("cloud_build", { projectId: String(projectId) });
    if (!r || !r.ok) {
      appendFailTo(id, "开工没有成功：", replyReason(r, "云端未接受开工请求"));
      return;
    }
    const b = isRecord(r.body) ? r.body : {};
    const job = isRecord(b.job) ? b.job : b;
    // The answer is read for the job it names, not taken for having come.
    const reading = jobStartReading(job);
    let stage = null;
    updateSession(id, (x) => {
      followStartedJob(x, firstText(b.job_id, b.id, isRecord(b.job) ? b.job.job_id : "", x.jobId), job, reading);
      stage = x.stage;
    });
    if (reading === "taken" && typeof closeJobForms === "function") closeJobForms(id);
    const said = jobStartedText(job, reading);
    if (reading === "ended") appendFailTo(id, "开工没有成功：", said);
    else appendMsgTo(id, "assistant", esc(said));
    if (!isCurrent(id)) return;
    if (stage) setStage(stage);
    renderHeader();
    renderLeft();
  } catch (e) {
    appendFailTo(id, "开工没有成功：", errText(e));
    return;
  }
  if (!isCurrent(id)) return;
  await refreshRealStatus();
  if (!isCurrent(id)) return;
  if (sess.stage === "开发" || sess.stage === "测试") {
    if (typeof fillRightDev === "function") await fillRightDev(lastView);
  } else if (sess.stage === "交付") {
    await fillRightDelivery();
  }
}

// ---- the thinking row and the composer ----

function showThinking() {
  const box = el("messages");
  if (!box || !sess || !Array.isArray(sess.messages) || !sess.messages.length || el("typingMsg")) return;
  // The assistant's avatar: the first character of the product's own
  // Chinese name, as on every assistant row of the chat.
  const avatar = "岚";
  const row = document.createElement("div");
  row.id = "typingMsg";
  row.className = "msg assistant";
  row.innerHTML =
    '<span class="sr-only">岚序：</span><div class="avatar" aria-hidden="true">' + esc(avatar) + "</div>" +
    '<div class="bubble typing"><i aria-hidden="true"></i><i aria-hidden="true"></i><i aria-hidden="true"></i><span>' + esc("正在思考") + "</span></div>";
  // Into the log: the wait is announced like a message, once.
  (chatLogEl() || box).appendChild(row);
  scrollDown();
}

function hideThinking() {
  const row = el("typingMsg");
  if (row) row.remove();
}

function clearComposer() {
  const box = el("userInput");
  if (!box) return;
  box.value = "";
  fitComposer();
}

// The height the field needs to show `text` whole (by default its hint,
// which wraps where the field is narrow): measured on a hidden copy with the
// field's width, font and padding. Measuring the field itself means changing
// its height back and forth, and each change lays the window out again and
// repaints all of it, on every key.
function composerTextHeight(box, text = box.placeholder) {
  let m = el("composerMeasure");
  if (!m) {
    m = document.createElement("div");
    m.id = "composerMeasure";
    m.setAttribute("aria-hidden", "true");
    m.style.cssText = "position:absolute;visibility:hidden;left:-9999px;top:0;white-space:pre-wrap;overflow-wrap:anywhere;box-sizing:border-box;";
    document.body.appendChild(m);
  }
  const cs = getComputedStyle(box);
  m.style.width = box.clientWidth + "px";
  m.style.font = cs.font;
  m.style.lineHeight = cs.lineHeight;
  m.style.padding = cs.padding;
  m.style.letterSpacing = cs.letterSpacing;
  // The field keeps a last empty line, which a block of text would drop.
  m.textContent = String(text || "") + "\u200b";
  return m.scrollHeight;
}

function fitComposer() {
  const box = el("userInput");
  if (!box || box.clientWidth <= 0) return; // not laid out: the resize observer fits it once it is
  const next = Math.min(composerTextHeight(box, box.value || box.placeholder), COMPOSER_MAX_PX) + "px";
  if (box.style.height !== next) box.style.height = next;
}

// The one entry for a user message: the send button, Enter, a quick chip.
// A typed message (`typed`) goes where the composer says: while a page of a
// drawn design is picked, to that page's revision (the plan stays as it
// is); a quick chip answers the conversation's question and always goes to
// the conversation.
async function handleSend(text, typed = false) {
  const t = text === null || text === undefined ? "" : String(text).trim();
  if (!t || !sess) return;
  const id = sess.id;
  const page = typed && typeof revisionTarget === "function" ? revisionTarget(sess) : null;
  appendMsg("user", esc(t));
  pushChat("user", t);
  saveSessions();

  if (page) {
    clearComposer();
    renderLeft();
    const redrawn = await doRevise(t, page.page_id);
    // A revision that did not go through leaves its words ready to send
    // again, unless the user has started the next message meanwhile.
    const box = el("userInput");
    if (!redrawn && isCurrent(id) && box && !box.value.trim()) {
      box.value = t;
      fitComposer();
    }
    return;
  }

  showThinking();
  const turn = await cloudChat(t);
  if (isCurrent(id)) hideThinking();
  const body = turn.reply;
  if (body) {
    renderCloudReply(body, id);
    const rec = sessionById(id);
    if (body.action === "start_project" && rec && !rec.projectId) await cloudIntake(t, id);
  } else {
    localFallback(id, turn.failure);
  }
  if (!isCurrent(id)) return;
  // A handled turn empties the composer, unless the user has started the
  // next message meanwhile; a failed one keeps its text there, ready to send
  // again (put back when the composer was emptied).
  const box = el("userInput");
  const now = box ? box.value.trim() : "";
  if (body && now === t) clearComposer();
  else if (!body && box && !now) {
    box.value = t;
    fitComposer();
  }
  saveSessions();
  renderHeader();
  renderLeft();
}

// ---- where a typed message goes ----

// The composer's own hint and name, as the page was drawn.
let composerPlain = null;

// The composer says where a typed message goes: to the conversation, or,
// while a page of a drawn design is picked (revisionTarget), to that page's
// picture. Its hint and name then name the page, and the bar above it says
// so with the way back to plain chat. Writes only what changed.
function syncComposerTarget() {
  const box = el("userInput");
  if (!box) return;
  if (!composerPlain) composerPlain = { hint: box.getAttribute("placeholder") || "", name: box.getAttribute("aria-label") || "" };
  const page = sess && typeof revisionTarget === "function" ? revisionTarget(sess) : null;
  const name = page ? pageLabel(page) : "";
  setAttr(box, "aria-label", page ? "告诉我「" + name + "」要怎么改" : composerPlain.name);
  const hint = page ? "告诉我「" + name + "」要怎么改…（Enter 发送 / Shift+Enter 换行）" : composerPlain.hint;
  if (box.getAttribute("placeholder") !== hint) {
    box.setAttribute("placeholder", hint);
    fitComposer();
  }
  setText(el("reviseBarText"), page ? "正在改「" + name + "」的效果图，方案不变" : "");
  setHidden(el("reviseBar"), !page);
}

function wireComposer() {
  const input = el("userInput");
  const send = el("sendBtn");
  if (send) send.addEventListener("click", () => handleSend(input ? input.value : "", true));
  const stop = el("reviseStop");
  if (stop)
    stop.addEventListener("click", () => {
      if (typeof stopRevising === "function") stopRevising();
      // The bar goes with its button; the next message is typed here.
      if (input) input.focus();
    });
  // The conversation, its stage and the picked page all show in the right
  // column, which is drawn anew whenever one of them changes (a switch of
  // conversation, a new stage, a pick, a new design): each such drawing is
  // followed by a look at where the composer sends.
  const right = el("rightBody");
  if (right && typeof MutationObserver === "function") new MutationObserver(syncComposerTarget).observe(right, { childList: true });
  if (!input) return;
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      handleSend(input.value, true);
    }
  });
  input.addEventListener("input", fitComposer);
  // The hint wraps differently as the column's width changes (window size,
  // drag handles, the right column folding).
  if (typeof ResizeObserver === "function") {
    let width = -1;
    new ResizeObserver(() => {
      if (input.clientWidth === width) return;
      width = input.clientWidth;
      fitComposer();
    }).observe(input);
  }
  // A key typed while nothing has the focus belongs to the composer. It
  // matters right after a click into the composer: the window hands keys to
  // the page at once but clicks one at a time, so a key typed just after the
  // click can arrive first, find no focus and be lost. Focused here, the
  // key's character still lands in the composer.
  document.addEventListener(
    "keydown",
    (e) => {
      const active = document.activeElement;
      if (active && active !== document.body && active !== document.documentElement) return;
      if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      const r = input.getBoundingClientRect();
      const top = r.width > 0 ? document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) : null;
      if (top === input) input.focus(); // shown, and nothing lies over it
    },
    true
  );
}

wireComposer();
