// The design preview and the confirm gate in Chromium against the fake
// backend: a render, a second page, a revision, the comparison and back; the
// render and its history after a reload; the gate's answers, blocked and
// unreachable; a conversation switch while a render is pending.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { waitFor } from "../lib/stand_ins.mjs";
import { IMG, servePictures, conversation, seed, ok, notOk, renderReply, deferred, act, until, text, count } from "../lib/panels.mjs";

after(closeBrowser);

// Pictures of one state in both themes, once every image has settled.
async function shots(t, name) {
  await until(t, "[...document.images].every((i) => i.complete)", "images");
  await screenshot(t.page, name + "-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, name + "-light");
  await t.probe("toggleTheme()");
}

const calls = (t, cmd) => t.backend.calls.filter((c) => c.cmd === cmd);

test("render, two pages, revise page 2, compare, back; the render and its history survive a reload", async () => {
  const held = deferred();
  const t = await openPage({
    storage: seed([conversation()]),
    handlers: {
      design_render: () => held.promise,
      design_revise: () => ok({ image_url: IMG + "list-v2.svg", version: 2, design_tokens: { primary_color: "#0f9d6a" } }),
      project_confirm: () => ok({ state: "design" }),
    },
  });
  await servePictures(t);
  assert.match(await text(t, "#rightBody"), /还没有页面设计/);
  await shots(t, "design-empty");

  // Two quick clicks send one request; the preview shows the pending frame.
  await act(t, '#rightBody [data-action="do-render"]');
  await t.probe("void doRender()");
  assert.equal(calls(t, "design_render").length, 1);
  assert.match(await text(t, "#rightBody"), /生成中/);
  await shots(t, "design-rendering");

  const sent = calls(t, "design_render")[0].args;
  assert.equal(JSON.parse(sent.requirement).product_positioning, "记账本：记录每天支出，按分类查看");
  assert.deepEqual(JSON.parse(sent.pages).map((p) => p.page_id), ["home", "list"]);

  held.resolve(renderReply());
  await until(t, 'sess.renderState === "done"');
  assert.equal(await count(t, ".design-thumb"), 2);
  assert.match(await text(t, ".design-caption"), /效果图（2 页）/);
  assert.match(await text(t, "#messages"), /设计好了，共 2 页。/);
  assert.equal(await text(t, ".phone-bar"), "首页");

  await act(t, '.design-thumb[data-page="list"]');
  assert.equal(await text(t, ".phone-bar"), "账单列表");
  assert.equal(await t.page.$eval(".design-thumb.on", (e) => e.dataset.page), "list");
  await shots(t, "design-two-pages");

  await t.probe('confirmTransition("revise")');
  await until(t, 'sess.stage === "修改"');
  assert.match(await text(t, "#rightBody"), /修改模式/);
  await t.probe('doRevise("把顶部换成绿色")');
  await until(t, "sess.render.revision_history.length === 1");
  assert.deepEqual(calls(t, "design_revise")[0].args, { renderId: "r-1", pageId: "list", feedback: "把顶部换成绿色" });
  assert.equal(await text(t, ".phone-bar"), "账单列表 · v2");
  assert.equal(await text(t, '.design-thumb[data-page="list"] .thumb-v'), "v2");
  // The chat and the history name the page by its name, not its id.
  assert.match(await text(t, "#messages"), /好的，正在改「账单列表」这一页的效果图…/);
  assert.match(await text(t, "#messages"), /「账单列表」改到第 2 版了/);
  assert.doesNotMatch(await text(t, "#messages"), /「list」/);
  assert.match(await text(t, ".hist-top b"), /^账单列表$/);
  const page2 = await t.probe('sess.render.pages.find((p) => p.page_id === "list")');
  assert.equal(page2.previous_image_url, IMG + "list-v1.svg");
  assert.equal(page2.image_url, IMG + "list-v2.svg");
  await shots(t, "design-revised");

  await act(t, '[data-action="compare-version"]');
  assert.match(await text(t, ".rp-toolbar"), /版本对比 · 账单列表 v2/);
  assert.deepEqual(
    await t.page.$$eval(".compare-pane img", (els) => els.map((e) => e.getAttribute("src"))),
    [IMG + "list-v1.svg", IMG + "list-v2.svg"]
  );
  await shots(t, "design-compare");

  await act(t, '[data-action="close-compare"]');
  assert.equal(await count(t, ".compare-pane"), 0);
  await t.probe('confirmTransition("back")');
  await until(t, 'sess.stage === "设计"');
  assert.deepEqual(calls(t, "project_confirm").map((c) => c.args.action), ["revise", "back"]);
  // Back to the plan, the page picked before is picked no more.
  assert.equal(await t.probe("revisionTarget(sess)"), null);
  assert.equal(await t.page.isVisible("#reviseBar"), false);

  await act(t, ".design-img");
  assert.equal(await count(t, ".img-lightbox"), 1);
  await shots(t, "design-lightbox");
  await t.page.click(".img-lightbox");
  assert.equal(await count(t, ".img-lightbox"), 0);

  await t.page.reload();
  await t.settled(); // start-up reads the stored conversation asynchronously
  await servePictures(t);
  const kept = await t.probe("({ state: sess.renderState, stage: sess.stage, sel: sess.selectedPage, v: sess.render.pages[1].version, hist: sess.render.revision_history })");
  assert.deepEqual([kept.state, kept.stage, kept.sel, kept.v], ["done", "设计", "list", 2]);
  assert.equal(kept.hist.length, 1);
  assert.equal(kept.hist[0].feedback, "把顶部换成绿色");
  assert.equal(await text(t, ".phone-bar"), "账单列表 · v2");
  assert.equal(await count(t, '[data-action="compare-version"]'), 1);
  await t.close();
});

test("failed renders and revisions end in an error state with the cloud's words", async () => {
  let answer = notOk(429);
  const t = await openPage({
    storage: seed([conversation()]),
    handlers: {
      design_render: () => (typeof answer === "function" ? answer() : answer),
      design_revise: () => notOk(404, { message: "render expired" }),
    },
  });
  await t.probe("void doRender()");
  await until(t, 'sess.renderState === "error"');
  assert.match(await text(t, "#messages"), /这次没画出来：额度用完了，稍后再试。/);
  assert.equal(await text(t, ".rp-hint.err"), "额度用完了，稍后再试。");

  answer = notOk(0);
  await t.probe("void doRender()");
  await until(t, "sess.messages.length === 5");
  assert.match(await text(t, "#messages"), /这次没画出来：设计服务没有应答/);

  answer = () => {
    throw "connection refused";
  };
  await t.probe("void doRender()");
  await until(t, "sess.messages.length === 7");
  assert.equal(await t.probe("sess.renderError"), "connection refused");
  assert.match(await text(t, "#messages"), /这次没画出来：connection refused/);

  // A revision without a render asks for one first and sends nothing.
  await t.probe('doRevise("改一下")');
  assert.match(await text(t, "#messages"), /还没有效果图，先生成一张再说。/);
  answer = renderReply();
  await t.probe("void doRender()");
  await until(t, 'sess.renderState === "done"');
  await t.probe('doRevise("改一下")');
  await until(t, "/改图没成功/.test(sess.messages.at(-1).html)");
  assert.match(await text(t, "#messages"), /改图没成功：没找到这张图（可能已过期），重新生成一张。（render expired）/);
  assert.equal(await t.probe("sess.render.revision_history.length"), 0);
  assert.equal(calls(t, "design_revise").length, 1);
  await t.close();
});

// One row per gate case: the conversation's confirm state before, the gate's
// answer (a reply record, "reject" for a call that fails), and what follows.
// The build a confirmation starts, and the intake of a conversation without
// a project, are held unanswered: what they do is the conversation flow's
// (its own scenarios); here only that they were asked for counts.
const SUBMITTED = "方案已确认，正在提交云端…";
const GATE_CASES = [
  { name: "revise accepted", action: "revise", gate: ok({ state: "design" }), state: "design", stage: "修改", say: "好的，进入修改模式：在右边选中要改的页面，直接说怎么改，我会重画这一页的效果图；方案不变。", hist: 1 },
  { name: "revise blocked 409", action: "revise", gate: notOk(409, { message: "job is running" }), state: "design", stage: "设计", say: "已经开工了，这一步先不能动。（job is running）", hist: 0 },
  { name: "re-require blocked 403", action: "re-require", gate: notOk(403), state: "design", stage: "设计", say: "方案还没确认，先点「就这样，开工」。", hist: 0 },
  { name: "back blocked 400", action: "back", gate: notOk(400, { error: "bad action" }), state: "design", stage: "设计", say: "这个操作当前无效，换个操作试试。（bad action）", hist: 0 },
  { name: "confirm with the gate unreachable", action: "confirm", gate: "reject", state: "confirmed", stage: "设计", say: "方案已确认，正在提交云端…", hist: 1 },
  { name: "confirm with the gate failing 502", action: "confirm", gate: notOk(502), state: "confirmed", stage: "设计", say: "方案已确认，正在提交云端…", hist: 1 },
  { name: "confirm takes the cloud's state", action: "confirm", gate: ok({ state: "building" }), state: "building", stage: "设计", say: "方案已确认，正在提交云端…", hist: 1 },
  { name: "confirm while building", before: "building", action: "confirm", gate: ok({ state: "building" }), state: "building", stage: "设计", say: "已经在开发啦，不用重复点。", hist: 0 },
  // Confirmed, but its start did not go through (the executor or the build failed): a click starts it again.
  { name: "confirm again after a start that did not go through", before: "confirmed", action: "confirm", gate: ok({ state: "confirmed" }), state: "confirmed", stage: "设计", say: SUBMITTED, hist: 1 },
  // "Already being built" is not said of a project the cloud no longer has.
  { name: "confirm again when the cloud no longer has the project", before: "building", rec: { projectUnknown: { said: "项目不存在" }, cloudJob: { job_id: "j-1", state: "RUNNING" } }, action: "confirm", gate: ok({ state: "confirmed" }), state: "confirmed", stage: "设计", say: SUBMITTED, hist: 1 },
  // A finished job (its state reads as done, or leads to 交付) is not "being developed": 开工 points at 交付.
  { name: "confirm when the job is done", before: "building", rec: { cloudJob: { job_id: "j-1", state: "DONE" } }, action: "confirm", gate: ok({ state: "building" }), state: "building", stage: "设计", say: "这个项目已经做完了，去「交付」看看成果。", hist: 0 },
  { name: "confirm when the job is completed", before: "building", rec: { cloudJob: { job_id: "j-1", state: "completed" } }, action: "confirm", gate: ok({ state: "done" }), state: "building", stage: "设计", say: "这个项目已经做完了，去「交付」看看成果。", hist: 0 },
  { name: "re-require while building", before: "building", action: "re-require", gate: null, state: "building", stage: "设计", say: "已经开工了，这一步先不能动。等这次做完再说。", hist: 0 },
  { name: "re-require when the job is finished", before: "done", rec: { cloudJob: { job_id: "j-1", state: "SUCCEEDED" } }, action: "re-require", gate: null, state: "done", stage: "设计", say: "这个项目已经做完了，方案不能再改。去「交付」看看成果。", hist: 0 },
  { name: "re-require accepted", action: "re-require", gate: ok({}), state: "design", stage: "需求", say: "好的，想补充或修改哪部分需求？直接说就行。", hist: 1, plan: false },
  { name: "back from design keeps design", action: "back", gate: ok({ state: "confirmed" }), state: "design", stage: "设计", say: "好的，回到方案展示，右栏可重新查看方案与效果图。", hist: 1 },
  { name: "back from confirmed", before: "confirmed", action: "back", gate: ok({}), state: "design", stage: "设计", say: "好的，回到方案展示，右栏可重新查看方案与效果图。", hist: 1 },
  { name: "confirm without a project", noProject: true, action: "confirm", gate: null, state: "design", stage: "设计", say: null, hist: 0, intake: true },
];

test("the confirm gate: accepted, blocked (400/403/409), unreachable", async (t0) => {
  for (const c of GATE_CASES) {
    await t0.test(c.name, async () => {
      const rec = conversation({ stage: "设计", projectId: c.noProject ? null : "p-1765700000000" });
      if (c.before) rec.confirm = { state: c.before, history: [] };
      Object.assign(rec, c.rec);
      const t = await openPage({
        storage: seed([rec]),
        handlers: {
          project_confirm: () => {
            if (c.gate === "reject") throw "connection refused";
            return c.gate;
          },
          cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-x", project_id: a.projectId, online: false }),
          cloud_build: () => new Promise(() => {}),
          cloud_product_intake: () => new Promise(() => {}),
        },
      });
      const msgs = await t.probe("sess.messages.length");
      await t.probe(`confirmTransition(${JSON.stringify(c.action)})`);
      if (c.say) await until(t, `sess.messages.length > ${msgs}`, "the chat line");
      const gateCalls = calls(t, "project_confirm");
      assert.equal(gateCalls.length, c.gate === null ? 0 : 1, "gate requests");
      if (gateCalls.length) assert.deepEqual(gateCalls[0].args, { projectId: "p-1765700000000", action: c.action });
      const got = await t.probe("({ c: confirmState(), stage: sess.stage, last: sess.messages.at(-1), hasPlan: sess.hasPlan, n: sess.messages.length })");
      assert.equal(got.c.state, c.state, "confirm state");
      assert.equal(got.c.history.length, c.hist, "history entries");
      if (c.hist) assert.equal(got.c.history[0].action, c.action);
      assert.equal(got.stage, c.stage, "stage");
      if (c.say) assert.equal(await t.page.evaluate(() => document.querySelector("#messages .msg:last-child .bubble").innerText), c.say);
      else assert.equal(got.n, msgs, "nothing said");
      if (c.plan === false) assert.equal(got.hasPlan, false);
      if (c.say === SUBMITTED) await waitFor(() => calls(t, "cloud_build").length > 0, "the build request");
      if (c.intake) await waitFor(() => calls(t, "cloud_product_intake").length > 0, "the intake request");
      assert.deepEqual(calls(t, "cloud_build").map((x) => x.args), c.say === SUBMITTED ? [{ projectId: "p-1765700000000" }] : [], "build requests");
      assert.equal(calls(t, "cloud_product_intake").length, c.intake ? 1 : 0, "intake requests");
      // The stored record agrees with the one on screen.
      const stored = JSON.parse(await t.storage("p710.sessions"))[0];
      assert.equal((stored.confirm || { state: "design" }).state, c.state);
      await t.close();
    });
  }
});

// Each control that revises says what it changes, and changes that: the
// preview's controls the pictures (a message in the revision mode redraws
// the selected page's picture, named by its name), the plan card's the plan.
test("the revising controls say what they change, and change that", async () => {
  const render = {
    ...renderReply().body,
    pages: renderReply().body.pages.map((p) => ({ ...p, version: 1, design_tokens: {} })),
    // Entries of older records carry no page name: the page's name stands in, else its id.
    revision_history: [
      { page_id: "home", version: 2, feedback: "早先的一次修改" },
      { page_id: "gone", version: 3, feedback: "一页已经不在了" },
    ],
  };
  const t = await openPage({
    storage: seed([conversation({ render, renderState: "done", selectedPage: "home" })]),
    handlers: {
      design_revise: () => ok({ image_url: IMG + "home-v2.svg", version: 2 }),
      project_confirm: () => ok({ state: "design" }),
      chat_send: () => ok({ reply: "好的，想改方案的哪部分？" }),
    },
  });
  await servePictures(t);
  await t.probe("appendMsg('assistant', planCardHtml())");
  assert.deepEqual(await t.page.$$eval(".design-actions button", (els) => els.map((e) => e.textContent)), ["修改效果图", "重新生成效果图"]);
  assert.equal(await text(t, '#messages .plan-card [data-action="confirm-req"]'), "还想改改方案");
  assert.deepEqual(await t.page.$$eval(".hist-top b", (els) => els.map((e) => e.textContent)), ["gone", "首页"]);

  await act(t, '.design-actions [data-action="to-revise"]');
  assert.equal(await t.probe("sess.stage"), "修改");
  assert.match(await text(t, "#messages"), /我会重画这一页的效果图；方案不变。/);
  await t.page.fill("#userInput", "按钮换成绿色");
  await t.page.press("#userInput", "Enter");
  await until(t, "sess.render.pages[0].version === 2", "the picture revised");
  assert.deepEqual(calls(t, "design_revise")[0].args, { renderId: "r-1", pageId: "home", feedback: "按钮换成绿色" });
  assert.equal(calls(t, "chat_send").length, 0, "the plan is not asked about");
  assert.match(await text(t, "#messages"), /好的，正在改「首页」这一页的效果图…[\s\S]*「首页」改到第 2 版了/);
  assert.equal(await t.probe("sess.render.revision_history.at(-1).page_name"), "首页");
  await shots(t, "design-revise-named");

  await act(t, '#messages .plan-card [data-action="confirm-req"]');
  await until(t, 'sess.stage === "需求"', "back to the plan");
  assert.deepEqual(calls(t, "project_confirm").map((c) => c.args.action), ["re-require"]);
  await t.page.fill("#userInput", "加一个月度统计");
  await t.page.press("#userInput", "Enter");
  await waitFor(() => calls(t, "chat_send").length === 1, "the plan's conversation");
  assert.equal(calls(t, "design_revise").length, 1, "the pictures stay as they are");
  await t.close();
});

// The chat's words after a design is drawn are followed as written: a page
// picked on the right, a change typed in the message box. The change goes to
// that page's revision, never to the plan (the cloud's conversation would
// take it as a feature, as the stand-in cloud does); without a pick, and for
// a quick answer, the message goes to the conversation as before.
test("a change typed while a page is picked redraws that page and leaves the plan; without a pick it goes to the chat", async () => {
  let revise = () => {
    throw "连接云端失败 design.kestro.app:443: connection refused";
  };
  const t = await openPage({
    storage: seed([conversation(), conversation({ id: "s-b", title: "喝水记录", product: "喝水记录", updatedAt: 1 })]),
    handlers: {
      design_render: renderReply(),
      design_revise: () => revise(),
      project_confirm: () => ok({ state: "design" }),
      // What a planning conversation does with a sentence: it becomes a feature.
      chat_send: (a) =>
        ok({
          reply: "记下了：「" + a.message + "」。方案更新如下，满意就点「就这样，开工」。",
          action: "propose",
          requirement: { ...JSON.parse(a.context).plan, feature_list: [...JSON.parse(a.context).plan.feature_list, a.message] },
          quick_options: ["还想改改方案"],
        }),
    },
  });
  await servePictures(t);
  const features = () => t.probe("sess.plan.feature_list");
  const composer = () =>
    t.page.evaluate(() => {
      const box = document.getElementById("userInput");
      const bar = document.getElementById("reviseBar");
      return { hint: box.placeholder, name: box.getAttribute("aria-label"), bar: bar.hidden ? null : bar.innerText, value: box.value };
    });
  const plain = await composer();
  const type = async (words) => {
    await t.page.fill("#userInput", words);
    await t.page.press("#userInput", "Enter");
  };

  await act(t, '#rightBody [data-action="do-render"]');
  await until(t, 'sess.renderState === "done"');
  assert.match(await text(t, "#messages"), /不满意就在右边点那一页，再在输入框里告诉我改哪里，我只重画那一页。/);
  assert.deepEqual(await composer(), plain, "a drawn design alone picks nothing");
  assert.match(await text(t, "#rightBody .rp-hint"), /点缩略图选中要改的那一页/);

  // No page picked: the conversation takes the sentence, as before.
  await type("加一个深色模式");
  await waitFor(() => calls(t, "chat_send").length === 1, "the conversation's turn");
  await until(t, 'sess.plan.feature_list.includes("加一个深色模式")', "the plan the conversation proposed");
  const planned = await features();

  await act(t, '.design-thumb[data-page="list"]');
  assert.equal(await t.page.textContent("#toast"), "已选中「账单列表」：在输入框里说要怎么改，我只重画这一页，方案不变。");
  assert.deepEqual(await composer(), {
    hint: "告诉我「账单列表」要怎么改…（Enter 发送 / Shift+Enter 换行）",
    name: "告诉我「账单列表」要怎么改",
    bar: "正在改「账单列表」的效果图，方案不变\n不改图，普通聊天",
    value: "",
  });
  assert.match(await text(t, "#rightBody .rp-hint"), /已选中「账单列表」/);

  // A revision that does not go through says why and keeps the words.
  await type("标题大一点");
  await until(t, "/改图没成功/.test(sess.messages.at(-1).html)", "the failed revision");
  assert.match(await text(t, "#messages"), /改图没成功：设计服务没有连上（连接云端失败 design\.kestro\.app:443: connection refused）/);
  assert.equal((await composer()).value, "标题大一点", "the words are there to send again");
  assert.equal(await text(t, ".phone-bar"), "账单列表");

  revise = () => ok({ image_url: IMG + "list-v2.svg", version: 2 });
  await t.page.press("#userInput", "Enter");
  await until(t, "sess.render.revision_history.length === 1", "the revision");
  assert.deepEqual(calls(t, "design_revise").map((c) => c.args), [
    { renderId: "r-1", pageId: "list", feedback: "标题大一点" },
    { renderId: "r-1", pageId: "list", feedback: "标题大一点" },
  ]);
  assert.equal(calls(t, "chat_send").length, 1, "the revisions never reach the conversation");
  assert.equal(await text(t, ".phone-bar"), "账单列表 · v2");
  assert.equal(await text(t, '.design-thumb[data-page="list"] .thumb-v'), "v2");
  assert.match(await text(t, "#messages"), /标题大一点\s*[\s\S]*好的，正在改「账单列表」这一页的效果图…[\s\S]*「账单列表」改到第 2 版了/);
  assert.deepEqual(await features(), planned, "the plan is unchanged");
  assert.equal((await composer()).value, "");
  assert.match((await composer()).hint, /账单列表/, "the page stays picked for the next change");
  await shots(t, "design-revise-from-chat");

  // A quick answer of the conversation still answers the conversation.
  await t.page.click('#messages .quick-chip[data-q="还想改改方案"]');
  await waitFor(() => calls(t, "chat_send").length === 2, "the quick answer's turn");
  assert.equal(calls(t, "design_revise").length, 2);

  // Another conversation has no page picked; back, the pick is there again.
  await t.probe('loadSession("s-b")');
  assert.deepEqual(await composer(), plain);
  await t.probe('loadSession("s-a")');
  assert.match((await composer()).hint, /账单列表/);

  // The way back to plain chat: the next sentence goes to the conversation.
  await t.page.click("#reviseStop");
  assert.equal(await t.page.textContent("#toast"), "好的，不改图了：消息照常发到对话里。");
  assert.deepEqual(await composer(), plain);
  assert.equal(await t.probe("document.activeElement.id"), "userInput");
  await type("再加一个预算提醒");
  await waitFor(() => calls(t, "chat_send").length === 3, "the conversation's turn");
  assert.equal(calls(t, "chat_send")[2].args.message, "再加一个预算提醒");
  assert.equal(calls(t, "design_revise").length, 2);
  await t.close();
});

test("a conversation switch while a render is pending leaves the new conversation untouched", async () => {
  const held = deferred();
  const a = conversation({ id: "s-a" });
  const b = conversation({ id: "s-b", title: "喝水记录", product: "喝水记录", stage: "设计", projectId: "p-2", plan: null, updatedAt: 1 });
  const t = await openPage({ storage: seed([a, b], "s-a"), handlers: { design_render: () => held.promise } });
  await servePictures(t);
  await t.probe("void doRender()");
  await t.probe('loadSession("s-b")');
  const before = await t.probe("JSON.stringify(sess)");
  assert.doesNotMatch(await text(t, "#rightBody"), /生成中/, "the other conversation shows no pending render");

  held.resolve(renderReply());
  await until(t, 'JSON.parse(localStorage.getItem("p710.sessions")).find((r) => r.id === "s-a").renderState === "done"', "the render stored into its own conversation");
  assert.equal(await t.probe("JSON.stringify(sess)"), before, "the current conversation is unchanged");
  assert.doesNotMatch(await text(t, "#messages"), /设计好了/);
  assert.match(await text(t, "#rightBody"), /还没有页面设计/);
  const storedB = JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "s-b");
  assert.equal(storedB.render, undefined);

  await t.probe('loadSession("s-a")');
  assert.equal(await count(t, ".design-thumb"), 2);
  assert.match(await text(t, "#messages"), /设计好了，共 2 页。/);
  await t.close();
});

test("a render left pending by a closed page does not block a new one", async () => {
  const t = await openPage({ storage: seed([conversation({ renderState: "rendering" })]), handlers: { design_render: renderReply() } });
  assert.match(await text(t, "#rightBody"), /还没有页面设计/);
  await t.probe("void doRender()");
  await until(t, 'sess.renderState === "done"');
  assert.equal(calls(t, "design_render").length, 1);
  await t.close();
});

test("at 1280 px the phone frame shrinks to 220 × 420", async () => {
  const t = await openPage({ width: 1280, height: 760, storage: seed([conversation()]), handlers: { design_render: renderReply() } });
  await servePictures(t);
  await t.probe("void doRender()");
  await until(t, 'sess.renderState === "done"');
  const r = await t.rect(".phone-frame");
  assert.deepEqual([r.width, r.height], [220, 420]);
  await shots(t, "design-1280");
  await t.close();
});
