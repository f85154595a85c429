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
function shellScript(delimiter, what) {
  const src = fs.readFileSync(path.join(sourceDir, "desktop/src/shell/page_library.cpp"), "utf8");
  const m = new RegExp(`R"${delimiter}\\(([\\s\\S]*?)\\)${delimiter}"`).exec(src);
  if (!m) throw new Error(`${what} not found in page_library.cpp`);
  return m[1];
}

export function pageLibrary() {
  return shellScript("JS", "page library script");
}

// The relay between the library and the message channel; in the web view it
// runs in a script world of its own, here beside the page.
export function bridgeRelay() {
  return shellScript("RELAY", "bridge relay script");
}

// The router's command table as the build writes it (KESTRO_COMMAND_TABLE):
// {commands: [{name, args: [{key, type, reads}], state, page}]}.
export const commandTablePath = (() => {
  const generated = process.env.KESTRO_COMMAND_TABLE;
  if (!generated || !fs.existsSync(generated))
    throw new Error(`the router's generated command table is missing (KESTRO_COMMAND_TABLE=${generated}): build first`);
  return generated;
})();

export function commandTable() {
  const data = JSON.parse(fs.readFileSync(commandTablePath, "utf8"));
  const list = Array.isArray(data) ? data : data.commands;
  if (!Array.isArray(list)) throw new Error(`${commandTablePath}: no command list`);
  return new Map(list.map((c) => [c.name, c]));
}
