// An accessibility check of what the page shows right now, with axe-core
// (pinned in the page tests' package lock): the WCAG 2.x A and AA rules and
// axe's best practices. Answers every finding, of any impact, each as one
// line naming the rule and the elements, so a failed assertion reads as a
// to-do list.
//
// axe waits on the page's timers: run it while the clock goes (never after
// `freeze`), or it waits for ever.
import fs from "node:fs";
import path from "node:path";
import { toolsDir } from "./sources.mjs";

let source = null;
function axeSource() {
  source ??= fs.readFileSync(path.join(toolsDir, "page", "node_modules", "axe-core", "axe.min.js"), "utf8");
  return source;
}

const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

// `only`: rule ids to run instead of the whole set (the colour contrast of a
// second theme, whose markup is the same as the first's).
export async function axeFindings(page, { only } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource() });
  const violations = await page.evaluate(
    async ([tags, only]) => {
      const r = await window.axe.run(document, {
        runOnly: only ? { type: "rule", values: only } : { type: "tag", values: tags },
        resultTypes: ["violations"],
      });
      return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ") + (n.failureSummary ? " — " + n.failureSummary.replace(/\s+/g, " ") : "")) }));
    },
    [TAGS, only || null]
  );
  return violations.map((v) => `${v.impact} ${v.id} (${v.help}): ${v.nodes.slice(0, 6).join(" | ")}`);
}
