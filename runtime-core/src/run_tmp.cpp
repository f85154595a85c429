// A run's /tmp is a folder on the user's disk, below a parent folder that is
// the program's own and private (see process::run_tmp_parent):
//   <parent>/run-XXXXXX       0700, ours; locked (flock) for the run's life
//   <parent>/run-XXXXXX/tmp   1777, bound on the run's /tmp
// The run sees the usual mode of a /tmp (a command running as root may drop
// to another account and still write there), while the 0700 folder above it
// keeps every other account out on the machine's side. The name has a fixed
// length, as every temporary name of ours: "run-" and six random letters or
// digits, made beneath the parent's descriptor as mkdtemp would make it.
//
// The folder goes when the run ends, however it ends (its removal follows
// the keeper's end, which waits for the last process of the run, on a
// thread of its own: see FolderRemover). What a
// crash of this program leaves is removed by the next process to make a run
// folder under the same parent: the first use of a parent in a process
// sweeps it. The file lock alone decides what is left over: a run holds an
// exclusive flock on its folder's descriptor (O_CLOEXEC, so no command
// inherits it) from before it uses the folder until after it removed it,
// and a sweep removes only folders whose lock it can take, so a folder in
// use by any process, this one included, is never touched. A folder is
// used only once its maker holds the lock and it still exists (a sweep that
// took it first has removed it by then, or holds it and is about to): the
// maker then takes another name.
//
// The parent, and the "KESTRO" folder above it, are the program's own:
// where a command opened either to group or others, the next run (or the
// start) closes it again (0700) rather than give up its /tmp. While
// "KESTRO" was open, another account could put a "run-tmp" of its own in
// place of ours; once "KESTRO" is closed again, that one is moved aside
// (renaming takes a right on "KESTRO" alone) and ours made afresh, so no
// run falls back to the machine's /tmp, where that account could read its
// files. While the parent was open, another account that could write
// there may have left entries of its own, and may still hold a descriptor
// of one (never of the parent: once closed, the parent's own mode decides).
// None of them is ever used: a run's folder is made afresh by mkdirat, so a
// name taken is only a name skipped; a folder is used only once it is known
// to be ours (so a folder swapped in for ours between the mkdirat and the
// open is refused); a sweep leaves folders that are not ours and links
// alone; and the keeper checks that the folder it bound on /tmp by path is
// the one made for the run, in case the parent was opened again meanwhile.

#include "run_tmp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kestro/clock.hpp"

namespace kestro::process {
namespace {

namespace fs = std::filesystem;
using fsutil::Fd;

constexpr std::string_view kRunFolderPrefix = "run-";
constexpr std::size_t kRunFolderRandom = 6;
constexpr std::string_view kRunFolderLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_run_folder_name(std::string_view name) {
  if (name.size() != kRunFolderPrefix.size() + kRunFolderRandom || !name.starts_with(kRunFolderPrefix)) return false;
  return name.substr(kRunFolderPrefix.size()).find_first_not_of(kRunFolderLetters) == std::string_view::npos;
}

std::string random_run_folder_name() {
  unsigned char bytes[kRunFolderRandom] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is all that matters (mkdirat refuses a taken name).
    const auto stamp = static_cast<std::uint64_t>(clock::mono_now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (8 * i));
  }
  std::string name(kRunFolderPrefix);
  for (const unsigned char b : bytes) name += kRunFolderLetters[b % kRunFolderLetters.size()];
  return name;
}

struct Told {
  std::mutex mu;
  std::string last;
};
Told& told() {
  static Told t;
  return t;
}

// Writes `line` to standard error unless it is the line written last: a
// cause that holds for every run (a home folder that is read-only) is told
// once, not once per command.
void tell_once(const std::string& line) {
  Told& t = told();
  const std::lock_guard lock(t.mu);
  if (line == t.last) return;
  t.last = line;
  std::fprintf(stderr, "kestro: %s\n", line.c_str());
}

using Why = RunTmpFault::Why;

std::unexpected<RunTmpFault> refusal(Why why, const fs::path& folder, std::string cause, int err = 0, uid_t owner = 0,
                                     mode_t mode = 0) {
  RunTmpFault fault;
  fault.why = why;
  fault.folder = folder;
  fault.cause = std::move(cause);
  fault.err = err;
  fault.owner = owner;
  fault.mode = mode;
  return std::unexpected(std::move(fault));
}

std::unexpected<RunTmpFault> system_fault(const fs::path& folder, int err, std::string cause = {}) {
  if (cause.empty()) cause = std::strerror(err);
  return refusal(Why::System, folder, std::move(cause), err);
}

std::unexpected<RunTmpFault> other_owner(const fs::path& folder, const struct stat& st) {
  return refusal(Why::OtherOwner, folder,
                 fmt::format("refused: it belongs to another user (uid {}, not {})", st.st_uid, ::geteuid()), 0,
                 st.st_uid, st.st_mode);
}

// ---- news of the folder ----
//
// What runs find is told on standard error, and to the listener of the
// process (the window's, in the program), once per change: a cause that
// holds for every run is not told once per command.

struct News {
  std::mutex mu;
  std::function<void(const RunTmpNews&)> listener;
  fs::path parent;                      // the parent of the last Fallback or of a run after it
  std::optional<std::string> fallback;  // the cause of the Fallback under way, told
  std::atomic<bool> falling_back{false};
};
News& news() {
  // Never destroyed: a run on a thread the program's end did not wait for
  // may still tell what it found.
  static News* const n = new News;
  return *n;
}

void tell(News& n, const RunTmpNews& what) {
  if (n.listener) n.listener(what);
}

// Runs below `parent` cannot keep their /tmp there, for `fault`.
void fell_back(const fs::path& parent, const RunTmpFault& fault) {
  News& n = news();
  const std::lock_guard lock(n.mu);
  std::string text = fault.text();
  if (n.falling_back.load() && n.parent == parent && n.fallback == text) return;
  // The run keeps its ids and /proc; only /tmp is the machine's, never a
  // tmpfs, whose pages would take the machine's memory.
  tell_once(fmt::format("commands share the machine's /tmp (their process ids and /proc stay their own), as a "
                        "folder of their own for /tmp cannot be made: {}",
                        text));
  n.parent = parent;
  n.fallback = std::move(text);
  n.falling_back.store(true);
  tell(n, RunTmpNews{RunTmpNews::Kind::Fallback, parent, fault, {}});
}

// Runs below `parent` keep their /tmp there: the Fallback told, if any,
// has ended.
void kept(const fs::path& parent) {
  News& n = news();
  if (!n.falling_back.load(std::memory_order_relaxed)) return;  // every run but those after a Fallback
  const std::lock_guard lock(n.mu);
  if (!n.falling_back.load() || n.parent != parent) return;
  n.fallback.reset();
  n.falling_back.store(false);
  tell_once(fmt::format("commands keep a /tmp of their own in {} again", parent.string()));
  tell(n, RunTmpNews{RunTmpNews::Kind::Restored, parent, {}, {}});
}

void set_aside(const fs::path& parent, const RunTmpFault& fault, const fs::path& moved_to) {
  News& n = news();
  const std::lock_guard lock(n.mu);
  tell_once(fmt::format("{}; it was moved to {}, and a fresh one made", fault.text(), moved_to.string()));
  tell(n, RunTmpNews{RunTmpNews::Kind::SetAside, parent, fault, moved_to});
}

// ---- the folders above the runs' ----

// The user's cache folder, held open: made (0700, with the folders above it)
// where missing. It may be a link (to another disk, say): the user's
// choice, followed. Below it, nothing is.
FolderResult<fsutil::Fd> open_cache(const fs::path& cache) {
  fsutil::Fd at(::open(cache.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at) return at;
  if (errno != ENOENT) return system_fault(cache, errno);
  fs::path made;
  for (const fs::path& part : cache) {
    made /= part;
    if (part == "/") continue;
    // An existing folder answers EEXIST before a read-only disk or a
    // missing right is looked at: the fault is told where it lies.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return system_fault(made, errno);
  }
  at = fsutil::Fd(::open(cache.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return system_fault(cache, errno);
  return at;
}

// Opens `path`'s last name in `at` as a folder, never through a link,
// making it (0700) when missing. What cannot be opened is looked at as it
// is: another kind of file (a link) is NotAFolder, a folder of another
// account's (that the user may not even read) OtherOwner.
FolderResult<fsutil::Fd> open_or_make(int at, const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Opened first: it is there for every run but the first.
    fsutil::Fd fd(::openat(at, name.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return system_fault(path, errno);
      fd = fsutil::Fd(::openat(at, name.c_str(), kFlags));
    }
    if (fd) return fd;
    err = errno;
    if (err == ENOENT) break;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since: what refused the open was moved aside in between (by
      // another run of ours, about to make the folder afresh).
      if (errno == ENOENT) continue;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      return refusal(Why::NotAFolder, path, fmt::format("it is {}, not a folder", fsutil::kind_of(st.st_mode)), err, 0,
                     st.st_mode);
    }
    if (st.st_uid != ::geteuid()) return other_owner(path, st);
    // A folder of ours now, where a link or a file refused the open: the
    // same, made afresh meanwhile.
    if (err != ELOOP && err != ENOTDIR) break;
  }
  return system_fault(path, err);
}

// Holds the folder `fd` (`path`) to the rule of the program's own folders:
// refused unless it is the user's; where group or others can enter it (a
// command's chmod, say), made private again, and said so. Being open costs
// nothing once closed again (see the top of this file for what another
// account could have left there meanwhile).
FolderResult<fsutil::Fd> held_private(fsutil::Fd fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_fault(path, errno);
  if (st.st_uid != ::geteuid()) return other_owner(path, st);
  if ((st.st_mode & 0077) != 0) {
    const mode_t was = st.st_mode & 07777;
    if (::fchmod(fd.get(), 0700) != 0) {
      const int err = errno;
      return refusal(Why::NotPrivate, path,
                     fmt::format("refused: group or others can enter it (mode {:04o}), and it could not be made "
                                 "private again: {}",
                                 was, std::strerror(err)),
                     err, 0, st.st_mode);
    }
    tell_once(fmt::format("{}: group or others could enter it (mode {:04o}); it is private to its owner again (0700)",
                          path.string(), was));
  }
  return fd;
}

// Renames the entry `path` of `at` to "<name>.refused-YYYYMMDD-HHMMSS"
// beside it (local time, as a person looking into the folder reads it),
// with "-2", "-3", ... where that is taken, never over another entry.
// Renaming takes no right on the entry itself: only on `at`, the user's.
std::expected<fs::path, int> move_aside(int at, const fs::path& path) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock::wall_now());
  std::tm local{};
  char stamp[32] = "00000000-000000";
  if (::localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string name = path.filename().string();
  const std::string stem = fmt::format("{}.refused-{}", name, stamp);
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    if (::renameat2(at, name.c_str(), at, target.c_str(), RENAME_NOREPLACE) == 0) return path.parent_path() / target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return std::unexpected(errno);
    // A file system that cannot promise not to replace: the name was
    // found free just before.
    struct stat st {};
    if (::fstatat(at, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(at, name.c_str(), at, target.c_str()) == 0) return path.parent_path() / target;
    return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// The runs' folder `parent` in `at` (the user's own "KESTRO"), held open
// as held_private leaves it. One that is another account's or not a
// folder is moved aside (told), and made afresh; where it cannot be moved,
// it stays refused, and the fault says why it stayed.
FolderResult<fsutil::Fd> open_runs_folder(int at, const fs::path& parent) {
  const auto look = [&] {
    auto runs = open_or_make(at, parent);
    if (runs) runs = held_private(std::move(*runs), parent);
    return runs;
  };
  const auto refused = [](const FolderResult<fsutil::Fd>& runs) {
    return !runs && (runs.error().why == Why::OtherOwner || runs.error().why == Why::NotAFolder);
  };
  auto runs = look();
  if (!refused(runs)) return runs;
  // Runs on other threads may have found the same folder: one moves it
  // aside, and the others look again rather than move the fresh one.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  runs = look();
  if (!refused(runs)) return runs;
  RunTmpFault fault = std::move(runs).error();
  auto moved = move_aside(at, parent);
  if (!moved) {
    fault.aside_err = moved.error();
    fault.cause += fmt::format(", and it could not be moved aside: {}", std::strerror(moved.error()));
    return std::unexpected(std::move(fault));
  }
  set_aside(parent, fault, *moved);
  return look();
}

// The parent of runs' folders, held open: made where missing, refused
// unless it and the "KESTRO" folder above it are real folders of ours (a
// folder of another account's, or one a link leads to, could be handed to a
// run as its /tmp, or have its leftovers swept into another's hands; and
// where another account could write in "KESTRO", it could put a runs'
// folder of its own in place of ours).
FolderResult<fsutil::Fd> open_run_tmp_parent(const fs::path& parent) {
  if (parent.empty()) {
    return refusal(Why::NoHome, {}, "no home folder is known (HOME is not set, and the account names none)");
  }
  const fs::path kestro = parent.parent_path();
  const fsutil::Fd cache = TRY(open_cache(kestro.parent_path()));
  const fsutil::Fd above = TRY(held_private(TRY(open_or_make(cache.get(), kestro)), kestro));
  return open_runs_folder(above.get(), parent);
}

// Removes what runs of ended processes left in the parent: every run
// folder of ours whose lock can be taken (see the top of this file).
// Other entries stay: a folder of another account's (left while the parent
// was open) is not a run's, and a link is never followed.
void sweep_run_folders(int parent_fd, const fs::path& parent) {
  std::vector<std::string> names;
  const int list = ::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list >= 0 ? ::fdopendir(list) : nullptr;
  if (d == nullptr) {
    if (list >= 0) ::close(list);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (is_run_folder_name(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const fsutil::Fd held(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;  // gone, or not ours
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;                        // in use
    if (auto removed = fsutil::remove_all_at(parent_fd, name); !removed) {
      tell_once(fmt::format("a command's leftover temporary folder {} was not removed: {}", (parent / name).string(),
                            removed.error().message()));
    }
  }
}

// Sweeps the parent the first time this process uses it. Each parent swept
// is held open for the process's life, so that its inode number is never
// another folder's: a parent removed and made again (a cleared cache) is a
// new one, and swept as such.
void sweep_once(int parent_fd, const fs::path& parent) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, fsutil::Fd> swept;
  struct stat st {};
  if (::fstat(parent_fd, &st) != 0) return;
  {
    const std::lock_guard lock(mu);
    const auto [at, fresh] = swept.try_emplace({st.st_dev, st.st_ino});
    if (!fresh) return;
    at->second = fsutil::Fd(::fcntl(parent_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
  sweep_run_folders(parent_fd, parent);
}

// An ended run's folder, still locked, to be removed.
struct EndedFolder {
  fsutil::Fd parent;
  fsutil::Fd lock;
  std::string name;
  fs::path parent_path;

  void remove() const {
    // Most runs leave their /tmp holding no more than the display's mount
    // point: removed without the walk.
    const auto gone = [](int at, const char* n) { return ::unlinkat(at, n, AT_REMOVEDIR) == 0 || errno == ENOENT; };
    const Fd tmp(::openat(lock.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tmp && gone(tmp.get(), kDisplayEntry) && gone(lock.get(), "tmp") && gone(parent.get(), name.c_str())) return;
    if (auto removed = fsutil::remove_all_at(parent.get(), name); !removed) {
      tell_once(fmt::format("a command's temporary folder {} was not removed ({}); the next start removes it",
                            (parent_path / name).string(), removed.error().message()));
    }
  }
};

// Removes ended runs' folders on a thread of its own. On a journaling disk
// the removal of a run's folders costs a few hundred microseconds (more
// where a mount point of the run's namespace was), which a caller waiting
// for a short command would pay on every run. A folder stays locked until
// it is gone, so no sweep takes one being removed; what is still queued at
// the process's exit is removed then, and what a kill leaves is swept at
// the next start, as any crash's leftovers.
class FolderRemover {
 public:
  static FolderRemover& instance() {
    // Never destroyed: the exit hook below ends the thread, and a process
    // forked from this one (which has no such thread) removes inline.
    static FolderRemover* const remover = new FolderRemover;
    return *remover;
  }

  void take(EndedFolder folder) {
    std::unique_lock lock(mu_);
    if (::getpid() != owner_ || stopped_) {
      lock.unlock();
      folder.remove();
      return;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        lock.unlock();
        folder.remove();  // no thread to be had: as the run ends, then
        return;
      }
    }
    queue_.push_back(std::move(folder));
    wake_.notify_all();
  }

  // Returns once every folder taken so far is removed.
  void settle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  FolderRemover() : owner_(::getpid()) {
    (void)told();  // made first, so it outlives the exit hook's reports
    std::atexit([] { instance().finish(); });
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || stopped_; });
      if (queue_.empty()) return;
      EndedFolder next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      next.remove();
      next = {};  // its lock goes once it is gone
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  void finish() {
    std::unique_lock lock(mu_);
    if (::getpid() != owner_) return;
    stopped_ = true;
    wake_.notify_all();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<EndedFolder> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

FolderResult<RunFolder> RunFolder::make() {
  const fs::path parent = process::run_tmp_parent();
  auto made = make_in(parent);
  if (made)
    kept(parent);
  else
    fell_back(parent, made.error());
  return made;
}

FolderResult<RunFolder> RunFolder::make_in(const fs::path& parent) {
  fsutil::Fd at = TRY(open_run_tmp_parent(parent));
  sweep_once(at.get(), parent);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = random_run_folder_name();
    if (::mkdirat(at.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return system_fault(parent / name, errno);
    }
    fsutil::Fd lock(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) {
      // Gone already: a sweep took it before us (or it is no longer a
      // folder: someone else's, which is never ours to remove).
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return system_fault(parent / name, errno);
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return system_fault(parent / name, errno);
    if (st.st_uid != ::geteuid()) continue;  // swapped in under our name: not ours to use or remove
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      // A sweep holds it, and removes it.
      if (errno == EWOULDBLOCK) continue;
      return system_fault(parent / name, errno, fmt::format("flock: {}", std::strerror(errno)));
    }
    // Nothing can be made in a removed folder: a sweep that locked it
    // first has removed it, and it is not ours to remove.
    const bool made_tmp = ::mkdirat(lock.get(), "tmp", 0700) == 0;
    const int err = errno;
    if (!made_tmp && err == ENOENT) continue;
    // Ours from here: removed on every way out.
    RunFolder made(std::move(at), std::move(lock), std::move(name), parent);
    if (!made_tmp) return system_fault(parent / made.name_ / "tmp", err);
    const fsutil::Fd tmp(::openat(made.lock_.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tmp || ::fchmod(tmp.get(), 01777) != 0 || ::fstat(tmp.get(), &st) != 0)
      return system_fault(parent / made.name_ / "tmp", errno);
    made.tmp_dev_ = st.st_dev;
    made.tmp_ino_ = st.st_ino;
    return made;
  }
  return system_fault(parent, EEXIST, "no free name for a run's folder");
}

RunFolder::~RunFolder() {
  if (!lock_) return;
  FolderRemover::instance().take({std::move(parent_), std::move(lock_), std::move(name_), std::move(parent_path_)});
}

std::filesystem::path run_tmp_parent() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    passwd pw {};
    passwd* found = nullptr;
    std::array<char, 4096> buf{};
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        pw.pw_dir == nullptr || *pw.pw_dir != '/')
      return {};
    cache = std::filesystem::path(pw.pw_dir) / ".cache";
  }
  return cache / "KESTRO" / "run-tmp";
}

void settle_run_folders() { FolderRemover::instance().settle(); }

std::string RunTmpFault::text() const {
  if (folder.empty()) return cause;
  return fmt::format("{}: {}", folder.string(), cause);
}

std::expected<void, RunTmpFault> prepare_run_tmp(const std::filesystem::path& parent) {
  if (!namespaces_available()) {
    // No run here uses it: what runs left when the system allowed them
    // namespaces goes, but nothing is made, changed or told.
    struct stat st {};
    if (parent.empty() || ::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0)
      return {};
  }
  auto at = open_run_tmp_parent(parent);
  if (!at) {
    fell_back(parent, at.error());
    return std::unexpected(std::move(at).error());
  }
  kept(parent);
  sweep_once(at->get(), parent);
  return {};
}

void listen_to_run_tmp(std::function<void(const RunTmpNews&)> listener) {
  News& n = news();
  const std::lock_guard lock(n.mu);
  n.listener = std::move(listener);
}

}  // namespace kestro::process
