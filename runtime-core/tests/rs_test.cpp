/*
 * Tests Rust support: a lexical scan that finds brackets and unterminated literals, the mapping of
 * rustc messages to issue kinds, the reading of rustc text diagnostics, the choice of crate roots,
 * Cargo.toml scaffolding, and workspace checks. Workspace checks run a stub shell script in place
 * of rustc, which logs its arguments so the test can see how each root is compiled. When no
 * compiler is found, the check falls back to the scan.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kestro/rs.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using static_check::OpenLiteral;

// The script gets a shell line first and owner permissions so it can be executed directly.
fs::path stub(const test::TempDir& dir, std::string_view name, std::string_view body) {
  const fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + std::string(body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(ScanRs, LiteralsLifetimesAndNestedComments) {
  struct Case {
    const char* text;
    const char* brackets;
    std::vector<OpenLiteral> open;
  };
  // Each case gives the source text, the brackets found outside literals and comments in order,
  // and the unterminated constructs with their kind and starting line. A quote after < is a
  // lifetime, not a char. Block comments nest. A raw string ends only at its matching "#.
  const Case cases[] = {
      {"fn main() { let c = 'x'; }", "(){}", {}},
      {"fn f<'a>(x: &'a str) {}", "(){}", {}},
      {"/* outer /* inner */ still comment */ ()", "()", {}},
      {"let q = '\\''; let b = '\\\\'; ()", "()", {}},
      {"let s = r#\"a \" ) b\"#; ()", "()", {}},
      {"let w = for_r\"x\"; ()", "()", {}},  // "r" inside a word starts nothing
      {"( /* a /* b } */", "(", {{"block comment", 1}}},
      {"(\n\nlet s = r#\"never", "(", {{"raw string", 3}}},
      {"let s = \"open (", "", {{"string", 1}}},
      {"let c = '\\n\n)", ")", {{"char", 1}}},  // the line feed is then read as usual
      {"x'", "", {}},
  };
  for (const auto& c : cases) {
    const auto scan = rs::scan_rs(c.text);
    std::string br;
    for (const auto& b : scan.brackets) br += b.bracket;
    EXPECT_EQ(br, c.brackets) << c.text;
    EXPECT_EQ(scan.unterminated, c.open) << c.text;
  }
  EXPECT_EQ(rs::scan_rs("let c = '\\n\n)").brackets[0].line, 2u);
}

TEST(MapRustcKind, OrderDecides) {
  // Patterns are tried in order: "expected `u32`, found" is a type mismatch before any generic
  // "expected" rule can call it syntax. Unmatched text gives UNKNOWN_LANG_KIND.
  const std::pair<const char*, const char*> cases[] = {
      {"cannot find value `x` in this scope", "UNDECLARED_TYPE"},
      {"unresolved import `foo`", "UNDECLARED_TYPE"},
      {"mismatched types", "TYPE_MISMATCH"},
      {"expected `u32`, found `&str`", "TYPE_MISMATCH"},
      {"expected one of `;` or `}`", "SYNTAX_ERROR"},
      {"expected identifier, found keyword", "SYNTAX_ERROR"},
      {"this file contains an unclosed delimiter", "SYNTAX_ERROR"},
      {"expected item", "SYNTAX_ERROR"},
      {"borrow of moved value", "UNKNOWN_LANG_KIND"},
  };
  for (const auto& [msg, kind] : cases) EXPECT_EQ(rs::map_rustc_kind(msg), kind) << msg;
}

TEST(RustcDiagnostics, ErrorThenLocation) {
  // An error line becomes pending and the next location line closes it. A warning with nothing
  // pending drops its location, but a warning or note does not clear a pending error. An error
  // line with no colon is skipped. CRLF endings and a final line with no newline are both read.
  const auto issues = rs::read_rustc_diagnostics(
      "error[E0425]: cannot find value `x` in this scope\n"
      " --> src/main.rs:2:5\n"
      "  |\n"
      "warning: unused variable: `y`\n"
      " --> src/main.rs:9:9\n"  // nothing pending any more
      "error: mismatched types\n"
      "note: expected due to this\n"
      "warning: unused\r\n"
      "  --> C:\\w\\src\\lib.rs:+4:1\r\n"  // a later warning's location takes the error
      "error: aborting due to 2 previous errors\n"
      "error[E0000] no colon\n"
      "  --> src/x.rs:1:1");
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0], (CheckIssue{"src/main.rs", 2, "UNDECLARED_TYPE", "cannot find value `x` in this scope"}));
  EXPECT_EQ(issues[1], (CheckIssue{"C:/w/src/lib.rs", 4, "TYPE_MISMATCH", "mismatched types"}));
  // "aborting" stays pending through the line the reader cannot use.
  EXPECT_EQ(issues[2], (CheckIssue{"src/x.rs", 1, "UNKNOWN_LANG_KIND", "aborting due to 2 previous errors"}));
}

TEST(CrateRoots, OneRootPerRun) {
  using R = rs::CrateRoot;
  // Units get empty text; only their paths decide the roots.
  const auto roots = [](std::vector<std::string> paths) {
    std::vector<rs::RsUnit> units;
    for (auto& p : paths) units.push_back({std::move(p), ""});
    return rs::crate_roots(units);
  };
  // Within one folder main.rs wins over lib.rs, and lib.rs alone is marked as a library. A folder
  // with neither gives its file as the root. Each folder is judged on its own.
  EXPECT_EQ(roots({"src/lib.rs", "src/main.rs", "src/a.rs"}), (std::vector<R>{{"src/main.rs", false}}));
  EXPECT_EQ(roots({"src/a.rs", "src/lib.rs"}), (std::vector<R>{{"src/lib.rs", true}}));
  EXPECT_EQ(roots({"lib.rs", "main.rs"}), (std::vector<R>{{"main.rs", false}}));
  EXPECT_EQ(roots({"a.rs", "lib.rs"}), (std::vector<R>{{"lib.rs", true}}));
  EXPECT_EQ(roots({"tool.rs"}), (std::vector<R>{{"tool.rs", false}}));
  EXPECT_EQ(roots({"x/a.rs", "y/lib.rs"}), (std::vector<R>{{"x/a.rs", false}, {"y/lib.rs", true}}));
}

TEST(RustScaffold, CargoManifestAroundSources) {
  test::TempDir dir;
  test::write_text(dir / "src/main.rs", "fn main() {}");
  test::write_text(dir / "src/lib.rs", "");
  test::write_text(dir / "target/debug/gen.rs", "");
  rs::RustAdapter adapter;
  // The backslash path is normalized. Sources under target are not listed. The returned files are
  // sorted and include Cargo.toml.
  auto resp = adapter.scaffold(dir.path(), {"demo", "", {"src\\main.rs", "src/lib.rs"}, {}});
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->files, (std::vector<std::string>{"Cargo.toml", "src/lib.rs", "src/main.rs"}));
  const std::string want = "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  EXPECT_EQ(resp->project_text, want);
  EXPECT_EQ(test::read_text(dir / "Cargo.toml"), want);

  test::TempDir only_target;
  test::write_text(only_target / "target/a.rs", "");
  test::write_text(only_target / "build/b.rs", "");
  // Sources under target and build do not count, so no source is found and scaffolding is refused.
  auto none = adapter.scaffold(only_target.path(), {"demo", "", {}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "清单中无 *.rs 源文件，无法组装");
}

TEST(RustCheck, EachCrateRootIsItsOwnRun) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "x/a.rs", "fn main() {}\n");
  test::write_text(ws / "y/lib.rs", "pub fn f() {}\n");
  const fs::path log = dir / "log";
  // The stub succeeds on --version and logs every other call. It fails only for y/lib.rs, printing
  // one diagnostic to stderr.
  const auto rustc = stub(dir, "rustc",
                          "[ \"$1\" = --version ] && exit 0\n"
                          "echo \"$*\" >> " + log.string() + "\n"
                          "[ \"$1\" = y/lib.rs ] && { echo 'error[E0308]: mismatched types' >&2; "
                          "echo ' --> y/lib.rs:1:5' >&2; exit 1; }\n"
                          "exit 0\n");
  auto r = rs::check_rs_workspace_with(ws, rustc.string());
  // Only the y/lib.rs issue appears, because x/a.rs is compiled in its own run.
  EXPECT_EQ(r, CheckReport::completed("rustc", {{"y/lib.rs", 1, "TYPE_MISMATCH", "mismatched types"}}));
  const auto logged = test::read_text(log);
  const auto first = logged.substr(0, logged.find('\n'));
  // The binary root gets no crate type, while the lib.rs root gets --crate-type lib. Both emit
  // metadata into an out-dir given as the last argument.
  EXPECT_TRUE(first.starts_with("x/a.rs --edition 2021 --emit=metadata --out-dir ")) << logged;
  EXPECT_NE(logged.find("y/lib.rs --edition 2021 --crate-type lib --emit=metadata --out-dir "), std::string::npos);
  // The out-dir has a fixed name prefix and is deleted once the run ends.
  const fs::path out_dir = first.substr(first.rfind(' ') + 1);
  EXPECT_TRUE(out_dir.filename().string().starts_with("kestro2-rs-meta-"));
  EXPECT_FALSE(fs::exists(out_dir));

  // No compiler: the scan, which has no duplicate-name pass.
  test::write_text(ws / "x/b.rs", "fn f() {\n");
  auto fallback = rs::check_rs_workspace_with(ws, std::string("/nonexistent/rustc"));
  EXPECT_EQ(fallback.engine, "fallback-structural-rs");
  EXPECT_EQ(fallback.issues, (std::vector<CheckIssue>{{"x/b.rs", 1, "SYNTAX_ERROR", "unclosed '{'"}}));
  EXPECT_EQ(fallback.note,
            "本机无 rustc（Rust 工具链缺失），如实降级到 Rust 结构级扫描：仅查括号配平、未闭合字符串/注释/字符；不做语法/类型/"
            "成员校验——完整检查需 rustc --emit=metadata（设 KESTRO_RUSTC 或加入 PATH）");
}

}  // namespace
}  // namespace kestro
