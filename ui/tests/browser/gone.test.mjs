// A project the cloud no longer has, in the real page with a frozen clock:
// under way or delivered, once the cloud answers that it does not know it,
// no panel offers anything of it (no run controls, no current stage, no
// download, install page or store delivery), the delivery panel and the
// left column say it is gone, and the conversation stays. The same holds
// when the page starts with the project already gone.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const UNKNOWN = { ok: false, status: 404, body: { ok: false, error: "not_found", message: "项目不存在" } };
const RUN = { run: { status: "RUNNING" }, job: { job_id: "j-1", state: "RUNNING" }, open_questions: [], materials: [] };
const DELIVERED = { job_id: "j-1", state: "DONE", build_id: "adhoc-1", build_id_kind: "ADHOC" };
const conv = (extra) => ({
  id: "a", title: "记账本", product: "记账本", projectId: "p-a", jobId: "j-1", updatedAt: 1, _autoRbTried: true,
  chatLog: [], messages: [{ role: "user", html: "做一个记账本" }], ...extra,
});
const seed = (rec) => ({ "p710.sessions": JSON.stringify([rec]), "p710.active": rec.id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name).length;
const text = (t, sel) => t.page.textContent(sel);
const count = (t, sel) => t.page.$$eval(sel, (els) => els.length);

// What would act on the project in the cloud, or move it on.
const CONTROLS = '[data-action^="agent-"], [data-action^="real-build-"], [data-action^="appstore-"], [data-action="to-test"], [data-action="to-delivery"]';
const CURRENT = '#chatHead .track-step.current, #chatHead [aria-current="step"], #rpPills .rp-pill.on, #rpPills [aria-current="step"]';

const PLAN = { product_positioning: "记账本", feature_list: ["记一笔"], tech_stack_suggestion: "SwiftUI" };
const FINISHED_BUILD = { state: "finished", ok: true, size: 4096 };
// [name, the record, its stage, what the known project offers, against the stand-in]
const CASES = [
  ["under way", conv({ stage: "开发", cloudJob: { job_id: "j-1", state: "RUNNING" } }), "开发", ["agent-pause", "agent-cancel", "agent-refresh", "to-test"]],
  ["under test", conv({ stage: "测试", cloudJob: { job_id: "j-1", state: "VERIFYING" } }), "测试", ["to-delivery"]],
  // Sent back to its requirements: the plan panel shows the job's steps.
  ["back at its requirements", conv({ stage: "需求", plan: PLAN, hasPlan: true, cloudJob: { job_id: "j-1", state: "RUNNING" } }), "需求", []],
  [
    "delivered",
    conv({ stage: "交付", cloudJob: DELIVERED, realBuild: FINISHED_BUILD, appstore: { state: "building" } }),
    "交付",
    ["real-build-download", "real-build-install-page", "appstore-open", "appstore-refresh"],
  ],
  [
    "delivered by the stand-in",
    conv({ stage: "交付", cloudJob: DELIVERED, realBuild: FINISHED_BUILD, appstore: { state: "building" } }),
    "交付",
    ["real-build-download", "appstore-open", "appstore-refresh"],
    true,
  ],
];

// What the panels of each stage say once the project is gone (the plan
// steps: what the page says of a project the cloud does not know).
const GONE_HINT = "云端已经没有这个项目，下面是本机留下的记录。";
const GONE_STATUS = "云端已经没有这个项目了（项目不存在）。这段对话仍保存在本机，但云端不会再为它更新进度。";

async function shown(t) {
  await t.probe(`leftTab = "任务", renderLeft()`);
  const tasks = await text(t, "#leftBody");
  await t.probe(`leftTab = "项目", renderLeft()`);
  const project = await t.page.$eval('#leftBody .proj-row[data-id="p-a"]', (r) => [r.querySelector(".proj-dot").className, r.textContent]);
  await t.probe(`leftTab = "历史对话", renderLeft()`);
  return {
    pill: await text(t, "#chatHead .pill-text"),
    actions: await t.page.$$eval(CONTROLS, (els) => els.map((e) => e.dataset.action)),
    current: await count(t, CURRENT),
    ended: await t.page.$$eval("#chatHead .track-step.gone", (els) => els.map((e) => e.textContent)),
    dot: await t.page.$eval('#leftBody .sess-row[data-id="a"] .sess-dot', (e) => e.className),
    row: await text(t, '#leftBody .sess-row[data-id="a"] .sess-stage'),
    tasks,
    project,
    right: await text(t, "#rightBody"),
    chat: await text(t, "#messages"),
  };
}

async function goneEverywhere(t, stage, standin, when) {
  const s = await shown(t);
  assert.equal(s.pill, "云端没有这个项目", when);
  assert.deepEqual(s.actions, [], when + ": nothing acts on the project");
  assert.equal(s.current, 0, when + ": no stage is current");
  assert.deepEqual(s.ended, ["!" + stage + "（停在这一步，云端已没有这个项目）"], when + ": the stage it stood at says it ended there");
  assert.equal(s.dot, "sess-dot gone", when);
  assert.equal(s.row, "云端已没有这个项目", when);
  assert.match(s.tasks, /云端没有这个项目/, when);
  assert.deepEqual(s.project, ["proj-dot gone", "记账本p-a云端已没有这个项目当前"], when + ": the 项目 tab marks it too");
  assert.ok(!/安装包已生成|正在准备上架|正在执行/.test(s.tasks), when + ": the task list offers nothing under way: " + s.tasks);
  assert.ok(!s.right.includes("Agent 正在按云端状态推进"), when);
  assert.equal(await t.probe(`!el("agentSection") || el("agentSection").hidden`), true, when + ": no run section");
  assert.ok(s.chat.includes("做一个记账本"), when + ": the conversation stays");
  const hint = await t.page.$$eval("#rightBody > .rp-hint", (els) => els.map((e) => e.textContent));
  if (stage !== "交付") {
    // The left column's 构建与交付 promises no delivery to come.
    await t.page.click('#leftFoot [data-nav="交付"]');
    assert.equal(await text(t, "#toast"), "云端已经没有这个项目，它不会再进入「交付」。", when);
  }
  if (stage === "交付") {
    assert.deepEqual(hint, [GONE_HINT], when);
    const file = standin ? "演示文件" : "安装包";
    assert.equal(await text(t, "#rightArtifacts"), "云端已经没有这个项目，它的" + file + "也不能再从云端取回。", when);
    assert.equal(await text(t, "#rightBuilds"), "❌云端没有这个项目云端的回答：项目不存在", when);
    assert.equal(
      await text(t, "#rightInstall"),
      standin ? "没有安装步骤：云端已经没有这个项目，演示文件也不能安装到设备上。" : "没有可以安装的安装包：云端已经没有这个项目。",
      when);
    assert.ok(!/下载安装包|下载演示文件|生成安装页|TestFlight/.test(s.right), when + ": " + s.right);
    if (standin) assert.ok(!/安装包/.test(s.right), when + ": the stand-in's file is no package: " + s.right);
  } else if (stage === "测试") {
    // Nothing promises a test product to come, nor says no problem was met.
    assert.deepEqual(hint, [GONE_HINT], when);
    assert.equal(await text(t, "#rightRepairs"), "云端已经没有这个项目，读不到它测试中遇到的问题。", when);
    assert.ok(!s.right.includes("运行预览"), when + ": " + s.right);
  } else if (stage === "开发") {
    assert.deepEqual(hint, [GONE_HINT], when);
  } else if (stage === "需求") {
    // The job's steps are not shown as under way.
    assert.equal(await text(t, "#rightPlanSteps"), GONE_STATUS, when);
  }
}

test("a project the cloud no longer has is gone from every panel, whether under way or delivered", async (t0) => {
  for (const [name, rec, stage, offered, standin = false] of CASES) {
    await t0.test(name, async () => {
      let gone = false;
      const t = await openPage({
        storage: seed(rec),
        standin,
        handlers: {
          project_list: ["p-a"],
          agent_status: {},
          cloud_project_status: () => (gone ? UNKNOWN : ok({ project: {}, job: rec.cloudJob })),
          cloud_real_build_status: ok(rec.realBuild || { state: "not_started" }),
          cloud_appstore_status: ok(rec.appstore || {}),
          cloud_agent_status: ok(RUN),
          cloud_agent_events: ok({ events: [] }),
          // The executor as it starts, before any 开工: serving a project of
          // its own that no conversation has.
          runtime_status: { executor_status: "RUNNING", executor_online: true, executor_project_id: "exec-desktop-1-proj" },
        },
      });
      await freeze(t);
      await waitFor(() => calls(t, "cloud_project_status") >= 1, "the start-up round");
      await idle(t);
      await settle(t);
      // Known, the project offers what the fixture is about.
      const before = await shown(t);
      for (const a of offered) assert.ok(before.actions.includes(a), `known: ${a} is offered (${before.actions})`);
      assert.equal(await count(t, "#chatHead .track-step.current"), 1);

      gone = true;
      await t.page.click('#chatHead [data-action="refresh-status"]');
      await until(t, "sess.projectUnknown", "the cloud's answer");
      await idle(t);
      await settle(t);
      await goneEverywhere(t, stage, standin, "after the cloud's answer");
      if (stage === "开发") {
        // The executor, serving a project of its own, is neither named by
        // that project's id nor offered to this one.
        const executor = await text(t, "#rightAgentStatus");
        assert.match(executor, /本地执行器不为这个项目工作\s*云端已经没有这个项目/);
        assert.ok(!executor.includes("exec-desktop-1-proj"), executor);
        assert.equal(await count(t, '[data-action="executor-move"]'), 0, "the executor is not offered");
        await t.probe(`leftTab = "项目", renderLeft()`);
        await screenshot(t.page, "gone-project-tab-dark");
        await t.probe(`leftTab = "历史对话", renderLeft()`);
      }
      const shot = "gone-" + ({ 开发: "development", 测试: "test", 需求: "requirements", 交付: "delivery" })[stage] + (standin ? "-standin" : "");
      await screenshot(t.page, shot + "-dark");
      await t.probe("toggleTheme()");
      await screenshot(t.page, shot + "-light");
      await t.probe("toggleTheme()");

      // Nothing more is asked of the device build or the store for it.
      const asked = () => [calls(t, "cloud_real_build_status"), calls(t, "cloud_appstore_status")];
      const was = asked();
      await t.probe("pollRealBuild(), pollAppStore(), 0");
      await t.page.clock.runFor(30000);
      await settle(t);
      assert.deepEqual(asked(), was, "no build or store poll");

      // Started again, the page shows it gone before the cloud is asked.
      let release;
      t.backend.handlers.cloud_project_status = () => new Promise((r) => (release = r));
      await t.page.reload();
      await t.settled();
      await freeze(t);
      await waitFor(() => release, "the start-up round asks");
      await goneEverywhere(t, stage, standin, "after a restart");
      release(UNKNOWN);
      await idle(t);
      await t.close();
    });
  }
});

// The plan cards stay in the chat as they were drawn; 开工 on one of a
// project the cloud no longer has sends it again as a new project, and the
// card says so beside the button (its description too) as soon as the
// cloud's answer is in, and no more once the cloud has the project again.
test("a gone project's plan card says 开工 submits it again as a new project", async () => {
  let gone = false;
  const rec = conv({ stage: "开发", cloudJob: { job_id: "j-1", state: "RUNNING" }, confirm: { state: "building", history: [] },
    plan: { product_positioning: "记账本", feature_list: ["记一笔"], tech_stack_suggestion: "SwiftUI" } });
  const t = await openPage({
    storage: seed(rec),
    handlers: {
      agent_status: {},
      cloud_project_status: () => (gone ? UNKNOWN : ok({ project: {}, job: rec.cloudJob })),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok(RUN),
      cloud_agent_events: ok({ events: [] }),
      project_confirm: ok({ state: "confirmed" }),
      cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-x", project_id: a.projectId, online: false }),
      cloud_build: () => new Promise(() => {}),
    },
  });
  await freeze(t);
  await idle(t);
  await t.probe(`appendMsg("assistant", planCardHtml()), 0`);
  const note = () =>
    t.page.$$eval("#messages .plan-card", (cards) =>
      cards.map((c) => {
        const n = c.querySelector(".plan-note");
        const go = c.querySelector('[data-action="confirm-go"]');
        return n ? [n.textContent, go.getAttribute("aria-describedby") === n.id] : null;
      }));
  const SAID = ["云端已经没有这个项目；点「就这样，开工」会把它作为新项目重新提交。", true];
  assert.deepEqual(await note(), [null], "a project the cloud has: the card as drawn");

  gone = true;
  await t.probe("refreshRealStatus()");
  await until(t, "sess.projectUnknown", "the cloud's answer");
  await idle(t);
  assert.deepEqual(await note(), [SAID], "said as soon as the cloud's answer is in");
  await t.probe(`appendMsg("assistant", planCardHtml()), renderChat(), 0`);
  assert.deepEqual(await note(), [SAID, SAID], "every card, once, after a redraw too");
  await screenshot(t.page, "gone-plan-card-dark");

  // 开工 does what the card says: the gate and the build, for the same id.
  await t.page.click('#messages .plan-card:last-of-type [data-action="confirm-go"]');
  await waitFor(() => calls(t, "cloud_build") === 1, "the build asked for");
  assert.deepEqual(t.backend.calls.filter((c) => ["project_confirm", "cloud_build"].includes(c.cmd)).map((c) => [c.cmd, c.args.projectId]),
    [["project_confirm", "p-a"], ["cloud_build", "p-a"]]);

  gone = false;
  await idle(t);
  await t.probe("refreshRealStatus()");
  await until(t, "!sess.projectUnknown", "known again");
  await idle(t);
  assert.deepEqual(await note(), [null, null], "known again: nothing said");
  await t.close();
});

// Only the open conversation is read by the rounds. After the start, the
// other conversations of the left column are asked about once, one at a
// time after the open one's first round: a project the cloud answers 404 for
// is drawn gone there at once, without being opened; a cloud that cannot be
// reached is no answer about a project, and ends the checks.
test("after the start the left column's other projects are checked once: two gone, then an unreachable cloud", async () => {
  const job = (state, extra = {}) => ({ job_id: "j", state, ...extra });
  const row = (id, updatedAt, extra) => conv({ id, title: "项目" + id, product: "项目" + id, projectId: "p-" + id, jobId: "j-" + id, updatedAt, ...extra });
  const recs = [
    row("a", 10, { stage: "开发", cloudJob: job("RUNNING") }),
    row("b", 9, { stage: "交付", cloudJob: job("DONE", { build_id: "adhoc-1" }) }),
    row("c", 8, { stage: "开发", cloudJob: job("RUNNING") }),
    row("d", 7, { stage: "开发", cloudJob: job("RUNNING") }),
    row("n", 6, { stage: "需求", projectId: null, jobId: null }),
    row("e", 5, { stage: "交付", cloudJob: job("DONE", { build_id: "adhoc-2" }) }),
    row("f", 4, { stage: "开发", cloudJob: job("RUNNING") }),
  ];
  let held = null;
  const answers = {
    "p-a": () => ok({ project: {}, job: recs[0].cloudJob }),
    "p-b": () => UNKNOWN,
    "p-c": () => new Promise((r) => (held = () => r(ok({ project: {}, job: recs[2].cloudJob })))),
    "p-d": () => UNKNOWN,
    "p-e": () => { throw "连接云端失败 cloud.kestro.app:443: timed out after 30s"; },
    "p-f": () => UNKNOWN,
  };
  const t = await openPage({
    storage: { "p710.sessions": JSON.stringify(recs), "p710.active": "a" },
    handlers: {
      agent_status: {},
      cloud_project_status: (x) => answers[x.projectId](),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok(RUN),
      cloud_agent_events: ok({ events: [] }),
    },
  });
  await freeze(t);
  await idle(t);
  const asked = () => t.backend.calls.filter((c) => c.cmd === "cloud_project_status").map((c) => c.args.projectId);
  const checks = () => asked().filter((p) => p !== "p-a");
  const left = (id) =>
    t.page.$eval(`#leftBody .sess-row[data-id="${id}"]`, (r) => [r.querySelector(".sess-dot").className, r.querySelector(".sess-stage").textContent]);
  assert.equal(asked()[0], "p-a", "the open conversation is read first");
  assert.deepEqual(checks(), [], "no check beside the start's round");
  const step = async () => {
    await t.page.clock.runFor(1500);
    await idle(t);
    await settle(t);
  };

  await step();
  assert.deepEqual(checks(), ["p-b"]);
  assert.deepEqual(await left("b"), ["sess-dot gone", "云端已没有这个项目"], "drawn gone at once");
  // One at a time: nothing more is asked while a check waits for its answer.
  for (let i = 0; i < 4 && !held; i++) await step();
  assert.ok(held, "p-c asked");
  for (let i = 0; i < 4; i++) await step();
  assert.deepEqual(checks(), ["p-b", "p-c"], "one check at a time");
  held();
  for (let i = 0; i < 4; i++) await step();
  assert.deepEqual(checks(), ["p-b", "p-c", "p-d", "p-e"], "the unreachable cloud ends the checks; a conversation without a project is not asked about");
  for (let i = 0; i < 6; i++) await step();
  assert.deepEqual(checks(), ["p-b", "p-c", "p-d", "p-e"], "nothing after the failure");

  assert.deepEqual(
    [await left("b"), await left("c"), await left("d"), await left("e"), await left("f")],
    [["sess-dot gone", "云端已没有这个项目"], ["sess-dot run", "开发"], ["sess-dot gone", "云端已没有这个项目"], ["sess-dot done", "交付"], ["sess-dot run", "开发"]],
    "the gone ones drawn gone; an unreachable cloud is not gone; the unasked keep their stage");
  assert.equal(await t.probe("sess.id + ':' + !!sess.projectUnknown"), "a:false", "nothing was opened, the open one is known");
  const stored = JSON.parse(await t.storage("p710.sessions"));
  assert.deepEqual(stored.filter((r) => r.projectUnknown).map((r) => [r.id, r.projectUnknown]), [["b", { said: "项目不存在" }], ["d", { said: "项目不存在" }]]);
  await screenshot(t.page, "gone-left-column-dark");
  await t.close();
});
