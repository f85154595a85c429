// The page's text helpers: escaping, the reply renderer, sizes, the plain
// words and the texts for failed cloud replies.
import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "../lib/vm_page.mjs";

const page = loadPage();
const esc = page.get("esc");
const mdToHtml = page.get("mdToHtml");

test("esc", () => {
  const cases = [
    [null, ""],
    [undefined, ""],
    [5, "5"],
    [0, "0"],
    [false, "false"],
    ["it's", "it's"],
    ['<a href="x">&amp;</a>', "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"],
    ["记账本 <b>", "记账本 &lt;b&gt;"],
  ];
  for (const [input, want] of cases) assert.equal(esc(input), want, String(input));
});

test("mdToHtml renders the light markup", () => {
  const cases = [
    ["先看 **重点** 和 `main.swift`", '<div class="md-p">先看 <strong>重点</strong> 和 <code>main.swift</code></div>'],
    ["## 方案\n正文", '<div class="md-h">方案</div>\n<div class="md-p">正文</div>'],
    ["#### 四个井号", '<div class="md-p">#### 四个井号</div>'],
    ["- 一\n* 二", "<ul>\n<li>一</li>\n<li>二</li>\n</ul>"],
    ["1) 一\n2. 二\n- 三\n\n四", "<ol>\n<li>一</li>\n<li>二</li>\n</ol>\n<ul>\n<li>三</li>\n</ul>\n" + '<div class="md-p">四</div>'],
    ["这是 *强调* 不是 **粗体**", '<div class="md-p">这是 <em>强调</em> 不是 <strong>粗体</strong></div>'],
    ["行一\r\n行二", '<div class="md-p">行一</div>\n<div class="md-p">行二</div>'],
    [null, ""],
    ["", ""],
  ];
  for (const [input, want] of cases) assert.equal(mdToHtml(input), want, String(input));
});

test("mdToHtml keeps a fenced block whole", () => {
  const out = mdToHtml("看这里：\n```swift\n- not a list\nlet **x** = 1\n```\n- 列表");
  assert.equal(
    out,
    '<div class="md-p">看这里：</div>\n<pre class="md-code"><code>- not a list\nlet <strong>x</strong> = 1</code></pre>\n' +
      "<ul>\n<li>列表</li>\n</ul>"
  );
  assert.equal(mdToHtml("```\r\nx\r\n```"), '<pre class="md-code"><code>x</code></pre>');
  // A forged placeholder is not a code block.
  assert.equal(mdToHtml("\u00000\u0000"), '<div class="md-p">0</div>');
});

// Every tag in the output must be one the renderer adds itself, with no
// attribute but its fixed class.
function assertOnlyOwnMarkup(html, input) {
  const allowed = new Set(["div", "ul", "ol", "li", "pre", "code", "strong", "em"]);
  for (const m of html.matchAll(/<\/?([a-zA-Z0-9]+)([^>]*)>/g)) {
    assert.ok(allowed.has(m[1]), `tag <${m[1]}> from ${JSON.stringify(input)}`);
    assert.match(m[2], /^( class="md-(p|h|code)")?$/, `attributes ${m[2]} from ${JSON.stringify(input)}`);
  }
  assert.ok(!/<[^>]*\son\w+=/i.test(html), `event handler from ${JSON.stringify(input)}`);
}

test("mdToHtml turns injection attempts into text", () => {
  const attempts = [
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    '"><svg onload=alert(1)>',
    "`<script>x</script>`",
    "**<iframe src=javascript:alert(1)>**",
    "```html\n<script>alert(1)</script>\n```",
    "- <a href=\"javascript:alert(1)\">点我</a>",
    "# <style>body{display:none}</style>",
    "[链接](javascript:alert(1))",
    "*<b onmouseover=alert(1)>*",
    "&lt;script&gt; already escaped",
  ];
  for (const a of attempts) assertOnlyOwnMarkup(mdToHtml(a), a);
  assert.equal(mdToHtml("<script>alert(1)</script>"), '<div class="md-p">&lt;script&gt;alert(1)&lt;/script&gt;</div>');
  assert.equal(mdToHtml('x" onclick="y'), '<div class="md-p">x&quot; onclick=&quot;y</div>');
});

test("fmtSize", () => {
  const fmtSize = page.get("fmtSize");
  const cases = [
    [null, "—"],
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [20 * 1048576, "20.0 MB"],
  ];
  for (const [n, want] of cases) assert.equal(fmtSize(n), want, String(n));
});

// The page writes its dates by hand in the shapes zh-CN's date formats give;
// Node's own ICU is the reference, across month and year ends and both
// one- and two-digit months and days.
test("localDate writes what zh-CN's date formats write", () => {
  const localDate = page.get("localDate");
  const padded = { year: "numeric", month: "2-digit", day: "2-digit" };
  for (const t of [1e12, Date.UTC(2025, 0, 4, 12), Date.UTC(2025, 11, 14, 12), Date.UTC(2024, 1, 29, 23, 59), Date.UTC(1999, 11, 31, 0, 1)]) {
    const d = new Date(t);
    assert.equal(localDate(d, false), d.toLocaleDateString("zh-CN"), d.toISOString());
    assert.equal(localDate(d, true), d.toLocaleDateString("zh-CN", padded), d.toISOString());
  }
});

test("uid", () => {
  const uid = page.get("uid");
  const a = uid();
  assert.match(a, /^s[0-9a-z]{8,}$/);
  assert.notEqual(uid(), a);
});

test("plain words and their fallbacks", () => {
  const cases = [
    ["stepHuman", "in_progress", "进行中"],
    ["stepHuman", "odd", "odd"],
    ["stepHuman", "", "—"],
    ["stepHuman", "constructor", "constructor"],
    ["locHuman", "CLOUD", "云端"],
    ["locHuman", "MOON", "MOON"],
    ["locHuman", null, "—"],
    ["stepVerb", "代码生成", "编写代码"],
    ["stepVerb", "别的", "别的"],
    ["stageHuman", "repair", "修复中"],
    ["stageHuman", "lint", "lint"],
    ["stageHuman", "", "进行中"],
    ["stageHuman", undefined, "进行中"],
  ];
  for (const [fn, input, want] of cases) assert.equal(page.get(fn)(input), want, `${fn}(${input})`);
});

test("cloudErrHuman", () => {
  const cloudErrHuman = page.get("cloudErrHuman");
  const closed = "设计服务暂时没有开通，开通后这里会显示真实生成的页面";
  const cases = [
    [501, { message: "not implemented" }, `出了点问题，请稍后再试（${closed}）`],
    [429, {}, "额度用完了，稍后再试。"],
    [429, null, "额度用完了，稍后再试。"],
    [403, { error: "plan not confirmed" }, "方案还没确认，先点「就这样，开工」。（plan not confirmed）"],
    [400, { message: "", error: "缺少 pages" }, "信息还不全，再试一次（缺少 pages）"],
    [413, { message: "too big", error: "ignored" }, "文件超过限制（≤20MB 或尺寸过大）。（too big）"],
    [502, { error: "NOT_IMPLEMENTED yet" }, `服务暂时不可用，稍后再试。（${closed}）`],
    [504, { message: "p0 能力后续开放" }, `生成超时，请重试。（${closed}）`],
    [500, { message: "upstream 501" }, `出了点问题，请稍后再试（${closed}）`],
    [418, "not a record", "出了点问题，请稍后再试"],
    [undefined, undefined, "出了点问题，请稍后再试"],
    ["404", {}, "没找到这张图（可能已过期），重新生成一张。"],
  ];
  for (const [status, body, want] of cases) assert.equal(cloudErrHuman(status, body), want, `${status} ${JSON.stringify(body)}`);
});

test("invoke outside the desktop rejects with the preview text", async () => {
  const invoke = page.get("invoke");
  assert.equal(page.get("REAL"), false);
  await assert.rejects(invoke("project_list"), (e) => e instanceof page.get("Error") && e.message === "浏览器预览不连接后端，请打开桌面客户端后操作");
});

test("invoke in the desktop hands the call to the shell unchanged", async () => {
  const calls = [];
  const shell = { core: { invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve("ok")) } };
  const desk = loadPage({ shell });
  assert.equal(desk.get("REAL"), true);
  assert.equal(await desk.get("invoke")("project_view", { projectId: "p-1" }), "ok");
  await desk.get("invoke")("project_list");
  assert.deepEqual(desk.plain(calls), [["project_view", { projectId: "p-1" }], ["project_list", {}]]);
  assert.equal(desk.get("errText")("Error: 没有这个项目"), "没有这个项目");
});

test("toast shows for 2200 ms after the latest call", () => {
  const p = loadPage({ elements: ["toast"] });
  const el = p.element("toast");
  p.get("toast")("一");
  p.timers.advance(2000);
  p.get("toast")("二");
  p.timers.advance(2000);
  assert.equal(el.textContent, "二");
  assert.ok(el.classList.contains("show"));
  p.timers.advance(200);
  assert.ok(!el.classList.contains("show"));
  loadPage().get("toast")("no element: nothing happens");
});
