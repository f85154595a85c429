/*
 * Checks WorkRecord::aggregate, which summarises the memory store across projects. It counts plan
 * steps, failures, decisions awaiting an answer and recent work, and takes "today" from the UTC
 * midnight of a manual clock. One store is filled with mixed and malformed entries, and the totals
 * are compared both as a struct and as JSON text.
 */
#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/memory.hpp"
#include "kestro/worklog.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMidnight = 19'700 * kDay;  // a UTC midnight in 2023

TEST(WorkRecord, CountsAcrossProjects) {
  test::TempDir dir;
  // The time zone of the machine plays no part: midnight is UTC.
  test::EnvGuard tz("TZ", "Asia/Shanghai");
  // Ten hours after kMidnight, so stamps from kMidnight on fall within today.
  clock::ManualClock manual(kMidnight + 10 * 3600 * 1000);
  clock::ScopedSource pinned(manual.source());
  auto mm = MemoryManager::open(dir / "meta.db", dir / "project.db").value();
  // An empty store yields a WorkRecord equal to the default one.
  EXPECT_EQ(WorkRecord::aggregate(mm).value(), WorkRecord{});

  ASSERT_TRUE(mm.upsert_project_memory(
      "a", "project_record",
      R"({"plan":[{"status":"done"},{"status":"failed"},{"status":"pending"},{"status":"skipped"},)"
      R"({"status":"Done"},{},{"status":1},"step"]})",
      std::nullopt));
  ASSERT_TRUE(mm.upsert_project_memory("a", "exec_log", "[]", std::nullopt));
  ASSERT_TRUE(mm.upsert_project_memory("b", "project_record", "not json", std::nullopt));
  ASSERT_TRUE(mm.upsert_project_memory("c", "exec_log", "[]", std::nullopt));
  ASSERT_TRUE(mm.upsert_project_memory("d", "project_record", R"({"plan":[]})", std::nullopt));

  for (const char* status : {"open", "", "Resolved", "resolved"}) ASSERT_TRUE(mm.add_error("c", "sig", "", "", status));
  // Only projects with a project record or an exec log count, so this row and "other" add nothing.
  ASSERT_TRUE(mm.add_error("other", "sig", "", "", "open"));  // no record or log: not counted
  for (const char* chosen : {"   ", "", "done"}) ASSERT_TRUE(mm.add_decision("b", "q", "[]", chosen, "", ""));

  auto event = [&](std::string project, FileOp op, std::int64_t at) {
    ASSERT_TRUE(mm.record_file_event(FileEvent::make(std::move(project), "", op, "f", std::nullopt, std::nullopt, 0, at)));
  };
  event("c", FileOp::Create, kMidnight - 1);
  event("c", FileOp::Create, kMidnight);
  event("c", FileOp::Modify, kMidnight + 5);
  event("a", FileOp::Delete, kMidnight + 5);
  event("a", FileOp::Rename, kMidnight + 5);
  event("a", FileOp::Modify, kMidnight + 2 * kDay);  // stamped in the future: still counted

  // Matching is exact. Only lower-case "resolved" is fixed, so open, empty and "Resolved" give
  // three open failures. A chosen value that is empty or only spaces awaits confirmation, which
  // gives 2. project_count is 4, for a, b, c and d.
  const WorkRecord w = WorkRecord::aggregate(mm).value();
  EXPECT_EQ(w, (WorkRecord{.today_completed = 3,
                           .total_planned = 8,
                           .completed = 2,
                           .remaining = 5,
                           .failures_open = 3,
                           .failures_fixed = 1,
                           .awaiting_confirmation = 2,
                           .project_count = 4}));
  EXPECT_EQ(w.to_json(),
            R"({"today_completed":3,"total_planned":8,"completed":2,"remaining":5,"failures_open":3,)"
            R"("failures_fixed":1,"awaiting_confirmation":2,"project_count":4})");

  // The next day starts at the next UTC midnight.
  manual.set_wall_millis(kMidnight + kDay);
  // One day later the old events drop out, but the future-stamped one still counts, so the window
  // has no upper bound.
  EXPECT_EQ(WorkRecord::aggregate(mm).value().today_completed, 1);
}

}  // namespace
}  // namespace kestro
