// One running executor bound to one executor folder: its identity, kept in
// "executor.json", the folder's instance lock "executor.lock", and the wire
// executor that claims and runs the router's tasks inside the folder.
//
// The lock keeps a second executor off the folder, in this process or any
// other. Its file holds the owner's process id; a file whose owner has gone
// is stale and replaced. The owner also holds an flock(2) on the file for as
// long as the lock lives, and a stale file is removed only under that flock
// and only while its path still names the same file, so two processes that
// find the same stale lock cannot both end up holding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestro/error.hpp"
#include "kestro/wire_executor.hpp"

namespace kestro::executor_host {

inline constexpr std::string_view kIdentityFile = "executor.json";
inline constexpr std::string_view kLockFile = "executor.lock";

// Whether process `pid` exists: kill(pid, 0) succeeds or is refused with
// EPERM. 0 and ids that cannot be a process (above INT_MAX) are not alive.
bool pid_alive(std::uint32_t pid);

// A lock file's text as a process id: white space trimmed, an optional "+",
// then decimal digits only, at most 4294967295. None for anything else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

struct ExecutorIdentity {
  std::string executor_id;
  std::string project_id;

  // The identity stored in the folder's "executor.json" when the file is
  // there (the given ids are then ignored); otherwise the folder is created
  // and the given ids are written and returned. A stored file that cannot
  // be read or parsed is an error and is left untouched.
  static Result<ExecutorIdentity> load_or_create(const std::filesystem::path& dir, std::string_view executor_id,
                                                 std::string_view project_id);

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
  using Liveness = std::function<bool(std::uint32_t)>;

  // Takes the folder's lock file, creating the folder when needed. A file
  // left by a process that `alive` says has ended (or holding no readable
  // pid) is deleted and the lock taken on a second attempt. Errors: Other
  // "another executor instance is running (pid {}); refusing double-launch"
  // for a live owner, our own process included; Other "failed to acquire
  // single-instance lock" when the file is back for the second attempt; Io
  // with the system's text when the file cannot be created.
  static Result<InstanceLock> acquire_with(const std::filesystem::path& dir, const Liveness& alive);
  // acquire_with(dir, pid_alive).
  static Result<InstanceLock> acquire(const std::filesystem::path& dir);

  // What kept a lock file from being taken, short of a system failure.
  struct Busy {
    // The running owner's pid; none when a file without a running owner was
    // in the way again on the second attempt (it has been deleted again).
    std::optional<std::uint32_t> owner;
  };
  // The protocol behind every pid lock file of the program: creates `path`
  // exclusively with `mode`, writes the process id and a line feed, and
  // holds an flock on it; a file whose owner `alive` says has ended (or
  // holding no readable pid) is deleted and the creation tried once more.
  // The folder must exist. Io with the system's text when the file cannot
  // be created.
  static Result<std::variant<InstanceLock, Busy>> take(const std::filesystem::path& path, const Liveness& alive,
                                                       unsigned mode = 0644);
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

enum class HostState : std::uint8_t { Stopped, Registered, Shutdown };
// "STOPPED", "REGISTERED", "SHUTDOWN".
std::string_view state_name(HostState s);

class ExecutorHost {
 public:
  // Identity first, then the lock, then a client for the router registered
  // under the identity's ids, then the executor rooted at the folder itself
  // (task workspaces are its subfolders). A failure after the lock was
  // taken gives the lock up again. Registration failures are Other
  // "register executor {} failed: {}".
  static Result<ExecutorHost> start(std::string_view router, std::string_view executor_id,
                                    std::string_view project_id, const std::filesystem::path& exec_dir);

  // Claims at most one task and runs and reports it. A task of another
  // project than the identity's is refused after its acknowledgement (a
  // PERMISSION_DENIED result and an error log line, their failures
  // ignored) and answers none.
  Result<std::optional<ExecutionOutcome>> run_once();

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

  ExecutorIdentity identity_;
  std::string router_;
  WireExecutor executor_;
  std::optional<InstanceLock> lock_;
  HostState state_;
};

}  // namespace kestro::executor_host

namespace kestro {
using executor_host::ExecutorHost;
using executor_host::ExecutorIdentity;
using executor_host::HostState;
using executor_host::InstanceLock;
}  // namespace kestro
