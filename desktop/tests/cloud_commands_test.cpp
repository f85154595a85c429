// ctest-labels: integration
// The cloud commands through the router on a real application state: every
// cloud name of the table is bound, and the two that take the state re-point
// the embedded executor (registered at the in-process mock router) before the
// build is asked for.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "app_runtime.hpp"
#include "commands/router.hpp"
#include "kestro/wire_mock.hpp"
#include "loopback_server.hpp"
#include "runtime_fixture.hpp"

namespace kestro {
namespace {
using commands::Router;

test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

commands::Answer call(const Router& router, test::RuntimeFixture& fixture, std::string_view name, json::Value args) {
  auto answer = router.call(nullptr, fixture.state.get(), name, args);
  if (!answer) throw std::runtime_error(fmt::format("{} is not handled", name));
  return *answer;
}

std::string executor_id(test::RuntimeFixture& fixture) { return (*fixture.state->lock().value()).executor_id; }

TEST(CloudCommands, EveryCloudCommandOfTheTableIsBound) {
  const Router router = Router::make(commands::all_bindings()).value();
  int cloud = 0;
  for (const auto& spec : commands::command_table()) {
    const std::string_view n = spec.name;
    if (n.starts_with("cloud_") || n.starts_with("design_") || n == "asset_upload" || n == "chat_send" ||
        n == "project_confirm") {
      ++cloud;
      EXPECT_TRUE(router.handles(n)) << n;
    }
  }
  EXPECT_EQ(cloud, 45);
}

TEST(CloudCommands, IntakeRebindsTheEmbeddedExecutorAndBuilds) {
  const MockRouter mock = wire_mock::start(0).value();
  test::RuntimeFixture fixture(mock.base_url);
  const Router router = Router::make(commands::all_bindings()).value();
  test::LoopbackServer cloud({reply("200 OK", R"({"state":"confirmed"})"), reply("201 Created", R"({"job_id":"j-5"})"),
                              reply("403 Forbidden", R"({"message":"no"})"),
                              reply("200 OK", R"({"project":{},"job":{}})"),
                              reply("404 Not Found", R"({"ok":false,"error":"not_found","message":"项目不存在"})"),
                              reply("404 Not Found", "<html>no</html>"), reply("503 Service Unavailable", "{}")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  const std::string before = executor_id(fixture);

  auto r = call(router, fixture, "cloud_product_intake",
                {{"projectId", " cloud-proj-1 "}, {"name", ""}, {"requirement", "记账"}, {"language", ""}});
  ASSERT_TRUE(r) << r.error();
  const std::string bound = fmt::format("{}-cloudproj1", before);
  EXPECT_EQ(json::dump(*r), fmt::format(R"({{"body":{{"job_id":"j-5"}},"confirm_status":200,"executor_id":"{}",)"
                                        R"("executor_online":true,"ok":true,"status":201}})",
                                        bound));
  EXPECT_EQ(executor_id(fixture), bound);
  mock.with_state([&](MockState& s) {
    EXPECT_EQ(s.register_count[bound], 1u);
    EXPECT_TRUE(s.bindings.contains({bound, "cloud-proj-1"}));
  });

  // A refused confirm re-binds nothing.
  auto refused = call(router, fixture, "cloud_product_intake",
                      {{"projectId", "other"}, {"name", "n"}, {"requirement", "r"}, {"language", "swift"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(json::dump(*refused), R"({"body":{"message":"no"},"ok":false,"stage":"confirm","status":403})");
  EXPECT_EQ(executor_id(fixture), bound);

  // Binding asks the cloud only whether it has the project.
  auto bind = call(router, fixture, "cloud_bind_executor", {{"projectId", "p2"}});
  ASSERT_TRUE(bind) << bind.error();
  EXPECT_EQ((*bind)["executor_id"], fmt::format("{}-p2", before));
  EXPECT_EQ((*bind)["project_id"], "p2");
  EXPECT_TRUE((*bind)["online"].is_boolean());

  // A project the cloud answers 404 for is refused with the cloud's words,
  // or the status when it gave none; the executor stays where it was. Any
  // other answer refuses nothing.
  EXPECT_EQ(call(router, fixture, "cloud_bind_executor", {{"projectId", "gone"}}).error(), "云端没有这个项目（项目不存在）");
  EXPECT_EQ(call(router, fixture, "cloud_bind_executor", {{"projectId", "gone"}}).error(), "云端没有这个项目（HTTP 404）");
  EXPECT_EQ(executor_id(fixture), fmt::format("{}-p2", before));
  auto unread = call(router, fixture, "cloud_bind_executor", {{"projectId", "p3"}});
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ((*unread)["executor_id"], fmt::format("{}-p3", before));

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_TRUE(requests[3].starts_with("GET /api/v1/project/p2/status ")) << requests[3];
  EXPECT_TRUE(requests[4].starts_with("GET /api/v1/project/gone/status ")) << requests[4];
  (*fixture.state->lock().value()).shutdown_watchdog();
}

// A task for `project` at the router, as the cloud posts it.
void post_task(const MockRouter& mock, std::string_view id, std::string_view project) {
  const json::Value scope{{"read", {"workspace"}}, {"write", {"workspace"}}, {"network", false}, {"execute", json::Value::array()}};
  const json::Value task{{"task_id", id},          {"customer_id", "c"}, {"project_id", project},
                         {"session_id", "s"},      {"workspace_id", "w"}, {"language", "swift"},
                         {"tool_name", "create_file"}, {"arguments", {{"path", "README.md"}, {"content", "hi"}}},
                         {"permission_scope", scope}, {"timeout", 60}};
  const auto posted =
      mock.with_state([&](MockState& s) { return wire_mock::route(wire_mock::Request{"POST", "/task", task}, s); });
  ASSERT_EQ(posted.status, 200) << json::dump(posted.value);
}

// The project the executor serves outlives the program: a job under way is
// served again after a restart, with the count of what the executor ran
// for it. Binding the project it serves already restarts nothing.
TEST(CloudCommands, TheBoundProjectAndItsTaskCountOutliveARestart) {
  const MockRouter mock = wire_mock::start(0).value();
  test::RuntimeFixture fixture(mock.base_url);
  const Router router = Router::make(commands::all_bindings()).value();
  // Each binding first asks the cloud whether it has the project.
  test::LoopbackServer cloud({reply("200 OK", "{}"), reply("200 OK", "{}")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  const std::string bound = "exec-desktop-1-projA";
  for (int i = 0; i < 2; ++i) {
    auto bind = call(router, fixture, "cloud_bind_executor", {{"projectId", " proj-A "}});
    ASSERT_TRUE(bind) << bind.error();
    EXPECT_EQ((*bind)["executor_id"], bound);
    EXPECT_EQ((*bind)["project_id"], "proj-A");
  }
  EXPECT_EQ(mock.with_state([&](MockState& s) { return s.register_count[bound]; }), 1u) << "bound once";

  post_task(mock, "t-1", "proj-A");
  {
    auto rt = fixture.state->lock().value();
    auto& view = *rt->executor_view;
    desktop::worker_pass(
        *rt->watchdog, [&](const std::optional<Watchdog>& w) { view.publish(desktop::ExecutorReading::of(w)); }, stderr,
        [&](Watchdog& w, const ExecutionOutcome& o) { desktop::count_task(view, w, o); });
  }
  ASSERT_EQ(mock.with_state([](MockState& s) { return s.tasks.at("t-1").status; }), "COMPLETED");
  auto status = call(router, fixture, "runtime_status", json::Value::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["executor_id"], bound);
  EXPECT_EQ((*status)["executor_project_id"], "proj-A");
  EXPECT_EQ((*status)["executor_claimed"], 1);
  EXPECT_EQ((*status)["executor_finished"], 1);
  (*fixture.state->lock().value()).shutdown_watchdog();

  // The next start, in the same folders.
  auto again = desktop::AppRuntime::init(fixture.secrets);
  ASSERT_TRUE(again) << again.error().display();
  commands::State restarted(std::move(*again));
  auto after = router.call(nullptr, &restarted, "runtime_status", json::Value::object());
  ASSERT_TRUE(after && *after) << (after && !*after ? after->error() : "not handled");
  EXPECT_EQ((**after)["executor_id"], bound);
  EXPECT_EQ((**after)["executor_project_id"], "proj-A");
  EXPECT_EQ((**after)["executor_claimed"], 1);
  EXPECT_EQ((**after)["executor_finished"], 1);
  EXPECT_EQ(mock.with_state([&](MockState& s) { return s.register_count[bound]; }), 2u);
  (*restarted.lock().value()).shutdown_watchdog();
}

// An executor.json that cannot be used (left empty or cut off by a full
// disk or a crash, whole but of the wrong shape) is set aside and made again
// from what the program knows, the project bound and the folder; one that
// cannot even be made keeps the executor from starting, and the runtime
// status says why, in the window's words, from the start on.
TEST(CloudCommands, ADamagedIdentityFileIsMadeAgainAnUnusableOneIsNamed) {
  const MockRouter mock = wire_mock::start(0).value();
  test::RuntimeFixture fixture(mock.base_url);
  const Router router = Router::make(commands::all_bindings()).value();
  // The binding first asks the cloud whether it has the project.
  test::LoopbackServer cloud({reply("200 OK", "{}")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  ASSERT_TRUE(call(router, fixture, "cloud_bind_executor", {{"projectId", "proj-A"}}));
  (*fixture.state->lock().value()).shutdown_watchdog();
  const std::string bound = "exec-desktop-1-projA";
  const std::filesystem::path folder = fixture.base_dir() / "exec" / bound;
  const std::filesystem::path identity = folder / "executor.json";

  auto next_start = [&](const std::function<void()>& damage, std::size_t set_aside) {
    damage();
    auto rt = desktop::AppRuntime::init(fixture.secrets);
    if (!rt) throw std::runtime_error(rt.error().display());
    auto state = std::make_shared<commands::State>(std::move(*rt));
    auto status = router.call(nullptr, state.get(), "runtime_status", json::Value::object());
    json::Value out = status && *status ? **status : json::Value("no answer");
    {
      auto slot = (*state->lock().value()).watchdog->lock().value();
      EXPECT_EQ((*slot)->take_set_aside().size(), set_aside) << "the identity file set aside is named";
    }
    (*state->lock().value()).shutdown_watchdog();
    return out;
  };

  for (const std::string stored : {"", R"({"executor_id":"x"})"}) {
    json::Value made = next_start([&] { test::write_text(identity, stored); }, 1);
    EXPECT_EQ(made["executor_status"], "RUNNING") << stored;
    EXPECT_EQ(made["executor_online"], true);
    EXPECT_EQ(made["executor_error"], nullptr);
    EXPECT_EQ(test::read_text(identity), (ExecutorIdentity{bound, "proj-A"}).to_json());
  }

  json::Value named = next_start(
      [&] {
        std::filesystem::remove_all(folder);
        test::write_text(folder, "a file where the executor's folder goes");
      },
      0);
  EXPECT_EQ(named["executor_status"], "RECOVERING");
  EXPECT_EQ(named["executor_online"], false);
  EXPECT_EQ(named["executor_project_id"], "proj-A");
  EXPECT_EQ(named["executor_error"], fmt::format("本地执行器的身份文件 {} 用不了", identity.string()));
  ASSERT_TRUE(named["executor_error_detail"].is_string()) << json::dump(named);
  EXPECT_TRUE(named["executor_error_detail"].get<std::string>().starts_with("io error: ")) << named["executor_error_detail"];
}

TEST(CloudCommands, IntakeWithoutARouterStopsAtTheExecutor) {
  test::RuntimeFixture fixture;  // no router endpoint
  const Router router = Router::make(commands::all_bindings()).value();
  test::LoopbackServer cloud({reply("200 OK", "{}")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  auto r = call(router, fixture, "cloud_product_intake",
                {{"projectId", "p1"}, {"name", "n"}, {"requirement", "r"}, {"language", "swift"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stage"], "executor");
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["message"], "项目已创建，但本地执行器启动失败；请重试或查看执行器状态");
  EXPECT_TRUE((*r)["error"].is_string());
  EXPECT_EQ(cloud.requests().size(), 1u);
  // The router's own argument frame applies to the cloud commands too.
  auto missing = call(router, fixture, "cloud_agent_events", {{"jobId", "j"}, {"afterSeq", -1}, {"limit", 1}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `afterSeq` for command `cloud_agent_events`")) << missing.error();
}

TEST(CloudCommands, APoisonedStateStopsTheIntakeAfterTheConfirm) {
  test::RuntimeFixture fixture;
  const Router router = Router::make(commands::all_bindings()).value();
  // The confirm, then the binding's question whether the cloud has the project.
  test::LoopbackServer cloud({reply("200 OK", "{}"), reply("200 OK", "{}")});
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", cloud.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  try {
    auto lock = fixture.state->lock();
    throw std::runtime_error("a body failed");
  } catch (const std::runtime_error&) {
  }
  const json::Value args{{"projectId", "p1"}, {"name", "n"}, {"requirement", "r"}, {"language", "swift"}};
  EXPECT_EQ(call(router, fixture, "cloud_product_intake", args).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(call(router, fixture, "cloud_bind_executor", {{"projectId", "p1"}}).error(),
            "poisoned lock: another task failed inside");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /api/v1/project/p1/confirm ")) << requests[0];
}

}  // namespace
}  // namespace kestro
