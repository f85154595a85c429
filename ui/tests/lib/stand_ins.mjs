// What the page scenarios share: a frozen clock, waiting for a settled page
// (never sleeping), and the reply record of a cloud call.

// Playwright's installed clock keeps running in real time; stopping it makes
// every timer of the page move only with clock.runFor.
// It stops a second ahead of the page's time; on a loaded machine more than
// that can pass before the pause lands ("Cannot fast-forward to the past"),
// and then it stops a second ahead of the time read again.
export async function freeze(t) {
  for (let tries = 1; ; tries++) {
    const now = await t.page.evaluate(() => Date.now());
    try {
      await t.page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (tries >= 5 || !String(e && e.message).includes("fast-forward to the past")) throw e;
    }
  }
}

// Waits (in real time, the page's clock stays put) until an expression of
// the page's scope is truthy; answers travel asynchronously through the
// stand-in channel, so a settled page is awaited, never slept for.
export async function until(t, expr, what = expr, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await t.probe(expr);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for: " + what);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// The same for a condition on the test's side (the fake backend's calls).
export async function waitFor(fn, what = "condition", ms = 10000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out waiting for: " + what);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Lets pending answers arrive: a few real-time turns with the clock still.
export async function settle(t) {
  for (let i = 0; i < 5; i++) {
    await t.probe("0");
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const ok = (body = {}) => ({ ok: true, status: 200, body });

// No status round in flight. A timer tick that finds one is skipped (rounds
// never stack), and a round ends in a redraw, so scenarios wait for this
// before advancing the clock or placing elements to click.
export const idle = (t) => until(t, "!statusRound && !statusAgain", "no status round in flight");
