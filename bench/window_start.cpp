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
// Beside the program, each round also starts a bare WebKitGTK window: a
// window with one web view, the same no-GPU settings, loading a one-line
// page, and nothing else. It is the floor any window of this toolkit pays
// on this machine (its libraries, its web and network processes); the two
// alternate, the side that goes first swapping each round.
//
// BM_WindowInteractive: a signed-in user's start against a fake cloud on
// loopback, with the start-up's first-run probes: the time from starting the
// process to the first keystroke the composer takes (a click into it and
// keys typed at once, as soon as the page has loaded, until one arrives), and
// the longest time the event loop was held up in the first 5 s after the
// page loaded (a timer on the loop thread; without, and then with, the time
// the thread only waited for a processor). Against the same rounds' bare
// window, which holds a text field where the composer is and is typed into
// the same way. Goals: interactive within 1.25x the bare window's
// page-loaded time (a bare window nothing is typed into, started in the same
// rounds), no stall over 100 ms; medians of 9 starts. The bare window's own
// first keystroke is printed beside it: even a one-line page takes keys only
// some time after it has loaded.
//
// Where the time goes inside one start: with KESTRO_START_TRACE=1 every run
// writes its timing marks to standard error (see desktop/src/start_trace.hpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; the program's is a type
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bare_window.hpp"
#include "entry.hpp"
#include "loop_stall.hpp"
#include "new_user_window.hpp"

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

// The program as a signed-in user starts it (the fake cloud's address and
// token come from the environment), typing into the composer as soon as the
// page's document is there: "L" on `fd` when the page has loaded, "K" once
// the composer took a key, then "S<stall> <stall on the wall clock>\n" (ms)
// 5 s after the page loaded.
constexpr std::string_view kComposerScript = R"JS(document.addEventListener("DOMContentLoaded", function () {
  const box = document.getElementById("userInput");
  if (!box) return;
  box.addEventListener("input", () => { document.title = "typed"; }, { once: true });
  const r = box.getBoundingClientRect();
  document.title = "composer " + Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2);
});)JS";

struct Interactive {
  int fd = -1;
  GtkWidget* window = nullptr;  // the toplevel whose page is typed into
  kestro::e2e::LoopStall stall;
  bool typing = false, typed = false;
  GPid typist = 0;
};

Interactive g_run;

// A typist left running when its window is gone would keep the display
// busy for the next rounds.
void stop_typist() {
  if (g_run.typist > 0) kill(g_run.typist, SIGKILL), waitpid(g_run.typist, nullptr, 0);
  g_run.typist = 0;
}

// Clicks into the composer and types once the page says where it is, and
// reports the first key it took.
void on_title(WebKitWebView* v, GParamSpec*, gpointer) {
  auto& run = g_run;
  const char* t = webkit_web_view_get_title(v);
  std::string_view title = t ? t : "";
  if (title.starts_with("composer ") && !run.typing) {
    run.typing = true;
    long x = 0, y = 0;
    if (std::sscanf(std::string(title.substr(9)).c_str(), "%ld %ld", &x, &y) != 2) return;
    GdkWindow* gdk = gtk_widget_get_window(run.window);
    int left = 0, top = 0;
    gdk_window_get_origin(gdk, &left, &top);
    const std::string at_x = std::to_string(left + x), at_y = std::to_string(top + y);
    const auto xid = gdk_x11_window_get_xid(gdk);
    // Keys typed while the window does not answer may be lost, so it clicks
    // and types one key again and again, every 30 ms (for up to about 50 s),
    // until one arrives. One xdotool process runs the whole chain: a process
    // per attempt would add its own start to every attempt, and the figure
    // would measure the typist as much as the window.
    std::vector<std::string> args{"xdotool", "windowfocus", "--sync", std::to_string(xid)};
    for (int i = 0; i < 1500; ++i)
      for (const std::string& a : {std::string("mousemove"), at_x, at_y, std::string("click"), std::string("1"),
                                   std::string("type"), std::string("--delay"), std::string("0"), std::string("x"),
                                   std::string("sleep"), std::string("0.03")})
        args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // It ends with its window's process, whichever way that ends.
    auto with_its_window = +[](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); };
    g_spawn_async(nullptr, argv.data(), nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), with_its_window, nullptr,
                  &run.typist, nullptr);
  } else if (title == "typed" && !run.typed) {
    run.typed = true;
    [[maybe_unused]] auto n = write(run.fd, "K", 1);
    stop_typist();
  }
}

// Once the loop is about to run: the stall timer, the composer's report and
// the typing.
void watch_typing(GtkWidget* window, WebKitWebView* view) {
  g_run.window = window;
  kestro::e2e::announce_window_manager();
  g_run.stall.start();
  WebKitUserScript* script = webkit_user_script_new(std::string(kComposerScript).c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
}

void page_loaded() {
  [[maybe_unused]] auto said = write(g_run.fd, "L", 1);
  g_timeout_add(
      5000,
      +[](gpointer) -> gboolean {
        const std::string line = fmt::format("S{:.1f} {:.1f}\n", g_run.stall.longest_ms(), g_run.stall.longest_wall_ms());
        [[maybe_unused]] auto n = write(g_run.fd, line.data(), line.size());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

int interactive_child_main(int fd) {
  auto& run = g_run;
  run.fd = fd;
  kestro::entry::WindowRun window;
  window.options.ephemeral = true;
  window.observer = [&run](kestro::shell::App& app, const kestro::shell::RunEvent& ev) {
    if (ev.kind == kestro::shell::RunEvent::Kind::Ready)
      watch_typing(static_cast<GtkWidget*>(app.window("main")->native_handle()), kestro::e2e::view_of(app));
    if (ev.kind == kestro::shell::RunEvent::Kind::PageLoaded) page_loaded();
  };
  const int code = kestro::entry::run_window(window);
  stop_typist();
  return code;
}

// The floor: the toolkit's own window, as plain as a window can be, with the
// program's no-GPU start switches (see the shell) and no application. With
// `typed`, its one-line page holds a text field where the program's composer
// is, and it is typed into and reports as the program's interactive start
// does.
int bare_child_main(int fd, bool typed) {
  auto [window, web_view] = kestro::bench::make_bare_window();
  if (!window) return 2;
  GtkWidget* view = GTK_WIDGET(web_view);
  static int report_fd = fd;
  if (typed) {
    g_run.fd = fd;
    watch_typing(window, WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       if (ev == WEBKIT_LOAD_FINISHED) page_loaded();
                     }),
                     nullptr);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                       if (ev == WEBKIT_LOAD_FINISHED) [[maybe_unused]] auto n = write(report_fd, "L", 1);
                     }),
                     nullptr);
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            typed ? "<!DOCTYPE html><p>hello</p><textarea id=\"userInput\" style=\"position:fixed;"
                                    "left:320px;top:720px;width:400px;height:40px\"></textarea>"
                                  : "<!DOCTYPE html><p>hello</p>",
                            "about:blank");
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  stop_typist();
  return 0;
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
  std::size_t processes = 0;
};
// Per side: "program" and "bare" (the toolkit's floor).
std::map<std::string, std::vector<Sample>> g_samples;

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

struct SideFigures {
  Spread ms, pss, priv;
  std::map<std::string, Spread> per_process;
  int foreign = 0;
};
SideFigures figures_of(const std::vector<Sample>& samples) {
  std::vector<double> ms;
  std::map<std::string, std::vector<double>> pss;
  SideFigures f;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    f.foreign = std::max(f.foreign, s.foreign);
    for (const auto& [name, mb] : s.pss) pss[name].push_back(mb);
  }
  f.ms = spread_of(ms);
  f.pss = spread_of(pss["total"]);
  f.priv = spread_of(pss["private"]);
  for (const auto& [name, v] : pss)
    if (name != "total" && name != "private") f.per_process[name] = spread_of(v);
  return f;
}

void print_summary(double load_before, double load_after) {
  const auto& program = g_samples["program"];
  if (program.empty()) return;
  const SideFigures f = figures_of(program);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("\nwindow start, %zu runs, %d cores, load average (1 min) %.2f before, %.2f after\n", program.size(),
              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), load_before, load_after);
  std::printf("  page loaded  median %7.1f ms  (min %7.1f, max %7.1f)  target quiet <= 500 ms: %s, loaded <= 1000 ms: %s\n",
              f.ms.median, f.ms.min, f.ms.max, verdict(f.ms.median <= 500), verdict(f.ms.median <= 1000));
  std::printf("  PSS total    median %7.1f MB  (min %7.1f, max %7.1f)  target <= 170 MB: %s\n", f.pss.median, f.pss.min,
              f.pss.max, verdict(f.pss.median <= 170));
  std::printf("  private dirty median %6.1f MB  (min %7.1f, max %7.1f)  (the part other processes cannot share)\n",
              f.priv.median, f.priv.min, f.priv.max);
  for (const auto& [name, q] : f.per_process)
    std::printf("    %-20s median %7.1f MB  (min %7.1f, max %7.1f)\n", name.c_str(), q.median, q.min, q.max);
  if (f.foreign > 0)
    std::printf("  note: up to %d other WebKit processes ran meanwhile; they lower the PSS figures\n", f.foreign);

  const auto& bare = g_samples["bare"];
  if (bare.empty()) return;
  const SideFigures b = figures_of(bare);
  std::printf("bare WebKitGTK window (one web view, a one-line page), same rounds:\n");
  std::printf("  page loaded  median %7.1f ms  (min %7.1f, max %7.1f)  program/bare %.2f  goal <= 1.25: %s\n",
              b.ms.median, b.ms.min, b.ms.max, f.ms.median / b.ms.median,
              verdict(f.ms.median <= 1.25 * b.ms.median));
  std::printf("  PSS total    median %7.1f MB  (min %7.1f, max %7.1f)  program/bare %.2f  goal <= 1.10: %s\n",
              b.pss.median, b.pss.min, b.pss.max, f.pss.median / b.pss.median,
              verdict(f.pss.median <= 1.10 * b.pss.median));
  for (const auto& [name, q] : b.per_process)
    std::printf("    %-20s median %7.1f MB  (min %7.1f, max %7.1f)\n", name.c_str(), q.median, q.min, q.max);
}

// Starts this executable as `mode` ("--child" or "--bare-child"), waits for
// its page to load, takes the PSS of its processes and ends them.
// Stops the started program `pid` with SIGTERM and answers its wait status.
// The web view's helpers (the rest of `tree`) end shortly after it; they are
// let go first so that the next start has the machine to itself.
int stop_tree(pid_t pid, const std::set<pid_t>& tree) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (pid_t t : tree) alive = alive || (t != pid && kill(t, 0) == 0);
    if (!alive) break;
    usleep(50 * 1000);
  }
  return status;
}

std::expected<Sample, std::string> start_once(const std::string& self, const char* mode) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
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
    execl(self.c_str(), self.c_str(), mode, arg.c_str(), static_cast<char*>(nullptr));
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

  const int status = stop_tree(pid, tree);
  if (!loaded) return std::unexpected("the page did not load");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("the window did not end cleanly on SIGTERM");
  return Sample{elapsed * 1000, pss, foreign_webkit(tree), tree.size()};
}

struct Keystroke {
  double loaded_ms = 0; // from starting the process to the page loaded
  double ms = 0;        // from starting the process to the first key the composer took
  double stall_ms = 0;  // the longest the loop was held up, until 5 s after the page loaded,
  double wall_ms = 0;   // without and with the time it waited for a processor
};
std::vector<Keystroke> g_keystrokes, g_bare_keystrokes;
std::vector<double> g_bare_loaded;  // the bare window's page loaded, nothing typed (ms)

// Starts the program as a signed-in user with a fresh home against `cloud`
// and waits for its keystroke and stall reports.
std::expected<Keystroke, std::string> start_interactive(const std::string& self, const char* mode,
                                                        const std::string& cloud, const fs::path& home) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KESTRO_APP_ROOT", (home / "home").c_str(), 1);
    setenv("KESTRO_WORKSPACE_ROOT", (home / "ws").c_str(), 1);
    setenv("KESTRO_CLOUD_API", cloud.c_str(), 1);
    setenv("KESTRO_CLOUD_TOKEN", std::string(kestro::e2e::kToken).c_str(), 1);
    for (const char* name : {"KESTRO_DESKTOP_BASE", "KESTRO_ROUTER_ENDPOINT", "KESTRO_P07_GUI_SEED_PROJECT",
                             "KESTRO_STAGING_TOKEN", "KESTRO_C1_UI"})
      unsetenv(name);
    int fd = dup(fds[1]);  // without close-on-exec
    std::string arg = std::to_string(fd);
    execl(self.c_str(), self.c_str(), mode, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Keystroke out;
  std::string line;
  bool keyed = false, stalled = false;
  const auto limit = start + std::chrono::seconds(60);
  while (!keyed || !stalled) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 || read(fds[0], &c, 1) != 1) break;
    if (c == 'L' && out.loaded_ms == 0) {
      out.loaded_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    } else if (c == 'K' && !keyed) {
      keyed = true;
      out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    } else if (c == '\n') {
      if (std::sscanf(line.c_str(), "S%lf %lf", &out.stall_ms, &out.wall_ms) != 2) break;
      stalled = true;
    } else {
      line.push_back(c);
    }
  }
  close(fds[0]);
  auto tree = tree_of(pid);
  const int status = stop_tree(pid, tree);
  if (!keyed) return std::unexpected("the composer never took a key");
  if (!stalled) return std::unexpected("no stall report");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("the window did not end cleanly on SIGTERM");
  return out;
}

// The library keeps the text's address, not the text.
void skip(benchmark::State& state, std::string why) {
  static std::list<std::string> kept;  // never moves its elements
  kept.push_back(std::move(why));
  std::fprintf(stderr, "skipped: %s\n", kept.back().c_str());
  state.SkipWithError(kept.back().c_str());
}

void BM_WindowInteractive(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under scripts/with-keyring-xvfb");
    return;
  }
  if (std::system("command -v xdotool >/dev/null") != 0) {
    state.SkipWithError("needs xdotool (scripts/deps installs it)");
    return;
  }
  static kestro::e2e::FakeCloud cloud;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  static int round = 0;
  for (auto _ : state) {
    // The program, the typed bare window, and the bare window with nothing
    // typed, whose page loaded is what the goal counts from (the typist's
    // clicks and keys while a page loads slow that load a little); the one
    // that goes first turns each round.
    const int first = round++ % 3;
    std::optional<Keystroke> program;
    for (int i = 0; i < 3; ++i) {
      const int side = (first + i) % 3;
      if (side == 2) {
        auto sample = start_once(self, "--bare-child");
        if (!sample) {
          skip(state, fmt::format("bare window: {}", sample.error()));
          return;
        }
        g_bare_loaded.push_back(sample->ms);
        continue;
      }
      const bool is_program = side == 0;
      kestro::test::TempDir home("kestro-bench-interactive");
      auto k = start_interactive(self, is_program ? "--interactive-child" : "--bare-typed-child", cloud.base(),
                                 home.path());
      if (!k) {
        skip(state, fmt::format("{}: {}", is_program ? "program" : "bare window", k.error()));
        return;
      }
      (is_program ? g_keystrokes : g_bare_keystrokes).push_back(*k);
      if (is_program) program = *k;
    }
    state.SetIterationTime(program->ms / 1000);
    state.counters["stall_ms"] = program->stall_ms;
    state.counters["stall_wall_ms"] = program->wall_ms;
  }
}
BENCHMARK(BM_WindowInteractive)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

struct KeystrokeFigures {
  Spread loaded, key, stall, wall;
};
KeystrokeFigures figures_of(const std::vector<Keystroke>& runs) {
  std::vector<double> loads, keys, stalls, walls;
  for (const auto& k : runs) {
    loads.push_back(k.loaded_ms);
    keys.push_back(k.ms);
    stalls.push_back(k.stall_ms);
    walls.push_back(k.wall_ms);
  }
  return {spread_of(loads), spread_of(keys), spread_of(stalls), spread_of(walls)};
}

void print_interactive_summary(double load_before, double load_after) {
  if (g_keystrokes.empty() || g_bare_keystrokes.empty()) return;
  const KeystrokeFigures p = figures_of(g_keystrokes), b = figures_of(g_bare_keystrokes);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  auto row = [](const char* what, const Spread& prog, const Spread& bare) {
    std::printf("  %-22s median %7.1f ms  (min %7.1f, max %7.1f)   bare %7.1f ms  (min %7.1f, max %7.1f)\n", what,
                prog.median, prog.min, prog.max, bare.median, bare.min, bare.max);
  };
  std::printf("\nsigned-in start with the first-run probes, %zu runs, %d cores, load average (1 min) %.2f before, %.2f after\n",
              g_keystrokes.size(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), load_before, load_after);
  row("page loaded", p.loaded, b.loaded);
  row("first keystroke taken", p.key, b.key);
  row("longest loop stall", p.stall, b.stall);
  row("  on the wall clock", p.wall, b.wall);
  const Spread untyped = spread_of(g_bare_loaded);
  std::printf("  %-22s %35s   bare %7.1f ms  (min %7.1f, max %7.1f)\n", "page loaded, untyped", "", untyped.median,
              untyped.min, untyped.max);
  std::printf("  interactive / bare window loaded (untyped) %.2f  goal <= 1.25: %s   (interactive / bare interactive %.2f)\n",
              p.key.median / untyped.median, verdict(p.key.median <= 1.25 * untyped.median),
              p.key.median / b.key.median);
  std::printf("  longest loop stall goal <= 100 ms: %s (the wall clock adds the waits for a processor)\n",
              verdict(p.stall.median <= 100));
}

void BM_WindowStart(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under scripts/with-keyring-xvfb");
    return;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  static int round = 0;
  for (auto _ : state) {
    const bool program_first = round++ % 2 == 0;
    std::optional<Sample> program;
    for (int side = 0; side < 2; ++side) {
      const bool is_program = (side == 0) == program_first;
      auto sample = start_once(self, is_program ? "--child" : "--bare-child");
      if (!sample) {
        skip(state, fmt::format("{}: {}", is_program ? "program" : "bare window", sample.error()));
        return;
      }
      g_samples[is_program ? "program" : "bare"].push_back(*sample);
      if (is_program) program = *sample;
    }
    state.SetIterationTime(program->ms / 1000);
    state.counters["pss_MB"] = program->pss["total"];
    state.counters["processes"] = static_cast<double>(program->processes);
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
  if (argc == 3 && std::strcmp(argv[1], "--bare-child") == 0) return bare_child_main(std::atoi(argv[2]), false);
  if (argc == 3 && std::strcmp(argv[1], "--bare-typed-child") == 0) return bare_child_main(std::atoi(argv[2]), true);
  if (argc == 3 && std::strcmp(argv[1], "--interactive-child") == 0) return interactive_child_main(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  double load_before = load_average();
  benchmark::RunSpecifiedBenchmarks();
  const double load_after = load_average();
  print_summary(load_before, load_after);
  print_interactive_summary(load_before, load_after);
  benchmark::Shutdown();
  return 0;
}
