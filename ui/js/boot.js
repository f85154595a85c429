// Start-up. Runs last, once every function of the page is defined: first the
// synchronous wiring, then the asynchronous start-up sequence.
//
// The order matters: the sign-in gate holds everything back while no account
// is signed in, and the account's scope must be known before the
// conversations are read. The workbench is drawn right after; what the other
// start-up calls bring fills it in as they answer. Every command failure on the way is absorbed: once
// past the gate the page always reaches a drawn workbench.

const NARROW_START = 1080;

wireLayout();
wireSettings();
wireAccount();
wireStore();
wireAttachments();

// A command whose failure start-up shrugs off.
async function tryInvoke(cmd, args) {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (e) {
    return { ok: false, error: errText(e) };
  }
}

async function boot() {
  applyTheme();
  await authGate();
  if (REAL) await initAccount();

  let lang = lsGet(LS_LANG);
  if (!lang) lang = "zh-CN";
  document.documentElement.lang = lang;
  const langSel = el("langSelect");
  if (langSel && lang === "zh-CN") langSel.value = lang;

  // The workbench draws as soon as the account is known; the project list,
  // asked for first as before, fills the left column when it answers.
  const projects = tryInvoke("project_list");

  const list = loadSessions();
  const activeId = lsGet(LS_ACTIVE);
  const rec = list.find((r) => r && r.id === activeId) || list[0] || null;
  if (rec) {
    sess = rec;
    renderAll();
  } else {
    newSession();
  }
  if (window.innerWidth <= NARROW_START) setCollapsed(true);

  const listed = await projects;
  backendProjects = listed.ok && Array.isArray(listed.value) ? listed.value.filter((p) => typeof p === "string") : [];
  if (backendProjects.length) renderLeft();

  if (REAL) await tryInvoke("first_run", { language: "zh-CN" });

  const first = typeof refreshRealStatus === "function" ? refreshRealStatus() : null;
  startStatusPolling();
  // The other conversations' projects are asked about after the open
  // one's first round, without holding the start up.
  Promise.resolve(first)
    .then(() => (typeof checkListedProjects === "function" ? checkListedProjects() : null))
    .catch(() => {
      /* a row not checked keeps what it showed */
    });
}

// Settles once start-up has drawn the workbench (never while the gate holds).
const started = boot().catch((e) => {
  // Nothing above should throw; if something does, the page still shows a
  // workbench and says why, never a blank window.
  if (!sess) {
    try {
      newSession();
    } catch (e2) {
      /* the notice below is all that is left */
    }
  }
  toast("页面启动时出了点问题：" + errText(e));
});
