/*
 * Tests the TypeScript adapter along four paths. Scaffolding writes package.json, tsconfig.json
 * and index.html around the workspace's .ts/.tsx sources. A structural scanner finds brackets,
 * class declarations and unclosed literals. tsc diagnostic lines are parsed and mapped to issue
 * kinds. The workspace check runs tsc --noEmit when a compiler is found and otherwise falls back
 * to the scanner with a note. Scaffold output is compared byte for byte. The check tests pass
 * shell scripts as the compiler and steer them through environment variables set with EnvGuard.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kestro/ts.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using static_check::OpenLiteral;

// The fallback report must carry this note verbatim whenever tsc cannot be run.
constexpr std::string_view kDegradeNote =
    "本机无 tsc（TypeScript 工具链缺失），如实降级到 TS 结构级扫描：仅查括号配平、顶层重复 class 声明、未闭合字符串/注释/模板字面量；"
    "不做类型检查、成员校验、模块解析——完整语义需 tsc --noEmit（npm i -D typescript 后设 KESTRO_TSC 或加入 PATH）";

// Writes body as a /bin/sh script and gives the owner all permissions, so tests can pass its path
// as the compiler.
fs::path stub(const test::TempDir& dir, std::string_view name, std::string_view body) {
  const fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + std::string(body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// ---- skeleton ------------------------------------------------------------------------

TEST(TsScaffold, WritesTheThreeFilesByteForByte) {
  test::TempDir dir;
  test::write_text(dir / "src/main.ts", "export {};\n");
  test::write_text(dir / "src/ui/view.tsx", "");
  test::write_text(dir / "node_modules/lib/x.ts", "");
  test::write_text(dir / "package.json", "old");
  ts::TsAdapter adapter;
  auto resp = adapter.scaffold(dir.path(), {"Trip <Planner>", "com.x", {"App.swift"}, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->files, (std::vector<std::string>{"index.html", "package.json", "src/main.ts", "src/ui/view.tsx",
                                                   "tsconfig.json"}));
  const std::string package_json =
      "{\n"
      "  \"devDependencies\": {\n"
      "    \"typescript\": \"^5.7.2\"\n"
      "  },\n"
      "  \"name\": \"Trip <Planner>\",\n"
      "  \"private\": true,\n"
      "  \"scripts\": {\n"
      "    \"build\": \"tsc\",\n"
      "    \"typecheck\": \"tsc --noEmit\"\n"
      "  },\n"
      "  \"version\": \"1.0.0\"\n"
      "}\n";
  EXPECT_EQ(test::read_text(dir / "package.json"), package_json);
  EXPECT_EQ(resp->project_text, package_json);
  EXPECT_EQ(test::read_text(dir / "tsconfig.json"),
            "{\n"
            "  \"compilerOptions\": {\n"
            "    \"esModuleInterop\": true,\n"
            "    \"forceConsistentCasingInFileNames\": true,\n"
            "    \"module\": \"ES2020\",\n"
            "    \"moduleResolution\": \"bundler\",\n"
            "    \"outDir\": \"dist\",\n"
            "    \"skipLibCheck\": true,\n"
            "    \"strict\": true,\n"
            "    \"target\": \"ES2020\"\n"
            "  },\n"
            "  \"include\": [\n"
            "    \"src\",\n"
            "    \"src/ui\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(test::read_text(dir / "index.html"),
            "<!doctype html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "  <meta charset=\"utf-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "  <title>Trip &lt;Planner&gt;</title>\n"
            "</head>\n"
            "<body>\n"
            "  <div id=\"app\"></div>\n"
            "  <script type=\"module\" src=\"./dist/index.js\"></script>\n"
            "</body>\n"
            "</html>\n");
  // A TS scaffold leaves the Xcode-related response fields empty.
  EXPECT_TRUE(resp->xcodeproj.empty() && resp->pbxproj.empty() && resp->info_plist.empty());
  EXPECT_EQ(test::read_text(dir / "src/main.ts"), "export {};\n");
}

// index_html_text escapes &, the single quote and the double quote. tsconfig_json_text lists "."
// for a root-level source and the folder of each nested one.
TEST(TsScaffold, TitlesIncludeFoldersAndManifestEntries) {
  EXPECT_NE(ts::index_html_text("A & 'B' \"C\"").find("<title>A &amp; &#39;B&#39; &quot;C&quot;</title>"),
            std::string::npos);
  EXPECT_NE(ts::tsconfig_json_text({"main.ts", "lib/a.ts"}).find("\"include\": [\n    \".\",\n    \"lib\"\n  ]"),
            std::string::npos);

  test::TempDir dir;
  test::write_text(dir / "src/a.ts", "");
  ts::TsAdapter adapter;
  // An empty app name still wins over the project name; two spellings of one source list it once.
  auto resp = adapter.scaffold(dir.path(), {" p ", "", {"src\\a.ts", "src/a.ts"}, std::string()});
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->files, (std::vector<std::string>{"index.html", "package.json", "src/a.ts", "tsconfig.json"}));
  // The title is empty because the app name was set to an empty string.
  EXPECT_NE(test::read_text(dir / "index.html").find("<title></title>"), std::string::npos);
  EXPECT_NE(resp->project_text.find("\"name\": \" p \""), std::string::npos);
}

// Each refusal leaves none of the three generated files. The cases are a blank project name, a
// listed source that does not exist (Io), and a listed path that climbs out of the workspace. The
// escape is reported against the workspace's canonical path.
TEST(TsScaffold, RefusalsWriteNothing) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "a.ts", "");
  test::write_text(dir / "out.ts", "");
  ts::TsAdapter adapter;
  struct Case {
    ScaffoldRequest req;
    ErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {{"  ", "", {}, {}}, ErrorKind::Other, "project_name 不能为空"},
      {{"p", "", {"missing.ts"}, {}}, ErrorKind::Io, ""},
      {{"p", "", {"../out.ts"}, {}}, ErrorKind::OutOfWorkspace,
       "path ../out.ts escapes workspace " + fs::canonical(ws).string()},
  };
  for (const auto& c : cases) {
    auto r = adapter.scaffold(ws, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The Io case has an empty display here, so its message is not compared.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    for (const char* f : {"package.json", "tsconfig.json", "index.html"}) EXPECT_FALSE(fs::exists(ws / f));
  }
  // Sources only under node_modules or dist count as no sources at all. A workspace that does not
  // exist is NotFound rather than Io.
  test::TempDir only_deps;
  test::write_text(only_deps / "node_modules/a.ts", "");
  test::write_text(only_deps / "dist/b.ts", "");
  auto none = adapter.scaffold(only_deps.path(), {"p", "", {}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "清单中无 *.ts/*.tsx 源文件，无法组装");
  auto missing = adapter.scaffold(dir / "nope", {"p", "", {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// ---- check pieces -------------------------------------------------------------------------

TEST(ScanTs, BracketsClassesAndLiterals) {
  struct Case {
    const char* text;
    const char* brackets;
    std::vector<std::string> classes;
    std::vector<OpenLiteral> open;
  };
  const Case cases[] = {
      {"class A {}\nclass\n  B {}", "{}{}", {"A", "B"}, {}},
      {"namespace N { class Inner {} }", "{{}}", {}, {}},
      {"const s = `a ${ ( } `; x[0]", "[]", {}, {}},
      {"// ( comment\nlet r = a / b; /* ] */", "", {}, {}},
      {"x\n\nlet s = 'open", "", {}, {{"string", 3}}},
      {"( /* never closed ) ]", "(", {}, {{"block comment", 1}}},
      {"let t = `\n", "", {}, {{"template literal", 1}}},
      {"class $Store_1 {}", "{}", {"$Store_1"}, {}},
  };
  for (const auto& c : cases) {
    const auto scan = ts::scan_ts(c.text);
    std::string br;
    for (const auto& b : scan.brackets) br += b.bracket;
    EXPECT_EQ(br, c.brackets) << c.text;
    std::vector<std::string> names;
    for (const auto& d : scan.classes) names.push_back(d.name);
    EXPECT_EQ(names, c.classes) << c.text;
    EXPECT_EQ(scan.unterminated, c.open) << c.text;
  }
  // The keyword's line, not the name's.
  EXPECT_EQ(ts::scan_ts("\nclass\n\nB {}").classes[0].line, 2u);
}

// A known code decides the kind first, and the code is trimmed, as " 2551 " shows. With an unknown
// code, fragments of the message decide, and anything unmatched becomes UNKNOWN_LANG_KIND.
TEST(MapTscKind, CodesThenMessageFragments) {
  struct Case {
    const char* code;
    const char* message;
    const char* kind;
  };
  const Case cases[] = {
      {"2304", "", "UNDECLARED_TYPE"},         {" 2551 ", "", "UNKNOWN_MEMBER"},
      {"2740", "", "TYPE_MISMATCH"},           {"1435", "", "SYNTAX_ERROR"},
      {"1117", "", "DUPLICATE_DECLARATION"},   {"18003", "", "RESOURCE_MISSING"},
      {"9999", "Cannot find name 'x'", "UNDECLARED_TYPE"},
      {"9999", "Property 'a' is private", "UNKNOWN_MEMBER"},
      {"9999", "Argument of type 'x'", "TYPE_MISMATCH"},
      {"9999", "Cannot read file 'a'", "RESOURCE_MISSING"},
      {"9999", "Duplicate identifier 'a'", "DUPLICATE_DECLARATION"},
      {"9999", "';' expected.", "SYNTAX_ERROR"},
      {"9999", "Something else", "UNKNOWN_LANG_KIND"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::map_tsc_kind(c.code, c.message), c.kind) << c.code << " " << c.message;
}

// Only lines naming a file and a numeric line are kept. An error with no file, a non-numeric line
// or column, a missing column, and continuation lines are all dropped. A trailing CR is stripped
// and backslashes become slashes. For the third line, the colon before the parenthesis and the +
// sign are accepted. With no colon after the code, the message keeps the code's digits.
TEST(TscDiagnostics, LocatedLinesOnly) {
  const auto issues = ts::read_tsc_diagnostics(
      "src/app.ts(12,7): error TS2339: Property 'c' does not exist on type 'A'.\r\n"
      "error TS5083: Cannot read file 'tsconfig.json'.\n"
      "src\\b.ts:(+3,1): error TS1005 ';' expected\n"
      "c.ts(x,1): error TS1005: bad\n"
      "d.ts(4): error TS1005: no comma\n"
      "  Type 'string' is not assignable.\n");
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0], (CheckIssue{"src/app.ts", 12, "UNKNOWN_MEMBER", "Property 'c' does not exist on type 'A'."}));
  EXPECT_EQ(issues[1], (CheckIssue{"src/b.ts", 3, "SYNTAX_ERROR", "1005 ';' expected"}));
}

// ---- the check ----------------------------------------------------------------------------------

TEST(TsCheck, EarlyOutcomesAndTheStructuralFallback) {
  test::TempDir dir;
  // A missing workspace yields CheckFailed on the fallback engine, with no error count and a note
  // that begins with the enumeration failure.
  auto missing = ts::check_ts_workspace_with(dir / "nope", std::nullopt);
  EXPECT_EQ(missing.status, CheckStatus::CheckFailed);
  EXPECT_EQ(missing.engine, "fallback-structural-ts");
  EXPECT_FALSE(missing.error_count);
  EXPECT_TRUE(missing.note->starts_with("无法枚举工作区 TS 文件: ")) << *missing.note;

  test::write_text(dir / "deps/node_modules/a.ts", "{");
  test::write_text(dir / "deps/.kestro/b.ts", "{");
  const auto marker = dir / "started";
  const auto tsc = stub(dir, "tsc", "touch " + marker.string() + "\n");
  // Files under node_modules and .kestro are skipped, leaving nothing to check. The report
  // completes empty and the missing marker proves tsc never started.
  EXPECT_EQ(ts::check_ts_workspace_with(dir / "deps", tsc.string()), CheckReport::completed("fallback-structural-ts", {}));
  EXPECT_FALSE(fs::exists(marker));

  test::write_text(dir / "ws/a.ts", "{\n");
  auto one = ts::check_ts_workspace_with(dir / "ws", std::string("/nonexistent/tsc"));
  EXPECT_EQ(one, CheckReport::completed("fallback-structural-ts", {{"a.ts", 1, "SYNTAX_ERROR", "unclosed '{'"}},
                                        std::string(kDegradeNote)));

  test::write_text(dir / "dup/a.ts", "class Store {}\n");
  test::write_text(dir / "dup/b.ts", "export {}\nclass Store {}\n[)\n");
  // Bracket issues of b.ts come first. The duplicate class is then reported at its second place,
  // naming both locations.
  auto dup = ts::check_ts_workspace_with(dir / "dup", std::string("/nonexistent/tsc"));
  EXPECT_EQ(dup.issues, (std::vector<CheckIssue>{
                            {"b.ts", 3, "SYNTAX_ERROR", "closing ')' mismatches open '['"},
                            {"b.ts", 2, "DUPLICATE_DECLARATION", "class 'Store' is declared in multiple places: a.ts:1 and b.ts:2"},
                        }));
}

TEST(TsCheck, CompilerOutcomes) {
  test::TempDir dir;
  test::write_text(dir / "ws/src/app.ts", "x\n");
  const fs::path log = dir / "log";
  // The script succeeds for --version and logs its working directory and arguments. It then prints
  // one located diagnostic, exits 2 silently, or, in any other mode, exits 0.
  const auto tsc = stub(dir, "tsc",
                        "[ \"$1\" = --version ] && exit 0\n"
                        "echo \"$(pwd)|$*\" > " + log.string() + "\n"
                        "case $STUB_MODE in\n"
                        "  located) echo 'src/app.ts(1,1): error TS2304: Cannot find name '\"'x'\"'.'; exit 2;;\n"
                        "  silent) exit 2;;\n"
                        "esac\n");
  {
    test::EnvGuard mode("STUB_MODE", "located");
    EXPECT_EQ(ts::check_ts_workspace_with(dir / "ws", tsc.string()),
              CheckReport::completed("tsc-noemit", {{"src/app.ts", 1, "UNDECLARED_TYPE", "Cannot find name 'x'."}}));
    // tsc runs from the canonical workspace with --noEmit --pretty false, followed by the relative
    // source paths.
    EXPECT_EQ(test::read_text(log), fs::canonical(dir / "ws").string() + "|--noEmit --pretty false src/app.ts\n");
  }
  {
    // A non-zero exit with no parseable line gives a failed report, not a clean one.
    test::EnvGuard mode("STUB_MODE", "silent");
    EXPECT_EQ(ts::check_ts_workspace_with(dir / "ws", tsc.string()),
              CheckReport::failed("tsc-noemit",
                                  "tsc 存在但 --noEmit 非零退出且无法解析诊断（可能缺 tsconfig/依赖），诊断不可用"));
  }
  {
    test::EnvGuard mode("STUB_MODE", "clean");
    test::EnvGuard env("KESTRO_TSC", tsc.string());
    // With no explicit path given, the KESTRO_TSC variable supplies the compiler.
    EXPECT_EQ(ts::check_ts_workspace(dir / "ws"), CheckReport::completed("tsc-noemit", {}));
  }
  // A blank KESTRO_TSC and a PATH without tsc leave no compiler, so the check falls back.
  test::EnvGuard blank("KESTRO_TSC", "  ");
  test::EnvGuard path("PATH", (dir / "nobin").string());
  EXPECT_EQ(ts::check_ts_workspace(dir / "ws").engine, "fallback-structural-ts");
}

}  // namespace
}  // namespace kestro
