// Live status: the page learns what the cloud did only by asking. One routine
// reads the current conversation's project, job, device build, agent run and
// new agent events plus the local agent's status, stores them in the
// conversation, moves its stage on from the job state, and redraws.
//
// Refreshes never run side by side: one asked for while another is in flight
// is folded into a single follow-up round after it, and a timer tick that
// finds a round in flight is simply skipped, so a slow cloud never stacks
// rounds. Each round belongs to the conversation current when it started and
// writes only into that one.

const STATUS_POLL_MS = 3000;
// A project the cloud said it does not have is asked about again only every
// 20th tick (once a minute): it may come back, but nothing is under way.
const UNKNOWN_RECHECK_TICKS = 20;
const EVENTS_KEEP = 20;
const EVENTS_PAGE = 100;
const LIVE_STAGES = ["开发", "测试", "交付"];
const POLLED_STAGES = ["开发", "测试"];

let lastView = null; // the development view of the last good status read
let lastViewId = null; // the conversation the last status round read
window.__cloudStatusError = null;
window.__agentStatus = {};
window.__executor = null; // the program's runtime status: which project its executor serves

let statusRound = null; // the promise of the round in flight
let statusAgain = null; // the promise of the follow-up round, when one is asked for
let statusPollTimer = 0;
let lastDrawnRead = null; // what the last redrawn round read, as JSON
let unknownTicks = 0; // timer ticks since a project the cloud does not know was last asked about

// Whether the user is typing into a field of the right column: then nothing
// there is redrawn, so the polling never wipes a half-typed answer.
function typingInRight() {
  const a = document.activeElement;
  const body = el("rightBody");
  if (!a || !body || !body.contains(a)) return false;
  return a.tagName === "INPUT" || a.tagName === "TEXTAREA";
}

function replyFailText(r) {
  const b = r && isRecord(r.body) ? r.body : {};
  const m = firstText(b.message, b.error);
  if (m) return m;
  const st = r && r.status !== undefined && r.status !== null && r.status !== "" ? r.status : "网络";
  return "云端状态读取失败（" + st + "）";
}

// The cloud answered that it has no such project: told by the reply's
// status, never by its words. Any other failure is a read to try again.
function projectUnknownReply(r) {
  return isRecord(r) && r.ok !== true && Number(r.status) === 404;
}

// The mark of a conversation whose project the cloud does not know, from
// the reply that said so: {said}, the cloud's own words when it gave some.
function projectUnknownMark(r) {
  const b = isRecord(r.body) ? r.body : {};
  return { said: firstText(b.message, typeof b.error === "string" ? b.error : "") };
}

// What the page says of a conversation whose project the cloud does not
// know (`rec.projectUnknown`, {said}: the cloud's own words, when it gave
// some), or "" for any other.
function projectUnknownText(rec) {
  const u = rec && isRecord(rec.projectUnknown) ? rec.projectUnknown : null;
  if (!u) return "";
  const said = firstText(u.said);
  return "云端已经没有这个项目了" + (said ? "（" + said + "）" : "") + "。这段对话仍保存在本机，但云端不会再为它更新进度。";
}

// A job DONE is delivered only with a build to show for it: a build id or
// the commit of its published source.
function doneWithEvidence(job) {
  if (jobBuildInfo(job).id) return true;
  const r = isRecord(job.result) ? job.result : {};
  const pub = isRecord(r.publish) ? r.publish : {};
  return !!firstText(pub.commit_sha);
}

// The stage a conversation in `stage` moves to with its job: polling moves
// only the live stages, and a job done without a build to show for it moves
// nothing (it is shown as executed, the product still to be confirmed).
function movedStage(stage, job) {
  const st = upper(job.state);
  let mapped = stageFromStatus(st);
  if (st === "DONE" && !doneWithEvidence(job)) mapped = null;
  return mapped && LIVE_STAGES.includes(stage) ? mapped : stage;
}

// One round. Reads everything for the conversation `id` first, then writes it
// in one go, so a switch of conversation while waiting never mixes records.
async function statusRoundFor(id) {
  const rec = sess && sess.id === id ? sess : null;
  if (!rec || !rec.projectId) return;
  if (!REAL) {
    lastView = null;
    lastViewId = id;
    window.__cloudStatusError = "浏览器预览不连接后端";
    renderRight();
    renderHeader();
    return;
  }
  const projectId = rec.projectId;
  // The job the conversation follows as the round begins; a build started
  // meanwhile moves it to another, and then what this round read may be of
  // the job before: it is dropped, and the next round reads the new one.
  const asked = rec.jobId || null;
  let knownJob = asked;
  let seq = typeof rec.agentEventSeq === "number" && Number.isFinite(rec.agentEventSeq) ? rec.agentEventSeq : 0;
  const out = { ok: false };
  let view = null;
  let statusError = null;
  let jid = null;
  try {
    const r = await invoke("cloud_project_status", { projectId });
    if (!r || !r.ok) {
      statusError = replyFailText(r);
      if (projectUnknownReply(r)) out.unknown = projectUnknownMark(r);
    } else {
      const b = isRecord(r.body) ? r.body : {};
      const project = isRecord(b.project) ? b.project : {};
      const job = isRecord(b.job) ? b.job : {};
      out.ok = true;
      out.project = project;
      out.job = job;
      jid = firstText(job.job_id) || null;
      if (jid && jid !== knownJob) {
        out.resetEvents = true;
        seq = 0;
      }
      if (jid) knownJob = jid;
      view = cloudViewFromStatus(job, project);
    }
  } catch (e) {
    statusError = errText(e);
    out.ok = false;
  }

  // The round's other reads go in one message, in the order they are read:
  // every message wakes threads of both the page's process and the program,
  // and the rounds go on every few seconds for as long as a build. While the
  // project is being built the round also reads which project the one local
  // executor serves: a job it does not serve waits, and the panels say so.
  const calls = [];
  if (jid)
    calls.push(
      ["cloud_real_build_status", { jobId: jid }],
      ["cloud_agent_status", { jobId: jid }],
      ["cloud_agent_events", { jobId: jid, afterSeq: seq, limit: EVENTS_PAGE }]
    );
  calls.push(["agent_status", {}]);
  const askExecutor = POLLED_STAGES.includes(out.ok ? movedStage(rec.stage, out.job) : rec.stage);
  if (askExecutor) calls.push(["runtime_status", {}]);
  const replies = await invokeAll(calls);
  const cloudBody = (reply) => (reply.ok && reply.value && reply.value.ok ? reply.value.body : undefined);
  if (jid) {
    // No device build yet, no agent run (older jobs) and no new event all
    // leave what was stored; no event is made up.
    const rb = cloudBody(replies[0]);
    if (isRecord(rb) && rb.state !== undefined && rb.state !== null && rb.state !== "not_started") out.realBuild = rb;
    out.agent = cloudBody(replies[1]) || null;
    const ev = cloudBody(replies[2]);
    if (isRecord(ev) && Array.isArray(ev.events)) out.events = ev.events.filter(isRecord);
  } else if (out.ok) {
    out.agent = null;
  }
  const local = replies[jid ? 3 : 0];
  const executor = askExecutor ? replies[replies.length - 1] : null;

  // A round that moves the stage or finds another job is saved at once; one
  // that only brings the job's news, or reads nothing, is saved a little
  // later (sessions.js).
  // The cloud's word that it has the project no longer, or has it again,
  // is stored at once too.
  const now = sessionById(id);
  const following = now ? now.jobId || null : null;
  if (following !== asked && following !== (jid || asked)) return;
  const wasUnknown = isRecord(rec.projectUnknown);
  const later = out.unknown ? wasUnknown : !out.ok || (!wasUnknown && !out.resetEvents && movedStage(rec.stage, out.job) === rec.stage);
  const current = updateSession(id, (r) => {
    if (out.unknown) r.projectUnknown = out.unknown;
    if (!out.ok) return;
    delete r.projectUnknown;
    r.cloudProject = out.project;
    r.cloudJob = out.job;
    if (out.resetEvents && r.jobId !== jid) takeJob(r, jid, out.job);
    if (out.resetEvents) {
      r.agentEvents = [];
      r.agentEventSeq = 0;
    }
    if (knownJob) r.jobId = knownJob;
    // The device build read is the round's job's, as is every record kept.
    if (out.realBuild) r.realBuild = out.realBuild;
    r.agent = out.agent === undefined ? null : out.agent;
    if (out.events && out.events.length) {
      const list = (Array.isArray(r.agentEvents) ? r.agentEvents : []).concat(out.events);
      r.agentEvents = list.slice(-EVENTS_KEEP);
      let top = typeof r.agentEventSeq === "number" && Number.isFinite(r.agentEventSeq) ? r.agentEventSeq : 0;
      for (const ev of out.events) if (typeof ev.seq === "number" && ev.seq > top) top = ev.seq;
      r.agentEventSeq = top;
    }
    r.stage = movedStage(r.stage, out.job);
  }, later);
  if (!current) return; // the answer went into the conversation that asked
  // The one automatic device build of a finished job is asked for once the
  // round read whether the job has a device build already.
  if (out.ok && typeof maybeAutoRealBuild === "function") maybeAutoRealBuild(sess.cloudJob);
  // Found gone, or back: said at once wherever it shows, whatever the stage
  // (a conversation still planning has no live redraw).
  if (wasUnknown !== isRecord(sess.projectUnknown)) {
    renderHeader();
    renderLeft();
    if (typeof markPlanCards === "function") markPlanCards();
    // The live stages are drawn below; the requirement panel's plan steps
    // are the job's too.
    if (!LIVE_STAGES.includes(sess.stage)) renderRight();
  }

  window.__cloudStatusError = out.ok ? null : projectUnknownText(sess) || statusError;
  lastView = out.ok ? view : null;
  lastViewId = id;
  window.__agentStatus = local.ok && isRecord(local.value) ? local.value : {};
  // Not known: nothing is claimed either way.
  if (executor) window.__executor = executor.ok && isRecord(executor.value) ? executor.value : null;
  if (!isCurrent(id)) return;
  // A round that read nothing new from the cloud draws nothing: every redraw
  // repaints the three columns, and an idle window should repaint only what
  // changed. (Without the cloud's view the panels show the local agent's
  // stream, which only the redraw reads.)
  // The executor's binding and counts are part of what the panels show; the
  // program's uptime and the like that come with them are not, and would
  // make every round look new.
  const read = view && view.cloud ? JSON.stringify([id, sess.stage, out, shownAgentStatus(), shownExecutor()]) : null;
  if (read !== null && read === lastDrawnRead) return;
  if (await redrawLive()) lastDrawnRead = read;
}

// What the panels show of the local agent's status and of the program's
// runtime status (executorGap, executorRowHtml, fillRightStream).
function shownAgentStatus() {
  const a = window.__agentStatus;
  return isRecord(a) ? a.audit_entries : null;
}

function shownExecutor() {
  const x = window.__executor;
  if (!isRecord(x)) return null;
  return [x.executor_status, x.executor_note, x.executor_error, x.executor_error_detail, x.executor_project_id, x.executor_claimed, x.executor_finished,
    x.executor_waiting_result, x.executor_refused_result];
}

// Redraws the columns that show live state (the redraw of the right column
// fills the stage's panels), then runs the development refresh, unless the
// user is typing in the right column: a redraw keeps what was typed, but not
// an input method's composition in progress.
// Resolves true when it redrew.
async function redrawLive() {
  if (!sess || !LIVE_STAGES.includes(sess.stage) || typingInRight()) return false;
  renderRight();
  renderHeader();
  renderLeft();
  if (sess.stage !== "交付" && typeof fillRightDev === "function") await fillRightDev(lastView);
  return true;
}

// Reads the current conversation's live state; safe to call at any time.
// Resolves once a round that started after this call has ended.
function refreshRealStatus() {
  if (!statusRound) {
    statusRound = runRounds();
    return statusRound;
  }
  if (!statusAgain) {
    statusAgain = statusRound.then(() => {
      statusAgain = null;
      if (!statusRound) statusRound = runRounds();
      return statusRound;
    });
  }
  return statusAgain;
}

async function runRounds() {
  await null; // the caller keeps the promise before the round can end
  try {
    if (sess) await statusRoundFor(sess.id);
  } catch (e) {
    /* a round never breaks the page; the next one tries again */
  } finally {
    statusRound = null;
  }
}

// The 3-second timer: only development and test are polled (delivery has its
// own build and App Store polls), and a tick never waits behind a slow round.
// Nothing is asked while the window is hidden (minimised, on another
// desktop): it asks at once when it shows again. A project the cloud does
// not know is asked about only now and then.
function statusPollTick() {
  if (document.hidden) return;
  if (!sess || !sess.projectId || !POLLED_STAGES.includes(sess.stage)) return;
  if (statusRound) return;
  if (isRecord(sess.projectUnknown) && ++unknownTicks < UNKNOWN_RECHECK_TICKS) return;
  unknownTicks = 0;
  refreshRealStatus();
}

// Started once by the start-up; the timer lives as long as the page.
function startStatusPolling() {
  if (statusPollTimer) return;
  statusPollTimer = setInterval(statusPollTick, STATUS_POLL_MS);
  document.addEventListener("visibilitychange", statusPollTick);
}

// ---- the other conversations' projects, once after the start ----

const LISTED_CHECK_MAX = 10;
const LISTED_CHECK_GAP_MS = 1500; // waited with membership.js's pause

// Asks the cloud once, after the start's first round, whether it still has
// the project of each conversation in the left column but the open one:
// only the open conversation is read by the rounds, and a project gone
// meanwhile would keep its last stage and dot there until it is opened.
// The same read and the same rule as a round: a 404 marks the project
// unknown and the row is drawn gone at once; an answer of any other kind
// leaves the row as it is, and a read that fails (nothing answered, or a
// refusal that is not a 404) ends the checks, since the rest would fail
// alike. The program runs its commands one after another, so the checks go
// one at a time, at most LISTED_CHECK_MAX of them, the newest conversations
// first, each LISTED_CHECK_GAP_MS after the last and never while a round is
// in flight: the open conversation's reads and the user's commands wait
// behind one read at most.
async function checkListedProjects() {
  if (!REAL) return;
  const queue = listedSessions()
    .filter((r) => !r.placeholder && firstText(r.projectId) && !isRecord(r.projectUnknown) && !isCurrent(r.id))
    .slice(0, LISTED_CHECK_MAX)
    .map((r) => [r.id, String(r.projectId)]);
  for (const [id, projectId] of queue) {
    do {
      await pause(LISTED_CHECK_GAP_MS);
    } while (statusRound || document.hidden);
    // Opened meanwhile, the rounds read it; deleted or moved on, it is not
    // this project's any more.
    const rec = isCurrent(id) ? null : storedSessions().find((r) => isRecord(r) && r.id === id);
    if (!rec || rec.projectId !== projectId || isRecord(rec.projectUnknown)) continue;
    let r;
    try {
      r = await invoke("cloud_project_status", { projectId });
    } catch (e) {
      return;
    }
    if (!projectUnknownReply(r)) {
      if (!isRecord(r) || r.ok !== true) return;
      continue;
    }
    if (isCurrent(id)) continue;
    updateSession(id, (x) => {
      if (x.projectId === projectId) x.projectUnknown = projectUnknownMark(r);
    });
    renderLeft();
  }
}
