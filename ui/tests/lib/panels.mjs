// Fixtures and helpers for the panel scenarios: conversation records, cloud
// reply records shaped as the cloud client returns them ({ok, status, body}),
// picture addresses the rig answers with drawn phone screens, and a click
// helper that goes through the page's own action routing.

export const IMG = "http://kestro.test/img/";

// A drawn phone screen for a page and version, so screenshots show real
// pictures and a comparison shows two different ones.
export function phoneSvg(name) {
  const [page, ver] = name.replace(/\.svg$/, "").split("-");
  const hue = { home: 220, list: 150, detail: 30, mine: 280 }[page] ?? 0;
  const v = Number((ver || "v1").slice(1)) || 1;
  const accent = `hsl(${(hue + (v - 1) * 110) % 360} 70% 55%)`;
  const rows = [0, 1, 2, 3, 4]
    .map((i) => `<rect x="24" y="${210 + i * 86}" width="342" height="70" rx="14" fill="#fff" stroke="#e5e7eb"/>` +
      `<circle cx="62" cy="${245 + i * 86}" r="18" fill="${accent}" opacity=".8"/>` +
      `<rect x="94" y="${232 + i * 86}" width="${150 + (i % 3) * 40}" height="10" rx="5" fill="#cbd5e1"/>` +
      `<rect x="94" y="${252 + i * 86}" width="110" height="8" rx="4" fill="#e2e8f0"/>`)
    .join("");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="390" height="844" viewBox="0 0 390 844">
<rect width="390" height="844" fill="#f8fafc"/>
<rect width="390" height="180" fill="${accent}"/>
<text x="24" y="110" font-family="sans-serif" font-size="34" font-weight="700" fill="#fff">${page} v${v}</text>
<text x="24" y="150" font-family="sans-serif" font-size="18" fill="#fff" opacity=".85">design preview</text>
${rows}
<rect x="0" y="770" width="390" height="74" fill="#fff" stroke="#e5e7eb"/>
<circle cx="78" cy="806" r="12" fill="${accent}"/><circle cx="195" cy="806" r="12" fill="#cbd5e1"/><circle cx="312" cy="806" r="12" fill="#cbd5e1"/>
</svg>`;
}

// Answers picture addresses under IMG; registered after openPage so it takes
// precedence over the rig's catch-all route.
export async function servePictures(t) {
  await t.context.route(IMG + "**", (route) => {
    const name = route.request().url().slice(IMG.length);
    route.fulfill({ status: 200, contentType: "image/svg+xml", body: phoneSvg(name) });
  });
}

export const PLAN = {
  product_positioning: "记账本：记录每天支出，按分类查看",
  feature_list: ["记一笔", "分类统计", "月度预算"],
  page_structure: [
    { page_id: "home", page_name: "首页", purpose: "今日支出与快捷记账" },
    { page_id: "list", page_name: "账单列表", purpose: "按天与分类查看" },
  ],
  main_interactions: ["点击记一笔"],
  data_needs: "本地数据",
  tech_stack_suggestion: "SwiftUI",
  style_keywords: ["简约", "卡片式"],
};

export function conversation(over = {}) {
  return {
    id: "s-a",
    title: "记账本",
    product: "记账本",
    requirement: "记录每天支出",
    language: "swift",
    platform: "iOS",
    account: "",
    storage: "local",
    asked: true,
    hasPlan: true,
    stage: "设计",
    projectId: "p-1765700000000",
    files: [],
    generatedFiles: [],
    plan: PLAN,
    updatedAt: Date.parse("2026-12-14T11:58:00Z"),
    chatLog: [],
    messages: [{ role: "user", html: "帮我做一个记账 App" }],
    ...over,
  };
}

export function seed(records, active) {
  return { "p710.sessions": JSON.stringify(records), "p710.active": active || records[0].id };
}

export const ok = (body) => ({ ok: true, status: 200, body });
export const notOk = (status, body = {}) => ({ ok: false, status, body });

export function renderReply() {
  return ok({
    render_id: "r-1",
    pages: [
      { page_id: "home", page_name: "首页", image_url: IMG + "home-v1.svg", width: 390, height: 844 },
      { page_id: "list", page_name: "账单列表", image_url: IMG + "list-v1.svg", width: 390, height: 844 },
    ],
    design_tokens: {
      primary_color: "#2f6fe4",
      secondary_color: "#3ddc97",
      font_family: "PingFang SC",
      corner_radius: 12,
      component_list: ["卡片", "标签栏", "浮动按钮"],
    },
  });
}

// A promise the test resolves when it wants the "program" to answer.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

// Clicks the element the selector finds, as the user would: the page's own
// listeners and action table decide what follows. Answers the data
// attributes of the action element it hit.
export async function act(t, selector) {
  const d = await t.page.$eval(selector, (el) => {
    const a = el.closest("[data-action]");
    return a ? { ...a.dataset, src: a.getAttribute("src") } : null;
  });
  if (!d) throw new Error(`no action at ${selector}`);
  await t.page.click(selector);
  return d;
}

// Waits until an expression in the page's scope is true: answers from the
// fake backend arrive over the rig's channel, outside the page's fake clock.
export async function until(t, expr, what = expr) {
  for (let i = 0; i < 250; i++) {
    if (await t.probe(expr)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

export const text = (t, selector) => t.page.$eval(selector, (el) => el.innerText);
export const count = (t, selector) => t.page.$$eval(selector, (els) => els.length);
