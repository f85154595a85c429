// Spawn-to-exit of /bin/true through the process runner, next to a bare
// posix_spawn + waitpid loop measured in the same run. The runner should stay
// within twice the bare loop: the wait for the child adds no fixed delay.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "kestro/process.hpp"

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

}  // namespace

BENCHMARK_MAIN();
