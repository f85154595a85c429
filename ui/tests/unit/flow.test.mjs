// The conversation flow's pure pieces: the plan as requirement text, the
// intake requirement, taking a plan over, the chat history, quick chips, and
// the delivery panel's size and link helpers.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "../lib/vm_page.mjs";

const page = loadPage({ elements: ["toast"] });
const fn = (name) => page.get(name);

test("planRequirementText keeps the order and leaves out empty fields", () => {
  assert.equal(fn("planRequirementText")({ feature_list: ["记账", "统计"] }), "主要功能：记账、统计");
  const full = {
    product_positioning: "记账本",
    feature_list: ["记账", "统计"],
    page_structure: [{ page_id: "home", page_name: "首页" }, { page_id: "stats" }, { purpose: "x" }],
    main_interactions: ["点加号记一笔"],
    data_needs: "本地",
    tech_stack_suggestion: "SwiftUI",
    style_keywords: ["简洁", "暖色"],
  };
  assert.equal(
    fn("planRequirementText")(full),
    "产品定位：记账本\n主要功能：记账、统计\n页面：首页、stats\n主要交互：点加号记一笔\n数据：本地\n技术：SwiftUI\n风格：简洁、暖色"
  );
  assert.equal(fn("planRequirementText")({ feature_list: [], data_needs: "" }), "");
  assert.equal(fn("planRequirementText")(null), "");
});

test("requirementForIntake: plan, else requirement, plus a new sentence once", () => {
  const f = fn("requirementForIntake");
  const plan = { product_positioning: "记账本", feature_list: ["记账"] };
  assert.equal(f("开始吧", { plan }), "产品定位：记账本\n主要功能：记账\n开始吧");
  assert.equal(f("开始吧", {}), "开始吧");
  assert.equal(f("开始吧", { requirement: "做个记账本" }), "做个记账本\n开始吧");
  assert.equal(f("记账", { requirement: "做个记账本" }), "做个记账本", "already contained");
  assert.equal(f("", { requirement: "做个记账本" }), "做个记账本");
});

test("applyRequirement reads platform, language and storage from the plan", () => {
  const cases = [
    ["SwiftUI", "iOS", "swift"],
    ["Jetpack KOTLIN", "安卓", "kt"],
    ["安卓原生", "安卓", "kt"],
    ["React + Node", "网页", "typescript"],
    ["微信小程序", "网页", "typescript"],
    ["Flutter", "old", "old"],
    [undefined, "old", "old"],
  ];
  for (const [stack, platform, language] of cases) {
    const rec = { id: "r", product: "", requirement: "旧需求", platform: "old", language: "old" };
    fn("applyRequirement")({ tech_stack_suggestion: stack, data_needs: "需要云同步" }, rec);
    assert.equal(rec.platform, platform, String(stack));
    assert.equal(rec.language, language, String(stack));
    assert.equal(rec.storage, "cloud");
    assert.equal(rec.product, "应用");
    assert.equal(rec.title, "应用");
    assert.ok(rec.hasPlan && rec.asked);
  }
  const rec = { id: "r", product: "旧名" };
  fn("applyRequirement")({ product_positioning: "喝水记录", data_needs: "只存本机" }, rec);
  assert.equal(rec.product, "喝水记录");
  assert.equal(rec.requirement, "产品定位：喝水记录\n数据：只存本机");
  assert.equal(rec.storage, "local");
});

test("historyForChat sends the 20 entries before the current message", () => {
  const log = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", text: "m" + i }));
  page.set("sess", { id: "s", chatLog: log });
  const h = page.plain(fn("historyForChat")());
  assert.equal(h.length, 20);
  assert.equal(h[0].text, "m9");
  assert.equal(h[19].text, "m28");
});

test("quick chips and plan card escape what the cloud sent", () => {
  assert.equal(fn("quickChipsHtml")([]), "");
  const chips = fn("quickChipsHtml")(['<b>"x"</b>']);
  assert.ok(chips.includes('data-q="&lt;b&gt;&quot;x&quot;&lt;/b&gt;"'));
  assert.ok(!chips.includes("<b>"));
  const card = fn("planCardHtml")({ product: "p", plan: { product_positioning: "<img src=x>", feature_list: ["<i>"] } });
  assert.ok(card.includes("&lt;img src=x&gt;") && card.includes("&lt;i&gt;"));
  assert.ok(card.includes("待定") && card.includes('data-action="confirm-go"') && card.includes('data-action="confirm-req"'));
  assert.ok(!card.includes("页面</div>"), "no page row without pages");
});

test("links from cloud replies only for http(s) addresses; sizes in whole KB", () => {
  const link = fn("safeLinkHtml");
  assert.ok(link("https://x.test/i?a=1&b=2").startsWith('<a href="https://x.test/i?a=1&amp;b=2"'));
  assert.ok(link("HTTP://x.test/").startsWith("<a "));
  for (const bad of ["javascript:alert(1)", "data:text/html,x", " //x.test", "itms-services://?x", "https://a b", null])
    assert.ok(!link(bad).includes("<a "), String(bad));
  assert.equal(fn("sizeKb")(5242880), 5120);
  assert.equal(fn("sizeKb")(1536), 2);
  assert.equal(fn("sizeKb")(undefined), 0);
});

test("a turn without a reply says why: the cloud's cause in the page's words, 没连上 only when nothing answered", () => {
  const fail = (f, signIn = true) => {
    const r = fn("turnFailHtml")(f, signIn);
    return { text: r.html.replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim(), html: r.html, logged: r.logged };
  };
  const rec = (status, body) => ({ ok: false, status, body });
  const cases = [
    // [failure, words shown, an action offered, logged for the cloud]
    [rec(402, { message: "余额不足，请充值后继续" }), "这条消息没有发出去：余额不足，请充值后继续 充值后再发一次。 去充值", "open-topup", null],
    [rec(402, {}), "这条消息没有发出去：余额不足 充值后再发一次。 去充值", "open-topup", null],
    [rec(401, { message: "登录已过期" }), "这条消息没有发出去：登录已过期 重新登录后再发一次。 重新登录", "sign-in-again", null],
    [rec(429, { error: "too many requests" }), "这条消息没有发出去：too many requests 请等一会儿再发。", null, null],
    [rec(503, "<html>busy</html>"), "这条消息没有发出去：服务暂时不可用（503）", null, null],
    [rec(418, "teapot"), "这条消息没有发出去：teapot（418）", null, null],
    [{ ok: true, status: 200, body: { reply: "" } }, "云端这次没有给出回复。 可以再发一次。", null, null],
    [{ error: "连接云端失败 127.0.0.1:443: timed out after 30s" }, "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次；我不会把网络问题当成你的需求来追问。 原因：连接云端失败 127.0.0.1:443: timed out after 30s", null, "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次。"],
    [{ error: "读响应失败: the body ended after 3 of the 9 bytes its Content-Length states" }, /^刚才没连上产品服务.*原因：读响应失败/, null, "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次。"],
    [{ error: "Error: job_id 非法" }, "这条消息没有发出去：job_id 非法", null, null],
    [{ error: "浏览器预览不连接后端，请打开桌面客户端后操作" }, "这条消息没有发出去：浏览器预览不连接后端，请打开桌面客户端后操作", null, null],
  ];
  for (const [f, words, action, logged] of cases) {
    const r = fail(f);
    if (words instanceof RegExp) assert.match(r.text, words);
    else assert.equal(r.text, words, JSON.stringify(f));
    assert.equal(/data-action="([^"]+)"/.exec(r.html)?.[1] ?? null, action, JSON.stringify(f));
    assert.equal(r.logged, logged, JSON.stringify(f));
  }
  assert.ok(!fail(rec(401, {}), false).html.includes("sign-in-again"), "no gate to go back to without account features");
  assert.ok(fail(rec(402, { message: "<img src=x>" })).html.includes("&lt;img src=x&gt;"), "the cloud's words are escaped");
});

test("refusals read: the status mark of the account commands, no sign-in, nothing answered", () => {
  const cases = [
    // [rejection, shown text, status, nothing answered]
    ["邮箱或密码不对（HTTP 401）", "邮箱或密码不对", 401, false],
    ["Error: 请求太频繁（HTTP 429）", "请求太频繁", 429, false],
    ["账号服务暂时不可用（500）", "账号服务暂时不可用（500）", 0, false],
    ["请先登录", "请先登录", 401, false],
    ["连接云端失败 cloud.kestro.app:443: timed out after 30s", "连接云端失败 cloud.kestro.app:443: timed out after 30s", 0, true],
    ["TLS 连接失败 cloud: certificate verify failed", "TLS 连接失败 cloud: certificate verify failed", 0, true],
    [new Error("浏览器预览不连接后端，请打开桌面客户端后操作"), "浏览器预览不连接后端，请打开桌面客户端后操作", 0, false],
    [undefined, "", 0, false],
  ];
  for (const [e, text, status, none] of cases) {
    assert.equal(fn("errText")(e), text, String(e));
    assert.equal(fn("errStatus")(e), status, String(e));
    assert.equal(fn("noAnswer")(e), none, String(e));
  }
});

// Where a typed message goes: a page of a drawn design redraws only while it
// is picked and the conversation is still deciding; everything else goes to
// the conversation (null).
test("revisionTarget: a typed message revises the picked page only while revising is open", () => {
  const target = fn("revisionTarget");
  const render = {
    render_id: "r-1",
    pages: [
      { page_id: "home", page_name: "首页" },
      { page_id: "list", page_name: "列表页" },
    ],
  };
  const rec = (over) => ({ id: "s-1", stage: "设计", render, renderState: "done", selectedPage: "list", ...over });
  const building = (state) => ({ confirm: { state: "building", history: [] }, cloudJob: { state } });
  const cases = [
    ["picked in 设计", rec({ revisePage: "list" }), "list"],
    ["shown but not picked", rec({}), null],
    ["picked once, the page gone from a new design", rec({ revisePage: "stats" }), null],
    ["picked, the plan being built", rec({ revisePage: "list", ...building("RUNNING") }), null],
    ["picked, the build ended without a result (may start again)", rec({ revisePage: "list", ...building("FAILED") }), "list"],
    ["picked, the plan confirmed but not started", rec({ revisePage: "list", confirm: { state: "confirmed" } }), "list"],
    ["the stage 修改 revises the page on show", rec({ stage: "修改" }), "list"],
    ["the stage 修改 with nothing shown takes the first", rec({ stage: "修改", selectedPage: null }), "home"],
    ["picked, back to the requirement", rec({ stage: "需求", revisePage: "list" }), null],
    ["picked, under development", rec({ stage: "开发", revisePage: "list" }), null],
    ["picked, no design drawn", rec({ revisePage: "list", render: { pages: render.pages } }), null],
  ];
  for (const [name, r, want] of cases) {
    const got = target(r);
    assert.equal(got ? got.page_id : null, want, name);
    assert.equal(r.confirm === undefined || typeof r.confirm === "object", true, name + ": nothing written into the record");
  }
  // A design being drawn anew takes no pick of the old one.
  const drawing = rec({ revisePage: "list", renderState: "rendering" });
  fn("rendersInFlight").add(drawing.id);
  assert.equal(target(drawing), null, "a render in flight");
  fn("rendersInFlight").delete(drawing.id);
  // Reading the target never writes a confirm record into the conversation.
  const bare = rec({ revisePage: "list" });
  target(bare);
  assert.equal("confirm" in bare, false);
});
