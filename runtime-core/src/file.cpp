#include "kestro/file.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace file {

fs::path normalize_lexically(const fs::path& p) {
  fs::path out = p.root_path();
  std::size_t names = 0;  // components kept after the root
  for (const fs::path& comp : p.relative_path()) {
    const std::string& c = comp.native();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (names > 0) {
        out = out.parent_path();
        --names;
      } else if (!p.has_root_path()) {
        // A relative path keeps its leading "..": nothing is there to remove.
        out /= comp;
      }
      continue;
    }
    out /= comp;
    ++names;
  }
  return out;
}

bool starts_with(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const fs::path& b : base) {
    if (b.empty()) continue;  // a trailing separator of the base
    if (it == path.end() || *it != b) return false;
    ++it;
  }
  return true;
}

Result<fs::path> resolve_links(const fs::path& p, bool follow_final) {
  if (!follow_final) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return resolve_links(p, true);
    return TRY(resolve_links(p.parent_path(), true)) / name;
  }
  std::deque<std::string> todo;
  for (const fs::path& comp : p.relative_path()) todo.push_back(comp.native());
  fs::path cur = p.root_path().empty() ? fs::path("/") : p.root_path();
  int links = 0;
  bool missing = false;  // from here on nothing exists: append as written
  while (!todo.empty()) {
    const std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (cur.has_relative_path()) cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / comp;
    if (missing) {
      cur = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return fail(Error::from_errno(errno));
      missing = true;
      cur = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > 40) return fail(Error::from_errno(ELOOP));
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) return fail(Error::from_error_code(ec));
    std::vector<std::string> front;
    for (const fs::path& c : target.relative_path()) front.push_back(c.native());
    todo.insert(todo.begin(), front.begin(), front.end());
    if (target.is_absolute()) cur = "/";
  }
  return cur;
}

}  // namespace file

namespace {

struct Content {
  std::optional<std::string> fingerprint;
  std::int64_t size = 0;
};

Content content_of(std::string_view bytes) {
  return Content{environment::sha256_hex(bytes), static_cast<std::int64_t>(bytes.size())};
}

// The content of a regular file at `p` itself (a link is not followed);
// none and 0 for anything else or when it cannot be read.
Content regular_file_content(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto bytes = fsutil::read_file(p);
  if (!bytes) return {};
  return content_of(*bytes);
}

Status create_parents(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(Error::from_error_code(ec));
  return ok();
}

Error io_with(std::string_view what, const fs::path& p, const Error& cause) {
  return Error::io(fmt::format("{} {}: {}", what, p.string(), cause.message()));
}

}  // namespace

fs::path FileManager::workspace_of(const OpContext& ctx) const { return root_ / ctx.project_id.value; }

Result<fs::path> FileManager::assert_in_workspace(const OpContext& ctx, const fs::path& path) const {
  return confine(ctx, path, Final::Follow);
}

Result<fs::path> FileManager::confine(const OpContext& ctx, const fs::path& path, Final final) const {
  const std::string& id = ctx.project_id.value;
  if (!workspace::is_plain_project_id(id)) return fail(Error::out_of_workspace((root_ / id).string(), root_.string()));
  // A NUL would cut the path short inside the system call: a different path
  // from the one checked here.
  if (fsutil::has_nul(path) || fsutil::has_nul(root_))
    return fail(Error::out_of_workspace(path.string(), (root_ / id).string()));

  const fs::path dir = root_ / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  const fs::path canon = fs::canonical(dir, ec);
  if (ec) return fail(Error::io(fmt::format("canonicalize workspace: {}", ec.message())));

  const fs::path norm = file::normalize_lexically(path.is_absolute() ? path : canon / path);
  auto refuse = [&] { return fail(Error::out_of_workspace(path.string(), canon.string())); };
  if (!file::starts_with(norm, canon)) return refuse();
  // The same path as the system will resolve it: a link inside the folder
  // must not lead out of it.
  const fs::path real = TRY(file::resolve_links(norm, final == Final::Follow));
  if (!file::starts_with(real, canon)) return refuse();
  return norm;
}

Result<std::string> FileManager::rel_of(const fs::path& root, std::string_view project_id, const fs::path& abs) {
  if (!workspace::is_plain_project_id(project_id))
    return fail(Error::out_of_workspace((root / std::string(project_id)).string(), root.string()));
  std::error_code ec;
  const fs::path canon = fs::canonical(root / std::string(project_id), ec);
  if (ec) return fail(Error::io(fmt::format("canonicalize workspace: {}", ec.message())));
  if (!file::starts_with(abs, canon)) return fail(Error::out_of_workspace(abs.string(), canon.string()));
  std::size_t skip = std::distance(canon.begin(), canon.end());
  if (!canon.empty() && canon.filename().empty()) --skip;  // a trailing separator counts as no component
  std::string rel;
  auto it = abs.begin();
  std::advance(it, std::min<std::size_t>(skip, std::distance(abs.begin(), abs.end())));
  for (; it != abs.end(); ++it) {
    if (it->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += text::decode_lossy(it->native());
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

Result<std::string> FileManager::read(const OpContext& ctx, const fs::path& path) const {
  const fs::path p = TRY(confine(ctx, path, Final::Follow));
  auto bytes = fsutil::read_file(p);
  if (!bytes) return fail(io_with("read", p, bytes.error()));
  return std::move(*bytes);
}

Result<std::vector<DirEntryInfo>> FileManager::list_dir(const OpContext& ctx, const fs::path& path) const {
  const fs::path p = TRY(confine(ctx, path, Final::Follow));
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return fail(Error::io(fmt::format("read_dir {}: {}", p.string(), ec.message())));
  std::vector<DirEntryInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(Error::from_error_code(ec));
    out.push_back({text::decode_lossy(it->path().filename().native()), fs::is_directory(st)});
  }
  if (ec) return fail(Error::from_error_code(ec));
  std::sort(out.begin(), out.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
  return out;
}

Status FileManager::write(const OpContext& ctx, const fs::path& path, std::string_view bytes) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const fs::path p = TRY(confine(ctx, path, Final::Follow));
  struct stat st;
  const FileOp op = ::stat(p.c_str(), &st) == 0 ? FileOp::Modify : FileOp::Create;
  TRY(create_parents(p));
  if (auto w = fsutil::write_file(p, bytes); !w) return fail(io_with("write", p, w.error()));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, p));
  const Content c = content_of(bytes);
  record(ctx.project_id.value, op, std::move(rel), std::nullopt, c.fingerprint, c.size);
  return ok();
}

Status FileManager::remove(const OpContext& ctx, const fs::path& path) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const fs::path p = TRY(confine(ctx, path, Final::NoFollow));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, p));
  const Content old = regular_file_content(p);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return fail(Error::from_error_code(ec));
  } else if (::unlink(p.c_str()) != 0) {
    return fail(Error::from_errno(errno));
  }
  record(ctx.project_id.value, FileOp::Delete, std::move(rel), std::nullopt, old.fingerprint, old.size);
  return ok();
}

Status FileManager::rename(const OpContext& ctx, const fs::path& from, const fs::path& to) const {
  return rename_as(FileOp::Rename, ctx, from, to);
}

Status FileManager::move_file(const OpContext& ctx, const fs::path& from, const fs::path& to) const {
  return rename_as(FileOp::Move, ctx, from, to);
}

Status FileManager::rename_as(FileOp op, const OpContext& ctx, const fs::path& from, const fs::path& to) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const fs::path src = TRY(confine(ctx, from, Final::NoFollow));
  const fs::path dst = TRY(confine(ctx, to, Final::NoFollow));
  TRY(create_parents(dst));
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    return fail(Error::io(fmt::format("rename {} -> {}: {}", src.string(), dst.string(),
                                      Error::from_errno(errno).message())));
  }
  std::string rel_src = TRY(rel_of(root_, ctx.project_id.value, src));
  std::string rel_dst = TRY(rel_of(root_, ctx.project_id.value, dst));
  const Content c = regular_file_content(dst);
  record(ctx.project_id.value, op, std::move(rel_dst), std::move(rel_src), c.fingerprint, c.size);
  return ok();
}

Status FileManager::restore(const OpContext& ctx, const fs::path& path, std::string_view bytes) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const fs::path p = TRY(confine(ctx, path, Final::Follow));
  TRY(create_parents(p));
  if (auto w = fsutil::write_file(p, bytes); !w) return fail(io_with("restore", p, w.error()));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, p));
  const Content c = content_of(bytes);
  record(ctx.project_id.value, FileOp::Restore, rel, rel, c.fingerprint, c.size);
  return ok();
}

void FileManager::record(std::string_view project_id, FileOp op, std::string path,
                         std::optional<std::string> prev_path, std::optional<std::string> fingerprint,
                         std::int64_t size) const {
  if (!memory_) return;
  FileEvent event = FileEvent::make(std::string(project_id), task_id_.value_or(""), op, std::move(path),
                                    std::move(prev_path), std::move(fingerprint), size, now_millis());
  std::lock_guard lock(memory_->mutex);
  // The change on disk stands whether or not its event could be stored.
  (void)memory_->store.record_file_event(event);
}

}  // namespace kestro
