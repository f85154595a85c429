// Refusals name their cause: a chat turn or a job message the cloud refuses
// (402 leads to the top-up, 401 back to the gate, 429 asks to wait, and only
// a cloud that never answered is "没连上"), a device build that failed with
// the cloud's own words, status reads that keep failing, orders that cannot
// be read and a payment error, which stay whole until closed, even at 900 px.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { conversation, seed } from "../lib/panels.mjs";
import { freeze, until, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const refused = (status, body) => ({ ok: false, status, body });
const said = (t) => t.page.innerText("#messages");
const lastBubble = (t) => t.page.innerText("#messages .msg-log > .msg:last-child .bubble");

// A signed-in account whose store answers as given.
const account = (extra = {}) => ({
  cloud_c1_ui_enabled: true,
  cloud_auth_status: { authenticated: true },
  cloud_auth_me: { user: { user_id: "u1", email: "ada@example.com" }, entitlement: { active: false } },
  cloud_wallet: { display: { available_credits: 0, total_credits: 0 } },
  cloud_list_skus: { skus: [{ sku_code: "vartelo_membership_88_cny_month", title: "岚序会员", kind: "membership", amount_fen: 8800 }] },
  cloud_pricing: { pricing: {} },
  cloud_list_orders: { orders: [] },
  project_list: [],
  first_run: null,
  ...extra,
});

test("a refused turn shows the cloud's cause in the page's words and keeps its text to send again", async () => {
  const cases = [
    {
      name: "402",
      answer: refused(402, { message: "余额不足，当前余额 0.00 积分" }),
      shows: "这条消息没有发出去：余额不足，当前余额 0.00 积分\n充值后再发一次。",
      then: async (t) => {
        await t.page.click('#messages [data-action="open-topup"]');
        assert.equal(await t.page.isVisible("#settingsOverlay"), true, "去充值 opens the settings");
        await until(t, `el("settingsBox").scrollTop > 0`, "the settings scrolled to the purchase cards");
      },
    },
    {
      name: "401",
      answer: refused(401, { message: "登录已过期" }),
      shows: "这条消息没有发出去：登录已过期\n重新登录后再发一次。",
      then: async (t) => {
        await t.page.click('#messages [data-action="sign-in-again"]');
        assert.equal(await t.page.isVisible("#authGate"), true, "重新登录 shows the gate");
        assert.equal(await t.probe(`el("app").inert`), true);
        assert.equal(await t.probe("document.activeElement.id"), "authEmail");
        assert.equal(await t.page.textContent("#authError"), "登录已过期，请重新登录。");
      },
    },
    { name: "429 to the job's agent", job: true, answer: refused(429, { error: "too many requests" }), shows: "这条消息没有发出去：too many requests\n请等一会儿再发。" },
    {
      name: "nothing answered",
      answer: () => {
        throw "连接云端失败 cloud.kestro.app:443: timed out after 30s";
      },
      shows: "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次；我不会把网络问题当成你的需求来追问。\n原因：连接云端失败 cloud.kestro.app:443: timed out after 30s",
    },
  ];
  for (const c of cases) {
    const rec = conversation({ stage: c.job ? "开发" : "需求", projectId: c.job ? "p-1" : null, jobId: c.job ? "j-1" : null, messages: [{ role: "user", html: "在吗" }] });
    const t = await openPage({
      storage: seed([rec]),
      handlers: account({
        [c.job ? "cloud_agent_message" : "chat_send"]: c.answer,
        cloud_project_status: ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }),
        cloud_real_build_status: ok({ state: "not_started" }),
        cloud_agent_status: ok(null),
        cloud_agent_events: ok({ events: [] }),
        agent_status: {},
      }),
    });
    await idle(t);
    await t.page.fill("#userInput", "帮我加一个预算提醒");
    await t.page.press("#userInput", "Enter");
    await until(t, `!el("typingMsg") && el("messages").innerText.includes(${JSON.stringify(c.shows.split("\n")[0])})`, c.name + ": the turn ended");
    await settle(t);
    assert.ok((await lastBubble(t)).startsWith(c.shows), `${c.name}: ${await lastBubble(t)}`);
    if (c.name !== "nothing answered") assert.ok(!(await said(t)).includes("没连上"), c.name + ": not blamed on the network");
    assert.equal(await t.page.inputValue("#userInput"), "帮我加一个预算提醒", c.name + ": the text is still there to send again");
    if (c.name === "402") for (const theme of ["dark", "light"]) {
      if (theme === "light") await t.probe("toggleTheme()");
      await screenshot(t.page, `refused-402-${theme}`);
    }
    if (c.then) await c.then(t);
    await t.close();
  }
});

test("a failed device build shows the cloud's own words", async () => {
  const rec = conversation({
    stage: "交付", jobId: "j-1", _autoRbTried: true,
    cloudJob: { job_id: "j-1", state: "DONE", build_id: "b-1" },
    realBuild: { state: "failed", ok: false, message: "Codemagic: 签名证书已过期（2026-11-30），请在 Apple 开发者后台续期后重试" },
  });
  const t = await openPage({ storage: seed([rec]) });
  await freeze(t);
  await t.probe("renderRight(), fillRightDelivery(), 0");
  const box = await t.page.innerText("#rightRealBuild");
  assert.match(box, /真实构建没有成功：Codemagic: 签名证书已过期（2026-11-30），请在 Apple 开发者后台续期后重试/);
  assert.match(box, /请检查 GitHub、Codemagic 和签名资料后重试。/);
  assert.match(box, /重新生成/);
  for (const theme of ["dark", "light"]) {
    if (theme === "light") await t.probe("toggleTheme()");
    await screenshot(t.page, `delivery-build-failed-${theme}`);
  }
  await t.close();
});

test("status reads that keep failing say why in development, until one works", async () => {
  let fail = true;
  const job = { job_id: "j-1", state: "RUNNING", result: { events: [{ step: 1, event: "tool", tool: "requirement.analyze", ok: true }] } };
  const rec = conversation({ stage: "开发", jobId: "j-1", cloudJob: job });
  const t = await openPage({
    storage: seed([rec]),
    handlers: {
      cloud_project_status: () => {
        if (fail) throw "连接云端失败 cloud.kestro.app:443: timed out after 30s";
        return ok({ project: {}, job });
      },
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok(null),
      cloud_agent_events: ok({ events: [] }),
      agent_status: {},
    },
  });
  await freeze(t);
  await idle(t);
  await t.page.clock.runFor(3000);
  await idle(t);
  const progress = () => t.page.innerText("#rightStreamProgress");
  assert.equal(await progress(), "暂时读不到云端进度：连接云端失败 cloud.kestro.app:443: timed out after 30s。每 3 秒会再试一次。");
  for (const theme of ["dark", "light"]) {
    if (theme === "light") await t.probe("toggleTheme()");
    await screenshot(t.page, `dev-status-failing-${theme}`);
  }
  fail = false;
  await t.page.clock.runFor(3000);
  await idle(t);
  await settle(t);
  assert.doesNotMatch(await progress(), /暂时读不到/);
  // The step the log calls finished is finished in the list too.
  assert.match(await t.page.innerText("#rightStreamLogs"), /理解需求完成/);
  assert.match(await t.page.innerText("#rightAgentStatus"), /理解需求\s*已完成[\s\S]*下一步\s*进行中/);
  await t.close();
});

test("orders that cannot be read and a long payment error: whole at 900 px, until closed or mended", async () => {
  const LONG = "支付渠道维护中：今晚 23:00 至明早 06:00 之间无法创建新订单，维护前已创建的订单不受影响，请在维护结束后再试，或联系客服 400-000-0000 人工开通";
  let ordersDown = true;
  const t = await openPage({
    width: 900,
    height: 800,
    handlers: account({
      cloud_list_orders: () => {
        if (ordersDown) throw "订单服务暂时不可用（HTTP 503）";
        return { orders: [] };
      },
      cloud_create_order: () => {
        throw LONG + "（HTTP 503）";
      },
    }),
  });
  await t.probe("openSettings()");
  await until(t, `!el("ordersError").hidden`, "the orders' error");
  assert.equal(await t.page.innerText("#ordersError .card-error-text"), "订单暂时读不到：订单服务暂时不可用");
  assert.doesNotMatch(await t.page.innerText("#orderHistory"), /登录后可查看订单/);

  await t.page.click("#buyMembershipBtn");
  await until(t, `!el("membershipError").hidden`, "the payment error");
  const shown = () => t.page.$eval("#membershipError .card-error-text", (p) => ({ text: p.innerText, cut: p.scrollWidth > p.clientWidth, lines: Math.round(p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight)), role: p.getAttribute("role") }));
  const first = await shown();
  assert.deepEqual({ ...first, lines: first.lines > 1 }, { text: "支付没有完成：" + LONG, cut: false, lines: true, role: "alert" });
  assert.equal(await t.page.textContent("#toast"), "", "no notice beside it");
  await t.page.$eval("#membershipError", (e) => e.scrollIntoView({ block: "center" }));
  for (const theme of ["dark", "light"]) {
    if (theme === "light") await t.probe("toggleTheme()");
    await screenshot(t.page, `settings-payment-error-${theme}-900`);
  }
  await t.page.clock.runFor(10000);
  assert.equal((await shown()).text, "支付没有完成：" + LONG, "it stays");
  await t.page.click("#membershipError .card-error-close");
  assert.equal(await t.page.isHidden("#membershipError"), true);
  assert.equal(await t.probe("document.activeElement.id"), "buyMembershipBtn", "the focus stays in the card");

  // A read that works again ends the orders' error.
  ordersDown = false;
  await t.page.click("#refreshOrdersBtn");
  await until(t, `el("ordersError").hidden`, "the error gone");
  assert.equal(await t.page.innerText("#orderHistory"), "还没有订单");
  await t.close();
});
