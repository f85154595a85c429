// Conversations: the records kept in local storage, the current one (`sess`),
// their migration on every read, creation, selection, the stage, and the
// product name taken from a first sentence.
//
// A result belongs to the conversation that started it. Code that awaits a
// command notes `sess.id` before the call and writes the answer with
// updateSession(id, ...) afterwards, never into whatever `sess` is by then.

// The keys are switched to the account's scope after sign-in (account work).
let LS_SESSIONS = "p710.sessions";
let LS_ACTIVE = "p710.active";

const GREETING = "你好，我是岚序。问问题、聊产品，或者直接说你想做什么，都可以。";
const OLD_GREETING = "你好呀！想做点什么？说一句话就行，比如做个记账本。";
const OLD_PHRASES = ["能再多说一点吗", "这个 App 主要给谁用", "最想解决什么问题"];
const OLD_REPLY_NOTE = "（这条是旧版本的固定回复，已经不再使用。你可以继续问我。）";

let sess = null; // the current conversation record
let rpTab = "方案"; // tab of the requirement panel
let leftTab = "历史对话"; // tab of the left column
let backendProjects = []; // local project ids
// True while the sign-in gate holds start-up: no account is known yet, so no
// conversation may be made or stored (it would land under the unscoped keys
// and pass to whichever account signs in first).
let storeHeldForSignIn = false;

// The text an old fixed reply is replaced by, or null when `t` holds none.
function migratedText(t) {
  if (typeof t !== "string") return null;
  if (t.includes(OLD_GREETING)) return GREETING;
  return OLD_PHRASES.some((p) => t.includes(p)) ? OLD_REPLY_NOTE : null;
}

// Removes the fixed replies of an earlier version from a parsed list, in
// place. Returns whether anything changed.
function migrateSessions(list) {
  let changed = false;
  for (const rec of list) {
    if (!rec || typeof rec !== "object") continue;
    for (const m of Array.isArray(rec.messages) ? rec.messages : []) {
      if (!m || typeof m !== "object") continue;
      const t = migratedText(m.text || m.html || "");
      if (t !== null && (m.text !== t || m.html !== t)) {
        m.text = t;
        m.html = t;
        changed = true;
      }
    }
    // An earlier version marked the one automatic device build of a whole
    // conversation; it is one per job now, and the mark was its job's.
    if ("_autoRbTried" in rec) {
      if (rec._autoRbTried === true && rec.jobId && !rec.autoRbJob) rec.autoRbJob = String(rec.jobId);
      delete rec._autoRbTried;
      changed = true;
    }
    for (const c of Array.isArray(rec.chatLog) ? rec.chatLog : []) {
      if (!c || typeof c !== "object") continue;
      const t = migratedText(c.text);
      if (t !== null && c.text !== t) {
        c.text = t;
        changed = true;
      }
    }
  }
  return changed;
}

// The stored list, migrated; empty when absent or unreadable.
function loadSessions() {
  try {
    const raw = lsGet(LS_SESSIONS);
    if (raw === null) return [];
    const list = JSON.parse(raw);
    if (!Array.isArray(list)) return [];
    if (migrateSessions(list)) lsSet(LS_SESSIONS, JSON.stringify(list));
    return list;
  } catch (e) {
    return [];
  }
}

// The stored list for reading only, parsed once for each stored text: the
// left column and the panels read it at every redraw, and parsing every
// conversation each time grows with the whole history. Callers change
// nothing of what it returns; a change goes through the functions below.
let storedRead = { raw: undefined, list: [] };
function storedSessions() {
  const raw = lsGet(LS_SESSIONS);
  if (raw === storedRead.raw) return storedRead.list;
  const list = loadSessions();
  // Read again: loading may have written a migrated list back.
  storedRead = { raw: lsGet(LS_SESSIONS), list };
  return list;
}

// Writes a whole list; a failure shows the storage notice once.
function writeSessions(list) {
  if (storeHeldForSignIn) return false;
  const raw = JSON.stringify(list);
  // A status round that changed nothing has nothing to store: every write
  // goes to the storage process and its database.
  if (lsGet(LS_SESSIONS) === raw) return true;
  return lsSave(LS_SESSIONS, raw);
}

// Stores the current record: in place when stored, else at the front.
function saveSessions() {
  dropRoundSave(); // this save stores the current record whole
  if (!sess || storeHeldForSignIn) return;
  const list = loadSessions();
  const i = list.findIndex((r) => r && r.id === sess.id);
  if (i >= 0) list[i] = sess;
  else list.unshift(sess);
  if (writeSessions(list) && lsGet(LS_ACTIVE) !== sess.id) lsSet(LS_ACTIVE, sess.id);
}

// A status round changes the current record every few seconds for as long
// as a build runs, and a save writes the whole stored list, every
// conversation in it: with a long history that is tens of milliseconds of the
// page's one thread per round, while the user types. What such a round
// stores can always be read again from the cloud, so it is saved at most
// every ROUND_SAVE_MS, and at once when the page is hidden or left. It is
// dropped when its record stops being the current one (the other's rounds
// read it again when it is opened) or is deleted meanwhile, and so never
// writes over a newer stored copy nor brings a deleted conversation back.
const ROUND_SAVE_MS = 30000;
let roundSave = null; // {timer, rec, key}: the round save waiting

function saveRoundLater() {
  if (roundSave && roundSave.rec === sess && roundSave.key === LS_SESSIONS) return;
  dropRoundSave();
  roundSave = { timer: setTimeout(flushRoundSave, ROUND_SAVE_MS), rec: sess, key: LS_SESSIONS };
}

function dropRoundSave() {
  if (!roundSave) return;
  clearTimeout(roundSave.timer);
  roundSave = null;
}

function flushRoundSave() {
  const waiting = roundSave;
  dropRoundSave();
  if (!waiting || waiting.rec !== sess || waiting.key !== LS_SESSIONS || storeHeldForSignIn) return;
  const list = loadSessions();
  const i = list.findIndex((r) => r && r.id === sess.id);
  if (i < 0) return;
  list[i] = sess;
  writeSessions(list);
}

window.addEventListener("pagehide", flushRoundSave);
document.addEventListener("visibilitychange", () => {
  if (document.hidden) flushRoundSave();
});

// Applies `fn` to the conversation with this id: the current record when it
// is still current (then saved; with `later`, as a status round's change,
// above), else the stored copy (then written back without touching the
// current one). A deleted conversation takes nothing. Returns true when the
// record changed was the current one, so the caller knows whether to redraw.
function updateSession(id, fn, later = false) {
  if (sess && sess.id === id) {
    fn(sess);
    if (later) saveRoundLater();
    else saveSessions();
    return true;
  }
  const list = loadSessions();
  const rec = list.find((r) => r && r.id === id);
  if (!rec) return false;
  fn(rec);
  writeSessions(list);
  return false;
}

// What a conversation keeps of the job it follows, beside the job itself:
// its device build, App Store delivery and install page, its agent run and
// events (with their cursor), and the job whose automatic device build was
// had, with the tries of it so far.
const JOB_OWN_KEYS = ["realBuild", "appstore", "installPage", "agent", "agentEvents", "agentEventSeq", "autoRbJob", "autoRbTry"];

// The conversation `rec` follows the job `jobId` from now on (`job`: the
// cloud's record of it, when it gave one). Nothing of the job it followed
// before stays, even when the cloud gave the same id again (a project sent
// again): what the panels show of a job is that job's own.
function takeJob(rec, jobId, job) {
  for (const key of JOB_OWN_KEYS) delete rec[key];
  rec.jobId = jobId || null;
  rec.cloudJob = isRecord(job) ? job : null;
}

function isCurrent(id) {
  return !!sess && sess.id === id;
}

function newSessionRecord() {
  return {
    id: uid(),
    title: "新对话",
    product: "",
    requirement: "",
    language: "",
    platform: "",
    account: "",
    storage: "",
    asked: false,
    hasPlan: false,
    stage: "需求",
    projectId: null,
    files: [],
    generatedFiles: [],
    plan: null,
    updatedAt: Date.now(),
    chatLog: [{ role: "assistant", text: GREETING }],
    messages: [{ role: "assistant", welcome: true, html: welcomeHtml() }],
  };
}

function newSession() {
  if (storeHeldForSignIn) return;
  sess = newSessionRecord();
  rpTab = "方案";
  saveSessions();
  renderAll();
}

function loadSession(id) {
  const rec = loadSessions().find((r) => r && r.id === id);
  if (!rec) return;
  sess = rec;
  lsSet(LS_ACTIVE, id);
  rpTab = "方案";
  renderAll();
  if (typeof refreshRealStatus === "function") refreshRealStatus();
}

function setStage(st) {
  if (!sess || !STAGES.includes(st)) return;
  sess.stage = st;
  saveSessions();
  renderRight();
  renderHeader();
}

const PRODUCT_PREFIXES = ["请", "帮我", "帮我做", "我想做", "我想做一个", "我想开发", "做一个", "做个", "做", "开发一个", "开发", "来一个", "要一个", "来个"];

// A product name of at most 20 characters from the user's first sentence.
function extractProduct(text) {
  let t = text === null || text === undefined ? "" : String(text);
  const p = PRODUCT_PREFIXES.find((x) => t.startsWith(x));
  if (p) t = t.slice(p.length).replace(/^\s+/, "");
  t = t.replace(/(一个|一款|个)?\s*(手机\s*)?(app|应用|小程序|软件|工具)\s*$/i, "");
  t = t.replace(/[。.!！,，、\s]+$/, "").trim();
  return t ? Array.from(t).slice(0, 20).join("") : "我的应用";
}
