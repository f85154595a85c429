/*
 * Tests the Kotlin adapter from its text scanner up to the whole check pipeline. scan_kt yields
 * bracket events, unterminated literals and declaration names. bracket_issues and
 * unterminated_issues turn those into SYNTAX_ERROR issues, while read_kotlinc_diagnostics and
 * map_kotlinc_kind turn compiler output into issues. File collection and scaffolding run on real
 * temporary workspaces. The check cases replace the compiler with shell scripts written by stub to
 * observe located errors, unreadable failures, clean runs, hangs and the structural fallback when
 * no compiler runs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kestro/kt.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using static_check::BracketEvent;
using static_check::OpenLiteral;

// A shell script standing in for a compiler.
fs::path stub(const test::TempDir& dir, std::string_view name, std::string_view body) {
  const fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + std::string(body));
  // Owner read, write and execute permission lets the path be run directly as a compiler, and the
  // shebang has /bin/sh run the body.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string brackets_of(const std::vector<BracketEvent>& events) {
  std::string s;
  // Joining the bracket characters turns an event list into a string such as "(){}", which one
  // check can compare.
  for (const auto& e : events) s += e.bracket;
  return s;
}

// ---- scanner ------------------------------------------------------------------

TEST(ScanKt, LiteralsCommentsAndDeclarations) {
  struct Case {
    const char* text;
    const char* brackets;
    std::vector<OpenLiteral> open;
    std::vector<std::string> decls;
  };
  const Case cases[] = {
      {"fun f() { val s = \"(\" }", "(){}", {}, {}},
      {"val c = '{'\nval t = \"\"\"a\n)\"\"\" + (x)", "()", {}, {}},
      {"class A\ninterface Shape\ndata class Point(val x: Int)\nobject : Runnable", "()", {}, {"A", "Shape", "Point"}},
      {"class Outer { class Inner }", "{}", {}, {"Outer"}},
      {"x // ) comment\n( /* ] */ )", "()", {}, {}},
      {"val s = \"open", "", {{"string", 1}}, {}},
      {"(\nval c = 'x", "(", {{"char", 2}}, {}},
      {"a\n\nb /* ) never closed", "", {{"block comment", 3}}, {}},
      {"f(\"\"\" ) never", "(", {{"triple string", 1}}, {}},
      {"\"a\\\"b\" )", ")", {}, {}},  // escaped quote stays inside
      {"class\nFoo", "", {}, {}},       // a line feed ends the search for the name
  };
  for (const auto& c : cases) {
    const auto scan = kt::scan_kt(c.text);
    EXPECT_EQ(brackets_of(scan.brackets), c.brackets) << c.text;
    EXPECT_EQ(scan.unterminated, c.open) << c.text;
    std::vector<std::string> names;
    for (const auto& d : scan.declarations) names.push_back(d.name);
    EXPECT_EQ(names, c.decls) << c.text;
  }
  // Lines advance across multi-line literals.
  const auto scan = kt::scan_kt("\"\"\"\n\n\"\"\" /*\n*/ \"a\nb\" )");
  ASSERT_EQ(scan.brackets.size(), 1u);
  EXPECT_EQ(scan.brackets[0].line, 5u);
}

TEST(BracketIssues, PairsAndOrder) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::uint64_t, std::string>> want;
  };
  // A mismatched closer is reported on its own line and consumes its opener. Brackets still open
  // at the end are reported afterwards, each at the line where it opened.
  const Case cases[] = {
      {"fun f() { val x = (1 + 2]", {{1, "closing ']' mismatches open '('"}, {1, "unclosed '{'"}}},
      {")", {{1, "unmatched closing ')'"}}},
      {"(\n[\n{", {{1, "unclosed '('"}, {2, "unclosed '['"}, {3, "unclosed '{'"}}},
      {"([{}])", {}},
  };
  for (const auto& c : cases) {
    const auto issues = static_check::bracket_issues("a.kt", kt::scan_kt(c.text).brackets);
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const auto& i : issues) {
      EXPECT_EQ(i.kind, "SYNTAX_ERROR");
      EXPECT_EQ(i.file, "a.kt");
      got.emplace_back(i.line, i.message);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // Each (kind, line) pair becomes one SYNTAX_ERROR issue whose message names the kind.
  EXPECT_EQ(kt::unterminated_issues("f.kt", {{"string", 4}}),
            (std::vector<CheckIssue>{{"f.kt", 4, "SYNTAX_ERROR", "unterminated string"}}));
}

TEST(MapKotlincKind, FirstFragmentWins) {
  // Matching is case-sensitive: "unresolved reference" maps to UNDECLARED_TYPE, but the
  // capitalised "Unresolved reference: x" falls through to UNKNOWN_LANG_KIND.
  const std::pair<const char*, const char*> cases[] = {
      {"unresolved reference 'foo'.", "UNDECLARED_TYPE"},
      {"Unresolved reference: x", "UNKNOWN_LANG_KIND"},
      {"cannot access 'x': it is private", "UNKNOWN_MEMBER"},
      {"initializer type mismatch: expected 'Int'", "TYPE_MISMATCH"},
      {"required: Int", "TYPE_MISMATCH"},
      {"unexpected tokens", "SYNTAX_ERROR"},
      {"expecting ')'", "SYNTAX_ERROR"},
      {"conflicting overloads: fun f()", "DUPLICATE_DECLARATION"},
      {"redeclaration: class A", "DUPLICATE_DECLARATION"},
      {"cannot find a parameter", "RESOURCE_MISSING"},
      {"something else", "UNKNOWN_LANG_KIND"},
  };
  for (const auto& [msg, kind] : cases) EXPECT_EQ(kt::map_kotlinc_kind(msg), kind) << msg;
}

TEST(KotlincDiagnostics, LocatedErrorLinesOnly) {
  const auto issues = kt::read_kotlinc_diagnostics(
      "src/main/kotlin/Main.kt:3:5: error: unresolved reference: foo\r\n"
      "    println(foo)\n"
      "Main.kt:3: error: x\n"
      "error: no source files\n"
      "src/A.kt:1:1: warning: unused\n"
      "C:\\w\\B.kt:+7:2: error: type mismatch: inferred type is String\n"
      "a.kt:x:2: error: bad line\n"
      "z.kt:9:1: error: last line without break");
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0], (CheckIssue{"src/main/kotlin/Main.kt", 3, "UNDECLARED_TYPE", "unresolved reference: foo"}));
  EXPECT_EQ(issues[1].file, "C:/w/B.kt");
  EXPECT_EQ(issues[1].line, 7u);
  EXPECT_EQ(issues[2].file, "z.kt");
}

// ---- sources -------------------------------------------------------------------

TEST(CollectKtFiles, ExtensionsSkippedFoldersAndLinkCycles) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  // Main.KT is skipped, so the extension match is case-sensitive, and .kts files count. The
  // lower-case build, node_modules and .kestro folders are skipped, but Build is searched.
  for (const char* f : {"src/Main.kt", "build.gradle.kts", "Main.KT", "Build/A.kt", "build/B.kt", "node_modules/x/C.kt",
                        ".kestro/D.kt", "src/sub/E.kt", "README.md"}) {
    test::write_text(ws / f, "x");
  }
  // Followed blindly, this link back to the root would loop. Each file still appears once in the
  // expected list.
  fs::create_directory_symlink(ws, ws / "src/loop");  // leads back to the top
  auto files = kt::collect_kt_files(ws);
  ASSERT_TRUE(files) << files.error().display();
  std::vector<std::string> rel;
  // Relative generic paths make the comparison independent of the temp folder and of separators.
  // The expected list is in byte order, so "Build" precedes "build".
  for (const auto& f : *files) rel.push_back(fs::relative(f, ws).generic_string());
  EXPECT_EQ(rel, (std::vector<std::string>{"Build/A.kt", "build.gradle.kts", "src/Main.kt", "src/sub/E.kt"}));

  auto missing = kt::collect_kt_files(dir / "nope");
  ASSERT_FALSE(missing);
  // A missing workspace is reported as not found, with the path appended to the message.
  EXPECT_EQ(missing.error().display(), "not found: 工作区目录不存在: " + (dir / "nope").string());
}

// ---- skeleton ------------------------------------------------------------------

constexpr std::string_view kGradleFor_demo =
    "// demo — Kotlin/JVM 应用工程（云端构建编排；本地 kotlinc 直编方案为\n"
    "//   `kotlinc src/main/kotlin/Main.kt -include-runtime -d app.jar`）。\n"
    "plugins {\n"
    "    kotlin(\"jvm\") version \"2.1.0\"\n"
    "    application\n"
    "}\n"
    "\n"
    "application {\n"
    "    mainClass.set(\"MainKt\")\n"
    "}\n"
    "\n"
    "repositories {\n"
    "    mavenCentral()\n"
    "}\n";

TEST(KotlinScaffold, ManifestEntriesResolvedAndBuildFileWritten) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "src/main/kotlin/App.kt", "fun main() {}");
  kt::KotlinAdapter adapter;
  // The manifest names the same App.kt with backslashes and with a "./" prefix, plus a README. The
  // response lists the file once in slash form, drops the non-source and puts the written build
  // file first.
  ScaffoldRequest req{"demo", "ignored", {"src\\main\\kotlin\\App.kt", "README.md", "./src/main/kotlin/App.kt"}, "x"};
  auto resp = adapter.scaffold(ws, req);
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->files, (std::vector<std::string>{"build.gradle.kts", "src/main/kotlin/App.kt"}));
  // The returned project text and the file written to disk are both the template, with the project
  // name in its first comment line.
  EXPECT_EQ(resp->project_text, kGradleFor_demo);
  EXPECT_EQ(test::read_text(ws / "build.gradle.kts"), kGradleFor_demo);
  EXPECT_EQ(resp->workspace, ws);
  EXPECT_TRUE(resp->xcodeproj.empty() && resp->pbxproj.empty() && resp->info_plist.empty());

  // Names keep their blanks; a listed build file appears once.
  auto again = kt::assemble_kt(" demo ", ws, {"build.gradle.kts", "src/main/kotlin/App.kt"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->text.starts_with("//  demo  — Kotlin/JVM"));
  EXPECT_EQ(again->files.size(), 2u);
}

TEST(KotlinScaffold, RefusalsWriteNothing) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "src/A.kt", "");
  test::write_text(dir / "outside.kt", "");
  kt::KotlinAdapter adapter;
  struct Case {
    ScaffoldRequest req;
    ErrorKind kind;
    std::string text;  // display text, empty: not checked
  };
  // A blank name, a missing file, a path climbing out of the workspace and a name with an embedded
  // NUL are each refused. The escape message quotes the canonical workspace path. After every case
  // no build file exists, so the refusal comes before anything is written.
  const Case cases[] = {
      {{"   ", "", {"src/A.kt"}, {}}, ErrorKind::Other, "project_name 不能为空"},
      {{"p", "", {"missing.kt"}, {}}, ErrorKind::Io, ""},
      {{"p", "", {"../outside.kt"}, {}}, ErrorKind::OutOfWorkspace,
       "path ../outside.kt escapes workspace " + fs::canonical(ws).string()},
      {{"p", "", {std::string("a\0.kt", 5)}, {}}, ErrorKind::Io, ""},
  };
  for (const auto& c : cases) {
    auto r = adapter.scaffold(ws, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_FALSE(fs::exists(ws / "build.gradle.kts"));
  }
  // A link inside the workspace that leads out is refused when the sources are searched.
  fs::create_symlink(dir / "outside.kt", ws / "src/link.kt");
  auto linked = adapter.scaffold(ws, {"p", "", {}, {}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), ErrorKind::OutOfWorkspace);
  fs::remove(ws / "src/link.kt");

  // No Kotlin source anywhere outside the skipped folders.
  test::TempDir empty;
  // A .kt file only under build does not count, and README.md is no source, so there is nothing to
  // assemble and no build file is written.
  test::write_text(empty / "build/X.kt", "");
  auto none = adapter.scaffold(empty.path(), {"p", "", {"README.md"}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "清单中无 *.kt/*.kts 源文件，无法组装");
  EXPECT_FALSE(fs::exists(empty / "build.gradle.kts"));
}

// ---- the check pipeline, with stand-in compilers ---------------------------------

constexpr std::string_view kKtDegrade =
    "本机无 kotlinc（Kotlin 工具链缺失），如实降级到 Kotlin 结构级扫描：仅查括号配平、未闭合字符串/注释/字符、顶层重复 "
    "class/object/interface 声明；不做类型检查、成员校验、模块解析——完整语义需 kotlinc（设 KESTRO_KOTLINC 或加入 PATH）";

TEST(KotlinCheck, EnumerationFailureAndEmptyWorkspace) {
  test::TempDir dir;
  // A workspace that cannot be enumerated gives CheckFailed under the fallback engine name with no
  // error count. The note carries the enumeration error's display text.
  auto failed = kt::check_kt_workspace_with(dir / "nope", std::string("/bin/false"));
  EXPECT_EQ(failed.status, CheckStatus::CheckFailed);
  EXPECT_EQ(failed.engine, "fallback-structural-kt");
  EXPECT_FALSE(failed.error_count);
  EXPECT_EQ(failed.note, "无法枚举工作区 Kotlin 文件: not found: 工作区目录不存在: " + (dir / "nope").string());

  // No source outside the skipped folders: nothing to check, no compiler started.
  test::write_text(dir / "ws/build/Gen.kt", "class Gen\n");
  const auto marker = dir / "started";
  // The stub appends its arguments to marker on every run, so a missing marker proves no compiler
  // was started.
  const auto compiler = stub(dir, "kotlinc", "echo \"$*\" >> " + marker.string() + "\n");
  auto empty = kt::check_kt_workspace_with(dir / "ws", compiler.string());
  EXPECT_EQ(empty, CheckReport::completed("fallback-structural-kt", {}));
  EXPECT_FALSE(fs::exists(marker));

  // A source that is not UTF-8 is a source all the same: the compiler gets
  // it and judges its bytes; the scan, which cannot, names it.
  test::write_text(dir / "ws/A.kt", "class A\n// caf\xe9\n");
  EXPECT_EQ(kt::check_kt_workspace_with(dir / "ws", compiler.string()), CheckReport::completed("kotlinc", {}));
  // Prepending "\n" lets the search match A.kt as a whole line right before -d, even on the
  // marker's first line.
  EXPECT_NE(("\n" + test::read_text(marker)).find("\nA.kt -d "), std::string::npos) << test::read_text(marker);
  EXPECT_EQ(kt::check_kt_workspace_with(dir / "ws", std::string("/nonexistent/kotlinc")),
            CheckReport::completed("fallback-structural-kt", {{"A.kt", 2, "SYNTAX_ERROR", "not UTF-8"}},
                                   std::string(kKtDegrade)));
}

TEST(KotlinCheck, FallbackScanWhenTheCompilerIsMissing) {
  test::TempDir dir;
  test::write_text(dir / "a/A.kt", "class A {\n");
  // A.kt leaves a brace open and B.kt declares A again on its second line, which gives one issue
  // of each kind.
  test::write_text(dir / "b/B.kt", "\nclass A\n");
  // A path that does not exist and an empty tool string both lead to the same fallback and note.
  for (const std::optional<std::string>& tool : {std::optional<std::string>("/nonexistent/kotlinc"),
                                                 std::optional<std::string>("")}) {
    auto r = kt::check_kt_workspace_with(dir.path(), tool);
    EXPECT_EQ(r.status, CheckStatus::Completed);
    EXPECT_EQ(r.engine, "fallback-structural-kt");
    EXPECT_EQ(r.note, kKtDegrade);
    ASSERT_EQ(r.issues.size(), 2u);
    EXPECT_EQ(r.issues[0], (CheckIssue{"a/A.kt", 1, "SYNTAX_ERROR", "unclosed '{'"}));
    // The duplicate is reported at the later declaration and names both places as path:line.
    EXPECT_EQ(r.issues[1], (CheckIssue{"b/B.kt", 2, "DUPLICATE_DECLARATION",
                                       "'A' is declared in multiple places: a/A.kt:1 and b/B.kt:2"}));
    EXPECT_FALSE(r.passed);
  }
  // The variable names the compiler when no override is given.
  test::EnvGuard env("KESTRO_KOTLINC", "  /nonexistent/kotlinc  ");
  EXPECT_EQ(kt::check_kt_workspace(dir.path()).engine, "fallback-structural-kt");
}

TEST(KotlinCheck, RunArgumentsOutputFolderAndOutcomes) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "src/Main.kt", "fun main() {}\n");
  test::write_text(ws / "build.gradle.kts", "plugins {}\n");
  const fs::path log = dir / "args";
  // Records its arguments and working folder, leaves a file in -d, then
  // behaves as told by the variable.
  const auto compiler = stub(dir, "kotlinc",
                             "[ \"$1\" = -version ] && exit 0\n"
                             "pwd > " + log.string() + "\n"
                             "printf '%s\\n' \"$@\" >> " + log.string() + "\n"
                             "for a; do out=$a; done; mkdir -p \"$out\"; touch \"$out/x.class\"\n"
                             "case $STUB_MODE in\n"
                             "  located) echo 'src/Main.kt:1:5: error: unresolved reference: q' >&2; exit 0;;\n"
                             "  garbage) echo 'exception: internal error' >&2; exit 1;;\n"
                             "  hang) sleep 600;;\n"
                             "esac\n");
  {
    test::EnvGuard mode("STUB_MODE", "located");
    auto r = kt::check_kt_workspace_with(ws, compiler.string());
    EXPECT_EQ(r, CheckReport::completed(
                     "kotlinc", {{"src/Main.kt", 1, "UNDECLARED_TYPE", "unresolved reference: q"}}));
    const auto lines = test::read_text(log);
    // Gradle scripts are not sources; the output folder is fresh and removed afterwards.
    EXPECT_TRUE(lines.starts_with(fs::canonical(ws).string() + "\nsrc/Main.kt\n-d\n")) << lines;
    // The output folder is the text between the last "-d\n" and the final line feed, hence the
    // offsets +3 and -4.
    const auto out_dir = lines.substr(lines.rfind("-d\n") + 3, lines.size() - lines.rfind("-d\n") - 4);
    EXPECT_TRUE(fs::path(out_dir).filename().string().starts_with("kestro2-kt-out-")) << out_dir;
    // The folder the stub filled with x.class is gone once the check returns.
    EXPECT_FALSE(fs::exists(out_dir));
  }
  {
    test::EnvGuard mode("STUB_MODE", "garbage");
    auto r = kt::check_kt_workspace_with(ws, compiler.string());
    // Exit 1 with no located diagnostic gives a failed report, not a passing one.
    EXPECT_EQ(r, CheckReport::failed("kotlinc", "kotlinc 存在但编译非零退出且无法解析诊断，诊断不可用"));
  }
  {
    test::EnvGuard mode("STUB_MODE", "clean");
    EXPECT_EQ(kt::check_kt_workspace_with(ws, compiler.string()), CheckReport::completed("kotlinc", {}));
  }
  {
    // The version probe is bound by the check's time-out too: long enough
    // for a loaded machine to start the stub's shell.
    test::EnvGuard mode("STUB_MODE", "hang");
    // TimeoutScope sets a 3 s limit for checks made in this scope. The hang mode sleeps 600 s, so
    // the run is ended and the note quotes the limit.
    static_check::TimeoutScope scope(3s);
    auto r = kt::check_kt_workspace_with(ws, compiler.string());
    EXPECT_EQ(r, CheckReport::failed("kotlinc", "kotlinc 运行超过 3s 未结束，已终止，诊断不可用"));
  }
}

TEST(KotlinCheck, OnlyBuildScriptsMeanNothingToCompile) {
  test::TempDir dir;
  test::write_text(dir / "ws/build.gradle.kts", "plugins {}\n");
  // With only a build script there is no source, and the result is a completed fallback report
  // with no issues rather than the stub's failure.
  const auto compiler = stub(dir, "kotlinc", "[ \"$1\" = -version ] && exit 0\necho 'error: no source files' >&2; exit 1\n");
  EXPECT_EQ(kt::check_kt_workspace_with(dir / "ws", compiler.string()),
            CheckReport::completed("fallback-structural-kt", {}));
}

}  // namespace
}  // namespace kestro
