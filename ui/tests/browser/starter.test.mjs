// The welcome card's starter tips say where the road leads: to an
// installable App with a real cloud, to a demonstration file with the
// stand-in of scripts/run. A card stored with a conversation is drawn from
// the page's own words every time, so one made against the other cloud
// says what this one does.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";

after(closeBrowser);

const tips = (t) => t.page.$$eval("#messages .welcome-tip span", (els) => els.map((e) => e.textContent));
const FIRST = { false: "从需求到可安装的 App", true: "从需求到演示文件" };

test("the first starter tip names what the road ends with, for the cloud the program talks to", async () => {
  for (const standin of [false, true]) {
    // A new conversation, then one stored with the other cloud's card.
    const t = await openPage({ standin });
    assert.deepEqual(await tips(t), [FIRST[standin], "看看方案和页面设计", "不急着开工，先把产品想清楚"], "new, stand-in: " + standin);
    const other = `<div class="welcome-card"><div class="welcome-tips"><button type="button" class="welcome-tip"><b>做一个喝水记录</b><span>${FIRST[!standin]}</span></button></div></div>`;
    const stored = { id: "w", title: "新对话", stage: "需求", updatedAt: 1, chatLog: [], messages: [{ role: "assistant", welcome: true, html: other }] };
    await t.probe(`sess = ${JSON.stringify(stored)}, renderAll(), 0`);
    assert.equal((await tips(t))[0], FIRST[standin], "stored, stand-in: " + standin);
    assert.ok(!(await t.page.textContent("#messages")).includes(FIRST[!standin]));
    if (standin) await screenshot(t.page, "starter-standin-dark");
    await t.close();
  }
});
