// The escaping sweep: every panel of the columns, the design preview, the
// agent panel and the development panels fed with records and replies that
// hold markup, script and attribute breakers. Nothing may execute, no element
// or attribute may come from the data, and the hostile text shows as text.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { conversation, seed, ok, notOk, until } from "../lib/panels.mjs";

after(closeBrowser);

// Markup, a script, attribute breakers for double and single quotes, a
// foreign tag to count, and a javascript: address.
const X = `<kx-bad>x</kx-bad><script>window.__xss="script"</script><img src=x onerror="window.__xss='img'">"><b onclick="window.__xss='b'">'b'</b>`;
const URL_X = `x" onerror="window.__xss='url'" data-x="`;

function hostileRecord() {
  return conversation({
    id: "s-x",
    title: X,
    product: X,
    requirement: X,
    projectId: "p-" + X,
    stage: "开发",
    files: [{ name: X, size: X, kind: X, path: null, imported: true }],
    generatedFiles: [X, { name: X, size: X }, { path: X }],
    plan: {
      product_positioning: X,
      feature_list: [X, X],
      page_structure: [{ page_id: X, page_name: X, purpose: X }],
      data_needs: X,
      tech_stack_suggestion: X,
      style_keywords: [X],
    },
    render: {
      render_id: X,
      pages: [
        { page_id: X, page_name: X, image_url: URL_X, version: X, design_tokens: {} },
        { page_id: "p2", page_name: X, image_url: "javascript:window.__xss='js'", version: 3, design_tokens: {} },
      ],
      design_tokens: { primary_color: X, secondary_color: X, font_family: X, corner_radius: X, component_list: [X] },
      revision_history: [{ page_id: X, version: X, feedback: X, at: X, before_image_url: URL_X, after_image_url: URL_X }],
    },
    renderState: "done",
    selectedPage: X,
    renderError: X,
    cloudJob: { job_id: X, state: X, wait_reason: X, result: { events: [{ step: 1, event: "tool_error", tool: X, error: X }, { step: 2, event: "finish", summary: X }], snapshot: { files: [X] } } },
    realBuild: { state: X },
    appstore: { state: X },
    agent: {
      run: { status: "RUNNING" },
      job: { state: "WAITING_USER" },
      open_questions: [
        { question_id: X, material_key: X, what: X, why: X, where_to_provide: X, security_note: X },
        { question_id: X, material_key: X + ".token", label: X },
      ],
      materials: [{ material_id: X, material_key: X, category: "REQUIRED_NOW", status: X }],
    },
    agentEvents: [{ type: X, seq: X }],
    messages: [{ role: "user", html: "hello" }],
  });
}

async function assertClean(t, where) {
  await until(t, "[...document.images].every((i) => i.complete)", "images");
  const r = await t.page.evaluate(() => ({
    xss: window.__xss,
    foreign: document.querySelectorAll("kx-bad").length,
    scripts: document.querySelectorAll("#app script, .img-lightbox script").length,
    handlers: [...document.querySelectorAll("#app *, .img-lightbox *")].filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name) || a.name === "data-x")).length,
    bold: [...document.querySelectorAll("#app b")].filter((b) => b.textContent === "'b'").length,
  }));
  assert.deepEqual(r, { xss: undefined, foreign: 0, scripts: 0, handlers: 0, bold: 0 }, where);
}

// The hostile text must be visible as text somewhere in the element.
async function showsText(t, selector, where) {
  const s = await t.page.$eval(selector, (e) => e.innerText);
  assert.ok(s.includes('<kx-bad>x</kx-bad><script>window.__xss="script"</script>'), `${where}: text shown as text`);
}

test("every panel fed markup and script shows it as text and runs nothing", async () => {
  const t = await openPage({
    storage: seed([hostileRecord()], "s-x"),
    handlers: {
      agent_stream_view: { progress: { stage: X, detail: X, percent: 40 }, plan_nodes: [{ title: X, status: X }], logs: [{ level: X, text: X }] },
      design_render: ok({ render_id: X, pages: [{ page_id: X, page_name: X, image_url: URL_X, version: X }], design_tokens: { primary_color: "red;background:url(javascript:alert(1))" } }),
      design_revise: ok({ image_url: URL_X, version: X }),
      project_confirm: notOk(409, { message: X }),
      project_create: () => {
        throw X;
      },
    },
  });
  await t.probe(`backendProjects = [${JSON.stringify("p-other" + X)}]`);

  // Left column, every tab.
  for (const tab of ["历史对话", "项目", "文件", "任务"]) {
    await t.probe(`leftTab = ${JSON.stringify(tab)}; renderLeft()`);
    await showsText(t, "#leftBody", tab);
    await assertClean(t, "left " + tab);
  }
  await t.probe("renderHeader()");
  await showsText(t, "#chatHead", "header");

  // Development: agent panel, cloud view, the local stream stand-in.
  await t.probe(`window.__agentStatus = { audit_entries: ${JSON.stringify(X)}, claimed_tasks: 1 }; renderRight(); fillRightDev(cloudViewFromStatus(sess.cloudJob))`);
  await showsText(t, "#rightAgentAsk", "agent panel");
  await showsText(t, "#rightStreamLogs", "log");
  await showsText(t, "#rightFiles", "files");
  await assertClean(t, "development cloud");
  await t.probe("window.__pending = fillRightDev(null).then(() => (window.__pending = 'done'))");
  await until(t, "window.__pending === 'done'");
  await showsText(t, "#rightStreamProgress", "local progress");
  await showsText(t, "#rightStreamLogs", "local log");
  await t.probe(`fillRightRepairs({ exec_log: [{ error: ${JSON.stringify(X)}, fix: ${JSON.stringify(X)}, result: ${JSON.stringify(X)} }] }); window.__cloudStatusError = ${JSON.stringify(X)}; sess.stage = '需求'; renderRight(); fillRightPlanSteps({ steps: [] })`);
  await showsText(t, "#rightPlanSteps", "status error");
  await assertClean(t, "development local");

  // Requirement panel tabs.
  for (const tab of ["方案", "结构", "页面"]) {
    await t.probe(`rpTab = ${JSON.stringify(tab)}; renderRight()`);
    await showsText(t, "#rightBody", "requirement " + tab);
    await assertClean(t, "requirement " + tab);
  }

  // Design preview, revision mode, comparison, lightbox, strip, error.
  await t.probe("sess.stage = '修改'; renderRight()");
  await showsText(t, "#rightBody", "design preview");
  await assertClean(t, "design preview");
  await t.probe(`sess.compare = { before: ${JSON.stringify(URL_X)}, after: ${JSON.stringify(URL_X)}, label: ${JSON.stringify(X)} }; renderRight()`);
  await showsText(t, "#rightBody", "comparison");
  await assertClean(t, "comparison");
  await t.probe(`sess.compare = null; sess.stage = '交付'; renderRight(); openImageLightbox(${JSON.stringify(URL_X)})`);
  await assertClean(t, "strip and lightbox");
  await t.probe("document.querySelector('.img-lightbox').remove(); sess.render = null; sess.stage = '设计'; renderRight()");
  await showsText(t, "#rightBody", "render error");

  // Replies: a render, a revision, a refused gate, a failed project.
  await t.probe("doRender()");
  await until(t, "sess.renderState === 'done'");
  await t.probe("doRevise(" + JSON.stringify(X) + ")");
  await t.probe("sess.projectId = 'p-1'; confirmTransition('revise')");
  await t.probe("sess.projectId = null; ensureProject()");
  await t.probe("renderAll()");
  await showsText(t, "#messages", "chat");
  await assertClean(t, "replies");
  const swatch = await t.page.$eval(".swatch", (e) => e.getAttribute("style"));
  assert.equal(swatch, null, "a colour that is not plainly a colour never reaches the style");
  await screenshot(t.page, "escaping-sweep");
  await t.close();
});
