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

}  // namespace
}  // namespace kestro
