// The Chromium rig: the assembled page, as the program embeds it, in real
// headless Chromium, talking through the shell's own page library to a fake
// backend over a stand-in for the web view's message channel.
//
//   const t = await openPage({ storage: { "p710.theme": "light" }, handlers: { project_list: ["p-1"] } });
//   await t.probe("toggleTheme()");          // any expression in the page's scope
//   t.backend.calls / t.backend.themes        // what reached the "program"
//   await t.close();                          // fails on page errors and on any call
//                                             // the command table would refuse
//
// Timers are Playwright's fake clock, installed before the page loads:
// advance them with `await t.page.clock.runFor(ms)`; never sleep.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { toolsDir, assembledPage, pageLibrary, bridgeRelay, commandTable, commandTablePath, artefactsDir } from "./sources.mjs";

const require = createRequire(path.join(toolsDir, "page", "package.json"));
const { chromium } = require("playwright-core");

export const ORIGIN = "http://kestro.test";
const CHROMIUM = process.env.KESTRO_CHROMIUM || "/usr/bin/chromium";
const LAUNCH_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// One browser per test file; Playwright gives each launch a fresh profile
// folder of its own and each context fresh storage.
let browserPromise = null;
export function browser() {
  browserPromise ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: LAUNCH_ARGS });
  return browserPromise;
}
export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// The shell's built-in operations the page may use.
const BUILTINS = new Set(["shell:window|set_theme"]);

// What each of the router's argument readers accepts ("reads" in the
// generated table; "type" is the bare JSON type). Names are compared in lower
// case without separators.
const ARG_CHECKS = {
  text: (v) => typeof v === "string",
  string: (v) => typeof v === "string",
  integer: (v) => Number.isSafeInteger(v),
  i64: (v) => Number.isSafeInteger(v),
  unsigned: (v) => Number.isSafeInteger(v) && v >= 0,
  unsignedinteger: (v) => Number.isSafeInteger(v) && v >= 0,
  u64: (v) => Number.isSafeInteger(v) && v >= 0,
  streammessage: (v) => Array.isArray(v),
  streammessages: (v) => Array.isArray(v),
  array: (v) => Array.isArray(v),
  deliverybuild: (v) => v !== null && typeof v === "object",
  boolean: (v) => typeof v === "boolean",
  object: (v) => v !== null && typeof v === "object" && !Array.isArray(v),
};
const argCheck = (type) => ARG_CHECKS[String(type).toLowerCase().replace(/[^a-z0-9]/g, "")];

// Answers the page's calls as the program would, from per-command handlers,
// and records every call the router's table would refuse.
//   handlers[cmd]: a value to answer with, or fn(args, call) returning a value,
//   a promise of one (to hold an answer back), or throwing a text to reject.
// A command without a handler is rejected like an unbound command body.
export class FakeBackend {
  constructor(handlers = {}) {
    this.table = commandTable();
    this.handlers = handlers;
    this.calls = []; // {cmd, args}, program commands and built-ins alike
    this.batches = []; // the commands of each batch message, in order
    this.themes = []; // native theme requests, in order
    this.violations = [];
  }

  check(cmd, args) {
    if (cmd.startsWith("shell:")) {
      if (!BUILTINS.has(cmd)) this.violations.push(`${cmd}: not a built-in operation the page uses`);
      return;
    }
    const entry = this.table.get(cmd);
    if (!entry) {
      this.violations.push(`${cmd}: not in the command table (${commandTablePath})`);
      return;
    }
    if (!entry.page) this.violations.push(`${cmd}: the table says the page does not call it`);
    const obj = args !== null && typeof args === "object" && !Array.isArray(args) ? args : {};
    for (const a of entry.args || []) {
      if (!Object.prototype.hasOwnProperty.call(obj, a.key)) {
        this.violations.push(`${cmd}: missing key ${a.key}`);
        continue;
      }
      const want = a.reads ?? a.type;
      const ok = argCheck(want);
      if (!ok) this.violations.push(`${cmd}: unknown argument type ${want} in the table`);
      else if (!ok(obj[a.key])) this.violations.push(`${cmd}: ${a.key} is ${JSON.stringify(obj[a.key])}, not ${want}`);
    }
  }

  // A batch's calls are answered one after another, as the program's one
  // command thread does, and the batch once they all are.
  async handle(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      this.violations.push(`unreadable message ${text}`);
      return JSON.stringify({ ok: false, error: "invalid page call" });
    }
    if (!Array.isArray(msg.batch)) return this.handleOne(msg);
    this.batches.push(msg.batch.map((m) => String(m.cmd)));
    const replies = [];
    for (const one of msg.batch) replies.push(JSON.parse(await this.handleOne(one)));
    return JSON.stringify({ ok: true, value: replies });
  }

  async handleOne(msg) {
    const cmd = String(msg.cmd);
    const args = "bytes" in msg ? { bytes: msg.bytes } : msg.args;
    const call = { cmd, args };
    this.calls.push(call);
    this.check(cmd, args);
    if (cmd === "shell:window|set_theme") {
      this.themes.push(args && args.theme);
      return JSON.stringify({ ok: true, value: null });
    }
    if (!Object.prototype.hasOwnProperty.call(this.handlers, cmd))
      return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
    const h = this.handlers[cmd];
    try {
      const value = typeof h === "function" ? await h(args, call) : h;
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (e) {
      return JSON.stringify({ ok: false, error: typeof e === "string" ? e : String(e && e.message) });
    }
  }
}

// The web view's message channel as the bridge relay expects it: messages
// are {origin, text}.
const CHANNEL_STANDIN = `
  window.webkit = { messageHandlers: { kestro: { postMessage: (m) => window.__kestroTestChannel(m.text) } } };
`;

// The rig's copy of the page gets one extra line at the end of its script
// scope: a probe that evaluates an expression there. The page the program
// serves has no such thing.
function withProbe(html) {
  const end = "})();\n</script>";
  const at = html.lastIndexOf(end);
  if (at < 0) throw new Error("assembled page: end of the script scope not found");
  return html.slice(0, at) + "window.__pageProbe = function (expr) { return eval(expr); };\n" + html.slice(at);
}

// `motion`: "full" (the default, what most users see) or "reduce" (the
// system asks for less motion). Scenarios whose subject is motion run both.
// `standin`: the program runs against the loopback stand-in of scripts/run
// and says so to the page, as it does (desktop/src/app_context.hpp).
export async function openPage({
  width = 1440,
  height = 900,
  storage = {},
  handlers = {},
  preview = false,
  motion = "full",
  standin = false,
  time = new Date("2026-12-14T12:00:00Z"),
} = {}) {
  const b = await browser();
  const reducedMotion = motion === "reduce" ? "reduce" : "no-preference";
  const context = await b.newContext({ viewport: { width, height }, reducedMotion, locale: "zh-CN" });
  const html = withProbe(assembledPage());
  // Every address is answered with the page, as the shell does; nothing
  // leaves the machine.
  await context.route("**/*", (route) =>
    route.request().url().startsWith(ORIGIN)
      ? route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html })
      : route.abort()
  );
  // Unless a scenario says otherwise the program runs without account
  // features, so start-up passes the sign-in gate without an account.
  const backend = new FakeBackend({ cloud_c1_ui_enabled: false, ...handlers });
  if (!preview) {
    await context.exposeBinding("__kestroTestChannel", (_source, text) => backend.handle(text));
    await context.addInitScript({ content: CHANNEL_STANDIN + bridgeRelay() + pageLibrary() });
  }
  if (standin) await context.addInitScript({ content: `Object.defineProperty(window, "__KESTRO_STANDIN__", { value: true });` });
  // Stored values the page finds at its first load (not again on a reload).
  const entries = Object.entries(storage);
  if (entries.length)
    await context.addInitScript((seed) => {
      if (sessionStorage.getItem("__seeded")) return;
      for (const [k, v] of seed) localStorage.setItem(k, v);
      sessionStorage.setItem("__seeded", "1");
    }, entries);

  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e && e.stack ? e.stack : e)));
  await page.clock.install({ time });
  await page.goto(ORIGIN + "/index.html");
  await settled(page);

  return {
    page,
    context,
    backend,
    errors,
    probe: (expr) => page.evaluate((e) => window.__pageProbe(e), expr),
    // Measured once what moves (a column folding, a notice fading) is still.
    rect: async (selector) => {
      await transitionsDone(page);
      return page.$eval(selector, (el) => {
        const r = el.getBoundingClientRect();
        const cs = getComputedStyle(el);
        return { x: r.x, y: r.y, width: r.width, height: r.height, display: cs.display, visible: cs.display !== "none" && r.width > 0 };
      });
    },
    storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    settled: () => settled(page),
    async close() {
      await context.close();
      assert.deepEqual(errors, [], "errors in the page");
      assert.deepEqual(backend.violations, [], "calls the command table refuses");
    },
  };
}

// Waits until start-up has drawn the workbench or the sign-in gate holds it
// (start-up is asynchronous: it asks the program several things first). Call
// it again after anything that reloads the page.
export async function settled(page) {
  await page.waitForLoadState("load");
  await page.evaluate(() =>
    window.__pageProbe(`Promise.race([started, new Promise((resolve) => {
      const gate = document.getElementById("authGate");
      if (!gate.hidden) return resolve();
      new MutationObserver(() => { if (!gate.hidden) resolve(); }).observe(gate, { attributes: true });
    })])`)
  );
}

// Waits until every transition and finite animation of the page has ended
// (they run in real time, outside the fake clock); a loop never ends and is
// not waited for.
export async function transitionsDone(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {}))
    )
  );
}

// Keeps a picture of the page among the build's artefacts: what moves is
// shown at its end, loops at their start, so pictures compare.
export async function screenshot(page, name) {
  fs.mkdirSync(artefactsDir, { recursive: true });
  const file = path.join(artefactsDir, name + ".png");
  await page.screenshot({ path: file, animations: "disabled" });
  return file;
}

// Drags from the middle of one element by dx pixels with real mouse events.
export async function drag(page, selector, dx) {
  const r = await page.$eval(selector, (el) => {
    const b = el.getBoundingClientRect();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  });
  await page.mouse.move(r.x, r.y);
  await page.mouse.down();
  await page.mouse.move(r.x + dx / 2, r.y);
  await page.mouse.move(r.x + dx, r.y);
  await page.mouse.up();
}
