// The settings dialog: opening (which re-reads the account's balance and the
// store), closing, and restoring the default column layout. The account and
// commerce cards inside it are filled by auth.js and membership.js.

// Deployment settings shown in the dialog and under the sign-in form.
const SERVICE_PHONE = "400-000-0000";
const SERVICE_HOURS = "工作日 9:30–18:30";
const SERVICE_SITE = "https://kestro.example";
const STANDIN_RUN_MODE = "本地工作台 · 演示云端（本机替身）";

function settingsOpen() {
  const o = el("settingsOverlay");
  return !!o && !o.hidden;
}

// The element that had the focus when the dialog opened; it gets it back.
let settingsOpener = null;

// What can take the focus inside the dialog, in order.
function settingsFocusables() {
  const box = el("settingsBox");
  if (!box) return [];
  return [...box.querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])")].filter(
    (n) => !n.disabled && n.getClientRects().length > 0
  );
}

// The card each section of openSettings brings into view.
const SETTINGS_SECTIONS = { account: "accountCard", topup: "tokenPacksCard" };

// Whether the user asked the system for less motion.
function reducedMotion() {
  return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
}

function openSettings(section) {
  const overlay = el("settingsOverlay");
  // Nothing of the account can be read or bought while no one is signed in.
  if (!overlay || (typeof gateShown === "function" && gateShown())) return;
  if (overlay.hidden) {
    const a = document.activeElement;
    settingsOpener = a && a !== document.body ? a : null;
  }
  overlay.hidden = false;
  // The workbench behind the dialog takes neither clicks nor the focus.
  setBehindInert();
  const box = el("settingsBox");
  if (box) box.focus({ preventScroll: true });
  // Every opening re-reads products, pricing, orders and the balance.
  loadStore();
  loadWallet();
  if (Object.prototype.hasOwnProperty.call(SETTINGS_SECTIONS, section)) {
    setTimeout(() => {
      // The top-up card shows only once the service offers packs.
      let card = el(SETTINGS_SECTIONS[section]);
      if (card && card.hidden) card = el("membershipCard");
      const box = el("settingsBox");
      if (card && box) box.scrollTo({ top: card.offsetTop - box.offsetTop, behavior: reducedMotion() ? "auto" : "smooth" });
    }, 40);
  }
}

// Closes the dialog and gives the focus back to its opener; `quiet` when
// something else takes the focus (the sign-in gate).
function closeSettings(quiet) {
  const overlay = el("settingsOverlay");
  if (!overlay || overlay.hidden) return;
  overlay.hidden = true;
  setBehindInert();
  const opener = settingsOpener;
  settingsOpener = null;
  if (quiet !== true) focusAgain(opener);
}

// Gives the focus back to `node`; when a redraw replaced it meanwhile (the
// header's buttons are rebuilt by every status round), to the element that
// stands in its place.
function focusAgain(node) {
  if (!node) return;
  let target = node.isConnected ? node : null;
  if (!target && node.dataset) {
    const d = node.dataset;
    const sel = d.nav ? '[data-nav="' + d.nav + '"]' : d.action ? '[data-action="' + d.action + '"]' : "";
    if (sel) target = document.querySelector(sel);
  }
  if (target && typeof target.focus === "function") target.focus({ preventScroll: true });
}

// Escape closes the dialog; Tab and Shift+Tab go round inside it.
function settingsKeydown(e) {
  if (!settingsOpen()) return;
  if (e.key === "Escape") {
    e.preventDefault();
    closeSettings();
    return;
  }
  if (e.key !== "Tab") return;
  const list = settingsFocusables();
  if (!list.length) return;
  const first = list[0];
  const last = list[list.length - 1];
  const at = document.activeElement;
  const inside = el("settingsBox").contains(at);
  if (e.shiftKey && (!inside || at === first || at === el("settingsBox"))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || at === last)) {
    e.preventDefault();
    first.focus();
  }
}

function resetLayout() {
  lsRemove(LS_LEFT_W);
  lsRemove(LS_RIGHT_W);
  const left = el("leftCol");
  const right = el("rightCol");
  if (left) left.style.width = LEFT_DEFAULT + "px";
  if (right) right.style.width = RIGHT_DEFAULT + "px";
  setCollapsed(false);
  toast("已恢复默认窗口布局");
}

function wireSettings() {
  const info = el("infoService");
  if (info) info.textContent = SERVICE_PHONE + " · " + SERVICE_HOURS;
  // Against the loopback stand-in of scripts/run nothing is real: say so.
  const mode = el("infoRunMode");
  if (mode && window.__KESTRO_STANDIN__ === true) mode.textContent = STANDIN_RUN_MODE;
  const on = (id, fn) => {
    const e = el(id);
    if (e) e.addEventListener("click", fn);
  };
  on("settingsCloseX", closeSettings);
  on("settingsClose", closeSettings);
  on("resetLayoutBtn", resetLayout);
  document.addEventListener("keydown", settingsKeydown);
  const overlay = el("settingsOverlay");
  // Only a click on the dim area itself closes; clicks inside the box bubble
  // up with another target.
  if (overlay)
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) closeSettings();
    });
}
