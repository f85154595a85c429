// The delivery panel: what the finished job built, and the one place where
// the customer turns it into something installable: a signed device build
// from a cloud build service, its download, an install page, the guide to
// register a device, and TestFlight / App Store delivery.
//
// Everything shown is the last state the cloud reported; a mock build is
// always called one, and so is the stand-in's file. A project the cloud no
// longer has offers nothing to build, fetch or deliver. The two tokens of
// the device build form are read once, sent with that one command and never
// kept anywhere.
//
// Each start, read and poll belongs to the conversation that started it: it
// reads that conversation's job and writes its answer only into it. Each
// poll kind has one pending timer for the whole page.

const RB_POLL_MS = 5000;
const AS_POLL_MS = 10000;
const RB_FINAL = ["finished", "failed", "canceled", "cancelled", "timeout"];
const AS_FINAL = ["finished", "failed", "preflight_blocked"];
const CREDENTIALS_MISSING = "REALBUILD_CREDENTIALS_MISSING";
const BUNDLE_SAMPLE = "例如 com.example.myapp";

window.__rbTimer = 0;
let appStoreTimer = 0;
// The form open in the device build section ("real-build" or "appstore") and
// the conversation it was opened in: a redraw draws it again rather than
// the section, so a half-filled form survives a chat turn.
let deliveryForm = null;

// ---- small shared pieces ----

// The conversation with this id: the current record, else the stored copy.
function sessionById(id) {
  if (sess && sess.id === id) return sess;
  return loadSessions().find((r) => r && r.id === id) || null;
}

// Bytes to whole KB, a missing size counting as 0.
function sizeKb(n) {
  const v = Number(n);
  return Math.round((Number.isFinite(v) ? v : 0) / 1024);
}

// A link for an address from a cloud reply, made only for http(s)
// addresses; anything else is shown as plain text.
function safeLinkHtml(url) {
  const u = url === null || url === undefined ? "" : String(url).trim();
  if (/^https?:\/\/[^\s]+$/i.test(u))
    return '<a href="' + esc(u) + '" target="_blank" rel="noopener noreferrer">' + esc(u) + "</a>";
  return "<code>" + esc(u) + "</code>";
}

function dlRow(cls, icon, title, sub) {
  return (
    '<div class="dl-row ' + cls + '"><span class="dl-ico">' + icon + "</span>" +
    '<div class="dl-main"><div class="dl-title">' + esc(title) + '</div><div class="dl-sub">' + esc(sub) + "</div></div></div>"
  );
}
function dlText(text, cls) {
  return '<div class="dl-text' + (cls ? " " + cls : "") + '">' + esc(text) + "</div>";
}
function dlBtn(label, action, primary) {
  return '<button type="button" class="dl-btn' + (primary ? " primary" : "") + '" data-action="' + action + '">' + esc(label) + "</button>";
}
function dlBtns(...html) {
  return '<div class="dl-btns">' + html.join("") + "</div>";
}
const CLS_ICON = { ok: "✅", fail: "❌", run: "⏳" };

// The reason text of a reply that is not ok.
function replyReason(r, fallback) {
  const b = r && isRecord(r.body) ? r.body : {};
  return firstText(b.message, b.error) || fallback;
}

// ---- the panel ----

// Fills the build, artifact and install slots from the stored job, then the
// development record and the device build section.
async function fillRightDelivery() {
  const builds = el("rightBuilds");
  const arts = el("rightArtifacts");
  const inst = el("rightInstall");
  if (!builds || !arts || !inst || !sess) return;
  if (!sess.jobId) {
    setHtml(builds, dlText("还没有云端构建记录。", "muted"));
    setHtml(arts, dlText("云端构建完成后，这里会显示产物状态。", "muted"));
    setHtml(inst, dlText("等构建完成后，这里会显示安装说明。", "muted"));
    return;
  }
  const job = isRecord(sess.cloudJob) ? sess.cloudJob : {};
  const st = upper(job.state);
  if (isRecord(sess.projectUnknown)) {
    const said = firstText(sess.projectUnknown.said);
    setHtml(builds, dlRow("fail", CLS_ICON.fail, "云端没有这个项目", said ? "云端的回答：" + said : "来自云端项目状态"));
    setHtml(arts, dlText(standinCloud() ? GONE_DEMO_FILE : GONE_PACKAGE, "err"));
    setHtml(inst, dlText(standinCloud() ? "没有安装步骤：云端已经没有这个项目，演示文件也不能安装到设备上。" : "没有可以安装的安装包：云端已经没有这个项目。", "muted"));
  } else {
    // The job's state reads as the pill reads it: every word for a
    // finished job is a build to show.
    const step = jobStateStep(st);
    const cls = step === "done" ? "ok" : step === "fail" ? "fail" : "run";
    const said = deliveryTexts({ built: cls === "ok", failed: cls === "fail", mock: jobBuildInfo(job).mock }, deviceBuildStage(sess.realBuild), standinCloud());
    setHtml(builds, dlRow(cls, CLS_ICON[cls], jobStateHuman(st), "来自云端任务状态") + (said.hint ? dlText(said.hint, "hint") : ""));
    setHtml(arts, dlText(said.product, "muted"));
    setHtml(inst, said.steps.length ? '<ol class="dl-steps">' + said.steps.map((t) => "<li>" + esc(t) + "</li>").join("") + "</ol>" : dlText(said.install, "muted"));
  }

  // The development record stays in view.
  const view = cloudViewFromStatus(sess.cloudJob, sess.cloudProject);
  if (typeof fillRightStream === "function") fillRightStream(view);
  if (typeof fillRightFiles === "function") fillRightFiles(view);
  fillRightRealBuild();
}

// Where the device build of a record stands: "none" (not started: the
// offer), "running", "ready" (a package: the section offers its download)
// or "failed", read as the device build section reads it.
function deviceBuildStage(rb) {
  const state = isRecord(rb) ? lower(rb.state) : "";
  // A file found gone is no file: the section offers to make it again.
  if (!state || state === "not_started" || state === "missing") return "none";
  if (state === "finished") return "ready";
  return BUILD_FAILED_STATES.includes(state) || rb.ok === false ? "failed" : "running";
}

// What the artifact section says of a project the cloud no longer has.
const GONE_PACKAGE = "云端已经没有这个项目，它的安装包也不能再从云端取回。";
// The same, of the stand-in's demonstration file.
const GONE_DEMO_FILE = "云端已经没有这个项目，它的演示文件也不能再从云端取回。";

// What the build, artifact and install sections say of a job's own build
// (`job.built`: it succeeded, `job.failed`: the job ended without one,
// `job.mock`: the build is a simulated one) beside the device build at
// `device`: {hint, product, install, steps}. They tell one story in every
// state, before and after a refresh: a package the device build made is
// what there is to install, whatever the job's own build was (the cloud may
// name that package as the job's build once it exists), and the page
// offers no download of the job's own artifacts. Against the stand-in
// (`standin`) the device build makes a demonstration file: it is called
// that, it is still downloaded, and nothing tells how to install it.
function deliveryTexts(job, device, standin) {
  const { built, failed, mock } = job;
  const beside = device === "running" || device === "ready";
  const out = {
    hint: !mock
      ? ""
      : !beside
        ? "这是模拟构建，只能用于验收流程，不能安装到手机。"
        : standin
          ? "这是任务自身的模拟构建；下面的演示文件由演示云端（本机替身）生成。"
          : "这是任务自身的模拟构建；可安装的安装包由下面的真实构建生成。",
    product: "",
    install: "",
    steps: [],
  };
  if (standin && device === "ready") {
    out.product = "这是演示云端（本机替身）生成的演示文件，不是真实构建的安装包，不能安装到设备上。在「生成演示文件」里可以把它下载到本机。";
    out.install = "演示文件不能安装到设备上，这里没有安装步骤。";
  } else if (standin && device === "running") {
    out.product = "演示云端（本机替身）正在生成演示文件，完成后在「生成演示文件」里下载。";
    out.install = "演示文件不能安装到设备上，这里不会显示安装步骤。";
  } else if (standin && mock) {
    out.product = "模拟构建只验证流程，没有可安装的产物。";
    out.install = "本次是模拟构建，不能安装到手机。演示云端（本机替身）只生成演示文件，它也不能安装到设备上。";
  } else if (standin && built) {
    out.product = "构建已完成。这里不提供任务自身产物的下载；演示文件在下面的「生成演示文件」里生成。";
    out.install = "演示云端（本机替身）只生成演示文件，这里不会显示安装步骤。";
  } else if (device === "ready") {
    out.product = "可安装的安装包已由真实构建生成，在「生成安装包」里下载。";
    out.steps = ["在「生成安装包」里下载安装包，或生成安装页", "装到已在 Apple 开发者账号登记过 UDID 的 iPhone", "首次启动完成初始化"];
  } else if (device === "running") {
    out.product = "可安装的安装包正在由真实构建生成，完成后在「生成安装包」里下载。";
    out.install = "真实构建完成后，这里会显示安装步骤。";
  } else if (mock) {
    out.product = "模拟构建只验证流程，没有可安装的安装包。";
    out.install = "本次是模拟构建，不能安装到手机。可以在这里用真实凭据生成可安装的安装包。";
  } else if (built) {
    out.product = "构建已完成。这里不提供任务自身产物的下载；可安装的安装包在「生成安装包」里生成。";
    out.install = "可安装的安装包生成后，这里会显示安装步骤。";
  } else if (failed) {
    out.product = "任务没有成功，没有构建产物。";
    out.install = "任务没有成功，没有可以安装的构建。";
  } else {
    out.product = "等构建完成后，这里会显示产物状态。";
    out.install = "构建完成后会显示安装步骤。";
  }
  return out;
}

// The device build section: an open form, else the offer, the progress or
// the result; the App Store box follows once there is an App Store record.
// The device build and App Store polls draw it every few seconds: an
// unchanged section is left as it stands, App Store box included.
function fillRightRealBuild() {
  const box = el("rightRealBuild");
  if (!box || !sess) return;
  const store = !openForm() && isRecord(sess.appstore) ? appStorePanelHtml() : null;
  const html = realBuildSectionHtml() + (store !== null ? '<div id="appstorePanel" class="dl-appstore">' + store + "</div>" : "");
  keepTyped(box, () => {
    setHtml(box, html);
    if (store !== null) adoptHtml(el("appstorePanel"), store);
  });
}

// The kind of the form open in the current conversation, or null.
function openForm() {
  return deliveryForm && sess && deliveryForm.id === sess.id ? deliveryForm.kind : null;
}

function realBuildSectionHtml() {
  const form = openForm();
  if (form === "real-build") return realBuildFormHtml();
  if (form === "appstore") return appStoreFormHtml();
  const rb = isRecord(sess.realBuild) ? sess.realBuild : null;
  const state = rb ? lower(rb.state) : "";
  // The stand-in builds nothing: its "device build" is a text file, which
  // is downloaded like a package but has no install page.
  const standin = standinCloud();
  if (!rb || !state || state === "not_started")
    return autoRbNoteHtml(standin) + (standin
      ? dlText("演示云端（本机替身）不做真实构建：这里生成的是一个演示文件，不是能安装到设备上的安装包。") +
          dlBtns(dlBtn("生成演示文件", "real-build-open", true), dlBtn("上架到 TestFlight", "appstore-open"))
      : dlText("用你的 GitHub、Codemagic 凭据生成可安装的安装包。凭据只用于本次构建，不会留在聊天记录里。") +
          dlBtns(dlBtn("生成可安装的安装包", "real-build-open", true), dlBtn("上架到 TestFlight", "appstore-open")));
  const made = standin ? "演示文件" : "安装包";
  if (state === "missing")
    return (
      dlRow("fail", CLS_ICON.fail, realBuildStateText(state), standin ? "演示云端（本机替身）" : "真实 Codemagic 构建") +
      dlText("云端没有这个任务的" + made + "，下载没有拿到文件。可以重新生成一个，生成好了再下载。", "err") +
      dlBtns(dlBtn("重新生成" + made, "real-build-again", true), dlBtn("上架到 TestFlight", "appstore-open"))
    );
  const failed = ["failed", "canceled", "cancelled", "timeout"].includes(state) || rb.ok === false;
  const cls = state === "finished" ? "ok" : failed ? "fail" : "run";
  let html = dlRow(cls, CLS_ICON[cls], realBuildStateText(state), standin ? "演示云端（本机替身）" : "真实 Codemagic 构建");
  if (state === "finished" && standin) {
    html +=
      dlText("演示文件已生成，大小 " + sizeKb(rb.size) + " KB。") +
      dlBtns(dlBtn("下载演示文件", "real-build-download", true), dlBtn("上架到 TestFlight", "appstore-open"));
  } else if (state === "finished") {
    html +=
      dlText("安装包已生成，大小 " + sizeKb(rb.size) + " KB。") +
      dlBtns(
        dlBtn("下载安装包", "real-build-download", true),
        dlBtn("生成安装页", "real-build-install-page"),
        dlBtn("上架到 TestFlight", "appstore-open")
      );
  } else if (failed) {
    // The cloud's own reason, when it gave one, comes first.
    const why = buildFailReason(rb);
    if (standin) html += dlText("演示文件没有生成" + (why ? "：" + why : "。"), "err");
    else
      html += why
        ? dlText("真实构建没有成功：" + why, "err") + dlText("请检查 GitHub、Codemagic 和签名资料后重试。", "muted")
        : dlText("真实构建没有成功。请检查 GitHub、Codemagic 和签名资料后重试。", "err");
  } else {
    html += dlText(standin ? "演示云端（本机替身）正在生成演示文件，页面会自动刷新状态。" : "Codemagic 正在处理，页面会自动刷新状态。", "muted");
  }
  if (failed) html += dlBtns(dlBtn("重新生成", "real-build-open"));
  return html;
}

// Why the automatic device build has not started yet, while it is to be
// tried again.
function autoRbNoteHtml(standin) {
  const t = isRecord(sess.autoRbTry) && sess.autoRbTry.job === sess.jobId ? sess.autoRbTry : null;
  if (!t || !firstText(t.error) || sess.autoRbJob === sess.jobId) return "";
  return dlText(
    "自动生成" + (standin ? "演示文件" : "安装包") + "还没有开始：" + t.error + "。几秒后会自动再试（已试 " + autoRbTries(sess) + " 次，最多 " + AUTO_RB_TRIES + " 次）。",
    "err"
  );
}

// Why a device build failed, as the cloud said it: its message, else an
// error that is words rather than a code; never the page's own record text.
const OWN_BUILD_FAIL = "真实构建没有成功";
function buildFailReason(rb) {
  const said = firstText(rb.message, rb.error_message, rb.reason, rb.detail).trim();
  if (said && said !== OWN_BUILD_FAIL) return said;
  const err = typeof rb.error === "string" ? rb.error.trim() : "";
  return err && !/^[A-Z0-9_.:-]+$/.test(err) ? err : "";
}

// A form of the conversation `id` goes with the job it was opened for.
function closeJobForms(id) {
  if (!deliveryForm || deliveryForm.id !== id) return;
  deliveryForm = null;
  if (isCurrent(id)) fillRightRealBuild();
}

function showDeliveryForm(kind) {
  if (!sess || !el("rightRealBuild")) return;
  deliveryForm = kind ? { id: sess.id, kind } : null;
  fillRightRealBuild();
}

// Closes an open form (its cancel button, or a start that took its values).
function closeDeliveryForm() {
  deliveryForm = null;
  fillRightRealBuild();
}

function openRealBuildForm() {
  showDeliveryForm("real-build");
}

function realBuildFormHtml() {
  return (
    '<div class="dl-form">' +
    '<div class="dl-text"><b>' + esc("每个新建 App 都要重新填写 GitHub 和 Codemagic 凭据") + "</b>" + esc("；不会沿用上一个 App 的令牌。") + "</div>" +
    '<label>' + esc("GitHub 仓库（owner/repo）") + '<input id="rbRepo" type="text" autocomplete="off" placeholder="' + esc("例如 your-name/your-app") + '"></label>' +
    '<label>' + esc("GitHub 令牌") + '<input id="rbGhToken" type="password" autocomplete="new-password" placeholder="' + esc("只用于本次发布") + '"></label>' +
    '<label>' + esc("Codemagic 令牌") + '<input id="rbCmToken" type="password" autocomplete="new-password" placeholder="' + esc("只用于本次构建") + '"></label>' +
    '<label>' + esc("Bundle ID") + '<input id="rbBundle" type="text" autocomplete="off" placeholder="' + esc(BUNDLE_SAMPLE) + '"></label>' +
    dlBtns(dlBtn("开始生成", "real-build-submit", true), dlBtn("取消", "real-build-cancel")) +
    (standinCloud()
      ? dlText("不会把令牌写进聊天或本地记录。演示云端（本机替身）不用它们构建，只生成一个演示文件，不能安装到设备上。", "muted")
      : dlText("不会把令牌写进聊天或本地记录；构建完成后安装包会出现在这里。", "muted") +
        dlText("Ad Hoc 安装包只能装到已在 Apple 开发者账号登记过 UDID 的 iPhone。", "muted") +
        dlBtns(dlBtn("怎么拿到 UDID / 在哪加设备", "real-build-guide"))) +
    "</div>"
  );
}

function deliveryField(id) {
  const f = el(id);
  return f ? String(f.value || "").trim() : "";
}

// What a device build start that did not get through is called: the
// stand-in's builds nothing, it makes its demonstration file.
function buildStartFailed() {
  return standinCloud() ? "演示文件没有开始生成" : "真实构建启动失败";
}

async function startRealBuild() {
  if (!sess) return;
  const repository = deliveryField("rbRepo");
  const githubToken = deliveryField("rbGhToken");
  const codemagicToken = deliveryField("rbCmToken");
  const bundleId = deliveryField("rbBundle");
  if (!repository || !githubToken || !codemagicToken || !bundleId) {
    appendErr("真实构建资料不完整，请把四项都填上。");
    return;
  }
  const id = sess.id;
  const jobId = sess.jobId;
  sess.realBuildRepository = repository;
  saveSessions();
  deliveryForm = null;
  const box = el("rightRealBuild");
  if (box) box.innerHTML = dlText(standinCloud() ? "正在请演示云端（本机替身）生成演示文件，请稍等……" : "正在发布源码并启动构建，请稍等……", "muted");
  try {
    const r = await invoke("cloud_real_build", { jobId, repository, githubToken, codemagicToken, bundleId });
    if (!r || !r.ok) {
      appendErrTo(id, replyReason(r, buildStartFailed()));
      if (isCurrent(id)) fillRightRealBuild();
      return;
    }
    const body = isRecord(r.body) ? r.body : {};
    if (keepForJob(id, jobId, (rec) => (rec.realBuild = body))) fillRightRealBuild();
    if (followsJob(id, jobId)) pollRealBuild(id);
  } catch (e) {
    appendErrTo(id, buildStartFailed() + "：" + errText(e));
    if (isCurrent(id)) fillRightRealBuild();
  }
}

// Applies `fn` to the conversation `id` only while it still follows the
// job `jobId`: an answer for a job it no longer follows (a build started
// meanwhile moved it on) is not the new job's. Returns true when the
// conversation changed is the current one.
function keepForJob(id, jobId, fn) {
  return followsJob(id, jobId) && updateSession(id, (x) => x.jobId === jobId && fn(x));
}

// Whether the conversation `id` is there and follows the job `jobId`.
function followsJob(id, jobId) {
  const rec = sessionById(id);
  return !!rec && rec.jobId === jobId;
}

// Starts a device build of the job `jobId` of the conversation `id` with
// the credentials the cloud keeps (`answered`: the cloud's reply to that
// request, when it was sent already). Resolves "started", "credentials" (the
// cloud holds none: the form asks for them) or "refused" (stored as a failed
// build with the cloud's words); rejects when the program could not ask.
async function startVaultBuild(id, jobId, answered) {
  const r = answered === undefined ? await invoke("cloud_real_build_auto", { jobId }) : answered;
  if (r && r.ok) {
    const body = isRecord(r.body) ? r.body : {};
    if (keepForJob(id, jobId, (rec) => (rec.realBuild = body))) fillRightRealBuild();
    if (followsJob(id, jobId)) pollRealBuild(id);
    return "started";
  }
  const b = r && isRecord(r.body) ? r.body : {};
  if (b.error === CREDENTIALS_MISSING) return "credentials";
  // The refusal's own words, when the cloud gave some.
  const said = typeof b.message === "string" && b.message.trim() ? b.message.trim() : OWN_BUILD_FAIL;
  const failed = { state: "failed", ok: false, message: said };
  if (keepForJob(id, jobId, (rec) => (rec.realBuild = failed))) fillRightRealBuild();
  return "refused";
}

// For a customer whose credentials the cloud already holds: a finished mock
// job gets one automatic device build, once per job (a project sent again
// is a new job, and gets its own). It is marked had (`autoRbJob`) only once
// the cloud decided on it: it started the build, said it holds no
// credentials (the form then asks for them) or refused it (the failure is
// shown, with the way to try again), or a device build of the job is there
// already (the request of a page closed before its answer came, say). A
// request that got no such answer (nothing answered, or the cloud failed on
// its side) is told in the panel and sent again by the next status round, a
// few seconds later or after a restart, AUTO_RB_TRIES times in all; each try
// is counted before it goes out, so a try cut off by a kill counts too.
const AUTO_RB_TRIES = 3;
const AUTO_RB_AGAIN_MS = 5000;
const autoRbAsking = new Set(); // the jobs whose automatic device build request is under way

// A reply that decides nothing: the cloud failed on its side or asked to be
// asked later.
function undecidedReply(r) {
  const st = replyStatus(r);
  return st >= 500 || st === 408 || st === 429;
}

// The tries of the automatic device build of `rec`'s job so far.
function autoRbTries(rec) {
  const t = isRecord(rec.autoRbTry) && rec.autoRbTry.job === rec.jobId ? rec.autoRbTry.tries : 0;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

async function maybeAutoRealBuild(job) {
  if (!sess || !sess.jobId || !isRecord(job) || sess.autoRbJob === sess.jobId) return;
  if (upper(job.state) !== "DONE" || !jobBuildInfo(job).mock) return;
  const id = sess.id;
  const jobId = sess.jobId;
  const had = (x) => {
    x.autoRbJob = jobId;
    delete x.autoRbTry;
  };
  const rb = isRecord(sess.realBuild) ? lower(sess.realBuild.state) : "";
  if (rb && rb !== "not_started") {
    keepForJob(id, jobId, had);
    return;
  }
  const tries = autoRbTries(sess);
  if (autoRbAsking.has(jobId) || tries >= AUTO_RB_TRIES) return;
  autoRbAsking.add(jobId);
  keepForJob(id, jobId, (x) => (x.autoRbTry = { job: jobId, tries: tries + 1, error: isRecord(x.autoRbTry) ? x.autoRbTry.error : "" }));
  let why = "";
  try {
    const r = await invoke("cloud_real_build_auto", { jobId });
    if (undecidedReply(r)) why = firstText(isRecord(r.body) ? r.body.message : "") || "云端暂时出错（" + replyStatus(r) + "）";
    // Without credentials the form is there for them.
    else await startVaultBuild(id, jobId, r);
  } catch (e) {
    why = errText(e) || "没连上云端";
  } finally {
    autoRbAsking.delete(jobId);
  }
  const last = tries + 1 >= AUTO_RB_TRIES;
  if (!why) keepForJob(id, jobId, had);
  else if (!last) keepForJob(id, jobId, (x) => (x.autoRbTry = { job: jobId, tries: tries + 1, error: why }));
  // The last try's failure is the build's: shown as such, with the way to
  // try again by hand.
  else keepForJob(id, jobId, (x) => (had(x), (x.realBuild = { state: "failed", ok: false, message: why })));
  // The round that asked has drawn already: the header, the task list and
  // the delivery panel show the device build now.
  if (isCurrent(id) && followsJob(id, jobId)) {
    renderHeader();
    renderLeft();
    if (!typingInRight()) fillRightDelivery();
  }
  if (why && !last)
    setTimeout(() => {
      if (isCurrent(id) && followsJob(id, jobId)) refreshRealStatus();
    }, AUTO_RB_AGAIN_MS);
}

// The device build made again for the current conversation's job, after
// its file was found gone: with the credentials the cloud keeps, else
// through the form.
async function realBuildAgain() {
  if (!sess || !sess.jobId) return;
  const id = sess.id;
  const jobId = sess.jobId;
  try {
    if ((await startVaultBuild(id, jobId)) === "credentials" && isCurrent(id)) showDeliveryForm("real-build");
  } catch (e) {
    appendErrTo(id, (standinCloud() ? "演示文件没有重新生成：" : "安装包没有重新生成：") + errText(e));
  }
}

// Arms the one device build poll for the conversation `ownerId` (the current
// one when not given). A failed read keeps the last record and polls on;
// only a final state the cloud reports ends it.
function pollRealBuild(ownerId) {
  const id = ownerId || (sess && sess.id);
  const rec = id ? sessionById(id) : null;
  // A project the cloud no longer has builds nothing more.
  if (!rec || !rec.jobId || isRecord(rec.projectUnknown)) return;
  const jobId = rec.jobId;
  clearTimeout(window.__rbTimer);
  window.__rbTimer = setTimeout(async () => {
    window.__rbTimer = 0;
    // A hidden window asks nothing; the poll waits its turn again.
    if (document.hidden) return pollRealBuild(id);
    let body = null;
    try {
      const r = await invoke("cloud_real_build_status", { jobId });
      if (r && r.ok && isRecord(r.body)) body = r.body;
    } catch (e) {
      /* keep the last record */
    }
    if (body) keepForJob(id, jobId, (x) => (x.realBuild = body));
    // Deleted, or moved on to another job, which has polls of its own.
    if (!followsJob(id, jobId)) return;
    const now = sessionById(id);
    if (isCurrent(id)) {
      // The header pill and the task list show the device build state too.
      renderHeader();
      renderLeft();
      // The artifact and install sections follow the device build too.
      if (!typingInRight()) fillRightDelivery();
    }
    const st = lower(isRecord(now.realBuild) ? now.realBuild.state : "");
    if (!RB_FINAL.includes(st)) pollRealBuild(id);
  }, RB_POLL_MS);
}

// Fetches the device build's file into the download folder. The stand-in's
// is its demonstration file, and the chat calls it that, as the panel does:
// nothing installable was downloaded.
async function downloadRealBuild() {
  if (!sess) return;
  const id = sess.id;
  const jobId = sess.jobId;
  const demo = standinCloud();
  try {
    const r = await invoke("cloud_download_real_build", { jobId });
    if (!r || !r.ok) {
      appendErrTo(id, "下载没有成功：" + (firstText(r && r.message) || (demo ? "演示文件还没有生成" : "安装包未准备好")));
      await checkBuildFile(id, jobId);
      return;
    }
    appendMsgTo(id, "assistant", esc(demo ? "演示文件已下载到：" : "安装包已下载到：") + "<code>" + esc(r.path) + "</code>");
  } catch (e) {
    appendErrTo(id, "下载没有成功：" + errText(e));
    await checkBuildFile(id, jobId);
  }
}

// After a download that brought no file: asks the cloud where the job's
// device build stands, and takes its word. A build it has not finished, or
// a job it does not have, means there is no file: the record says so
// ("missing"), and the panel offers to make the file again rather than its
// download. A build still under way is shown, and polled, as such. When the
// cloud says the file is there, or cannot be asked, the download failed on
// its way (the network, the disk), and the panel offers it again.
async function checkBuildFile(id, jobId) {
  let r;
  try {
    r = await invoke("cloud_real_build_status", { jobId });
  } catch (e) {
    return;
  }
  const b = r && isRecord(r.body) ? r.body : {};
  const state = r && r.ok ? lower(b.state) : "";
  let next = null;
  if (isRecord(r) && r.ok !== true && Number(r.status) === 404) next = { state: "missing" };
  else if (r && r.ok && (!state || state === "not_started")) next = { state: "missing" };
  else if (r && r.ok && state !== "finished") next = b;
  if (!next) return;
  if (keepForJob(id, jobId, (rec) => (rec.realBuild = next)) && !typingInRight()) {
    renderHeader();
    renderLeft();
    fillRightDelivery();
  }
  if (next !== b || RB_FINAL.includes(state)) return;
  pollRealBuild(id);
}

function guideTexts(v) {
  return Array.isArray(v) ? v.map((x) => (x === null || x === undefined ? "" : String(x))) : [];
}
function guideListHtml(items) {
  return items.length ? "<ol>" + items.map((t) => "<li>" + esc(t) + "</li>").join("") + "</ol>" : "";
}

async function showDeviceGuide() {
  if (!sess) return;
  const id = sess.id;
  try {
    const r = await invoke("cloud_device_guide", { jobId: sess.jobId });
    const g = r && isRecord(r.body) && isRecord(r.body.guide) ? r.body.guide : null;
    if (!g) {
      appendErrTo(id, "设备登记说明暂时读取不到，请稍后重试。");
      return;
    }
    let html = "<b>" + esc(firstText(g.title) || "Ad Hoc 设备登记") + "</b>";
    if (firstText(g.why)) html += '<div class="md-p">' + esc(g.why) + "</div>";
    for (const u of Array.isArray(g.get_udid) ? g.get_udid.filter(isRecord) : [])
      html += '<div class="md-p"><b>' + esc(firstText(u.platform) + " 查看 UDID") + "</b></div>" + guideListHtml(guideTexts(u.steps));
    html += '<div class="md-p"><b>' + esc("在 Apple 开发者后台添加设备") + "</b></div>" + guideListHtml(guideTexts(g.add_device));
    for (const t of guideTexts(g.important)) html += '<div class="md-p msg-err">' + esc(t) + "</div>";
    if (isRecord(g.alternative)) {
      const alt = g.alternative;
      html +=
        '<div class="md-p">' + esc("不想登记 UDID：可直接用 ") + "<b>" + esc(firstText(alt.name) || "TestFlight") + "</b>" +
        esc("，" + firstText(alt.why)) + "</div>";
    }
    appendMsgTo(id, "assistant", html);
  } catch (e) {
    appendErrTo(id, "设备登记说明读取失败：" + errText(e));
  }
}

async function createInstallPage() {
  if (!sess) return;
  const id = sess.id;
  const jobId = sess.jobId;
  try {
    const r = await invoke("cloud_install_page", { jobId });
    if (!r || !r.ok) {
      appendErrTo(id, "安装页没有生成：" + replyReason(r, "请先完成真实构建"));
      return;
    }
    const b = isRecord(r.body) ? r.body : {};
    let html =
      "<b>" + esc("安装页已生成") + "</b>" +
      '<div class="md-p">' + esc("用 iPhone 的 Safari 打开：") + safeLinkHtml(b.install_url) + "</div>" +
      '<div class="md-p">' + esc("版本 " + firstText(b.version) + "，大小 " + sizeKb(b.size) + " KB。") + "</div>";
    if (b.requires_https === true)
      html +=
        '<div class="md-p msg-err">' + esc("当前安装页地址不是 HTTPS，iOS 会拒绝 OTA 安装；") +
        esc("正式使用需要把 KESTRO_INSTALL_PUBLIC_BASE 配成 HTTPS 域名。") + "</div>";
    html += '<div class="md-p">' + esc("这是 Ad Hoc 安装页，只对已登记 UDID 的设备有效；") + esc("失效或转发给未授权设备会装不上。") + "</div>";
    keepForJob(id, jobId, (rec) => (rec.installPage = b));
    appendMsgTo(id, "assistant", html);
  } catch (e) {
    appendErrTo(id, "安装页生成失败：" + errText(e));
  }
}

// ---- App Store / TestFlight ----

function appStoreState(rec) {
  return isRecord(rec) ? lower(firstText(rec.state, rec.stage)) : "";
}

function openAppStoreForm() {
  showDeliveryForm("appstore");
}

function appStoreFormHtml() {
  const repo = firstText(sess.realBuildRepository);
  const bundle = isRecord(sess.realBuild) ? firstText(sess.realBuild.bundle_id) : "";
  return (
    '<div class="dl-form">' +
    '<label>' + esc("GitHub 仓库（owner/repo）") + '<input id="asRepo" type="text" autocomplete="off" value="' + esc(repo) + '" placeholder="' + esc("例如 your-name/your-app") + '"></label>' +
    '<label>' + esc("Bundle ID") + '<input id="asBundle" type="text" autocomplete="off" value="' + esc(bundle) + '" placeholder="' + esc(BUNDLE_SAMPLE) + '"></label>' +
    dlBtns(dlBtn("继续上架", "appstore-submit", true), dlBtn("取消", "appstore-cancel")) +
    dlText("GitHub、Codemagic 和 Apple 凭据从安全资料读取，不再让你重复粘贴。App 记录和 App Privacy 仍需按提示在 Apple 网页完成。", "muted") +
    "</div>"
  );
}

async function startAppStoreDelivery() {
  if (!sess) return;
  const repository = deliveryField("asRepo");
  const bundleId = deliveryField("asBundle");
  if (!repository || !bundleId) {
    appendErr("请先填 GitHub 仓库和 Bundle ID。");
    return;
  }
  const id = sess.id;
  const projectId = firstText(sess.projectId);
  const jobId = firstText(sess.jobId);
  sess.realBuildRepository = repository;
  saveSessions();
  deliveryForm = null;
  const box = el("rightRealBuild");
  if (box) box.innerHTML = dlText("正在准备 App Store 构建和 TestFlight，请稍等……", "muted");
  try {
    const r = await invoke("cloud_appstore_deliver", { projectId, jobId, bundleId, repository });
    const body = r && isRecord(r.body) ? r.body : {};
    if (keepForJob(id, jobId, (rec) => (rec.appstore = body))) {
      fillRightRealBuild();
      setTimeout(() => {
        if (isCurrent(id)) fillAppStorePanel();
      }, 0);
    }
    if (r && r.ok) pollAppStore(id);
  } catch (e) {
    appendErrTo(id, "上架准备失败：" + errText(e));
    if (isCurrent(id)) fillRightRealBuild();
  }
}

// Arms the one App Store poll (the refresh button too: it reads after 10 s).
// It stops on the same state reading the panel shows, and on a rejected call
// until the customer refreshes.
function pollAppStore(ownerId) {
  const id = ownerId || (sess && sess.id);
  if (!id) return;
  clearTimeout(appStoreTimer);
  appStoreTimer = setTimeout(async () => {
    appStoreTimer = 0;
    if (document.hidden) return pollAppStore(id); // a hidden window asks nothing
    const rec = sessionById(id);
    if (!rec || !rec.projectId || !rec.jobId || isRecord(rec.projectUnknown)) return;
    const jobId = rec.jobId;
    let body;
    try {
      const r = await invoke("cloud_appstore_status", { projectId: String(rec.projectId), jobId: String(jobId) });
      body = r && isRecord(r.body) ? r.body : {};
    } catch (e) {
      return; // keeps the last record; no further poll
    }
    // A conversation moved on to another job meanwhile polls that one's.
    if (!followsJob(id, jobId)) return;
    if (updateSession(id, (x) => (x.appstore = body))) {
      renderLeft();
      if (!typingInRight()) {
        fillRightRealBuild();
        fillAppStorePanel();
      }
    }
    if (!AS_FINAL.includes(appStoreState(body))) pollAppStore(id);
  }, AS_POLL_MS);
}

function fillAppStorePanel() {
  const host = el("rightRealBuild");
  if (!host || !sess) return;
  let box = el("appstorePanel");
  if (!box) {
    box = document.createElement("div");
    box.id = "appstorePanel";
    box.className = "dl-appstore";
    host.appendChild(box);
  }
  setHtml(box, appStorePanelHtml());
}

function appStorePanelHtml() {
  const as = isRecord(sess.appstore) ? sess.appstore : null;
  if (!as)
    return (
      dlText("TestFlight 上传和 App Store 资料检查可以交给产品继续做；Apple 强制网页步骤会一步一步提示。", "muted") +
      dlBtns(dlBtn("上架到 TestFlight", "appstore-open"))
    );
  const st = appStoreState(as);
  const failed = st === "failed" || st === "preflight_blocked" || as.ok === false;
  const done = st === "finished" || st === "testflight_uploaded";
  const cls = done ? "ok" : failed ? "fail" : "run";
  const standin = standinCloud();
  let html = dlRow(cls, CLS_ICON[cls], appStoreStateText(st), standin ? "演示云端（本机替身）" : "App Store / TestFlight");
  if (done && standin) {
    html += dlText("演示云端（本机替身）只演示了上架的步骤：没有上传到 TestFlight，App Store Connect 里也没有这个 App。");
  } else if (done) {
    const ps = firstText(as.processing_state);
    html += dlText(
      "App 已上传到 TestFlight。" + (ps ? "Apple 处理状态：" + ps + "。" : "") + "下一步在 App Store Connect 完成 App Privacy 后，产品会重新预检。"
    );
  } else if (st === "preflight_blocked") {
    const g = Array.isArray(as.guide) && isRecord(as.guide[0]) ? as.guide[0] : {};
    html += dlText(firstText(g.title) || "还差 App Store 资料", "err") + dlText(firstText(g.summary) || "请按提示完成 Apple 网页步骤。", "muted");
  } else if (failed) {
    html += dlText("上架准备没有成功。可以重试或查看 Apple 资料是否齐全。", "err");
  } else {
    html += dlText(standin ? "演示云端（本机替身）正在演示上架的步骤，页面会自动刷新。" : "产品正在准备构建、截图和 TestFlight，页面会自动刷新。", "muted");
  }
  html += dlBtns(dlBtn("刷新状态", "appstore-refresh"), failed ? dlBtn("重新上架", "appstore-open") : "");
  return html;
}
