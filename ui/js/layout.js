// Layout, theme and language: the two drag handles and their stored widths,
// the collapsible right column, the light/dark palette (also asked of the
// native window, so the title bar follows the page) and the language tag.
//
// Storage failures are silent here: every read falls back to the default and
// a lost width or theme costs the user nothing worth a notice.

const LS_THEME = "p710.theme";
const LS_LANG = "p710.lang";
const LS_LEFT_W = "p710_lw";
const LS_RIGHT_W = "p710_rw";
const LEFT_DEFAULT = 280;
const RIGHT_DEFAULT = 410;

let rightCollapsed = false;

// A stored width as a whole number, or the default when missing, zero or not
// a number.
function storedWidth(key, def) {
  const n = parseInt(lsGet(key), 10);
  return n ? n : def;
}

function setCollapsed(c) {
  rightCollapsed = !!c;
  const app = document.getElementById("app");
  const col = document.getElementById("rightCol");
  if (app) app.classList.toggle("right-collapsed", rightCollapsed);
  if (!col) return;
  // Collapsed, the column's own width would beat the collapsed style.
  col.style.width = rightCollapsed ? "" : storedWidth(LS_RIGHT_W, RIGHT_DEFAULT) + "px";
  if (typeof noteRightNews === "function") noteRightNews();
}

// Wires one drag handle. dir is +1 when dragging right widens the column (the
// left handle) and -1 when dragging left does (the right handle).
function setupResizer(handleId, colId, min, max, key, def) {
  const bar = document.getElementById(handleId);
  const col = document.getElementById(colId);
  if (!bar || !col) return;
  const dir = handleId === "resizerR" ? -1 : 1;
  col.style.width = storedWidth(key, def) + "px";

  bar.addEventListener("mousedown", (e) => {
    e.preventDefault();
    const startX = e.clientX;
    const startW = col.getBoundingClientRect().width;
    bar.classList.add("active");
    document.body.classList.add("resizing");
    const move = (ev) => {
      const w = Math.min(max, Math.max(min, startW + (ev.clientX - startX) * dir));
      col.style.width = w + "px";
    };
    const up = () => {
      bar.classList.remove("active");
      document.body.classList.remove("resizing");
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
      lsSet(key, String(Math.round(col.getBoundingClientRect().width)));
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  });
  bar.addEventListener("dblclick", () => {
    col.style.width = def + "px";
    lsSet(key, String(def));
  });
}

// The native window's theme, when the shell offers its window interface.
// Failures (a preview, a refused call) leave the title bar as it is.
function setNativeTheme(theme) {
  try {
    const w = SHELL && SHELL.window && SHELL.window.getCurrentWindow && SHELL.window.getCurrentWindow();
    if (w && typeof w.setTheme === "function") Promise.resolve(w.setTheme(theme)).catch(() => {});
  } catch (e) {
    /* no window interface: the page's palette still switches */
  }
}

function applyTheme() {
  const light = lsGet(LS_THEME) === "light";
  document.body.classList.toggle("light", light);
  setNativeTheme(light ? "light" : "dark");
  const toggle = document.getElementById("themeToggle");
  if (toggle) {
    // A checkbox or a styled switch: on means dark.
    if ("checked" in toggle) toggle.checked = !light;
    toggle.classList.toggle("on", !light);
    toggle.setAttribute("aria-checked", String(!light));
  }
}

function toggleTheme() {
  lsSet(LS_THEME, document.body.classList.contains("light") ? "dark" : "light");
  applyTheme();
}

function setLang(tag) {
  lsSet(LS_LANG, tag);
  document.documentElement.lang = tag || "zh-CN";
}

// Wired once when the script loads, before start-up runs.
function wireLayout() {
  setupResizer("resizerL", "leftCol", 200, 420, LS_LEFT_W, LEFT_DEFAULT);
  setupResizer("resizerR", "rightCol", 260, 680, LS_RIGHT_W, RIGHT_DEFAULT);
  const collapse = document.getElementById("collapseBtn");
  const expand = document.getElementById("expandBtn");
  if (collapse) collapse.addEventListener("click", () => setCollapsed(true));
  if (expand) expand.addEventListener("click", () => setCollapsed(false));
  window.addEventListener("resize", () => {
    if (sess) scrollDown();
  });
  // The settings markup calls these from its own handlers.
  window.toggleTheme = toggleTheme;
  window.setLang = setLang;
}
