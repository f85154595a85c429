// The road of one project, in the real page (its own panels, clicks through
// its own action table) with a fake clock and a scripted cloud: chat, plan
// card confirmed into the intake, development with live polling and events,
// an agent question answered while the typing guard holds, a credential
// stored (and never found in local storage), the job done, the device build
// polled to finished, the download, the install page, and App Store delivery
// polled to finished.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const SECRET = "  ghp_R0adSecretValue42";
const ARTIFACT = Buffer.from(Array.from({ length: 2048 }, (_, i) => (i * 37 + 11) % 256));

function scriptedCloud() {
  const c = {
    chat: [
      ok({ reply: "想做一个**记账本**？给谁用呢？", quick_options: ["自己用", "和家人一起"] }),
      ok({
        reply: "好的，我整理了一个方案。",
        action: "propose",
        requirement: {
          product_positioning: "家庭记账本",
          feature_list: ["记一笔", "按月统计"],
          page_structure: [{ page_id: "home", page_name: "首页" }, { page_id: "stats", page_name: "统计" }],
          data_needs: "本机存储",
          tech_stack_suggestion: "SwiftUI",
          style_keywords: ["简洁"],
        },
      }),
    ],
    job: null,
    agent: null,
    events: [],
    realBuild: { state: "not_started" },
    rbReplies: [],
    asReplies: [],
    statusCalls: 0,
  };
  const handlers = {
    chat_send: () => c.chat.shift(),
    cloud_product_intake: (a) => {
      c.job = { job_id: "j-1", state: "RUNNING", result: { events: [{ step: 1, event: "tool", tool: "requirement.analyze" }] } };
      c.projectId = a.projectId;
      return ok({ job_id: "j-1", job: c.job });
    },
    cloud_project_status: (a) => {
      c.statusCalls += 1;
      return ok({ project: { project_id: a.projectId, state: "RUNNING" }, job: c.job });
    },
    cloud_real_build_status: () => (c.rbReplies.length ? c.rbReplies.shift()() : ok(c.realBuild)),
    cloud_agent_status: () => ok(c.agent),
    cloud_agent_events: (a) => ok({ events: c.events.filter((e) => e.seq > a.afterSeq).slice(0, a.limit) }),
    agent_status: { audit_entries: 4, claimed_tasks: 1 },
    cloud_agent_answer: () => ok({}),
    cloud_vault_put: () => ok({ stored: true }),
    cloud_real_build_auto: () => ok({ state: "waiting" }),
    cloud_download_real_build: { ok: true, path: "/home/kestro/Downloads/家庭记账本-1.0.ipa", size: 5242880 },
    delivery_read_artifact: ARTIFACT.toString("base64"),
    cloud_install_page: ok({ install_url: "https://install.kestro.test/i/j-1", version: "1.0", size: 5242880, requires_https: false }),
    cloud_appstore_deliver: () => ok({ state: "starting" }),
    cloud_appstore_status: () => c.asReplies.shift(),
  };
  return { c, handlers };
}

const cmds = (t, name) => t.backend.calls.filter((x) => x.cmd === name);

test("the road of one project", async () => {
  const { c, handlers } = scriptedCloud();
  const t = await openPage({ handlers });
  await freeze(t);

  // ---- chat: a reply with quick chips ----
  await t.page.fill("#userInput", "做一个记账本");
  await t.page.press("#userInput", "Enter");
  await until(t, `document.querySelector("#messages .quick-chip")`, "quick chips");
  assert.equal(await t.page.inputValue("#userInput"), "", "the composer is cleared once the reply is handled");
  const first = cmds(t, "chat_send")[0].args;
  assert.equal(first.message, "做一个记账本");
  assert.deepEqual(JSON.parse(first.context), { stage: "需求" });
  assert.deepEqual(JSON.parse(first.history), [{ role: "assistant", text: "你好，我是岚序。问问题、聊产品，或者直接说你想做什么，都可以。" }]);
  assert.ok((await t.page.innerHTML("#messages")).includes("<strong>记账本</strong>"));

  // ---- a chip sends its text; the cloud proposes a plan: the plan card ----
  await t.page.click('#messages .quick-chip[data-q="自己用"]');
  await until(t, `document.querySelector("#messages .plan-card")`, "plan card");
  assert.equal(cmds(t, "chat_send")[1].args.message, "自己用");
  assert.equal(await t.probe("sess.stage"), "设计");
  assert.equal(await t.probe("sess.product"), "家庭记账本");
  assert.equal(await t.probe("sess.language"), "swift");
  assert.equal(await t.page.textContent("#messages .plan-card .plan-head"), "这个方案你看看");
  await screenshot(t.page, "flow-plan-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "flow-plan-light");
  await t.probe("toggleTheme()");

  // ---- intake: the plan card's "就这样，开工" starts the project ----
  await t.page.click('#messages .plan-card [data-action="confirm-go"]');
  await until(t, `sess.stage === "开发" && sess.jobId === "j-1"`, "intake");
  await settle(t);
  const intake = cmds(t, "cloud_product_intake")[0].args;
  assert.match(intake.projectId, /^p-\d+$/);
  assert.equal(intake.name, "家庭记账本");
  assert.equal(intake.language, "swift");
  assert.ok(intake.requirement.startsWith("产品定位：家庭记账本\n主要功能：记一笔、按月统计\n页面：首页、统计"));
  assert.equal(cmds(t, "chat_send").length, 2, "the card starts the project without another chat turn");
  assert.equal(cmds(t, "project_confirm").length, 0, "no project yet: nothing to ask the confirm gate");
  assert.ok((await t.page.textContent("#messages")).includes("好，我按这个需求开始。过程中需要你补的资料，我会在这里问。"));
  // The intake waited for one status round, in the documented order.
  const order = t.backend.calls.map((x) => x.cmd).filter((x) => x.startsWith("cloud_") || x === "agent_status");
  assert.deepEqual(order.slice(order.indexOf("cloud_product_intake")), [
    "cloud_product_intake", "cloud_project_status", "cloud_real_build_status", "cloud_agent_status", "cloud_agent_events", "agent_status",
  ]);

  // ---- development: the 3-second poll brings events and an agent question ----
  c.events = [1, 2, 3].map((seq) => ({ seq, type: "tool_call.started" }));
  c.agent = {
    run: { status: "WAITING_USER" },
    job: { state: "WAITING_USER" },
    open_questions: [{ question_id: "q-1", material_key: "github.repo", what: "源码放在哪个 GitHub 仓库？" }],
    materials: [{ material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" }],
  };
  await idle(t);
  await t.page.clock.runFor(3000);
  await until(t, `document.querySelector("#rightAgentAsk textarea")`, "question card");
  assert.equal(await t.probe("sess.agentEventSeq"), 3);
  assert.equal(cmds(t, "cloud_agent_events").at(-1).args.afterSeq, 0);

  // Typing guard: with the focus in the answer box, a poll stores but never redraws.
  await t.page.click("#rightAgentAsk textarea");
  await t.page.keyboard.type("my-org/ledger");
  c.events.push({ seq: 4, type: "question.asked" });
  // The box typed into is marked: a redraw would replace it with a fresh one.
  await t.probe(`document.querySelector("#rightAgentAsk textarea").dataset.typed = "1", 0`);
  const before = c.statusCalls;
  await idle(t);
  await t.page.clock.runFor(3000);
  await until(t, `sess.agentEventSeq === 4`, "events stored while typing");
  await settle(t);
  assert.equal(c.statusCalls, before + 1, "the poll ran");
  assert.equal(cmds(t, "cloud_agent_events").at(-1).args.afterSeq, 3, "events continue after the last one seen");
  assert.equal(await t.probe(`document.querySelector("#rightAgentAsk textarea").dataset.typed`), "1", "nothing redrawn while typing");
  assert.equal(await t.page.inputValue("#rightAgentAsk textarea"), "my-org/ledger");
  assert.equal(await t.probe(`document.activeElement.tagName`), "TEXTAREA");

  // The answer goes to the job's agent; then the next question is a credential.
  c.agent = {
    run: { status: "WAITING_USER" },
    job: { state: "WAITING_USER" },
    open_questions: [{ question_id: "q-2", material_key: "github.token", what: "需要 GitHub 令牌" }],
    materials: [
      { material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "RECEIVED" },
      { material_id: "m-2", material_key: "github.token", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" },
    ],
  };
  await t.page.click('#rightAgentAsk [data-action="agent-answer"]');
  await until(t, `document.querySelector("#rightAgentAsk input[data-secret]")`, "credential card");
  assert.deepEqual(cmds(t, "cloud_agent_answer")[0].args, { jobId: "j-1", questionId: "q-1", answer: "my-org/ledger", materialId: "m-1" });
  assert.ok((await t.page.textContent("#messages")).includes("收到，正在继续同一个任务。"));

  // ---- a credential: kept exactly as typed, sent to the vault only ----
  await t.page.fill("#rightAgentAsk input[data-secret]", SECRET);
  c.agent = { run: { status: "RUNNING" }, job: { state: "RUNNING" }, open_questions: [] };
  await t.page.click('#rightAgentAsk [data-action="agent-credential"]');
  await until(t, `document.querySelector("#messages").textContent.includes("凭据已存入安全资料，任务继续。")`, "credential stored");
  assert.deepEqual(cmds(t, "cloud_vault_put")[0].args, { projectId: c.projectId, jobId: "j-1", name: "github_token", value: SECRET });
  assert.deepEqual(cmds(t, "cloud_agent_answer")[1].args, { jobId: "j-1", questionId: "q-2", answer: "已存入安全资料", materialId: "m-2" });
  const everything = await t.page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!everything.includes("ghp_R0adSecretValue42"), "the credential is nowhere in local storage");
  assert.ok(!(await t.page.content()).includes("ghp_R0adSecretValue42"), "nor in the page");

  // ---- the job is done (a mock build): delivery, one automatic device build ----
  c.job = { job_id: "j-1", state: "DONE", build_id: "mock-b-1", result: { events: [{ step: 1, event: "finish", summary: "完成" }] } };
  c.rbReplies = [() => ok({ state: "not_started" })]; // the refresh's own read, before the start
  await idle(t);
  await t.page.clock.runFor(3000);
  await until(t, `sess.stage === "交付" && document.querySelector("#rightBuilds .dl-row")`, "delivery panel");
  await until(t, `sess.autoRbJob === sess.jobId && sess.realBuild && sess.realBuild.state === "waiting"`, "automatic device build");
  assert.deepEqual(cmds(t, "cloud_real_build_auto")[0].args, { jobId: "j-1" });
  // Beside a device build under way the mock build is not called the end of it.
  assert.ok((await t.page.textContent("#rightBuilds")).includes("这是任务自身的模拟构建；可安装的安装包由下面的真实构建生成。"));
  assert.equal(await t.page.textContent("#rightArtifacts"), "可安装的安装包正在由真实构建生成，完成后在「生成安装包」里下载。");
  assert.ok((await t.page.textContent("#rightRealBuild")).includes("Codemagic 正在处理，页面会自动刷新状态。"));

  // Delivery is not polled by the status timer; the device build polls every 5 s,
  // through a failed read, to its final state.
  const statusBefore = c.statusCalls;
  c.rbReplies = [() => ok({ state: "building" }), () => { throw "连接失败"; }, () => ok({ state: "finished", ok: true, size: 5242880, bundle_id: "com.kestro.ledger" })];
  const rbBefore = cmds(t, "cloud_real_build_status").length;
  await t.page.clock.runFor(4999);
  await settle(t);
  assert.equal(cmds(t, "cloud_real_build_status").length, rbBefore, "not before 5 s");
  await t.page.clock.runFor(1);
  await until(t, `sess.realBuild.state === "building"`, "building");
  await t.page.clock.runFor(5000);
  await waitFor(() => cmds(t, "cloud_real_build_status").length === rbBefore + 2, "the failed read");
  await settle(t);
  assert.ok(await t.probe("window.__rbTimer"), "a failed read polls on");
  await t.page.clock.runFor(5000);
  await until(t, `sess.realBuild.state === "finished"`, "finished");
  await until(t, `document.querySelector("#rightRealBuild").textContent.includes("5120 KB")`, "size shown");
  assert.equal(cmds(t, "cloud_real_build_status").length, rbBefore + 3);
  await t.page.clock.runFor(15000);
  await settle(t);
  assert.equal(cmds(t, "cloud_real_build_status").length, rbBefore + 3, "a final state ends the polling");
  assert.equal(c.statusCalls, statusBefore, "no status polling in delivery");
  assert.deepEqual(
    await t.page.$$eval("#rightRealBuild button", (bs) => bs.map((b) => [b.textContent, b.dataset.action])),
    [["下载安装包", "real-build-download"], ["生成安装页", "real-build-install-page"], ["上架到 TestFlight", "appstore-open"]]
  );
  await screenshot(t.page, "delivery-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "delivery-light");
  await t.probe("toggleTheme()");

  // ---- download: the installer package saved by the program ----
  await t.page.click('#rightRealBuild [data-action="real-build-download"]');
  await until(t, `document.querySelector("#messages").textContent.includes("安装包已下载到：")`, "download message");
  assert.ok((await t.page.innerHTML("#messages")).includes("<code>/home/kestro/Downloads/家庭记账本-1.0.ipa</code>"));
  // A delivered artifact through the browser: the bytes arrive unchanged. No
  // panel lists artifacts with a download button yet, so the test places one.
  await t.probe(`document.getElementById("rightFiles").innerHTML = '<button type="button" data-action="download" data-file="ledger-1.0.ipa">下载</button>', 0`);
  const [dl] = await Promise.all([t.page.waitForEvent("download"), t.page.click('#rightFiles [data-action="download"]')]);
  assert.equal(dl.suggestedFilename(), "ledger-1.0.ipa");
  assert.deepEqual(fs.readFileSync(await dl.path()), ARTIFACT);
  assert.deepEqual(cmds(t, "delivery_read_artifact")[0].args, { customerId: "默认客户", projectId: c.projectId, fileName: "ledger-1.0.ipa" });

  // ---- install page ----
  await t.page.click('#rightRealBuild [data-action="real-build-install-page"]');
  await until(t, `document.querySelector("#messages").textContent.includes("安装页已生成")`, "install page");
  const link = await t.page.$eval("#messages a[href]", (a) => [a.getAttribute("href"), a.target, a.rel]);
  assert.deepEqual(link, ["https://install.kestro.test/i/j-1", "_blank", "noopener noreferrer"]);
  const text = await t.page.textContent("#messages");
  assert.ok(text.includes("版本 1.0，大小 5120 KB。"));
  assert.ok(!text.includes("KESTRO_INSTALL_PUBLIC_BASE"));
  assert.equal(await t.probe("sess.installPage.version"), "1.0");

  // ---- App Store: the form, the start, polls every 10 s until finished ----
  await t.page.click('#rightRealBuild [data-action="appstore-open"]');
  assert.equal(await t.page.inputValue("#asBundle"), "com.kestro.ledger", "prefilled from the device build");
  await t.page.fill("#asRepo", " my-org/ledger ");
  c.asReplies = [ok({ state: "testflight_uploaded", processing_state: "PROCESSING" }), ok({ state: "finished", processing_state: "VALID" })];
  await t.page.click('#rightRealBuild [data-action="appstore-submit"]');
  await until(t, `sess.appstore && sess.appstore.state === "starting"`, "App Store started");
  assert.deepEqual(cmds(t, "cloud_appstore_deliver")[0].args, { projectId: c.projectId, jobId: "j-1", bundleId: "com.kestro.ledger", repository: "my-org/ledger" });
  await t.page.clock.runFor(0);
  await until(t, `document.getElementById("appstorePanel")`, "App Store box");
  assert.ok((await t.page.textContent("#appstorePanel")).includes("产品正在准备构建、截图和 TestFlight，页面会自动刷新。"));
  await t.page.clock.runFor(10000);
  await until(t, `sess.appstore.state === "testflight_uploaded" && document.getElementById("appstorePanel")`, "uploaded");
  assert.ok((await t.page.textContent("#appstorePanel")).includes("App 已上传到 TestFlight。Apple 处理状态：PROCESSING。"));
  await t.page.clock.runFor(10000);
  await until(t, `sess.appstore.state === "finished"`, "App Store finished");
  await t.page.clock.runFor(30000);
  await settle(t);
  assert.equal(cmds(t, "cloud_appstore_status").length, 2, "finished ends the App Store polling");
  assert.deepEqual(cmds(t, "cloud_appstore_status")[0].args, { projectId: c.projectId, jobId: "j-1" });
  await screenshot(t.page, "delivery-appstore-dark");
  await t.close();
});
