// Start-up of the windowed program: the time from starting the process to the
// page's load-finished signal, and the proportional set size (PSS) of the
// program's processes (the program and the web view's helpers) right after
// the page has loaded. Each repetition starts a fresh process.
//
// Needs a display (and a keyring, for the master key):
//   scripts/with-keyring-xvfb build/bench/bench_window_start
// Targets: page loaded within 1 s under Xvfb; all processes together under 300 MB PSS.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "entry.hpp"

namespace {

namespace fs = std::filesystem;

// The program's window road, reporting on `fd` when the page has loaded.
int child_main(int fd) {
  kestro::entry::WindowRun run;
  run.observer = [fd](kestro::shell::App&, const kestro::shell::RunEvent& ev) {
    if (ev.kind == kestro::shell::RunEvent::Kind::PageLoaded) {
      [[maybe_unused]] auto n = write(fd, "L", 1);
    }
  };
  return kestro::entry::run_window(run);
}

std::set<pid_t> tree_of(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || tree.contains(pid)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      pid_t ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && tree.contains(ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
}

double pss_mb(const std::set<pid_t>& pids) {
  long kb = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Pss:")) kb += std::atol(line.c_str() + 4);
  }
  return kb / 1024.0;
}

void BM_WindowStart(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under scripts/with-keyring-xvfb");
    return;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    auto start = std::chrono::steady_clock::now();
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
    bool loaded = poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1;
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fds[0]);
    auto tree = tree_of(pid);
    double pss = loaded ? pss_mb(tree) : 0;

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The web view's helpers end shortly after the program; let them go so
    // the next start has the machine to itself.
    for (int i = 0; i < 100; ++i) {
      bool alive = false;
      for (pid_t t : tree) alive = alive || (t != pid && kill(t, 0) == 0);
      if (!alive) break;
      usleep(50 * 1000);
    }
    if (!loaded) {
      state.SkipWithError("the page did not load");
      return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not end cleanly on SIGTERM");
      return;
    }
    state.SetIterationTime(elapsed);
    state.counters["pss_MB"] = pss;
    state.counters["processes"] = static_cast<double>(tree.size());
  }
}
BENCHMARK(BM_WindowStart)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child_main(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
