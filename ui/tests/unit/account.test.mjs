// The account and store's pure helpers: the account scope of the stored
// conversations, the balance, money and order texts, the pricing hint.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage, FakeStorage } from "../lib/vm_page.mjs";

const page = loadPage({ elements: ["tokenPricingHint"] });
const fn = (name) => page.get(name);

test("account scope", () => {
  const accountScope = fn("accountScope");
  const cases = [
    ["abcdefghij_klmnop-qrstu", "fghij_klmnop-qrstu".slice(-16)], // 23 characters: the last 16
    ["u-1", "u-1"],
    ["ada@example.com", "adaexamplecom"],
    ["用户42", "42"],
    ["!!!.@@", "account"],
    ["", "account"],
    [12345, "12345"],
  ];
  for (const [id, want] of cases) assert.equal(accountScope(id), want, String(id));
});

test("the first account copies the unscoped conversations once", () => {
  const store = new FakeStorage({ "p710.sessions": '[{"id":"s1"}]' });
  const p = loadPage({ storage: store });
  p.get("applyAccountScope")({ user: { user_id: "u1" } });
  assert.equal(p.get("LS_SESSIONS"), "p710.sessions.u1");
  assert.equal(p.get("LS_ACTIVE"), "p710.active.u1");
  assert.equal(store.getItem("p710.sessions.u1"), '[{"id":"s1"}]');
  assert.equal(store.getItem("p710.scope"), "u1");
  p.get("applyAccountScope")({ user: { user_id: "u2" } });
  assert.equal(store.getItem("p710.sessions.u2"), null, "a later account starts empty");
  p.get("applyAccountScope")({ user: {} });
  assert.equal(p.get("LS_SESSIONS"), "p710.sessions.u2", "no user id: nothing changes");
});

test("money, credits and order texts", () => {
  const [fenText, creditText, orderStatusText, creditDisplay] = ["fenText", "creditText", "orderStatusText", "creditDisplay"].map(fn);
  assert.equal(fenText(8800), "¥88.00");
  assert.equal(fenText(undefined), "¥0.00");
  assert.equal(fenText(1), "¥0.01");
  assert.equal(creditText(1000000), "1");
  assert.equal(creditText(1500000), "1.50");
  assert.equal(creditText(0), "0");
  assert.deepEqual(page.plain(creditDisplay({ display: { available_credits: 12.5 } })), { available: "12.50", total: "0.00" });
  assert.deepEqual(page.plain(creditDisplay(null)), { available: "0.00", total: "0.00" });
  const statuses = [
    ["pending", "待支付"], ["paid", "已支付"], ["fulfilled", "已到账"], ["closed", "已关闭"],
    ["refunded", "已退款"], ["refunding", "退款中"], ["on_hold", "on_hold"], ["", "未知"], [undefined, "未知"],
  ];
  for (const [s, want] of statuses) assert.equal(orderStatusText(s), want, String(s));
});

test("the pricing hint", () => {
  const render = fn("renderTokenPricing");
  const hint = page.element("tokenPricingHint");
  render({ tier_label: "平峰", discount_percent: 20 });
  assert.equal(hint.textContent, "当前平峰 · 模型用量 8 折（按实际调用时段结算）");
  render({ tier_label: "高峰", discount_percent: 0 });
  assert.equal(hint.textContent, "当前高峰（按实际调用时段结算）");
  render({ tier_label: "", discount_percent: 30 });
  assert.equal(hint.textContent, "");
});
