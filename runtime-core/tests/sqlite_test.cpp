#include <gtest/gtest.h>

#include "kestro/sqlite.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

constexpr int kFlags = sqlite::kOpenReadWrite | sqlite::kOpenCreate;

TEST(Sqlite, DriverFailuresCarryTheDriverText) {
  test::TempDir dir;
  auto missing = sqlite::Connection::open(dir / "no/such/folder/x.db", kFlags);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Storage);
  EXPECT_EQ(missing.error().display(), "storage error: unable to open database file");

  auto conn = sqlite::Connection::open(dir / "x.db", kFlags).value();
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "near \"SELEC\": syntax error");

  ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER, r REAL);"));
  EXPECT_EQ(conn.execute("INSERT INTO t(name,n,r) VALUES (?1,?2,?3)", "a", 7, 1.5).value(), 1);
  EXPECT_EQ(conn.last_insert_rowid(), 1);
  auto dup = conn.execute("INSERT INTO t(name) VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");
  EXPECT_EQ(conn.execute("UPDATE t SET n=n+1").value(), 1);
  EXPECT_EQ(conn.execute("UPDATE t SET n=0 WHERE name=?1", "none").value(), 0);
}

TEST(Sqlite, ReadersAreStrictAboutStorageClasses) {
  test::TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db", kFlags).value();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a, b, c); INSERT INTO t VALUES ('text', 5, NULL);"));
  auto stmt = conn.prepare("SELECT a, b, c FROM t").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.text(0).value(), "text");
  EXPECT_EQ(stmt.integer(1).value(), 5);
  EXPECT_EQ(stmt.real(1).value(), 5.0);
  EXPECT_EQ(stmt.optional_text(2).value(), std::nullopt);
  for (auto r : {stmt.text(1).error(), stmt.text(2).error(), stmt.integer(0).error(), stmt.integer(2).error()})
    EXPECT_EQ(r.kind(), ErrorKind::Storage);
  EXPECT_EQ(stmt.integer(2).error().message(), "Invalid column type Null at index: 2, name: c (expected integer)");
  EXPECT_FALSE(stmt.step().value());

  // Texts with NUL bytes and non-ASCII round-trip byte for byte.
  const std::string odd("a\0\xE4\xB8\xAD", 5);
  ASSERT_TRUE(conn.execute("INSERT INTO t(a) VALUES (?1)", odd));
  EXPECT_EQ(conn.query_row("SELECT a FROM t WHERE rowid=2", sqlite::text0).value(), odd);
}

// Each call stands alone: a first-row read leaves no read open behind it,
// nothing stays bound, a nested use of the same text works, and a schema
// change is picked up.
TEST(Sqlite, CallsLeaveNothingBehind) {
  test::TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db", kFlags).value();
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT);"));
  constexpr std::string_view kInsert = "INSERT INTO t(a,b) VALUES (?1,?2)";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn.execute(kInsert, "x", std::to_string(i)));
  EXPECT_EQ(conn.query_row("SELECT a FROM t ORDER BY id", sqlite::text0).value(), "x");

  // Another connection can write and fully checkpoint: no read is held open.
  auto other = sqlite::Connection::open(dir / "x.db", kFlags).value();
  ASSERT_TRUE(other.execute(kInsert, "y", "3"));
  EXPECT_EQ(other.query_row("PRAGMA wal_checkpoint(TRUNCATE)", sqlite::integer0).value(), 0);  // not busy
  EXPECT_EQ(conn.query_row("SELECT COUNT(*) FROM t", sqlite::integer0).value(), 4);

  // Fewer values than the text has parameters: the missing one is NULL
  // again, not the value of the previous call.
  ASSERT_TRUE(conn.execute("INSERT INTO t(a,b) VALUES (?1,?2)", "z"));
  EXPECT_EQ(conn.query_row("SELECT COUNT(*) FROM t WHERE a='z' AND b IS NULL", sqlite::integer0).value(), 1);

  // A read of the same text while another call of it is under way.
  constexpr std::string_view kById = "SELECT a FROM t WHERE id=?1";
  auto nested = conn.query(
      "SELECT id FROM t WHERE id<=2 ORDER BY id",
      [&](const sqlite::Statement& s) -> Result<std::string> {
        const std::int64_t id = TRY(s.integer(0));
        auto outer = TRY(conn.query_row(kById, sqlite::text0, id));
        auto inner = TRY(conn.query_row(kById, sqlite::text0, id + 2));
        return outer.value_or("-") + inner.value_or("-");
      });
  EXPECT_EQ(nested.value(), (std::vector<std::string>{"xx", "xy"}));

  // The table changes shape between calls of one text.
  ASSERT_TRUE(conn.exec("DROP TABLE t; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER);"));
  EXPECT_EQ(conn.query_row("SELECT COUNT(*) FROM t", sqlite::integer0).value(), 0);
  ASSERT_TRUE(conn.exec("INSERT INTO t(a) VALUES (9)"));
  EXPECT_EQ(conn.query_row("SELECT a FROM t ORDER BY id", sqlite::integer0).value(), 9);
  auto gone = conn.execute(kInsert, "x", "y");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "table t has no column named b");
}

}  // namespace
}  // namespace kestro
