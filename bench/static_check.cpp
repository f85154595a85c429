// The static check's wall time on a mid-sized workspace against the bare
// compiler command on the same files. The check adds a version probe, the
// file walk, the reading of every source and the parsing of diagnostics;
// the ratio check/bare should stay at or below 1.1. The bare command is also
// timed with the version probe in front (with_probe:1), which shows how much
// of the difference is the probe the check is bound to start.
//
// Run: bench_static_check [--benchmark_filter=Rust]
// The TypeScript and Kotlin compilers come from <build>/tools/bin (scripts/deps),
// found through KESTRO_TEST_TOOLS or build/tools.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "kestro/kt.hpp"
#include "kestro/py.hpp"
#include "kestro/rs.hpp"
#include "kestro/static_check.hpp"
#include "kestro/ts.hpp"
#include "test_support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kestro;

constexpr int kFiles = 40;       // sources per workspace
constexpr int kFunctions = 25;   // functions per source

const test::TempDir& fixture_root() {
  static test::TempDir dir("kestro-bench-check");
  return dir;
}

fs::path ts_fixture() {
  static const fs::path ws = [] {
    const fs::path w = fixture_root() / "ts";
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
  }();
  return ws;
}

fs::path py_fixture() {
  static const fs::path ws = [] {
    const fs::path w = fixture_root() / "py";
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
  }();
  return ws;
}

fs::path rs_fixture() {
  static const fs::path ws = [] {
    const fs::path w = fixture_root() / "rs";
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
  }();
  return ws;
}

fs::path kt_fixture() {
  static const fs::path ws = [] {
    const fs::path w = fixture_root() / "kt";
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
  }();
  return ws;
}

fs::path npm_tool(const char* name) { return test::tools_dir() / "bin" / name; }

// The same compiler command the check ends up running, started directly.
// With `probe_arg`, the version probe every check must start first is
// added, so the difference to the check is the check's own work.
void bare(benchmark::State& state, const fs::path& cwd, std::string program, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {}, const char* probe_arg = nullptr) {
  for (auto _ : state) {
    if (probe_arg && !static_check::probe(program, probe_arg)) state.SkipWithError("probe failed");
    static_check::ToolRun run;
    run.program = program;
    run.args = args;
    run.cwd = cwd;
    run.env = env;
    auto out = static_check::run_tool(run);
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
}

template <class F>
void check(benchmark::State& state, F&& run_check, const char* want_engine) {
  for (auto _ : state) {
    const CheckReport r = run_check();
    if (r.engine != want_engine || !r.passed) {
      state.SkipWithError(fmt::format("{}: {}", r.engine, r.note.value_or("issues")).c_str());
    }
    benchmark::DoNotOptimize(r);
  }
}

std::vector<std::string> relative_files(const fs::path& ws, const char* ext) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(ws)) {
    if (e.path().extension() == ext) out.push_back(fs::relative(e.path(), ws).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void BM_TypeScript_Check(benchmark::State& state) {
  const auto tsc = npm_tool("tsc").string();
  check(state, [&] { return ts::check_ts_workspace_with(ts_fixture(), tsc); }, "tsc-noemit");
}
void BM_TypeScript_BareCompiler(benchmark::State& state) {
  std::vector<std::string> args{"--noEmit", "--pretty", "false"};
  for (auto& f : relative_files(ts_fixture(), ".ts")) args.push_back(f);
  bare(state, fs::canonical(ts_fixture()), npm_tool("tsc").string(), args, {}, state.range(0) ? "--version" : nullptr);
}

void BM_Python_Check(benchmark::State& state) {
  check(state, [&] { return py::check_py_workspace_with(py_fixture(), std::string("python3")); }, "py-compile");
}
void BM_Python_BareCompiler(benchmark::State& state) {
  std::vector<std::string> args{"-m", "py_compile"};
  for (auto& f : relative_files(py_fixture(), ".py")) args.push_back(f);
  test::TempDir cache("kestro-bench-pycache");
  bare(state, fs::canonical(py_fixture()), "python3", args, {{"PYTHONPYCACHEPREFIX", cache.path().string()}},
       state.range(0) ? "--version" : nullptr);
}

void BM_Rust_Check(benchmark::State& state) {
  check(state, [&] { return rs::check_rs_workspace_with(rs_fixture(), std::string("rustc")); }, "rustc");
}
void BM_Rust_BareCompiler(benchmark::State& state) {
  test::TempDir out("kestro-bench-rsmeta");
  bare(state, fs::canonical(rs_fixture()), "rustc",
       {"src/main.rs", "--edition", "2021", "--emit=metadata", "--out-dir", out.path().string()}, {},
       state.range(0) ? "--version" : nullptr);
}

void BM_Kotlin_Check(benchmark::State& state) {
  const auto kotlinc = npm_tool("kotlinc").string();
  check(state, [&] { return kt::check_kt_workspace_with(kt_fixture(), kotlinc); }, "kotlinc");
}
void BM_Kotlin_BareCompiler(benchmark::State& state) {
  std::vector<std::string> args = relative_files(kt_fixture(), ".kt");
  test::TempDir out("kestro-bench-ktout");
  args.insert(args.end(), {"-d", out.path().string()});
  bare(state, fs::canonical(kt_fixture()), npm_tool("kotlinc").string(), args, {},
       state.range(0) ? "-version" : nullptr);
}

BENCHMARK(BM_TypeScript_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TypeScript_BareCompiler)->ArgName("with_probe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Python_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Python_BareCompiler)->ArgName("with_probe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Rust_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Rust_BareCompiler)->ArgName("with_probe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Kotlin_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Kotlin_BareCompiler)->ArgName("with_probe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
