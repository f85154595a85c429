// One running executor bound to one executor folder: its identity, kept in
// "executor.json", the folder's instance lock "executor.lock", the record of
// the task it is running, "running_task.json", and the wire executor that
// claims and runs the router's tasks inside the folder.
//
// The lock keeps a second executor off the folder, in this process or any
// other. Its owner holds an flock(2) on the file for as long as the lock
// lives, and only that decides: a file nobody holds the flock on is stale,
// whatever process id it names (after a reboot the id of a dead owner often
// names another process). The id in the file only names the owner in the
// refusal. A stale file is removed only under its flock and only while its
// path still names the same file, so two processes that find the same stale
// lock cannot both end up holding it.
//
// Every task the router hands out is on record in the folder from the
// moment the poll returns it until the router has answered its result
// finally. A finished result is kept in the record before it is sent. What
// the router answers decides what happens to it (wire_executor::Fate):
// - taken, or settled there already (the task has its result, or is
//   unknown): the record goes;
// - not heard (a connection error, a time-out, a 5xx, credentials refused
//   for a moment): it is sent again, after a pause that grows from a few
//   seconds to a minute, before anything else is claimed: by the host's
//   later cycles, by the exit (settle_cut_task) or by the next host;
// - refused as a body (400, 413, 422, ...): the result is replaced, in the
//   record too, by a small failure that names the refusal (kRefusedCode),
//   which is sent in its place; the task is failed, never done. A failure
//   refused in its turn, or a result no request can carry (an id unfit for
//   a request path), ends the task here: its record is set aside.
// A task cut off by the program's end (a window closed while its command
// runs, a crash, a kill) has a record without a result: it is reported
// failed the same way.
//
// A file of the folder that cannot be used (the record or the identity
// file: not a regular file, a link, too large, unreadable, not what its
// writer writes, or a record of another executor's or project's task) is
// never deleted and never blocks the executor: it is moved aside with a date
// (fsutil::set_aside), the host goes on, and what was moved is kept for the
// host's owner to tell (SetAside). A damaged record of this executor whose
// task id still reads has that task reported failed (kDamagedCode,
// kDamagedMessage); a task of another executor or project is never
// reported from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/clock.hpp"
#include "kestro/error.hpp"
#include "kestro/wire_executor.hpp"

namespace kestro::executor_host {

inline constexpr std::string_view kIdentityFile = "executor.json";
inline constexpr std::string_view kLockFile = "executor.lock";
inline constexpr std::string_view kRunningTaskFile = "running_task.json";
// The failure reported for a task the program's end cut off.
inline constexpr std::string_view kCutTaskCode = "EXECUTION_FAILED";
inline constexpr std::string_view kCutTaskMessage = "the program ended during this task";
// The failure reported for a task whose record was found damaged.
inline constexpr std::string_view kDamagedCode = "EXECUTION_FAILED";
inline constexpr std::string_view kDamagedMessage = "the task's record on this machine was damaged; its result is lost";
// The failure that stands for a result the router refused as a body.
inline constexpr std::string_view kRefusedCode = "RESULT_REFUSED";
// The largest record read whole: a result carries at most a few MiB of a
// tool's output (escaped in JSON, a few times that).
inline constexpr std::uint64_t kRecordLimit = std::uint64_t{64} << 20;
// The largest identity file read; its writer writes two short ids.
inline constexpr std::uint64_t kIdentityLimit = std::uint64_t{64} << 10;

// Whether process `pid` exists: kill(pid, 0) succeeds or is refused with
// EPERM. 0 and ids that cannot be a process (above INT_MAX) are not alive.
// No lock asks it: an id may name another process by now.
bool pid_alive(std::uint32_t pid);

// A lock file's text as a process id: white space trimmed, an optional "+",
// then decimal digits only, at most 4294967295. None for anything else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// What became of the task a file set aside named.
enum class TaskFate : std::uint8_t {
  None,            // it named no task that could be read (or was no record)
  ReportedFailed,  // this executor's task: reported failed in its place
  Foreign,         // another executor's or project's task: left alone
  Unowned,         // a task whose executor no longer reads: left alone
  Unreported,      // the router takes no report of it: none is sent again
};

// A file of the executor folder moved out of the way because it could not
// be used.
struct SetAside {
  std::filesystem::path file;      // where it was
  std::filesystem::path moved_to;  // "<file>.damaged-YYYYMMDD-HHMMSS"; empty when it could not be moved
  std::string cause;               // what was wrong with it (and why it stayed, when it did)
  std::optional<std::string> task_id = std::nullopt;  // the task it named, when that still read
  TaskFate fate = TaskFate::None;
  bool operator==(const SetAside&) const = default;
};

struct ExecutorIdentity {
  std::string executor_id;
  std::string project_id;

  // The identity stored in the folder's "executor.json" when the file is
  // there (the given ids are then ignored); otherwise the folder is created
  // and the given ids are written and returned. A stored file that cannot be
  // used (not a regular file, a link, over kIdentityLimit, unreadable, not
  // JSON, or JSON of the wrong shape) is set aside and made again from the
  // given ids; what moved is added to `set_aside` when given. Errors: the
  // folder or the file cannot be made, or the old file cannot be moved.
  static Result<ExecutorIdentity> load_or_create(const std::filesystem::path& dir, std::string_view executor_id,
                                                 std::string_view project_id,
                                                 std::vector<SetAside>* set_aside = nullptr);

  // The file's bytes: both keys in declared order, two-space indentation,
  // no line feed at the end.
  std::string to_json() const;
  // Both keys required as strings, other keys ignored, a repeated key
  // refused; also the two-element array form. Serialize errors.
  static Result<ExecutorIdentity> parse(std::string_view text);

  bool operator==(const ExecutorIdentity&) const = default;
};

class InstanceLock {
 public:
  // Takes the folder's lock file, creating the folder when needed. A file
  // nobody holds the flock on is deleted and the lock taken on a second
  // attempt. Errors: Other "another executor instance is running (pid {});
  // refusing double-launch" for a file a live process holds (our own
  // included), with the id the file names; Other "failed to acquire
  // single-instance lock" when a held file names no readable id (its owner
  // is still writing it) or a stale file is back for the second attempt; Io
  // with the system's text when the file cannot be created.
  static Result<InstanceLock> acquire(const std::filesystem::path& dir);

  // What kept a lock file from being taken, short of a system failure.
  struct Busy {
    // The id the held file names; none when it names none, or when a file
    // nobody held was in the way again on the second attempt (it has been
    // deleted again).
    std::optional<std::uint32_t> owner;
  };
  // The protocol behind every pid lock file of the program: creates `path`
  // exclusively with `mode`, writes the process id and a line feed, and
  // holds an flock on it for the lock's life (the descriptor is closed on
  // exec, so no program started meanwhile keeps the lock past our end); a
  // file nobody holds the flock on is deleted and the creation tried once
  // more. The folder must exist. Io with the system's text when the file
  // cannot be created.
  static Result<std::variant<InstanceLock, Busy>> take(const std::filesystem::path& path, unsigned mode = 0644);
  static std::filesystem::path lock_path(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Deletes the file when held (unless it has been replaced by another
  // owner's file meanwhile) and gives up the flock; then nothing is held.
  void release();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }

 private:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd), held_(true) {}

  std::filesystem::path path_;
  int fd_ = -1;  // open and flock'ed while held
  bool held_ = false;
};

// The router's refusal of a result's body, kept beside the failure that
// stands for the result.
struct BodyRefusal {
  std::optional<std::uint16_t> status;  // none: no request could carry it
  std::string code;                     // the router's error code ("" when it named none)
  std::string message;                  // the router's message, or the client's refusal
  std::int64_t at_ms = 0;               // when it was refused (ms since the epoch)
  bool operator==(const BodyRefusal&) const = default;
};

// The task a host has taken from the router, as "running_task.json" keeps
// it: written whole when the poll returns the task, written again with its
// finished result before that is sent (and again when a failure replaces
// a result the router refused), and removed once the router has answered
// the result finally. What is needed to report the task from outside the
// host: the ids the host's client used, the fencing token of the claim and
// the report itself.
struct RunningTask {
  std::string task_id;
  std::string tool;
  std::string executor_id;
  std::string project_id;
  std::int64_t fencing_token = 0;
  // The finished result, kept until the router has taken it in. None while
  // the task runs: a record without one names a task cut off before its end.
  std::optional<WireResult> result = std::nullopt;
  // Set for a task refused rather than run (wire_executor::Report).
  std::optional<std::string> refusal = std::nullopt;
  // When the result was kept, in milliseconds since the epoch (0 without one).
  std::int64_t kept_at_ms = 0;
  // Set when `result` is the failure that stands for a result the router
  // refused as a body.
  std::optional<BodyRefusal> refused = std::nullopt;

  // Keys in declared order, two-space indentation; the last four only with
  // a result.
  std::string to_json() const;
  // The first five keys required, the rest optional (a record of a version
  // that kept no result reads as a task cut off); Serialize errors.
  static Result<RunningTask> parse(std::string_view text);
  // The report the record stands for: its kept result, or for a task cut
  // off the failure kCutTaskCode, kCutTaskMessage.
  Report report() const;
  bool operator==(const RunningTask&) const = default;
};

// The folder's record as it is, changing nothing: none when there is none.
// Read without following a link, only as a regular file of at most
// kRecordLimit bytes (Io otherwise); Serialize when it does not parse.
Result<std::optional<RunningTask>> read_running_task(const std::filesystem::path& dir);

// The folder's record as the executor of `owner` (the folder's identity)
// reports it. A record that reads whole and names `owner` is returned as it
// is. Any other is set aside (described in `set_aside`): one that cannot be
// read (not a regular file, a link, too large, unreadable), does not parse,
// or names another executor or project. For a damaged record of `owner`
// whose task id still reads (a record cut short keeps its first keys), a
// record is returned in its place, and written, that reports that task
// failed (kDamagedCode, kDamagedMessage) under the fencing token when that
// reads too (0 otherwise). None when nothing is left to report. Errors:
// only when the file in the way cannot be moved.
Result<std::optional<RunningTask>> take_running_task(const std::filesystem::path& dir, const ExecutorIdentity& owner,
                                                     std::vector<SetAside>& set_aside);

// Reports the folder's recorded task (take_running_task, for the client's
// ids) through `client` under the claim's fencing token: its kept result,
// or a task cut off by the end of the process that ran it as failed
// (kCutTaskCode, kCutTaskMessage). The router's answer is dealt with as
// the host deals with it (see the top of this file): the record goes once
// the router has answered finally (the closing lines follow a result it
// took, and a kept result it answered as settled: the process that kept it
// has most likely sent it before, and the answer was lost); a body it
// refuses is replaced by its failure, which is sent in its place; while the
// router has not heard it the record stays and the error is returned. None
// when no task is recorded or the recorded one was refused rather than
// run; otherwise the outcome, to be counted as a claimed task (a failure
// for a refused result). Files set aside are added to `set_aside` when
// given.
Result<std::optional<ExecutionOutcome>> settle_cut_task(WireClient& client, const std::filesystem::path& dir,
                                                       std::vector<SetAside>* set_aside = nullptr);

// The same from outside any host, at the program's end, while the host that
// runs the task cannot be reached: the folder's stored identity decides
// whose task the record is (Other when it cannot be read: the record is
// left for the next start), and a client of its ids against `router` sends
// the report, its requests together taking no longer than `budget`.
Result<std::optional<ExecutionOutcome>> settle_cut_task(std::string_view router, const std::filesystem::path& dir,
                                                       std::chrono::milliseconds budget,
                                                       std::vector<SetAside>* set_aside = nullptr);

// Why a kept result waits.
enum class Hold : std::uint8_t {
  Unreachable,  // no connection, or one closed without an answer
  TimedOut,     // no answer within the client's time-out
  Unavailable,  // the router failed to take it in (5xx, 408, a reply without a status line)
  Busy,         // the router asked for fewer requests (429)
  Credentials,  // the router refused the executor's credentials for now (401, 403)
  NoHost,       // no executor runs to send it (read from the folder's record)
};
// The Hold for an unheard report's error (wire_executor::Fate::Unheard).
Hold hold_of(const Error& e);

// A recorded result the router has not taken in yet, as the host that keeps
// sending it last tried it.
struct WaitingResult {
  std::string task_id;
  std::string tool;
  // When the result was kept (ms since the epoch); for a task cut off, when
  // this host first tried to report it.
  std::int64_t since_ms = 0;
  std::uint32_t attempts = 0;  // tries of this host the router did not take
  std::string last_error;      // the last try's error, as displayed
  // The first cycle from then on sends it again; none when unknown (no host).
  std::optional<std::int64_t> next_try_ms = std::nullopt;
  Hold why = Hold::Unreachable;
  std::optional<std::uint16_t> status = std::nullopt;  // the last try's HTTP status, when it had one
  // Set when the result waiting is the failure that stands for a result the
  // router refused as a body.
  std::optional<BodyRefusal> refused = std::nullopt;
  std::string project_id;  // the project the task belongs to, as its record names it

  bool operator==(const WaitingResult&) const = default;
};

// The result kept in the folder's record while no host runs, for a notice:
// a record that reads whole, names the folder's stored identity and holds a
// result, as a WaitingResult of Hold::NoHost with no tries, no error and no
// next try. Changes nothing; none for anything else.
std::optional<WaitingResult> waiting_in_folder(const std::filesystem::path& dir);

// A result of this run the router refused as a body, and how that ended.
struct RefusedResult {
  enum class Settled : std::uint8_t {
    ReportedFailed,  // the failure standing for it was taken (or the task was settled meanwhile)
    Waiting,         // the failure waits to be sent
    SetAside,        // the failure was refused too, or nothing could be sent: the record was set aside
  };
  std::string task_id;
  std::string tool;
  BodyRefusal refusal;
  Settled settled = Settled::Waiting;
  bool operator==(const RefusedResult&) const = default;
};

// The pause after the n-th try the router did not take (n >= 1): 2 s
// doubled for every further try, at most a minute.
std::chrono::milliseconds retry_pause(std::uint32_t attempts);

// The step of a host start that failed, and its error. A registration the
// router did not take also keeps the client's own error (`reply`), whose
// kind and status tell why (hold_of), beside the error naming the step.
enum class StartStep : std::uint8_t { Identity, Lock, Client, Register };
struct StartFailure {
  StartStep step;
  Error error;
  std::optional<Error> reply = std::nullopt;
};

enum class HostState : std::uint8_t { Stopped, Registered, Shutdown };
// "STOPPED", "REGISTERED", "SHUTDOWN".
std::string_view state_name(HostState s);

class ExecutorHost {
 public:
  // Identity first, then the lock, then a client for the router registered
  // under the identity's ids, then the executor rooted at the folder itself
  // (task workspaces are its subfolders). A failure after the lock was
  // taken gives the lock up again. Registration failures are Other
  // "register executor {} failed: {}". An identity file set aside on the
  // way is kept for take_set_aside.
  static Result<ExecutorHost> start(std::string_view router, std::string_view executor_id,
                                    std::string_view project_id, const std::filesystem::path& exec_dir);
  // The same, naming the step that failed; an identity file set aside on the
  // way is added to `set_aside` instead, when given, on failure too.
  static std::expected<ExecutorHost, StartFailure> start_at(std::string_view router, std::string_view executor_id,
                                                            std::string_view project_id,
                                                            const std::filesystem::path& exec_dir,
                                                            std::vector<SetAside>* set_aside = nullptr);

  // One cycle. A recorded task (one this host has not got its result
  // through for, or one an earlier process left in the folder: see
  // take_running_task for a record that cannot be used) is reported first,
  // and is the cycle's outcome once the router has answered its result
  // finally (see the top of this file); nothing is claimed until then (the
  // one record would be overwritten by the next task's). While the router
  // has not heard it the cycle answers none and waiting() says so; a cycle
  // before waiting()'s next try sends nothing at all. Otherwise at most one
  // task is claimed, recorded, acknowledged, run and reported (see
  // WireExecutor::admit and run); a task of another project than the
  // identity's is refused after its acknowledgement (a PERMISSION_DENIED
  // result closed by the error line "reject foreign task: project_id
  // mismatch"). Refused tasks answer none. A result the router refused as
  // a body is an outcome that failed (code kRefusedCode), never one that
  // ended well. Errors: the poll failed, or a file that cannot be used
  // could not be moved out of the way.
  Result<std::optional<ExecutionOutcome>> run_once();

  // The recorded result the router has not taken in yet, while there is one.
  const std::optional<WaitingResult>& waiting() const { return waiting_; }
  // The latest result this host saw refused as a body, and how that ended.
  const std::optional<RefusedResult>& refused() const { return refused_; }
  // The files this host has set aside since the last call (its start's
  // identity file included), oldest first; the list is emptied.
  std::vector<SetAside> take_set_aside() { return std::exchange(set_aside_, {}); }

  // Gives up the lock (its file is deleted) and becomes Shutdown; the router
  // is not told. Also run when the host is dropped; a second call only sets
  // the state again.
  void shutdown();

  ExecutorHost(ExecutorHost&&) noexcept = default;
  ExecutorHost& operator=(ExecutorHost&&) noexcept = default;
  ~ExecutorHost() = default;  // the lock's own drop deletes its file

  const ExecutorIdentity& identity() const { return identity_; }
  const std::string& router() const { return router_; }
  WireExecutor& executor() { return executor_; }
  HostState state() const { return state_; }
  bool lock_held() const { return lock_ && lock_->held(); }

 private:
  ExecutorHost(ExecutorIdentity identity, std::string router, WireExecutor executor, InstanceLock lock)
      : identity_(std::move(identity)),
        router_(std::move(router)),
        executor_(std::move(executor)),
        lock_(std::move(lock)),
        state_(HostState::Registered) {}

  // Sends the kept record's report, unless its next try is not due yet.
  Result<std::optional<ExecutionOutcome>> report_kept();
  // Holds `record` as the one kept, and writes it (write_record).
  void keep(RunningTask record, std::string_view what);
  // Writes the record whole; a folder in its place (one a command made) is
  // set aside first. A failure is told to the router, best effort.
  void write_record(const RunningTask& record, std::string_view what);

  ExecutorIdentity identity_;
  std::string router_;
  WireExecutor executor_;
  std::optional<InstanceLock> lock_;
  HostState state_;
  // The record of the task taken from the router, as written (or meant to
  // be: it is also kept here when the disk refused it) until the router has
  // taken its report in; read from the folder once, at the first cycle.
  std::optional<RunningTask> kept_;
  bool folder_read_ = false;
  bool tried_ = false;  // the kept result was sent by an earlier process
  std::optional<WaitingResult> waiting_;
  clock::MonoTime next_try_{};
  std::optional<RefusedResult> refused_;
  std::vector<SetAside> set_aside_;
};

}  // namespace kestro::executor_host

namespace kestro {
using executor_host::ExecutorHost;
using executor_host::ExecutorIdentity;
using executor_host::HostState;
using executor_host::InstanceLock;
}  // namespace kestro
