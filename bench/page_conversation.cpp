// The workbench page in the real window, against a fake cloud on loopback and
// the mock task router, with the conversation seeded for a cloud project
// (KESTRO_P07_GUI_SEED_PROJECT) and the account signed in through
// KESTRO_CLOUD_TOKEN:
//
//  start   from starting the process to the seeded conversation showing in
//          the window: its first message in the DOM, reported by the page
//          through its title, which the program receives on its event loop
//          (as it receives the frames the user sees). Over several starts of
//          a returning user (website data kept between starts); the first
//          start, which seeds the conversation and reloads once, is printed
//          on its own. The moments the load finished and the page itself saw
//          the conversation are printed beside it.
//  memory  the proportional set size (PSS) of the program's processes (the
//          program and the web view's helpers, from /proc/<pid>/smaps_rollup)
//          after a warm-up and at the end of an hour of the page's 3-second
//          status polling. The hour is compressed: a script of this benchmark
//          makes the page's interval timers run faster (3000 ms becomes
//          --poll-ms), the program itself is unchanged. The simulated time is
//          counted in status rounds the fake cloud saw (one per 3 s). Each
//          figure is the median of readings over 3 s.
//
// Needs a display (and a keyring, for the master key):
//   scripts/with-keyring-xvfb build/bench/bench_page_conversation
//       [--only=start|memory] [--starts=7] [--simulated-minutes=60] [--poll-ms=75]
// Target: memory grows by no more than 10% from after the warm-up to the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entry.hpp"
#include "kestro/process.hpp"
#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProject = "p-bench";
constexpr std::string_view kShown = "kestro-bench:conversation";
constexpr int kStatusMs = 3000;

// ---- the program's side ----------------------------------------------------

// Sets the page title to kShown once the seeded conversation's first message
// is in the DOM. Runs at document start and again after the load (whichever
// comes first watches).
std::string watch_script() {
  return fmt::format(R"JS((function () {{
  if (window.__benchWatch) return;
  window.__benchWatch = true;
  const shown = () => {{ const m = document.getElementById("messages"); return !!m && m.textContent.includes({0}); }};
  const report = () => {{ document.title = {1} + " " + Date.now(); }};
  if (shown()) {{ report(); return; }}
  const watch = new MutationObserver(() => {{ if (shown()) {{ watch.disconnect(); report(); }} }});
  watch.observe(document, {{ childList: true, subtree: true, characterData: true }});
}})();)JS",
                     json::dump(json::Value("P0-6.2 隔离验收：读取云端真实 Job 状态。")),
                     json::dump(json::Value(std::string(kShown))));
}

// Every interval timer of the page runs `factor` times as often.
std::string faster_timers(double factor) {
  return fmt::format(R"JS((function () {{
  const real = window.setInterval;
  window.setInterval = function (f, ms, ...rest) {{ return real.call(window, f, Math.max(1, (Number(ms) || 0) / {}), ...rest); }};
}})();)JS",
                     factor);
}

void add_user_script(WebKitWebView* view, const std::string& js) {
  auto* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

int g_report_fd = -1;

// The windowed program, telling `fd` when the conversation shows.
int child_main(int fd, const fs::path& data, int poll_ms) {
  g_report_fd = fd;
  entry::WindowRun run;
  run.options.data_dir = data;
  run.observer = [poll_ms](shell::App& app, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      WebKitWebView* view = e2e::view_of(app);
      if (poll_ms > 0) add_user_script(view, faster_timers(double(kStatusMs) / poll_ms));
      add_user_script(view, watch_script());
      g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* t = webkit_web_view_get_title(v);
                         if (g_report_fd >= 0 && t && std::string_view(t).starts_with(kShown)) {
                           // "C", then when the page saw it (epoch ms, its own clock) as text.
                           std::string note = fmt::format("C{}\n", std::string_view(t).substr(kShown.size() + 1));
                           [[maybe_unused]] auto n = write(g_report_fd, note.data(), note.size());
                           close(g_report_fd);
                           g_report_fd = -1;
                         }
                       }),
                       nullptr);
    }
    if (ev.kind == shell::RunEvent::Kind::PageLoaded) {
      if (g_report_fd >= 0) [[maybe_unused]] auto n = write(g_report_fd, "L", 1);
      app.window("main")->eval(watch_script());
    }
  };
  return entry::run_window(run);
}

// ---- the benchmark's side ----------------------------------------------------

std::string g_self;

struct Program {
  pid_t pid = -1;
  int fd = -1;  // reads "C" once the conversation shows
};

Program start_program(const fs::path& data, int poll_ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    int fd = dup(fds[1]);  // without close-on-exec
    std::string a = std::to_string(fd), b = data.string(), c = std::to_string(poll_ms);
    execl(g_self.c_str(), g_self.c_str(), "--child", a.c_str(), b.c_str(), c.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

struct Shown {
  std::optional<Clock::time_point> loaded;  // the page first finished loading
  std::int64_t in_dom_epoch_ms = 0;         // the page saw the conversation
};

// Waits until the program says the conversation shows.
bool wait_shown(const Program& p, int timeout_ms, Shown* shown = nullptr) {
  const auto limit = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    pollfd w{p.fd, POLLIN, 0};
    char c = 0;
    if (left <= 0 || poll(&w, 1, int(left)) != 1 || read(p.fd, &c, 1) != 1) return false;
    if (c == 'L' && got.empty()) {
      if (shown && !shown->loaded) shown->loaded = Clock::now();
      continue;
    }
    got.push_back(c);
    if (c == '\n') {
      if (shown) shown->in_dom_epoch_ms = std::atoll(got.c_str() + 1);
      return true;
    }
  }
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<pid_t> tree_of(pid_t root) {
  auto tree = process::descendants_of(root);
  tree.insert(tree.begin(), root);
  return tree;
}

double pss_mb(pid_t pid) {
  long kb = 0;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) kb += std::atol(line.c_str() + 4);
  return kb / 1024.0;
}

// Each process of the program's tree by name, and their sum.
struct Pss {
  double total = 0;
  std::map<std::string, double> by_name;
};

Pss pss_of(pid_t root) {
  Pss out;
  for (pid_t pid : tree_of(root)) {
    std::string name;
    std::ifstream(fmt::format("/proc/{}/comm", pid)) >> name;
    double mb = pss_mb(pid);
    out.by_name[name] += mb;
    out.total += mb;
  }
  return out;
}

std::string by_name(const Pss& p) {
  std::string s;
  for (const auto& [name, mb] : p.by_name) s += fmt::format("{}{} {:.1f}", s.empty() ? "" : ", ", name, mb);
  return s;
}

// Ends the program as its user's session would (SIGTERM) and waits for the
// web view's helpers too, so the next start has the machine to itself.
// Returns whether the program ended cleanly.
bool stop_program(Program& p) {
  auto tree = tree_of(p.pid);
  if (p.fd >= 0) close(p.fd);
  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (pid_t t : tree) alive = alive || (t != p.pid && kill(t, 0) == 0);
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

int bench_start(const fs::path& root, int starts) {
  const fs::path data = root / "web-data";
  auto t0 = Clock::now();
  Program first = start_program(data, 0);
  bool ok = wait_shown(first, 60000);
  double first_ms = ms_since(t0);
  stop_program(first);
  if (!ok) {
    std::fprintf(stderr, "start: the conversation never showed in the first start\n");
    return 1;
  }
  std::vector<double> times, loads, doms;
  for (int i = 0; i < starts; ++i) {
    auto t = Clock::now();
    auto t_epoch = epoch_ms();
    Program p = start_program(data, 0);
    Shown seen;
    bool shown = wait_shown(p, 30000, &seen);
    double ms = ms_since(t);
    if (seen.loaded) loads.push_back(std::chrono::duration<double, std::milli>(*seen.loaded - t).count());
    if (shown) doms.push_back(double(seen.in_dom_epoch_ms - t_epoch));
    bool clean = stop_program(p);
    if (!shown || !clean) {
      std::fprintf(stderr, "start %d: %s\n", i + 1, shown ? "the program did not end cleanly" : "the conversation never showed");
      return 1;
    }
    times.push_back(ms);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                    : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  double mean = 0, var = 0;
  for (double t : times) mean += t / times.size();
  for (double t : times) var += (t - mean) * (t - mean) / times.size();
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double t : v) s += fmt::format(" {:.0f}", t);
    return s;
  };
  std::printf("start to the conversation shown in the window, %d starts (ms):%s\n", starts, list(times).c_str());
  std::printf("  the page's load had finished at:%s\n", list(loads).c_str());
  std::printf("  the conversation was in the page's DOM at (page clock):%s\n", list(doms).c_str());
  std::printf("  median %.0f ms, min %.0f, max %.0f, stddev %.0f; first start (seeds, reloads once) %.0f ms\n", median,
              sorted.front(), sorted.back(), std::sqrt(var), first_ms);
  return 0;
}

// The median of readings over a few seconds: the script heap grows and
// shrinks with its collector, and one reading could catch either end.
Pss settled_pss(const Program& p) {
  std::vector<Pss> r;
  for (int i = 0; i < 15; ++i) {
    r.push_back(pss_of(p.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(r.begin(), r.end(), [](const Pss& a, const Pss& b) { return a.total < b.total; });
  return r[r.size() / 2];
}

int bench_memory(const fs::path& root, e2e::FakeCloud& cloud, int minutes, int poll_ms) {
  const std::string status = e2e::FakeCloud::status_path(kProject);
  const std::size_t rounds = std::size_t(minutes) * 60 * 1000 / kStatusMs;
  const std::size_t warm = std::max<std::size_t>(rounds / 10, 20);
  const auto before = cloud.count(status);
  auto done = [&] { return cloud.count(status) - before; };

  Program p = start_program(root / "web-data-memory", poll_ms);
  auto t0 = Clock::now();
  if (!wait_shown(p, 60000)) {
    std::fprintf(stderr, "memory: the conversation never showed\n");
    stop_program(p);
    return 1;
  }
  // Waits for `n` rounds; false when they do not come at least three times
  // as fast as the page's own 3 seconds.
  auto reach = [&](std::size_t n) {
    const auto limit = t0 + std::chrono::milliseconds(kStatusMs) * n / 3 + std::chrono::seconds(30);
    while (done() < n && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done() >= n;
  };
  if (!reach(warm)) {
    std::fprintf(stderr, "memory: %zu status rounds in %.0f s; the polling was not sped up\n", done(), ms_since(t0) / 1000);
    stop_program(p);
    return 1;
  }
  const Pss start_pss = settled_pss(p);
  const double start_mb = start_pss.total;
  const std::size_t start_rounds = done();
  // The way there, in tenths of the hour: a steady climb is a leak, a saw a
  // collector at work.
  std::string trend;
  bool reached = true;
  for (int tenth = 2; tenth <= 10 && reached; ++tenth) {
    reached = reach(rounds * tenth / 10);
    if (tenth < 10) trend += fmt::format(" {:.0f}", pss_of(p.pid).total);
  }
  const Pss end_pss = settled_pss(p);
  const double end_mb = end_pss.total;
  const std::size_t end_rounds = done();
  const double wall = ms_since(t0) / 1000;
  const auto processes = tree_of(p.pid).size();
  const bool clean = stop_program(p);
  const double ratio = end_mb / start_mb;
  std::printf("memory over %d simulated minutes (%zu status rounds in %.0f s, timers x%.0f), %zu processes:\n",
              minutes, end_rounds, wall, double(kStatusMs) / poll_ms, processes);
  std::printf("  PSS after warm-up (%zu rounds) %.1f MB, at the end (%zu rounds) %.1f MB, ratio %.3f (target <= 1.10)\n",
              start_rounds, start_mb, end_rounds, end_mb, ratio);
  std::printf("  by process (MB): after warm-up %s; at the end %s\n", by_name(start_pss).c_str(), by_name(end_pss).c_str());
  std::printf("  on the way, at each further tenth (MB):%s\n", trend.c_str());
  if (!reached) std::fprintf(stderr, "memory: only %zu of %zu rounds before the time limit\n", end_rounds, rounds);
  if (!clean) std::fprintf(stderr, "memory: the program did not end cleanly\n");
  return reached && clean ? 0 : 1;
}

int int_flag(std::string_view arg, std::string_view name, int& out) {
  if (!arg.starts_with(name)) return 0;
  out = std::atoi(std::string(arg.substr(name.size())).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return child_main(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  int starts = 7, minutes = 60, poll_ms = 75;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (int_flag(a, "--starts=", starts) || int_flag(a, "--simulated-minutes=", minutes) ||
        int_flag(a, "--poll-ms=", poll_ms))
      continue;
    if (a.starts_with("--only=")) {
      only = a.substr(7);
      continue;
    }
    std::fprintf(stderr,
                 "usage: %s [--only=start|memory] [--starts=N] [--simulated-minutes=N] [--poll-ms=N]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under scripts/with-keyring-xvfb\n");
    return 2;
  }
  if (starts < 1 || minutes < 1 || poll_ms < 1 || poll_ms > kStatusMs) {
    std::fprintf(stderr, "--starts, --simulated-minutes and --poll-ms (at most %d) must be positive\n", kStatusMs);
    return 2;
  }
  g_self = fs::read_symlink("/proc/self/exe").string();

  e2e::FakeCloud cloud;
  auto router = wire_mock::start(0);
  if (!router) {
    std::fprintf(stderr, "mock router: %s\n", router.error().display().c_str());
    return 1;
  }
  test::TempDir root{"kestro-bench-page"};
  e2e::SeededProgramEnv env{root.path(), cloud.base(), router->base_url, kProject, std::string(e2e::kToken)};

  std::printf("load average at the start: %s\n", load_average().c_str());
  int failed = 0;
  if (only.empty() || only == "start") failed |= bench_start(root.path(), starts);
  if (only.empty() || only == "memory") failed |= bench_memory(root.path(), cloud, minutes, poll_ms);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return failed;
}
