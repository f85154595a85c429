// Conversations in the real page: start-up picks the active one, and an
// answer that arrives after the user switched conversations lands in the
// conversation that asked.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { idle } from "../lib/stand_ins.mjs";

after(closeBrowser);

const rec = (id, extra = {}) => ({ id, title: id, product: "", stage: "需求", updatedAt: 1, chatLog: [], messages: [], ...extra });

test("start-up opens the active conversation, else the first", async () => {
  const list = JSON.stringify([rec("a", { product: "记账本" }), rec("b", { product: "喝水记录" })]);
  let t = await openPage({ storage: { "p710.sessions": list, "p710.active": "b" } });
  assert.equal(await t.probe("sess.id"), "b");
  assert.equal(await t.page.textContent("#chatHead .head-title"), "喝水记录");
  await t.close();
  t = await openPage({ storage: { "p710.sessions": list, "p710.active": "gone" } });
  assert.equal(await t.probe("sess.id"), "a");
  await t.close();
});

test("an answer after a switch lands in the conversation that asked", async () => {
  let called;
  const reached = new Promise((r) => (called = r));
  let release;
  let hold = false;
  const t = await openPage({
    storage: { "p710.sessions": JSON.stringify([rec("a", { projectId: "p-1" })]), "p710.active": "a" },
    handlers: {
      // Start-up's own status round is answered with a failure, which writes
      // nothing into the conversation; only the call below is held back.
      cloud_project_status: () =>
        hold
          ? new Promise((resolve) => {
              release = resolve;
              called();
            })
          : { ok: false, status: 503 },
      agent_status: {},
    },
  });
  await idle(t);
  hold = true;
  await t.probe(`window.__call = (async () => {
    const id = sess.id;
    const r = await invoke("cloud_project_status", { projectId: sess.projectId });
    return updateSession(id, (rec) => { rec.cloudJob = r.body.job; });
  })(), 0`);
  await reached;
  await t.probe("newSession()"); // the user starts another conversation meanwhile
  release({ ok: true, status: 200, body: { job: { job_id: "j-1", state: "RUNNING" } } });
  assert.equal(await t.probe("window.__call"), false, "not the current conversation any more");
  assert.equal(await t.probe("sess.cloudJob"), undefined);
  const stored = JSON.parse(await t.storage("p710.sessions"));
  assert.deepEqual(stored.map((r) => r.id).slice(1), ["a"]);
  assert.deepEqual(stored[1].cloudJob, { job_id: "j-1", state: "RUNNING" });
  assert.equal(await t.storage("p710.active"), await t.probe("sess.id"));
  assert.deepEqual(t.backend.calls, [
    { cmd: "shell:window|set_theme", args: { theme: "dark" } },
    // start-up, without account features
    { cmd: "cloud_c1_ui_enabled", args: {} },
    { cmd: "cloud_c1_ui_enabled", args: {} },
    { cmd: "project_list", args: {} },
    { cmd: "first_run", args: { language: "zh-CN" } },
    // start-up's status round
    { cmd: "cloud_project_status", args: { projectId: "p-1" } },
    { cmd: "agent_status", args: {} },
    // the call that was held back
    { cmd: "cloud_project_status", args: { projectId: "p-1" } },
  ]);
  await t.close();
});
