/*
 * Supports Python workspaces. A light scanner finds brackets, unclosed strings and top-level
 * def/class names. A reader turns interpreter error output into CheckIssues with a file, a line
 * and a mapped kind. The workspace check wires these into the shared compiler-check runner, with
 * py_compile as the tool engine and the structural scan as the fallback engine. Scaffolding goes
 * through the shared kt skeleton with requirements.txt as the build file, and PyAdapter forwards
 * to these free functions.
 */
#include "kestro/py.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro::py {
namespace {

// Sources are collected by the py extension, and folders with these names are not searched.
constexpr std::string_view kPyExtensions[] = {"py"};
constexpr std::string_view kPySkipped[] = {"env",   "venv",    ".env",        ".git",         "dist",
                                           ".tox",  ".venv",   "build",       ".kestro",      "__pycache__",
                                           ".mypy_cache", "node_modules", ".pytest_cache"};
constexpr std::string_view kPyEndings[] = {".py"};

// Returns the text after the last '/', or the whole path when there is none, so "a/b/c.py" gives
// "c.py"; a backslash is not treated as a separator.
std::string_view bare_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ASCII only: a byte of a non-ASCII identifier is neither a word start nor a word byte.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Built once on first use and shared by assemble_py and PyAdapter::scaffold; the build file's text
// is a single comment line naming the project.
const kt::SkeletonSpec& py_skeleton() {
  static const kt::SkeletonSpec spec{
      kPyEndings, collect_py_manifest, "requirements.txt", "清单中无 *.py 源文件，无法组装",
      [](std::string_view name) { return fmt::format("# {} — 零第三方依赖（仅 Python 标准库）\n", name); }};
  return spec;
}

}  // namespace

// A single left-to-right pass. line counts from 1, and indent counts the whitespace bytes before a
// line's first content, so a def or class counts as a declaration only at indent 0. Words,
// brackets and strings inside comments are never seen.
PyScan scan_py(std::string_view t) {
  PyScan scan;
  std::uint64_t line = 1;
  std::uint64_t indent = 0;
  bool content = false;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      indent = 0;
      content = false;
      ++i;
    } else if (c == '\t' || c == '\r' || c == ' ') {
      if (!content) ++indent;
      ++i;
    } else if (c == '#') {
      const auto nl = t.find('\n', i);
      // Stops at the newline rather than past it, so the next pass still counts the line.
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '"' || c == '\'') {
      const std::uint64_t open_line = line;
      if (i + 2 < n && t[i + 1] == c && t[i + 2] == c) {
        const char closer[] = {c, c, c};
        const auto at = t.find(std::string_view(closer, 3), i + 3);
        if (at == std::string_view::npos) {
          scan.unterminated.push_back({"string", open_line});
          // Scanning stops at the first unclosed string, so later brackets and declarations are
          // not gathered.
          return scan;
        }
        line += static_cast<std::uint64_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i) + 3,
                                                      t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        i = at + 3;
        continue;
      }
      const auto next = static_check::skip_quoted(t, i, c, line);
      if (!next) {
        scan.unterminated.push_back({"string", open_line});
        return scan;
      }
      i = *next;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
      // Brackets are recorded with their line; those inside strings or comments never reach here.
      scan.brackets.push_back({c, line});
      content = true;
      ++i;
    } else if (is_word_start(c)) {
      content = true;
      std::size_t j = i;
      while (j < n && is_word_byte(t[j])) ++j;
      const std::string_view word = t.substr(i, j - i);
      // After def or class, blanks are skipped and the following word is the name, e.g. "class
      // Foo(" at column 0 records Foo. A keyword at the very end of the text records nothing.
      if ((word == "def" || word == "class") && j < n) {
        std::size_t k = j;
        while (k < n && (t[k] == '\t' || t[k] == '\r' || t[k] == ' ')) ++k;
        if (k < n && is_word_start(t[k])) {
          std::size_t e = k;
          while (e < n && is_word_byte(t[e])) ++e;
          // Only top-level names are kept; methods and nested functions have an indent above 0.
          if (indent == 0) scan.declarations.push_back({std::string(t.substr(k, e - k)), line});
        }
      }
      i = j;
    } else {
      content = true;
      ++i;
    }
  }
  return scan;
}

// Matches the trimmed exception name exactly; a name not listed, such as TabError, falls to the
// unknown kind.
std::string_view map_py_error(std::string_view error_name) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"SyntaxError", "SYNTAX_ERROR"},        {"IndentationError", "SYNTAX_ERROR"},
      {"NameError", "UNDECLARED_TYPE"},       {"UnboundLocalError", "UNDECLARED_TYPE"},
      {"TypeError", "TYPE_MISMATCH"},         {"AttributeError", "UNKNOWN_MEMBER"},
      {"ImportError", "RESOURCE_MISSING"},    {"ModuleNotFoundError", "RESOURCE_MISSING"},
  };
  const auto name = text::trim(error_name);
  for (const auto& [n, kind] : kNames) {
    if (n == name) return kind;
  }
  return language_adapter::kind::kUnknownLangKind;
}

namespace {

constexpr std::string_view kSorry = "Sorry: ";

// Takes the location off the end of a "Sorry:" message, "<message> (<file>,
// line <N>)": the number after the last ", line ", the file from the first
// " (" on (the messages of these errors hold no parenthesis, file names
// may). Leaves the message alone when it does not end so.
std::optional<std::pair<std::string, std::uint64_t>> split_sorry_location(std::string_view& message) {
  if (!message.ends_with(')')) return std::nullopt;
  const auto at = message.rfind(", line ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto number = static_check::parse_line_number(message.substr(at + 7, message.size() - 1 - (at + 7)));
  const auto open = message.find(" (");
  // An unparsable number, or a " (" found at or after ", line ", gives no location and leaves the
  // message as it was.
  if (!number || open == std::string_view::npos || open >= at) return std::nullopt;
  std::string file(message.substr(open + 2, at - (open + 2)));
  std::replace(file.begin(), file.end(), '\\', '/');
  message = text::trim(message.substr(0, open));
  return std::pair{std::move(file), *number};
}

}  // namespace

std::vector<CheckIssue> read_python_diagnostics(std::string_view stderr_text) {
  std::vector<CheckIssue> issues;
  std::optional<std::pair<std::string, std::uint64_t>> pending;
  std::size_t start = 0;
  // The <= bound and the step to size+1 make a last line with no newline get read exactly once.
  while (start <= stderr_text.size()) {
    const auto nl = stderr_text.find('\n', start);
    std::string_view line =
        stderr_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A CR is trimmed only from lines that end in a newline, so CRLF output reads like LF.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? stderr_text.size() + 1 : nl + 1;

    const auto lead = text::trim_start(line);
    if (lead.starts_with("File \"")) {
      const auto rest = lead.substr(6);
      const auto close = rest.find('"');
      if (close == std::string_view::npos) continue;
      const auto after = rest.substr(close + 1);
      const auto at = after.find("line ");
      if (at == std::string_view::npos) continue;
      // A File line whose line number does not parse is skipped and keeps any earlier pending
      // location.
      if (auto number = static_check::parse_line_number(text::trim(after.substr(at + 5)))) {
        std::string file(rest.substr(0, close));
        std::replace(file.begin(), file.end(), '\\', '/');
        pending.emplace(std::move(file), *number);
      }
      continue;
    }
    // py_compile writes the subclasses of SyntaxError (IndentationError,
    // TabError) as one line "Sorry: <name>: <message> (<file>, line <N>)",
    // with no traceback before it.
    const bool sorry = line.starts_with(kSorry);
    if (sorry) line.remove_prefix(kSorry.size());
    if (line.empty() || line[0] < 'A' || line[0] > 'Z') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    if (name.size() < 5 || !name.ends_with("Error")) continue;
    std::string_view message = text::trim(line.substr(colon + 1));
    std::optional<std::pair<std::string, std::uint64_t>> located;
    if (sorry) located = split_sorry_location(message);
    // A location taken from a Sorry line replaces any pending traceback location.
    if (located) pending = std::move(located);
    CheckIssue issue{"<unknown>", 0, std::string(map_py_error(name)), std::string(message)};
    if (pending) {
      issue.file = std::move(pending->first);
      issue.line = pending->second;
      pending.reset();
    }
    issues.push_back(std::move(issue));
  }
  return issues;
}

Result<std::vector<fs::path>> collect_py_files(const fs::path& root) {
  return kt::collect_sources(root, kPyExtensions, kPySkipped);
}

// Paths are given relative to the workspace for the skeleton's manifest.
Result<std::vector<std::string>> collect_py_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_py_files(workspace));
  return kt::relative_sources(workspace, files);
}

// Repackages the shared assembly result into the Python output type.
Result<PyScaffoldOutput> assemble_py(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files) {
  auto out = TRY(kt::assemble_build_file(py_skeleton(), project_name, workspace, files));
  return PyScaffoldOutput{std::move(out.build_file), std::move(out.text), std::move(out.files)};
}

// The config is built once and shared by every call; only the workspace and tool change per call.
CheckReport check_py_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  static const static_check::CompilerCheck cfg{
      .collect = collect_py_files,
      .enumeration_note = "无法枚举工作区 Python 文件: {}",
      .env_var = "KESTRO_PYTHON",
      .default_program = "python3",
      .probe_arg = "--version",
      .out_prefix = {},
      .cache_env = "PYTHONPYCACHEPREFIX",
      .runs =
          [](const std::vector<static_check::SourceUnit>& units, const std::string& cache_dir) {
            // Isolated mode: no workspace folder on the module path (a
            // planted py_compile.py is never imported), no user site, no
            // PYTHON* variables; the cache prefix is given as an option.
            // Indentation errors name their file by its bare name, so no two
            // files of one run share one: the n-th file of a bare name goes
            // to the n-th run (one run when all names differ).
            std::vector<std::vector<std::string>> runs;
            // Counts each bare name as it is seen: with a/x.py, b/x.py and c.py, the runs get
            // [a/x.py, c.py] and [b/x.py].
            std::map<std::string_view, std::size_t> seen;
            for (const auto& u : units) {
              const std::size_t n = seen[bare_name(u.path)]++;
              // A new run opens only when a name's count reaches the number of runs, so runs are
              // added one at a time.
              if (n == runs.size()) runs.push_back({"-I", "-X", "pycache_prefix=" + cache_dir, "-m", "py_compile"});
              runs[n].push_back(static_check::operand(u.path));
            }
            return runs;
          },
      .read_diagnostics = read_python_diagnostics,
      .name_files =
          [](std::vector<CheckIssue>& issues, const std::vector<std::string>& args) {
            // Source arguments start just after "py_compile"; when it is absent, the range is
            // empty and no file is renamed.
            auto sources = std::find(args.begin(), args.end(), "py_compile");
            if (sources != args.end()) ++sources;
            for (auto& issue : issues) {
              // An issue whose file already holds a '/' is left alone. A bare name is replaced by
              // the first source argument with that bare name, which is unique within a run
              // because of how the runs are split.
              if (issue.file.find('/') != std::string::npos) continue;
              const auto named =
                  std::find_if(sources, args.end(), [&](const std::string& a) { return bare_name(a) == issue.file; });
              if (named != args.end()) issue.file = *named;
            }
          },
      .scan = scan_py,
      .duplicate_message = "'{}' is defined in multiple places: {} and {}",
      .tool_engine = "py-compile",
      .fallback_engine = "fallback-structural-py",
      .empty_note = "工作区无 .py 文件，结构级扫描空转（无工具链依赖的干净结果）",
      .tool_note = "py_compile 仅做语法级检查（SyntaxError/IndentationError）；NameError/TypeError/ImportError "
                   "等语义级检查需 pylint/pyflakes，本机未装，如实未覆盖",
      .tool_failure_note = "python3 存在但 py_compile 非零退出且无法解析诊断，诊断不可用",
      .degrade_note = "本机无 python3（Python 工具链缺失），如实降级到 Python 结构级扫描：仅查括号配平、未闭合字符串/注释、顶层重复 "
                      "def/class 声明；不做语法/语义检查——完整语法需 python3 -m py_compile（设 KESTRO_PYTHON 或加入 PATH）",
  };
  return static_check::run_compiler_check(cfg, workspace, tool);
}

CheckReport check_py_workspace(const fs::path& workspace) { return check_py_workspace_with(workspace, std::nullopt); }

Result<ScaffoldResponse> PyAdapter::scaffold(const fs::path& workspace, const ScaffoldRequest& request) const {
  return kt::scaffold_with(py_skeleton(), workspace, request);
}

// Same as check_py_workspace: no tool is given.
CheckReport PyAdapter::static_check(const fs::path& workspace) const {
  return check_py_workspace_with(workspace, std::nullopt);
}

}  // namespace kestro::py
