// 1,000 sequential GETs against the mock cloud: the cloud client's transport
// side by side with one curl process sending the same 1,000 requests
// ("Connection: close" each time, so both pay one TCP connection per
// request). Target: at least curl's rate; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "cloud/transport.hpp"
#include "kestro/cloud_mock.hpp"
#include "test_support.hpp"

namespace {
using namespace kestro;

// One iteration of BM_CloudClientGets and one run of the curl config each send this many requests,
// so the two item rates are per request.
constexpr int kRequests = 1000;
constexpr std::string_view kPath = "/api/v1/project/p1/status";

// Starts the mock cloud on the first call only, through the function-local static; both benchmarks
// and the curl config then use the same base URL.
const std::string& base() {
  static const std::string b = cloud_mock::start().value();
  return b;
}

void BM_CloudClientGets(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // The first failed request marks the whole run as errored and leaves the function, so no
      // later iteration runs.
      auto r = cloud::cloud_http_with_base_auth(base(), "GET", kPath, {}, std::nullopt, "bench-token");
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
  }
  // Items are iterations times 1000: for example 3 iterations count 3000 requests, so
  // items_per_second is a request rate comparable with curl's.
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CloudClientGets)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CurlGets(benchmark::State& state) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl is not installed");
    return;
  }
  test::TempDir dir("kestro-bench-curl");
  std::string config = "silent\nshow-error\n";
  // In a curl config, "next" starts a new transfer and resets its per-transfer options, so every
  // block repeats its headers, URL and output; the first block needs no "next".
  for (int i = 0; i < kRequests; ++i) {
    if (i) config += "next\n";
    config += fmt::format("header = \"Authorization: Bearer bench-token\"\nheader = \"Connection: close\"\n"
                          "url = \"{}{}\"\noutput = \"/dev/null\"\n",
                          base(), kPath);
  }
  test::write_text(dir / "requests.cfg", config);
  const std::string command = fmt::format("curl --config {}", (dir / "requests.cfg").string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_CurlGets)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Records each run's items_per_second under the benchmark's name before the normal console output,
// so main can set the two sides against each other once every run has finished.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, curl = 0;
  // Run names carry suffixes such as "/min_time:2.000/real_time", hence the prefix match.
  for (const auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_CloudClientGets")) ours = rate;
    if (name.starts_with("BM_CurlGets")) curl = rate;
  }
  // The ratio is printed only when both sides have a rate, i.e. neither was skipped; 900 against
  // 600 req/s prints 1.50.
  if (ours > 0 && curl > 0) {
    std::printf("cloud client %.0f req/s, curl %.0f req/s, ratio %.2f\n", ours, curl, ours / curl);
  }
  benchmark::Shutdown();
  return 0;
}
