#include <gtest/gtest.h>

#include <fstream>

#include "kestro/agent.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using context::PermissionScope;

agent::AuditEntry entry(std::uint64_t seq, std::string detail = "d") {
  return agent::AuditEntry{seq, 1000, "file_write", "p", std::move(detail), "ok"};
}

void append_raw(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(PermissionGate, ScopesAndWhitelist) {
  auto gate = PermissionGate::make_default();
  EXPECT_EQ(gate.authorize(ActionKind::InstallTool, PermissionScope::WriteWorkspace).error().display(),
            "permission denied: agent action InstallTool requires InstallTool, granted WriteWorkspace");
  EXPECT_EQ(gate.authorize(ActionKind::RunCommand, PermissionScope::ReadOnly).error().message(),
            "agent action RunCommand requires WriteWorkspace, granted ReadOnly");
  EXPECT_TRUE(gate.authorize(ActionKind::ReadLog, PermissionScope::ReadOnly));
  EXPECT_TRUE(gate.authorize(ActionKind::Repair, PermissionScope::Admin));
  EXPECT_EQ(gate.whitelist().size(), 11U);
  EXPECT_TRUE(gate.check_command("python3"));
  for (auto refused : {"Python3", "git.exe", "/usr/bin/git", "", "git "}) {
    EXPECT_EQ(gate.check_command(refused).error().message(), fmt::format("command '{}' not in toolchain whitelist", refused));
  }
}

TEST(AuditLog, LinesAreCompactJsonInDeclaredOrder) {
  test::TempDir dir;
  auto log = AuditLog::open(dir.path()).value();
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".audit"));
  EXPECT_FALSE(std::filesystem::exists(log.path()));
  ASSERT_TRUE(log.append(entry(1, "say \"hi\"\nthere")));
  EXPECT_EQ(test::read_text(log.path()),
            "{\"seq\":1,\"at_millis\":1000,\"action\":\"file_write\",\"project_id\":\"p\","
            "\"detail\":\"say \\\"hi\\\"\\nthere\",\"result\":\"ok\"}\n");
  EXPECT_EQ(log.list().value(), std::vector<agent::AuditEntry>{entry(1, "say \"hi\"\nthere")});
}

TEST(AuditLog, UnreadableLinesAreSkippedAndCountAgreesWithList) {
  test::TempDir dir;
  auto log = AuditLog::open(dir.path()).value();
  auto other = AuditLog::open(dir.path()).value();  // a second writer on the same folder
  EXPECT_EQ(log.count().value(), 0U);
  ASSERT_TRUE(log.append(entry(1)));
  ASSERT_TRUE(log.append(entry(2)));
  EXPECT_EQ(log.count().value(), 2U);
  append_raw(log.path(), "\n   \n{broken\n{\"seq\":9,\"at_millis\":1,\"action\":\"a\",\"project_id\":\"p\",\"detail\":\"d\"}\n");
  append_raw(log.path(), "{\"seq\":3,\"at_millis\":1,\"action\":\"a\",\"project_id\":\"p\",\"detail\":\"d\",\"result\":\"ok\",\"x\":1}\r\n");
  ASSERT_TRUE(other.append(entry(4)));
  EXPECT_EQ(log.list().value().size(), 4U);
  EXPECT_EQ(log.count().value(), 4U);
  EXPECT_EQ(log.skipped(), 2U) << "the broken line and the one without `result`";
  EXPECT_EQ(other.count().value(), 4U);

  // A last line without its newline counts once it reads as an entry.
  append_raw(log.path(), R"({"seq":5,"at_millis":1,"action":"a","project_id":"p","detail":"d",)");
  EXPECT_EQ(log.count().value(), 4U);
  append_raw(log.path(), R"("result":"ok"})");
  EXPECT_EQ(log.count().value(), 5U);
  EXPECT_EQ(log.list().value().size(), 5U);
  append_raw(log.path(), "\n");
  EXPECT_EQ(log.count().value(), 5U);

  // A line of invalid UTF-8 is one more damaged line, nothing more.
  append_raw(log.path(), "\xff\n");
  EXPECT_EQ(log.list().value().size(), 5U);
  EXPECT_EQ(log.count().value(), 5U);

  // A replaced file is counted afresh.
  std::filesystem::remove(log.path());
  EXPECT_EQ(log.count().value(), 0U);
  ASSERT_TRUE(log.append(entry(1)));
  EXPECT_EQ(log.count().value(), 1U);
}

// A log whose last line was cut short: the next entry starts on a line of
// its own, so it reads back, and the fragment stays a (skipped) line.
TEST(AuditLog, AnEntryAfterACutShortLineStandsAlone) {
  test::TempDir dir;
  auto log = AuditLog::open(dir.path()).value();
  ASSERT_TRUE(log.append(entry(1)));
  append_raw(log.path(), R"({"seq":2,"at_millis":1,"act)");
  ASSERT_TRUE(log.append(entry(3)));
  EXPECT_EQ(log.list().value(), (std::vector<agent::AuditEntry>{entry(1), entry(3)}));
  EXPECT_EQ(log.count().value(), 2U);
}

// A line cut off mid-write (a full disk, a crash), at any byte, a UTF-8
// character's middle included, costs only itself: the log still counts and
// lists every whole entry, notes the cut line as skipped, and the next
// entry gets the next number and reads back.
TEST(AuditLog, ALineCutAnywhereCostsOnlyItself) {
  const std::string whole = json::dump(agent::to_json(entry(2, "写入 完成"))) + "\n";
  const std::size_t in_char = whole.find("写") + 1;  // inside the three bytes of 写
  for (std::size_t cut : {std::size_t{1}, whole.size() / 2, in_char, whole.size() - 2}) {
    SCOPED_TRACE(cut);
    test::TempDir dir;
    auto log = AuditLog::open(dir.path()).value();
    ASSERT_TRUE(log.append(entry(1)));
    append_raw(log.path(), whole.substr(0, cut));
    EXPECT_EQ(log.count().value(), 1U);
    EXPECT_EQ(log.skipped(), 1U);
    EXPECT_EQ(log.read().value(), (AuditReading{{entry(1)}, 1}));
    EXPECT_EQ(AuditLog::open(dir.path()).value().count().value(), 1U) << "a fresh reader agrees";

    LocalAgent agent = LocalAgent::with_scope(dir.path(), "p", PermissionScope::WriteWorkspace).value();
    agent.append_audit("file_write", "after the cut", "ok");
    const AuditReading after = log.read().value();
    ASSERT_EQ(after.entries.size(), 2U);
    EXPECT_EQ(after.entries[1].seq, 2U);
    EXPECT_EQ(after.entries[1].detail, "after the cut");
    EXPECT_EQ(after.skipped, 1U);
    EXPECT_EQ(log.count().value(), 2U);
    EXPECT_EQ(log.skipped(), 1U);
  }
}

// A fresh reader of a long log finds the last entry from the end rather
// than reading it all, and goes on counting what is appended after it.
TEST(AuditLog, ALongLogIsNumberedFromItsEnd) {
  test::TempDir dir;
  auto log = AuditLog::open(dir.path()).value();
  std::string text;
  for (std::uint64_t i = 1; i <= 3000; ++i) text += json::dump(agent::to_json(entry(i))) + "\n";
  append_raw(log.path(), text + "{broken\n\n");
  auto fresh = AuditLog::open(dir.path()).value();
  EXPECT_EQ(fresh.count().value(), 3000U);
  ASSERT_TRUE(fresh.append(entry(3001)));
  EXPECT_EQ(fresh.count().value(), 3001U);
  EXPECT_EQ(AuditLog::open(dir.path()).value().count().value(), 3001U);
  EXPECT_EQ(fresh.list().value().size(), 3001U);
}

}  // namespace
}  // namespace kestro
