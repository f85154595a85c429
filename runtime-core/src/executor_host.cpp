#include "kestro/executor_host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <system_error>

#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"

namespace kestro::executor_host {

namespace fs = std::filesystem;

bool pid_alive(std::uint32_t pid) {
  // kill() reads a negative or zero id as a process group (and -1 as every
  // process), so only ids that can name a single process reach it.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it runs under another user
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// ---- identity ------------------------------------------------------------------

std::string ExecutorIdentity::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["executor_id"] = executor_id;
  v["project_id"] = project_id;
  return json::pretty(v);
}

Result<ExecutorIdentity> ExecutorIdentity::parse(std::string_view text) {
  const json::Value v = TRY(json::parse_strict(text));
  return json::read_record<ExecutorIdentity>(
      v, "struct ExecutorIdentity",
      {json::required("executor_id", &ExecutorIdentity::executor_id, json::as_string),
       json::required("project_id", &ExecutorIdentity::project_id, json::as_string)});
}

Result<ExecutorIdentity> ExecutorIdentity::load_or_create(const fs::path& dir, std::string_view executor_id,
                                                          std::string_view project_id) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  const fs::path file = dir / kIdentityFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    const std::string text = TRY(fsutil::read_file(file));
    return parse(text);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  ExecutorIdentity identity{std::string(executor_id), std::string(project_id)};
  TRY(fsutil::write_file_atomic(file, identity.to_json()));
  return identity;
}

// ---- instance lock ---------------------------------------------------------------

namespace {

// Whether `path` still names the file open as `fd`.
bool same_file(const fs::path& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// A lock file is never longer than a pid and a line feed; more is not a pid.
std::string read_small(int fd) {
  std::string out;
  char buf[64];
  while (out.size() < 256) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Creates the lock file. None when a file is in the way: it existed, or a
// process judging it stale got hold of our new file before we could flock
// it (that process is about to delete it).
Result<std::optional<int>> try_create(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<int>{};
    return fail(Error::from_errno(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::optional<int>{};
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  (void)!::write(fd, pid.data(), pid.size());  // an unreadable pid only makes the file look stale
  if (!same_file(path, fd)) {
    ::close(fd);
    return std::optional<int>{};
  }
  return std::optional<int>{fd};
}

Error refusal(std::uint32_t pid) {
  return Error::other(fmt::format("another executor instance is running (pid {}); refusing double-launch", pid));
}

// Looks at a lock file found in the way: the pid of a live owner, or none
// once a stale file is deleted. It is deleted only while we hold its flock
// and its path still names it, so a file that another process has just put
// in its place survives. A file someone else holds the flock on is left alone.
std::optional<std::uint32_t> clear_stale(const fs::path& path, const InstanceLock::Liveness& alive) {
  // Lock files are made with O_EXCL, which never makes a link: a link there
  // (dangling or not) is nobody's lock, and what it points to is left alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) (void)::unlink(path.c_str());  // unreadable or a link: stale
    return std::nullopt;
  }
  const std::optional<std::uint32_t> pid = parse_pid(read_small(fd));
  if (pid && alive(*pid)) {
    ::close(fd);
    return pid;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(path, fd)) (void)::unlink(path.c_str());
  ::close(fd);
  return std::nullopt;
}

}  // namespace

fs::path InstanceLock::lock_path(const fs::path& dir) { return dir / kLockFile; }

Result<InstanceLock> InstanceLock::acquire_with(const fs::path& dir, const Liveness& alive) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  auto taken = TRY(take(lock_path(dir), alive));
  if (auto* busy = std::get_if<Busy>(&taken)) {
    if (busy->owner) return fail(refusal(*busy->owner));
    return fail(Error::other("failed to acquire single-instance lock"));
  }
  return std::move(std::get<InstanceLock>(taken));
}

Result<std::variant<InstanceLock, InstanceLock::Busy>> InstanceLock::take(const fs::path& path, const Liveness& alive,
                                                                          unsigned mode) {
  if (fsutil::has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<int> fd = TRY(try_create(path, mode))) return InstanceLock(path, *fd);
    if (auto owner = clear_stale(path, alive)) return Busy{owner};
  }
  return Busy{};
}

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) { return acquire_with(dir, pid_alive); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), held_(other.held_) {
  other.fd_ = -1;
  other.held_ = false;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    held_ = other.held_;
    other.fd_ = -1;
    other.held_ = false;
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (!held_) return;
  // Still under our flock: nobody can have put a file of their own there
  // unless ours was deleted from outside, and such a file is not ours to delete.
  if (same_file(path_, fd_)) (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

// ---- host ----------------------------------------------------------------------

std::string_view state_name(HostState s) {
  switch (s) {
    case HostState::Stopped: return "STOPPED";
    case HostState::Registered: return "REGISTERED";
    case HostState::Shutdown: return "SHUTDOWN";
  }
  return "STOPPED";
}

Result<ExecutorHost> ExecutorHost::start(std::string_view router, std::string_view executor_id,
                                         std::string_view project_id, const fs::path& exec_dir) {
  // The identity comes first, so a refused lock still leaves the stored ids.
  ExecutorIdentity identity = TRY(ExecutorIdentity::load_or_create(exec_dir, executor_id, project_id));
  InstanceLock lock = TRY(InstanceLock::acquire(exec_dir));
  // From here on every early return drops `lock`, which deletes its file.
  WireClient client = TRY(WireClient::make(router, identity.executor_id, identity.project_id));
  if (auto r = client.register_executor(); !r) {
    return fail(Error::other(fmt::format("register executor {} failed: {}", identity.executor_id, r.error().display())));
  }
  WireExecutor executor = WireExecutor::make(std::move(client), exec_dir);
  return ExecutorHost(std::move(identity), std::string(router), std::move(executor), std::move(lock));
}

Result<std::optional<ExecutionOutcome>> ExecutorHost::run_once() {
  std::optional<WireTask> task = TRY(executor_.poll_claim());
  if (!task) return std::optional<ExecutionOutcome>{};
  if (task->project_id != identity_.project_id) {
    WireClient& client = executor_.client();
    (void)client.send_result(task->task_id,
                             WireResult::fail("PERMISSION_DENIED",
                                              fmt::format("task project_id {} not owned by executor {}",
                                                          task->project_id, identity_.executor_id)));
    (void)client.send_log(task->task_id, "error", "reject foreign task: project_id mismatch");
    return std::optional<ExecutionOutcome>{};
  }
  return std::optional<ExecutionOutcome>{TRY(executor_.execute_and_report(*task))};
}

void ExecutorHost::shutdown() {
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  state_ = HostState::Shutdown;
}

}  // namespace kestro::executor_host
