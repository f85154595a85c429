/*
 * Supports TypeScript projects in two ways: scaffolding and checking. Scaffolding takes its
 * sources from the request's manifest or from a walk of the workspace, then writes package.json,
 * tsconfig.json and index.html beneath the canonical workspace and returns the sorted file list.
 * Checking hands a fixed configuration to static_check::run_compiler_check. That configuration
 * runs tsc with --noEmit, parses its output through read_tsc_diagnostics and map_tsc_kind, and
 * names scan_ts as the structural scan, along with notes for when tsc is absent or its output
 * cannot be used.
 */
#include "kestro/ts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestro/json.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

namespace kestro::ts {
namespace {

constexpr std::string_view kTsExtensions[] = {"ts", "tsx"};
// Folder names skipped while walking the workspace for sources.
constexpr std::string_view kTsSkipped[] = {"node_modules", "dist", "build", ".git", ".kestro"};
// Manifest entries are matched against these endings, while the walk uses the bare extensions
// above.
constexpr std::string_view kTsEndings[] = {".ts", ".tsx"};

constexpr std::string_view kEngineTsc = "tsc-noemit";
constexpr std::string_view kEngineFallback = "fallback-structural-ts";
constexpr std::string_view kDegradeNote =
    "本机无 tsc（TypeScript 工具链缺失），如实降级到 TS 结构级扫描：仅查括号配平、顶层重复 class 声明、未闭合字符串/注释/模板字面量；"
    "不做类型检查、成员校验、模块解析——完整语义需 tsc --noEmit（npm i -D typescript 后设 KESTRO_TSC 或加入 PATH）";
constexpr std::string_view kToolFailureNote =
    "tsc 存在但 --noEmit 非零退出且无法解析诊断（可能缺 tsconfig/依赖），诊断不可用";

// Identifier bytes for the scanner are ASCII letters, underscore and dollar, plus digits after the
// first byte; non-ASCII bytes never form words.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// The indented layout of the skeleton's JSON files: two blanks per level,
// keys in byte order, one line feed at the end.
std::string json_file_text(const json::Value& v) { return json::pretty(v) + "\n"; }

// Escapes the five characters markup treats specially, so a title containing them is shown as text
// inside the title element.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// ---- skeleton ----------------------------------------------------------------------

std::string package_json_text(std::string_view project_name) {
  json::Value v = json::Value::object();
  v["devDependencies"] = {{"typescript", "^5.7.2"}};
  v["name"] = std::string(project_name);
  v["private"] = true;
  // typecheck runs tsc without emitting output, while build runs it normally.
  v["scripts"] = {{"build", "tsc"}, {"typecheck", "tsc --noEmit"}};
  v["version"] = "1.0.0";
  return json_file_text(v);
}

// include lists the distinct folders holding the sources, sorted, and a file with no slash
// contributes ".". Example: main.ts, src/a.ts and src/ui/b.tsx give ".", "src" and "src/ui".
std::string tsconfig_json_text(const std::vector<std::string>& sources) {
  std::vector<std::string> folders;
  for (const auto& s : sources) {
    const auto slash = s.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : s.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end());
  json::Value v = json::Value::object();
  v["compilerOptions"] = {
      {"esModuleInterop", true}, {"forceConsistentCasingInFileNames", true},
      {"module", "ES2020"},      {"moduleResolution", "bundler"},
      {"outDir", "dist"},        {"skipLibCheck", true},
      {"strict", true},          {"target", "ES2020"},
  };
  v["include"] = folders;
  return json_file_text(v);
}

std::string index_html_text(std::string_view title) {
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>{}</title>\n"
      "</head>\n"
      "<body>\n"
      "  <div id=\"app\"></div>\n"
      "  <script type=\"module\" src=\"./dist/index.js\"></script>\n"
      "</body>\n"
      "</html>\n",
      html_escape(title));
}

Result<std::vector<fs::path>> collect_ts_files(const fs::path& workspace) {
  return kt::collect_sources(workspace, kTsExtensions, kTsSkipped);
}

Result<std::vector<std::string>> collect_ts_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_ts_files(workspace));
  return kt::relative_sources(workspace, files);
}

Result<TsScaffoldOutput> assemble_ts(std::string_view project_name, const std::optional<std::string>& app_name,
                                     const fs::path& workspace, const std::vector<std::string>& sources) {
  // Both checks come before any file is written, so a refused request leaves the workspace
  // unchanged.
  if (text::is_blank(project_name)) return fail(Error::other("project_name 不能为空"));
  if (sources.empty()) return fail(Error::other("清单中无 *.ts/*.tsx 源文件，无法组装"));
  TsScaffoldOutput out;
  out.package_json_text = package_json_text(project_name);
  const std::string tsconfig = tsconfig_json_text(sources);
  // The page title uses app_name when given, else the project name.
  const std::string html = index_html_text(app_name ? std::string_view(*app_name) : project_name);
  // Reported paths are built from workspace as given, while the writes below go through its
  // canonical form.
  out.package_json = workspace / "package.json";
  out.tsconfig = workspace / "tsconfig.json";
  out.index_html = workspace / "index.html";
  // Opened beneath the workspace, so a folder swapped for a link meanwhile
  // cannot carry the write outside it.
  const fs::path root = TRY(scaffold::canonical_path(workspace));
  // Each file is written in its own step, so a failure on a later file leaves the earlier ones in
  // place.
  TRY(scaffold::write_project_file(root, root / "package.json", out.package_json_text));
  TRY(scaffold::write_project_file(root, root / "tsconfig.json", tsconfig));
  TRY(scaffold::write_project_file(root, root / "index.html", html));
  out.files = sources;
  // The three generated names are added only if the sources do not already list them, and then the
  // whole list is sorted.
  for (const char* name : {"package.json", "tsconfig.json", "index.html"}) {
    if (std::find(out.files.begin(), out.files.end(), name) == out.files.end()) out.files.emplace_back(name);
  }
  std::sort(out.files.begin(), out.files.end());
  return out;
}

Result<ScaffoldResponse> TsAdapter::scaffold(const fs::path& workspace, const ScaffoldRequest& request) const {
  std::vector<std::string> sources;
  // A manifest naming any .ts or .tsx file is resolved against the workspace; otherwise every TS
  // source found by walking it is used.
  if (kt::manifest_names_any(request.manifest, kTsEndings)) {
    sources = TRY(kt::resolve_manifest(workspace, request.manifest, kTsEndings));
  } else {
    sources = TRY(collect_ts_manifest(workspace));
  }
  auto out = TRY(assemble_ts(request.project_name, request.app_name, workspace, sources));
  ScaffoldResponse resp;
  resp.workspace = workspace;
  resp.project_text = std::move(out.package_json_text);
  resp.files = std::move(out.files);
  return resp;
}

// ---- check ----------------------------------------------------------------------------

TsScan scan_ts(std::string_view t) {
  // A single pass that tracks the line number and the brace depth. Strings, templates and comments
  // are skipped so their brackets and words are ignored. Every bracket is recorded with its line
  // for later pairing, and a class keyword followed by an identifier is recorded only at brace
  // depth zero.
  TsScan scan;
  std::uint64_t line = 1;
  std::uint64_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '"' || c == '\'' || c == '`') {
      const std::uint64_t open_line = line;
      const auto next = static_check::skip_quoted(t, i, c, line);
      // An empty result means the literal never closed.
      if (!next) {
        scan.unterminated.push_back({c == '`' ? "template literal" : "string", open_line});
        // The scan stops at the first unterminated literal or comment, since everything after it
        // would be read as part of it; brackets and classes found so far are kept.
        return scan;
      }
      i = *next;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      const auto nl = t.find('\n', i);
      // The newline itself is left for the main loop, so the line count still advances.
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      const auto end = t.find("*/", i + 2);
      if (end == std::string_view::npos) {
        scan.unterminated.push_back({"block comment", line});
        return scan;
      }
      // Newlines inside the comment are added so that later line numbers stay correct.
      line += static_cast<std::uint64_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i),
                                                    t.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 2;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
      scan.brackets.push_back({c, line});
      if (c == '{') ++depth;
      // Depth counts only braces and never drops below zero, so a stray closing brace at top level
      // leaves the depth at zero.
      if (c == '}' && depth > 0) --depth;
      ++i;
    } else if (is_word_start(c)) {
      std::size_t j = i;
      while (j < n && is_word_byte(t[j])) ++j;
      // The whole identifier is compared, so names like subclass or classes do not match.
      if (t.substr(i, j - i) == "class") {
        std::size_t k = j;
        while (k < n && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
        // Whitespace, including newlines, may sit between class and its name, and the line
        // recorded is the keyword's. Example: class followed by a newline and Foo at depth 0
        // records Foo on the keyword's line.
        if (k < n && is_word_start(t[k]) && depth == 0) {
          std::size_t e = k;
          while (e < n && is_word_byte(t[e])) ++e;
          scan.classes.push_back({std::string(t.substr(k, e - k)), line});
        }
      }
      i = j;
    } else {
      ++i;
    }
  }
  return scan;
}

std::string_view map_tsc_kind(std::string_view code, std::string_view message) {
  struct CodeRule {
    std::initializer_list<std::string_view> codes;
    std::string_view kind;
  };
  // Codes are tried first, against the trimmed code text; the message fragments are consulted only
  // when no code matches.
  static const CodeRule kCodes[] = {
      {{"2304"}, "UNDECLARED_TYPE"},
      {{"2339", "2551", "2552"}, "UNKNOWN_MEMBER"},
      {{"2322", "2345", "2739", "2740"}, "TYPE_MISMATCH"},
      {{"1005", "1003", "1109", "1128", "1435"}, "SYNTAX_ERROR"},
      {{"2451", "2393", "2300", "1117"}, "DUPLICATE_DECLARATION"},
      {{"2307", "6053", "5083", "18003"}, "RESOURCE_MISSING"},
  };
  // Fragments are tried in order and the first one found wins, so "Cannot find name" is checked
  // before the generic "Property " and "expected" entries. Example: code 9999 with the message
  // "';' expected." yields SYNTAX_ERROR.
  static constexpr std::pair<std::string_view, std::string_view> kFragments[] = {
      {"Cannot find name", "UNDECLARED_TYPE"},    {"does not exist on type", "UNKNOWN_MEMBER"},
      {"Property ", "UNKNOWN_MEMBER"},            {"not assignable", "TYPE_MISMATCH"},
      {"Argument of type", "TYPE_MISMATCH"},      {"Cannot find module", "RESOURCE_MISSING"},
      {"Cannot read file", "RESOURCE_MISSING"},   {"Cannot redeclare", "DUPLICATE_DECLARATION"},
      {"Duplicate identifier", "DUPLICATE_DECLARATION"}, {"expected", "SYNTAX_ERROR"},
  };
  const auto trimmed = text::trim(code);
  for (const auto& rule : kCodes) {
    for (auto c : rule.codes) {
      if (c == trimmed) return rule.kind;
    }
  }
  for (const auto& [fragment, kind] : kFragments) {
    if (message.find(fragment) != std::string_view::npos) return kind;
  }
  // Reached when neither a known code nor a known fragment matches.
  return language_adapter::kind::kUnknownLangKind;
}

std::vector<CheckIssue> read_tsc_diagnostics(std::string_view stdout_text) {
  std::vector<CheckIssue> issues;
  std::size_t start = 0;
  while (start < stdout_text.size()) {
    const auto nl = stdout_text.find('\n', start);
    std::string_view line =
        stdout_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A trailing carriage return is dropped only when a line feed follows it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? stdout_text.size() : nl + 1;

    const auto at = line.find("error TS");
    if (at == std::string_view::npos) continue;
    const auto head = text::trim_end(line.substr(0, at));
    // 8 is the length of "error TS", so rest starts at the code digits.
    const auto rest = line.substr(at + 8);
    std::string_view code;
    std::string_view message;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      code = text::trim(rest.substr(0, colon));
      message = text::trim(rest.substr(colon + 1));
    } else {
      // With no colon, the whole remainder serves as both code and message.
      code = message = text::trim(rest);
    }
    // The last parentheses before the marker are taken as the position, so parentheses earlier in
    // the file name do not confuse it.
    const auto open = head.rfind('(');
    const auto close = head.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    auto file_part = head.substr(0, open);
    while (!file_part.empty() && file_part.back() == ':') file_part.remove_suffix(1);
    std::string file(text::trim(file_part));
    // Backslash separators become forward slashes, so Windows paths compare like the others.
    std::replace(file.begin(), file.end(), '\\', '/');
    const auto inside = head.substr(open + 1, close - open - 1);
    const auto comma = inside.find(',');
    if (comma == std::string_view::npos) continue;
    // Only the number before the comma is used; the column is dropped.
    const auto number = static_check::parse_line_number(text::trim(inside.substr(0, comma)));
    if (!number) continue;
    issues.push_back(CheckIssue{std::move(file), *number, std::string(map_tsc_kind(code, message)), std::string(message)});
  }
  return issues;
}

CheckReport check_ts_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  // Built once, on the first call; the tool override is passed to each run rather than stored
  // here.
  static const static_check::CompilerCheck cfg{
      .collect = collect_ts_files,
      .enumeration_note = "无法枚举工作区 TS 文件: {}",
      .env_var = "KESTRO_TSC",
      .default_program = "tsc",
      .probe_arg = "--version",
      .out_prefix = {},
      .cache_env = {},
      .runs =
          [](const std::vector<static_check::SourceUnit>& units, const std::string&) {
            // A single tsc run over all units, with plain rather than pretty output so that
            // read_tsc_diagnostics can parse it.
            std::vector<std::string> args{"--noEmit", "--pretty", "false"};
            for (const auto& u : units) args.push_back(static_check::operand(u.path));
            return std::vector<std::vector<std::string>>{std::move(args)};
          },
      .read_diagnostics = read_tsc_diagnostics,
      .diagnostics_on_stdout = true,
      .scan =
          [](std::string_view text) {
            // Converts the TS scan into the shared structural form; duplicate classes are then
            // reported with duplicate_message.
            auto s = scan_ts(text);
            return static_check::StructuralScan{std::move(s.brackets), std::move(s.classes), std::move(s.unterminated)};
          },
      .duplicate_message = "class '{}' is declared in multiple places: {} and {}",
      .tool_engine = kEngineTsc,
      .fallback_engine = kEngineFallback,
      .empty_note = std::nullopt,
      .tool_note = std::nullopt,
      .tool_failure_note = kToolFailureNote,
      .degrade_note = kDegradeNote,
  };
  return static_check::run_compiler_check(cfg, workspace, tool);
}

// No override is passed, so the default tool lookup applies.
CheckReport check_ts_workspace(const fs::path& workspace) { return check_ts_workspace_with(workspace, std::nullopt); }

CheckReport TsAdapter::static_check(const fs::path& workspace) const {
  return check_ts_workspace_with(workspace, std::nullopt);
}

}  // namespace kestro::ts
