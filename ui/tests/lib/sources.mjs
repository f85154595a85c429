// Where the page tests find what they test: the page's script files in the
// order index.html lists them, the assembled page the build embeds, the
// shell's page library, the router's command table, and the folder for
// artefacts. CTest sets the variables; run by hand they default to ./build.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const sourceDir = path.resolve(uiDir, "..");
export const buildDir = process.env.KESTRO_BUILD_DIR ? path.resolve(process.env.KESTRO_BUILD_DIR) : path.join(sourceDir, "build");
export const toolsDir = process.env.KESTRO_TEST_TOOLS || path.join(buildDir, "tools");

export const pageHtmlPath = process.env.KESTRO_PAGE_HTML || path.join(buildDir, "desktop/generated/index.html");
export const artefactsDir = process.env.KESTRO_PAGE_ARTEFACTS || path.join(buildDir, "page-artefacts");

// The script files of the page, in load order (the same element form the
// build's assembly joins).
export function scriptFiles() {
  const html = fs.readFileSync(path.join(uiDir, "index.html"), "utf8");
  return [...html.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
}

export function readScript(name) {
  return fs.readFileSync(path.join(uiDir, name), "utf8");
}

// The assembled page exactly as the program serves it.
export function assembledPage() {
  if (!fs.existsSync(pageHtmlPath)) throw new Error(`no assembled page at ${pageHtmlPath}: build first`);
  return fs.readFileSync(pageHtmlPath, "utf8");
}

// The shell's page-side library, taken from its C++ source so the tests run
// the very script the shell injects.
export function pageLibrary() {
  const src = fs.readFileSync(path.join(sourceDir, "desktop/src/shell/page_library.cpp"), "utf8");
  const m = /R"JS\(([\s\S]*?)\)JS"/.exec(src);
  if (!m) throw new Error("page library script not found in page_library.cpp");
  return m[1];
}

// The router's command table: the file the build generates when there is
// one (KESTRO_COMMAND_TABLE), else the copy kept beside these tests.
// Entries: {name, args: [{key, type}], page}. The file may be a bare list or
// an object with a "commands" list.
export const commandTablePath = (() => {
  const generated = process.env.KESTRO_COMMAND_TABLE;
  if (generated && fs.existsSync(generated)) return generated;
  return path.join(uiDir, "tests/command_table.json");
})();

export function commandTable() {
  const data = JSON.parse(fs.readFileSync(commandTablePath, "utf8"));
  const list = Array.isArray(data) ? data : data.commands;
  if (!Array.isArray(list)) throw new Error(`${commandTablePath}: no command list`);
  return new Map(list.map((c) => [c.name, c]));
}
