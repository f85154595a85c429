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
// The parent is the program's own: where a command opened it to group or
// others, the next run (or the start) closes it again (0700) rather than
// give up its /tmp. While it was open, another account that could write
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
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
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

std::unexpected<RunTmpFault> system_fault(const fs::path& folder, int err, std::string cause = {}) {
  if (cause.empty()) cause = std::strerror(err);
  return std::unexpected(RunTmpFault{RunTmpFault::Why::System, folder, std::move(cause), err, 0, 0});
}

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
// making it (0700) when missing.
FolderResult<fsutil::Fd> open_or_make(int at, const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first: it is there for every run but the first.
  fsutil::Fd fd(::openat(at, name.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return system_fault(path, errno);
    fd = fsutil::Fd(::openat(at, name.c_str(), kFlags));
  }
  if (fd) return fd;
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(RunTmpFault{RunTmpFault::Why::NotAFolder, path,
                                       fmt::format("it is {}, not a folder", fsutil::kind_of(st.st_mode)), err, 0,
                                       st.st_mode});
  }
  return system_fault(path, err);
}

// The parent of runs' folders, held open: made where missing, refused
// unless it is a real folder of ours (a folder of another account's, or one
// a link leads to, could be handed to a run as its /tmp, or have its
// leftovers swept into another's hands). Where group or others can enter
// it (a command's chmod, say), it is made private again, and said so: the
// folder is the program's own, and being open costs nothing once closed
// again (see the top of this section for what another account could have
// left there meanwhile).
FolderResult<fsutil::Fd> open_run_tmp_parent(const fs::path& parent) {
  if (parent.empty()) {
    return std::unexpected(RunTmpFault{RunTmpFault::Why::NoHome, {},
                                       "no home folder is known (HOME is not set, and the account names none)", 0,
                                       0, 0});
  }
  const fs::path kestro = parent.parent_path();
  fsutil::Fd at = TRY(open_cache(kestro.parent_path()));
  at = TRY(open_or_make(at.get(), kestro));
  at = TRY(open_or_make(at.get(), parent));
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return system_fault(parent, errno);
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(RunTmpFault{
        RunTmpFault::Why::OtherOwner, parent,
        fmt::format("refused: it belongs to another user (uid {}, not {})", st.st_uid, ::geteuid()), 0, st.st_uid,
        st.st_mode});
  }
  if ((st.st_mode & 0077) != 0) {
    const mode_t was = st.st_mode & 07777;
    if (::fchmod(at.get(), 0700) != 0) {
      const int err = errno;
      return std::unexpected(RunTmpFault{RunTmpFault::Why::NotPrivate, parent,
                                         fmt::format("refused: group or others can enter it (mode {:04o}), and it "
                                                     "could not be made private again: {}",
                                                     was, std::strerror(err)),
                                         err, 0, st.st_mode});
    }
    tell_once(fmt::format("{}: group or others could enter it (mode {:04o}); it is private to its owner again (0700)",
                          parent.string(), was));
  }
  return at;
}

// Removes what runs of ended processes left in the parent: every run
// folder of ours whose lock can be taken (see the top of this section).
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

void tell_once(const std::string& line) {
  Told& t = told();
  const std::lock_guard lock(t.mu);
  if (line == t.last) return;
  t.last = line;
  std::fprintf(stderr, "kestro: %s\n", line.c_str());
}

FolderResult<RunFolder> RunFolder::make() {
  const fs::path parent = process::run_tmp_parent();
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
  if (!at) return std::unexpected(std::move(at).error());
  sweep_once(at->get(), parent);
  return {};
}

}  // namespace kestro::process
