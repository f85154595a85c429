// Admission of tasks and child processes against fixed limits: task slots
// with a priority queue, subprocess slots, minimum free memory and disk,
// and a ceiling on command time-outs. Counters live in memory only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/process.hpp"
#include "kestro/sys.hpp"

namespace kestro {

struct ResourceLimits {
  std::uint64_t max_tasks = 3;
  std::uint64_t max_subprocesses = 4;
  std::uint64_t min_free_memory_mib = 512;
  std::uint64_t min_free_disk_mib = 1024;
  std::uint64_t max_timeout_secs = 600;

  bool operator==(const ResourceLimits&) const = default;
  // An object keyed by the member names, every member required.
  static Result<ResourceLimits> from_json(const json::Value& v);
};

// Declared from least to most urgent.
enum class TaskPriority : std::uint8_t { Low, Normal, High, Critical };
inline constexpr std::array<std::string_view, 4> kTaskPriorityNames = {"Low", "Normal", "High", "Critical"};

// What a limit is about; the manager itself neither produces nor reads it.
enum class ResourceKind : std::uint8_t { Cpu, Memory, Disk, Task, Subprocess };
inline constexpr std::array<std::string_view, 5> kResourceKindNames = {"Cpu", "Memory", "Disk", "Task",
                                                                        "Subprocess"};

namespace resource {
// Member names ("High").
Result<TaskPriority> read_priority(const json::Value& v);
Result<ResourceKind> read_kind(const json::Value& v);
}  // namespace resource

struct QueuedTask {
  std::string task_id;
  std::uint64_t seq = 0;  // order of arrival
  TaskPriority priority = TaskPriority::Normal;
};

// The outcome of ResourceManager::acquire_task.
struct TaskAdmission {
  enum class Kind : std::uint8_t { Started, Queued, Rejected };
  Kind kind = Kind::Started;
  std::size_t waiting = 0;  // Queued: tasks waiting once this one was added
  std::string reason;       // Rejected: why

  static TaskAdmission started() { return {}; }
  static TaskAdmission queued(std::size_t waiting) { return {Kind::Queued, waiting, {}}; }
  static TaskAdmission rejected(std::string reason) { return {Kind::Rejected, 0, std::move(reason)}; }
  bool operator==(const TaskAdmission&) const = default;
};

struct ResourceUsage {
  SystemSnapshot system;
  std::uint64_t running_tasks = 0;
  std::uint64_t active_subprocesses = 0;
  std::uint64_t queued_tasks = 0;
  std::uint64_t max_tasks = 0;
  std::uint64_t max_subprocesses = 0;

  bool operator==(const ResourceUsage&) const = default;
  static Result<ResourceUsage> from_json(const json::Value& v);
};

// Used by one thread at a time; a caller that acquires a slot releases it.
class ResourceManager {
 public:
  using SnapshotFn = std::function<SystemSnapshot(std::string_view path)>;

  // Counters at 0, nothing queued. `snapshot` measures memory and disk
  // (the system snapshot by default).
  explicit ResourceManager(ResourceLimits limits, SnapshotFn snapshot = {});

  const ResourceLimits& limits() const { return limits_; }

  // ResourceExhausted "可用内存 {} MiB 低于阈值 {} MiB" or "可用磁盘 {} MiB
  // 低于阈值 {} MiB" when measured free memory or disk (of `path`'s volume)
  // is below its minimum; a figure that could not be measured never refuses.
  Status check_resources(std::string_view path) const;

  // Resources first (a refusal even when a slot is free), then a slot, then
  // the queue when `queue_if_busy`, else "并发任务数已达上限 {}/{}".
  TaskAdmission acquire_task(std::string task_id, TaskPriority priority, bool queue_if_busy, std::string_view path);
  // Frees one slot and starts waiting tasks while slots are free: their ids
  // in the order they left the queue (most urgent first, then oldest).
  std::vector<std::string> release_task();

  // ResourceExhausted "子进程数已达上限 {}" when every slot is taken.
  Status acquire_subprocess();
  void release_subprocess();
  std::uint64_t active_subprocesses() const { return active_subprocesses_; }

  // The request, or exactly max_timeout_secs when the request is longer.
  std::chrono::nanoseconds cap_timeout(std::chrono::nanoseconds requested) const;

  // Takes a subprocess slot (or fails as acquire_subprocess, running
  // nothing), runs the command with the capped time-out, frees the slot
  // whatever the outcome and returns the runner's result unchanged.
  Result<CmdOutput> run_limited(const OpContext& ctx, const ProcessManager& runner, const CmdSpec& spec,
                                std::chrono::nanoseconds requested);

  ResourceUsage usage(std::string_view path) const;

 private:
  struct Later {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const {
      if (a.priority != b.priority) return a.priority < b.priority;
      return a.seq > b.seq;
    }
  };

  ResourceLimits limits_;
  SnapshotFn snapshot_;
  std::priority_queue<QueuedTask, std::vector<QueuedTask>, Later> queue_;
  std::uint64_t running_tasks_ = 0;
  std::uint64_t active_subprocesses_ = 0;
  std::uint64_t seq_ = 0;
};

}  // namespace kestro
