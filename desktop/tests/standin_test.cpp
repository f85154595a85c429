// ctest-labels: integration
//
// The loopback stand-in of the cloud that scripts/run starts and the window
// tests drive, read through the program's own cloud client: a person's road
// from the sign-in to a downloaded package, with a real executor host
// claiming the job's local tasks from the stand-in's router and the cloud's
// clock moved on instead of waited for; its refusals; and the program that
// wraps the workbench, which hands the addresses on and ends with it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cloud/transport.hpp"
#include "fake_cloud.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::FakeCloud;

struct Answer {
  int status = 0;
  json::Value body;
};

// One request the way the program sends it.
Answer call(const FakeCloud& cloud, std::string_view method, std::string_view path, const json::Value& body = {},
            std::optional<std::string> token = std::string(e2e::kToken)) {
  const std::string text = body.is_null() ? std::string() : json::dump(body);
  auto r = cloud::cloud_http_with_base_auth(cloud.base(), method, path, text,
                                            body.is_null() ? std::nullopt : std::optional<std::string>("application/json"),
                                            token);
  if (!r) return {-1, r.error()};
  return {r->status, json::parse(r->text).value_or(json::Value(r->text))};
}

std::vector<std::string> tools_of(const json::Value& job) {
  std::vector<std::string> out;
  for (const auto& e : job["result"]["events"]) out.push_back(e.value("tool", e.value("event", std::string())));
  return out;
}

TEST(StandIn, CarriesAPersonFromTheSignInToADownloadedPackage) {
  auto router = wire_mock::start(0);
  ASSERT_TRUE(router) << router.error().display();
  FakeCloud cloud(*router);
  test::TempDir dir{"kestro-standin"};

  auto login = call(cloud, "POST", "/api/v1/auth/login",
                    {{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}}, std::nullopt);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.body["session"]["token"], e2e::kToken);

  // A wish gets a plan; a word of change keeps the plan and adds to it; a
  // go-ahead asks the page to start the project.
  auto plan = call(cloud, "POST", "/api/v1/chat", {{"message", "做一个记账本，记录每天花销"}, {"context", {{"stage", "需求"}}}});
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.body["action"], "propose");
  EXPECT_EQ(plan.body["requirement"]["product_positioning"], "记账本");
  auto changed = call(cloud, "POST", "/api/v1/chat",
                      {{"message", "加一个月度统计"}, {"context", {{"plan", plan.body["requirement"]}}}});
  EXPECT_EQ(changed.body["requirement"]["feature_list"].back(), "加一个月度统计") << changed.body;
  auto go = call(cloud, "POST", "/api/v1/chat", {{"message", "就这样，开工"}, {"context", {{"plan", plan.body["requirement"]}}}});
  EXPECT_EQ(go.body["action"], "start_project") << go.body;

  // The intake: the executor registers for the project, then the cloud builds.
  const std::string project = "p-1765699200000";
  const json::Value wish{{"requirement", "记账本：记录每天花销"}, {"name", "记账本"}, {"language", "swift"}};
  ASSERT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
  auto host = ExecutorHost::start(router->base_url, "exec-standin-test", project, dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  auto build = call(cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
  ASSERT_EQ(build.status, 200) << build.body;
  const std::string job = build.body["job_id"];

  // The job moves on as its clock runs and as the executor finishes its
  // tasks; the page reads nothing else.
  json::Value status;
  int claimed = 0;
  for (int round = 0; round < 40; ++round) {
    auto ran = host->run_once();
    ASSERT_TRUE(ran) << ran.error().display();
    if (*ran) {
      ++claimed;
      EXPECT_TRUE((*ran)->ok) << (*ran)->output;
    }
    cloud.skip(5s);
    status = call(cloud, "GET", FakeCloud::status_path(project)).body;
    if (status["job"]["state"] == "DONE") break;
  }
  ASSERT_EQ(status["job"]["state"], "DONE") << status;
  EXPECT_EQ(claimed, 2);
  EXPECT_EQ(tools_of(status["job"]),
            (std::vector<std::string>{"requirement.analyze", "executor.create_file", "executor.run_command",
                                      "snapshot_project", "build.run", "finish"}));
  EXPECT_EQ(status["job"]["result"]["snapshot"]["files"], json::Value::array({"README.md"}));
  EXPECT_TRUE(status["job"]["build_id"].get<std::string>().starts_with("mock-")) << "a test build, marked so";
  std::string readme;
  for (const auto& e : fs::recursive_directory_iterator(dir / "exec"))
    if (e.path().filename() == "README.md") readme = test::read_text(e.path());
  EXPECT_NE(readme.find("记录每天花销"), std::string::npos) << "the executor wrote the agreed requirement";
  auto events = call(cloud, "GET", fmt::format("/api/v1/agent/jobs/{}/events?after_seq=2&limit=100", job)).body;
  ASSERT_FALSE(events["events"].empty());
  EXPECT_EQ(events["events"][0]["seq"], 3) << "events after the cursor only";

  // The device build the page starts by itself for a test build.
  const std::string real = fmt::format("/api/v1/agent/jobs/{}/real-build", job);
  EXPECT_EQ(call(cloud, "GET", real + "/artifact").status, 404) << "no package before a build";
  ASSERT_EQ(call(cloud, "POST", real, {{"from_vault", true}}).status, 200);
  cloud.skip(15s);
  auto finished = call(cloud, "GET", real).body;
  ASSERT_EQ(finished["state"], "finished") << finished;
  auto package = cloud::cloud_http_with_base_auth(cloud.base(), "GET", real + "/artifact", "", std::nullopt,
                                                  std::string(e2e::kToken));
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->status, 200);
  EXPECT_EQ(package->text.size(), finished["size"].get<std::size_t>());

  // An order pays itself a few seconds later, and the membership follows.
  auto order = call(cloud, "POST", "/api/v1/orders", {{"sku_code", "vartelo_membership_88_cny_month"}});
  ASSERT_EQ(order.status, 201) << order.body;
  EXPECT_TRUE(order.body["pay_url"].get<std::string>().starts_with(cloud::payment_page_prefix()));
  const std::string order_path = fmt::format("/api/v1/orders/{}", order.body["order_id"].get<std::string>());
  EXPECT_EQ(call(cloud, "GET", order_path).body["status"], "pending");
  cloud.skip(6s);
  EXPECT_EQ(call(cloud, "GET", order_path).body["status"], "fulfilled");
  EXPECT_EQ(call(cloud, "GET", "/api/v1/auth/me").body["entitlement"]["active"], true);
  host->shutdown();
}

TEST(StandIn, RefusesWhatTheRealCloudRefuses) {
  FakeCloud cloud;
  struct Case {
    std::string method, path;
    json::Value body;
    std::optional<std::string> token;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/auth/login", {{"email", "ada@example.com"}, {"password", "wrong"}}, std::nullopt, 401,
       "邮箱或密码不正确"},
      {"GET", "/api/v1/auth/me", {}, std::string("tok-unknown"), 401, "请先登录"},
      {"GET", "/api/v1/wallet", {}, std::nullopt, 401, "请先登录"},
      {"POST", "/api/v1/project/p-new/build", {{"requirement", "r"}}, std::string(e2e::kToken), 403,
       "方案未确认，不得构建"},
      {"POST", "/api/v1/orders", {{"sku_code", "no_such_sku"}}, std::string(e2e::kToken), 400, "没有这个商品"},
      {"POST", "/api/v1/auth/register", {{"email", "ada@example.com"}, {"password", "long-enough"}}, std::nullopt, 409,
       "这个邮箱已经注册，请直接登录"},
  };
  for (const auto& c : cases) {
    auto a = call(cloud, c.method, c.path, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(a.body.value("message", ""), c.message) << c.path;
  }
}

TEST(StandIn, TheWrapperHandsTheAddressesOnAndEndsWithTheProgram) {
  const std::string command = std::string(KESTRO_STANDIN) +
                              " sh -c 'echo \"cloud=$KESTRO_CLOUD_API router=$KESTRO_ROUTER_ENDPOINT\"; exit 3'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int raw = pclose(p);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3) << "the program's exit status";
  const auto first = out.substr(0, out.find('\n'));
  EXPECT_NE(first.find(fmt::format("sign in with {} / {}", e2e::kEmail, e2e::kPassword)), std::string::npos) << out;
  const auto cloud_at = first.find("http://127.0.0.1:");
  const auto router_at = first.find("http://127.0.0.1:", cloud_at + 1);
  ASSERT_NE(router_at, std::string::npos) << out;
  const std::string cloud = first.substr(cloud_at, first.find(' ', cloud_at) - cloud_at);
  const std::string router = first.substr(router_at, first.find(';', router_at) - router_at);
  EXPECT_NE(out.find(fmt::format("cloud={} router={}", cloud, router)), std::string::npos) << out;
  auto after = cloud::cloud_http_with_base_auth(cloud, "GET", "/api/v1/public/pricing", "", std::nullopt, std::nullopt);
  EXPECT_FALSE(after) << "the stand-in still answers after the program ended";
}

}  // namespace
}  // namespace kestro
