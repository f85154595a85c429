// axe-core across the page's states at the three widths users run it at
// (900, 1200 and 1920 px), in both themes: no finding of any impact. Each
// state is drawn from a record in a page that stays open (the status timer
// is stopped, so only the state drawn is on screen) and looked at in a
// window of each width.
//
// The markup of the two themes is the same; only colours differ. So the
// dark theme gets every rule and the light theme the colour contrast, which
// halves the time without leaving a rule untested in a theme it can fail in.
// Pictures of each state in both themes are kept at 1200 px (and of the
// folded column at 900 px) for a human look.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { axeFindings } from "../lib/axe.mjs";
import { PLAN, IMG, servePictures, conversation, renderReply, until } from "../lib/panels.mjs";
import { idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const WIDTHS = [900, 1200, 1920];
const HEIGHT = 800;

const EVENTS = [
  { step: 1, event: "tool", tool: "requirement.analyze", ok: true },
  { step: 2, event: "tool", tool: "executor.scaffold_project", ok: true },
  ...Array.from({ length: 6 }, () => ({ step: 3, event: "tool", tool: "executor.create_file", ok: true })),
  { step: 4, event: "tool_error", tool: "executor.run_command", error: "swiftc: error: cannot find 'Entry' in scope" },
  { step: 0, event: "llm_error" },
  ...Array.from({ length: 8 }, (_, i) => ({ step: 5 + i, event: "tool", tool: i % 2 ? "executor.read_file" : "executor.list_dir", ok: true })),
];
const FILES = ["App/App.swift", "App/Views/HomeView.swift", "App/Views/ListView.swift", "App/Models/Entry.swift"];
const RENDER = {
  ...renderReply().body,
  revision_history: [{ page_id: "home", version: 2, feedback: "按钮改成绿色", before_image_url: IMG + "home-v1.svg", after_image_url: IMG + "home-v2.svg" }],
};
const AGENT = {
  run: { status: "WAITING_USER" },
  job: { state: "WAITING_USER" },
  open_questions: [{ question_id: "q-1", material_key: "github.repo", what: "你的源码仓库地址是？", why: "发布源码需要一个仓库" }],
  materials: [
    { material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
    { material_id: "m-2", material_key: "brand.logo", category: "AI_GENERATABLE", status: "PLACEHOLDER" },
  ],
};
const running = { job_id: "j-1", state: "RUNNING", result: { events: EVENTS, snapshot: { files: FILES } } };
const mockDone = { job_id: "j-2", state: "DONE", build_id: "mock-17", result: { events: EVENTS, snapshot: { files: FILES } } };
const cancelled = { job_id: "j-1", state: "CANCELLED", result: { events: EVENTS, snapshot: { files: FILES }, steps_planned: 16 } };

// The local executor's runtime status: a finished result kept on this
// machine while no executor runs, and a result the cloud refused whose
// failure waits to be reported.
const REFUSAL = { task_id: "t-2", tool: "create_file", status: 413, code: "result_too_large", message: "result body exceeds 1 MiB", at_ms: 1767593001000 };
const WAITING_EXECUTOR = {
  executor_status: "RECOVERING", executor_error: "连不上任务路由，没能登记本地执行器",
  executor_error_detail: "register executor exec-desktop-1-p1 failed: io error: connect 127.0.0.1:40112: Connection refused", executor_project_id: "p-1",
  executor_waiting_result: { task_id: "t-1", tool: "run_command", since_ms: 1767592990000, attempts: 4, last_error: "io error: connect 127.0.0.1:7001: Connection refused", cause: "连不上云端的任务服务", next_try_ms: null, host: false },
};
const REFUSED_EXECUTOR = {
  executor_status: "RUNNING", executor_project_id: "p-1", executor_claimed: 3, executor_finished: 3,
  executor_refused_result: { ...REFUSAL, settled: "waiting" },
  executor_waiting_result: { task_id: "t-2", tool: "create_file", since_ms: 1767592990000, attempts: 2, last_error: "HTTP 503: result store unavailable", cause: "云端暂时收不下结果（服务不可用）", next_try_ms: 1767593061000, host: true, refused: { ...REFUSAL, settled: "waiting" } },
};

// The workbench's states: a record drawn as the current conversation, and
// what else the page shows (a tab, the image view, the folded column).
const WORKBENCH = [
  ["empty", { stage: "需求", plan: null, projectId: null, product: "", title: "新对话", messages: null }],
  ["long-conversation", { stage: "需求", plan: null, projectId: null }, "drawLong()"],
  ["requirement-plan", { stage: "需求", projectId: "p-1", cloudJob: running }],
  ["design-none", { stage: "设计", renderError: "设计服务暂时没有连上，稍后可以重试。" }],
  ["design", { stage: "设计", render: RENDER, renderState: "done", selectedPage: "list" }],
  ["design-picked", { stage: "设计", render: RENDER, renderState: "done", selectedPage: "list", revisePage: "list" }],
  ["revise", { stage: "修改", render: RENDER, renderState: "done", selectedPage: "home" }],
  ["development-none", { stage: "开发", projectId: "p-1" }],
  ["development", { stage: "开发", jobId: "j-1", cloudJob: running, agent: AGENT, agentEvents: [{ seq: 1, type: "tool_started" }, { seq: 2, type: "question_opened" }], render: RENDER, renderState: "done" }],
  ["development-failing", { stage: "开发", jobId: "j-1", cloudJob: running }, `lastViewId = sess.id, lastView = null, window.__cloudStatusError = "连接云端失败 cloud.kestro.app:443: timed out after 30s", renderRight()`],
  ["development-project-unknown", { stage: "开发", projectId: "p-1", jobId: "j-1", cloudJob: running, projectUnknown: { said: "项目不存在" } }, `window.__executor = { executor_status: "ONLINE", executor_project_id: "p-77" }, renderAll()`],
  ["development-result-waiting", { stage: "开发", projectId: "p-1", jobId: "j-1", cloudJob: running }, `window.__executor = ${JSON.stringify(WAITING_EXECUTOR)}, renderAll()`],
  ["development-result-refused", { stage: "开发", projectId: "p-1", jobId: "j-1", cloudJob: running }, `window.__executor = ${JSON.stringify(REFUSED_EXECUTOR)}, renderAll()`],
  ["development-gone-plan-card", { stage: "开发", projectId: "p-1", jobId: "j-1", cloudJob: running, confirm: { state: "building", history: [] }, projectUnknown: { said: "项目不存在" } }, `sess.messages.push({ role: "assistant", html: planCardHtml() }), renderAll()`],
  ["development-cancelled", { stage: "开发", projectId: "p-1", jobId: "j-1", cloudJob: cancelled }, `lastViewId = sess.id, lastView = cloudViewFromStatus(sess.cloudJob), renderAll()`],
  ["test", { stage: "测试", jobId: "j-1", cloudJob: running, render: RENDER, renderState: "done" }],
  ["delivery-none", { stage: "交付", jobId: null }],
  ["delivery", { stage: "交付", jobId: "j-2", cloudJob: mockDone, _autoRbTried: true, realBuild: { state: "finished", ok: true, size: 5242880 }, appstore: { state: "testflight_uploaded", processing_state: "PROCESSING" } }],
  ["delivery-building", { stage: "交付", jobId: "j-2", cloudJob: mockDone, _autoRbTried: true, realBuild: { state: "building" } }],
  ["delivery-build-failed", { stage: "交付", jobId: "j-2", cloudJob: mockDone, _autoRbTried: true, realBuild: { state: "failed", ok: false, message: "Codemagic: 签名证书已过期" } }],
  ["delivery-project-unknown", { stage: "交付", projectId: "p-1", jobId: "j-2", cloudJob: mockDone, _autoRbTried: true, realBuild: { state: "finished", ok: true, size: 5242880 }, projectUnknown: { said: "项目不存在" } }],
  ["delivery-standin", { stage: "交付", jobId: "j-2", cloudJob: mockDone, _autoRbTried: true, realBuild: { state: "finished", ok: true, size: 2048 } }, `window.__KESTRO_STANDIN__ = true, renderAll()`],
  ["delivery-auto-build-retrying", { stage: "交付", jobId: "j-2", cloudJob: mockDone, autoRbTry: { job: "j-2", tries: 1, error: "连接云端失败 127.0.0.1:40111: Connection refused" } }, `window.__KESTRO_STANDIN__ = true, renderAll()`],
  ["delivery-file-missing", { stage: "交付", jobId: "j-2", cloudJob: mockDone, autoRbJob: "j-2", realBuild: { state: "missing" } }, `window.__KESTRO_STANDIN__ = true, renderAll()`],
  ["left-files", { stage: "开发", files: [{ name: "logo.png", size: "12.0 KB", imported: true }], generatedFiles: FILES }, `leftTab = "文件", renderLeft()`],
  ["left-tasks", { stage: "开发", jobId: "j-1", cloudJob: running, agentEvents: [{ seq: 1, type: "question.asked" }], realBuild: { state: "building" } }, `leftTab = "任务", renderLeft()`],
  ["image-view", { stage: "设计", render: RENDER, renderState: "done" }, `openImageLightbox("${IMG}home-v1.svg")`],
  ["folded", { stage: "需求", projectId: null }, `setCollapsed(true), sess.stage = "设计", renderRight()`],
];

// Undoes what a state left beyond its record. The right column is open in
// every state but the folded one.
const RESET = `(() => {
  for (const l of document.querySelectorAll(".img-lightbox")) l.remove();
  leftTab = "历史对话"; rpTab = "方案"; setCollapsed(false);
  lastView = null; lastViewId = null; window.__cloudStatusError = null; window.__executor = null;
  delete window.__KESTRO_STANDIN__;
  window.__agentStatus = { audit_entries: 12, claimed_tasks: 1 };
})()`;

// A long conversation: replies with wide code, quick answers, a plan card
// and a refused turn with its button.
const DRAW_LONG = `window.drawLong = () => {
  const code = "\`\`\`swift\\nstruct Entry: Identifiable { let id = UUID(); let amount: Decimal; let category: String; let note: String; let createdAt: Date = .now }\\n\`\`\`";
  const m = [];
  for (let i = 0; i < 16; i++) {
    m.push({ role: "user", html: esc("第 " + (i + 1) + " 个问题：记账本还要什么？") });
    m.push({ role: "assistant", html: mdToHtml("回答 **" + (i + 1) + "**：\\n- 记一笔\\n- 分类统计\\n" + code) + quickChipsHtml(["好", "再说说"]) });
  }
  m.push({ role: "assistant", html: planCardHtml() });
  m.push({ role: "user", html: esc("开工") });
  m.push({ role: "assistant", html: turnFailHtml({ ok: false, status: 402, body: { message: "余额不足" } }, true).html });
  sess.messages = m;
  renderChat();
}, 0`;

const ACCOUNT = {
  cloud_c1_ui_enabled: true,
  cloud_auth_status: { authenticated: true },
  cloud_auth_me: { user: { user_id: "u1", email: "ada@example.com", created_at: 1765699200 }, entitlement: { active: false } },
  cloud_wallet: { display: { available_credits: 12.5, total_credits: 30 } },
  cloud_list_skus: { skus: [{ sku_code: "vartelo_membership_88_cny_month", title: "岚序会员", kind: "membership", amount_fen: 8800 }, { sku_code: "tok_100", kind: "token", amount_fen: 10000 }] },
  cloud_pricing: { pricing: { tier_label: "平峰时段", discount_percent: 20 } },
  cloud_list_orders: { orders: [{ order_id: "ord_f1", sku_code: "vartelo_membership_88_cny_month", amount_fen: 8800, status: "fulfilled", created_at: 1765699200 }, { order_id: "ord_x", sku_code: "tok_100", amount_fen: 10000, status: "failed" }] },
  project_list: ["p-1", "p-2"],
  first_run: null,
};

// The state on show at each width: what axe finds (every rule in the dark
// theme, the contrast in the light one), and pictures where asked.
async function check(t, name, found, shots = []) {
  await until(t, "[...document.images].every((i) => i.complete)", "pictures");
  for (const width of WIDTHS) {
    await t.page.setViewportSize({ width, height: HEIGHT });
    for (const theme of ["dark", "light"]) {
      await t.probe(`document.body.classList.contains("light") === ${theme === "light"} || toggleTheme()`);
      if (shots.includes(width)) await screenshot(t.page, `state-${name}-${theme}-${width}`);
      const only = theme === "light" ? ["color-contrast"] : undefined;
      for (const f of await axeFindings(t.page, { only })) found.push(`${name} ${theme} ${width}: ${f}`);
    }
    await t.probe(`document.body.classList.contains("light") && toggleTheme()`);
  }
}

test(`axe finds nothing at ${WIDTHS.join(", ")} px, in both themes, in every state`, async () => {
  const found = [];

  // The sign-in gate, with its error and in registration mode.
  let t = await openPage({ width: 1200, height: HEIGHT, handlers: { cloud_c1_ui_enabled: true, cloud_auth_status: { authenticated: false } } });
  await t.probe(`el("authError").textContent = "邮箱或密码不对"`);
  await check(t, "gate-error", found, [1200]);
  await t.page.click("#authSwitch");
  await check(t, "gate-register", found);
  await t.close();

  // The workbench's states, one after the other in one page.
  t = await openPage({ width: 1200, height: HEIGHT, handlers: { project_list: ["p-1", "p-77"], first_run: null, agent_status: {} } });
  await servePictures(t);
  await idle(t);
  await t.probe("clearInterval(statusPollTimer), 0");
  await t.probe(DRAW_LONG);
  for (const [name, over, then] of WORKBENCH) {
    const rec = conversation({ id: "s-" + name, messages: [{ role: "user", html: "帮我做一个记账 App" }], ...over });
    if (over.messages === null) delete rec.messages;
    await t.probe(RESET);
    await t.probe(`sess = Object.assign(newSessionRecord(), ${JSON.stringify(rec)}), renderAll(), 0`);
    if (then) await t.probe(then);
    await check(t, name, found, name === "folded" ? [900, 1200] : [1200]);
  }
  await t.close();

  // The settings: the store, then its failures.
  t = await openPage({ width: 1200, height: HEIGHT, handlers: ACCOUNT });
  await t.probe("openSettings()");
  await until(t, `!el("tokenPacksCard").hidden && !!document.querySelector("#orderHistory .order-row")`, "store and orders");
  await check(t, "settings", found);
  await t.probe(`showCardError("ordersError", "订单暂时读不到：订单服务暂时不可用", false), showCardError("membershipError", "支付没有完成：支付渠道维护中，请在维护结束后再试", false), showCardError("accountError", "退出没有完成：请先登录", true), 0`);
  await t.page.$eval("#settingsBox", (b) => (b.scrollTop = b.scrollHeight));
  await check(t, "settings-errors", found, [1200]);
  await t.close();

  assert.deepEqual(found, []);
});
