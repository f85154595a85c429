// Picture work of the asset manager.
//
// IconSet: the four slices and "Contents.json" of an app icon set from a
// 1024 x 1024 source, beside ImageMagick's own command line doing the same
// resizes (`convert -filter Lanczos -resize WxH!`, one process decoding the
// source once) in the same run. Target: the icon set is not slower.
//
// PreviewManifest: preview_manifest over 50 imported 4000 x 3000 PNGs; every
// call decodes and resizes each of them again (no cache), so this is the
// figure a project with many large content pictures pays per preview.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "image_fixture.hpp"
#include "kestro/asset.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestro::AssetManager;
using kestro::AssetUse;

void BM_IconSet(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench-asset");
  const fs::path source = dir / "icon.png";
  kestro::test::shell_output(fmt::format("convert -size 1024x1024 plasma:fractal -seed 7 'PNG24:{}'", source.string()));
  AssetManager am(dir / "assets");
  for (auto _ : state) {
    auto paths = am.slice_icon(source, "AppIcon");
    if (!paths) state.SkipWithError(paths.error().display().c_str());
    benchmark::DoNotOptimize(paths);
  }
}
BENCHMARK(BM_IconSet)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IconSetConvertCli(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench-asset");
  const fs::path source = dir / "icon.png";
  kestro::test::shell_output(fmt::format("convert -size 1024x1024 plasma:fractal -seed 7 'PNG24:{}'", source.string()));
  std::string command = fmt::format("convert '{}' -filter Lanczos", source.string());
  for (int side : {60, 120, 180, 1024}) {
    command += fmt::format(" \\( +clone -resize {0}x{0}! -write '{1}/icon-{0}.png' +delete \\)", side,
                           dir.path().string());
  }
  command += " null: && echo ok";
  for (auto _ : state) {
    if (kestro::test::shell_output(command) != "ok\n") state.SkipWithError("convert failed");
  }
}
BENCHMARK(BM_IconSetConvertCli)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PreviewManifest(benchmark::State& state) {
  kestro::test::TempDir dir("kestro-bench-asset");
  const fs::path source = dir / "photo.png";
  kestro::test::shell_output(fmt::format("convert -size 4000x3000 gradient:navy-orange 'PNG24:{}'", source.string()));
  AssetManager am(dir / "assets");
  for (int i = 0; i < 50; ++i) {
    if (!am.import(source, fmt::format("photo-{}.png", i), AssetUse::ContentImage)) {
      state.SkipWithError("import failed");
      return;
    }
  }
  for (auto _ : state) {
    auto manifest = am.preview_manifest();
    if (!manifest || manifest->items.back().thumbnail_path.empty()) state.SkipWithError("no thumbnails");
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["pictures"] = 50;
}
BENCHMARK(BM_PreviewManifest)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
