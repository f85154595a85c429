// Redaction throughput. Targets: at least 1 GB/s on a 16 MiB, mostly
// harmless log with a secret every few dozen lines; at least 100 MB/s on the
// worst shapes: one 4 MiB line of quoted secrets, one line of minified JSON
// with secret fields.
//
// Run without arguments it times redaction in rounds alternating with a
// plain copy of the same text into a new string (the least any redaction
// returning a new text costs), and prints both, the throughput and the
// ratio ("--rounds=N"); any --benchmark_* flag runs the Google Benchmark
// cases as well.
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/credentials.hpp"
#include "side_by_side.hpp"

namespace {

std::string make_log(std::size_t bytes) {
  static const char* const kLines[] = {
      "2026-03-01T12:00:01.123Z INFO  worker=3 request_id=9f1c2a path=/api/v1/projects/p-1 status=200 took=12ms\n",
      "2026-03-01T12:00:01.456Z DEBUG scheduler: queued task build-ios (priority=High, waiting=2)\n",
      "2026-03-01T12:00:02.001Z WARN  retrying upload of src/App.swift after 503 from https://cloud.example.com/upload\n",
      "2026-03-01T12:00:02.310Z INFO  compile: clang -fsyntax-only -fobjc-arc main.m -> 0 issues in 0.8s\n",
      "    at Object.<anonymous> (/home/dev/project/node_modules/typescript/lib/tsc.js:118:5)\n",
      "2026-03-01T12:00:03.000Z INFO  git commit -m \"scaffold: add views\" [main 1a2b3c4] 3 files changed\n",
  };
  static const char* const kSecrets[] = {
      "2026-03-01T12:00:04.000Z DEBUG header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig\n",
      "2026-03-01T12:00:04.100Z DEBUG config {\"api_key\": \"k-123456\", \"region\": \"eu\"}\n",
      "2026-03-01T12:00:04.200Z DEBUG env GITHUB=ghp_abcdefghijklmnopqrstuvwxyz0123456789 ok\n",
      "2026-03-01T12:00:04.300Z DEBUG login password=hunter2; user=dev\n",
  };
  std::string log;
  log.reserve(bytes + 256);
  std::size_t i = 0;
  while (log.size() < bytes) {
    log += (i % 37 == 36) ? kSecrets[(i / 37) % 4] : kLines[i % 6];
    ++i;
  }
  return log;
}

void BM_RedactLog(benchmark::State& state) {
  const std::string log = make_log(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = kestro::credentials::redact(log);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(log.size()));
}
BENCHMARK(BM_RedactLog)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void run_shape(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = kestro::credentials::redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// One line, no line feed: quoted values of secret keys, one after another.
std::string make_quoted_secrets_line(std::size_t bytes) {
  std::string line;
  for (std::size_t i = 0; line.size() < bytes; ++i)
    line += i % 2 ? "password=\"hunter2-hunter2\" " : "api_key: 'k-1234567890abcdef' ";
  return line;
}

void BM_RedactQuotedSecretsLine(benchmark::State& state) {
  run_shape(state, make_quoted_secrets_line(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RedactQuotedSecretsLine)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Minified JSON: records with an id, a token and some text, no line feed.
std::string make_minified_json(std::size_t bytes) {
  std::string json = "[";
  for (std::size_t i = 0; json.size() < bytes; ++i) {
    json += "{\"id\":" + std::to_string(i) +
            ",\"access_token\":\"eyJhbGciOiJIUzI1NiJ9.e30.sig\",\"name\":\"item\",\"note\":\"Bearer abc ghp_x\"},";
  }
  json.back() = ']';
  return json;
}

void BM_RedactMinifiedJson(benchmark::State& state) {
  run_shape(state, make_minified_json(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_RedactMinifiedJson)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void compare_shape(std::string_view what, const std::string& text, double target_mb_s, int rounds) {
  const auto c = bench::compare(
      rounds, 1,
      [&] {
        std::string out = kestro::credentials::redact(text);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        // The same reservation redaction makes, so both sides get their
        // memory the same way from the allocator (fresh pages or reused).
        std::string out;
        out.reserve(text.size() + 64);
        out.append(text);
        benchmark::DoNotOptimize(out);
      });
  const std::string title = std::string(what) + " (" + std::to_string(text.size() >> 20) + " MiB)";
  bench::print(title, "redact", "copy", c, false, rounds);
  const auto mb_s = [&](double ns) { return static_cast<double>(text.size()) / ns * 1e3; };
  std::printf("  redact: %.0f MB/s  [p10 %.0f, p90 %.0f]  (target >= %.0f MB/s)\n", mb_s(c.a_ns.median),
              mb_s(c.a_ns.high), mb_s(c.a_ns.low), target_mb_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_arg(argc, argv, 30);
  compare_shape("log with few secrets", make_log(16 << 20), 1000, rounds);
  compare_shape("one line of quoted secrets", make_quoted_secrets_line(4 << 20), 100, rounds);
  compare_shape("minified JSON", make_minified_json(5 << 20), 100, rounds);
  if (bench::wants_gbench(argc, argv)) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
