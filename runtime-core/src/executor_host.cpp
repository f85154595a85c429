#include "kestro/executor_host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  if (result) {
    v["result"] = wire::to_ordered(*result);
    if (refusal) v["refusal"] = *refusal;
    v["kept_at_ms"] = kept_at_ms;
  }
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
       json::required("fencing_token", &RunningTask::fencing_token, json::as_i64),
       json::field("result", &RunningTask::result,
                   [](const json::Value& x) { return json::as_optional(x, wire::read_result); }),
       json::field("refusal", &RunningTask::refusal,
                   [](const json::Value& x) { return json::as_optional(x, json::as_string); }),
       json::field("kept_at_ms", &RunningTask::kept_at_ms, json::as_i64)});
}

Report RunningTask::report() const {
  if (result) return Report{*result, refusal};
  return Report{WireResult::fail(std::string(kCutTaskCode), std::string(kCutTaskMessage)), std::nullopt};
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

std::chrono::milliseconds retry_pause(std::uint32_t attempts) {
  constexpr std::chrono::milliseconds kFirst{2000}, kLongest{60000};
  std::chrono::milliseconds pause = kFirst;
  for (std::uint32_t n = 1; n < attempts && pause < kLongest; ++n) pause *= 2;
  return std::min(pause, kLongest);
}

namespace {

using Clock = std::chrono::steady_clock;

// Reports `record` through `client`; before each request `pace` may shorten
// the client's time-out (false: no time left, nothing more sent). The record
// goes once the router has answered finally; an unheard report is the error.
// `tried` says an earlier try of the same result may have reached the
// router unheard.
Result<std::optional<ExecutionOutcome>> report_record(WireClient& client, const fs::path& dir,
                                                      const RunningTask& record, bool tried,
                                                      const std::function<bool()>& pace) {
  const Report report = record.report();
  client.set_fencing_token(record.fencing_token);
  if (auto sent = wire_executor::send_report(client, record.task_id, report, pace); !sent) {
    // Any answer but an unheard one settles it here: a router that has the
    // task's result already, or does not know the task, will never take it.
    if (wire_executor::unheard(sent.error())) return fail(std::move(sent.error()));
    // Refused after an earlier try that went unheard: that try most likely
    // got through (an answer lost on its way back), and the router is owed
    // the lines that would have followed it.
    if (tried) wire_executor::send_closing(client, record.task_id, report, pace);
  }
  std::error_code ec;
  fs::remove(dir / kRunningTaskFile, ec);
  if (record.refusal) return std::optional<ExecutionOutcome>{};
  WireTask task;
  task.task_id = record.task_id;
  task.tool_name = record.tool;
  return std::optional<ExecutionOutcome>{wire_executor::outcome_of(task, report.result)};
}

}  // namespace

Result<std::optional<ExecutionOutcome>> settle_cut_task(WireClient& client, const fs::path& dir) {
  const std::optional<RunningTask> recorded = TRY(read_running_task(dir));
  if (!recorded) return std::optional<ExecutionOutcome>{};
  // A kept result has been sent by the process that kept it, most likely.
  return report_record(client, dir, *recorded, recorded->result.has_value(), {});
}

Result<std::optional<ExecutionOutcome>> settle_cut_task(std::string_view router, const fs::path& dir,
                                                       std::chrono::milliseconds budget) {
  const std::optional<RunningTask> recorded = TRY(read_running_task(dir));
  if (!recorded) return std::optional<ExecutionOutcome>{};
  WireClient client = TRY(WireClient::make(router, recorded->executor_id, recorded->project_id));
  const Clock::time_point deadline = Clock::now() + budget;
  return report_record(client, dir, *recorded, recorded->result.has_value(), [&] {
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
  // A task taken earlier is reported before any other is claimed: the
  // router would otherwise keep it running for ever.
  if (!folder_read_) {
    kept_ = TRY(read_running_task(executor_.workspace_root()));
    folder_read_ = true;
    // A result an earlier process kept was sent by it, most likely.
    tried_ = kept_ && kept_->result;
  }
  if (kept_) return report_kept();

  std::optional<WireTask> task = TRY(executor_.poll());
  if (!task) return std::optional<ExecutionOutcome>{};
  WireClient& client = executor_.client();
  // On record before the acknowledgement: from the poll on, the router
  // holds the task as this executor's.
  RunningTask record{task->task_id, task->tool_name, client.executor_id(), client.project_id(), client.fencing_token()};
  keep(record, "running task");
  std::optional<Report> report = executor_.admit(*task);
  if (!report && task->project_id != identity_.project_id) {
    report = Report{WireResult::fail("PERMISSION_DENIED", fmt::format("task project_id {} not owned by executor {}",
                                                                      task->project_id, identity_.executor_id)),
                    "reject foreign task: project_id mismatch"};
  }
  if (!report) report = executor_.run(*task);
  record.result = std::move(report->result);
  record.refusal = std::move(report->refusal);
  record.kept_at_ms = now_millis();
  keep(record, "finished result");
  return report_kept();
}

void ExecutorHost::keep(const RunningTask& record, std::string_view what) {
  kept_ = record;
  if (auto w = fsutil::write_file_atomic(executor_.workspace_root() / kRunningTaskFile, record.to_json()); !w) {
    // The task goes on all the same (a full disk may still let it run); the
    // router hears that a crash now would leave it unreported.
    (void)executor_.client().send_log(record.task_id, "error",
                                      fmt::format("the {} could not be recorded: {}", what, w.error().display()));
  }
}

Result<std::optional<ExecutionOutcome>> ExecutorHost::report_kept() {
  if (waiting_ && clock::mono_now() < next_try_) return std::optional<ExecutionOutcome>{};
  auto reported = report_record(executor_.client(), executor_.workspace_root(), *kept_, tried_ || waiting_, {});
  if (!reported) {
    // Kept for the next try: the router has not heard it.
    WaitingResult w = waiting_.value_or(
        WaitingResult{kept_->task_id, kept_->tool, kept_->result ? kept_->kept_at_ms : now_millis(), 0, {}, 0});
    ++w.attempts;
    w.last_error = reported.error().display();
    const std::chrono::milliseconds pause = retry_pause(w.attempts);
    next_try_ = clock::mono_now() + pause;
    w.next_try_ms = now_millis() + pause.count();
    waiting_ = std::move(w);
    return std::optional<ExecutionOutcome>{};
  }
  kept_.reset();
  waiting_.reset();
  tried_ = false;
  return std::move(*reported);
}

void ExecutorHost::shutdown() {
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  state_ = HostState::Shutdown;
}

}  // namespace kestro::executor_host
