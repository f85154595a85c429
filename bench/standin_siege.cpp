// How soon the stand-ins of scripts/run answer the program while another
// account of the machine besieges them: a thousand idle connections held
// open to each service (opened again as they are closed) and heads that
// never end. The task router and the cloud run in this process as the
// stand-in runs them, each behind a secret of its own; one iteration is the
// program's sign-in at the cloud and its registration at the router. Quiet
// (0) and besieged (1) side by side. Goal: under siege, the slowest pair
// answered within a second. (The stand-in's memory under the same siege is
// measured by standin_test on the real process.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "fake_cloud.hpp"
#include "kestro/wire_client.hpp"
#include "kestro/wire_mock.hpp"
#include "siege.hpp"

namespace {
using namespace kestro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRouterSecret = "5b0c8e1f2a3d4c5b6a7980a1b2c3d4e5";
constexpr std::string_view kCloudSecret = "0d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4";
double g_slowest_besieged_ms = -1;

void BM_ProgramCalls(benchmark::State& state) {
  const bool besieged = state.range(0) != 0;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    state.SkipWithError("2,000 connections need more descriptors");
    return;
  }
  auto router = wire_mock::start(0, std::string(kRouterSecret));
  if (!router) {
    state.SkipWithError(router.error().display().c_str());
    return;
  }
  router->with_state([](MockState& s) { s.keep_records = false; });
  e2e::FakeCloud cloud(*router, {.secret = std::string(kCloudSecret), .seeded_projects = false, .keep_requests = false});
  const wire_client::Endpoint at_cloud{"127.0.0.1", cloud.port(), false}, at_router{"127.0.0.1", router->port, false};
  const std::string signin = fmt::format(R"({{"email":"{}","password":"{}"}})", e2e::kEmail, e2e::kPassword);
  const std::string registration = R"({"executor_id":"exec-bench","project_id":"p-bench"})";
  const std::string signin_path = fmt::format("/{}/api/v1/auth/login", kCloudSecret);
  const std::string register_path = fmt::format("/{}/executor/register", kRouterSecret);

  std::optional<e2e::Siege> on_cloud, on_router;
  if (besieged) {
    on_cloud.emplace(cloud.port(), 1000);
    on_router.emplace(router->port, 1000);
    for (int i = 0; i < 500 && (on_cloud->opened() < 1000 || on_router->opened() < 1000); ++i)
      std::this_thread::sleep_for(10ms);
  }
  Clock::duration slowest{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto c = wire_client::http_request(at_cloud, "POST", signin_path, signin, 10s);
    auto r = wire_client::http_request(at_router, "POST", register_path, registration, 10s);
    slowest = std::max(slowest, Clock::now() - start);
    if (!c || c->status != 200 || !r || r->status != 200) {
      state.SkipWithError("the program's call was not answered");
      break;
    }
  }
  const double slowest_ms = std::chrono::duration<double, std::milli>(slowest).count();
  state.counters["slowest_ms"] = slowest_ms;
  if (besieged) {
    state.counters["connections_opened"] = static_cast<double>(on_cloud->opened() + on_router->opened());
    state.counters["endless_head_MiB"] = static_cast<double>((on_cloud->headed() + on_router->headed()) >> 20);
    g_slowest_besieged_ms = slowest_ms;
  }
}
BENCHMARK(BM_ProgramCalls)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_slowest_besieged_ms >= 0) {
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("the program's calls under siege: slowest %.0f ms  goal < 1000 ms: %s  (load average %.2f)\n",
                g_slowest_besieged_ms, g_slowest_besieged_ms < 1000 ? "met" : "MISSED", load[0]);
  }
  benchmark::Shutdown();
  return 0;
}
