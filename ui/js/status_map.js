// What the page shows of cloud work, derived from the last status reply by
// pure functions: job state to stage, sentence and display class; the build a
// job reports; the development view (steps, percent, folded log, files); the
// device-build and App Store state texts. Nothing here calls a command or
// changes a conversation, and nothing is invented: no reply, no progress.

function upper(s) {
  return s === null || s === undefined ? "" : String(s).toUpperCase();
}
function lower(s) {
  return s === null || s === undefined ? "" : String(s).toLowerCase();
}
function isRecord(v) {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

const STAGE_OF_STATE = {
  COMPLETED: "交付",
  SUCCEEDED: "交付",
  DONE: "交付",
  VERIFYING: "测试",
  RUNNING: "开发",
  REPAIRING: "开发",
  PAUSED: "开发",
  RESUMING: "开发",
  QUARANTINED: "开发",
  NEEDS_ATTENTION: "开发",
};

// The stage a job state leads to, or null.
function stageFromStatus(state) {
  return lookup(STAGE_OF_STATE, upper(state)) || null;
}

// state: [sentence, display class]
const JOB_STATES = {
  QUEUED: ["排队等待执行", "run"],
  PENDING: ["等待执行", "run"],
  CLAIMED: ["执行器已接单", "run"],
  RUNNING: ["正在执行", "run"],
  REPAIRING: ["遇到问题，正在修复", "run"],
  PAUSED: ["已暂停", "wait"],
  RESUMING: ["正在恢复", "run"],
  WAITING_USER: ["等你补充资料", "wait"],
  NEEDS_ATTENTION: ["需要你确认或补充资料", "wait"],
  QUARANTINED: ["已暂停，等待处理", "wait"],
  // The cloud words a finished job in more than one way; the stage table
  // takes all three to 交付, so the pill must not call any of them running.
  DONE: ["执行完成", "done"],
  COMPLETED: ["执行完成", "done"],
  SUCCEEDED: ["执行完成", "done"],
  FAILED: ["执行未成功", "fail"],
  CANCELLED: ["已取消", "fail"],
  BUILD_SUCCEEDED: ["构建成功", "done"],
  BUILD_FAILED: ["构建未成功", "fail"],
  MOCK: ["模拟构建", "wait"],
};

// A job in one of these states ended without a build: nothing of it runs
// any more, and its plan may be started again.
const JOB_ENDED_UNBUILT = ["FAILED", "CANCELLED"];

// What a build start's answer says of the job it names: "taken" when it
// runs or waits to run (an answer without a state is taken at its word; the
// status rounds read the job next), "paused", "finished", or "ended" when
// it ended without a build. Only a job taken is said to be taken.
function jobStartReading(job) {
  const st = upper(isRecord(job) ? job.state : "");
  if (JOB_ENDED_UNBUILT.includes(st)) return "ended";
  if (st === "PAUSED") return "paused";
  if (st && (jobStateStep(st) === "done" || stageFromStatus(st) === "交付")) return "finished";
  return "taken";
}

function jobStateEntry(state) {
  const s = upper(state);
  if (!s) return ["等待云端状态", "wait"];
  return lookup(JOB_STATES, s) || ["执行中", "wait"];
}
function jobStateHuman(state) {
  return jobStateEntry(state)[0];
}
function jobStateStep(state) {
  return jobStateEntry(state)[1];
}

function firstText(...values) {
  for (const v of values) if (v !== null && v !== undefined && v !== "") return String(v);
  return "";
}

// The build a job reports: {id, kind, mock, status}.
function jobBuildInfo(job) {
  const j = isRecord(job) ? job : {};
  const r = isRecord(j.result) ? j.result : {};
  const b = isRecord(r.build) ? r.build : {};
  const id = firstText(j.build_id, r.build_id, b.build_id);
  const kind = firstText(j.build_id_kind, r.build_id_kind, b.build_id_kind);
  const mock = r.mock === true || b.mock === true || upper(kind) === "MOCK" || lower(id).startsWith("mock-");
  const status = firstText(b.status, b.build_status, r.build_status);
  return { id, kind, mock, status };
}

const TOOL_LABELS = {
  "project.inspect": "了解项目",
  "requirement.analyze": "理解需求",
  "material.plan": "整理所需资料",
  "material.validate": "核对资料",
  "question.ask": "等待你补充资料",
  "executor.create_file": "生成页面代码",
  "executor.scaffold_project": "搭建工程",
  "executor.list_dir": "检查文件",
  "executor.read_file": "读取文件",
  "executor.run_command": "运行本地检查",
  snapshot_project: "检查生成文件",
  publish_repository: "发布源码",
  "build.run": "构建测试包",
  "build.read": "查看构建结果",
  finish: "整理交付",
};

function jobToolLabel(tool) {
  const t = tool === null || tool === undefined ? "" : String(tool);
  if (!t) return "执行步骤";
  return lookup(TOOL_LABELS, t) || "执行 " + t;
}

// How many steps the job's plan has, when the cloud says (0 when not).
function jobPlannedSteps(job) {
  const r = isRecord(job) && isRecord(job.result) ? job.result : {};
  const n = r.steps_planned;
  return typeof n === "number" && Number.isInteger(n) && n > 0 ? n : 0;
}

function jobEvents(job) {
  const r = isRecord(job) && isRecord(job.result) ? job.result : null;
  return r && Array.isArray(r.events) ? r.events : [];
}

const STEP_KINDS = ["tool", "tool_error", "finish"];
const NEXT_STEP_TITLE = "下一步";
const ACTIVE_STATES = ["RUNNING", "CLAIMED", "REPAIRING", "RESUMING"];
const LOG_WINDOW = 40;
const SUMMARY_MAX = 260;

function logLine(ev) {
  const kind = ev.event;
  if (kind === "tool_error") {
    const err = firstText(ev.error);
    return { level: "err", text: jobToolLabel(ev.tool) + "未完成" + (err ? "：" + err : "") };
  }
  if (kind === "llm_error") return { level: "warn", text: "分析时遇到问题，正在重试" };
  if (kind === "finish") {
    let s = firstText(ev.summary) || "执行完成";
    if (Array.from(s).length > SUMMARY_MAX) s = Array.from(s).slice(0, SUMMARY_MAX).join("") + "…";
    return { level: "info", text: "整理交付：" + s };
  }
  if (kind === "tool") {
    const failed = ev.ok === false;
    return { level: failed ? "err" : "info", text: jobToolLabel(ev.tool) + (failed ? "未完成" : "完成") };
  }
  return null;
}

// The development view of a job (and its project, whose state stands in
// when the job has none).
function cloudViewFromStatus(job, project) {
  const j = isRecord(job) ? job : {};
  const p = isRecord(project) ? project : {};
  const state = upper(firstText(j.state, p.state));
  const events = jobEvents(j).filter(isRecord);

  const byStep = new Map();
  for (const ev of events) {
    const step = ev.step === undefined || ev.step === null ? 0 : ev.step;
    if (typeof step !== "number" || !Number.isFinite(step) || step === 0) continue;
    if (!STEP_KINDS.includes(ev.event)) continue;
    let node = byStep.get(step);
    if (!node) {
      const tool = ev.event === "finish" && !ev.tool ? "finish" : ev.tool;
      node = { step, title: jobToolLabel(tool), status: "wait" };
      byStep.set(step, node);
    }
    if (ev.event === "tool_error" || ev.ok === false || firstText(ev.error)) node.status = "failed";
    else if (node.status !== "failed") node.status = "done";
  }
  const nodes = [...byStep.values()].sort((a, b) => a.step - b.step);
  // A running job works on its last step: one that failed is being tried
  // again; one that finished (its log line says so) is behind it, and the job
  // is on a next step it has not reported yet, shown as such rather than
  // calling the finished one unfinished.
  let next = false;
  if (nodes.length && ACTIVE_STATES.includes(state)) {
    const last = nodes[nodes.length - 1];
    if (last.status === "done") {
      nodes.push({ step: last.step + 1, title: NEXT_STEP_TITLE, status: "in_progress" });
      next = true;
    } else {
      last.status = "in_progress";
    }
  }
  const done = nodes.filter((n) => n.status === "done").length;
  // Counted against the plan when the cloud gives it. A job that stopped on
  // its way (cancelled, failed) reached only some of the steps: without the
  // plan's count their number alone is told, since the steps it reported
  // are not the whole of it.
  const planned = jobPlannedSteps(j);
  const ended = JOB_ENDED_UNBUILT.includes(state);
  const total = Math.max(planned, nodes.length);
  const counted = ended ? planned > 0 : nodes.length > 0;

  const logs = [];
  for (const ev of events.slice(-LOG_WINDOW)) {
    const line = logLine(ev);
    if (!line) continue;
    const last = logs[logs.length - 1];
    if (last && last.text === line.text && last.level === line.level) last.count += 1;
    else logs.push({ level: line.level, text: line.text, count: 1 });
  }
  for (const l of logs) if (l.count > 1) l.text += "（" + l.count + " 次）";

  const r = isRecord(j.result) ? j.result : {};
  const snapFiles = isRecord(r.snapshot) && Array.isArray(r.snapshot.files) ? r.snapshot.files : null;
  const pubFiles = isRecord(r.publish) && Array.isArray(r.publish.files) ? r.publish.files : null;
  const files = snapFiles && snapFiles.length ? snapFiles.slice() : pubFiles ? pubFiles.slice() : [];

  const percent = counted ? Math.round((done * 100) / total) : ended ? null : 0;
  const STEP_STATUS = { done: "done", failed: "fail", in_progress: "run" };
  const steps = nodes.length
    ? nodes.map((n) => ({ name: n.title, location: "CLOUD", status: STEP_STATUS[n.status] || "wait" }))
    : [{ name: "云端任务状态", location: "CLOUD", status: jobStateStep(state) }];

  return {
    cloud: true,
    task_status: state,
    steps,
    progress: {
      stage: jobStateHuman(state),
      // Without the plan the steps still to come are unknown: with a next
      // step under way the count names only those done.
      detail: !counted && !nodes.length
        ? ""
        : next && !planned
        ? "已完成 " + done + " 个步骤，正在进行下一步"
        : (counted ? "已完成 " + done + " / " + total + " 个步骤" : "已完成 " + done + " 个步骤") + (next ? "，正在进行下一步" : ""),
      percent,
      ended,
    },
    plan_nodes: nodes,
    logs,
    files,
    exec_log: [],
  };
}

const BUILD_FAILED_STATES = ["failed", "canceled", "cancelled", "timeout"];

// Label and class of the header's status pill for a conversation.
function currentStatusInfo(rec) {
  const s = rec === undefined ? sess : rec;
  if (!s) return { label: "等待开始", cls: "" };
  // The cloud said it has no such project: nothing of it is under way.
  if (isRecord(s.projectUnknown)) return { label: "云端没有这个项目", cls: "fail" };
  const js = isRecord(s.cloudJob) ? firstText(s.cloudJob.state) : "";
  // A device build is made of a finished job: while the job is under way
  // its own state is what the pill says, never a build's.
  const under = !!js && !["done", "fail"].includes(jobStateStep(js));
  const rb = under ? "" : lower(isRecord(s.realBuild) ? s.realBuild.state : "");
  if (rb === "finished") return { label: realBuildStateText(rb), cls: "ok" };
  if (BUILD_FAILED_STATES.includes(rb)) return { label: "构建未成功", cls: "fail" };
  // A job under way that no executor of this machine serves is waiting, as
  // is one whose finished result waits for the cloud.
  const gap = js && typeof executorWait === "function" ? executorWait(s) : null;
  if (gap) return { label: gap.label || "等待本地执行器", cls: "" };
  if (js) {
    const CLS = { done: "ok", fail: "fail", run: "run", wait: "" };
    return { label: jobStateHuman(js), cls: CLS[jobStateStep(js)] };
  }
  if (s.projectId) return { label: "等待云端状态", cls: "" };
  if (s.plan) return { label: "方案待确认", cls: "run" };
  if (Array.isArray(s.messages) && s.messages.length > 1) return { label: "对话中", cls: "run" };
  return { label: "等待开始", cls: "" };
}

// Whether the program runs against the loopback stand-in of scripts/run:
// its device build is a small text file, and the page never calls it more.
function standinCloud() {
  return window.__KESTRO_STANDIN__ === true;
}

function realBuildStateText(state) {
  const s = lower(state);
  const standin = standinCloud();
  if (s === "finished") return standin ? "演示文件已生成" : "安装包已生成";
  if (s === "building" || s === "starting") return standin ? "正在生成演示文件" : "正在构建";
  if (s === "waiting") return "排队中";
  if (BUILD_FAILED_STATES.includes(s)) return standin ? "演示文件没有生成" : "构建没有成功";
  // Its download found no file in the cloud.
  if (s === "missing") return standin ? "演示文件不在云端" : "安装包不在云端";
  return "未开始";
}

// The stand-in only acts the delivery out: nothing reaches Apple.
function appStoreStateText(state) {
  const s = lower(state);
  const standin = standinCloud();
  if (s === "finished" || s === "testflight_uploaded") return standin ? "上架演示已走完" : "已上传 TestFlight";
  if (s === "preflight_blocked") return "还差 Apple 资料";
  if (s === "building" || s === "starting") return standin ? "正在演示上架" : "正在准备上架";
  if (s === "failed") return "上架准备没有成功";
  return "未开始";
}
