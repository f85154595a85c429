// The sign-in gate when the keyring's unlock was dismissed: it says why the
// kept sign-in is not read and offers to ask for the unlock again, by
// keyboard first; a refusal is shown and can be tried again, an unlock
// starts the page afresh.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";
import { axeFindings } from "../lib/axe.mjs";
import { waitFor } from "../lib/stand_ins.mjs";

after(closeBrowser);

// The program's commands the page asked for, without the window's own and
// without the check that a save reached the disk: that one follows any save
// 1.5 s later, whatever the test is doing by then.
const cmds = (t) =>
  t.backend.calls.map((c) => c.cmd).filter((c) => !c.startsWith("shell:") && c !== "page_store_check");
const focused = (t) => t.page.evaluate(() => document.activeElement && document.activeElement.id);

test("a keyring left locked: the gate asks for its unlock again until it is given", async () => {
  // Each ask is answered when the test says, as the user answers the
  // system's unlock window.
  const asks = [];
  const t = await openPage({
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: { authenticated: false, keyring_locked: true },
      keyring_unlock: () => new Promise((resolve, reject) => asks.push({ resolve, reject })),
    },
  });
  assert.equal(await t.page.isVisible("#authGate"), true);
  assert.equal(await t.page.isVisible("#authKeyringUnlock"), true);
  assert.equal(await t.page.textContent("#authKeyringUnlock"), "解锁密钥环");
  assert.equal(await focused(t), "authKeyringUnlock", "the unlock comes first");
  assert.equal(await t.page.getAttribute("#authGate", "aria-describedby"), "authKeyringText");
  assert.match(await t.page.textContent("#authKeyringText"), /^密钥环还锁着/);
  assert.deepEqual(cmds(t), ["cloud_c1_ui_enabled", "cloud_auth_status"], "nothing is asked before the user does");
  assert.deepEqual(await axeFindings(t.page), []);
  await screenshot(t.page, "gate-keyring-locked-dark");
  await t.probe("toggleTheme()");
  assert.deepEqual(await axeFindings(t.page, { only: ["color-contrast"] }), []);
  await screenshot(t.page, "gate-keyring-locked-light");
  await t.probe("toggleTheme()");
  await t.page.focus("#authKeyringUnlock");

  // The unlock window dismissed again: the cause, and the button back.
  await t.page.keyboard.press("Enter");
  await waitFor(() => asks.length === 1, "the first ask");
  assert.equal(await t.page.isDisabled("#authKeyringUnlock"), true);
  assert.equal(await t.page.textContent("#authKeyringUnlock"), "等你解锁…");
  assert.equal(await t.page.textContent("#authKeyringStatus"), "请在系统弹出的解锁窗口中输入密钥环的密码。");
  assert.equal(await t.page.getAttribute("#authKeyringStatus", "role"), "status");
  asks[0].reject("密钥环没有解锁：系统的解锁窗口被取消了。");
  await t.page.waitForFunction(() => !document.getElementById("authKeyringUnlock").disabled);
  assert.equal(await t.page.textContent("#authKeyringStatus"), "密钥环没有解锁：系统的解锁窗口被取消了。可以再试一次。");
  assert.equal(await t.page.textContent("#authKeyringUnlock"), "解锁密钥环");
  assert.equal(await focused(t), "authKeyringUnlock", "the focus is where it was");

  // Signing in anew stays one Tab away.
  await t.page.keyboard.press("Tab");
  assert.equal(await focused(t), "authEmail");
  await t.page.keyboard.press("Shift+Tab");

  // Unlocked: the page starts afresh, and finds the kept sign-in.
  t.backend.handlers.cloud_auth_status = { authenticated: true };
  t.backend.handlers.cloud_auth_me = { user: { user_id: "u1", email: "ada@example.com" }, entitlement: { active: false } };
  t.backend.handlers.project_list = [];
  t.backend.handlers.first_run = null;
  await t.page.keyboard.press("Enter");
  await waitFor(() => asks.length === 2, "the second ask");
  await Promise.all([t.page.waitForEvent("load"), asks[1].resolve({ unlocked: true })]);
  await t.settled();
  assert.equal(await t.page.isVisible("#authGate"), false);
  assert.equal(await t.page.$("#authKeyring"), null);
  assert.equal(cmds(t).filter((c) => c === "keyring_unlock").length, 2);
  await t.close();
});

test("without a keyring left locked the gate offers no unlock", async () => {
  for (const status of [{ authenticated: false }, { authenticated: false, keyring_locked: false }]) {
    const t = await openPage({ handlers: { cloud_c1_ui_enabled: true, cloud_auth_status: status } });
    assert.equal(await t.page.isVisible("#authGate"), true);
    assert.equal(await t.page.$("#authKeyring"), null, JSON.stringify(status));
    assert.equal(await t.page.getAttribute("#authGate", "aria-describedby"), null);
    assert.equal(await focused(t), "authEmail");
    await t.close();
  }
});
