// The cost of one audited agent action with 1k, 10k and 100k entries already
// in the audit log. Target: at 100k lines within 2x of the cost at 1k, for a
// long-lived agent (BM_AuditedAction) and for the first action of a new
// agent (BM_FirstActionOfANewAgent).
//
// BM_AuditedAction is a long-lived agent numbering and appending one entry
// (the read of the log since its previous entry included). BM_FullReadNumbering
// numbers by listing the whole log first, for comparison.
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/agent.hpp"
#include "kestro/fsutil.hpp"
#include "test_support.hpp"

namespace {
using namespace kestro;

void fill_log(const std::filesystem::path& root, std::int64_t lines) {
  std::string text;
  for (std::int64_t i = 1; i <= lines; ++i) {
    agent::AuditEntry e{static_cast<std::uint64_t>(i), 1'700'000'000'000 + i, "run_command", "desktop-shell",
                        "git status --short -> exit=0", "ok"};
    text += json::dump(agent::to_json(e));
    text += '\n';
  }
  std::filesystem::create_directories(root / ".audit");
  if (!fsutil::write_file(root / ".audit/audit.jsonl", text)) std::abort();
}

void BM_AuditedAction(benchmark::State& state) {
  test::TempDir dir("kestro-bench-audit");
  fill_log(dir.path(), state.range(0));
  auto agent = LocalAgent::with_scope(dir.path(), "desktop-shell", context::PermissionScope::WriteWorkspace).value();
  agent.append_audit("file_read", "read notes/a.txt", "ok");  // the agent has seen the log once
  for (auto _ : state) agent.append_audit("file_read", "read notes/a.txt", "ok");
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AuditedAction)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_FirstActionOfANewAgent(benchmark::State& state) {
  test::TempDir dir("kestro-bench-audit");
  fill_log(dir.path(), state.range(0));
  for (auto _ : state) {
    auto agent = LocalAgent::with_scope(dir.path(), "desktop-shell", context::PermissionScope::WriteWorkspace).value();
    agent.append_audit("file_read", "read notes/a.txt", "ok");
  }
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstActionOfANewAgent)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_FullReadNumbering(benchmark::State& state) {
  test::TempDir dir("kestro-bench-audit");
  fill_log(dir.path(), state.range(0));
  auto log = AuditLog::open(dir.path()).value();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto all = log.list();
    seq = all ? all->size() + 1 : 1;
    (void)log.append(agent::AuditEntry{seq, 1, "file_read", "desktop-shell", "read notes/a.txt", "ok"});
  }
  benchmark::DoNotOptimize(seq);
}
BENCHMARK(BM_FullReadNumbering)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
