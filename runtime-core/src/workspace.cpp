#include "kestro/workspace.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace workspace {

bool is_plain_project_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path default_workspace_root() {
  if (const char* env = std::getenv("KESTRO_WORKSPACE_ROOT")) {
    std::string_view value = text::trim(env);
    if (!value.empty() && text::is_valid_utf8(value)) return fs::path(std::string(value));
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "kestro2-workspace";
}

std::string meta_text(const WorkspaceMeta& meta) {
  json::Ordered doc;
  doc["project_id"] = meta.project_id;
  doc["language"] = meta.language;
  doc["created_at_millis"] = meta.created_at_millis;
  return json::pretty(doc);
}

}  // namespace workspace

fs::path WorkspaceManager::path_of(std::string_view project_id) const { return root_ / std::string(project_id); }

fs::path WorkspaceManager::meta_dir_of(std::string_view project_id) const { return path_of(project_id) / ".kestro"; }

Status WorkspaceManager::check_id(std::string_view project_id) const {
  if (workspace::is_plain_project_id(project_id)) return {};
  return fail(Error::out_of_workspace((root_ / std::string(project_id)).string(), root_.string()));
}

Result<fs::path> WorkspaceManager::create(std::string_view project_id, std::string_view language) const {
  TRY(check_id(project_id));
  std::error_code ec;
  fs::create_directories(meta_dir_of(project_id), ec);
  if (ec) return fail(Error::from_error_code(ec));
  WorkspaceMeta meta{std::string(project_id), std::string(language), now_millis()};
  TRY(fsutil::write_file_atomic(meta_dir_of(project_id) / "metadata.json", workspace::meta_text(meta)));
  return path_of(project_id);
}

bool WorkspaceManager::exists(std::string_view project_id) const {
  if (!workspace::is_plain_project_id(project_id)) return false;
  struct stat st;
  return ::stat((meta_dir_of(project_id) / "metadata.json").c_str(), &st) == 0;
}

Result<WorkspaceMeta> WorkspaceManager::read_meta(std::string_view project_id) const {
  TRY(check_id(project_id));
  std::string bytes = TRY(fsutil::read_file(meta_dir_of(project_id) / "metadata.json"));
  if (!text::is_valid_utf8(bytes)) return fail(Error::io("stream did not contain valid UTF-8"));
  json::Value doc = TRY(json::parse(bytes));
  return json::read_record<WorkspaceMeta>(
      doc, "struct WorkspaceMeta",
      {
          json::required("project_id", &WorkspaceMeta::project_id, json::as_string),
          json::required("language", &WorkspaceMeta::language, json::as_string),
          json::required("created_at_millis", &WorkspaceMeta::created_at_millis, json::as_i64),
      });
}

}  // namespace kestro
