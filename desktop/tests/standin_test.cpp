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
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>

#include "cloud/design.hpp"
#include "cloud/project.hpp"
#include "cloud/transport.hpp"
#include "fake_cloud.hpp"
#include "kestro/clock.hpp"
#include "kestro/wire.hpp"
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
  const auto none = call(cloud, "GET", real + "/artifact");
  EXPECT_EQ(none.status, 404) << "no package before a build";
  EXPECT_EQ(none.body["message"], "这个任务还没有生成演示文件") << "what it names is its demonstration file";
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

// The id of the project's job in a state the stand-in wrote out.
std::string job_id_of_text(std::string_view kept_text, std::string_view project) {
  const json::Value kept = json::parse(kept_text).value_or(json::Value());
  for (const auto& p : kept.value("projects", json::Value::array()))
    if (p.value("id", std::string()) == project) return p.value("job", std::string());
  return {};
}
// The same of what the stand-in knows now: read from what it would write
// out, so that reading it moves nothing on.
std::string job_id_of(FakeCloud& cloud, std::string_view project) { return job_id_of_text(cloud.snapshot(), project); }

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

// A finished job says what the stand-in made: a test build that is only
// simulated, and on the right a demonstration file that installs nowhere.
// Nothing it says on the way calls anything it makes installable. Both
// summaries: a job whose local tasks an executor ran, and one of a cloud
// without a router.
TEST(StandIn, AFinishedJobSaysItMadeADemonstrationFileNothingInstallable) {
  const std::string ending = "这是一次模拟构建，没有可安装的产物：右侧可以生成一个演示文件，它不能安装到设备上。";
  for (const bool with_router : {true, false}) {
    SCOPED_TRACE(with_router ? "local tasks run by an executor" : "no router");
    test::TempDir dir{"kestro-standin-summary"};
    std::optional<AsScriptsRunStartsIt> scripted;
    std::optional<FakeCloud> alone;
    FakeCloud& cloud = with_router ? scripted.emplace().cloud : alone.emplace();
    const std::string project = "p-summary";
    const json::Value wish{{"requirement", "记账本"}, {"name", "记账本"}};
    ASSERT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    std::optional<ExecutorHost> host;
    if (with_router) {
      auto started = ExecutorHost::start(scripted->router.base_url, "exec-summary", project, dir / "exec");
      ASSERT_TRUE(started) << started.error().display();
      host.emplace(std::move(*started));
    }
    auto build = call(cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    ASSERT_EQ(build.status, 200) << build.body;
    const std::string job = build.body["job_id"];
    json::Value status;
    for (int round = 0; round < 40 && status["state"] != "DONE"; ++round) {
      if (host) {
        ASSERT_TRUE(host->run_once());
      }
      cloud.skip(5s);
      status = job_of(cloud, project);
    }
    ASSERT_EQ(status["state"], "DONE") << status;
    if (host) host->shutdown();
    std::string summary;
    for (const auto& e : status["result"]["events"])
      if (e.value("event", "") == "finish") summary = e.value("summary", "");
    EXPECT_TRUE(summary.ends_with(ending)) << summary;
    std::string said = summary;
    const auto events = call(cloud, "GET", fmt::format("/api/v1/agent/jobs/{}/events?after_seq=0&limit=1000", job));
    for (const auto& e : events.body["events"]) said += e.value("message", "") + "\n";
    EXPECT_EQ(said.find("可安装的安装包"), std::string::npos) << said;
    EXPECT_EQ(said.find("测试包"), std::string::npos) << said;
  }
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

// A project sent again after a start afresh (standin.json deleted while the
// program was closed, then 开工 on the gone project) gets a job whose id no
// earlier start handed out: the page, the executor's kept results and the
// Downloads folder ("kestro-<job>.ipa") still hold the old ones. A start
// from the kept file goes on under the same mark, and a file an earlier
// version wrote, whose job ids carry none, is still read, its job served
// under its old id.
TEST(StandIn, AJobIdIsNeverHandedOutTwiceStartingAfreshIncluded) {
  test::TempDir dir{"kestro-standin-ids"};
  const fs::path file = dir / "data" / "standin.json";
  const json::Value wish{{"requirement", "记账本"}, {"name", "记账本"}};
  auto sent = [&](FakeCloud& cloud, std::string_view project) {
    EXPECT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    const Answer build = call(cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    EXPECT_EQ(build.status, 200) << build.body;
    return build.body.value("job_id", std::string());
  };
  std::set<std::string> handed;
  auto fresh = [&](std::string_view why) {
    AsScriptsRunStartsIt standin;
    const std::string job = sent(standin.cloud, "p-1765699200000");
    EXPECT_TRUE(job.starts_with("job-p-1765699200000-")) << job;
    EXPECT_TRUE(std::all_of(job.begin(), job.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        << "not a plain path id: " << job;
    EXPECT_TRUE(handed.insert(job).second) << why << ": " << job << " was handed out before";
  };
  std::string kept_text;
  {
    AsScriptsRunStartsIt first;
    e2e::StateFile kept(file);
    ASSERT_EQ(kept.load(first.cloud), "");
    for (std::string_view project : {"p-1765699200000", "p-1765699200001"})
      EXPECT_TRUE(handed.insert(sent(first.cloud, project)).second);
    ASSERT_TRUE(kept.save(first.cloud));
    kept_text = first.cloud.snapshot();
  }
  {
    // Started from the file: the same state, and its next job is new too.
    AsScriptsRunStartsIt again;
    e2e::StateFile kept(file);
    ASSERT_EQ(kept.load(again.cloud), "");
    EXPECT_TRUE(handed.insert(sent(again.cloud, "p-1765699200002")).second);
  }
  // Started afresh, again and again, the same project sent each time.
  fs::remove(file);
  for (int n = 0; n < 5; ++n) fresh(fmt::format("start afresh {}", n + 1));

  // A file of an earlier version: every job named "job-<project>", no mark.
  const std::string old_job = "job-p-1765699200000";
  std::string old = kept_text;
  const std::string job = job_id_of_text(kept_text, "p-1765699200000");
  ASSERT_FALSE(job.empty());
  for (auto at = old.find(job); at != std::string::npos; at = old.find(job, at)) old.replace(at, job.size(), old_job);
  json::Value doc = json::parse(old).value();
  doc.erase("generation");
  AsScriptsRunStartsIt restored;
  ASSERT_TRUE(restored.cloud.restore(json::dump(doc)));
  FakeCloud& cloud = restored.cloud;
  EXPECT_EQ(job_of(cloud, "p-1765699200000")["job_id"], old_job);
  EXPECT_EQ(call(cloud, "GET", fmt::format("/api/v1/agent/jobs/{}/real-build", old_job)).body["state"], "not_started");
  const std::string next = sent(cloud, "p-1765699200003");
  EXPECT_TRUE(next.starts_with("job-p-1765699200003-")) << next;
  EXPECT_TRUE(handed.insert(next).second) << next;
  EXPECT_TRUE(json::parse(cloud.snapshot()).value().contains("generation")) << "a new mark is kept from now on";
}

// A message to the job's agent is answered by what the job does: while it
// runs the agent goes on; paused or cancelled it says so; once it is done it
// answers as 开工 on a finished job does (see 交付), and the job stays
// done. A job the cloud does not have is not found.
TEST(StandIn, AMessageIsAnsweredByWhatTheJobDoes) {
  FakeCloud cloud;  // no router: the job moves on with the clock alone
  const json::Value wish{{"requirement", "记账本"}, {"name", "记账本"}};
  auto start = [&](std::string_view project) {
    EXPECT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    return call(cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish).body.value("job_id", std::string());
  };
  auto say = [&](const std::string& job) {
    return call(cloud, "POST", fmt::format("/api/v1/agent/jobs/{}/messages", job), {{"message", "再加一个月度统计"}});
  };
  auto control = [&](const std::string& job, std::string_view what) {
    EXPECT_EQ(call(cloud, "POST", fmt::format("/api/v1/agent/jobs/{}/{}", job, what)).status, 200) << what;
  };
  const std::string job = start("p-said"), other = start("p-cancelled");
  struct Seen {
    std::string state, reply;
  };
  auto answer = [&](const std::string& j) {
    const Answer a = say(j);
    EXPECT_EQ(a.status, 200) << a.body;
    return Seen{a.body.value("job_state", std::string()), a.body.value("reply", std::string())};
  };
  const Seen running = answer(job);
  EXPECT_EQ(running.state, "RUNNING");
  EXPECT_EQ(running.reply, e2e::kReply);
  control(job, "pause");
  const Seen paused = answer(job);
  EXPECT_EQ(paused.state, "PAUSED");
  control(job, "resume");
  control(other, "cancel");
  const Seen cancelled = answer(other);
  EXPECT_EQ(cancelled.state, "CANCELLED");
  for (int i = 0; i < 20 && job_of(cloud, "p-said")["state"] != "DONE"; ++i) cloud.skip(10s);
  ASSERT_EQ(job_of(cloud, "p-said")["state"], "DONE");
  const Seen done = answer(job);
  EXPECT_EQ(done.state, "DONE");
  EXPECT_EQ(done.reply, e2e::kFinishedReply);
  EXPECT_EQ(job_of(cloud, "p-said")["state"], "DONE") << "a message moved a finished job";
  for (const Seen& ended : {paused, cancelled, done})
    EXPECT_EQ(ended.reply.find("我按这个继续开发"), std::string::npos) << ended.state << ": " << ended.reply;
  EXPECT_NE(paused.reply.find("暂停"), std::string::npos) << paused.reply;
  EXPECT_NE(cancelled.reply.find("取消"), std::string::npos) << cancelled.reply;
  const Answer unknown = say("job-p-none-00000000-1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.value("message", ""), "任务不存在");
}

// The program ends while the job's second task is under way. Either its
// executor had not finished it (the exit reports it cut off), or it had and
// its result went unheard (the executor keeps it and sends it again at its
// next start), with the stand-in started afresh from its file in between or
// not. Either way the job goes on to its end: a cut task is handed out again
// and run once more, and a kept result is taken in as it is, its command
// never run twice.
TEST(StandIn, ATaskTheProgramsEndCutOffOrLeftUnheardNeitherFailsTheJobNorRunsTwice) {
  struct Case {
    const char* name;
    bool finished;  // the executor ran the task to its end, its result unheard
    bool restart;   // the stand-in starts afresh from its file meanwhile
  };
  for (const Case c : {Case{"cut, reported at the exit", false, false},
                       Case{"cut, reported at the exit, stand-in restarted", false, true},
                       Case{"finished, result kept, stand-in restarted", true, true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir{"kestro-standin-cut"};
    const fs::path file = dir / "data" / "standin.json";
    const std::string project = "p-1765699200003", executor = "exec-standin-cut";
    const json::Value wish{{"requirement", "记账本：记录每天花销"}, {"name", "记账本"}, {"language", "swift"}};
    auto first = std::make_unique<AsScriptsRunStartsIt>();
    e2e::StateFile kept(file);
    ASSERT_EQ(kept.load(first->cloud), "");
    first->cloud.keep_with([&] { return kept.save(first->cloud); });
    ASSERT_EQ(call(first->cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    auto host = ExecutorHost::start(first->router.base_url, executor, project, dir / "exec");
    ASSERT_TRUE(host) << host.error().display();
    auto build = call(first->cloud, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    ASSERT_EQ(build.status, 200) << build.body;
    const std::string job = build.body["job_id"], second_task = job + "-t2";
    for (int round = 0; round < 10 && !has_tool(job_of(first->cloud, project), "executor.create_file"); ++round) {
      ASSERT_TRUE(host->run_once());
      first->cloud.skip(5s);
    }
    ASSERT_TRUE(has_tool(job_of(first->cloud, project), "executor.create_file")) << job_of(first->cloud, project);
    if (c.finished) {
      first->router.with_state([&](MockState& s) { s.results_unavailable.insert(second_task); });
      auto ran = host->run_once();
      ASSERT_TRUE(ran) << ran.error().display();
      ASSERT_FALSE(*ran) << "the result was taken in";
      ASSERT_TRUE(host->waiting()) << "no result waits";
    } else {
      // Handed out, then the window closes before it ends: the exit reports
      // it as the program's end reports a task it cut off.
      auto client = WireClient::make(first->router.base_url, executor, project).value();
      auto cut = client.poll_task();
      ASSERT_TRUE(cut && *cut) << "the second task was not handed out";
      ASSERT_TRUE(client.send_result(second_task, WireResult::fail(std::string(executor_host::kCutTaskCode),
                                                                   std::string(executor_host::kCutTaskMessage))));
      first->cloud.skip(5s);
      EXPECT_EQ(job_of(first->cloud, project)["state"], "RUNNING") << "a cut task failed the job";
    }
    host->shutdown();

    std::unique_ptr<AsScriptsRunStartsIt> second;
    AsScriptsRunStartsIt* now = first.get();
    if (c.restart) {
      first.reset();
      second = std::make_unique<AsScriptsRunStartsIt>();
      e2e::StateFile again(file);
      ASSERT_EQ(again.load(second->cloud), "");
      now = second.get();
    }
    auto next = ExecutorHost::start(now->router.base_url, executor, project, dir / "exec");
    ASSERT_TRUE(next) << next.error().display();
    json::Value status;
    int outcomes = 0;
    for (int round = 0; round < 40; ++round) {
      auto ran = next->run_once();
      ASSERT_TRUE(ran) << ran.error().display();
      if (*ran) {
        ++outcomes;
        EXPECT_EQ((*ran)->task_id, second_task);
        EXPECT_TRUE((*ran)->ok) << (*ran)->output;
      }
      now->cloud.skip(5s);
      status = job_of(now->cloud, project);
      if (status["state"] == "DONE") break;
    }
    EXPECT_EQ(status["state"], "DONE") << status;
    EXPECT_EQ(outcomes, 1) << "the second task, once";
    EXPECT_EQ(events_saying(now->cloud, job, "本地执行器已认领：运行检查命令"), 1u);
    const auto started = now->router.with_state([&](MockState& s) { return s.tasks.at(second_task).status; });
    EXPECT_EQ(started, "COMPLETED");
    next->shutdown();
  }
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
  const Answer build = call(cloud, "POST", "/api/v1/project/p-1/build", {{"name", "记账本"}});
  ASSERT_EQ(build.status, 200) << build.body;
  const std::string job = build.body["job_id"];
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
      {[](json::Value& v) { v["jobs"] = json::Value::array(); }, fmt::format("the job {} of project p-1 is missing", job)},
      {[](json::Value& v) { v["generation"] = "../x"; }, "generation is not letters and digits"},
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

// ---- every state of a journey, read back ------------------------------------------------

// A request of a journey step and its answer, as one line of the step's
// transcript; the address of the cloud answering (its port differs from one
// cloud to the next) stands as "{cloud}".
std::string said(AsScriptsRunStartsIt& s, const std::string& base, std::string_view method, std::string_view path,
                 const json::Value& body = {}) {
  const std::string text = body.is_null() ? std::string() : json::dump(body);
  auto r = cloud::cloud_http_with_base_auth(
      base, method, path, text, body.is_null() ? std::nullopt : std::optional<std::string>("application/json"),
      std::string(e2e::kToken));
  std::string line = r ? fmt::format("{} {} -> {} {}\n", method, path, r->status, r->text)
                       : fmt::format("{} {} -> {}\n", method, path, r.error());
  const std::string own = fmt::format("127.0.0.1:{}", s.cloud.port());
  for (auto at = line.find(own); at != std::string::npos; at = line.find(own, at)) line.replace(at, own.size(), "{cloud}");
  return line;
}

// The executor `executor` claims the next task handed to it and reports it
// done (or failed); what both asked and heard.
std::string executor_runs(AsScriptsRunStartsIt& s, std::string_view executor, bool ok) {
  const std::string base = s.router.base_url;
  std::string out = said(s, base, "GET", fmt::format("/task/poll/{}", executor));
  const auto body = out.find("-> 200 ");
  if (body == std::string::npos) return out;
  const std::string id = json::parse(out.substr(body + 7)).value().value("task_id", std::string());
  const WireResult result = ok ? WireResult::success("done") : WireResult::fail("EXECUTION_FAILED", "exit status 1");
  return out += said(s, base, "POST", "/result/" + id, {{"task_id", id}, {"result", wire::to_value(result)}});
}

// 开工 on a project whose job was cancelled, or failed, starts a new job
// under a new id, whose tasks the executor claims and runs to the end; the
// job that ended stays as it ended and hands out nothing more. A finished
// job stays finished: 开工 on it answers it again.
TEST(StandIn, AJobThatEndedUnbuiltIsStartedAgainAsANewJobTheExecutorRuns) {
  struct Case {
    std::string how, state;
  };
  for (const Case& c : std::vector<Case>{{"cancelled", "CANCELLED"}, {"failed", "FAILED"}}) {
    SCOPED_TRACE(c.how);
    AsScriptsRunStartsIt standin;
    FakeCloud& cloud = standin.cloud;
    const std::string project = "p-again-" + c.how, executor = "exec-again-" + c.how;
    const json::Value wish{{"requirement", "记账本"}, {"name", "记账本"}};
    const std::string build_path = fmt::format("/api/v1/project/{}/build", project);
    ASSERT_EQ(call(cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish).status, 200);
    test::TempDir dir{"kestro-standin-again"};
    auto host = ExecutorHost::start(standin.router.base_url, executor, project, dir / "exec");
    ASSERT_TRUE(host) << host.error().display();
    const Answer first = call(cloud, "POST", build_path, wish);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string ended = first.body["job_id"];
    cloud.skip(3s);
    ASSERT_EQ(job_of(cloud, project)["state"], "RUNNING");
    if (c.state == "CANCELLED") {
      ASSERT_EQ(call(cloud, "POST", fmt::format("/api/v1/agent/jobs/{}/cancel", ended)).status, 200);
    } else {
      const std::string ran = executor_runs(standin, executor, false);
      ASSERT_NE(ran.find(ended + "-t1"), std::string::npos) << ran;
      cloud.skip(2s);
    }
    ASSERT_EQ(job_of(cloud, project)["state"], c.state);

    const Answer again = call(cloud, "POST", build_path, wish);
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string job = again.body["job_id"];
    EXPECT_NE(job, ended) << "the ended job was answered again";
    EXPECT_TRUE(job.starts_with("job-" + project + "-")) << job;
    EXPECT_EQ(again.body["job"]["state"], "RUNNING") << again.body;
    EXPECT_EQ(call(cloud, "GET", "/api/v1/agent/jobs/" + ended).body["job"]["state"], c.state)
        << "the ended job changed";

    std::vector<std::string> claimed;
    json::Value status = json::Value::object();
    for (int round = 0; round < 40 && status.value("state", std::string()) != "DONE"; ++round) {
      auto ran = host->run_once();
      ASSERT_TRUE(ran) << ran.error().display();
      if (*ran) {
        claimed.push_back((*ran)->task_id);
        EXPECT_TRUE((*ran)->ok) << (*ran)->output;
      }
      cloud.skip(5s);
      status = job_of(cloud, project);
    }
    ASSERT_EQ(status["state"], "DONE") << status;
    EXPECT_EQ(status["job_id"], job);
    EXPECT_EQ(claimed, (std::vector<std::string>{job + "-t1", job + "-t2"})) << "the ended job's tasks were run";
    EXPECT_EQ(status["result"]["steps_planned"], tools_of(status).size()) << status;

    const Answer finished = call(cloud, "POST", build_path, wish);
    EXPECT_EQ(finished.body["job_id"], job) << "a finished job was started again";
    EXPECT_EQ(finished.body["job"]["state"], "DONE");

    // What it keeps now, the ended job beside its project's new one, is read back.
    AsScriptsRunStartsIt next;
    ASSERT_TRUE(next.cloud.restore(cloud.snapshot()));
    EXPECT_EQ(next.cloud.snapshot(), cloud.snapshot());
    host->shutdown();
  }
}

// Whatever the stand-in keeps along a whole journey is read back as it was
// written: before every step the state so far is written out and restored
// into another stand-in (as the next run of scripts/run does), which must
// write out the same text and then answer the step exactly as the first
// one, into the same state; the journey goes on with the one read back. The
// steps run one project to its delivery (every stage of its job, a device
// build, an App Store delivery), pay one order and leave another pending,
// refund one, draw and revise a design, pause and resume, cancel, and fail
// other projects' jobs, and ask for a project the cloud never had. The
// clock is pinned and moved only by skip(), so both stand-ins see the same
// moments. (No step leaves a task handed out without its result: how such
// a task is handed out again when its executor asks for work with nothing
// of it kept is AJobGoesOnToItsEndAfterTheStandInIsStartedAgain's.)
TEST(StandIn, EveryStateOfAJourneyIsReadBackAsItWasWritten) {
  clock::ManualClock pinned_at;
  clock::ScopedSource pinned(pinned_at.source());
  using Stand = AsScriptsRunStartsIt;
  const std::string a = "p-journey-a";
  std::string job;  // a's job, once the first stand-in started it (the one read back has it too)
  const json::Value wish{{"requirement", "记账本：记录每天花销"}, {"name", "记账本"}, {"language", "swift"}};
  auto cloud_said = [](Stand& s, std::string_view method, std::string_view path, const json::Value& body = {}) {
    return said(s, s.cloud.base(), method, path, body);
  };
  // A path, or a function that gives one once the job it names is known.
  auto later = [&](std::chrono::milliseconds d, auto path) {
    return [&, d, path](Stand& s) {
      s.cloud.skip(d);
      if constexpr (std::is_invocable_v<decltype(path)>)
        return cloud_said(s, "GET", path());
      else
        return cloud_said(s, "GET", path);
    };
  };
  auto started = [&](const std::string& project, std::string_view executor) {
    return [&, project, executor = std::string(executor)](Stand& s) {
      std::string out = cloud_said(s, "POST", fmt::format("/api/v1/project/{}/confirm", project), wish);
      if (!executor.empty())
        out += said(s, s.router.base_url, "POST", "/executor/register",
                    {{"executor_id", executor}, {"project_id", project}});
      return out += cloud_said(s, "POST", fmt::format("/api/v1/project/{}/build", project), wish);
    };
  };
  const std::string status = FakeCloud::status_path(a);
  auto real = [&] { return fmt::format("/api/v1/agent/jobs/{}/real-build", job); };
  auto testflight = [&] { return fmt::format("/api/v1/project/{}/appstore/testflight?job_id={}", a, job); };
  auto control = [&](Stand& s, std::string_view project, std::string_view what) {
    return cloud_said(s, "POST", fmt::format("/api/v1/agent/jobs/{}/{}", job_id_of(s.cloud, project), what));
  };
  std::string order;  // the paid order's id, from the first stand-in's answer
  const std::vector<std::pair<std::string, std::function<std::string(Stand&)>>> steps = {
      {"a sign-in and a plan",
       [&](Stand& s) {
         std::string out = cloud_said(s, "POST", "/api/v1/auth/login",
                                      {{"email", std::string(e2e::kEmail)}, {"password", std::string(e2e::kPassword)}});
         return out += cloud_said(s, "POST", "/api/v1/chat", {{"message", "做一个记账本"}});
       }},
      {"the project starts with its executor online",
       [&](Stand& s) {
         std::string out = started(a, "exec-journey")(s);
         job = job_id_of(s.cloud, a);
         return out;
       }},
      {"the requirement is read", later(3s, status)},
      {"the executor runs the first task", [](Stand& s) { return executor_runs(s, "exec-journey", true); }},
      {"its step is taken in", later(2s, status)},
      {"the executor runs the second task", [](Stand& s) { return executor_runs(s, "exec-journey", true); }},
      {"its step is taken in, with the agent's events",
       [&](Stand& s) {
         s.cloud.skip(2s);
         std::string out = cloud_said(s, "GET", status);
         return out += cloud_said(s, "GET", fmt::format("/api/v1/agent/jobs/{}/events?after_seq=0&limit=100", job));
       }},
      {"the file check", later(5s, status)},
      {"the test build", later(10s, status)},
      {"the job is done", later(25s, status)},
      {"the agent answers a message",
       [&](Stand& s) {
         return cloud_said(s, "POST", fmt::format("/api/v1/agent/jobs/{}/messages", job), {{"message", "好"}});
       }},
      {"a device build starts", [&](Stand& s) { return cloud_said(s, "POST", real(), {{"from_vault", true}}); }},
      {"it builds", later(3s, real)},
      {"it made a package",
       [&](Stand& s) {
         s.cloud.skip(12s);
         std::string out = cloud_said(s, "GET", real());
         out += cloud_said(s, "GET", real() + "/artifact");
         out += cloud_said(s, "POST", fmt::format("/api/v1/agent/jobs/{}/install-page", job), json::Value::object());
         return out += cloud_said(s, "GET", "/api/v1/jobs/" + job);
       }},
      {"an App Store delivery starts",
       [&](Stand& s) {
         return cloud_said(s, "POST", fmt::format("/api/v1/project/{}/appstore/deliver", a), {{"job_id", job}});
       }},
      {"it is uploaded", later(20s, testflight)},
      {"it is processed", later(10s, testflight)},
      {"a membership is ordered",
       [&](Stand& s) {
         std::string out = cloud_said(s, "POST", "/api/v1/orders", {{"sku_code", "vartelo_membership_88_cny_month"}});
         if (order.empty()) order = json::parse(out.substr(out.find("{"))).value().value("order_id", std::string());
         return out;
       }},
      {"it pays itself",
       [&](Stand& s) {
         s.cloud.skip(6s);
         std::string out = cloud_said(s, "GET", "/api/v1/orders/" + order);
         out += cloud_said(s, "GET", "/api/v1/auth/me");
         return out += cloud_said(s, "GET", "/api/v1/wallet");
       }},
      {"credits are ordered and left unpaid",
       [&](Stand& s) { return cloud_said(s, "POST", "/api/v1/orders", {{"sku_code", "vartelo_token_100_cny"}}); }},
      {"the membership's order is refunded",
       [&](Stand& s) { return cloud_said(s, "POST", fmt::format("/api/v1/orders/{}/refunds", order)); }},
      {"a design is drawn and a page revised",
       [&](Stand& s) {
         const std::string drawn = cloud_said(
             s, "POST", "/api/v1/design/render",
             {{"requirement", {{"product_positioning", "记账本"}}},
              {"pages", json::Value::array({json::Value{{"page_id", "home"}, {"page_name", "首页"}},
                                            json::Value{{"page_id", "list"}, {"page_name", "列表页"}}})}});
         const std::string id =
             json::parse(drawn.substr(drawn.find("{"))).value().value("render_id", std::string("none"));
         return drawn + cloud_said(s, "POST", fmt::format("/api/v1/design/render/{}/revise", id),
                                   {{"page_id", "list"}, {"feedback", "标题大一点"}});
       }},
      {"a second project waits for an executor", started("p-journey-b", "")},
      {"it is paused",
       [&](Stand& s) {
         s.cloud.skip(1s);
         return control(s, "p-journey-b", "pause");
       }},
      {"it is resumed",
       [&](Stand& s) {
         s.cloud.skip(4s);
         std::string out = control(s, "p-journey-b", "resume");
         return out += cloud_said(s, "GET", FakeCloud::status_path("p-journey-b"));
       }},
      {"a third project is cancelled",
       [&](Stand& s) {
         std::string out = started("p-journey-c", "exec-journey-c")(s);
         return out += control(s, "p-journey-c", "cancel");
       }},
      {"a fourth project's task fails",
       [&](Stand& s) {
         std::string out = started("p-journey-d", "exec-journey-d")(s);
         s.cloud.skip(3s);
         out += cloud_said(s, "GET", FakeCloud::status_path("p-journey-d"));
         return out += executor_runs(s, "exec-journey-d", false);
       }},
      {"its job fails", later(2s, FakeCloud::status_path("p-journey-d"))},
      {"the cancelled and the failed project are started again",
       [&](Stand& s) {
         std::string out = started("p-journey-c", "")(s);
         return out += started("p-journey-d", "")(s);
       }},
      {"a project the cloud never had is not found",
       [&](Stand& s) {
         std::string out = cloud_said(s, "GET", FakeCloud::status_path("p-gone"));
         return out += cloud_said(s, "GET", "/api/v1/agent/jobs/job-p-gone");
       }},
  };

  auto now = std::make_unique<Stand>();
  // A second account, before the steps: its password's salt is random, so
  // two stand-ins registering it would differ.
  ASSERT_EQ(call(now->cloud, "POST", "/api/v1/auth/register",
                 {{"email", "grace@example.com"}, {"password", "another-pass"}}, std::nullopt)
                .status,
            201);
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    const std::string kept = now->cloud.snapshot();
    auto next = std::make_unique<Stand>();
    auto restored = next->cloud.restore(kept);
    ASSERT_TRUE(restored) << "what was kept before this step is refused: " << restored.error().display();
    ASSERT_EQ(next->cloud.snapshot(), kept) << "read back otherwise than it was written";
    const std::string first = step(*now), again = step(*next);
    EXPECT_EQ(again, first) << "the stand-in read back answers otherwise";
    ASSERT_EQ(next->cloud.snapshot(), now->cloud.snapshot()) << "the stand-in read back changed otherwise";
    now = std::move(next);
  }

  // The journey went where it should: the stand-in read back last of all
  // knows every end.
  auto job_a = call(now->cloud, "GET", status).body["job"];
  EXPECT_EQ(job_a["state"], "DONE") << job_a;
  EXPECT_EQ(job_a["build_id"], "adhoc-" + job) << job_a;
  EXPECT_EQ(call(now->cloud, "GET", testflight()).body["state"], "finished");
  EXPECT_EQ(call(now->cloud, "GET", "/api/v1/auth/me").body["entitlement"]["active"], true);
  EXPECT_EQ(call(now->cloud, "POST", "/api/v1/auth/login",
                 {{"email", "grace@example.com"}, {"password", "another-pass"}}, std::nullopt)
                .status,
            200);
  std::vector<std::string> orders;
  const Answer listed = call(now->cloud, "GET", "/api/v1/orders");
  for (const auto& o : listed.body["orders"]) orders.push_back(o["status"]);
  // The credits, carried over the later steps unpaid, pay themselves once read.
  EXPECT_EQ(orders, (std::vector<std::string>{"fulfilled", "refunding"}));
  for (const auto& [project, state] : std::vector<std::pair<std::string, std::string>>{
           {"p-journey-b", "RUNNING"}, {"p-journey-c", "RUNNING"}, {"p-journey-d", "RUNNING"}})
    EXPECT_EQ(job_of(now->cloud, project)["state"], state) << project;
  // The jobs that ended are kept as they ended, beside their projects' new ones.
  std::map<std::string, std::vector<std::string>> states;
  const json::Value kept = json::parse(now->cloud.snapshot()).value();
  for (const auto& j : kept["jobs"]) states[j["project"].get<std::string>()].push_back(j["state"]);
  for (auto& [project, list] : states) std::sort(list.begin(), list.end());
  EXPECT_EQ(states["p-journey-c"], (std::vector<std::string>{"CANCELLED", "RUNNING"}));
  EXPECT_EQ(states["p-journey-d"], (std::vector<std::string>{"FAILED", "RUNNING"}));
}

// ---- groups a folder may be written by ------------------------------------------------

// The groups the folder layouts below give a folder, found in this
// machine's account database; none where it has no such group.
struct Groups {
  // The user's private group: the user's primary group, with no other
  // member and no other account's primary group.
  std::optional<gid_t> own;
  // A group whose member list names another account, and how the stand-in
  // says so.
  std::optional<gid_t> with_members;
  std::string members_said;
  // Another account's primary group (nogroup, nobody's on Debian), and the
  // start of how the stand-in says so.
  std::optional<gid_t> of_another;
  std::string of_another_said;
};

Groups groups_here() {
  Groups g;
  const uid_t me = ::geteuid();
  std::string my_name;
  gid_t my_gid = static_cast<gid_t>(-1);
  if (const passwd* pw = ::getpwuid(me)) my_name = pw->pw_name, my_gid = pw->pw_gid;
  std::set<gid_t> others_primary;
  ::setpwent();
  while (const passwd* pw = ::getpwent())
    if (pw->pw_uid != me) others_primary.insert(pw->pw_gid);
  ::endpwent();
  auto others_listed = [&](const group& gr) {
    std::vector<std::string> others;
    for (char** m = gr.gr_mem; *m; ++m)
      if (*m != my_name) others.emplace_back(*m);
    return others;
  };
  if (const group* gr = ::getgrgid(my_gid); gr && others_listed(*gr).empty() && !others_primary.contains(my_gid))
    g.own = my_gid;
  ::setgrent();
  while (const group* gr = ::getgrent()) {
    if (const auto others = others_listed(*gr); !g.with_members && !others.empty()) {
      g.with_members = gr->gr_gid;
      g.members_said = fmt::format("its group {} (gid {}) has other members ({})", gr->gr_name, gr->gr_gid,
                                   fmt::join(others, ", "));
    } else if ((!g.of_another || gr->gr_gid == 65534) && others.empty() && others_primary.contains(gr->gr_gid) &&
               gr->gr_gid != my_gid) {
      g.of_another = gr->gr_gid;
      g.of_another_said =
          fmt::format("its group {} (gid {}) is the primary group of another account (", gr->gr_name, gr->gr_gid);
    }
  }
  ::endgrent();
  return g;
}

// "user nobody (uid 65534)", "group nogroup (gid 65534)": an account or a
// group as the stand-in names it.
std::string user_said(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? fmt::format("user {} (uid {})", pw->pw_name, uid) : fmt::format("user (uid {})", uid);
}
std::string group_said(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? fmt::format("group {} (gid {})", gr->gr_name, gid) : fmt::format("group (gid {})", gid);
}

// Gives the folder `path` the access ACL `text` (as setfacl takes it, which
// sets the mode's group bits to its mask); false where its file system has
// no ACLs.
bool set_acl(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("{} cannot be opened: {}", path.string(), std::strerror(errno)));
  acl_t acl = ::acl_from_text(text.c_str());
  if (!acl) throw std::runtime_error(fmt::format("not an ACL: {}", text));
  const int set = ::acl_set_fd(fd, acl);
  const int err = errno;
  ::acl_free(acl);
  ::close(fd);
  if (set == 0) return true;
  if (err == ENOTSUP) return false;
  throw std::runtime_error(fmt::format("{} cannot be given the ACL {}: {}", path.string(), text, std::strerror(err)));
}

// Whether the folders of test::TempDir can have ACLs.
bool acls_here() {
  test::TempDir dir{"kestro-standin-acl"};
  return set_acl(dir.path(), "u::rwx,g::---,o::---");
}

// The kept file holds the router's tasks, which the user's executor runs: a
// folder another account can write to (or owns) is neither read nor
// written, and the stand-in says why. Another account can write through a
// group with members besides the user, or one that is another account's
// primary group, or through an entry of the folder's access ACL naming it
// or a group that is not the user's private group (the mode then shows only
// the ACL's mask).
TEST(StandIn, KeepsNothingInAFolderAnotherAccountCouldWrite) {
  std::string planted;
  {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-planted/confirm", {{"name", "x"}}).status, 200);
    planted = standin.cloud.snapshot();
  }
  const Groups groups = groups_here();
  struct Case {
    mode_t mode;
    uid_t owner;                 // of the folder
    std::optional<gid_t> group;  // given to the folder; none: as made
    std::string said;
    bool root_only = false;      // another account's folder or group
    std::string acl = {};        // the folder's access ACL, set after the mode
  };
  const uid_t me = ::geteuid();
  const bool acls = acls_here();
  // The owning group's entry lets no one write: only the named entry can.
  const std::string of_another_acl =
      groups.of_another ? fmt::format("u::rwx,g::r-x,g:{}:rwx,m::rwx,o::---", *groups.of_another) : "";
  const std::vector<Case> cases = {
      {0777, me, std::nullopt, "group or others can write to"},
      {0757, me, std::nullopt, "group or others can write to"},
      {0730, me, groups.of_another, groups.of_another_said, true},
      {0770, me, groups.with_members, groups.members_said, true},
      {0700, 65534, std::nullopt, "belongs to another user (uid 65534)", true},
      {0770, me, std::nullopt, fmt::format("(mode 0770); its access ACL lets {} write", user_said(65534)), false,
       "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---"},
      {0770, me, std::nullopt,
       groups.of_another
           ? fmt::format("(mode 0770); its access ACL lets {} write, and that group ", group_said(*groups.of_another))
           : "",
       false, of_another_acl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o}, owner {}, group {}, ACL {}", c.mode, c.owner,
                             c.group ? fmt::format("{}", *c.group) : std::string("as made"),
                             c.acl.empty() ? std::string("none") : c.acl));
    if (c.root_only && me != 0) {
      std::printf("skipped without root (a folder of another account or group)\n");
      continue;
    }
    if (c.said.empty()) {
      std::printf("skipped: this machine has no group for mode %04o\n", unsigned(c.mode));
      continue;
    }
    if (!c.acl.empty() && !acls) {
      std::printf("skipped: the temporary folder's file system has no ACLs (%s)\n", c.acl.c_str());
      continue;
    }
    test::TempDir dir{"kestro-standin-shared"};
    const fs::path data = dir / "data";
    fs::create_directories(data);
    {
      std::ofstream(data / "standin.json") << planted;
    }
    ASSERT_EQ(::chown(data.c_str(), c.owner, c.group.value_or(static_cast<gid_t>(-1))), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(set_acl(data, c.acl));
    }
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

// ---- keeping before answering ------------------------------------------------------------

// Every change a request makes, to the cloud or to its router (a project
// confirmed, an executor registered, a task handed out, its result), is in
// the kept file before the request is answered. One that cannot be written
// (here a folder stands in the file's place) is undone and answered 503
// with why, so the program sends it again, and it goes through once the
// file can be written.
TEST(StandIn, KeepsEveryChangeBeforeItAnswersAndUndoesOneItCannotKeep) {
  test::TempDir dir{"kestro-standin-keeps"};
  const fs::path file = dir / "data" / "standin.json";
  AsScriptsRunStartsIt standin;
  FakeCloud& cloud = standin.cloud;
  e2e::StateFile kept(file);
  ASSERT_EQ(kept.load(cloud), "");
  cloud.keep_with([&] { return kept.save(cloud); });
  auto blocked = [&](bool on) {
    std::error_code ec;
    fs::remove_all(file, ec);
    if (on) fs::create_directories(file / "in-the-way");
  };
  auto router = [&](std::string_view method, std::string_view path, const json::Value& body = {}) {
    auto r = cloud::cloud_http_with_base_auth(
        standin.router.base_url, method, path, body.is_null() ? "" : json::dump(body),
        body.is_null() ? std::nullopt : std::optional<std::string>("application/json"), std::nullopt);
    return r ? Answer{r->status, json::parse(r->text).value_or(json::Value(r->text))} : Answer{-1, r.error()};
  };
  // The router's status of a task, as the file on the disk has it.
  auto kept_status = [&](std::string_view id) {
    const json::Value doc = json::parse(test::read_text(file)).value_or(json::Value());
    if (doc.is_object() && doc.contains("router"))
      for (const auto& t : doc["router"]["tasks"])
        if (t["task"]["task_id"] == id) return t["status"].get<std::string>();
    return std::string("(not kept)");
  };
  auto refused = [](const Answer& a, std::string_view says) {
    return a.status == 503 && json::dump(a.body).find(says) != std::string::npos;
  };
  const json::Value wish{{"name", "记账本"}, {"requirement", "记录每天花销"}};
  const json::Value registration{{"executor_id", "exec-kept"}, {"project_id", "p-kept"}};

  ASSERT_EQ(call(cloud, "POST", "/api/v1/project/p-kept/confirm", wish).status, 200);
  EXPECT_NE(test::read_text(file).find(R"("id": "p-kept")"), std::string::npos) << "answered before it was kept";

  blocked(true);
  const Answer confirm = call(cloud, "POST", "/api/v1/project/p-lost/confirm", wish);
  EXPECT_TRUE(refused(confirm, "云端替身没能把这次更改存到磁盘")) << confirm.status << " " << confirm.body;
  EXPECT_TRUE(refused(confirm, "Is a directory")) << "the cause is named: " << confirm.body;
  EXPECT_EQ(call(cloud, "GET", FakeCloud::status_path("p-lost")).status, 404) << "a change not kept was done";
  const Answer registered = router("POST", "/executor/register", registration);
  EXPECT_TRUE(refused(registered, "the stand-in could not keep this change")) << registered.body;
  EXPECT_EQ(cloud.snapshot().find("exec-kept"), std::string::npos) << "a registration not kept was done";
  EXPECT_EQ(call(cloud, "GET", FakeCloud::status_path("p-kept")).status, 200) << "a read that changes nothing is answered";
  blocked(false);

  ASSERT_EQ(router("POST", "/executor/register", registration).status, 200);
  const Answer build = call(cloud, "POST", "/api/v1/project/p-kept/build", wish);
  ASSERT_EQ(build.status, 200) << build.body;
  const std::string t1 = build.body["job_id"].get<std::string>() + "-t1";
  EXPECT_EQ(kept_status(t1), "CREATED") << "the job's task was posted but not kept";

  // The task handed out, and its result, each refused while it cannot be
  // kept and taken once it can.
  const std::string poll = "/task/poll/exec-kept", result = "/result/" + t1;
  const json::Value done{{"task_id", t1}, {"result", wire::to_value(WireResult::success("done"))}};
  for (const auto& [path, body, after] : {std::tuple{poll, json::Value(), std::string("RUNNING")},
                                          std::tuple{result, done, std::string("COMPLETED")}}) {
    SCOPED_TRACE(path);
    const std::string before = router("GET", "/status/" + t1).body.value("status", "");
    blocked(true);
    const Answer cut = router(body.is_null() ? "GET" : "POST", path, body);
    EXPECT_TRUE(refused(cut, "nothing was changed, send it again")) << cut.status << " " << cut.body;
    EXPECT_EQ(router("GET", "/status/" + t1).body.value("status", ""), before) << "undone";
    blocked(false);
    const Answer taken = router(body.is_null() ? "GET" : "POST", path, body);
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(kept_status(t1), after) << "answered before it was kept";
  }
}

// Every folder above the kept file's must be the user's alone too (for its
// own, see KeepsNothingInAFolderAnotherAccountCouldWrite), or the file is
// neither read nor written: a folder on the way that others can write
// without the sticky bit (through a group with other members too, or an
// access ACL entry naming another account), one another account owns, or a
// link anywhere on the way is refused with which and why. A sticky folder
// above (as /tmp) is the user's alone all the same, as are folders the
// user's private group may write, and folders whose access ACL lets no one
// but the user write (an entry for another account the mask takes write
// from, an entry naming the user or the user's private group); a data
// folder that others could read or its group write is made private.
TEST(StandIn, ReachesItsFileOnlyThroughFoldersThatAreTheUsersAlone) {
  std::string planted;
  {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-planted/confirm", {{"name", "x"}}).status, 200);
    planted = standin.cloud.snapshot();
  }
  struct Case {
    std::string what;
    std::function<void(const fs::path& base)> arrange;
    std::string refusal;  // in the stand-in's words, {} standing for the folder the layout starts in; none: accepted
    bool as_root = false;
    bool can_be_made = true;  // this machine has the group (or the ACLs) the layout needs
  };
  const Groups groups = groups_here();
  const bool acls = acls_here();
  auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
  auto group = [](const fs::path& p, std::optional<gid_t> g) {
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), g.value_or(static_cast<gid_t>(-1))), 0) << p;
  };
  // The ACL on every folder of the layout: the folders on the way, read
  // through a descriptor that only passes through, and the file's own.
  auto acl_everywhere = [](const std::string& text) {
    return [text](const fs::path& b) {
      for (const auto& f : {b / "above", b / "above" / "home", b / "above" / "home" / "data"})
        ASSERT_TRUE(set_acl(f, text)) << f;
    };
  };
  const std::vector<Case> cases = {
      {"an access ACL lets another account write a folder on the way",
       [](const fs::path& b) { ASSERT_TRUE(set_acl(b / "above", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---")); },
       fmt::format("group or others can write to {{}}/above (mode 0770), a folder on the way, and it has no sticky "
                   "bit; its access ACL lets {} write",
                   user_said(65534)),
       false, acls},
      {"an access ACL entry for another account, the mask taking write from it",
       acl_everywhere("u::rwx,u:65534:rwx,g::r-x,m::r-x,o::---"), "", false, acls},
      {"an access ACL lets the user alone write",
       acl_everywhere(fmt::format("u::rwx,u:{}:rwx,g::r-x,m::rwx,o::---", ::geteuid())), "", false, acls},
      {"an access ACL lets the user's private group write",
       acl_everywhere(fmt::format("u::rwx,g::r-x,g:{}:rwx,m::rwx,o::---", groups.own.value_or(0))), "", false,
       acls && groups.own.has_value()},
      {"others may write a folder on the way", [&](const fs::path& b) { mode(b / "above", 0777); },
       "group or others can write to {}/above (mode 0777), a folder on the way, and it has no sticky bit"},
      {"a group with other members may write a folder on the way",
       [&](const fs::path& b) {
         group(b / "above", groups.with_members);
         mode(b / "above", 0775);
       },
       "group or others can write to {}/above (mode 0775), a folder on the way, and it has no sticky bit; " +
           groups.members_said,
       true, groups.with_members.has_value()},
      {"the user's private group may write every folder, the file's own too",
       [&](const fs::path& b) {
         for (const auto& f : {b / "above", b / "above" / "home", b / "above" / "home" / "data"}) {
           group(f, groups.own);
           mode(f, 0775);
         }
       },
       "", false, groups.own.has_value()},
      {"another account owns a folder on the way",
       [](const fs::path& b) { ASSERT_EQ(::chown((b / "above").c_str(), 65534, 65534), 0); },
       "{}/above belongs to another user (uid 65534)", true},
      {"a folder on the way is a link (to a private folder)",
       [](const fs::path& b) {
         fs::rename(b / "above" / "home", b / "above" / "home-real");
         fs::create_directory_symlink("home-real", b / "above" / "home");
       },
       "{}/above/home is a symbolic link, and no link is followed on the way to {}/above/home/data"},
      {"the file's folder is a link",
       [](const fs::path& b) {
         fs::rename(b / "above" / "home" / "data", b / "data-real");
         fs::create_directory_symlink(b / "data-real", b / "above" / "home" / "data");
       },
       "{}/above/home/data is a symbolic link"},
      {"a sticky folder others may write, above a private one", [&](const fs::path& b) { mode(b / "above", 01777); }, ""},
      {"a data folder others may read", [&](const fs::path& b) { mode(b / "above" / "home" / "data", 0755); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_root && ::geteuid() != 0) {
      std::printf("skipped without root (a folder of another account): %s\n", c.what.c_str());
      continue;
    }
    if (!c.can_be_made) {
      std::printf("skipped, this machine has no such group (or its temporary folders no ACLs): %s\n", c.what.c_str());
      continue;
    }
    test::TempDir dir{"kestro-standin-paths"};
    const fs::path data = dir / "above" / "home" / "data";
    fs::create_directories(data);
    for (const auto& f : {dir / "above", dir / "above" / "home", data}) mode(f, 0700);
    test::write_text(data / "standin.json", planted);
    c.arrange(dir.path());
    const fs::path real = fs::canonical(data) / "standin.json";

    AsScriptsRunStartsIt standin;
    e2e::StateFile kept(data / "standin.json");
    const std::string said = kept.load(standin.cloud);
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-own/confirm", {{"name", "y"}}).status, 200);
    ASSERT_TRUE(kept.save(standin.cloud));
    const bool read = call(standin.cloud, "GET", FakeCloud::status_path("p-planted")).status == 200;
    if (c.refusal.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(read) << "its own file was not read";
      EXPECT_NE(test::read_text(real).find("p-own"), std::string::npos) << "nothing was kept";
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      std::string refusal = c.refusal;
      for (auto at = refusal.find("{}"); at != std::string::npos; at = refusal.find("{}", at))
        refusal.replace(at, 2, dir.path().string());
      EXPECT_NE(said.find("stand-in: what it knows is neither read nor kept in this run: permission denied: " + refusal),
                std::string::npos)
          << said;
      EXPECT_FALSE(read) << "the file was read";
      EXPECT_EQ(test::read_text(real), planted) << "the file was written";
    }
  }
}

// Another account that can rename folders beside the user's home swaps its
// own home (with a planted file of tasks) for the user's, over and over,
// while the stand-in starts again and again: in a folder everyone may
// write, the stand-in refuses the path outright; in one with the sticky bit
// (as /tmp) the swap cannot happen and the user's own file is read. The
// planted file is never read either way.
TEST(StandIn, AnotherAccountSwappingHomesNeverGetsItsFileRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account (the swapping one) needs root";
  std::string own, planted;
  for (const auto& [project, doc] : {std::pair{"p-own", &own}, std::pair{"p-planted", &planted}}) {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", fmt::format("/api/v1/project/{}/confirm", project), {{"name", "x"}}).status,
              200);
    *doc = standin.cloud.snapshot();
  }
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "a sticky folder" : "a folder without the sticky bit");
    test::TempDir dir{"kestro-standin-swap"};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path shared = dir / "shared";
    fs::create_directories(shared / "home" / "data");
    fs::create_directories(shared / "evil" / "data");
    ASSERT_EQ(::chmod(shared.c_str(), sticky ? 01777 : 0777), 0);
    for (const auto& f : {shared / "home", shared / "home" / "data", shared / "evil", shared / "evil" / "data"})
      ASSERT_EQ(::chmod(f.c_str(), 0700), 0);
    test::write_text(shared / "home" / "data" / "standin.json", own);
    test::write_text(shared / "evil" / "data" / "standin.json", planted);
    for (const auto& f : {shared / "evil", shared / "evil" / "data", shared / "evil" / "data" / "standin.json"})
      ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);

    // The other account swaps the two homes as fast as it can, and says
    // once whether a swap went through.
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const std::string home = (shared / "home").string(), evil = (shared / "evil").string();
    const pid_t parent = ::getpid();
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // The raw calls: the forked copy of a threaded program takes no locks.
      // It ends with this test, however the test ends (the parent-death
      // signal is set once the account changed, which clears it).
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
          ::getppid() != parent)
        ::_exit(1);
      bool told = false;
      for (;;) {
        const bool swapped = ::renameat2(AT_FDCWD, home.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE) == 0;
        if (!told) {
          const char word = swapped ? 'S' : 'E';
          told = ::write(said[1], &word, 1) == 1;
        }
      }
    }
    struct Ends {
      pid_t pid;
      ~Ends() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } ends{other};
    ::close(said[1]);
    char word = 0;
    ASSERT_EQ(::read(said[0], &word, 1), 1) << "the other account never tried";
    ::close(said[0]);
    EXPECT_EQ(word, sticky ? 'E' : 'S') << "the sticky bit decides whether another account can swap";

    int refused = 0, read_own = 0;
    for (int start = 0; start < 200; ++start) {
      FakeCloud cloud(std::nullopt, {.seeded_projects = false});
      e2e::StateFile kept(shared / "home" / "data" / "standin.json");
      const std::string note = kept.load(cloud);
      const std::string known = cloud.snapshot();
      ASSERT_EQ(known.find("p-planted"), std::string::npos) << "start " << start << " read the planted file: " << note;
      refused += note.find(fmt::format("group or others can write to {}", shared.string())) != std::string::npos;
      read_own += note.empty() && known.find("p-own") != std::string::npos;
    }
    EXPECT_EQ(refused, sticky ? 0 : 200);
    EXPECT_EQ(read_own, sticky ? 200 : 0);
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

// A home made under a umask of 002 with user private groups: ~/.local and
// ~/.local/share are 0775, their group the user's own. Those folders are the
// user's alone, so the wrapper keeps what it knows under them, and its next
// run knows the project the first confirmed.
TEST(StandIn, KeepsItsStateInAHomeWhoseFoldersTheUsersPrivateGroupMayWrite) {
  const std::optional<gid_t> own = groups_here().own;
  if (!own) GTEST_SKIP() << "the user's primary group is not a private group on this machine";
  test::TempDir dir{"kestro-standin-home"};
  const fs::path home = dir / "home";
  for (const auto& f : {home / ".local", home / ".local" / "share"}) {
    fs::create_directories(f);
    ASSERT_EQ(::chown(f.c_str(), ::geteuid(), *own), 0) << f;
    ASSERT_EQ(::chmod(f.c_str(), 0775), 0) << f;
  }
  test::EnvGuard home_env{"HOME", home.string()};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", std::nullopt};
  test::EnvGuard xdg{"XDG_DATA_HOME", std::nullopt};
  auto as_program = [](const Handed& h, std::string_view method, std::string_view path) {
    auto r = cloud::cloud_http_with_base_auth(h.cloud, method, path, method == "POST" ? "{}" : "",
                                              method == "POST" ? std::optional<std::string>("application/json")
                                                               : std::nullopt,
                                              std::string(e2e::kToken));
    return r ? r->status : 0;
  };
  const std::string status = FakeCloud::status_path("p-home");
  {
    RunningStandIn run;
    const Handed h = handed_from(run.said());
    ASSERT_FALSE(h.cloud.empty()) << run.output();
    EXPECT_EQ(run.output().find("neither read nor kept"), std::string::npos) << run.output();
    ASSERT_EQ(as_program(h, "POST", "/api/v1/project/p-home/confirm"), 200);
    run.finish();
  }
  EXPECT_TRUE(fs::exists(home / ".local/share/KESTRO/Desktop/data/standin.json"));
  RunningStandIn run;
  const Handed h = handed_from(run.said());
  ASSERT_FALSE(h.cloud.empty()) << run.output();
  EXPECT_EQ(as_program(h, "GET", status), 200) << "the project was forgotten: " << run.output();
  run.finish();
}

// A gid may have a second entry in the group database (as `groupadd -o`
// makes), and whoever it lists gets that gid as well as through the first:
// a folder the user's private group may write is not the user's alone once
// another entry of its gid lists another account. Judged in a child that
// sees such a group file bound over /etc/group in a mount namespace of its
// own (the machine's file stays as it is); the same folder is the user's
// alone for this process, which sees the machine's file.
TEST(StandIn, APrivateGroupsGidListingAnotherAccountInASecondEntryIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a group file over /etc/group needs root";
  const std::optional<gid_t> own = groups_here().own;
  if (!own) GTEST_SKIP() << "the user's primary group is not a private group on this machine";
  const passwd* other = ::getpwuid(kOther);
  if (!other) GTEST_SKIP() << "this machine has no account uid " << kOther;
  std::string planted;
  {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-planted/confirm", {{"name", "x"}}).status, 200);
    planted = standin.cloud.snapshot();
  }
  test::TempDir dir{"kestro-standin-dupgid"};
  const fs::path data = dir / "data";
  fs::create_directories(data);
  test::write_text(data / "standin.json", planted);
  ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(-1), *own), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0770), 0);
  const fs::path groups = dir / "group";
  test::write_text(groups, test::read_text("/etc/group") + fmt::format("dupgrp:x:{}:{}\n", *own, other->pw_name));
  ASSERT_EQ(::chmod(groups.c_str(), 0644), 0);

  // Everything the child needs is made before the fork: the forked copy of
  // a threaded program takes no locks.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=StandInChild.JudgesTheGroupOfItsFolderByEveryEntryOfItsGid";
  const std::string handed = fmt::format("{}={}", test::kChildDir, dir.path().string());
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(handed.c_str()));
  envp.push_back(nullptr);
  const std::string out_path = (dir / "child.out").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  const std::string said = test::read_text(out_path);
  ASSERT_TRUE(WIFEXITED(raw)) << raw << "\n" << said;
  if (WEXITSTATUS(raw) == 77) GTEST_SKIP() << "no mount namespace of its own can be made here";
  if (said.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << said;
  EXPECT_EQ(WEXITSTATUS(raw), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;

  FakeCloud cloud(std::nullopt, {.seeded_projects = false});
  e2e::StateFile kept(data / "standin.json");
  EXPECT_EQ(kept.load(cloud), "") << "the user's private group, seen in the machine's own group file";
  EXPECT_NE(cloud.snapshot().find("p-planted"), std::string::npos);
}

TEST(StandInChild, JudgesTheGroupOfItsFolderByEveryEntryOfItsGid) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "run by StandIn.APrivateGroupsGidListingAnotherAccountInASecondEntryIsNotPrivate";
  const group* dup = ::getgrnam("dupgrp");
  if (!dup) GTEST_SKIP() << "the group lookups here do not read /etc/group (a cache such as nscd?)";
  const fs::path data = *dir / "data";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  ASSERT_EQ(dup->gr_gid, st.st_gid);
  const passwd* other = ::getpwuid(kOther);
  ASSERT_NE(other, nullptr);
  FakeCloud cloud(std::nullopt, {.seeded_projects = false});
  e2e::StateFile kept(data / "standin.json");
  const std::string said = kept.load(cloud);
  EXPECT_NE(said.find(fmt::format("group or others can write to {} (mode 0770); its {} has other members ({} through "
                                  "dupgrp, another group entry of the same gid)",
                                  data.string(), group_said(st.st_gid), other->pw_name)),
            std::string::npos)
      << said;
  EXPECT_EQ(cloud.snapshot().find("p-planted"), std::string::npos) << "the file was read";
}

// A kept file that cannot be read is moved aside with a message naming why
// and where to, and the stand-in serves afresh; what it learns then is kept
// in a new file. A file another account owns is such a file, however well
// formed: nothing of it is read (its owner could have put tasks in it).
TEST(StandIn, TheWrapperSetsADamagedFileAsideAndStartsAfresh) {
  std::string planted;
  {
    AsScriptsRunStartsIt standin;
    ASSERT_EQ(call(standin.cloud, "POST", "/api/v1/project/p-planted/confirm", {{"name", "x"}}).status, 200);
    planted = standin.cloud.snapshot();
  }
  struct Case {
    std::string text;
    uid_t owner;
    mode_t mode;
    bool second_name;  // a hard link to it outside its folder
    std::string why;   // in the stand-in's words; empty: the file is read
  };
  const std::vector<Case> cases = {
      {planted, ::geteuid(), 0600, false, ""},
      {R"({"version":1,"seq":"three"})", ::geteuid(), 0600, false, "seq is not a count"},
      {planted, 65534, 0600, false, "owned by another account (uid 65534)"},
      {planted, ::geteuid(), 0600, true, "it has 2 names (hard links)"},
      {planted, ::geteuid(), 0666, false, "every account may write it"},
      {planted, ::geteuid(), 0620, false, "its group or an ACL entry may write it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why.empty() ? "read" : c.why);
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      std::printf("skipped without root (a file of another account)\n");
      continue;
    }
    test::TempDir dir{"kestro-standin-aside"};
    test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
    const fs::path data = dir / "app" / "data";
    fs::create_directories(data);
    test::write_text(data / "standin.json", c.text);
    ASSERT_EQ(::chown((data / "standin.json").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod((data / "standin.json").c_str(), c.mode), 0);
    if (c.second_name) fs::create_hard_link(data / "standin.json", dir / "another-name.json");
    RunningStandIn run;
    const Handed h = handed_from(run.said());
    ASSERT_FALSE(h.cloud.empty()) << run.output();
    const std::string aside = fmt::format("stand-in: {} cannot be read ({}); it was moved to {}",
                                          (data / "standin.json").string(), c.why,
                                          (data / "standin.json.damaged-").string());
    if (c.why.empty())
      EXPECT_EQ(run.output().find("cannot be read"), std::string::npos) << run.output();
    else
      EXPECT_NE(run.output().find(aside), std::string::npos) << run.output();
    EXPECT_EQ(program_calls(h, "p-aside"), std::make_pair(200, 200));
    auto as_program = [&](std::string_view method, std::string_view path) {
      auto r = cloud::cloud_http_with_base_auth(h.cloud, method, path, method == "POST" ? "{}" : "",
                                                method == "POST" ? std::optional<std::string>("application/json")
                                                                 : std::nullopt,
                                                std::string(e2e::kToken));
      return r ? r->status : 0;
    };
    EXPECT_EQ(as_program("GET", FakeCloud::status_path("p-planted")), c.why.empty() ? 200 : 404)
        << (c.why.empty() ? "the user's own file was not read" : "the file set aside was read");
    ASSERT_EQ(as_program("POST", "/api/v1/project/p-aside/confirm"), 200);
    run.finish();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), c.why.empty() ? 1u : 2u) << fmt::format("{}", fmt::join(names, ", "));
    for (const auto& name : names) {
      const std::string text = test::read_text(data / name);
      if (name == "standin.json") {
        EXPECT_NE(text.find("p-aside"), std::string::npos) << text;
        if (c.why.empty()) {
          EXPECT_NE(text.find("p-planted"), std::string::npos) << "what it read was not kept";
        }
        struct stat st {};
        ASSERT_EQ(::stat((data / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file it keeps is not the user's alone";
        EXPECT_EQ(st.st_nlink, 1u);
      } else {
        EXPECT_EQ(text, c.text) << name;
      }
    }
    // The other name still holds what was planted: the stand-in never wrote through it.
    if (c.second_name) {
      EXPECT_EQ(test::read_text(dir / "another-name.json"), c.text);
    }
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


// ---- killed together with the program ----------------------------------------------------

constexpr std::string_view kKilledProject = "p-1765699200004";
constexpr std::string_view kKilledExecutor = "exec-standin-killed";

// The stand-in of scripts/run around one test of this program (a
// StandInProgram test, which acts as the program's executor), with
// KESTRO_CHILD_DIR naming `dir`; what both print goes to `dir`/`log`. The
// stand-in's wait status once it ended (it is killed after two minutes).
int standin_around(std::string_view test_name, const fs::path& dir, std::string_view log) {
  test::EnvGuard child{test::kChildDir, dir.string()};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = fmt::format("--gtest_filter={}", test_name);
  const std::string out = (dir / std::string(log)).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execl(KESTRO_STANDIN, KESTRO_STANDIN, self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int raw = 0;
  for (const auto end = Clock::now() + 120s; pid > 0; std::this_thread::sleep_for(50ms)) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) return raw;
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return raw;
    }
  }
  return -1;
}

// The tasks the program ran, one id a line, in the order it ran them.
std::vector<std::string> ran_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "ran");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// scripts/run's stand-in and the program die together (SIGKILL, as at a
// power cut or when the session is killed) the moment the stand-in has
// answered the program's result of the job's first task. The next run
// hands that task out no more, and the one after it, posted with it, is
// not lost: the program runs it, and the job takes in both results. (The
// program here is a test of this program acting as the executor the
// window runs, StandInProgram below; it kills the stand-in and itself.)
TEST(StandIn, KilledWithTheProgramRightAfterAResultItNeitherHandsTheTaskOutAgainNorLosesTheNext) {
  test::TempDir dir{"kestro-standin-killed"};
  test::EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "app").string()};
  const int first = standin_around("StandInProgram.RunsTheFirstTaskAndDiesWithTheStandIn", dir.path(), "first.log");
  ASSERT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL)
      << "the stand-in was not killed: " << first << "\n"
      << test::read_text(dir / "first.log");
  const std::vector<std::string> ran = ran_in(dir.path());
  ASSERT_EQ(ran.size(), 1u) << test::read_text(dir / "first.log");
  ASSERT_TRUE(ran[0].starts_with(fmt::format("job-{}-", kKilledProject)) && ran[0].ends_with("-t1")) << ran[0];
  const std::string job = ran[0].substr(0, ran[0].size() - 3);

  const int second = standin_around("StandInProgram.RunsWhatIsLeftOfTheJob", dir.path(), "second.log");
  const std::string log = test::read_text(dir / "second.log");
  ASSERT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << second << "\n" << log;
  EXPECT_EQ(log.find("cannot"), std::string::npos) << log;
  EXPECT_EQ(ran_in(dir.path()), (std::vector<std::string>{job + "-t1", job + "-t2"}))
      << "each task runs once, none is lost\n"
      << log;
  const json::Value last = json::parse(test::read_text(dir / "job.json")).value_or(json::Value());
  std::vector<std::string> steps = tools_of(last);
  steps.resize(std::min<std::size_t>(steps.size(), 3));  // the later stages come with the clock
  EXPECT_EQ(steps, (std::vector<std::string>{"requirement.analyze", "executor.create_file", "executor.run_command"}))
      << "the job took in both results, each once: " << last;
}

// The program of the test above, run by the stand-in: the environment it
// was handed, and the project's tasks run as the window's executor runs
// them, each one's id added to the folder's "ran".
struct AsTheProgram {
  std::string cloud = std::getenv("KESTRO_CLOUD_API") ? std::getenv("KESTRO_CLOUD_API") : "";
  std::string router = std::getenv("KESTRO_ROUTER_ENDPOINT") ? std::getenv("KESTRO_ROUTER_ENDPOINT") : "";

  Answer ask(std::string_view method, std::string_view path, const json::Value& body = {}) const {
    auto r = cloud::cloud_http_with_base_auth(
        cloud, method, path, body.is_null() ? "" : json::dump(body),
        body.is_null() ? std::nullopt : std::optional<std::string>("application/json"), std::string(e2e::kToken));
    return r ? Answer{r->status, json::parse(r->text).value_or(json::Value(r->text))} : Answer{-1, r.error()};
  }
  static void ran(const fs::path& dir, const std::string& id) {
    std::ofstream(dir / "ran", std::ios::app) << id << "\n";
  }
};

TEST(StandInProgram, RunsTheFirstTaskAndDiesWithTheStandIn) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "run by StandIn.KilledWithTheProgramRightAfterAResult…, as the program";
  const AsTheProgram program;
  ASSERT_FALSE(program.cloud.empty() || program.router.empty());
  const json::Value wish{{"requirement", "记账本：记录每天花销"}, {"name", "记账本"}, {"language", "swift"}};
  ASSERT_EQ(program.ask("POST", fmt::format("/api/v1/project/{}/confirm", kKilledProject), wish).status, 200);
  auto host = ExecutorHost::start(program.router, std::string(kKilledExecutor), std::string(kKilledProject),
                                  *dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  ASSERT_EQ(program.ask("POST", fmt::format("/api/v1/project/{}/build", kKilledProject), wish).status, 200);
  for (int round = 0; round < 100; ++round) {
    auto ran = host->run_once();
    ASSERT_TRUE(ran) << ran.error().display();
    if (*ran) {
      // Its result was answered: now, before anything else.
      AsTheProgram::ran(*dir, (*ran)->task_id);
      ::kill(::getppid(), SIGKILL);
      ::raise(SIGKILL);
    }
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << "no task was handed out";
}

TEST(StandInProgram, RunsWhatIsLeftOfTheJob) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "run by StandIn.KilledWithTheProgramRightAfterAResult…, as the program";
  const AsTheProgram program;
  ASSERT_FALSE(program.cloud.empty() || program.router.empty());
  auto host = ExecutorHost::start(program.router, std::string(kKilledExecutor), std::string(kKilledProject),
                                  *dir / "exec");
  ASSERT_TRUE(host) << host.error().display();
  json::Value job;
  // Until the job took in its last local task's result, then a little
  // longer: anything handed out meanwhile would be run (and counted) too.
  int after = 0;
  for (const auto end = Clock::now() + 60s; Clock::now() < end && after < 5; std::this_thread::sleep_for(200ms)) {
    auto ran = host->run_once();
    ASSERT_TRUE(ran) << ran.error().display();
    if (*ran) AsTheProgram::ran(*dir, (*ran)->task_id);
    const Answer status = program.ask("GET", FakeCloud::status_path(kKilledProject));
    ASSERT_EQ(status.status, 200) << "the project was lost: " << status.body;
    job = status.body["job"];
    if (has_tool(job, "executor.run_command")) ++after;
  }
  test::write_text(*dir / "job.json", json::dump(job));
  host->shutdown();
}

}  // namespace
}  // namespace kestro
