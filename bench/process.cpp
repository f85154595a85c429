// Spawn-to-exit of /bin/true through the process runner, next to a bare
// posix_spawn + waitpid loop measured in the same run. Target: the runner at
// most 1.1x the bare loop. The runner's side includes the run's keeper (the
// second process that holds the command's descendants), its start, its
// notes and its end, and where the system allows them the run's own PID and
// mount namespaces with their /proc and /tmp (a folder on disk, made and
// locked for every run; its removal follows on a thread of the runner's,
// which the next run meets only as a busier disk). A second comparison takes
// the runner without namespaces (the fallback road), so the share of the
// namespaces shows; part of it is the kernel's taking down of the run's
// mount namespace, which waits for an RCU grace period as the run's last
// process exits.
//
// Run without arguments it alternates runner and bare rounds in one process
// and prints both sides and the ratio ("--rounds=N"); any --benchmark_* flag
// runs the Google Benchmark cases as well. Before those, it times the first
// and the second run of as many fresh processes (forked before this one ran
// anything), each over a bare spawn in that process: a process's first run
// also finds out what the system allows, readies the runs' folder and
// sweeps it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "kestro/process.hpp"
#include "side_by_side.hpp"

extern char** environ;

namespace {

void BM_RunnerTrue(benchmark::State& state) {
  const kestro::ProcessManager pm;
  const auto ctx = kestro::OpContext::make("bench", "bench", kestro::context::PermissionScope::Admin, "bench");
  const auto spec = kestro::CmdSpec::make("/bin/true", "");
  for (auto _ : state) {
    auto out = pm.run(ctx, spec, std::chrono::seconds(10));
    if (!out || out->exit_code != 0) {
      state.SkipWithError("run failed");
      return;
    }
  }
}
BENCHMARK(BM_RunnerTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first and the second run's spawn-to-exit in a process forked from
// this one, which has run nothing yet, and a bare spawn's in the same
// process just before them (what the machine's load makes of a spawn at
// that moment), in nanoseconds.
struct FreshRuns {
  double bare = 0;
  double first = 0;
  double second = 0;
};

FreshRuns runs_of_a_fresh_process() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    const kestro::ProcessManager pm;
    const auto ctx = kestro::OpContext::make("bench", "bench", kestro::context::PermissionScope::Admin, "bench");
    const auto spec = kestro::CmdSpec::make("/bin/true", "");
    const auto timed = [](const auto& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto run = [&] {
      auto out = pm.run(ctx, spec, std::chrono::seconds(10));
      if (!out || out->exit_code != 0) std::_Exit(1);
    };
    FreshRuns took;
    took.bare = timed([] {
      char arg0[] = "/bin/true";
      char* argv[] = {arg0, nullptr};
      pid_t child = -1;
      if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::_Exit(1);
      int status = 0;
      waitpid(child, &status, 0);
    });
    took.first = timed(run);
    took.second = timed(run);
    if (::write(fds[1], &took, sizeof took) != static_cast<ssize_t>(sizeof took)) std::_Exit(1);
    std::exit(0);  // the runs' folders go at the exit, as in the program
  }
  ::close(fds[1]);
  FreshRuns took;
  const bool read = ::read(fds[0], &took, sizeof took) == static_cast<ssize_t>(sizeof took);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_arg(argc, argv, 30);
  {
    std::vector<double> first, second, first_ratio, second_ratio;
    for (int r = 0; r < rounds; ++r) {
      const FreshRuns took = runs_of_a_fresh_process();
      first.push_back(took.first);
      second.push_back(took.second);
      first_ratio.push_back(took.first / took.bare);
      second_ratio.push_back(took.second / took.bare);
    }
    std::printf("spawn-to-exit of /bin/true in a fresh process (%d processes; ratio: over a bare spawn there)\n",
                rounds);
    const auto line = [](const char* what, const std::vector<double>& ns, const std::vector<double>& ratio) {
      const bench::Spread t = bench::spread_of(ns), q = bench::spread_of(ratio);
      std::printf("  %-10s %12.1f ns/op  [p10 %.1f, p90 %.1f]  ratio %.3fx [p10 %.3f, p90 %.3f]\n", what, t.median,
                  t.low, t.high, q.median, q.low, q.high);
    };
    line("first run", first, first_ratio);
    line("second run", second, second_ratio);
    std::fflush(stdout);
  }
  const kestro::ProcessManager pm;
  const auto ctx = kestro::OpContext::make("bench", "bench", kestro::context::PermissionScope::Admin, "bench");
  const auto spec = kestro::CmdSpec::make("/bin/true", "");
  char arg0[] = "/bin/true";
  char* argv_true[] = {arg0, nullptr};
  constexpr int kOps = 10;
  const auto bare = [&] {
    for (int i = 0; i < kOps; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv_true, environ) != 0) std::abort();
      int status = 0;
      waitpid(pid, &status, 0);
    }
  };
  const auto c = bench::compare(
      rounds, kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          auto out = pm.run(ctx, spec, std::chrono::seconds(10));
          if (!out || out->exit_code != 0) std::abort();
        }
      },
      bare);
  bench::print("spawn-to-exit of /bin/true (target: runner time <= 1.1x bare)", "runner", "bare", c, false, rounds);
  kestro::process::RawRun plain;
  plain.own_namespace = false;
  const auto without = bench::compare(
      rounds, kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          auto out = kestro::process::run_raw(spec, plain);
          if (!out || out->exit_code != 0) std::abort();
        }
      },
      bare);
  bench::print(fmt::format("the same without namespaces (namespaces here: {})",
                           kestro::process::namespaces_available() ? "yes" : "no"),
               "runner", "bare", without, false, rounds);
  if (bench::wants_gbench(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
