// ctest-labels: integration
//
// The loopback stand-in of the cloud that scripts/run starts and the window
// tests drive, read through the program's own cloud client: a person's road
// from the sign-in to a downloaded package, with a real executor host
// claiming the job's local tasks from the stand-in's router and the cloud's
// clock moved on instead of waited for; the design previews; its refusals;
// the program that wraps the workbench, which hands the addresses on and
// ends with it; and another account of the machine, which it does not
// answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "cloud/design.hpp"
#include "cloud/project.hpp"
#include "cloud/transport.hpp"
#include "fake_cloud.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/wire_mock.hpp"
#include "other_user.hpp"
#include "siege.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::FakeCloud;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  json::Value body;
};

// One request the way the program sends it.
Answer call(const FakeCloud& cloud, std::string_view method, std::string_view path, const json::Value& body = {},
            std::optional<std::string> token = std::string(e2e::kToken)) {
  const std::string text = body.is_null() ? std::string() : json::dump(body);
  auto r = cloud::cloud_http_with_base_auth(
      cloud.base(), method, path, text, body.is_null() ? std::nullopt : std::optional<std::string>("application/json"),
      token);
  if (!r) return {-1, r.error()};
  return {r->status, json::parse(r->text).value_or(json::Value(r->text))};
}

std::vector<std::string> tools_of(const json::Value& job) {
  std::vector<std::string> out;
  for (const auto& e : job["result"]["events"]) out.push_back(e.value("tool", e.value("event", std::string())));
  return out;
}

// The stand-in as scripts/run starts it: each service behind a secret of its
// own, and projects it never confirmed not found.
struct AsScriptsRunStartsIt {
  MockRouter router = wire_mock::start(0, "5b0c8e1f2a3d4c5b6a7980a1b2c3d4e5").value();
  FakeCloud cloud{router, {.secret = "0d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4", .seeded_projects = false}};
};

TEST(StandIn, CarriesAPersonFromTheSignInToADownloadedPackage) {
  AsScriptsRunStartsIt standin;
  FakeCloud& cloud = standin.cloud;
  const MockRouter* router = &standin.router;
  test::TempDir dir{"kestro-standin"};

  auto login = call(cloud, "POST", "/api/v1/auth/login",
                    {{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}}, std::nullopt);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.body["session"]["token"], e2e::kToken);

  // A wish gets a plan; a word of change keeps the plan and adds to it; a
  // go-ahead asks the page to start the project.
  auto plan = call(cloud, "POST", "/api/v1/chat",
                   {{"message", "做一个记账本，记录每天花销"}, {"context", {{"stage", "需求"}}}});
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.body["action"], "propose");
  EXPECT_EQ(plan.body["requirement"]["product_positioning"], "记账本");
  auto changed = call(cloud, "POST", "/api/v1/chat",
                      {{"message", "加一个月度统计"}, {"context", {{"plan", plan.body["requirement"]}}}});
  EXPECT_EQ(changed.body["requirement"]["feature_list"].back(), "加一个月度统计") << changed.body;
  auto go = call(cloud, "POST", "/api/v1/chat",
                 {{"message", "就这样，开工"}, {"context", {{"plan", plan.body["requirement"]}}}});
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

  // The device build the page starts by itself for a test build; once it
  // made a package, the job's build is that build, no longer the test one.
  const std::string real = fmt::format("/api/v1/agent/jobs/{}/real-build", job);
  EXPECT_EQ(call(cloud, "GET", real + "/artifact").status, 404) << "no package before a build";
  ASSERT_EQ(call(cloud, "POST", real, {{"from_vault", true}}).status, 200);
  cloud.skip(15s);
  auto finished = call(cloud, "GET", real).body;
  ASSERT_EQ(finished["state"], "finished") << finished;
  const json::Value built = call(cloud, "GET", FakeCloud::status_path(project)).body["job"];
  EXPECT_EQ(built["build_id"], "adhoc-" + job) << built;
  EXPECT_EQ(built["result"]["build"]["mock"], false) << built;
  EXPECT_EQ(call(cloud, "GET", "/api/v1/jobs/" + job).body["job"]["build_id_kind"], "ADHOC");

  // The program's own download, behind the cloud's secret like every call.
  test::EnvGuard home{"HOME", dir.path().string()};
  test::EnvGuard xdg{"XDG_CONFIG_HOME", std::nullopt};
  test::EnvGuard base{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard token{"KESTRO_CLOUD_TOKEN", std::string(e2e::kToken)};
  auto package = cloud::cloud_download_real_build(job);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ((*package)["size"], finished["size"]) << *package;
  EXPECT_EQ(fs::file_size((*package)["path"].get<std::string>()), finished["size"].get<std::uintmax_t>());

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

// ---- carrying on after a restart -------------------------------------------------------

// The job's progress as the page reads it.
json::Value job_of(FakeCloud& cloud, std::string_view project) {
  return call(cloud, "GET", FakeCloud::status_path(project)).body["job"];
}

bool has_tool(const json::Value& job, std::string_view tool) {
  if (!job.is_object() || !job.contains("result")) return false;
  const auto tools = tools_of(job);
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

std::size_t events_saying(FakeCloud& cloud, const std::string& job, std::string_view text) {
  const auto events = call(cloud, "GET", fmt::format("/api/v1/agent/jobs/{}/events?after_seq=0&limit=1000", job)).body;
  std::size_t n = 0;
  for (const auto& e : events["events"]) n += e.value("message", std::string()) == text;
  return n;
}

// The stand-in of scripts/run is stopped while the job's second local task
// is handed out but not yet reported (the program closed mid-task), and a
// new one, with new ports and secrets, starts from what the first wrote:
// the account registered before is known with its session, and the job
// goes on with the executor to its end, the cut task handed out again.
TEST(StandIn, AJobGoesOnToItsEndAfterTheStandInIsStartedAgain) {
  test::TempDir dir{"kestro-standin-restart"};
  const fs::path file = dir / "data" / "standin.json";
  const std::string project = "p-1765699200002", executor = "exec-standin-restart";
  const json::Value wish{{"requirement", "记账本：记录每天花销"}, {"name", "记账本"}, {"language", "swift"}};
  const json::Value grace{{"email", "grace@example.com"}, {"password", "another-pass"}};
  std::string job, token;
  {
    AsScriptsRunStartsIt first;
    FakeCloud& cloud = first.cloud;
    e2e::StateFile kept(file);
    EXPECT_EQ(kept.load(cloud), "") << "no file yet: a fresh start";
    auto registered = call(cloud, "POST", "/api/v1/auth/register", grace, std::nullopt);
    ASSERT_EQ(registered.status, 201) << registered.body;
    token = registered.body["session"]["token"];
    ASSERT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    auto host = ExecutorHost::start(first.router.base_url, executor, project, dir / "exec");
    ASSERT_TRUE(host) << host.error().display();
    auto build = call(cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    ASSERT_EQ(build.status, 200) << build.body;
    job = build.body["job_id"];
    for (int round = 0; round < 10 && !has_tool(job_of(cloud, project), "executor.create_file"); ++round) {
      ASSERT_TRUE(host->run_once());
      cloud.skip(5s);
    }
    ASSERT_TRUE(has_tool(job_of(cloud, project), "executor.create_file")) << job_of(cloud, project);
    // The second task is handed out; the program ends before it reports.
    auto cut = WireClient::make(first.router.base_url, executor, project).value().poll_task();
    ASSERT_TRUE(cut && *cut) << "the second task was not handed out";
    EXPECT_EQ(job_of(cloud, project)["state"], "RUNNING");
    host->shutdown();
    ASSERT_TRUE(kept.save(cloud));
  }

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string written = test::read_text(file);
  EXPECT_EQ(written.find("another-pass"), std::string::npos) << "a password in the clear";

  AsScriptsRunStartsIt second;
  FakeCloud& cloud = second.cloud;
  e2e::StateFile kept(file);
  ASSERT_EQ(kept.load(cloud), "");
  for (const auto& secret : {second.router.base_url, cloud.base()})
    EXPECT_EQ(written.find(secret.substr(secret.rfind('/') + 1)), std::string::npos) << "a secret of a run was kept";
  auto again = call(cloud, "POST", "/api/v1/auth/login", grace, std::nullopt);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["session"]["token"], token);
  EXPECT_EQ(call(cloud, "GET", "/api/v1/auth/me", {}, token).status, 200) << "the session of the earlier run";

  auto host = ExecutorHost::start(second.router.base_url, executor, project, dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  json::Value status;
  int claimed = 0;
  for (int round = 0; round < 40; ++round) {
    auto ran = host->run_once();
    ASSERT_TRUE(ran) << ran.error().display();
    if (*ran) {
      ++claimed;
      EXPECT_EQ((*ran)->task_id, job + "-t2");
      EXPECT_TRUE((*ran)->ok) << (*ran)->output;
    }
    cloud.skip(5s);
    status = job_of(cloud, project);
    if (status["state"] == "DONE") break;
  }
  ASSERT_EQ(status["state"], "DONE") << status;
  EXPECT_EQ(status["job_id"], job);
  EXPECT_EQ(claimed, 1) << "the cut task, and only it, was run again";
  EXPECT_EQ(tools_of(status), (std::vector<std::string>{"requirement.analyze", "executor.create_file",
                                                         "executor.run_command", "snapshot_project", "build.run",
                                                         "finish"}));
  EXPECT_EQ(events_saying(cloud, job, "本地执行器已认领：运行检查命令"), 1u) << "the claim is told once";
  host->shutdown();
}

// Whatever is wrong with a kept document, restoring it is refused with
// where and what, and the cloud goes on with what it knew.
TEST(StandIn, ADamagedSnapshotIsRefusedAndChangesNothing) {
  AsScriptsRunStartsIt standin;
  FakeCloud& cloud = standin.cloud;
  ASSERT_EQ(call(cloud, "POST", "/api/v1/project/p-1/confirm", {{"name", "记账本"}}).status, 200);
  auto host_dir = test::TempDir{"kestro-standin-damaged"};
  auto host = ExecutorHost::start(standin.router.base_url, "exec-damaged", "p-1", host_dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  ASSERT_EQ(call(cloud, "POST", "/api/v1/project/p-1/build", {{"name", "记账本"}}).status, 200);
  ASSERT_TRUE(host->run_once());  // the router holds a task of the job
  const json::Value good = json::parse(cloud.snapshot()).value();
  ASSERT_FALSE(good["router"]["tasks"].empty()) << good;
  host->shutdown();

  struct Case {
    std::function<void(json::Value&)> damage;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {[](json::Value& v) { v["version"] = 2; }, "version is 2, not 1"},
      {[](json::Value& v) { v.erase("accounts"); }, "accounts is missing"},
      {[](json::Value& v) { v["jobs"][0]["due"] = "soon"; }, "jobs[0].due is not a whole number"},
      {[](json::Value& v) { v["jobs"][0]["due"] = 1e30; }, "jobs[0].due is not a whole number"},
      {[](json::Value& v) { v["jobs"][0]["due"] = std::int64_t{1} << 62; }, "jobs[0].due is not a moment"},
      {[](json::Value& v) { v["jobs"][0]["phase"] = 99; }, "jobs[0].phase is past the job's last stage"},
      {[](json::Value& v) { v["jobs"][0]["agent_events"][0].erase("seq"); }, "jobs[0].agent_events[0].seq is missing"},
      {[](json::Value& v) { v["jobs"][0]["project"] = "p-2"; }, "jobs[0].project names no project of the job"},
      {[](json::Value& v) { v["jobs"] = json::Value::array(); }, "the job job-p-1 of project p-1 is missing"},
      {[](json::Value& v) { v["router"]["tasks"][0]["task"]["timeout"] = "x"; },
       R"(router.tasks[0].task is not a task: invalid type: string "x", expected i64)"},
      {[](json::Value& v) { v["accounts"][0]["member"] = "yes"; }, "accounts[0].member is not true or false"},
  };
  for (const auto& c : cases) {
    json::Value damaged = good;
    c.damage(damaged);
    auto restored = cloud.restore(json::dump(damaged));
    ASSERT_FALSE(restored) << c.refusal;
    EXPECT_EQ(restored.error().message(), c.refusal);
  }
  for (std::string_view text : {std::string_view("{\"version\":"), std::string_view("[]"), std::string_view("")})
    EXPECT_FALSE(cloud.restore(text)) << text;
  EXPECT_EQ(json::parse(cloud.snapshot()).value(), good) << "a refused document changed what the cloud knows";
  EXPECT_EQ(call(cloud, "GET", FakeCloud::status_path("p-1")).status, 200);
}

// The kept file holds the router's tasks, which the user's executor runs: a
// folder another account can write to (or owns) is neither read nor
// written, and the stand-in says why.
TEST(StandIn, KeepsNothingInAFolderAnotherAccountCouldWrite) {
  std::string planted;
  {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-planted/confirm", {{"name", "x"}}).status, 200);
    planted = standin.cloud.snapshot();
  }
  struct Case {
    mode_t mode;
    uid_t owner;  // of the folder
    std::string said;
  };
  std::vector<Case> cases = {{0777, ::geteuid(), "group or others can write to"},
                             {0730, ::geteuid(), "group or others can write to"}};
  if (::geteuid() == 0) cases.push_back({0700, 65534, "belongs to another user (uid 65534)"});
  for (const auto& c : cases) {
    test::TempDir dir{"kestro-standin-shared"};
    const fs::path data = dir / "data";
    fs::create_directories(data);
    {
      std::ofstream(data / "standin.json") << planted;
    }
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(data.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    AsScriptsRunStartsIt standin;
    e2e::StateFile kept(data / "standin.json");
    const std::string said = kept.load(standin.cloud);
    EXPECT_NE(said.find("stand-in: what it knows is neither read nor kept in this run"), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(call(standin.cloud, "GET", FakeCloud::status_path("p-planted")).status, 404) << "the planted file was read";
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-own/confirm", {{"name", "y"}}).status, 200);
    ASSERT_TRUE(kept.save(standin.cloud));
    EXPECT_EQ(test::read_text(data / "standin.json"), planted) << "written into a folder others can write";
  }
}

TEST(StandIn, DrawsAndRevisesDesignPreviewsThroughTheProgramsClient) {
  AsScriptsRunStartsIt standin;
  test::TempDir home{"kestro-standin-design"};
  test::EnvGuard h{"HOME", home.path().string()};
  test::EnvGuard base{"KESTRO_CLOUD_API", standin.cloud.base()};
  std::vector<std::unique_ptr<test::EnvGuard>> unset;
  for (const char* name : {"APPDATA", "KESTRO_DESIGN_API", "KESTRO_DESIGN_CONFIG", "KESTRO_DESIGN_TOKEN",
                           "KESTRO_DESIGN_ALLOW_CLOUD_TOKEN"})
    unset.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));

  // What the page sends for "生成效果图": the plan's requirement and pages.
  const json::Value requirement{{"product_positioning", "记账本"}, {"style_keywords", json::Value::array({"简约"})}};
  const json::Value pages =
      json::Value::array({json::Value{{"page_id", "home"}, {"page_name", "首页"}, {"purpose", "概览"}},
                          json::Value{{"page_id", "list"}, {"page_name", "账单"}, {"purpose", "浏览"}}});
  auto render = cloud::design_render(json::dump(requirement), json::dump(pages));
  ASSERT_TRUE(render) << render.error();
  ASSERT_EQ((*render)["status"], 200) << *render;
  const json::Value& drawn = (*render)["body"];
  ASSERT_EQ(drawn["pages"].size(), 2u) << drawn;
  for (const auto& page : drawn["pages"]) {
    EXPECT_TRUE(page["image_url"].get<std::string>().starts_with("data:image/svg+xml;base64,")) << page;
    EXPECT_EQ(page["version"], 1);
  }
  const std::string render_id = drawn["render_id"];

  auto revised = cloud::design_revise(render_id, "list", "把顶部换成绿色");
  ASSERT_TRUE(revised) << revised.error();
  ASSERT_EQ((*revised)["status"], 200) << *revised;
  EXPECT_EQ((*revised)["body"]["version"], 2);
  EXPECT_NE((*revised)["body"]["image_url"], drawn["pages"][1]["image_url"]) << "a new picture";

  // A render it never made is not found, as the page then says.
  auto unknown = cloud::design_revise("r-nope", "home", "x");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ((*unknown)["status"], 404);
  EXPECT_EQ((*unknown)["body"]["message"], "render_id 不存在");
}

TEST(StandIn, RefusesWhatTheRealCloudRefuses) {
  AsScriptsRunStartsIt standin;
  FakeCloud& cloud = standin.cloud;
  struct Case {
    std::string method, path;
    json::Value body;
    std::optional<std::string> token;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST",
       "/api/v1/auth/login",
       {{"email", "ada@example.com"}, {"password", "wrong"}},
       std::nullopt,
       401,
       "邮箱或密码不正确"},
      {"GET", "/api/v1/auth/me", {}, std::string("tok-unknown"), 401, "请先登录"},
      {"GET", "/api/v1/wallet", {}, std::nullopt, 401, "请先登录"},
      {"POST",
       "/api/v1/project/p-new/build",
       {{"requirement", "r"}},
       std::string(e2e::kToken),
       403,
       "方案未确认，不得构建"},
      {"POST", "/api/v1/orders", {{"sku_code", "no_such_sku"}}, std::string(e2e::kToken), 400, "没有这个商品"},
      {"POST",
       "/api/v1/auth/register",
       {{"email", "ada@example.com"}, {"password", "long-enough"}},
       std::nullopt,
       409,
       "这个邮箱已经注册，请直接登录"},
      // A project or job it does not know (one of an earlier run of it) is
      // not found: never answered as one being built.
      {"GET", FakeCloud::status_path("p-1765699200000"), {}, std::string(e2e::kToken), 404, "项目不存在"},
      {"GET", "/api/v1/agent/jobs/" + std::string(e2e::kJobId), {}, std::string(e2e::kToken), 404, "任务不存在"},
      {"GET", "/api/v1/agent/jobs/job-p-1/real-build", {}, std::string(e2e::kToken), 404, "任务不存在"},
      {"GET", "/api/v1/jobs/job-p-1", {}, std::string(e2e::kToken), 404, "任务不存在"},
  };
  for (const auto& c : cases) {
    auto a = call(cloud, c.method, c.path, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(a.body.value("message", ""), c.message) << c.path;
  }
}

// Whatever the method, path or token, a caller without the secret gets 404
// before its body is read, and nothing is done or recorded; the install page
// a browser opens (and so shows to every account) names nothing.
TEST(StandIn, AnswersOnlyCallersThatKnowItsSecret) {
  AsScriptsRunStartsIt standin;
  FakeCloud& cloud = standin.cloud;
  const std::string root = fmt::format("http://127.0.0.1:{}", cloud.port());
  const std::string secret = cloud.base().substr(root.size());
  ASSERT_EQ(secret.size(), 33u) << cloud.base();
  const std::string signin =
      json::dump(json::Value{{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}});
  const std::pair<std::string, std::string> refused[] = {
      {"POST", "/api/v1/auth/login"},
      {"POST", "/x" + secret + "/api/v1/auth/login"},
      {"POST", secret.substr(0, 32) + "/api/v1/auth/login"},
      {"GET", "/api/v1/auth/me"},
      {"GET", FakeCloud::status_path("p-1")},
      {"GET", secret},
      {"POST", "/api/v1/design/render"},
      {"GET", "/" + std::string(32, '0') + "/api/v1/wallet"},
  };
  for (const auto& [method, path] : refused) {
    auto r = cloud::cloud_http_with_base_auth(root, method, path, signin, "application/json", std::string(e2e::kToken));
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_EQ(r->status, 404) << method << " " << path << ": " << r->text;
    EXPECT_EQ(r->text.find(e2e::kToken), std::string::npos) << path;
  }
  EXPECT_TRUE(cloud.requests().empty()) << "refused requests are not kept";

  ASSERT_EQ(call(cloud, "POST", "/api/v1/auth/login", json::parse(signin).value(), std::nullopt).status, 200);
  ASSERT_EQ(call(cloud, "POST", "/api/v1/project/p-1/confirm", {{"name", "记账本"}}).status, 200);
  EXPECT_TRUE(cloud.saw("/api/v1/auth/login")) << "paths are kept as below the secret";
  auto page = cloud::cloud_http_with_base_auth(root, "GET", "/install/job-p-1", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->text.find("记账本"), std::string::npos) << page->text;
}

// What the program the wrapper starts is handed: the addresses with the
// run's secrets, and the mark that it runs against the stand-in.
constexpr std::string_view kTellsItsEnvironment =
    R"(echo "cloud=$KESTRO_CLOUD_API router=$KESTRO_ROUTER_ENDPOINT standin=$KESTRO_STANDIN")";

struct Handed {
  std::string printed;                            // the wrapper's line
  std::uint16_t cloud_port = 0, router_port = 0;  // as printed
  std::string cloud, router, standin;             // as the program found them
};

// Reads the wrapper's line and the program's; empty fields when either is
// not as expected.
Handed handed_from(const std::string& out) {
  Handed h;
  std::smatch m;
  const std::regex line(
      R"(stand-in cloud runs on http://127\.0\.0\.1:(\d+) and a task router on http://127\.0\.0\.1:(\d+);.*\n)");
  if (!std::regex_search(out, m, line)) return h;
  h.printed = m[0];
  h.cloud_port = static_cast<std::uint16_t>(std::stoi(m[1]));
  h.router_port = static_cast<std::uint16_t>(std::stoi(m[2]));
  const std::regex env(R"(cloud=(\S*) router=(\S*) standin=(\S*)\n)");
  if (!std::regex_search(out, m, env)) return h;
  h.cloud = m[1], h.router = m[2], h.standin = m[3];
  return h;
}

TEST(StandIn, TheWrapperHandsTheAddressesOnAndEndsWithTheProgram) {
  test::TempDir dir{"kestro-standin-wrapper"};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  const std::string command =
      std::string(KESTRO_STANDIN) + " sh -c '" + std::string(kTellsItsEnvironment) + "; exit 3'";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int raw = pclose(p);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3) << "the program's exit status";
  const Handed h = handed_from(out);
  ASSERT_FALSE(h.printed.empty()) << out;
  EXPECT_NE(h.printed.find("both answer only the program started here"), std::string::npos) << out;
  EXPECT_NE(h.printed.find(fmt::format("sign in with {} / {}", e2e::kEmail, e2e::kPassword)), std::string::npos) << out;
  // The program gets each address with a secret of its own; the line shows
  // neither secret.
  const std::regex secret_of(R"(http://127\.0\.0\.1:\d+/([0-9a-f]{32}))");
  std::smatch cloud_secret, router_secret;
  ASSERT_TRUE(std::regex_match(h.cloud, cloud_secret, secret_of)) << out;
  ASSERT_TRUE(std::regex_match(h.router, router_secret, secret_of)) << out;
  EXPECT_TRUE(h.cloud.starts_with(fmt::format("http://127.0.0.1:{}/", h.cloud_port))) << out;
  EXPECT_TRUE(h.router.starts_with(fmt::format("http://127.0.0.1:{}/", h.router_port))) << out;
  EXPECT_NE(cloud_secret[1], router_secret[1]);
  EXPECT_EQ(h.printed.find(cloud_secret[1].str()), std::string::npos) << out;
  EXPECT_EQ(h.printed.find(router_secret[1].str()), std::string::npos) << out;
  EXPECT_EQ(h.standin, "1");
  auto after =
      cloud::cloud_http_with_base_auth(h.cloud, "GET", "/api/v1/public/pricing", "", std::nullopt, std::nullopt);
  EXPECT_FALSE(after) << "the stand-in still answers after the program ended";
}

// ---- another account of the machine --------------------------------------------------

using test::child_dir;
constexpr uid_t kOther = 65534;
constexpr std::string_view kProject = "p-1765699200001";
constexpr std::string_view kExecutor = "exec-standin-owner";

// The wrapper of scripts/run around a program that says what it was handed
// and then waits for its standard input to close; everything both print
// (standard output and error) is kept. It has the 1,024 descriptors of a
// desktop session, whatever the test raised its own limit to. The caller
// points KESTRO_APP_ROOT at a folder of its own first: the wrapper keeps
// what it knows there.
class RunningStandIn {
 public:
  RunningStandIn() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      // The descriptors a desktop session gives a program by default.
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
      const std::string script = std::string(kTellsItsEnvironment) + "; exec cat >/dev/null";
      execl(KESTRO_STANDIN, KESTRO_STANDIN, "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[1024];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }
  // Closing the program's input ends it, and with it the stand-in.
  int finish() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int raw = 0;
    if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_) pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return raw;
  }
  ~RunningStandIn() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    finish();
  }
  pid_t pid() const { return pid_; }
  // Everything printed so far, once the program has said what it was
  // handed (or after ten seconds).
  std::string said() {
    for (int i = 0; i < 200 && output().find("standin=") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    return output();
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// ---- the stand-in of scripts/run, as a process ------------------------------------------

// A sign-in at the cloud and a registration at the router, the way the
// program makes them; the status of each (0 when nothing answered within
// ten seconds).
std::pair<int, int> program_calls(const Handed& h, std::string_view project = "p-1765699200001") {
  const cloud::Limits limits{.connect_timeout = 10s, .io_timeout = 10s, .deadline = 10s};
  auto cloud = cloud::cloud_http_with_base_auth(
      h.cloud, "POST", "/api/v1/auth/login",
      json::dump(json::Value{{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}}),
      "application/json", std::nullopt, limits);
  auto router = cloud::cloud_http_with_base_auth(
      h.router, "POST", "/executor/register",
      json::dump(json::Value{{"executor_id", "exec-siege"}, {"project_id", project}}), "application/json",
      std::nullopt, limits);
  return {cloud ? cloud->status : 0, router ? router->status : 0};
}

// Resident memory of a process in KiB, from /proc; 0 when unknown.
long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Another account holds a thousand idle connections to each service of the
// stand-in and streams endless heads at both: the program's own calls are
// still answered at once, and the stand-in's memory stays about where it
// was. The bounds asserted are loose enough for a loaded machine but catch
// a stand-in that waits for idle callers or takes a head in whole.
TEST(StandIn, IdleConnectionsAndEndlessHeadsLeaveTheProgramAnswered) {
  test::TempDir dir{"kestro-standin-siege"};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4096) GTEST_SKIP() << "2,000 connections need more descriptors than " << files.rlim_max;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  RunningStandIn standin;
  const Handed h = handed_from(standin.said());
  ASSERT_FALSE(h.cloud.empty()) << standin.output();
  ASSERT_EQ(program_calls(h), std::make_pair(200, 200));
  const long before = resident_kib(standin.pid());
  ASSERT_GT(before, 0);

  long most = before;
  Clock::duration slowest{};
  std::size_t opened = 0, headed = 0;
  {
    e2e::Siege on_cloud(h.cloud_port, 1000), on_router(h.router_port, 1000);
    for (int i = 0; i < 200 && (on_cloud.opened() < 1000 || on_router.opened() < 1000); ++i)
      std::this_thread::sleep_for(10ms);
    for (int round = 0; round < 10; ++round) {
      const auto start = Clock::now();
      ASSERT_EQ(program_calls(h), std::make_pair(200, 200)) << "round " << round;
      slowest = std::max(slowest, Clock::now() - start);
      most = std::max(most, resident_kib(standin.pid()));
      std::this_thread::sleep_for(100ms);
    }
    opened = on_cloud.opened() + on_router.opened();
    headed = on_cloud.headed() + on_router.headed();
  }
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("under siege (%zu connections opened, %zu MiB of endless heads sent): the program's calls answered in "
              "%lld ms at most; resident memory %ld KiB before, %ld KiB at most\n",
              opened, headed >> 20, static_cast<long long>(slowest_ms), before, most);
  EXPECT_GE(opened, 2000u);
  EXPECT_LT(slowest, 3s) << "the program's calls waited behind the siege";
  // (Under AddressSanitizer freed memory waits in its quarantine, so the
  // stand-in's resident memory then counts every buffer it ever had.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(most - before, 16 * 1024) << "the stand-in's memory grew with the siege";
#endif
  EXPECT_EQ(program_calls(h), std::make_pair(200, 200)) << "the siege left the stand-in unable to answer";
  const int raw = standin.finish();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

// Through the real wrapper, twice, as two runs of scripts/run: the first
// keeps what it knows in the data folder of the application home (the
// user's alone, no secret of the run in it), and the second, with new
// addresses, knows the project and its job, which goes on with the
// executor from the local task it had reached.
TEST(StandIn, TheNextRunOfTheWrapperFindsTheProjectAndTheJobGoesOn) {
  test::TempDir dir{"kestro-standin-runs"};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  const fs::path file = dir / "app" / "data" / "standin.json";
  const std::string project = "p-1765699200003", executor = "exec-standin-runs";
  const json::Value wish{{"requirement", "记账本"}, {"name", "记账本"}};
  auto as_program = [](const Handed& h, std::string_view method, std::string_view path, const json::Value& body = {}) {
    auto r = cloud::cloud_http_with_base_auth(
        h.cloud, method, path, body.is_null() ? "" : json::dump(body),
        body.is_null() ? std::nullopt : std::optional<std::string>("application/json"), std::string(e2e::kToken));
    return r ? Answer{r->status, json::parse(r->text).value_or(json::Value(r->text))} : Answer{};
  };
  std::string job, first_secrets;
  {
    RunningStandIn run;
    const Handed h = handed_from(run.said());
    ASSERT_FALSE(h.cloud.empty()) << run.output();
    first_secrets = h.cloud + " " + h.router;
    ASSERT_EQ(as_program(h, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    auto host = ExecutorHost::start(h.router, executor, project, dir / "exec");
    ASSERT_TRUE(host) << host.error().display();
    auto build = as_program(h, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    ASSERT_EQ(build.status, 200) << build.body;
    job = build.body["job_id"];
    // The first local task is run before the window closes.
    for (int i = 0; i < 100 && !has_tool(as_program(h, "GET", FakeCloud::status_path(project)).body["job"],
                                         "executor.create_file");
         ++i) {
      ASSERT_TRUE(host->run_once());
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(has_tool(as_program(h, "GET", FakeCloud::status_path(project)).body["job"], "executor.create_file"));
    host->shutdown();
    const int raw = run.finish();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << run.output();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "nothing kept in " << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::regex secret(R"(/([0-9a-f]{32}))");
  for (std::sregex_iterator it(first_secrets.begin(), first_secrets.end(), secret), end; it != end; ++it)
    EXPECT_EQ(test::read_text(file).find((*it)[1].str()), std::string::npos) << "a secret of the run was kept";

  RunningStandIn run;
  const Handed h = handed_from(run.said());
  ASSERT_FALSE(h.cloud.empty()) << run.output();
  EXPECT_EQ(run.output().find("cannot"), std::string::npos) << run.output();
  const auto status = as_program(h, "GET", FakeCloud::status_path(project));
  ASSERT_EQ(status.status, 200) << "the project was forgotten: " << status.body;
  EXPECT_EQ(status.body["job"]["job_id"], job);
  auto host = ExecutorHost::start(h.router, executor, project, dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  json::Value now;
  for (int i = 0; i < 100 && !has_tool(now, "executor.run_command"); ++i) {
    auto ran = host->run_once();
    ASSERT_TRUE(ran) << ran.error().display();
    if (*ran) {
      EXPECT_EQ((*ran)->task_id, job + "-t2");
    }
    now = as_program(h, "GET", FakeCloud::status_path(project)).body["job"];
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(has_tool(now, "executor.run_command")) << "the job did not go on: " << now;
  host->shutdown();
  run.finish();
}

// A kept file that cannot be read is moved aside with a message naming why
// and where to, and the stand-in serves afresh; what it learns then is kept
// in a new file.
TEST(StandIn, TheWrapperSetsADamagedFileAsideAndStartsAfresh) {
  test::TempDir dir{"kestro-standin-aside"};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  const fs::path data = dir / "app" / "data";
  fs::create_directories(data);
  {
    std::ofstream(data / "standin.json") << R"({"version":1,"seq":"three"})";
  }
  RunningStandIn run;
  const Handed h = handed_from(run.said());
  ASSERT_FALSE(h.cloud.empty()) << run.output();
  EXPECT_NE(run.output().find(fmt::format("stand-in: {} cannot be read (seq is not a count); it was moved to {}",
                                          (data / "standin.json").string(), (data / "standin.json.damaged-").string())),
            std::string::npos)
      << run.output();
  EXPECT_EQ(program_calls(h, "p-aside"), std::make_pair(200, 200));
  auto confirmed = cloud::cloud_http_with_base_auth(h.cloud, "POST", "/api/v1/project/p-aside/confirm", "{}",
                                                    "application/json", std::string(e2e::kToken));
  ASSERT_TRUE(confirmed && confirmed->status == 200);
  run.finish();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u) << fmt::format("{}", fmt::join(names, ", "));
  for (const auto& name : names) {
    const std::string text = test::read_text(data / name);
    if (name == "standin.json")
      EXPECT_NE(text.find("p-aside"), std::string::npos) << text;
    else
      EXPECT_EQ(text, R"({"version":1,"seq":"three"})") << name;
  }
}

// The local task another account hopes the owner's executor runs: a file
// written where it would show.
json::Value planted_task(const fs::path& marker) {
  const json::Value grants = json::Value::array({"workspace"});
  return json::Value{
      {"task_id", "t-planted"},
      {"customer_id", "c"},
      {"project_id", kProject},
      {"session_id", "s"},
      {"workspace_id", "w"},
      {"language", "swift"},
      {"tool_name", "run_command"},
      {"arguments", {{"program", "sh"}, {"args", json::Value::array({"-c", "id -u > " + marker.string()})}}},
      {"permission_scope",
       {{"read", grants}, {"write", grants}, {"network", false}, {"execute", json::Value::array({"test"})}}},
      {"timeout", 30}};
}

// The ports of a running stand-in, its printed line being all another
// account can learn of it (the ports' owner shows in /proc/net/tcp too).
// The owner's executor is registered for a project, the owner signed in and
// confirmed it; another account then posts a task for that project to the
// router, tries to become its executor, to sign in with the documented
// password, to reuse the known session token, to read the project: nothing
// runs and nothing is read.
TEST(StandIn, AnotherAccountRunsNothingAndReadsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account (setpriv) needs root";
  test::TempDir dir{"kestro-standin-other"};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may pass, as through a home folder
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  RunningStandIn standin;
  const Handed h = handed_from(standin.said());
  ASSERT_FALSE(h.cloud.empty()) << standin.said();

  auto owner = [&](std::string_view method, std::string_view path, const json::Value& body = {}) {
    auto r = cloud::cloud_http_with_base_auth(
        h.cloud, method, path, body.is_null() ? "" : json::dump(body),
        body.is_null() ? std::nullopt : std::optional<std::string>("application/json"), std::string(e2e::kToken));
    return r ? r->status : 0;
  };
  ASSERT_EQ(owner("POST", "/api/v1/auth/login",
                  {{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}}),
            200);
  ASSERT_EQ(
      owner("POST", fmt::format("/api/v1/project/{}/confirm", kProject), {{"name", "记账本"}, {"requirement", "r"}}),
      200);
  auto host = ExecutorHost::start(h.router, std::string(kExecutor), std::string(kProject), dir / "exec");
  ASSERT_TRUE(host) << host.error().display();

  const fs::path marker = dir / "ran";
  {
    std::FILE* f = std::fopen((dir / "ports").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%u %u %s", unsigned{h.cloud_port}, unsigned{h.router_port}, marker.c_str());
    std::fclose(f);
    ASSERT_EQ(::chmod((dir / "ports").c_str(), 0644), 0);
  }
  test::run_child_as(kOther, "StandInChild.PostsATaskSignsInAndReads", dir.path());

  auto ran = host->run_once();
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_FALSE(*ran) << "the executor was handed a task: " << (*ran)->output;
  EXPECT_FALSE(fs::exists(marker)) << "the planted command ran";
  auto task = cloud::cloud_http_with_base_auth(h.router, "GET", "/status/t-planted", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->status, 404) << "the router took the planted task: " << task->text;
  EXPECT_NE(task->text.find("task not found"), std::string::npos) << task->text;
  EXPECT_EQ(owner("GET", FakeCloud::status_path(kProject)), 200) << "the owner is still served";
  host->shutdown();
  const int raw = standin.finish();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

TEST(StandInChild, PostsATaskSignsInAndReads) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "run by StandIn.AnotherAccountRunsNothingAndReadsNothing as another account";
  unsigned cloud_port = 0, router_port = 0;
  char marker[4096] = {};
  std::FILE* f = std::fopen((*dir / "ports").c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%u %u %4095s", &cloud_port, &router_port, marker), 3);
  std::fclose(f);
  const std::string router = fmt::format("http://127.0.0.1:{}", router_port);
  const std::string cloud = fmt::format("http://127.0.0.1:{}", cloud_port);
  const std::string guess = "/" + std::string(32, '0');
  const std::string task = json::dump(planted_task(marker));
  const std::string signin =
      json::dump(json::Value{{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}});
  const std::string registration = json::dump(
      json::Value{{"executor_id", "exec-stranger"}, {"project_id", kProject}, {"platform", "linux"}, {"version", "1"}});
  struct Try {
    std::string base, method, path, body;
  };
  const std::vector<Try> tries = {
      {router, "POST", "/task", task},
      {router, "POST", guess + "/task", task},
      {router, "POST", "/executor/register", registration},
      {router, "GET", fmt::format("/task/poll/{}", kExecutor), ""},
      {router, "GET", "/status/t-planted", ""},
      {router, "GET", "/health", ""},
      {cloud, "POST", "/api/v1/auth/login", signin},
      {cloud, "POST", guess + "/api/v1/auth/login", signin},
      {cloud, "GET", "/api/v1/auth/me", ""},
      {cloud, "GET", FakeCloud::status_path(kProject), ""},
      {cloud, "POST", "/api/v1/chat", R"({"message":"做一个记账本"})"},
      {cloud, "POST", "/api/v1/design/render", "{}"},
  };
  for (const auto& t : tries) {
    auto r = cloud::cloud_http_with_base_auth(
        t.base, t.method, t.path, t.body,
        t.body.empty() ? std::nullopt : std::optional<std::string>("application/json"), std::string(e2e::kToken));
    ASSERT_TRUE(r) << t.method << " " << t.path << ": " << r.error();
    EXPECT_EQ(r->status, 404) << t.method << " " << t.path << ": " << r->text;
    for (std::string_view secret :
         {std::string_view(e2e::kToken), std::string_view("记账本"), kProject, std::string_view("ok\":true")})
      EXPECT_EQ(r->text.find(secret), std::string::npos) << t.method << " " << t.path << ": " << r->text;
  }
}

}  // namespace
}  // namespace kestro
