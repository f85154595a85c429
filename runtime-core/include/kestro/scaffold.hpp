// The iOS project assembler: turns a workspace of Swift sources and asset
// catalogs into an Xcode project (project.pbxproj, a shared scheme,
// Resources/Info.plist and the standard catalog files), plus what the
// Objective-C adapter shares with it: the project file writer, its
// self-check, the property list and the folder walk.
//
// Every generated text is UTF-8 with LF line ends and a final LF, derived
// only from names and paths: the same input gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/tool.hpp"

namespace kestro::scaffold {

namespace fs = std::filesystem;

struct ScaffoldOptions {
  std::string bundle_id = "com.example.TravelTracker";
  std::string deployment_target = "16.0";  // written into all four configurations
};

struct ScaffoldOutput {
  std::string project_name;
  fs::path xcodeproj;   // <workspace>/<name>.xcodeproj, the workspace as given
  fs::path pbxproj;     // .../project.pbxproj
  fs::path info_plist;  // <workspace>/Resources/Info.plist
  std::string pbxproj_text;
  // Swift sources and asset catalogs, workspace-relative, byte order.
  std::vector<std::string> files;
};

// ---- assembly ----------------------------------------------------------------

// Resolves the manifest's ".swift" and ".xcassets" entries inside the
// workspace (other entries are skipped), makes sure a standard asset catalog
// exists, adds every catalog of the workspace, then writes project.pbxproj,
// the shared scheme and Resources/Info.plist. Errors: the resolution's
// (NotFound, OutOfWorkspace, Io); Other "清单中无 *.swift 文件，无法组装" when
// no Swift source is left (the catalog files stay); the generator's refusal,
// before anything of the project is written; Io for writes. Files written
// before a failure stay.
Result<ScaffoldOutput> assemble(std::string_view project_name, const fs::path& workspace,
                                const std::vector<std::string>& manifest, const ScaffoldOptions& options);

// Classifies a manifest entry: backslashes become "/", leading "/" and "./"
// go, then leading parts naming the project (Unicode case-insensitively) or
// ending in "App" are dropped. May be empty.
std::string normalize_manifest_path(std::string_view project_name, std::string_view entry);

// "a/b/c" -> "a/b/c", "b/c", "c"; empty parts are dropped; no part -> one
// empty candidate.
std::vector<std::string> walk_up_candidates(std::string_view rel);

// The first walk-up candidate of the entry that exists below the workspace
// (a Swift source must be a regular file), as a path relative to the
// canonical workspace with "/" separators. NotFound "清单条目不在工作区或不存在:
// {entry}" when none exists; OutOfWorkspace (candidate, canonical workspace)
// when the first one that exists resolves outside; Io when canonicalising
// fails.
Result<std::string> resolve_physical_rel(const fs::path& workspace, std::string_view entry, bool is_swift);

// Every ".swift" file below the folder, never inside "*.xcodeproj" folders,
// sorted component by component. NotFound "工作区目录不存在: {}" when the
// folder does not exist; Io when a folder cannot be listed.
Result<std::vector<fs::path>> collect_swift_files(const fs::path& folder);
// The same files relative to the canonical workspace ("/" separators).
// OutOfWorkspace for a file that resolves outside it.
Result<std::vector<std::string>> collect_swift_manifest(const fs::path& workspace);
// Every "*.xcassets" folder of the workspace (not those nested in another
// catalog or inside "*.xcodeproj"), relative, byte order, unique.
Result<std::vector<std::string>> collect_asset_manifest(const fs::path& workspace);

// Writes the three standard catalog Contents.json files that are missing,
// into the workspace's first catalog or "Assets.xcassets".
Status ensure_standard_assets(const fs::path& workspace);
// Writes the text unless something (a file, a folder, even a dangling link)
// is at the path already; missing parents are created.
Status write_if_missing(const fs::path& path, std::string_view text);

// ---- generated texts ---------------------------------------------------------------

std::string xml_escape(std::string_view text);
std::string generate_info_plist(std::string_view project_name, std::string_view bundle_id);
std::string generate_shared_scheme(std::string_view project_name);

// The 24 upper-case hex digits of the first 12 bytes of SHA-256(seed).
std::string object_id(std::string_view seed);
// Always double-quoted; backslash and double quote escaped, nothing else.
std::string quote(std::string_view text);

// The project file of one iOS app target. Other "project_name 不能为空" /
// "bundle_id 不能为空" for blank values; Other "pbxproj 自检未通过，拒绝产出：..."
// when the self-check finds anything.
Result<std::string> generate_pbxproj_from_lists(std::string_view project_name,
                                                const std::vector<std::string>& swift_sources,
                                                const std::vector<std::string>& asset_catalogs,
                                                const ScaffoldOptions& options);
// The same from a raw manifest, without touching the disk.
Result<std::string> generate_pbxproj(std::string_view project_name, const std::vector<std::string>& manifest,
                                     const ScaffoldOptions& options);

// What the Objective-C and Swift project files differ in.
struct TargetFile {
  std::string path;       // relative to the workspace, "/" separators
  std::string file_type;  // lastKnownFileType
  bool compiled = false;  // gets a build file in the Sources phase
};
enum class ProjectFlavor { Swift, Objc };
// The project file text of one app target over `files`, in the order given,
// followed by the self-check. Blank name and bundle id are the caller's to
// refuse.
Result<std::string> write_project_text(std::string_view project_name, const std::vector<TargetFile>& files,
                                       ProjectFlavor flavor, std::string_view deployment_target,
                                       std::string_view bundle_id);

// ---- self-check --------------------------------------------------------------------

enum class PbxprojIssueKind { BracketMismatch, UnquotedToken, AbsolutePath };
std::string_view kind_name(PbxprojIssueKind kind);

struct PbxprojIssue {
  PbxprojIssueKind kind;
  std::string detail;
  bool operator==(const PbxprojIssue&) const = default;
};

// Bracket balance, absolute INFOPLIST_FILE/path values and unquoted values
// that need quotes, in that order. Empty means accepted.
std::vector<PbxprojIssue> validate_pbxproj(std::string_view text);

// ---- the tool and the walk -------------------------------------------------------

// The built-in assembler as a registered tool.
ToolDef tool_def();

// The extension of a name: the part after its last ".", unless that dot is
// its first character ("Assets.xcassets" -> "xcassets", ".xcassets" -> "").
std::string extension_of(const fs::path& path);

// `path` below `root` (both canonical), component-wise; none when outside.
std::optional<fs::path> below(const fs::path& root, const fs::path& path);
// The canonical path; Io with the system's text (or for a NUL byte).
Result<fs::path> canonical_path(const fs::path& path);
// Path text with invalid UTF-8 replaced and every "\" turned into "/".
std::string slash_text(const fs::path& path);

// Creates the parent folders of `file` (which lies below the canonical
// workspace), refuses them when they resolve outside it (OutOfWorkspace),
// and replaces the file whole.
Status write_project_file(const fs::path& canonical_workspace, const fs::path& file, std::string_view text);

}  // namespace kestro::scaffold
