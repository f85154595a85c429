// Tasks per second of one wire executor draining a queue of create_file
// tasks from the mock router over loopback: each task is polled, claimed,
// run and reported (eight requests on eight connections). The same tasks
// are also run locally without the router, so the share of the drain spent
// in the transport can be given: transport_share = 1 - local / drain.
// Goal: at least 500 create_file tasks per second.
//
// The same drain through the executor host, as the program runs it: each
// task is also on record in the executor's folder (written whole when it is
// polled and again with its result, removed once the router has it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kestro/executor_host.hpp"
#include "kestro/wire_executor.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace {
using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
// The last run's figure, printed against its goal after the runs.
double g_tasks_per_s = 0;

WireTask create_task(int n) {
  WireTask t;
  t.task_id = fmt::format("bench-{}", n);
  t.customer_id = "c1";
  t.project_id = "bench-proj";
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.language = "ts";
  t.tool_name = "create_file";
  t.arguments = {{"path", fmt::format("src/file-{}.ts", n % 50)}, {"content", "export const answer = 42;\n"}};
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {"test"}};
  t.timeout = 30;
  return t;
}

// One iteration drains kBatch queued tasks.
void BM_DrainCreateFileTasks(benchmark::State& state) {
  test::TempDir dir("kestro-bench-exec");
  const MockRouter mock = wire_mock::start(0).value();
  WireExecutor exec = WireExecutor::make(WireClient::make(mock.base_url, "bench-exec", "bench-proj").value(),
                                         dir / "root");
  if (auto r = exec.client().register_executor(); !r) {
    state.SkipWithError(r.error().display().c_str());
    return;
  }
  double drain_seconds = 0, local_seconds = 0;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mock.with_state([&](MockState& s) {
      // The mock keeps everything; start each batch from a clean slate so
      // its own bookkeeping does not grow into the figures.
      s.tasks.clear();
      s.order.clear();
      s.logs.clear();
      s.heartbeats.clear();
      s.task_created.clear();
      s.status_changed.clear();
      s.received.clear();
      for (int i = 0; i < kBatch; ++i) {
        WireTask t = create_task(next + i);
        const std::string id = t.task_id;
        s.order.push_back(id);
        s.tasks[id] = wire_mock::MockTask{std::move(t), std::string("bench-exec"), "CREATED", std::nullopt};
      }
    });
    state.ResumeTiming();

    const auto start = Clock::now();
    int done = 0;
    while (true) {
      auto o = exec.run_once();
      if (!o) {
        state.SkipWithError(o.error().display().c_str());
        return;
      }
      if (!*o) break;
      if (!(*o)->ok) {
        state.SkipWithError((*o)->error_message.value_or("task failed").c_str());
        return;
      }
      ++done;
    }
    drain_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (done != kBatch) {
      state.SkipWithError(fmt::format("the queue did not drain: {} of {}", done, kBatch).c_str());
      return;
    }

    state.PauseTiming();
    const auto local_start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(exec.execute(create_task(next + i)));
    local_seconds += std::chrono::duration<double>(Clock::now() - local_start).count();
    next += kBatch;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  g_tasks_per_s = static_cast<double>(next) / drain_seconds;
  state.counters["tasks_per_s"] = benchmark::Counter(g_tasks_per_s);
  state.counters["transport_share"] = drain_seconds > 0 ? 1.0 - local_seconds / drain_seconds : 0;
}
BENCHMARK(BM_DrainCreateFileTasks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_HostDrainCreateFileTasks(benchmark::State& state) {
  test::TempDir dir("kestro-bench-host");
  const MockRouter mock = wire_mock::start(0).value();
  auto started = ExecutorHost::start(mock.base_url, "bench-exec", "bench-proj", dir / "exec");
  if (!started) {
    state.SkipWithError(started.error().display().c_str());
    return;
  }
  ExecutorHost host = std::move(*started);
  int next = 0;
  double drain_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mock.with_state([&](MockState& s) {
      s = MockState{};
      s.bindings[{"bench-exec", "bench-proj"}] = true;
      for (int i = 0; i < kBatch; ++i) {
        WireTask t = create_task(next + i);
        const std::string id = t.task_id;
        s.order.push_back(id);
        s.tasks[id] = wire_mock::MockTask{std::move(t), std::string("bench-exec"), "CREATED", std::nullopt};
      }
    });
    state.ResumeTiming();
    const auto start = Clock::now();
    int done = 0;
    while (true) {
      auto o = host.run_once();
      if (!o) {
        state.SkipWithError(o.error().display().c_str());
        return;
      }
      if (!*o) break;
      ++done;
    }
    drain_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (done != kBatch) {
      state.SkipWithError(fmt::format("the queue did not drain: {} of {}", done, kBatch).c_str());
      return;
    }
    next += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["tasks_per_s"] = benchmark::Counter(drain_seconds > 0 ? next / drain_seconds : 0);
}
BENCHMARK(BM_HostDrainCreateFileTasks)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_tasks_per_s > 0) {
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("create_file tasks drained %.0f/s  goal >= 500: %s  (load average %.2f)\n", g_tasks_per_s,
                g_tasks_per_s >= 500 ? "met" : "MISSED", load[0]);
  }
  benchmark::Shutdown();
  return 0;
}
