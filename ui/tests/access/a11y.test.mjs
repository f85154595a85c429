// The page for a keyboard and a screen reader: the sign-in gate is a modal
// (nothing behind it reachable or run, nothing stored before an account is
// known); earlier conversations and projects open by keyboard, with the arrow
// keys of a list; changes are announced in live regions, once; selected
// states are told; and motion stops when the system asks for less of it.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { conversation, seed, servePictures, renderReply } from "../lib/panels.mjs";
import { freeze, until, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const cmds = (t) => t.backend.calls.map((c) => c.cmd).filter((c) => !c.startsWith("shell:"));
// Where the focus is, as a user would name it.
const focus = (t) =>
  t.page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "body";
    return a.id ? "#" + a.id : (a.getAttribute("aria-label") || a.innerText || a.tagName).replace(/\s+/g, " ").trim();
  });

test("the sign-in gate is a modal: the keyboard stays in it, nothing behind it runs or is stored", async () => {
  const t = await openPage({ handlers: { cloud_c1_ui_enabled: true, cloud_auth_status: { authenticated: false } } });
  assert.equal(await t.page.isVisible("#authGate"), true);
  assert.equal(await t.probe(`el("app").inert`), true, "the workbench behind is inert");
  // And out of what a screen reader is given: Chromium's own accessibility tree.
  const cdp = await t.context.newCDPSession(t.page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const behind = ["＋新建项目", "新建项目", "设置", "对话", "发送", "输入消息"];
  const exposed = nodes.filter((n) => !n.ignored && n.name && behind.includes(n.name.value)).map((n) => n.name.value);
  assert.deepEqual(exposed, [], "the workbench is out of the accessibility tree");
  assert.ok(nodes.some((n) => !n.ignored && n.name && n.name.value === "登录" && n.role && n.role.value === "dialog"), "the gate is a dialog named 登录");
  const asked = cmds(t);

  // Tab and Shift+Tab go round the gate's controls, never behind it; Enter
  // at each stop (the links open the browser and are left out) runs nothing.
  const stops = new Set([await focus(t)]);
  for (const key of ["Tab", "Shift+Tab"])
    for (let i = 0; i < 14; i++) {
      await t.page.keyboard.press(key);
      const inGate = await t.page.evaluate(() => document.getElementById("authGate").contains(document.activeElement));
      assert.ok(inGate, `${key} #${i} left the gate for ${await focus(t)}`);
      stops.add(await focus(t));
      if (!(await t.page.evaluate(() => document.activeElement.tagName === "A"))) await t.page.keyboard.press("Enter");
    }
  assert.ok(stops.has("#authEmail") && stops.has("#authSubmit") && stops.has("《隐私政策》"), [...stops].join(", "));
  assert.deepEqual(cmds(t), asked, "a signed-out Enter runs no command");

  // What a script could still reach is refused as well: no conversation is
  // made or stored, the settings stay shut and read nothing.
  await t.probe(`handleAction("new-project"), newSession(), openSettings(), openSettings("account"), 0`);
  assert.equal(await t.probe("sess"), null);
  assert.equal(await t.storage("p710.sessions"), null);
  assert.equal(await t.page.isVisible("#settingsOverlay"), false);
  assert.deepEqual(cmds(t), asked);

  // The legal line names its two pages as links to the service's web site.
  const links = await t.page.$$eval("#authLegal a", (as) => as.map((a) => [a.textContent, a.getAttribute("href"), a.target]));
  assert.deepEqual(links, [
    ["《会员服务协议》", "https://kestro.example/terms.html", "_blank"],
    ["《隐私政策》", "https://kestro.example/privacy.html", "_blank"],
  ]);
  await t.probe(`setAuthMode("login")`); // Enter on the switch above flipped it
  await t.page.fill("#authEmail", "ada@example.com");
  await t.page.fill("#authPassword", "wrong-pass");
  t.backend.handlers.cloud_auth_login = () => {
    throw "邮箱或密码不对（HTTP 401）";
  };
  await t.page.click("#authSubmit");
  await t.page.waitForFunction(() => document.getElementById("authError").textContent !== "");
  assert.equal(await t.page.textContent("#authError"), "邮箱或密码不对", "the status mark is the page's, not the user's");
  for (const theme of ["dark", "light"]) {
    if (theme === "light") await t.probe("toggleTheme()");
    await screenshot(t.page, `gate-error-${theme}`);
  }
  await t.close();
});

test("by keyboard alone: open an earlier conversation, a project, delete one, then talk", async () => {
  const recs = [
    conversation({ id: "a", title: "记账本", product: "记账本", projectId: null, stage: "需求", updatedAt: 30 }),
    conversation({ id: "b", title: "喝水记录", product: "喝水记录", projectId: "p-b", stage: "开发", updatedAt: 20 }),
    conversation({ id: "c", title: "穿搭分享", product: "穿搭分享", projectId: null, stage: "设计", updatedAt: 10 }),
  ];
  const t = await openPage({
    storage: seed(recs, "a"),
    handlers: {
      project_list: ["p-b", "p-x"],
      chat_send: ok({ reply: "好的，我们先从记一笔开始：\n```swift\nstruct Entry: Identifiable { let id = UUID(); let amount: Decimal; let category: String; let note: String; let createdAt: Date }\n```" }),
      cloud_project_status: ok({ project: {}, job: {} }),
      agent_status: {},
    },
  });
  await idle(t);
  // From the start of the page to the list: Tab only.
  for (let i = 0; i < 12 && (await focus(t)) !== "记账本 需求"; i++) await t.page.keyboard.press("Tab");
  assert.equal(await focus(t), "记账本 需求", "the first row is one stop of its own");
  assert.equal(await t.page.$eval("#leftBody .row-open", (b) => b.getAttribute("aria-current")), "true", "the current conversation says so");

  // Down to the next row and Enter: it opens, and keeps the focus.
  await t.page.keyboard.press("ArrowDown");
  assert.equal(await focus(t), "喝水记录 开发");
  await t.page.keyboard.press("Enter");
  assert.equal(await t.probe("sess.id"), "b");
  assert.equal(await focus(t), "喝水记录 开发");
  assert.equal(await t.page.$eval('#leftBody .row-open[data-id="b"]', (b) => b.getAttribute("aria-current")), "true");
  await t.page.keyboard.press("End");
  assert.equal(await focus(t), "p-x 需求", "End: the last row, a project without a conversation");
  await t.page.keyboard.press("Home");
  assert.equal(await focus(t), "记账本 需求");

  // The delete button beside a row says what it deletes; Up from it goes to
  // the row above; deleting moves the focus to the row taking its place.
  await t.page.keyboard.press("ArrowDown");
  await t.page.keyboard.press("ArrowDown");
  await t.page.keyboard.press("Tab");
  assert.equal(await focus(t), "删除对话「穿搭分享」");
  await t.page.keyboard.press("ArrowUp");
  assert.equal(await focus(t), "喝水记录 开发");
  await t.page.keyboard.press("ArrowDown");
  await t.page.keyboard.press("Tab");
  await t.page.keyboard.press("Enter");
  assert.deepEqual(JSON.parse(await t.storage("p710.sessions")).map((r) => r.id).sort(), ["a", "b"]);
  assert.equal(await focus(t), "p-x 需求");
  assert.equal(await t.probe("sess.id"), "b", "deleting another conversation keeps the current one");

  // The projects tab by arrow key, a project row by Enter.
  await t.page.focus("#leftTabChats");
  await t.page.keyboard.press("ArrowRight");
  assert.equal(await focus(t), "#leftTabProjects");
  assert.equal(await t.page.getAttribute("#leftTabProjects", "aria-selected"), "true");
  assert.equal(await t.page.getAttribute("#leftTabChats", "aria-selected"), "false");
  assert.equal(await t.page.getAttribute("#leftBody", "aria-labelledby"), "leftTabProjects");
  for (const key of ["Tab", "Tab", "Tab"]) await t.page.keyboard.press(key); // the new-project button, the list, its first row
  assert.match(await focus(t), /^喝水记录 p-b 当前$/);
  await t.page.keyboard.press("ArrowDown");
  await t.page.keyboard.press("Enter");
  assert.equal(await t.probe("sess.projectId"), "p-x");
  assert.match(await focus(t), /^p-x p-x 当前$/);

  // On to the composer, send, and read the conversation back by keyboard.
  await t.page.keyboard.press("ArrowLeft"); // a no-op on a row
  for (let i = 0; i < 30 && (await focus(t)) !== "#userInput"; i++) await t.page.keyboard.press("Tab");
  assert.equal(await focus(t), "#userInput");
  await t.page.keyboard.type("做一个记账本");
  await t.page.keyboard.press("Enter");
  await until(t, `el("messages").innerText.includes("好的，我们先从记一笔开始")`, "the reply");
  for (let i = 0; i < 30 && (await focus(t)) !== "#messages"; i++) await t.page.keyboard.press("Shift+Tab");
  assert.equal(await focus(t), "#messages", "the message list takes the focus, so the keyboard scrolls it");

  // The reply's wide code: its copy button, then the code itself, which
  // scrolls sideways by keyboard.
  await t.page.evaluate(() => document.addEventListener("copy", () => (window.__copied = String(window.getSelection()))));
  await t.page.keyboard.press("Tab");
  assert.equal(await focus(t), "复制代码");
  await t.page.keyboard.press("Enter");
  await until(t, `el("toast").textContent === "已复制代码"`, "the copy");
  assert.match(await t.page.evaluate(() => window.__copied), /^struct Entry: Identifiable/);
  await t.page.keyboard.press("Tab");
  assert.equal(await t.page.evaluate(() => document.activeElement.tagName), "PRE");
  assert.ok(await t.page.evaluate(() => document.activeElement.scrollWidth > document.activeElement.clientWidth), "wider than its bubble");
  for (let i = 0; i < 3; i++) await t.page.keyboard.press("ArrowRight");
  // Without reduced motion the keyboard scrolls smoothly: wait for it.
  await until(t, `document.activeElement.tagName === "PRE" && document.activeElement.scrollLeft > 0`, "scrolled sideways");
  await t.close();
});

test("at 900 px the folded right column marks what is new there", async () => {
  const t = await openPage({ width: 900, height: 800, storage: seed([conversation({ stage: "需求", projectId: null })]) });
  assert.equal(await t.probe("rightCollapsed"), true);
  const rail = () => t.page.evaluate(() => ({ mark: !document.getElementById("railNews").hidden, label: document.getElementById("expandBtn").getAttribute("aria-label"), name: document.getElementById("railLabel").textContent }));
  assert.deepEqual(await rail(), { mark: false, label: "展开右栏", name: "需求方案" });
  // A design arrives while the column is folded.
  await t.probe(`sess.stage = "设计", sess.renderState = "done", sess.render = { render_id: "r", pages: [{ page_id: "home" }] }, renderRight(), 0`);
  assert.deepEqual(await rail(), { mark: true, label: "展开右栏（有新内容）", name: "设计预览" });
  await t.page.click("#expandBtn");
  await t.probe("setCollapsed(true)");
  assert.equal((await rail()).mark, false, "seen once the column was open");
  await t.close();
});

// What a screen reader is told: every text added to a live region that was
// already on the page (a log, a status, an alert or aria-live), and every
// alert as it appears, in order. A region put in place with its content (a
// conversation drawn afresh) says nothing.
async function listen(t) {
  await t.page.evaluate(() => {
    window.__heard = [];
    const region = (node) => {
      for (let n = node && node.nodeType === 1 ? node : node && node.parentElement; n; n = n.parentElement) {
        const live = n.getAttribute("aria-live");
        if (live === "off") return null;
        if (live === "polite" || live === "assertive" || ["log", "status", "alert"].includes(n.getAttribute("role"))) return n;
      }
      return null;
    };
    const spoken = (node) => {
      if (node.nodeType === 3) return node.textContent.trim();
      if (node.nodeType !== 1) return "";
      const copy = node.cloneNode(true);
      for (const h of copy.querySelectorAll("[aria-hidden=true]")) h.remove();
      return node.getAttribute("aria-hidden") === "true" ? "" : copy.textContent.replace(/\s+/g, " ").trim();
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const live = region(r.target);
        const whole = live && live.getAttribute("aria-atomic") === "true";
        if (r.type === "characterData") {
          if (live) window.__heard.push(whole ? spoken(live) : r.target.textContent.trim());
          continue;
        }
        for (const n of r.addedNodes) {
          if (live) window.__heard.push(whole ? spoken(live) : spoken(n));
          else if (n.nodeType === 1) for (const a of [n, ...n.querySelectorAll("[role=alert]")].filter((x) => x.getAttribute && x.getAttribute("role") === "alert")) window.__heard.push(spoken(a));
        }
      }
      window.__heard = window.__heard.filter((x) => x);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
const heard = (t) => t.page.evaluate(() => window.__heard.splice(0));

test("changes are announced in live regions, each once; a redraw says nothing", async () => {
  let job = { job_id: "j-1", state: "RUNNING" };
  const recs = [
    conversation({ id: "a", projectId: "p-a", jobId: "j-1", stage: "开发", cloudJob: job, messages: [{ role: "user", html: "开工" }] }),
    conversation({ id: "b", title: "喝水记录", product: "喝水记录", projectId: null, stage: "需求" }),
  ];
  let reply = ok({ reply: "在跑了，第一步已完成。" });
  let executor = { executor_status: "RUNNING", executor_online: true, executor_project_id: "p-a", executor_claimed: 1, executor_finished: 1 };
  const t = await openPage({
    storage: seed(recs, "a"),
    handlers: {
      runtime_status: () => executor,
      cloud_agent_message: () => reply,
      cloud_project_status: () => ok({ project: {}, job }),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok(null),
      cloud_agent_events: ok({ events: [] }),
      agent_status: {},
    },
  });
  await freeze(t);
  await idle(t);
  await listen(t);

  // A reply: the message sent, the waiting row, the reply, in the log.
  await t.page.fill("#userInput", "进度怎么样");
  await t.page.press("#userInput", "Enter");
  await until(t, `el("messages").innerText.includes("在跑了")`, "the reply");
  await settle(t);
  assert.deepEqual(await heard(t), ["你：进度怎么样", "岚序：正在思考", "岚序：在跑了，第一步已完成。"]);
  assert.equal(await t.page.getAttribute("#messages .msg-log", "role"), "log");

  // A failed turn is announced like a reply.
  reply = { ok: false, status: 429, body: { message: "请求太频繁" } };
  await t.page.fill("#userInput", "再说说");
  await t.page.press("#userInput", "Enter");
  await until(t, `el("messages").innerText.includes("请等一会儿再发")`, "the refusal");
  await settle(t);
  assert.deepEqual(await heard(t), ["你：再说说", "岚序：正在思考", "岚序：这条消息没有发出去：请求太频繁请等一会儿再发。"]);

  // The status pill speaks when its words change, and only then.
  await t.probe("refreshRealStatus()");
  await idle(t);
  assert.deepEqual(await heard(t), [], "the same state again: nothing");
  job = { job_id: "j-1", state: "FAILED" };
  await t.probe("refreshRealStatus()");
  await idle(t);
  assert.deepEqual(await heard(t), ["任务状态：执行未成功"]);

  // A result the cloud refused: its row is said as it comes, once.
  executor = { ...executor, executor_refused_result: { task_id: "t-2", tool: "create_file", status: 413, code: "result_too_large", message: "result body exceeds 1 MiB", settled: "reported_failed" } };
  await t.probe("refreshRealStatus()");
  await idle(t);
  assert.deepEqual(await heard(t), ["云端拒收了「生成页面代码」的结果，这一步已记为未成功原因：这个结果太大，云端收不下详情：HTTP 413 · result_too_large · result body exceeds 1 MiB"]);
  await t.probe("refreshRealStatus()");
  await idle(t);
  assert.deepEqual(await heard(t), [], "the same refusal again: nothing");

  // Another conversation drawn afresh: its messages are not read out.
  await t.probe(`loadSession("b")`);
  await idle(t);
  assert.deepEqual((await heard(t)).filter((x) => !x.startsWith("任务状态")), []);
  await t.close();
});

test("selected states are told, not only drawn", async () => {
  const render = { ...renderReply().body, revision_history: [] };
  const rec = conversation({ stage: "设计", render, renderState: "done", selectedPage: "list" });
  const t = await openPage({
    storage: seed([rec]),
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: { authenticated: true },
      cloud_auth_me: { user: { user_id: "u1", email: "ada@example.com" }, entitlement: { active: true } },
      cloud_wallet: { display: {} },
      cloud_list_skus: { skus: [{ sku_code: "vartelo_membership_88_cny_month", kind: "membership", amount_fen: 8800 }, { sku_code: "tok_300", kind: "token", amount_fen: 30000 }] },
      cloud_pricing: { pricing: {} },
      cloud_list_orders: { orders: [{ order_id: "ord_1", sku_code: "x", amount_fen: 100, status: "failed" }] },
      project_list: [],
      first_run: null,
    },
  });
  await servePictures(t);
  const attr = (sel, name) => t.page.$$eval(sel, (els, n) => els.map((e) => e.getAttribute(n)), name);

  // The design page shown; the stage, in the header and on the right.
  assert.deepEqual(await attr(".design-thumb", "aria-pressed"), ["false", "true"]);
  await t.page.click('.design-thumb[data-page="home"]');
  assert.deepEqual(await attr(".design-thumb", "aria-pressed"), ["true", "false"]);
  assert.deepEqual(await attr(".track-step", "aria-current"), [null, "step", null, null, null, null]);
  assert.deepEqual(await attr(".rp-pill", "aria-current"), [null, "step", null, null, null, null]);
  assert.equal(await t.page.textContent("#rightName"), "设计预览", "the column is named after what it shows");

  // The requirement tabs and the left tabs.
  await t.probe(`sess.stage = "需求", sess.projectId = null, renderRight(), 0`);
  assert.equal(await t.page.textContent("#rightName"), "需求方案");
  assert.deepEqual(await attr(".rp-tabs [role=tab]", "aria-selected"), ["true", "false", "false"]);
  await t.page.focus('.rp-tabs [data-tab="方案"]');
  await t.page.keyboard.press("ArrowRight");
  assert.deepEqual(await attr(".rp-tabs [role=tab]", "aria-selected"), ["false", "true", "false"]);
  assert.equal(await t.probe("document.activeElement.dataset.tab"), "结构", "the chosen tab keeps the focus");
  assert.deepEqual(await attr(".left-tabs [role=tab]", "aria-selected"), ["true", "false", "false", "false"]);

  // The amount about to be paid; a member is offered the next month; an
  // order's state in words.
  await t.probe("openSettings()");
  await t.page.waitForSelector("#tokenPacksCard:not([hidden]) [data-tier]");
  assert.deepEqual(await attr("[data-tier]", "aria-pressed"), ["true", "false", "false", "false", "false"]);
  await t.page.click('[data-tier="300"]');
  assert.deepEqual(await attr("[data-tier]", "aria-pressed"), ["false", "true", "false", "false", "false"]);
  await t.page.waitForFunction(() => document.getElementById("buyMembershipBtn").textContent === "续费会员 ¥88.00/月");
  assert.equal(await t.page.textContent("#membershipPurchaseHint"), "会员有效中 · 续费后顺延一个月");
  await t.page.waitForSelector("#orderHistory .order-row");
  assert.match(await t.page.innerText("#orderHistory"), /支付未成功/);
  await t.close();
});

// Picking a design page to revise, by keyboard and for a screen reader: the
// pick and the way back are told, the message box is named after the page,
// and the focus stays where the user acts (the thumbnail, then the box).
test("a design page picked for revising is told, the message box names it, and the way back is reachable", async () => {
  const render = { ...renderReply().body, revision_history: [] };
  const t = await openPage({ storage: seed([conversation({ stage: "设计", render, renderState: "done", selectedPage: "home" })]) });
  await servePictures(t);
  await freeze(t);
  await listen(t);
  const box = (name) => t.page.getByRole("textbox", { name, exact: true }).count();

  await t.page.focus('.design-thumb[data-page="list"]');
  await t.page.keyboard.press("Enter");
  assert.equal(await t.probe("document.activeElement.dataset.page"), "list", "the focus stays on the thumbnail");
  assert.deepEqual(await heard(t), ["已选中「账单列表」：在输入框里说要怎么改，我只重画这一页，方案不变。"]);
  assert.equal(await box("告诉我「账单列表」要怎么改"), 1);

  // From the message box, back past the attach button to the way back.
  await t.page.focus("#userInput");
  await t.page.keyboard.press("Shift+Tab");
  await t.page.keyboard.press("Shift+Tab");
  assert.equal(await focus(t), "#reviseStop");
  assert.equal(await t.page.textContent("#reviseStop"), "不改图，普通聊天");
  await t.page.keyboard.press("Enter");
  assert.equal(await focus(t), "#userInput");
  assert.deepEqual(await heard(t), ["好的，不改图了：消息照常发到对话里。"]);
  assert.equal(await box("输入消息"), 1);
  assert.equal(await t.page.isVisible("#reviseBar"), false);
  await t.close();
});

// Motion: what loops or slides, with the system's choice either way.
for (const motion of ["full", "reduce"]) {
  test(`motion ${motion}: loops, slides and smooth scrolling follow the system's choice`, async () => {
    let answer;
    const rec = conversation({ stage: "设计", messages: [{ role: "user", html: "画吧" }] });
    const t = await openPage({
      motion,
      storage: seed([rec]),
      handlers: {
        chat_send: () => new Promise((r) => (answer = r)),
        design_render: () => new Promise(() => {}),
        cloud_c1_ui_enabled: true,
        cloud_auth_status: { authenticated: true },
        cloud_auth_me: { user: { user_id: "u1" }, entitlement: { active: false } },
        cloud_wallet: { display: {} },
        cloud_list_skus: { skus: [] },
        cloud_pricing: { pricing: {} },
        cloud_list_orders: { orders: [] },
        project_list: [],
        first_run: null,
      },
    });
    // The thinking row and a design being drawn: both loop only with motion.
    await t.page.fill("#userInput", "在吗");
    await t.page.press("#userInput", "Enter");
    await t.page.waitForSelector("#typingMsg");
    await t.page.click('[data-action="do-render"]').catch(() => t.probe("doRender()"));
    await t.page.waitForSelector(".thinking i");
    const running = () => t.page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || a.transitionProperty || "?"));
    const loops = await running();
    if (motion === "reduce") assert.deepEqual(loops, [], "nothing moves");
    else assert.ok(loops.filter((n) => n === "typing-pulse").length === 3 && loops.filter((n) => n === "think").length === 3, loops.join(","));

    // Folding the right column slides only with motion.
    await t.probe("setCollapsed(true)");
    const sliding = (await running()).filter((n) => n === "width").length;
    assert.equal(sliding, motion === "reduce" ? 0 : 1);

    // The account card comes into view smoothly, or by a jump.
    await t.probe(`(() => { const box = el("settingsBox"); const to = box.scrollTo.bind(box); box.scrollTo = (o) => { window.__scrolled = o.behavior; to(o); }; })(), openSettings("account"), 0`);
    await t.page.clock.runFor(40);
    await until(t, "window.__scrolled", "the scroll to the account card");
    assert.equal(await t.probe("window.__scrolled"), motion === "reduce" ? "auto" : "smooth");
    answer(ok({ reply: "在" }));
    await t.close();
  });
}
