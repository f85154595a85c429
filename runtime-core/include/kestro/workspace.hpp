// The workspace root: one folder per project, each with its hidden
// metadata folder ".kestro" and the record "metadata.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestro/error.hpp"

namespace kestro {

struct WorkspaceMeta {
  std::string project_id;
  std::string language;
  std::int64_t created_at_millis = 0;
  bool operator==(const WorkspaceMeta&) const = default;
};

class WorkspaceManager {
 public:
  explicit WorkspaceManager(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Paths only; meant for ids that create() accepts.
  std::filesystem::path path_of(std::string_view project_id) const;
  std::filesystem::path meta_dir_of(std::string_view project_id) const;

  // Creates <root>/<id>/.kestro and (re)writes metadata.json; returns <root>/<id>.
  Result<std::filesystem::path> create(std::string_view project_id, std::string_view language) const;
  // False for a refused id and for any failure to stat the record.
  bool exists(std::string_view project_id) const;
  Result<WorkspaceMeta> read_meta(std::string_view project_id) const;

 private:
  Status check_id(std::string_view project_id) const;

  std::filesystem::path root_;
};

namespace workspace {

// An id names exactly one folder: not empty, not "." or "..", and free of
// "/", "\", ":" and NUL.
bool is_plain_project_id(std::string_view id);

// KESTRO_WORKSPACE_ROOT trimmed when set and not blank, else the folder
// "kestro2-workspace" in the folder "KESTRO" of the user's data folder
// (XDG_DATA_HOME when absolute, else ~/.local/share), beside the
// application home: private to the user, never the shared temporary
// folder. Creates nothing.
std::filesystem::path default_workspace_root();

// Makes `dir` a folder private to the user, or checks the one that is
// there. Missing folders on the way are made 0700. An existing `dir` (a link
// to a folder is followed) is refused with PermissionDenied naming it and
// what is wrong when it is not a folder, belongs to another user, or can be
// written by group or others (a link itself must belong to the user or to
// root); with `tighten` an accepted one is made 0700 as well (a folder of
// the program's own data).
Status prepare_private_folder(const std::filesystem::path& dir, bool tighten);

// The exact bytes of metadata.json: two-space indentation, declared key
// order, no trailing newline.
std::string meta_text(const WorkspaceMeta& meta);

}  // namespace workspace
}  // namespace kestro
