/*
 * Keeps per-project folders under a workspace root taken from KESTRO_WORKSPACE_ROOT or the XDG
 * data directory. Project ids that could leave the root are rejected, and each project's metadata
 * lives in .kestro/metadata.json. prepare_private_folder creates a missing folder privately. For
 * an existing folder it refuses ones owned by another user, links owned by another non-root user,
 * and folders writable by group or others. create writes the metadata file atomically once the
 * .kestro folder exists; read_meta requires valid UTF-8 and all three fields.
 */
#include "kestro/workspace.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace workspace {

bool is_plain_project_id(std::string_view id) {
  // The explicit length 4 puts the NUL byte into the set; a view built from the literal alone
  // would stop before it. "my-app" passes, while "a/b", "c:d" and ".." are rejected.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

namespace {

// Only absolute values are used, so an empty or relative XDG_DATA_HOME or HOME falls through to
// the next source, and finally to /.local/share.
fs::path data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local" / "share";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return fs::path(pw->pw_dir) / ".local" / "share";
  return fs::path("/") / ".local" / "share";
}

Error refused(const fs::path& dir, std::string_view why) {
  return Error::permission_denied(fmt::format("workspace folder {} refused: {}", dir.string(), why));
}

}  // namespace

fs::path default_workspace_root() {
  // The trimmed value is used as the root; a blank or non-UTF-8 value falls back to the data-home
  // default.
  if (const char* env = std::getenv("KESTRO_WORKSPACE_ROOT")) {
    std::string_view value = text::trim(env);
    if (!value.empty() && text::is_valid_utf8(value)) return fs::path(std::string(value));
  }
  return data_home() / "KESTRO" / "kestro2-workspace";
}

// Passing tighten asks the function to clear any remaining group or other permission bits on a
// folder that passed every check.
Status prepare_private_folder(const fs::path& dir, bool tighten) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  const uid_t me = ::geteuid();
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) {
    // Only a missing path leads to creation; any other lstat error is returned unchanged.
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    return fsutil::make_private_dirs(dir);
  }
  // A link another user owns could be pointed elsewhere at any time.
  if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0)
    return fail(refused(dir, fmt::format("it is a link owned by another user (uid {})", link.st_uid)));
  struct stat st {};
  // stat follows a link, so the checks below apply to the folder it points at.
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(refused(dir, "it is not a folder"));
  if (st.st_uid != me)
    return fail(refused(dir, fmt::format("it belongs to another user (uid {}, not {})", st.st_uid, me)));
  // Group or other write access is refused, not repaired; e.g. mode 0775 is rejected, while 0755
  // passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(refused(dir, fmt::format("group or others can write to it (mode {:04o}); it must be private to its "
                                         "owner (chmod 700)",
                                         st.st_mode & 07777)));
  // Masking with 0700 keeps only the owner bits, so 0755 becomes 0700; chmod runs only when some
  // group or other bit is set.
  if (tighten && (st.st_mode & 0077) && ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return fail(Error::from_errno(errno));
  return {};
}

std::string meta_text(const WorkspaceMeta& meta) {
  json::Ordered doc;
  doc["project_id"] = meta.project_id;
  doc["language"] = meta.language;
  doc["created_at_millis"] = meta.created_at_millis;
  return json::pretty(doc);
}

}  // namespace workspace

// Does no id check itself; public methods call check_id or is_plain_project_id first.
fs::path WorkspaceManager::path_of(std::string_view project_id) const { return root_ / std::string(project_id); }

fs::path WorkspaceManager::meta_dir_of(std::string_view project_id) const { return path_of(project_id) / ".kestro"; }

Status WorkspaceManager::check_id(std::string_view project_id) const {
  if (workspace::is_plain_project_id(project_id)) return {};
  // The error names the path the id would have produced, next to the root it would leave.
  return fail(Error::out_of_workspace((root_ / std::string(project_id)).string(), root_.string()));
}

Result<fs::path> WorkspaceManager::create(std::string_view project_id, std::string_view language) const {
  TRY(check_id(project_id));
  TRY(fsutil::make_private_dirs(meta_dir_of(project_id)));
  WorkspaceMeta meta{std::string(project_id), std::string(language), now_millis()};
  TRY(fsutil::write_file_atomic(meta_dir_of(project_id) / "metadata.json", workspace::meta_text(meta)));
  return path_of(project_id);
}

// An invalid id gives false instead of an error, and any stat failure counts as absent.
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
