// File timeline inserts and checkpoint saves through the memory store, side
// by side with the same statements on a raw SQLite connection opened with
// the same flags and pragmas. The store should keep at least 80% of the raw
// rate.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "kestro/memory.hpp"
#include "test_support.hpp"

namespace {
using kestro::MemoryManager;

constexpr const char* kInsertEvent =
    "INSERT INTO file_timeline(project_id,task_id,op,path,prev_path,fingerprint,size,at_millis) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr const char* kSaveCheckpoint =
    "INSERT INTO checkpoint_memory(task_id,project_id,state_blob,created_at) VALUES (?1,?2,?3,?4) "
    "ON CONFLICT(task_id) DO UPDATE SET state_blob=excluded.state_blob, project_id=excluded.project_id, "
    "created_at=excluded.created_at";

const std::string kFingerprint(64, 'f');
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
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2((dir / "project.db").c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  return db;
}

void bind_text(sqlite3_stmt* s, int pos, const std::string& v) {
  sqlite3_bind_text(s, pos, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void BM_TimelineInsert_Store(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto event = kestro::FileEvent::make("p1", "p1", kestro::FileOp::Modify, "Sources/App.swift", std::nullopt,
                                         kFingerprint, 120, 1'700'000'000'000 + i++);
    benchmark::DoNotOptimize(mm.record_file_event(event).value());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TimelineInsert_Raw(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  sqlite3* db = open_raw(dir);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto event = kestro::FileEvent::make("p1", "p1", kestro::FileOp::Modify, "Sources/App.swift", std::nullopt,
                                         kFingerprint, 120, 1'700'000'000'000 + i++);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, kInsertEvent, -1, &s, nullptr);
    bind_text(s, 1, event.project_id);
    bind_text(s, 2, event.task_id);
    bind_text(s, 3, event.op);
    bind_text(s, 4, event.path);
    sqlite3_bind_null(s, 5);
    bind_text(s, 6, *event.fingerprint);
    sqlite3_bind_int64(s, 7, event.size);
    sqlite3_bind_int64(s, 8, event.at_millis);
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckpointSave_Store(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  MemoryManager mm = open_store(dir);
  for (auto _ : state) {
    if (!mm.save_checkpoint("p1", "p1", kBlob)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckpointSave_Raw(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench");
  sqlite3* db = open_raw(dir);
  for (auto _ : state) {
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
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TimelineInsert_Store)->UseRealTime();
BENCHMARK(BM_TimelineInsert_Raw)->UseRealTime();
BENCHMARK(BM_CheckpointSave_Store)->UseRealTime();
BENCHMARK(BM_CheckpointSave_Raw)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
