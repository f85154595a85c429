// A new job is a new job everywhere, in the real page with a frozen clock
// and a scripted cloud (as the stand-in of scripts/run answers): a delivered
// project sent again (开工 on a plan the cloud no longer has) follows its
// new job, whether the cloud gives it a new id or the one it gave before,
// and gets its own demonstration file; a status round that read the job
// before a build start moved the conversation on stores nothing of it.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const UNKNOWN = { ok: false, status: 404, body: { ok: false, error: "not_found", message: "项目不存在" } };
const PLAN = { product_positioning: "记账本", feature_list: ["记一笔"], tech_stack_suggestion: "SwiftUI" };
const seed = (rec) => ({ "p710.sessions": JSON.stringify([rec]), "p710.active": rec.id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const text = (t, sel) => t.page.textContent(sel);
const done = (id) => ({ job_id: id, state: "DONE", build_id: "mock-" + id, build_id_kind: "MOCK", result: { build: { mock: true } } });

// A conversation whose project was delivered with its demonstration file
// made and downloaded, its store delivery acted out, before the stand-in
// started afresh: the cloud no longer has the project.
const delivered = () => ({
  id: "a", title: "记账本", product: "记账本", stage: "交付", projectId: "p-a", jobId: "j-1", updatedAt: 1,
  plan: PLAN, confirm: { state: "building", history: [] },
  cloudJob: { job_id: "j-1", state: "DONE", build_id: "adhoc-j-1", build_id_kind: "ADHOC" },
  realBuild: { state: "finished", ok: true, size: 4096 }, autoRbJob: "j-1",
  appstore: { state: "finished", processing_state: "VALID" }, installPage: { install_url: "http://127.0.0.1/install/j-1" },
  agent: { run: { status: "DONE" }, job: { job_id: "j-1", state: "DONE" }, open_questions: [], materials: [] },
  agentEvents: [{ seq: 7, type: "job.state_changed", message: "执行完成" }], agentEventSeq: 7,
  chatLog: [], messages: [{ role: "user", html: "做一个记账本" }],
});

// What the header, the left column's task list and the right column say.
async function shown(t) {
  await t.probe(`leftTab = "任务", renderLeft()`);
  const tasks = await text(t, "#leftBody");
  await t.probe(`leftTab = "历史对话", renderLeft()`);
  return { pill: await text(t, "#chatHead .pill-text"), tasks, right: await text(t, "#rightBody") };
}

// The cloud gives the project sent again the job `id`: a new one, or the id
// of the job it had before (as the stand-in did). Either way nothing of the
// job before is shown as the new one's, and the new job, once done, gets
// its own automatic device build and its own file.
test("a project sent again follows its new job, with a new id or the same one", async () => {
  for (const id of ["j-2", "j-1"]) {
    const cloud = { known: false, job: null, build: { state: "not_started" } };
    const t = await openPage({
      standin: true,
      storage: seed(delivered()),
      handlers: {
        agent_status: {},
        runtime_status: {},
        cloud_project_status: () => (cloud.known ? ok({ project: { project_id: "p-a" }, job: cloud.job }) : UNKNOWN),
        project_confirm: () => ((cloud.known = true), ok({ state: "confirmed" })),
        cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-pa", project_id: a.projectId, online: true }),
        cloud_build: () => {
          cloud.job = { job_id: id, state: "RUNNING", result: { events: [] } };
          return ok({ ok: true, job_id: id, job: { job_id: id, state: "QUEUED" } });
        },
        cloud_real_build_status: (a) => (a.jobId === id ? ok(cloud.build) : UNKNOWN),
        cloud_agent_status: (a) => ok({ run: { status: "RUNNING" }, job: { job_id: a.jobId, state: "RUNNING" }, open_questions: [], materials: [] }),
        cloud_agent_events: (a) => ok({ events: a.afterSeq < 1 ? [{ seq: 1, type: "job.state_changed", message: "云端已接单，开始理解需求" }] : [] }),
        cloud_real_build_auto: (a) => ((cloud.build = { state: "starting", ok: true }), ok(cloud.build)),
        cloud_download_real_build: (a) =>
          cloud.build.state === "finished" ? { ok: true, path: `/home/u/Downloads/kestro-${a.jobId}.ipa`, size: 900 } : Promise.reject("演示文件还没有准备好（404）：这个任务还没有生成演示文件"),
      },
    });
    await freeze(t);
    await until(t, "sess.projectUnknown", "the start finds the project gone");
    await idle(t);
    await t.probe(`appendMsg("assistant", planCardHtml()), 0`);
    await t.page.click('#messages .plan-card:last-of-type [data-action="confirm-go"]');
    await until(t, `sess.stage === "开发" && !sess.projectUnknown && sess.cloudJob && sess.cloudJob.state === "RUNNING"`, id + ": the new job under way");
    await idle(t);
    await settle(t);

    const rec = await t.probe("sess");
    assert.equal(rec.jobId, id, id);
    for (const key of ["realBuild", "appstore", "installPage", "autoRbJob"]) assert.ok(!(key in rec), `${id}: ${key} of the job before kept`);
    assert.deepEqual(rec.agentEvents.map((e) => e.seq), [1], id + ": only the new job's events");
    assert.equal(calls(t, "cloud_agent_events").at(-1).args.afterSeq, 0, id + ": its events read from the start");
    const dev = await shown(t);
    assert.equal(dev.pill, "正在执行", id);
    assert.ok(!/演示文件|上架/.test(dev.tasks), id + ": the task list: " + dev.tasks);
    assert.ok(!dev.right.includes("演示文件已生成"), id);
    if (id === "j-2") await screenshot(t.page, "jobs-sent-again-development");

    // The new job is done: its own demonstration file is made by itself,
    // polled to its end and downloaded under its own id.
    cloud.job = done(id);
    await t.probe("refreshRealStatus()");
    await until(t, `sess.stage === "交付"`, id + ": delivered");
    await waitFor(() => calls(t, "cloud_real_build_auto").length === 1, id + ": the new job's automatic device build");
    assert.deepEqual(calls(t, "cloud_real_build_auto")[0].args, { jobId: id });
    await until(t, `sess.realBuild && sess.realBuild.state === "starting" && sess.autoRbJob === ${JSON.stringify(id)}`, id + ": started");
    await t.probe("fillRightDelivery(), 0");
    assert.ok((await text(t, "#rightRealBuild")).includes("正在生成演示文件"), id);
    assert.ok(!(await t.probe(`!!document.querySelector('[data-action="real-build-download"]')`)), id + ": no download before the file");
    cloud.build = { state: "finished", ok: true, size: 900 };
    await idle(t);
    await t.page.clock.runFor(5000);
    await until(t, `sess.realBuild.state === "finished"`, id + ": the file made");
    await idle(t);
    await t.page.click('#rightRealBuild [data-action="real-build-download"]');
    await until(t, `document.getElementById("messages").textContent.includes("演示文件已下载到：/home/u/Downloads/kestro-${id}.ipa")`, id + ": downloaded");
    assert.equal((await shown(t)).pill, "演示文件已生成", id);
    if (id === "j-2") await screenshot(t.page, "jobs-sent-again-delivery");
    await t.probe("refreshRealStatus()");
    await idle(t);
    assert.equal(calls(t, "cloud_real_build_auto").length, 1, id + ": once per job");
    await t.close();
  }
});

// A round reads the project's job, then that job's device build. A build
// start that lands in between moves the conversation to another job: what
// the round read (the job before, done, with its file made) is not the new
// job's, and the round after it reads the new one. The cloud naming another
// job than the conversation followed is a new job too.
test("a status round carrying another job's build stores nothing of it", async () => {
  for (const held of ["cloud_project_status", "cloud_real_build_status"]) {
    let job = done("j-1");
    const handlers = {
      agent_status: {},
      runtime_status: {},
      cloud_project_status: () => ok({ project: {}, job }),
      cloud_real_build_status: (a) => ok(a.jobId === "j-1" ? { state: "finished", ok: true, size: 4096 } : { state: "not_started" }),
      cloud_agent_status: ok(null),
      cloud_agent_events: ok({ events: [] }),
      cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-pa", project_id: a.projectId, online: true }),
      cloud_build: () => ((job = { job_id: "j-2", state: "RUNNING" }), ok({ job_id: "j-2", job: { job_id: "j-2", state: "QUEUED" } })),
    };
    const rec = { ...delivered(), confirm: { state: "confirmed", history: [] }, appstore: undefined, installPage: undefined };
    const t = await openPage({ standin: true, storage: seed(rec), handlers });
    await freeze(t);
    await idle(t);
    assert.equal(await t.probe("sess.realBuild.state"), "finished", held + ": j-1 delivered with its file");

    // The next read of `name` is answered as the cloud had it when asked,
    // but only once released.
    const gate = (name) => {
      const own = handlers[name];
      const g = { release: null };
      t.backend.handlers[name] = (a) => {
        const reply = own(a);
        t.backend.handlers[name] = own;
        return new Promise((r) => (g.release = () => r(reply)));
      };
      return g;
    };
    // The round reads j-1 (done, its file made); the build start lands
    // before it has all its answers.
    const first = gate(held);
    const round = t.probe("refreshRealStatus()");
    await waitFor(() => first.release, held + ": the round asked");
    await t.probe("confirmGo(), 0");
    await until(t, `sess.jobId === "j-2"`, held + ": the build start moved on");
    // What the round did, seen before the round after it reads j-2.
    const next = gate("cloud_project_status");
    first.release();
    await round;
    await waitFor(() => next.release, held + ": the next round asked");
    const between = JSON.parse(await t.storage("p710.sessions"))[0];
    assert.deepEqual(
      [await t.probe("sess.jobId"), await t.probe("sess.realBuild"), await t.probe("sess.stage"), (await shown(t)).pill],
      ["j-2", undefined, "开发", "排队等待执行"],
      held + ": the round stored what it read of j-1 as j-2's"
    );
    assert.deepEqual([between.jobId, between.realBuild, between.stage], ["j-2", undefined, "开发"], held + ": and kept it");
    next.release();
    await until(t, `!statusRound && !statusAgain && sess.cloudJob && sess.cloudJob.state === "RUNNING"`, held + ": the next round read j-2");
    await settle(t);
    assert.equal(await t.probe("sess.jobId"), "j-2", held);
    assert.equal(await t.probe("sess.realBuild"), undefined, held);
    assert.equal((await shown(t)).pill, "正在执行", held);
    await t.close();
  }

  // The cloud names another job than the one the conversation followed (a
  // build started elsewhere): the file of the job before goes with it.
  let job = done("j-1");
  const t = await openPage({
    standin: true,
    storage: seed(delivered()),
    handlers: {
      agent_status: {},
      runtime_status: {},
      cloud_project_status: () => ok({ project: {}, job }),
      cloud_real_build_status: (a) => ok(a.jobId === "j-1" ? { state: "finished", ok: true, size: 4096 } : { state: "not_started" }),
      cloud_agent_status: ok(null),
      cloud_agent_events: ok({ events: [] }),
    },
  });
  await freeze(t);
  await idle(t);
  assert.equal(await t.probe("sess.realBuild.state"), "finished");
  job = { job_id: "j-3", state: "RUNNING" };
  await t.probe("refreshRealStatus()");
  await idle(t);
  assert.equal(await t.probe("sess.jobId"), "j-3");
  assert.equal(await t.probe("sess.realBuild"), undefined);
  assert.equal(await t.probe("sess.appstore"), undefined);
  assert.equal(await t.probe("sess.stage"), "开发");
  assert.equal((await shown(t)).pill, "正在执行");
  await t.close();
});
