// Theme and preview: the page asks the native window for its theme, the
// palette follows the stored choice, a preview without the shell still
// switches the palette and refuses every command with the preview text.
// Screenshots of both themes are kept for a human look.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

// A conversation with some talk in it, so the pictures show a working page.
function demoSessions() {
  const now = Date.parse("2026-12-14T11:58:00Z");
  return JSON.stringify([
    {
      id: "s-demo",
      title: "记账本",
      product: "记账本",
      stage: "开发",
      projectId: "p-1765700000000",
      updatedAt: now,
      cloudJob: { job_id: "job-1", state: "RUNNING" },
      chatLog: [],
      messages: [
        { role: "user", html: "帮我做一个记账 App，能记录每天支出、按分类查看。" },
        {
          role: "assistant",
          html:
            '<div class="md-h">方案要点</div>\n<ul>\n<li>按天记录支出，<strong>分类</strong>汇总</li>\n' +
            "<li>数据保存在本机</li>\n</ul>\n" +
            '<div class="md-p">入口文件是 <code>App.swift</code>，确认后我就开工。</div>',
        },
        { role: "user", html: "就这样，开工" },
      ],
    },
  ]);
}

test("the stored theme reaches the page and the native window", async () => {
  // The job's status reads, so the pictures show the panels of a running job.
  const handlers = {
    cloud_project_status: ok({ project: {}, job: { job_id: "job-1", state: "RUNNING", done_steps: 2, total_steps: 4 } }),
    cloud_agent_status: ok(null),
    cloud_agent_events: ok({ events: [] }),
    agent_status: { audit_entries: 12 },
  };
  const t = await openPage({ storage: { "p710.sessions": demoSessions(), "p710.active": "s-demo" }, handlers });
  assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), false);
  assert.deepEqual(t.backend.themes, ["dark"], "start-up asks for the dark window theme");
  await screenshot(t.page, "workbench-dark-1440x900");

  await t.page.evaluate(() => window.toggleTheme());
  assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), true);
  assert.equal(await t.storage("p710.theme"), "light");
  assert.deepEqual(t.backend.themes, ["dark", "light"]);
  const bg = await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(245, 247, 250)");
  await screenshot(t.page, "workbench-light-1440x900");

  // After a reload the stored light theme applies at start-up.
  await t.page.reload();
  assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), true);
  assert.deepEqual(t.backend.themes, ["dark", "light", "light"]);

  await t.page.evaluate(() => window.toggleTheme());
  assert.equal(await t.storage("p710.theme"), "dark");
  assert.deepEqual(t.backend.themes.at(-1), "dark", "toggling twice returns to the start");
  await t.close();
});

test("anything but light in storage is the dark theme", async () => {
  for (const stored of ["Light", "dark", "1"]) {
    const t = await openPage({ storage: { "p710.theme": stored } });
    assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), false, stored);
    assert.deepEqual(t.backend.themes, ["dark"], stored);
    await t.close();
  }
});

test("setLang stores the tag and sets the document language", async () => {
  const t = await openPage();
  assert.equal(await t.page.evaluate(() => document.documentElement.lang), "zh-CN");
  await t.page.evaluate(() => window.setLang("en"));
  assert.equal(await t.storage("p710.lang"), "en");
  await t.page.evaluate(() => window.setLang(""));
  assert.equal(await t.page.evaluate(() => document.documentElement.lang), "zh-CN");
  await t.close();
});

test("a preview outside the desktop switches the palette and refuses commands", async () => {
  const t = await openPage({ preview: true });
  assert.equal(await t.page.evaluate(() => typeof window.__KESTRO__), "undefined");
  assert.equal(await t.probe("REAL"), false);
  await t.page.evaluate(() => window.toggleTheme());
  assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), true);
  const refused = await t.probe("invoke('project_list').then(() => 'answered', (e) => [e instanceof Error, e.message])");
  assert.deepEqual(refused, [true, "浏览器预览不连接后端，请打开桌面客户端后操作"]);
  assert.deepEqual(t.backend.calls, [], "nothing reached a backend");
  assert.ok(await t.page.isVisible("#messages .welcome-card"), "the workbench is drawn all the same");
  await t.close();
});

test("the rig's backend refuses what the router's table refuses", async () => {
  const t = await openPage({ handlers: { cloud_project_status: { ok: 1 } } });
  const r = await t.probe(`Promise.all([
    invoke("project_list").catch((e) => e),
    invoke("cloud_project_status", { projectId: 5 }).catch((e) => e),
    invoke("no_such_command").catch((e) => e),
    invoke("work_record").catch((e) => e),
  ])`);
  assert.deepEqual(r, ["Command project_list not found", { ok: 1 }, "Command no_such_command not found", "Command work_record not found"]);
  assert.equal(t.backend.violations.length, 3, t.backend.violations.join("\n"));
  assert.match(t.backend.violations[0], /cloud_project_status: projectId is 5, not/);
  assert.match(t.backend.violations[1], /no_such_command: not in the command table/);
  assert.match(t.backend.violations[2], /work_record: the table says the page does not call it/);
  t.backend.violations.length = 0;
  await t.close();
});
