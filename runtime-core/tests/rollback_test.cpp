/*
 * Tests checkpoints and rollback of a directory tree, plus failure tickets. A checkpoint is a
 * FileMap from relative path to content. Rollback rewrites changed files, recreates deleted ones
 * and removes files missing from the checkpoint, while leaving directories in place. Snapshots
 * skip links inside the tree and refuse links that lead out of it. FailureArchive numbers tickets
 * in order from its date and also keeps checkpoints.
 */
#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/rollback.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Keys come out in map order. The expected lists are sorted by path, so FileMap keeps paths
// sorted.
std::vector<std::string> keys(const rollback::FileMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Rollback, RestoresAddedModifiedAndDeletedFiles) {
  test::TempDir dir;
  const fs::path tree = dir / "tree";
  test::write_text(tree / "keep.txt", "k");
  test::write_text(tree / "src/main.txt", "v1");
  test::write_text(tree / "src/deep/gone.txt", "g");
  test::write_text(tree / ".git/HEAD", "ref");

  // The archive's date string becomes part of its ticket numbers. Rolling back before any
  // checkpoint exists is an InvalidState error.
  FailureArchive archive("20240131");
  EXPECT_EQ(archive.rollback(tree).error().display(), "invalid state: 无检查点可回滚");
  // checkpoint returns the new checkpoint's index, 0 for the first one. Files under .git are
  // captured like any others.
  ASSERT_EQ(archive.checkpoint("before", tree).value(), 0u);
  EXPECT_EQ(keys(archive.checkpoints()[0].files),
            (std::vector<std::string>{".git/HEAD", "keep.txt", "src/deep/gone.txt", "src/main.txt"}));
  // Rolling back an unchanged tree lists every file but restores 0 and removes 0.
  EXPECT_EQ(archive.rollback(tree).value(), (RollbackOutcome{keys(archive.checkpoints()[0].files), 0, 0}));

  test::write_text(tree / "added.txt", "new");
  test::write_text(tree / "src/main.txt", "v2");
  fs::remove_all(tree / "src/deep");
  fs::create_directories(tree / "empty");
  // restored is 2: main.txt is rewritten and gone.txt is recreated along with its folder. removed
  // is 1 for added.txt. The new empty folder is kept.
  const auto outcome = archive.rollback(tree).value();
  EXPECT_EQ(outcome.restored, 2u);
  EXPECT_EQ(outcome.removed, 1u);
  EXPECT_EQ(outcome.files, keys(archive.checkpoints()[0].files));
  EXPECT_EQ(test::read_text(tree / "src/main.txt"), "v1");
  EXPECT_EQ(test::read_text(tree / "src/deep/gone.txt"), "g");
  EXPECT_FALSE(fs::exists(tree / "added.txt"));
  EXPECT_TRUE(fs::is_directory(tree / "empty"));

  // A checkpoint of nothing empties the folder of files.
  EXPECT_TRUE(rollback::snapshot_dir(dir / "missing").value().empty());
  // A path that is a regular file snapshots as empty, just like a missing folder.
  EXPECT_TRUE(rollback::snapshot_dir(tree / "keep.txt").value().empty());
  auto nothing = rollback::take_checkpoint("none", dir / "missing").value();
  // Rolling back to an empty checkpoint removes all four files in the tree.
  EXPECT_EQ(rollback::rollback(tree, nothing).value().removed, 4u);
  EXPECT_TRUE(rollback::snapshot_dir(tree).value().empty());
}

TEST(Rollback, LinksCannotLeadOutOrLoop) {
  test::TempDir dir;
  const fs::path tree = dir / "tree";
  test::write_text(tree / "a/f.txt", "f");
  // A link to the parent folder and a link to a sibling file are both skipped rather than
  // followed, so the walk cannot loop or list a file twice.
  fs::create_directory_symlink("..", tree / "a/up");  // back up the tree
  fs::create_symlink("f.txt", tree / "a/alias");
  EXPECT_EQ(keys(rollback::snapshot_dir(tree).value()), std::vector<std::string>{"a/f.txt"});

  test::write_text(dir / "outside/secret.txt", "s");
  // A link to a folder outside the tree fails with OutOfWorkspace, and the error names the outside
  // file reached through the link.
  fs::create_directory_symlink(dir / "outside", tree / "out");
  auto refused = rollback::snapshot_dir(tree);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(refused.error().path(), (tree / "out/secret.txt").string());
  fs::remove(tree / "out");

  // A folder swapped for a link to an empty outside folder: the rollback
  // refuses to write through it.
  auto cp = rollback::take_checkpoint("cp", tree).value();
  fs::remove_all(tree / "a");
  fs::create_directories(dir / "empty-outside");
  fs::create_directory_symlink(dir / "empty-outside", tree / "a");
  // Rollback checks the target path before writing, so nothing lands in the outside folder.
  EXPECT_EQ(rollback::rollback(tree, cp).error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_TRUE(fs::is_empty(dir / "empty-outside"));
}

TEST(FailureTickets, NumbersAndRefusals) {
  // The clock is pinned so the ticket's timestamp field equals the fixed millisecond value.
  clock::ManualClock manual(1'700'000'000'000);
  clock::ScopedSource pinned(manual.source());
  // The cause is trimmed and the sequence is padded to three digits. The date only has to be 8
  // digits, so 20241399 is accepted.
  EXPECT_EQ(rollback::issue_ticket("20241399", 7, "build", "  missing dep \n").value(),
            (FailureTicket{"D3-20241399-007", "build", "missing dep", 1'700'000'000'000}));
  // A sequence of 1000 or more is written in full without truncation, and an empty stage is
  // allowed.
  EXPECT_EQ(rollback::issue_ticket("20240101", 1000, "", "x").value().number, "D3-20240101-1000");
  struct Case {
    std::string date, cause, message;
  };
  // The date is validated before the cause: "2024013x" with a blank cause reports the date error.
  for (const Case& c : std::vector<Case>{{"2024-01-31", "x", "工单日期须为 8 位数字 YYYYMMDD"},
                                         {"2024013", "x", "工单日期须为 8 位数字 YYYYMMDD"},
                                         {"2024013x", "  ", "工单日期须为 8 位数字 YYYYMMDD"},
                                         {"20240131", " \t ", "根因不得为空（失败即停+根因入账）"}}) {
    auto r = rollback::issue_ticket(c.date, 1, "s", c.cause);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().message(), c.message);
  }

  FailureArchive archive("20240131");
  EXPECT_EQ(archive.record_failure("a", "first").value().number, "D3-20240131-001");
  // A refused record leaves the counter alone, so the next ticket gets 002.
  EXPECT_FALSE(archive.record_failure("b", ""));  // does not use up a number
  EXPECT_EQ(archive.record_failure("c", "second").value().number, "D3-20240131-002");
  EXPECT_EQ(archive.tickets().size(), 2u);
  // Sequences up to 999 pass the validator. The 1000th ticket is still issued, but its four-digit
  // number fails is_valid_ticket_number.
  for (int i = 3; i <= 999; ++i) {
    ASSERT_TRUE(rollback::is_valid_ticket_number(archive.record_failure("s", "r").value().number));
  }
  EXPECT_FALSE(rollback::is_valid_ticket_number(archive.record_failure("s", "r").value().number));

  // The validator needs an uppercase D3, exactly 8 digits, exactly 3 digits and nothing after
  // them. A letter O in the date fails.
  for (const char* bad : {"d3-20240131-001", "D3-20240131-01", "D3-2024013-001", "D3-20240131-001-x", "D3-20240131",
                          "D3-2024O131-001", ""}) {
    EXPECT_FALSE(rollback::is_valid_ticket_number(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestro
