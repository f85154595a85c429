// The development and test panels: what the cloud job is doing, from one
// view (the cloud view of the last status reply, or the program's local task
// stream when the cloud status could not be read). Progress with its bar,
// the local agent's record count, the local executor (whom it serves, the
// tasks it ran), the per-step details, the log, the generated files and the
// repairs. Every fill function takes a missing view
// and shows its empty text, and writes a panel only when its content changed:
// they run on every status round.

function devRow(cls, icon, title, sub) {
  return (
    '<div class="dev-row ' + cls + '"><span class="dev-ico">' + esc(icon) + "</span>" +
    '<div class="dev-main"><div class="dev-title">' + esc(title) + "</div>" +
    (sub === undefined ? "" : '<div class="dev-sub">' + esc(sub) + "</div>") + "</div></div>"
  );
}

function muted(text) {
  return '<div class="muted">' + esc(text) + "</div>";
}

function listOf(v) {
  return Array.isArray(v) ? v : [];
}

// The cloud view words its step statuses in display classes; the rows word
// them as the local plan does.
const CLOUD_STEP_STATUS = { fail: "failed", run: "running", wait: "pending" };
const STEP_ROW_LOOK = { 已完成: ["ok", "✅"], 未成功: ["fail", "❌"], 进行中: ["run", "⏳"], 待开始: ["run", "○"] };

function fillRightPlanSteps(view) {
  const box = el("rightPlanSteps");
  if (!box) return;
  const steps = listOf(view && view.steps).filter(isRecord);
  if (!steps.length) {
    const err = projectUnknownText(sess) || window.__cloudStatusError;
    setHtml(box, err ? '<div class="err-text">' + esc(err) + "</div>" : muted("（等待云端状态…）"));
    return;
  }
  setHtml(
    box,
    steps
      .map((s) => {
        const words = stepHuman(view.cloud ? lookup(CLOUD_STEP_STATUS, s.status) || s.status : s.status);
        const look = lookup(STEP_ROW_LOOK, words) || ["wait", "○"];
        return devRow(look[0], look[1], stepVerb(s.name), locHuman(s.location) + " · " + words);
      })
      .join("")
  );
}

const NODE_LOOK = { done: ["ok", "✅"], failed: ["fail", "❌"], in_progress: ["run", "⏳"] };

// ---- the local executor ----

// The conversation of a project, when one here has it.
function projectRecord(pid) {
  const all = sess ? [sess, ...storedSessions()] : storedSessions();
  return all.find((r) => isRecord(r) && r.projectId === pid) || null;
}

function knownProject(pid) {
  return projectRecord(pid) !== null;
}

// A project's name as its conversation shows it, else its id.
function projectName(pid) {
  const rec = projectRecord(pid);
  return (rec && firstText(rec.title, rec.product)) || pid;
}

// "14:03:21" of a time in milliseconds since the epoch, in local time.
function clockText(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, "0");
  return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}

// A step of the local executor by the name the development panel gives it
// ("「运行本地检查」"); a tool it does not name is called by its own name.
function executorStepName(tool) {
  const t = firstText(tool).replace(/^executor\./, "");
  if (!t) return "一个步骤";
  return "「" + (lookup(TOOL_LABELS, "executor." + t) || "执行 " + t) + "」";
}

// When the kept result goes out next: after the next try while an executor
// runs; else once one runs and reaches the cloud's task service again.
function keptNextText(w) {
  const tries = typeof w.attempts === "number" && Number.isFinite(w.attempts) ? w.attempts : 0;
  if (w.host === false) return "本地执行器现在没有运行；它再次连上云端的任务服务后，就会把结果发出去（已试 " + tries + " 次）";
  const next = typeof w.next_try_ms === "number" && Number.isFinite(w.next_try_ms) ? "，下次 " + clockText(w.next_try_ms) + " 再试" : "，会自动再试";
  return "已试 " + tries + " 次" + next;
}

// A finished task's result the executor keeps because the cloud has not
// taken it in: the step it belongs to, why it did not get through in plain
// words (the program's, else the raw text of the last try), when it goes out
// next, and the raw text as a detail, unless the row below says that text
// already (`saidBelow`: an executor that cannot start, whose failure the
// last try met). Of a result the cloud refused, what waits is the step's
// failure, told as such. {title, lines}: lines are [text, kind] with kind ""
// or "detail".
function keptResultRow(w, saidBelow) {
  const step = executorStepName(w.tool);
  const raw = firstText(w.last_error);
  const cause = firstText(w.cause) || raw;
  const lines = [];
  if (cause) lines.push(["没送到的原因：" + cause, ""]);
  lines.push([keptNextText(w), ""]);
  if (raw && raw !== cause && raw !== saidBelow) lines.push(["详情：" + raw, "detail"]);
  const title = isRecord(w.refused) ? step + "的失败结果已保存在本机，等云端收下" : step + "的结果已保存在本机，等云端收下";
  return { title, lines };
}

// The page's words for why the cloud's task service refused a result, by
// the refusal's status.
const REFUSAL_WORDS = {
  400: "云端认为这个结果的格式不对",
  413: "这个结果太大，云端收不下",
  422: "云端认为这个结果的内容不合要求",
};

// A finished task's result the cloud refused as a body (the step then counts
// as failed): which step, what became of its failure report (`settled`),
// the cause in plain words and the refusal itself as the detail.
function refusedResultRow(r) {
  const step = executorStepName(r.tool);
  const head = "云端拒收了" + step + "的结果，这一步";
  const title =
    r.settled === "reported_failed"
      ? head + "已记为未成功"
      : r.settled === "set_aside"
        ? head + "记为未成功；这个失败也没能报给云端，记录已另存在本机"
        : head + "记为未成功；这个失败还没报给云端，已保存在本机";
  const status = typeof r.status === "number" && Number.isFinite(r.status) ? r.status : null;
  const said = [status !== null ? "HTTP " + status : "", firstText(r.code), firstText(r.message)].filter((x) => x);
  const at = typeof r.at_ms === "number" && Number.isFinite(r.at_ms) ? "（" + clockText(r.at_ms) + "）" : "";
  const lines = [["原因：" + ((status !== null && lookup(REFUSAL_WORDS, String(status))) || "云端拒收了这个结果"), ""]];
  if (said.length) lines.push(["详情" + at + "：" + said.join(" · "), "detail"]);
  return { title, lines };
}

// A row of a title and its lines below; a detail line is the raw text
// beside the plain words.
function devRowLines(cls, icon, row) {
  return (
    '<div class="dev-row ' + cls + '"><span class="dev-ico" aria-hidden="true">' + esc(icon) + "</span>" +
    '<div class="dev-main"><div class="dev-title">' + esc(row.title) + "</div>" +
    row.lines.map(([text, kind]) => '<div class="dev-sub' + (kind ? " dev-" + kind : "") + '">' + esc(text) + "</div>").join("") +
    "</div></div>"
  );
}

// The result of the executor's task kept on this machine for the project
// `pid`, or null: the program names the project of a kept result only by
// the project its executor serves.
function keptResultFor(pid) {
  const x = window.__executor;
  const w = isRecord(x) ? x.executor_waiting_result : null;
  if (!isRecord(w)) return null;
  return firstText(w.project_id, x.executor_project_id) === pid ? w : null;
}

// The refusal of a result of the executor serving the project `pid`, or
// null: the program's record of it, else the refusal a kept failure carries.
function refusedResultFor(pid) {
  const x = window.__executor;
  if (!isRecord(x) || firstText(x.executor_project_id) !== pid) return null;
  if (isRecord(x.executor_refused_result)) return x.executor_refused_result;
  const w = keptResultFor(pid);
  return w && isRecord(w.refused) ? { settled: "waiting", tool: w.tool, ...w.refused } : null;
}

// Why the local executor does not serve the project of the conversation
// `rec`, by the program's last runtime status: {text, detail, move, label},
// or null when it serves it or when that is not known. `move` says whether
// it can be moved to this project; `label` names what the job waits for
// when that is not the executor itself. A result kept for the project
// comes with `kept` (its row: {title, lines}) and, when the executor is
// down meanwhile, `down` (its row). An executor that is down is told by
// `down` alone.
function executorGap(rec) {
  const x = window.__executor;
  if (!isRecord(x) || !rec || !rec.projectId) return null;
  // Its watchdog keeps trying to start it and fails: said with the cause
  // the program gives in plain words, since nothing runs until that is
  // mended, and the error's own text as a detail line.
  const failure = firstText(x.executor_error);
  const raw = firstText(x.executor_error_detail);
  const said = (text) => (text ? [[text, ""]] : []);
  const down =
    x.executor_status === "OFFLINE"
      ? { title: "本地执行器没有运行", lines: said(firstText(x.executor_note)) }
      : failure
        ? { title: "本地执行器启动失败，正在重试", lines: said(failure).concat(raw && raw !== failure ? [["详情：" + raw, "detail"]] : []) }
        : null;
  // It ran a task to its end, and the cloud has not taken the result in:
  // the job waits for the cloud, and nothing done here is lost meanwhile.
  // That is what this project waits for, even while the executor is down.
  const kept = keptResultFor(rec.projectId);
  if (kept) {
    const row = keptResultRow(kept, down ? raw : "");
    return { text: row.title, detail: row.lines.map((l) => l[0]).join("。"), move: false, label: "结果等待云端接收", kept: row, down };
  }
  if (down) return { text: down.title, detail: down.lines.map((l) => l[0]).join("。"), move: false, down };
  const served = firstText(x.executor_project_id);
  if (!served || served === rec.projectId) return null;
  // A project no conversation here has (the one it starts with before any
  // 开工, or one whose conversation was closed) is named by nothing the
  // user would know: said as what it means for this project.
  if (!knownProject(served)) return { text: "本地执行器还没有为这个项目工作", detail: "这个项目的任务要等它", move: true };
  return { text: "本地执行器正在为「" + projectName(served) + "」工作", detail: "这个项目的任务要等它", move: true };
}

// The gap while the conversation's job is under way: such a job is waiting,
// not running.
function executorWait(rec) {
  // Nothing waits for a project the cloud does not know.
  if (!rec || isRecord(rec.projectUnknown)) return null;
  const job = isRecord(rec.cloudJob) ? rec.cloudJob.state : "";
  return job && jobStateStep(job) === "run" ? executorGap(rec) : null;
}

// The executor's row of the agent record: whom it serves and, when it
// serves this project, the tasks it claimed and finished for it.
function executorRowHtml(rec) {
  const x = window.__executor;
  if (!isRecord(x) || !rec || !rec.projectId) return "";
  // A project the cloud no longer has gets no task from it: whatever the
  // executor does, nothing of it is this project's, and it is not offered.
  if (isRecord(rec.projectUnknown)) return devRow("wait", "⏸", "本地执行器不为这个项目工作", "云端已经没有这个项目");
  const gap = executorGap(rec);
  if (gap && gap.kept) return devRowLines("wait", "⏸", gap.kept) + (gap.down ? devRowLines("fail", "❌", gap.down) : "");
  if (gap && gap.down) return devRowLines("fail", "❌", gap.down);
  if (gap)
    return (
      devRow("wait", "⏸", gap.text, gap.detail) +
      '<button type="button" class="mini-btn" data-action="executor-move">' + esc("让本地执行器为这个项目工作") + "</button>"
    );
  const count = (n) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
  // The executor counts for the project, over every job of it: said so, or
  // a job sent again would start out with the tasks of the job before.
  return devRow("ok", "💻", "本地执行器", "这个项目累计认领 " + count(x.executor_claimed) + " 个任务 · 完成 " + count(x.executor_finished) + " 个");
}

function fillRightStream(view) {
  const v = isRecord(view) ? view : {};
  const prog = isRecord(v.progress) ? v.progress : {};

  const pbox = el("rightStreamProgress");
  const waiting = v.cloud ? executorWait(sess) : null;
  if (pbox) {
    // Without the cloud's view the panel says why, every round until a read
    // succeeds, instead of waiting silently.
    const err = !v.cloud && window.__cloudStatusError ? String(window.__cloudStatusError) : "";
    const gone = !v.cloud ? projectUnknownText(sess) : "";
    const why = gone
      ? '<div class="err-text">' + esc(gone) + "</div>"
      : err
      ? '<div class="err-text">' + esc("暂时读不到云端进度：" + err + (POLLED_STAGES.includes(sess && sess.stage) ? "。每 3 秒会再试一次。" : "")) + "</div>"
      : "";
    if (waiting) {
      setHtml(pbox, devRow("wait", "⏸", waiting.label || "等待本地执行器", waiting.text));
    } else if (prog.stage) {
      const counted = typeof prog.percent === "number" && Number.isFinite(prog.percent);
      const pct = counted ? prog.percent : 0;
      const stage = String(prog.stage);
      let look = ["run", "⏳"];
      if (stage.includes("未成功")) look = ["fail", "❌"];
      // A job that stopped on its way looks stopped, whatever share of the
      // steps it reported had finished.
      else if (prog.ended === true) look = ["wait", "⏹"];
      else if (pct >= 100 || /完成|成功|已交付/.test(stage)) look = ["ok", "✅"];
      const width = Math.max(0, Math.min(100, pct));
      // A finished job without step counts has no progress to show: an empty
      // bar under "done" would say the opposite; nor has a stopped job whose
      // plan is unknown.
      const bar =
        (look[0] === "ok" && width === 0) || (prog.ended === true && !counted)
          ? ""
          : '<div class="bar' + (prog.ended === true ? " stopped" : "") + '"><i style="width:' + width + '%"></i></div>';
      setHtml(pbox, why + devRow(look[0], look[1], stageHuman(prog.stage), prog.detail === undefined || prog.detail === null ? "" : prog.detail) + bar);
    } else {
      setHtml(pbox, why || muted("（等待进度…）"));
    }
  }

  // A refused result is news the user did not ask for: its slot is a live
  // region, written only when the row changes, so it is said once.
  const nbox = el("rightExecutorNote");
  if (nbox) {
    const refused = sess && sess.projectId && !isRecord(sess.projectUnknown) ? refusedResultFor(sess.projectId) : null;
    setHtml(nbox, refused ? devRowLines("fail", "❌", refusedResultRow(refused)) : "");
  }

  const abox = el("rightAgentStatus");
  if (abox) {
    const st = isRecord(window.__agentStatus) ? window.__agentStatus : {};
    const count = (n) => (typeof n === "number" && Number.isFinite(n) ? n : 0);
    // The local agent's own count is not the job's: what the job had run on
    // this machine is the executor's, on its own row.
    let html = devRow("ok", "🤖", "AI 助手", "安全记录 " + count(st.audit_entries) + " 条") + executorRowHtml(sess);
    const nodes = listOf(v.plan_nodes).filter(isRecord);
    if (nodes.length) {
      html += '<div class="rp-sec-title">' + esc("进度明细（" + nodes.length + " 步）") + "</div>";
      html += nodes
        .map((n) => {
          const look = lookup(NODE_LOOK, n.status) || ["wait", "○"];
          return devRow(look[0], look[1], n.title, stepHuman(n.status));
        })
        .join("");
    }
    setHtml(abox, html);
  }

  const lbox = el("rightStreamLogs");
  if (lbox) {
    const logs = listOf(v.logs).filter(isRecord);
    // The box scrolls on its own: it takes the focus so the keyboard scrolls it.
    setHtml(
      lbox,
      logs.length
        ? '<div class="log-box" role="region" aria-label="开发日志内容" tabindex="0">' +
            logs.map((l) => '<div class="log-line lvl-' + esc(l.level) + '">' + esc(l.text) + "</div>").join("") +
            "</div>"
        : muted("（无日志）")
    );
  }
}

function fillRightFiles(view) {
  const box = el("rightFiles");
  if (!box) return;
  const files = listOf(view && view.files);
  setHtml(
    box,
    files.length
      ? files.map((f) => '<div class="file-row"><span class="file-name mono">' + esc(isRecord(f) ? f.path || f.name : f) + "</span></div>").join("")
      : muted("（无）")
  );
}

function fillRightRepairs(view) {
  const box = el("rightRepairs");
  if (!box) return;
  const recs = listOf(view && view.exec_log).filter(isRecord);
  // Without the cloud's record of a project it no longer has, nothing can
  // be said of the problems met: "none" would be a guess.
  if (!recs.length && !(view && view.cloud) && sess && isRecord(sess.projectUnknown)) {
    setHtml(box, muted("云端已经没有这个项目，读不到它测试中遇到的问题。"));
    return;
  }
  setHtml(box, recs.length
    ? recs
        .map(
          (r) =>
            '<div class="repair-row"><div class="repair-top"><span>' + esc(r.error) + '</span><span class="repair-ok">' + esc(r.result) + "</span></div>" +
            '<div class="dev-sub">' + esc("处理：" + (r.fix === undefined || r.fix === null ? "" : r.fix)) + "</div></div>"
        )
        .join("")
    : muted("（无，本次开发未遇到需修复的问题）"));
}

// The last local stream shown per conversation and project: a refresh draws
// it at once and replaces it when the program answers, so the panel never
// blinks empty while the answer is on its way.
const localStreams = new Map();
// Counts the development refreshes: a local stream that answers after a later
// refresh has drawn the panels is stale and must not paint over them.
let devFills = 0;

// The development refresh. Writes the view's file list into the conversation
// it was read for; the local stream, fetched when the cloud view is missing,
// only fills the panel while that conversation is still on screen.
async function fillRightDev(view) {
  const fill = ++devFills;
  fillRightAgent();
  fillRightPlanSteps(view);
  const rec = sess;
  if (!rec) return;
  const id = rec.id;
  if (view && Array.isArray(view.files) && JSON.stringify(view.files) !== JSON.stringify(listOf(rec.generatedFiles))) {
    rec.generatedFiles = view.files.slice();
    saveSessions();
    if (leftTab === "文件") renderLeft();
  }
  if (view && view.cloud) {
    fillRightStream(view);
  } else if (rec.projectId) {
    const key = id + "\u0000" + rec.projectId;
    if (localStreams.has(key)) fillRightStream(localStreams.get(key));
    let local = null;
    try {
      local = await invoke("agent_stream_view", { taskId: String(rec.projectId) });
    } catch (e) {
      local = null;
    }
    if (local) localStreams.set(key, local);
    else localStreams.delete(key);
    if (!isCurrent(id) || fill !== devFills) return;
    fillRightStream(local);
  } else {
    fillRightStream(null);
  }
  fillRightFiles(view);
  fillRightRepairs(view);
}

// The view the development panels last showed for the conversation `rec`:
// the last status round's when that round was for it (null when the cloud
// could not be read: the local stream stands in), else the job stored with
// the conversation, unless the cloud has said it does not know the project
// (that job is under way no longer).
function devViewOf(rec) {
  if (lastViewId === rec.id) return lastView;
  if (isRecord(rec.projectUnknown)) return null;
  return isRecord(rec.cloudJob) ? cloudViewFromStatus(rec.cloudJob, rec.cloudProject) : null;
}

// Fills the development and test slots again, at once and without asking
// anything: after a redraw of the right column the panels show what they
// showed before it (the next status round brings news).
function refillRightDev() {
  const rec = sess;
  if (!rec) return;
  const view = devViewOf(rec);
  fillRightAgent();
  fillRightPlanSteps(view);
  if (view && view.cloud) fillRightStream(view);
  else fillRightStream(rec.projectId ? localStreams.get(rec.id + "\u0000" + rec.projectId) || null : null);
  fillRightFiles(view);
  fillRightRepairs(view);
}
