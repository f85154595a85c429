/*
 * Tests ResourceManager, which admits tasks up to a slot limit, queues waiting tasks by priority,
 * refuses work when measured free memory or disk is under a threshold, caps timeouts and counts
 * subprocesses. Each manager reads a fixed SystemSnapshot from a lambda, so no real machine is
 * measured. Tests drive the queue with acquire_task and release_task, then read counts back
 * through usage. The last test checks the JSON reading of limits, enum names and usage records.
 */
#include <gtest/gtest.h>

#include "kestro/resource.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
using Kind = TaskAdmission::Kind;

// Only the memory and disk figures vary between tests; the other snapshot fields stay fixed.
SystemSnapshot machine(std::uint64_t total_mem, std::uint64_t avail_mem, std::uint64_t total_disk,
                       std::uint64_t free_disk) {
  return SystemSnapshot{"linux", "x86_64", 4, 1.0, total_mem, avail_mem, total_disk, free_disk};
}

// The lambda captures the snapshot by value and ignores the path it is given. The default snapshot
// has ample memory and disk, so only the slot limit decides admission.
ResourceManager manager(ResourceLimits limits, SystemSnapshot snap = machine(16000, 8000, 100000, 50000)) {
  return ResourceManager(limits, [snap](std::string_view) { return snap; });
}

TEST(Resource, TaskSlotsAndQueue) {
  auto rm = manager(ResourceLimits{.max_tasks = 2});
  EXPECT_EQ(rm.acquire_task("t1", TaskPriority::Normal, true, "/"), TaskAdmission::started());
  EXPECT_EQ(rm.acquire_task("t2", TaskPriority::Normal, true, "/"), TaskAdmission::started());
  // With both slots taken, a task that may wait is queued at a 1-based position. One that may not
  // wait is rejected with the count message and takes no position, which is why t5 is queued at 2
  // and not 3.
  EXPECT_EQ(rm.acquire_task("t3", TaskPriority::Normal, true, "/"), TaskAdmission::queued(1));
  EXPECT_EQ(rm.acquire_task("t4", TaskPriority::Normal, false, "/"), TaskAdmission::rejected("并发任务数已达上限 2/2"));
  EXPECT_EQ(rm.acquire_task("t5", TaskPriority::Normal, true, "/"), TaskAdmission::queued(2));
  EXPECT_EQ(rm.acquire_task("t6", TaskPriority::Normal, true, "/"), TaskAdmission::queued(3));
  // One slot freed starts exactly one waiting task.
  EXPECT_EQ(rm.release_task(), std::vector<std::string>{"t3"});
  // After t3 moves from the queue to a slot, two tasks run again and t5 and t6 still wait.
  const ResourceUsage u = rm.usage("/");
  EXPECT_EQ(u.running_tasks, 2u);
  EXPECT_EQ(u.queued_tasks, 2u);
  EXPECT_EQ(u.max_tasks, 2u);
  EXPECT_EQ(u.system.total_mem_mb, 16000u);
}

TEST(Resource, PriorityThenArrival) {
  auto rm = manager(ResourceLimits{.max_tasks = 1});
  // The single slot is held by "running", so every later task queues.
  ASSERT_EQ(rm.acquire_task("running", TaskPriority::Low, true, "/").kind, Kind::Started);
  rm.acquire_task("a", TaskPriority::Low, true, "/");
  rm.acquire_task("b", TaskPriority::High, true, "/");
  rm.acquire_task("c", TaskPriority::High, true, "/");
  rm.acquire_task("d", TaskPriority::Critical, true, "/");
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    const auto started = rm.release_task();
    ASSERT_EQ(started.size(), 1u);
    order.push_back(started[0]);
  }
  // Critical starts before High and High before Low. Equal priorities start in arrival order, so b
  // comes before c.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_EQ(rm.release_task(), std::vector<std::string>{});
  EXPECT_EQ(rm.release_task(), std::vector<std::string>{});  // already at 0
  EXPECT_EQ(rm.usage("/").running_tasks, 0u);
}

TEST(Resource, LowMemoryOrDiskRefusesEvenWithAFreeSlot) {
  // Refusal happens only when the available amount is strictly below the threshold: 512 MiB of
  // memory and 1024 MiB of disk still start the task.
  const ResourceLimits limits{.max_tasks = 4, .min_free_memory_mib = 512, .min_free_disk_mib = 1024};
  struct Case {
    SystemSnapshot snap;
    std::string reason;  // empty: started
  };
  // The second case is short of both memory and disk but reports memory, so memory is checked
  // first.
  for (const Case& c : std::vector<Case>{
           {machine(16000, 100, 100000, 50000), "resource exhausted: 可用内存 100 MiB 低于阈值 512 MiB"},
           {machine(16000, 100, 100000, 10), "resource exhausted: 可用内存 100 MiB 低于阈值 512 MiB"},
           {machine(16000, 8000, 100000, 1023), "resource exhausted: 可用磁盘 1023 MiB 低于阈值 1024 MiB"},
           {machine(16000, 512, 100000, 1024), ""},
           {machine(0, 0, 0, 0), ""},  // nothing measured, nothing refused
       }) {
    auto rm = manager(limits, c.snap);
    const auto admission = rm.acquire_task("t", TaskPriority::High, true, "/");
    EXPECT_EQ(admission, c.reason.empty() ? TaskAdmission::started() : TaskAdmission::rejected(c.reason));
    if (!c.reason.empty()) {
      // check_resources gives the same refusal as an error of kind ResourceExhausted; the
      // "resource exhausted: " prefix belongs to the admission reason text.
      EXPECT_EQ(rm.check_resources("/").error().kind(), ErrorKind::ResourceExhausted);
    }
  }
}

TEST(Resource, TimeoutCeiling) {
  auto rm = manager(ResourceLimits{.max_timeout_secs = 600});
  // cap_timeout returns the smaller of the request and max_timeout_secs. One nanosecond over is
  // clipped to 600s, and shorter requests pass unchanged with their sub-second part.
  EXPECT_EQ(rm.cap_timeout(600s), 600s);
  EXPECT_EQ(rm.cap_timeout(600s + 1ns), 600s);
  EXPECT_EQ(rm.cap_timeout(10s + 500ms), 10s + 500ms);
  // The largest nanosecond value is clipped without overflow.
  EXPECT_EQ(rm.cap_timeout(std::chrono::nanoseconds::max()), 600s);
  // A ceiling of ~0ull seconds is larger than any nanosecond duration, so even the maximum request
  // passes through unchanged.
  auto unbounded = manager(ResourceLimits{.max_timeout_secs = ~0ull});
  EXPECT_EQ(unbounded.cap_timeout(std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
}

TEST(Resource, LimitedRuns) {
  test::TempDir dir;
  ProcessManager pm;
  const OpContext ctx = OpContext::make("p", "s", context::PermissionScope::Admin, "t");
  auto rm = manager(ResourceLimits{.max_subprocesses = 1, .max_timeout_secs = 1});

  // Holding the only subprocess slot makes run_limited refuse before spawning; the missing "ran"
  // file proves the command never ran.
  ASSERT_TRUE(rm.acquire_subprocess());
  const auto refused =
      rm.run_limited(ctx, pm, CmdSpec::make("sh", dir.path()).arg("-c").arg("touch ran"), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::resource_exhausted("子进程数已达上限 1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_EQ(rm.acquire_subprocess().error().message(), "子进程数已达上限 1");
  rm.release_subprocess();
  rm.release_subprocess();  // never below 0
  EXPECT_EQ(rm.active_subprocesses(), 0u);

  // The 30s request is capped to the 1s limit. The sleep is stopped, the error names 1s, and the
  // slot is freed after the timeout.
  const auto timed_out = rm.run_limited(ctx, pm, CmdSpec::make("sleep", dir.path()).arg("30"), 30s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "timeout: command \"sleep\" exceeded 1s");
  EXPECT_EQ(rm.active_subprocesses(), 0u);

  // A nonzero exit is still a successful result that carries exit_code 4, and the slot is freed.
  const auto ran = rm.run_limited(ctx, pm, CmdSpec::make("sh", dir.path()).arg("-c").arg("exit 4"), 5s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 4);
  EXPECT_EQ(rm.active_subprocesses(), 0u);
}

TEST(Resource, JsonReading) {
  const auto limits = ResourceLimits::from_json(json::parse(R"({"max_tasks":2,"max_subprocesses":3,
      "min_free_memory_mib":4,"min_free_disk_mib":5,"max_timeout_secs":6})").value());
  // The braced values follow field order: tasks, subprocesses, memory MiB, disk MiB and timeout
  // seconds.
  EXPECT_EQ(limits.value(), (ResourceLimits{2, 3, 4, 5, 6}));
  // An array is read by position, so an empty array fails with a length error that names all five
  // fields.
  EXPECT_EQ(ResourceLimits::from_json(json::parse("[]").value()).error().message(),
            "invalid length 0, expected struct ResourceLimits with 5 elements");
  EXPECT_EQ(resource::read_priority("High").value(), TaskPriority::High);
  EXPECT_EQ(resource::read_kind("Subprocess").value(), ResourceKind::Subprocess);
  EXPECT_EQ(resource::read_priority("Urgent").error().message(),
            "unknown variant `Urgent`, expected one of `Low`, `Normal`, `High`, `Critical`");

  const SystemSnapshot snap = machine(1, 2, 3, 4);
  json::Value usage = json::parse(R"({"running_tasks":1,"active_subprocesses":2,"queued_tasks":3,
      "max_tasks":4,"max_subprocesses":5})").value();
  // The system field is filled by parsing the snapshot's own JSON text, so the usage record embeds
  // exactly that snapshot.
  usage["system"] = json::parse(snap.to_json_text()).value();
  EXPECT_EQ(ResourceUsage::from_json(usage).value(), (ResourceUsage{snap, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace kestro
