// Reference images attached from the composer: each file is checked, the
// accepted ones are recorded in the conversation, and, once the conversation
// has a project and the file's local path is known, uploaded to the cloud and
// imported into the local project in the background.
//
// The web view's file objects carry no local path. The shell's file chooser
// tells the page which paths the user picked (the page library's
// files.pathOf); a file without a known path is recorded only.

const ATTACH_MAX_BYTES = 20 * 1024 * 1024;
const ATTACH_TYPES = ["image/png", "image/jpeg", "image/webp"];
const ATTACH_EXTS = ["png", "jpg", "jpeg", "webp"];

function clientCheckFile(file) {
  const name = file && typeof file.name === "string" ? file.name : "";
  if (!name || !/^[A-Za-z0-9._-]+$/.test(name)) return { ok: false, why: "文件名只能用字母 / 数字 / 点 / 下划线 / 连字符" };
  const type = String((file && file.type) || "").toLowerCase();
  const ext = name.split(".").pop().toLowerCase();
  if (!ATTACH_TYPES.includes(type) && !ATTACH_EXTS.includes(ext)) return { ok: false, why: "仅支持 png / jpeg / webp 图片" };
  if (Number(file.size) > ATTACH_MAX_BYTES) return { ok: false, why: "超过 20MB 限制" };
  return { ok: true };
}

// The local path the shell's chooser reported for this file, else null.
function chosenPath(file) {
  try {
    const files = SHELL && SHELL.files;
    const p = files && typeof files.pathOf === "function" ? files.pathOf(file) : null;
    return typeof p === "string" && p ? p : null;
  } catch (e) {
    return null;
  }
}

// An assistant line for the conversation `id`, wherever the user is now.
function noteTo(id, html) {
  if (updateSession(id, (rec) => rec.messages.push({ role: "assistant", html }))) renderChat();
}

// Marks the `idx`-th attachment of conversation `id` (the list only grows).
function markFile(id, idx, field) {
  return updateSession(id, (rec) => {
    const f = Array.isArray(rec.files) ? rec.files[idx] : null;
    if (f) f[field] = true;
  });
}

async function uploadAndImport(id, projectId, idx, entry) {
  const q = "「" + esc(entry.name) + "」";
  try {
    const r = await invoke("asset_upload", { projectId, purpose: "reference", fileName: entry.name, sourcePath: entry.path });
    if (r && r.ok) {
      markFile(id, idx, "uploaded");
      noteTo(id, q + "已上传。");
    } else {
      noteTo(id, q + "上传没成功：" + esc(cloudErrHuman(r && r.status, (r && r.body) || {})));
    }
  } catch (e) {
    noteTo(id, q + "上传没成功，先放到本地项目里。");
  }
  // The local import is tried whatever the upload gave; its failures stay quiet.
  try {
    const v = await invoke("asset_validate", { useKind: "content_image", sourcePath: entry.path });
    if (!v || v.ok !== true) return;
    await invoke("asset_import", { projectId, name: entry.name, useKind: "content_image", sourcePath: entry.path });
    if (markFile(id, idx, "imported")) renderLeft();
  } catch (e) {
    /* the entry stays not imported */
  }
}

function handleFiles(files) {
  if (!sess) return;
  const accepted = [];
  const rejected = [];
  for (const f of Array.from(files || [])) {
    const c = clientCheckFile(f);
    if (c.ok) accepted.push(f);
    else rejected.push(esc(f && f.name) + "（" + esc(c.why) + "）");
  }
  if (accepted.length) {
    const id = sess.id;
    const projectId = sess.projectId;
    if (!Array.isArray(sess.files)) sess.files = [];
    const started = [];
    for (const f of accepted) {
      const entry = { name: f.name, size: fmtSize(f.size), kind: f.type || "", path: chosenPath(f), imported: false };
      started.push([sess.files.length, entry]);
      sess.files.push(entry);
    }
    appendMsg(
      "assistant",
      "已收到 <b>" + accepted.length + "</b> 个文件：<ul>" +
        accepted.map((f) => "<li>" + esc(f.name) + "</li>").join("") + "</ul>" +
        '<div class="msg-dim">' + (projectId ? "正在上传并导入…" : "创建项目后会自动上传并导入。") + "</div>"
    );
    if (projectId) for (const [idx, entry] of started) if (entry.path) uploadAndImport(id, projectId, idx, entry);
    renderLeft();
  }
  if (rejected.length)
    appendMsg("assistant", "这几个文件没通过检查：<ul>" + rejected.map((l) => "<li>" + l + "</li>").join("") + "</ul>");
}

function openFilePicker() {
  const input = el("fileInput");
  if (input) input.click();
}

function wireAttachments() {
  const btn = el("attachBtn");
  if (btn) btn.addEventListener("click", openFilePicker);
  const input = el("fileInput");
  if (input)
    input.addEventListener("change", () => {
      handleFiles(input.files);
      input.value = ""; // the same file can be chosen again
    });
}
