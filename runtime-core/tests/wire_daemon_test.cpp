// ctest-labels: integration
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kestro/wire_daemon.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
using wire_daemon::Round;
using Kind = wire_daemon::Round::Kind;

// round_line gives one newline-ended line per round. Executed lists task, tool, ok and the
// outcome's output; Failed and Overrun print the round's text after their own prefix; Idle prints
// a fixed line.
TEST(WireDaemon, RoundLines) {
  const ExecutionOutcome done{"t1", "run_command", "exit=0 stdout=hi stderr=", std::nullopt, std::nullopt, true};
  const ExecutionOutcome failed{"t2", "nope", "", "TOOL_NOT_FOUND", "tool not in whitelist: nope", false};
  const std::vector<std::pair<Round, std::string>> cases = {
      {{Kind::Executed, done, ""}, "[exec] task=t1 tool=run_command ok=true output=exit=0 stdout=hi stderr=\n"},
      {{Kind::Executed, failed, ""}, "[exec] task=t2 tool=nope ok=false output=\n"},
      {{Kind::Idle, std::nullopt, ""}, "[exec] 无待办任务\n"},
      {{Kind::Failed, std::nullopt, "io error: connection refused"}, "[exec] err: io error: connection refused\n"},
      {{Kind::Overrun, std::nullopt, "late"}, "[WARN] late\n"},
  };
  for (const auto& [round, line] : cases) EXPECT_EQ(wire_daemon::round_line(round), line);
}

// A temp folder, a mock router on a free port, and a fake clock fed from `readings`, shared by the
// daemons built with daemon().
struct Fixture {
  test::TempDir dir;
  // A failed start throws and ends the test before any round runs.
  MockRouter mock = [] {
    auto m = wire_mock::start(0);
    if (!m) throw std::runtime_error(m.error().display());
    return *m;
  }();
  // Each reading of the daemon's clock takes the next offset.
  std::deque<std::chrono::nanoseconds> readings;
  clock::MonoTime origin{};

  // Builds a client for `router` and registers it without checking the answer, so an unreachable
  // router still yields a daemon; then wires in the fake clock.
  WireDaemon daemon(const std::string& router, std::chrono::nanoseconds limit) {
    auto client = WireClient::make(router, "exec-d", "exec-d-proj");
    if (!client) throw std::runtime_error(client.error().display());
    (void)client->register_executor();
    return WireDaemon(WireExecutor::make(std::move(*client), dir / "root"), limit, 0ns, [this] {
      // Each read returns origin plus the next queued offset; once the queue is empty every read
      // gives origin itself, that is, zero elapsed.
      const auto d = readings.empty() ? 0ns : readings.front();
      if (!readings.empty()) readings.pop_front();
      return origin + d;
    });
  }

  // Puts a CREATED task for "exec-d" straight into the mock's state and appends it to the poll
  // order, so the next round is served it.
  void queue_task(const std::string& id) {
    WireTask t;
    t.task_id = id;
    t.customer_id = "c";
    t.project_id = "exec-d-proj";
    t.session_id = "s";
    t.workspace_id = "ws";
    t.language = "swift";
    t.tool_name = "create_file";
    t.arguments = json::Value{{"path", "f.txt"}, {"content", "x"}};
    t.permission_scope = {{"workspace"}, {"workspace"}, false, {}};
    t.timeout = 30;
    mock.with_state([&](MockState& s) {
      s.tasks[id] = wire_mock::MockTask{t, "exec-d", "CREATED", std::nullopt};
      s.order.push_back(id);
    });
  }
};

// Each round here reads the clock twice, so the queued pair is its elapsed time: exactly the 1 s
// limit passes, while 1 s + 1 ns is an overrun.
TEST(WireDaemon, RoundsAndTheirLimit) {
  Fixture f;
  WireDaemon d = f.daemon(f.mock.base_url, 1s);

  f.readings = {0ns, 1s};  // exactly the limit is not an overrun
  EXPECT_EQ(d.run_round().kind, Kind::Idle);

  f.queue_task("t-1");
  f.readings = {0ns, 500ms};
  const Round done = d.run_round();
  ASSERT_EQ(done.kind, Kind::Executed);
  EXPECT_EQ(done.outcome->task_id, "t-1");
  EXPECT_TRUE(done.outcome->ok);

  f.queue_task("t-2");
  f.readings = {0ns, 1s + 1ns};
  const Round late = d.run_round();
  // An overrun drops the outcome, and its line names the elapsed time and the limit.
  EXPECT_EQ(late.kind, Kind::Overrun) << "the task's success is discarded";
  EXPECT_EQ(wire_daemon::round_line(late), "[WARN] 单轮耗时 1.000000001s 超上限 1s，强制退出本轮、循环重启\n");
  // The task ran and was reported before the round was judged, so the router still shows it
  // COMPLETED.
  f.mock.with_state([](const MockState& s) { EXPECT_EQ(s.tasks.at("t-2").status, "COMPLETED"); });

  // With the router at a closed port, registration fails unchecked and the round fails with the
  // client's io error text.
  WireDaemon offline = f.daemon(fmt::format("http://127.0.0.1:{}", test::closed_port()), 250ms);
  const Round failed = offline.run_round();
  EXPECT_EQ(failed.kind, Kind::Failed);
  EXPECT_TRUE(failed.text.starts_with("io error: ")) << failed.text;
}

}  // namespace
}  // namespace kestro
