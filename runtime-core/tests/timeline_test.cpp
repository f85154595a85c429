/*
 * Tests file events and the timeline queries of MemoryManager. FileEvent::make builds an event,
 * and relation renders it as text. record_file_event stores an event in the project database and
 * returns its id. Queries select events for a project by time, by time range, by path or by task,
 * and can count them.
 */
#include <limits>

#include <gtest/gtest.h>

#include "kestro/memory.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

// Turns events into their relation texts, so the order of whole query results can be compared.
std::vector<std::string> relations(const std::vector<FileEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.relation());
  return out;
}

TEST(FileEvent, Relation) {
  struct Case {
    FileOp op;
    std::optional<std::string> prev;
    std::string text;
  };
  // Rename and Move with a previous path render as "prev -> path", and Restore adds a prefix. Any
  // other op, or a missing previous path, renders as the path alone.
  for (const Case& c : std::vector<Case>{{FileOp::Rename, "a.txt", "a.txt -> b.txt"},
                                         {FileOp::Move, "a.txt", "a.txt -> b.txt"},
                                         {FileOp::Rename, std::nullopt, "b.txt"},
                                         {FileOp::Restore, "b.txt", "恢复 b.txt"},
                                         {FileOp::Delete, "a.txt", "b.txt"},
                                         {FileOp::Create, std::nullopt, "b.txt"}}) {
    EXPECT_EQ(FileEvent::make("p", "t", c.op, "b.txt", c.prev, std::nullopt, 0, 0).relation(), c.text);
  }
  FileEvent odd = FileEvent::make("p", "t", FileOp::Create, "x", "y", std::nullopt, 0, 0);
  // op is a plain string, so an unknown value falls back to the path alone.
  odd.op = "copy";
  EXPECT_EQ(odd.relation(), "x");
}

TEST(FileTimeline, QueriesByTimePathAndTask) {
  test::TempDir dir;
  auto mm = MemoryManager::open(dir / "meta.db", dir / "project.db").value();
  const std::string fp(64, 'a');
  auto ev = [&](std::string task, FileOp op, std::string path, std::optional<std::string> prev, std::int64_t at) {
    return mm.record_file_event(FileEvent::make("p", std::move(task), op, std::move(path), std::move(prev), fp, 3, at))
        .value();
  };
  // The first event recorded gets id 1.
  EXPECT_EQ(ev("t1", FileOp::Create, "a.txt", std::nullopt, 100), 1);
  ev("t1", FileOp::Modify, "a.txt", std::nullopt, 200);
  ev("t2", FileOp::Rename, "sub/b.txt", "a.txt", 300);
  ev("t2", FileOp::Modify, "sub/b.txt", std::nullopt, 300);  // same millisecond: recorded order
  // Recorded later but earlier in time: lists follow the event time.
  ev("t2", FileOp::Create, "early.txt", std::nullopt, 50);
  // Recorded under another project with no fingerprint, so the "p" queries must leave it out.
  ASSERT_TRUE(mm.record_file_event(FileEvent::make("q", "", FileOp::Delete, "a.txt", std::nullopt, std::nullopt, 0, 250)));

  // Results are ordered by event time, with ties kept in recorded order. early.txt, recorded last,
  // comes first.
  EXPECT_EQ(relations(mm.file_timeline_since("p", std::nullopt).value()),
            (std::vector<std::string>{"early.txt", "a.txt", "a.txt", "a.txt -> sub/b.txt", "sub/b.txt"}));
  // The lower bound is inclusive: both events at 300 are returned.
  EXPECT_EQ(relations(mm.file_timeline_since("p", 300).value()),
            (std::vector<std::string>{"a.txt -> sub/b.txt", "sub/b.txt"}));
  // Both bounds are inclusive, and a range whose start lies after its end returns no events.
  EXPECT_EQ(mm.files_changed_between("p", 200, 200).value().size(), 1u);
  EXPECT_TRUE(mm.files_changed_between("p", 300, 200).value().empty());
  // Matches an event whose path or previous path equals the given path, so the rename appears
  // under both names.
  EXPECT_EQ(relations(mm.file_timeline_by_path("p", "a.txt").value()),
            (std::vector<std::string>{"a.txt", "a.txt", "a.txt -> sub/b.txt"}));
  EXPECT_EQ(relations(mm.file_timeline_by_path("p", "sub/b.txt").value()),
            (std::vector<std::string>{"a.txt -> sub/b.txt", "sub/b.txt"}));
  EXPECT_EQ(relations(mm.file_timeline_for_task("p", "t2").value()),
            (std::vector<std::string>{"early.txt", "a.txt -> sub/b.txt", "sub/b.txt"}));
  EXPECT_EQ(mm.file_timeline_count("p").value(), 5);
  EXPECT_EQ(mm.file_timeline_count("none").value(), 0);

  auto q = mm.file_timeline_since("q", std::nullopt).value();
  ASSERT_EQ(q.size(), 1u);
  // The op is stored as the text "delete", and the absent optionals come back as nullopt.
  EXPECT_EQ(q[0], (FileEvent{"q", "", "delete", "a.txt", std::nullopt, std::nullopt, 0, 250}));
  EXPECT_EQ(mm.project_connection()
                .query_row("SELECT COUNT(*) FROM file_timeline WHERE fingerprint IS NULL AND prev_path IS NULL",
                           sqlite::integer0)
                .value(),
            1);

  // A row without a size cannot be read; the whole query fails.
  ASSERT_TRUE(mm.project_connection().exec(
      "INSERT INTO file_timeline(project_id,task_id,op,path,at_millis) VALUES ('q','','create','n',1)"));
  // The size column is missing on one row, so reading fails for the whole result with a Storage
  // error.
  EXPECT_EQ(mm.file_timeline_since("q", std::nullopt).error().kind(), ErrorKind::Storage);
  EXPECT_EQ(mm.files_changed_between("q", 0, std::numeric_limits<std::int64_t>::max()).error().kind(),
            ErrorKind::Storage);
}

}  // namespace
}  // namespace kestro
