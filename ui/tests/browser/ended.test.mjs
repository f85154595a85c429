// A start is read for the job it answers with, in the real page with a
// frozen clock and a scripted cloud that does not start an ended job again:
// 开工 answered with a cancelled, a failed or a finished job says so and
// shows that job's true state in the stage bar, the header and the left
// column, never "云端已接单"; a job that stopped on its way looks stopped.
// And the one automatic device build of a finished job is marked only once
// the cloud took it: a request that failed is told and sent again, across a
// reload too, and the job gets one build.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const PLAN = { product_positioning: "记账本", feature_list: ["记一笔"], tech_stack_suggestion: "SwiftUI" };
const seed = (rec) => ({ "p710.sessions": JSON.stringify([rec]), "p710.active": rec.id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const text = (t, sel) => t.page.textContent(sel);
const chat = (t) => text(t, "#messages");
const TAKEN = "云端已接单";

// Two of the plan's six steps done, as the stand-in reports a job that
// stopped after its first local task.
const stoppedResult = () => ({
  events: [
    { step: 1, event: "tool", tool: "requirement.analyze", ok: true },
    { step: 2, event: "tool", tool: "executor.create_file", ok: true },
  ],
  steps_planned: 6,
});

const conv = (extra) => ({
  id: "a", title: "记账本", product: "记账本", stage: "开发", projectId: "p-a", jobId: "j-1", updatedAt: 1,
  plan: PLAN, confirm: { state: "building", history: [] },
  chatLog: [], messages: [{ role: "user", html: "做一个记账本" }], ...extra,
});

const statusHandlers = (cloud) => ({
  agent_status: {},
  runtime_status: {},
  cloud_project_status: () => ok({ project: { project_id: "p-a" }, job: cloud.job }),
  cloud_real_build_status: () => ok(cloud.build || { state: "not_started" }),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
});

// What the header, the stage bar and the conversation's row say.
async function shown(t) {
  return {
    pill: await text(t, "#chatHead .pill-text"),
    track: await text(t, "#chatHead .stage-track"),
    stopped: await t.probe(`[...document.querySelectorAll("#chatHead .track-step.stopped .track-name")].map((n) => n.textContent)`),
    current: await t.probe(`!!document.querySelector('#chatHead .track-step[aria-current="step"]')`),
    dot: await t.probe(`document.querySelector('.sess-row[data-id="a"] .sess-dot').className`),
    row: await text(t, '.sess-row[data-id="a"] .sess-stage'),
    progress: await text(t, "#rightStreamProgress"),
  };
}

test("开工 answered with a job that ended or finished says so, and every panel shows its true state", async () => {
  const cases = [
    { state: "CANCELLED", said: "这个项目已取消的那个任务", pill: "已取消", icon: "⏹" },
    { state: "FAILED", said: "这个项目没有成功、已经停下的那个任务", pill: "执行未成功", icon: "❌" },
  ];
  for (const c of cases) {
    const cloud = { job: { job_id: "j-1", state: c.state, result: stoppedResult() } };
    const t = await openPage({
      storage: seed(conv({ cloudJob: cloud.job })),
      handlers: {
        ...statusHandlers(cloud),
        project_confirm: ok({ state: "building" }),
        cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-pa", project_id: a.projectId, online: true }),
        // A cloud that answers the project's job as it is.
        cloud_build: () => ok({ ok: true, job_id: "j-1", job: { job_id: "j-1", state: c.state } }),
      },
    });
    await freeze(t);
    await idle(t);
    const before = await shown(t);
    assert.deepEqual(before.stopped, ["开发"], c.state + ": the stage it stopped at");
    assert.ok(before.track.includes("停在这一步，任务" + c.pill), c.state + ": " + before.track);
    assert.equal(before.current, false, c.state + ": nothing is under way");
    assert.match(before.dot, /\bended\b/, c.state);
    assert.equal(before.row, "开发 · " + c.pill, c.state);
    // Its card: how it ended and the steps it reached of the plan's, never
    // a tick and a full bar.
    assert.ok(before.progress.includes(c.icon) && before.progress.includes("已完成 2 / 6 个步骤"), c.state + ": " + before.progress);
    assert.ok(!before.progress.includes("✅"), c.state + ": " + before.progress);
    assert.equal(await t.probe(`document.querySelector("#rightStreamProgress .bar i").style.width`), "33%", c.state);
    if (c.state === "CANCELLED") await screenshot(t.page, "ended-cancelled-development");

    await t.probe(`appendMsg("assistant", planCardHtml()), 0`);
    await t.page.click('#messages .plan-card:last-of-type [data-action="confirm-go"]');
    await waitFor(() => calls(t, "cloud_build").length === 1, c.state + ": 开工 asked the cloud");
    await until(t, `document.getElementById("messages").textContent.includes("开工没有成功：云端没有重新开始")`, c.state + ": told");
    await idle(t);
    await settle(t);
    const said = await chat(t);
    assert.ok(!said.includes(TAKEN), c.state + ": " + said);
    assert.ok(said.includes(c.said) && said.includes("新建对话"), c.state + ": " + said);
    const after = await shown(t);
    assert.deepEqual({ ...after, progress: undefined }, { ...before, progress: undefined }, c.state + ": nothing moved");
    const rec = await t.probe("sess");
    assert.equal(rec.stage, "开发", c.state);
    assert.ok(!rec.confirm.history.some((h) => h.action === "start_building"), c.state + ": no build start recorded");
    assert.ok(await t.probe(`!document.querySelector('#messages .plan-card:last-of-type [data-action="confirm-go"]').disabled`), c.state + ": 开工 still offered");
    if (c.state === "CANCELLED") await screenshot(t.page, "ended-cancelled-start-refused");
    await t.close();
  }

  // A plan confirmed whose start did not go through, answered with a job
  // that finished meanwhile: done, see 交付.
  const cloud = { job: { job_id: "j-9", state: "DONE", build_id: "adhoc-j-9", build_id_kind: "ADHOC", result: { steps_planned: 6 } } };
  const t = await openPage({
    storage: seed(conv({ stage: "设计", jobId: null, cloudJob: null, confirm: { state: "design", history: [] } })),
    handlers: {
      ...statusHandlers(cloud),
      project_confirm: ok({ state: "confirmed" }),
      cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-pa", project_id: a.projectId, online: true }),
      cloud_build: () => ok({ ok: true, job_id: "j-9", job: cloud.job }),
    },
  });
  await freeze(t);
  await idle(t);
  await t.probe(`appendMsg("assistant", planCardHtml()), 0`);
  await t.page.click('#messages .plan-card:last-of-type [data-action="confirm-go"]');
  await until(t, `document.getElementById("messages").textContent.includes("这个项目已经做完了，去「交付」看看成果。")`, "finished: told");
  await idle(t);
  assert.ok(!(await chat(t)).includes(TAKEN));
  assert.equal(await t.probe("sess.stage"), "交付");
  assert.equal(await text(t, "#chatHead .pill-text"), "执行完成");
  assert.equal(await text(t, '.sess-row[data-id="a"] .sess-stage'), "交付");
  assert.match(await t.probe(`document.querySelector('.sess-row[data-id="a"] .sess-dot').className`), /\bdone\b/);
  await t.close();
});

// A job cancelled or failed before any step reported, or by a cloud that
// does not give its plan's length: the steps it reached are counted alone,
// and no bar says how far it got.
test("a stopped job without the plan's length shows no share of it", async () => {
  const result = stoppedResult();
  delete result.steps_planned;
  const cloud = { job: { job_id: "j-1", state: "CANCELLED", result } };
  const t = await openPage({ storage: seed(conv({ cloudJob: cloud.job })), handlers: statusHandlers(cloud) });
  await freeze(t);
  await idle(t);
  const progress = await text(t, "#rightStreamProgress");
  assert.ok(progress.includes("已取消") && progress.includes("已完成 2 个步骤") && !progress.includes(" / "), progress);
  assert.equal(await t.probe(`document.querySelector("#rightStreamProgress .bar")`), null);
  await t.close();
});

// The automatic device build's request: it fails once (nothing answered,
// or the cloud failed on its side), is told, and goes out again with the
// next round; the second is taken, and the job has one build, which a
// reload neither asks for again nor forgets. A page closed while its
// request was out asks again after the reload only when the cloud has no
// build of the job.
test("the automatic device build is marked once the cloud took it, and tried again until then", async () => {
  const done = { job_id: "j-1", state: "DONE", build_id: "mock-j-1", build_id_kind: "MOCK", result: { build: { mock: true } } };
  const delivered = conv({ stage: "交付", cloudJob: done });
  const failures = [
    () => {
      throw "连接云端失败 127.0.0.1:9: Connection refused";
    },
    () => ({ ok: false, status: 503, body: { message: "云端正在维护，请稍后再试" } }),
  ];
  for (const fail of failures) {
    const cloud = { job: done, build: null };
    const auto = [fail, () => ((cloud.build = { state: "starting", ok: true }), ok(cloud.build))];
    const handlers = { ...statusHandlers(cloud), cloud_real_build_auto: () => auto.shift()() };
    const t = await openPage({ standin: true, storage: seed(delivered), handlers });
    await freeze(t);
    await waitFor(() => calls(t, "cloud_real_build_auto").length === 1, "the first request");
    await until(t, "sess.autoRbTry && sess.autoRbTry.error", "the failure kept");
    await idle(t);
    let rec = await t.probe("sess");
    assert.equal(rec.autoRbJob, undefined, "marked before the cloud took it");
    assert.equal(rec.realBuild, undefined, "a failed request is no failed build");
    const note = await text(t, "#rightRealBuild");
    assert.ok(note.includes("自动生成演示文件还没有开始：") && note.includes("已试 1 次，最多 3 次"), note);
    assert.ok(note.includes(fail === failures[0] ? "Connection refused" : "云端正在维护，请稍后再试"), note);
    if (fail === failures[0]) await screenshot(t.page, "ended-auto-build-retrying");

    await t.page.clock.runFor(5000);
    await waitFor(() => calls(t, "cloud_real_build_auto").length === 2, "sent again");
    await until(t, `sess.autoRbJob === "j-1"`, "marked once taken");
    await idle(t);
    rec = await t.probe("sess");
    assert.equal(rec.realBuild.state, "starting");
    assert.ok(!("autoRbTry" in rec));
    assert.ok(!(await text(t, "#rightRealBuild")).includes("还没有开始"));
    const stored = await t.storage("p710.sessions");
    await t.close();

    // Reloaded: the mark stands, nothing is asked again.
    const again = await openPage({ standin: true, storage: { "p710.sessions": stored, "p710.active": "a" }, handlers: { ...statusHandlers(cloud), cloud_real_build_auto: () => assert.fail("asked again") } });
    await freeze(again);
    await idle(again);
    await again.probe("refreshRealStatus()");
    await settle(again);
    assert.equal(calls(again, "cloud_real_build_auto").length, 0);
    await again.close();
  }

  // Closed while its request was out: counted as a try, unmarked.
  for (const took of [true, false]) {
    const cloud = { job: done, build: null };
    const t = await openPage({ standin: true, storage: seed(delivered), handlers: { ...statusHandlers(cloud), cloud_real_build_auto: () => new Promise(() => {}) } });
    await freeze(t);
    await waitFor(() => calls(t, "cloud_real_build_auto").length === 1, "the request out");
    await until(t, "sess.autoRbTry && sess.autoRbTry.tries === 1");
    const stored = await t.storage("p710.sessions");
    await t.close();
    if (took) cloud.build = { state: "building", ok: true };
    const started = [];
    const again = await openPage({
      standin: true,
      storage: { "p710.sessions": stored, "p710.active": "a" },
      handlers: { ...statusHandlers(cloud), cloud_real_build_auto: () => (started.push(1), (cloud.build = { state: "starting", ok: true }), ok(cloud.build)) },
    });
    await freeze(again);
    await until(again, `sess.autoRbJob === "j-1"`, (took ? "the build the cloud took" : "the try after the reload") + " marked");
    await idle(again);
    assert.equal(started.length, took ? 0 : 1, took ? "a second build of the job" : "not sent again");
    assert.equal((await again.probe("sess.autoRbTry")) || null, null);
    await again.close();
  }
});

// Every try failing: the last one's cause is the build's failure, with the
// way to make it by hand; no fourth request goes out.
test("an automatic device build whose every try failed is shown failed", async () => {
  const done = { job_id: "j-1", state: "DONE", build_id: "mock-j-1", build_id_kind: "MOCK", result: { build: { mock: true } } };
  const cloud = { job: done, build: null };
  const t = await openPage({
    storage: seed(conv({ stage: "交付", cloudJob: done })),
    handlers: { ...statusHandlers(cloud), cloud_real_build_auto: { ok: false, status: 500, body: { error: "BOOM" } } },
  });
  await freeze(t);
  for (let n = 1; n <= 3; n++) {
    await waitFor(() => calls(t, "cloud_real_build_auto").length === n, "try " + n);
    await until(t, n < 3 ? `sess.autoRbTry && sess.autoRbTry.tries === ${n} && sess.autoRbTry.error` : `sess.autoRbJob === "j-1"`);
    await idle(t);
    await t.page.clock.runFor(5000);
    await idle(t);
  }
  await settle(t);
  assert.equal(calls(t, "cloud_real_build_auto").length, 3);
  assert.deepEqual(await t.probe("sess.realBuild"), { state: "failed", ok: false, message: "云端暂时出错（500）" });
  const section = await text(t, "#rightRealBuild");
  assert.ok(section.includes("真实构建没有成功：云端暂时出错（500）") && section.includes("重新生成"), section);
  await t.close();
});
