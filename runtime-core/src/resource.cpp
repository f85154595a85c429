/*
 * ResourceManager admits tasks against a concurrency limit and checks free memory and disk before
 * each admission. Tasks that arrive while all slots are busy can wait in a heap-backed queue, and
 * release_task starts them as slots free up. A separate counter limits subprocesses, and
 * run_limited brackets every command with an acquire and a release while capping its timeout.
 * Limits are fixed at construction, and usage() reports the counters together with a fresh system
 * snapshot. The from_json readers turn JSON records back into limits, usage, priorities and
 * resource kinds.
 */
#include "kestro/resource.hpp"

#include <fmt/format.h>

namespace kestro {

Result<ResourceLimits> ResourceLimits::from_json(const json::Value& v) {
  using L = ResourceLimits;
  // All five fields are required, and each is read with json::as_u64.
  return json::read_record<L>(v, "struct ResourceLimits",
                              {json::required("max_tasks", &L::max_tasks, json::as_u64),
                               json::required("max_subprocesses", &L::max_subprocesses, json::as_u64),
                               json::required("min_free_memory_mib", &L::min_free_memory_mib, json::as_u64),
                               json::required("min_free_disk_mib", &L::min_free_disk_mib, json::as_u64),
                               json::required("max_timeout_secs", &L::max_timeout_secs, json::as_u64)});
}

Result<ResourceUsage> ResourceUsage::from_json(const json::Value& v) {
  using U = ResourceUsage;
  return json::read_record<U>(v, "struct ResourceUsage",
                              {json::required("system", &U::system, SystemSnapshot::from_json),
                               json::required("running_tasks", &U::running_tasks, json::as_u64),
                               json::required("active_subprocesses", &U::active_subprocesses, json::as_u64),
                               json::required("queued_tasks", &U::queued_tasks, json::as_u64),
                               json::required("max_tasks", &U::max_tasks, json::as_u64),
                               json::required("max_subprocesses", &U::max_subprocesses, json::as_u64)});
}

namespace resource {

Result<TaskPriority> read_priority(const json::Value& v) {
  // The value that as_variant returns for the name matched in kTaskPriorityNames is cast straight
  // to the enum, so the table has to follow the enum's order.
  return static_cast<TaskPriority>(TRY(json::as_variant(v, "enum TaskPriority", kTaskPriorityNames)));
}

Result<ResourceKind> read_kind(const json::Value& v) {
  return static_cast<ResourceKind>(TRY(json::as_variant(v, "enum ResourceKind", kResourceKindNames)));
}

}  // namespace resource

ResourceManager::ResourceManager(ResourceLimits limits, SnapshotFn snapshot)
    : limits_(limits), snapshot_(std::move(snapshot)) {
  // Substituting sys::snapshot keeps snapshot_ callable in every later check and usage() call,
  // even when the caller passes an empty function.
  if (!snapshot_) snapshot_ = [](std::string_view path) { return sys::snapshot(path); };
}

Status ResourceManager::check_resources(std::string_view path) const {
  const SystemSnapshot s = snapshot_(path);
  // A total of zero counts as no reading, so the threshold is skipped instead of rejecting
  // everything; for example, total 0 and available 0 against a minimum of 512 still passes.
  if (s.total_mem_mb != 0 && s.avail_mem_mb < limits_.min_free_memory_mib) {
    return fail(Error::resource_exhausted(
        fmt::format("可用内存 {} MiB 低于阈值 {} MiB", s.avail_mem_mb, limits_.min_free_memory_mib)));
  }
  if (s.total_disk_mb != 0 && s.free_disk_mb < limits_.min_free_disk_mib) {
    return fail(Error::resource_exhausted(
        fmt::format("可用磁盘 {} MiB 低于阈值 {} MiB", s.free_disk_mb, limits_.min_free_disk_mib)));
  }
  return ok();
}

TaskAdmission ResourceManager::acquire_task(std::string task_id, TaskPriority priority, bool queue_if_busy,
                                            std::string_view path) {
  // The memory and disk check comes before the slot check, so a full machine rejects even a task
  // that could have been queued; the rejection reason is the error's display text.
  if (auto checked = check_resources(path); !checked) return TaskAdmission::rejected(checked.error().display());
  if (running_tasks_ < limits_.max_tasks) {
    ++running_tasks_;
    return TaskAdmission::started();
  }
  if (queue_if_busy) {
    // seq_ is incremented before the push, so the first queued task gets sequence 1; the returned
    // size includes the task just added.
    queue_.push(QueuedTask{std::move(task_id), ++seq_, priority});
    return TaskAdmission::queued(queue_.size());
  }
  return TaskAdmission::rejected(fmt::format("并发任务数已达上限 {}/{}", running_tasks_, limits_.max_tasks));
}

std::vector<std::string> ResourceManager::release_task() {
  // The guard keeps an unmatched release from wrapping the unsigned counter below zero.
  if (running_tasks_ > 0) --running_tasks_;
  std::vector<std::string> started;
  // Dequeued tasks are counted as running before they are returned, so the caller must start each
  // returned id without calling acquire_task for it.
  while (running_tasks_ < limits_.max_tasks && !queue_.empty()) {
    // The heap's top is const; its id is copied before the pop.
    started.push_back(queue_.top().task_id);
    queue_.pop();
    ++running_tasks_;
  }
  return started;
}

Status ResourceManager::acquire_subprocess() {
  if (active_subprocesses_ >= limits_.max_subprocesses) {
    return fail(Error::resource_exhausted(fmt::format("子进程数已达上限 {}", limits_.max_subprocesses)));
  }
  ++active_subprocesses_;
  return ok();
}

void ResourceManager::release_subprocess() {
  if (active_subprocesses_ > 0) --active_subprocesses_;
}

std::chrono::nanoseconds ResourceManager::cap_timeout(std::chrono::nanoseconds requested) const {
  using std::chrono::nanoseconds;
  // A ceiling beyond what a duration can hold caps nothing.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
  // kMaxSecs is the largest whole number of seconds a nanoseconds duration can hold, about 9.2e9;
  // a limit at or above it would overflow the conversion below, so the request passes unchanged.
  if (limits_.max_timeout_secs >= kMaxSecs) return requested;
  const nanoseconds ceiling = std::chrono::seconds(static_cast<std::int64_t>(limits_.max_timeout_secs));
  // With max_timeout_secs 300, a 600 s request becomes 300 s, and a 10 s request stays 10 s.
  return requested > ceiling ? ceiling : requested;
}

Result<CmdOutput> ResourceManager::run_limited(const OpContext& ctx, const ProcessManager& runner,
                                               const CmdSpec& spec, std::chrono::nanoseconds requested) {
  // If the subprocess limit is reached, the command never runs and the resource error is returned.
  TRY(acquire_subprocess());
  auto result = runner.run(ctx, spec, cap_timeout(requested));
  // The slot is released whether run succeeded or failed, before its result is passed back.
  release_subprocess();
  return result;
}

ResourceUsage ResourceManager::usage(std::string_view path) const {
  return ResourceUsage{snapshot_(path), running_tasks_, active_subprocesses_, queue_.size(), limits_.max_tasks,
                       limits_.max_subprocesses};
}

}  // namespace kestro
