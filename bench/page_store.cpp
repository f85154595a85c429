// What a check of a conversations save costs the program: reading the value
// back from the web view's storage file (a blob of UTF-16 code units, the
// file in write-ahead-log mode with the writer holding it open) and hashing
// it, for lists of 100 KiB to 5 MiB of text. It runs on the command thread a
// moment after each save; target: a 5 MiB list under 50 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "kestro/sqlite.hpp"
#include "shell/page_store.hpp"
#include "test_support.hpp"

namespace {

using kestro::shell::page_store::stored_digest;

void CheckASave(benchmark::State& state) {
  const std::size_t units = static_cast<std::size_t>(state.range(0)) * 1024;
  kestro::test::TempDir dir;
  const auto file = dir / "kestro_localhost_0.localstorage";
  auto writer = kestro::sqlite::Connection::open(file, kestro::sqlite::kOpenReadWrite | kestro::sqlite::kOpenCreate);
  if (!writer || !writer->exec("PRAGMA journal_mode=WAL; CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT "
                               "REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)"))
    std::abort();
  // Conversation text: mostly ASCII JSON with some Chinese, as UTF-16.
  std::u16string text;
  while (text.size() < units) text += u"{\"role\":\"assistant\",\"html\":\"好的，我按这个方案继续。\"},";
  text.resize(units);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(writer->handle(), "INSERT INTO ItemTable VALUES ('p710.sessions', ?1)", -1, &st, nullptr);
  sqlite3_bind_blob(st, 1, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_finalize(st);
  for (auto _ : state) {
    auto held = stored_digest(file, "p710.sessions");
    if (!held || !*held) std::abort();
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * units * 2));
}
BENCHMARK(CheckASave)->Arg(100)->Arg(1024)->Arg(5 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
