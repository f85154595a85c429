/*
 * Collects Kotlin sources in a workspace, writes a Gradle build script for them, and checks them
 * either with kotlinc or, when it is absent, with a structural scan. The shared functions
 * (collect_sources, resolve_manifest, relative_sources, assemble_build_file, scaffold_with) are
 * driven by a SkeletonSpec. The Kotlin part supplies only its extensions, skipped folder names,
 * template and disk collector. A scaffold takes its file names from the request's manifest when
 * any entry ends in a Kotlin suffix, and from the disk otherwise, then writes the build file and
 * returns the sorted list. A check hands one static CompilerCheck table, holding scan_kt and
 * read_kotlinc_diagnostics, to static_check::run_compiler_check.
 */
#include "kestro/kt.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

namespace kestro::kt {
namespace {

// ASCII letters only: any byte of a multi-byte UTF-8 character counts as a non-letter.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(char c) { return is_alpha(c) || c == '_'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
// Only these six characters are recorded as brackets by scan_kt; angle brackets are not among
// them.
bool is_bracket(char c) { return c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Backslashes become '/', so paths written with either separator compare equal afterwards.
std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Used for every path placed in an error message or a returned list.
std::string path_text(const fs::path& p) { return text::decode_lossy(p.string()); }

// Splits on '\n' and drops one trailing '\r' from a line that a '\n' ends; a final piece without
// '\n' is kept only when non-empty. Examples: "a\r\nb" gives ["a","b"], "a\n" gives ["a"], "\n\n"
// gives ["",""], "" gives nothing, and "a\r" keeps its '\r'.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The `<=` lets the loop look once more past a final '\n'; that substring is empty, so it is not
  // added and the loop ends.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// ---- shared: sources -------------------------------------------------------------

Result<std::vector<fs::path>> collect_sources(const fs::path& root, std::span<const std::string_view> extensions,
                                              std::span<const std::string_view> skipped) {
  // ec keeps is_directory from throwing; any failure to inspect the root reads as "not a
  // directory".
  std::error_code ec;
  // A root containing a NUL byte, a missing root and a root that is a plain file all give the same
  // not_found error.
  if (fsutil::has_nul(root) || !fs::is_directory(root, ec)) {
    return fail(Error::not_found(fmt::format("工作区目录不存在: {}", path_text(root))));
  }
  std::vector<fs::path> found;
  TRY(fsutil::walk_tree(
      root,
      [&](const fs::path& p) {
        // Returns false for any path whose last component equals one of the skipped names, such as
        // "build" or ".git"; the comparison is exact and case-sensitive.
        return std::find(skipped.begin(), skipped.end(), p.filename().string()) == skipped.end();
      },
      [&](const fs::path& p) -> Status {
        // extension() includes the dot, so "Main.kt" yields ".kt". The size test drops files with
        // no extension or a bare trailing '.', and substr(1) strips the dot before matching the
        // dot-less list; "Main.KT" is not matched.
        const std::string ext = p.extension().string();
        if (ext.size() >= 2 &&
            std::find(extensions.begin(), extensions.end(), std::string_view(ext).substr(1)) != extensions.end()) {
          found.push_back(p);
        }
        return ok();
      }));
  // Sorting makes the result independent of the order in which the walk visits entries.
  std::stable_sort(found.begin(), found.end());
  return found;
}

// ---- shared: skeletons -------------------------------------------------------------

bool manifest_names_any(const std::vector<std::string>& manifest, std::span<const std::string_view> endings) {
  // Only asks whether some entry looks like a source; resolve_manifest later decides whether it
  // exists and lies inside the workspace.
  for (const auto& entry : manifest) {
    const std::string e = forward_slashes(entry);
    for (auto end : endings) {
      if (e.ends_with(end)) return true;
    }
  }
  return false;
}

namespace {

// fs::canonical needs the path to exist, so a missing file is an error here, carried through the
// error code; a NUL byte is refused before the call.
Result<fs::path> canonical_or_io(const fs::path& p) {
  if (fsutil::has_nul(p)) return fail(Error::io(fmt::format("{}: path contains NUL", path_text(p))));
  std::error_code ec;
  auto canon = fs::canonical(p, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return canon;
}

}  // namespace

// Entries without a wanted ending are skipped, not rejected. Each kept entry must exist and, after
// symlinks and ".." are resolved, lie under the canonical workspace, or the whole call fails.
// Entries that resolve to the same file are kept once, e.g. "src/Main.kt" and "src/../src/Main.kt"
// give one entry, and the result is sorted.
Result<std::vector<std::string>> resolve_manifest(const fs::path& workspace, const std::vector<std::string>& manifest,
                                                  std::span<const std::string_view> endings) {
  // The workspace is made canonical too, so below() compares two resolved paths.
  const fs::path root = TRY(canonical_or_io(workspace));
  std::vector<std::string> out;
  for (const auto& raw : manifest) {
    const std::string entry = forward_slashes(raw);
    // The suffix test runs after backslashes became '/', exactly as in manifest_names_any.
    if (std::none_of(endings.begin(), endings.end(), [&](std::string_view e) { return entry.ends_with(e); })) continue;
    const fs::path resolved = TRY(canonical_or_io(workspace / entry));
    auto rest = scaffold::below(root, resolved);
    // An entry that leaves the workspace through a link or ".." fails the scaffold, and the error
    // names the entry as given.
    if (!rest) return fail(Error::out_of_workspace(entry, path_text(root)));
    std::string rel = forward_slashes(path_text(*rest));
    // A linear lookup keeps first-seen order until the sort; the cost is quadratic in the number
    // of entries.
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Unlike resolve_manifest, this keeps every file in input order and removes no duplicates; any
// file that resolves outside the workspace fails the call.
Result<std::vector<std::string>> relative_sources(const fs::path& workspace, const std::vector<fs::path>& files) {
  const fs::path root = TRY(canonical_or_io(workspace));
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    const fs::path resolved = TRY(canonical_or_io(f));
    auto rest = scaffold::below(root, resolved);
    if (!rest) return fail(Error::out_of_workspace(path_text(resolved), path_text(root)));
    out.push_back(forward_slashes(path_text(*rest)));
  }
  return out;
}

// Both checks run before anything is written, so a blank name or an empty list leaves the
// workspace untouched.
Result<BuildFileOutput> assemble_build_file(const SkeletonSpec& spec, std::string_view project_name,
                                            const fs::path& workspace, const std::vector<std::string>& files) {
  if (text::is_blank(project_name)) return fail(Error::other("project_name 不能为空"));
  if (files.empty()) return fail(Error::other(std::string(spec.empty_message)));
  BuildFileOutput out;
  out.text = spec.template_text(project_name);
  // The returned path joins the workspace as given, while the write itself goes beneath the
  // canonical root.
  out.build_file = workspace / std::string(spec.build_file);
  // Opened beneath the workspace, like every other scaffold write.
  const fs::path root = TRY(scaffold::canonical_path(workspace));
  TRY(scaffold::write_project_file(root, root / std::string(spec.build_file), out.text));
  out.files = files;
  // The build file is listed with the sources, added only if the list does not already name it,
  // and the whole list is then sorted; e.g. ["src/Main.kt"] becomes
  // ["build.gradle.kts","src/Main.kt"].
  if (std::find(out.files.begin(), out.files.end(), spec.build_file) == out.files.end()) {
    out.files.emplace_back(spec.build_file);
  }
  std::stable_sort(out.files.begin(), out.files.end());
  return out;
}

// The request's manifest is used only when at least one entry carries a wanted ending; a manifest
// of other files falls back to collecting from disk. Errors from either source or from the write
// come back unchanged.
Result<ScaffoldResponse> scaffold_with(const SkeletonSpec& spec, const fs::path& workspace,
                                       const ScaffoldRequest& request) {
  std::vector<std::string> files;
  if (manifest_names_any(request.manifest, spec.endings)) {
    files = TRY(resolve_manifest(workspace, request.manifest, spec.endings));
  } else {
    files = TRY(spec.collect_manifest(workspace));
  }
  auto out = TRY(assemble_build_file(spec, request.project_name, workspace, files));
  ScaffoldResponse resp;
  resp.workspace = workspace;
  resp.project_text = std::move(out.text);
  resp.files = std::move(out.files);
  return resp;
}

// ---- Kotlin -------------------------------------------------------------------------

namespace {

// Written without the dot, the form collect_sources compares; kKtEndings keeps the dot for
// manifest suffix tests.
constexpr std::string_view kKtExtensions[] = {"kt", "kts"};
// Matched against each walked path's file name by the filter in collect_sources.
constexpr std::string_view kKtSkipped[] = {"out", ".git", "build", ".idea", ".gradle", ".kestro", "node_modules"};
constexpr std::string_view kKtEndings[] = {".kt", ".kts"};

// Braces are doubled so fmt emits them literally; the single {} takes the project name in the
// first comment line.
std::string kt_template(std::string_view name) {
  return fmt::format(
      "// {} — Kotlin/JVM 应用工程（云端构建编排；本地 kotlinc 直编方案为\n"
      "//   `kotlinc src/main/kotlin/Main.kt -include-runtime -d app.jar`）。\n"
      "plugins {{\n"
      "    kotlin(\"jvm\") version \"2.1.0\"\n"
      "    application\n"
      "}}\n"
      "\n"
      "application {{\n"
      "    mainClass.set(\"MainKt\")\n"
      "}}\n"
      "\n"
      "repositories {{\n"
      "    mavenCentral()\n"
      "}}\n",
      name);
}

// Built on first use and shared by scaffold and assemble_kt. Its fields, in order, are the
// endings, the disk collector, the build file name, the empty-list message and the template.
const SkeletonSpec& kt_skeleton() {
  static const SkeletonSpec spec{kKtEndings, collect_kt_manifest, "build.gradle.kts",
                                 "清单中无 *.kt/*.kts 源文件，无法组装", kt_template};
  return spec;
}

// Finds `closer` from `from`; on success returns the index after it and
// adds the line feeds passed before it.
std::optional<std::size_t> skip_until(std::string_view t, std::size_t from, std::string_view closer,
                                      std::uint64_t& line) {
  // The search starts at `from`, so the opening delimiter is never taken for the closer.
  const auto at = t.find(closer, from);
  if (at == std::string_view::npos) return std::nullopt;
  // Counts only the newlines before the closer; a missing closer returns early and leaves line
  // unchanged.
  line += static_cast<std::uint64_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(from),
                                                t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  return at + closer.size();
}

}  // namespace

// Makes a single pass that skips strings, chars and comments, so brackets and keywords inside them
// are ignored. It records every bracket with its line and the names of top-level
// class/object/interface declarations. At the first unterminated string, char or comment it stops
// and returns what it has gathered so far.
KtScan scan_kt(std::string_view t) {
  KtScan scan;
  // Lines count from 1; depth counts braces only, and depth 0 is what "top level" means for
  // declarations.
  std::uint64_t line = 1;
  std::uint64_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == '\t' || c == '\r' || c == ' ') {
      ++i;
    } else if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '"' && i + 2 < n && t[i + 1] == '"' && t[i + 2] == '"') {
      auto next = skip_until(t, i + 3, "\"\"\"", line);
      if (!next) {
        // line still holds the opening line here, because skip_until leaves it untouched when the
        // closer is missing.
        scan.unterminated.push_back({"triple string", line});
        return scan;
      }
      i = *next;
    } else if (c == '"' || c == '\'') {
      const std::uint64_t open_line = line;
      // line is passed by reference, so the opening line is saved first for the report.
      auto next = static_check::skip_quoted(t, i, c, line);
      if (!next) {
        scan.unterminated.push_back({c == '"' ? "string" : "char", open_line});
        return scan;
      }
      i = *next;
    } else if (is_bracket(c)) {
      scan.brackets.push_back({c, line});
      if (c == '{') ++depth;
      // Extra closing braces never drive depth below zero, so a stray '}' cannot hide later
      // top-level declarations; matching the brackets is left to whoever reads scan.brackets.
      if (c == '}' && depth > 0) --depth;
      ++i;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      const std::uint64_t open_line = line;
      auto next = skip_until(t, i + 2, "*/", line);
      if (!next) {
        scan.unterminated.push_back({"block comment", open_line});
        return scan;
      }
      i = *next;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      // i stops on the '\n' itself, so the next iteration counts that line.
      const auto nl = t.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
    } else if (is_word_start(c)) {
      std::size_t j = i;
      while (j < n && is_word_byte(t[j])) ++j;
      // The whole word is read first, so "subclass" or "classify" never match "class".
      const std::string_view word = t.substr(i, j - i);
      // The keyword must be followed by spaces, tabs or CRs and then a name on the same line.
      // "data class Foo" yields Foo, while "Foo::class.java" and "companion object {" yield
      // nothing.
      if ((word == "class" || word == "object" || word == "interface") && j < n) {
        std::size_t k = j;
        while (k < n && (t[k] == '\t' || t[k] == '\r' || t[k] == ' ')) ++k;
        if (k < n && is_word_start(t[k])) {
          std::size_t e = k;
          while (e < n && is_word_byte(t[e])) ++e;
          // Declarations inside braces are not recorded, so nested classes never count as
          // top-level duplicates; the line stored is the keyword's line.
          if (depth == 0) scan.declarations.push_back({std::string(t.substr(k, e - k)), line});
        }
      }
      // i moves past the keyword only, so the declared name is scanned again as an ordinary word.
      i = j;
    } else {
      ++i;
    }
  }
  return scan;
}

// Case-sensitive substring rules are tried in table order and the first hit wins. "type mismatch:
// ... was expected" maps to TYPE_MISMATCH, not SYNTAX_ERROR, because its rule comes first. A
// message that matches no rule becomes the unknown kind.
std::string_view map_kotlinc_kind(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"unresolved reference", "UNDECLARED_TYPE"},
      {"cannot access", "UNKNOWN_MEMBER"},
      {"type mismatch", "TYPE_MISMATCH"},
      {"required:", "TYPE_MISMATCH"},
      {"expected", "SYNTAX_ERROR"},
      {"expecting", "SYNTAX_ERROR"},
      {"unexpected token", "SYNTAX_ERROR"},
      {"redeclaration", "DUPLICATE_DECLARATION"},
      {"conflicting declarations", "DUPLICATE_DECLARATION"},
      {"conflicting overloads", "DUPLICATE_DECLARATION"},
      {"cannot find", "RESOURCE_MISSING"},
  };
  for (const auto& [fragment, kind] : kRules) {
    if (message.find(fragment) != std::string_view::npos) return kind;
  }
  return language_adapter::kind::kUnknownLangKind;
}

// Reads lines shaped "path:line:column: error: message" and ignores lines without "error:". For
// "src/Main.kt:3:5: error: unresolved reference: foo", the head trims to "src/Main.kt:3:5" and
// splits into ["src/Main.kt","3","5"]. The line is the second-to-last part and the file is
// everything before it.
std::vector<CheckIssue> read_kotlinc_diagnostics(std::string_view stderr_text) {
  std::vector<CheckIssue> issues;
  for (std::string_view line : split_lines(stderr_text)) {
    const auto at = line.find("error:");
    if (at == std::string_view::npos) continue;
    // The offset 6 skips the six characters of "error:".
    const std::string message(text::trim(line.substr(at + 6)));
    // Trailing ':' and ' ' are stripped so the part after the column is not an empty piece.
    std::string_view head = line.substr(0, at);
    while (!head.empty() && (head.back() == ':' || head.back() == ' ')) head.remove_suffix(1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const auto colon = head.find(':', start);
      parts.push_back(head.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // A head with fewer than three parts, such as a bare "error: ..." or a position without a
    // column, is dropped.
    if (parts.size() < 3) continue;
    const auto number = static_check::parse_line_number(text::trim(parts[parts.size() - 2]));
    if (!number) continue;
    std::string file;
    // Rejoining keeps colons that belong to the path: "C:\src\Main.kt:3:5" splits into four parts,
    // rebuilds as "C:\src\Main.kt", and then becomes "C:/src/Main.kt".
    for (std::size_t p = 0; p + 2 < parts.size(); ++p) {
      if (p) file += ':';
      file += parts[p];
    }
    issues.push_back(CheckIssue{forward_slashes(std::move(file)), *number, std::string(map_kotlinc_kind(message)), message});
  }
  return issues;
}

// Runs the shared walk with the Kotlin extensions, so .gradle.kts scripts are included; they are
// left out only when kotlinc is run.
Result<std::vector<fs::path>> collect_kt_files(const fs::path& root) {
  return collect_sources(root, kKtExtensions, kKtSkipped);
}

// Absolute paths from the walk become workspace-relative, '/'-separated names, in the walk's
// sorted order.
Result<std::vector<std::string>> collect_kt_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_kt_files(workspace));
  return relative_sources(workspace, files);
}

// Same checks and write as a scaffold; the shared output is only repackaged into the Kotlin type.
Result<KtScaffoldOutput> assemble_kt(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files) {
  auto out = TRY(assemble_build_file(kt_skeleton(), project_name, workspace, files));
  return KtScaffoldOutput{std::move(out.build_file), std::move(out.text), std::move(out.files)};
}

// The table is static and built once per process; tool is passed through with it to
// run_compiler_check.
CheckReport check_kt_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  static const static_check::CompilerCheck cfg{
      .collect = collect_kt_files,
      .enumeration_note = "无法枚举工作区 Kotlin 文件: {}",
      .env_var = "KESTRO_KOTLINC",
      .default_program = "kotlinc",
      .probe_arg = "-version",
      .out_prefix = "kestro2-kt-out",
      .cache_env = {},
      .runs =
          [](const std::vector<static_check::SourceUnit>& units, const std::string& out_dir) {
            // Gradle build scripts are not program sources: kotlinc would
            // fail on their DSL calls.
            std::vector<std::string> args;
            for (const auto& u : units) {
              if (!u.path.ends_with(".gradle.kts")) args.push_back(static_check::operand(u.path));
            }
            // A workspace that holds only build scripts produces no kotlinc run at all.
            if (args.empty()) return std::vector<std::vector<std::string>>{};
            // All sources go to one kotlinc invocation, which writes its classes into out_dir.
            args.push_back("-d");
            args.push_back(out_dir);
            return std::vector<std::vector<std::string>>{std::move(args)};
          },
      .read_diagnostics = read_kotlinc_diagnostics,
      .scan = scan_kt,
      .duplicate_message = "'{}' is declared in multiple places: {} and {}",
      .tool_engine = "kotlinc",
      .fallback_engine = "fallback-structural-kt",
      .empty_note = std::nullopt,
      .tool_note = std::nullopt,
      .tool_failure_note = "kotlinc 存在但编译非零退出且无法解析诊断，诊断不可用",
      .degrade_note =
          "本机无 kotlinc（Kotlin 工具链缺失），如实降级到 Kotlin 结构级扫描：仅查括号配平、未闭合字符串/注释/字符、顶层重复 "
          "class/object/interface 声明；不做类型检查、成员校验、模块解析——完整语义需 kotlinc（设 KESTRO_KOTLINC 或加入 PATH）",
  };
  return static_check::run_compiler_check(cfg, workspace, tool);
}

// Equivalent to passing no explicit tool.
CheckReport check_kt_workspace(const fs::path& workspace) { return check_kt_workspace_with(workspace, std::nullopt); }

Result<ScaffoldResponse> KotlinAdapter::scaffold(const fs::path& workspace, const ScaffoldRequest& request) const {
  return scaffold_with(kt_skeleton(), workspace, request);
}

CheckReport KotlinAdapter::static_check(const fs::path& workspace) const {
  return check_kt_workspace_with(workspace, std::nullopt);
}

}  // namespace kestro::kt
