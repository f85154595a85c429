// Attachments: the checks every chosen file meets, and the background upload
// and import of accepted files whose local path the shell's chooser reported.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, closeBrowser } from "../lib/browser.mjs";

after(closeBrowser);

const MiB = 1024 * 1024;
const rec = (id, extra = {}) => ({ id, title: id, product: id, stage: "需求", updatedAt: 1, files: [], chatLog: [], messages: [], ...extra });

test("the checks: name, type and the 20 MiB boundary", async () => {
  const t = await openPage({ handlers: { project_list: [], first_run: null } });
  const cases = [
    ["logo.png", "image/png", 1 * MiB, null],
    ["logo.PNG", "", 1 * MiB, null], // the extension is enough
    ["photo.jpeg", "image/jpeg", 20 * MiB, null],
    ["photo.jpg", "image/jpeg", 20 * MiB + 1, "超过 20MB 限制"],
    ["shot.webp", "IMAGE/WEBP", 10, null],
    ["blob", "image/png", 10, null], // the type is enough
    ["anim.gif", "image/gif", 10, "仅支持 png / jpeg / webp 图片"],
    ["notes.txt", "text/plain", 10, "仅支持 png / jpeg / webp 图片"],
    ["截图.png", "image/png", 10, "文件名只能用字母 / 数字 / 点 / 下划线 / 连字符"],
    ["my logo.png", "image/png", 10, "文件名只能用字母 / 数字 / 点 / 下划线 / 连字符"],
    ["", "image/png", 10, "文件名只能用字母 / 数字 / 点 / 下划线 / 连字符"],
  ];
  // Real file objects; the size is what the checks read, so a sparse stand-in
  // of the same size would hide nothing.
  const got = await t.page.evaluate((list) => list.map(([name, type, size]) => {
    const f = new File([new Uint8Array(size)], name, { type });
    return window.__pageProbe("clientCheckFile")(f);
  }), cases);
  cases.forEach(([name, , size, why], i) =>
    assert.deepEqual(got[i], why ? { ok: false, why } : { ok: true }, `${name} of ${size} bytes`)
  );
  await t.close();
});

test("accepted files are uploaded and imported in the background; rejected ones listed", async () => {
  const uploads = [];
  const imports = [];
  const t = await openPage({
    storage: { "p710.sessions": JSON.stringify([rec("a", { projectId: "p-1" })]), "p710.active": "a" },
    handlers: {
      project_list: ["p-1"],
      first_run: null,
      asset_upload: (args) => {
        uploads.push(args);
        if (args.fileName === "big.png") return { ok: false, status: 413, body: { message: "too large" } };
        if (args.fileName === "down.png") throw "connection refused";
        return { ok: true, status: 201, body: { asset_id: "as-1" } };
      },
      asset_validate: ({ sourcePath }) => ({ ok: !sourcePath.endsWith("down.png") }),
      asset_import: (args) => {
        imports.push(args);
        return { ok: true };
      },
    },
  });
  // What the shell's file chooser reports before it hands the files over.
  await t.page.evaluate(() =>
    window.__KESTRO__.files.chosen([
      { path: "/home/ada/Pictures/logo.png", name: "logo.png", size: 4 },
      { path: "/home/ada/Pictures/big.png", name: "big.png", size: 4 },
      { path: "/home/ada/Pictures/down.png", name: "down.png", size: 4 },
    ])
  );
  const file = (name, mimeType = "image/png") => ({ name, mimeType, buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47]) });
  await t.page.setInputFiles("#fileInput", [file("logo.png"), file("big.png"), file("down.png"), file("nopath.png"), file("a b.gif", "image/gif")]);
  await t.page.waitForFunction(() => window.__pageProbe("sess.files.filter((f) => f.imported).length") === 2);
  await t.page.waitForFunction(() => document.querySelectorAll("#messages .msg").length === 5);
  const texts = await t.page.$$eval("#messages .bubble", (els) => els.map((e) => e.textContent));
  assert.equal(texts[0], "已收到 4 个文件：logo.pngbig.pngdown.pngnopath.png正在上传并导入…");
  assert.equal(texts[1], "这几个文件没通过检查：a b.gif（文件名只能用字母 / 数字 / 点 / 下划线 / 连字符）");
  assert.deepEqual(texts.slice(2).sort(), [
    "「big.png」上传没成功：文件超过限制（≤20MB 或尺寸过大）。（too large）",
    "「down.png」上传没成功，先放到本地项目里。",
    "「logo.png」已上传。",
  ]);
  assert.deepEqual(uploads.map((u) => [u.projectId, u.purpose, u.fileName, u.sourcePath]), [
    ["p-1", "reference", "logo.png", "/home/ada/Pictures/logo.png"],
    ["p-1", "reference", "big.png", "/home/ada/Pictures/big.png"],
    ["p-1", "reference", "down.png", "/home/ada/Pictures/down.png"],
  ], "a file without a path from the chooser is not uploaded");
  assert.deepEqual(imports.map((i) => [i.name, i.useKind, i.sourcePath]).sort(), [
    ["big.png", "content_image", "/home/ada/Pictures/big.png"],
    ["logo.png", "content_image", "/home/ada/Pictures/logo.png"],
  ]);
  const files = await t.probe("sess.files");
  assert.deepEqual(files.map((f) => [f.name, f.size, f.kind, f.path, f.imported, f.uploaded]), [
    ["logo.png", "4 B", "image/png", "/home/ada/Pictures/logo.png", true, true],
    ["big.png", "4 B", "image/png", "/home/ada/Pictures/big.png", true, undefined],
    ["down.png", "4 B", "image/png", "/home/ada/Pictures/down.png", false, undefined],
    ["nopath.png", "4 B", "image/png", null, false, undefined],
  ]);
  assert.deepEqual(JSON.parse(await t.storage("p710.sessions"))[0].files, files, "stored");
  assert.equal(await t.probe("document.getElementById('fileInput').value"), "", "the same file can be chosen again");
  await t.close();
});

test("without a project the files are only recorded", async () => {
  const t = await openPage({ handlers: { project_list: [], first_run: null } });
  await t.page.evaluate(() => window.__KESTRO__.files.chosen([{ path: "/tmp/logo.png", name: "logo.png", size: 4 }]));
  await t.page.setInputFiles("#fileInput", [{ name: "logo.png", mimeType: "image/png", buffer: Buffer.from([1, 2, 3, 4]) }]);
  await t.page.waitForFunction(() => document.querySelectorAll("#messages .msg").length === 2);
  assert.match(await t.page.textContent("#messages .msg:last-child .bubble"), /创建项目后会自动上传并导入。$/);
  assert.equal(t.backend.calls.some((c) => c.cmd.startsWith("asset_")), false);
  assert.deepEqual(await t.probe("sess.files.map((f) => f.path)"), ["/tmp/logo.png"]);
  await t.close();
});
