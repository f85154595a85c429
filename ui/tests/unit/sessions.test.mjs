// Conversations in local storage: the migration of old fixed replies, where a
// save puts a record, answers landing in the conversation that asked, a save
// that did not reach the disk, the stage guard and the product name.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage, FakeStorage } from "../lib/vm_page.mjs";

const GREETING = "你好，我是岚序。问问题、聊产品，或者直接说你想做什么，都可以。";
const OLD_GREETING = "你好呀！想做点什么？说一句话就行，比如做个记账本。";
const NOTE = "（这条是旧版本的固定回复，已经不再使用。你可以继续问我。）";
const FAILED = "本机存储空间不足或不可用，最近的对话改动暂时没有保存。";
const SAVED = "最近的对话改动已经保存。";

function rec(id, extra = {}) {
  return { id, title: "新对话", stage: "需求", messages: [], chatLog: [], updatedAt: 1, ...extra };
}

test("reading migrates old fixed replies and writes the list back once", () => {
  const stored = [
    rec("a", {
      messages: [
        { role: "assistant", html: `<div>${OLD_GREETING}</div>` },
        { role: "user", text: "我最想解决什么问题？就是记账", html: "我最想解决什么问题？就是记账" },
        { role: "assistant", text: "这个 App 主要给谁用？" },
        { role: "assistant", html: "<div>正常的回答</div>" },
        null,
      ],
      chatLog: [
        { role: "assistant", text: OLD_GREETING },
        { role: "assistant", text: "能再多说一点吗？" },
        { role: "user", text: "做个记账本" },
      ],
    }),
    rec("b", { messages: "not a list" }),
  ];
  const storage = new FakeStorage({ "p710.sessions": JSON.stringify(stored) });
  const page = loadPage({ storage });
  const list = page.plain(page.get("loadSessions")());
  const m = list[0].messages;
  assert.deepEqual([m[0].text, m[0].html], [GREETING, GREETING]);
  assert.deepEqual([m[1].text, m[1].html], [NOTE, NOTE], "a user quoting an old phrase is replaced too");
  assert.deepEqual([m[2].text, m[2].html], [NOTE, NOTE]);
  assert.deepEqual(m[3], { role: "assistant", html: "<div>正常的回答</div>" });
  assert.deepEqual(
    list[0].chatLog.map((c) => c.text),
    [GREETING, NOTE, "做个记账本"]
  );
  assert.deepEqual(storage.writes, ["p710.sessions"]);
  assert.deepEqual(storage.json("p710.sessions"), list);

  // Already migrated: nothing more to write.
  page.get("loadSessions")();
  assert.deepEqual(storage.writes, ["p710.sessions"]);
});

// The automatic device build was once marked for a whole conversation
// (`_autoRbTried`); it is one per job, so the mark becomes its job's.
test("reading turns the old automatic-build mark into its job's", () => {
  const stored = [
    rec("a", { jobId: "job-1", _autoRbTried: true }),
    rec("b", { _autoRbTried: true }),
    rec("c", { jobId: "job-3", _autoRbTried: false }),
    rec("d", { jobId: "job-4", autoRbJob: "job-4" }),
  ];
  const storage = new FakeStorage({ "p710.sessions": JSON.stringify(stored) });
  const page = loadPage({ storage });
  const list = page.plain(page.get("loadSessions")());
  assert.deepEqual(
    list.map((r) => [r.id, "_autoRbTried" in r, r.autoRbJob]),
    [["a", false, "job-1"], ["b", false, undefined], ["c", false, undefined], ["d", false, "job-4"]]
  );
  assert.deepEqual(storage.writes, ["p710.sessions"], "written back once");
});

// A build start or a round that finds another job: what the conversation
// kept of its job goes, the same id given again included; the project's
// and the conversation's own things stay.
test("takeJob keeps nothing of the job before", () => {
  const page = loadPage({ storage: new FakeStorage() });
  const takeJob = page.get("takeJob");
  const before = () =>
    rec("a", {
      projectId: "p-1", stage: "交付", plan: { product_positioning: "记账本" }, realBuildRepository: "o/r",
      jobId: "job-1", cloudJob: { job_id: "job-1", state: "DONE" }, autoRbJob: "job-1",
      realBuild: { state: "finished", size: 10 }, appstore: { state: "finished" }, installPage: { install_url: "x" },
      agent: { run: { status: "DONE" } }, agentEvents: [{ seq: 9 }], agentEventSeq: 9,
    });
  for (const [id, job, want] of [
    ["job-2", { job_id: "job-2", state: "QUEUED" }, { job_id: "job-2", state: "QUEUED" }],
    ["job-1", { job_id: "job-1", state: "RUNNING" }, { job_id: "job-1", state: "RUNNING" }],
    ["", undefined, null],
  ]) {
    const r = before();
    takeJob(r, id, job);
    const got = page.plain(r);
    assert.equal(got.jobId, id || null, id);
    assert.deepEqual(got.cloudJob, want, id);
    for (const key of ["realBuild", "appstore", "installPage", "agent", "agentEvents", "agentEventSeq", "autoRbJob"])
      assert.ok(!(key in got), `${id}: ${key} kept`);
    assert.deepEqual([got.projectId, got.stage, got.plan, got.realBuildRepository], ["p-1", "交付", { product_positioning: "记账本" }, "o/r"]);
  }
});

test("unreadable lists read as empty and are not written", () => {
  for (const raw of ["{not json", '{"a":1}', "null", "42"]) {
    const storage = new FakeStorage({ "p710.sessions": raw });
    const page = loadPage({ storage });
    assert.deepEqual(page.plain(page.get("loadSessions")()), [], raw);
    assert.deepEqual(storage.writes, [], raw);
  }
  assert.deepEqual(loadPage().plain(loadPage().get("loadSessions")()), []);
});

test("the keys in force are the ones read and written", () => {
  const storage = new FakeStorage({ "p710.sessions.u1": JSON.stringify([rec("x")]) });
  const page = loadPage({ storage });
  assert.equal(page.get("loadSessions")().length, 0);
  page.set("LS_SESSIONS", "p710.sessions.u1");
  page.set("LS_ACTIVE", "p710.active.u1");
  assert.equal(page.get("loadSessions")().length, 1);
  page.set("sess", page.get("loadSessions")()[0]);
  page.get("saveSessions")();
  assert.equal(storage.getItem("p710.active.u1"), "x");
  assert.equal(storage.getItem("p710.active"), null);
});

test("a new record goes first, a stored one keeps its place", () => {
  const storage = new FakeStorage({ "p710.sessions": JSON.stringify([rec("a"), rec("b")]) });
  const page = loadPage({ storage });
  page.get("newSession")();
  const fresh = page.plain(page.get("sess"));
  let ids = storage.json("p710.sessions").map((r) => r.id);
  assert.deepEqual(ids, [fresh.id, "a", "b"]);
  assert.equal(storage.getItem("p710.active"), fresh.id);
  assert.deepEqual(Object.keys(fresh), [
    "id", "title", "product", "requirement", "language", "platform", "account", "storage", "asked", "hasPlan",
    "stage", "projectId", "files", "generatedFiles", "plan", "updatedAt", "chatLog", "messages",
  ]);
  assert.equal(fresh.stage, "需求");
  assert.equal(fresh.projectId, null);
  assert.deepEqual(fresh.chatLog, [{ role: "assistant", text: GREETING }]);
  assert.equal(fresh.messages.length, 1);
  assert.equal(fresh.messages[0].welcome, true);

  page.get("loadSession")("b");
  page.get("sess").title = "改过";
  page.get("saveSessions")();
  ids = storage.json("p710.sessions").map((r) => r.id);
  assert.deepEqual(ids, [fresh.id, "a", "b"]);
  assert.equal(storage.json("p710.sessions")[2].title, "改过");
  assert.equal(storage.getItem("p710.active"), "b");

  page.get("loadSession")("nope");
  assert.equal(page.get("sess").id, "b", "an unknown id changes nothing");
});

test("an answer lands in the conversation that asked, also after a switch", () => {
  const storage = new FakeStorage({ "p710.sessions": JSON.stringify([rec("a"), rec("b")]) });
  const page = loadPage({ storage });
  const updateSession = page.get("updateSession");
  page.get("loadSession")("a");
  const asked = page.get("sess").id;
  page.get("loadSession")("b"); // the user switches while the call runs
  const wasCurrent = updateSession(asked, (r) => {
    r.jobId = "job-1";
  });
  assert.equal(wasCurrent, false);
  assert.equal(page.get("sess").jobId, undefined, "the open conversation is untouched");
  const stored = storage.json("p710.sessions");
  assert.equal(stored.find((r) => r.id === "a").jobId, "job-1");
  assert.equal(stored.find((r) => r.id === "b").jobId, undefined);
  assert.equal(storage.getItem("p710.active"), "b");

  assert.equal(updateSession("b", (r) => (r.jobId = "job-2")), true);
  assert.equal(page.get("sess").jobId, "job-2");
  assert.equal(updateSession("deleted", () => assert.fail("a deleted conversation takes nothing")), false);
});

test("a refused write shows the notice above the composer until a save succeeds again", () => {
  const storage = new FakeStorage();
  const page = loadPage({ storage, elements: ["toast", "saveNote"] });
  const toasts = [];
  const toast = page.element("toast");
  Object.defineProperty(toast, "textContent", { set: (v) => toasts.push(v), get: () => toasts[toasts.length - 1] });
  const note = page.element("saveNote");
  page.get("newSession")();
  storage.failWrites = true;
  for (let i = 0; i < 3; i++) page.get("saveSessions")();
  page.get("appendMsg")("user", "你好");
  assert.equal(note.textContent, FAILED);
  assert.deepEqual(toasts, [], "the notice stays where it is, not in a passing toast");
  assert.equal(page.get("sess").messages.length, 2, "the page goes on with the record in memory");
  page.timers.advance(5000);
  assert.equal(note.textContent, FAILED, "a write tried again and refused again changes nothing");
  storage.failWrites = false;
  page.get("saveSessions")();
  assert.equal(storage.json("p710.sessions")[0].messages.length, 2, "the next good save stores it");
  assert.equal(note.textContent, "");
  assert.deepEqual(toasts, [SAVED]);
  const writes = storage.writes.length;
  page.get("saveSessions")();
  assert.equal(storage.writes.length, writes, "a save that changes nothing writes nothing");
  storage.failWrites = true;
  page.get("appendMsg")("user", "再见");
  assert.equal(note.textContent, FAILED);
});

// The web view's storage over a disk that may be full: the page's text
// reaches the disk only while there is room, and the engine writes nothing
// for a text it holds already. The program behind the page answers
// page_store_check from that disk, by the digest both sides compute.
class EngineStorage extends FakeStorage {
  constructor(entries) {
    super(entries);
    this.full = false;
    this.disk = new Map(this.map);
  }
  setItem(k, v) {
    const same = this.getItem(k) === String(v);
    super.setItem(k, v);
    if (!same && !this.full) this.disk.set(k, String(v));
  }
  diskJson(k) {
    return JSON.parse(this.disk.get(k));
  }
}
const digest = (t) => {
  let h = 0x811c9dc5;
  for (let i = 0; i < t.length; i++) h = Math.imul(h ^ t.charCodeAt(i), 0x01000193);
  return t.length + ":" + (h >>> 0).toString(16).padStart(8, "0");
};
function engine(answer) {
  const storage = new EngineStorage();
  const checks = [];
  const program = {
    core: {
      invoke: async (cmd, args) => {
        assert.equal(cmd, "page_store_check");
        checks.push(args);
        if (answer) return answer(args);
        const held = storage.disk.get(args.key);
        return { stored: held !== undefined && digest(held) === args.digest };
      },
    },
  };
  const page = loadPage({ storage, elements: ["toast", "saveNote"], shell: program });
  // Fake time, then whatever the program's answer set going.
  const after = async (ms) => {
    page.timers.advance(ms);
    await new Promise((r) => setImmediate(r));
  };
  return { storage, checks, page, after, note: page.element("saveNote") };
}

test("a turn the disk refused is shown unsaved, written again, and stored once there is room", async () => {
  const { storage, checks, page, after, note } = engine();
  page.get("newSession")();
  await after(1500);
  assert.equal(checks.length, 1, "a save is checked a moment after it");
  assert.equal(note.textContent, "");

  storage.full = true;
  page.get("appendMsg")("user", "做个记账本");
  page.get("saveSessions")();
  await after(1500);
  assert.equal(note.textContent, "", "one miss may only be a busy engine");
  await after(1500);
  assert.equal(note.textContent, FAILED);
  assert.equal(storage.diskJson("p710.sessions")[0].messages.length, 1, "the disk holds the list before the turn");
  page.get("appendMsg")("assistant", "好的");
  page.get("saveSessions")();
  await after(1500);
  assert.equal(note.textContent, FAILED, "a later save the disk refused too");
  await after(5000);
  await after(1500);
  assert.equal(note.textContent, FAILED, "written again while the disk is full: still not there");

  storage.full = false;
  await after(5000);
  await after(1500);
  assert.equal(note.textContent, "", "written again once there is room, and found on the disk");
  assert.equal(page.element("toast").textContent, SAVED);
  const stored = storage.diskJson("p710.sessions")[0];
  assert.deepEqual(page.plain(stored.messages.slice(1)).map((m) => m.text || m.html), ["做个记账本", "好的"]);
  const n = checks.length;
  await after(30000);
  assert.equal(checks.length, n, "nothing more to check or write");
});

test("checks stop for a storage kept in memory, and a program that cannot tell leaves the state as it was", async () => {
  let answer = null;
  const { storage, checks, page, after, note } = engine(() => {
    if (answer === "busy") throw "database is locked";
    return answer;
  });
  page.get("newSession")();
  await after(1500);
  page.get("setStage")("设计");
  await after(30000);
  assert.equal(checks.length, 1, "null: nothing on disk to check, ever");
  assert.equal(note.textContent, "");
  assert.equal(storage.json("p710.sessions")[0].stage, "设计");

  const again = engine((args) => {
    if (answer === "busy") throw "database is locked";
    return { stored: args.digest === answer };
  });
  answer = "busy";
  again.page.get("newSession")();
  await again.after(1500);
  assert.equal(again.note.textContent, "", "no verdict: the write counts");
  answer = "none";
  again.page.get("setStage")("设计");
  await again.after(1500);
  await again.after(1500);
  assert.equal(again.note.textContent, FAILED);
  answer = "busy";
  await again.after(5000);
  await again.after(1500);
  assert.equal(again.note.textContent, FAILED, "no verdict on an unsaved change: it stays unsaved");
});

test("the program and the page name a text alike", () => {
  const textDigest = loadPage().get("textDigest");
  // The same table is in desktop/tests/page_store_test.cpp.
  const cases = [
    ["", "0:811c9dc5"],
    ["a", "1:e40c292c"],
    ["你好", "2:d7bc7166"],
    ["😀", "2:cb31c4b8"],
    ['[{"id":"s1"}] ', "14:09dd002c"],
  ];
  for (const [text, want] of cases) assert.equal(textDigest(text), want, text);
});

test("setStage takes only the six stages", () => {
  const storage = new FakeStorage();
  const page = loadPage({ storage });
  page.get("newSession")();
  const writes = storage.writes.length;
  page.get("setStage")("完成");
  assert.equal(page.get("sess").stage, "需求");
  assert.equal(storage.writes.length, writes, "nothing saved");
  page.get("setStage")("开发");
  assert.equal(storage.json("p710.sessions")[0].stage, "开发");
});

test("extractProduct", () => {
  const extractProduct = loadPage().get("extractProduct");
  const cases = [
    ["我想做一个记账本App", "一个记账本"],
    ["我想做一个记账本App。", "一个记账本App"],
    ["App", "我的应用"],
    ["", "我的应用"],
    [null, "我的应用"],
    ["帮我做一个喝水记录小程序", "做一个喝水记录"],
    ["做个  天气 手机 app", "天气"],
    ["请 开发一个日程工具", "开发一个日程"],
    ["来个番茄钟应用！", "番茄钟应用"],
    ["开发一款 记账 软件", "一款 记账"],
    ["一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", "一二三四五六七八九十一二三四五六七八九十"],
    ["做一个相册APP，，", "相册APP"],
  ];
  for (const [input, want] of cases) assert.equal(extractProduct(input), want, String(input));
});

test("the read-only list is parsed once per stored text and follows every write", () => {
  const storage = new FakeStorage({ "p710.sessions": JSON.stringify([rec("a"), rec("b", { messages: [{ role: "assistant", text: OLD_GREETING }] })]) });
  const page = loadPage({ storage });
  const stored = page.get("storedSessions");
  const first = stored();
  assert.equal(first[1].messages[0].text, GREETING, "migrated like any read");
  assert.equal(stored(), first, "the same text is not parsed again");
  page.get("writeSessions")([rec("c")]);
  assert.deepEqual(page.plain(stored()).map((r) => r.id), ["c"]);
  storage.setItem("p710.sessions", JSON.stringify([rec("d")]));
  assert.deepEqual(page.plain(stored()).map((r) => r.id), ["d"], "a write from elsewhere is seen too");
});
