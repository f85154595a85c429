// A turn made while the disk under the web view's storage is full. The
// engine takes the page's setItem and drops the write on its way to the
// disk, without a word; the page learns what the disk holds only from the
// program (page_store_check). Here the disk is a stand-in inside the
// browser: every write of the conversations also lands in "__disk:<key>"
// unless the disk is full ("__full"), and, as in WebKit, the engine writes
// nothing for a text it already holds. The program's check answers from
// that disk, by the digest both sides compute.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot, ORIGIN } from "../lib/browser.mjs";
import { axeFindings } from "../lib/axe.mjs";
import { freeze, until, settle } from "../lib/stand_ins.mjs";

after(closeBrowser);

const FAILED = "本机存储空间不足或不可用，最近的对话改动暂时没有保存。";
const SAVED = "最近的对话改动已经保存。";
const TURN = "做个记账本";
const REPLY = "好，先说说记账本要记哪些东西？";

const ENGINE = `(() => {
  const set = Storage.prototype.setItem, get = Storage.prototype.getItem;
  Storage.prototype.setItem = function (k, v) {
    const same = get.call(this, k) === String(v);
    set.call(this, k, v);
    if (this === window.localStorage && k.startsWith("p710.sessions") && !same && get.call(this, "__full") !== "1")
      set.call(this, "__disk:" + k, String(v));
  };
})();`;

const digest = (t) => {
  let h = 0x811c9dc5;
  for (let i = 0; i < t.length; i++) h = Math.imul(h ^ t.charCodeAt(i), 0x01000193);
  return t.length + ":" + (h >>> 0).toString(16).padStart(8, "0");
};

// The page over the stand-in disk, with one conversation made before the
// disk filled up.
async function open() {
  const box = {};
  const t = await openPage({
    handlers: {
      project_list: [],
      chat_send: { ok: true, status: 200, body: { reply: REPLY } },
      page_store_check: async ({ key, digest: want }) => {
        const held = await box.t.page.evaluate((k) => localStorage.getItem("__disk:" + k), key);
        return { stored: held !== null && digest(held) === want };
      },
    },
  });
  box.t = t;
  await t.context.addInitScript({ content: ENGINE });
  // Start-up makes and stores a conversation afresh, over the stand-in disk.
  await t.page.evaluate(() => localStorage.clear());
  await t.page.reload();
  await t.settled();
  await freeze(t);
  await until(t, "lsGet(LS_SESSIONS) !== null", "the first conversation stored");
  await t.page.clock.runFor(1500);
  await settle(t);
  assert.notEqual(await disk(t), null, "the first conversation reached the disk");
  await t.page.evaluate(() => localStorage.setItem("__full", "1"));
  return t;
}

const disk = (t) => t.page.evaluate(() => localStorage.getItem("__disk:p710.sessions"));
const diskHolds = async (t, text) => JSON.stringify(JSON.parse((await disk(t)) || "[]")).includes(text);
const note = (t) => t.page.textContent("#saveNote");
const checks = (t) => t.backend.calls.filter((c) => c.cmd === "page_store_check").length;

// Types a turn as a person does and waits for its reply.
async function turn(t) {
  await t.page.fill("#userInput", TURN);
  await t.page.press("#userInput", "Enter");
  await until(t, `document.getElementById("messages").textContent.includes(${JSON.stringify(REPLY)})`, "the reply");
}

// Lets the page's checks of its latest save run, and their answers arrive.
async function runFor(t, ms) {
  await t.page.clock.runFor(ms);
  await settle(t);
}

test("a turn the disk refused: the notice stays while it is unsaved, and it is stored once there is room", async () => {
  const t = await open();
  await turn(t);
  await runFor(t, 1500);
  assert.equal(await note(t), "", "one miss may be an engine a little late");
  await runFor(t, 1500);
  assert.equal(await note(t), FAILED);
  assert.equal((await t.rect("#saveNote")).visible, true);
  assert.equal(await t.page.getAttribute("#saveNote", "role"), "status", "said by the screen reader as it comes");
  assert.equal(await diskHolds(t, TURN), false);
  assert.equal(await t.probe("sess.messages.length"), 3, "the conversation goes on in memory");
  await screenshot(t.page, "unsaved-notice-dark");
  await t.probe("toggleTheme()");
  await screenshot(t.page, "unsaved-notice-light");
  await t.page.clock.resume(); // axe waits on the page's timers
  assert.deepEqual(await axeFindings(t.page), []);
  await freeze(t);

  // Still full: written again, refused again.
  const before = checks(t);
  await runFor(t, 5000);
  await runFor(t, 1500);
  assert.ok(checks(t) > before, "written again and checked");
  assert.equal(await note(t), FAILED);

  await t.page.evaluate(() => localStorage.removeItem("__full"));
  await runFor(t, 5000);
  await runFor(t, 1500);
  assert.equal(await note(t), "");
  assert.equal(await t.page.textContent("#toast"), SAVED);
  assert.equal(await diskHolds(t, TURN), true, "the turn is on the disk");
  assert.equal(await diskHolds(t, REPLY), true, "and its reply");
  const n = checks(t);
  await runFor(t, 30000);
  assert.equal(checks(t), n, "nothing more to write or check");
  await t.close();
});

test("a page left while a change is unsaved writes it once more on its way out", async () => {
  const t = await open();
  await turn(t);
  await runFor(t, 1500);
  await runFor(t, 1500);
  assert.equal(await note(t), FAILED);
  // Room again, and the page is left before its next try (the program
  // leaves the page as its window closes).
  await t.page.evaluate(() => localStorage.removeItem("__full"));
  await t.page.goto(ORIGIN + "/index.html");
  await t.settled();
  assert.equal(await diskHolds(t, TURN), true);
  assert.equal(await t.probe("sess.messages.length"), 3, "the next start shows the turn");
  await t.close();
});
