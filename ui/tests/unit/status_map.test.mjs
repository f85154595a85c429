// Cloud job status mapping: states to stages, sentences and classes, the
// build a job reports, the development view and the delivery state texts.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "../lib/vm_page.mjs";

const page = loadPage();
const fn = (name) => page.get(name);
const view = (job, project) => page.plain(fn("cloudViewFromStatus")(job, project));

test("stageFromStatus", () => {
  const cases = [
    ["COMPLETED", "交付"], ["succeeded", "交付"], ["done", "交付"], ["VERIFYING", "测试"],
    ["RUNNING", "开发"], ["repairing", "开发"], ["PAUSED", "开发"], ["RESUMING", "开发"],
    ["QUARANTINED", "开发"], ["NEEDS_ATTENTION", "开发"],
    ["QUEUED", null], ["FAILED", null], ["", null], [null, null], [undefined, null], ["toString", null],
  ];
  for (const [s, want] of cases) assert.equal(fn("stageFromStatus")(s), want, String(s));
});

test("jobStateHuman and jobStateStep", () => {
  const cases = [
    ["QUEUED", "排队等待执行", "run"], ["pending", "等待执行", "run"], ["CLAIMED", "执行器已接单", "run"],
    ["RUNNING", "正在执行", "run"], ["REPAIRING", "遇到问题，正在修复", "run"], ["PAUSED", "已暂停", "wait"],
    ["RESUMING", "正在恢复", "run"], ["WAITING_USER", "等你补充资料", "wait"],
    ["NEEDS_ATTENTION", "需要你确认或补充资料", "wait"], ["QUARANTINED", "已暂停，等待处理", "wait"],
    ["done", "执行完成", "done"], ["COMPLETED", "执行完成", "done"], ["succeeded", "执行完成", "done"],
    ["FAILED", "执行未成功", "fail"], ["CANCELLED", "已取消", "fail"],
    ["BUILD_SUCCEEDED", "构建成功", "done"], ["BUILD_FAILED", "构建未成功", "fail"], ["MOCK", "模拟构建", "wait"],
    ["SOMETHING_NEW", "执行中", "wait"], ["", "等待云端状态", "wait"], [null, "等待云端状态", "wait"],
  ];
  for (const [s, human, step] of cases) {
    assert.equal(fn("jobStateHuman")(s), human, String(s));
    assert.equal(fn("jobStateStep")(s), step, String(s));
  }
});

test("jobBuildInfo", () => {
  const info = (job) => page.plain(fn("jobBuildInfo")(job));
  const cases = [
    [null, { id: "", kind: "", mock: false, status: "" }],
    [{ result: "not a record" }, { id: "", kind: "", mock: false, status: "" }],
    [
      { build_id: "", result: { build_id: "r-1", build: { build_id: "b-1", build_id_kind: "CODEMAGIC", status: "ok", build_status: "x" } } },
      { id: "r-1", kind: "CODEMAGIC", mock: false, status: "ok" },
    ],
    [{ build_id: "j-1", result: { build_id: "r-1", build_status: "queued" } }, { id: "j-1", kind: "", mock: false, status: "queued" }],
    [{ result: { build: { build_status: "running" }, build_status: "ignored" } }, { id: "", kind: "", mock: false, status: "running" }],
    [{ result: { build_id: "Mock-42" } }, { id: "Mock-42", kind: "", mock: true, status: "" }],
    [{ build_id_kind: "mock" }, { id: "", kind: "mock", mock: true, status: "" }],
    [{ result: { mock: true } }, { id: "", kind: "", mock: true, status: "" }],
    [{ result: { mock: "true", build: { mock: 1 } } }, { id: "", kind: "", mock: false, status: "" }],
    [{ result: { build: { mock: true } } }, { id: "", kind: "", mock: true, status: "" }],
  ];
  for (const [job, want] of cases) assert.deepEqual(info(job), want, JSON.stringify(job));
});

test("jobToolLabel", () => {
  const cases = [
    ["executor.create_file", "生成页面代码"], ["build.run", "构建测试包"], ["finish", "整理交付"],
    ["publish_repository", "发布源码"], ["web.search", "执行 web.search"], ["", "执行步骤"], [undefined, "执行步骤"],
  ];
  for (const [t, want] of cases) assert.equal(fn("jobToolLabel")(t), want, String(t));
});

test("a job without a result: one state step, nothing else", () => {
  const v = view({ state: "queued" });
  assert.deepEqual(v, {
    cloud: true,
    task_status: "QUEUED",
    steps: [{ name: "云端任务状态", location: "CLOUD", status: "run" }],
    progress: { stage: "排队等待执行", detail: "", percent: 0, ended: false },
    plan_nodes: [],
    logs: [],
    files: [],
    exec_log: [],
  });
  assert.equal(view(null, { state: "done" }).task_status, "DONE", "the project's state stands in for the job's");
  assert.equal(view({ state: "" }, { state: "paused" }).task_status, "PAUSED");
  assert.equal(view(undefined, undefined).progress.stage, "等待云端状态");
});

test("steps, progress and the folded log of a running job", () => {
  const ev = (step, event, extra = {}) => ({ step, event, ...extra });
  const job = {
    state: "running",
    result: {
      events: [
        ev(3, "tool", { tool: "build.run", ok: true }),
        ev(1, "tool", { tool: "project.inspect", ok: true }),
        ev(2, "tool_error", { tool: "executor.run_command", error: "exit 1" }),
        ev(2, "tool", { tool: "executor.run_command", ok: true }),
        ...Array.from({ length: 5 }, () => ev(2, "tool", { tool: "executor.create_file", ok: true })),
        ev(0, "tool", { tool: "outside.steps", ok: false }),
        ev(4, "llm_error"),
        ev(4, "note"),
        ev("5", "tool", { tool: "x" }),
        ev(6, "tool", { tool: "snapshot_project", ok: true }),
        ev(6, "finish", { summary: "好了" }),
      ],
      snapshot: { files: [] },
      publish: { files: ["App.swift"] },
    },
  };
  const v = view(job);
  assert.deepEqual(v.plan_nodes, [
    { step: 1, title: "了解项目", status: "done" },
    { step: 2, title: "运行本地检查", status: "failed" },
    { step: 3, title: "构建测试包", status: "done" },
    { step: 6, title: "检查生成文件", status: "done" },
    { step: 7, title: "下一步", status: "in_progress" },
  ]);
  assert.deepEqual(v.steps.map((s) => s.status), ["done", "fail", "done", "done", "run"]);
  assert.deepEqual(v.progress, { stage: "正在执行", detail: "已完成 3 个步骤，正在进行下一步", percent: 60, ended: false });
  assert.deepEqual(v.logs, [
    { level: "info", text: "构建测试包完成", count: 1 },
    { level: "info", text: "了解项目完成", count: 1 },
    { level: "err", text: "运行本地检查未完成：exit 1", count: 1 },
    { level: "info", text: "运行本地检查完成", count: 1 },
    { level: "info", text: "生成页面代码完成（5 次）", count: 5 },
    { level: "err", text: "执行 outside.steps未完成", count: 1 },
    { level: "warn", text: "分析时遇到问题，正在重试", count: 1 },
    { level: "info", text: "执行 x完成", count: 1 },
    { level: "info", text: "检查生成文件完成", count: 1 },
    { level: "info", text: "整理交付：好了", count: 1 },
  ]);
  assert.deepEqual(v.files, ["App.swift"], "an empty snapshot list gives way to the publish list");
});

test("view edge cases", () => {
  const ev = (step, event, extra = {}) => ({ step, event, ...extra });
  // Running with three done steps: the log says they finished, and so do
  // the steps; the job is on a next step it has not reported yet.
  const three = view({ state: "RUNNING", result: { events: [1, 2, 3].map((s) => ev(s, "tool", { tool: "t", ok: true })) } });
  assert.deepEqual(three.plan_nodes.map((n) => n.status), ["done", "done", "done", "in_progress"]);
  assert.equal(three.plan_nodes[3].title, "下一步");
  assert.equal(three.progress.detail, "已完成 3 个步骤，正在进行下一步");
  assert.equal(three.progress.percent, 75);
  // A last step that failed is the one being tried again.
  const retry = view({ state: "REPAIRING", result: { events: [ev(1, "tool", { tool: "t", ok: true }), ev(2, "tool_error", { tool: "t" })] } });
  assert.deepEqual(retry.plan_nodes.map((n) => n.status), ["done", "in_progress"]);
  assert.equal(retry.progress.detail, "已完成 1 / 2 个步骤");
  // A finished job keeps every node as it is; a finish without a tool names the step.
  const fin = view({ state: "DONE", result: { events: [ev(1, "finish", { summary: "x".repeat(300) })], snapshot: { files: ["a", "b"] } } });
  assert.deepEqual(fin.plan_nodes, [{ step: 1, title: "整理交付", status: "done" }]);
  assert.equal(fin.logs[0].text, "整理交付：" + "x".repeat(260) + "…");
  assert.deepEqual(fin.files, ["a", "b"]);
  assert.equal(view({ result: { events: [ev(1, "finish")] } }).logs[0].text, "整理交付：执行完成");
  // An error text alone fails a step; a failed step stays failed.
  const err = view({ state: "FAILED", result: { events: [ev(1, "tool", { tool: "t", error: "boom" }), ev(1, "tool", { tool: "t", ok: true })] } });
  assert.equal(err.plan_nodes[0].status, "failed");
  assert.equal(err.progress.percent, null, "a failed job's share of an unknown plan is not told");
  // Only the last 40 events make log lines.
  const many = view({ result: { events: Array.from({ length: 45 }, (_, i) => ev(0, "tool", { tool: "t" + i, ok: true })) } });
  assert.equal(many.logs.length, 40);
  assert.equal(many.logs[0].text, "执行 t5完成");
  // Events that are not records are skipped, not fatal.
  assert.deepEqual(view({ result: { events: [null, 5, "x"] } }).logs, []);
});

// Counted against the plan when the cloud gives its length: a job that
// stopped on its way reached a share of it, and without the length only
// the steps it reached are told.
test("progress against the plan, of jobs under way, finished and stopped", () => {
  const ok = (n) => Array.from({ length: n }, (_, i) => ({ step: i + 1, event: "tool", tool: "t", ok: true }));
  const failed = (step) => ({ step, event: "tool_error", tool: "t", error: "exit 1" });
  const cases = [
    ["CANCELLED", ok(2), 6, { detail: "已完成 2 / 6 个步骤", percent: 33, ended: true }],
    ["CANCELLED", ok(2), undefined, { detail: "已完成 2 个步骤", percent: null, ended: true }],
    ["FAILED", [...ok(2), failed(3)], 6, { detail: "已完成 2 / 6 个步骤", percent: 33, ended: true }],
    ["FAILED", [...ok(2), failed(3)], undefined, { detail: "已完成 2 个步骤", percent: null, ended: true }],
    ["CANCELLED", [], 6, { detail: "已完成 0 / 6 个步骤", percent: 0, ended: true }],
    ["CANCELLED", [], undefined, { detail: "", percent: null, ended: true }],
    ["RUNNING", ok(2), 6, { detail: "已完成 2 / 6 个步骤，正在进行下一步", percent: 33, ended: false }],
    ["DONE", ok(6), 6, { detail: "已完成 6 / 6 个步骤", percent: 100, ended: false }],
    // A plan shorter than what was reported counts what was reported.
    ["DONE", ok(6), 4, { detail: "已完成 6 / 6 个步骤", percent: 100, ended: false }],
    // A length that is no whole positive number is none.
    ["CANCELLED", ok(2), "6", { detail: "已完成 2 个步骤", percent: null, ended: true }],
    ["CANCELLED", ok(2), 2.5, { detail: "已完成 2 个步骤", percent: null, ended: true }],
    ["RUNNING", ok(2), -1, { detail: "已完成 2 个步骤，正在进行下一步", percent: 67, ended: false }],
  ];
  for (const [state, events, planned, want] of cases) {
    const { stage, ...got } = view({ state, result: { events, steps_planned: planned } }).progress;
    assert.deepEqual(got, want, `${state} ${events.length} of ${planned}`);
  }
  assert.deepEqual(
    view({ state: "CANCELLED", result: { events: ok(2), steps_planned: 6 } }).plan_nodes.map((n) => n.status),
    ["done", "done"],
    "nothing of a stopped job is under way"
  );
});

// What a build start's answer says of its job.
test("jobStartReading", () => {
  const cases = [
    [{ state: "RUNNING" }, "taken"], [{ state: "queued" }, "taken"], [{ state: "VERIFYING" }, "taken"],
    [{ state: "WAITING_USER" }, "taken"], [{}, "taken"], [null, "taken"], [{ state: "SOMETHING_NEW" }, "taken"],
    [{ state: "PAUSED" }, "paused"],
    [{ state: "DONE" }, "finished"], [{ state: "completed" }, "finished"], [{ state: "SUCCEEDED" }, "finished"],
    [{ state: "CANCELLED" }, "ended"], [{ state: "failed" }, "ended"],
  ];
  for (const [job, want] of cases) assert.equal(fn("jobStartReading")(job), want, JSON.stringify(job));
});

test("currentStatusInfo", () => {
  const info = (rec) => page.plain(fn("currentStatusInfo")(rec));
  const cases = [
    [null, { label: "等待开始", cls: "" }],
    [{ realBuild: { state: "FINISHED" }, cloudJob: { state: "FAILED" } }, { label: "安装包已生成", cls: "ok" }],
    [{ realBuild: { state: "timeout" } }, { label: "构建未成功", cls: "fail" }],
    [{ realBuild: { state: "building" }, cloudJob: { state: "running" } }, { label: "正在执行", cls: "run" }],
    // A job under way has made no device build: one kept from an earlier
    // job never speaks for it.
    [{ realBuild: { state: "finished" }, cloudJob: { state: "RUNNING" } }, { label: "正在执行", cls: "run" }],
    [{ realBuild: { state: "failed" }, cloudJob: { state: "QUEUED" } }, { label: "排队等待执行", cls: "run" }],
    [{ realBuild: { state: "finished" }, cloudJob: { state: "DONE" } }, { label: "安装包已生成", cls: "ok" }],
    [{ realBuild: { state: "missing" }, cloudJob: { state: "DONE" } }, { label: "执行完成", cls: "ok" }],
    [{ cloudJob: { state: "DONE" } }, { label: "执行完成", cls: "ok" }],
    [{ cloudJob: { state: "CANCELLED" } }, { label: "已取消", cls: "fail" }],
    [{ cloudJob: { state: "PAUSED" } }, { label: "已暂停", cls: "" }],
    [{ cloudJob: { state: "" }, projectId: "p-1" }, { label: "等待云端状态", cls: "" }],
    [{ plan: { product_positioning: "x" } }, { label: "方案待确认", cls: "run" }],
    [{ messages: [{}, {}] }, { label: "对话中", cls: "run" }],
    [{ messages: [{}] }, { label: "等待开始", cls: "" }],
  ];
  for (const [rec, want] of cases) assert.deepEqual(info(rec), want, JSON.stringify(rec));
  page.set("sess", null);
  assert.deepEqual(page.plain(fn("currentStatusInfo")()), { label: "等待开始", cls: "" }, "defaults to the current record");
});

test("device build and App Store texts", () => {
  const rb = [
    ["finished", "安装包已生成"], ["BUILDING", "正在构建"], ["starting", "正在构建"], ["waiting", "排队中"],
    ["failed", "构建没有成功"], ["canceled", "构建没有成功"], ["cancelled", "构建没有成功"], ["timeout", "构建没有成功"],
    ["not_started", "未开始"], [null, "未开始"], ["missing", "安装包不在云端"],
  ];
  for (const [s, want] of rb) assert.equal(fn("realBuildStateText")(s), want, String(s));
  // The stand-in's device build makes a demonstration file and is called so.
  page.window.__KESTRO_STANDIN__ = true;
  const standin = [["finished", "演示文件已生成"], ["building", "正在生成演示文件"], ["waiting", "排队中"], ["timeout", "演示文件没有生成"], ["missing", "演示文件不在云端"], ["", "未开始"]];
  for (const [s, want] of standin) assert.equal(fn("realBuildStateText")(s), want, "stand-in: " + s);
  delete page.window.__KESTRO_STANDIN__;
  const as = [
    ["finished", "已上传 TestFlight"], ["TESTFLIGHT_UPLOADED", "已上传 TestFlight"], ["preflight_blocked", "还差 Apple 资料"],
    ["building", "正在准备上架"], ["starting", "正在准备上架"], ["failed", "上架准备没有成功"], ["", "未开始"], ["odd", "未开始"],
  ];
  for (const [s, want] of as) assert.equal(fn("appStoreStateText")(s), want, String(s));
});
