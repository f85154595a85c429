// Installing a 50 MB package into a fresh application home, next to `cp`
// plus `sha256sum` of the same file in the same run (a plain copy and one
// read for a digest). Target: the install within 1.5 times the pair. The
// install writes the program and its version file whole, synced, before it
// moves the version pointer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/appinstall.hpp"
#include "kestro/environment.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPackageBytes = 50u << 20;

struct Fixture {
  kestro::test::TempDir dir{"kestro-bench-install"};
  fs::path package = dir / "kestro-1.0.0.pkg";
  Fixture() {
    std::string bytes(kPackageBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(package, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AppInstall(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    const kestro::appinstall::AppPaths paths{f.dir / ("home-" + std::to_string(round++))};
    auto out = kestro::appinstall::install(paths, f.package, "1.0.0");
    if (!out || !out->verified) {
      state.SkipWithError("install failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(paths.root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_AppInstall)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CpAndSha256sum(benchmark::State& state) {
  auto& f = fixture();
  const fs::path copy = f.dir / "copy.pkg";
  const std::string command =
      "cp '" + f.package.string() + "' '" + copy.string() + "' && sha256sum '" + copy.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp or sha256sum failed");
      return;
    }
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_CpAndSha256sum)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
