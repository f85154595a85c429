// The sign-in gate, the account scope of the stored conversations, the
// account display (left strip and settings card), the balance, sign-out and
// the password change.
//
// The sign-in itself lives in the program (its stored token); the page only
// asks for it and reloads after every change, so each account starts the page
// afresh.

const LS_SCOPE = "p710.scope";
const SESSIONS_BASE = "p710.sessions";
const ACTIVE_BASE = "p710.active";
const PRODUCT_INITIAL = "岚"; // first character of the product's Chinese name
const ACCOUNT_DOWN_TEXT = "账号服务暂时不可用，请稍后再试。";
const KEYRING_LOCKED_TEXT =
  "密钥环还锁着（系统的解锁窗口被取消了），已保存的登录暂时读不到。解锁后就用它继续；也可以直接在下面登录，但只在本次运行中有效。";

let authMode = "login";
// Whether the program runs with account features (read by the gate): only
// then can an expired sign-in lead back to the gate.
let accountFeatures = false;
const SIGNED_OUT_TEXT = "登录已过期，请重新登录。";

// The page reloads itself; kept in one place so the rig can watch it.
function reloadPage() {
  window.location.reload();
}

function setAuthMode(mode) {
  authMode = mode === "register" ? "register" : "login";
  const reg = authMode === "register";
  const set = (id, text) => {
    const e = el(id);
    if (e) e.textContent = text;
  };
  set("authTitle", reg ? "注册" : "登录");
  set("authSub", reg ? "创建你的 KESTRO 账号。" : "用你的账号继续。第一次使用？先注册一个。");
  set("authSubmit", reg ? "注册并继续" : "登录");
  set("authSwitch", reg ? "已有账号？登录" : "没有账号？注册");
  set("authError", "");
  const pw = el("authPassword");
  if (pw) pw.setAttribute("autocomplete", reg ? "new-password" : "current-password");
}

// Shows the gate as a modal: the workbench behind it goes inert (neither
// the pointer, the keyboard nor a screen reader reaches it) until the sign-in
// reloads the page.
function showGate(error) {
  const gate = el("authGate");
  if (!gate) return;
  if (typeof closeSettings === "function") closeSettings(true);
  gate.hidden = false;
  setBehindInert();
  if (error) {
    const e = el("authError");
    if (e) e.textContent = error;
  }
  // A keyring left locked holds the sign-in the user made before: asking
  // for its unlock again comes first, one Tab away from signing in anew.
  const first = el("authKeyringUnlock") || el("authEmail");
  if (first) first.focus();
}

function gateShown() {
  const gate = el("authGate");
  return !!gate && !gate.hidden;
}

// The workbench takes no input while the gate or the settings dialog is over
// it.
function setBehindInert() {
  const app = el("app");
  if (app) app.inert = gateShown() || (typeof settingsOpen === "function" && settingsOpen());
}

// Tab and Shift+Tab go round inside the gate: nothing behind it can take the
// focus, and the focus never leaves for the window's own controls.
function gateKeydown(e) {
  if (e.key !== "Tab" || !gateShown()) return;
  const gate = el("authGate");
  const list = [...gate.querySelectorAll("button, input, a[href], select, textarea")].filter(
    (n) => !n.disabled && n.getClientRects().length > 0
  );
  if (!list.length) return;
  const at = document.activeElement;
  const i = list.indexOf(at);
  e.preventDefault();
  const next = i < 0 ? (e.shiftKey ? list.length - 1 : 0) : (i + (e.shiftKey ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

// An expired sign-in found mid-session (a refusal with status 401): the gate
// again, when the program has account features. Answers whether it showed.
function signInAgain() {
  if (!accountFeatures || !REAL) return false;
  showGate(SIGNED_OUT_TEXT);
  return true;
}

// Resolves true when the workbench may start; otherwise shows the gate and
// never resolves: start-up stays where it is until a sign-in reloads the page.
async function authGate() {
  if (!REAL) return true;
  const never = new Promise(() => {});
  let keyringLocked = false;
  try {
    if (!(await invoke("cloud_c1_ui_enabled"))) return true;
    accountFeatures = true;
    const st = await invoke("cloud_auth_status");
    if (st && st.authenticated === true) return true;
    keyringLocked = !!(st && st.keyring_locked === true);
  } catch (e) {
    storeHeldForSignIn = true;
    showGate(ACCOUNT_DOWN_TEXT);
    return never;
  }
  storeHeldForSignIn = true;
  if (keyringLocked) showKeyringOffer();
  showGate();
  return never;
}

// A dismissed unlock leaves the kept sign-in out of reach. The window's own
// notice offers to ask again, but it may have been closed: the gate says so
// too, with the same button, for as long as the page sits there. Made here,
// so the gate's markup is as it was whenever the keyring answers.
function showKeyringOffer() {
  const gate = el("authGate");
  const card = gate && gate.querySelector(".auth-card");
  if (!card || el("authKeyring")) return;
  const box = document.createElement("div");
  box.id = "authKeyring";
  box.className = "auth-keyring";
  box.innerHTML =
    '<p id="authKeyringText" class="auth-keyring-text">' + esc(KEYRING_LOCKED_TEXT) + "</p>" +
    '<button type="button" id="authKeyringUnlock" class="ghost-btn">解锁密钥环</button>' +
    '<p id="authKeyringStatus" class="auth-keyring-status" role="status"></p>';
  card.insertBefore(box, el("authForm"));
  // Read out with the gate's title when the focus enters it.
  gate.setAttribute("aria-describedby", "authKeyringText");
  el("authKeyringUnlock").addEventListener("click", unlockKeyring);
}

// Asks the program for the system's unlock window again; its answer comes
// once the user has answered that window. Unlocked, the page starts afresh
// and finds the kept sign-in.
async function unlockKeyring() {
  const btn = el("authKeyringUnlock");
  const status = el("authKeyringStatus");
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = "等你解锁…";
  status.textContent = "请在系统弹出的解锁窗口中输入密钥环的密码。";
  try {
    await invoke("keyring_unlock");
  } catch (e) {
    btn.disabled = false;
    btn.textContent = "解锁密钥环";
    status.textContent = (errText(e) || "密钥环没有解锁。") + "可以再试一次。";
    btn.focus();
    return;
  }
  status.textContent = "密钥环已解锁，正在读取已保存的登录…";
  reloadPage();
}

async function submitAuth(ev) {
  ev.preventDefault();
  const email = String((el("authEmail") || {}).value || "").trim();
  const password = String((el("authPassword") || {}).value || "");
  const errEl = el("authError");
  const btn = el("authSubmit");
  if (errEl) errEl.textContent = "";
  if (!email || !password) {
    if (errEl) errEl.textContent = "请填写邮箱和密码。";
    return;
  }
  const mode = authMode;
  if (btn) {
    btn.disabled = true;
    btn.textContent = mode === "register" ? "注册中…" : "登录中…";
  }
  try {
    await invoke(mode === "register" ? "cloud_auth_register" : "cloud_auth_login", { email, password });
  } catch (e) {
    if (btn) btn.disabled = false;
    setAuthMode(mode);
    if (errEl) errEl.textContent = errText(e) || "操作没有完成，请稍后再试。";
    return;
  }
  reloadPage();
}

// The account's scope: its user id without characters other than ASCII
// letters, digits, "_" and "-", the last 16 of them, or "account".
function accountScope(userId) {
  const kept = String(userId === null || userId === undefined ? "" : userId).replace(/[^A-Za-z0-9_-]/g, "");
  return kept ? kept.slice(-16) : "account";
}

// Switches the conversation keys to the account. The first signed-in account
// on a machine keeps the conversations made before accounts existed; later
// accounts start with their own, empty list.
function applyAccountScope(me) {
  const userId = me && me.user && me.user.user_id;
  if (!userId) return;
  const scope = accountScope(userId);
  const previous = lsGet(LS_SCOPE);
  LS_SESSIONS = SESSIONS_BASE + "." + scope;
  LS_ACTIVE = ACTIVE_BASE + "." + scope;
  if (!previous && lsGet(LS_SESSIONS) === null) {
    const old = lsGet(SESSIONS_BASE);
    if (old !== null) lsSet(LS_SESSIONS, old);
  }
  lsSet(LS_SCOPE, scope);
}

function accountPlan(me) {
  const active = !!(me && me.entitlement && me.entitlement.active === true);
  return active ? { label: "会员", detail: "会员有效" } : { label: "未开通", detail: "未开通会员" };
}

// created_at (seconds) as a Chinese local date, "—" when missing or unusable.
function accountDate(sec) {
  const n = Number(sec);
  if (!sec || !Number.isFinite(n) || n <= 0) return "—";
  const d = new Date(n * 1000);
  return Number.isNaN(d.getTime()) ? "—" : localDate(d, true);
}

// The account timer calls this every second, and every write of a text,
// even the same one, repaints: only what changed is written.
function renderAccount(me) {
  const user = (me && me.user) || {};
  const email = typeof user.email === "string" ? user.email : "";
  const plan = accountPlan(me);
  const put = (e, text) => {
    if (e.textContent !== text) e.textContent = text;
  };
  const tip = (e, text) => {
    if (e.title !== text) e.title = text;
  };
  const strip = el("accountState");
  if (strip) {
    let b = strip.querySelector("b");
    if (!b) {
      b = document.createElement("b");
      strip.appendChild(b);
    }
    put(b, plan.label);
    tip(strip, (email ? email + " · " : "") + plan.detail);
  }
  const set = (id, text) => {
    const e = el(id);
    if (e) put(e, text);
  };
  const acc = el("settingsAccount");
  if (acc) {
    put(acc, email || "未登录");
    tip(acc, email);
  }
  set("settingsAvatar", email ? Array.from(email)[0].toUpperCase() : PRODUCT_INITIAL);
  set("settingsAccountMeta", "个人账号 · " + plan.detail);
  set("settingsPlan", plan.label);
  set("settingsCreatedAt", accountDate(user.created_at));
  set("settingsAccountState", plan.detail);
  if (typeof paintMembership === "function") paintMembership();
}

function creditDisplay(wallet) {
  const d = (wallet && wallet.display) || {};
  const two = (v) => (Number(v) || 0).toFixed(2);
  return { available: two(d.available_credits), total: two(d.total_credits) };
}

async function loadWallet() {
  const field = el("settingsBalance");
  if (!REAL || !field) return;
  try {
    const w = await invoke("cloud_wallet");
    window.__wallet = w;
    const c = creditDisplay(w);
    field.textContent = c.available + " 积分";
    field.title = "累计到账 " + c.total + " 积分 · 1 积分 = 1 元";
  } catch (e) {
    // A balance shown before stays; only its tooltip tells of the failure.
    if (!window.__wallet) field.textContent = "暂时无法读取";
    field.title = errText(e);
  }
}

async function initAccount() {
  if (!REAL) return;
  try {
    if (!(await invoke("cloud_c1_ui_enabled"))) return;
  } catch (e) {
    return;
  }
  let me;
  try {
    me = await invoke("cloud_auth_me");
  } catch (e) {
    return; // the strip keeps "本机", the conversations stay unscoped
  }
  applyAccountScope(me);
  window.__account = me;
  renderAccount(me);
  loadWallet();
  clearInterval(window.__accountTimer);
  window.__accountTimer = setInterval(() => renderAccount(window.__account), 1000);
}

async function logout() {
  const btn = el("logoutBtn");
  clearCardError("accountError");
  if (btn) {
    btn.disabled = true;
    btn.textContent = "正在退出…";
  }
  try {
    await invoke("cloud_auth_logout");
  } catch (e) {
    if (btn) {
      btn.disabled = false;
      btn.textContent = "退出登录";
    }
    showCardError("accountError", "退出没有完成：" + (errText(e) || "没有说明原因"));
    return;
  }
  reloadPage();
}

async function changePassword(ev) {
  ev.preventDefault();
  const f = (id) => el(id) || { value: "" };
  const errEl = el("passwordError");
  const btn = el("passwordSubmit");
  const show = (t) => {
    if (errEl) errEl.textContent = t;
  };
  show("");
  const current = f("currentPassword").value;
  const next = f("newPassword").value;
  if (!current) return show("请输入当前密码。");
  if (next.length < 8) return show("新密码至少 8 位。");
  if (next !== f("confirmPassword").value) return show("两次输入的新密码不一致。");
  if (btn) {
    btn.disabled = true;
    btn.textContent = "保存中…";
  }
  try {
    await invoke("cloud_auth_change_password", { currentPassword: current, newPassword: next });
    for (const id of ["currentPassword", "newPassword", "confirmPassword"]) f(id).value = "";
    toast("密码已更新，其他设备已退出");
  } catch (e) {
    show(errText(e) || "密码没有更新，请稍后再试。");
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = "保存新密码";
    }
  }
}

// A link to a page of the service's web site, made only for an http(s) site
// (it opens in the browser); otherwise the name alone.
function legalLink(page, name) {
  const url = SERVICE_SITE + page;
  if (!/^https?:\/\/[^\s"<>]+$/i.test(url)) return esc(name);
  return '<a href="' + esc(url) + '" target="_blank" rel="noopener noreferrer">' + esc(name) + "</a>";
}

function wireAccount() {
  setAuthMode("login");
  const form = el("authForm");
  if (form) form.addEventListener("submit", submitAuth);
  const sw = el("authSwitch");
  if (sw) sw.addEventListener("click", () => setAuthMode(authMode === "register" ? "login" : "register"));
  const legal = el("authLegal");
  if (legal)
    legal.innerHTML =
      esc("注册或登录即表示同意") + legalLink("/terms.html", "《会员服务协议》") + esc("与") + legalLink("/privacy.html", "《隐私政策》");
  document.addEventListener("keydown", gateKeydown);
  const out = el("logoutBtn");
  if (out) out.addEventListener("click", logout);
  const pw = el("passwordForm");
  if (pw) pw.addEventListener("submit", changePassword);
}
