/*
 * Builds Xcode project scaffolding for Objective-C workspaces and checks their sources. For
 * scaffolding, request manifest entries that name .m, .mm or .h files are resolved inside the
 * workspace; when none do, the workspace is walked instead. The entries are then split into
 * sources and headers, sorted, turned into project.pbxproj text, and written along with an
 * Info.plist. For checking, the workspace files are read and clang -fsyntax-only is run on the
 * sources when a probe finds clang, and its stderr lines are mapped to issue kinds. Without clang,
 * or when the run fails for a reason other than a time-out, a structural scan is used instead: it
 * checks bracket balance, @-directive pairing and repeated @interface names.
 */
#include "kestro/objc.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/static_check.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/swift_check.hpp"
#include "kestro/text.hpp"

namespace kestro::objc {
namespace {

// Both generate_objc_pbxproj and assemble_objc return this when no source entry exists, so headers
// alone never make a project.
constexpr std::string_view kNoSources = "清单中无 *.m/*.mm 源文件，无法组装";
// Passed unchanged to scaffold::write_project_text as the project's deployment target.
constexpr std::string_view kDeploymentTarget = "16.0";

std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

// Judged by suffix alone and case-sensitively, so "a.mm" is a source and "A.M" is neither a source
// nor a header.
bool is_source(std::string_view p) { return p.size() >= 2 && (p.ends_with(".m") || p.ends_with(".mm")); }
bool is_header(std::string_view p) { return p.size() >= 2 && p.ends_with(".h"); }

// Manifest entries may use backslash separators; normalising before the suffix test and the path
// join makes "src\\a.m" and "src/a.m" the same entry.
std::string replace_backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Any path not ending in .m or .mm gets the header type, so this should only be given sources and
// headers.
std::string_view file_type(std::string_view path) {
  if (path.ends_with(".mm")) return "sourcecode.cpp.objcpp";
  if (path.ends_with(".m")) return "sourcecode.c.objc";
  return "sourcecode.c.h";
}

// The request's entries naming Objective-C files, resolved inside the
// workspace, de-duplicated and sorted.
Result<std::vector<std::string>> resolve_request_manifest(const fs::path& workspace,
                                                          const std::vector<std::string>& manifest) {
  // The root is canonicalised so that below() compares two canonical paths; an entry reaching
  // outside through a symlink or ".." is then caught.
  const auto root = TRY(scaffold::canonical_path(workspace));
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (const auto& entry : manifest) {
    const std::string normalized = replace_backslashes(entry);
    // Entries that are neither sources nor headers are dropped silently rather than rejected.
    if (!is_source(normalized) && !is_header(normalized)) continue;
    const auto canon = TRY(scaffold::canonical_path(workspace / normalized));
    const auto rel = scaffold::below(root, canon);
    // A single entry outside the workspace fails the whole resolution; it is not skipped.
    if (!rel) return fail(Error::out_of_workspace(normalized, path_text(root)));
    std::string text = scaffold::slash_text(*rel);
    // Two entries that canonicalise to the same file keep only the first, so no file is listed
    // twice in the project.
    if (taken.insert(text).second) out.push_back(std::move(text));
  }
  // Sorting makes the result independent of the order in which the request listed its entries.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- scaffold ---------------------------------------------------------------------

std::string objc_object_id(std::string_view seed) { return scaffold::object_id(seed); }
std::string objc_quote(std::string_view text) { return scaffold::quote(text); }

// Rejects a blank name, a blank bundle id or an empty source list before any text is built. Each
// file goes in with its type from file_type, and the boolean is true for sources and false for
// headers.
Result<std::string> generate_objc_pbxproj(std::string_view project_name, const std::vector<std::string>& sources,
                                          const std::vector<std::string>& headers, std::string_view bundle_id) {
  if (text::is_blank(project_name)) return fail(Error::other("project_name 不能为空"));
  if (text::is_blank(bundle_id)) return fail(Error::other("bundle_id 不能为空"));
  if (sources.empty()) return fail(Error::other(std::string(kNoSources)));
  std::vector<scaffold::TargetFile> files;
  for (const auto& p : sources) files.push_back({p, std::string(file_type(p)), true});
  for (const auto& p : headers) files.push_back({p, std::string(file_type(p)), false});
  return scaffold::write_project_text(project_name, files, scaffold::ProjectFlavor::Objc, kDeploymentTarget,
                                      bundle_id);
}

// Entries are split by suffix alone. The callers in this file pass slash-separated,
// workspace-relative text from resolve_request_manifest or collect_objc_manifest.
Result<ObjcScaffoldOutput> assemble_objc(std::string_view project_name, const fs::path& workspace,
                                         const std::vector<std::string>& manifest, std::string_view bundle_id) {
  std::vector<std::string> sources;
  std::vector<std::string> headers;
  for (const auto& entry : manifest) {
    if (is_source(entry)) sources.push_back(entry);
    else if (is_header(entry)) headers.push_back(entry);
  }
  if (sources.empty()) return fail(Error::other(std::string(kNoSources)));
  std::stable_sort(sources.begin(), sources.end());
  std::stable_sort(headers.begin(), headers.end());
  // The project text is built and validated before anything is written, so a blank name or bundle
  // id leaves the workspace untouched.
  std::string text = TRY(generate_objc_pbxproj(project_name, sources, headers, bundle_id));

  const auto root = TRY(scaffold::canonical_path(workspace));
  ObjcScaffoldOutput out;
  out.xcodeproj = workspace / (std::string(project_name) + ".xcodeproj");
  out.pbxproj = out.xcodeproj / "project.pbxproj";
  out.info_plist = workspace / "Resources/Info.plist";
  // The pbxproj is written before the Info.plist; if the second write fails, the first file stays
  // on disk.
  TRY(scaffold::write_project_file(root, out.pbxproj, text));
  TRY(scaffold::write_project_file(root, out.info_plist, scaffold::generate_info_plist(project_name, bundle_id)));
  out.project_text = std::move(text);
  out.files = std::move(sources);
  out.files.insert(out.files.end(), headers.begin(), headers.end());
  // Sources and headers are each sorted, but are merged and sorted again so the list is ordered as
  // one: ["b.m"] and ["a.h"] give ["a.h", "b.m"].
  std::stable_sort(out.files.begin(), out.files.end());
  return out;
}

// Turns the walked paths into workspace-relative slash text. A file whose canonical path leaves
// the root, for example through a symlink, fails the whole call.
Result<std::vector<std::string>> collect_objc_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_objc_files(workspace));
  const auto root = TRY(scaffold::canonical_path(workspace));
  std::vector<std::string> out;
  for (const auto& f : files) {
    const auto canon = TRY(scaffold::canonical_path(f));
    const auto rel = scaffold::below(root, canon);
    if (!rel) return fail(Error::out_of_workspace(path_text(f), path_text(root)));
    out.push_back(scaffold::slash_text(*rel));
  }
  return out;
}

Result<ScaffoldResponse> ObjcAdapter::scaffold(const fs::path& workspace, const ScaffoldRequest& request) const {
  // The request manifest is used only when at least one entry names an Objective-C file; a
  // manifest of ["README.md"] makes the workspace be walked instead.
  const bool names_objc = std::any_of(request.manifest.begin(), request.manifest.end(), [](const std::string& e) {
    const std::string n = replace_backslashes(e);
    return is_source(n) || is_header(n);
  });
  const auto manifest =
      names_objc ? TRY(resolve_request_manifest(workspace, request.manifest)) : TRY(collect_objc_manifest(workspace));
  auto out = TRY(assemble_objc(request.project_name, workspace, manifest, request.bundle_id));
  ScaffoldResponse response;
  response.workspace = workspace;
  response.project_text = std::move(out.project_text);
  response.files = std::move(out.files);
  response.xcodeproj = std::move(out.xcodeproj);
  response.pbxproj = std::move(out.pbxproj);
  response.info_plist = std::move(out.info_plist);
  return response;
}

CheckReport ObjcAdapter::static_check(const fs::path& workspace) const { return check_objc_workspace(workspace); }

// ---- check ---------------------------------------------------------------------------

Result<std::vector<fs::path>> collect_objc_files(const fs::path& workspace) {
  std::error_code ec;
  // A path with an embedded NUL is reported as not found instead of being handed to the filesystem
  // calls.
  if (fsutil::has_nul(workspace) || !fs::is_directory(workspace, ec)) {
    return fail(Error::not_found(fmt::format("工作区目录不存在: {}", path_text(workspace))));
  }
  std::vector<fs::path> found;
  // Paths with the xcodeproj extension are rejected by the walk's filter, which keeps generated
  // project bundles out of the file list.
  TRY(fsutil::walk_tree(
      workspace, [](const fs::path& p) { return scaffold::extension_of(p) != "xcodeproj"; },
      [&](const fs::path& p) -> Status {
        const std::string ext = scaffold::extension_of(p);
        if (ext == "m" || ext == "mm" || ext == "h") found.push_back(p);
        return ok();
      }));
  // Sorted so that both the manifest and the check see files in a fixed order.
  std::sort(found.begin(), found.end());
  return found;
}

// The first fragment found anywhere in the text wins, so table order matters. The caller prefixes
// "error: ", so "expected ';'" becomes "error: expected ';'", which maps to SYNTAX_ERROR, and a
// linker line still contains its own fragment.
std::string_view map_clang_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"error: use of undeclared identifier", "UNDECLARED_TYPE"},
      {"error: expected", "SYNTAX_ERROR"},
      {"error: no visible @interface", "UNKNOWN_MEMBER"},
      {"error: redefinition", "INVALID_REDECLARATION"},
      {"duplicate symbol", "DUPLICATE_SYMBOL"},
      {"ld: framework not found", "RESOURCE_MISSING"},
  };
  for (const auto& [fragment, kind] : kTable) {
    if (text.find(fragment) != std::string_view::npos) return kind;
  }
  return language_adapter::kind::kUnknownLangKind;
}

namespace {

constexpr std::string_view kFallbackEngine = "fallback-structural-objc";
constexpr std::string_view kClangEngine = "clang-syntax-only";
constexpr std::string_view kDegradeNote =
    "本机无 clang（Xcode/LLVM 工具链缺失），如实降级到 ObjC 结构级扫描：仅查括号配平、@interface/@implementation/"
    "@protocol/@end 配对、重复 @interface 声明；不做类型检查、成员校验、链接检查——完整语义需 clang "
    "-fsyntax-only（设 KESTRO_CLANG 或安装 Xcode Command Line Tools）";

struct ObjcUnit {
  std::string name;  // relative to the check root, "/" separators
  std::string text;
  bool source = false;
  bool utf8 = true;  // clang judges the bytes; the scan can only name them
};

struct Bracket {
  char c;
  std::uint64_t line;
};

enum class DirectiveKind { Interface, Implementation, Protocol, End };

struct Directive {
  DirectiveKind kind;
  std::optional<std::string> name;
  std::uint64_t line;
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_start(char c) { return is_letter(c) || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

// Makes one pass over the bytes. It skips string and character literals and both comment forms,
// and keeps the line count through literals and block comments. Identifiers are consumed whole, so
// only an "@" directly followed by letters can start a directive.
void scan_objc(std::string_view s, std::vector<Bracket>& brackets, std::vector<Directive>& directives) {
  std::uint64_t line = 1;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      for (; j < n && s[j] != c; ++j) {
        if (s[j] == '\\') ++j;  // the escaped byte is not looked at
        else if (s[j] == '\n') ++line;
      }
      // An unterminated literal runs to the end of the text. If the last byte is a backslash, j
      // steps to n+1, and min keeps i at n.
      i = std::min(n, j + 1);
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      const auto nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto close = s.find("*/", i + 2);
      const std::size_t end = close == std::string_view::npos ? n : close + 2;
      // Newlines inside a block comment are counted so that later brackets and directives keep
      // correct line numbers.
      line += static_cast<std::uint64_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                                    s.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
      brackets.push_back({c, line});
      ++i;
    } else if (is_word_start(c)) {
      while (i < n && is_word_char(s[i])) ++i;
    } else if (c == '@') {
      std::size_t j = i + 1;
      while (j < n && is_letter(s[j])) ++j;
      const std::string_view word = s.substr(i + 1, j - i - 1);
      i = j;
      std::optional<DirectiveKind> kind;
      if (word == "interface") kind = DirectiveKind::Interface;
      else if (word == "implementation") kind = DirectiveKind::Implementation;
      else if (word == "protocol") kind = DirectiveKind::Protocol;
      else if (word == "end") kind = DirectiveKind::End;
      // Other @-words are skipped. For @"text" the word is empty and i stops at the quote, so the
      // next iteration skips the string.
      if (!kind) continue;
      Directive d{*kind, std::nullopt, line};
      if (*kind != DirectiveKind::End) {
        std::size_t k = i;
        while (k < n && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
        if (k < n && is_word_start(s[k])) {
          std::size_t e = k;
          while (e < n && is_word_char(s[e])) ++e;
          d.name = std::string(s.substr(k, e - k));
          i = e;
        } else {
          i = k;
        }
      }
      directives.push_back(std::move(d));
    } else {
      ++i;  // blanks, digits, operators, "#", other "/", non-ASCII bytes
    }
  }
}

std::string_view keyword(DirectiveKind kind) {
  switch (kind) {
    case DirectiveKind::Interface: return "interface";
    case DirectiveKind::Implementation: return "implementation";
    case DirectiveKind::Protocol: return "protocol";
    case DirectiveKind::End: return "end";
  }
  // Reached only by a value outside the four enumerators.
  return "end";
}

// Brackets and directives are matched per file with a stack. The interface map lives across all
// units, so a class declared in two different files is found.
std::vector<CheckIssue> structural_scan(const std::vector<ObjcUnit>& units) {
  std::vector<CheckIssue> issues;
  std::map<std::string, std::string> interfaces;  // class -> "file:line" of its last interface
  for (const auto& unit : units) {
    std::vector<Bracket> brackets;
    std::vector<Directive> directives;
    scan_objc(unit.text, brackets, directives);
    const auto add = [&](std::uint64_t line, std::string_view kind, std::string message) {
      issues.push_back(CheckIssue{unit.name, line, std::string(kind), std::move(message)});
    };
    if (!unit.utf8) issues.push_back(static_check::not_utf8_issue(unit.name, unit.text, "SYNTAX_ERROR"));

    std::vector<Bracket> open;
    for (const auto& b : brackets) {
      if (b.c == '(' || b.c == '[' || b.c == '{') {
        open.push_back(b);
        continue;
      }
      if (open.empty()) {
        add(b.line, "SYNTAX_ERROR", fmt::format("unmatched closing '{}'", b.c));
        continue;
      }
      const char top = open.back().c;
      open.pop_back();
      // The opener is popped even on a mismatch, so "(]" gives one issue rather than a cascade of
      // later mismatches.
      const char expected = b.c == ')' ? '(' : b.c == ']' ? '[' : '{';
      if (top != expected) add(b.line, "SYNTAX_ERROR", fmt::format("closing '{}' mismatches open '{}'", b.c, top));
    }
    for (const auto& b : open) add(b.line, "SYNTAX_ERROR", fmt::format("unclosed '{}'", b.c));

    std::vector<const Directive*> stack;
    // Nesting is checked without regard to kind: any @end closes the innermost open directive,
    // whether @interface, @implementation or @protocol.
    for (const auto& d : directives) {
      if (d.kind != DirectiveKind::End) {
        stack.push_back(&d);
      } else if (stack.empty()) {
        add(d.line, "SYNTAX_ERROR", "unmatched '@end' (no open @interface/@implementation/@protocol)");
      } else {
        stack.pop_back();
      }
    }
    for (const auto* d : stack) {
      add(d->line, "SYNTAX_ERROR",
          fmt::format("unclosed '@{} {}' (missing '@end')", keyword(d->kind), d->name.value_or("?")));
    }

    for (const auto& d : directives) {
      if (d.kind != DirectiveKind::Interface || !d.name) continue;
      std::string here = fmt::format("{}:{}", unit.name, d.line);
      auto [it, inserted] = interfaces.try_emplace(*d.name, here);
      if (!inserted) {
        add(d.line, "INVALID_REDECLARATION",
            fmt::format("interface '{}' is declared in multiple places: {} and {}", *d.name, it->second, here));
        it->second = std::move(here);
      }
    }
  }
  return issues;
}

}  // namespace

// An explicit tool takes part in choosing the program alongside KESTRO_CLANG and the default
// "clang".
CheckReport check_objc_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  auto files = collect_objc_files(workspace);
  if (!files) {
    return CheckReport::failed(std::string(kFallbackEngine),
                               fmt::format("无法枚举工作区 ObjC 文件: {}", files.error().display()));
  }
  const fs::path root = static_check::check_root(workspace);

  std::vector<ObjcUnit> units;
  for (const auto& f : *files) {
    std::string name = static_check::unit_path(root, f);
    auto bytes = fsutil::read_file(f);
    // A file that cannot be read is left out without any issue being reported for it.
    if (!bytes) continue;
    // A file the check did not judge must never let it pass.
    const bool utf8 = text::is_valid_utf8(*bytes);
    const bool source = is_source(name);
    units.push_back({std::move(name), std::move(*bytes), source, utf8});
  }
  // A workspace with no Objective-C files completes with no issues under the fallback engine name,
  // without probing for clang.
  if (units.empty()) return CheckReport::completed(std::string(kFallbackEngine), {});

  const auto fallback = [&] {
    return CheckReport::completed(std::string(kFallbackEngine), structural_scan(units), std::string(kDegradeNote));
  };
  const std::string program = static_check::choose_program(tool, "KESTRO_CLANG", "clang");
  // If the probe fails, the structural scan is used, and its report carries the note explaining
  // what was not checked.
  if (!static_check::probe(program, "--version")) return fallback();

  static_check::ToolRun run;
  run.program = program;
  run.args.push_back("-fsyntax-only");
  for (const auto& u : units) {
    // Only sources become clang arguments; headers are not passed on their own.
    if (u.source) run.args.push_back((root / u.name).string());
  }
  run.timeout = static_check::check_timeout();
  auto out = static_check::run_tool(run);
  if (!out) {
    // A time-out yields a failed report rather than the weaker structural scan; any other run
    // failure falls back to the scan.
    if (out.error().kind() == ErrorKind::Timeout) {
      return CheckReport::failed(std::string(kClangEngine), static_check::timeout_note("clang", run.timeout));
    }
    return fallback();
  }
  std::vector<CheckIssue> issues;
  for (const auto& line : static_check::output_lines(out->err)) {
    auto e = static_check::parse_error_line(line);
    if (!e) continue;
    // The "error: " prefix lets the parsed message match the table's fragments, which begin that
    // way.
    const std::string kind(map_clang_kind("error: " + e->message));
    issues.push_back({std::move(e->file), e->line, kind, std::move(e->message)});
  }
  // A nonzero exit with no parsable diagnostics fails the report, so a clang that broke silently
  // never reads as a clean pass; a zero exit with no issues completes cleanly.
  if (issues.empty() && out->exit_code != 0) {
    return CheckReport::failed(std::string(kClangEngine),
                               "clang 存在但 -fsyntax-only 非零退出且无法解析诊断（可能缺 iOS SDK），诊断不可用");
  }
  return CheckReport::completed(std::string(kClangEngine), std::move(issues));
}

CheckReport check_objc_workspace(const fs::path& workspace) { return check_objc_workspace_with(workspace, std::nullopt); }

}  // namespace kestro::objc
