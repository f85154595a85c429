/*
 * Tests the task state machine, the Task JSON form and RuntimeManager. RuntimeManager keeps tasks
 * in a pluggable store, applies transitions through legal_next and enforces a limit on running
 * tasks. The table test checks all 15 by 13 status and transition pairs against an explicit map.
 * The manager tests pin a ManualClock so start times are predictable, and they run over
 * InMemoryStore and over MemoryStateStore backed by MemoryManager checkpoints.
 */
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/memory.hpp"
#include "kestro/runtime.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using S = TaskStatus;
using T = Transition;

TEST(TaskStateMachine, EveryPairFollowsTheTable) {
  // Every allowed pair is listed here, and any pair not listed must be refused. Completed,
  // Succeeded, Failed and Cancelled have no entries, and WaitingApproval has only Cancel.
  const std::map<std::pair<S, T>, S> legal = {
      {{S::Created, T::Plan}, S::Planning},           {{S::Created, T::Cancel}, S::Cancelled},
      {{S::Planning, T::Ready}, S::Ready},            {{S::Planning, T::Cancel}, S::Cancelled},
      {{S::Ready, T::Start}, S::Running},             {{S::Ready, T::Cancel}, S::Cancelled},
      {{S::Running, T::Verify}, S::Verifying},        {{S::Running, T::Fail}, S::Repairing},
      {{S::Running, T::FailTerminal}, S::Failed},     {{S::Running, T::Pause}, S::Paused},
      {{S::Running, T::Quarantine}, S::Quarantined},  {{S::Running, T::Cancel}, S::Cancelled},
      {{S::Verifying, T::Complete}, S::Completed},    {{S::Verifying, T::Succeed}, S::Succeeded},
      {{S::Verifying, T::Fail}, S::Repairing},        {{S::Verifying, T::FailTerminal}, S::Failed},
      {{S::Verifying, T::NeedAttention}, S::NeedsAttention}, {{S::Verifying, T::Cancel}, S::Cancelled},
      {{S::Repairing, T::Verify}, S::Verifying},      {{S::Repairing, T::FailTerminal}, S::Failed},
      {{S::Repairing, T::Cancel}, S::Cancelled},      {{S::Paused, T::Resume}, S::Resuming},
      {{S::Paused, T::Cancel}, S::Cancelled},         {{S::Resuming, T::Start}, S::Running},
      {{S::Resuming, T::Cancel}, S::Cancelled},       {{S::WaitingApproval, T::Cancel}, S::Cancelled},
      {{S::Quarantined, T::Start}, S::Running},       {{S::Quarantined, T::Cancel}, S::Cancelled},
      {{S::NeedsAttention, T::FailTerminal}, S::Failed}, {{S::NeedsAttention, T::Cancel}, S::Cancelled},
  };
  int refused = 0;
  // The bounds 15 and 13 match the number of enumerators cast below. A new status or transition
  // would go untested unless these bounds change.
  for (int s = 0; s < 15; ++s) {
    for (int t = 0; t < 13; ++t) {
      const auto from = static_cast<S>(s);
      const auto by = static_cast<T>(t);
      auto next = runtime::legal_next(from, by);
      if (auto it = legal.find({from, by}); it != legal.end()) {
        ASSERT_TRUE(next) << runtime::variant_name(from) << " " << runtime::transition_name(by);
        EXPECT_EQ(*next, it->second);
      } else {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().kind(), ErrorKind::InvalidState);
        // The message uses transition_name and the upper-case display_name, not variant_name.
        EXPECT_EQ(next.error().message(), fmt::format("cannot apply {} from {}", runtime::transition_name(by),
                                                      runtime::display_name(from)));
        ++refused;
      }
    }
  }
  // Each pair is visited once, so the refused count must equal all pairs minus the legal ones.
  EXPECT_EQ(refused, 15 * 13 - static_cast<int>(legal.size()));
  EXPECT_EQ(runtime::legal_next(S::Completed, T::Pause).error().display(),
            "invalid state: cannot apply Pause from COMPLETED");
  EXPECT_EQ(runtime::legal_next(S::Cancelled, T::Cancel).error().message(), "cannot apply Cancel from CANCELLED");
  EXPECT_EQ(runtime::legal_next(S::Created, T::Start).error().message(), "cannot apply Start from CREATED");
  EXPECT_EQ(runtime::legal_next(S::WaitingApproval, T::Start).error().message(),
            "cannot apply Start from WAITING_APPROVAL");
}

TEST(TaskRecord, JsonForm) {
  Task t = Task::make("p1", "p1");
  // Defaults show a fixed key order, null arguments and result, a 30000 ms timeout and the status
  // variant name.
  EXPECT_EQ(t.to_json(),
            R"({"task_id":"p1","customer_id":"demo-customer","project_id":"p1","session_id":"session-p1",)"
            R"("workspace_id":"p1","language":"","tool_name":"","arguments":null,"permission_scope":"WriteWorkspace",)"
            R"("timeout_ms":30000,"result":null,"status":"Created","completed_steps":[]})");
  t.arguments = json::parse(R"({"z":1,"a":"中"})").value();
  t.result = json::Value(true);
  t.status = S::NeedsAttention;
  t.completed_steps = {"需求理解"};
  t.started_at_millis = 5;
  // The round trip holds with every field set. Object keys in arguments come out sorted, a before
  // z.
  EXPECT_EQ(Task::from_json(t.to_json()).value(), t);
  EXPECT_NE(t.to_json().find(R"("arguments":{"a":"中","z":1})"), std::string::npos);

  // Keys in any order; result and started_at_millis may be missing.
  auto v = json::parse(Task::make("a", "b").to_json()).value();
  v.erase("result");
  v.erase("started_at_millis");
  v["extra"] = 1;
  // Unknown keys are ignored, and a missing result or started_at_millis still reads back as the
  // default task.
  EXPECT_EQ(Task::from_value(v).value(), Task::make("a", "b"));

  struct Case {
    std::string key;
    json::Value value;
    std::string message;
  };
  // An unknown status, a negative u64 and a null string each fail as Serialize errors with the
  // exact messages below.
  for (const Case& c : std::vector<Case>{
           {"status", "running", "unknown variant `running`, expected one of `Created`, `Planning`, `Ready`, "
                                 "`Running`, `Verifying`, `Completed`, `Succeeded`, `Failed`, `Cancelled`, "
                                 "`Repairing`, `Paused`, `Resuming`, `WaitingApproval`, `Quarantined`, "
                                 "`NeedsAttention`"},
           {"timeout_ms", -1, "invalid value: integer `-1`, expected u64"},
           {"task_id", nullptr, "invalid type: null, expected a string"},
       }) {
    auto bad = v;
    bad[c.key] = c.value;
    auto r = Task::from_value(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto missing = v;
  missing.erase("arguments");
  // arguments is required even though its value may be null.
  EXPECT_EQ(Task::from_value(missing).error().message(), "missing field `arguments`");
  EXPECT_EQ(Task::from_json("[").error().kind(), ErrorKind::Serialize);
}

TEST(RuntimeManager, RunningLimitAndCount) {
  clock::ManualClock manual(1'700'000'000'000);
  clock::ScopedSource pinned(manual.source());
  RuntimeManager<InMemoryStore> rt(InMemoryStore{}, 3);
  for (std::string id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(rt.enqueue(Task::make(id, "p")));
    ASSERT_TRUE(rt.apply(id, T::Plan));
    ASSERT_TRUE(rt.apply(id, T::Ready));
  }
  for (std::string id : {"a", "b", "c"}) EXPECT_EQ(rt.apply(id, T::Start).value(), S::Running);
  EXPECT_EQ(rt.running(), 3u);
  // The refused Start leaves d Ready with no start time, so a refusal changes nothing in the
  // store.
  auto refused = rt.apply("d", T::Start);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ResourceExhausted);
  EXPECT_EQ(refused.error().message(), "并发任务数已达上限 3/3");
  EXPECT_EQ(rt.status("d").value(), S::Ready);
  EXPECT_EQ(rt.store().load("d").value()->started_at_millis, std::nullopt);
  // A running task is refused by the table before the limit is looked at.
  EXPECT_EQ(rt.apply("a", T::Start).error().kind(), ErrorKind::InvalidState);

  // Pausing a frees a slot, so d's Start is accepted and its start time is the pinned value plus 9
  // ms.
  EXPECT_EQ(rt.apply("a", T::Pause).value(), S::Paused);
  manual.advance(std::chrono::milliseconds(9));
  EXPECT_EQ(rt.apply("d", T::Start).value(), S::Running);
  EXPECT_EQ(rt.store().load("d").value()->started_at_millis, 1'700'000'000'009);
  // Pause then Cancel lowers twice; never below zero.
  EXPECT_EQ(rt.cancel("a").value(), S::Cancelled);
  // The count goes 3 to 2 on cancelling a, 2 to 1 on cancelling the never-started e, and 1 to 0 on
  // cancelling the quarantined b. An accepted Cancel lowers it whatever the prior status.
  EXPECT_EQ(rt.running(), 2u);
  ASSERT_TRUE(rt.enqueue(Task::make("e", "p")));
  EXPECT_EQ(rt.cancel("e").value(), S::Cancelled);
  EXPECT_EQ(rt.running(), 1u);
  EXPECT_EQ(rt.apply("b", T::Quarantine).value(), S::Quarantined);
  EXPECT_EQ(rt.cancel("b").value(), S::Cancelled);
  EXPECT_EQ(rt.running(), 0u);

  // A restarted task comes back clean; an accepted Start overwrites the time.
  Task failed = Task::make("f", "p");
  failed.status = S::Failed;
  failed.completed_steps = {"x"};
  failed.started_at_millis = 1;
  // enqueue resets status to Created, clears the steps and drops the start time.
  ASSERT_TRUE(rt.enqueue(failed));
  Task stored = rt.store().load("f").value().value();
  EXPECT_EQ(stored.status, S::Created);
  EXPECT_TRUE(stored.completed_steps.empty());
  EXPECT_EQ(stored.started_at_millis, std::nullopt);

  auto missing = rt.status("none");
  // An unknown id is NotFound, displayed with the id after "not found: ".
  EXPECT_EQ(missing.error().display(), "not found: none");
  EXPECT_EQ(rt.apply("none", T::Plan).error().kind(), ErrorKind::NotFound);
}

TEST(RuntimeManager, MemoryStoreKeepsTasksAsCheckpoints) {
  test::TempDir dir;
  auto mm = MemoryManager::open(dir / "meta.db", dir / "project.db").value();
  // MemoryStateStore saves each task as JSON in a checkpoint listed under the task's project id.
  RuntimeManager<MemoryStateStore> rt(MemoryStateStore(mm), 3);
  ASSERT_TRUE(rt.enqueue(Task::make("t1", "proj")));
  ASSERT_TRUE(rt.apply("t1", T::Plan));
  EXPECT_EQ(mm.list_checkpoints("proj").value(), std::vector<std::string>{"t1"});
  EXPECT_EQ(Task::from_json(mm.load_checkpoint("t1").value().value()).value().status, S::Planning);

  // A checkpoint written directly with a partial record fails to read as a Task with a Serialize
  // error.
  ASSERT_TRUE(mm.save_checkpoint("t2", "proj", R"({"task_id":"t2"})"));
  auto broken = rt.status("t2");
  EXPECT_EQ(broken.error().kind(), ErrorKind::Serialize);
  EXPECT_EQ(broken.error().message(), "missing field `customer_id`");
}

}  // namespace
}  // namespace kestro
