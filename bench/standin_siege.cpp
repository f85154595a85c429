// How soon the stand-ins of scripts/run answer the program while another
// account of the machine besieges them: a thousand idle connections held
// open to each service (opened again as they are closed) and heads that
// never end. The task router and the cloud run in this process as the
// stand-in runs them, each behind a secret of its own; one iteration is the
// program's sign-in at the cloud and its registration at the router. Quiet
// (0) and besieged (1) side by side, each with nothing kept (0) and with
// what the cloud knows kept in a state file (1), as scripts/run's stand-in
// keeps it: every request is then answered only after what it changed is
// on the disk, and these two, which change nothing, pay for the look
// alone. Goal: under siege, the slowest pair answered within a second. (The
// stand-in's memory under the same siege is measured by standin_test on the
// real process.)
//
// BM_KeptChange: one request that does change what the cloud knows (a
// project confirmed under another name each time), unkept (0) and kept (1):
// the kept one waits for the whole state file to be written, flushed and
// renamed into place, and for its folder to be flushed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cloud/transport.hpp"
#include "fake_cloud.hpp"
#include "kestro/wire_client.hpp"
#include "kestro/wire_mock.hpp"
#include "siege.hpp"
#include "test_support.hpp"

namespace {
using namespace kestro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRouterSecret = "5b0c8e1f2a3d4c5b6a7980a1b2c3d4e5";
constexpr std::string_view kCloudSecret = "0d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4";
double g_slowest_besieged_ms = -1;

// What the stand-in of scripts/run knows after some use: five projects,
// each with its job and the job's two tasks at the router.
// A request of the signed-in program; its status (0 when none came).
int as_program(e2e::FakeCloud& cloud, std::string_view path, std::string_view body) {
  auto r = cloud::cloud_http_with_base_auth(cloud.base(), "POST", path, std::string(body), "application/json",
                                            std::string(e2e::kToken));
  return r ? r->status : 0;
}

bool a_days_use(e2e::FakeCloud& cloud, const MockRouter& router) {
  for (int i = 0; i < 5; ++i) {
    const std::string project = fmt::format("p-day-{}", i);
    const std::string wish = R"({"name":"记账本","requirement":"记录每天花销，按月统计，导出表格"})";
    router.with_state([&](MockState& s) { s.bindings[{"exec-day", project}] = true; });
    if (as_program(cloud, fmt::format("/api/v1/project/{}/confirm", project), wish) != 200 ||
        as_program(cloud, fmt::format("/api/v1/project/{}/build", project), wish) != 200)
      return false;
  }
  return true;
}

void BM_ProgramCalls(benchmark::State& state) {
  const bool besieged = state.range(0) != 0, kept_on = state.range(1) != 0;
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
  test::TempDir dir{"kestro-bench-standin"};
  e2e::StateFile kept(dir / "data" / "standin.json");
  e2e::FakeCloud cloud(*router, {.secret = std::string(kCloudSecret), .seeded_projects = false, .keep_requests = false});
  if (!a_days_use(cloud, *router)) {
    state.SkipWithError("the stand-in took no projects");
    return;
  }
  if (kept_on) {
    (void)kept.load(cloud);
    cloud.keep_with([&] { return kept.save(cloud); });
  }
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
    if (kept_on) g_slowest_besieged_ms = slowest_ms;
  }
}
BENCHMARK(BM_ProgramCalls)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"besieged", "kept"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_KeptChange(benchmark::State& state) {
  const bool kept_on = state.range(0) != 0;
  auto router = wire_mock::start(0, std::string(kRouterSecret));
  if (!router) {
    state.SkipWithError(router.error().display().c_str());
    return;
  }
  router->with_state([](MockState& s) { s.keep_records = false; });
  test::TempDir dir{"kestro-bench-standin"};
  e2e::StateFile kept(dir / "data" / "standin.json");
  e2e::FakeCloud cloud(*router, {.secret = std::string(kCloudSecret), .seeded_projects = false, .keep_requests = false});
  if (!a_days_use(cloud, *router)) {
    state.SkipWithError("the stand-in took no projects");
    return;
  }
  if (kept_on) {
    (void)kept.load(cloud);
    cloud.keep_with([&] { return kept.save(cloud); });
  }
  int i = 0;
  for (auto _ : state) {
    if (as_program(cloud, "/api/v1/project/p-day-0/confirm", ++i % 2 ? R"({"name":"记账本"})" : R"({"name":"账本"})") !=
        200) {
      state.SkipWithError("the change was not answered");
      break;
    }
  }
  state.counters["state_KiB"] = static_cast<double>(cloud.snapshot().size()) / 1024;
}
BENCHMARK(BM_KeptChange)->Arg(0)->Arg(1)->ArgName("kept")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_slowest_besieged_ms >= 0) {
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf("the program's calls under siege, what they change kept: slowest %.0f ms  goal < 1000 ms: %s  (load average %.2f)\n",
                g_slowest_besieged_ms, g_slowest_besieged_ms < 1000 ? "met" : "MISSED", load[0]);
  }
  benchmark::Shutdown();
  return 0;
}
