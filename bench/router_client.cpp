// Requests per second of a small POST over loopback against the mock
// router: our WireClient side by side with curl sending the same requests
// (one curl process looping over the same URL, "Connection: close" each
// time, so both pay one TCP connection per request). Goal: at least 3.5
// times curl's rate. The ratio is printed against it after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "kestro/wire_client.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace {
using namespace kestro;

constexpr int kCurlBatch = 200;
constexpr std::string_view kLogBody = R"({"task_id":"t1","seq":1,"level":"info","text":"compiling 3 files"})";

const MockRouter& mock() {
  static const MockRouter m = wire_mock::start(0).value();
  return m;
}

void BM_WireClientPost(benchmark::State& state) {
  auto client = WireClient::make(mock().base_url, "bench-exec", "bench-proj").value();
  for (auto _ : state) {
    auto r = client.send_log("t1", "info", "compiling 3 files");
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireClientPost)->UseRealTime()->MinTime(2.0);

// One iteration is one curl process sending kCurlBatch requests.
void BM_CurlPost(benchmark::State& state) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl is not installed");
    return;
  }
  test::TempDir dir("kestro-bench-curl");
  // curl's config file wants the quotes inside the data escaped.
  std::string data;
  for (char c : kLogBody) {
    if (c == '"') data += '\\';
    data += c;
  }
  std::string config = "silent\nshow-error\nfail\n";
  for (int i = 0; i < kCurlBatch; ++i) {
    if (i) config += "next\n";
    config += fmt::format("header = \"Content-Type: application/json\"\nheader = \"Connection: close\"\n"
                          "url = \"{}/log/t1\"\ndata = \"{}\"\noutput = \"/dev/null\"\n", mock().base_url, data);
  }
  test::write_text(dir / "requests.cfg", config);
  const std::string command = fmt::format("curl --config {}", (dir / "requests.cfg").string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCurlBatch);
}
BENCHMARK(BM_CurlPost)->UseRealTime()->MinTime(2.0);

// Keeps each run's rate so the ratio can be printed at the end.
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
  for (const auto& [name, rate] : reporter.rates) {
    if (name.starts_with("BM_WireClientPost")) ours = rate;
    if (name.starts_with("BM_CurlPost")) curl = rate;
  }
  if (ours > 0 && curl > 0) {
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("WireClient %.0f req/s, curl %.0f req/s, ratio %.2f  goal >= 3.5: %s  (load average %.2f)\n", ours,
                curl, ours / curl, ours / curl >= 3.5 ? "met" : "MISSED", load[0]);
  }
  benchmark::Shutdown();
  return 0;
}
