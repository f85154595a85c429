// Membership, credit top-ups and orders in the settings dialog. Prices and
// entitlements are the service's: the page creates orders, opens the payment
// page in the browser, waits for fulfilment and shows what the service says.
// Amounts are whole fen; credits are millionths on the service side.

const MEMBERSHIP_SKU = "vartelo_membership_88_cny_month";
const TOKEN_TIERS = [100, 300, 500, 1000]; // yuan
const TOPUP_MIN_FEN = 100;
const TOPUP_MAX_FEN = 100000000;
const PAY_POLLS = 40;
const PAY_POLL_MS = 3000;
const ORDERS_SHOWN = 30;
const DESKTOP_ONLY_TEXT = "请打开桌面客户端后操作";

const ORDER_STATUS_TEXT = {
  pending: "待支付",
  paid: "已支付",
  fulfilled: "已到账",
  closed: "已关闭",
  refunded: "已退款",
  refunding: "退款中",
  // Further states the service may report, in the same plain words.
  failed: "支付未成功",
  expired: "已过期",
  canceled: "已取消",
  cancelled: "已取消",
  refund_failed: "退款未成功",
  refund_rejected: "退款未通过",
};

let tokenSel = { mode: "preset", yuan: 100 };
let tokenSkuByFen = new Map();

function fenText(fen) {
  return "¥" + ((Number(fen) || 0) / 100).toFixed(2);
}

function creditText(micros) {
  const v = (Number(micros) || 0) / 1000000;
  return Number.isInteger(v) ? String(v) : v.toFixed(2);
}

function orderStatusText(status) {
  if (status === undefined || status === null || status === "") return "未知";
  const key = String(status).toLowerCase();
  return Object.prototype.hasOwnProperty.call(ORDER_STATUS_TEXT, key) ? ORDER_STATUS_TEXT[key] : String(status);
}

// ---- errors that stay ----
// A failure in the settings stays in its card, whole, until the user closes
// it or the cause goes away (the next attempt, a read that works): a notice
// would be cut at narrow windows and gone after two seconds. The text is an
// alert, so it is announced once as it appears.

function showCardError(id, text, signIn) {
  const box = el(id);
  if (!box) return;
  box.innerHTML =
    '<p class="card-error-text" role="alert">' + esc(text) + "</p>" +
    (signIn ? '<button type="button" class="ghost-btn" data-sign-in>重新登录</button>' : "") +
    '<button type="button" class="card-error-close" aria-label="关闭这条提示">✕</button>';
  box.hidden = false;
  const again = box.querySelector("[data-sign-in]");
  if (again) again.addEventListener("click", () => signInAgain());
  box.querySelector(".card-error-close").addEventListener("click", () => {
    const card = box.closest(".set-card");
    clearCardError(id);
    // The focus stays in the card it was in.
    const next = card ? card.querySelector("button:not([disabled]):not([hidden])") : null;
    if (next) next.focus();
  });
}

function clearCardError(id) {
  const box = el(id);
  if (!box) return;
  box.hidden = true;
  box.innerHTML = "";
}

// A refusal's words for the settings: an expired sign-in says so and offers
// the gate; too many requests asks to wait.
function storeFailure(lead, e) {
  const status = errStatus(e);
  const why = errText(e) || "没有说明原因";
  if (status === 401) return { text: lead + why + (why.includes("登录") ? "" : "（登录已过期，请重新登录）"), signIn: accountFeatures };
  if (status === 429) return { text: lead + why + "（请求太频繁，请等一会儿再试）", signIn: false };
  return { text: lead + why, signIn: false };
}

// The selected top-up amount in fen; 0 when the custom value is unusable.
function tokenAmountFen() {
  if (tokenSel.mode === "preset") return tokenSel.yuan * 100;
  const field = el("tokenCustom");
  const v = field ? Number(field.value) : NaN;
  return Number.isFinite(v) && v > 0 ? Math.round(v * 100) : 0;
}

function topupInRange(fen) {
  return fen >= TOPUP_MIN_FEN && fen <= TOPUP_MAX_FEN;
}

function renderTokenPacks(skus) {
  const card = el("tokenPacksCard");
  const box = el("tokenPacks");
  const list = Array.isArray(skus) ? skus : [];
  if (!list.length) {
    if (card) card.hidden = true;
    return;
  }
  if (card) card.hidden = false;
  tokenSkuByFen = new Map();
  for (const s of list) if (s && typeof s === "object") tokenSkuByFen.set(Number(s.amount_fen), s);
  if (tokenSel.mode === "preset" && !TOKEN_TIERS.includes(tokenSel.yuan)) tokenSel = { mode: "preset", yuan: 100 };
  if (!box) return;
  const custom = tokenSel.mode === "custom";
  box.innerHTML =
    '<div class="tier-row" role="group" aria-label="充值金额">' +
    TOKEN_TIERS.map(
      (y) =>
        '<button type="button" class="tier-btn' + (!custom && tokenSel.yuan === y ? " on" : "") + '" aria-pressed="' + (!custom && tokenSel.yuan === y) + '" data-tier="' + y + '">¥' + y + "</button>"
    ).join("") +
    '<button type="button" class="tier-btn' + (custom ? " on" : "") + '" aria-pressed="' + custom + '" data-tier="custom">自定义</button>' +
    "</div>" +
    '<div id="tokenCustomRow" class="custom-row"' + (custom ? "" : " hidden") + ">¥ " +
    '<input id="tokenCustom" type="number" min="1" max="1000000" step="0.01" placeholder="输入金额" aria-label="自定义金额（元）"> 元</div>' +
    '<div id="tokenAmountHint" class="set-hint"></div>' +
    '<button type="button" id="tokenBuyBtn" class="primary-btn">立即充值</button>';
  box.querySelectorAll("[data-tier]").forEach((b) =>
    b.addEventListener("click", () => {
      const t = b.dataset.tier;
      tokenSel = t === "custom" ? { mode: "custom", yuan: tokenSel.yuan } : { mode: "preset", yuan: Number(t) };
      paintTokenPacks();
      if (t === "custom") focusCustom();
    })
  );
  el("tokenCustom").addEventListener("input", paintTokenPacks);
  el("tokenBuyBtn").addEventListener("click", buyTokens);
  paintTokenPacks();
  if (custom) focusCustom();
}

function focusCustom() {
  const f = el("tokenCustom");
  if (f) f.focus();
}

// Highlights, the custom row, the amount hint and the buy button's state.
function paintTokenPacks() {
  const box = el("tokenPacks");
  if (!box) return;
  const custom = tokenSel.mode === "custom";
  box.querySelectorAll("[data-tier]").forEach((b) => {
    const t = b.dataset.tier;
    const on = t === "custom" ? custom : !custom && Number(t) === tokenSel.yuan;
    b.classList.toggle("on", on);
    b.setAttribute("aria-pressed", String(on));
  });
  const row = el("tokenCustomRow");
  if (row) row.hidden = !custom;
  const fen = tokenAmountFen();
  const hint = el("tokenAmountHint");
  if (hint) hint.textContent = fen > 0 ? "到账 " + creditText(fen * 10000) + " 积分 · 支付后即时到账" : "请输入充值金额";
  const buy = el("tokenBuyBtn");
  // A running purchase owns the button's state until it ends.
  if (buy && !buy.dataset.busy) buy.disabled = !topupInRange(fen);
}

function buyTokens() {
  const btn = el("tokenBuyBtn");
  const fen = tokenAmountFen();
  if (!topupInRange(fen)) {
    toast("充值金额需在 1 元至 1000000 元之间");
    return;
  }
  if (tokenSel.mode === "custom") return purchaseSku(null, "Token 已到账", btn, fen);
  const sku = tokenSkuByFen.get(fen);
  if (!sku) {
    toast("该充值档位暂不可用，请稍后再试");
    return;
  }
  return purchaseSku(sku.sku_code, "Token 已到账", btn);
}

function renderTokenPricing(pricing) {
  const hint = el("tokenPricingHint");
  if (!pricing || typeof pricing !== "object" || !hint) return;
  const label = pricing.tier_label;
  if (typeof label === "string" && label) {
    const pct = Number(pricing.discount_percent);
    const off = pct > 0 ? " · 模型用量 " + (10 - pct / 10) + " 折" : "";
    hint.textContent = "当前" + label + off + "（按实际调用时段结算）";
  } else {
    hint.textContent = "";
  }
}

function orderDate(sec) {
  const n = Number(sec);
  if (!sec || !Number.isFinite(n)) return "";
  const d = new Date(n * 1000);
  return Number.isNaN(d.getTime()) ? "" : localDate(d, false);
}

// Orders made in this page that the service's list has not shown yet: a
// new order is listed at once, as the service answered its creation
// (待支付 until it says otherwise), not only after the next read of the list.
let placedOrders = [];
let listedOrders = []; // the service's list as last read
let storeSkus = []; // the catalogue as last read: the titles and prices of orders

function renderOrders(orders, skus) {
  const box = el("orderHistory");
  if (!box) return;
  const read = Array.isArray(orders) ? orders.filter((o) => o && typeof o === "object") : [];
  listedOrders = read;
  if (Array.isArray(skus)) storeSkus = skus;
  placedOrders = placedOrders.filter((p) => !read.some((o) => o.order_id === p.order_id));
  const list = placedOrders.concat(read);
  if (!list.length) {
    box.textContent = "还没有订单";
    return;
  }
  const titles = new Map();
  for (const s of storeSkus) if (s && typeof s === "object") titles.set(s.sku_code, s.title);
  box.innerHTML = list
    .slice(0, ORDERS_SHOWN)
    .map((o, i) => {
      const title = titles.get(o.sku_code) || "岚序订单";
      const date = o.created_at ? orderDate(o.created_at) : "";
      const refundable = o.status === "paid" || o.status === "fulfilled";
      return (
        '<div class="order-row"><div class="order-main">' +
        '<div class="order-title">' + esc(title) + "</div>" +
        '<div class="set-hint">' + esc(orderStatusText(o.status)) + " · " + esc(fenText(o.amount_fen)) + (date ? " · " + esc(date) : "") + "</div>" +
        "</div>" +
        (refundable ? '<button type="button" class="ghost-btn" data-refund="' + i + '">申请退款</button>' : "") +
        "</div>"
      );
    })
    .join("");
  box.querySelectorAll("[data-refund]").forEach((b) => {
    const o = list[Number(b.dataset.refund)];
    b.addEventListener("click", () => requestRefund(o.order_id, o.amount_fen));
  });
}

// Lists an order the service has just created (`order`, its answer) for
// the product `skuCode` or the amount `amountFen`.
function notePlacedOrder(order, skuCode, amountFen) {
  if (!order || typeof order !== "object" || !firstText(order.order_id)) return;
  if (listedOrders.some((o) => o.order_id === order.order_id)) return;
  const sku = storeSkus.find((x) => x && typeof x === "object" && x.sku_code === skuCode);
  const amount = [order.amount_fen, amountFen, sku && sku.amount_fen].find((v) => v !== null && v !== undefined && v !== "" && Number.isFinite(Number(v)));
  placedOrders = placedOrders.filter((o) => o.order_id !== order.order_id);
  placedOrders.unshift({
    order_id: order.order_id,
    sku_code: firstText(order.sku_code, skuCode),
    amount_fen: amount === undefined ? 0 : Number(amount),
    status: firstText(order.status) || "pending",
    created_at: Number(order.created_at) > 0 ? Number(order.created_at) : Math.floor(Date.now() / 1000),
  });
  renderOrders(listedOrders);
}

// A status the service reported for an order of this page while the list
// had not shown it yet.
function notePlacedStatus(orderId, status) {
  const o = placedOrders.find((x) => x.order_id === orderId);
  if (!o || !firstText(status) || o.status === status) return;
  o.status = status;
  renderOrders(listedOrders);
}

async function loadStore() {
  if (!REAL) return;
  let skus = [];
  try {
    const r = await invoke("cloud_list_skus");
    if (r && Array.isArray(r.skus)) skus = r.skus;
  } catch (e) {
    /* no catalogue: the cards keep what they show */
  }
  const member = skus.find((s) => s && s.sku_code === MEMBERSHIP_SKU);
  if (member) {
    membershipPrice = fenText(member.amount_fen);
    paintMembership();
  }
  renderTokenPacks(skus.filter((s) => s && s.kind === "token"));
  try {
    const r = await invoke("cloud_pricing");
    renderTokenPricing(r && r.pricing);
  } catch (e) {
    /* the pricing hint stays */
  }
  try {
    const r = await invoke("cloud_list_orders");
    clearCardError("ordersError");
    renderOrders(r && Array.isArray(r.orders) ? r.orders : [], skus);
  } catch (e) {
    // The orders that could not be read say why; a list shown before stays.
    const f = storeFailure("订单暂时读不到：", e);
    showCardError("ordersError", f.text, f.signIn);
    const box = el("orderHistory");
    if (box && !box.querySelector(".order-row")) box.textContent = "";
  }
}

// The membership card for the account: an active member is offered the next
// month, not the membership they already have.
let membershipPrice = "";
function paintMembership() {
  const hint = el("membershipPurchaseHint");
  const btn = el("buyMembershipBtn");
  const active = !!(window.__account && window.__account.entitlement && window.__account.entitlement.active === true);
  const price = membershipPrice || "¥88";
  // The account's one-second timer calls this too: an unchanged text is not
  // written again.
  setText(hint, active ? "会员有效中 · 续费后顺延一个月" : price + "/月 · 开通后可继续新建任务");
  if (btn && !btn.dataset.busy) setText(btn, (active ? "续费会员 " : "开通会员 ") + price + "/月");
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One purchase from the order to its fulfilment. The button stays disabled
// for the whole purchase, waiting included.
async function purchaseSku(skuCode, successMessage, btn, amountFen) {
  if (!REAL) {
    toast(DESKTOP_ONLY_TEXT);
    return;
  }
  const label = btn ? btn.textContent : "";
  const busy = (text) => {
    if (!btn) return;
    btn.dataset.busy = "1";
    btn.disabled = true;
    btn.textContent = text;
  };
  // A new attempt is the end of the last one's error.
  const errBox = btn && btn.id === "tokenBuyBtn" ? "tokenError" : "membershipError";
  clearCardError(errBox);
  busy("正在创建订单…");
  try {
    let order;
    try {
      order =
        amountFen !== undefined && amountFen !== null
          ? await invoke("cloud_create_token_order", { amountFen })
          : await invoke("cloud_create_order", { skuCode: String(skuCode) });
      notePlacedOrder(order, skuCode, amountFen);
      if (!order || !order.pay_url) throw new Error("支付地址未生成");
      await invoke("cloud_open_payment", { url: String(order.pay_url) });
    } catch (e) {
      const f = storeFailure("支付没有完成：", e);
      showCardError(errBox, f.text, f.signIn);
      return;
    }
    busy("等待支付结果…");
    let status = "";
    for (let i = 0; i < PAY_POLLS; i++) {
      await pause(PAY_POLL_MS);
      try {
        const r = await invoke("cloud_membership_order_status", { orderId: String(order.order_id) });
        status = r && r.status;
        notePlacedStatus(order.order_id, status);
      } catch (e) {
        continue; // a failed poll is not the end of the wait
      }
      if (status === "fulfilled") {
        toast(successMessage || "已到账");
        try {
          window.__account = await invoke("cloud_auth_me");
          renderAccount(window.__account);
          paintMembership();
          loadWallet();
        } catch (e) {
          /* the account display catches up on the next reading */
        }
        loadStore();
        break;
      }
      if (status === "closed" || status === "refunded") break;
    }
    if (status !== "fulfilled") toast("支付结果未确认，可稍后在设置里刷新");
  } finally {
    if (btn) {
      delete btn.dataset.busy;
      btn.disabled = false;
      btn.textContent = label;
      if (btn.id === "tokenBuyBtn") paintTokenPacks();
      else if (btn.id === "buyMembershipBtn") paintMembership();
    }
  }
}

function buyMembership() {
  return purchaseSku(MEMBERSHIP_SKU, "会员已开通", el("buyMembershipBtn"));
}

async function requestRefund(orderId, amountFen) {
  if (!REAL) {
    toast(DESKTOP_ONLY_TEXT);
    return;
  }
  if (!window.confirm("提交退款申请？客服审核后原路退回。")) return;
  clearCardError("ordersError");
  try {
    await invoke("cloud_request_refund", {
      orderId: String(orderId === undefined || orderId === null ? "" : orderId),
      amountFen: Math.round(Number(amountFen)) || 0,
      reason: "用户申请退款",
    });
  } catch (e) {
    const f = storeFailure("退款申请未提交：", e);
    showCardError("ordersError", f.text, f.signIn);
    return;
  }
  toast("退款申请已提交，客服审核后原路退回");
  loadStore();
}

function wireStore() {
  const buy = el("buyMembershipBtn");
  if (buy) buy.addEventListener("click", buyMembership);
  const refresh = el("refreshOrdersBtn");
  if (refresh) refresh.addEventListener("click", loadStore);
}
