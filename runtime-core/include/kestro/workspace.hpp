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

// KESTRO_WORKSPACE_ROOT trimmed when set and not blank, else
// <temp>/kestro2-workspace. Creates nothing.
std::filesystem::path default_workspace_root();

// The exact bytes of metadata.json: two-space indentation, declared key
// order, no trailing newline.
std::string meta_text(const WorkspaceMeta& meta);

}  // namespace workspace
}  // namespace kestro
