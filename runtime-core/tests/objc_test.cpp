// ctest-labels: unit integration
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "kestro/objc.hpp"
#include "kestro/scaffold.hpp"
#include "test_support.hpp"
#include "xcode_fixture.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// The adapter is resolved through a registry built once, on the first call. Because the registry
// is a function-local static, the returned reference stays valid for the whole test run. The
// result of resolve is dereferenced without a check, so every test here relies on "objc" being
// registered.
const LanguageAdapter& objc_adapter() {
  static const LanguageAdapterRegistry registry;
  return *registry.resolve("objc");
}

// Each instance owns a fresh temp directory and copies the input fixture into its "ws" subfolder.
// Members initialise in declaration order, so dir exists before ws is derived from it. Anything
// written beside ws inside dir, such as "other", lies outside the workspace.
struct ObjcWorkspace {
  test::TempDir dir{"kestro-objc"};
  fs::path ws = dir / "ws";
  ObjcWorkspace() { test::copy_tree(test::xcode_fixture("objc/input"), ws); }
};

// The defaults give every test the name "Demo" and the bundle "com.example.Demo". The fourth
// request field is always left empty.
ScaffoldRequest request(std::vector<std::string> manifest, std::string name = "Demo",
                        std::string bundle = "com.example.Demo") {
  return ScaffoldRequest{std::move(name), std::move(bundle), std::move(manifest), std::nullopt};
}

// ---- skeleton ---------------------------------------------------------------------

TEST(ObjcScaffold, MatchesGoldenFilesAndIsRepeatable) {
  ObjcWorkspace w;
  ASSERT_EQ(objc_adapter().language(), Language::Objc);
  // With an empty manifest, scaffold takes the sources the fixture already holds.
  auto out = objc_adapter().scaffold(w.ws, request({}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(test::golden_mismatches(test::xcode_fixture("objc/expected"), w.ws), std::vector<std::string>{});
  // The list comes out sorted by path, with the header included and both .m and .mm sources
  // counted.
  EXPECT_EQ(out->files, (std::vector<std::string>{"Sources/AppDelegate.h", "Sources/AppDelegate.m", "Sources/View.mm",
                                                  "Sources/main.m"}));
  EXPECT_EQ(out->workspace, w.ws);
  EXPECT_EQ(out->xcodeproj, w.ws / "Demo.xcodeproj");
  EXPECT_EQ(out->pbxproj, w.ws / "Demo.xcodeproj/project.pbxproj");
  EXPECT_EQ(out->info_plist, w.ws / "Resources/Info.plist");
  EXPECT_EQ(out->project_text, test::read_text(out->pbxproj));
  // Exactly two files written: no scheme, no catalog, no sources.
  EXPECT_EQ(test::relative_files(w.ws).size(), 6u);

  // A second scaffold over the result must succeed and still match the golden tree byte for byte,
  // which is what makes it repeatable.
  ASSERT_TRUE(objc_adapter().scaffold(w.ws, request({})));
  EXPECT_EQ(test::golden_mismatches(test::xcode_fixture("objc/expected"), w.ws), std::vector<std::string>{});

  // Info.plist must draw no complaint from xmllint. The project listing must name only the .m and
  // .mm files as sources, not the header, under a single target with Debug and Release
  // configurations.
  EXPECT_EQ(test::xmllint_complaint(out->info_plist), "");
  EXPECT_EQ(test::list_project(out->pbxproj),
            R"({"targets":[{"name":"Demo","sources":["Sources/AppDelegate.m","Sources/View.mm","Sources/main.m"],)"
            R"("configurations":["Debug","Release"]}],"configurations":["Debug","Release"]})"
            "\n");
}

// A row with a nonempty files list expects success with exactly those files. A row with an empty
// list expects failure of the given kind, plus the exact message when error is set.
TEST(ObjcScaffold, ManifestChoice) {
  struct Case {
    std::vector<std::string> manifest;
    std::vector<std::string> files;  // empty: expect the error
    ErrorKind kind = ErrorKind::Other;
    std::string error = {};
  };
  // The first row lists no sources, so the workspace is scanned: build/out.m is picked up, but the
  // .m inside Old.xcodeproj is not. In the second row, a backslash path and a slash path yield
  // Sources/main.m once, and notes.txt is dropped. The remaining rows cover headers only, a listed
  // file that does not exist, and a path that escapes the workspace.
  const Case cases[] = {
      {{"README.md", "Assets.xcassets"},
       {"Sources/AppDelegate.h", "Sources/AppDelegate.m", "Sources/View.mm", "Sources/main.m", "build/out.m"}},
      {{"Sources\\main.m", "Sources/main.m", "notes.txt"}, {"Sources/main.m"}},
      {{"Sources/AppDelegate.h"}, {}, ErrorKind::Other, "清单中无 *.m/*.mm 源文件，无法组装"},
      {{"Sources/gone.m"}, {}, ErrorKind::Io},
      {{"../other/x.m"}, {}, ErrorKind::OutOfWorkspace, "../other/x.m"},
  };
  for (const auto& c : cases) {
    ObjcWorkspace w;
    // These files are written before every row: a source under build/, one inside an existing
    // .xcodeproj bundle, and one beside ws for the escape case.
    test::write_text(w.ws / "build/out.m", "");
    test::write_text(w.ws / "Old.xcodeproj/inner.m", "");
    test::write_text(w.dir / "other/x.m", "");
    auto out = objc_adapter().scaffold(w.ws, request(c.manifest));
    // Calling front() needs every row's manifest to be nonempty, which each row's is.
    const std::string label = c.manifest.front();
    if (!c.files.empty()) {
      ASSERT_TRUE(out) << label << ": " << out.error().display();
      EXPECT_EQ(out->files, c.files) << label;
      continue;
    }
    ASSERT_FALSE(out) << label;
    EXPECT_EQ(out.error().kind(), c.kind) << label;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().message(), c.error) << label;
    }
    // A failed scaffold must leave no project bundle behind.
    EXPECT_FALSE(fs::exists(w.ws / "Demo.xcodeproj")) << label;
  }
}

// Each row must fail with Other and a message starting with the given prefix, and it must leave
// the workspace file list unchanged. Whitespace-only names and bundles are refused outright. A
// space in the name, or a slash or quote in the bundle, fails the pbxproj self-check on unquoted
// tokens.
TEST(ObjcScaffold, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string bundle;
    std::string error_start;
  };
  const Case cases[] = {
      {"  ", "com.example.Demo", "project_name 不能为空"},
      {"Demo", "\t", "bundle_id 不能为空"},
      {"My App", "com.example.Demo", "pbxproj 自检未通过，拒绝产出：UnquotedToken: path = My App.app 未加引号且含特殊字符；"},
      {"Demo", "com/example", "pbxproj 自检未通过，拒绝产出：UnquotedToken: PRODUCT_BUNDLE_IDENTIFIER = com/example"},
      {"Demo", "com\"x", "pbxproj 自检未通过，拒绝产出：UnquotedToken: PRODUCT_BUNDLE_IDENTIFIER = com\"x"},
  };
  for (const auto& c : cases) {
    ObjcWorkspace w;
    const auto before = test::relative_files(w.ws);
    auto out = objc_adapter().scaffold(w.ws, request({}, c.name, c.bundle));
    ASSERT_FALSE(out) << c.name << "/" << c.bundle;
    EXPECT_EQ(out.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(out.error().message().starts_with(c.error_start)) << out.error().message();
    EXPECT_EQ(test::relative_files(w.ws), before);
  }
  // Calling the generator directly with only a header gives the same no-sources error that
  // scaffold reports.
  EXPECT_EQ(objc::generate_objc_pbxproj("Demo", {}, {"a.h"}, "b").error().message(),
            "清单中无 *.m/*.mm 源文件，无法组装");
  // The id for a fixed seed string is pinned, so any change to how ids are derived fails here.
  EXPECT_EQ(objc::objc_object_id("TARGET:TravelTracker"), "8DA764858832C5020DFF07E5");
  // The quoted result is wrapped in double quotes, the quote and backslash are escaped, and the
  // tab passes through unchanged.
  EXPECT_EQ(objc::objc_quote("a\tb\"\\"), "\"a\tb\\\"\\\\\"");
}

// ---- check ---------------------------------------------------------------------------

constexpr std::string_view kDegradeNote =
    "本机无 clang（Xcode/LLVM 工具链缺失），如实降级到 ObjC 结构级扫描：仅查括号配平、@interface/@implementation/"
    "@protocol/@end 配对、重复 @interface 声明；不做类型检查、成员校验、链接检查——完整语义需 clang "
    "-fsyntax-only（设 KESTRO_CLANG 或安装 Xcode Command Line Tools）";

// A clang stand-in recording its arguments in "<stub>.args".
fs::path make_stub(const fs::path& dir, std::string_view stderr_text, int exit_code) {
  const fs::path stub = dir / "clang-stub";
  // The script exits 0 straight away on --version. Otherwise it writes each argument on its own
  // line to "<stub>.args", prints stderr_text through a quoted heredoc so the shell expands
  // nothing, and exits with exit_code. The text must be empty or end in a newline so that DIAG
  // stands on its own line.
  test::write_text(stub, fmt::format("#!/bin/sh\n[ \"$1\" = \"--version\" ] && exit 0\nprintf '%s\\n' \"$@\" > "
                                     "\"$0.args\"\ncat >&2 <<'DIAG'\n{}DIAG\nexit {}\n",
                                     stderr_text, exit_code));
  ::chmod(stub.c_str(), 0755);
  return stub;
}

TEST(ObjcCheck, EarlyOutcomes) {
  test::TempDir dir("kestro-objc");
  // A workspace directory that does not exist gives a failed report whose message names the path.
  const auto missing = objc::check_objc_workspace(dir / "missing");
  EXPECT_EQ(missing, CheckReport::failed("fallback-structural-objc", "无法枚举工作区 ObjC 文件: not found: 工作区目录不存在: " +
                                                                        (dir / "missing").string()));
  const auto stub = make_stub(dir.path(), "", 0);
  test::write_text(dir / "ws/App.xcodeproj/main.m", "{");
  test::write_text(dir / "ws/main.M", "{");
  // The only .m sits inside an .xcodeproj and the other file ends in uppercase .M, so no file
  // qualifies. The report completes empty and the compiler is never started, as the absent args
  // file shows.
  EXPECT_EQ(objc::check_objc_workspace_with(dir / "ws", stub.string()), CheckReport::completed("fallback-structural-objc", {}));
  EXPECT_FALSE(fs::exists(stub.string() + ".args"));
}

TEST(ObjcCheck, StructuralScanTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<CheckIssue> want;
  };
  const Case cases[] = {
      {"lone brace", {{"main.m", "{\n"}}, {{"main.m", 1, "SYNTAX_ERROR", "unclosed '{'"}}},
      {"bracket pairing",
       {{"a.m", "( ]\n)\n"}},
       {{"a.m", 1, "SYNTAX_ERROR", "closing ']' mismatches open '('"}, {"a.m", 2, "SYNTAX_ERROR", "unmatched closing ')'"}}},
      {"unclosed interface",
       {{"Foo.h", "#import <Foundation/Foundation.h>\n\n@interface Foo : NSObject\n"}},
       {{"Foo.h", 3, "SYNTAX_ERROR", "unclosed '@interface Foo' (missing '@end')"}}},
      {"lone end",
       {{"x.m", "\n\n\n\n\n\n\n\n@end\n"}},
       {{"x.m", 9, "SYNTAX_ERROR", "unmatched '@end' (no open @interface/@implementation/@protocol)"}}},
      {"protocol expression", {{"p.m", "id p = @protocol(Foo);\n"}},
       {{"p.m", 1, "SYNTAX_ERROR", "unclosed '@protocol ?' (missing '@end')"}}},
      {"class extension redeclares",
       {{"ViewController.h", "#import <UIKit/UIKit.h>\n\n@interface ViewController : UIViewController\n@end\n"},
        {"ViewController.m", "#import \"ViewController.h\"\n\n\n\n@interface ViewController ()\n@end\n"
                             "@implementation ViewController\n@end\n"}},
       {{"ViewController.m", 5, "INVALID_REDECLARATION",
         "interface 'ViewController' is declared in multiple places: ViewController.h:3 and ViewController.m:5"}}},
      {"literals and comments hide everything",
       {{"q.m", "NSString *s = @\"( @end \\\" [\";\nchar c = '{';\n// ] @interface X\n/* ) \n @end */\n"
                "char d = '\\'';\n"}},
       {}},
      {"a file that is not UTF-8 is named, never skipped",
       {{"ok.m", "int x;\n"}, {"legacy.m", "// caf\xe9\nint y;\n"}},
       {{"legacy.m", 1, "SYNTAX_ERROR", "not UTF-8"}}},
      {"issue order within a file",
       {{"o.m", "@end\n@interface A\n@end\n@interface A\n@end\n}\n"}},
       {{"o.m", 6, "SYNTAX_ERROR", "unmatched closing '}'"},
        {"o.m", 1, "SYNTAX_ERROR", "unmatched '@end' (no open @interface/@implementation/@protocol)"},
        {"o.m", 4, "INVALID_REDECLARATION", "interface 'A' is declared in multiple places: o.m:2 and o.m:4"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir("kestro-objc");
    for (const auto& [path, text] : c.files) test::write_text(dir / path, text);
    // This compiler path never exists, so the check falls back to the structural scan and attaches
    // the note.
    const auto report = objc::check_objc_workspace_with(dir.path(), (dir / "no-clang").string());
    EXPECT_EQ(report, CheckReport::completed("fallback-structural-objc", c.want, std::string(kDegradeNote))) << c.name;
  }
}

// The compiler is found through KESTRO_CLANG, whose value is padded with a space and a newline
// that the checker must trim. Only "path:line:col: error:" lines become issues, keyed by file
// basename, for both slash and backslash paths and CRLF endings. "clang: error:" lines and
// warnings are dropped. A nonzero exit that yields no such line gives a failed report.
TEST(ObjcCheck, ClangOutcomesWithStandIns) {
  struct Case {
    std::string name;
    std::string stderr_text;
    int exit_code;
    CheckReport want;
  };
  const Case cases[] = {
      {"located errors",
       "/ws/App/main.m:12:5: error: use of undeclared identifier 'foo'\n"
       "C:\\ws\\main.m:7:1: error: expected ';' after expression\r\n"
       "clang: error: no input files\n/ws/a.m:1:1: warning: w\n",
       1,
       CheckReport::completed("clang-syntax-only",
                              {{"main.m", 12, "UNDECLARED_TYPE", "use of undeclared identifier 'foo'"},
                               {"main.m", 7, "SYNTAX_ERROR", "expected ';' after expression"}})},
      {"clean", "", 0, CheckReport::completed("clang-syntax-only", {})},
      {"unreadable failure", "clang: error: linker command failed\n", 1,
       CheckReport::failed("clang-syntax-only",
                           "clang 存在但 -fsyntax-only 非零退出且无法解析诊断（可能缺 iOS SDK），诊断不可用")},
  };
  for (const auto& c : cases) {
    test::TempDir dir("kestro-objc");
    test::write_text(dir / "ws/Only.h", "@interface Only\n@end\n");
    const auto stub = make_stub(dir.path(), c.stderr_text, c.exit_code);
    test::EnvGuard env("KESTRO_CLANG", " " + stub.string() + "\n");
    EXPECT_EQ(objc::check_objc_workspace(dir / "ws"), c.want) << c.name;
    // Headers alone still start the compiler, with no file.
    EXPECT_EQ(test::read_text(stub.string() + ".args"), "-fsyntax-only\n") << c.name;
  }
}

// The kind is chosen from the message text. Text matching no rule, such as a missing header or a
// bare capitalised "Expected", becomes UNKNOWN_LANG_KIND.
TEST(ObjcCheck, KindMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"error: use of undeclared identifier 'x'", "UNDECLARED_TYPE"},
      {"error: expected ';' after expression", "SYNTAX_ERROR"},
      {"error: no visible @interface for 'A' declares the selector 'b'", "UNKNOWN_MEMBER"},
      {"error: redefinition of 'f'", "INVALID_REDECLARATION"},
      {"duplicate symbol _x in a.o", "DUPLICATE_SYMBOL"},
      {"ld: framework not found UIKit", "RESOURCE_MISSING"},
      {"error: 'UIKit/UIKit.h' file not found", "UNKNOWN_LANG_KIND"},
      {"error: Expected", "UNKNOWN_LANG_KIND"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(objc::map_clang_kind(text), kind) << text;
}

// ---- the real clang ------------------------------------------------------------------

std::string command_output(const std::string& program, std::vector<std::string> args) {
  // The program runs with a 30s limit. Its stdout is returned only on exit code 0; any other
  // outcome gives an empty string.
  static_check::ToolRun run;
  run.program = program;
  run.args = std::move(args);
  run.timeout = std::chrono::seconds(30);
  auto out = static_check::run_tool(run);
  return out && out->exit_code == 0 ? out->out : std::string();
}

// Foundation comes from GNUstep here: its header folders, plus a folder
// holding only the Objective-C runtime headers that GCC ships (the whole GCC
// folder would shadow clang's own headers).
std::string foundation_include_path(const fs::path& scratch) {
  // Every -I directory from gnustep-config except "-I." is appended with a trailing colon, giving
  // a colon-separated list that ends with the scratch folder.
  std::string path;
  std::istringstream flags(command_output("gnustep-config", {"--objc-flags"}));
  for (std::string flag; flags >> flag;) {
    if (flag.starts_with("-I") && flag.size() > 2 && flag != "-I.") path += flag.substr(2) + ":";
  }
  std::string gcc_include = command_output("gcc", {"-print-file-name=include"});
  while (!gcc_include.empty() && gcc_include.back() == '\n') gcc_include.pop_back();
  fs::create_directories(scratch);
  fs::create_directory_symlink(fs::path(gcc_include) / "objc", scratch / "objc");
  return path + scratch.string();
}

TEST(ObjcCheck, RealClangFindsTheRightKindFileAndLine) {
  test::TempDir dir("kestro-objc");
  // Unsetting KESTRO_CLANG makes the checker find clang by itself, and CPATH supplies the
  // Foundation headers.
  test::EnvGuard no_override("KESTRO_CLANG", std::nullopt);
  test::EnvGuard includes("CPATH", foundation_include_path(dir / "include"));

  // The skeleton's own sources check clean against Foundation.
  test::copy_tree(test::xcode_fixture("objc/input"), dir / "clean");
  EXPECT_EQ(objc::check_objc_workspace(dir / "clean"), CheckReport::completed("clang-syntax-only", {}));

  test::write_text(dir / "broken/main.m",
                   "#import <Foundation/Foundation.h>\n"
                   "\n"
                   "int main(void) {\n"
                   "    NSString *name = [NSString stringWithFormat:@\"%d\", 3];\n"
                   "    return missingCount + (int)[name length];\n"
                   "}\n");
  test::write_text(dir / "broken/Sources/ViewController.h", "#import <UIKit/UIKit.h>\n\n@interface ViewController\n@end\n");
  test::write_text(dir / "broken/Sources/ViewController.m", "#import \"ViewController.h\"\n");
  const auto report = objc::check_objc_workspace(dir / "broken");
  EXPECT_EQ(report,
            CheckReport::completed(
                "clang-syntax-only",
                {{"ViewController.h", 1, "UNKNOWN_LANG_KIND", "'UIKit/UIKit.h' file not found"},
                 {"main.m", 5, "UNDECLARED_TYPE", "use of undeclared identifier 'missingCount'"}}));
}

}  // namespace
}  // namespace kestro
