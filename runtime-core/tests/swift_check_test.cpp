/*
 * Tests the Swift static check: the tokenizer, the structural scan over token units, exact builtin
 * type names and compiler diagnostic parsing, each through a table, then check_workspace end to
 * end. The workspace tests stand a shell script in for swiftc, chosen through KESTRO_SWIFTC or
 * passed to check_workspace_with; it records its arguments in <stub>.args and prints chosen
 * diagnostics. Each case can then check the engine used, the whole report and the exact compiler
 * command. The last test reaches scaffolding and the check through the language adapter registry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "kestro/swift_check.hpp"
#include "test_support.hpp"
#include "xcode_fixture.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using static_check::FileUnit;
using static_check::TokenKind;

// ---- tokens and the scan ---------------------------------------------------------

std::string render(const std::vector<static_check::Token>& tokens) {
  // Renders each token as a kind tag with its text and "@line", space separated; strings show only
  // S, so their escapes never need spelling out.
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::Identifier: out += "I:" + t.text; break;
      case TokenKind::Number: out += "N:" + t.text; break;
      case TokenKind::String: out += "S"; break;
      case TokenKind::Arrow: out += "->"; break;
      case TokenKind::Punct: out += std::string("P:") + t.ch; break;
    }
    out += "@" + std::to_string(t.line);
  }
  return out;
}

TEST(SwiftTokens, Table) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  // Pins the tokenizer's exact output: 0x1F reads as N:0 then I:x1F; 1.5e splits into 1.5 and e;
  // 1.x into 1, '.' and x. A backslash-escaped newline inside a string is not counted as a line
  // while a raw one is. An unclosed string still yields S, an unclosed block comment yields
  // nothing, and each byte of a two-byte UTF-8 character becomes its own punctuation token.
  const Case cases[] = {
      {"0x1F 1e5 1.5e10 1.5e 1.x 1_000.0_1 2.5E-3",
       "N:0@1 I:x1F@1 N:1e5@1 N:1.5e10@1 N:1.5@1 I:e@1 N:1@1 P:.@1 I:x@1 N:1_000.0_1@1 N:2.5E-3@1"},
      {"a->b -c", "I:a@1 ->@1 I:b@1 P:-@1 I:c@1"},
      {"\"a\\\nb\" x", "S@1 I:x@1"},
      {"\"a\nb\" x", "S@2 I:x@2"},
      {"\"\"\"\nq \\\" (\n\"\"\" z", "S@3 I:z@3"},
      {"/* a\n b */ c // d (\n e", "I:c@2 I:e@3"},
      {"\"open\n(", "S@2"},
      {"/* open\n(", ""},
      {"\xC3\xA9", "P:\xC3@1 P:\xA9@1"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(static_check::tokenize_swift(c.text)), c.tokens) << c.text;
}

using Sources = std::vector<std::pair<std::string, std::string>>;

std::vector<CheckIssue> scan(const Sources& sources) {
  std::vector<FileUnit> units;
  // Each source becomes one unit of path and tokens; scan_swift receives them all at once, which
  // the cross-file duplicate check needs.
  for (const auto& [path, text] : sources) units.push_back({path, static_check::tokenize_swift(text)});
  return static_check::scan_swift(units);
}

struct ScanCase {
  std::string name;
  Sources sources;
  std::vector<CheckIssue> want;
};

TEST(SwiftScan, Table) {
  // In "undeclared types", generic parameters count only inside their own declaration, so B's R
  // and T are reported; Foo.Bar reports only Foo. In "members", issues from type member lookups
  // come before those on variables and labels, as the line order shows. In "literal types",
  // optional and implicitly unwrapped types are named without their mark, and a literal on the
  // next line is reported at its own line.
  const ScanCase cases[] = {
      {"brackets",
       {{"A.swift", "{ ( }"},
        {"B.swift", "}"},
        {"C.swift", "let s = \"(\" // (\n/* [\n*/ let t = \"\"\"\n(\n\"\"\"\n)\n"}},
       {{"A.swift", 1, "bracket_mismatch", "closing '}' mismatches open '('"},
        {"A.swift", 1, "bracket_mismatch", "unclosed '{'"},
        {"B.swift", 1, "bracket_mismatch", "unmatched closing '}'"},
        {"C.swift", 6, "bracket_mismatch", "unmatched closing ')'"}}},
      {"duplicates",
       {{"A.swift", "struct Item {}\nprivate struct Local {}\nenum Outer { struct Inner {} }\n"},
        {"B.swift", "// b\nstruct Item {}\nprivate struct Local {}\nenum Other { struct Inner {} }\nclass Item {}\n"}},
       {{"A.swift", 1, "duplicate_declaration",
         "type 'Item' is declared in multiple places: A.swift:1, B.swift:2, B.swift:5"}}},
      {"undeclared types",
       {{"A.swift",
         "struct Box<T: Equatable, U> { let t: T; let u: U }\n"
         "let v: Widget\n"
         "let a: Array<Widget>\n"
         "func make<R>() -> R { fatalError() }\n"
         "let w = Gadget()\n"
         "let c = x as? Thing\n"
         "let l: [Part] = []\n"
         "let m = Missing.self\n"
         "let f: Foo.Bar\n"},
        {"B.swift", "func other() -> R { fatalError() }\nlet z: T\n"}},
       {{"A.swift", 2, "undeclared_type", "reference to undeclared type 'Widget'"},
        {"A.swift", 5, "undeclared_type", "reference to undeclared type 'Gadget'"},
        {"A.swift", 6, "undeclared_type", "reference to undeclared type 'Thing'"},
        {"A.swift", 7, "undeclared_type", "reference to undeclared type 'Part'"},
        {"A.swift", 9, "undeclared_type", "reference to undeclared type 'Foo'"},
        {"B.swift", 1, "undeclared_type", "reference to undeclared type 'R'"},
        {"B.swift", 2, "undeclared_type", "reference to undeclared type 'T'"}}},
      {"members and initializer labels",
       {{"A.swift",
         "struct Point { var x: Int; var y: Int }\n"
         "extension Point { func length() -> Double { let inner = 1; return 0 } }\n"
         "typealias Handler = Int\n"
         "let a = Point.origin\n"
         "let b = Point.init(x: 1, y: 2)\n"
         "let c = Handler.anything\n"
         "let d = Point.length\n"
         "let p = Point(x: 1, y: 2)\n"
         "let q = p.z\n"
         "let r = Point(x: 1, z: 2)\n"
         "let s = Point(x: [1, 2].count, y: f(z: 3))\n"
         "let inside = Point.inner\n"}},
       {{"A.swift", 4, "unknown_member", "type 'Point' has no member 'origin'"},
        {"A.swift", 5, "unknown_member", "type 'Point' has no member 'init'"},
        {"A.swift", 12, "unknown_member", "type 'Point' has no member 'inner'"},
        {"A.swift", 9, "unknown_member", "type 'Point' has no member 'z'"},
        {"A.swift", 10, "unknown_member_label", "type 'Point' has no member 'z' (init argument label)"}}},
      {"literal types",
       {{"A.swift",
         "let count: Int = \"three\"\n"
         "let name: String? = 5\n"
         "var on: Bool = 1\n"
         "let n: Int = -1\n"
         "let d: Double = 1\n"
         "let Flag: Bool = 1\n"
         "let ok: Bool = true\n"
         "let i: Int = false\n"
         "var t: Character! =\n"
         "  true\n"}},
       {{"A.swift", 1, "type_mismatch", "type mismatch: cannot assign string literal to 'Int'"},
        {"A.swift", 2, "type_mismatch", "type mismatch: cannot assign numeric literal to 'String'"},
        {"A.swift", 3, "type_mismatch", "type mismatch: cannot assign numeric literal to 'Bool'"},
        {"A.swift", 8, "type_mismatch", "type mismatch: cannot assign boolean literal to 'Int'"},
        {"A.swift", 10, "type_mismatch", "type mismatch: cannot assign boolean literal to 'Character'"}}},
      // Duplicates over the whole workspace first, then each file in turn:
      // brackets, type references, variables and labels, literals.
      {"global order",
       {{"A.swift", "let x: Int = \"s\"\nlet y = Point.nope\nlet z = y.gone\n(\n"},
        {"B.swift", "struct Point {}\nstruct Point {}\n"}},
       {{"B.swift", 1, "duplicate_declaration", "type 'Point' is declared in multiple places: B.swift:1, B.swift:2"},
        {"A.swift", 4, "bracket_mismatch", "unclosed '('"},
        {"A.swift", 2, "unknown_member", "type 'Point' has no member 'nope'"},
        {"A.swift", 3, "unknown_member", "type 'Point' has no member 'gone'"},
        {"A.swift", 1, "type_mismatch", "type mismatch: cannot assign string literal to 'Int'"}}},
  };
  // Compares whole issue lists, so order counts as well as content.
  for (const auto& c : cases) EXPECT_EQ(scan(c.sources), c.want) << c.name;
}

// Matching is exact and case sensitive: qualified, generic, sugared, optional, padded and empty
// spellings are rejected, as is a known name with one character added.
TEST(SwiftBuiltinTypes, ExactNamesOnly) {
  for (const char* yes : {"String", "Int", "View", "UNTimeIntervalNotificationTrigger", "Map", "AES", "App", "URL",
                          "Set", "Any", "CC_SHA256", "ZStack", "AVAudioPlayer", "Purchases"}) {
    EXPECT_TRUE(static_check::is_builtin_type(yes)) << yes;
  }
  for (const char* no : {"string", "view", "INT", "Swift.String", "Array<Int>", "[Int]", "String?", "String ", "",
                         "Op", "Widget", "UNTimeIntervalNotificationTriggerX"}) {
    EXPECT_FALSE(static_check::is_builtin_type(no)) << no;
  }
}

TEST(CompilerDiagnostics, ErrorLines) {
  struct Case {
    std::string line;
    std::optional<std::tuple<std::string, std::uint64_t, std::string>> want;
  };
  // Only "error" and "fatal error" lines with a file, a line that parses and fits, and a column
  // are taken. The file is cut to its last component under either separator, a colon inside the
  // name stays in it, a leading '+' is accepted and the message is trimmed. Lines with no usable
  // location, negative or non-numeric lines, overflowing lines and warnings yield nothing.
  const Case cases[] = {
      {R"(C:\ws\Sources\App.swift:12:5: error: cannot find 'x' in scope)",
       {{"App.swift", 12, "cannot find 'x' in scope"}}},
      {"/ws/App/main.m:12:5: error: use of undeclared identifier 'foo'",
       {{"main.m", 12, "use of undeclared identifier 'foo'"}}},
      {"/ws/x.m:1:9: fatal error: 'UIKit/UIKit.h' file not found", {{"x.m", 1, "'UIKit/UIKit.h' file not found"}}},
      {"/ws/a.swift:+7:1: error:  spaced  ", {{"a.swift", 7, "spaced"}}},
      {"x:y:5:2: error: m", {{"x:y", 5, "m"}}},
      {"<unknown>:0: error: unable to load standard library", std::nullopt},
      {"error: no input files", std::nullopt},
      {"clang: error: no input files", std::nullopt},
      {"clang: fatal error: no input files", std::nullopt},
      {"/ws/a.swift:-3:1: error: m", std::nullopt},
      {"/ws/a.swift:12a:1: error: m", std::nullopt},
      {"/ws/a.swift:99999999999999999999:1: error: m", std::nullopt},
      {"/ws/a.swift:3:1: warning: unused", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = static_check::parse_error_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(std::tie(got->file, got->line, got->message), *c.want) << c.line;
  }
  // Splits on newlines, drops a carriage return before one and keeps empty lines.
  EXPECT_EQ(static_check::output_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
}

// ---- the workspace check ---------------------------------------------------------------

// A compiler stand-in: "--version" exits with `probe_exit`; a run records
// its arguments in "<stub>.args", prints `stderr_text` and exits with
// `exit_code`.
fs::path make_stub(const fs::path& dir, std::string_view stderr_text, int exit_code = 0, int probe_exit = 0,
                   std::string_view extra = "") {
  // The script runs `extra` before recording anything, so "exec sleep 600" replaces it before any
  // args file is written. The heredoc delimiter is quoted, so stderr_text is printed as is; it
  // must be empty or end with a newline, since DIAG must start a line.
  const fs::path stub = dir / "swiftc-stub";
  test::write_text(stub, fmt::format("#!/bin/sh\n[ \"$1\" = \"--version\" ] && exit {}\n{}\nprintf '%s\\n' \"$@\" > "
                                     "\"$0.args\"\ncat >&2 <<'DIAG'\n{}DIAG\nexit {}\n",
                                     probe_exit, extra, stderr_text, exit_code));
  ::chmod(stub.c_str(), 0755);
  return stub;
}

// The note every fallback report carries, compared byte for byte.
constexpr std::string_view kDegradeNote =
    "本机无 Swift 工具链（Linux），如实降级到结构级扫描 + 字面量类型兼容性检查（fallback）：仅查括号配平、未声明类型引用、"
    "已知类型成员缺失、变量成员/初始化参数标签、重复声明、String→Int 类字面量类型不匹配；不做完整类型推导/协议一致性/"
    "泛型约束等语义检查——此类完整语义需 swiftc -typecheck（设 KESTRO_SWIFTC 指向 Linux Swift 工具链）或云端 Codemagic";

struct CheckWorkspace {
  test::TempDir dir{"kestro-swiftcheck"};
  fs::path ws = dir / "ws";
  fs::path tools = dir / "tools";
  // Two sources to start: App.swift declares App and View.swift references the undeclared Widget,
  // so the fallback scan finds exactly one issue and a compiler receives both files.
  CheckWorkspace() {
    test::write_text(ws / "Sources/App.swift", "struct App {}\n");
    test::write_text(ws / "Sources/View.swift", "let v: Widget\n");
    fs::create_directories(tools);
  }
  // The compiler arguments are compared against this canonical root, which can differ from the
  // temp path when that is reached through a link.
  fs::path root() const { return fs::canonical(ws); }
};

TEST(SwiftWorkspaceCheck, EarlyOutcomesStartNoCompiler) {
  test::TempDir dir("kestro-swiftcheck");
  const fs::path missing = dir / "missing";
  // A missing folder fails the check before any engine runs; the failure keeps the fallback engine
  // name, has no error count and is neither passed nor clean.
  const auto failed = static_check::check_workspace(missing);
  EXPECT_EQ(failed.status, CheckStatus::CheckFailed);
  EXPECT_EQ(failed.engine, "fallback-structural");
  EXPECT_EQ(failed.note, "无法枚举工作区 .swift 文件: not found: 工作区目录不存在: " + missing.string());
  EXPECT_FALSE(failed.error_count);
  EXPECT_FALSE(failed.passed || failed.clean);

  // No source outside the skipped folders: a clean report and no process.
  const fs::path stub = make_stub(dir.path(), "");
  // Sources under an .xcodeproj folder are skipped, so this unbalanced file is never scanned and
  // the workspace counts as having none.
  test::write_text(dir / "ws/Old.xcodeproj/x.swift", "{");
  test::EnvGuard env("KESTRO_SWIFTC", stub.string());
  const auto clean = static_check::check_workspace(dir / "ws");
  EXPECT_EQ(clean, CheckReport::completed("fallback-structural", {}));
  // No args file means no compile run reached the stub.
  EXPECT_FALSE(fs::exists(stub.string() + ".args"));
}

TEST(SwiftWorkspaceCheck, FallsBackWhenNoCompilerRuns) {
  CheckWorkspace w;
  const auto want_issues =
      std::vector<CheckIssue>{{"Sources/View.swift", 1, "undeclared_type", "reference to undeclared type 'Widget'"}};
  const auto failing_probe = make_stub(w.tools, "", 0, 1);
  // An empty tool, a path that does not exist and a stub whose version probe exits 1 all fall back
  // to the scan with the same issues and note.
  for (const std::optional<std::string>& tool :
       {std::optional<std::string>(""), std::optional<std::string>((w.dir / "none").string()),
        std::optional<std::string>(failing_probe.string())}) {
    const auto report = static_check::check_workspace_with(w.ws, tool);
    EXPECT_EQ(report, CheckReport::completed("fallback-structural", want_issues, std::string(kDegradeNote))) << *tool;
  }
  // Blank KESTRO_SWIFTC means "swiftc", which this PATH does not hold.
  test::EnvGuard path("PATH", w.tools.string());
  // PATH now holds only the tools folder, which holds no swiftc.
  test::EnvGuard env("KESTRO_SWIFTC", " \t ");
  EXPECT_EQ(static_check::check_workspace(w.ws).engine, "fallback-structural");

  // A file reached through a link out of the workspace is named by its path.
  test::TempDir outside("kestro-outside");
  test::write_text(outside / "x.swift", "{");
  fs::create_directory_symlink(outside.path(), w.ws / "ext");
  const auto linked = static_check::check_workspace_with(w.ws, "");
  // Two issues: the Widget reference and the brace left open in the file reached through ext, the
  // latter second.
  ASSERT_EQ(linked.issues.size(), 2u);
  EXPECT_EQ(linked.issues[1], (CheckIssue{(w.ws / "ext/x.swift").string(), 1, "bracket_mismatch", "unclosed '{'"}));
}

TEST(SwiftWorkspaceCheck, CompilerOutcomes) {
  struct Case {
    std::string name;
    std::string stderr_text;
    int exit_code;
    CheckReport want;
  };
  // Only located error lines become issues, and warnings are dropped; the exit code alone decides
  // nothing: exit 0 with an error gives one issue, exit 1 with nothing readable fails the check.
  // Files are named by their last component, so two View.swift files keep the same name, and lines
  // that cannot be parsed are dropped.
  const Case cases[] = {
      {"located error with exit 0",
       "/x/Sources/App.swift:12:5: error: cannot find 'x' in scope\n/x/App.swift:3:1: warning: w\n", 0,
       CheckReport::completed("swiftc-typecheck", {{"App.swift", 12, "swiftc_error", "cannot find 'x' in scope"}})},
      {"same file names in two folders, unreadable lines dropped",
       "/x/Sources/A/View.swift:1:1: error: a\n/x/Sources/B/View.swift:2:1: error: b\n/x/V.swift:-3:1: error: c\n"
       "/x/V.swift:12a:1: error: d\n",
       1,
       CheckReport::completed("swiftc-typecheck",
                              {{"View.swift", 1, "swiftc_error", "a"}, {"View.swift", 2, "swiftc_error", "b"}})},
      {"clean", "", 0, CheckReport::completed("swiftc-typecheck", {})},
      {"failed without readable diagnostics", "<unknown>:0: error: unable to load standard library\nerror: no input files\n",
       1,
       CheckReport::failed("swiftc-typecheck",
                           "swiftc 存在但 -typecheck 非零退出且无法解析诊断（可能缺 iOS SDK），诊断不可用")},
  };
  for (const auto& c : cases) {
    CheckWorkspace w;
    const auto stub = make_stub(w.tools, c.stderr_text, c.exit_code);
    // Spaces around the value are trimmed before it is used as the program path.
    test::EnvGuard env("KESTRO_SWIFTC", "  " + stub.string() + "  ");
    EXPECT_EQ(static_check::check_workspace(w.ws), c.want) << c.name;
    // The arguments are -typecheck, then every source as an absolute canonical path in sorted
    // order.
    EXPECT_EQ(test::read_text(stub.string() + ".args"),
              "-typecheck\n" + (w.root() / "Sources/App.swift").string() + "\n" +
                  (w.root() / "Sources/View.swift").string() + "\n")
        << c.name;
  }
}

// A source that is not UTF-8 is a source all the same: the compiler gets it
// and judges its bytes; the scan, which cannot, names it, and still reads
// the types it declares.
TEST(SwiftWorkspaceCheck, SourcesNotUtf8AreNeverSkipped) {
  CheckWorkspace w;
  // The byte 0xE9 alone is not valid UTF-8, putting the bad line at 2; the file also declares
  // Widget.
  test::write_text(w.ws / "Sources/Old.swift", "struct Widget {}\n// caf\xe9\n");
  const auto stub = make_stub(w.tools, "");
  EXPECT_EQ(static_check::check_workspace_with(w.ws, stub.string()), CheckReport::completed("swiftc-typecheck", {}));
  EXPECT_EQ(test::read_text(stub.string() + ".args"),
            "-typecheck\n" + (w.root() / "Sources/App.swift").string() + "\n" +
                (w.root() / "Sources/Old.swift").string() + "\n" + (w.root() / "Sources/View.swift").string() + "\n");
  // Only the encoding issue remains: Old.swift's Widget still counts as declared, so View.swift's
  // reference is no longer reported.
  EXPECT_EQ(static_check::check_workspace_with(w.ws, ""),
            CheckReport::completed("fallback-structural", {{"Sources/Old.swift", 2, "invalid_utf8", "not UTF-8"}},
                                   std::string(kDegradeNote)));
}

// The compile never ends by itself; its version probe, bound by the same
// time-out, answers at once, so the time-out is long enough for a loaded
// machine to start the probe's shell: the compile ends at it all the same.
TEST(SwiftWorkspaceCheck, CompilerRunEndsAtItsTimeOut) {
  CheckWorkspace w;
  const auto stub = make_stub(w.tools, "", 0, 0, "exec sleep 600");
  // With the time-out at 3 s for this scope, the report must be the time-out failure rather than a
  // wait on the 600 s sleep.
  static_check::TimeoutScope scope(3s);
  const auto report = static_check::check_workspace_with(w.ws, stub.string());
  EXPECT_EQ(report, CheckReport::failed("swiftc-typecheck", static_check::timeout_note("swiftc", 3s)));
}

TEST(SwiftAdapterTest, ForwardsToAssemblerAndCheck) {
  LanguageAdapterRegistry registry;
  const LanguageAdapter* swift = registry.resolve("swift");
  ASSERT_NE(swift, nullptr);
  EXPECT_EQ(swift->language(), Language::Swift);

  CheckWorkspace w;
  // The request names Demo, has an empty bundle_id and one source; the empty bundle_id is refused
  // with that message.
  ScaffoldRequest request{"Demo", "", {"Sources/App.swift"}, std::nullopt};
  auto refused = swift->scaffold(w.ws, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bundle_id 不能为空");

  request.bundle_id = "com.example.demo";
  auto plain = swift->scaffold(w.ws, request);
  ASSERT_TRUE(plain) << plain.error().display();
  request.app_name = "Shown Name";
  auto named = swift->scaffold(w.ws, request);
  ASSERT_TRUE(named);
  // app_name alone leaves the project text unchanged.
  EXPECT_EQ(named->project_text, plain->project_text);
  EXPECT_EQ(named->workspace, w.ws);
  // The files listed are the asset catalog plus the given sources.
  EXPECT_EQ(named->files, (std::vector<std::string>{"Assets.xcassets", "Sources/App.swift"}));
  EXPECT_EQ(named->xcodeproj, w.ws / "Demo.xcodeproj");
  EXPECT_EQ(named->pbxproj, w.ws / "Demo.xcodeproj/project.pbxproj");
  EXPECT_EQ(named->info_plist, w.ws / "Resources/Info.plist");

  // A compiler path that does not exist makes the adapter's check fall back as well.
  test::EnvGuard env("KESTRO_SWIFTC", (w.dir / "none").string());
  EXPECT_EQ(swift->static_check(w.ws).engine, "fallback-structural");
}

}  // namespace
}  // namespace kestro
