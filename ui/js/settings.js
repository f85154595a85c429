// The settings dialog: opening (which re-reads the account's balance and the
// store), closing, and restoring the default column layout. The account and
// commerce cards inside it are filled by auth.js and membership.js.

// Deployment settings shown in the dialog and under the sign-in form.
const SERVICE_PHONE = "400-000-0000";
const SERVICE_HOURS = "工作日 9:30–18:30";
const SERVICE_SITE = "https://kestro.example";

function settingsOpen() {
  const o = el("settingsOverlay");
  return !!o && !o.hidden;
}

function openSettings(section) {
  const overlay = el("settingsOverlay");
  if (!overlay) return;
  overlay.hidden = false;
  // Every opening re-reads products, pricing, orders and the balance.
  loadStore();
  loadWallet();
  if (section === "account") {
    setTimeout(() => {
      const card = el("accountCard");
      const box = el("settingsBox");
      if (card && box) box.scrollTo({ top: card.offsetTop - box.offsetTop, behavior: "smooth" });
    }, 40);
  }
}

function closeSettings() {
  const overlay = el("settingsOverlay");
  if (overlay) overlay.hidden = true;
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
  const on = (id, fn) => {
    const e = el(id);
    if (e) e.addEventListener("click", fn);
  };
  on("settingsCloseX", closeSettings);
  on("settingsClose", closeSettings);
  on("resetLayoutBtn", resetLayout);
  const overlay = el("settingsOverlay");
  // Only a click on the dim area itself closes; clicks inside the box bubble
  // up with another target.
  if (overlay)
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) closeSettings();
    });
}
