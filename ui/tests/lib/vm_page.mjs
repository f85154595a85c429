// Loads the page's script files into a node `vm` context, joined the way the
// build joins them (one strict-mode function), with a small stand-in for the
// document, local storage and timers. For the pure logic: no layout, no
// events. Anything declared in the files is reachable through `page.get`.
//
//   const page = loadPage();                  // every file but the start-up
//   page.get("esc")("<b>")                    // a function of the page
//   page.set("sess", record)                  // assign a binding of the page
//   page.storage.set("p710.sessions", "[]")  // seed local storage
//   page.plain(value)                         // a value of the page's realm as
//                                             // plain JSON, for deepStrictEqual
import vm from "node:vm";
import { scriptFiles, readScript } from "./sources.mjs";

export class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.failWrites = false; // a full or refused storage
    this.writes = []; // keys written, in order
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.writes.push(k);
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
  set(k, v) {
    this.map.set(k, typeof v === "string" ? v : JSON.stringify(v));
  }
  json(k) {
    return JSON.parse(this.getItem(k));
  }
}

class FakeClassList {
  constructor() {
    this.set = new Set();
  }
  add(c) {
    this.set.add(c);
  }
  remove(c) {
    this.set.delete(c);
  }
  contains(c) {
    return this.set.has(c);
  }
  toggle(c, on) {
    const want = on === undefined ? !this.set.has(c) : !!on;
    if (want) this.set.add(c);
    else this.set.delete(c);
    return want;
  }
}

export class FakeElement {
  constructor(id) {
    this.id = id;
    this.textContent = "";
    this.innerHTML = "";
    this.classList = new FakeClassList();
    this.style = {};
    this.dataset = {};
  }
  addEventListener() {}
}

// Timers that move only when told to.
export class FakeTimers {
  constructor() {
    this.now = 0;
    this.seq = 0;
    this.queue = new Map();
  }
  setTimeout(fn, ms) {
    const id = ++this.seq;
    this.queue.set(id, { at: this.now + (ms || 0), fn });
    return id;
  }
  clearTimeout(id) {
    this.queue.delete(id);
  }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of this.queue) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      this.queue.delete(next[0]);
      this.now = next[1].at;
      next[1].fn();
    }
    this.now = end;
  }
}

export function loadPage({ files, storage, elements = [], shell } = {}) {
  const list = files || scriptFiles().filter((f) => !f.endsWith("boot.js"));
  const store = storage instanceof FakeStorage ? storage : new FakeStorage(storage || {});
  const timers = new FakeTimers();
  const els = new Map(elements.map((id) => [id, new FakeElement(id)]));
  const body = new FakeElement("body");
  const documentStub = {
    body,
    documentElement: { lang: "zh-CN" },
    getElementById: (id) => els.get(id) || null,
    querySelectorAll: () => [],
    addEventListener() {},
  };
  const sandbox = {
    document: documentStub,
    localStorage: store,
    setTimeout: (fn, ms) => timers.setTimeout(fn, ms),
    clearTimeout: (id) => timers.clearTimeout(id),
    requestAnimationFrame: (fn) => timers.setTimeout(fn, 0),
    addEventListener() {},
    innerWidth: 1440,
  };
  if (shell) sandbox.__KESTRO__ = shell;
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);
  const src =
    '(function () {\n"use strict";\n' +
    list.map((f) => `// ---- ${f} ----\n${readScript(f)}\n`).join("") +
    // Reads any binding of the page's scope; with a value, assigns it.
    "return function (name, ...v) { if (v.length) { const __v = v[0]; return eval(name + ' = __v'); } return eval(name); };\n})()";
  const probe = vm.runInContext(src, context, { filename: "page-scripts.js" });
  return {
    get: (name) => probe(name),
    set: (name, value) => probe(name, value),
    storage: store,
    timers,
    element: (id) => els.get(id),
    body,
    document: documentStub,
    window: sandbox,
    plain: (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v))),
  };
}
