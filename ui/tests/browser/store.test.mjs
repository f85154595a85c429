// Membership, top-ups, orders and the layout reset in the settings dialog,
// with the fake clock standing in for the payment wait.
import fs from "node:fs";
import path from "node:path";
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { sourceDir } from "../lib/sources.mjs";

after(closeBrowser);

const MEMBERSHIP = "vartelo_membership_88_cny_month";
const SKUS = [
  { sku_code: MEMBERSHIP, title: "岚序会员", kind: "membership", amount_fen: 8800 },
  { sku_code: "tok_100", title: "Token 100", kind: "token", amount_fen: 10000 },
  { sku_code: "tok_300", title: "Token 300", kind: "token", amount_fen: 30000 },
];
const me = (active) => ({ user: { user_id: "u1", email: "ada@example.com", created_at: 1765699200 }, entitlement: { active } });

// Resolves once the backend has seen `n` calls of `cmd` (real time, a few
// milliseconds at most: the page answers as soon as the fake clock lets it).
async function calls(t, cmd, n) {
  for (let i = 0; i < 400; i++) {
    if (t.backend.calls.filter((c) => c.cmd === cmd).length >= n) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`${cmd} was not called ${n} times`);
}

function store(extra = {}) {
  const s = {
    polls: 0,
    fulfilAt: 3,
    active: false,
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: { authenticated: true },
      cloud_auth_me: () => me(s.active),
      cloud_wallet: { display: { available_credits: 0, total_credits: 0 } },
      cloud_list_skus: { skus: SKUS },
      cloud_pricing: { pricing: { tier_label: "平峰时段", discount_percent: 20 } },
      cloud_list_orders: { orders: [] },
      cloud_create_order: ({ skuCode }) => ({ order_id: "ord_m1", sku_code: skuCode, pay_url: "https://pay.example/gateway.do?o=1" }),
      cloud_create_token_order: ({ amountFen }) => ({ order_id: "ord_t1", amount_fen: amountFen, pay_url: "https://pay.example/gateway.do?o=2" }),
      cloud_open_payment: null,
      cloud_membership_order_status: () => {
        s.polls++;
        if (s.polls === 2) throw "网络抖动"; // a failed poll is only skipped
        if (s.polls >= s.fulfilAt) {
          s.active = true;
          return { status: "fulfilled" };
        }
        return { status: "pending" };
      },
      project_list: [],
      first_run: null,
      ...extra,
    },
  };
  return s;
}

test("a membership purchase: fulfilled at the third poll, the button disabled meanwhile", async () => {
  const s = store();
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.waitForFunction(() => document.getElementById("buyMembershipBtn").textContent === "开通会员 ¥88.00/月");
  assert.equal(await t.page.textContent("#membershipPurchaseHint"), "¥88.00/月 · 开通后可继续新建任务");
  assert.equal(await t.page.textContent("#tokenPricingHint"), "当前平峰时段 · 模型用量 8 折（按实际调用时段结算）");

  await t.page.click("#buyMembershipBtn");
  await calls(t, "cloud_open_payment", 1);
  assert.deepEqual(t.backend.calls.find((c) => c.cmd === "cloud_create_order").args, { skuCode: MEMBERSHIP });
  assert.deepEqual(t.backend.calls.find((c) => c.cmd === "cloud_open_payment").args, { url: "https://pay.example/gateway.do?o=1" });
  await t.page.waitForFunction(() => document.getElementById("buyMembershipBtn").textContent === "等待支付结果…");
  await t.page.evaluate(() => document.getElementById("buyMembershipBtn").scrollIntoView());
  await screenshot(t.page, "membership-waiting-dark");
  for (let i = 1; i <= 2; i++) {
    await t.page.clock.runFor(3000);
    await calls(t, "cloud_membership_order_status", i);
    assert.equal(await t.page.isDisabled("#buyMembershipBtn"), true, `still waiting after poll ${i}`);
  }
  await t.page.clock.runFor(3000);
  await calls(t, "cloud_membership_order_status", 3);
  await t.page.waitForFunction(() => !document.getElementById("buyMembershipBtn").disabled);
  assert.equal(await t.page.textContent("#toast"), "会员已开通");
  // A member is offered the next month, not the membership just bought.
  await t.page.waitForFunction(() => document.getElementById("buyMembershipBtn").textContent === "续费会员 ¥88.00/月");
  await t.page.waitForFunction(() => document.getElementById("settingsPlan").textContent === "会员");
  assert.equal(await t.page.textContent("#accountState b"), "会员");
  await t.page.clock.runFor(30000);
  assert.equal(s.polls, 3, "no poll after fulfilment");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "membership-light");
  await t.close();
});

// The order exists once the service made it: it is listed at once, as
// 待支付, and follows what the service says of it until the list has it.
test("a new order shows at once as 待支付, before the service's list has it", async () => {
  const made = { order_id: "ord_m1", sku_code: MEMBERSHIP, amount_fen: 8800, status: "fulfilled", created_at: 1765699200 };
  const s = store({ cloud_list_orders: () => ({ orders: s.active ? [made] : [] }) });
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.waitForFunction(() => document.getElementById("orderHistory").textContent === "还没有订单");
  await t.page.click("#buyMembershipBtn");
  await calls(t, "cloud_open_payment", 1);
  await t.page.waitForFunction(() => document.getElementById("buyMembershipBtn").textContent === "等待支付结果…");
  const rows = () => t.page.$$eval("#orderHistory .order-row", (els) => els.map((e) => e.textContent));
  assert.match((await rows()).join("|"), /^岚序会员待支付 · ¥88\.00 · \d{4}\/\d{2}\/\d{2}$/, "listed before any poll");
  await t.page.evaluate(() => document.getElementById("orderHistory").scrollIntoView());
  await screenshot(t.page, "order-placed-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "order-placed-light");
  await t.probe("toggleTheme()");

  // The service's word on it shows as it comes; once its list has the
  // order, that is the row.
  t.backend.handlers.cloud_membership_order_status = () => ({ status: s.polls++ ? "fulfilled" : "paid" });
  await t.page.clock.runFor(3000);
  await calls(t, "cloud_membership_order_status", 1);
  await t.page.waitForFunction(() => document.getElementById("orderHistory").textContent.includes("已支付"));
  s.active = true;
  const listed = t.backend.calls.filter((c) => c.cmd === "cloud_list_orders").length;
  await t.page.clock.runFor(3000);
  await calls(t, "cloud_list_orders", listed + 1);
  await t.page.waitForFunction(() => document.getElementById("orderHistory").textContent.includes("已到账"));
  assert.deepEqual(await rows(), ["岚序会员已到账 · ¥88.00 · 2025/12/14申请退款"]);

  // A top-up of a custom amount: its amount as the service answered it.
  await t.page.waitForSelector("#tokenPacksCard:not([hidden]) #tokenBuyBtn");
  await t.page.click('[data-tier="custom"]');
  await t.page.fill("#tokenCustom", "12.34");
  await t.page.click("#tokenBuyBtn");
  await calls(t, "cloud_open_payment", 2);
  await t.page.waitForFunction(() => document.querySelectorAll("#orderHistory .order-row").length === 2);
  assert.match((await rows())[0], /^岚序订单待支付 · ¥12\.34 · /);
  await t.close();
});

test("a payment never confirmed ends after 40 polls", async () => {
  const s = store();
  s.fulfilAt = Infinity;
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.click("#buyMembershipBtn");
  await calls(t, "cloud_open_payment", 1);
  for (let i = 1; i <= 40; i++) {
    await t.page.clock.runFor(3000);
    await calls(t, "cloud_membership_order_status", i);
    if (i < 40) assert.equal(await t.page.isDisabled("#buyMembershipBtn"), true, `disabled during poll ${i}`);
  }
  await t.page.waitForFunction(() => !document.getElementById("buyMembershipBtn").disabled);
  assert.equal(await t.page.textContent("#toast"), "支付结果未确认，可稍后在设置里刷新");
  await t.page.clock.runFor(30000);
  assert.equal(s.polls, 40);
  await t.close();
});

test("an order without a payment address ends at once and frees the button", async () => {
  const s = store({ cloud_create_order: { order_id: "ord_x" } });
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.click("#buyMembershipBtn");
  // The failure stays in the membership card, whole, until closed.
  await t.page.waitForFunction(() => !document.getElementById("membershipError").hidden);
  assert.equal(await t.page.textContent("#membershipError .card-error-text"), "支付没有完成：支付地址未生成");
  await t.page.waitForFunction(() => !document.getElementById("buyMembershipBtn").disabled);
  assert.equal(t.backend.calls.some((c) => c.cmd === "cloud_open_payment"), false);
  await t.close();
});

test("top-up amounts: tiers, the custom range and a tier the service does not offer", async () => {
  const s = store();
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.waitForSelector("#tokenPacksCard:not([hidden]) #tokenBuyBtn");
  assert.equal(await t.page.textContent("#tokenAmountHint"), "到账 100 积分 · 支付后即时到账");
  await t.page.click('[data-tier="custom"]');
  assert.equal(await t.page.evaluate(() => document.activeElement.id), "tokenCustom");
  for (const [value, enabled, hint] of [
    ["0.5", false, "到账 0.50 积分 · 支付后即时到账"],
    ["1", true, "到账 1 积分 · 支付后即时到账"],
    ["1000000", true, "到账 1000000 积分 · 支付后即时到账"],
    ["1000001", false, "到账 1000001 积分 · 支付后即时到账"],
    ["", false, "请输入充值金额"],
  ]) {
    await t.page.fill("#tokenCustom", value);
    assert.equal(await t.page.isEnabled("#tokenBuyBtn"), enabled, value);
    assert.equal(await t.page.textContent("#tokenAmountHint"), hint, value);
  }
  // A custom amount is bought as such.
  await t.page.fill("#tokenCustom", "12.34");
  await t.page.click("#tokenBuyBtn");
  await calls(t, "cloud_create_token_order", 1);
  assert.deepEqual(t.backend.calls.find((c) => c.cmd === "cloud_create_token_order").args, { amountFen: 1234 });
  // A tier without its SKU creates no order.
  await t.page.click('[data-tier="500"]');
  await t.page.click("#tokenBuyBtn");
  assert.equal(await t.page.textContent("#toast"), "该充值档位暂不可用，请稍后再试");
  await t.page.click('[data-tier="300"]');
  await t.page.click("#tokenBuyBtn");
  await calls(t, "cloud_create_order", 1);
  assert.deepEqual(t.backend.calls.find((c) => c.cmd === "cloud_create_order").args, { skuCode: "tok_300" });
  await t.close();
});

test("orders: at most 30 rows, refunds only for paid ones and only after a confirmation", async () => {
  const orders = [
    { order_id: "ord_f1", sku_code: MEMBERSHIP, amount_fen: 8800, status: "fulfilled", created_at: 1765699200 },
    { order_id: "ord_p1", sku_code: "gone", amount_fen: 100, status: "pending" },
    ...Array.from({ length: 33 }, (_, i) => ({ order_id: "ord_" + i, sku_code: "tok_100", amount_fen: 10000, status: "closed" })),
  ];
  const refunds = [];
  const s = store({
    cloud_list_orders: { orders },
    cloud_request_refund: (args) => {
      refunds.push(args);
      return { ok: true };
    },
  });
  const t = await openPage({ handlers: s.handlers });
  await t.probe("openSettings()");
  await t.page.waitForSelector("#orderHistory .order-row");
  assert.equal(await t.page.locator("#orderHistory .order-row").count(), 30);
  const first = await t.page.textContent("#orderHistory .order-row:nth-child(1)");
  assert.match(first, /^岚序会员已到账 · ¥88\.00 · 2025\/12\/14申请退款$/);
  assert.equal(await t.page.textContent("#orderHistory .order-row:nth-child(2)"), "岚序订单待支付 · ¥1.00");
  assert.equal(await t.page.locator("#orderHistory [data-refund]").count(), 1);

  const dialogs = [];
  t.page.once("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await t.page.click("#orderHistory [data-refund]");
  assert.deepEqual(dialogs, ["提交退款申请？客服审核后原路退回。"]);
  assert.equal(refunds.length, 0, "declined: nothing is asked");

  const listed = t.backend.calls.filter((c) => c.cmd === "cloud_list_orders").length;
  t.page.once("dialog", (d) => d.accept());
  await t.page.click("#orderHistory [data-refund]");
  await calls(t, "cloud_list_orders", listed + 1);
  assert.deepEqual(refunds, [{ orderId: "ord_f1", amountFen: 8800, reason: "用户申请退款" }]);
  assert.equal(await t.page.textContent("#toast"), "退款申请已提交，客服审核后原路退回");
  await t.close();
});

test("settings: open and close, and the layout reset", async () => {
  const s = store({ cloud_list_orders: () => { throw "请先登录"; } });
  const t = await openPage({ handlers: s.handlers, storage: { p710_lw: "350", p710_rw: "600" } });
  await t.probe("setCollapsed(true)");
  await t.probe("openSettings()");
  // Orders that cannot be read say why, and lead back to the sign-in.
  await t.page.waitForFunction(() => !document.getElementById("ordersError").hidden);
  assert.equal(await t.page.textContent("#ordersError .card-error-text"), "订单暂时读不到：请先登录");
  assert.equal(await t.page.locator("#ordersError button", { hasText: "重新登录" }).count(), 1);
  await t.page.click("#settingsBox .settings-title");
  assert.equal(await t.page.isVisible("#settingsOverlay"), true, "a click inside the box keeps it open");
  await screenshot(t.page, "settings-dark");
  await t.probe("toggleTheme()");
  assert.equal(await t.page.getAttribute("#themeToggle", "class"), "switch");
  await screenshot(t.page, "settings-light");
  await t.page.click("#themeToggle"); // the switch itself, through its own handler
  assert.equal(await t.probe("document.body.classList.contains('light')"), false);

  await t.page.click("#resetLayoutBtn");
  assert.equal(await t.page.textContent("#toast"), "已恢复默认窗口布局");
  assert.equal(await t.probe("rightCollapsed"), false);
  assert.equal(await t.storage("p710_lw"), null);
  assert.equal(await t.storage("p710_rw"), null);
  await t.page.click("#settingsCloseX");
  assert.equal(await t.page.isVisible("#settingsOverlay"), false);
  assert.equal((await t.rect("#leftCol")).width, 280);
  assert.equal((await t.rect("#rightCol")).width, 410);

  assert.equal(await t.page.locator('#langSelect option[value="en"]').isDisabled(), true);
  await t.probe("openSettings('account')");
  await t.page.mouse.click(5, 5); // the dim area
  assert.equal(await t.page.isVisible("#settingsOverlay"), false);
  await t.probe("openSettings()");
  await t.page.click("#settingsClose");
  assert.equal(await t.page.isVisible("#settingsOverlay"), false);
  await t.close();
});

// The script the program adds to its page when the stand-in of scripts/run
// started it, taken from its C++ source.
function standinScript() {
  const src = fs.readFileSync(path.join(sourceDir, "desktop/src/app_context.hpp"), "utf8");
  const m = /kStandinScript =\s*R"JS\(([\s\S]*?)\)JS"/.exec(src);
  if (!m) throw new Error("kStandinScript not found in app_context.hpp");
  return m[1];
}

test("settings: the run mode names the stand-in when the program runs against it", async () => {
  const t = await openPage();
  const mode = () => t.page.textContent("#infoRunMode");
  assert.equal(await mode(), "本地工作台 · 真实数据");
  await t.context.addInitScript({ content: standinScript() });
  await t.page.reload();
  await t.settled();
  assert.equal(await mode(), "本地工作台 · 演示云端（本机替身）");
  await t.close();
});
