/*
 * Tests for the memory store, which keeps one global database of user memory and one project
 * database holding sessions, errors, decisions, checkpoints, engineering lessons, wire entries,
 * shares, audit records and shared knowledge. Each test builds a Store fixture on real files in a
 * temporary folder, with a manual clock pinned as the time source, so that every stamp the store
 * writes is a known decimal millisecond value. The tests call MemoryManager's public operations
 * and then check the results either through those operations or through raw SQL on the project
 * connection. Tests that simulate damage, concurrent opens or held locks build the database files
 * themselves and then open them through MemoryManager.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestro/clock.hpp"
#include "kestro/memory.hpp"
#include "kestro/sqlite.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Start time in milliseconds for every pinned clock. Stamps are stored as decimal text, so
// expected values are written as kT0 plus the milliseconds ticked since the start.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// A fresh store on real files, with the clock pinned.
struct Store {
  // Members are constructed in the order they are declared. The folder and the pinned clock
  // therefore exist before open() runs, and any stamp written while opening is kT0.
  test::TempDir dir;
  clock::ManualClock clock{kT0};
  // Makes the manual clock the time source for as long as the fixture lives. Every write inside a
  // test therefore reads this clock.
  clock::ScopedSource pinned{clock.source()};
  // Built last, from open(), which needs dir to be constructed already. Tests that reopen assign a
  // new manager over this member.
  MemoryManager mm = open();

  // Opens the store on this fixture's two files. A failure is reported to gtest with the error's
  // display text.
  MemoryManager open() {
    auto r = MemoryManager::open(dir / "meta.db", dir / "project.db");
    if (!r) ADD_FAILURE() << r.error().display();
    return std::move(r).value();
  }
  // Moves the pinned clock forward, by 1 ms unless told otherwise. Rows written after a tick carry
  // a stamp that much larger, which lets ordering tests separate rows.
  void tick(std::int64_t ms = 1) { clock.advance(std::chrono::milliseconds(ms)); }
  // Runs a query that returns one integer row on the project database. The first value() unwraps
  // the query result and the second unwraps the optional row.
  std::int64_t scalar(std::string_view sql) {
    return mm.project_connection().query_row(sql, sqlite::integer0).value().value();
  }
  // Same as scalar but reads the first column as text. Tests use it to compare concatenated
  // columns in a single check.
  std::string text(std::string_view sql) { return mm.project_connection().query_row(sql, sqlite::text0).value().value(); }
};

std::vector<std::string> column_names(sqlite::Connection& conn, std::string_view table) {
  return conn.query(fmt::format("PRAGMA table_info({})", table), [](const sqlite::Statement& s) { return s.text(1); })
      .value();
}

// ---- schema ---------------------------------------------------------------

TEST(MemorySchema, FreshOpenCreatesBothDatabasesOnce) {
  // A fresh fixture opens both databases on files that do not yet exist.
  Store s;
  // The global database holds only user memory and the migration table. Project tables must not
  // appear here.
  EXPECT_EQ(s.mm.tables("global").value(), (std::vector<std::string>{"schema_migrations", "user_memory"}));
  EXPECT_EQ(s.mm.tables("project").value(),
            (std::vector<std::string>{"checkpoint_memory", "decision_memory", "engineering_memory", "error_memory",
                                      "file_timeline", "memory_audit", "memory_share", "project_memory",
                                      "public_knowledge", "schema_migrations", "session_memory", "wire_memory"}));
  // Each database records its applied schema versions in its own schema_migrations table.
  auto versions = [](sqlite::Connection& c) {
    return c.query("SELECT version FROM schema_migrations", sqlite::integer0).value();
  };
  // Exactly one version row, with value 2, in each database after a fresh open.
  EXPECT_EQ(versions(s.mm.global_connection()), std::vector<std::int64_t>{2});
  EXPECT_EQ(versions(s.mm.project_connection()), std::vector<std::int64_t>{2});
  // The project database must be in write-ahead-log mode, with foreign keys enforced on the
  // connection.
  EXPECT_EQ(s.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(s.scalar("PRAGMA foreign_keys"), 1);
  // SQLite bumps schema_version on every schema change. An unchanged value after reopening proves
  // that the second open made no DDL change.
  const std::int64_t schema_cookie = s.scalar("PRAGMA schema_version");

  // Reopening runs every statement again and changes nothing: no ALTER, no new version row.
  s.mm = s.open();
  EXPECT_EQ(versions(s.mm.global_connection()), std::vector<std::int64_t>{2});
  EXPECT_EQ(versions(s.mm.project_connection()), std::vector<std::int64_t>{2});
  EXPECT_EQ(s.scalar("PRAGMA schema_version"), schema_cookie);

  // Database names are matched exactly, so "Project" with a capital letter is rejected with
  // ErrorKind::Other.
  auto unknown = s.mm.tables("Project");
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Other);
  EXPECT_EQ(unknown.error().display(), "unknown db: use global|project");

  // Open does not create missing parent folders. It fails as a storage error and leaves no folder
  // behind.
  auto nowhere = MemoryManager::open(s.dir / "missing/meta.db", s.dir / "missing/project.db");
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::Storage);
  EXPECT_FALSE(fs::exists(s.dir / "missing"));
}

// Builds a project database in the shape of the earliest schema, then checks that opening adds the
// newer columns and keeps existing rows readable.
TEST(MemorySchema, OldProjectDatabaseGainsTheAddedColumns) {
  test::TempDir dir;
  // A project database as the first release wrote it, made by the sqlite3 tool.
  test::write_text(dir / "old.sql", R"sql(
CREATE TABLE engineering_memory (id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, language TEXT, topic TEXT,
  pattern TEXT, solution TEXT, confidence REAL DEFAULT 0, usage_count INTEGER DEFAULT 0, updated_at TEXT NOT NULL);
CREATE TABLE error_memory (id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, error_signature TEXT NOT NULL,
  raw_error TEXT, fix_applied TEXT, status TEXT NOT NULL, resolved_at TEXT, created_at TEXT NOT NULL);
CREATE TABLE decision_memory (id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, question TEXT NOT NULL,
  options TEXT NOT NULL, chosen TEXT NOT NULL, rationale TEXT, decided_by TEXT, created_at TEXT NOT NULL);
INSERT INTO engineering_memory(project_id, language, topic, pattern, solution, confidence, updated_at)
  VALUES ('p', 'swift', 'build', 'linker', 'clean', 0.25, '1600000000000');
INSERT INTO error_memory(project_id, error_signature, status, created_at) VALUES ('p', 'sig', 'open', '1');
)sql");
  // The file is written by the external sqlite3 shell rather than by this library. This test
  // therefore needs that tool on the PATH, and its exit status must be 0.
  const fs::path db = dir / "project.db";
  ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' < '{}'", db.string(), (dir / "old.sql").string()).c_str()), 0);

  // An open with no meta.db yet runs the migration on the old project file.
  auto mm = MemoryManager::open(dir / "meta.db", db).value();
  auto& conn = mm.project_connection();
  // task_id is appended as the last column of error_memory, and also of decision_memory.
  EXPECT_EQ(column_names(conn, "error_memory").back(), "task_id");
  EXPECT_EQ(column_names(conn, "decision_memory").back(), "task_id");
  // The seven new engineering columns follow the original ones, in this order.
  auto eng = column_names(conn, "engineering_memory");
  EXPECT_EQ(std::vector<std::string>(eng.end() - 7, eng.end()),
            (std::vector<std::string>{"source_task_id", "error_type", "root_cause", "fix_solution",
                                      "verification_result", "tool_version", "valid_state"}));
  // Row 1 was written before the new columns existed. It reads back with valid_state "pending",
  // its original confidence of 0.25, and empty text in the new fields.
  auto old = mm.get_engineering(1).value().value();
  EXPECT_EQ(old.valid_state, "pending");
  EXPECT_EQ(old.confidence, 0.25);
  EXPECT_EQ(old.error_type, "");
  EXPECT_EQ(mm.list_errors("p").value().at(0).task_id, "");
  // The old tables are usable by the current operations.
  EXPECT_EQ(mm.auto_log_error("p", "t1", "sig", "raw", "fix", "open").value(), 1);
  EXPECT_EQ(mm.list_errors("p").value().at(0).task_id, "t1");
  EXPECT_TRUE(mm.auto_log_decision("p", "t1", "q", "[]", "a", "", ""));
}

// Several processes opening one old database at once all succeed: the switch
// to WAL is tried again while another process holds the lock it needs, and
// the column step of one waits for another's rather than adding a column
// twice.
TEST(MemorySchema, ConcurrentOpensOfAnOldDatabaseAllSucceed) {
  test::TempDir dir;
  // Only the error table is created, so every child must run the column-adding step on the same
  // file at about the same time.
  const std::string old = "CREATE TABLE error_memory (id INTEGER PRIMARY KEY, project_id TEXT NOT NULL, "
                          "error_signature TEXT NOT NULL, raw_error TEXT, fix_applied TEXT, status TEXT NOT NULL, "
                          "resolved_at TEXT, created_at TEXT NOT NULL);";
  // Six rounds, each on a new file, give the eight processes several chances to collide.
  for (int round = 0; round < 6; ++round) {
    const fs::path db = dir / fmt::format("project-{}.db", round);
    {
      // Scoped so that this connection is closed before any child opens the file.
      auto conn = sqlite::Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
      ASSERT_TRUE(conn.exec(old));
    }
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const pid_t child = ::fork();
      // Each child opens its own meta database, so only the project file is shared. _exit ends the
      // child with the open's outcome and does not run the parent's gtest teardown or destructors
      // in the child.
      if (child == 0) ::_exit(MemoryManager::open(dir / fmt::format("meta-{}-{}.db", round, i), db) ? 0 : 1);
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      // Waits for each child in turn. Any child that crashed or returned 1 fails the round named
      // in the message.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

// ---- a damaged database set aside --------------------------------------------------

std::string bytes_of(const fs::path& p) {
  // The error_code overload keeps exists from throwing. A missing file reads as "(missing)", which
  // makes a mismatch readable in the failure output.
  std::error_code ec;
  return fs::exists(p, ec) ? test::read_text(p) : std::string("(missing)");
}

// A store's files as a start finds them after a fault: a database that is
// no database at all, or one cut short mid-write. The damaged file goes
// aside under a dated name, with what SQLite keeps beside it (its own open
// folds a sound write-ahead log into the file and drops a torn one first;
// what is left, such as a journal whose header was zeroed or a stray shared
// memory file, goes along), a fresh one takes its place, and the other
// database keeps its data.
TEST(MemorySetAside, DamagedFilesGoAsideWithTheirCompanionsAndFreshOnesTakeTheirPlace) {
  // The set-aside name is built from the clock's time. Forcing UTC and calling tzset makes the
  // expected name at 207 independent of the host's zone.
  test::EnvGuard tz{"TZ", "UTC0"};
  ::tzset();
  using Companions = std::vector<std::pair<std::string, std::string>>;  // suffix, bytes
  // One way of damaging a store: which file is hit, how, which files are left beside it, and the
  // SQLite message the open must report.
  struct Case {
    std::string name;
    std::string_view file;                         // the one damaged
    std::function<void(const fs::path&)> damage;  // does it to the file
    Companions companions;                         // left beside it
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"garbage", "meta.db",
       [](const fs::path& db) {
         std::string junk;
         // 400 pieces of 10 bytes make 4000 bytes with no SQLite header, so SQLite reports "file
         // is not a database".
         for (int i = 0; i < 400; ++i) junk += fmt::format("junk-{:04} ", i);
         test::write_text(db, junk);
       },
       {{"-journal", std::string(1, '\0') + "zeroed header"}, {"-shm", "stray"}}, "file is not a database"},
      {"cut short", "project.db", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); }, {},
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    clock::ManualClock clock{kT0};  // 2023-11-14 22:13:20 UTC
    clock::ScopedSource pinned{clock.source()};
    {
      // Fills both databases and closes them before the damage is done. Forty 2000-byte values
      // spread the project file over many pages, so the cut at 179 lands inside row data and
      // produces "malformed" rather than an empty file.
      auto mm = MemoryManager::open(dir / "meta.db", dir / "project.db").value();
      ASSERT_TRUE(mm.upsert_user_memory("u", "style", "tone", "plain", std::nullopt));
      for (int i = 0; i < 40; ++i)  // several pages, so a cut lands inside the data
        ASSERT_TRUE(mm.upsert_project_memory(fmt::format("p{}", i), "record", std::string(2000, 'x'), std::nullopt));
    }
    const fs::path db = dir / std::string(c.file);
    // Damages the file and writes the companion files. The same lambda runs again at 235 to check
    // naming when a set-aside name is already taken.
    auto damage = [&] {
      c.damage(db);
      for (const auto& [suffix, bytes] : c.companions) test::write_text(fs::path(db.native() + suffix), bytes);
    };
    damage();
    // The damaged bytes are kept so later checks can prove the file was moved whole and not
    // rewritten.
    const std::string damaged = test::read_text(db);

    // The plain open fails and moves nothing.
    auto plain = MemoryManager::open(dir / "meta.db", dir / "project.db");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().display(), "storage error: " + c.cause);
    EXPECT_EQ(test::read_text(db), damaged);

    // The expected name is the file name plus ".damaged-", followed by the pinned clock's date and
    // time in UTC as eight digits, a dash and six digits.
    const fs::path moved = dir / fmt::format("{}.damaged-20231114-221320", c.file);
    {
      std::vector<memory::SetAside> set_aside;
      auto mm = MemoryManager::open_setting_aside(dir / "meta.db", dir / "project.db", set_aside);
      ASSERT_TRUE(mm) << mm.error().display();
      // One entry per damaged file, giving its original path, its new path and the cause text that
      // the plain open reported.
      ASSERT_EQ(set_aside, (std::vector<memory::SetAside>{{db, moved, c.cause}}));
      EXPECT_EQ(bytes_of(moved), damaged);
      for (const auto& [suffix, bytes] : c.companions) {
        EXPECT_EQ(bytes_of(fs::path(moved.native() + suffix)), bytes) << suffix;
        if (suffix != "-shm") {  // the fresh database makes a -shm of its own
          EXPECT_FALSE(fs::exists(db.native() + suffix)) << suffix;
        }
      }

      // The fresh store works, and the sound database kept what it held.
      ASSERT_TRUE(mm->upsert_project_memory("new", "record", "after", std::nullopt));
      EXPECT_EQ(mm->get_project_memory("new", "record").value(), "after");
      // When meta.db was damaged, user memory is lost but the project keeps its 40 records plus
      // "new". When project.db was damaged, only "new" exists there and the user memory survives.
      if (c.file == "meta.db") {
        EXPECT_EQ(mm->get_user_memory("u", "style", "tone").value(), std::nullopt);
        EXPECT_EQ(mm->list_project_memory_ids("record").value().size(), 41u);
      } else {
        EXPECT_EQ(mm->get_user_memory("u", "style", "tone").value(), "plain");
        EXPECT_EQ(mm->list_project_memory_ids("record").value(), std::vector<std::string>{"new"});
      }
    }

    // Damaged again within the same second: the name taken is never
    // overwritten, the next one is used.
    damage();
    // The clock has not moved, so the dated name is the same one used in the first round. The
    // second set-aside must append "-2" and leave the first copy's bytes untouched.
    std::vector<memory::SetAside> again;
    ASSERT_TRUE(MemoryManager::open_setting_aside(dir / "meta.db", dir / "project.db", again));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].moved_to, fs::path(moved.native() + "-2"));
    EXPECT_EQ(bytes_of(moved), damaged);
  }
}

// Only the file itself is a reason: a sound database that cannot be opened
// for now (held by another connection here; a full disk or a read-only
// folder in the program's own tests) stays where it is, and the open fails.
TEST(MemorySetAside, ASoundDatabaseThatCannotBeOpenedStaysWhereItIs) {
  test::TempDir dir;
  { (void)MemoryManager::open(dir / "meta.db", dir / "project.db").value(); }
  auto holder = sqlite::Connection::open(dir / "project.db", SQLITE_OPEN_READWRITE).value();
  // BEGIN EXCLUSIVE keeps the write lock until the ROLLBACK at 259. The opener then meets
  // "database is locked" on a file that is otherwise sound.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE; INSERT INTO schema_migrations(version) VALUES (99);"));
  std::vector<memory::SetAside> set_aside;
  auto busy = MemoryManager::open_setting_aside(dir / "meta.db", dir / "project.db", set_aside);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "storage error: database is locked");
  // A locked file is not treated as damage, so nothing is reported as set aside.
  EXPECT_TRUE(set_aside.empty());
  // No file whose name contains "damaged" may appear in the folder.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos) << entry.path();
  // Rolls back so version 99 is never committed and the lock is released before holder is
  // destroyed.
  ASSERT_TRUE(holder.exec("ROLLBACK"));
}

// ---- project, session and user memory ------------------------------------------

TEST(ProjectMemory, UpsertListAndUserMemory) {
  Store s;
  // Project memory is keyed by project id and kind. A repeat upsert replaces the value and does
  // not add a row.
  ASSERT_TRUE(s.mm.upsert_project_memory("P9", "project_record", "{\"v\":1}", "project"));
  s.tick();
  // A summary of nullopt writes empty text rather than keeping "project", as the check at 272
  // shows. The stamp becomes kT0 + 1 because of the tick.
  ASSERT_TRUE(s.mm.upsert_project_memory("P9", "project_record", "{\"v\":2}", std::nullopt));
  ASSERT_TRUE(s.mm.upsert_project_memory("P10", "project_record", "x", "project"));
  ASSERT_TRUE(s.mm.upsert_project_memory("P10", "exec_log", "[]", "exec_log"));
  EXPECT_EQ(s.mm.get_project_memory("P9", "project_record").value(), "{\"v\":2}");
  EXPECT_EQ(s.text("SELECT summary || '|' || updated_at FROM project_memory WHERE project_id='P9'"),
            fmt::format("|{}", kT0 + 1));
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM project_memory WHERE project_id='P9'"), 1);
  // The same project under a kind it never stored reads as nullopt.
  EXPECT_EQ(s.mm.get_project_memory("P9", "exec_log").value(), std::nullopt);
  // Only ids stored under the given kind are listed. P10 appears once even though it also holds an
  // exec_log row.
  EXPECT_EQ(s.mm.list_project_memory_ids("project_record").value(), (std::vector<std::string>{"P10", "P9"}));
  EXPECT_TRUE(s.mm.list_project_memory_ids("nothing").value().empty());

  // User memory is keyed by user, scope and key, and lives in the global database.
  ASSERT_TRUE(s.mm.upsert_user_memory("u", "prefs", "lang", "zh", "chat"));
  // Same user, scope and key as the line before, so "en" replaces "zh". The row count at 285 stays
  // at 2.
  ASSERT_TRUE(s.mm.upsert_user_memory("u", "prefs", "lang", "en", std::nullopt));
  ASSERT_TRUE(s.mm.upsert_user_memory("u", "other", "lang", "fr", std::nullopt));
  EXPECT_EQ(s.mm.get_user_memory("u", "prefs", "lang").value(), "en");
  EXPECT_EQ(s.mm.get_user_memory("u", "other", "lang").value(), "fr");
  EXPECT_EQ(s.mm.get_user_memory("u", "prefs", "none").value(), std::nullopt);
  EXPECT_EQ(s.mm.global_connection().query_row("SELECT COUNT(*) FROM user_memory", sqlite::integer0).value(), 2);
  // The user table exists only in the global database, and the project database has no such table.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='user_memory'"), 0);
}

TEST(SessionMemory, UpsertKeepsStartAndProject) {
  Store s;
  // A nullopt current step reads back as empty text.
  ASSERT_TRUE(s.mm.upsert_session("s1", "p", "running", std::nullopt, std::nullopt));
  EXPECT_EQ(s.mm.get_session("s1").value(), (SessionState{"running", ""}));
  s.tick(5);
  // A later upsert changes status, step and summary. The project id "p" and started_at kT0 come
  // from the first write and stay, as the check at 295 shows.
  ASSERT_TRUE(s.mm.upsert_session("s1", "other", "done", "build", "ok"));
  EXPECT_EQ(s.text("SELECT project_id || '|' || started_at || '|' || updated_at FROM session_memory"),
            fmt::format("p|{}|{}", kT0, kT0 + 5));
  // Sessions are listed by project. The entry shows the latest status, step and summary, with
  // updated_at kT0 + 5 after the tick.
  EXPECT_EQ(s.mm.list_sessions("p").value(),
            (std::vector<SessionEntry>{{"s1", "done", "build", "ok", std::to_string(kT0 + 5)}}));
  // Progress for task "k" is written as session "session-k", with status running and the given
  // step.
  ASSERT_TRUE(s.mm.auto_log_progress("p", "k", "step", std::nullopt));
  EXPECT_EQ(s.mm.get_session("session-k").value(), (SessionState{"running", "step"}));
  EXPECT_EQ(s.mm.get_session("none").value(), std::nullopt);
}

TEST(SessionMemory, CompressionMovesOldSessionsIntoTheArchive) {
  Store s;
  // s1 to s5 are stamped kT0 to kT0 + 4, so s5 is the newest.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(s.mm.upsert_session(fmt::format("s{}", i), "p", "running", fmt::format("c{}", i), std::nullopt));
    s.tick();
  }
  ASSERT_TRUE(s.mm.upsert_session("other", "q", "running", std::nullopt, std::nullopt));
  // Keeping 5 of 5 archives nothing. The report reads as {kept, archived}, and no archive row is
  // created when nothing moves.
  EXPECT_EQ(s.mm.compress_sessions("p", 5).value(), (CompressionReport{5, 0}));
  EXPECT_EQ(s.mm.get_project_memory("p", "session_archive").value(), std::nullopt);

  // Elements already archived stay first, written back compactly with sorted keys.
  ASSERT_TRUE(s.mm.upsert_project_memory("p", "session_archive", R"([ {"z": 1, "a": [2]}, "x" ])", std::nullopt));
  // Keep 2: s5 and s4 stay, and s3, s2 and s1 are appended, newest first, after the two elements
  // already in the archive.
  EXPECT_EQ(s.mm.compress_sessions("p", 2).value(), (CompressionReport{2, 3}));
  auto left = s.mm.list_sessions("p").value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].session_id, "s5");
  EXPECT_EQ(left[1].session_id, "s4");
  // Both the old elements and the new ones are written as compact JSON with their keys in sorted
  // order.
  EXPECT_EQ(s.mm.get_project_memory("p", "session_archive").value(),
            fmt::format(R"([{{"a":[2],"z":1}},"x",)"
                        R"({{"current_step":"c3","session_id":"s3","status":"running","summary":"","updated_at":"{}"}},)"
                        R"({{"current_step":"c2","session_id":"s2","status":"running","summary":"","updated_at":"{}"}},)"
                        R"({{"current_step":"c1","session_id":"s1","status":"running","summary":"","updated_at":"{}"}}])",
                        kT0 + 2, kT0 + 1, kT0));
  EXPECT_EQ(s.text("SELECT summary FROM project_memory WHERE kind='session_archive'"), "compressed session archive");
  // Sessions of another project are not touched by compressing "p".
  EXPECT_EQ(s.mm.list_sessions("q").value().size(), 1u);

  // An archive that is not an array is replaced; keep 0 archives everything.
  ASSERT_TRUE(s.mm.upsert_project_memory("p", "session_archive", "{broken", std::nullopt));
  // The archive text cannot be parsed as an array, so it is dropped. With keep 0, the two
  // remaining sessions become the whole archive, and s5 comes first.
  EXPECT_EQ(s.mm.compress_sessions("p", 0).value(), (CompressionReport{0, 2}));
  auto archive = json::parse(s.mm.get_project_memory("p", "session_archive").value().value()).value();
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive[0]["session_id"], "s5");
  EXPECT_TRUE(s.mm.list_sessions("p").value().empty());
}

// ---- error and decision memory -------------------------------------------------

TEST(ErrorMemory, AutoLogDeduplicatesAndResolves) {
  Store s;
  // The first auto log for a signature inserts a row and returns its id.
  const auto id = s.mm.auto_log_error("p", "t1", "sig", "raw1", "fix1", "open").value();
  s.tick(10);
  // Same project and signature, so the same row is returned. Task, raw text and fix are replaced
  // by the latest values. The status stays "open" because "failing" is not taken over, and
  // created_at stays kT0.
  EXPECT_EQ(s.mm.auto_log_error("p", "t2", "sig", "raw2", "fix2", "failing").value(), id);
  auto e = s.mm.list_errors("p").value().at(0);
  EXPECT_EQ(e, (ErrorRecord{id, "t2", "sig", "raw2", "fix2", "open", "", std::to_string(kT0)}));

  // Only the exact lowercase "resolved" resolves a row, so "Resolved" leaves it open.
  EXPECT_EQ(s.mm.auto_log_error("p", "t3", "sig", "r", "f", "Resolved").value(), id);
  EXPECT_EQ(s.mm.list_errors("p").value().at(0).status, "open");
  // Resolving stamps resolved_at with the current time, which is kT0 + 10.
  EXPECT_EQ(s.mm.auto_log_error("p", "t3", "sig", "r", "f", "resolved").value(), id);
  EXPECT_EQ(s.mm.list_errors("p").value().at(0).resolved_at, std::to_string(kT0 + 10));
  s.tick(10);
  // A later "open" does not reopen a row that is already resolved.
  EXPECT_EQ(s.mm.auto_log_error("p", "t4", "sig", "r", "f", "open").value(), id);
  EXPECT_EQ(s.mm.list_errors("p").value().at(0).status, "resolved");
  // Resolving again moves resolved_at forward to kT0 + 20.
  ASSERT_TRUE(s.mm.auto_log_error("p", "t4", "sig", "r", "f", "resolved"));
  EXPECT_EQ(s.mm.list_errors("p").value().at(0).resolved_at, std::to_string(kT0 + 20));

  // A new signature logged as resolved has no resolution time; another project is another row.
  const auto fresh = s.mm.auto_log_error("p", "", "new", "", "", "resolved").value();
  EXPECT_EQ(s.mm.list_errors("p").value().at(1), (ErrorRecord{fresh, "", "new", "", "", "resolved", "", std::to_string(kT0 + 20)}));
  // Rows are matched per project, so the same signature in "q" gets its own id.
  EXPECT_NE(s.mm.auto_log_error("q", "", "sig", "", "", "open").value(), id);

  // Plain adds never look; a later auto log takes the oldest of them.
  const auto a1 = s.mm.add_error("r", "dup", "x", "y", "open").value();
  const auto a2 = s.mm.add_error("r", "dup", "x", "y", "open").value();
  EXPECT_NE(a1, a2);
  // When several rows share the signature, auto log updates the oldest one, a1. The row a2 keeps
  // its empty task id and the count stays at 2.
  EXPECT_EQ(s.mm.auto_log_error("r", "t", "dup", "z", "y", "open").value(), a1);
  EXPECT_EQ(s.mm.list_errors("r").value().at(1).task_id, "");
  EXPECT_EQ(s.mm.count_errors("r").value(), 2);

  // Resolves by id whatever the signature is.
  ASSERT_TRUE(s.mm.resolve_error(a2));
  EXPECT_EQ(s.mm.list_errors("r").value().at(1).status, "resolved");
  // An id that matches no row still returns success.
  EXPECT_TRUE(s.mm.resolve_error(9999));
  EXPECT_TRUE(s.mm.list_errors("none").value().empty());
  EXPECT_EQ(s.mm.count_errors("none").value(), 0);
}

TEST(DecisionMemory, LogAndList) {
  Store s;
  // Options are stored as given, here a JSON array in text form. add_decision at 382 stores no
  // task, which reads back as empty.
  const auto d1 = s.mm.auto_log_decision("p", "t", "q", "[\"a\",\"b\"]", "a", "why", "system").value();
  const auto d2 = s.mm.add_decision("p", "q2", "[]", "", "", "").value();
  EXPECT_EQ(s.mm.list_decisions("p").value(),
            (std::vector<DecisionRecord>{{d1, "t", "q", "[\"a\",\"b\"]", "a", "why", "system", std::to_string(kT0)},
                                         {d2, "", "q2", "[]", "", "", "", std::to_string(kT0)}}));
  EXPECT_EQ(s.mm.count_decisions("p").value(), 2);
  EXPECT_EQ(s.mm.count_decisions("none").value(), 0);
  EXPECT_TRUE(s.mm.list_decisions("none").value().empty());
  // Counting a state for a project with no rows gives 0 rather than an error.
  EXPECT_EQ(s.mm.count_state("none", "verified").value(), 0);
}

// ---- checkpoints ---------------------------------------------------------------

TEST(Checkpoints, UpsertLoadListDelete) {
  Store s;
  // Checkpoints are keyed by task id.
  ASSERT_TRUE(s.mm.save_checkpoint("t1", "p", "one"));
  s.tick();
  ASSERT_TRUE(s.mm.save_checkpoint("t2", "p", "two"));
  s.tick();
  // Saving t1 again replaces its content and moves it to project q. It keeps row id 1, as the
  // check at 403 shows, rather than getting a new row.
  ASSERT_TRUE(s.mm.save_checkpoint("t1", "q", "one-again"));
  EXPECT_EQ(s.mm.load_checkpoint("t1").value(), "one-again");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM checkpoint_memory WHERE task_id='t1'"), 1);
  EXPECT_EQ(s.scalar("SELECT id FROM checkpoint_memory WHERE task_id='t1'"), 1);
  EXPECT_EQ(s.mm.list_checkpoints("q").value(), std::vector<std::string>{"t1"});
  // Moving t1 back to p puts it in p's list next to t2.
  ASSERT_TRUE(s.mm.save_checkpoint("t1", "p", "three"));
  EXPECT_EQ(s.mm.list_checkpoints("p").value(), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(s.mm.load_checkpoint("none").value(), std::nullopt);
  // Deleting the same task twice succeeds both times. The second call has nothing to delete.
  ASSERT_TRUE(s.mm.delete_checkpoint("t1"));
  ASSERT_TRUE(s.mm.delete_checkpoint("t1"));
  EXPECT_EQ(s.mm.load_checkpoint("t1").value(), std::nullopt);
}

// ---- engineering memory --------------------------------------------------------

EngineeringInput lesson(std::string project, std::string state) {
  // Fields in order: project, source task, error type, root cause, fix, verification result,
  // language, tool version, valid state.
  return EngineeringInput{std::move(project), "task-1", "E_LINK", "missing lib", "add -lm", "builds", "rust", "1.70",
                          std::move(state)};
}

TEST(EngineeringMemory, PutGetAndStates) {
  Store s;
  // put_engineering chooses a starting confidence from the state: 0.5 for verified, as at 425, and
  // 0.0 for deprecated, as at 427. The usage count starts at 0.
  const auto v = s.mm.put_engineering(lesson("p", "verified")).value();
  const auto d = s.mm.put_engineering(lesson("p", "deprecated")).value();
  auto entry = s.mm.get_engineering(v).value().value();
  EXPECT_EQ(entry, (EngineeringEntry{v, "p", "task-1", "E_LINK", "missing lib", "add -lm", "builds", "rust", "1.70",
                                     "verified", 0.5, 0, std::to_string(kT0)}));
  EXPECT_EQ(s.mm.get_engineering(d).value()->confidence, 0.0);
  // The older columns are filled as well: topic and pattern both get the error type, and solution
  // gets the fix.
  EXPECT_EQ(s.text("SELECT topic || '|' || pattern || '|' || solution FROM engineering_memory WHERE id=1"),
            "E_LINK|E_LINK|add -lm");

  // States are matched exactly, so a capitalised state is refused with InvalidState and nothing is
  // written. The count at 434 stays 2.
  auto bad = s.mm.put_engineering(lesson("p", "Verified"));
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(bad.error().message(), "invalid valid_state 'Verified'，应为 pending/verified/deprecated");
  EXPECT_EQ(s.mm.count_engineering("p").value(), 2);

  // The older add path leaves the newer fields empty, sets the state to "pending" and stores the
  // given confidence.
  const auto old = s.mm.add_engineering("p", "swift", "t", "pat", "sol", 0.75).value();
  EXPECT_EQ(s.mm.get_engineering(old).value().value(),
            (EngineeringEntry{old, "p", "", "", "", "", "", "swift", "", "pending", 0.75, 0, std::to_string(kT0)}));
  EXPECT_EQ(s.mm.get_engineering(777).value(), std::nullopt);

  // Filtering by state gives one pending lesson, and nullopt gives all three. An unknown state
  // such as "archived" simply matches nothing.
  EXPECT_EQ(s.mm.list_engineering("p", "pending").value().size(), 1u);
  EXPECT_EQ(s.mm.list_engineering("p", std::nullopt).value().size(), 3u);
  EXPECT_TRUE(s.mm.list_engineering("p", "archived").value().empty());
  // Counts are grouped by state and returned in ascending order of state name.
  EXPECT_EQ(s.mm.count_engineering_by_state("p").value(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"deprecated", 1}, {"pending", 1}, {"verified", 1}}));

  // An unknown id gives a not-found error that names the id.
  auto missing = s.mm.set_engineering_state(42, "pending");
  EXPECT_EQ(missing.error().display(), "not found: engineering id 42");
  EXPECT_EQ(s.mm.set_engineering_state(v, "bogus").error().kind(), ErrorKind::InvalidState);
  s.tick(3);
  // Setting the state it already has still succeeds and refreshes updated_at to kT0 + 3.
  ASSERT_TRUE(s.mm.set_engineering_state(d, "deprecated"));
  EXPECT_EQ(s.mm.get_engineering(d).value()->updated_at, std::to_string(kT0 + 3));
  // Only deprecated lessons of the project are purged, and the count removed is returned.
  EXPECT_EQ(s.mm.purge_deprecated_engineering("p").value(), 1u);
  EXPECT_EQ(s.mm.get_engineering(d).value(), std::nullopt);
  EXPECT_TRUE(s.mm.count_engineering_by_state("none").value().empty());
  EXPECT_EQ(s.mm.purge_deprecated_engineering("none").value(), 0u);
}

TEST(EngineeringMemory, RetirementComparesStampTexts) {
  Store s;
  // Four-digit stamps, as the clock writes them at 5000 and 7000 ms.
  s.clock.set_wall_millis(5000);
  const auto stale = s.mm.put_engineering(lesson("p", "pending")).value();
  const auto verified = s.mm.put_engineering(lesson("p", "verified")).value();
  const auto other = s.mm.put_engineering(lesson("q", "pending")).value();
  s.clock.set_wall_millis(7000);
  const auto fresh = s.mm.put_engineering(lesson("p", "pending")).value();

  // The cut-off is 10000 - 4000 = 6000. As text, "5000" sorts before "6000", so the stale pending
  // lesson is retired. The verified lesson and the newer "7000" lesson stay. Project q is not
  // touched.
  EXPECT_EQ(s.mm.retire_engineering("p", 10000, 4000).value(), (RetirementReport{1, 1, 1}));
  EXPECT_EQ(s.mm.get_engineering(stale).value()->valid_state, "deprecated");
  // A retired lesson is stamped with the given now, 10000, and not with the clock.
  EXPECT_EQ(s.mm.get_engineering(stale).value()->updated_at, "10000");
  EXPECT_EQ(s.mm.get_engineering(verified).value()->valid_state, "verified");
  EXPECT_EQ(s.mm.get_engineering(fresh).value()->valid_state, "pending");
  EXPECT_EQ(s.mm.get_engineering(other).value()->valid_state, "pending");

  // A negative cut-off sorts before every stamp; extreme inputs saturate.
  EXPECT_EQ(s.mm.retire_engineering("q", 5, 10).value().retired, 0u);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // kMin - 1 would overflow and saturates to kMin. Its text begins with '-', so nothing is
  // retired.
  EXPECT_EQ(s.mm.retire_engineering("q", kMin, 1).value().retired, 0u);
  // kMax - kMin saturates to kMax. "5000" sorts before "9223372036854775807" as text, so q's
  // pending lesson is retired.
  EXPECT_EQ(s.mm.retire_engineering("q", kMax, kMin).value().retired, 1u);  // cut-off "9223372036854775807"
}

// ---- wire memory ---------------------------------------------------------------

WireMemoryInput wire(std::optional<std::string> id, std::string project, std::string kind = "error_memory",
                     std::string status = "pending") {
  // Fills every field with fixed values so tests vary only the id, project, kind and status.
  WireMemoryInput in;
  in.entry_id = std::move(id);
  in.project_id = std::move(project);
  in.kind = std::move(kind);
  in.language = "ts";
  in.error_code = "TS2304";
  in.root_cause = "missing import";
  in.fix_points = "import it";
  in.verification = "tsc";
  in.tool_version = "5.4";
  in.status = std::move(status);
  in.source_task_id = "t";
  in.source_build_id = "b";
  return in;
}

std::vector<std::string> ids_of(const std::vector<WireMemoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.entry_id);
  return out;
}

TEST(WireMemory, PutIdentifiersAndRefusals) {
  Store s;
  s.clock.set_wall_millis(kT0 + 1000);
  // With no id, one is generated as "e-" followed by a number at least as large as the current
  // millisecond.
  const std::string a = s.mm.put_wire_memory(wire(std::nullopt, "p")).value();
  // An id of only spaces counts as absent. Within the same millisecond the generated number goes
  // up by one, so the two ids stay distinct.
  const std::string b = s.mm.put_wire_memory(wire("  ", "p")).value();
  // Same millisecond, still two entries.
  ASSERT_EQ(a.substr(0, 2), "e-");
  EXPECT_GE(std::stoll(a.substr(2)), kT0 + 1000);
  EXPECT_EQ(std::stoll(b.substr(2)), std::stoll(a.substr(2)) + 1);
  // In this list call, a limit of 0 and an offset of 0 return every row.
  EXPECT_EQ(s.mm.list_wire_memory("p", std::nullopt, std::nullopt, 0, 0).value().size(), 2u);
  // A given id that is not blank is kept exactly, surrounding spaces included.
  EXPECT_EQ(s.mm.put_wire_memory(wire(" x ", "p")).value(), " x ");

  struct Case {
    std::string kind, status, message;
  };
  for (const Case& c : std::vector<Case>{
           {"Error_Memory", "pending", "invalid kind 'Error_Memory'，应为 error_memory/engineering_memory"},
           {"error_memory", "Verified", "invalid valid_state 'Verified'，应为 pending/verified/deprecated"},
           {"bad", "bad", "invalid kind 'bad'，应为 error_memory/engineering_memory"},
       }) {
    // The kind is checked before the state. The third case, with both invalid, reports the kind.
    auto r = s.mm.put_wire_memory(wire("refused", "p", c.kind, c.status));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid state: " + c.message);
    EXPECT_EQ(r.error().code(), "INVALID_STATE");
  }
  // Two generated ids plus " x ". None of the refused puts wrote a row.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM wire_memory"), 3);
}

TEST(WireMemory, QueriesUpdatesAndSoftDelete) {
  Store s;
  for (int i = 1; i <= 4; ++i) {
    // Odd i gives error_memory (e1 and e3) and even i gives engineering_memory (e2 and e4). Each
    // tick gives the next entry a later stamp.
    auto in = wire(fmt::format("e{}", i), "p", i % 2 ? "error_memory" : "engineering_memory");
    if (i == 3) in.language = "";
    ASSERT_TRUE(s.mm.put_wire_memory(in));
    s.tick();
  }
  ASSERT_TRUE(s.mm.put_wire_memory(wire("q1", "q")));
  // Same stamp as q1: the higher row id comes first.
  ASSERT_TRUE(s.mm.put_wire_memory(wire("q2", "q")));

  // Newest first is e4, e3, e2, e1. Limit 2 with offset 2 skips e4 and e3.
  EXPECT_EQ(ids_of(s.mm.list_wire_memory("p", std::nullopt, std::nullopt, 2, 2).value()),
            (std::vector<std::string>{"e2", "e1"}));
  // With no project filter, entries of both projects are listed, newest first.
  EXPECT_EQ(ids_of(s.mm.list_wire_memory(std::nullopt, std::nullopt, std::nullopt, 0, 0).value()),
            (std::vector<std::string>{"q2", "q1", "e4", "e3", "e2", "e1"}));
  EXPECT_EQ(ids_of(s.mm.list_wire_memory("p", "error_memory", "pending", 0, 0).value()),
            (std::vector<std::string>{"e3", "e1"}));

  MemoryQuery q;
  q.project_id = "p";
  // An empty language is a filter in its own right and not a wildcard. Only e3, stored with an
  // empty language, matches.
  q.language = "";
  EXPECT_EQ(ids_of(s.mm.get_wire_memory(q).value()), std::vector<std::string>{"e3"});
  MemoryQuery all{.kind = "error_memory", .project_id = "p", .language = "ts", .error_code = "TS2304",
                  .status = "pending", .tool_version = "5.4", .limit = 0, .offset = 0};
  EXPECT_EQ(ids_of(s.mm.get_wire_memory(all).value()), std::vector<std::string>{"e1"});
  MemoryQuery paged;
  paged.limit = 3;
  paged.offset = 10;  // not applied
  EXPECT_EQ(ids_of(s.mm.get_wire_memory(paged).value()), (std::vector<std::string>{"q2", "q1", "e4"}));

  // q's entries come newest first (q2, q1), so back() is q1 before it is updated.
  const auto before = s.mm.get_wire_memory(MemoryQuery{.project_id = "q"}).value().back();
  s.tick(7);
  MemoryUpdate u;
  u.verification = "cargo check";
  // Only the fields set in the update change. After it, q1 is the most recently updated entry and
  // comes first.
  ASSERT_TRUE(s.mm.update_wire_memory("q1", u));
  auto after = s.mm.get_wire_memory(MemoryQuery{.project_id = "q"}).value().front();
  EXPECT_EQ(after.entry_id, "q1");
  EXPECT_EQ(after.verification, "cargo check");
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.root_cause, before.root_cause);
  // updated_at moves by exactly the 7 ms ticked, while the other fields keep their earlier values.
  EXPECT_EQ(after.updated_at, std::to_string(std::stoll(before.updated_at) + 7));
  // The status of an update is validated like a put, and "done" is refused.
  EXPECT_EQ(s.mm.update_wire_memory("q1", MemoryUpdate{.status = "done"}).error().kind(), ErrorKind::InvalidState);
  // An update with no fields set still succeeds.
  ASSERT_TRUE(s.mm.update_wire_memory("q1", MemoryUpdate{}));

  ASSERT_TRUE(s.mm.soft_delete_wire_memory("q1"));
  // Once soft-deleted, the entry cannot be found by a second delete or by an update. Both report
  // not-found with the code EXECUTION_FAILED.
  for (auto r : {s.mm.soft_delete_wire_memory("q1"), s.mm.update_wire_memory("q1", u)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not found: wire memory entry q1");
    EXPECT_EQ(r.error().code(), "EXECUTION_FAILED");
  }
  EXPECT_EQ(ids_of(s.mm.list_wire_memory("q", std::nullopt, std::nullopt, 0, 0).value()),
            std::vector<std::string>{"q2"});

  // Putting the id again revives the row under its old id and creation time, in another project.
  s.tick();
  // Putting the deleted id again restores that row under project p, keeping its id and creation
  // time, with a new updated_at and deleted set to false.
  ASSERT_TRUE(s.mm.put_wire_memory(wire("q1", "p")));
  // p's newest entry is q1, so a limit of 1 returns it.
  auto revived = s.mm.list_wire_memory("p", std::nullopt, std::nullopt, 1, 0).value().at(0);
  EXPECT_EQ(revived.entry_id, "q1");
  EXPECT_EQ(revived.id, after.id);
  EXPECT_EQ(revived.created_at, after.created_at);
  EXPECT_NE(revived.updated_at, after.updated_at);
  EXPECT_FALSE(revived.deleted);
}

TEST(WireMemory, ExportDocumentBytes) {
  Store s;
  auto in = wire("e-1", "p");
  // Non-ASCII text is written as it is, and only the quotes are escaped in the exported JSON.
  in.root_cause = "引用缺失 \"quoted\"";
  ASSERT_TRUE(s.mm.put_wire_memory(in));
  // The deleted entry and the entry of project q must not appear in the export.
  ASSERT_TRUE(s.mm.put_wire_memory(wire("gone", "p")));
  ASSERT_TRUE(s.mm.soft_delete_wire_memory("gone"));
  ASSERT_TRUE(s.mm.put_wire_memory(wire("elsewhere", "q")));
  s.tick();
  // A custom audit record at kT0 + 1. The export at kT0 + 2 adds its own record, which appears in
  // the document it produces.
  ASSERT_TRUE(s.mm.record_audit("custom", "p", "first"));
  s.tick();
  const std::string doc = s.mm.export_wire_memory("p").value();
  // Keys at every level are sorted. The export record's detail counts the entries written, here 1,
  // and exported_at equals the clock at the time of export.
  EXPECT_EQ(doc, fmt::format(
                     R"({{"audit":[{{"action":"custom","at_millis":{1},"detail":"first","id":1,"project_id":"p"}},)"
                     R"({{"action":"export","at_millis":{2},"detail":"export 1 entries","id":2,"project_id":"p"}}],)"
                     R"("entries":[{{"created_at":"{0}","deleted":false,"entry_id":"e-1","error_code":"TS2304",)"
                     R"("fix_points":"import it","id":1,"kind":"error_memory","language":"ts","project_id":"p",)"
                     R"("root_cause":"引用缺失 \"quoted\"","source_build_id":"b","source_task_id":"t",)"
                     R"("status":"pending","tool_version":"5.4","updated_at":"{0}","verification":"tsc"}}],)"
                     R"("exported_at":"{2}","project_id":"p"}})",
                     kT0, kT0 + 1, kT0 + 2));

  // A project with no entries still exports a document, and it still records an audit entry for
  // "export 0 entries".
  auto empty = json::parse(s.mm.export_wire_memory("none").value()).value();
  EXPECT_TRUE(empty["entries"].empty());
  EXPECT_EQ(empty["audit"].back()["detail"], "export 0 entries");
}

TEST(WireMemory, ExportHoldsTheNewestFifty) {
  Store s;
  // Sixty entries, each a tick apart, so e59 is the newest.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(s.mm.put_wire_memory(wire(fmt::format("e{:02}", i), "p")));
    s.tick();
  }
  auto doc = json::parse(s.mm.export_wire_memory("p").value()).value();
  // Only 50 entries are exported, newest first, and the audit detail states 50.
  ASSERT_EQ(doc["entries"].size(), 50u);
  EXPECT_EQ(doc["entries"][0]["entry_id"], "e59");
  EXPECT_EQ(doc["audit"].back()["detail"], "export 50 entries");
}

TEST(MemoryShare, LatestSettingDecides) {
  Store s;
  // A project with no share setting is inactive.
  EXPECT_FALSE(s.mm.share_is_active("p").value());
  struct Case {
    std::optional<std::string> expires;
    bool revoked;
    bool active;
  };
  const std::string now = std::to_string(kT0);
  // Each case adds a new share row for p, and only the newest row decides. An expiry that cannot
  // be read as a number, such as empty text, "abc", "+", " 1" or a value too large for 64 bits,
  // leaves the share active. An expiry equal to now is still active, while one earlier than now,
  // such as kT0 - 1 or "-5", is not. A revoked share is inactive whatever its expiry.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, true},
                                         {"", false, true},
                                         {"abc", false, true},
                                         {"+", false, true},
                                         {" 1", false, true},
                                         {"99999999999999999999", false, true},
                                         {now, false, true},
                                         {"+" + now, false, true},
                                         {std::to_string(kT0 - 1), false, false},
                                         {"-5", false, false},
                                         {std::nullopt, true, false},
                                         {std::to_string(kT0 + 100000), true, false}}) {
    ASSERT_TRUE(s.mm.set_memory_share(ShareRecord{"p", "project", "q", c.expires, 1, c.revoked}));
    EXPECT_EQ(s.mm.share_is_active("p").value(), c.active) << c.expires.value_or("(none)") << " " << c.revoked;
  }
  // The fifth case is " 1". Its row keeps scope project "q" and stores the expiry text exactly as
  // it was given.
  EXPECT_EQ(s.text("SELECT COALESCE(scope_project,'-') || expires_at FROM memory_share WHERE id=5"), "q 1");
}

TEST(MemoryAudit, DetailsAreRedacted) {
  Store s;
  // Redaction happens when the record is written. The value after "token=" and the ghp_ string are
  // both replaced before storage.
  ASSERT_TRUE(s.mm.record_audit("share", "p", "token=abc123 by ghp_abcdefghijklmnop"));
  EXPECT_EQ(s.mm.list_audit("p").value().at(0).detail, "token=[REDACTED] by [REDACTED]");
}

TEST(WireMemory, HugeLimitsAndOffsetsAreClamped) {
  Store s;
  // Both values exceed the int64 range. Clamping them keeps the SQL valid, and since p has no rows
  // the result is empty.
  for (std::uint64_t n : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    auto r = s.mm.list_wire_memory("p", std::nullopt, std::nullopt, n, n);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(s.mm.list_wire_memory("p", std::nullopt, std::nullopt, n, 0));
  }
}

TEST(MemoryAudit, SameMillisecondKeepsInsertOrder) {
  Store s;
  ASSERT_TRUE(s.mm.record_audit("b", "p", "x"));
  ASSERT_TRUE(s.mm.record_audit("a", "p", "y"));
  auto trail = s.mm.list_audit("p").value();
  ASSERT_EQ(trail.size(), 2u);
  // Fields: id, action, project, detail, time in milliseconds. Both records share kT0, so the row
  // id keeps them in the order they were inserted.
  EXPECT_EQ(trail[0], (AuditRecord{1, "b", "p", "x", kT0}));
  EXPECT_EQ(trail[1].action, "a");
  // A missing detail becomes JSON null, and keys are written in sorted order.
  EXPECT_EQ(json::dump(memory::to_json(AuditRecord{3, "a", "p", std::nullopt, 5})),
            R"({"action":"a","at_millis":5,"detail":null,"id":3,"project_id":"p"})");
}

// ---- knowledge pool ------------------------------------------------------------

KnowledgeInput knowledge(std::string topic, std::string cause = "cause", std::string fix = "fix",
                         std::optional<std::string> id = std::nullopt) {
  // Fields in order: source entry, project hash, topic, root cause, fix points, language, tool
  // version, optional entry id.
  return KnowledgeInput{"e-1", "hash", std::move(topic), std::move(cause), std::move(fix), "kotlin", "2.0",
                        std::move(id)};
}

TEST(KnowledgePool, RedactionRefusesMarkers) {
  Store s;
  const std::string path_msg = "knowledge_pool: 脱敏校验失败，检出路径标记，拒绝入池";
  auto cred = [](std::string_view m) {
    return fmt::format("knowledge_pool: 脱敏校验失败，检出凭据标记 '{}'，拒绝入池", m);
  };
  struct Case {
    KnowledgeInput in;
    std::string message;
  };
  // Markers are found without regard to case. "PASSWORD" is reported as the lowercase marker, and
  // the second case reports "token" as its marker.
  for (const Case& c : std::vector<Case>{
           {knowledge("Reset the PASSWORD flow"), cred("password")},
           {knowledge("t", "my_api_key_token"), cred("token")},
           {knowledge("t", "c", "edit C:\\Users\\dev\\app.ini"), path_msg},
           {knowledge("t", "c", "see /home/dev"), path_msg},
           {knowledge("t", "c", "\\\\server\\share"), path_msg},
           {knowledge("under /opt/x", "ghp_abc"), path_msg},  // the topic is tested whole first
           {knowledge("GITHUB_PAT_1"), cred("github_pat")},
           {knowledge("A TO\xE2\x84\xAA" "EN here"), cred("token")},  // KELVIN SIGN lower-cases to k
       }) {
    auto r = s.mm.publish_knowledge(c.in);
    ASSERT_FALSE(r) << c.in.topic;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display(), c.message);
  }
  // A refused publish writes no entry and no audit record.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM public_knowledge"), 0);
  EXPECT_TRUE(s.mm.list_audit("_public_").value().empty());

  // Only topic, root cause and fix points are tested; U+0130 lower-cases to i plus a combining dot.
  auto in = knowledge("AP\xC4\xB0_KEY rotation");
  // Language and the source project hash are not checked, so marker text in those fields passes.
  in.language = "password";
  in.source_project_hash = "/home/x";
  EXPECT_TRUE(s.mm.publish_knowledge(in));
}

TEST(KnowledgePool, PublishRetrieveRevoke) {
  Store s;
  // The pool starts at version 1.
  EXPECT_EQ(s.mm.current_pool_version(), 1);
  s.clock.set_wall_millis(kT0 + 5000);
  // Generated knowledge ids begin "kp-". Two ids generated in the same millisecond still differ,
  // as at 747.
  const std::string a = s.mm.publish_knowledge(knowledge("Gradle sync fails")).value();
  ASSERT_EQ(a.substr(0, 3), "kp-");
  const std::string b = s.mm.publish_knowledge(knowledge("npm", "cause", "use GRADLE wrapper")).value();
  EXPECT_NE(a, b);  // same millisecond, distinct ids
  // A given id is kept exactly, spaces included. Publishing it a second time fails as a storage
  // error.
  const std::string c = s.mm.publish_knowledge(knowledge("pip", "c", "f", " mine ")).value();
  EXPECT_EQ(c, " mine ");
  auto dup = s.mm.publish_knowledge(knowledge("pip", "c", "f", " mine "));
  EXPECT_EQ(dup.error().kind(), ErrorKind::Storage);
  // The audit detail is "publish " followed by the id, which is why two spaces appear before
  // "mine".
  EXPECT_EQ(s.mm.list_audit("_public_").value().back().detail, "publish  mine ");

  // Listed newest first by row, so c comes first and a, the oldest, comes last.
  auto all = s.mm.retrieve_knowledge(std::nullopt, 0).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].entry_id, c);
  EXPECT_EQ(all[2], (KnowledgeEntry{1, a, "e-1", "hash", "Gradle sync fails", "cause", "fix", "kotlin", "2.0",
                                    "verified", false, 1, std::to_string(kT0 + 5000), std::to_string(kT0 + 5000)}));
  // A query of only spaces counts as no filter.
  EXPECT_EQ(s.mm.retrieve_knowledge("   ", 0).value().size(), 3u);
  // The query is trimmed and matched without regard to case. It finds a by its topic and b by its
  // fix points.
  EXPECT_EQ(s.mm.retrieve_knowledge(" gradle ", 0).value().size(), 2u);
  EXPECT_EQ(s.mm.retrieve_knowledge(std::nullopt, 1).value().size(), 1u);
  // Keys are serialised in sorted order, so created_at comes first.
  EXPECT_EQ(json::dump(memory::to_json(all[2])).substr(0, 40), R"({"created_at":"1700000005000","entry_id")");

  // Each revoke raises the pool version by one and stores the new version on the revoked row. Row
  // 1 holds 2, as the check at 769 shows.
  ASSERT_TRUE(s.mm.revoke_knowledge(a));
  EXPECT_EQ(s.mm.current_pool_version(), 2);
  EXPECT_EQ(s.mm.list_audit("_public_").value().back().detail, fmt::format("revoke {} -> v2", a));
  ASSERT_TRUE(s.mm.revoke_knowledge(b));
  EXPECT_EQ(s.mm.current_pool_version(), 3);
  EXPECT_EQ(s.scalar("SELECT pool_version FROM public_knowledge WHERE id=1"), 2);
  const std::size_t audits = s.mm.list_audit("_public_").value().size();
  // Revoking twice, revoking an unknown id and deprecating an unknown id all fail with NotFound.
  // None of them adds an audit record.
  for (auto r : {s.mm.revoke_knowledge(a), s.mm.revoke_knowledge("unknown"), s.mm.deprecate_knowledge("unknown")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  }
  EXPECT_EQ(s.mm.revoke_knowledge("x").error().display(), "not found: knowledge entry x");
  EXPECT_EQ(s.mm.list_audit("_public_").value().size(), audits);

  ASSERT_TRUE(s.mm.deprecate_knowledge(c));
  // A revoked entry can still be deprecated. Afterwards every entry is either revoked or
  // deprecated, and retrieval returns nothing.
  ASSERT_TRUE(s.mm.deprecate_knowledge(a));  // revoked entries too
  EXPECT_TRUE(s.mm.retrieve_knowledge(std::nullopt, 0).value().empty());
  // Publishing does not raise the pool version. The new entry reads back with pool_version 1 while
  // the pool itself is at 3.
  ASSERT_TRUE(s.mm.publish_knowledge(knowledge("new")));
  EXPECT_EQ(s.mm.current_pool_version(), 3);
  EXPECT_EQ(s.mm.retrieve_knowledge(std::nullopt, 0).value().at(0).pool_version, 1);
}

}  // namespace
}  // namespace kestro
