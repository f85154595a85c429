// What a chat turn must leave alone on the right: every filled panel of the
// development and the delivery stage, and what the user is typing there (an
// answer, a GitHub token) with its focus. Also the true cause of a first
// start that fails on this machine, and the delivery buttons while the task
// has no delivery view yet.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { conversation, seed, deferred } from "../lib/panels.mjs";
import { freeze, until, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const EVENTS = [
  { step: 1, event: "tool", tool: "requirement.analyze", ok: true },
  { step: 2, event: "tool", tool: "executor.create_file", ok: true },
];
const FILES = ["App/App.swift", "App/Models/Entry.swift"];
const job = (state, extra = {}) => ({ job_id: "job-1", state, result: { events: EVENTS, snapshot: { files: FILES } }, ...extra });
const AGENT = {
  run: { status: "WAITING_USER" },
  job: { state: "WAITING_USER" },
  open_questions: [{ question_id: "q-1", material_key: "github.repo", what: "你的源码仓库地址是？" }],
  materials: [{ material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" }],
};
const BUILT = { state: "finished", ok: true, size: 5242880 };
const CHIPS = '好的<div class="quick-chips"><button type="button" class="quick-chip" data-q="再说说">再说说</button></div>';

const STAGES = {
  开发: {
    rec: { stage: "开发", jobId: "job-1", cloudJob: job("RUNNING") },
    cloud: { cloud_agent_status: ok(AGENT) },
    slots: ["rightAgentAsk", "rightStreamProgress", "rightAgentStatus", "rightStreamLogs", "rightFiles"],
  },
  交付: {
    rec: { stage: "交付", jobId: "job-1", cloudJob: job("DONE", { build_id: "b-1" }), realBuild: BUILT, _autoRbTried: true },
    cloud: { cloud_real_build_status: ok(BUILT) },
    slots: ["rightBuilds", "rightArtifacts", "rightRealBuild", "rightInstall", "rightStreamProgress", "rightStreamLogs", "rightFiles"],
  },
};

// A conversation in `stage` whose cloud answers every status read alike; the
// clock stands still after the first round, so only the turn redraws.
async function open(stage, handlers = {}) {
  const s = STAGES[stage];
  const rec = conversation({ ...s.rec, messages: [{ role: "user", html: "开工" }, { role: "assistant", html: CHIPS }] });
  // A second conversation of another project, in the same stage.
  const other = { ...rec, id: "s-b", projectId: "p-b", title: "喝水记录", product: "喝水记录", agent: s.cloud.cloud_agent_status ? AGENT : null };
  const t = await openPage({
    storage: seed([rec, other]),
    handlers: {
      cloud_project_status: ok({ project: {}, job: rec.cloudJob }),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok(null),
      cloud_agent_events: ok({ events: [] }),
      agent_status: { audit_entries: 3, claimed_tasks: 1 },
      cloud_agent_message: ok({ reply: "收到" }),
      ...s.cloud,
      ...handlers,
    },
  });
  await freeze(t);
  await idle(t);
  return t;
}

const slotTexts = (t, ids) => t.page.evaluate((list) => list.map((id) => [id, (document.getElementById(id) || {}).innerText || ""]), ids);
const said = (t) => t.page.textContent("#messages");

test("a chat turn keeps every filled panel: typed in development, a quick chip in delivery", async () => {
  for (const [stage, how] of [["开发", "type"], ["交付", "chip"]]) {
    const t = await open(stage);
    const before = await slotTexts(t, STAGES[stage].slots);
    for (const [id, text] of before) assert.ok(text.trim() && !text.includes("等待"), `${stage}: ${id} is filled before the turn`);
    if (stage === "交付") assert.match(before.find(([id]) => id === "rightRealBuild")[1], /下载安装包[\s\S]*生成安装页[\s\S]*上架到 TestFlight/);

    if (how === "type") {
      await t.page.fill("#userInput", "进度怎么样");
      await t.page.press("#userInput", "Enter");
    } else {
      await t.page.click(".quick-chip");
    }
    await until(t, `document.getElementById("messages").textContent.includes("收到")`, "the reply");
    await settle(t);
    assert.deepEqual(await slotTexts(t, STAGES[stage].slots), before, `${stage}: the panels after the turn`);
    await t.close();
  }
});

test("what is typed on the right survives a reply and the next status round, with its focus", async () => {
  const cases = [
    // An answer to the agent's question, in development.
    { stage: "开发", field: "#rightAgentAsk textarea", value: "my-org/ledger-app" },
    // The GitHub token of the device build form, in delivery.
    { stage: "交付", open: '#rightRealBuild [data-action="real-build-open"]', field: "#rbGhToken", value: "ghp_notYetSent123" },
  ];
  for (const c of cases) {
    const reply = deferred();
    const t = await open(c.stage, { cloud_agent_message: () => reply.promise });
    if (c.stage === "交付") await t.probe(`sess.realBuild = null, renderRight(), 0`);
    if (c.open) await t.page.click(c.open);
    await t.page.fill("#userInput", "我先填一下资料");
    await t.page.press("#userInput", "Enter");
    await t.page.click(c.field);
    await t.page.keyboard.type(c.value);
    await t.page.keyboard.press("ArrowLeft");
    reply.resolve(ok({ reply: "好的，填完告诉我" }));
    await until(t, `document.getElementById("messages").textContent.includes("好的，填完告诉我")`, "the reply");
    await settle(t);
    const state = (sel) =>
      t.page.$eval(sel, (f) => ({ value: f.value, focused: document.activeElement === f, caret: f.selectionStart }));
    assert.deepEqual(await state(c.field), { value: c.value, focused: true, caret: c.value.length - 1 }, c.stage);

    // Focus elsewhere, a status round redraws the right column: the text stays.
    await t.page.click("#userInput");
    await t.probe("refreshRealStatus()");
    await idle(t);
    assert.equal(await t.page.inputValue(c.field), c.value, c.stage + " after a status round");

    // What was typed for one project never shows up in another's fields.
    if (c.stage === "开发") {
      await t.probe(`loadSession("s-b")`);
      await idle(t);
      assert.equal(await t.page.inputValue(c.field), "", "another conversation's field starts empty");
    }
    await t.close();
  }
});

test("a first start that fails on this machine says so, not that the cloud refused", async () => {
  const rec = conversation({ stage: "设计", projectId: null, jobId: null, plan: { product_positioning: "记账本" } });
  const t = await openPage({
    storage: seed([rec]),
    handlers: {
      // The program's answer when the local executor cannot start.
      cloud_product_intake: {
        ok: false,
        status: 200,
        stage: "executor",
        project_id: "p-x",
        error: "router endpoint 未配置",
        message: "项目已创建，但本地执行器启动失败；请重试或查看执行器状态",
      },
    },
  });
  await t.probe("appendMsg('assistant', planCardHtml())");
  await t.page.click("#messages .plan-go");
  await until(t, `document.getElementById("messages").textContent.includes("开工没有成功")`, "the failure");
  const text = await said(t);
  assert.ok(text.includes("开工没有成功：项目已创建，但本地执行器启动失败；请重试或查看执行器状态（router endpoint 未配置）"), text);
  assert.ok(!text.includes("云端未接受需求"));
  await t.close();
});

test("the delivery buttons before the task reaches delivery say when it opens; in delivery they show it", async () => {
  const LATER = "任务进入「交付」阶段后，右边会打开构建与交付视图。";
  const toast = (t) => t.page.textContent("#toast");

  // Development: the side bar's button says it in the notice, nothing else moves.
  let t = await open("开发");
  await t.page.click('#leftFoot [data-nav="交付"]');
  assert.equal(await toast(t), LATER);
  assert.equal(await t.probe("sess.stage"), "开发");

  // Test: "去交付 →" says it in the chat instead of pointing at an empty column.
  await t.probe(`sess.stage = "测试", renderRight(), 0`);
  await t.page.click('#rightBody [data-action="to-delivery"]');
  const text = await said(t);
  assert.ok(text.includes(LATER));
  assert.ok(!text.includes("右边是当前任务真实的构建与交付信息。"));
  await t.close();

  // Delivery behind the design view and a folded column: the button brings it back.
  t = await open("交付");
  await t.probe(`sess.viewDesign = true, renderRight(), setCollapsed(true), 0`);
  await t.page.click('#leftFoot [data-nav="交付"]');
  assert.equal(await t.probe("rightCollapsed"), false);
  assert.match(await t.page.innerText("#rightBuilds"), /执行完成/);
  assert.match(await t.page.innerText("#rightRealBuild"), /下载安装包/);

  // A finished job that reported no steps has no progress bar to show empty.
  await t.probe(`sess.cloudJob = { job_id: "job-1", state: "DONE", build_id: "b-1" }, renderRight(), 0`);
  assert.match(await t.page.innerText("#rightStreamProgress"), /执行完成/);
  assert.equal(await t.page.locator("#rightStreamProgress .bar").count(), 0);
  await t.close();
});
