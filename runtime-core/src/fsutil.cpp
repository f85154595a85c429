#include "kestro/fsutil.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/clock.hpp"

namespace kestro::fsutil {
namespace {

// Where openat2 is missing (ENOSYS) or filtered (EPERM), the component
// walk takes over for the rest of the process.
std::atomic<bool> g_component_walk{false};

bool refused_escape(const fs::path& rel) {
  if (rel.is_absolute()) return true;
  for (const fs::path& c : rel)
    if (c == "..") return true;
  return false;
}

int open_step(int dirfd, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dirfd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The components of `p` that name something ("" and "." dropped).
void push_components(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> comps;
  for (const fs::path& c : p.relative_path())
    if (!c.empty() && c != ".") comps.push_back(c.native());
  todo.insert(todo.begin(), comps.begin(), comps.end());
}

// `target` (absolute) below `real`, component by component ("" and "."
// skipped on both sides); none when it is not.
std::optional<fs::path> absolute_below(const fs::path& real, const fs::path& target) {
  std::vector<std::string> base, comps;
  for (const fs::path& c : real.relative_path())
    if (!c.empty() && c != ".") base.push_back(c.native());
  for (const fs::path& c : target.relative_path())
    if (!c.empty() && c != ".") comps.push_back(c.native());
  if (comps.size() < base.size() || !std::equal(base.begin(), base.end(), comps.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = base.size(); i < comps.size(); ++i) rest /= comps[i];
  return rest;
}

Result<std::string> read_link_at(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return fail(Error::from_errno(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The kernel's path walk done by hand, beneath `base`: every component is
// opened with O_NOFOLLOW, and a link found on the way is read and its
// target walked in its place. A relative target resolves from the folder
// holding the link; an absolute one only when it lies below `real` (the
// base's real path), from the base. ".." never climbs above the base. As in
// the kernel, the final component is followed unless `flags` holds
// O_NOFOLLOW, and more than 40 links is ELOOP.
Result<Fd> open_by_walk(int base, const fs::path& real, const fs::path& rel, int flags, mode_t mode) {
  if (refused_escape(rel)) return fail(Error::from_errno(EXDEV));
  std::deque<std::string> todo;
  push_components(todo, rel);
  std::vector<Fd> stack;  // the folders entered below the base
  int links = 0;
  const auto cur = [&] { return stack.empty() ? base : stack.back().get(); };
  // Replaces the link `name` in `dirfd` (or the link `dirfd` itself, opened
  // with O_PATH, when `name` is "") by its target.
  const auto follow = [&](int dirfd, const char* name) -> Status {
    if (++links > 40) return fail(Error::from_errno(ELOOP));
    const fs::path target = TRY(read_link_at(dirfd, name));
    if (target.is_absolute()) {
      auto rest = absolute_below(real, target);
      if (!rest) return fail(Error::from_errno(EXDEV));
      stack.clear();
      push_components(todo, *rest);
    } else {
      push_components(todo, target);
    }
    return {};
  };
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (stack.empty()) return fail(Error::from_errno(EXDEV));
      stack.pop_back();
      continue;
    }
    const int dirfd = cur();
    if (!todo.empty()) {
      Fd next(open_step(dirfd, name.c_str(), O_PATH, 0));
      if (!next) return fail(Error::from_errno(errno));
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return fail(Error::from_errno(errno));
      if (S_ISLNK(st.st_mode)) {
        TRY(follow(next.get(), ""));  // the very link just opened
      } else if (S_ISDIR(st.st_mode)) {
        stack.push_back(std::move(next));
      } else {
        return fail(Error::from_errno(ENOTDIR));
      }
      continue;
    }
    // The final component.
    Fd fd(open_step(dirfd, name.c_str(), flags, mode));
    if (flags & O_NOFOLLOW) {
      if (!fd) return fail(Error::from_errno(errno));
      return fd;
    }
    if (!fd) {
      // A link at the name: O_NOFOLLOW fails on it (ELOOP, or ENOTDIR with
      // O_DIRECTORY), and O_EXCL keeps its EEXIST as the kernel does.
      const int err = errno;
      struct stat st {};
      if (err == EEXIST || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return fail(Error::from_errno(err));
      TRY(follow(dirfd, name.c_str()));
      continue;
    }
    if (flags & O_PATH) {
      // O_PATH | O_NOFOLLOW opens a link itself.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
      if (S_ISLNK(st.st_mode)) {
        TRY(follow(fd.get(), ""));
        continue;
      }
    }
    return fd;
  }
  // The walk ended on a folder (the base itself, or a link's target that
  // ends in "..").
  Fd fd(open_step(cur(), ".", flags, mode));
  if (!fd) return fail(Error::from_errno(errno));
  return fd;
}

Result<Fd> open_beneath(int base, const fs::path& real, const fs::path& rel, int flags, mode_t mode) {
  if (refused_escape(rel)) return fail(Error::from_errno(EXDEV));
  if (!g_component_walk.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE holds the O_DIRECTORY bit: test it whole.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = rel.empty() ? "." : rel.c_str();
    for (;;) {
      const long fd = ::syscall(SYS_openat2, base, name, &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel without openat2, or a filter refusing it: the walk
      // decides this call (and, without openat2 at all, every later one).
      if (errno == ENOSYS) g_component_walk.store(true, std::memory_order_relaxed);
      // RESOLVE_BENEATH refuses every absolute link, also one that stays
      // inside: the walk tells the two apart.
      if (errno == ENOSYS || errno == EPERM || errno == EXDEV) break;
      return fail(Error::from_errno(errno));
    }
  }
  return open_by_walk(base, real, rel, flags, mode);
}

Error not_regular(mode_t m) { return Error::io(fmt::format("not a regular file ({})", kind_of(m))); }

// The real path of an open descriptor, as the kernel names it; `fallback`
// canonicalised where /proc cannot tell.
fs::path real_path_of(int fd, const fs::path& fallback) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (!ec && p.is_absolute()) return p;
  p = fs::canonical(fallback, ec);
  return ec ? fallback : p;
}

Status remove_tree_at(int parent, const std::string& name) {
  Fd dir(open_step(parent, name.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (!dir) return fail(Error::from_errno(errno));
  const int dfd = dir.get();
  DIR* d = ::fdopendir(dir.release());
  if (!d) {
    ::close(dfd);
    return fail(Error::from_errno(errno));
  }
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // already gone
    entries.emplace_back(n, S_ISDIR(st.st_mode));
  }
  Status result;
  for (const auto& [n, is_dir] : entries) {
    if (is_dir) {
      if (auto r = remove_tree_at(dfd, n); !r && result) result = r;
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = fail(Error::from_errno(errno));
    }
  }
  ::closedir(d);
  TRY(result);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
  return {};
}

// The folder that holds `path` (a link to it followed, as the system
// would) held open, and the final name.
Result<std::pair<Fd, std::string>> open_folder_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(Error::from_errno(EISDIR));
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  return std::pair{std::move(fd), name.native()};
}

constexpr std::string_view kTempPrefix = ".kestro-";
constexpr std::string_view kTempSuffix = ".tmp";

std::atomic<bool> g_named_temporaries{false};

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t random_word() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // Only uniqueness matters here (the file is made with O_EXCL and the name
  // retried), so the clock and a counter will do where getrandom does not.
  static std::atomic<std::uint64_t> counter{0};
  const auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (stamp * 0x9E3779B97F4A7C15ull) ^ ++counter;
}

// The process may be running: kill(2) finds it, or finds it and may not
// signal it.
bool process_alive(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

Result<std::size_t> sweep_at(int dirfd) {
  Fd list(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list) return fail(Error::from_errno(errno));
  const int dfd = list.get();
  DIR* d = ::fdopendir(list.release());
  if (!d) {
    const int err = errno;
    ::close(dfd);
    return fail(Error::from_errno(err));
  }
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const auto pid = temporary_name_pid(e->d_name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
    if (!S_ISREG(st.st_mode) || st.st_uid != me || process_alive(*pid)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// The first pending file of this process in a folder sweeps it. The set of
// folders swept is bounded: past its limit it starts again, and a folder
// swept twice costs one listing more.
void sweep_once(int dirfd) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return;
  static std::mutex* mutex = new std::mutex;  // never destroyed: a late writer still finds them
  static auto* swept = new std::set<std::pair<dev_t, ino_t>>;
  {
    std::lock_guard g(*mutex);
    if (swept->size() >= 4096) swept->clear();
    if (!swept->emplace(st.st_dev, st.st_ino).second) return;
  }
  (void)sweep_at(dirfd);  // a folder that cannot be listed keeps its strays, no write fails for it
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::uint64_t limit) {
  const auto too_large = [&] { return fail(Error::io(fmt::format("larger than the limit of {} bytes", limit))); };
  std::string out;
  // One allocation for a regular file: growing a large buffer step by step
  // costs more in copies and page faults than reading it.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    // Straight into the result, without a pass through a buffer.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < static_cast<std::size_t>(st.st_size)) return out;  // the file shrank meanwhile
  }
  // The rest (a file that grew, or one whose size says nothing, as in
  // /proc), never past the limit.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  return {};
}

Result<Fd> open_regular(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  // Non-blocking: opening a FIFO without a writer, or a device, returns at
  // once, and the type check below refuses it before anything is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  TRY(require_regular(fd.get()));
  return fd;
}

Result<std::string> read_file(const fs::path& path, std::uint64_t limit) {
  Fd fd = TRY(open_regular(path));
  return read_all(fd.get(), limit);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::uint64_t limit) {
  auto fd = open_regular(path);
  if (!fd) {
    if (fd.error().message() == Error::from_errno(ENOENT).message()) return std::optional<std::string>{};
    return fail(fd.error());
  }
  return std::optional<std::string>{TRY(read_all(fd->get(), limit))};
}

namespace {

bool any_taken(const std::string& name, std::span<const std::string_view> companions) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) return true;
  for (std::string_view suffix : companions)
    if (::lstat((name + std::string(suffix)).c_str(), &st) == 0) return true;
  return false;
}

// Renames without ever replacing what is at `to`; where the file system
// cannot promise that, the name was found free just before.
Status rename_keeping(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0) return ok();
  return fail(Error::io(fmt::format("{} could not be moved to {}: {}", from, to, std::strerror(errno))));
}

}  // namespace

Result<fs::path> set_aside(const fs::path& path, std::span<const std::string_view> companions) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock::wall_now());
  std::tm local{};
  char stamp[32] = "00000000-000000";
  if (::localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = fmt::format("{}.damaged-{}", path.native(), stamp);
  std::string target = stem;
  for (int n = 2; any_taken(target, companions); ++n) {
    if (n > 1000) return fail(Error::io(fmt::format("no free name beside {} to move it aside", path.native())));
    target = fmt::format("{}-{}", stem, n);
  }
  // The companions first: whatever is made in the file's place must never
  // meet the old one's (a write-ahead log SQLite would replay into it).
  struct stat st {};
  for (std::string_view suffix : companions) {
    const std::string from = path.native() + std::string(suffix);
    if (::lstat(from.c_str(), &st) != 0) continue;
    TRY(rename_keeping(from, target + std::string(suffix)));
  }
  TRY(rename_keeping(path.native(), target));
  return fs::path(target);
}

Status write_file(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  TRY(write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  auto [dir, name] = TRY(open_folder_of(path));
  PendingFile file = TRY(PendingFile::create(dir.get(), static_cast<mode_t>(mode)));
  TRY(write_all(file.fd(), bytes));
  return file.commit(name, true);
}

Status copy_fd(int in, int out) {
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      char buf[65536];
      n = ::read(in, buf, sizeof buf);
      if (n > 0) TRY(write_all(out, std::string_view(buf, static_cast<std::size_t>(n))));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) return {};
  }
}

Status copy_file_atomic(const fs::path& from, const fs::path& to, unsigned mode) {
  if (has_nul(from) || has_nul(to)) return fail(Error::io("path contains a NUL byte"));
  Fd in = TRY(open_regular(from));
  auto [dir, name] = TRY(open_folder_of(to));
  PendingFile file = TRY(PendingFile::create(dir.get(), static_cast<mode_t>(mode)));
  TRY(copy_fd(in.get(), file.fd()));
  return file.commit(name, true);
}

Status walk_tree(const fs::path& root, const std::function<bool(const fs::path&)>& on_folder,
                 const std::function<Status(const fs::path&)>& on_other,
                 const std::function<Status(const fs::path&, const std::error_code&)>& on_unreadable) {
  const auto unreadable = [&](const fs::path& dir, const std::error_code& ec) -> Status {
    if (on_unreadable) return on_unreadable(dir, ec);
    return fail(Error::from_error_code(ec));
  };
  std::set<std::pair<dev_t, ino_t>> visited;
  const auto first_visit = [&](const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return true;  // listing it reports the failure
    return visited.emplace(st.st_dev, st.st_ino).second;
  };
  first_visit(root);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<std::pair<fs::path, bool>> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      entries.emplace_back(it->path(), it->is_directory(type_ec));
    }
    if (ec) {
      TRY(unreadable(dir, ec));
      continue;
    }
    std::sort(entries.begin(), entries.end());
    std::vector<fs::path> subfolders;
    for (const auto& [path, folder] : entries) {
      if (!folder) {
        TRY(on_other(path));
      } else if (on_folder(path) && first_visit(path)) {
        subfolders.push_back(path);
      }
    }
    // Popped in name order, so which path names a folder reached twice
    // does not depend on the file system's listing order.
    for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) stack.push_back(std::move(*s));
  }
  return {};
}

Status create_private_dirs(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  fs::path cur;
  for (const fs::path& c : path) {
    cur /= c;
    if (c.empty() || c == "/" ) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  if (::chmod(path.c_str(), 0700) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status make_private_dirs(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  fs::path cur;
  for (const fs::path& c : path) {
    cur /= c;
    if (c.empty() || c == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  if (!fs::is_directory(path, ec)) return fail(Error::from_errno(ENOTDIR));
  return {};
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::string temporary_name() {
  return fmt::format("{}{:08x}-{:016x}{}", kTempPrefix, static_cast<std::uint32_t>(::getpid()), random_word(),
                     kTempSuffix);
}

std::optional<long> temporary_name_pid(std::string_view name) {
  if (name.size() != kTemporaryNameLength || !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix))
    return std::nullopt;
  const std::string_view pid = name.substr(kTempPrefix.size(), 8);
  const std::string_view rnd = name.substr(kTempPrefix.size() + 9, 16);
  if (name[kTempPrefix.size() + 8] != '-' || !is_lower_hex(pid) || !is_lower_hex(rnd)) return std::nullopt;
  return static_cast<long>(std::stoul(std::string(pid), nullptr, 16));
}

Result<std::size_t> sweep_stale_temporaries(const fs::path& folder) {
  if (has_nul(folder)) return fail(Error::io("path contains a NUL byte"));
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::size_t{0};
    return fail(Error::from_errno(errno));
  }
  return sweep_at(dir.get());
}

Result<PendingFile> PendingFile::create(const fs::path& folder, mode_t mode) {
  if (has_nul(folder)) return fail(Error::io("path contains a NUL byte"));
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::from_errno(errno));
  return create(dir.get(), mode);
}

Result<PendingFile> PendingFile::create(int dirfd, mode_t mode) {
  Fd dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return fail(Error::from_errno(errno));
  sweep_once(dir.get());
  // The unnamed file is given its name through /proc (linkat with
  // AT_EMPTY_PATH needs a privilege): without /proc it could never be named.
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_fds && !g_named_temporaries.load(std::memory_order_relaxed)) {
    Fd fd(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
      // The umask took its share of the mode; the caller's is exact.
      if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno(errno));
      return PendingFile(std::move(dir), std::move(fd), {});
    }
    // EOPNOTSUPP: the file system has no unnamed files; EISDIR: the kernel
    // does not know O_TMPFILE. Anything else is the folder's own answer.
    if (errno != EOPNOTSUPP && errno != EISDIR) return fail(Error::from_errno(errno));
  }
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporary_name();
    Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      PendingFile file(std::move(dir), std::move(fd), std::move(temp));
      if (::fchmod(file.fd(), mode) != 0) return fail(Error::from_errno(errno));  // the file goes with `file`
      return file;
    }
    if (errno != EEXIST || attempt >= 100) return fail(Error::from_errno(errno));
  }
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    temp_ = std::exchange(o.temp_, {});
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  fd_.reset();  // an unnamed file is gone with its last descriptor
  if (!temp_.empty() && dir_) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
}

Status PendingFile::commit(const std::string& name, bool sync) {
  if (!fd_) return fail(Error::from_errno(EBADF));
  const auto failed = [&](int err) {
    discard();
    return fail(Error::from_errno(err));
  };
  if (sync && ::fsync(fd_.get()) != 0) return failed(errno);
  if (temp_.empty()) {
    // The whole file gets a name for the rename: a temporary one, since
    // linkat never replaces an existing name.
    const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
    for (int attempt = 0; temp_.empty(); ++attempt) {
      std::string temp = temporary_name();
      if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(temp);
      } else if (errno != EEXIST || attempt >= 100) {
        return failed(errno);
      }
    }
  }
  if (::close(fd_.release()) != 0) return failed(errno);
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name.c_str()) != 0) return failed(errno);
  temp_.clear();
  return ok();
}

std::optional<fs::path> relative_below(const fs::path& base, const fs::path& abs) {
  auto r = base.begin();
  auto p = abs.begin();
  for (; r != base.end(); ++r, ++p) {
    // A trailing separator of the base ends it without using up a
    // component of `abs`.
    if (r->empty() && std::next(r) == base.end()) break;
    if (p == abs.end() || *r != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != abs.end(); ++p) rest /= *p;
  return rest;
}

std::string_view kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISLNK(m)) return "a link";
  if (S_ISREG(m)) return "a file";
  return "of an unknown kind";
}

namespace testing {
void use_component_walk(bool on) { g_component_walk.store(on, std::memory_order_relaxed); }
void use_named_temporaries(bool on) { g_named_temporaries.store(on, std::memory_order_relaxed); }
}  // namespace testing

Result<Beneath> Beneath::open(const fs::path& folder) {
  if (has_nul(folder)) return fail(Error::io("path contains a NUL byte"));
  Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  fs::path real = real_path_of(fd.get(), folder);
  return Beneath(std::move(fd), folder, std::move(real));
}

Result<Beneath> Beneath::sub(const fs::path& rel) const {
  Fd fd = TRY(open(rel, O_PATH | O_DIRECTORY));
  fs::path real = real_path_of(fd.get(), real_ / rel);
  return Beneath(std::move(fd), path_ / rel, std::move(real));
}

Result<Fd> Beneath::open(const fs::path& rel, int flags, mode_t mode) const {
  if (has_nul(rel)) return fail(Error::io("path contains a NUL byte"));
  return open_beneath(fd_.get(), real_, rel, flags, mode);
}

Result<std::pair<Fd, std::string>> Beneath::open_parent(const fs::path& rel) const {
  if (has_nul(rel)) return fail(Error::io("path contains a NUL byte"));
  const fs::path name = rel.filename();
  if (name.empty() || name == "." || name == "..") return fail(Error::from_errno(EINVAL));
  Fd parent = TRY(open_beneath(fd_.get(), real_, rel.parent_path(), O_PATH | O_DIRECTORY, 0));
  return std::pair{std::move(parent), name.native()};
}

Result<Fd> Beneath::open_regular(const fs::path& rel) const {
  Fd fd = TRY(open(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  TRY(require_regular(fd.get()));
  return fd;
}

Result<std::string> Beneath::read(const fs::path& rel, std::uint64_t limit) const {
  Fd fd = TRY(open_regular(rel));
  return read_all(fd.get(), limit);
}

Result<std::optional<std::string>> Beneath::read_if_exists(const fs::path& rel, std::uint64_t limit) const {
  auto fd = open_regular(rel);
  if (!fd) {
    if (fd.error().kind() == ErrorKind::Io && fd.error().message() == Error::from_errno(ENOENT).message())
      return std::optional<std::string>{};
    return fail(fd.error());
  }
  return std::optional<std::string>{TRY(read_all(fd->get(), limit))};
}

Status Beneath::make_dirs(const fs::path& rel, mode_t mode) const {
  if (has_nul(rel)) return fail(Error::io("path contains a NUL byte"));
  fs::path prefix;
  Fd parent = TRY(open_beneath(fd_.get(), real_, prefix, O_PATH | O_DIRECTORY, 0));
  for (const fs::path& c : rel) {
    if (c.empty() || c == ".") continue;
    prefix /= c;
    auto next = open_beneath(fd_.get(), real_, prefix, O_PATH | O_DIRECTORY, 0);
    if (!next) {
      if (::mkdirat(parent.get(), c.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
      next = open_beneath(fd_.get(), real_, prefix, O_PATH | O_DIRECTORY, 0);
      if (!next) return fail(next.error());
    }
    parent = std::move(*next);
  }
  return {};
}

Status Beneath::write(const fs::path& rel, std::string_view bytes, mode_t mode) const {
  return replace(rel, bytes, mode, true, false);
}

Status Beneath::write_atomic(const fs::path& rel, std::string_view bytes, mode_t mode) const {
  return replace(rel, bytes, mode, false, true);
}

Status Beneath::replace(const fs::path& rel, std::string_view bytes, mode_t mode, bool keep_mode, bool sync) const {
  if (rel.has_parent_path()) TRY(make_dirs(rel.parent_path()));
  auto [parent, name] = TRY(open_parent(rel));
  struct stat old {};
  if (::fstatat(parent.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // A FIFO or a device is not silently turned into a file, nor a folder
    // into anything.
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return fail(not_regular(old.st_mode));
    if (keep_mode && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;
  } else if (errno != ENOENT) {
    return fail(Error::from_errno(errno));
  }
  PendingFile file = TRY(PendingFile::create(parent.get(), mode));
  TRY(write_all(file.fd(), bytes));
  return file.commit(name, sync);
}

Result<struct stat> Beneath::lstat(const fs::path& rel) const {
  struct stat st {};
  const fs::path name = rel.filename();
  if (rel.empty() || name == ".") {
    Fd fd = TRY(open(rel, O_PATH));
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    return st;
  }
  auto [parent, n] = TRY(open_parent(rel));
  if (::fstatat(parent.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno(errno));
  return st;
}

Status Beneath::remove(const fs::path& rel) const {
  auto [parent, name] = TRY(open_parent(rel));
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return remove_tree_at(parent.get(), name);
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status Beneath::rename(const fs::path& from, const fs::path& to) const {
  auto [src, src_name] = TRY(open_parent(from));
  auto [dst, dst_name] = TRY(open_parent(to));
  if (::renameat(src.get(), src_name.c_str(), dst.get(), dst_name.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<std::vector<std::pair<std::string, struct stat>>> Beneath::list(const fs::path& rel) const {
  Fd fd = TRY(open(rel, O_RDONLY | O_DIRECTORY));
  const int dfd = fd.get();
  DIR* d = ::fdopendir(fd.release());
  if (!d) {
    const int err = errno;
    ::close(dfd);
    return fail(Error::from_errno(err));
  }
  std::vector<std::pair<std::string, struct stat>> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
    out.emplace_back(std::move(n), st);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(Error::from_errno(err));
  return out;
}


namespace {

// A folder of the tree being removed, opened for reading, with its owner's
// bits opened up first where they stop the removal: a folder the user made
// unreadable (or unwritable) is still the user's to remove. The chmod goes
// through an O_PATH descriptor of the folder itself, so it never reaches
// through a link.
Fd open_for_removal(int parent, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(parent, name, kFlags));
  if (!fd && errno == EACCES) {
    const Fd path(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!path) return Fd();
    const std::string self = fmt::format("/proc/self/fd/{}", path.get());
    if (::chmod(self.c_str(), 0700) != 0) return Fd();
    fd = Fd(::openat(path.get(), ".", kFlags & ~O_NOFOLLOW));
    if (!fd) return Fd();
  }
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 0700) != 0700 && st.st_uid == ::geteuid())
    ::fchmod(fd.get(), (st.st_mode & 07777) | 0700);
  return fd;
}

}  // namespace

Status remove_all_at(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return fail(Error::from_errno(errno));

  // Depth-first with one descriptor: a folder's files go as it is read, its
  // folders are kept by name and entered one at a time, and the walk comes
  // back up through "..", checked to be the folder it came from, so a deep
  // tree costs neither the stack nor the descriptor table.
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;  // still to enter
  };
  std::vector<Level> path;
  Status result;
  const auto keep_first = [&result](int err) {
    if (result) result = fail(Error::from_errno(err));
  };
  const auto enter = [&](int parent, const std::string& child) -> Fd {
    Fd fd = open_for_removal(parent, child.c_str());
    if (!fd) {
      if (errno != ENOENT) keep_first(errno);
      return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      keep_first(errno);
      return Fd();
    }
    Level level{child, st.st_dev, st.st_ino, {}};
    const int list = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = list >= 0 ? ::fdopendir(list) : nullptr;
    if (d == nullptr) {
      keep_first(errno);
      if (list >= 0) ::close(list);
    } else {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (e->d_type != DT_DIR && (::unlinkat(fd.get(), e->d_name, 0) == 0 || errno == ENOENT)) continue;
        if (e->d_type == DT_DIR || errno == EISDIR) {
          level.folders.emplace_back(n);
        } else {
          keep_first(errno);
        }
      }
      ::closedir(d);
    }
    path.push_back(std::move(level));
    return fd;
  };

  Fd cur = enter(dirfd, name);
  if (!cur) return result;
  while (!path.empty()) {
    Level& top = path.back();
    if (!top.folders.empty()) {
      const std::string child = std::move(top.folders.back());
      top.folders.pop_back();
      if (Fd next = enter(cur.get(), child)) cur = std::move(next);
      continue;
    }
    const std::string done = std::move(top.name);
    path.pop_back();
    if (path.empty()) {
      cur.reset();
      if (::unlinkat(dirfd, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keep_first(errno);
      break;
    }
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) {
      keep_first(errno);
      break;
    }
    if (st.st_dev != path.back().dev || st.st_ino != path.back().ino) {
      // Moved while it was being removed: what is left stays where it went.
      keep_first(ESTALE);
      break;
    }
    cur = std::move(up);
    if (::unlinkat(cur.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keep_first(errno);
  }
  return result;
}

}  // namespace kestro::fsutil
