// The layer every other page file stands on: whether the program is there,
// the one road to it (invoke), local storage access, the notice, and the
// page-wide constants.
//
// The build runs all page files inside one strict-mode function, in the order
// index.html lists them; this file comes first.

// The window shell's injected page object (see the shell's page library).
// Outside the desktop web view it is absent and the page is a preview.
const SHELL = window.__KESTRO__;
const REAL = !!(SHELL && SHELL.core && typeof SHELL.core.invoke === "function");

const PREVIEW_TEXT = "浏览器预览不连接后端，请打开桌面客户端后操作";

// Every call of the program goes through here. Resolves with the command's
// JSON answer, rejects with its error text (a plain string). In a preview no
// backend answer is ever faked: the call fails with PREVIEW_TEXT.
function invoke(cmd, args) {
  if (!REAL) return Promise.reject(new Error(PREVIEW_TEXT));
  return SHELL.core.invoke(cmd, args === undefined ? {} : args);
}

// Reads asked together, [cmd, args] each, in one message to the program,
// which runs them one after another in this order: every message wakes
// threads of both the page's process and the program, and the status rounds
// ask several every few seconds. Resolves with one {ok, value} or {ok, error}
// per call, in order, and never rejects: a failed message fails every call.
function invokeAll(calls) {
  const failed = (error) => calls.map(() => ({ ok: false, error }));
  if (!REAL) return Promise.resolve(failed(PREVIEW_TEXT));
  return SHELL.core.invokeAll(calls).catch((e) => failed(rawErrText(e)));
}

// The text a rejected call carries, for showing: commands reject with a
// plain string, the preview with an Error; a leading "Error: " is dropped,
// and so is the status mark "（HTTP 401）" the account commands put after the
// service's own message (errStatus reads it).
function errText(e) {
  let t = rawErrText(e);
  if (t.startsWith("Error: ")) t = t.slice(7);
  return t.replace(HTTP_MARK, "");
}

function rawErrText(e) {
  const t = e && typeof e === "object" && "message" in e ? e.message : e;
  return t === undefined || t === null ? "" : String(t);
}

const HTTP_MARK = /（HTTP (\d{3})）$/;

// The HTTP status a refusal of the cloud carried, else 0: the mark of the
// account commands, or the program's "请先登录" (no sign-in stored), which
// is the same refusal as an expired one.
function errStatus(e) {
  const t = rawErrText(e);
  const m = HTTP_MARK.exec(t);
  if (m) return Number(m[1]);
  return t === NOT_SIGNED_IN_TEXT || t === "Error: " + NOT_SIGNED_IN_TEXT ? 401 : 0;
}
const NOT_SIGNED_IN_TEXT = "请先登录";

// Whether a rejected call means that nothing answered: the program could
// not reach the cloud (its transport failures start with these words). Any
// other rejection is an answer: the program's own refusal or the cloud's.
const NO_ANSWER = /^(Error: )?(连接云端失败|TLS 初始化失败|TLS 连接失败|写请求失败|写请求体失败|读响应失败)/;
function noAnswer(e) {
  return NO_ANSWER.test(rawErrText(e));
}

const STAGES = ["需求", "设计", "修改", "开发", "测试", "交付"];
const CUSTOMER_ID = "默认客户";

// ---- local storage ----
// Storage may be missing, full or refused. Reads fall back to null; writes
// report whether the web view took them. lsSave is for data the user would
// miss (the conversations): while a save of it has not reached the disk, the
// page says so (below).

function lsGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function lsSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    return false;
  }
}

function lsRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    /* storage unavailable: nothing to remove */
  }
}

// ---- whether a save reached the disk ----
// A write the web view took is not on the disk yet: the engine stores it
// about half a second later, in a process of its own, and when the disk
// refuses it there (full, failing) the write is dropped without a word:
// setItem returned long before, and the page reads its own text back. So a
// moment after a save the page asks the program whether the disk holds the
// text (page_store_check, by its digest). While it does not, the notice
// stays in the composer, the record goes on in memory, and the text is
// written again every SAVE_RETRY_MS, and once more when the page is left (the
// program leaves the page before its window closes). The program answers
// null when the web view keeps no storage on disk (nothing to check); in a
// preview nothing answers. Then a write the web view took counts as saved.

const STORAGE_FAILED_TEXT = "本机存储空间不足或不可用，最近的对话改动暂时没有保存。";
const STORAGE_SAVED_TEXT = "最近的对话改动已经保存。";
const SAVE_CHECK_MS = 1500;
const SAVE_RETRY_MS = 5000;
let saveCheck = null; // {key, misses, timer}: the check of the latest save
let unsavedKey = null; // the key whose latest text is not on disk, while so
let saveRetryTimer = 0;
let diskChecked = REAL; // false once the program said it keeps nothing on disk

function lsSave(key, value) {
  const ok = lsSet(key, value);
  if (ok) checkSaveLater(key, 0);
  else markUnsaved(key);
  return ok;
}

// A later save replaces a check still waiting: only the latest text counts.
function checkSaveLater(key, misses) {
  if (saveCheck) clearTimeout(saveCheck.timer);
  saveCheck = null;
  if (!diskChecked) {
    markSaved(key);
    return;
  }
  const check = { key, misses, timer: 0 };
  check.timer = setTimeout(() => checkSave(check), SAVE_CHECK_MS);
  saveCheck = check;
}

async function checkSave(check) {
  const raw = lsGet(check.key);
  let answer;
  try {
    answer = raw === null ? { stored: false } : await invoke("page_store_check", { key: check.key, digest: textDigest(raw) });
  } catch (e) {
    answer = undefined; // the program could not tell
  }
  if (saveCheck !== check) return; // a later save is checked instead
  saveCheck = null;
  if (answer === null) diskChecked = false;
  if (answer === null || (answer && answer.stored === true)) markSaved(check.key);
  else if (!answer || typeof answer.stored !== "boolean") {
    // No verdict: a notice already shown stays (and is tried again), else the write counts.
    if (unsavedKey === check.key) markUnsaved(check.key);
    else markSaved(check.key);
  } else if (check.misses === 0 && unsavedKey !== check.key) {
    checkSaveLater(check.key, 1); // a busy engine may store it a little late
  } else {
    markUnsaved(check.key);
  }
}

function markUnsaved(key) {
  unsavedKey = key;
  showSaveNote(STORAGE_FAILED_TEXT);
  clearTimeout(saveRetryTimer);
  saveRetryTimer = setTimeout(saveAgain, SAVE_RETRY_MS);
}

function markSaved(key) {
  if (unsavedKey !== key) return;
  unsavedKey = null;
  clearTimeout(saveRetryTimer);
  showSaveNote("");
  toast(STORAGE_SAVED_TEXT);
}

// Writes the unsaved text again. The web view does not write a text it
// holds already, so it goes with one trailing space more or less: the same
// JSON, a text the engine writes.
function saveAgain() {
  const key = unsavedKey;
  if (!key) return;
  const raw = lsGet(key);
  if (raw === null || !lsSet(key, raw.endsWith(" ") ? raw.slice(0, -1) : raw + " ")) markUnsaved(key);
  else checkSaveLater(key, 1);
}

window.addEventListener("pagehide", saveAgain);

// The notice of an unsaved change: a line above the composer (a polite live
// region, so its coming and going is read out), there until the disk holds
// the change.
function showSaveNote(text) {
  const el = document.getElementById("saveNote");
  if (el && el.textContent !== text) el.textContent = text;
}

// "<length>:<hash>" of a text: its UTF-16 code units and their 32-bit FNV-1a
// hash, one unit at a time, in 8 hexadecimal digits. The program computes the
// same of the stored text (shell/page_store.hpp).
function textDigest(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return text.length + ":" + (h >>> 0).toString(16).padStart(8, "0");
}

// ---- the notice ----

const TOAST_MS = 2200;
let toastTimer = 0;

function toast(msg) {
  const el = document.getElementById("toast");
  if (!el) return;
  el.textContent = msg === undefined || msg === null ? "" : String(msg);
  placeToast(el);
  followComposer(el);
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("show"), TOAST_MS);
}

// A notice on screen keeps its place above the composer while the window
// is resized or the composer grows with its text.
let toastFollower = null;
function followComposer(el) {
  if (toastFollower || typeof ResizeObserver !== "function") return;
  const center = document.getElementById("center");
  const composer = document.getElementById("composer");
  if (!center || !composer) return;
  toastFollower = new ResizeObserver(() => {
    if (el.classList.contains("show")) placeToast(el);
  });
  toastFollower.observe(center);
  toastFollower.observe(composer);
}

// The notice sits over the middle column, just above the composer, so it
// never covers the send button or the text being typed; whole, however long.
function placeToast(el) {
  const center = document.getElementById("center");
  const composer = document.getElementById("composer");
  const c = center ? center.getBoundingClientRect() : null;
  if (!c || c.width <= 0) {
    el.style.left = el.style.bottom = el.style.maxWidth = "";
    return;
  }
  const top = composer ? composer.getBoundingClientRect().top : c.bottom;
  el.style.left = Math.round(c.left + c.width / 2) + "px";
  el.style.bottom = Math.max(12, Math.round(window.innerHeight - top + 12)) + "px";
  el.style.maxWidth = Math.max(200, Math.round(c.width - 32)) + "px";
}

// A new conversation id: "s", the time in base 36, four random base-36 digits.
function uid() {
  return "s" + Date.now().toString(36) + Math.random().toString(36).slice(2, 6);
}
