// Redaction throughput. Target: at least 100 MB/s on every shape: a large,
// mostly harmless log with a secret every few dozen lines; one 4 MiB line
// of quoted secrets; one line of minified JSON with secret fields.
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/credentials.hpp"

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
void BM_RedactQuotedSecretsLine(benchmark::State& state) {
  std::string line;
  for (std::size_t i = 0; line.size() < static_cast<std::size_t>(state.range(0)); ++i)
    line += i % 2 ? "password=\"hunter2-hunter2\" " : "api_key: 'k-1234567890abcdef' ";
  run_shape(state, line);
}
BENCHMARK(BM_RedactQuotedSecretsLine)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Minified JSON: records with an id, a token and some text, no line feed.
void BM_RedactMinifiedJson(benchmark::State& state) {
  std::string json = "[";
  for (std::size_t i = 0; json.size() < static_cast<std::size_t>(state.range(0)); ++i) {
    json += "{\"id\":" + std::to_string(i) +
            ",\"access_token\":\"eyJhbGciOiJIUzI1NiJ9.e30.sig\",\"name\":\"item\",\"note\":\"Bearer abc ghp_x\"},";
  }
  json.back() = ']';
  run_shape(state, json);
}
BENCHMARK(BM_RedactMinifiedJson)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
