// Long status polling leaves the page as it found it: the signed-in page with
// a conversation in development, polled by its own 3-second timer against a
// cloud that reports one new agent event per read (as the window's benchmark
// cloud does). After forced collections, the DOM, its listeners, the stored
// conversations and the script objects alive are the same after the warm-up
// and half an hour of rounds later. Compiled code and the engine's own caches
// are left out: they grow towards a plateau and say nothing about the page.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { freeze, settle, idle, waitFor, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const TEXT = "P0-6.2 隔离验收：读取云端真实 Job 状态。";
const conversation = {
  id: "p062-gui", projectId: "p-bench", title: "P0-6.2 隔离验收", product: "记账本",
  requirement: "做一个简单的记账本 iOS App", language: "swift", platform: "iOS", stage: "开发",
  files: [], plan: null, updatedAt: 1,
  chatLog: [{ role: "assistant", text: TEXT }],
  messages: [{ role: "assistant", html: "<div>" + TEXT + "</div>" }],
};
const user = { user_id: "u-e2e", email: "ada@example.com", created_at: 1765699200 };
const job = {
  job_id: "job-e2e", state: "RUNNING",
  result: {
    events: [{ step: 1, event: "tool", tool: "requirement.analyze" }, { step: 2, event: "tool", tool: "executor.create_file" }],
    snapshot: { files: ["Ledger/App.swift", "Ledger/ContentView.swift"] },
  },
};

// Script objects and closures alive in a heap snapshot (not the engine's own).
async function liveObjects(cdp) {
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  const { snapshot, nodes, strings } = JSON.parse(chunks.join(""));
  const fields = snapshot.meta.node_fields;
  const types = snapshot.meta.node_types[0];
  const [type, name] = [fields.indexOf("type"), fields.indexOf("name")];
  let n = 0;
  for (let i = 0; i < nodes.length; i += fields.length) {
    const t = types[nodes[i + type]];
    if ((t === "object" || t === "closure") && !String(strings[nodes[i + name]]).startsWith("system /")) n += 1;
  }
  return n;
}

async function measure(t, cdp) {
  await idle(t);
  await settle(t);
  for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const stored = await t.page.evaluate(() =>
    Object.keys(localStorage).reduce((n, k) => n + k.length + localStorage.getItem(k).length, 0)
  );
  return { nodes: metrics.Nodes, listeners: metrics.JSEventListeners, documents: metrics.Documents, stored, objects: await liveObjects(cdp) };
}

test("half an hour of status rounds grows neither the DOM, its listeners, the stored conversation nor the script heap", async () => {
  let audits = 0;
  const t = await openPage({
    storage: { "p710.sessions": JSON.stringify([conversation]), "p710.active": conversation.id },
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: { authenticated: true },
      cloud_auth_me: { user, entitlement: { active: false } },
      cloud_wallet: { display: { available_credits: 3, total_credits: 3 } },
      project_list: [],
      first_run: null,
      agent_status: () => ({ audit_entries: ++audits, claimed_tasks: 0 }),
      cloud_project_status: (a) => ok({ project: { project_id: a.projectId, name: "记账本", status: "building" }, job }),
      cloud_real_build_status: ok({ state: "not_started" }),
      cloud_agent_status: ok({ run: { status: "RUNNING" }, job: { state: "RUNNING" }, open_questions: [], materials: [] }),
      cloud_agent_events: (a) => ok({ events: [{ seq: a.afterSeq + 1, type: "tool_call.finished", message: `第 ${a.afterSeq + 1} 步完成` }] }),
    },
  });
  await freeze(t);
  const cdp = await t.context.newCDPSession(t.page);
  await cdp.send("Performance.enable");
  const polls = () => t.backend.calls.filter((c) => c.cmd === "cloud_project_status").length;
  // Each tick of the page's own timer starts a round; the next tick waits
  // for it to end (a tick during a round would be skipped).
  const rounds = async (n) => {
    const want = polls() + n;
    for (let i = 0; i < n; i++) {
      await t.page.clock.runFor(3000);
      await t.probe("statusRound || statusAgain || 0");
    }
    await waitFor(() => polls() === want, `${n} status rounds`);
  };

  // From 150 rounds on the kept events' numbers have three digits, so the
  // stored conversation keeps its length.
  await rounds(150);
  const warm = await measure(t, cdp);
  await rounds(600);
  const end = await measure(t, cdp);
  assert.equal(await t.probe("sess.agentEventSeq"), polls(), "every round read its new event");
  assert.equal(await t.probe("sess.agentEvents.length"), 20);

  const { objects: before, ...pageBefore } = warm;
  const { objects: now, ...pageNow } = end;
  assert.deepEqual(pageNow, pageBefore, "DOM nodes, listeners, documents and stored characters");
  // One object kept per round would be 600 more.
  assert.ok(now - before < 60, `live script objects ${before} -> ${now}`);
  await t.close();
});
