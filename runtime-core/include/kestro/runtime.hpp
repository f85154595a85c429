// The task record, its life cycle, and the runtime manager that applies
// transitions to stored tasks under a running-task limit.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

class MemoryManager;

enum class TaskStatus : std::uint8_t {
  Created = 0,
  Planning = 1,
  Ready = 2,
  Running = 3,
  Verifying = 4,
  Completed = 5,
  Succeeded = 6,
  Failed = 7,
  Cancelled = 8,
  Repairing = 9,
  Paused = 10,
  Resuming = 11,
  WaitingApproval = 12,
  Quarantined = 13,
  NeedsAttention = 14,
};

enum class Transition : std::uint8_t {
  Plan = 0,
  Ready = 1,
  Start = 2,
  Verify = 3,
  Complete = 4,
  Succeed = 5,
  Fail = 6,
  FailTerminal = 7,
  Pause = 8,
  Resume = 9,
  Quarantine = 10,
  NeedAttention = 11,
  Cancel = 12,
};

namespace runtime {

inline constexpr std::array<std::string_view, 15> kStatusVariants = {
    "Created", "Planning", "Ready",     "Running", "Verifying",       "Completed",   "Succeeded",     "Failed",
    "Cancelled", "Repairing", "Paused", "Resuming", "WaitingApproval", "Quarantined", "NeedsAttention"};
inline constexpr std::array<std::string_view, 15> kStatusDisplay = {
    "CREATED",   "PLANNING",  "READY",  "RUNNING",  "VERIFYING",        "COMPLETED",   "SUCCEEDED",      "FAILED",
    "CANCELLED", "REPAIRING", "PAUSED", "RESUMING", "WAITING_APPROVAL", "QUARANTINED", "NEEDS_ATTENTION"};
inline constexpr std::array<std::string_view, 13> kTransitionNames = {
    "Plan", "Ready", "Start", "Verify", "Complete", "Succeed", "Fail", "FailTerminal", "Pause", "Resume",
    "Quarantine", "NeedAttention", "Cancel"};

// Shown where a state has to be named but none can be read.
inline constexpr std::string_view kUnknownStatus = "UNKNOWN";

constexpr std::string_view variant_name(TaskStatus s) { return kStatusVariants[static_cast<std::size_t>(s)]; }
constexpr std::string_view display_name(TaskStatus s) { return kStatusDisplay[static_cast<std::size_t>(s)]; }
constexpr std::string_view transition_name(Transition t) { return kTransitionNames[static_cast<std::size_t>(t)]; }

// Completed, Succeeded, Failed, Cancelled: nothing leaves them.
constexpr bool is_terminal(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Succeeded || s == TaskStatus::Failed ||
         s == TaskStatus::Cancelled;
}

// The one rule table of the life cycle: the next state, or InvalidState
// "cannot apply {transition} from {DISPLAY}".
Result<TaskStatus> legal_next(TaskStatus current, Transition t);

}  // namespace runtime

struct Task {
  std::string task_id;
  std::string customer_id;
  std::string project_id;
  std::string session_id;
  std::string workspace_id;
  std::string language;
  std::string tool_name;
  json::Value arguments;
  std::string permission_scope;
  std::uint64_t timeout_ms = 0;
  std::optional<json::Value> result;
  TaskStatus status = TaskStatus::Created;
  std::vector<std::string> completed_steps;
  std::optional<std::int64_t> started_at_millis;

  // customer "demo-customer", session "session-<task id>", workspace = project,
  // scope "WriteWorkspace", 30000 ms, Created, arguments null.
  static Task make(std::string task_id, std::string project_id);

  // Compact JSON, keys in field order; "result" always written (null when
  // absent), "started_at_millis" only when present.
  std::string to_json() const;
  // Keys in any order, unknown keys ignored; every key but result and
  // started_at_millis required. Failures are Serialize with the reader text.
  static Result<Task> from_json(std::string_view text);
  static Result<Task> from_value(const json::Value& v);

  bool operator==(const Task&) const = default;
};

// A task store: load gives absent when no task has the id.
template <class S>
concept StateStore = requires(S& s, std::string_view id, const Task& t) {
  { s.load(id) } -> std::same_as<Result<std::optional<Task>>>;
  { s.save(t) } -> std::same_as<Status>;
};

// Tasks in a map; loses everything when dropped.
class InMemoryStore {
 public:
  Result<std::optional<Task>> load(std::string_view task_id);
  Status save(const Task& task);

 private:
  std::map<std::string, Task, std::less<>> tasks_;
};

// Tasks as compact JSON in the memory store's checkpoint table, keyed by
// task id, with the task's project in the row.
class MemoryStateStore {
 public:
  explicit MemoryStateStore(MemoryManager& memory) : memory_(&memory) {}
  Result<std::optional<Task>> load(std::string_view task_id);
  Status save(const Task& task);
  MemoryManager& memory() const { return *memory_; }

 private:
  MemoryManager* memory_;
};

static_assert(StateStore<InMemoryStore>);
static_assert(StateStore<MemoryStateStore>);

// Applies transitions to stored tasks. The running count lives in memory
// only: it starts at 0 on every construction, rises with each accepted
// Start and falls (never below 0) with every Pause, Quarantine and entry
// into a terminal state. Not thread-safe; one caller at a time.
template <StateStore S>
class RuntimeManager {
 public:
  RuntimeManager(S store, std::uint32_t max_running) : store_(std::move(store)), max_running_(max_running) {}

  Result<TaskStatus> apply(std::string_view task_id, Transition t) {
    Task task = TRY(load_existing(task_id));
    const TaskStatus next = TRY(runtime::legal_next(task.status, t));
    switch (t) {
      case Transition::Start:
        if (running_ >= max_running_)
          return fail(Error::resource_exhausted(fmt::format("并发任务数已达上限 {}/{}", running_, max_running_)));
        running_ += 1;
        task.started_at_millis = now_millis();
        break;
      case Transition::Pause:
      case Transition::Quarantine:
        lower();
        break;
      default:
        break;
    }
    task.status = next;
    if (runtime::is_terminal(next)) lower();
    TRY(store_.save(task));
    return next;
  }

  // NotFound with the task id when nothing is stored.
  Result<TaskStatus> status(std::string_view task_id) {
    const Task task = TRY(load_existing(task_id));
    return task.status;
  }

  // Stores the task as Created with no steps and no start time.
  Status enqueue(Task task) {
    task.status = TaskStatus::Created;
    task.completed_steps.clear();
    task.started_at_millis.reset();
    return store_.save(task);
  }

  Result<TaskStatus> cancel(std::string_view task_id) { return apply(task_id, Transition::Cancel); }

  std::uint32_t running() const { return running_; }
  std::uint32_t max_running() const { return max_running_; }
  S& store() { return store_; }

 private:
  Result<Task> load_existing(std::string_view task_id) {
    auto loaded = TRY(store_.load(task_id));
    if (!loaded) return fail(Error::not_found(std::string(task_id)));
    return std::move(*loaded);
  }
  void lower() {
    if (running_ > 0) running_ -= 1;
  }

  S store_;
  std::uint32_t running_ = 0;
  std::uint32_t max_running_;
};

}  // namespace kestro
