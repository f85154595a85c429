// The page by keyboard alone: the settings dialog takes the focus, keeps Tab
// inside, closes with Escape and gives the focus back to the button that
// opened it (also when a redraw replaced that button meanwhile); the theme
// switch tells its state; the design view's picture takes the focus, opens
// the image view with Enter or Space, and Escape closes it again.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";
import { servePictures, conversation, seed, renderReply, until } from "../lib/panels.mjs";

after(closeBrowser);

// Where the focus is: the id of the element, else its action or navigation key.
const focused = (t) =>
  t.page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "body";
    return a.id ? "#" + a.id : a.dataset.action || a.dataset.nav || a.tagName;
  });
const inDialog = (t) => t.page.evaluate(() => document.getElementById("settingsBox").contains(document.activeElement));
const dialogOpen = (t) => t.page.isVisible("#settingsOverlay");

test("the settings dialog by keyboard", async () => {
  const t = await openPage({ width: 1200, height: 800 });

  // Opened from the header's button: the focus moves in; Tab and Shift+Tab
  // never leave the dialog, however often they are pressed.
  await t.page.focus('#chatHead [data-action="open-settings"]');
  await t.page.keyboard.press("Enter");
  assert.ok(await dialogOpen(t));
  assert.ok(await inDialog(t), "the focus is in the dialog");
  const stops = await t.page.$$eval("#settingsBox button, #settingsBox input, #settingsBox select", (els) => els.filter((e) => !e.disabled && e.getClientRects().length).length);
  for (const key of ["Tab", "Shift+Tab"])
    for (let i = 0; i < stops + 2; i++) {
      await t.page.keyboard.press(key);
      assert.ok(await inDialog(t), `${key} #${i} left the dialog for ${await focused(t)}`);
    }
  await t.page.focus("#settingsCloseX");
  await t.page.keyboard.press("Shift+Tab");
  assert.equal(await focused(t), "#settingsClose", "Shift+Tab on the first control goes round to the last");
  await t.page.keyboard.press("Tab");
  assert.equal(await focused(t), "#settingsCloseX");

  // The theme switch says whether it is on.
  assert.equal(await t.page.getAttribute("#themeToggle", "aria-checked"), "true");
  await t.page.focus("#themeToggle");
  await t.page.keyboard.press("Space");
  assert.equal(await t.page.getAttribute("#themeToggle", "aria-checked"), "false");
  assert.equal(await t.page.evaluate(() => document.body.classList.contains("light")), true);

  // Escape closes; the opener has the focus again even though a status
  // redraw replaced the header while the dialog was open.
  await t.probe("renderHeader()");
  await t.page.keyboard.press("Escape");
  assert.equal(await dialogOpen(t), false);
  assert.equal(await focused(t), "open-settings");

  // Opened from the side bar, closed with the dialog's own button.
  await t.page.focus('#leftFoot [data-nav="settings"]');
  await t.page.keyboard.press("Enter");
  assert.ok(await inDialog(t));
  await t.page.focus("#settingsClose");
  await t.page.keyboard.press("Enter");
  assert.equal(await dialogOpen(t), false);
  assert.equal(await focused(t), "settings");
  await t.close();
});

test("the design picture opens the image view by keyboard; Escape closes it", async () => {
  const render = { ...renderReply().body, revision_history: [] };
  const t = await openPage({ storage: seed([conversation({ stage: "设计", render, renderState: "done", selectedPage: "home" })]) });
  await servePictures(t);
  await t.probe("renderRight()");
  await until(t, "[...document.images].every((i) => i.complete)", "pictures");

  for (const key of ["Enter", "Space"]) {
    await t.page.focus(".design-img");
    await t.page.keyboard.press(key);
    assert.equal(await t.page.locator(".img-lightbox").count(), 1, key + " opens the image view");
    assert.ok(await t.page.evaluate(() => document.activeElement.classList.contains("img-lightbox")), "the view has the focus");
    await t.page.keyboard.press("Tab");
    assert.ok(await t.page.evaluate(() => document.activeElement.classList.contains("img-lightbox")), "Tab stays in the view");
    await t.page.keyboard.press("Escape");
    assert.equal(await t.page.locator(".img-lightbox").count(), 0);
    assert.ok(await t.page.evaluate(() => document.activeElement.classList.contains("design-img")), "the picture has the focus again");
  }
  await t.close();
});
