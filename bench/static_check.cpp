// The static check's wall time against the bare compiler started with the
// same arguments, for every compiler present on this machine. The two sides
// alternate in rounds within one process (the side that goes first swaps
// each round), so a shared, noisy machine weighs on both alike. Printed per
// language: median and spread (quartiles, min-max) of each side, the ratio of
// the medians and the median of the per-round ratios. Target: check/bare at
// most 1.05.
//
// The check adds the version probe (now started beside the compile), the
// file walk, the reading of every source, the temporary output folder and
// the parsing of diagnostics. The probe alone is timed as well, to show what
// a probe run first would cost.
//
// Run: bench_static_check [--rounds N] [--only ts|py|rs|kt]...
// The compilers are picked as a check picks them (KESTRO_TSC, KESTRO_PYTHON,
// KESTRO_RUSTC, KESTRO_KOTLINC), else tsc and kotlinc from <build>/tools/bin
// (scripts/deps; KESTRO_TEST_TOOLS or ./build/tools) and python3 and rustc
// from PATH.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/kt.hpp"
#include "kestro/process.hpp"
#include "kestro/py.hpp"
#include "kestro/rs.hpp"
#include "kestro/static_check.hpp"
#include "kestro/ts.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 40;      // sources per workspace
constexpr int kFunctions = 25;  // functions per source

// ---- fixtures ----------------------------------------------------------------

fs::path ts_fixture(const fs::path& w) {
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int i = 0; i < kFunctions; ++i) {
      text += fmt::format(
          "export function f{0}_{1}(items: number[], scale: number): {{ total: number; label: string }} {{\n"
          "  let total = 0;\n  for (const x of items) {{ total += x * scale; }}\n"
          "  return {{ total, label: `m{0}-{1}:${{total}}` }};\n}}\n",
          f, i);
    }
    test::write_text(w / fmt::format("src/mod{}/file{}.ts", f % 5, f), text);
  }
  return w;
}

fs::path py_fixture(const fs::path& w) {
  for (int f = 0; f < kFiles; ++f) {
    std::string text = "import math\n\n";
    for (int i = 0; i < kFunctions; ++i) {
      text += fmt::format(
          "def f{0}_{1}(items, scale=1.0):\n    total = 0.0\n    for x in items:\n        total += math.sqrt(abs(x)) * scale\n"
          "    return {{'total': total, 'label': f'm{0}-{1}:{{total}}'}}\n\n\n",
          f, i);
    }
    test::write_text(w / fmt::format("pkg/mod{}/file{}.py", f % 5, f), text);
  }
  return w;
}

fs::path rs_fixture(const fs::path& w) {
  std::string main_rs;
  for (int f = 0; f < kFiles; ++f) {
    main_rs += fmt::format("mod file{};\n", f);
    std::string text;
    for (int i = 0; i < kFunctions; ++i) {
      text += fmt::format(
          "pub fn f{0}_{1}(items: &[f64], scale: f64) -> (f64, String) {{\n"
          "    let total: f64 = items.iter().map(|x| x * scale).sum();\n"
          "    (total, format!(\"m{0}-{1}:{{}}\", total))\n}}\n",
          f, i);
    }
    test::write_text(w / fmt::format("src/file{}.rs", f), text);
  }
  main_rs += "\nfn main() {\n    println!(\"{:?}\", file0::f0_0(&[1.0, 2.0], 2.0));\n}\n";
  test::write_text(w / "src/main.rs", main_rs);
  return w;
}

fs::path kt_fixture(const fs::path& w) {
  for (int f = 0; f < kFiles / 4; ++f) {
    std::string text = fmt::format("package demo.mod{}\n\n", f);
    for (int i = 0; i < kFunctions; ++i) {
      text += fmt::format(
          "fun f{0}_{1}(items: List<Double>, scale: Double): Pair<Double, String> {{\n"
          "    val total = items.sumOf {{ it * scale }}\n    return total to \"m{0}-{1}:$total\"\n}}\n\n",
          f, i);
    }
    test::write_text(w / fmt::format("src/main/kotlin/File{}.kt", f), text);
  }
  return w;
}

// The sources in the order the check hands them to the compiler.
std::vector<std::string> relative_files(const fs::path& ws, const char* ext) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(ws)) {
    if (e.path().extension() == ext) found.push_back(e.path());
  }
  std::stable_sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(fs::relative(p, ws).generic_string());
  return out;
}

// ---- the bare side: posix_spawn and waitpid, nothing else ----------------------

struct Bare {
  std::string program;
  std::vector<std::string> args;
  fs::path cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

// Output goes to /dev/null (a clean fixture prints nothing anyway).
// Returns the exit code, -1 when it could not be started.
int run_bare(const Bare& b) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : b.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(b.program.c_str())};
  for (const auto& a : b.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, b.cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, b.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- one language ------------------------------------------------------------

struct Language {
  const char* key;
  const char* name;
  std::string program;  // as the check is given it
  const char* probe_arg;
  const char* tool_engine;
  int rounds;
  std::function<fs::path(const fs::path&)> fixture;
  std::function<CheckReport(const fs::path& ws, const std::string& program)> check;
  // The bare command of `program` over the workspace, writing into `out`
  // where the compiler needs an output folder.
  std::function<Bare(const std::string& program, const fs::path& ws, const fs::path& out)> bare;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::string summary(const std::vector<double>& v) {
  return fmt::format("median {:8.1f} ms  quartiles {:.1f}-{:.1f}  range {:.1f}-{:.1f}", quantile(v, 0.5),
                     quantile(v, 0.25), quantile(v, 0.75), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
}

bool present(const std::string& program, const char* probe_arg) { return static_check::probe(program, probe_arg); }

std::string load() {
  auto text = fsutil::read_file("/proc/loadavg");
  if (!text) return "?";
  auto s = *text;
  // The three averages.
  std::size_t cut = 0;
  for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = s.find(' ', cut + 1);
  return s.substr(0, cut);
}

void measure(const Language& lang, int rounds_override) {
  fmt::print("{:<10} {}\n", lang.name, lang.program);
  if (!present(lang.program, lang.probe_arg)) {
    fmt::print("  skipped: \"{} {}\" does not run here\n", lang.program, lang.probe_arg);
    return;
  }
  test::TempDir dir("kestro-bench-check");
  const fs::path ws = fs::canonical(lang.fixture(dir / "ws"));
  const int rounds = rounds_override > 0 ? rounds_override : lang.rounds;

  const auto time_check = [&] {
    const auto start = Clock::now();
    const CheckReport r = lang.check(ws, lang.program);
    const auto spent = Clock::now() - start;
    if (r.engine != lang.tool_engine || !r.passed) {
      fmt::print(stderr, "{}: check answered {} ({})\n", lang.name, r.engine, r.note.value_or("issues"));
      std::exit(1);
    }
    return ms(spent);
  };
  const auto time_bare = [&] {
    // A fresh output folder, as the check makes one; made and removed
    // outside the timed span.
    test::TempDir out("kestro-bench-out");
    const Bare b = lang.bare(lang.program, ws, out.path());
    const auto start = Clock::now();
    const int code = run_bare(b);
    const auto spent = Clock::now() - start;
    if (code != 0) {
      fmt::print(stderr, "{}: bare compiler exited {}\n", lang.name, code);
      std::exit(1);
    }
    return ms(spent);
  };
  const auto time_probe = [&] {
    const auto start = Clock::now();
    static_check::probe(lang.program, lang.probe_arg);
    return ms(Clock::now() - start);
  };

  time_check();  // warm the caches of both sides
  time_bare();
  std::vector<double> checks, bares, ratios, probes;
  for (int i = 0; i < rounds; ++i) {
    double c = 0, b = 0;
    if (i % 2 == 0) {
      c = time_check();
      b = time_bare();
    } else {
      b = time_bare();
      c = time_check();
    }
    checks.push_back(c);
    bares.push_back(b);
    ratios.push_back(c / b);
    probes.push_back(time_probe());
  }
  fmt::print("  {} rounds\n", rounds);
  fmt::print("  check    {}\n", summary(checks));
  fmt::print("  bare     {}\n", summary(bares));
  fmt::print("  probe    {}  (alone, for reference)\n", summary(probes));
  fmt::print("  ratio    {:.3f} (medians)   {:.3f} (median of per-round ratios, quartiles {:.3f}-{:.3f})\n",
             quantile(checks, 0.5) / quantile(bares, 0.5), quantile(ratios, 0.5), quantile(ratios, 0.25),
             quantile(ratios, 0.75));
  std::fflush(stdout);
}

// Each compiler as a check without override picks it: the KESTRO_*
// variable, else the default (tsc and kotlinc: the build's tools).
std::vector<Language> languages() {
  const auto tool = [](const char* name) { return fs::absolute(test::tools_dir() / "bin" / name).string(); };
  const auto pick = [](const char* var, const std::string& fallback) {
    return static_check::choose_program(std::nullopt, var, fallback);
  };
  return {
      {"ts", "TypeScript", pick("KESTRO_TSC", tool("tsc")), "--version", "tsc-noemit", 15, ts_fixture,
       [](const fs::path& ws, const std::string& p) { return ts::check_ts_workspace_with(ws, p); },
       [](const std::string& program, const fs::path& ws, const fs::path&) {
         Bare b{program, {"--noEmit", "--pretty", "false"}, ws, {}};
         for (auto& f : relative_files(ws, ".ts")) b.args.push_back(f);
         return b;
       }},
      {"py", "Python", pick("KESTRO_PYTHON", "python3"), "--version", "py-compile", 30, py_fixture,
       [](const fs::path& ws, const std::string& p) { return py::check_py_workspace_with(ws, p); },
       [](const std::string& program, const fs::path& ws, const fs::path& out) {
         Bare b{program,
                {"-I", "-X", "pycache_prefix=" + out.string(), "-m", "py_compile"},
                ws,
                {{"PYTHONPYCACHEPREFIX", out.string()}}};
         for (auto& f : relative_files(ws, ".py")) b.args.push_back(f);
         return b;
       }},
      {"rs", "Rust", pick("KESTRO_RUSTC", "rustc"), "--version", "rustc", 30, rs_fixture,
       [](const fs::path& ws, const std::string& p) { return rs::check_rs_workspace_with(ws, p); },
       [](const std::string& program, const fs::path& ws, const fs::path& out) {
         return Bare{program,
                     {"src/main.rs", "--edition", "2021", "--emit=metadata", "--out-dir", out.string()},
                     ws,
                     {}};
       }},
      {"kt", "Kotlin", pick("KESTRO_KOTLINC", tool("kotlinc")), "-version", "kotlinc", 9, kt_fixture,
       [](const fs::path& ws, const std::string& p) { return kt::check_kt_workspace_with(ws, p); },
       [](const std::string& program, const fs::path& ws, const fs::path& out) {
         Bare b{program, relative_files(ws, ".kt"), ws, {}};
         b.args.insert(b.args.end(), {"-d", out.string()});
         return b;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 0;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else {
      fmt::print(stderr, "usage: bench_static_check [--rounds N] [--only ts|py|rs|kt]...\n");
      return 2;
    }
  }
  fmt::print("load average at start: {}\n", load());
  for (const auto& lang : languages()) {
    if (!only.empty() && std::find(only.begin(), only.end(), lang.key) == only.end()) continue;
    measure(lang, rounds);
  }
  fmt::print("load average at end:   {}\n", load());
  return 0;
}
