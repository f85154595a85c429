// Start-up of the windowed program: the time from starting the process to the
// page's load-finished signal, and the proportional set size (PSS) of the
// program's processes (the program and the web view's helpers) right after
// the page has loaded. Each repetition starts a fresh process.
//
// Needs a display (and a keyring, for the master key):
//   scripts/with-keyring-xvfb build/bench/bench_window_start
// Targets: page loaded within 500 ms on a quiet machine and within 1 s on one
// loaded by a parallel build; all processes together at most 170 MB PSS.
// After the nine runs a summary prints median and spread of both figures against
// the targets, the PSS of each kind of process, and the load average.
//
// Where the time goes inside one start: with KESTRO_START_TRACE=1 every run
// writes its timing marks to standard error (see desktop/src/start_trace.hpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// PSS in MB per kind of process (its command name) and in all ("total"), and
// the pages written by the program's processes alone ("private"). PSS also
// depends on what else runs: a library's pages are split among all the
// processes that map them, our own previous runs and other WebKit users
// included; the private dirty figure does not move with that.
std::map<std::string, double> pss_mb(const std::set<pid_t>& pids) {
  std::map<std::string, double> out;
  for (pid_t pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    std::ifstream in(dir + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) {
        double mb = std::atol(line.c_str() + 4) / 1024.0;
        out[name.empty() ? "?" : name] += mb;
        out["total"] += mb;
      } else if (line.starts_with("Private_Dirty:")) {
        out["private"] += std::atol(line.c_str() + 14) / 1024.0;
      }
    }
  }
  return out;
}

// WebKit processes outside `ours`: they share the library pages with ours
// and so lower our PSS.
int foreign_webkit(const std::set<pid_t>& ours) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0 || ours.contains(pid)) continue;
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    n += name.starts_with("WebKit");
  }
  return n;
}

struct Sample {
  double ms;
  std::map<std::string, double> pss;
  int foreign = 0;
};
std::vector<Sample> g_samples;

double load_average() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

struct Spread {
  double median, min, max;
};
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {median, v.front(), v.back()};
}

void print_summary(double load_before, double load_after) {
  if (g_samples.empty()) return;
  std::vector<double> ms;
  std::map<std::string, std::vector<double>> pss;
  int foreign = 0;
  for (const auto& s : g_samples) {
    ms.push_back(s.ms);
    foreign = std::max(foreign, s.foreign);
    for (const auto& [name, mb] : s.pss) pss[name].push_back(mb);
  }
  auto t = spread_of(ms);
  auto p = spread_of(pss["total"]);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\nwindow start, %zu runs, %d cores, load average (1 min) %.2f before, %.2f after\n", ms.size(),
              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), load_before, load_after);
  std::printf("  page loaded  median %7.1f ms  (min %7.1f, max %7.1f)  target quiet <= 500 ms: %s, loaded <= 1000 ms: %s\n",
              t.median, t.min, t.max, verdict(t.median <= 500), verdict(t.median <= 1000));
  std::printf("  PSS total    median %7.1f MB  (min %7.1f, max %7.1f)  target <= 170 MB: %s\n", p.median, p.min, p.max,
              verdict(p.median <= 170));
  auto u = spread_of(pss["private"]);
  std::printf("  private dirty median %6.1f MB  (min %7.1f, max %7.1f)  (the part other processes cannot share)\n", u.median,
              u.min, u.max);
  for (const auto& [name, v] : pss) {
    if (name == "total" || name == "private") continue;
    auto q = spread_of(v);
    std::printf("    %-20s median %7.1f MB  (min %7.1f, max %7.1f)\n", name.c_str(), q.median, q.min, q.max);
  }
  if (foreign > 0)
    std::printf("  note: up to %d other WebKit processes ran meanwhile; they lower the PSS figures\n", foreign);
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
      // With KESTRO_START_TRACE set, the program's timing marks count from
      // this run's start.
      if (std::getenv("KESTRO_START_TRACE"))
        setenv("KESTRO_START_TRACE",
               std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()).c_str(),
               1);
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
    auto pss = loaded ? pss_mb(tree) : std::map<std::string, double>{};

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
    g_samples.push_back({elapsed * 1000, pss, foreign_webkit(tree)});
    state.counters["pss_MB"] = pss["total"];
    state.counters["processes"] = static_cast<double>(tree.size());
  }
}
BENCHMARK(BM_WindowStart)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child_main(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  double load_before = load_average();
  benchmark::RunSpecifiedBenchmarks();
  print_summary(load_before, load_average());
  benchmark::Shutdown();
  return 0;
}
