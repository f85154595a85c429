// Live status polling in the real page with a frozen clock: the event cursor
// and a new job, failures that keep the timer going, stages that start and
// stop it, rounds that never stack, rounds that change nothing or come while
// the window is hidden, rounds whose news shows nothing new, the stage
// moves, and rounds that belong to the conversation that started them.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const conv = (id, extra = {}) => ({
  id, title: id, product: id, stage: "开发", projectId: "p-" + id, jobId: "j-1", updatedAt: 1,
  chatLog: [], messages: [{ role: "user", html: "x" }], ...extra,
});
const seed = (...recs) => ({ "p710.sessions": JSON.stringify(recs), "p710.active": recs[0].id });
const cmds = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const events = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => ({ seq: from + i, type: "agent.message" }));

async function open(storage, handlers) {
  const t = await openPage({ storage, handlers: { agent_status: {}, cloud_agent_status: ok(null), ...handlers } });
  await freeze(t);
  return t;
}

// Start-up reads the status once itself (any stage with a project, as a
// switch of conversation does); scenarios that count rounds wait for that
// round to end and count from there.
async function startupRound(t) {
  await waitFor(() => cmds(t, "agent_status").length >= 1 || cmds(t, "cloud_project_status").length >= 1, "the start-up round");
  await idle(t);
  await settle(t);
}

test("the event cursor: 100 of 150 events, the last 20 kept; a new job starts again at 0", async () => {
  let job = { job_id: "j-1", state: "RUNNING" };
  const all = events(1, 150);
  const t = await open(seed(conv("a")), {
    cloud_project_status: () => ok({ project: {}, job }),
    cloud_real_build_status: ok({ state: "not_started" }),
    cloud_agent_events: (a) => ok({ events: all.filter((e) => e.seq > a.afterSeq).slice(0, a.limit) }),
  });
  // The start-up round is the first read: it starts at 0 and takes one page.
  await startupRound(t);
  // After the project's status, the round's other reads go in one message,
  // in the order they are read.
  assert.deepEqual(t.backend.batches, [
    ["cloud_real_build_status", "cloud_agent_status", "cloud_agent_events", "agent_status", "runtime_status"],
  ]);
  assert.equal(cmds(t, "cloud_agent_events").length, 1, "one page per round");
  assert.deepEqual(cmds(t, "cloud_agent_events")[0].args, { jobId: "j-1", afterSeq: 0, limit: 100 });
  assert.equal(await t.probe("sess.agentEventSeq"), 100);
  assert.deepEqual(await t.probe("sess.agentEvents.map((e) => e.seq)"), Array.from({ length: 20 }, (_, i) => 81 + i));
  await t.probe("refreshRealStatus()");
  assert.equal(cmds(t, "cloud_agent_events")[1].args.afterSeq, 100);
  assert.equal(await t.probe("sess.agentEventSeq"), 150);
  assert.equal(await t.probe("sess.realBuild"), undefined, "not_started is not stored");

  job = { job_id: "j-2", state: "RUNNING" };
  all.length = 0;
  all.push(...events(1, 2));
  await t.probe("refreshRealStatus()");
  assert.deepEqual(cmds(t, "cloud_agent_events")[2].args, { jobId: "j-2", afterSeq: 0, limit: 100 });
  assert.equal(await t.probe("sess.jobId"), "j-2");
  assert.deepEqual(await t.probe("sess.agentEvents.map((e) => e.seq)"), [1, 2], "the old job's events are gone");
  assert.equal(await t.probe("sess.agentEventSeq"), 2);
  await t.close();
});

test("failures keep the timer polling and say why; a failed part keeps what was stored", async () => {
  const replies = [
    () => ({ ok: false, status: 503 }), // the start-up round
    () => ({ ok: false, status: 502 }),
    () => ({ ok: false }),
    () => ({ ok: false, status: 500, body: { message: "维护中" } }),
    () => { throw "Error: 连接被拒绝"; },
    () => ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }),
  ];
  const t = await open(seed(conv("a", { realBuild: { state: "building" }, agentEvents: [{ seq: 5 }], agentEventSeq: 5 })), {
    cloud_project_status: () => replies.shift()(),
    cloud_real_build_status: () => { throw "没有构建"; },
    cloud_agent_events: () => { throw "读不到事件"; },
  });
  await startupRound(t);
  assert.equal(await t.probe("window.__cloudStatusError"), "云端状态读取失败（503）");
  assert.deepEqual(t.backend.batches, [["agent_status", "runtime_status"]], "without a job only the local reads");
  const base = cmds(t, "agent_status").length;
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await idle(t);
    await t.page.clock.runFor(3000);
    await waitFor(() => cmds(t, "agent_status").length === base + i + 1, "round " + (i + 1));
    await settle(t);
    seen.push(await t.probe("window.__cloudStatusError"));
    assert.equal(await t.probe("lastView"), null);
  }
  assert.deepEqual(seen, ["云端状态读取失败（502）", "云端状态读取失败（网络）", "维护中", "连接被拒绝"]);
  await idle(t);
  await t.page.clock.runFor(3000);
  await waitFor(() => cmds(t, "agent_status").length === base + 5, "round 5");
  await settle(t);
  assert.equal(await t.probe("window.__cloudStatusError"), null);
  assert.equal(await t.probe("lastView.cloud"), true);
  assert.deepEqual(await t.probe("sess.realBuild"), { state: "building" }, "a failed device-build read keeps the record");
  assert.equal(await t.probe("sess.agentEventSeq"), 5);
  await t.close();
});

test("the timer polls development and test, never delivery or the early stages; a slow round is not stacked", async () => {
  for (const [stage, polled] of [["开发", true], ["测试", true], ["交付", false], ["需求", false], ["设计", false]]) {
    const t = await open(seed(conv("a", { stage })), {
      // The job's state matches the stage: start-up's round moves a live
      // stage along with the job, and the stage under test must stay put.
      cloud_project_status: ok({ project: {}, job: { job_id: "j-1", ...{ 测试: { state: "VERIFYING" }, 交付: { state: "DONE", build_id: "b-1" } }[stage] ?? { state: "RUNNING" } } }),
      cloud_real_build_status: ok({}),
      cloud_agent_events: ok({ events: [] }),
    });
    await startupRound(t);
    assert.equal(await t.probe("sess.stage"), stage, "start-up keeps the stage");
    const base = cmds(t, "cloud_project_status").length;
    const baseRounds = cmds(t, "agent_status").length;
    for (let i = 1; i <= 3; i++) {
      await idle(t);
      await t.page.clock.runFor(3000);
      if (polled) await waitFor(() => cmds(t, "agent_status").length === baseRounds + i, stage + " round " + i);
      await settle(t);
    }
    assert.equal(cmds(t, "cloud_project_status").length - base, polled ? 3 : 0, stage);
    await t.close();
  }

  let release;
  let calls = 0;
  let slow = false;
  const t = await open(seed(conv("a")), {
    cloud_project_status: () => {
      calls += 1;
      if (slow && !release) return new Promise((r) => (release = r));
      return ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } });
    },
    cloud_real_build_status: ok({}),
    cloud_agent_events: ok({ events: [] }),
  });
  await startupRound(t);
  const base = calls;
  const baseRounds = cmds(t, "agent_status").length;
  slow = true; // the first timer round hangs
  await t.page.clock.runFor(3000);
  await waitFor(() => release, "the slow round");
  await t.page.clock.runFor(12000);
  await settle(t);
  assert.equal(calls - base, 1, "ticks during a slow round start nothing");
  release(ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }));
  await waitFor(() => cmds(t, "agent_status").length === baseRounds + 1, "the slow round ends");
  await idle(t);
  await t.page.clock.runFor(3000);
  await waitFor(() => calls - base === 2, "the next tick polls again");
  await t.close();
});

test("a round that reads nothing new redraws nothing; a hidden window asks nothing until it shows again", async () => {
  let news = [];
  const t = await open(seed(conv("a")), {
    cloud_project_status: ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }),
    cloud_agent_status: ok({ run: { status: "RUNNING" }, job: { state: "RUNNING" }, open_questions: [], materials: [] }),
    cloud_real_build_status: ok({}),
    cloud_agent_events: (a) => ok({ events: news.filter((e) => e.seq > a.afterSeq) }),
  });
  await startupRound(t);
  // A mark on what the columns show now; a redraw replaces those nodes.
  const columns = '["rightBody", "chatHead", "leftBody"]';
  const mark = () => t.probe(columns + '.forEach((id) => (document.getElementById(id).firstElementChild.__kept = true))');
  const kept = () => t.probe(columns + ".map((id) => !!document.getElementById(id).firstElementChild.__kept)");
  await mark();
  await t.probe("refreshRealStatus()");
  await settle(t);
  assert.deepEqual(await kept(), [true, true, true], "the same reading again redraws nothing");
  news = events(1, 1);
  await t.probe("refreshRealStatus()");
  await settle(t);
  assert.deepEqual(await kept(), [true, true, true], "the column's skeleton, the header and the list read the same");
  assert.match(await t.probe('document.getElementById("rightAgentAsk").textContent'), /最近事件：你的补充说明/, "the new event is shown");

  const hidden = (h) => t.probe(`(Object.defineProperty(document, "hidden", { configurable: true, get: () => ${h} }), document.dispatchEvent(new Event("visibilitychange")))`);
  await hidden(true);
  const base = cmds(t, "cloud_project_status").length;
  for (let i = 0; i < 3; i++) {
    await t.page.clock.runFor(3000);
    await settle(t);
  }
  assert.equal(cmds(t, "cloud_project_status").length, base, "nothing is asked while the window is hidden");
  await hidden(false);
  await waitFor(() => cmds(t, "cloud_project_status").length === base + 1, "a round as the window shows again");
  await t.close();
});

// What an idle window of a running project costs is what each 3-s round
// writes into the page: a round whose news shows nothing new (an event like
// the last ones, the program's uptime) must write nothing at all.
test("a round whose news changes nothing on screen writes nothing; news writes only what shows it", async () => {
  let seq = 0;
  let type = "tool_call.finished";
  let uptime = 10;
  const result = { events: [{ step: 1, event: "tool", tool: "requirement.analyze" }], snapshot: { files: ["App.swift"] } };
  const t = await open(seed(conv("a")), {
    cloud_project_status: ok({ project: { project_id: "p-a", status: "building" }, job: { job_id: "j-1", state: "RUNNING", result } }),
    cloud_real_build_status: ok({ state: "not_started" }),
    cloud_agent_status: ok({ run: { status: "RUNNING" }, job: { state: "RUNNING" }, open_questions: [], materials: [] }),
    // A running agent: one more event each round.
    cloud_agent_events: (a) => ok({ events: [{ seq: (seq = a.afterSeq + 1), type, message: "第 " + seq + " 步" }] }),
    agent_status: { audit_entries: 4 },
    runtime_status: () => ({ executor_status: "ONLINE", executor_project_id: "p-a", executor_claimed: 2, executor_finished: 2, uptime_secs: (uptime += 3) }),
  });
  await startupRound(t);
  await t.probe(`(window.__writes = [], new MutationObserver((rs) => {
    for (const r of rs) window.__writes.push((r.target.id || (r.target.parentElement && r.target.parentElement.closest("[id]") || {}).id || "?") + " " + r.type);
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true }))`);
  const round = async () => {
    const before = cmds(t, "runtime_status").length;
    await idle(t);
    await t.page.clock.runFor(3000);
    await waitFor(() => cmds(t, "runtime_status").length > before, "a timer round");
    await idle(t);
    await settle(t);
    return t.probe("window.__writes.splice(0)");
  };
  const agentText = () => t.probe('document.getElementById("rightAgentAsk").textContent');
  // The panel names the last three events: until there are three, each new
  // one shows.
  assert.deepEqual(await round(), ["rightAgentAsk childList"]);
  assert.deepEqual(await round(), ["rightAgentAsk childList"]);
  for (let i = 0; i < 2; i++) assert.deepEqual(await round(), [], "quiet round " + (i + 1));
  assert.equal(await t.probe("sess.agentEventSeq"), seq, "the events were read and kept");
  assert.match(await agentText(), /最近事件：工具执行完成 · 工具执行完成 · 工具执行完成/);

  type = "question.answered";
  const writes = await round();
  assert.ok(writes.length > 0, "the new kind of event is drawn");
  assert.deepEqual([...new Set(writes.map((w) => w.split(" ")[0]))], ["rightAgentAsk"], "only the panel that shows it");
  assert.match(await agentText(), /工具执行完成 · 工具执行完成 · 收到你的回答/);
  await t.close();
});

test("stage moves: DONE needs build evidence; RUNNING never moves the design stage", async () => {
  const cases = [
    ["开发", { state: "DONE" }, "开发"],
    ["开发", { state: "DONE", build_id: "b-1" }, "交付"],
    ["开发", { state: "DONE", result: { publish: { commit_sha: "abc" } } }, "交付"],
    ["测试", { state: "RUNNING" }, "开发"],
    ["设计", { state: "RUNNING" }, "设计"],
    ["需求", { state: "DONE", build_id: "b-1" }, "需求"],
  ];
  for (const [from, job, want] of cases) {
    const t = await open(seed(conv("a", { stage: from })), {
      cloud_project_status: ok({ project: {}, job: { job_id: "j-1", ...job } }),
      cloud_real_build_status: ok({}),
      cloud_agent_events: ok({ events: [] }),
      cloud_real_build_auto: ok({ state: "waiting" }),
    });
    await t.probe("refreshRealStatus()");
    assert.equal(await t.probe("sess.stage"), want, JSON.stringify([from, job]));
    await t.close();
  }
});

test("a job finished in any of the cloud's words is never called running", async () => {
  let state = "";
  const t = await open(seed(conv("a", { _autoRbTried: true })), {
    cloud_project_status: () => ok({ project: {}, job: { job_id: "j-1", state, build_id: "b-1" } }),
    cloud_real_build_status: ok({ state: "not_started" }),
    cloud_agent_events: ok({ events: [] }),
  });
  await startupRound(t);
  for (state of ["COMPLETED", "SUCCEEDED", "DONE"]) {
    await t.probe(`sess.stage = "开发", renderAll(), 0`);
    await t.probe("refreshRealStatus()");
    await settle(t);
    assert.equal(await t.probe("sess.stage"), "交付", state);
    const pill = await t.page.$eval("#chatHead .status-pill", (p) => [p.className, p.querySelector(".pill-text").textContent]);
    assert.deepEqual(pill, ["status-pill ok", "执行完成"], state);
    assert.equal(await t.page.textContent("#rightBuilds .dl-row"), "✅执行完成来自云端任务状态", state);
  }
  await t.close();
});

test("a round belongs to the conversation that started it", async () => {
  let release;
  const t = await open(seed(conv("a"), conv("b", { jobId: null, stage: "需求" })), {
    cloud_project_status: (a) =>
      a.projectId === "p-a" ? new Promise((r) => (release = r)) : ok({ project: {}, job: {} }),
    cloud_real_build_status: ok({ state: "building" }),
    cloud_agent_events: ok({ events: events(1, 3) }),
  });
  await t.page.clock.runFor(3000);
  await waitFor(() => release, "round of a");
  await t.probe(`loadSession("b")`);
  release(ok({ project: { id: "p-a" }, job: { job_id: "j-9", state: "RUNNING" } }));
  await until(t, `JSON.parse(localStorage.getItem("p710.sessions")).find((r) => r.id === "a").jobId === "j-9"`, "stored into a");
  await settle(t);
  assert.equal(await t.probe("sess.id"), "b");
  assert.equal(await t.probe("sess.jobId"), null);
  assert.equal(await t.probe("sess.agentEvents"), undefined, "nothing of a's round in b");
  const a = JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "a");
  assert.deepEqual(a.agentEvents.map((e) => e.seq), [1, 2, 3]);
  assert.deepEqual(a.realBuild, { state: "building" });
  await t.close();
});

test("a round that only brings news is stored within 30 s or when the page is left; a stage move at once; never into a deleted conversation", async () => {
  let job = { job_id: "j-1", state: "RUNNING" };
  let seq = 0;
  const t = await open(seed(conv("a"), conv("b")), {
    cloud_project_status: () => ok({ project: {}, job }),
    cloud_real_build_status: ok({ state: "not_started" }),
    cloud_agent_events: () => ok({ events: [{ seq: ++seq, type: "agent.message" }] }),
  });
  await startupRound(t);
  const stored = (key) => t.probe(`JSON.parse(localStorage.getItem("p710.sessions")).find((r) => r.id === "a")?.${key}`);
  const before = await stored("agentEventSeq");
  await t.probe("refreshRealStatus()");
  const now = await t.probe("sess.agentEventSeq");
  assert.ok(now > (before ?? 0));
  assert.equal(await stored("agentEventSeq"), before, "news waits");
  await t.page.clock.runFor(30000);
  await idle(t);
  await settle(t);
  assert.ok((await stored("agentEventSeq")) >= now, "stored within 30 s");

  await t.probe("refreshRealStatus()");
  await t.probe(`window.dispatchEvent(new Event("pagehide"))`);
  assert.equal(await stored("agentEventSeq"), await t.probe("sess.agentEventSeq"), "stored when the page is left");

  job = { job_id: "j-1", state: "VERIFYING" };
  await t.probe("refreshRealStatus()");
  assert.equal(await stored("stage"), "测试", "a stage move is stored at once");

  // A round's news waiting when its conversation is deleted brings nothing back.
  await t.probe("refreshRealStatus()");
  await t.probe(`deleteSession("a")`);
  await t.page.clock.runFor(30000);
  await t.probe(`window.dispatchEvent(new Event("pagehide"))`);
  assert.deepEqual(JSON.parse(await t.storage("p710.sessions")).map((r) => r.id), ["b"]);
  await t.close();
});

// The cloud's answer that it has no such project is read from the reply's
// status, never from its words; any other failure is a read to try again.
test("only a 404 for the project's status marks the project unknown", async () => {
  const cases = [
    ["404 with the cloud's words", () => ({ ok: false, status: 404, body: { ok: false, error: "not_found", message: "项目不存在" } }), { said: "项目不存在" }],
    ["404 without words", () => ({ ok: false, status: 404, body: "<html>Not Found</html>" }), { said: "" }],
    ["503", () => ({ ok: false, status: 503 }), undefined],
    ["500 saying the words of a missing project", () => ({ ok: false, status: 500, body: { message: "项目不存在" } }), undefined],
    ["nothing answered", () => { throw "Error: 连接云端失败：connection refused"; }, undefined],
  ];
  for (const [name, reply, want] of cases) {
    const t = await open(seed(conv("a", { cloudJob: { job_id: "j-1", state: "RUNNING" } })), { cloud_project_status: reply });
    await startupRound(t);
    assert.deepEqual(await t.probe("sess.projectUnknown"), want, name);
    const pill = await t.page.textContent("#chatHead .pill-text");
    const progress = await t.page.textContent("#rightStreamProgress");
    if (want) {
      assert.equal(pill, "云端没有这个项目", name);
      assert.ok(!progress.includes("每 3 秒会再试一次"), name);
    } else {
      assert.equal(pill, "正在执行", name + ": the last job state stays");
      assert.ok(progress.startsWith("暂时读不到云端进度：") && progress.endsWith("。每 3 秒会再试一次。"), name + ": " + progress);
    }
    await t.close();
  }
});

test("a project the cloud does not know: said in plain words, no 正在执行, no executor offer, a rare recheck", async () => {
  let gone = true;
  const t = await open(
    seed(
      conv("a", { title: "记账本", product: "记账本", cloudJob: { job_id: "j-1", state: "RUNNING" }, _autoRbTried: true }),
      conv("b", { title: "喝水记录", product: "喝水记录", stage: "需求" })
    ),
    {
      cloud_project_status: () =>
        gone ? { ok: false, status: 404, body: { ok: false, error: "not_found", message: "项目不存在" } } : ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_events: ok({ events: [] }),
      // The executor serves the other project: a waiting job would be offered the move.
      runtime_status: { executor_status: "ONLINE", executor_project_id: "p-b", executor_claimed: 1, executor_finished: 1 },
    }
  );
  await startupRound(t);
  const said = "云端已经没有这个项目了（项目不存在）。这段对话仍保存在本机，但云端不会再为它更新进度。";
  const screen = async () => ({
    pill: await t.page.textContent("#chatHead .pill-text"),
    hint: await t.page.textContent("#rightBody > .rp-hint"),
    progress: await t.page.textContent("#rightStreamProgress"),
    agent: await t.page.textContent("#rightAgentStatus"),
    offers: await t.page.$$eval('[data-action="executor-move"], [data-action="to-test"]', (els) => els.map((e) => e.dataset.action)),
  });
  const told = {
    pill: "云端没有这个项目",
    hint: "云端已经没有这个项目，下面是本机留下的记录。",
    progress: said,
    agent: "🤖AI 助手安全记录 0 条⏸本地执行器不为这个项目工作云端已经没有这个项目",
    offers: [],
  };
  assert.deepEqual(await screen(), told);
  assert.ok(!(await t.page.textContent("#chatHead")).includes("正在执行"));
  assert.deepEqual(JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "a").projectUnknown, { said: "项目不存在" }, "stored at once");
  await t.probe(`leftTab = "任务"; renderLeft()`);
  assert.match(await t.page.textContent("#leftBody"), /云端没有这个项目对话仍保存在本机/);
  await t.probe(`leftTab = "历史对话"; renderLeft()`);
  await screenshot(t.page, "project-unknown-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "project-unknown-light");
  await t.probe("toggleTheme()");

  // The 3-s poll asks no more: once a minute it asks again. (The other
  // conversation's project is asked about once after the start, apart.)
  const asked = () => cmds(t, "cloud_project_status").filter((c) => c.args.projectId === "p-a").length;
  const base = asked();
  for (let i = 1; i < 20; i++) {
    await idle(t);
    await t.page.clock.runFor(3000);
  }
  await settle(t);
  assert.equal(asked(), base, "nothing for 57 s");
  await t.page.clock.runFor(3000);
  await waitFor(() => asked() === base + 1, "the recheck after a minute");
  await idle(t);
  await settle(t);
  assert.deepEqual(await screen(), told, "the recheck that finds it gone draws the same");

  // Coming back to the conversation shows it before anything is read again.
  let release;
  t.backend.handlers.cloud_project_status = () => new Promise((r) => (release = r));
  await t.page.reload();
  await t.settled();
  await freeze(t);
  await waitFor(() => release, "the start-up round asks");
  assert.equal(await t.page.textContent("#chatHead .pill-text"), "云端没有这个项目");
  assert.equal(await t.page.textContent("#rightStreamProgress"), said);

  // A cloud that has the project again takes it back to the 3-s rounds.
  gone = false;
  release(ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }));
  await until(t, "!sess.projectUnknown", "the project is known again");
  await idle(t);
  await settle(t);
  assert.equal(await t.page.textContent("#chatHead .pill-text"), "等待本地执行器");
  assert.equal(JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "a").projectUnknown, undefined, "stored at once");
  t.backend.handlers.cloud_project_status = ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } });
  const again = asked();
  await t.page.clock.runFor(3000);
  await waitFor(() => asked() === again + 1, "a round after 3 s");
  await idle(t);
  await settle(t);
  assert.equal(await t.page.$$eval('[data-action="executor-move"]', (els) => els.length), 1, "a waiting job is offered the executor again");
  await t.close();
});
