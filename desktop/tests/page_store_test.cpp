// What the disk holds of the page's local storage, read as the web view
// lays it out: the digest the page and the program both compute, and the
// reading of a storage file the web view still holds open.
#include "shell/page_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "kestro/sqlite.hpp"
#include "test_support.hpp"

namespace kestro::shell::page_store {
namespace {

// The same table is in the page's unit tests (ui/tests/unit/sessions.test.mjs):
// both sides must name a text alike.
TEST(PageStore, DigestsAreThoseThePageComputes) {
  const std::pair<std::u16string_view, std::string_view> cases[] = {
      {u"", "0:811c9dc5"},
      {u"a", "1:e40c292c"},
      {u"你好", "2:d7bc7166"},
      {u"😀", "2:cb31c4b8"},  // a pair of surrogates: two code units
      {u"[{\"id\":\"s1\"}] ", "14:09dd002c"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(text_digest(text), digest);
}

// A storage file as the web view keeps it: a write-ahead log, the writer
// holding the file open, each value its UTF-16 code units.
struct StorageFile {
  test::TempDir dir;
  std::filesystem::path file = dir / "kestro_localhost_0.localstorage";
  sqlite::Connection writer = sqlite::Connection::open(file, sqlite::kOpenReadWrite | sqlite::kOpenCreate).value();

  StorageFile(bool table = true) {
    EXPECT_TRUE(writer.exec("PRAGMA journal_mode=WAL;"));
    if (table) {
      EXPECT_TRUE(writer.exec(
          "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)"));
    }
  }
  void put(std::string_view key, std::string_view bytes) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer.handle(), "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  void put(std::string_view key, std::u16string_view text) {
    std::string bytes(text.size() * 2, '\0');
    std::memcpy(bytes.data(), text.data(), bytes.size());
    put(key, std::string_view(bytes));
  }
};

TEST(PageStore, ReadsWhatTheFileHoldsUnderTheKey) {
  StorageFile s;
  s.put("p710.sessions", std::u16string_view(u"[{\"id\":\"s1\"}] "));
  s.put("p710.theme", std::u16string_view(u"light"));
  s.put("odd", std::string_view("abc"));
  struct Case {
    std::string_view key;
    std::optional<std::string> digest;
  };
  const Case cases[] = {
      {"p710.sessions", "14:09dd002c"},
      {"p710.theme", text_digest(u"light")},
      {"p710.active", std::nullopt},  // never written
      {"odd", "damaged"},             // no text of UTF-16 units: never the page's
  };
  for (const auto& c : cases) {
    auto held = stored_digest(s.file, c.key);
    ASSERT_TRUE(held) << c.key << ": " << held.error().display();
    EXPECT_EQ(*held, c.digest) << c.key;
  }
  // A change the writer made since is read as it is now.
  s.put("p710.sessions", std::u16string_view(u"[]"));
  EXPECT_EQ(stored_digest(s.file, "p710.sessions").value(), text_digest(u"[]"));
}

TEST(PageStore, AFileWithoutTheValueHoldsNone) {
  test::TempDir dir;
  EXPECT_EQ(stored_digest(dir / "missing.localstorage", "p710.sessions").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.localstorage")) << "a read never makes the file";
  StorageFile no_table(false);
  EXPECT_EQ(stored_digest(no_table.file, "p710.sessions").value(), std::nullopt);

  // Not a database at all: a failure that is no lock.
  test::write_text(dir / "garbage.localstorage", std::string(4096, 'x'));
  bool busy = true;
  auto garbage = stored_digest(dir / "garbage.localstorage", "p710.sessions", &busy);
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(busy);
}

}  // namespace
}  // namespace kestro::shell::page_store
