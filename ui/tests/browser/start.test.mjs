// Starting a project in the real page: the plan card's 开工 starts a plan
// once (a click while the start runs, and one after it, are refused with the
// page's text); a retry after a failure goes on with the one cloud project,
// which is listed under 项目 as soon as the cloud made it; and the one local
// executor is bound to the project before its build, says which project it
// serves when that is another one, and moves on request.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { axeFindings } from "../lib/axe.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const PLAN = { product_positioning: "记账本", feature_list: ["记一笔", "按月统计"], tech_stack_suggestion: "SwiftUI" };
const conv = (id, extra = {}) => ({
  id, title: id, product: id, stage: "需求", projectId: null, updatedAt: 1, chatLog: [], messages: [], ...extra,
});
const seed = (...recs) => ({ "p710.sessions": JSON.stringify(recs), "p710.active": recs[0].id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const chat = (t) => t.page.textContent("#messages");
const job = (state) => ({ job_id: "j-1", state });
const status = {
  cloud_project_status: ok({ project: {}, job: job("RUNNING") }),
  cloud_real_build_status: ok({}),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
  agent_status: {},
  project_create: {},
};

// A conversation whose plan the cloud proposed, with the plan card on screen.
async function planned(handlers) {
  const t = await openPage({ storage: seed(conv("a", { stage: "设计", product: "记账本", plan: PLAN })), handlers: { ...status, ...handlers } });
  await freeze(t);
  await t.probe(`appendMsg("assistant", planCardHtml()), 0`);
  return t;
}
const go = (t) => t.page.click('#messages .plan-card:last-of-type [data-action="confirm-go"]');

test("the plan starts once: a click while it starts and one after it are refused", async () => {
  let release;
  const t = await planned({
    cloud_product_intake: () => new Promise((r) => (release = r)),
    project_confirm: ok({ state: "building" }),
  });
  await go(t);
  await waitFor(() => release, "the intake asked");
  await go(t);
  await until(t, `document.getElementById("messages").textContent.includes("正在开工，不用重复点。")`);
  release(ok({ job_id: "j-1", job: job("RUNNING") }));
  await until(t, `sess.stage === "开发"`, "started");
  assert.equal(await t.probe("sess.confirm.state"), "building", "the start records that the plan is being built");
  await idle(t);

  await go(t);
  await until(t, `document.getElementById("messages").textContent.includes("已经在开发啦，不用重复点。")`);
  await settle(t);
  assert.equal(calls(t, "cloud_product_intake").length, 1);
  assert.equal(calls(t, "cloud_build").length, 0, "nothing is built again");
  assert.equal(calls(t, "cloud_bind_executor").length, 0);
  await t.close();
});

test("a retry after any failure goes on with the one cloud project, listed under 项目 once made", async () => {
  const outcomes = [
    () => { throw "连接云端失败 127.0.0.1:9: Connection refused"; },
    (a) => ({ ok: false, status: 200, stage: "executor", project_id: a.projectId, error: "register executor x failed: refused",
      message: "项目已创建，但本地执行器启动失败；请重试或查看执行器状态" }),
  ];
  const t = await planned({
    cloud_product_intake: (a) => outcomes.shift()(a),
    project_confirm: ok({ state: "confirmed" }),
    cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-x", project_id: a.projectId, online: false }),
    cloud_build: ok({ job_id: "j-1", job: job("QUEUED") }),
  });
  await go(t);
  await until(t, `document.getElementById("messages").textContent.includes("开工没有成功：连接云端失败")`);
  assert.equal(await t.probe("sess.projectId"), null, "nothing says the cloud made the project");
  await t.page.clock.fastForward(2000); // a new id would differ now
  await go(t);
  await until(t, `document.getElementById("messages").textContent.includes("开工没有成功：项目已创建，但本地执行器启动失败；请重试或查看执行器状态（register executor x failed: refused）")`);
  const [first, second] = calls(t, "cloud_product_intake").map((c) => c.args.projectId);
  assert.match(first, /^p-\d+$/);
  assert.equal(second, first, "the retry asks for the same project");
  assert.equal(await t.probe("sess.projectId"), first);
  assert.deepEqual(calls(t, "project_create").map((c) => c.args.projectId), [first]);
  await t.probe(`leftTab = "项目", renderLeft(), 0`);
  assert.match(await t.page.textContent("#leftBody"), new RegExp("我的项目\\s*1[\\s\\S]*" + first));

  await go(t);
  await until(t, `sess.stage === "开发"`, "built");
  assert.equal(calls(t, "cloud_product_intake").length, 2, "no third project");
  const order = t.backend.calls.map((c) => c.cmd).filter((c) => ["project_confirm", "cloud_bind_executor", "cloud_build"].includes(c));
  assert.deepEqual(order, ["project_confirm", "cloud_bind_executor", "cloud_build"]);
  for (const name of order) assert.equal(calls(t, name)[0].args.projectId, first, name);
  assert.ok((await chat(t)).includes("好，云端已接单。进度以服务端状态为准，我会自动刷新。"));
  assert.equal(await t.probe("sess.confirm.state"), "building");
  await t.close();
});

test("the executor serves one project: the page says which, offers to move it, and counts what it ran", async () => {
  let served = "p-b";
  let offline = false;
  const a = conv("a", { title: "记账本", product: "记账本", stage: "开发", projectId: "p-a", jobId: "j-1", cloudJob: job("RUNNING") });
  const b = conv("b", { title: "喝水记录", product: "喝水记录", stage: "开发", projectId: "p-b" });
  const t = await openPage({
    storage: seed(a, b),
    handlers: {
      ...status,
      runtime_status: () => offline
        ? { executor_status: "OFFLINE", executor_note: "KESTRO_ROUTER_ENDPOINT 未配置（执行器离线）", executor_project_id: null }
        : { executor_status: "RUNNING", executor_online: true, executor_project_id: served, executor_claimed: 2, executor_finished: 2 },
      cloud_bind_executor: (x) => {
        served = x.projectId;
        return { ok: true, executor_id: "exec-desktop-1-pa", project_id: x.projectId, online: false };
      },
    },
  });
  await freeze(t);
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("本地执行器正在为「喝水记录」工作")`);
  assert.match(await t.page.textContent("#chatHead .status-pill"), /等待本地执行器/, "a job nothing serves is not shown as running");
  assert.match(await t.page.textContent("#rightStreamProgress"), /等待本地执行器\s*本地执行器正在为「喝水记录」工作/);

  await idle(t);
  await t.page.click('#rightAgentStatus [data-action="executor-move"]');
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("认领 2 个任务 · 完成 2 个")`);
  assert.deepEqual(calls(t, "cloud_bind_executor").map((c) => c.args), [{ projectId: "p-a" }]);
  assert.ok((await chat(t)).includes("好，本地执行器现在为这个项目工作。"));
  assert.match(await t.page.textContent("#chatHead .status-pill"), /正在执行/);

  // Serving a project no conversation here has (the one it starts with):
  // said as what it means for this one, never by that project's id.
  served = "exec-desktop-1-proj";
  await idle(t);
  await t.probe("refreshRealStatus()");
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("本地执行器还没有为这个项目工作")`);
  assert.ok(!(await t.page.textContent("#rightAgentStatus")).includes("exec-desktop-1-proj"));
  assert.equal(await t.page.$$eval('[data-action="executor-move"]', (x) => x.length), 1);

  // No executor at all (no router): said with its cause, nothing to move.
  offline = true;
  await idle(t);
  await t.probe("refreshRealStatus()");
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("本地执行器没有运行")`);
  assert.match(await t.page.textContent("#rightAgentStatus"), /KESTRO_ROUTER_ENDPOINT 未配置（执行器离线）/);
  assert.equal(await t.page.$$eval('[data-action="executor-move"]', (x) => x.length), 0);
  await t.close();
});

// The rows of the executor in the agent record: [title, ...lines] each.
const executorRows = (t) =>
  t.page.$$eval("#rightAgentStatus .dev-row", (rows) =>
    rows.slice(1).map((r) => [r.querySelector(".dev-title").textContent, ...[...r.querySelectorAll(".dev-sub")].map((x) => x.textContent)]));

// The executor serves the project but cannot start (a damaged identity
// file, a lock, a router it cannot register with): the job is not shown as
// under way, and the executor's row says so once: the program's cause in
// plain words, its own text as the detail line. The program's older shape
// (the words and the text in one) is shown as it came.
const REGISTER_RAW = "register executor exec-desktop-1-proj failed: io error: connect 127.0.0.1:40112: Connection refused";
// [case, executor_error, executor_error_detail, the lines below the row's title]
const FAILING_CASES = [
  [
    "a damaged identity file",
    "本地执行器的身份文件 /home/u/exec/executor.json 用不了",
    "serialize error: missing field `project_id`",
    ["本地执行器的身份文件 /home/u/exec/executor.json 用不了", "详情：serialize error: missing field `project_id`"],
  ],
  ["the router gone", "连不上任务路由，没能登记本地执行器", REGISTER_RAW, ["连不上任务路由，没能登记本地执行器", "详情：" + REGISTER_RAW]],
  [
    "the program's older shape",
    "本地执行器的身份文件 /home/u/exec/executor.json 用不了：serialize error: missing field `project_id`",
    undefined,
    ["本地执行器的身份文件 /home/u/exec/executor.json 用不了：serialize error: missing field `project_id`"],
  ],
];

test("an executor that keeps failing to start says why once, in plain words with the raw text as the detail, and the job waits for it", async () => {
  let failing = null;
  const a = conv("a", { title: "记账本", product: "记账本", stage: "开发", projectId: "p-a", jobId: "j-1", cloudJob: job("RUNNING") });
  const t = await openPage({
    width: 1200,
    height: 800,
    storage: seed(a),
    handlers: {
      ...status,
      agent_status: { audit_entries: 3 },
      runtime_status: () => failing
        ? { executor_status: "RECOVERING", executor_online: false, executor_error: failing[1], executor_error_detail: failing[2], executor_project_id: "p-a", executor_claimed: 0, executor_finished: 0 }
        : { executor_status: "RUNNING", executor_online: true, executor_error: null, executor_error_detail: null, executor_project_id: "p-a", executor_claimed: 0, executor_finished: 0 },
    },
  });
  // The clock goes (axe waits on the page's timers); every round reads the same.
  for (const c of FAILING_CASES) {
    failing = c;
    const [name, , raw, lines] = c;
    await idle(t);
    await t.probe("refreshRealStatus()");
    await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes(${JSON.stringify(lines.at(-1))})`, name);
    assert.deepEqual(await executorRows(t), [["本地执行器启动失败，正在重试", ...lines]], name);
    const detail = await t.page.$$eval("#rightAgentStatus .dev-detail", (els) => els.map((e) => e.textContent));
    assert.deepEqual(detail, raw ? ["详情：" + raw] : [], name + ": the raw text is the detail line");
    if (raw) assert.equal((await t.page.textContent("#rightBody")).split(raw).length, 2, name + ": the raw text is shown once");
    assert.match(await t.page.textContent("#chatHead .status-pill"), /等待本地执行器/, name + ": the job is not shown as running");
    assert.match(await t.page.textContent("#rightStreamProgress"), /等待本地执行器\s*本地执行器启动失败，正在重试/, name);
    assert.equal(await t.page.$$eval('[data-action="executor-move"]', (x) => x.length), 0, name);
    if (name === "the router gone") {
      const found = [];
      for (const theme of ["dark", "light"]) {
        await t.probe(`document.body.classList.contains("light") === ${theme === "light"} || toggleTheme()`);
        await screenshot(t.page, `executor-failing-${theme}-1200x800`);
        for (const f of await axeFindings(t.page)) found.push(`${theme}: ${f}`);
      }
      assert.deepEqual(found, []);
    }
  }

  // Mended: the next round shows it serving the job again.
  failing = null;
  await idle(t);
  await t.probe("refreshRealStatus()");
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("认领 0 个任务 · 完成 0 个")`);
  assert.match(await t.page.textContent("#chatHead .status-pill"), /正在执行/);
  await t.close();
});

// The executor ran a task to its end and the cloud has not taken its result
// in (a cloud restarting, a dropped connection): the job is not shown as
// under way with no word, nor as waiting for the executor. The panel names
// the step whose result is kept on this machine, says why it did not get
// through in plain words with the raw text as a detail, and when it goes out
// next; a kept result outranks an executor that cannot start, which is said
// below it. The program's older shape (no plain words) is told by its raw
// text.
const NEXT = new Date(2026, 0, 5, 14, 3, 21).getTime();
const SERVING = { executor_status: "RUNNING", executor_online: true, executor_error: null, executor_project_id: "p-a", executor_claimed: 1, executor_finished: 1 };
const kept = (extra) => ({ task_id: "t-1", tool: "run_command", since_ms: NEXT - 9000, attempts: 2, last_error: "HTTP 503: result store unavailable", next_try_ms: NEXT, ...extra });
// [case, runtime status, the kept result's row (title, then the lines below it, the last the detail when given), the row after it]
const KEPT_CASES = [
  [
    "an executor that tries again",
    { ...SERVING, executor_waiting_result: kept({ cause: "云端暂时收不下结果（服务不可用）", host: true }) },
    ["「运行本地检查」的结果已保存在本机，等云端收下", "没送到的原因：云端暂时收不下结果（服务不可用）", "已试 2 次，下次 14:03:21 再试", "详情：HTTP 503: result store unavailable"],
    null,
  ],
  [
    // The router gone: the result read from the record on disk, and the
    // start's failure, which is its last error too, said once, below.
    "no executor runs: the result read from the record on disk",
    {
      ...SERVING, executor_status: "RECOVERING", executor_online: false,
      executor_error: "连不上任务路由，没能登记本地执行器", executor_error_detail: REGISTER_RAW,
      executor_waiting_result: kept({ tool: "create_file", attempts: 0, last_error: REGISTER_RAW, cause: "本地执行器现在没有连上任务路由", next_try_ms: null, host: false }),
    },
    ["「生成页面代码」的结果已保存在本机，等云端收下", "没送到的原因：本地执行器现在没有连上任务路由", "本地执行器现在没有运行；它再次连上云端的任务服务后，就会把结果发出去（已试 0 次）"],
    ["本地执行器启动失败，正在重试", "连不上任务路由，没能登记本地执行器", "详情：" + REGISTER_RAW],
  ],
  [
    "a kept result that last met something else than the start's failure",
    {
      ...SERVING, executor_status: "RECOVERING", executor_online: false,
      executor_error: "本地执行器的身份文件 /home/u/exec/executor.json 用不了", executor_error_detail: "serialize error: missing field `project_id`",
      executor_waiting_result: kept({ tool: "create_file", attempts: 4, last_error: "io error: connect 127.0.0.1:7001: Connection refused", cause: "连不上云端的任务服务", next_try_ms: null, host: false }),
    },
    ["「生成页面代码」的结果已保存在本机，等云端收下", "没送到的原因：连不上云端的任务服务", "本地执行器现在没有运行；它再次连上云端的任务服务后，就会把结果发出去（已试 4 次）", "详情：io error: connect 127.0.0.1:7001: Connection refused"],
    ["本地执行器启动失败，正在重试", "本地执行器的身份文件 /home/u/exec/executor.json 用不了", "详情：serialize error: missing field `project_id`"],
  ],
  [
    "the program's older shape",
    { ...SERVING, executor_waiting_result: kept({ attempts: 3 }) },
    ["「运行本地检查」的结果已保存在本机，等云端收下", "没送到的原因：HTTP 503: result store unavailable", "已试 3 次，下次 14:03:21 再试"],
    null,
  ],
  [
    "a next try not known, of a tool the panel has no name for",
    { ...SERVING, executor_waiting_result: kept({ tool: "write_file", cause: "云端没有回应", last_error: "云端没有回应", next_try_ms: null }) },
    ["「执行 write_file」的结果已保存在本机，等云端收下", "没送到的原因：云端没有回应", "已试 2 次，会自动再试"],
    null,
  ],
];

test("a finished result the cloud has not taken in names its step, the cause in plain words and the raw detail", async () => {
  let runtime = null;
  const a = conv("a", { title: "记账本", product: "记账本", stage: "开发", projectId: "p-a", jobId: "j-1", cloudJob: job("RUNNING") });
  const t = await openPage({
    width: 1200,
    height: 800,
    storage: seed(a),
    handlers: { ...status, agent_status: { audit_entries: 3 }, runtime_status: () => runtime },
  });
  for (const [name, rt, row, below] of KEPT_CASES) {
    runtime = rt;
    await idle(t);
    await t.probe("refreshRealStatus()");
    await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes(${JSON.stringify((below || row).at(-1))})`, name);
    assert.deepEqual(await executorRows(t), below ? [row, below] : [row], name);
    const detail = await t.page.$$eval("#rightAgentStatus .dev-detail", (els) => els.map((e) => e.textContent));
    assert.deepEqual(detail, [...row, ...(below || [])].filter((x) => x.startsWith("详情：")), name + ": the raw texts are the detail lines, each once");
    assert.match(await t.page.textContent("#chatHead .status-pill"), /结果等待云端接收/, name);
    assert.equal(await t.page.textContent("#rightStreamProgress"), "⏸结果等待云端接收" + row[0], name);
    if (name.startsWith("an executor") || name.startsWith("no executor")) {
      const found = [];
      const shot = name.startsWith("an") ? "executor-result-waiting" : "executor-result-waiting-no-host";
      for (const theme of ["dark", "light"]) {
        await t.probe(`document.body.classList.contains("light") === ${theme === "light"} || toggleTheme()`);
        await screenshot(t.page, `${shot}-${theme}-1200x800`);
        for (const f of await axeFindings(t.page)) found.push(`${theme}: ${f}`);
      }
      assert.deepEqual(found, [], name);
    }
  }

  // Taken in: the job is under way again, with the task counted.
  runtime = SERVING;
  await idle(t);
  await t.probe("refreshRealStatus()");
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("认领 1 个任务 · 完成 1 个")`);
  assert.match(await t.page.textContent("#chatHead .status-pill"), /正在执行/);
  await t.close();
});

// The cloud refused a finished task's result as a body: the step counts as
// failed. A row in the agent record's live region says which step, what
// became of its failure report, the cause in plain words and the refusal as
// the detail; only for the project the executor serves.
const REFUSAL = { task_id: "t-2", tool: "create_file", status: 413, code: "result_too_large", message: "result body exceeds 1 MiB", at_ms: NEXT };
const REFUSED_DETAIL = "详情（14:03:21）：HTTP 413 · result_too_large · result body exceeds 1 MiB";
// [case, runtime status, the refusal's row, the kept result's title when one is shown]
const REFUSED_CASES = [
  [
    "reported as failed",
    { ...SERVING, executor_refused_result: { ...REFUSAL, settled: "reported_failed" } },
    ["云端拒收了「生成页面代码」的结果，这一步已记为未成功", "原因：这个结果太大，云端收不下", REFUSED_DETAIL],
    null,
  ],
  [
    "its failure waits to be reported",
    {
      ...SERVING,
      executor_refused_result: { ...REFUSAL, settled: "waiting" },
      executor_waiting_result: kept({ task_id: "t-2", tool: "create_file", cause: "云端暂时收不下结果（服务不可用）", refused: { ...REFUSAL, settled: "waiting" } }),
    },
    ["云端拒收了「生成页面代码」的结果，这一步记为未成功；这个失败还没报给云端，已保存在本机", "原因：这个结果太大，云端收不下", REFUSED_DETAIL],
    "「生成页面代码」的失败结果已保存在本机，等云端收下",
  ],
  [
    "its failure waits, told by the kept result alone",
    { ...SERVING, executor_waiting_result: kept({ task_id: "t-2", tool: "create_file", cause: "云端暂时收不下结果（服务不可用）", refused: { ...REFUSAL, status: 422, code: "invalid_result", message: "field `output` missing" } }) },
    ["云端拒收了「生成页面代码」的结果，这一步记为未成功；这个失败还没报给云端，已保存在本机", "原因：云端认为这个结果的内容不合要求", "详情（14:03:21）：HTTP 422 · invalid_result · field `output` missing"],
    "「生成页面代码」的失败结果已保存在本机，等云端收下",
  ],
  [
    "its failure set aside",
    { ...SERVING, executor_refused_result: { ...REFUSAL, tool: "run_command", status: null, settled: "set_aside" } },
    ["云端拒收了「运行本地检查」的结果，这一步记为未成功；这个失败也没能报给云端，记录已另存在本机", "原因：云端拒收了这个结果", "详情（14:03:21）：result_too_large · result body exceeds 1 MiB"],
    null,
  ],
  ["of the project the executor does not serve", { ...SERVING, executor_project_id: "p-b", executor_refused_result: { ...REFUSAL, settled: "reported_failed" } }, null, null],
];

test("a result the cloud refused says its step is counted failed, for each end of its failure report", async () => {
  let runtime = SERVING;
  const a = conv("a", { title: "记账本", product: "记账本", stage: "开发", projectId: "p-a", jobId: "j-1", cloudJob: job("RUNNING") });
  const t = await openPage({
    width: 1200,
    height: 800,
    storage: seed(a),
    handlers: { ...status, runtime_status: () => runtime },
  });
  await until(t, `(document.getElementById("rightAgentStatus") || {}).textContent?.includes("认领 1 个任务")`);
  assert.equal(await t.page.getAttribute("#rightExecutorNote", "role"), "status", "the row is said as it comes");
  for (const [name, rt, row, keptTitle] of REFUSED_CASES) {
    runtime = rt;
    await idle(t);
    await t.probe("refreshRealStatus()");
    await idle(t);
    assert.equal(await t.probe("JSON.stringify(window.__executor)"), JSON.stringify(rt), name + ": the round read it");
    const shown = await t.page.$$eval("#rightExecutorNote .dev-row", (rows) =>
      rows.map((r) => [r.querySelector(".dev-title").textContent, ...[...r.querySelectorAll(".dev-sub")].map((x) => x.textContent)]));
    assert.deepEqual(shown, row ? [row] : [], name);
    if (row) assert.equal(await t.page.textContent("#rightExecutorNote .dev-detail"), row.at(-1), name);
    const rows = await executorRows(t);
    if (keptTitle) assert.equal(rows[0][0], keptTitle, name);
    else assert.ok(!rows.some((r) => r[0].includes("保存在本机")), name + ": " + JSON.stringify(rows));
    if (name === "its failure set aside") {
      const found = [];
      for (const theme of ["dark", "light"]) {
        await t.probe(`document.body.classList.contains("light") === ${theme === "light"} || toggleTheme()`);
        await screenshot(t.page, `executor-result-refused-${theme}-1200x800`);
        for (const f of await axeFindings(t.page)) found.push(`${theme}: ${f}`);
      }
      assert.deepEqual(found, [], name);
    }
  }
  await t.close();
});
