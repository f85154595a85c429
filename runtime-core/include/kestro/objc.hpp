// The Objective-C adapter: an Xcode project (project.pbxproj and
// Resources/Info.plist) around the .m/.mm/.h files already in a workspace,
// and the check of those files with `clang -fsyntax-only`, or a structural
// scan when no clang runs here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro::objc {

namespace fs = std::filesystem;

struct ObjcScaffoldOutput {
  fs::path xcodeproj;   // <workspace>/<name>.xcodeproj
  fs::path pbxproj;     // .../project.pbxproj
  fs::path info_plist;  // <workspace>/Resources/Info.plist
  std::string project_text;
  std::vector<std::string> files;  // sources and headers, relative, byte order
};

class ObjcAdapter final : public LanguageAdapter {
 public:
  Language language() const override { return Language::Objc; }
  // Uses the request's manifest when it names a .m/.mm/.h file, else every
  // such file of the workspace.
  Result<ScaffoldResponse> scaffold(const fs::path& workspace, const ScaffoldRequest& request) const override;
  CheckReport static_check(const fs::path& workspace) const override;
};

// Every .m/.mm/.h file of the workspace relative to it ("/" separators), in
// collect_objc_files order. OutOfWorkspace for one that resolves outside.
Result<std::vector<std::string>> collect_objc_manifest(const fs::path& workspace);

// Splits the manifest into sources (.m, .mm) and headers (.h), generates the
// project text and writes project.pbxproj and Resources/Info.plist. Other
// "清单中无 *.m/*.mm 源文件，无法组装" without a source; the generator's
// refusals write nothing.
Result<ObjcScaffoldOutput> assemble_objc(std::string_view project_name, const fs::path& workspace,
                                         const std::vector<std::string>& manifest, std::string_view bundle_id);

// Other "project_name 不能为空", "bundle_id 不能为空", "清单中无 *.m/*.mm 源文件，无法组装",
// or the self-check's refusal.
Result<std::string> generate_objc_pbxproj(std::string_view project_name, const std::vector<std::string>& sources,
                                          const std::vector<std::string>& headers, std::string_view bundle_id);

std::string objc_object_id(std::string_view seed);
std::string objc_quote(std::string_view text);

// ---- the check ------------------------------------------------------------------

// Every .m/.mm/.h file below the workspace outside "*.xcodeproj" folders,
// sorted component by component. NotFound "工作区目录不存在: {}"; Io.
Result<std::vector<fs::path>> collect_objc_files(const fs::path& workspace);

// clang is the override as given, else KESTRO_CLANG trimmed, else "clang".
// Never fails.
CheckReport check_objc_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool);
CheckReport check_objc_workspace(const fs::path& workspace);

// The kind of a diagnostic text ("error: ..."): the first known fragment it
// contains decides, else "UNKNOWN_LANG_KIND".
std::string_view map_clang_kind(std::string_view text);

}  // namespace kestro::objc
