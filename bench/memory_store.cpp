// The memory store side by side with the same statements on a raw SQLite
// connection opened with the same flags and pragmas, preparing each
// statement per call as a hand-written read or write would. Targets: a read
// of 200 timeline rows at least 0.9x the raw speed, timeline inserts and
// checkpoint saves at least 0.95x.
//
// Run without arguments it alternates store and raw rounds in one process
// and prints both sides and the ratio ("--rounds=N"); any --benchmark_* flag
// runs the Google Benchmark cases as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestro/memory.hpp"
#include "side_by_side.hpp"
#include "test_support.hpp"

namespace {
using kestro::MemoryManager;

// The eight placeholders are bound by raw_insert in this same order; prev_path (?5) is always
// bound NULL there.
constexpr const char* kInsertEvent =
    "INSERT INTO file_timeline(project_id,task_id,op,path,prev_path,fingerprint,size,at_millis) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
// Upsert keyed on task_id: every save after the first for "p1" replaces that one row, so the
// checkpoint cases time an update rather than a growing table.
constexpr const char* kSaveCheckpoint =
    "INSERT INTO checkpoint_memory(task_id,project_id,state_blob,created_at) VALUES (?1,?2,?3,?4) "
    "ON CONFLICT(task_id) DO UPDATE SET state_blob=excluded.state_blob, project_id=excluded.project_id, "
    "created_at=excluded.created_at";

// A 64-character fingerprint, the same for every event written here.
const std::string kFingerprint(64, 'f');
// Fixed JSON text, stored as-is on both sides, so store and raw write identical bytes.
const std::string kBlob =
    R"({"task_id":"p1","customer_id":"demo-customer","project_id":"p1","session_id":"session-p1",)"
    R"("workspace_id":"p1","language":"","tool_name":"","arguments":null,"permission_scope":"WriteWorkspace",)"
    R"("timeout_ms":30000,"result":null,"status":"Running","completed_steps":[],"started_at_millis":1700000000000})";

MemoryManager open_store(const kestro::test::TempDir& dir) {
  return MemoryManager::open(dir / "meta.db", dir / "project.db").value();
}

// A raw connection to a database the store has already laid out.
sqlite3* open_raw(const kestro::test::TempDir& dir) {
  { open_store(dir); }
  // The scoped open_store above has already let the store lay out the tables and has closed its
  // connection before this one opens project.db.
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2((dir / "project.db").c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
  // Waits up to 5000 ms on a locked database instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys is a per-connection setting, so it has to be set on this connection itself.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  return db;
}

void bind_text(sqlite3_stmt* s, int pos, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, which is needed because callers
  // pass temporaries such as the std::string built from "p1", gone before sqlite3_step; the
  // explicit length spares a scan for the terminator.
  sqlite3_bind_text(s, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// The n-th event of a run: one file modified, a millisecond apart.
kestro::FileEvent event_at(std::int64_t n) {
  // Only the timestamp varies: n = 0 gives 1700000000000 and n = 5 gives 1700000000005.
  return kestro::FileEvent::make("p1", "p1", kestro::FileOp::Modify, "Sources/App.swift", std::nullopt, kFingerprint,
                                 120, 1'700'000'000'000 + n);
}

// The store's insert and checkpoint save written against the driver, each
// statement prepared afresh as the store prepares it.
std::int64_t raw_insert(sqlite3* db, const kestro::FileEvent& event) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kInsertEvent, -1, &s, nullptr);
  bind_text(s, 1, event.project_id);
  bind_text(s, 2, event.task_id);
  bind_text(s, 3, event.op);
  bind_text(s, 4, event.path);
  sqlite3_bind_null(s, 5);
  // event_at always sets a fingerprint, so the dereference has a value here.
  bind_text(s, 6, *event.fingerprint);
  sqlite3_bind_int64(s, 7, event.size);
  sqlite3_bind_int64(s, 8, event.at_millis);
  // Any result but SQLITE_DONE aborts, so a failed insert can never be counted as a fast one.
  if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  sqlite3_finalize(s);
  // Returns the new row's id, giving DoNotOptimize a value just as the store's insert does.
  return sqlite3_last_insert_rowid(db);
}

void raw_save_checkpoint(sqlite3* db) {
  // created_at is bound as the decimal text of the current milliseconds.
  const std::string now = std::to_string(kestro::now_millis());
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kSaveCheckpoint, -1, &s, nullptr);
  bind_text(s, 1, "p1");
  bind_text(s, 2, "p1");
  bind_text(s, 3, kBlob);
  bind_text(s, 4, now);
  if (sqlite3_step(s) != SQLITE_DONE) std::abort();
  sqlite3_finalize(s);
}

void BM_TimelineInsert_Store(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  std::int64_t i = 0;
  // i++ gives each insert its own timestamp, as the raw case does with its own counter.
  for (auto _ : state) benchmark::DoNotOptimize(mm.record_file_event(event_at(i++)).value());
  state.SetItemsProcessed(state.iterations());
}

void BM_TimelineInsert_Raw(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  sqlite3* db = open_raw(dir);
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(raw_insert(db, event_at(i++)));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckpointSave_Store(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  for (auto _ : state) {
    // A failed save aborts the whole benchmark rather than being timed.
    if (!mm.save_checkpoint("p1", "p1", kBlob)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckpointSave_Raw(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  sqlite3* db = open_raw(dir);
  for (auto _ : state) raw_save_checkpoint(db);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// ---- reads ------------------------------------------------------------------

constexpr const char* kReadSince =
    "SELECT project_id, task_id, op, path, prev_path, fingerprint, size, at_millis FROM file_timeline "
    "WHERE project_id=?1 AND at_millis>=?2 AND at_millis<=?3 ORDER BY at_millis, id";
constexpr int kReadRows = 200;

// 200 rows of the project read back, among as many of another project.
void fill_timeline(MemoryManager& mm) {
  // Builds 400 events. Even i goes to p1 and odd i to p2, giving 200 rows each. Every i with i %
  // 10 == 4 (4, 14, 24, …, all even, so all in p1) is a Rename with a prev_path. The task changes
  // every 20 events, and size and time rise by one per event.
  for (int i = 0; i < 2 * kReadRows; ++i) {
    const bool ours = i % 2 == 0;
    std::optional<std::string> prev;
    if (i % 10 == 4) prev = "Sources/Old" + std::to_string(i) + ".swift";
    auto event = kestro::FileEvent::make(ours ? "p1" : "p2", "task-" + std::to_string(i / 20),
                                         i % 10 == 4 ? kestro::FileOp::Rename : kestro::FileOp::Modify,
                                         "Sources/App" + std::to_string(i) + ".swift", prev, kFingerprint, 120 + i,
                                         1'700'000'000'000 + i);
    if (!mm.record_file_event(event)) std::abort();
  }
}

std::vector<kestro::FileEvent> raw_read(sqlite3* db) {
  // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so it matches
  // the text just fetched.
  const auto text = [](sqlite3_stmt* s, int col) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  };
  // Maps NULL columns to nullopt, as with prev_path on Modify rows, so the rows compare equal to
  // the store's.
  const auto optional_text = [&](sqlite3_stmt* s, int col) -> std::optional<std::string> {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
    return text(s, col);
  };
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kReadSince, -1, &s, nullptr);
  bind_text(s, 1, "p1");
  sqlite3_bind_int64(s, 2, 0);
  // Bounds from 0 to the largest int64 cover every timestamp, so only the project filter limits
  // the rows.
  sqlite3_bind_int64(s, 3, std::numeric_limits<std::int64_t>::max());
  std::vector<kestro::FileEvent> rows;
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    kestro::FileEvent e;
    e.project_id = text(s, 0);
    e.task_id = text(s, 1);
    e.op = text(s, 2);
    e.path = text(s, 3);
    e.prev_path = optional_text(s, 4);
    e.fingerprint = optional_text(s, 5);
    e.size = sqlite3_column_int64(s, 6);
    e.at_millis = sqlite3_column_int64(s, 7);
    rows.push_back(std::move(e));
  }
  // The loop stops at the first result that is not a row; anything but SQLITE_DONE aborts.
  if (rc != SQLITE_DONE) std::abort();
  sqlite3_finalize(s);
  return rows;
}

void BM_TimelineRead_Store(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  fill_timeline(mm);
  for (auto _ : state) benchmark::DoNotOptimize(mm.file_timeline_since("p1", std::nullopt).value());
  // Each iteration reads 200 rows, so the item rate counts rows.
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

void BM_TimelineRead_Raw(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  {
    // The filler's scope closes the store before the raw connection opens the same file.
    MemoryManager filler = open_store(dir);
    fill_timeline(filler);
  }
  sqlite3* db = open_raw(dir);
  for (auto _ : state) benchmark::DoNotOptimize(raw_read(db));
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kReadRows);
}

// Wall-clock time, so time spent waiting on the disk counts too.
BENCHMARK(BM_TimelineRead_Store)->UseRealTime();
BENCHMARK(BM_TimelineRead_Raw)->UseRealTime();
BENCHMARK(BM_TimelineInsert_Store)->UseRealTime();
BENCHMARK(BM_TimelineInsert_Raw)->UseRealTime();
BENCHMARK(BM_CheckpointSave_Store)->UseRealTime();
BENCHMARK(BM_CheckpointSave_Raw)->UseRealTime();

// ---- store and raw in alternating rounds ---------------------------------------

void compare_reads(int rounds) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  fill_timeline(mm);
  sqlite3* db = open_raw(dir);
  // Both sides must give the same rows before their times mean anything.
  if (raw_read(db) != mm.file_timeline_since("p1", std::nullopt).value()) std::abort();
  // Also confirms that the p2 rows are filtered out: exactly 200 rows.
  if (raw_read(db).size() != kReadRows) std::abort();
  // Each timed side of a round runs this many reads.
  constexpr int kOps = 100;
  const auto c = bench::compare(
      rounds, kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) benchmark::DoNotOptimize(mm.file_timeline_since("p1", std::nullopt).value());
      },
      [&] {
        for (int i = 0; i < kOps; ++i) benchmark::DoNotOptimize(raw_read(db));
      });
  sqlite3_close(db);
  bench::print("read of 200 timeline rows (target: store speed >= 0.9x raw)", "store", "raw", c, true, rounds);
}

void compare_inserts(int rounds) {
  // Separate directories keep each side's table growing on its own, so neither side's inserts add
  // to the other's cost.
  kestro::test::TempDir store_dir("kestro-bench"), raw_dir("kestro-bench");
  MemoryManager mm = open_store(store_dir);
  sqlite3* db = open_raw(raw_dir);
  // Separate counters give each side the same run of timestamps, starting from 0.
  std::int64_t i = 0, j = 0;
  constexpr int kOps = 200;
  const auto c = bench::compare(
      rounds, kOps,
      [&] {
        for (int k = 0; k < kOps; ++k) benchmark::DoNotOptimize(mm.record_file_event(event_at(i++)).value());
      },
      [&] {
        for (int k = 0; k < kOps; ++k) benchmark::DoNotOptimize(raw_insert(db, event_at(j++)));
      });
  sqlite3_close(db);
  bench::print("timeline insert (target: store speed >= 0.95x raw)", "store", "raw", c, true, rounds);
}

void compare_checkpoints(int rounds) {
  kestro::test::TempDir store_dir("kestro-bench"), raw_dir("kestro-bench");
  MemoryManager mm = open_store(store_dir);
  sqlite3* db = open_raw(raw_dir);
  constexpr int kOps = 200;
  const auto c = bench::compare(
      rounds, kOps,
      [&] {
        for (int k = 0; k < kOps; ++k) {
          if (!mm.save_checkpoint("p1", "p1", kBlob)) std::abort();
        }
      },
      [&] {
        for (int k = 0; k < kOps; ++k) raw_save_checkpoint(db);
      });
  sqlite3_close(db);
  bench::print("checkpoint save (target: store speed >= 0.95x raw)", "store", "raw", c, true, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 40 rounds when none is given.
  const int rounds = bench::rounds_arg(argc, argv, 40);
  compare_reads(rounds);
  compare_inserts(rounds);
  compare_checkpoints(rounds);
  // The Google Benchmark cases run only after all three comparisons; Initialize takes the
  // benchmark flags out of argc and argv.
  if (bench::wants_gbench(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
