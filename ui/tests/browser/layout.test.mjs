// The three-column layout at the standard size and at the four breakpoints,
// the two drag handles with their limits and stored widths, and the
// collapsible right column.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, drag, screenshot, transitionsDone } from "../lib/browser.mjs";
import { freeze } from "../lib/stand_ins.mjs";

after(closeBrowser);

const px = (n) => Math.round(n);

test("1440 x 900: three columns fill the window, only the columns scroll", async () => {
  const t = await openPage();
  const left = await t.rect("#leftCol");
  const center = await t.rect("#center");
  const right = await t.rect("#rightCol");
  assert.equal(px(left.width), 280);
  assert.equal(px(right.width), 410);
  assert.equal(px(right.x + right.width), 1440);
  assert.ok(center.x >= left.x + left.width && center.x + center.width <= right.x, "centre between the columns");
  assert.ok(center.width >= 340);
  for (const r of [left, center, right]) assert.equal(px(r.height), 900);
  const overflow = await t.page.evaluate(() => [document.body.scrollHeight, document.body.scrollWidth]);
  assert.deepEqual(overflow, [900, 1440], "the body never scrolls");
  assert.equal((await t.rect("#resizerL")).width, 5);
  assert.equal((await t.rect("#resizerR")).width, 5);
  assert.equal((await t.rect("#rpRail")).visible, false);
  // A new conversation with its welcome card, stored as the active one.
  const id = await t.storage("p710.active");
  assert.match(id, /^s[0-9a-z]+$/);
  assert.equal(JSON.parse(await t.storage("p710.sessions"))[0].id, id);
  assert.ok(await t.page.isVisible("#messages .welcome-card"));
  assert.equal(await t.page.title(), "KESTRO — 对话式工作台");
  const ids = await t.page.evaluate(() =>
    ["authGate", "app", "toast", "settingsOverlay", "settingsBox", "leftCol", "resizerL", "center", "resizerR", "rightCol",
      "newBtn", "leftBody", "leftFoot", "accountState", "chatHead", "messages", "composer", "composerBox", "attachBtn",
      "userInput", "sendBtn", "fileInput", "rightSub", "collapseBtn", "rpPills", "rpRail", "expandBtn", "rightBody"]
      .filter((id) => !document.getElementById(id))
  );
  assert.deepEqual(ids, [], "every element other parts fill exists");
  assert.equal(await t.page.isVisible("#authGate"), false);
  assert.equal(await t.page.isVisible("#settingsOverlay"), false);
  await t.close();
});

test("breakpoints", async () => {
  const margins = (t) =>
    t.page.$eval("#messages", (el) => {
      const cs = getComputedStyle(el);
      return [parseFloat(cs.paddingLeft), parseFloat(cs.paddingRight)];
    });
  const tipColumns = (t) =>
    t.page.$eval(".welcome-tips", (el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);

  // Wide: the message list's content is at most 900 px and centred.
  let t = await openPage({ width: 1920, height: 1080 });
  let [l, r] = await margins(t);
  const list = await t.rect("#messages");
  assert.equal(px(list.width - l - r), 900);
  assert.equal(px(l), px(r));
  assert.equal(await tipColumns(t), 3);
  await t.close();

  t = await openPage({ width: 1400, height: 900 });
  assert.deepEqual((await margins(t)).map(px), [24, 24]);
  assert.equal(await tipColumns(t), 3);
  await t.close();

  t = await openPage({ width: 1100, height: 800 });
  assert.deepEqual((await margins(t)).map(px), [18, 18]);
  assert.equal(await tipColumns(t), 1, "the suggestions stack");
  const head = await t.page.$eval("#chatHead", (el) => parseFloat(getComputedStyle(el).paddingLeft));
  assert.equal(head, 18);
  assert.equal(await t.probe("rightCollapsed"), false, "wider than 1080 px: starts expanded");
  await t.close();

  t = await openPage({ width: 880, height: 800 });
  await t.probe("appendMsg('user', '一句话')");
  const maxW = await t.page.$eval(".msg.user", (el) => getComputedStyle(el).maxWidth);
  assert.equal(maxW, "94%");
  assert.equal(await t.probe("rightCollapsed"), true, "narrow windows start with the right column collapsed");
  await t.close();

  t = await openPage({ width: 690, height: 800, storage: { p710_lw: "400" } });
  assert.equal((await t.rect("#rightCol")).visible, false);
  assert.equal((await t.rect("#resizerR")).visible, false);
  assert.equal(px((await t.rect("#leftCol")).width), 180, "fixed whatever is stored");
  assert.equal((await t.rect(".head-eyebrow")).visible, false);
  assert.deepEqual((await margins(t)).map(px), [10, 10]);
  const overflow = await t.page.evaluate(() => document.body.scrollWidth);
  assert.equal(overflow, 690);
  await screenshot(t.page, "workbench-dark-690x800");
  await t.close();
});

test("1200 x 800, the window's first size: the six stages fit the header, the composer's hint and the suggestions read whole", async () => {
  const t = await openPage({ width: 1200, height: 800 });
  const [scroll, client, steps] = await t.page.$eval(".stage-track", (el) => [el.scrollWidth, el.clientWidth, el.querySelectorAll(".track-step").length]);
  assert.equal(steps, 6);
  assert.ok(scroll <= client, `the stage track scrolls: ${scroll} > ${client}`);

  // The composer's hint is read whole: the empty field is as tall as the
  // hint needs where the column makes it wrap.
  const hint = await t.page.$eval("#userInput", (b) => {
    const has = b.clientHeight;
    b.value = b.placeholder;
    const need = b.scrollHeight;
    b.value = "";
    return { has, need };
  });
  assert.ok(hint.need <= hint.has, `the hint needs ${hint.need} px, the field has ${hint.has}`);

  // No text of the welcome suggestions wraps to a line of one character.
  const lonely = await t.page.$$eval(".welcome-tip b, .welcome-tip span", (els) =>
    els.flatMap((e) => {
      const node = e.firstChild;
      const lines = new Map();
      for (let i = 0; i < node.length; i++) {
        const r = document.createRange();
        r.setStart(node, i);
        r.setEnd(node, i + 1);
        const top = Math.round(r.getBoundingClientRect().top);
        lines.set(top, (lines.get(top) || "") + node.data[i]);
      }
      return lines.size > 1 ? [...lines.values()].filter((l) => l.trim().length === 1) : [];
    })
  );
  assert.deepEqual(lonely, []);
  await t.close();
});

test("stored widths are restored; bad ones give the defaults", async () => {
  let t = await openPage({ storage: { p710_lw: "350", p710_rw: "0" } });
  assert.equal(px((await t.rect("#leftCol")).width), 350);
  assert.equal(px((await t.rect("#rightCol")).width), 410);
  await t.close();
  t = await openPage({ storage: { p710_lw: "abc", p710_rw: "500" } });
  assert.equal(px((await t.rect("#leftCol")).width), 280);
  assert.equal(px((await t.rect("#rightCol")).width), 500);
  await t.close();
});

test("the drag handles stop at their limits and store whole pixels", async () => {
  const t = await openPage();
  await drag(t.page, "#resizerL", -500);
  assert.equal(px((await t.rect("#leftCol")).width), 200);
  assert.equal(await t.storage("p710_lw"), "200");
  await drag(t.page, "#resizerL", 600);
  assert.equal(px((await t.rect("#leftCol")).width), 420);
  assert.equal(await t.storage("p710_lw"), "420");
  await drag(t.page, "#resizerL", -37);
  assert.equal(await t.storage("p710_lw"), "383");

  // The right handle widens its column when dragged to the left.
  await drag(t.page, "#resizerR", 400);
  assert.equal(px((await t.rect("#rightCol")).width), 260);
  assert.equal(await t.storage("p710_rw"), "260");
  await drag(t.page, "#resizerR", -600);
  assert.equal(px((await t.rect("#rightCol")).width), 680);
  assert.equal(await t.storage("p710_rw"), "680");

  // While dragging, the bar and the body are marked; afterwards not.
  const marks = () =>
    t.page.evaluate(() => [document.body.classList.contains("resizing"), document.getElementById("resizerL").classList.contains("active")]);
  const bar = await t.rect("#resizerL");
  await t.page.mouse.move(bar.x + 2, 400);
  await t.page.mouse.down();
  await t.page.mouse.move(bar.x + 12, 400);
  assert.deepEqual(await marks(), [true, true]);
  await t.page.mouse.up();
  assert.deepEqual(await marks(), [false, false]);
  assert.equal(await t.storage("p710_lw"), "393");

  await t.page.dblclick("#resizerR");
  assert.equal(px((await t.rect("#rightCol")).width), 410);
  assert.equal(await t.storage("p710_rw"), "410");
  await t.page.dblclick("#resizerL");
  assert.equal(await t.storage("p710_lw"), "280");
  await t.close();
});

test("collapse and expand the right column", async () => {
  const t = await openPage({ storage: { p710_rw: "520" } });
  await t.page.click("#collapseBtn");
  assert.equal(await t.probe("rightCollapsed"), true);
  assert.equal(px((await t.rect("#rightCol")).width), 46);
  assert.equal((await t.rect("#rpRail")).visible, true);
  assert.equal((await t.rect(".rp-head")).visible, false);
  assert.equal((await t.rect("#rightBody")).visible, false);
  assert.equal((await t.rect("#resizerR")).visible, false);
  assert.ok(await t.page.isVisible("#expandBtn"));
  await screenshot(t.page, "workbench-dark-collapsed-1440x900");

  await t.page.click("#expandBtn");
  assert.equal(await t.probe("rightCollapsed"), false);
  assert.equal(px((await t.rect("#rightCol")).width), 520, "the stored width comes back");
  assert.equal((await t.rect("#rpRail")).visible, false);

  await t.page.evaluate(() => localStorage.removeItem("p710_rw"));
  await t.probe("setCollapsed(true)");
  await t.probe("setCollapsed(false)");
  assert.equal(px((await t.rect("#rightCol")).width), 410);
  await t.close();
});

test("a window at most 1080 px wide starts collapsed, a wider one expanded", async () => {
  for (const [width, collapsed] of [[1080, true], [1000, true], [1081, false], [1200, false]]) {
    const t = await openPage({ width, height: 800 });
    assert.equal(await t.probe("rightCollapsed"), collapsed, String(width));
    await t.close();
  }
});

test("the notice shows for 2200 ms after the latest call", async () => {
  const t = await openPage();
  // Only the fake clock moves the notice's timer, however slow the machine.
  await freeze(t);
  await t.probe("toast('已新建一个项目对话')");
  assert.ok(await t.page.$eval("#toast", (el) => el.classList.contains("show")));
  await t.page.clock.runFor(2000);
  await t.probe("toast('<b>第二条</b>')");
  await t.page.clock.runFor(2000);
  assert.equal(await t.page.textContent("#toast"), "<b>第二条</b>", "shown as text");
  assert.ok(await t.page.$eval("#toast", (el) => el.classList.contains("show")));
  await t.page.clock.runFor(250);
  assert.ok(!(await t.page.$eval("#toast", (el) => el.classList.contains("show"))));

  // At 900 px a long notice is read whole, over the middle column and above
  // the composer: never over the send button.
  await t.page.setViewportSize({ width: 900, height: 800 });
  await t.probe(`toast("支付结果未确认，可稍后在设置里刷新；" + "如果已经付款，到账可能要几分钟，".repeat(3))`);
  await transitionsDone(t.page);
  const geo = await t.page.evaluate(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    const toast = document.getElementById("toast");
    return { toast: r("toast"), composer: r("composer"), center: r("center"), cut: toast.scrollWidth > toast.clientWidth };
  });
  assert.ok(geo.toast.bottom <= geo.composer.top, `${geo.toast.bottom} <= ${geo.composer.top}`);
  assert.ok(geo.toast.left >= geo.center.left && geo.toast.right <= geo.center.right, "over the middle column");
  assert.ok(geo.toast.height > 40 && !geo.cut, "wrapped, not cut");
  await t.close();
});

test("a reply reaches the chat as text, never as markup", async () => {
  const t = await openPage();
  await t.probe(`appendMsg("assistant", mdToHtml('<img src=x onerror="window.__pwned=1"> **粗** <script>window.__pwned=2</script>'))`);
  await t.page.clock.runFor(100);
  const r = await t.page.evaluate(() => ({
    pwned: window.__pwned,
    imgs: document.querySelectorAll("#messages img, #messages script").length,
    text: document.querySelector("#messages .msg:last-child .bubble").textContent,
    strong: document.querySelector("#messages .msg:last-child strong").textContent,
  }));
  assert.deepEqual(r, {
    pwned: undefined,
    imgs: 0,
    text: '<img src=x onerror="window.__pwned=1"> 粗 <script>window.__pwned=2</script>',
    strong: "粗",
  });
  await t.close();
});
