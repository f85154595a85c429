// ctest-labels: integration
// The product intake with the in-process mock router and a loopback fake
// cloud: the binding starts a real watchdog for the new executor in a slot
// and publishes its reading (as the application state's re-binding does),
// the online test reads what was published, and the build follows once the
// executor is online.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_runtime.hpp"
#include "cloud/project.hpp"
#include "kestro/wire_mock.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;

// Frames the status text as an HTTP/1.1 status line and hands it with the body to
// test::http_reply, giving one scripted reply for the loopback cloud.
test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

// Binds through a real Watchdog on the in-process mock router; the slot holds the running watchdog
// and the view holds what the online test reads.
struct RealBinding {
  RealBinding(std::string r, std::filesystem::path b) : router(std::move(r)), base(std::move(b)) {}
  std::string router;
  std::filesystem::path base;
  desktop::WatchdogSlot slot;
  desktop::ExecutorView view;
  int sleeps = 0;

  cloud::ExecutorBinding binding() {
    return {[this](std::string_view project_id) -> cloud::Outcome<std::string> {
              // Each project gets its own executor id, so "proj-77" becomes "exec-intake-proj-77",
              // with its directory at base/exec/exec-intake-proj-77.
              const std::string id = fmt::format("exec-intake-{}", project_id);
              Watchdog w = Watchdog::start(router, id, std::string(project_id), base / "exec" / id, WatchdogConfig{});
              // A watchdog that reports an error at start becomes the binding's failure, before
              // the slot or the view is touched.
              if (w.last_error()) return std::unexpected(*w.last_error());
              auto lock = slot.lock();
              // The previous watchdog is shut down before the new one takes its place, so the slot
              // never holds two.
              if (auto& old = **lock) old->shutdown();
              **lock = std::move(w);
              // The reading is published only after the watchdog is stored, so the online test
              // below reads this executor and not an earlier one.
              view.publish(desktop::ExecutorReading::of(**lock));
              return id;
            },
            [this] { return view.read().online(); }, [this](std::chrono::milliseconds) { ++sleeps; }};
  }
  // Shuts down whatever watchdog the slot still holds when the test ends.
  ~RealBinding() {
    if (auto lock = slot.lock(); lock && **lock) (**lock)->shutdown();
  }
};

// A refusal before sending is an error; a JSON value means the intake stopped at confirm; only a
// confirmed project goes on to bind, wait and build.
cloud::Outcome<json::Value> intake(RealBinding& b, std::string_view project) {
  auto c = cloud::intake_confirm(project, "记账", "一个记账 App", "swift");
  if (!c) return std::unexpected(c.error());
  if (auto* done = std::get_if<json::Value>(&*c)) return *done;
  return cloud::intake_finish(std::get<cloud::Confirmed>(*c), b.binding());
}

TEST(Intake, ConfirmedProjectGetsItsExecutorRegisteredBeforeTheBuild) {
  const MockRouter router = wire_mock::start(0).value();
  test::TempDir base;
  // The replies are served in order: the first intake's confirm and build, then the second
  // intake's confirm, which is refused.
  test::LoopbackServer cloud({reply("200 OK", R"({"state":"confirmed"})"), reply("201 Created", R"({"job_id":"j-1"})"),
                              reply("403 Forbidden", R"({"error":"confirm_required"})")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  RealBinding b(router.base_url, base.path());

  auto r = intake(b, "proj-77");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"body":{"job_id":"j-1"},"confirm_status":200,"executor_id":"exec-intake-proj-77",)"
                            R"("executor_online":true,"ok":true,"status":201})");
  EXPECT_EQ((*r)["executor_id"], "exec-intake-proj-77");
  EXPECT_EQ((*r)["executor_online"], true);
  EXPECT_EQ((*r)["confirm_status"], 200);
  EXPECT_EQ((*r)["status"], 201);
  // No sleeps means the first online test already found the executor online.
  EXPECT_EQ(b.sleeps, 0);
  // The executor registered with the router exactly once and is bound to its project.
  router.with_state([](MockState& s) {
    EXPECT_EQ(s.register_count["exec-intake-proj-77"], 1u);
    EXPECT_TRUE(s.bindings.contains({"exec-intake-proj-77", "proj-77"}));
  });

  // A refused confirm binds nothing new.
  auto refused = intake(b, "proj-78");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["stage"], "confirm");
  EXPECT_EQ((*refused)["status"], 403);
  // After the refused confirm, nothing registers for proj-78 and the slot still holds proj-77's
  // executor.
  router.with_state([](MockState& s) { EXPECT_FALSE(s.register_count.contains("exec-intake-proj-78")); });
  auto lock = b.slot.lock();
  EXPECT_EQ((**lock)->executor_id(), "exec-intake-proj-77");
}

}  // namespace
}  // namespace kestro
