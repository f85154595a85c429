// The conversation flow's edges in the real page: no reply means the fallback
// and nothing else, the job's agent answers once there is a job, a start the
// cloud asks for when a project exists starts nothing, revision feedback, the
// refused intake, the cloud build after a confirmed plan, a turn that lands in
// the conversation that sent it, and the browser preview.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const conv = (id, extra = {}) => ({
  id, title: id, product: id, stage: "需求", projectId: null, updatedAt: 1,
  chatLog: [], messages: [{ role: "user", html: "x" }], ...extra,
});
const seed = (...recs) => ({ "p710.sessions": JSON.stringify(recs), "p710.active": recs[0].id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const chat = (t) => t.page.textContent("#messages");
const FALLBACK = "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次；我不会把网络问题当成你的需求来追问。";
const status = {
  cloud_project_status: ok({ project: {}, job: { job_id: "j-1", state: "RUNNING" } }),
  cloud_real_build_status: ok({}),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
  agent_status: {},
};

async function open(storage, handlers) {
  const t = await openPage({ storage, handlers: { ...status, ...handlers } });
  await freeze(t);
  return t;
}
// Sends a message and waits for its turn to end: the message and an answer
// (a reply, or the cause of none) are in the conversation.
async function send(t, text) {
  const n = await t.probe("sess.messages.length");
  await t.page.fill("#userInput", text);
  await t.page.press("#userInput", "Enter");
  await until(t, `sess.messages.length >= ${n + 2} && !document.getElementById("typingMsg")`, "turn handled");
  await settle(t);
}

test("no usable reply: its cause and nothing else; with a job the job's agent answers", async () => {
  const replies = [() => ok({ reply: "" }), () => ({ ok: false, status: 502 }), () => { throw "连接云端失败 127.0.0.1:443: connection refused"; }, () => ok({ reply: "好的", action: "start_project" })];
  // The project has no job yet: start-up's status round must not find one,
  // or the conversation would already talk to a job's agent.
  let job = {};
  const t = await open(seed(conv("a", { projectId: "p-a" })), {
    chat_send: () => replies.shift()(),
    cloud_project_status: () => ok({ project: {}, job }),
  });
  await idle(t);
  assert.equal(await t.probe("sess.jobId"), undefined, "no job after start-up");
  for (let i = 0; i < 3; i++) await send(t, "在吗 " + i);
  const text = await chat(t);
  // "没连上" only where nothing answered; an answer without text and a
  // refusal say what they are.
  assert.equal(text.split(FALLBACK).length - 1, 1);
  assert.ok(text.includes("原因：连接云端失败 127.0.0.1:443: connection refused"));
  assert.ok(text.includes("云端这次没有给出回复。"));
  assert.ok(text.includes("这条消息没有发出去：服务暂时不可用（502）"));
  assert.equal(await t.probe("sess.stage"), "需求", "nothing else changes");
  const log = await t.probe("sess.chatLog");
  assert.deepEqual(log.slice(-2), [{ role: "user", text: "在吗 2" }, { role: "assistant", text: "刚才没连上产品服务，这条消息没有生成回复。请稍后再发一次。" }]);
  await send(t, "开始吧");
  assert.equal(calls(t, "cloud_product_intake").length, 0, "a project exists: the cloud's start starts nothing");

  t.backend.handlers.cloud_agent_message = ok({ reply: "收到补充", job_state: "WAITING_USER", wait_reason: "等仓库" });
  job = { job_id: "j-1", state: "RUNNING" };
  await t.probe(`sess.jobId = "j-1", sess.stage = "开发", saveSessions(), 0`);
  await idle(t);
  await send(t, "仓库是 my-org/app");
  const m = calls(t, "cloud_agent_message")[0].args;
  assert.equal(m.jobId, "j-1");
  assert.deepEqual(JSON.parse(m.context), { stage: "开发", project_id: "p-a", job_id: "j-1" });
  assert.equal(calls(t, "chat_send").length, 4, "no conversation turn once a job runs");
  assert.deepEqual(await t.probe("sess.cloudJob"), { state: "WAITING_USER", wait_reason: "等仓库" });
  await t.close();
});

test("revision feedback, a refused intake, and the plan card again on confirm_ready", async () => {
  const page = { page_id: "home", page_name: "首页", image_url: "http://kestro.invalid/home-v1.png", version: 1 };
  const t = await open(seed(conv("a", { stage: "修改", render: { render_id: "r-1", pages: [page], revision_history: [] }, renderState: "done", selectedPage: "home" })), {
    chat_send: ok({ reply: "x" }),
    design_revise: ok({ image_url: "http://kestro.invalid/home-v2.png", version: 2 }),
  });
  await send(t, "把按钮改成绿色");
  await until(t, "sess.render.revision_history.length === 1", "the revision");
  assert.deepEqual(calls(t, "design_revise").map((c) => c.args), [{ renderId: "r-1", pageId: "home", feedback: "把按钮改成绿色" }]);
  assert.equal(calls(t, "chat_send").length, 0);
  assert.equal(await t.probe("sess.stage"), "修改");

  await t.probe(`sess.stage = "需求", sess.render = null, sess.plan = { product_positioning: "记账本" }, saveSessions(), 0`);
  const replies = [ok({ reply: "方案不变", action: "confirm_ready" }), ok({ reply: "开工", action: "start_project" })];
  t.backend.handlers.chat_send = () => replies.shift();
  t.backend.handlers.cloud_product_intake = { ok: false, status: 500 };
  await send(t, "就这样");
  assert.equal(await t.probe("sess.stage"), "设计");
  assert.equal(await t.page.$$eval("#messages .plan-card", (c) => c.length), 1);
  await send(t, "开工");
  await until(t, `document.getElementById("messages").textContent.includes("开工没有成功：云端未接受需求")`);
  assert.equal(await t.probe("sess.projectId"), null, "the conversation keeps its state");
  assert.equal(await t.probe("sess.stage"), "设计");
  const intake = calls(t, "cloud_product_intake")[0].args;
  assert.equal(intake.name, "a", "the conversation's product names the project");
  assert.equal(intake.requirement, "产品定位：记账本\n开工");
  await t.close();
});

test("confirmGo: only after confirmation; the cloud build starts development", async () => {
  const t = await open(seed(conv("a", { stage: "设计", projectId: "p-a", plan: { product_positioning: "记账本" } })), {
    cloud_build: ok({ job: { job_id: "j-7", state: "QUEUED" } }),
    cloud_bind_executor: { ok: true, executor_id: "exec-desktop-1-pa", project_id: "p-a", online: false },
  });
  await t.probe("confirmGo()");
  assert.ok((await chat(t)).includes("方案还没确认，先点「就这样，开工」。"));
  assert.equal(calls(t, "cloud_build").length, 0);

  await t.probe(`sess.confirm = { state: "confirmed", history: [] }, 0`);
  await t.probe("confirmGo()");
  assert.deepEqual(calls(t, "cloud_build")[0].args, { projectId: "p-a" });
  const order = t.backend.calls.map((c) => c.cmd).filter((c) => c === "cloud_bind_executor" || c === "cloud_build");
  assert.deepEqual(order, ["cloud_bind_executor", "cloud_build"], "the executor serves the project before the build");
  assert.deepEqual(calls(t, "cloud_bind_executor")[0].args, { projectId: "p-a" });
  assert.ok((await chat(t)).includes("好，云端已接单。进度以服务端状态为准，我会自动刷新。"));
  assert.equal(await t.probe("sess.stage"), "开发");
  assert.equal(await t.probe("sess.confirm.state"), "building");
  assert.equal(await t.probe("sess.confirm.history[0].action"), "start_building");
  assert.ok(calls(t, "cloud_project_status").length >= 1, "one status round");
  assert.equal(await t.probe("sess.jobId"), "j-1", "the project's job as the cloud reports it");

  t.backend.handlers.cloud_build = () => { throw "Error: 额度不足"; };
  await t.probe(`sess.confirm.state = "confirmed", 0`);
  await t.probe("confirmGo()");
  assert.ok((await chat(t)).includes("开工没有成功：额度不足"));
  await t.close();
});

test("a turn lands in the conversation that sent it", async () => {
  let release;
  const t = await open(seed(conv("a"), conv("b")), {
    chat_send: () => new Promise((r) => (release = r)),
  });
  await t.page.fill("#userInput", "做一个喝水记录");
  await t.page.press("#userInput", "Enter");
  await waitFor(() => release, "turn sent");
  await t.probe(`loadSession("b")`);
  release(ok({ reply: "喝水记录，好主意", action: "propose", requirement: { product_positioning: "喝水记录" } }));
  await until(t, `JSON.parse(localStorage.getItem("p710.sessions")).find((r) => r.id === "a").stage === "设计"`);
  await settle(t);
  const a = JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "a");
  assert.equal(a.product, "喝水记录");
  assert.ok(a.messages.some((m) => String(m.html).includes("plan-card")));
  assert.equal(await t.probe("sess.id"), "b");
  assert.equal(await t.probe("sess.stage"), "需求");
  assert.ok(!(await chat(t)).includes("喝水记录，好主意"));
  await t.close();
});

test("browser preview: no backend, said so", async () => {
  const t = await openPage({ preview: true, storage: seed(conv("a", { stage: "开发", projectId: "p-a" })) });
  await t.probe("refreshRealStatus()");
  assert.equal(await t.probe("window.__cloudStatusError"), "浏览器预览不连接后端");
  await t.probe(`sess.confirm = { state: "confirmed" }, confirmGo()`);
  assert.ok((await chat(t)).includes("浏览器预览不会执行真实任务，请打开桌面客户端。"));
  assert.equal(await t.probe("cloudIntake('x')"), false);
  await t.close();
});
