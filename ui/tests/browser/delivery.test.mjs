// The delivery panel's edges in the real page with a frozen clock: the one
// automatic device build, refused and failed starts, the device build poll
// ending on a final state, install page and download failures, App Store
// polls that stop on a blocked preflight or a rejected call, and polls that
// write only into their own conversation.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { freeze, until, waitFor, settle, idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const conv = (id, extra = {}) => ({
  id, title: id, product: id, stage: "交付", projectId: "p-" + id, jobId: "j-" + id, updatedAt: 1,
  cloudJob: { job_id: "j-" + id, state: "DONE", build_id: "mock-1" },
  chatLog: [], messages: [{ role: "user", html: "x" }], ...extra,
});
const seed = (...recs) => ({ "p710.sessions": JSON.stringify(recs), "p710.active": recs[0].id });
const calls = (t, name) => t.backend.calls.filter((x) => x.cmd === name);
const text = (t, sel) => t.page.textContent(sel);
const base = {
  cloud_project_status: (a) => ok({ project: {}, job: { job_id: "j-" + a.projectId.slice(2), state: "DONE", build_id: "mock-1" } }),
  cloud_real_build_status: ok({ state: "not_started" }),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
  agent_status: {},
};

async function open(storage, handlers = {}) {
  const t = await openPage({ storage, handlers: { ...base, ...handlers } });
  await freeze(t);
  await t.probe("renderRight(), fillRightDelivery(), 0");
  return t;
}
async function act(t, action) {
  await idle(t);
  await t.page.click(`#rightRealBuild [data-action="${action}"], #appstorePanel [data-action="${action}"]`);
  await settle(t);
}

test("a mock build gets one automatic device build; missing credentials leave the offer", async () => {
  const t = await open(seed(conv("a")), { cloud_real_build_auto: { ok: false, status: 400, body: { error: "REALBUILD_CREDENTIALS_MISSING" } } });
  await t.probe("refreshRealStatus()");
  await settle(t);
  await t.probe("refreshRealStatus()");
  await settle(t);
  assert.equal(calls(t, "cloud_real_build_auto").length, 1, "once per job");
  assert.equal(JSON.parse(await t.storage("p710.sessions"))[0].autoRbJob, "j-a", "remembered across restarts, as the job's");
  assert.ok((await text(t, "#rightRealBuild")).includes("生成可安装的安装包"));
  assert.equal(await t.probe("sess.realBuild"), undefined);
  assert.ok((await text(t, "#rightBuilds")).includes("这是模拟构建，只能用于验收流程，不能安装到手机。"));
  await t.close();

  // Any other refusal is stored as a failed build with the way to retry.
  const u = await open(seed(conv("b")), { cloud_real_build_auto: { ok: false, status: 400, body: { error: "BOOM" } } });
  await u.probe("refreshRealStatus()");
  await until(u, `sess.realBuild && sess.realBuild.state === "failed"`);
  assert.deepEqual(await u.probe("sess.realBuild"), { state: "failed", ok: false, message: "真实构建没有成功" });
  assert.ok((await text(u, "#rightRealBuild")).includes("真实构建没有成功。请检查 GitHub、Codemagic 和签名资料后重试。"));
  assert.ok((await text(u, "#rightRealBuild")).includes("重新生成"));
  await u.close();
});

test("device build form: incomplete, refused and rejected starts; polling ends on timeout", async () => {
  const t = await open(seed(conv("a", { _autoRbTried: true, cloudJob: { job_id: "j-a", state: "DONE", build_id: "b-1" } })));
  const fill = async (gh) => {
    // An incomplete form stays up; otherwise it is opened from the section.
    if (!(await t.probe(`!!document.getElementById("rbRepo")`))) await act(t, "real-build-open");
    await t.page.fill("#rbRepo", "");
    assert.equal(await t.page.getAttribute("#rbGhToken", "type"), "password");
    assert.equal(await t.page.getAttribute("#rbGhToken", "autocomplete"), "new-password");
    await t.page.fill("#rbRepo", "o/r");
    await t.page.fill("#rbGhToken", gh);
    await t.page.fill("#rbCmToken", "cm");
    await t.page.fill("#rbBundle", "com.x.y");
    await act(t, "real-build-submit");
  };
  await act(t, "real-build-open");
  for (const f of ["#rbRepo", "#rbGhToken", "#rbCmToken", "#rbBundle"]) assert.equal(await t.page.inputValue(f), "", "fields start empty");
  await screenshot(t.page, "delivery-form-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "delivery-form-light");
  await t.probe("toggleTheme()");
  await fill("   ");
  assert.ok((await text(t, "#messages")).includes("真实构建资料不完整，请把四项都填上。"));
  assert.equal(calls(t, "cloud_real_build").length, 0, "nothing sent");

  t.backend.handlers.cloud_real_build = { ok: false, status: 400, body: { message: "仓库不存在" } };
  await fill("gh");
  await until(t, `document.getElementById("messages").textContent.includes("仓库不存在")`);
  t.backend.handlers.cloud_real_build = () => { throw "Error: 网络断开"; };
  await fill("gh");
  await until(t, `document.getElementById("messages").textContent.includes("真实构建启动失败：网络断开")`);
  assert.ok((await text(t, "#rightRealBuild")).includes("生成可安装的安装包"), "the offer is back");

  // Start-up's status round read the device build once already; the poll's
  // reads are counted from here.
  await idle(t);
  const before = calls(t, "cloud_real_build_status").length;
  const states = [ok({ state: "building" }), ok({ state: "timeout" })];
  t.backend.handlers.cloud_real_build = ok({ state: "waiting" });
  t.backend.handlers.cloud_real_build_status = () => states.shift();
  await fill("gh");
  await until(t, `sess.realBuild && sess.realBuild.state === "waiting"`);
  await t.page.clock.runFor(5000);
  await until(t, `sess.realBuild.state === "building"`);
  await t.page.clock.runFor(5000);
  await until(t, `sess.realBuild.state === "timeout"`);
  await t.page.clock.runFor(20000);
  await settle(t);
  assert.equal(calls(t, "cloud_real_build_status").length - before, 2, "timeout ends the polling");
  assert.ok((await text(t, "#rightRealBuild")).includes("重新生成"));
  await t.close();
});

test("install page and download failures, and addresses that get no link", async () => {
  const rb = { state: "finished", ok: true, size: 1024 };
  // The cloud says the file is there: the downloads fail on their way.
  const t = await open(seed(conv("a", { _autoRbTried: true, realBuild: rb })), {
    cloud_install_page: { ok: false, status: 409 },
    cloud_download_real_build: { ok: false },
    cloud_real_build_status: ok(rb),
  });
  await act(t, "real-build-install-page");
  await until(t, `document.getElementById("messages").textContent.includes("安装页没有生成：请先完成真实构建")`);
  await act(t, "real-build-download");
  await until(t, `document.getElementById("messages").textContent.includes("下载没有成功：安装包未准备好")`);
  t.backend.handlers.cloud_download_real_build = () => { throw "文件无法写入"; };
  await act(t, "real-build-download");
  await until(t, `document.getElementById("messages").textContent.includes("下载没有成功：文件无法写入")`);
  t.backend.handlers.cloud_install_page = ok({ install_url: "javascript:alert(1)", version: "1", size: 1024 });
  await act(t, "real-build-install-page");
  await until(t, `document.getElementById("messages").textContent.includes("安装页已生成")`);
  assert.equal(await t.page.$$eval("#messages a", (as) => as.length), 0, "no link for a non-http address");
  assert.ok((await t.page.innerHTML("#messages")).includes("<code>javascript:alert(1)</code>"));
  assert.ok(!(await text(t, "#messages")).includes("KESTRO_INSTALL_PUBLIC_BASE"));
  t.backend.handlers.cloud_device_guide = ok({});
  await idle(t);
  await t.probe("showDeviceGuide()");
  assert.ok((await text(t, "#messages")).includes("设备登记说明暂时读取不到，请稍后重试。"));
  await t.close();
});

// A download that brought no file asks the cloud where the job's device
// build stands and takes its word: no file there (a build it has not made,
// or a job it does not have) is shown as such, and the panel offers to make
// the file again, never its download; a file it says is there is offered
// again; a build under way is shown as one. Made again with the credentials
// the cloud keeps, else through the form.
test("a download that finds no file: the panel offers to make it again", async () => {
  const NO_FILE = () => Promise.reject("演示文件还没有准备好（404）：这个任务还没有生成演示文件");
  for (const [cloudSays, want] of [
    [ok({ state: "not_started" }), "missing"],
    [{ ok: false, status: 404, body: { message: "任务不存在" } }, "missing"],
    [ok({ state: "finished", ok: true, size: 1024 }), "finished"],
    [ok({ state: "building", ok: true }), "building"],
  ]) {
    const when = JSON.stringify(cloudSays);
    const t = await openPage({
      standin: true,
      storage: seed(conv("a", { autoRbJob: "j-a", realBuild: { state: "finished", ok: true, size: 1024 } })),
      handlers: { ...base, cloud_real_build_status: ok({ state: "not_started" }), cloud_download_real_build: NO_FILE },
    });
    await freeze(t);
    await idle(t);
    await t.probe("renderRight(), fillRightDelivery(), 0");
    t.backend.handlers.cloud_real_build_status = cloudSays;
    await act(t, "real-build-download");
    await until(t, `document.getElementById("messages").textContent.includes("下载没有成功：")`, when);
    await until(t, `sess.realBuild.state === ${JSON.stringify(want)}`, when + ": " + want);
    assert.deepEqual(calls(t, "cloud_real_build_status").at(-1).args, { jobId: "j-a" }, when);
    const actions = await t.page.$$eval("#rightRealBuild [data-action]", (els) => els.map((e) => e.dataset.action));
    const section = await text(t, "#rightRealBuild");
    const pill = await text(t, "#chatHead .pill-text");
    if (want === "missing") {
      assert.deepEqual(actions, ["real-build-again", "appstore-open"], when);
      assert.ok(section.startsWith("❌演示文件不在云端"), when + ": " + section);
      assert.ok(section.includes("云端没有这个任务的演示文件，下载没有拿到文件。可以重新生成一个，生成好了再下载。"), when + ": " + section);
      assert.equal(await t.page.textContent('[data-action="real-build-again"]'), "重新生成演示文件");
      assert.equal(pill, "执行完成", when + ": the header claims no file");
      assert.ok(!(await text(t, "#rightArtifacts")).includes("可以把它下载到本机"), when);
    } else if (want === "finished") {
      assert.ok(actions.includes("real-build-download"), when + ": the file is there, its download offered again");
    } else {
      assert.ok(section.includes("正在生成演示文件"), when + ": " + section);
      assert.ok(!actions.includes("real-build-download"), when);
    }
    if (want !== "missing") {
      await t.close();
      continue;
    }
    await screenshot(t.page, "delivery-file-missing");
    // Made again: with the cloud's credentials, polled to its end, and the
    // download is offered once the file is there.
    t.backend.handlers.cloud_real_build_auto = ok({ state: "starting", ok: true });
    await act(t, "real-build-again");
    assert.deepEqual(calls(t, "cloud_real_build_auto").at(-1).args, { jobId: "j-a" });
    await until(t, `sess.realBuild.state === "starting"`);
    assert.ok((await text(t, "#rightRealBuild")).includes("正在生成演示文件"));
    t.backend.handlers.cloud_real_build_status = ok({ state: "finished", ok: true, size: 2048 });
    await t.page.clock.runFor(5000);
    await until(t, `sess.realBuild.state === "finished"`);
    await idle(t);
    assert.ok((await t.page.$$eval("#rightRealBuild [data-action]", (els) => els.map((e) => e.dataset.action))).includes("real-build-download"));
    // Without credentials in the cloud the form asks for them.
    await t.probe(`sess.realBuild = { state: "missing" }, fillRightRealBuild(), 0`);
    t.backend.handlers.cloud_real_build_auto = { ok: false, status: 400, body: { error: "REALBUILD_CREDENTIALS_MISSING" } };
    await act(t, "real-build-again");
    await until(t, `!!document.getElementById("rbRepo")`, "the form");
    await t.close();
  }
});

test("App Store: uploaded keeps polling, a blocked preflight stops it; a rejected read stops until refreshed", async () => {
  const t = await open(seed(conv("a", { _autoRbTried: true, realBuild: { state: "finished", size: 1 }, realBuildRepository: "o/r" })));
  await act(t, "appstore-open");
  assert.equal(await t.page.inputValue("#asRepo"), "o/r");
  await act(t, "appstore-submit");
  assert.ok((await text(t, "#messages")).includes("请先填 GitHub 仓库和 Bundle ID。"));
  assert.equal(calls(t, "cloud_appstore_deliver").length, 0);

  const replies = [
    ok({ state: "testflight_uploaded" }),
    ok({ state: "preflight_blocked", guide: [{ title: "填写 App Privacy", summary: "在 App Store Connect 完成隐私问卷" }] }),
  ];
  t.backend.handlers.cloud_appstore_deliver = ok({ stage: "starting" });
  t.backend.handlers.cloud_appstore_status = () => replies.shift();
  // The incomplete form is still up.
  await t.page.fill("#asBundle", "com.x.y");
  await act(t, "appstore-submit");
  await t.page.clock.runFor(0);
  await until(t, `document.getElementById("appstorePanel")`);
  assert.ok((await text(t, "#appstorePanel")).includes("正在准备上架"), "the stage stands in for a missing state");
  await t.page.clock.runFor(10000);
  await until(t, `sess.appstore.state === "testflight_uploaded"`);
  await t.page.clock.runFor(10000);
  await until(t, `sess.appstore.state === "preflight_blocked"`);
  await t.page.clock.runFor(30000);
  await settle(t);
  assert.equal(calls(t, "cloud_appstore_status").length, 2);
  const box = await text(t, "#appstorePanel");
  assert.ok(box.includes("填写 App Privacy") && box.includes("在 App Store Connect 完成隐私问卷") && box.includes("重新上架"));

  // The poll stops on the same state reading the panel shows: a record with
  // only a final stage ends it too.
  t.backend.handlers.cloud_appstore_status = ok({ stage: "finished" });
  await act(t, "appstore-refresh");
  await t.page.clock.runFor(10000);
  await until(t, `sess.appstore.stage === "finished"`);
  await t.page.clock.runFor(30000);
  await settle(t);
  assert.equal(calls(t, "cloud_appstore_status").length, 3);

  t.backend.handlers.cloud_appstore_status = () => { throw "断网"; };
  await act(t, "appstore-refresh");
  await t.page.clock.runFor(10000);
  await waitFor(() => calls(t, "cloud_appstore_status").length === 4);
  await t.page.clock.runFor(30000);
  await settle(t);
  assert.equal(calls(t, "cloud_appstore_status").length, 4, "a rejected read arms no further poll");
  assert.equal(await t.probe("sess.appstore.stage"), "finished", "the last record stays");
  await t.close();
});

test("no job yet: the panel says so; a device build poll writes only into its own conversation", async () => {
  const t = await open(seed(conv("a", { _autoRbTried: true, projectId: null, jobId: null, cloudJob: null }), conv("b", { _autoRbTried: true })));
  assert.equal(await text(t, "#rightBuilds"), "还没有云端构建记录。");
  assert.equal(await text(t, "#rightArtifacts"), "云端构建完成后，这里会显示产物状态。");
  assert.equal(await text(t, "#rightInstall"), "等构建完成后，这里会显示安装说明。");

  await t.probe(`loadSession("b")`);
  await idle(t);
  t.backend.handlers.cloud_real_build_status = ok({ state: "finished", size: 2048 });
  await t.probe("pollRealBuild()");
  await t.probe(`loadSession("a")`);
  await idle(t);
  await t.page.clock.runFor(5000);
  await until(t, `JSON.parse(localStorage.getItem("p710.sessions")).find((r) => r.id === "b").realBuild.state === "finished"`);
  assert.equal(await t.probe("sess.id"), "a");
  assert.equal(await t.probe("sess.realBuild"), undefined, "nothing of b's poll in a");
  assert.deepEqual(calls(t, "cloud_real_build_status").at(-1).args, { jobId: "j-b" });
  await t.close();
});

// A device build or an App Store upload can take its time: a poll that reads
// what the panel already shows writes nothing into the page, and news writes
// only into the delivery panel and what names its state.
test("the delivery polls write nothing unchanged; news writes only what shows it", async () => {
  let build = { state: "building" };
  let store = { state: "processing" };
  const t = await open(seed(conv("a", { _autoRbTried: true, realBuild: { state: "building" }, appstore: { state: "processing" } })), {
    cloud_real_build_status: () => ok(build),
    cloud_appstore_status: () => ok(store),
  });
  await t.probe(`(window.__writes = [], new MutationObserver((rs) => {
    for (const r of rs) window.__writes.push((r.target.closest ? r.target : r.target.parentElement).closest("[id]").id);
  }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true }))`);
  const tick = async (ms, cmd) => {
    const before = calls(t, cmd).length;
    await t.page.clock.runFor(ms);
    await waitFor(() => calls(t, cmd).length > before, "a poll of " + cmd);
    await settle(t);
    return [...new Set(await t.probe("window.__writes.splice(0)"))];
  };
  // The start-up's status round has drawn what it read.
  await idle(t);
  await settle(t);
  await t.probe("window.__writes.splice(0), pollRealBuild(), pollAppStore(), 0");
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await tick(5000, "cloud_real_build_status"), [], "device build poll " + (i + 1));
    assert.deepEqual(await tick(5000, "cloud_appstore_status"), [], "App Store poll " + (i + 1));
  }
  assert.ok((await text(t, "#appstorePanel")).includes("App Store / TestFlight"), "the App Store box is still there");

  build = { state: "finished", size: 2048 };
  const news = await tick(5000, "cloud_real_build_status");
  assert.ok(news.includes("rightRealBuild"), "the finished build is drawn");
  assert.deepEqual(news.filter((id) => !["rightRealBuild", "rightArtifacts", "rightInstall", "leftBody", "chatHead"].includes(id)), []);
  assert.ok((await text(t, "#rightRealBuild")).includes("安装包已生成"));
  store = { state: "testflight_uploaded" };
  const upload = await tick(5000, "cloud_appstore_status");
  assert.ok(upload.length > 0, "the upload is drawn");
  assert.deepEqual(upload.filter((id) => !["rightRealBuild", "appstorePanel", "leftBody"].includes(id)), []);
  assert.ok((await text(t, "#appstorePanel")).includes("App 已上传到 TestFlight"));
  await t.close();
});

// Every state of the delivery panel, from the job's own build and the device
// build, as the conversation stores it and again after 刷新 reads it from the
// cloud: the sections tell one story.
const MOCK = { job_id: "j-a", state: "DONE", build_id: "mock-j-a", build_id_kind: "MOCK" };
const ADHOC = { job_id: "j-a", state: "DONE", build_id: "adhoc-j-a", build_id_kind: "ADHOC" };
const QUEUED = { job_id: "j-a", state: "QUEUED" };
const FAILED = { job_id: "j-a", state: "FAILED" };
const READY = { state: "finished", ok: true, size: 2048 };
const SAID = {
  mockHint: "这是模拟构建，只能用于验收流程，不能安装到手机。",
  besideHint: "这是任务自身的模拟构建；可安装的安装包由下面的真实构建生成。",
  mock: ["模拟构建只验证流程，没有可安装的安装包。", "本次是模拟构建，不能安装到手机。可以在这里用真实凭据生成可安装的安装包。"],
  running: ["可安装的安装包正在由真实构建生成，完成后在「生成安装包」里下载。", "真实构建完成后，这里会显示安装步骤。"],
  ready: ["可安装的安装包已由真实构建生成，在「生成安装包」里下载。", "在「生成安装包」里下载安装包，或生成安装页装到已在 Apple 开发者账号登记过 UDID 的 iPhone首次启动完成初始化"],
  built: ["构建已完成。这里不提供任务自身产物的下载；可安装的安装包在「生成安装包」里生成。", "可安装的安装包生成后，这里会显示安装步骤。"],
  failed: ["任务没有成功，没有构建产物。", "任务没有成功，没有可以安装的构建。"],
  waiting: ["等构建完成后，这里会显示产物状态。", "构建完成后会显示安装步骤。"],
};
const PANEL_STATES = [
  // [name, the job stored, the device build stored, the job 刷新 reads, [hint, [product, install]]]
  ["mock build, no device build", MOCK, null, MOCK, ["mockHint", "mock"]],
  ["mock build, device build waiting", MOCK, { state: "waiting" }, MOCK, ["besideHint", "running"]],
  ["mock build, device build building", MOCK, { state: "building" }, MOCK, ["besideHint", "running"]],
  ["mock build, device build failed", MOCK, { state: "failed", ok: false }, MOCK, ["mockHint", "mock"]],
  // The cloud names the package as the job's build once the device build made it.
  ["mock build, package made; 刷新 reads it as the job's build", MOCK, READY, ADHOC, ["besideHint", "ready"], ["", "ready"]],
  ["package as the job's build", ADHOC, READY, ADHOC, ["", "ready"]],
  ["a real build of the job, no device build", ADHOC, null, ADHOC, ["", "built"]],
  ["a real build of the job, device build building", ADHOC, { state: "building" }, ADHOC, ["", "running"]],
  ["job not done yet", QUEUED, null, QUEUED, ["", "waiting"]],
  ["job failed", FAILED, null, FAILED, ["", "failed"]],
];

test("the delivery texts agree in every state of a job, before and after 刷新", async (t0) => {
  for (const [name, job, device, cloudJob, before, after = before] of PANEL_STATES) {
    await t0.test(name, async () => {
      const extra = { _autoRbTried: true, cloudJob: job, ...(device ? { realBuild: device } : {}) };
      // Start-up's own read finds the job as stored; 刷新 finds the cloud's.
      let reads = 0;
      const t = await open(seed(conv("a", extra)), {
        cloud_project_status: () => ok({ project: {}, job: reads++ ? cloudJob : job }),
        cloud_real_build_status: ok(device || { state: "not_started" }),
      });
      const shown = async () => ({
        hint: await t.page.$eval("#rightBuilds", (e) => (e.querySelector(".dl-text") || { textContent: "" }).textContent),
        product: await text(t, "#rightArtifacts"),
        install: await text(t, "#rightInstall"),
        section: await text(t, "#rightRealBuild"),
      });
      const check = async ([hint, texts], when) => {
        const s = await shown();
        assert.deepEqual([s.hint, s.product, s.install], [hint ? SAID[hint] : "", ...SAID[texts]], when);
        // What any state must never say beside another.
        const all = s.hint + s.product + s.install;
        assert.ok(!all.includes("开放"), when + ": nothing is to be opened later");
        if (s.section.includes("下载安装包")) assert.ok(!/不能安装|没有可安装/.test(all), when + ": a package is never denied");
        if (/正在构建|排队中|安装包已生成/.test(s.section)) assert.ok(!all.includes(SAID.mockHint), when + ": a real build is never called simulated");
      };
      await check(before, "as stored");
      await idle(t);
      await t.page.click('#chatHead [data-action="refresh-status"]');
      await waitFor(() => calls(t, "cloud_project_status").length >= 2, "the refresh's read");
      await idle(t);
      await settle(t);
      assert.equal(await t.probe("sess.stage"), "交付");
      await check(after, "after 刷新");
      if (name.startsWith("mock build, package made")) {
        await screenshot(t.page, "delivery-packaged-dark");
        await t.probe("toggleTheme()");
        await screenshot(t.page, "delivery-packaged-light");
      } else if (name === "mock build, device build building") {
        await screenshot(t.page, "delivery-building-dark");
        await t.probe("toggleTheme()");
        await screenshot(t.page, "delivery-building-light");
      }
      await t.close();
    });
  }
});

// Against the stand-in of scripts/run the device build is a text file: every
// state calls it the stand-in's demonstration file, never a real build nor
// an installable package, and gives no device install steps, while
// 下载演示文件 still fetches it and the chat says what was downloaded;
// against a real cloud the same states read as before.
const STANDIN_SAID = {
  ...SAID,
  besideHint: "这是任务自身的模拟构建；下面的演示文件由演示云端（本机替身）生成。",
  mock: ["模拟构建只验证流程，没有可安装的产物。", "本次是模拟构建，不能安装到手机。演示云端（本机替身）只生成演示文件，它也不能安装到设备上。"],
  running: ["演示云端（本机替身）正在生成演示文件，完成后在「生成演示文件」里下载。", "演示文件不能安装到设备上，这里不会显示安装步骤。"],
  ready: [
    "这是演示云端（本机替身）生成的演示文件，不是真实构建的安装包，不能安装到设备上。在「生成演示文件」里可以把它下载到本机。",
    "演示文件不能安装到设备上，这里没有安装步骤。",
  ],
  built: ["构建已完成。这里不提供任务自身产物的下载；演示文件在下面的「生成演示文件」里生成。", "演示云端（本机替身）只生成演示文件，这里不会显示安装步骤。"],
};

// Downloads the device build's file; the chat says what it downloaded
// (`said`) and nothing else: never a package for the stand-in's file.
async function download(t, said) {
  const path = "/home/ada/Downloads/kestro-j-a.ipa";
  t.backend.handlers.cloud_download_real_build = { ok: true, path, size: 2048 };
  const before = calls(t, "cloud_download_real_build").length;
  await act(t, "real-build-download");
  await until(t, `document.getElementById("messages").textContent.includes(${JSON.stringify(said + path)})`);
  assert.deepEqual(calls(t, "cloud_download_real_build").slice(before).map((c) => c.args), [{ jobId: "j-a" }]);
  const other = said.startsWith("演示") ? "安装包已下载到" : "演示文件已下载到";
  assert.ok(!(await text(t, "#messages")).includes(other), said);
}

test("the stand-in's device build is called its demonstration file; a real cloud's texts stay", async () => {
  for (const standin of [false, true]) {
    const said = standin ? STANDIN_SAID : SAID;
    const t = await openPage({ storage: seed(conv("a", { _autoRbTried: true })), handlers: base, standin });
    await freeze(t);
    await idle(t);
    for (const [name, job, device, , [hint, texts]] of PANEL_STATES) {
      const when = (standin ? "stand-in: " : "real cloud: ") + name;
      await t.probe(`sess.cloudJob = ${JSON.stringify(job)}, sess.realBuild = ${JSON.stringify(device)}, renderAll(), 0`);
      const s = {
        hint: await t.page.$eval("#rightBuilds", (e) => (e.querySelector(".dl-text") || { textContent: "" }).textContent),
        product: await text(t, "#rightArtifacts"),
        install: await text(t, "#rightInstall"),
        section: await text(t, "#rightRealBuild"),
        steps: await t.page.$$eval("#rightInstall li", (els) => els.length),
        actions: await t.page.$$eval("#rightRealBuild [data-action]", (els) => els.map((e) => e.dataset.action)),
      };
      assert.deepEqual([s.hint, s.product, s.install], [hint ? said[hint] : "", ...said[texts]], when);
      // The column's caption and the section that makes the file name it too.
      const titles = [await text(t, "#rightSub"), ...(await t.page.$$eval("#rightBody .rp-sec-title", (els) => els.map((e) => e.textContent)))];
      assert.deepEqual(titles.filter((x) => /安装包|演示文件/.test(x)), standin ? ["演示文件与上架演示", "生成演示文件"] : ["安装包与上架", "生成安装包"], when);
      if (!standin) continue;
      const all = s.hint + s.product + s.install + s.section;
      assert.ok(!/由真实构建|Codemagic|UDID|iPhone|签名|可安装的安装包|下载安装包/.test(all), when + ": nothing calls it a real build or a package: " + all);
      // 安装包 only where the file is said not to be one.
      const column = (await text(t, "#rightTitle")) + (await text(t, "#rightBody"));
      assert.ok(!/安装包/.test(column.replace(/不是真实构建的安装包|不是能安装到设备上的安装包/g, "")), when + ": " + column);
      assert.ok(!/不能下载|下载不了|没有准备好|未准备好/.test(all), when + ": the download is never denied: " + all);
      assert.equal(s.steps, 0, when + ": no install steps");
      assert.ok(!s.actions.includes("real-build-install-page"), when + ": no install page");
      if (device && device.state === "finished") assert.deepEqual(s.actions, ["real-build-download", "appstore-open"], when);
    }
    if (!standin) {
      // A real cloud's package is called one.
      await t.probe(`sess.cloudJob = ${JSON.stringify(ADHOC)}, sess.realBuild = ${JSON.stringify(READY)}, renderAll(), 0`);
      await download(t, "安装包已下载到：");
    }
    if (standin) {
      // The file is fetched into Downloads as before, and the header and the
      // task list call it what it is.
      await t.probe(`sess.cloudJob = ${JSON.stringify(ADHOC)}, sess.realBuild = ${JSON.stringify(READY)}, renderAll(), 0`);
      assert.equal(await text(t, "#chatHead .pill-text"), "演示文件已生成");
      await t.probe(`leftTab = "任务", renderLeft()`);
      assert.match(await text(t, "#leftBody"), /演示文件已生成演示云端（本机替身）的演示文件/);
      await t.probe(`leftTab = "历史对话", renderLeft()`);
      await screenshot(t.page, "delivery-standin-dark");
      await t.probe("toggleTheme()");
      await screenshot(t.page, "delivery-standin-light");
      await t.probe("toggleTheme()");
      await download(t, "演示文件已下载到：");
      // The offer and its form promise no installable package either.
      await t.probe(`sess.realBuild = null, renderAll(), 0`);
      assert.equal(await text(t, "#rightRealBuild"), "演示云端（本机替身）不做真实构建：这里生成的是一个演示文件，不是能安装到设备上的安装包。生成演示文件上架到 TestFlight");
      await act(t, "real-build-open");
      assert.ok((await text(t, "#rightRealBuild")).includes("演示云端（本机替身）不用它们构建，只生成一个演示文件，不能安装到设备上。"));
      assert.equal(await t.page.$$eval('[data-action="real-build-guide"]', (els) => els.length), 0, "no device registration guide");
      // A start under way, and one that does not get through, say what is
      // made: nothing is published or built.
      let refuse;
      t.backend.handlers.cloud_real_build = () => new Promise((_, no) => (refuse = () => no("Error: 网络断开")));
      for (const [f, v] of [["#rbRepo", "o/r"], ["#rbGhToken", "gh"], ["#rbCmToken", "cm"], ["#rbBundle", "com.x.y"]]) await t.page.fill(f, v);
      await act(t, "real-build-submit");
      await waitFor(() => refuse, "the start asked for");
      assert.equal(await text(t, "#rightRealBuild"), "正在请演示云端（本机替身）生成演示文件，请稍等……");
      refuse();
      await until(t, `document.getElementById("messages").textContent.includes("演示文件没有开始生成：网络断开")`);
      assert.ok(!(await text(t, "#messages")).includes("真实构建"));
    }
    // The store delivery: the stand-in only acts it out, and says so.
    for (const [state, real, acted] of [
      ["building", /正在准备上架[\s\S]*产品正在准备构建、截图和 TestFlight/, /正在演示上架[\s\S]*演示云端（本机替身）正在演示上架的步骤/],
      ["testflight_uploaded", /已上传 TestFlight[\s\S]*App 已上传到 TestFlight。/, /上架演示已走完[\s\S]*没有上传到 TestFlight，App Store Connect 里也没有这个 App。/],
    ]) {
      await t.probe(`sess.cloudJob = ${JSON.stringify(ADHOC)}, sess.realBuild = ${JSON.stringify(READY)}, sess.appstore = { state: "${state}" }, renderAll(), fillAppStorePanel(), 0`);
      const box = await text(t, "#appstorePanel");
      assert.match(box, standin ? acted : real, state);
      if (standin) assert.ok(!box.includes("已上传到") && !box.includes("已上传 TestFlight"), state + ": " + box);
    }
    await t.close();
  }
});
