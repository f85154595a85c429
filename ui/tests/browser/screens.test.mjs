// Every main screen at the window's first size (1200 x 800) in both themes:
// a picture of each for a human look, and an axe-core run that must find
// nothing serious or critical (names, labels, contrast, roles).
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { axeFindings } from "../lib/axe.mjs";
import { PLAN, servePictures, conversation, seed, renderReply, until } from "../lib/panels.mjs";
import { idle, ok } from "../lib/stand_ins.mjs";

after(closeBrowser);

const SIZE = { width: 1200, height: 800 };

const EVENTS = [
  { step: 1, event: "tool", tool: "requirement.analyze", ok: true },
  { step: 2, event: "tool", tool: "executor.scaffold_project", ok: true },
  { step: 3, event: "tool", tool: "executor.create_file", ok: true },
];
const FILES = ["App/App.swift", "App/Views/HomeView.swift", "App/Models/Entry.swift"];
const RENDER = { ...renderReply().body, revision_history: [] };
const AGENT = {
  run: { status: "WAITING_USER" },
  job: { state: "WAITING_USER" },
  open_questions: [{ question_id: "q-1", material_key: "github.repo", what: "你的源码仓库地址是？", why: "发布源码需要一个仓库" }],
  materials: [{ material_id: "m-1", material_key: "github.repo", category: "REQUIRED_NOW", status: "NEEDS_USER_ACTION" }],
};

// A cloud that reports the given job for every project.
const cloud = (job, extra = {}) => ({
  cloud_project_status: ok({ project: {}, job }),
  cloud_real_build_status: ok({ state: "not_started" }),
  cloud_agent_status: ok(null),
  cloud_agent_events: ok({ events: [] }),
  agent_status: { audit_entries: 12, claimed_tasks: 1 },
  ...extra,
});

// A signed-in account with a store, for the settings screens.
const account = {
  cloud_c1_ui_enabled: true,
  cloud_auth_status: { authenticated: true },
  cloud_auth_me: { user: { user_id: "u1", email: "ada@example.com", created_at: 1765699200 }, entitlement: { active: false } },
  cloud_wallet: { display: { available_credits: 12.5, total_credits: 30 } },
  cloud_list_skus: {
    skus: [
      { sku_code: "vartelo_membership_88_cny_month", title: "岚序会员", kind: "membership", amount_fen: 8800 },
      { sku_code: "tok_100", title: "Token 100", kind: "token", amount_fen: 10000 },
    ],
  },
  cloud_pricing: { pricing: { tier_label: "平峰时段", discount_percent: 20 } },
  cloud_list_orders: {
    orders: [
      { order_id: "ord_f1", sku_code: "vartelo_membership_88_cny_month", amount_fen: 8800, status: "fulfilled", created_at: 1765699200 },
      { order_id: "ord_p1", sku_code: "tok_100", amount_fen: 10000, status: "pending", created_at: 1765785600 },
    ],
  },
  project_list: [],
  first_run: null,
};

// The screen on show in both themes: its picture, and what axe finds.
async function look(t, name, found) {
  for (const theme of ["dark", "light"]) {
    await t.probe(`document.body.classList.contains("light") === ${theme === "light"} || toggleTheme()`);
    await until(t, "[...document.images].every((i) => i.complete)", "pictures");
    await screenshot(t.page, `screen-${name}-${theme}-1200x800`);
    for (const f of await axeFindings(t.page)) found.push(`${name} ${theme}: ${f}`);
  }
}

test("the sign-in gate", async () => {
  const t = await openPage({ ...SIZE, handlers: { cloud_c1_ui_enabled: true, cloud_auth_status: { authenticated: false } } });
  const found = [];
  await look(t, "gate", found);
  assert.deepEqual(found, []);
  await t.close();
});

test("the workbench: empty, a plan in the conversation, the settings, membership and orders", async () => {
  const t = await openPage({
    ...SIZE,
    handlers: {
      ...account,
      chat_send: ok({ reply: "我整理了一个方案，你看看：", quick_options: ["就这样", "再加一个预算提醒"], action: "propose", requirement: PLAN }),
    },
  });
  const found = [];
  await look(t, "empty", found);

  await t.page.fill("#userInput", "帮我做一个记账 App，能记录每天支出、按分类查看。");
  await t.page.press("#userInput", "Enter");
  await t.page.waitForSelector("#messages .plan-card");
  await look(t, "plan", found);

  await t.page.click('#chatHead [data-action="open-settings"]');
  await until(t, `!document.getElementById("tokenPacksCard").hidden && !!document.querySelector("#orderHistory .order-row")`, "store and orders");
  await look(t, "settings", found);
  await t.page.$eval("#settingsBox", (b) => (b.scrollTop = b.scrollHeight));
  await look(t, "membership", found);
  assert.deepEqual(found, []);
  await t.close();
});

test("the development and the delivery panel", async () => {
  const running = { job_id: "job-1", state: "RUNNING", result: { events: EVENTS, snapshot: { files: FILES } } };
  const done = { job_id: "job-2", state: "DONE", build_id: "b-17", result: { events: EVENTS, snapshot: { files: FILES } } };
  const built = { state: "finished", ok: true, size: 5242880, bundle_id: "com.example.ledger" };
  const dev = conversation({ id: "s-dev", projectId: "p-dev", stage: "开发", jobId: "job-1", cloudJob: running, render: RENDER, renderState: "done" });
  const delivery = conversation({
    id: "s-del", projectId: "p-del", stage: "交付", jobId: "job-2", cloudJob: done, realBuild: built, render: RENDER, renderState: "done",
    appstore: { state: "testflight_uploaded", processing_state: "PROCESSING" },
  });
  const t = await openPage({
    ...SIZE,
    storage: seed([dev, delivery]),
    handlers: cloud(running, {
      cloud_project_status: (a) => ok({ project: {}, job: a.projectId === "p-dev" ? running : done }),
      cloud_agent_status: (a) => ok(a.jobId === "job-1" ? AGENT : null),
      cloud_real_build_status: (a) => ok(a.jobId === "job-2" ? built : { state: "not_started" }),
    }),
  });
  await servePictures(t);
  await idle(t);
  await t.page.waitForSelector("#rightAgentAsk textarea");
  const found = [];
  await look(t, "development", found);
  await t.probe(`loadSession("s-del")`);
  await idle(t);
  await t.page.waitForSelector("#appstorePanel");
  await look(t, "delivery", found);
  assert.deepEqual(found, []);
  await t.close();
});
