// Page actions: every clickable element names its action in `data-action`;
// the listeners below, registered once on the containers, route the clicks.
// Here too are the handlers that answer the agent's questions, hand over
// credentials and materials, validate materials, pause, resume or cancel the
// agent's job, and download a delivered artifact.
//
// Actions of panels written elsewhere are called only when their function
// exists, so a page without that panel simply does nothing.

const MATERIAL_MAX_BYTES = 20 * 1024 * 1024;
const REJECTED_TEXT = "云端拒绝";

// The agent card around a button.
function agentCardOf(btn) {
  return btn && btn.closest ? btn.closest(".agent-card") : null;
}

async function submitAgentAnswer(qid, mid, btn) {
  if (!sess) return;
  const id = sess.id;
  const card = agentCardOf(btn);
  const area = card ? card.querySelector("textarea.agent-input") || card.querySelector("textarea") : null;
  const answer = area ? String(area.value || "").trim() : "";
  if (!answer) {
    appendMsgTo(id, "assistant", esc("先填写回答再提交。"));
    return;
  }
  try {
    const r = await invoke("cloud_agent_answer", {
      jobId: firstText(sess.jobId),
      questionId: firstText(qid),
      answer,
      materialId: firstText(mid),
    });
    if (!r || !r.ok) {
      appendFailTo(id, "提交没有成功：", replyReason(r, REJECTED_TEXT));
      return;
    }
    if (area) area.value = "";
    appendMsgTo(id, "assistant", esc("收到，正在继续同一个任务。"));
    if (isCurrent(id)) await refreshRealStatus();
  } catch (e) {
    appendFailTo(id, "提交没有成功：", errText(e));
  }
}

// The credential goes to the cloud's vault only: it is never shown again and
// never written into the conversation, its log or local storage.
async function submitAgentCredential(qid, mid, vaultName, btn) {
  if (!sess) return;
  const id = sess.id;
  const card = agentCardOf(btn);
  const input = card ? card.querySelector("input[data-secret]") || card.querySelector("input.agent-input") : null;
  const value = input ? String(input.value || "") : "";
  if (!value) {
    appendMsgTo(id, "assistant", esc("先填写凭据再保存。"));
    return;
  }
  const projectId = firstText(sess.projectId);
  const jobId = firstText(sess.jobId);
  try {
    const r = await invoke("cloud_vault_put", { projectId, jobId, name: firstText(vaultName), value });
    if (!r || !r.ok) {
      appendFailTo(id, "安全保存没有成功：", replyReason(r, REJECTED_TEXT));
      return;
    }
    if (input) input.value = "";
    const a = await invoke("cloud_agent_answer", { jobId, questionId: firstText(qid), answer: "已存入安全资料", materialId: firstText(mid) });
    if (!a || !a.ok) {
      appendFailTo(id, "凭据已保存，但任务恢复没有成功：", replyReason(a, REJECTED_TEXT));
      return;
    }
    appendMsgTo(id, "assistant", esc("凭据已存入安全资料，任务继续。"));
    if (isCurrent(id)) await refreshRealStatus();
  } catch (e) {
    appendFailTo(id, "安全保存没有成功：", errText(e));
  }
}

// The Base64 content of a file (the part of its data address after the comma).
function readFileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const s = String(reader.result || "");
      const at = s.indexOf(",");
      resolve(at >= 0 ? s.slice(at + 1) : "");
    };
    reader.onerror = () => reject(new Error(reader.error ? String(reader.error.message || reader.error) : "读取文件失败"));
    reader.readAsDataURL(file);
  });
}

async function submitAgentMaterial(mid, btn, upload, key) {
  if (!sess) return;
  const id = sess.id;
  if (!mid) {
    appendMsgTo(id, "assistant", esc("资料还没有云端编号，刷新后再试。"));
    return;
  }
  const card = agentCardOf(btn);
  const projectId = firstText(sess.projectId);
  const jobId = firstText(sess.jobId);
  try {
    if (upload) {
      const input = card ? card.querySelector("input[data-material-file]") || card.querySelector('input[type="file"]') : null;
      const file = input && input.files ? input.files[0] : null;
      if (!file) {
        appendMsgTo(id, "assistant", esc("先选择要上传的文件。"));
        return;
      }
      if (file.size > MATERIAL_MAX_BYTES) {
        appendMsgTo(id, "assistant", esc("文件超过 20MB。"));
        return;
      }
      const contentBase64 = await readFileBase64(file);
      const r = await invoke("cloud_material_upload", {
        projectId,
        jobId,
        materialId: String(mid),
        filename: String(file.name || ""),
        contentBase64,
        mediaType: String(file.type || ""),
      });
      if (!r || !r.ok) {
        appendFailTo(id, "资料上传没有成功：", replyReason(r, REJECTED_TEXT));
        return;
      }
      appendMsgTo(id, "assistant", esc("资料已收到；还没有通过内容验证。"));
    } else {
      const input = card ? card.querySelector("input.agent-input") || card.querySelector("input") : null;
      const value = input ? String(input.value || "").trim() : "";
      if (!value) {
        appendMsgTo(id, "assistant", esc("先填写资料内容或链接。"));
        return;
      }
      const r = await invoke("cloud_material_receive", { projectId, jobId, materialKey: firstText(key), value });
      if (!r || !r.ok) {
        appendFailTo(id, "资料提交没有成功：", replyReason(r, REJECTED_TEXT));
        return;
      }
      if (input) input.value = "";
      appendMsgTo(id, "assistant", esc("资料已收到；还没有通过验证。"));
    }
  } catch (e) {
    appendFailTo(id, "资料提交没有成功：", errText(e));
    return;
  }
  await validateAgentMaterial(mid, btn, true);
}

async function validateAgentMaterial(mid, btn, quiet) {
  if (!mid || !sess) return;
  const id = sess.id;
  try {
    const r = await invoke("cloud_material_validate", { projectId: firstText(sess.projectId), materialId: String(mid) });
    if (!quiet) {
      if (!r || !r.ok) appendFailTo(id, "验证没有成功：", replyReason(r, REJECTED_TEXT));
      else appendMsgTo(id, "assistant", esc("验证结果已更新；没有验证器的资料不会显示为已验证。"));
    }
  } catch (e) {
    if (!quiet) appendFailTo(id, "验证没有成功：", errText(e));
  }
  if (isCurrent(id)) await refreshRealStatus();
}

// Moves the one local executor to the current conversation's project (it
// leaves the project it served; that one's tasks wait for it then).
async function moveExecutor() {
  if (!sess || !sess.projectId) return;
  const id = sess.id;
  const projectId = String(sess.projectId);
  await guardedStart(id, async () => {
    try {
      await invoke("cloud_bind_executor", { projectId });
    } catch (e) {
      appendFailTo(id, "本地执行器没有改为这个项目：", errText(e));
      return;
    }
    appendMsgTo(id, "assistant", esc("好，本地执行器现在为这个项目工作。"));
    if (isCurrent(id)) await refreshRealStatus();
  });
}

async function agentControl(action) {
  if (!sess) return;
  const id = sess.id;
  // Resuming builds again: the executor serves this project first.
  if (action === "resume" && sess.projectId && !(await bindExecutorFor(id, sess.projectId, "操作没有成功："))) return;
  try {
    const r = await invoke("cloud_agent_control", { jobId: firstText(sess.jobId), action });
    if (!r || !r.ok) {
      appendFailTo(id, "操作没有成功：", replyReason(r, REJECTED_TEXT));
      return;
    }
    if (isCurrent(id)) await refreshRealStatus();
  } catch (e) {
    appendFailTo(id, "操作没有成功：", errText(e));
  }
}

// Base64 text to bytes.
function base64Bytes(text) {
  const bin = atob(String(text === null || text === undefined ? "" : text).replace(/\s+/g, ""));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Offers a delivered artifact as a browser download named after the file.
async function downloadArtifact(name) {
  if (!sess || !sess.projectId) {
    alert("暂无项目");
    return;
  }
  try {
    const b64 = await invoke("delivery_read_artifact", {
      customerId: CUSTOMER_ID,
      projectId: String(sess.projectId),
      fileName: firstText(name),
    });
    const bytes = base64Bytes(b64);
    const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = firstText(name).split(/[\\/]/).pop() || "download";
    a.style.display = "none";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  } catch (e) {
    alert("下载失败：" + errText(e));
  }
}

// ---- the dispatcher ----

const DELIVERY_LATER_TEXT = "任务进入「交付」阶段后，右边会打开构建与交付视图。";
// A project the cloud no longer has reaches 交付 no more.
const DELIVERY_GONE_TEXT = "云端已经没有这个项目，它不会再进入「交付」。";

function deliveryLaterText() {
  return sess && isRecord(sess.projectUnknown) ? DELIVERY_GONE_TEXT : DELIVERY_LATER_TEXT;
}

// Brings the delivery view into sight when the conversation has one (its
// slots are drawn only in the stage 交付): the design view over it closes,
// a collapsed right column opens, and the panel is filled. Answers false
// when there is no delivery view to show yet.
function showDelivery() {
  if (!sess || sess.stage !== "交付") return false;
  if (sess.viewDesign) sess.viewDesign = false;
  if (rightCollapsed) setCollapsed(false);
  renderRight();
  return !!el("rightBuilds");
}

function statusRefreshAction(note) {
  refreshRealStatus();
  if (note) toast(note);
}

const ACTIONS = {
  "confirm-go": () => {
    if (typeof confirmTransition === "function") confirmTransition("confirm");
  },
  "confirm-revise": () => {
    if (typeof confirmTransition === "function") confirmTransition("revise");
  },
  "confirm-req": () => {
    if (typeof confirmTransition === "function") confirmTransition("re-require");
  },
  "confirm-back": () => {
    if (typeof confirmTransition === "function") confirmTransition("back");
  },
  "new-project": () => {
    newSession();
    toast("已新建一个项目对话");
  },
  "refresh-status": () => statusRefreshAction("正在刷新云端状态"),
  "task-refresh": () => {
    refreshRealStatus();
    renderLeft();
    toast("正在刷新任务状态");
  },
  "toggle-sessions": () => {
    window.__showAllSessions = !window.__showAllSessions;
    renderLeft();
  },
  "open-settings": () => {
    if (typeof openSettings === "function") openSettings();
  },
  "open-file-picker": () => {
    const f = el("fileInput");
    if (f) f.click();
  },
  "use-prompt": (t) => {
    const box = el("userInput");
    if (!box) return;
    box.value = t.dataset.prompt || "";
    fitComposer();
    box.focus();
  },
  "compare-version": (t) => {
    if (!sess) return;
    sess.compare = { before: t.dataset.before || "", after: t.dataset.after || "", label: t.dataset.label || "" };
    renderRight();
  },
  "close-compare": () => {
    if (!sess) return;
    sess.compare = null;
    renderRight();
  },
  "show-design": () => {
    if (!sess) return;
    sess.viewDesign = true;
    renderRight();
  },
  "close-design": () => {
    if (!sess) return;
    sess.viewDesign = false;
    renderRight();
  },
  "do-render": () => {
    if (typeof doRender === "function") doRender();
  },
  "sel-page": (t) => {
    if (typeof pickDesignPage === "function") pickDesignPage(t.dataset.page || null);
  },
  "zoom-img": (t) => {
    const img = t.tagName === "IMG" ? t : t.querySelector ? t.querySelector("img") : null;
    const src = img ? img.getAttribute("src") : t.dataset.src;
    if (typeof openImageLightbox === "function") openImageLightbox(src || "");
  },
  "to-test": () => {
    appendMsg("assistant", esc("右边是当前任务真实的测试信息。"));
    refreshRealStatus();
  },
  "to-delivery": () => {
    if (showDelivery()) appendMsg("assistant", esc("右边是当前任务真实的构建与交付信息。"));
    else appendMsg("assistant", esc(deliveryLaterText()));
  },
  "to-revise": () => {
    setStage("修改");
    appendMsg("assistant", esc(REVISE_MODE_TEXT));
  },
  "agent-answer": (t) => submitAgentAnswer(t.dataset.qid, t.dataset.mid, t),
  "agent-credential": (t) => submitAgentCredential(t.dataset.qid, t.dataset.mid, t.dataset.key, t),
  "agent-material-upload": (t) => submitAgentMaterial(t.dataset.mid, t, true),
  "agent-material-save": (t) => submitAgentMaterial(t.dataset.mid, t, false, t.dataset.key),
  "agent-material-validate": (t) => validateAgentMaterial(t.dataset.mid, t, false),
  "agent-pause": () => agentControl("pause"),
  "agent-resume": () => agentControl("resume"),
  "agent-cancel": () => agentControl("cancel"),
  "agent-refresh": () => refreshRealStatus(),
  "executor-move": () => moveExecutor(),
  "real-build-open": () => openRealBuildForm(),
  "real-build-submit": () => startRealBuild(),
  "real-build-cancel": () => closeDeliveryForm(),
  "real-build-download": () => downloadRealBuild(),
  "real-build-again": () => realBuildAgain(),
  "real-build-guide": () => showDeviceGuide(),
  "real-build-install-page": () => createInstallPage(),
  "appstore-open": () => openAppStoreForm(),
  "appstore-submit": () => startAppStoreDelivery(),
  "appstore-cancel": () => closeDeliveryForm(),
  "appstore-refresh": () => pollAppStore(),
  download: (t) => downloadArtifact(t.dataset.file),
  // From a refused chat turn: the top-up, the sign-in again; a reply's code.
  "open-topup": () => {
    if (typeof openSettings === "function") openSettings("topup");
  },
  "sign-in-again": () => {
    if (typeof signInAgain === "function") signInAgain();
  },
  "copy-code": (t) => copyCode(t),
};

// Runs the handler of an action; an action not listed does nothing.
function handleAction(action, target) {
  // Before an account is known nothing of the workbench runs.
  if (storeHeldForSignIn || !Object.prototype.hasOwnProperty.call(ACTIONS, action)) return;
  ACTIONS[action](target);
}

function actionTarget(e) {
  return e.target && e.target.closest ? e.target.closest("[data-action]") : null;
}

function selectSession(id) {
  loadSession(id);
}

function deleteSession(id) {
  // Deleted by keyboard, the focus goes to the row that takes its place.
  const body = el("leftBody");
  const rows = body ? [...body.querySelectorAll(".row-open")] : [];
  const at = body && body.contains(document.activeElement) ? rows.findIndex((b) => b.dataset.id === id) : -1;
  const list = loadSessions().filter((r) => r && r.id !== id);
  writeSessions(list);
  if (sess && sess.id === id) {
    if (list.length) loadSession(list[0].id);
    else newSession();
  }
  renderLeft();
  if (at >= 0 && body) {
    const left = [...body.querySelectorAll(".row-open")];
    const next = left[Math.min(at, left.length - 1)] || el("newBtn");
    if (next) next.focus();
  }
}

// The arrow-key habits of a list for the conversation and project rows:
// Up and Down go to the row above or below (from its delete button too),
// Home and End to the first and the last.
function rowKeydown(e) {
  if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(e.key) || e.altKey || e.ctrlKey || e.metaKey) return;
  const body = el("leftBody");
  const row = e.target && e.target.closest ? e.target.closest("[role=listitem]") : null;
  if (!body || !row) return;
  const opens = [...body.querySelectorAll(".row-open")];
  if (!opens.length) return;
  const i = opens.indexOf(row.querySelector(".row-open"));
  let j = i;
  if (e.key === "Home") j = 0;
  else if (e.key === "End") j = opens.length - 1;
  else j = Math.max(0, Math.min(opens.length - 1, i + (e.key === "ArrowDown" ? 1 : -1)));
  e.preventDefault();
  opens[j].focus();
}

// A row of tabs (the left column's, the requirement panel's): Left and
// Right, Home and End choose the neighbouring, first or last tab.
function tabKeydown(e, pick) {
  if (!["ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) return;
  const tab = e.target && e.target.closest ? e.target.closest("[role=tab]") : null;
  const list = tab ? tab.closest("[role=tablist]") : null;
  if (!list) return;
  const tabs = [...list.querySelectorAll("[role=tab]")];
  const i = tabs.indexOf(tab);
  const j = e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : (i + (e.key === "ArrowRight" ? 1 : -1) + tabs.length) % tabs.length;
  e.preventDefault();
  pick(tabs[j]);
}

// Opens a project: its own conversation when one holds it; else the current
// conversation takes it, but only when that conversation has no project yet
// (a conversation bound to a project is never rebound: a new one is made).
function selectProject(pid) {
  if (!pid) return;
  const found = loadSessions().find((r) => r && (r.projectId || r.id) === pid);
  if (found) {
    sess = found;
    sess.projectId = pid;
  } else {
    if (!sess || sess.projectId) sess = newSessionRecord();
    sess.projectId = pid;
    sess.title = pid;
    sess.product = pid;
  }
  saveSessions();
  lsSet(LS_ACTIVE, sess.id);
  renderAll();
  refreshRealStatus();
}

function wireActions() {
  const on = (id, fn, capture) => {
    const node = el(id);
    if (node) node.addEventListener("click", fn, !!capture);
  };
  on("messages", (e) => {
    const chip = e.target && e.target.closest ? e.target.closest("[data-q]") : null;
    if (chip) {
      const box = el("userInput");
      if (box) box.value = chip.dataset.q;
      handleSend(chip.dataset.q);
      return;
    }
    const t = actionTarget(e);
    if (t) handleAction(t.dataset.action, t);
  });
  on("chatHead", (e) => {
    const t = actionTarget(e);
    if (t) handleAction(t.dataset.action, t);
  });
  on("rightBody", (e) => {
    const t = actionTarget(e);
    if (!t) return;
    const a = t.dataset.action;
    if (a === "stage-pill") return; // the stage follows the job
    if (a === "rp-tab") {
      rpTab = t.dataset.tab || rpTab;
      renderRight();
      return;
    }
    handleAction(a, t);
  });
  const right = el("rightBody");
  if (right)
    right.addEventListener("keydown", (e) =>
      tabKeydown(e, (tab) => {
        rpTab = tab.dataset.tab || rpTab;
        renderRight();
        const again = right.querySelector('[role=tab][data-tab="' + rpTab + '"]');
        if (again) again.focus();
      })
    );
  // A picture that acts as a button (the design view's large picture) takes
  // Enter and Space as a button does.
  if (right)
    right.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const t = e.target;
      if (!t || t.tagName === "BUTTON" || t.getAttribute("role") !== "button" || !t.dataset.action) return;
      e.preventDefault();
      handleAction(t.dataset.action, t);
    });
  if (right)
    right.addEventListener(
      "error",
      (e) => {
        const img = e.target;
        if (!img || img.tagName !== "IMG") return;
        // The image's own frame goes; the column itself never does.
        const holder = img.parentElement && img.parentElement !== right ? img.parentElement : img;
        const ph = document.createElement("div");
        ph.className = "img-failed";
        ph.innerHTML = esc("图片暂时加载失败") + "<small>" + esc("可以重新生成这一页") + "</small>";
        holder.replaceWith(ph);
      },
      true
    );
  on("leftBody", (e) => {
    const t = actionTarget(e);
    if (!t) return;
    const a = t.dataset.action;
    if (a === "sel-session") selectSession(t.dataset.id);
    else if (a === "del-session") {
      e.stopPropagation();
      deleteSession(t.dataset.id);
    } else if (a === "sel-project") selectProject(t.dataset.id);
    else handleAction(a, t);
  });
  on("leftFoot", (e) => {
    const t = e.target && e.target.closest ? e.target.closest("[data-nav]") : null;
    if (!t) return;
    const nav = t.dataset.nav;
    if (nav === "开发") {
      refreshRealStatus();
      toast("研发进度来自真实任务状态");
    } else if (nav === "交付") {
      if (!showDelivery()) toast(deliveryLaterText());
    } else if (nav === "settings") {
      if (typeof openSettings === "function") openSettings();
    } else if (nav === "account") {
      if (typeof openSettings === "function") openSettings("account");
    }
  });
  on("newBtn", (e) => {
    e.stopPropagation();
    if (storeHeldForSignIn) return;
    newSession();
    toast("已新建一个项目对话");
  });
  for (const b of document.querySelectorAll(".left-tabs button"))
    b.addEventListener("click", () => {
      leftTab = b.dataset.tab || leftTab;
      renderLeft();
    });
  const tabs = document.querySelectorAll(".left-tabs")[0];
  if (tabs && tabs.addEventListener)
    tabs.addEventListener("keydown", (e) =>
      tabKeydown(e, (tab) => {
        leftTab = tab.dataset.tab || leftTab;
        renderLeft();
        tab.focus();
      })
    );
  const left = el("leftBody");
  if (left && left.addEventListener) left.addEventListener("keydown", rowKeydown);
}

wireActions();
