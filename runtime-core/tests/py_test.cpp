#include <gtest/gtest.h>

#include <filesystem>

#include "kestro/py.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using static_check::OpenLiteral;

// The notes are compared verbatim with the report's note, so any change to wording in the checker
// must be mirrored here; kCoverageNote goes with a py-compile run, kEmptyNote with a workspace
// that has no sources, and kDegradeNote with the structural fallback.
constexpr std::string_view kCoverageNote =
    "py_compile 仅做语法级检查（SyntaxError/IndentationError）；NameError/TypeError/ImportError "
    "等语义级检查需 pylint/pyflakes，本机未装，如实未覆盖";
constexpr std::string_view kEmptyNote = "工作区无 .py 文件，结构级扫描空转（无工具链依赖的干净结果）";
constexpr std::string_view kDegradeNote =
    "本机无 python3（Python 工具链缺失），如实降级到 Python 结构级扫描：仅查括号配平、未闭合字符串/注释、顶层重复 "
    "def/class 声明；不做语法/语义检查——完整语法需 python3 -m py_compile（设 KESTRO_PYTHON 或加入 PATH）";

// Writes an executable shell script to be run in place of python3, so the test controls its output
// and can see the arguments and environment it receives.
fs::path stub(const test::TempDir& dir, std::string_view name, std::string_view body) {
  const fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + std::string(body));
  // owner_all replaces the file's permissions with read, write and execute for the owner only,
  // which is enough for the checker to run the script.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Each case lists the top-level declarations, the unterminated literals as kind and starting line,
// and every bracket character seen outside strings and comments, concatenated in order (the first
// case's "()()" comes from main() and helper(self)).
TEST(ScanPy, IndentationDecidesTopLevel) {
  struct Case {
    const char* text;
    std::vector<std::string> decls;
    std::vector<OpenLiteral> open;
    const char* brackets;
  };
  const Case cases[] = {
      {"def main():\n    pass\nclass App:\n    def helper(self):\n", {"main", "App"}, {}, "()()"},
      {"async def run():\n", {"run"}, {}, "()"},
      {"if x:\n    class Inner:\n", {}, {}, ""},
      {"# def hidden()\nx = '#('\n", {}, {}, ""},
      {"\"\"\"doc\n)\n", {}, {{"string", 1}}, ""},
      {"x = 1\n'''never\nclosed", {}, {{"string", 2}}, ""},
      {"\"\"", {}, {}, ""},
      {"s = 'a\\'b' (", {}, {}, "("},
      {"x = [\n  \"open", {}, {{"string", 2}}, "["},
      {"\"s\" def f():\n", {}, {}, "()"},  // blanks after a leading string still count as indentation
  };
  // Every case streams its input text with the failure, so a broken case can be told apart from
  // the others in the output.
  for (const auto& c : cases) {
    const auto scan = py::scan_py(c.text);
    std::vector<std::string> names;
    for (const auto& d : scan.declarations) names.push_back(d.name);
    EXPECT_EQ(names, c.decls) << c.text;
    EXPECT_EQ(scan.unterminated, c.open) << c.text;
    std::string br;
    for (const auto& b : scan.brackets) br += b.bracket;
    EXPECT_EQ(br, c.brackets) << c.text;
  }
}

// Names are trimmed and then matched whole and case-sensitively, so " SyntaxError " maps,
// "syntaxerror" does not, and TabError falls to UNKNOWN_LANG_KIND like any unlisted name.
TEST(MapPyError, WholeTrimmedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {" SyntaxError ", "SYNTAX_ERROR"},    {"IndentationError", "SYNTAX_ERROR"},
      {"NameError", "UNDECLARED_TYPE"},     {"UnboundLocalError", "UNDECLARED_TYPE"},
      {"TypeError", "TYPE_MISMATCH"},       {"AttributeError", "UNKNOWN_MEMBER"},
      {"ImportError", "RESOURCE_MISSING"},  {"ModuleNotFoundError", "RESOURCE_MISSING"},
      {"TabError", "UNKNOWN_LANG_KIND"},    {"syntaxerror", "UNKNOWN_LANG_KIND"},
      {"ValueError", "UNKNOWN_LANG_KIND"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(py::map_py_error(name), kind) << name;
}

// A "File ..., line N" header gives the location for the next error line; backslashes become
// slashes, trailing blanks leave the message, and non-error lines like "Warning:" are skipped.
TEST(PythonDiagnostics, LocationThenErrorLine) {
  const auto issues = py::read_python_diagnostics(
      "  File \"app\\main.py\", line 7\n"
      "    def f(:\n"
      "          ^\n"
      "SyntaxError: invalid syntax  \n"
      "  File \"x.py\", line 3, in <module>\n"  // not a bare number: no location
      "NameError: name 'q' is not defined\n"
      "Warning: not an error line\n"
      "  File \"b.py\", line 2\n"
      "IndentationError: unexpected indent\n"
      // py_compile's own one-line form, as python3 -m py_compile writes it
      // (with no line feed at its end when it is the last).
      "Sorry: TabError: inconsistent use of tabs and spaces in indentation (tabs.py, line 3)\n"
      "Sorry: IndentationError: unexpected indent (copy (2).py, line 12)\n"
      "Sorry: IndentationError: unindent does not match any outer indentation level (und.py, line 3)");
  const std::vector<CheckIssue> want{
      {"app/main.py", 7, "SYNTAX_ERROR", "invalid syntax"},
      {"<unknown>", 0, "UNDECLARED_TYPE", "name 'q' is not defined"},
      {"b.py", 2, "SYNTAX_ERROR", "unexpected indent"},
      {"tabs.py", 3, "UNKNOWN_LANG_KIND", "inconsistent use of tabs and spaces in indentation"},
      {"copy (2).py", 12, "SYNTAX_ERROR", "unexpected indent"},
      {"und.py", 3, "SYNTAX_ERROR", "unindent does not match any outer indentation level"},
  };
  EXPECT_EQ(issues, want);
}

// Manifest paths are normalised to forward slashes, and requirements.txt is added beside them; the
// expected file list is in byte order.
TEST(PythonScaffold, RequirementsAroundSources) {
  test::TempDir dir;
  test::write_text(dir / "app/main.py", "");
  test::write_text(dir / "app/util.py", "");
  py::PyAdapter adapter;
  auto resp = adapter.scaffold(dir.path(), {"demo", "", {"app\\main.py", "app/util.py"}, {}});
  ASSERT_TRUE(resp) << resp.error().display();
  EXPECT_EQ(resp->files, (std::vector<std::string>{"app/main.py", "app/util.py", "requirements.txt"}));
  const std::string want = "# demo — 零第三方依赖（仅 Python 标准库）\n";
  EXPECT_EQ(resp->project_text, want);
  EXPECT_EQ(test::read_text(dir / "requirements.txt"), want);

  test::TempDir empty;
  test::write_text(empty / "venv/lib.py", "");
  test::write_text(empty / "__pycache__/c.py", "");
  // A manifest with no *.py entry is refused before anything is written, so requirements.txt must
  // not appear.
  auto none = adapter.scaffold(empty.path(), {"demo", "", {"README.md"}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "清单中无 *.py 源文件，无法组装");
  EXPECT_FALSE(fs::exists(empty / "requirements.txt"));
}

TEST(PythonCheck, NotesAndTheInterpreterChoice) {
  test::TempDir dir;
  // No source outside the skipped folders: the empty-workspace note.
  test::write_text(dir / "none/venv/a.py", "x = (\n");
  // The only source sits under venv, which the check skips, so even with no interpreter the result
  // is the empty-workspace note, not the degrade note.
  auto empty = py::check_py_workspace_with(dir / "none", std::string("/nonexistent/python3"));
  EXPECT_EQ(empty, CheckReport::completed("fallback-structural-py", {}, std::string(kEmptyNote)));
  // A source that is not UTF-8 is a source: the scan cannot judge it, so it
  // names it, at the line of the first such bytes.
  test::write_text(dir / "bad/a.py", "x = 1\ns = '\xe9'\n");
  auto bad = py::check_py_workspace_with(dir / "bad", std::string("/nonexistent/python3"));
  EXPECT_EQ(bad, CheckReport::completed("fallback-structural-py", {{"a.py", 2, "SYNTAX_ERROR", "not UTF-8"}},
                                        std::string(kDegradeNote)));

  test::write_text(dir / "ws/a.py", "class A:\n    pass\n");
  test::write_text(dir / "ws/b.py", "class A:\n    x = (1,\n");
  auto fallback = py::check_py_workspace_with(dir / "ws", std::string("/nonexistent/python3"));
  EXPECT_EQ(fallback.engine, "fallback-structural-py");
  EXPECT_EQ(fallback.note, kDegradeNote);
  ASSERT_EQ(fallback.issues.size(), 2u);
  EXPECT_EQ(fallback.issues[0], (CheckIssue{"b.py", 2, "SYNTAX_ERROR", "unclosed '('"}));
  EXPECT_EQ(fallback.issues[1].message, "'A' is defined in multiple places: a.py:1 and b.py:1");

  // The variable is trimmed; the cache prefix points outside the workspace
  // and is gone afterwards.
  const fs::path log = dir / "log";
  // The script exits 0 for the "--version" probe and otherwise writes "cache prefix|arguments" to
  // the log, then exits 0, so the check sees a clean compile.
  const auto python = stub(dir, "py", "[ \"$1\" = --version ] && exit 0\necho \"$PYTHONPYCACHEPREFIX|$*\" > " +
                                          log.string() + "\n");
  // The padding around the path checks that KESTRO_PYTHON is trimmed before use.
  test::EnvGuard env("KESTRO_PYTHON", "  " + python.string() + "  ");
  auto clean = py::check_py_workspace(dir / "ws");
  EXPECT_EQ(clean, CheckReport::completed("py-compile", {}, std::string(kCoverageNote)));
  const auto logged = test::read_text(log);
  const auto bar = logged.find('|');
  const fs::path cache = logged.substr(0, bar);
  EXPECT_TRUE(cache.filename().string().starts_with("kestro2-python3-cache-")) << logged;
  EXPECT_FALSE(fs::exists(cache));
  // The call uses -I and a pycache_prefix outside the workspace, and it passes relative source
  // names, here a.py before b.py.
  EXPECT_EQ(logged.substr(bar + 1), "-I -X pycache_prefix=" + cache.string() + " -m py_compile a.py b.py\n");

  // A blank variable counts as unset, and with PATH holding only a missing folder, "python3"
  // cannot be found, so the check falls back.
  test::EnvGuard blank("KESTRO_PYTHON", "   ");
  test::EnvGuard path("PATH", (dir / "nobin").string());
  EXPECT_EQ(py::check_py_workspace(dir / "ws").engine, "fallback-structural-py");  // "python3" not found
}

// The real python3 judges every source, UTF-8 or not, and its indentation
// errors come back located; py_compile names those files by their bare
// name, so two files sharing one are never in the same run.
TEST(PythonCheck, RealInterpreterJudgesEverySource) {
  // Each case lists the workspace files as relative path and raw bytes, plus the issues expected
  // in report order.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<CheckIssue> want;  // an empty message is not compared (the interpreter's wording)
  };
  const Case cases[] = {
      {"a Latin-1 file with a syntax error beside a good one",
       {{"main.py", "print('ok')\n"}, {"legacy.py", "# caf\xe9\ndef f(:\n"}},
       {{"legacy.py", 2, "SYNTAX_ERROR", ""}}},
      {"the only source not UTF-8", {{"only.py", "print('caf\xe9')\n"}}, {{"only.py", 1, "SYNTAX_ERROR", ""}}},
      {"Latin-1 declared by a coding line", {{"cookie.py", "# -*- coding: latin-1 -*-\nname = 'caf\xe9'\n"}}, {}},
      {"indentation", {{"app/ind.py", "def f():\n  x = 1\n    y = 2\n"}},
       {{"app/ind.py", 3, "SYNTAX_ERROR", "unexpected indent"}}},
      {"tabs", {{"app/tabs.py", "if True:\n\tx = 1\n        y = 2\n"}},
       {{"app/tabs.py", 3, "UNKNOWN_LANG_KIND", "inconsistent use of tabs and spaces in indentation"}}},
      {"one bare name in two folders",
       {{"a/__init__.py", ""}, {"main.py", "x = (\n"}, {"b/__init__.py", "if 1:\n  a\n    b\n"}},
       {{"main.py", 1, "SYNTAX_ERROR", ""}, {"b/__init__.py", 3, "SYNTAX_ERROR", "unexpected indent"}}},
  };
  for (const Case& c : cases) {
    test::TempDir ws;
    for (const auto& [path, bytes] : c.files) test::write_text(ws / path, bytes);
    // "python3" is resolved through PATH; the ASSERT on the engine stops the case with the
    // report's note if no interpreter is found.
    const auto report = py::check_py_workspace_with(ws.path(), std::string("python3"));
    ASSERT_EQ(report.engine, "py-compile") << c.name << ": " << report.note.value_or("");
    EXPECT_EQ(report.status, CheckStatus::Completed) << c.name << ": " << report.note.value_or("");
    EXPECT_EQ(report.passed, c.want.empty()) << c.name;
    ASSERT_EQ(report.issues.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      CheckIssue got = report.issues[i];
      // Clearing the actual message when the expected one is empty leaves the wording to the
      // interpreter while file, line and kind are still compared.
      if (c.want[i].message.empty()) got.message.clear();
      EXPECT_EQ(got, c.want[i]) << c.name << ": " << report.issues[i].message;
    }
  }
}

// A check never runs workspace code: a py_compile.py planted beside the
// sources (which would report every file as passed) is not imported, and a
// source named like an option ("-", "-c.py") is compiled as a file.
TEST(PythonCheck, WorkspaceCodeNeverDecidesTheVerdict) {
  test::TempDir dir;
  // py_compile stops at the first file that fails: one workspace per case.
  struct Case {
    std::string planted, bad;
  };
  // Each case puts one failing file in its own workspace; the names "-c.py" and "@args.py" check
  // that file arguments are never read as interpreter options.
  for (const Case& c : {Case{"py_compile.py", "main.py"}, Case{"sitecustomize.py", "-c.py"}, Case{"", "@args.py"}}) {
    const fs::path ws = dir / ("ws" + c.bad);
    // The planted module would exit with status 0 if it were imported, so a report with no issue
    // would show that workspace code had run.
    if (!c.planted.empty()) test::write_text(ws / c.planted, "import sys\nsys.exit(0)\n");
    test::write_text(ws / c.bad, "def f(:\n    pass\n");
    auto report = py::check_py_workspace_with(ws, std::string("python3"));
    ASSERT_EQ(report.engine, "py-compile") << report.note.value_or("");
    ASSERT_EQ(report.issues.size(), 1U) << c.bad;
    EXPECT_EQ(report.issues[0].file, c.bad);
    EXPECT_EQ(report.issues[0].line, 1U);
    // Compiled bytecode goes under the cache prefix, so no __pycache__ folder may be left in the
    // workspace.
    EXPECT_FALSE(fs::exists(ws / "__pycache__"));
  }
}

}  // namespace
}  // namespace kestro
