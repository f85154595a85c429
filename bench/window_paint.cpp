// Typing and idling in the real window, beside the bare WebKitGTK window (one
// web view, one text field, the same no-GPU settings) in the same run:
//
//  key to paint    from a key typed through XTest to the first paint over the
//                  composer that the X server sees (XDamage on the top-level
//                  window), per key: median and p90 over --keys keys typed
//                  about eight a second, as a person types;
//  area per key    everything the window paints for one key, in pixels
//                  (median); a key should repaint its own line;
//  idle CPU        the CPU time of the whole process tree (the program and
//                  its web processes) while the window sits with nothing
//                  typed for --idle-s seconds, as a share of one core, and
//                  what it painted meanwhile.
//
// The program is measured as a signed-in user twice: in a new conversation,
// and in a conversation of a running project (the seeded cloud project whose
// status the page polls every 3 s), against the fake cloud and the mock task
// router on loopback.
//
// Needs a display (and a keyring, for the master key):
//   scripts/with-keyring-xvfb build/bench/bench_window_paint [--keys=40] [--idle-s=60] [--only=new|project]
//                                                          [--rounds=1]
// Goals against the bare window: key to paint at most 1.5x, area per key at
// most 2x, idle CPU at most 1.5x. Pin it (taskset) on a quiet machine; the
// load average is printed beside the figures.
//
// One minute of idle moves by more than the goal's margin from run to run on
// a shared machine, both sides alike. With --rounds=N each scenario runs N
// times, the side that goes first swapping each round: the keys of all
// rounds are pooled, the idle figures are the medians of the rounds, and
// each round's idle ratio is printed beside them.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_window.hpp"
#include "entry.hpp"
#include "kestro/process.hpp"
#include "kestro/wire_mock.hpp"
#include "paint_window.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProject = "p-bench-paint";

// ---- the windows' side ----------------------------------------------------

// The floor: the toolkit's own window with the program's no-GPU start
// switches (see the shell), a one-line page and a text field where the
// program's composer is.
int bare_main(int fd) {
  auto [window, web_view] = bench::make_bare_window();
  if (!window) return 2;
  GtkWidget* view = GTK_WIDGET(web_view);
  e2e::report_composer(fd, window, WEBKIT_WEB_VIEW(view), false);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!DOCTYPE html><p class=\"msg\">hello</p><div id=\"messages\"><p class=\"msg\">hello</p></div>"
                            "<textarea id=\"userInput\" style=\"position:fixed;left:320px;top:720px;width:400px;"
                            "height:40px\"></textarea>",
                            "about:blank");
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

// ---- the bench's side -----------------------------------------------------

std::string g_self;

double load_average() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

// CPU seconds (user and system) of `pid` and every process below it.
double tree_cpu_s(pid_t pid) {
  auto tree = process::descendants_of(pid);
  tree.insert(tree.begin(), pid);
  const double tick = double(sysconf(_SC_CLK_TCK));
  double s = 0;
  for (pid_t p : tree) {
    std::ifstream in(fmt::format("/proc/{}/stat", p));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s += double(utime + stime) / tick;
  }
  return s;
}

struct Side {
  std::vector<double> key_ms;
  std::vector<double> key_area;
  double idle_cpu = 0;     // share of one core
  double idle_area = 0;    // pixels painted while idle
  double idle_s = 0;
  double load_before = 0, load_after = 0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

// Starts one side ("--program-child new|project" or "--bare-child"), waits
// for its composer, types `keys` keys and then sits idle for `idle_s`.
std::optional<Side> measure(const char* mode, const char* scenario, int keys, int idle_s) {
  auto w = e2e::start_paint_window(g_self, {mode, scenario});
  if (!w) {
    std::fprintf(stderr, "%s %s: the window never reported its composer\n", mode, scenario);
    return std::nullopt;
  }
  Side side;
  {
    e2e::PaintProbe probe(w->xid);
    if (!probe.ok()) {
      std::fprintf(stderr, "the display lacks XDamage or XTest\n");
      e2e::stop_window(w->pid);
      return std::nullopt;
    }
    probe.click(w->field.x + w->field.w / 2, w->field.y + w->field.h / 2);
    side.load_before = load_average();
    for (int i = 0; i < keys; ++i) {
      const auto k = probe.key(w->field);
      if (k.ms >= 0) side.key_ms.push_back(k.ms);
      side.key_area.push_back(double(k.area));
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    probe.settle();
    const double cpu0 = tree_cpu_s(w->pid);
    const auto t0 = Clock::now();
    const auto idle = probe.idle(std::chrono::seconds(idle_s));
    side.idle_s = std::chrono::duration<double>(Clock::now() - t0).count();
    side.idle_cpu = (tree_cpu_s(w->pid) - cpu0) / side.idle_s;
    side.idle_area = double(idle.area);
    side.load_after = load_average();
  }
  e2e::stop_window(w->pid);
  if (side.key_ms.size() < std::size_t(keys) / 2) {
    std::fprintf(stderr, "%s %s: only %zu of %d keys painted the composer\n", mode, scenario, side.key_ms.size(), keys);
    return std::nullopt;
  }
  return side;
}

// The rounds of one side as one: keys pooled, idle figures the rounds'
// medians, the load average from the first round's start to the last's end.
Side pooled(const std::vector<Side>& rounds) {
  Side out;
  std::vector<double> cpu, area, secs;
  for (const Side& r : rounds) {
    out.key_ms.insert(out.key_ms.end(), r.key_ms.begin(), r.key_ms.end());
    out.key_area.insert(out.key_area.end(), r.key_area.begin(), r.key_area.end());
    cpu.push_back(r.idle_cpu);
    area.push_back(r.idle_area);
    secs.push_back(r.idle_s);
  }
  out.idle_cpu = quantile(cpu, .5);
  out.idle_area = quantile(area, .5);
  out.idle_s = quantile(secs, .5);
  out.load_before = rounds.front().load_before;
  out.load_after = rounds.back().load_after;
  return out;
}

void report(const char* what, const std::vector<Side>& programs, const std::vector<Side>& bares) {
  const Side p = pooled(programs), b = pooled(bares);
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  const double pm = quantile(p.key_ms, .5), bm = quantile(b.key_ms, .5);
  const double pa = quantile(p.key_area, .5), ba = std::max(1.0, quantile(b.key_area, .5));
  const double bare_cpu = std::max(b.idle_cpu, 1e-4);
  std::printf("\n%s (load average %.2f-%.2f; bare window %.2f-%.2f)\n", what, p.load_before, p.load_after,
              b.load_before, b.load_after);
  std::printf("  key to paint    median %6.1f ms  p90 %6.1f  (%zu keys)   bare %6.1f ms  p90 %6.1f   %.2fx  goal <= 1.5x: %s\n",
              pm, quantile(p.key_ms, .9), p.key_ms.size(), bm, quantile(b.key_ms, .9), pm / bm, verdict(pm <= 1.5 * bm));
  std::printf("  area per key    median %8.0f px  (p90 %8.0f)          bare %8.0f px          %.2fx  goal <= 2x: %s\n", pa,
              quantile(p.key_area, .9), ba, pa / ba, verdict(pa <= 2 * ba));
  std::printf("  idle CPU        %5.2f%% of a core over %.0f s               bare %5.2f%%               %.2fx  goal <= 1.5x: %s\n",
              100 * p.idle_cpu, p.idle_s, 100 * b.idle_cpu, p.idle_cpu / bare_cpu, verdict(p.idle_cpu <= 1.5 * bare_cpu));
  std::printf("  idle repaint    %.2f windows (%0.f px)                    bare %.2f windows\n", p.idle_area / 960000,
              p.idle_area, b.idle_area / 960000);
  if (programs.size() > 1) {
    std::printf("  idle CPU by round (program / bare):");
    for (std::size_t i = 0; i < programs.size(); ++i)
      std::printf("  %.2f%% / %.2f%% %.2fx", 100 * programs[i].idle_cpu, 100 * bares[i].idle_cpu,
                  programs[i].idle_cpu / std::max(bares[i].idle_cpu, 1e-4));
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The window processes: "<mode> <scenario> <report fd>".
  if (argc == 4 && std::strcmp(argv[1], "--program-child") == 0)
    return e2e::paint_program_main(std::atoi(argv[3]), std::strcmp(argv[2], "project") == 0);
  if (argc == 4 && std::strcmp(argv[1], "--bare-child") == 0) return bare_main(std::atoi(argv[3]));
  int keys = 40, idle_s = 60, rounds = 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--keys=")) keys = std::atoi(argv[i] + 7);
    else if (a.starts_with("--idle-s=")) idle_s = std::atoi(argv[i] + 9);
    else if (a.starts_with("--only=")) only = a.substr(7);
    else if (a.starts_with("--rounds=")) rounds = std::atoi(argv[i] + 9);
    else {
      std::fprintf(stderr, "usage: %s [--keys=40] [--idle-s=60] [--only=new|project] [--rounds=1]\n", argv[0]);
      return 2;
    }
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display: run under scripts/with-keyring-xvfb\n");
    return 2;
  }
  if (keys < 10 || idle_s < 1 || rounds < 1) {
    std::fprintf(stderr, "--keys must be at least 10, --idle-s and --rounds positive\n");
    return 2;
  }
  g_self = fs::read_symlink("/proc/self/exe").string();

  e2e::FakeCloud cloud;
  auto router = wire_mock::start(0);
  if (!router) {
    std::fprintf(stderr, "mock router: %s\n", router.error().display().c_str());
    return 1;
  }
  std::printf("window paint: %d keys and %d s idle per side, %d round(s), %ld cores, load average %.2f at the start\n",
              keys, idle_s, rounds, sysconf(_SC_NPROCESSORS_ONLN), load_average());
  std::fflush(stdout);
  int failed = 0;
  for (const char* scenario : {"new", "project"}) {
    if (!only.empty() && only != scenario) continue;
    test::TempDir root{"kestro-bench-paint"};
    const bool seeded = std::strcmp(scenario, "project") == 0;
    e2e::SeededProgramEnv env{root.path(), cloud.base(), seeded ? router->base_url : std::string(),
                              seeded ? kProject : std::string_view(), std::string(e2e::kToken)};
    std::optional<test::EnvGuard> no_router, no_seed;
    if (!seeded) {
      no_router.emplace("KESTRO_ROUTER_ENDPOINT", std::nullopt);
      no_seed.emplace("KESTRO_P07_GUI_SEED_PROJECT", std::nullopt);
    }
    // Each side on an idle window of its own; the program goes first in
    // the first round.
    std::vector<Side> programs, bares;
    for (int r = 0; r < rounds; ++r) {
      const bool program_first = r % 2 == 0;
      auto first = measure(program_first ? "--program-child" : "--bare-child", scenario, keys, idle_s);
      auto second = first ? measure(program_first ? "--bare-child" : "--program-child", scenario, keys, idle_s)
                          : std::nullopt;
      if (!first || !second) break;
      programs.push_back(program_first ? *first : *second);
      bares.push_back(program_first ? *second : *first);
    }
    if (programs.size() != std::size_t(rounds)) {
      failed = 1;
      continue;
    }
    report(seeded ? "a running project (status polled every 3 s)" : "a new conversation", programs, bares);
  }
  std::printf("\nload average at the end %.2f\n", load_average());
  return failed;
}
