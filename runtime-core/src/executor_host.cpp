#include "kestro/executor_host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <system_error>

#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"
#include "kestro/wire.hpp"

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
    // Whole JSON of the wrong shape was written by someone on purpose and
    // is theirs to mend. A file that is not JSON at all (empty, cut off by
    // a full disk or a crash) says nothing: the executor is made again from
    // what it is started with, and the old file is kept beside it.
    if (json::parse(text)) return parse(text);
    TRY(fsutil::set_aside(file));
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

// What a lock file found in the way turned out to be.
struct InTheWay {
  bool held = false;                   // a live process holds its flock
  std::optional<std::uint32_t> owner;  // the id it names, when held
};

// Looks at a lock file found in the way. Every live owner holds the flock
// on its file, so a file whose flock we get is nobody's: it is deleted
// (only while its path still names it, so a file that another process has
// just put in its place survives), whatever id it names.
InTheWay clear_stale(const fs::path& path) {
  // Lock files are made with O_EXCL, which never makes a link: a link there
  // (dangling or not) is nobody's lock, and what it points to is left alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) (void)::unlink(path.c_str());  // unreadable or a link: stale
    return {};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held (EWOULDBLOCK), or the system will not say (then it is not ours
    // to take either).
    InTheWay busy{true, parse_pid(read_small(fd))};
    ::close(fd);
    return busy;
  }
  if (same_file(path, fd)) (void)::unlink(path.c_str());
  ::close(fd);
  return {};
}

}  // namespace

fs::path InstanceLock::lock_path(const fs::path& dir) { return dir / kLockFile; }

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  auto taken = TRY(take(lock_path(dir)));
  if (auto* busy = std::get_if<Busy>(&taken)) {
    if (busy->owner) return fail(refusal(*busy->owner));
    return fail(Error::other("failed to acquire single-instance lock"));
  }
  return std::move(std::get<InstanceLock>(taken));
}

Result<std::variant<InstanceLock, InstanceLock::Busy>> InstanceLock::take(const fs::path& path, unsigned mode) {
  if (fsutil::has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<int> fd = TRY(try_create(path, mode))) return InstanceLock(path, *fd);
    if (const InTheWay found = clear_stale(path); found.held) return Busy{found.owner};
  }
  return Busy{};
}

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

// ---- the running task's record ----------------------------------------------------

std::string RunningTask::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["task_id"] = task_id;
  v["tool"] = tool;
  v["executor_id"] = executor_id;
  v["project_id"] = project_id;
  v["fencing_token"] = fencing_token;
  return json::pretty(v);
}

Result<RunningTask> RunningTask::parse(std::string_view text) {
  const json::Value v = TRY(json::parse_strict(text));
  return json::read_record<RunningTask>(
      v, "struct RunningTask",
      {json::required("task_id", &RunningTask::task_id, json::as_string),
       json::required("tool", &RunningTask::tool, json::as_string),
       json::required("executor_id", &RunningTask::executor_id, json::as_string),
       json::required("project_id", &RunningTask::project_id, json::as_string),
       json::required("fencing_token", &RunningTask::fencing_token, json::as_i64)});
}

Result<std::optional<RunningTask>> read_running_task(const fs::path& dir) {
  const fs::path file = dir / kRunningTaskFile;
  auto text = TRY(fsutil::read_file_if_exists(file));
  if (!text) return std::optional<RunningTask>{};
  auto record = RunningTask::parse(*text);
  if (!record) {
    std::error_code ec;
    fs::remove(file, ec);
    return std::optional<RunningTask>{};
  }
  return std::optional<RunningTask>{std::move(*record)};
}

namespace {

using Clock = std::chrono::steady_clock;

// Reports `cut` failed through `client`; before each request `pace` may
// shorten the client's time-out (false: no time left, nothing more sent).
Result<std::optional<ExecutionOutcome>> report_cut(WireClient& client, const fs::path& dir, const RunningTask& cut,
                                                   const std::function<bool()>& pace) {
  const WireResult result = WireResult::fail(std::string(kCutTaskCode), std::string(kCutTaskMessage));
  client.set_fencing_token(cut.fencing_token);
  if (!pace()) return fail(Error::io(fmt::format("no time left to report task {}", cut.task_id)));
  if (auto sent = client.send_result(cut.task_id, result); !sent) {
    // Nothing reached the router, or it failed to take it in (a 5xx): the
    // task is still to be reported, by the next start if not by the next
    // cycle. Any other answer of the router (a task it settled meanwhile,
    // or does not know) settles it here.
    const bool unheard = sent.error().kind() == ErrorKind::Io || sent.error().message().starts_with("HTTP 5");
    if (unheard) return fail(std::move(sent.error()));
  } else {
    if (pace()) (void)client.send_status_changed(cut.task_id, "RUNNING", "FAILED");
    if (pace())
      (void)client.send_log(cut.task_id, "error",
                            fmt::format("result ready ok=false code={} msg={}", kCutTaskCode, kCutTaskMessage));
  }
  std::error_code ec;
  fs::remove(dir / kRunningTaskFile, ec);
  WireTask task;
  task.task_id = cut.task_id;
  task.tool_name = cut.tool;
  return std::optional<ExecutionOutcome>{wire_executor::outcome_of(task, result)};
}

}  // namespace

Result<std::optional<ExecutionOutcome>> settle_cut_task(WireClient& client, const fs::path& dir) {
  const std::optional<RunningTask> cut = TRY(read_running_task(dir));
  if (!cut) return std::optional<ExecutionOutcome>{};
  return report_cut(client, dir, *cut, [] { return true; });
}

Result<std::optional<ExecutionOutcome>> settle_cut_task(std::string_view router, const fs::path& dir,
                                                       std::chrono::milliseconds budget) {
  const std::optional<RunningTask> cut = TRY(read_running_task(dir));
  if (!cut) return std::optional<ExecutionOutcome>{};
  WireClient client = TRY(WireClient::make(router, cut->executor_id, cut->project_id));
  const Clock::time_point deadline = Clock::now() + budget;
  return report_cut(client, dir, *cut, [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    client.set_read_timeout(left);
    return true;
  });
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
  auto host = start_at(router, executor_id, project_id, exec_dir);
  if (!host) return fail(std::move(host.error().error));
  return std::move(*host);
}

std::expected<ExecutorHost, StartFailure> ExecutorHost::start_at(std::string_view router, std::string_view executor_id,
                                                                 std::string_view project_id, const fs::path& exec_dir) {
  auto failed = [](StartStep step, Error e) { return std::unexpected(StartFailure{step, std::move(e)}); };
  // The identity comes first, so a refused lock still leaves the stored ids.
  auto identity = ExecutorIdentity::load_or_create(exec_dir, executor_id, project_id);
  if (!identity) return failed(StartStep::Identity, std::move(identity.error()));
  auto lock = InstanceLock::acquire(exec_dir);
  if (!lock) return failed(StartStep::Lock, std::move(lock.error()));
  // From here on every early return drops `lock`, which deletes its file.
  auto client = WireClient::make(router, identity->executor_id, identity->project_id);
  if (!client) return failed(StartStep::Client, std::move(client.error()));
  if (auto r = client->register_executor(); !r) {
    return failed(StartStep::Register, Error::other(fmt::format("register executor {} failed: {}",
                                                                identity->executor_id, r.error().display())));
  }
  WireExecutor executor = WireExecutor::make(std::move(*client), exec_dir);
  return ExecutorHost(std::move(*identity), std::string(router), std::move(executor), std::move(*lock));
}

Result<std::optional<ExecutionOutcome>> ExecutorHost::run_once() {
  // A task an earlier process was cut off in is settled before any other is
  // claimed: the router would otherwise keep it running for ever.
  const fs::path& dir = executor_.workspace_root();
  if (auto cut = TRY(settle_cut_task(executor_.client(), dir))) return cut;

  std::optional<WireTask> task = TRY(executor_.poll_claim());
  if (!task) return std::optional<ExecutionOutcome>{};
  WireClient& client = executor_.client();
  if (task->project_id != identity_.project_id) {
    (void)client.send_result(task->task_id,
                             WireResult::fail("PERMISSION_DENIED",
                                              fmt::format("task project_id {} not owned by executor {}",
                                                          task->project_id, identity_.executor_id)));
    (void)client.send_log(task->task_id, "error", "reject foreign task: project_id mismatch");
    return std::optional<ExecutionOutcome>{};
  }
  const RunningTask record{task->task_id, task->tool_name, client.executor_id(), client.project_id(),
                           client.fencing_token()};
  const fs::path file = dir / kRunningTaskFile;
  if (auto w = fsutil::write_file_atomic(file, record.to_json()); !w) {
    // The task runs all the same (a full disk may still let it read); the
    // router hears that a crash now would leave it unreported.
    (void)client.send_log(task->task_id, "error",
                          fmt::format("the running task could not be recorded: {}", w.error().display()));
  }
  auto outcome = executor_.execute_and_report(*task);
  // The program lived to the end of the task: whatever the report did, it
  // was not cut off, and the record would only make the next start say so.
  std::error_code ec;
  fs::remove(file, ec);
  return std::optional<ExecutionOutcome>{TRY(std::move(outcome))};
}

void ExecutorHost::shutdown() {
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  state_ = HostState::Shutdown;
}

}  // namespace kestro::executor_host
