// The windowed program's start and its status command under load.
//
// BM_FirstAnsweredCommand: from starting a fresh process to the page's first
// answered command (the page calls runtime_status as soon as it has loaded,
// then shutdown; the time is taken when the shutdown request arrives, one
// bridge round trip after the first answer). Needs a display:
//   scripts/with-keyring-xvfb build/bench/bench_startup
//
// BM_RuntimeStatusDuringTask: runtime_status through the router while the
// worker thread holds the watchdog for a 2 s executor cycle (a router whose
// task poll answers after 2 s). Target: p99 under 5 ms, and never as long as
// the cycle: the command reads what the worker publishes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "app_runtime.hpp"
#include "commands/router.hpp"
#include "entry.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int child_main(int fd) {
  kestro::entry::WindowRun run;
  run.options.ephemeral = true;
  run.observer = [fd](kestro::shell::App& app, const kestro::shell::RunEvent& ev) {
    if (ev.kind == kestro::shell::RunEvent::Kind::PageLoaded) {
      app.window("main")->eval(
          "window.__KESTRO__.core.invoke('runtime_status').then(() => window.__KESTRO__.core.invoke('shutdown'))");
    } else if (ev.kind == kestro::shell::RunEvent::Kind::ExitRequested) {
      [[maybe_unused]] auto n = write(fd, "A", 1);
    }
  };
  return kestro::entry::run_window(run);
}

void BM_FirstAnsweredCommand(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under scripts/with-keyring-xvfb");
    return;
  }
  kestro::test::TempDir dir("kestro-bench-start");
  setenv("KESTRO_APP_ROOT", (dir / "home").c_str(), 1);
  setenv("KESTRO_WORKSPACE_ROOT", (dir / "ws").c_str(), 1);
  unsetenv("KESTRO_ROUTER_ENDPOINT");
  unsetenv("KESTRO_DESKTOP_BASE");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = dup(fds[1]);  // without close-on-exec
      std::string arg = std::to_string(fd);
      execl(self.c_str(), self.c_str(), "--child", arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    bool answered = poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    close(fds[0]);
    int status = 0;
    if (!answered) kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not answer, or did not end cleanly");
      return;
    }
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_FirstAnsweredCommand)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

class MemorySecrets final : public kestro::SecretStore {
 public:
  kestro::Result<std::optional<std::string>> get(std::string_view name) override {
    auto it = items_.find(std::string(name));
    return it == items_.end() ? std::optional<std::string>{} : std::optional<std::string>{it->second};
  }
  kestro::Status set(std::string_view name, std::string_view value) override {
    items_[std::string(name)] = std::string(value);
    return kestro::ok();
  }
  kestro::Status remove(std::string_view name) override {
    items_.erase(std::string(name));
    return kestro::ok();
  }

 private:
  std::map<std::string, std::string> items_;
};

std::size_t polls(const kestro::MockRouter& mock) {
  return mock.with_state([](kestro::MockState& s) {
    return static_cast<std::size_t>(std::count_if(s.received.begin(), s.received.end(),
                                                  [](const std::string& r) { return r.starts_with("GET /task/poll/"); }));
  });
}

void BM_RuntimeStatusDuringTask(benchmark::State& state) {
  auto mock = kestro::wire_mock::start(0);
  if (!mock) {
    state.SkipWithError("the mock router did not start");
    return;
  }
  mock->with_state([](kestro::MockState& s) { s.poll_delay = 2000ms; });
  kestro::test::TempDir dir("kestro-bench-status");
  kestro::test::EnvGuard base("KESTRO_DESKTOP_BASE", (dir / "base").string());
  kestro::test::EnvGuard home("KESTRO_APP_ROOT", (dir / "home").string());
  kestro::test::EnvGuard endpoint("KESTRO_ROUTER_ENDPOINT", mock->base_url);
  MemorySecrets secrets;
  auto rt = kestro::desktop::AppRuntime::init(secrets);
  if (!rt) {
    state.SkipWithError(rt.error().display().c_str());
    return;
  }
  auto app_state = std::make_shared<kestro::commands::State>(std::move(*rt));
  auto slot = app_state->lock().value()->watchdog;
  auto view = app_state->lock().value()->executor_view;
  auto stop = std::make_shared<kestro::desktop::StopFlag>();
  auto router = kestro::commands::Router::make(kestro::commands::all_bindings()).value();
  kestro::desktop::start_worker(slot, view, stop);

  // Wait for the worker to be inside its first cycle, the poll that takes 2 s.
  auto deadline = Clock::now() + 10s;
  while (polls(*mock) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (polls(*mock) == 0) {
    stop->set();
    state.SkipWithError("the worker never polled");
    return;
  }
  const auto cycle_start = Clock::now();
  std::vector<double> ms;
  for (auto _ : state) {
    // As many calls as fit well inside the 2 s cycle.
    while (Clock::now() - cycle_start < 1500ms) {
      auto t0 = Clock::now();
      auto answer = router.call(nullptr, app_state.get(), "runtime_status", kestro::json::Value::object());
      double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!answer || !*answer) {
        state.SkipWithError("runtime_status failed");
        break;
      }
      ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    state.SetIterationTime(ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] / 1000);
  }
  stop->set();
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["calls"] = static_cast<double>(ms.size());
  // Leave the worker to finish its cycle before the mock and folders go.
  std::this_thread::sleep_for(2500ms);
}
// The reported time is the 99th percentile.
BENCHMARK(BM_RuntimeStatusDuringTask)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child_main(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
