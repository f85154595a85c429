// The page's script files share one scope. A name declared at the top of two
// files is a silent override for functions (the later one wins) and a syntax
// error for constants; several people add files in parallel, so every
// top-level name must be declared once.
import test from "node:test";
import assert from "node:assert/strict";
import { scriptFiles, readScript } from "../lib/sources.mjs";

test("no top-level name is declared in two places", () => {
  const seen = new Map();
  const twice = [];
  for (const f of scriptFiles()) {
    for (const m of readScript(f).matchAll(/^(?:async\s+)?(?:function\*?\s+([\w$]+)|(?:const|let|var|class)\s+([\w$]+))/gm)) {
      const name = m[1] || m[2];
      if (seen.has(name)) twice.push(`${name}: ${seen.get(name)} and ${f}`);
      else seen.set(name, f);
    }
  }
  assert.deepEqual(twice, []);
});
