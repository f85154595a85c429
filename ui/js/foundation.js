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
// report whether they stuck. lsSave is for data the user would miss (the
// conversations): its failure shows one notice per run of failures, not one
// per save; a later successful save re-arms it.

const STORAGE_FAILED_TEXT = "本机存储空间不足或不可用，最近的对话改动暂时没有保存。";
let storageWarned = false;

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

function lsSave(key, value) {
  const ok = lsSet(key, value);
  if (ok) {
    storageWarned = false;
  } else if (!storageWarned) {
    storageWarned = true;
    toast(STORAGE_FAILED_TEXT);
  }
  return ok;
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
