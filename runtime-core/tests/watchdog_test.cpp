// ctest-labels: integration
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestro/clock.hpp"
#include "kestro/watchdog.hpp"
#include "kestro/wire_mock.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Port 0 lets the mock bind any free port. A failure throws, so a fixture member can be
// initialised from it directly.
MockRouter start_mock() {
  auto m = wire_mock::start(0);
  if (!m) throw std::runtime_error(m.error().display());
  return *m;
}

// Connections to a closed loopback port fail, which surfaces as an io error during registration.
std::string dead_router() { return fmt::format("http://127.0.0.1:{}", test::closed_port()); }

// Counts the health probes the mock has received, reading its state through the mock's accessor.
std::size_t health_probes(const MockRouter& mock) {
  return mock.with_state([](const MockState& s) {
    return static_cast<std::size_t>(std::count(s.received.begin(), s.received.end(), "GET /health"));
  });
}

// Each fixture owns a temp dir, a live mock router and a manual clock. The watchdog reads
// monotonic time only through the lambda, so tests move time explicitly. Going by the tests below,
// the default config is a 30s heartbeat timeout, a 1s backoff base and a limit of 3 probe
// failures.
struct Fixture {
  TempDir dir;
  MockRouter mock = start_mock();
  clock::ManualClock manual;

  fs::path exec_dir() const { return dir / "exec"; }
  // The lock file exists while a host is up and is gone after teardown, crash or shutdown.
  bool lock_exists() const { return fs::exists(exec_dir() / "executor.lock"); }
  Watchdog start(std::string router, WatchdogConfig config = {30s, 1s, 3}) {
    return Watchdog::start(std::move(router), "exec-w", "exec-w-proj", exec_dir(), config,
                           [this] { return manual.mono(); });
  }
};

// start does not fail outright against an unreachable router. It leaves the watchdog Recovering
// with one failed rebuild, no host and no lock.
TEST(Watchdog, StartAgainstAnUnreachableRouterRecovers) {
  Fixture f;
  Watchdog w = f.start(dead_router());
  EXPECT_EQ(w.state(), WatchdogState::Recovering);
  EXPECT_FALSE(w.has_host());
  EXPECT_EQ(w.rebuilds(), 0u);
  EXPECT_EQ(w.rebuild_failures(), 1u);
  ASSERT_TRUE(w.last_error());
  EXPECT_TRUE(w.last_error()->starts_with("register executor exec-w failed: io error: ")) << *w.last_error();
  EXPECT_EQ(w.last_ok(), std::nullopt);
  EXPECT_FALSE(f.lock_exists());

  // With no host, run_once fails instead of trying to reach the router.
  auto run = w.run_once();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "executor host is not available (watchdog recovering)");

  const Tick failed = w.supervise();
  EXPECT_EQ(failed.action, TickAction::RebuildFailed);
  EXPECT_EQ(failed.message, fmt::format("executor crash (host absent) (rebuild failed: {})", *w.last_error()));
  EXPECT_EQ(failed.last_error, w.last_error());
  EXPECT_EQ(failed.state, WatchdogState::Recovering);
  // What keeps the executor from running, for whoever shows it: the step.
  ASSERT_TRUE(w.start_failure());
  EXPECT_EQ(w.start_failure()->step, executor_host::StartStep::Register);
  EXPECT_EQ(w.start_failure()->error.display(), *w.last_error());

  // Once the router is repointed to the live mock, the next supervise rebuilds. That clears
  // start_failure and resets the backoff, but last_error is kept.
  w.repoint(f.mock.base_url);
  const Tick rebuilt = w.supervise();
  EXPECT_EQ(rebuilt.action, TickAction::Rebuilt);
  EXPECT_EQ(rebuilt.message, "executor crash (host absent)");
  EXPECT_EQ(rebuilt.state, WatchdogState::Running);
  EXPECT_EQ(rebuilt.rebuilds, 1u);
  EXPECT_EQ(rebuilt.last_error, w.last_error()) << "a success does not clear the last error";
  EXPECT_FALSE(w.start_failure()) << "but nothing keeps the executor from running now";
  EXPECT_EQ(w.backoff_delay(), 0ns);
  EXPECT_TRUE(f.lock_exists());
}

// Going by the table, the delay doubles with each failed rebuild and is capped at 60s, with the
// doubling stopping after ten steps. 50ms × 1024 = 51.2s stays under the cap, so the last entry
// repeats 51200ms. The first read happens right after start, which has already failed once, so it
// shows the base.
TEST(Watchdog, BackoffGrowsWithFailedRebuilds) {
  struct Case {
    std::chrono::nanoseconds base;
    std::vector<std::chrono::nanoseconds> delays;  // after 1, 2, ... failed rebuilds
  };
  const std::vector<Case> cases = {
      {1s, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {100ms, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 51200ms, 60s}},
      // The exponent stops at 10, which shows only for bases under 60/1024 s.
      {50ms, {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 51200ms, 51200ms}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Watchdog w = f.start(dead_router(), {30s, c.base, 3});
    std::vector<std::chrono::nanoseconds> got;
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      got.push_back(w.backoff_delay());
      // supervise runs between reads but not after the last one, so exactly one rebuild failure is
      // added per read.
      if (i + 1 < c.delays.size()) {
        EXPECT_EQ(w.supervise().action, TickAction::RebuildFailed);
      }
    }
    EXPECT_EQ(got, c.delays) << c.base.count();
    w.repoint(f.mock.base_url);
    EXPECT_EQ(w.supervise().action, TickAction::Rebuilt);
    EXPECT_EQ(w.backoff_delay(), 0ns);
  }
}

// The router answers the probes with what the script says; after the limit
// of failed probes the host is rebuilt against the same peer.
TEST(Watchdog, ProbeFailuresAreCountedThenForceARebuild) {
  // Start against the mock already counts as the first rebuild.
  Fixture f;
  Watchdog w = f.start(f.mock.base_url);
  ASSERT_EQ(w.state(), WatchdogState::Running);
  EXPECT_EQ(w.rebuilds(), 1u);
  const std::string unavailable = test::http_reply("HTTP/1.1 503 Service Unavailable", "");
  // The replies are handed out in request order: three 503 probes, the rebuild's registration, a
  // 204 probe, then a 200 probe.
  test::LoopbackServer peer({{unavailable},
                             {unavailable},
                             {unavailable},
                             {test::http_reply("HTTP/1.1 200 OK", "{}")},  // the rebuild's registration
                             {test::http_reply("HTTP/1.1 204 No Content", "", false)},
                             {test::http_reply("HTTP/1.1 200 OK", "")}});
  w.repoint(fmt::format("http://127.0.0.1:{}", peer.port()));

  const Tick t1 = w.supervise();
  EXPECT_EQ(t1.action, TickAction::ProbeFailed);
  EXPECT_EQ(t1.message, "probe failed (1/3 consecutive)");
  EXPECT_EQ(t1.last_error, "router health=false");
  EXPECT_EQ(t1.state, WatchdogState::Running) << "one failed probe leaves it running";
  EXPECT_EQ(w.supervise().message, "probe failed (2/3 consecutive)");
  // At the third consecutive failure, the rebuild happens in the same tick and resets the probe
  // count.
  const Tick t3 = w.supervise();
  EXPECT_EQ(t3.action, TickAction::Rebuilt);
  EXPECT_EQ(t3.message, "tunnel broken (consecutive probe failures)");
  EXPECT_EQ(t3.probe_failures, 0u);
  EXPECT_EQ(t3.rebuilds, 2u);

  const Tick no_content = w.supervise();
  EXPECT_EQ(no_content.action, TickAction::ProbeFailed) << "only 200 is healthy";
  EXPECT_EQ(no_content.probe_failures, 1u);
  const Tick healthy = w.supervise();
  EXPECT_EQ(healthy.action, TickAction::HealthOk);
  EXPECT_EQ(healthy.message, "health probe ok");
  EXPECT_EQ(healthy.probe_failures, 0u);
  EXPECT_EQ(healthy.state, WatchdogState::Running);
  // Six requests match the six scripted replies, with registration fourth.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(requests[0].starts_with("GET /health HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[3].starts_with("POST /executor/register HTTP/1.1\r\n")) << requests[3];
}

// With a limit of 2 and a dead router, the second failed probe removes the old host and lock
// before the registration fails. The watchdog is left Recovering with the backoff at its 1s base.
TEST(Watchdog, UnreachableRouterAtTheLimitFailsTheRebuild) {
  Fixture f;
  Watchdog w = f.start(f.mock.base_url, {30s, 1s, 2});
  w.repoint(dead_router());
  EXPECT_EQ(w.supervise().action, TickAction::ProbeFailed);
  const Tick t2 = w.supervise();
  EXPECT_EQ(t2.action, TickAction::RebuildFailed);
  EXPECT_TRUE(t2.message.starts_with("tunnel broken (consecutive probe failures) (rebuild failed: register executor "
                                     "exec-w failed: io error: "))
      << t2.message;
  EXPECT_EQ(t2.state, WatchdogState::Recovering);
  EXPECT_FALSE(w.has_host());
  EXPECT_FALSE(f.lock_exists()) << "the old host went before the rebuild";
  EXPECT_EQ(w.backoff_delay(), 1s);
}

TEST(Watchdog, HeartbeatTimeoutAndCrashRebuild) {
  Fixture f;
  Watchdog w = f.start(f.mock.base_url);
  // start sets last_ok to the manual clock's current time.
  EXPECT_EQ(w.last_ok(), f.manual.mono());

  // 1ns short of the 30s timeout still counts as healthy. After a further 30s the heartbeat has
  // timed out and the host is rebuilt.
  f.manual.advance(30s - 1ns);
  EXPECT_EQ(w.supervise().action, TickAction::HealthOk);
  f.manual.advance(30s);
  const Tick timed_out = w.supervise();
  EXPECT_EQ(timed_out.action, TickAction::Rebuilt);
  EXPECT_EQ(timed_out.message, "heartbeat timeout");
  EXPECT_EQ(timed_out.last_error, "heartbeat timeout");
  EXPECT_EQ(timed_out.rebuilds, 2u);

  // This pushes last_ok 30s+1ms into the past, so the next supervise times out again.
  w.simulate_heartbeat_timeout();
  EXPECT_EQ(*w.last_ok(), f.manual.mono() - 30s - 1ms);
  EXPECT_EQ(w.supervise().message, "heartbeat timeout");

  // inject_crash drops the host and its lock at once, without waiting for a supervise.
  w.inject_crash();
  EXPECT_EQ(w.state(), WatchdogState::Recovering);
  EXPECT_FALSE(f.lock_exists());
  const Tick crash = w.supervise();
  EXPECT_EQ(crash.action, TickAction::Rebuilt);
  EXPECT_EQ(crash.message, "executor crash (host absent)");
  // Four rebuilds in total: start, two heartbeat timeouts and the crash. The mock saw the same
  // four registrations.
  EXPECT_EQ(crash.rebuilds, 4u);
  EXPECT_TRUE(f.lock_exists());
  f.mock.with_state([](const MockState& s) { EXPECT_EQ(s.register_count.at("exec-w"), 4u); });
}

TEST(Watchdog, ShutdownIsFinal) {
  Fixture f;
  Watchdog w = f.start(f.mock.base_url);
  ASSERT_TRUE(f.lock_exists());
  // shutdown removes the lock and clears last_ok.
  w.shutdown();
  EXPECT_EQ(w.state(), WatchdogState::Shutdown);
  EXPECT_EQ(watchdog::state_name(w.state()), "SHUTDOWN");
  EXPECT_EQ(w.last_ok(), std::nullopt);
  EXPECT_FALSE(f.lock_exists());

  // After shutdown, supervise is a no-op that sends no probe. inject_crash cannot leave Shutdown,
  // and run_once fails.
  const std::size_t probes = health_probes(f.mock);
  const Tick t = w.supervise();
  EXPECT_EQ(t.action, TickAction::Shutdown);
  EXPECT_EQ(t.message, "shutdown (noop)");
  EXPECT_EQ(t.state, WatchdogState::Shutdown);
  EXPECT_EQ(health_probes(f.mock), probes) << "no probe after shutdown";
  w.inject_crash();
  EXPECT_EQ(w.state(), WatchdogState::Shutdown);
  EXPECT_FALSE(w.run_once());
  EXPECT_FALSE(f.lock_exists());
}

TEST(Watchdog, RunOnceGoesThroughTheHost) {
  Fixture f;
  Watchdog w = f.start(f.mock.base_url);
  // run_once polls the router for exec-w. An empty poll yields a successful result that holds
  // nullopt.
  auto none = w.run_once();
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, std::nullopt);
  f.mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.received.back(), "GET /task/poll/exec-w");
  });
}

TEST(Watchdog, WorkerPause) {
  Tick ok, failed, probe;
  ok.action = TickAction::HealthOk;
  failed.action = TickAction::RebuildFailed;
  probe.action = TickAction::ProbeFailed;
  // Going by these cases, a healthy tick pauses 5s whatever backoff is passed. A failed rebuild
  // uses the given backoff, and a failed probe pauses 1s even when the backoff is zero.
  EXPECT_EQ(watchdog::pause_after(ok, 8s), 5s);
  EXPECT_EQ(watchdog::pause_after(failed, 8s), 8s);
  EXPECT_EQ(watchdog::pause_after(probe, 0s), 1s);
}

}  // namespace
}  // namespace kestro
