// The design preview and the confirm gate: asking the cloud design service to
// draw the planned pages and to revise one of them, showing what it returned
// (image addresses only, every version kept for a before/after comparison),
// and forwarding each confirm decision to the cloud's gate, whose answer
// wins; the local confirm record is only an offline cache.
//
// A request belongs to the conversation that started it: its id is noted
// before the call and the answer is written into that record with
// updateSession, never into whatever conversation is current by then.

// Conversations with a render request in flight in this page's life. A
// record stored as "rendering" by a page that was closed mid-request has no
// request left to finish it; without this it would refuse every new render.
const rendersInFlight = new Set();

function renderPending(rec) {
  return !!rec && rec.renderState === "rendering" && rendersInFlight.has(rec.id);
}

function errHtml(text) {
  return '<span class="err-text">' + esc(text) + "</span>";
}

// Redraws what a design or confirm change shows of the current conversation.
function redrawDesign() {
  renderRight();
  renderHeader();
  if (leftTab === "任务" || leftTab === "历史对话") renderLeft();
}

const DEFAULT_PAGES = [
  { page_id: "home", page_name: "首页", purpose: "入口与快捷操作" },
  { page_id: "list", page_name: "列表页", purpose: "列表 / 分类 / 筛选" },
  { page_id: "detail", page_name: "详情页", purpose: "详情 / 操作" },
  { page_id: "mine", page_name: "我的页", purpose: "资料 / 设置" },
];

// The requirement sent to the design service: the plan when it names pages,
// else a template built from what the conversation knows.
function buildRequirement(rec) {
  const s = rec || sess || {};
  const plan = isRecord(s.plan) ? s.plan : null;
  if (plan && Array.isArray(plan.page_structure) && plan.page_structure.length) return plan;
  const tech = s.language === "swift" ? "SwiftUI" : s.language === "kt" ? "Kotlin" : "TypeScript/Web";
  return {
    product_positioning: s.product || "应用",
    feature_list: ["创建/编辑", "列表/详情", "收藏/分享", "搜索筛选", "账号体系"],
    page_structure: DEFAULT_PAGES.map((p) => Object.assign({}, p)),
    main_interactions: ["点击查看详情", "搜索与筛选"],
    data_needs: s.storage === "cloud" ? "云端同步数据" : "本地数据",
    tech_stack_suggestion: tech,
    style_keywords: ["简约", "卡片式"],
  };
}

function buildPages(req) {
  const r = req || buildRequirement();
  const list = Array.isArray(r.page_structure) ? r.page_structure : [];
  return list.filter(isRecord).map((p) => ({ page_id: p.page_id, page_name: p.page_name, purpose: p.purpose }));
}

function replyBody(reply) {
  return isRecord(reply) && isRecord(reply.body) ? reply.body : {};
}

function replyStatus(reply) {
  return isRecord(reply) && typeof reply.status === "number" ? reply.status : 0;
}

// The render record kept in the conversation, from a render reply's body.
function renderFromBody(body) {
  const pages = Array.isArray(body.pages) ? body.pages.filter(isRecord) : [];
  return {
    render_id: body.render_id,
    pages: pages.map((p) => ({
      page_id: p.page_id,
      page_name: p.page_name,
      image_url: p.image_url,
      width: p.width,
      height: p.height,
      design_tokens: isRecord(p.design_tokens) ? p.design_tokens : {},
      version: p.version === undefined || p.version === null ? 1 : p.version,
    })),
    design_tokens: isRecord(body.design_tokens) ? body.design_tokens : {},
    revision_history: Array.isArray(body.revision_history) ? body.revision_history : [],
  };
}

async function doRender() {
  const rec = sess;
  if (!rec || renderPending(rec)) return;
  const id = rec.id;
  rendersInFlight.add(id);
  rec.renderState = "rendering";
  // The pages are drawn anew: a page picked in the old design is not the
  // user's pick in the new one.
  rec.revisePage = null;
  appendMsg("assistant", esc("正在为你设计界面，大概半分钟…"));
  redrawDesign();

  const req = buildRequirement(rec);
  let reply = null;
  let failed = null;
  try {
    reply = await invoke("design_render", { requirement: JSON.stringify(req), pages: JSON.stringify(buildPages(req)) });
  } catch (e) {
    failed = { why: designFailText(e) };
  }
  rendersInFlight.delete(id);

  let note;
  const current = updateSession(id, (r) => {
    if (failed) {
      r.renderState = "error";
      r.renderError = failed.why;
      note = esc("这次没画出来：") + errHtml(failed.why);
    } else if (isRecord(reply) && reply.ok === true) {
      r.render = renderFromBody(replyBody(reply));
      r.renderState = "done";
      r.renderError = "";
      r.selectedPage = r.render.pages.length ? r.render.pages[0].page_id : null;
      note = esc("设计好了，共 " + r.render.pages.length + " 页。右边看看喜欢吗？不满意就在右边点那一页，再在输入框里告诉我改哪里，我只重画那一页。");
    } else {
      const status = replyStatus(reply);
      // No status: nothing answered, and the program says why.
      const said = firstText(replyBody(reply).message);
      const human = status !== 0 ? cloudErrHuman(status, replyBody(reply)) : said ? designFailText(said) : "设计服务没有应答";
      r.renderState = "error";
      r.renderError = human;
      note = esc("这次没画出来：") + errHtml(human);
    }
  });
  appendMsgTo(id, "assistant", note);
  if (current) redrawDesign();
}

// What the chat and the history call a page: its name, else its id.
function pageLabel(p) {
  return isRecord(p) ? firstText(p.page_name, p.page_id) : "";
}

// The page a revision applies to: the selected one, else the first.
function selectedDesignPage(rec) {
  const pages = isRecord(rec.render) && Array.isArray(rec.render.pages) ? rec.render.pages.filter(isRecord) : [];
  return pages.find((p) => p.page_id === rec.selectedPage) || pages[0] || null;
}

// ---- revising a page from the chat ----

// Whether a page of the drawn design can be picked for revising: the design
// is there and not being drawn anew, the conversation is still deciding
// (the stage 设计, or 修改) and its plan is not being built.
function revisingOpen(rec) {
  if (!isRecord(rec) || !isRecord(rec.render) || !rec.render.render_id || renderPending(rec)) return false;
  return (rec.stage === "设计" || rec.stage === "修改") && !planBeingBuilt(rec);
}

// The page a typed message redraws, or null when it goes to the
// conversation. In the stage 修改 every message revises the page on show;
// in 设计 only once the user picked a page on the right, as the chat tells
// them to after a design is drawn. A design remark then redraws that page
// and never reaches the plan.
function revisionTarget(rec) {
  if (!isRecord(rec) || !isRecord(rec.render) || !rec.render.render_id) return null;
  if (rec.stage === "修改") return selectedDesignPage(rec);
  if (!revisingOpen(rec)) return null;
  return designPages(rec).find((p) => p.page_id === rec.revisePage) || null;
}

// A click on a thumbnail shows its page and, while revising is open, picks
// it: the composer then says that the next message redraws it, and the
// notice says so to a screen reader as well.
function pickDesignPage(pageId) {
  if (!sess) return;
  const before = revisionTarget(sess);
  sess.selectedPage = pageId || null;
  if (revisingOpen(sess)) sess.revisePage = sess.selectedPage;
  saveSessions();
  renderRight();
  if (typeof syncComposerTarget === "function") syncComposerTarget();
  const now = revisionTarget(sess);
  if (now && (!before || before.page_id !== now.page_id))
    toast("已选中「" + pageLabel(now) + "」：在输入框里说要怎么改，我只重画这一页，方案不变。");
}

// The way back to plain chat from revising: the pick goes, and so does the
// stage 修改, whose every message would revise a page.
function stopRevising() {
  if (!sess) return;
  const was = revisionTarget(sess);
  sess.revisePage = null;
  if (sess.stage === "修改") setStage("设计");
  else {
    saveSessions();
    renderRight();
  }
  if (typeof syncComposerTarget === "function") syncComposerTarget();
  if (was) toast("好的，不改图了：消息照常发到对话里。");
}

// Why a design request got no reply: the program's own words (a service
// that did not answer is said to be unreachable, with the program's cause).
function designFailText(e) {
  const said = errText(e);
  if (noAnswer(e)) return "设计服务没有连上（" + said + "）";
  return said || "程序没有说明原因";
}

// Sends `feedback` as a revision of the page `pageId` (else the selected
// one). Resolves true once the page was redrawn; every other end is told in
// the chat with its cause.
async function doRevise(feedback, pageId) {
  const rec = sess;
  if (!rec) return false;
  const id = rec.id;
  const renderId = isRecord(rec.render) ? rec.render.render_id : "";
  if (!renderId) {
    appendMsg("assistant", esc("还没有效果图，先生成一张再说。"));
    return false;
  }
  const page = (pageId ? designPages(rec).find((p) => p.page_id === pageId) : null) || selectedDesignPage(rec);
  if (!page) {
    appendMsg("assistant", esc("先在右边选中要改的那一页。"));
    return false;
  }
  pageId = page.page_id;
  const name = pageLabel(page);
  const text = feedback === undefined || feedback === null ? "" : String(feedback);
  appendMsg("assistant", esc("好的，正在改「" + name + "」这一页的效果图…"));

  let reply = null;
  let failure = null;
  try {
    reply = await invoke("design_revise", { renderId: String(renderId), pageId: String(pageId), feedback: text });
  } catch (e) {
    failure = e === undefined || e === null ? "" : e;
  }

  let note;
  let redrawn = false;
  const current = updateSession(id, (r) => {
    if (failure !== null) {
      note = esc("改图没成功：") + errHtml(designFailText(failure));
      return;
    }
    if (!(isRecord(reply) && reply.ok === true)) {
      note = esc("改图没成功：") + errHtml(cloudErrHuman(replyStatus(reply), replyBody(reply)));
      return;
    }
    const body = replyBody(reply);
    const render = isRecord(r.render) ? r.render : (r.render = { pages: [], revision_history: [] });
    const pages = Array.isArray(render.pages) ? render.pages : (render.pages = []);
    const p = pages.find((x) => isRecord(x) && x.page_id === pageId);
    const before = p && p.image_url ? p.image_url : "";
    let after = before;
    if (p) {
      p.previous_image_url = before;
      if (body.image_url) p.image_url = body.image_url;
      after = p.image_url || "";
      const old = typeof p.version === "number" ? p.version : 1;
      p.version = body.version !== undefined && body.version !== null ? body.version : old + 1;
      if (isRecord(body.design_tokens)) p.design_tokens = body.design_tokens;
    }
    if (!Array.isArray(render.revision_history)) render.revision_history = [];
    render.revision_history.push({
      page_id: pageId,
      page_name: firstText(p && p.page_name, page.page_name) || undefined,
      version: body.version,
      feedback: text,
      at: new Date().toISOString(),
      before_image_url: before,
      after_image_url: after,
    });
    // The version the preview now shows, which is the reply's when it gave one.
    const v = p ? p.version : body.version !== undefined && body.version !== null ? body.version : "?";
    note = esc("「" + name + "」改到第 " + v + " 版了，右边看看这版喜欢吗？");
    redrawn = true;
  });
  appendMsgTo(id, "assistant", note);
  if (current) redrawDesign();
  return redrawn;
}

// ---- the confirm gate ----

const CONFIRM_GATE_HUMAN = {
  400: "这个操作当前无效，换个操作试试。",
  403: "方案还没确认，先点「就这样，开工」。",
  409: "已经开工了，这一步先不能动。",
};

function confirmGateHuman(status, body) {
  const b = isRecord(body) ? body : {};
  const base = lookup(CONFIRM_GATE_HUMAN, String(status)) || CLOUD_ERR_DEFAULT;
  let detail = b.message || b.error || "";
  if (detail && typeof detail !== "string") detail = typeof detail === "object" ? JSON.stringify(detail) : String(detail);
  return detail ? base + "（" + detail + "）" : base;
}

function confirmState(rec) {
  const r = rec || sess;
  if (!isRecord(r.confirm)) r.confirm = { state: "design", history: [] };
  if (!Array.isArray(r.confirm.history)) r.confirm.history = [];
  return r.confirm;
}

// One request to the cloud gate, for the conversation `id`. Answers
// {state} (the cloud's state, or null when it gave none), {blocked: true}
// when the gate refused the action, or null when the gate could not be
// reached (the transition then goes on with the local record).
async function callConfirmGate(pid, action, id) {
  let reply;
  try {
    reply = await invoke("project_confirm", { projectId: String(pid), action });
  } catch (e) {
    return null;
  }
  if (isRecord(reply) && reply.ok === true) {
    const st = replyBody(reply).state;
    return { state: typeof st === "string" && st ? st : null };
  }
  const status = replyStatus(reply);
  if (status === 400 || status === 403 || status === 409) {
    appendMsgTo(id === undefined ? sess && sess.id : id, "assistant", errHtml(confirmGateHuman(status, replyBody(reply))));
    return { blocked: true };
  }
  return null;
}

const BACK_TEXT = "好的，回到方案展示，右栏可重新查看方案与效果图。";
// In the stage 修改 a message revises the selected page's picture, not the plan.
const REVISE_MODE_TEXT = "好的，进入修改模式：在右边选中要改的页面，直接说怎么改，我会重画这一页的效果图；方案不变。";

// The plan of `rec` is being built (or was): its start is not repeated. A
// plan confirmed whose start did not go through, whose job ended without a
// build, or whose project the cloud no longer has, may be started again.
function planBeingBuilt(rec) {
  // Only read: the composer asks this of whatever conversation is drawn.
  const state = isRecord(rec.confirm) ? rec.confirm.state : "design";
  if (state !== "building" && state !== "done") return false;
  if (isRecord(rec.projectUnknown)) return false;
  const job = isRecord(rec.cloudJob) ? upper(rec.cloudJob.state) : "";
  return !JOB_ENDED_UNBUILT.includes(job);
}

// The job of `rec` has finished: its state reads as done, or leads to 交付.
// Its plan is not started again, and nothing waits for it to end.
function jobFinished(rec) {
  const st = isRecord(rec.cloudJob) ? upper(rec.cloudJob.state) : "";
  return !!st && (jobStateStep(st) === "done" || stageFromStatus(st) === "交付");
}
const FINISHED_TEXT = "这个项目已经做完了，去「交付」看看成果。";

async function confirmTransition(action) {
  const rec = sess;
  if (!rec) return undefined;
  if (action !== "confirm" || typeof guardedStart !== "function") return confirmStep(action, rec);
  // A start runs from the gate to the build's answer, and a second click
  // meanwhile starts nothing; the transition itself ends once it is said.
  return new Promise((said) => {
    guardedStart(rec.id, () => confirmStep(action, rec, said)).finally(() => said());
  });
}

// `said` is called once the transition is decided, before a start it leads to.
async function confirmStep(action, rec, said = () => {}) {
  const id = rec.id;
  const prev = confirmState(rec).state;
  if ((prev === "building" || prev === "done") && action !== "confirm") {
    // A finished project has no "this time" left to wait for.
    appendMsg("assistant", esc(planBeingBuilt(rec) && jobFinished(rec) ? "这个项目已经做完了，方案不能再改。去「交付」看看成果。" : "已经开工了，这一步先不能动。等这次做完再说。"));
    return;
  }
  if (!rec.projectId && action === "confirm") {
    said();
    if (typeof startIntake === "function") await startIntake(rec.requirement || rec.product || "", id);
    return;
  }
  let cloud = null;
  if (rec.projectId) {
    const gate = await callConfirmGate(rec.projectId, action, id);
    if (gate && gate.blocked) return;
    cloud = gate ? gate.state : null;
  }
  // A confirmation can only start building in the conversation on screen;
  // one that came back after the user moved on is dropped, so the plan stays
  // unconfirmed there and a new click confirms it again.
  if (action === "confirm" && !isCurrent(id)) return;

  let text = "";
  let stage = null;
  let build = false;
  const now = Date.now();
  updateSession(id, (r) => {
    const c = confirmState(r);
    const step = (state) => {
      c.state = state;
      c.history.push({ action, at: now });
    };
    if (action === "confirm") {
      if (planBeingBuilt(r)) {
        text = jobFinished(r) ? FINISHED_TEXT : "已经在开发啦，不用重复点。";
        return;
      }
      step(cloud || "confirmed");
      text = "方案已确认，正在提交云端…";
      build = true;
    } else if (action === "revise") {
      step(cloud || "design");
      text = REVISE_MODE_TEXT;
      stage = "修改";
    } else if (action === "re-require") {
      step(cloud || "design");
      r.revisePage = null;
      r.asked = false;
      r.hasPlan = false;
      text = "好的，想补充或修改哪部分需求？直接说就行。";
      stage = "需求";
    } else if (action === "back") {
      step(prev === "confirmed" ? cloud || "design" : prev);
      r.revisePage = null;
      text = BACK_TEXT;
      stage = "设计";
    }
    if (stage) r.stage = stage;
  });
  if (!text) return;
  appendMsgTo(id, "assistant", esc(text));
  if (isCurrent(id)) redrawDesign();
  said();
  if (build && isCurrent(id) && typeof startBuilding === "function") await startBuilding(id);
}

// The conversation's project id, creating a local project when it has none.
async function ensureProject() {
  const rec = sess;
  if (!rec) return null;
  if (rec.projectId) return rec.projectId;
  const id = rec.id;
  const pid = "p-" + Date.now();
  try {
    await invoke("project_create", {
      projectId: pid,
      name: rec.product || pid,
      language: rec.language || "swift",
      requirement: rec.requirement || "",
    });
  } catch (e) {
    appendMsgTo(id, "assistant", esc("创建项目失败：") + errHtml(errText(e)));
    return null;
  }
  updateSession(id, (r) => {
    r.projectId = pid;
  });
  const files = Array.isArray(rec.files) ? rec.files.filter((f) => isRecord(f) && f.path) : [];
  for (const f of files) {
    try {
      await invoke("asset_import", { projectId: pid, name: String(f.name || ""), useKind: "content_image", sourcePath: String(f.path) });
      updateSession(id, (r) => {
        const same = (Array.isArray(r.files) ? r.files : []).find((x) => isRecord(x) && x.path === f.path && x.name === f.name);
        if (same) same.imported = true;
      });
    } catch (e) {
      /* one attachment that does not import leaves the others and the project alone */
    }
  }
  return pid;
}

// ---- the preview ----

function designPages(rec) {
  return isRecord(rec.render) && Array.isArray(rec.render.pages) ? rec.render.pages.filter(isRecord) : [];
}

function phoneFrame(bar, body) {
  return (
    '<div class="phone-frame"><div class="phone-bar"><span>' + esc(bar) + "</span></div>" +
    '<div class="phone-screen">' + body + "</div></div>"
  );
}

function tokensHtml(t) {
  if (!isRecord(t) || !t.primary_color) return "";
  const radius = typeof t.corner_radius === "number" || (typeof t.corner_radius === "string" && t.corner_radius !== "") ? t.corner_radius + "px" : "—";
  // The swatch colour is a reply value: it is placed as a custom property
  // only when it reads as a plain colour, so nothing else reaches the style.
  const plain = typeof t.primary_color === "string" && /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]{3,20}|(rgb|hsl)a?\([0-9.,%\s]+\))$/.test(t.primary_color);
  const swatch = '<i class="swatch"' + (plain ? ' style="background:' + esc(t.primary_color) + '"' : "") + "></i>";
  return (
    '<div class="rp-section"><div class="rp-sec-title">设计规范</div><div class="token-grid">' +
    "<span>主色</span><b>" + swatch + esc(t.primary_color) + "</b>" +
    "<span>辅色</span><b>" + esc(t.secondary_color || "—") + "</b>" +
    "<span>字体</span><b>" + esc(t.font_family || "—") + "</b>" +
    "<span>圆角</span><b>" + esc(radius) + "</b>" +
    "</div>" + chips(t.component_list) + "</div>"
  );
}

// A history entry names its page by the name it was revised under, else by
// the name the page has now (entries written before names were kept), else
// by its id.
function historyHtml(history, pages) {
  const items = (Array.isArray(history) ? history.filter(isRecord) : []).slice(-6).reverse();
  if (!items.length) return '<div class="rp-section"><div class="rp-sec-title">版本历史</div>' + rpHint("（暂无修改记录）") + "</div>";
  const nameOf = (h) => firstText(h.page_name, pageLabel((pages || []).find((p) => p.page_id === h.page_id)), h.page_id);
  return (
    '<div class="rp-section"><div class="rp-sec-title">版本历史</div>' +
    items
      .map((h) => {
        const label = nameOf(h) + " v" + (h.version === undefined || h.version === null ? "" : h.version);
        const cmp =
          h.before_image_url && h.after_image_url
            ? '<button type="button" class="mini-btn" data-action="compare-version" data-before="' + esc(h.before_image_url) +
              '" data-after="' + esc(h.after_image_url) + '" data-label="' + esc(label) + '">前后对比</button>'
            : "";
        return (
          '<div class="hist-row"><div class="hist-top"><b>' + esc(nameOf(h)) + '</b><span class="hist-v">' + esc(" v" + (h.version === undefined || h.version === null ? "" : h.version)) + "</span>" + cmp + "</div>" +
          '<div class="hist-fb">' + esc(h.feedback) + "</div></div>"
        );
      })
      .join("") +
    "</div>"
  );
}

// What the preview says a click on a page does: while revising is open it
// picks the page, and a message in the composer then redraws it.
function designHint(rec, reviseMode) {
  if (reviseMode) return "修改模式：在右边选中要改的页面，直接说怎么改，只改这一页。";
  if (!revisingOpen(rec)) return "点击缩略图切换页面，点击大图放大。";
  const picked = revisionTarget(rec);
  if (picked) return "已选中「" + pageLabel(picked) + "」：在输入框里说怎么改，只重画这一页，方案不变。";
  return "点缩略图选中要改的那一页，再在输入框里说怎么改；点击大图放大。";
}

function renderDesignBody(reviseMode) {
  const s = sess;
  if (!s) return "";
  if (renderPending(s))
    return rpHint("正在为你设计界面，大概半分钟…") + phoneFrame("生成中", '<div class="thinking"><i></i><i></i><i></i></div>');

  const render = isRecord(s.render) ? s.render : null;
  if (!render || !render.render_id)
    return (
      (s.renderError ? '<div class="rp-hint err">' + esc(s.renderError) + "</div>" : "") +
      '<div class="empty-state"><div class="empty-ico">◇</div><b>还没有页面设计</b>' +
      "<p>按你的需求画出 APP 页面；效果图会固定显示在这里，逐页可看、可放大、可修改。</p>" +
      '<button type="button" class="primary-btn" data-action="do-render">生成效果图</button></div>'
    );

  const cmp = isRecord(s.compare) ? s.compare : null;
  if (cmp && cmp.before && cmp.after)
    return (
      '<div class="rp-toolbar"><span>' + esc("版本对比 · " + (cmp.label || "")) + "</span>" +
      '<button type="button" class="mini-btn" data-action="close-compare">返回当前版本</button></div>' +
      '<div class="compare-grid">' +
      '<div class="compare-pane"><div class="compare-label">修改前</div><div class="img-box"><img src="' + esc(cmp.before) + '" alt="修改前"></div></div>' +
      '<div class="compare-pane"><div class="compare-label">修改后</div><div class="img-box"><img src="' + esc(cmp.after) + '" alt="修改后"></div></div>' +
      "</div>" +
      rpHint("左边是上一版，右边是这一版；只比较真实生成过的设计图，不补造历史。")
    );

  const pages = designPages(s);
  const sel = pages.find((p) => p.page_id === s.selectedPage) || pages[0] || null;
  const ver = (p) => (typeof p.version === "number" ? p.version : Number(p.version) || 1);
  let html = rpHint(designHint(s, reviseMode));
  html +=
    '<div class="design-thumbs">' +
    pages
      .map(
        (p) =>
          '<button type="button" class="design-thumb' + (p === sel ? " on" : "") + '" aria-pressed="' + (p === sel) + '" data-action="sel-page" data-page="' + esc(p.page_id) + '">' +
          '<span class="img-box">' + (p.image_url ? '<img src="' + esc(p.image_url) + '" alt="">' : "") + "</span>" +
          '<span class="thumb-name">' + esc(p.page_name || p.page_id) + "</span>" +
          (ver(p) > 1 ? '<span class="thumb-v">' + esc("v" + p.version) + "</span>" : "") +
          "</button>"
      )
      .join("") +
    "</div>";
  if (sel) {
    const bar = (sel.page_name || sel.page_id || "") + (ver(sel) > 1 ? " · v" + sel.version : "");
    const body = sel.image_url
      ? '<div class="img-box"><img class="design-img" src="' + esc(sel.image_url) + '" alt="' + esc(bar) + '" data-action="zoom-img"' +
        ' tabindex="0" role="button" aria-label="' + esc("放大查看 " + bar) + '"></div>'
      : '<div class="phone-none">（该页暂无图片）</div>';
    html += phoneFrame(bar, body);
  }
  html += '<div class="design-caption">' + esc("效果图（" + pages.length + " 页）· 点击大图放大查看") + "</div>";
  html += tokensHtml(render.design_tokens);
  html += historyHtml(render.revision_history, pages);
  // Each control says what it changes: here the pictures (in revision mode a
  // message redraws the selected page's); the plan card changes the plan.
  html +=
    '<div class="design-actions">' +
    '<button type="button" class="mini-btn" data-action="to-revise">修改效果图</button>' +
    '<button type="button" class="mini-btn" data-action="do-render">重新生成效果图</button></div>';
  return html;
}

// One image over the whole window; a click anywhere or Escape closes it,
// and the focus goes back to the picture that opened it.
function openImageLightbox(src) {
  if (!src) return;
  const opener = document.activeElement;
  const layer = document.createElement("div");
  layer.className = "img-lightbox";
  layer.setAttribute("role", "dialog");
  layer.setAttribute("aria-modal", "true");
  layer.setAttribute("aria-label", "放大查看");
  layer.tabIndex = -1;
  const img = document.createElement("img");
  img.src = String(src);
  img.alt = "";
  layer.appendChild(img);
  const close = () => {
    layer.remove();
    if (opener && opener !== document.body && typeof focusAgain === "function") focusAgain(opener);
  };
  layer.addEventListener("click", close);
  layer.addEventListener("keydown", (e) => {
    // Nothing behind the picture takes a key while it is up.
    if (e.key === "Escape") close();
    e.preventDefault();
    e.stopPropagation();
  });
  document.body.appendChild(layer);
  layer.focus({ preventScroll: true });
}
