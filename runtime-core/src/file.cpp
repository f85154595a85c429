#include "kestro/file.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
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

// The content of a regular file at `rel` itself (a link is not followed);
// none and 0 for anything else or when it cannot be read.
Content regular_file_content(const fsutil::Beneath& dir, const fs::path& rel) {
  auto st = dir.lstat(rel);
  if (!st || !S_ISREG(st->st_mode)) return {};
  auto bytes = dir.read(rel);
  if (!bytes) return {};
  return content_of(*bytes);
}

Error io_with(std::string_view what, const fs::path& p, const Error& cause) {
  return Error::io(fmt::format("{} {}: {}", what, p.string(), cause.message()));
}

// The kernel refused to resolve outside the folder at the moment of opening:
// the path changed (a folder swapped for a link) after it was checked.
bool escaped(const Error& e) {
  return e.kind() == ErrorKind::Io &&
         (e.message() == Error::from_errno(EXDEV).message() || e.message() == Error::from_errno(ELOOP).message());
}

}  // namespace

fs::path FileManager::workspace_of(const OpContext& ctx) const { return root_ / ctx.project_id.value; }

struct FileManager::Confined {
  fsutil::Beneath dir;
  fs::path canon;     // the project folder, for texts
  fs::path rel;       // of the path as written (links not resolved)
  fs::path real_rel;  // of where the system lands, every link followed
  fs::path abs;
  std::string given;  // the path as the caller wrote it

  Error refused() const { return Error::out_of_workspace(given, canon.string()); }
  // An escape refused at opening reads as the confinement failure.
  Error map(Error e) const { return escaped(e) ? refused() : std::move(e); }
};

Result<FileManager::Confined> FileManager::confine_open(const OpContext& ctx, const fs::path& path, Final final) const {
  Checked checked = TRY(confine_checked(ctx, path, final));
  auto rel = fsutil::relative_below(checked.canon, checked.norm);
  auto real_rel = fsutil::relative_below(checked.canon, checked.real);
  if (!rel || !real_rel) return fail(Error::out_of_workspace(path.string(), checked.canon.string()));
  // The project folder is opened beneath the root's descriptor: one
  // swapped for a link out of the root since the check cannot take the
  // access with it.
  auto root = fsutil::Beneath::open(root_);
  auto dir = root ? root->sub(ctx.project_id.value) : fail(root.error());
  if (!dir) {
    if (escaped(dir.error())) return fail(Error::out_of_workspace(path.string(), checked.canon.string()));
    return fail(Error::io(fmt::format("open workspace {}: {}", checked.canon.string(), dir.error().message())));
  }
  return Confined{std::move(*dir), std::move(checked.canon), std::move(*rel), std::move(*real_rel),
                  std::move(checked.norm), path.string()};
}

Result<fs::path> FileManager::assert_in_workspace(const OpContext& ctx, const fs::path& path) const {
  return confine(ctx, path, Final::Follow);
}

Result<fs::path> FileManager::assert_entry_in_workspace(const OpContext& ctx, const fs::path& path) const {
  return confine(ctx, path, Final::NoFollow);
}

Result<fs::path> FileManager::confine(const OpContext& ctx, const fs::path& path, Final final) const {
  return TRY(confine_checked(ctx, path, final)).norm;
}

Result<FileManager::Checked> FileManager::confine_checked(const OpContext& ctx, const fs::path& path,
                                                         Final final) const {
  const std::string& id = ctx.project_id.value;
  if (!workspace::is_plain_project_id(id)) return fail(Error::out_of_workspace((root_ / id).string(), root_.string()));
  // A NUL would cut the path short inside the system call: a different path
  // from the one checked here.
  if (fsutil::has_nul(path) || fsutil::has_nul(root_))
    return fail(Error::out_of_workspace(path.string(), (root_ / id).string()));

  const fs::path dir = root_ / id;
  // The folders made here are the user's alone.
  TRY(fsutil::make_private_dirs(dir));
  std::error_code ec;
  const fs::path canon = fs::canonical(dir, ec);
  if (ec) return fail(Error::io(fmt::format("canonicalize workspace: {}", ec.message())));
  // A project folder that is a link out of the root is not a project of
  // this workspace.
  const fs::path canon_root = fs::canonical(root_, ec);
  if (ec) return fail(Error::io(fmt::format("canonicalize workspace: {}", ec.message())));
  if (!file::starts_with(canon, canon_root) || canon == canon_root)
    return fail(Error::out_of_workspace(dir.string(), root_.string()));

  const fs::path norm = file::normalize_lexically(path.is_absolute() ? path : canon / path);
  auto refuse = [&] { return fail(Error::out_of_workspace(path.string(), canon.string())); };
  if (!file::starts_with(norm, canon)) return refuse();
  // The same path as the system will resolve it: a link inside the folder
  // must not lead out of it.
  fs::path real = TRY(file::resolve_links(norm, final == Final::Follow));
  if (!file::starts_with(real, canon)) return refuse();
  return Checked{canon, norm, std::move(real)};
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
  const Confined c = TRY(confine_open(ctx, path, Final::Follow));
  auto fd = c.dir.open_regular(c.rel);
  if (!fd) return fail(escaped(fd.error()) ? c.refused() : io_with("read", c.abs, fd.error()));
  const auto size_now = [&]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  const auto over_cap = [&](std::uint64_t size) {
    return Error::io(fmt::format("read {}: {} bytes, over the read cap of {} bytes ({} MiB)", c.abs.string(), size,
                                 file::kReadCap, file::kReadCap >> 20));
  };
  // The size decides before anything is read; a file that grows meanwhile
  // is cut off one chunk past the cap.
  if (auto size = size_now(); size && *size > file::kReadCap) return fail(over_cap(*size));
  auto bytes = fsutil::read_all(fd->get(), file::kReadCap);
  if (!bytes) {
    if (auto size = size_now(); size && *size > file::kReadCap) return fail(over_cap(*size));
    return fail(io_with("read", c.abs, bytes.error()));
  }
  return std::move(*bytes);
}

Result<std::vector<DirEntryInfo>> FileManager::list_dir(const OpContext& ctx, const fs::path& path) const {
  const Confined c = TRY(confine_open(ctx, path, Final::Follow));
  auto entries = c.dir.list(c.rel);
  if (!entries) {
    if (escaped(entries.error())) return fail(c.refused());
    return fail(Error::io(fmt::format("read_dir {}: {}", c.abs.string(), entries.error().message())));
  }
  std::vector<DirEntryInfo> out;
  out.reserve(entries->size());
  for (const auto& [name, st] : *entries) out.push_back({text::decode_lossy(name), S_ISDIR(st.st_mode)});
  std::sort(out.begin(), out.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
  return out;
}

Status FileManager::write(const OpContext& ctx, const fs::path& path, std::string_view bytes) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const Confined c = TRY(confine_open(ctx, path, Final::Follow));
  const FileOp op = c.dir.open(c.rel, O_PATH) ? FileOp::Modify : FileOp::Create;
  // The file a link names is replaced, not the link: the write lands where
  // the system would have written through it.
  if (auto w = c.dir.write(c.real_rel, bytes); !w)
    return fail(escaped(w.error()) ? c.refused() : io_with("write", c.abs, w.error()));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, c.abs));
  const Content content = content_of(bytes);
  record(ctx.project_id.value, op, std::move(rel), std::nullopt, content.fingerprint, content.size);
  return ok();
}

Status FileManager::remove(const OpContext& ctx, const fs::path& path) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const Confined c = TRY(confine_open(ctx, path, Final::NoFollow));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, c.abs));
  // Read only for the timeline: without one, a huge file goes unread.
  const Content old = memory_ ? regular_file_content(c.dir, c.rel) : Content{};
  if (auto r = c.dir.remove(c.rel); !r) return fail(c.map(r.error()));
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
  const Confined src = TRY(confine_open(ctx, from, Final::NoFollow));
  const Confined dst = TRY(confine_open(ctx, to, Final::NoFollow));
  if (dst.rel.has_parent_path()) {
    if (auto m = dst.dir.make_dirs(dst.rel.parent_path()); !m) return fail(dst.map(m.error()));
  }
  if (auto r = src.dir.rename(src.rel, dst.rel); !r) {
    if (escaped(r.error())) return fail(src.refused());
    return fail(Error::io(fmt::format("rename {} -> {}: {}", src.abs.string(), dst.abs.string(), r.error().message())));
  }
  std::string rel_src = TRY(rel_of(root_, ctx.project_id.value, src.abs));
  std::string rel_dst = TRY(rel_of(root_, ctx.project_id.value, dst.abs));
  const Content c = memory_ ? regular_file_content(dst.dir, dst.rel) : Content{};
  record(ctx.project_id.value, op, std::move(rel_dst), std::move(rel_src), c.fingerprint, c.size);
  return ok();
}

Status FileManager::restore(const OpContext& ctx, const fs::path& path, std::string_view bytes) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const Confined c = TRY(confine_open(ctx, path, Final::Follow));
  if (auto w = c.dir.write(c.real_rel, bytes); !w)
    return fail(escaped(w.error()) ? c.refused() : io_with("restore", c.abs, w.error()));
  std::string rel = TRY(rel_of(root_, ctx.project_id.value, c.abs));
  const Content content = content_of(bytes);
  record(ctx.project_id.value, FileOp::Restore, rel, rel, content.fingerprint, content.size);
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
