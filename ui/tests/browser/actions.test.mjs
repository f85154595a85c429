// The page's actions in the real page: every action of the dispatcher table
// clicked once with its effect checked, an unknown action doing nothing, the
// left column's choices (a conversation with a project is never rebound),
// and the image placeholder.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const PNG_1PX =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const conv = (id, extra = {}) => ({
  id, title: id, product: id, stage: "交付", projectId: "p-" + id, jobId: "j-" + id, updatedAt: 1,
  realBuild: { state: "finished", ok: true, size: 2048, bundle_id: "com.kestro." + id },
  cloudJob: { job_id: "j-" + id, state: "DONE", build_id: "b-1" },
  chatLog: [], messages: [{ role: "user", html: "x" }], ...extra,
});
const seed = (...recs) => ({ "p710.sessions": JSON.stringify(recs), "p710.active": recs[0].id });
const BYTES = Buffer.from("PK\u0003\u0004 artifact bytes \u0000\u00ff");

const handlers = {
  cloud_project_status: (a) => ok({ project: {}, job: { job_id: "j-" + a.projectId.slice(2), state: "DONE", build_id: "b-1" } }),
  cloud_real_build_status: ok({ state: "finished", ok: true, size: 2048 }),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
  agent_status: {},
  cloud_agent_answer: ok({}),
  cloud_vault_put: ok({}),
  cloud_material_upload: ok({}),
  cloud_material_receive: ok({}),
  cloud_material_validate: ok({}),
  cloud_agent_control: ok({}),
  cloud_bind_executor: (a) => ({ ok: true, executor_id: "exec-desktop-1-" + a.projectId, project_id: a.projectId, online: false }),
  cloud_real_build: ok({ state: "waiting" }),
  cloud_download_real_build: { ok: true, path: "/tmp/a.ipa", size: 2048 },
  cloud_device_guide: ok({
    guide: {
      title: "登记 <设备>",
      why: "Ad Hoc 只认登记过的设备",
      get_udid: [{ platform: "Mac", steps: ["连上电脑", "打开访达"] }],
      add_device: ["登录开发者后台"],
      important: ["UDID 不是序列号"],
      alternative: { why: "不用登记" },
    },
  }),
  cloud_install_page: ok({ install_url: "http://10.0.0.2/i/1", version: "2.0", size: 3072, requires_https: true }),
  cloud_appstore_deliver: ok({ state: "starting" }),
  cloud_appstore_status: ok({ state: "building" }),
  delivery_read_artifact: BYTES.toString("base64"),
  // The gate refuses, so a confirm action shows its request and changes nothing.
  project_confirm: { ok: false, status: 409, body: { message: "held" } },
  design_render: { ok: false, status: 503, body: {} },
};

// The file input's own chooser is counted, not opened.
const JOINS = `document.getElementById("fileInput").addEventListener("click", (e) => { e.preventDefault(); window.__picked = (window.__picked || 0) + 1; });
0`;

async function setup() {
  const t = await openPage({ storage: seed(conv("a"), conv("b")), handlers });
  await freeze(t);
  await t.probe(JOINS);
  await t.probe("renderRight(), fillRightDelivery(), 0");
  return t;
}

const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const chat = (t) => t.page.textContent("#messages");

// Puts one element into the right column (in place of the one before) and
// clicks it.
async function click(t, html, selector = "#probeEl") {
  await idle(t);
  await t.probe(`(() => { for (const old of document.querySelectorAll("#probeHost")) old.remove(); const d = document.createElement("div"); d.id = "probeHost"; d.innerHTML = ${JSON.stringify(html)}; document.getElementById("rightBody").appendChild(d); })(), 0`);
  await t.page.click(selector);
  await settle(t);
}
const btn = (action, attrs = "") => `<button type="button" id="probeEl" data-action="${action}" ${attrs}>x</button>`;

test("every action of the table, and an unknown one that does nothing", async () => {
  const t = await setup();
  const settingsOpen = () => t.probe(`!el("settingsOverlay").hidden`);

  // The confirm actions reach the cloud's gate with their own action word.
  for (const [action, arg] of [["confirm-go", "confirm"], ["confirm-revise", "revise"], ["confirm-req", "re-require"], ["confirm-back", "back"]]) {
    const n = calls(t, "project_confirm").length;
    await click(t, btn(action));
    await waitFor(() => calls(t, "project_confirm").length === n + 1, action);
    assert.deepEqual(calls(t, "project_confirm")[n].args, { projectId: "p-a", action: arg }, action);
  }
  await until(t, `confirmState().state === "design" && sess.stage === "交付"`, "a refused gate changes nothing");
  await click(t, btn("do-render"));
  await waitFor(() => calls(t, "design_render").length === 1, "do-render");
  await until(t, `sess.renderState === "error"`, "the render's answer");
  await click(t, btn("open-settings"));
  assert.equal(await settingsOpen(), true, "open-settings opens the settings");
  await t.probe("closeSettings(), 0");
  await click(t, `<div class="thumb"><img id="probeEl" data-action="zoom-img" src="${PNG_1PX}" width="20" height="20"></div>`);
  assert.equal(await t.page.getAttribute(".img-lightbox img", "src"), PNG_1PX);
  await t.page.click(".img-lightbox");
  assert.equal(await t.probe(`document.querySelectorAll(".img-lightbox").length`), 0);
  await click(t, btn("open-file-picker"));
  assert.equal(await t.probe("window.__picked"), 1);

  // An unknown action and a stage pill change nothing and call nothing.
  const before = { n: t.backend.calls.length, chat: await chat(t), stage: await t.probe("sess.stage") };
  await click(t, btn("no-such-action"));
  await click(t, btn("stage-pill", 'data-stage="需求"'));
  assert.equal(t.backend.calls.length, before.n);
  assert.equal(await chat(t), before.chat);
  assert.equal(await t.probe("sess.stage"), before.stage);
  assert.equal(await settingsOpen(), false, "nothing opened the settings");

  await click(t, btn("rp-tab", 'data-tab="结构"'));
  assert.equal(await t.probe("rpTab"), "结构");
  await click(t, btn("toggle-sessions"));
  assert.equal(await t.probe("window.__showAllSessions"), true);
  await click(t, btn("use-prompt", 'data-prompt="做个记账本"'));
  assert.equal(await t.page.inputValue("#userInput"), "做个记账本");
  assert.equal(await t.probe("document.activeElement.id"), "userInput");
  assert.equal(calls(t, "chat_send").length, 0, "a prompt is not sent");
  await click(t, btn("compare-version", 'data-before="u1" data-after="u2" data-label="home v2"'));
  assert.deepEqual(await t.probe("sess.compare"), { before: "u1", after: "u2", label: "home v2" });
  await click(t, btn("close-compare"));
  assert.equal(await t.probe("sess.compare"), null);
  await click(t, btn("show-design"));
  assert.equal(await t.probe("sess.viewDesign"), true);
  await click(t, btn("close-design"));
  assert.equal(await t.probe("sess.viewDesign"), false);
  await click(t, btn("sel-page", 'data-page="stats"'));
  assert.equal(JSON.parse(await t.storage("p710.sessions")).find((r) => r.id === "a").selectedPage, "stats");

  // Status refreshes.
  for (const [action, note] of [["refresh-status", "正在刷新云端状态"], ["task-refresh", "正在刷新任务状态"], ["agent-refresh", null]]) {
    const n = calls(t, "cloud_project_status").length;
    await click(t, btn(action));
    await waitFor(() => calls(t, "cloud_project_status").length === n + 1, action);
    if (note) assert.equal(await t.page.textContent("#toast"), note);
  }
  const n = calls(t, "cloud_project_status").length;
  await click(t, btn("to-test"));
  await waitFor(() => calls(t, "cloud_project_status").length === n + 1, "to-test");
  assert.ok((await chat(t)).includes("右边是当前任务真实的测试信息。"));
  await click(t, btn("to-delivery"));
  assert.ok((await chat(t)).includes("右边是当前任务真实的构建与交付信息。"));
  assert.ok((await t.page.textContent("#rightBuilds")).includes("执行完成"));

  // Agent handlers: the card around the button is read.
  await click(t, `<div class="agent-card"><textarea class="agent-input">  仓库在 my-org/app </textarea>${btn("agent-answer", 'data-qid="q-1" data-mid="m-1"')}</div>`);
  await until(t, `document.getElementById("messages").textContent.includes("收到，正在继续同一个任务。")`);
  assert.deepEqual(calls(t, "cloud_agent_answer")[0].args, { jobId: "j-a", questionId: "q-1", answer: "仓库在 my-org/app", materialId: "m-1" });
  await click(t, `<div class="agent-card"><input class="agent-input" data-secret type="password" value=" sk-secret">${btn("agent-credential", 'data-qid="q-2" data-mid="m-2" data-key="payment_credentials"')}</div>`);
  await until(t, `document.getElementById("messages").textContent.includes("凭据已存入安全资料，任务继续。")`);
  assert.deepEqual(calls(t, "cloud_vault_put")[0].args, { projectId: "p-a", jobId: "j-a", name: "payment_credentials", value: " sk-secret" });
  await click(t, `<div class="agent-card"><input class="agent-input" value="https://example.test/brief">${btn("agent-material-save", 'data-mid="m-3" data-key="project.brief"')}</div>`);
  await waitFor(() => calls(t, "cloud_material_validate").length === 1, "quiet validation after a text");
  assert.deepEqual(calls(t, "cloud_material_receive")[0].args, { projectId: "p-a", jobId: "j-a", materialKey: "project.brief", value: "https://example.test/brief" });
  await click(t, `<div class="agent-card"><input class="agent-input" data-material-file type="file"><span id="up">${btn("agent-material-upload", 'data-mid="m-4"')}</span></div>`, "#probeEl");
  assert.ok((await chat(t)).includes("先选择要上传的文件。"));
  await t.page.setInputFiles("#probeHost input[type=file]", { name: "logo.png", mimeType: "image/png", buffer: BYTES });
  await t.page.click("#probeEl");
  await waitFor(() => calls(t, "cloud_material_validate").length === 2, "quiet validation after an upload");
  assert.deepEqual(calls(t, "cloud_material_upload")[0].args, {
    projectId: "p-a", jobId: "j-a", materialId: "m-4", filename: "logo.png", contentBase64: BYTES.toString("base64"), mediaType: "image/png",
  });
  await click(t, btn("agent-material-validate", 'data-mid="m-4"'));
  await until(t, `document.getElementById("messages").textContent.includes("验证结果已更新；没有验证器的资料不会显示为已验证。")`);
  for (const a of ["pause", "resume", "cancel"]) {
    await click(t, btn("agent-" + a));
    await waitFor(() => calls(t, "cloud_agent_control").some((c) => c.args.action === a), a);
  }
  assert.deepEqual(calls(t, "cloud_agent_control").map((c) => c.args), ["pause", "resume", "cancel"].map((action) => ({ jobId: "j-a", action })));
  const order = t.backend.calls.map((c) => (c.cmd === "cloud_agent_control" ? c.args.action : c.cmd)).filter((c) => ["resume", "cloud_bind_executor"].includes(c));
  assert.deepEqual(order, ["cloud_bind_executor", "resume"], "resuming builds again: the executor serves the project first");
  await click(t, btn("executor-move"));
  await waitFor(() => calls(t, "cloud_bind_executor").length === 2, "executor-move");
  assert.deepEqual(calls(t, "cloud_bind_executor").map((c) => c.args), [{ projectId: "p-a" }, { projectId: "p-a" }]);

  // Delivery actions.
  await click(t, btn("real-build-open"));
  for (const [id, v] of [["#rbRepo", " my-org/app "], ["#rbGhToken", "ghp_x"], ["#rbCmToken", "cm_y"], ["#rbBundle", "com.kestro.a"]]) await t.page.fill(id, v);
  await click(t, btn("real-build-submit"));
  await waitFor(() => calls(t, "cloud_real_build").length === 1, "device build start");
  assert.deepEqual(calls(t, "cloud_real_build")[0].args, { jobId: "j-a", repository: "my-org/app", githubToken: "ghp_x", codemagicToken: "cm_y", bundleId: "com.kestro.a" });
  assert.equal(await t.probe("sess.realBuildRepository"), "my-org/app");
  const stored = await t.page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!stored.includes("ghp_x") && !stored.includes("cm_y"), "tokens are never stored");
  await click(t, btn("real-build-open"));
  await click(t, btn("real-build-cancel"));
  assert.equal(await t.probe(`!!document.getElementById("rbRepo")`), false);
  await click(t, btn("real-build-download"));
  await until(t, `document.getElementById("messages").textContent.includes("安装包已下载到：/tmp/a.ipa")`);
  await click(t, btn("real-build-guide"));
  await until(t, `document.getElementById("messages").textContent.includes("Mac 查看 UDID")`);
  const guide = await t.page.innerHTML("#messages");
  assert.ok(guide.includes("<b>登记 &lt;设备&gt;</b>") && guide.includes("<b>TestFlight</b>，不用登记"));
  await click(t, btn("real-build-install-page"));
  await until(t, `document.getElementById("messages").textContent.includes("安装页已生成")`);
  assert.ok((await chat(t)).includes("当前安装页地址不是 HTTPS，iOS 会拒绝 OTA 安装；正式使用需要把 KESTRO_INSTALL_PUBLIC_BASE 配成 HTTPS 域名。"));
  assert.ok((await chat(t)).includes("版本 2.0，大小 3 KB。"));
  await click(t, btn("appstore-open"));
  assert.equal(await t.page.inputValue("#asRepo"), "my-org/app", "the repository entered last");
  await click(t, btn("appstore-cancel"));
  assert.equal(await t.probe(`!!document.getElementById("asRepo")`), false);
  await click(t, btn("appstore-open"));
  await t.page.fill("#asBundle", "com.kestro.a");
  await click(t, btn("appstore-submit"));
  await waitFor(() => calls(t, "cloud_appstore_deliver").length === 1, "App Store start");
  await t.page.clock.runFor(10000);
  await waitFor(() => calls(t, "cloud_appstore_status").length === 1, "first App Store poll");
  await click(t, btn("appstore-refresh"));
  await t.page.clock.runFor(9999);
  await settle(t);
  assert.equal(calls(t, "cloud_appstore_status").length, 1, "the refresh reads after 10 s, not at once");
  await t.page.clock.runFor(1);
  await waitFor(() => calls(t, "cloud_appstore_status").length === 2, "refresh after 10 s");

  const [dl] = await Promise.all([t.page.waitForEvent("download"), click(t, btn("download", 'data-file="app.zip"'))]);
  assert.deepEqual(fs.readFileSync(await dl.path()), BYTES);

  await click(t, btn("to-revise"));
  assert.equal(await t.probe("sess.stage"), "修改");
  assert.ok((await chat(t)).includes("好的，进入修改模式：在右边选中要改的页面，直接说怎么改，我会重画这一页的效果图；方案不变。"));
  await click(t, btn("new-project"));
  assert.notEqual(await t.probe("sess.id"), "a");
  assert.equal(await t.page.textContent("#toast"), "已新建一个项目对话");
  await t.close();
});

test("left column: choose, delete, and open a project without rebinding a conversation", async () => {
  const t = await setup();
  const left = async (html) =>
    (await idle(t), t.probe(`document.getElementById("leftBody").innerHTML = ${JSON.stringify(html)}, 0`));

  await left('<div id="row" data-action="sel-session" data-id="b">b</div>');
  await t.page.click("#row");
  assert.equal(await t.probe("sess.id"), "b");

  // A project that no conversation holds, while the current one has a
  // project: a new conversation takes it, "b" keeps its own.
  await left('<div id="row" data-action="sel-project" data-id="p-new">p-new</div>');
  await t.page.click("#row");
  assert.equal(await t.probe("sess.projectId"), "p-new");
  assert.equal(await t.probe("sess.title"), "p-new");
  assert.notEqual(await t.probe("sess.id"), "b");
  const list = JSON.parse(await t.storage("p710.sessions"));
  assert.equal(list.find((r) => r.id === "b").projectId, "p-b", "never rebound");
  await waitFor(() => t.backend.calls.some((c) => c.cmd === "cloud_project_status" && c.args.projectId === "p-new"), "refresh");

  // A project a conversation holds opens that conversation.
  await left('<div id="row" data-action="sel-project" data-id="p-a">p-a</div>');
  await t.page.click("#row");
  assert.equal(await t.probe("sess.id"), "a");

  // A conversation without a project takes the chosen one.
  await t.probe("newSession()");
  const fresh = await t.probe("sess.id");
  await left('<div id="row" data-action="sel-project" data-id="p-other">p</div>');
  await t.page.click("#row");
  assert.equal(await t.probe("sess.id"), fresh);
  assert.equal(await t.probe("sess.projectId"), "p-other");

  // Deleting another conversation keeps the current one; deleting the current
  // one opens the first left; deleting the last starts a new one.
  await left('<div data-action="sel-session" data-id="b"><button id="row" data-action="del-session" data-id="b">×</button></div>');
  await t.page.click("#row");
  assert.equal(await t.probe("sess.id"), fresh);
  assert.equal(JSON.parse(await t.storage("p710.sessions")).some((r) => r.id === "b"), false);
  const ids = JSON.parse(await t.storage("p710.sessions")).map((r) => r.id);
  for (const id of ids) {
    await left(`<button id="row" data-action="del-session" data-id="${id}">×</button>`);
    await t.page.click("#row");
  }
  const after = JSON.parse(await t.storage("p710.sessions"));
  assert.equal(after.length, 1);
  assert.ok(!ids.includes(after[0].id), "a new conversation");
  assert.equal(await t.probe("sess.id"), after[0].id);

  // Footer navigation and the left tabs.
  await t.page.click('#leftFoot [data-nav="account"]');
  assert.equal(await t.probe(`!el("settingsOverlay").hidden`), true, "the account link opens the settings");
  await t.probe("closeSettings(), 0");
  await t.page.click('#leftFoot [data-nav="开发"]');
  assert.equal(await t.page.textContent("#toast"), "研发进度来自真实任务状态");
  await t.page.click('.left-tabs button[data-tab="任务"]');
  assert.equal(await t.probe("leftTab"), "任务");
  await t.close();
});

test("a picture that fails to load becomes the two-line placeholder", async () => {
  const t = await setup();
  await t.probe(`document.getElementById("rightBody").insertAdjacentHTML("beforeend", '<div class="frame" id="frame"><img src="http://kestro.invalid/x.png"></div>'), 0`);
  await until(t, `document.querySelector("#rightBody .img-failed")`, "placeholder");
  assert.equal(await t.probe(`!!document.getElementById("frame")`), false);
  assert.equal(await t.page.textContent("#rightBody .img-failed"), "图片暂时加载失败可以重新生成这一页");
  await t.close();
});
