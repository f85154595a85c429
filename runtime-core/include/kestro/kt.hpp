// The Kotlin adapter, and the scaffold-side pieces the Kotlin, Python, Rust
// and TypeScript adapters share: the source walk and the skeleton assembly
// around a manifest. Their check pipeline lives in static_check.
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

using KtScan = static_check::StructuralScan;
using KtUnit = static_check::SourceUnit;
using static_check::unterminated_issues;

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

// Every file below `root` whose extension is one of `extensions` (no dot,
// case-sensitive), never descending into a folder named in `skipped`,
// sorted component by component. Folders reached through links are walked
// once. NotFound "工作区目录不存在: {}" when root is not a folder; Io when
// a folder cannot be listed.
Result<std::vector<fs::path>> collect_sources(const fs::path& root, std::span<const std::string_view> extensions,
                                              std::span<const std::string_view> skipped);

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

}  // namespace kestro::kt
