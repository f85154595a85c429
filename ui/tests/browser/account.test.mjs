// The sign-in gate and the account in the real page: the gate holds start-up,
// a sign-in reloads into the account's own conversations, the balance and
// plan show, sign-out and the password form.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser, screenshot } from "../lib/browser.mjs";

after(closeBrowser);

const rec = (id, extra = {}) => ({ id, title: id, product: id, stage: "需求", updatedAt: 1, chatLog: [], messages: [], ...extra });
// The program's commands the page asked for, without the window's own and
// without the check that a save reached the disk: that one follows any save
// 1.5 s later, whatever the test is doing by then.
const cmds = (t) =>
  t.backend.calls.map((c) => c.cmd).filter((c) => !c.startsWith("shell:") && c !== "page_store_check");

// A cloud account service with a sign-in state of its own.
function accountService({ userId = "u_2026-abc.def@XYZ_0123456789", email = "ada@example.com" } = {}) {
  const svc = {
    authed: false,
    me: { user: { user_id: userId, email, created_at: 1765699200 }, entitlement: { active: false } },
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: () => ({ authenticated: svc.authed }),
      cloud_auth_login: ({ email: e, password }) => {
        if (password !== "secret-pass") throw "Error: 邮箱或密码不对";
        svc.authed = true;
        svc.loginEmail = e;
        return { user: svc.me.user, session: {} };
      },
      cloud_auth_logout: () => {
        svc.authed = false;
        return { ok: true };
      },
      cloud_auth_me: () => svc.me,
      cloud_wallet: { display: { available_credits: 12.5, total_credits: 30 } },
      cloud_list_skus: { skus: [] },
      cloud_pricing: { pricing: {} },
      cloud_list_orders: { orders: [] },
      project_list: ["p-1"],
      first_run: null,
    },
  };
  return svc;
}

async function signIn(t, email, password) {
  await t.page.fill("#authEmail", email);
  await t.page.fill("#authPassword", password);
  await Promise.all([t.page.waitForEvent("load"), t.page.click("#authSubmit")]);
  await t.settled();
}

test("the gate holds start-up; sign-in reloads into the account's conversations", async () => {
  const svc = accountService();
  const t = await openPage({
    storage: { "p710.sessions": JSON.stringify([rec("old")]), "p710.active": "old" },
    handlers: svc.handlers,
  });
  assert.equal(await t.page.isVisible("#authGate"), true);
  assert.equal(await t.page.evaluate(() => document.activeElement.id), "authEmail");
  assert.deepEqual(cmds(t), ["cloud_c1_ui_enabled", "cloud_auth_status"], "nothing is read before sign-in");
  assert.equal(await t.probe("sess"), null);
  for (const theme of ["dark", "light"]) {
    if (theme === "light") await t.probe("toggleTheme()");
    await screenshot(t.page, `gate-${theme}`);
  }
  await t.probe("toggleTheme()");

  // A refused sign-in: the reason without "Error: ", the button back.
  await t.page.fill("#authEmail", "ada@example.com");
  await t.page.fill("#authPassword", "wrong-pass");
  await t.page.click("#authSubmit");
  await t.page.waitForFunction(() => document.getElementById("authError").textContent !== "");
  assert.equal(await t.page.textContent("#authError"), "邮箱或密码不对");
  assert.equal(await t.page.textContent("#authSubmit"), "登录");
  assert.equal(await t.page.isEnabled("#authSubmit"), true);

  // Registration mode and back.
  await t.page.click("#authSwitch");
  assert.equal(await t.page.textContent("#authTitle"), "注册");
  assert.equal(await t.page.textContent("#authSubmit"), "注册并继续");
  assert.equal(await t.page.getAttribute("#authPassword", "autocomplete"), "new-password");
  await t.page.click("#authSwitch");
  assert.equal(await t.page.textContent("#authSwitch"), "没有账号？注册");

  await signIn(t, "  ada@example.com ", "secret-pass");
  assert.equal(svc.loginEmail, "ada@example.com", "the address is sent trimmed");
  assert.equal(await t.page.isVisible("#authGate"), false);
  const scope = "u_2026-abcdefXYZ_0123456789".slice(-16);
  assert.equal(await t.storage("p710.scope"), scope);
  assert.equal(await t.probe("LS_SESSIONS"), "p710.sessions." + scope);
  assert.equal(await t.probe("sess.id"), "old", "the first account keeps the earlier conversations");
  const afterReload = cmds(t).slice(cmds(t).lastIndexOf("cloud_auth_status") - 1);
  assert.deepEqual(afterReload.slice(0, 6), ["cloud_c1_ui_enabled", "cloud_auth_status", "cloud_c1_ui_enabled", "cloud_auth_me", "cloud_wallet", "project_list"]);
  assert.ok(afterReload.includes("first_run"));
  assert.deepEqual(await t.probe("backendProjects"), ["p-1"]);

  // The strip and the account card.
  assert.equal(await t.page.textContent("#accountState b"), "未开通");
  assert.equal(await t.page.getAttribute("#accountState", "title"), "ada@example.com · 未开通会员");
  await t.probe("openSettings()");
  await t.page.waitForFunction(() => document.getElementById("settingsBalance").textContent !== "—");
  assert.equal(await t.page.textContent("#settingsBalance"), "12.50 积分");
  assert.equal(await t.page.getAttribute("#settingsBalance", "title"), "累计到账 30.00 积分 · 1 积分 = 1 元");
  assert.equal(await t.page.textContent("#settingsAccount"), "ada@example.com");
  assert.equal(await t.page.textContent("#settingsAvatar"), "A");
  assert.equal(await t.page.textContent("#settingsAccountMeta"), "个人账号 · 未开通会员");
  assert.equal(await t.page.textContent("#settingsCreatedAt"), "2025/12/14");

  // The display's one-second timer writes only what changed: three ticks
  // with the same account touch nothing (each write would repaint).
  await t.probe(`(window.__writes = 0, ["accountState", "accountCard", "membershipCard"].forEach((id) => new MutationObserver((m) => (window.__writes += m.length))
    .observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true })), 0)`);
  await t.page.clock.runFor(3000);
  await t.settled();
  assert.equal(await t.probe("window.__writes"), 0);

  // A membership that starts elsewhere shows within a second.
  await t.probe(`window.__account = { user: { user_id: "x", email: "" }, entitlement: { active: true } }, 0`);
  await t.page.clock.runFor(1000);
  assert.equal(await t.page.textContent("#settingsPlan"), "会员");
  assert.equal(await t.page.textContent("#settingsAccount"), "未登录");
  assert.equal(await t.page.textContent("#settingsAvatar"), "岚");

  // Sign-out shows the gate again; a second account starts with its own list.
  await Promise.all([t.page.waitForEvent("load"), t.page.click("#logoutBtn")]);
  await t.settled();
  assert.equal(await t.page.isVisible("#authGate"), true);
  svc.me = { user: { user_id: "!!!", email: "bo@example.com" }, entitlement: { active: true } };
  await signIn(t, "bo@example.com", "secret-pass");
  assert.equal(await t.probe("LS_SESSIONS"), "p710.sessions.account");
  assert.notEqual(await t.probe("sess.id"), "old");
  assert.equal((await t.probe("loadSessions()")).length, 1, "only the new conversation");
  assert.equal(await t.page.textContent("#accountState b"), "会员");
  await t.close();
});

test("an unreachable account service keeps the gate up with its notice", async () => {
  const t = await openPage({
    handlers: {
      cloud_c1_ui_enabled: true,
      cloud_auth_status: () => {
        throw "connect failed";
      },
    },
  });
  assert.equal(await t.page.isVisible("#authGate"), true);
  assert.equal(await t.page.textContent("#authError"), "账号服务暂时不可用，请稍后再试。");
  assert.deepEqual(cmds(t), ["cloud_c1_ui_enabled", "cloud_auth_status"]);
  await t.close();
});

test("the password form refuses locally first, then shows the service's answer", async () => {
  const changes = [];
  let refuse = false;
  const svc = accountService();
  svc.authed = true;
  svc.handlers.cloud_auth_change_password = (args) => {
    changes.push(args);
    if (refuse) throw "Error: 当前密码不对";
    return { ok: true };
  };
  const t = await openPage({ handlers: svc.handlers });
  await t.probe("openSettings()");
  const submit = async (current, next, confirm) => {
    await t.page.fill("#currentPassword", current);
    await t.page.fill("#newPassword", next);
    await t.page.fill("#confirmPassword", confirm);
    await t.page.click("#passwordSubmit");
  };
  const local = [
    ["", "new-pass-1", "new-pass-1", "请输入当前密码。"],
    ["old-pass", "1234567", "1234567", "新密码至少 8 位。"],
    ["old-pass", "new-pass-1", "new-pass-2", "两次输入的新密码不一致。"],
  ];
  for (const [c, n, k, why] of local) {
    await submit(c, n, k);
    assert.equal(await t.page.textContent("#passwordError"), why, why);
  }
  assert.equal(changes.length, 0, "no call for a local refusal");

  await submit("old-pass", "new-pass-1", "new-pass-1");
  await t.page.waitForFunction(() => document.getElementById("currentPassword").value === "");
  assert.deepEqual(changes, [{ currentPassword: "old-pass", newPassword: "new-pass-1" }]);
  assert.equal(await t.page.textContent("#toast"), "密码已更新，其他设备已退出");
  assert.equal(await t.page.textContent("#passwordError"), "");

  refuse = true;
  await submit("bad-pass", "new-pass-1", "new-pass-1");
  await t.page.waitForFunction(() => document.getElementById("passwordError").textContent !== "");
  assert.equal(await t.page.textContent("#passwordError"), "当前密码不对");
  assert.equal(await t.page.textContent("#passwordSubmit"), "保存新密码");
  assert.equal(await t.page.isEnabled("#passwordSubmit"), true);
  await t.close();
});

test("without account features start-up asks for no account", async () => {
  const t = await openPage({ handlers: { cloud_c1_ui_enabled: false, project_list: [], first_run: null } });
  assert.equal(await t.page.isVisible("#authGate"), false);
  assert.deepEqual(cmds(t), ["cloud_c1_ui_enabled", "cloud_c1_ui_enabled", "project_list", "first_run"]);
  assert.equal(await t.page.textContent("#accountState b"), "本机");
  assert.equal(await t.probe("LS_SESSIONS"), "p710.sessions");
  await t.close();
});
