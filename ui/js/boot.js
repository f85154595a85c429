// Start-up. Runs last, once every function of the page is defined: first the
// synchronous wiring, then the asynchronous start-up sequence.
//
// So far: the layout is wired and stored widths applied; start-up applies the
// theme and language, opens the active (else the first, else a new)
// conversation, draws the columns and collapses the right column on narrow
// windows. The sign-in gate, the account, the project list, first-run
// bookkeeping and status polling join this sequence in their places.

const NARROW_START = 1080;

wireLayout();

async function boot() {
  applyTheme();
  const lang = lsGet(LS_LANG);
  document.documentElement.lang = lang || "zh-CN";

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
  startStatusPolling();
}

boot();
