// The Kotlin adapter, and the pieces the Kotlin, Python, Rust and
// TypeScript adapters share: the source walk, the skeleton assembly around a
// manifest, the structural scan's bracket and literal findings, and the
// compiler check pipeline (probe, one run, diagnostics, structural fallback).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro::kt {

namespace fs = std::filesystem;

// ---- scanner results -------------------------------------------------------

struct BracketEvent {
  char bracket;  // one of ( ) [ ] { }
  std::uint64_t line;
  bool operator==(const BracketEvent&) const = default;
};

struct Declaration {
  std::string name;
  std::uint64_t line;
  bool operator==(const Declaration&) const = default;
};

// A literal or comment still open at the end of the text.
struct OpenLiteral {
  std::string what;  // "string", "char", "triple string", "block comment", ...
  std::uint64_t line;  // where it opened
  bool operator==(const OpenLiteral&) const = default;
};

struct KtScan {
  std::vector<BracketEvent> brackets;
  std::vector<Declaration> declarations;  // top level only
  std::vector<OpenLiteral> unterminated;
};

// One readable source of a check: workspace-relative path ("/") and text.
struct SourceUnit {
  std::string path;
  std::string text;
  bool operator==(const SourceUnit&) const = default;
};
using KtUnit = SourceUnit;

// ---- Kotlin ------------------------------------------------------------------

struct KtScaffoldOutput {
  fs::path build_file;  // <workspace>/build.gradle.kts
  std::string text;
  std::vector<std::string> files;
};

class KotlinAdapter : public LanguageAdapter {
 public:
  Language language() const override { return Language::Kotlin; }
  // Writes build.gradle.kts around the manifest's Kotlin sources, or around
  // every Kotlin source of the workspace when the manifest names none.
  Result<ScaffoldResponse> scaffold(const fs::path& workspace, const ScaffoldRequest& request) const override;
  CheckReport static_check(const fs::path& workspace) const override;
};

// Fails on a blank project name ("project_name 不能为空") or an empty list,
// before anything is written; Io when the build file cannot be written.
Result<KtScaffoldOutput> assemble_kt(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files);
Result<std::vector<std::string>> collect_kt_manifest(const fs::path& workspace);
// *.kt and *.kts below the root, outside out/.git/build/.idea/.gradle/.kestro/node_modules.
Result<std::vector<fs::path>> collect_kt_files(const fs::path& root);

KtScan scan_kt(std::string_view text);
std::string_view map_kotlinc_kind(std::string_view message);
// "file:line:col: error: message" lines of kotlinc's standard error.
std::vector<CheckIssue> read_kotlinc_diagnostics(std::string_view stderr_text);

// kotlinc (KESTRO_KOTLINC, else "kotlinc") over the workspace, else the
// structural scan. Never fails.
CheckReport check_kt_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool);
CheckReport check_kt_workspace(const fs::path& workspace);

// ---- shared by the sibling adapters ---------------------------------------------

// One SYNTAX_ERROR issue "unterminated {what}" per literal, in order.
std::vector<CheckIssue> unterminated_issues(std::string_view file, const std::vector<OpenLiteral>& literals);
// Pairs the brackets of one file: "unmatched closing 'x'", "closing 'x'
// mismatches open 'y'", then "unclosed 'x'" for every opener left, first
// opened first. All SYNTAX_ERROR.
std::vector<CheckIssue> bracket_issues(std::string_view file, const std::vector<BracketEvent>& brackets);

// Every file below `root` whose extension is one of `extensions` (no dot,
// case-sensitive), never descending into a folder named in `skipped`,
// sorted component by component. Folders reached through links are walked
// once. NotFound "工作区目录不存在: {}" when root is not a folder; Io when
// a folder cannot be listed.
Result<std::vector<fs::path>> collect_sources(const fs::path& root, std::span<const std::string_view> extensions,
                                              std::span<const std::string_view> skipped);

// The canonical workspace, else the path as given.
fs::path check_root(const fs::path& workspace);
// The file's path below the root with "/" separators, else the path as
// listed (invalid UTF-8 replaced either way).
std::string unit_path(const fs::path& root, const fs::path& file);
// Readable UTF-8 files as units, in order; others dropped silently.
std::vector<SourceUnit> read_units(const fs::path& root, const std::vector<fs::path>& files);
// Unsigned decimal, one leading "+" allowed, nothing else; none on overflow.
std::optional<std::uint64_t> parse_line_number(std::string_view text);

// Manifest handling of the skeletons. `endings` are full suffixes (".kt").
bool manifest_names_any(const std::vector<std::string>& manifest, std::span<const std::string_view> endings);
// The entries with one of the endings, resolved inside the workspace,
// de-duplicated and sorted by bytes. Io when an entry cannot be resolved;
// OutOfWorkspace (the entry, the canonical workspace) when it resolves
// outside.
Result<std::vector<std::string>> resolve_manifest(const fs::path& workspace, const std::vector<std::string>& manifest,
                                                  std::span<const std::string_view> endings);
// The collected files as workspace-relative texts, in the given order.
// OutOfWorkspace (the resolved file, the canonical workspace) for a file
// reached through a link that leads outside.
Result<std::vector<std::string>> relative_sources(const fs::path& workspace, const std::vector<fs::path>& files);

// The settings that make the compiler pipeline one language's check.
struct CompilerCheck {
  std::function<Result<std::vector<fs::path>>(const fs::path&)> collect;
  std::string_view enumeration_note;  // with "{}" for the error's display text
  const char* env_var;
  std::string_view default_program;
  std::string_view probe_arg;
  // Temporary folder given to the compiler for its output, named
  // "<prefix>-<pid>-<millis>-XXXXXX"; empty for none.
  std::string_view out_prefix;
  // When set, a temporary folder is made and passed in this variable
  // (Python's byte-code cache, kept out of the workspace); without an
  // output prefix it is also the folder `runs` receives.
  std::string_view cache_env;
  // The argument lists of the compiler runs over the units (usually one).
  std::function<std::vector<std::vector<std::string>>(const std::vector<SourceUnit>& units, const std::string& out_dir)>
      runs;
  std::function<std::vector<CheckIssue>(std::string_view stderr_text)> read_diagnostics;
  std::function<KtScan(std::string_view text)> scan;
  std::string_view duplicate_message;  // empty: no duplicate pass
  std::string_view tool_engine;
  std::string_view fallback_engine;
  std::optional<std::string_view> empty_note;  // report note with no source
  std::optional<std::string_view> tool_note;   // report note when the tool ran and read it
  std::string_view tool_failure_note;
  std::string_view degrade_note;
};

CheckReport run_compiler_check(const CompilerCheck& settings, const fs::path& workspace,
                               const std::optional<std::string>& tool);

// The structural scan over units: per unit its bracket then literal issues,
// then (with a message) the names declared twice across units.
std::vector<CheckIssue> structural_issues(const std::vector<SourceUnit>& units,
                                          const std::function<KtScan(std::string_view)>& scan,
                                          std::string_view duplicate_message);

// Steps shared by the Kotlin, Python and Rust skeletons: the source list
// from the manifest (or the collector when it names none), then `assemble`.
struct SkeletonSpec {
  std::span<const std::string_view> endings;
  std::function<Result<std::vector<std::string>>(const fs::path&)> collect_manifest;
  std::string_view build_file;     // "build.gradle.kts"
  std::string_view empty_message;  // "清单中无 *.kt/*.kts 源文件，无法组装"
  std::function<std::string(std::string_view project_name)> template_text;
};

struct BuildFileOutput {
  fs::path build_file;
  std::string text;
  std::vector<std::string> files;
};

Result<BuildFileOutput> assemble_build_file(const SkeletonSpec& spec, std::string_view project_name,
                                            const fs::path& workspace, const std::vector<std::string>& files);
Result<ScaffoldResponse> scaffold_with(const SkeletonSpec& spec, const fs::path& workspace,
                                       const ScaffoldRequest& request);

// Skips a quoted literal (backslash escapes) that opened at `i` with
// `quote`: the index after its closer, with the line feeds passed added to
// `line`; none when it never closes.
std::optional<std::size_t> skip_quoted(std::string_view t, std::size_t i, char quote, std::uint64_t& line);

}  // namespace kestro::kt
