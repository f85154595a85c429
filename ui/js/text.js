// Text helpers: HTML escaping, the light Markdown renderer for agent replies,
// sizes, the plain-words dictionaries and the texts for failed cloud replies.
// All pure: no document, no storage, no commands.

// Text for HTML. Every value from the cloud, a command or the user passes
// through here before it is placed in markup. The single quote is kept, so
// every attribute the page builds must be written in double quotes.
function esc(s) {
  if (s === null || s === undefined) return "";
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// HTML for an agent reply. The reply is escaped before anything else, so the
// only markup in the result is the fixed tags added here (no attributes other
// than fixed class names, no links).
function mdToHtml(text) {
  // NUL never belongs in a reply; dropping it keeps the code-block
  // placeholders below unforgeable.
  let src = esc(text).replace(/\u0000/g, "");

  const blocks = [];
  src = src.replace(/```[A-Za-z0-9_+-]*\r?\n([\s\S]*?)```/g, (m, body) => {
    blocks.push('<pre class="md-code"><code>' + body.replace(/\s+$/, "") + "</code></pre>");
    return "\n\u0000" + (blocks.length - 1) + "\u0000\n";
  });

  const out = [];
  let list = ""; // "", "ul" or "ol"
  const close = () => {
    if (list) out.push("</" + list + ">");
    list = "";
  };
  const open = (kind) => {
    if (list === kind) return;
    close();
    out.push("<" + kind + ">");
    list = kind;
  };
  for (const line of src.split("\n").map((l) => l.replace(/\r$/, ""))) {
    let m;
    if ((m = /^\u0000(\d+)\u0000$/.exec(line))) {
      close();
      const b = blocks[Number(m[1])];
      if (b !== undefined) out.push(b);
    } else if (/^\s*$/.test(line)) {
      close();
    } else if ((m = /^#{1,3}\s+(.+)$/.exec(line))) {
      close();
      out.push('<div class="md-h">' + m[1] + "</div>");
    } else if ((m = /^[-*]\s+(.+)$/.exec(line))) {
      open("ul");
      out.push("<li>" + m[1] + "</li>");
    } else if ((m = /^\d+[.)]\s+(.+)$/.exec(line))) {
      open("ol");
      out.push("<li>" + m[1] + "</li>");
    } else {
      close();
      out.push('<div class="md-p">' + line + "</div>");
    }
  }
  close();

  return out
    .join("\n")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*\n]+)\*\*/g, "<strong>$1</strong>")
    .replace(/(^|[^*])\*([^*\n]+)\*/g, "$1<em>$2</em>");
}

function fmtSize(n) {
  if (n === null || n === undefined) return "—";
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

// A local date as the page writes it, year/month/day: "2025/1/4", or with
// `padded` "2025/01/04" (what zh-CN's date formats give). Written by hand:
// the locale's date formatting loads ICU's date machinery into the web
// process (about 1.3 MB) for two dates of one fixed shape.
function localDate(d, padded) {
  const two = (n) => (padded && n < 10 ? "0" : "") + n;
  return d.getFullYear() + "/" + two(d.getMonth() + 1) + "/" + two(d.getDate());
}

// ---- plain words for internal step and stage names ----

const STEP_HUMAN = {
  pending: "待开始",
  planned: "已规划",
  running: "进行中",
  in_progress: "进行中",
  done: "已完成",
  failed: "未成功",
  skipped: "已跳过",
};
const LOC_HUMAN = { LOCAL: "本机", CLOUD: "云端" };
const STEP_VERB = {
  需求理解: "理解你的需求",
  工程组装: "搭建项目框架",
  代码生成: "编写代码",
  本地检查: "检查代码",
  云端编译: "编译打包",
  结果交付: "整理交付",
};
const STAGE_HUMAN = {
  understand: "正在规划",
  generate: "写代码",
  check: "检查代码",
  build: "编译中",
  repair: "修复中",
  done: "完成",
};

// Own keys only: a word such as "constructor" must not find Object's members.
function lookup(dict, key) {
  return typeof key === "string" && Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : undefined;
}

function stepHuman(s) {
  return lookup(STEP_HUMAN, s) || s || "—";
}
function locHuman(s) {
  return lookup(LOC_HUMAN, s) || s || "—";
}
function stepVerb(name) {
  return lookup(STEP_VERB, name) || name;
}
function stageHuman(s) {
  return lookup(STAGE_HUMAN, s) || s || "进行中";
}

// ---- failed cloud replies ----

const RENDER_STATUS_HUMAN = {
  400: "信息还不全，再试一次",
  403: "方案还没确认，先点「就这样，开工」。",
  404: "没找到这张图（可能已过期），重新生成一张。",
  409: "已经开工了，这一步先不能改。",
  413: "文件超过限制（≤20MB 或尺寸过大）。",
  415: "只支持 png / jpeg / webp 图片。",
  429: "额度用完了，稍后再试。",
  502: "服务暂时不可用，稍后再试。",
  504: "生成超时，请重试。",
};
const CLOUD_ERR_DEFAULT = "出了点问题，请稍后再试";
const CLOUD_NOT_OPEN = "设计服务暂时没有开通，开通后这里会显示真实生成的页面";

// The customer's text for a cloud reply record that is not ok. Plain text:
// the caller escapes it like any other value.
function cloudErrHuman(status, body) {
  const b = body && typeof body === "object" ? body : {};
  let detail = b.message || b.error || "";
  if (detail && typeof detail !== "string") detail = typeof detail === "object" ? JSON.stringify(detail) : String(detail);
  const base = lookup(RENDER_STATUS_HUMAN, String(status)) || CLOUD_ERR_DEFAULT;
  if (detail && /P0|后续|未实现|not implemented|NOT_IMPLEMENTED|501/i.test(detail)) detail = CLOUD_NOT_OPEN;
  return detail ? base + "（" + detail + "）" : base;
}
