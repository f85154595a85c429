// Pure parts of the panels: the design requirement, the gate texts, the
// agent panel's choices of card, input and wording.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "../lib/vm_page.mjs";

const page = loadPage();
const fn = (name) => page.get(name);

test("the design requirement: the plan when it names pages, else the template", () => {
  const plan = { product_positioning: "记账", page_structure: [{ page_id: "a", page_name: "A", purpose: "p", extra: 1 }] };
  assert.equal(fn("buildRequirement")({ plan }), plan);
  assert.deepEqual(page.plain(fn("buildPages")(plan)), [{ page_id: "a", page_name: "A", purpose: "p" }]);

  const cases = [
    [{ product: "", language: "", storage: "" }, "应用", "TypeScript/Web", "本地数据"],
    [{ product: "喝水", language: "swift", storage: "cloud", plan: { page_structure: [] } }, "喝水", "SwiftUI", "云端同步数据"],
    [{ product: "记账", language: "kt", storage: "local" }, "记账", "Kotlin", "本地数据"],
  ];
  for (const [rec, name, tech, data] of cases) {
    const r = page.plain(fn("buildRequirement")(rec));
    assert.deepEqual([r.product_positioning, r.tech_stack_suggestion, r.data_needs], [name, tech, data]);
    assert.deepEqual(r.page_structure.map((p) => p.page_id), ["home", "list", "detail", "mine"]);
    assert.deepEqual(r.feature_list, ["创建/编辑", "列表/详情", "收藏/分享", "搜索筛选", "账号体系"]);
    assert.deepEqual(r.style_keywords, ["简约", "卡片式"]);
  }
});

test("confirm gate texts", () => {
  const cases = [
    [400, {}, "这个操作当前无效，换个操作试试。"],
    [403, { error: "not confirmed" }, "方案还没确认，先点「就这样，开工」。（not confirmed）"],
    [409, { message: "running", error: "x" }, "已经开工了，这一步先不能动。（running）"],
    [500, null, "出了点问题，请稍后再试"],
  ];
  for (const [status, body, want] of cases) assert.equal(fn("confirmGateHuman")(status, body), want);
});

test("credential keys and their store names", () => {
  const cases = [
    ["github.token", true, "github_token"],
    ["payment.credentials", true, "payment_credentials"],
    ["apple.appstore", true, "apple_appstore"],
    ["vendor.app.appstore", true, "vendor_app_appstore"],
    ["github.repo", false, "github_repo"],
    ["brand.logo", false, "brand_logo"],
    [undefined, false, ""],
  ];
  for (const [key, cred, name] of cases) {
    assert.equal(fn("isCredentialKey")(key), cred, String(key));
    assert.equal(fn("credentialVaultName")(key), name, String(key));
  }
});

test("material and event words", () => {
  assert.equal(fn("agentMaterialCategory")("login.account"), "登录测试账号");
  assert.equal(fn("agentMaterialCategory")("constructor"), "资料");
  const states = [["verified", "已验证"], ["RECEIVED", "已收到（待业务验证）"], ["NEEDS_USER_ACTION", "待你提供"], ["PLACEHOLDER", "待生成"], ["invalid", "需要重填"], ["EXPIRED", "已过期"], ["DERIVED", "待确认"], [null, "待确认"]];
  for (const [s, want] of states) assert.equal(fn("agentMaterialHuman")(s), want, String(s));
  assert.equal(fn("agentEventName")("question.answered"), "收到你的回答");
  // Other spellings of the same events, and never a raw code.
  for (const [type, want] of [["question_opened", "等你补充资料"], ["tool_started", "AI 开始调用工具"], ["TOOL_CALL_FINISHED", "工具执行完成"], ["x.y", "任务事件"], ["", "任务事件"]])
    assert.equal(fn("agentEventName")(type), want, type);
});

const html = (agent, events) => fn("agentPanelHtml")(agent, events);
const n = (s, re) => (s.match(re) || []).length;

test("agent panel: cards, inputs and the lines between them", () => {
  // Without a run only the muted line, even with questions.
  assert.equal(html({ open_questions: [{ question_id: "q" }] }), '<div class="muted">（还没有需要你处理的资料）</div>');
  assert.equal(html(null), '<div class="muted">（还没有需要你处理的资料）</div>');

  // A payment credential question gets a password input and its store name.
  const cred = html({ run: { status: "RUNNING" }, open_questions: [{ question_id: "q1", material_key: "payment.credentials" }], materials: [{ material_id: "m9", material_key: "payment.credentials" }] });
  assert.match(cred, /type="password" class="agent-input" data-secret autocomplete="new-password"/);
  assert.match(cred, /data-action="agent-credential" data-qid="q1" data-mid="m9" data-key="payment_credentials">存入安全资料/);
  assert.match(cred, /需要你提供 · 支付凭据/);
  assert.match(cred, /请补充资料/);

  // Two questions, three visible materials: two cards, no material cards, the note.
  const mats = ["REQUIRED_NOW", "REQUIRED_LATER", "AI_GENERATABLE"].map((c, i) => ({ material_id: "m" + i, material_key: "brand.logo", category: c, status: "NEEDS_USER_ACTION" }));
  const two = html({ run: {}, job: { state: "WAITING_USER" }, open_questions: [{ question_id: "a", material_key: "github.repo" }, { question_id: "b", material_key: "x" }], materials: mats });
  assert.equal(n(two, /class="agent-card"/g), 2);
  assert.equal(n(two, /<textarea/g), 2);
  assert.equal(n(two, /data-material-file/g), 0);
  assert.match(two, /现在只需要处理上面的问题，其他资料会在后续步骤再向你要。/);
  assert.match(two, /取消任务.*刷新状态/s);

  // No question, a logo needed now: a file card; a DERIVED material only in the strip.
  const logo = html({ run: { status: "RUNNING" }, materials: [
    { material_id: "m1", material_key: "brand.logo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
    { material_id: "m2", material_key: "data.sample", category: "required_now", status: "DERIVED" },
  ] });
  assert.match(logo, /资料 · 品牌图/);
  assert.match(logo, /待你提供/);
  assert.equal(n(logo, /data-action="agent-material-upload" data-mid="m1"/g), 1);
  assert.equal(n(logo, /class="agent-card"/g), 1);
  assert.match(logo, /样例数据 · 待确认/);

  // Controls: a pause already asked for replaces the pause button.
  const paused = html({ run: { status: "RUNNING" }, pause_requested: true });
  assert.match(paused, /暂停请求已提交，当前步骤结束后生效。/);
  assert.doesNotMatch(paused, /agent-pause/);
  assert.match(html({ run: { status: "leased" } }), /data-action="agent-pause"/);
  assert.doesNotMatch(html({ run: { status: "CANCELLED" } }), /agent-pause/);
  assert.match(html({ run: { status: "CANCELLED" } }), /这个任务已取消，不会再继续执行。/);
  assert.match(html({ run: {}, job: { state: "WAITING_USER" } }), /云端在等你补充资料，刷新后显示具体问题。/);
  assert.match(html({ run: { status: "QUEUED" } }), /Agent 正在按云端状态推进。/);

  // The last three events, oldest first.
  const ev = html({ run: { status: "DONE" } }, [1, 2, 3, 4].map((i) => ({ type: i === 4 ? "weird.type" : "question.asked", seq: i })));
  assert.match(ev, /最近事件：等你补充资料 · 等你补充资料 · 任务事件</);
});
