// The agent panel and the development panels fed with agent status and job
// fixtures, and the three columns in each of their states; pictures of every
// state in both themes.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { IMG, servePictures, conversation, seed, renderReply, until, text, count } from "../lib/panels.mjs";
import { freeze, idle, waitFor } from "../lib/stand_ins.mjs";

after(closeBrowser);

async function shots(t, name) {
  await until(t, "[...document.images].every((i) => i.complete)", "images");
  await screenshot(t.page, name + "-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, name + "-light");
  await t.probe("toggleTheme()");
}

const RENDER = { ...renderReply().body, revision_history: [] };
RENDER.pages = RENDER.pages.map((p) => ({ ...p, version: 1, design_tokens: {} }));

// Start-up reads the status once and redraws the panels (the rig answers no
// cloud status here, so that round ends on the local stream); the timer
// would do so again every 3 seconds. The fixtures are drawn after that round,
// with the clock stopped.
async function quiet(t) {
  await freeze(t);
  await idle(t);
}

// A running job with three tool steps, the last one in progress.
const EVENTS = [
  { step: 1, event: "tool", tool: "requirement.analyze", ok: true },
  { step: 2, event: "tool", tool: "executor.scaffold_project", ok: true },
  { step: 3, event: "tool", tool: "executor.create_file", ok: true },
  { step: 3, event: "tool", tool: "executor.create_file", ok: true },
  { step: 3, event: "tool", tool: "executor.create_file", ok: true },
  { step: 0, event: "llm_error" },
  { step: 4, event: "tool_error", tool: "executor.run_command", error: "swiftc: exit 1" },
];
const FILES = ["App/App.swift", "App/Views/HomeView.swift", "App/Views/ListView.swift", "App/Models/Entry.swift"];

function job(state, extra = {}) {
  return { job_id: "job-1", state, result: { events: EVENTS, snapshot: { files: FILES } }, ...extra };
}

const Q_REPO = { question_id: "q-1", material_key: "github.repo", what: "你的源码仓库地址是？", why: "发布源码需要一个仓库", where_to_provide: "GitHub 仓库页面的地址栏" };
const Q_TOKEN = { question_id: "q-2", material_key: "github.token", label: "GitHub 访问令牌", security_note: "令牌只存入安全资料，不会出现在聊天里" };
const MATS = [
  { material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
  { material_id: "m-2", material_key: "github.token", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
  { material_id: "m-3", material_key: "brand.logo", category: "AI_GENERATABLE", status: "PLACEHOLDER" },
];

// Agent status fixtures: what the cloud says, and what the panel must show.
const AGENT_FIXTURES = [
  {
    name: "question",
    jobState: "WAITING_USER",
    agent: { run: { status: "WAITING_USER" }, job: { state: "WAITING_USER" }, open_questions: [Q_REPO], materials: MATS },
    check: async (t) => {
      assert.equal(await count(t, "#rightAgentAsk .agent-card"), 1);
      assert.equal(await t.page.$eval('[data-action="agent-answer"]', (b) => `${b.dataset.qid}/${b.dataset.mid}`), "q-1/m-1");
      assert.equal(await count(t, "#rightAgentAsk textarea.agent-input"), 1);
      const s = await text(t, "#rightAgentAsk");
      assert.match(s, /需要你提供 · 源码仓库/);
      assert.match(s, /现在只需要处理上面的问题，其他资料会在后续步骤再向你要。/);
      assert.equal(await count(t, '#rightAgentAsk [data-action="agent-cancel"], #rightAgentAsk [data-action="agent-refresh"]'), 2);
      assert.equal(await count(t, "#rightAgentAsk [data-material-file]"), 0, "no material inputs beside a question");
    },
  },
  {
    name: "credential",
    jobState: "WAITING_USER",
    agent: { run: { status: "WAITING_USER" }, job: { state: "WAITING_USER" }, open_questions: [Q_TOKEN], materials: MATS },
    check: async (t) => {
      const input = await t.page.$eval("#rightAgentAsk input.agent-input", (i) => ({ type: i.type, ac: i.autocomplete, secret: i.hasAttribute("data-secret") }));
      assert.deepEqual(input, { type: "password", ac: "new-password", secret: true });
      assert.equal(await t.page.$eval('[data-action="agent-credential"]', (b) => `${b.dataset.qid}/${b.dataset.mid}/${b.dataset.key}`), "q-2/m-2/github_token");
      // A typed secret stays in its input: a save of the conversation does
      // not carry it into the record or local storage.
      await t.page.fill("#rightAgentAsk input.agent-input", "ghp_typedSecret123");
      await t.probe("saveSessions()");
      assert.doesNotMatch(await t.page.evaluate(() => JSON.stringify({ ...localStorage })), /ghp_typedSecret123/);
      assert.doesNotMatch(await t.page.evaluate(() => document.getElementById("app").innerHTML), /ghp_typedSecret123/);
    },
  },
  {
    name: "material",
    jobState: "RUNNING",
    agent: {
      run: { status: "RUNNING" },
      job: { state: "RUNNING" },
      open_questions: [],
      materials: [
        { material_id: "m-4", material_key: "brand.logo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
        { material_id: "m-5", material_key: "project.brief", category: "REQUIRED_NOW", status: "invalid" },
        { material_id: "m-6", material_key: "design.reference", category: "REQUIRED_NOW", status: "DERIVED" },
        { material_id: "m-7", material_key: "apple.bundle_id", category: "REQUIRED_LATER", status: "RECEIVED" },
      ],
    },
    events: [{ type: "material.received", seq: 7 }, { type: "tool_call.started", seq: 8 }, { type: "custom.thing", seq: 9 }, { type: "", seq: 10 }],
    check: async (t) => {
      const heads = await t.page.$$eval("#rightAgentAsk .agent-head", (els) => els.map((e) => e.innerText));
      assert.deepEqual(heads, ["资料 · 品牌图", "资料 · 需求说明"]);
      assert.equal(await t.page.$eval("[data-material-file]", (i) => i.accept), "image/png,image/jpeg,image/webp,application/pdf,.txt,.csv,.json,.md,.zip");
      assert.equal(await t.page.$eval('[data-action="agent-material-save"]', (b) => `${b.dataset.mid}/${b.dataset.key}`), "m-5/project.brief");
      const s = await text(t, "#rightAgentAsk");
      assert.match(s, /设计参考 · 待确认/);
      assert.match(s, /安装标识 · 已收到（待业务验证）/);
      assert.match(s, /需要重填/);
      // Event kinds in words, never their codes.
      assert.match(s, /最近事件：AI 开始调用工具 · 任务事件 · 任务事件/);
      assert.equal(await count(t, '[data-action="agent-pause"]'), 1);
    },
  },
  {
    name: "pause-requested",
    jobState: "RUNNING",
    agent: { run: { status: "RUNNING" }, job: { state: "RUNNING", pause_requested_at: "2026-12-14T11:59:00Z" }, open_questions: [], materials: [] },
    check: async (t) => {
      assert.match(await text(t, "#rightAgentAsk"), /暂停请求已提交，当前步骤结束后生效。/);
      assert.equal(await count(t, '[data-action="agent-pause"]'), 0);
    },
  },
  {
    name: "paused",
    jobState: "PAUSED",
    agent: { run: { status: "PAUSED" }, job: { state: "PAUSED" }, open_questions: [], materials: [] },
    check: async (t) => {
      assert.match(await text(t, "#rightAgentAsk"), /已暂停\s+这个任务停在这里，点继续会用同一个 Job 接着做。/);
      assert.equal(await count(t, '#rightAgentAsk [data-action="agent-resume"], #rightAgentAsk [data-action="agent-cancel"]'), 2);
      assert.equal(await count(t, '[data-action="to-test"]'), 1);
    },
  },
  {
    name: "failed",
    jobState: "FAILED",
    agent: { run: { status: "FAILED" }, job: { state: "FAILED" }, open_questions: [Q_REPO], materials: [] },
    check: async (t) => {
      // An open question is still the agent's: it is shown even now.
      assert.equal(await count(t, "#rightAgentAsk .agent-card"), 1);
      assert.match(await text(t, "#rightBody"), /任务已结束，下面是最后的记录。/);
      assert.equal(await count(t, '[data-action="to-test"]'), 0);
      assert.match(await text(t, "#rightStreamProgress"), /❌\s*执行未成功/);
    },
  },
  {
    name: "failed-plain",
    jobState: "FAILED",
    agent: { run: { status: "FAILED" }, job: { state: "FAILED" }, open_questions: [], materials: [] },
    check: async (t) => {
      assert.match(await text(t, "#rightAgentAsk"), /任务执行没有成功，请刷新或重新发起。/);
    },
  },
  {
    name: "no-run",
    jobState: "RUNNING",
    agent: { open_questions: [Q_REPO] },
    check: async (t) => {
      assert.equal(await text(t, "#rightAgentAsk"), "（还没有需要你处理的资料）");
    },
  },
];

test("agent panel fixtures: question, credential, material, paused, failed", async (t0) => {
  for (const f of AGENT_FIXTURES) {
    await t0.test(f.name, async () => {
      const rec = conversation({ stage: "开发", render: RENDER, renderState: "done", selectedPage: "home", jobId: "job-1", cloudJob: job(f.jobState), agent: f.agent, agentEvents: f.events || [] });
      const t = await openPage({ storage: seed([rec]) });
      await quiet(t);
      await servePictures(t);
      // Pictures asked for before the route above existed failed: draw again.
      await t.probe('renderRight(); window.__agentStatus = { audit_entries: 12, claimed_tasks: 3 }; fillRightDev(cloudViewFromStatus(sess.cloudJob))');
      await f.check(t);
      await shots(t, "agent-" + f.name);
      await t.close();
    });
  }
});

test("development panels from a cloud view and from the local stream", async () => {
  const rec = conversation({ stage: "开发", jobId: "job-1", cloudJob: job("RUNNING"), generatedFiles: [] });
  const t = await openPage({
    storage: seed([rec]),
    handlers: {
      agent_stream_view: { progress: { stage: "done", detail: "本地检查通过", percent: 100 }, plan_nodes: [{ title: "检查代码", status: "done" }], logs: [{ level: "error", text: "lint: unused import" }] },
    },
  });
  await quiet(t);
  await t.probe("leftTab = '文件'; renderLeft(); window.__agentStatus = { audit_entries: 5, claimed_tasks: 2 }; fillRightDev(cloudViewFromStatus(sess.cloudJob))");
  assert.match(await text(t, "#rightStreamProgress"), /⏳\s*正在执行\s*已完成 3 \/ 4 个步骤/);
  assert.equal(await t.page.$eval("#rightStreamProgress .bar i", (i) => i.style.width), "75%");
  // The local agent's own count is not the job's; the executor's row counts what it ran for this project.
  assert.match(await text(t, "#rightAgentStatus"), /安全记录 5 条/);
  assert.doesNotMatch(await text(t, "#rightAgentStatus"), /认领/);
  await t.probe(`window.__executor = { executor_status: "RUNNING", executor_project_id: sess.projectId, executor_claimed: 2, executor_finished: 1 }; fillRightDev(cloudViewFromStatus(sess.cloudJob))`);
  assert.match(await text(t, "#rightAgentStatus"), /本地执行器\s*这个项目累计认领 2 个任务 · 完成 1 个/);
  await t.probe("window.__executor = null");
  assert.match(await text(t, "#rightAgentStatus"), /进度明细（4 步）/);
  assert.match(await text(t, "#rightStreamLogs"), /生成页面代码完成（3 次）/);
  assert.equal(await count(t, "#rightStreamLogs .log-line.lvl-err"), 1);
  assert.equal(await count(t, "#rightFiles .file-row"), 4);
  // The files reach the conversation and the left file tab shows them.
  assert.deepEqual(await t.probe("sess.generatedFiles"), FILES);
  assert.equal(await count(t, "#leftBody .file-row"), 4);
  assert.deepEqual(JSON.parse(await t.storage("p710.sessions"))[0].generatedFiles, FILES);
  await shots(t, "dev-cloud");

  // The same list again writes nothing.
  const writes = await t.probe("(() => { let n = 0; const set = localStorage.setItem.bind(localStorage); localStorage.setItem = (k, v) => { n++; set(k, v); }; fillRightDev(cloudViewFromStatus(sess.cloudJob)); localStorage.setItem = set; return n; })()");
  assert.equal(writes, 0);

  // No cloud view: the local stream of the project stands in, the steps show
  // the status error.
  await t.probe("window.__cloudStatusError = '云端状态读取失败'; sess.stage = '需求'; renderRight()");
  // The requirement panel words the cloud steps as the local plan does.
  assert.match(await text(t, "#rightPlanSteps"), /理解需求\s*云端 · 已完成/);
  assert.match(await text(t, "#rightPlanSteps"), /运行本地检查\s*云端 · 进行中/);
  await t.probe("fillRightPlanSteps(null)");
  assert.equal(await text(t, "#rightPlanSteps"), "云端状态读取失败");
  await t.probe("sess.stage = '开发'; renderRight()");
  // Start-up's round may have read the stream already: count the reads from here.
  const streamReads = () => t.backend.calls.filter((c) => c.cmd === "agent_stream_view");
  const readsBefore = streamReads().length;
  await t.probe("window.__pending = fillRightDev(null).then(() => (window.__pending = 'done'))");
  await until(t, "window.__pending === 'done'", "local stream");
  await waitFor(() => streamReads().length === readsBefore + 1, "one read of the local stream");
  assert.deepEqual(streamReads().slice(readsBefore).map((c) => c.args), [{ taskId: "p-1765700000000" }]);
  assert.match(await text(t, "#rightStreamProgress"), /完成/);
  assert.match(await text(t, "#rightStreamProgress"), /✅\s*完成\s*本地检查通过/);
  assert.equal(await count(t, "#rightStreamLogs .lvl-error"), 1);

  // A failing local stream leaves the empty texts.
  t.backend.handlers.agent_stream_view = () => {
    throw "no such task";
  };
  await t.probe("renderRight(); window.__pending = fillRightDev(null).then(() => (window.__pending = 'done'))");
  await until(t, "window.__pending === 'done'");
  // No progress at all: why the cloud's is missing, not a silent wait.
  assert.equal(await text(t, "#rightStreamProgress"), "暂时读不到云端进度：云端状态读取失败。每 3 秒会再试一次。");
  await t.probe("window.__cloudStatusError = null; fillRightStream(null)");
  assert.equal(await text(t, "#rightStreamProgress"), "（等待进度…）");
  assert.equal(await text(t, "#rightStreamLogs"), "（无日志）");

  // A local stream that answers after a newer refresh has drawn the cloud's
  // view is stale: it leaves the newer panels alone.
  let release;
  t.backend.handlers.agent_stream_view = () =>
    new Promise((resolve) => {
      release = () => resolve({ progress: { stage: "done", detail: "迟到的本地进度", percent: 100 }, plan_nodes: [], logs: [] });
    });
  // The probe must not wait for the read it starts: it is held until released.
  await t.probe("window.__pending = fillRightDev(null).then(() => (window.__pending = 'done')), 0");
  await waitFor(() => release !== undefined, "the slow read of the local stream");
  await t.probe("fillRightDev(cloudViewFromStatus(sess.cloudJob))");
  release();
  await until(t, "window.__pending === 'done'", "the late local stream");
  assert.match(await text(t, "#rightStreamProgress"), /正在执行\s*已完成 3 \/ 4 个步骤/);
  assert.doesNotMatch(await text(t, "#rightStreamProgress"), /迟到的本地进度/);

  // Test stage: repairs.
  await t.probe("sess.stage = '测试'; renderRight(); fillRightRepairs({ exec_log: [{ error: 'Build failed: missing import', fix: '补上 import Foundation', result: '通过' }] })");
  assert.match(await text(t, "#rightRepairs"), /Build failed: missing import\s*通过\s*处理：补上 import Foundation/);
  await shots(t, "dev-test-stage");
  await t.probe("fillRightRepairs(cloudViewFromStatus(sess.cloudJob))");
  assert.equal(await text(t, "#rightRepairs"), "（无，本次开发未遇到需修复的问题）");
  await t.close();
});

function many(n) {
  return Array.from({ length: n }, (_, i) =>
    conversation({ id: "s-" + i, title: "项目 " + i, product: "项目 " + i, projectId: null, stage: ["需求", "设计", "开发", "交付"][i % 4], updatedAt: 1000 + i })
  );
}

test("left column: conversations, projects, files and tasks", async () => {
  const recs = [
    ...many(13),
    conversation({ id: "s-blank", title: "新对话", product: "", projectId: null, updatedAt: 5000, messages: [] }),
  ];
  const t = await openPage({ storage: seed(recs, "s-3") });
  assert.equal(await count(t, "#leftBody .sess-row"), 12);
  assert.equal(await text(t, '#leftBody [data-action="toggle-sessions"]'), "显示全部 13 条");
  assert.equal(await t.page.$eval("#leftBody .sess-row", (r) => r.dataset.id), "s-12", "newest first");
  await shots(t, "left-conversations");
  await t.probe("window.__showAllSessions = true; renderLeft()");
  assert.equal(await count(t, "#leftBody .sess-row"), 13);
  assert.equal(await text(t, '#leftBody [data-action="toggle-sessions"]'), "只看最近 12 条");
  assert.equal(await count(t, '#leftBody [data-id="s-blank"]'), 0, "an empty new conversation is listed only while current");
  await t.probe('loadSession("s-blank")');
  assert.equal(await count(t, '#leftBody .sess-row[data-id="s-blank"].active'), 1);

  // A local project no conversation holds gets a placeholder row that opens it.
  await t.probe("backendProjects = ['p-77', 'p-1765700000000']; sess.projectId = 'p-1765700000000'; renderLeft()");
  // It has no conversation to delete, so no delete button.
  assert.equal(await t.page.$eval('#leftBody .sess-row[data-id="p-77"]', (r) => `${r.querySelector("[data-action]").dataset.action}/${r.innerText.replace(/\s+/g, " ").trim()}`), "sel-project/p-77 需求");
  await t.probe("leftTab = '项目'; renderLeft()");
  assert.match(await text(t, "#leftBody"), /我的项目\s*2/);
  assert.equal(await count(t, "#leftBody .proj-row.active"), 1);
  assert.match(await text(t, "#leftBody .proj-row.active"), /当前/);
  await shots(t, "left-projects");

  await t.probe("leftTab = '文件'; sess.files = [{ name: 'logo.png', size: '12.0 KB', kind: 'image/png', path: '/tmp/logo.png', imported: true }]; sess.generatedFiles = ['App/App.swift', { name: 'App.ipa', size: 1536 }, { path: 'README.md' }]; renderLeft()");
  assert.match(await text(t, "#leftBody"), /项目文件\s*4/);
  assert.match(await text(t, "#leftBody"), /12\.0 KB · 已导入/);
  assert.match(await text(t, "#leftBody"), /App\.ipa\s*1\.5 KB/);
  assert.match(await text(t, "#leftBody"), /README\.md\s*已生成/);
  await shots(t, "left-files");
  await t.probe("sess.files = []; sess.generatedFiles = []; renderLeft()");
  assert.match(await text(t, "#leftBody"), /客户端还没有收到项目文件/);
  assert.equal(await count(t, '#leftBody [data-action="open-file-picker"]'), 1);

  await t.probe("leftTab = '任务'; sess.cloudJob = { state: 'WAITING_USER', wait_reason: 'GitHub 令牌' }; sess.realBuild = { state: 'building' }; sess.appstore = { state: 'PREFLIGHT_BLOCKED' }; sess.agentEvents = [{ type: 'question.asked', seq: 1 }, { type: 'question.answered', seq: 2 }, { type: 'x.y', seq: 3 }, { type: 'agent.message', seq: 4 }, { type: 'material.validated', seq: 5 }]; renderLeft()");
  const rows = await t.page.$$eval("#leftBody .task-row", (els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
  assert.deepEqual(rows, [
    "↻ 等你补充资料 等待你补充：GitHub 令牌",
    "↻ 正在构建 真实签名构建 · 产物状态以服务端为准",
    "◎ 还差 Apple 资料 App Store / TestFlight 交付",
    "· 资料已验证 来自当前任务的真实事件",
    "· 收到你的补充说明 来自当前任务的真实事件",
    "· 任务事件 来自当前任务的真实事件",
    "· 已提交回答 来自当前任务的真实事件",
  ]);
  assert.match(await text(t, "#leftBody .list-head"), /当前任务\s*7/);
  await shots(t, "left-tasks");
  await t.close();
});

test("right column: each stage's panel", async () => {
  const rec = conversation({ stage: "需求", plan: null, projectId: null });
  const t = await openPage({ storage: seed([rec]) });
  await servePictures(t);
  assert.match(await text(t, "#rightBody"), /先在对话里说说你的产品想法/);
  await shots(t, "right-requirement-empty");

  await t.probe(`sess.plan = ${JSON.stringify(conversation().plan)}; sess.projectId = 'p-1'; renderRight()`);
  assert.match(await text(t, "#rightBody"), /要做什么\s*记账本：记录每天支出，按分类查看/);
  assert.equal(await count(t, "#rightPlanSteps"), 1);
  await shots(t, "right-requirement-plan");
  for (const [tab, want] of [["结构", /主要功能\s*记一笔\s*分类统计/], ["页面", /账单列表\s*· 按天与分类查看/]]) {
    await t.probe(`rpTab = '${tab}'; renderRight()`);
    assert.match(await text(t, "#rightBody"), want);
    await shots(t, "right-requirement-" + (tab === "结构" ? "features" : "pages"));
  }

  await t.probe(`sess.render = ${JSON.stringify(RENDER)}; sess.renderState = 'done'; sess.stage = '测试'; renderRight(); renderHeader()`);
  assert.equal(await count(t, ".design-mini .mini-thumb"), 2);
  assert.match(await text(t, ".design-mini"), /页面设计 · 2 页/);
  assert.equal(await count(t, '[data-action="to-delivery"]'), 1);
  const track = await t.page.$$eval(".track-step", (els) => els.map((e) => `${e.className.replace("track-step", "").trim()}:${e.querySelector("b").innerText}`));
  // A design was made but no page revised: the revision stage was passed without being done.
  assert.deepEqual(track, ["done:✓", "done:✓", "skipped:–", "done:✓", "current:5", ":6"]);

  await t.probe("sess.stage = '交付'; renderRight()");
  for (const id of ["rightBuilds", "rightArtifacts", "rightRealBuild", "rightInstall", "rightStreamProgress", "rightStreamLogs", "rightFiles"]) assert.equal(await count(t, "#" + id), 1, id);
  await t.probe("sess.viewDesign = true; renderRight()");
  assert.match(await text(t, ".rp-toolbar"), /设计预览\s*返回当前阶段/);
  await shots(t, "right-design-over-delivery");
  await t.probe("sess.stage = '完成'; sess.viewDesign = false; renderRight()");
  assert.equal(await text(t, "#rightBody"), "未知阶段");
  await t.close();
});

// The stage bar marks a stage before the current one done only when it
// happened: a project can reach development without a design or a revision.
test("the stage bar marks only the stages that happened", async () => {
  const revised = { ...RENDER, revision_history: [{ page_id: "list", version: 2, feedback: "绿色" }] };
  const older = { ...RENDER, pages: RENDER.pages.map((p, i) => ({ ...p, version: i + 1 })) }; // revised before the history was kept
  const cases = [
    ["开发", null, ["done:✓", "skipped:–", "skipped:–", "current:4", ":5", ":6"]],
    ["交付", null, ["done:✓", "skipped:–", "skipped:–", "done:✓", "done:✓", "current:6"]],
    ["开发", RENDER, ["done:✓", "done:✓", "skipped:–", "current:4", ":5", ":6"]],
    ["开发", { ...RENDER, render_id: "" }, ["done:✓", "skipped:–", "skipped:–", "current:4", ":5", ":6"]],
    ["交付", revised, ["done:✓", "done:✓", "done:✓", "done:✓", "done:✓", "current:6"]],
    ["测试", older, ["done:✓", "done:✓", "done:✓", "done:✓", "current:5", ":6"]],
    ["修改", RENDER, ["done:✓", "done:✓", "current:3", ":4", ":5", ":6"]],
    ["设计", null, ["done:✓", "current:2", ":3", ":4", ":5", ":6"]],
  ];
  const t = await openPage({ storage: seed([conversation({ stage: "需求" })]) });
  await quiet(t);
  const track = () => t.page.$$eval(".track-step", (els) => els.map((e) => `${e.className.replace("track-step", "").trim()}:${e.querySelector("b").innerText}`));
  for (const [stage, render, want] of cases) {
    await t.probe(`sess.stage = ${JSON.stringify(stage)}; sess.render = ${JSON.stringify(render)}; renderHeader()`);
    assert.deepEqual(await track(), want, stage + " with " + (render ? JSON.stringify(render.revision_history) : "no design"));
  }
  // What a screen reader hears of a stage that was passed without being done.
  await t.probe(`sess.stage = "开发"; sess.render = null; renderHeader()`);
  assert.equal(await t.page.$eval(".track-step.skipped .sr-only", (e) => e.textContent), "（没有经过这一步）");
  await screenshot(t.page, "stage-bar-skipped-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "stage-bar-skipped-light");
  await t.close();
});
