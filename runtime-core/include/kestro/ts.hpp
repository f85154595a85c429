// The TypeScript adapter: package.json, tsconfig.json and index.html around
// the workspace's sources, and the check through "tsc --noEmit" or, without
// a compiler, a structural scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/kt.hpp"
#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro::ts {

namespace fs = std::filesystem;

struct TsScaffoldOutput {
  fs::path package_json;
  fs::path tsconfig;
  fs::path index_html;
  std::string package_json_text;
  std::vector<std::string> files;  // the sources plus the three files, byte order
};

// One file under check: its path below the check root ("/"), and its text.
struct TsSource {
  std::string display_name;
  std::string text;
};

struct TsScan {
  std::vector<static_check::BracketEvent> brackets;
  std::vector<static_check::Declaration> classes;          // top-level class names
  std::vector<static_check::OpenLiteral> unterminated;     // "string", "block comment", "template literal"
};

class TsAdapter : public LanguageAdapter {
 public:
  Language language() const override { return Language::Ts; }
  // Uses project_name, manifest and app_name (the page title); bundle_id is
  // ignored. Sources come from the manifest's *.ts/*.tsx entries, else from
  // a search of the workspace.
  Result<ScaffoldResponse> scaffold(const fs::path& workspace, const ScaffoldRequest& request) const override;
  CheckReport static_check(const fs::path& workspace) const override;
};

// Writes package.json, tsconfig.json and index.html (in that order) into the
// workspace. Refuses a blank project name ("project_name 不能为空") and an
// empty source list before writing anything.
Result<TsScaffoldOutput> assemble_ts(std::string_view project_name, const std::optional<std::string>& app_name,
                                     const fs::path& workspace, const std::vector<std::string>& sources);
Result<std::vector<std::string>> collect_ts_manifest(const fs::path& workspace);
// *.ts and *.tsx below the workspace, outside node_modules/dist/build/.git/.kestro.
Result<std::vector<fs::path>> collect_ts_files(const fs::path& workspace);

// The exact texts of the skeleton's files.
std::string package_json_text(std::string_view project_name);
std::string tsconfig_json_text(const std::vector<std::string>& sources);
std::string index_html_text(std::string_view title);

TsScan scan_ts(std::string_view text);
std::string_view map_tsc_kind(std::string_view code, std::string_view message);
// "file(line,col): error TSnnnn: message" lines of tsc's standard output.
std::vector<CheckIssue> read_tsc_diagnostics(std::string_view stdout_text);

// tsc (KESTRO_TSC, else "tsc") in no-output mode, else the structural scan.
// Never fails.
CheckReport check_ts_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool);
CheckReport check_ts_workspace(const fs::path& workspace);

}  // namespace kestro::ts
