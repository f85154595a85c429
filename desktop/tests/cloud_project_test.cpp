// ctest-labels: integration
// Chat, projects, agent jobs, vault, materials, device builds and App Store
// delivery through their command bodies: refusals before anything is sent,
// the exact paths and bodies that go out, the product intake's stages with a
// stand-in executor binding, and the installer download.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "cloud/project.hpp"
#include "commands/cloud.hpp"
#include "kestro/net.hpp"
#include "loopback_server.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bindings are built once, on the first call, and searched by command name; a name with no
// body throws, so a misspelled case fails instead of passing silently.
commands::Answer call(std::string_view name, std::vector<json::Value> args) {
  static const auto bindings = commands::cloud_bindings();
  for (const auto& b : bindings) {
    if (b.name == name) {
      commands::Call c;
      c.args = std::move(args);
      return b.body(c);
    }
  }
  throw std::runtime_error(fmt::format("no body for {}", name));
}

// The refusal of an answer expected to refuse; a text saying it did not,
// rather than reading the error of a value.
template <class Answer>
std::string refusal_of(const Answer& r) {
  if (r) return "(no refusal: it succeeded)";
  return std::string(r.error());
}

// body_of returns everything after the blank line that ends the head; line_of returns the request
// line, e.g. "GET /api/v1/jobs/j1 HTTP/1.1".
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }

test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

class Cloud : public ::testing::Test {
 protected:
  // The old guard is reset before the new one is set, so the variable is restored before it is
  // overwritten; requests() needs serve to have run first, since server_ starts empty.
  void serve(std::vector<test::ScriptedReply> replies) {
    server_ = std::make_unique<test::LoopbackServer>(std::move(replies));
    api_.reset();
    api_.emplace("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", server_->port()));
  }
  std::vector<std::string> requests() { return server_->requests(); }

  // Each test sends this token; the router endpoint is unset for the whole fixture.
  test::EnvGuard token_{"KESTRO_CLOUD_TOKEN", "test-token"};
  test::EnvGuard router_{"KESTRO_ROUTER_ENDPOINT", std::nullopt};
  // Nothing listens here: a refusal that let a request out would show as a connection failure.
  std::optional<test::EnvGuard> api_{std::in_place, "KESTRO_CLOUD_API",
                                     fmt::format("http://127.0.0.1:{}", test::closed_port())};
  std::unique_ptr<test::LoopbackServer> server_;
};

TEST_F(Cloud, ArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string_view name;
    std::vector<json::Value> args;
    std::string_view error;  // a prefix when it ends in "："
  };
  // One character over kMaxMaterialBase64, so only the size check can refuse it; the test below
  // sends exactly the limit and it goes out.
  const std::string big(kestro::cloud::kMaxMaterialBase64 + 1, 'A');
  const Case cases[] = {
      {"chat_send", {"s", "[", "m", "{"}, "history 非法 JSON: "},
      {"chat_send", {"s", "[]", "m", "{"}, "context 非法 JSON: "},
      {"cloud_project_status", {" "}, "project_id 不能为空"},
      {"cloud_project_status", {"p/1"}, "project_id 不合法："},
      {"cloud_build", {"\t"}, "project_id 不能为空"},
      {"cloud_build", {"p 1"}, "project_id 不合法："},
      {"project_confirm", {"p1", "confirm?x"}, "action 不合法："},
      {"cloud_job_status", {""}, "job_id 不能为空"},
      {"cloud_agent_status", {" "}, "job_id 不能为空"},
      {"cloud_agent_status", {"j#1"}, "job_id 不合法："},
      {"cloud_agent_events", {"", 0, 0}, "job_id 不能为空"},
      {"cloud_agent_events", {"..%2f", 0, 0}, "job_id 不合法："},
      {"cloud_agent_answer", {"j", " ", "a", ""}, "job_id/question_id 不能为空"},
      {"cloud_agent_answer", {"j", "q/..", "a", ""}, "question_id 不合法："},
      {"cloud_agent_control", {"j", "Pause"}, "job_id/action 不合法"},
      {"cloud_agent_control", {"j", "stop"}, "job_id/action 不合法"},
      {"cloud_agent_control", {"", "pause"}, "job_id/action 不合法"},
      {"cloud_agent_message", {"j 1", "m", "{"}, "job_id 非法"},
      {"cloud_agent_message", {"任务", "m", "{}"}, "job_id 非法"},
      {"cloud_agent_message", {"", "m", "{}"}, "job_id 非法"},
      {"cloud_agent_message", {"j1", "m", "{"}, "context 非法 JSON: "},
      {"cloud_vault_put", {"p", "j", " ", "v"}, "project_id/job_id/name 不能为空"},
      {"cloud_vault_put", {"p", "j", "n", "   "}, "凭据不能为空"},
      {"cloud_vault_put", {"p\\q", "j", "n", "v"}, "project_id 不合法："},
      {"cloud_material_receive", {"p", "", "k", "v"}, "project_id/job_id/material_key 不能为空"},
      {"cloud_material_upload", {"p", "j", "m", " ", big, ""}, "project_id/job_id/material_id/filename 不能为空"},
      {"cloud_material_upload", {"p", "j", "m", "f", big, ""}, "文件超过 20MB"},
      {"cloud_material_upload", {"p", "j", "m/x", "f", "", ""}, "material_id 不合法："},
      {"cloud_material_validate", {"p", " "}, "project_id/material_id 不能为空"},
      {"cloud_real_build", {"j", "r", "g", " ", "b"}, "真实构建资料不完整"},
      {"cloud_real_build_auto", {" "}, "job_id 不能为空"},
      {"cloud_real_build_status", {""}, "job_id 不能为空"},
      {"cloud_device_guide", {""}, "job_id 不能为空"},
      {"cloud_install_page", {""}, "job_id 不能为空"},
      {"cloud_install_page", {"a?b"}, "job_id 不合法："},
      {"cloud_appstore_deliver", {"p", "j", "b", " "}, "App Store 交付资料不完整"},
      {"cloud_appstore_status", {"p", ""}, "project_id/job_id 不能为空"},
      {"cloud_appstore_status", {"p", "j&x=1#"}, "job_id 不合法："},
      // Dot ids are steps up the path, not names; a query id cannot add a parameter.
      {"cloud_real_build_status", {".."}, "job_id 不合法："},
      {"cloud_agent_status", {" . "}, "job_id 不合法："},
      {"project_confirm", {"..", "confirm"}, "project_id 不合法："},
      {"project_confirm", {"p1", "."}, "action 不合法："},
      {"cloud_material_validate", {"p", ".."}, "material_id 不合法："},
      {"cloud_appstore_status", {"p", "j&job_id=other"}, "job_id 不合法："},
      {"cloud_download_real_build", {".."}, "job_id 非法"},
      {"cloud_download_real_build", {"a/b"}, "job_id 非法"},
      {"cloud_download_real_build", {"a.b"}, "job_id 非法"},
      {"cloud_download_real_build", {"a b"}, "job_id 非法"},
      {"cloud_download_real_build", {" "}, "job_id 非法"},
  };
  // Each case must refuse. Since the API points at a closed port, a request that got out would
  // fail with the connection text rather than the expected refusal.
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.error;
    // An expected text that ends in a full-width or ASCII colon is matched as a prefix, because
    // the refusal goes on to quote the offending value.
    if (c.error.ends_with("：") || c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // intake_confirm checks the project id itself, without a command body.
  auto intake = cloud::intake_confirm("..", "n", "r", "swift");
  ASSERT_FALSE(intake);
  EXPECT_TRUE(intake.error().starts_with("project_id 不合法：")) << intake.error();
}

// Ids, names and most text fields are trimmed, while answers and vault values keep their spaces.
// Context JSON is dumped with sorted keys. The events query clamps after_seq to 1000000 and limit
// to between 1 and 500, so 5000000/0 becomes 1000000/1 and 900 becomes 500. A blank media type
// becomes application/octet-stream. A real-build body of {"from_vault":true} comes from the auto
// variant.
TEST_F(Cloud, PathsAndBodiesSent) {
  struct Case {
    std::string_view name;
    std::vector<json::Value> args;
    std::string_view line;
    std::string body;
  };
  const std::string exact(kestro::cloud::kMaxMaterialBase64, 'A');
  const Case cases[] = {
      {"chat_send", {" s1 ", R"([{"role":"user"}])", " hi ", R"({"b":1,"a":2})"}, "POST /api/v1/chat HTTP/1.1",
       R"({"context":{"a":2,"b":1},"history":[{"role":"user"}],"message":"hi","session_id":"s1"})"},
      {"project_confirm", {" p1 ", " revise "}, "POST /api/v1/project/p1/revise HTTP/1.1", "{}"},
      {"project_confirm", {"p1", ""}, "POST /api/v1/project/p1/ HTTP/1.1", "{}"},
      {"cloud_build", {" p1 "}, "POST /api/v1/project/p1/build HTTP/1.1", "{}"},
      {"cloud_project_status", {"p1"}, "GET /api/v1/project/p1/status HTTP/1.1", ""},
      {"cloud_job_status", {"j1"}, "GET /api/v1/jobs/j1 HTTP/1.1", ""},
      {"cloud_agent_status", {" j1 "}, "GET /api/v1/agent/jobs/j1 HTTP/1.1", ""},
      {"cloud_agent_events", {"j1", 5000000, 0}, "GET /api/v1/agent/jobs/j1/events?after_seq=1000000&limit=1 HTTP/1.1", ""},
      {"cloud_agent_events", {"j1", 7, 100}, "GET /api/v1/agent/jobs/j1/events?after_seq=7&limit=100 HTTP/1.1", ""},
      {"cloud_agent_events", {"j1", 0, 900}, "GET /api/v1/agent/jobs/j1/events?after_seq=0&limit=500 HTTP/1.1", ""},
      {"cloud_agent_answer", {"j1", "q1", " yes ", ""}, "POST /api/v1/agent/jobs/j1/questions/q1/answer HTTP/1.1",
       R"({"answer":" yes ","material_id":""})"},
      {"cloud_agent_control", {"j1", " pause "}, "POST /api/v1/agent/jobs/j1/pause HTTP/1.1", "{}"},
      {"cloud_agent_message", {"j_1-a", " go ", "null"}, "POST /api/v1/agent/jobs/j_1-a/messages HTTP/1.1",
       R"({"context":null,"message":"go"})"},
      {"cloud_vault_put", {"p1", " j1 ", " GH ", " s3cret "}, "POST /api/v1/project/p1/vault HTTP/1.1",
       R"({"build_request_id":"j1","name":"GH","value":" s3cret "})"},
      {"cloud_material_receive", {"p1", "j1", " k ", ""}, "POST /api/v1/project/p1/materials HTTP/1.1",
       R"({"job_id":"j1","material_key":"k","value":""})"},
      {"cloud_material_upload", {"p1", "j1", "m1", " a.pdf ", "QUJD", " "},
       "POST /api/v1/project/p1/materials/m1/files HTTP/1.1",
       R"({"content_base64":"QUJD","filename":"a.pdf","job_id":"j1","media_type":"application/octet-stream"})"},
      {"cloud_material_upload", {"p1", "j1", "m1", "a", exact, "text/plain"},
       "POST /api/v1/project/p1/materials/m1/files HTTP/1.1",
       fmt::format(R"({{"content_base64":"{}","filename":"a","job_id":"j1","media_type":"text/plain"}})", exact)},
      {"cloud_material_validate", {"p1", "m1"}, "POST /api/v1/project/p1/materials/m1/validate HTTP/1.1", "{}"},
      {"cloud_real_build", {"j1", " o/r ", " ghp_x ", " cm ", " com.a "}, "POST /api/v1/agent/jobs/j1/real-build HTTP/1.1",
       R"({"bundle_id":"com.a","codemagic_token":"cm","github_token":"ghp_x","repository":"o/r"})"},
      {"cloud_real_build_auto", {"j1"}, "POST /api/v1/agent/jobs/j1/real-build HTTP/1.1", R"({"from_vault":true})"},
      {"cloud_real_build_status", {"j1"}, "GET /api/v1/agent/jobs/j1/real-build HTTP/1.1", ""},
      {"cloud_device_guide", {"j1"}, "GET /api/v1/agent/jobs/j1/device-guide HTTP/1.1", ""},
      {"cloud_install_page", {"j1"}, "POST /api/v1/agent/jobs/j1/install-page HTTP/1.1", "{}"},
      {"cloud_appstore_deliver", {" p ", " j ", " com.a ", " o/r "}, "POST /api/v1/project/p/appstore/deliver HTTP/1.1",
       R"({"bundle_id":"com.a","job_id":"j","repository":"o/r"})"},
      {"cloud_appstore_status", {"p", "j"}, "GET /api/v1/project/p/appstore/testflight?job_id=j HTTP/1.1", ""},
  };
  std::vector<test::ScriptedReply> replies;
  // One 409 reply per case, served in case order, so request i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) replies.push_back(reply("409 Conflict", R"({"message":"busy"})"));
  serve(std::move(replies));
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // Any status is an answer, not a failure.
    EXPECT_EQ(json::dump(*r), R"({"body":{"message":"busy"},"ok":false,"status":409})") << c.name;
  }
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(line_of(reqs[i]), cases[i].line) << cases[i].name;
    const std::string sent = body_of(reqs[i]);
    // The length and the first 300 characters are printed instead of the whole body, which for the
    // limit-sized upload is very large.
    EXPECT_TRUE(sent == cases[i].body) << cases[i].name << ": " << sent.size() << " bytes, "
                                       << std::string_view(sent).substr(0, 300);
    // Every request carries the bearer token, and only non-GET requests declare a JSON body.
    EXPECT_NE(reqs[i].find("\r\nAuthorization: Bearer test-token\r\n"), std::string::npos) << cases[i].name;
    const bool get = cases[i].line.starts_with("GET ");
    EXPECT_EQ(reqs[i].find("Content-Type: application/json\r\n") != std::string::npos, !get) << cases[i].name;
  }
  // A transport failure is the transport's text.
  test::EnvGuard gone("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", test::closed_port()));
  EXPECT_TRUE(refusal_of(call("cloud_build", {"p1"})).starts_with("连接云端失败 127.0.0.1:"));
}

// A stand-in for the application state's binding: records calls, comes
// online at a chosen test.
struct FakeBinding {
  // When set, the rebind still records the id, then fails with this text.
  std::optional<std::string> rebind_error;
  int online_at = 0;  // 1-based test that first finds the executor online; 0: never
  std::vector<std::string> rebound;
  int tests = 0;
  // Each requested pause is recorded here and never actually waited.
  std::vector<std::chrono::milliseconds> sleeps;

  // Three callables: rebind, which returns "exec-base-<id>"; the online test; and the sleep. With
  // online_at 0 the test short-circuits and never counts. With online_at 3, tests 1 and 2 are
  // false and test 3 is true, which gives the two 200 ms sleeps checked below.
  cloud::ExecutorBinding binding() {
    return {[this](std::string_view id) -> cloud::Outcome<std::string> {
              rebound.emplace_back(id);
              if (rebind_error) return std::unexpected(*rebind_error);
              return fmt::format("exec-base-{}", id);
            },
            [this] { return online_at != 0 && ++tests >= online_at; },
            [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }
};

cloud::Outcome<json::Value> intake(FakeBinding& fake, std::string_view project, std::string_view name,
                                   std::string_view requirement, std::string_view language) {
  auto c = cloud::intake_confirm(project, name, requirement, language);
  if (!c) return std::unexpected(c.error());
  if (auto* done = std::get_if<json::Value>(&*c)) return *done;
  return cloud::intake_finish(std::get<cloud::Confirmed>(*c), fake.binding());
}

TEST_F(Cloud, IntakeConfirmsBindsWaitsAndBuilds) {
  serve({reply("200 OK", R"({"state":"confirmed"})"), reply("201 Created", R"({"job_id":"job-9"})")});
  FakeBinding fake;
  fake.online_at = 3;
  // The project id is trimmed to "p-1". A blank name becomes "我的应用" and an empty language becomes
  // "swift", as the bodies below show.
  auto r = intake(fake, " p-1 ", " ", " 记账 App ", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"body":{"job_id":"job-9"},"confirm_status":200,"executor_id":"exec-base-p-1",)"
                            R"("executor_online":true,"ok":true,"status":201})");
  EXPECT_EQ(fake.rebound, std::vector<std::string>{"p-1"});
  EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(line_of(reqs[0]), "POST /api/v1/project/p-1/confirm HTTP/1.1");
  EXPECT_EQ(body_of(reqs[0]), R"({"language":"swift","name":"我的应用","requirement":"记账 App"})");
  EXPECT_EQ(line_of(reqs[1]), "POST /api/v1/project/p-1/build HTTP/1.1");
  // The build body repeats the name and requirement but carries no language.
  EXPECT_EQ(body_of(reqs[1]), R"({"name":"我的应用","requirement":"记账 App"})");
}

TEST_F(Cloud, IntakeStopsAtTheStageThatFailed) {
  {  // refused confirm: nothing local changes
    // A non-JSON body comes back as a string, and the answer names confirm as the failing stage.
    serve({reply("403 Forbidden", "not json")});
    FakeBinding fake;
    fake.online_at = 1;
    auto r = intake(fake, "p1", "n", "req", "kotlin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(*r), R"({"body":"not json","ok":false,"stage":"confirm","status":403})");
    EXPECT_TRUE(fake.rebound.empty());
    EXPECT_EQ(body_of(requests()[0]), R"({"language":"kotlin","name":"n","requirement":"req"})");
  }
  {  // binding fails
    // A failed bind reports the executor stage with the confirm's status and sends no build
    // request.
    serve({reply("200 OK", "{}")});
    FakeBinding fake;
    fake.rebind_error = "router endpoint 未配置";
    auto r = intake(fake, "p1", "n", "req", "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(*r), R"({"error":"router endpoint 未配置","message":"项目已创建，但本地执行器启动失败；)"
                              R"(请重试或查看执行器状态","ok":false,"project_id":"p1","stage":"executor","status":200})");
    EXPECT_EQ(requests().size(), 1u);
  }
  {  // never online: 50 tests, 50 sleeps, no build request
    // A 202 confirm still goes on to bind. With online_at 0 every test fails, so the wait runs its
    // whole 50 rounds.
    serve({reply("202 Accepted", "{}")});
    FakeBinding fake;
    auto r = intake(fake, "p1", "n", "req", "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(*r), R"({"error":"EXECUTOR_NOT_ONLINE","executor_id":"exec-base-p1","executor_online":false,)"
                              R"("message":"项目已创建，但本地执行器未在上线时限内注册；请检查云端连接后重试","ok":false,)"
                              R"("project_id":"p1","stage":"executor","status":202})");
    EXPECT_EQ(fake.sleeps.size(), 50u);
    EXPECT_EQ(requests().size(), 1u);
  }
  {  // the build refused
    // A refused build is still an answer, not an error: ok is false and the cloud's status and
    // body are kept. No sleeps, because the executor is online at the first test.
    serve({reply("200 OK", "{}"), reply("500 Oops", R"({"error":"x"})")});
    FakeBinding fake;
    fake.online_at = 1;
    auto r = intake(fake, "p1", "n", "req", "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(*r), R"({"body":{"error":"x"},"confirm_status":200,"executor_id":"exec-base-p1",)"
                              R"("executor_online":true,"ok":false,"status":500})");
    EXPECT_TRUE(fake.sleeps.empty());
  }
  FakeBinding fake;
  // A blank project or requirement, or a bad id, is refused before anything is bound.
  EXPECT_EQ(refusal_of(intake(fake, " ", "n", "req", "")), "project_id/requirement 不能为空");
  EXPECT_EQ(refusal_of(intake(fake, "p", "n", "  ", "")), "project_id/requirement 不能为空");
  EXPECT_TRUE(refusal_of(intake(fake, "p/../x", "n", "req", "")).starts_with("project_id 不合法："));
  EXPECT_TRUE(fake.rebound.empty());
}

TEST_F(Cloud, BindReportsTheNewExecutorWithoutWaiting) {
  FakeBinding fake;
  // bind_executor trims the id and reports online as false without testing or sleeping.
  auto r = cloud::bind_executor(" p9 ", fake.binding());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"executor_id":"exec-base-p9","ok":true,"online":false,"project_id":"p9"})");
  EXPECT_TRUE(fake.sleeps.empty());
  FakeBinding broken;
  broken.rebind_error = "no router";
  EXPECT_EQ(refusal_of(cloud::bind_executor("p9", broken.binding())), "no router");
}

// HOME points into a temp dir and XDG_CONFIG_HOME points at its .config, where no user-dirs file
// exists, so the download folder is <home>/Downloads.
class Download : public Cloud {
 protected:
  void SetUp() override {
    home_.emplace("HOME", home_dir_.path().string());
    config_.emplace("XDG_CONFIG_HOME", (home_dir_ / ".config").string());
  }
  fs::path downloads() const { return home_dir_ / "Downloads"; }

  test::TempDir home_dir_{"kestro-home"};
  std::optional<test::EnvGuard> home_, config_;
};

TEST_F(Download, StreamsTheBodyIntoTheDownloadFolder) {
  std::string package;
  // 300000 bytes whose value is (i * 7919) mod 256, so the package includes zero and high bytes.
  for (std::uint32_t i = 0; i < 300000; ++i) package += static_cast<char>((i * 7919u) % 256u);
  // The second reply is a bare head with no length, so the body runs to the close and is empty.
  serve({{test::http_reply("HTTP/1.1 200 OK", package, false)}, {"HTTP/1.1 200 OK\r\n\r\n"}});
  auto r = call("cloud_download_real_build", {" job-7 "});
  ASSERT_TRUE(r) << r.error();
  const fs::path file = downloads() / "kestro-job-7.ipa";
  EXPECT_EQ(json::dump(*r), json::dump(json::Value{{"ok", true}, {"path", file.string()}, {"size", package.size()}}));
  EXPECT_EQ(test::read_text(file), package);
  // An empty body is an empty package, replacing the earlier one.
  auto empty = call("cloud_download_real_build", {"job-7"});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["size"], 0);
  EXPECT_EQ(fs::file_size(file), 0u);
  // Only the package itself remains in the folder; the empty download left no other file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1);
  const auto reqs = requests();
  // The artifact request is a GET with Host, Connection: close and the token, and no Content-Type.
  EXPECT_EQ(reqs[0], fmt::format("GET /api/v1/agent/jobs/job-7/real-build/artifact HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Connection: close\r\nAuthorization: Bearer test-token\r\n\r\n",
                                 server_->port()));
}

// Interim heads before the cloud's answer are read past to the package,
// their fields with them; interim heads alone, a switch of protocols or an
// interim head past the head's cap bring no file.
TEST_F(Download, InterimRepliesAreReadPast) {
  // The embedded 0x01 and 0xff bytes check that the package is written as raw bytes.
  const std::string package = "package \x01\xff bytes";
  const std::string whole = test::http_reply("HTTP/1.1 200 OK", package);
  // Five replies: a 100 before the answer; a 103 whose Content-Length of 999999 must be ignored,
  // then a 102; a 101; a lone 100; and a 103 whose 256 KiB Link field exceeds the head's cap.
  serve({{"HTTP/1.1 100 Continue\r\n\r\n" + whole},
         {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 999999\r\n\r\n"
          "HTTP/1.1 102 Processing\r\n\r\n" + whole},
         {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + whole},
         {"HTTP/1.1 100 Continue\r\n\r\n"},
         {"HTTP/1.1 103 Early Hints\r\nLink: " + std::string(256 * 1024, 'l') + "\r\n\r\n" + whole}});
  const fs::path file = downloads() / "kestro-j1.ipa";
  // The first two replies must each save the package.
  for (int i = 0; i < 2; ++i) {
    fs::remove(file);
    auto r = call("cloud_download_real_build", {"j1"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["size"], package.size());
    EXPECT_EQ(test::read_text(file), package);
  }
  fs::remove(file);
  // The third, fourth and fifth replies are each refused, in this order.
  for (const std::string_view want :
       {R"(读取安装包失败: the reply switched protocols ("HTTP/1.1 101 Switching Protocols"), which no request of this program asks for)",
        R"(读取安装包失败: the connection closed after an interim reply ("HTTP/1.1 100 Continue"), before the final one)",
        "安装包响应格式不正确"}) {
    const commands::Answer r = call("cloud_download_real_build", {"j1"});
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(Download, RefusalsLeaveNoFile) {
  // 190 ASCII characters plus 11 CJK ones make 201 characters. The refusal shows 200 of them,
  // cutting by characters rather than bytes, so the final character is dropped.
  const std::string long_body = std::string(190, 'x') + "首页の説明がここに続く";
  serve({reply("404 Not Found", long_body), reply("206 Partial", "abc"), {"HTTP/1.1 200 OK\r\nno end of head"},
         {"garbage\r\n\r\nbody"}, {"HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'p'), false, false, true}});
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})),
            fmt::format("安装包还没有准备好（404）：{}", std::string(190, 'x') + "首页の説明がここに続"));
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "安装包还没有准备好（206）：abc");
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "安装包响应格式不正确");
  // A status line that does not parse is read as status 0, and its body is quoted.
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "安装包还没有准备好（0）：body");
  // Reset in the middle of the body: the partial package is not kept.
  EXPECT_TRUE(refusal_of(call("cloud_download_real_build", {"j1"})).starts_with("读取安装包失败: "));
  EXPECT_FALSE(fs::exists(downloads() / "kestro-j1.ipa"));
  // The folder may never have been created; if it was, it must be empty.
  if (fs::exists(downloads())) {
    EXPECT_TRUE(fs::is_empty(downloads()));
  }

  // With HOME unset, the refusal names the missing home even though no token is set.
  test::EnvGuard no_token("KESTRO_CLOUD_TOKEN", std::nullopt);
  test::EnvGuard staging("KESTRO_STAGING_TOKEN", std::nullopt);
  test::EnvGuard no_home("HOME", std::nullopt);
  serve({reply("200 OK", "pkg")});
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "找不到用户目录");
  test::EnvGuard bad_base("KESTRO_CLOUD_API", "ftp://x");
  // An endpoint that is not http or https is refused ahead of the missing home.
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "endpoint 需以 http:// 或 https:// 开头：ftp://x");
}

// A refusal says why in words: a job or project the cloud no longer has is
// named as such, never as a package not ready yet, and a JSON body gives its
// words, never itself.
TEST_F(Download, ARefusalNamesItsCauseInWordsNeverInJson) {
  // A 404 whose body says the job or project does not exist is worded as gone.
  constexpr std::string_view gone = "云端已经没有这个安装包（项目或任务不存在）";
  const std::string long_json = R"({"message":"稍后再试","detail":")" + std::string(20000, 'd') + R"("})";
  const std::pair<test::ScriptedReply, std::string> cases[] = {
      {reply("404 Not Found", R"({"message":"任务不存在"})"), std::string(gone)},
      {reply("404 Not Found", R"({"ok":false,"error":"not_found","message":"项目不存在"})"), std::string(gone)},
      {reply("404 Not Found", R"({"error":"job_not_found"})"), std::string(gone)},
      {reply("404 Not Found", "Job not found"), std::string(gone)},
      // A 404 for a package still being built is that, in the cloud's words.
      {reply("404 Not Found", R"({"message":"安装包还没有准备好"})"), "安装包还没有准备好（404）：安装包还没有准备好"},
      {reply("404 Not Found", "<html>Not Found</html>"), "安装包还没有准备好（404）：<html>Not Found</html>"},
      // Other statuses keep their number, with the words and without the JSON.
      {reply("409 Conflict", R"({"ok":false,"message":" 请先完成真实构建 ","state":"RUNNING"})"), "安装包还没有准备好（409）：请先完成真实构建"},
      {reply("403 Forbidden", R"({"error":"没有权限","code":403})"), "安装包还没有准备好（403）：没有权限"},
      {reply("500 Internal Server Error", R"({"code":500,"trace":["a","b"]})"), "安装包还没有准备好（500）"},
      {reply("500 Internal Server Error", R"("稍后再试")"), "安装包还没有准备好（500）：稍后再试"},
      {reply("500 Internal Server Error", ""), "安装包还没有准备好（500）"},
      {reply("502 Bad Gateway", R"({"message":"任务不存在"})"), "安装包还没有准备好（502）：任务不存在"},
      // A JSON body too long to read whole is still never shown.
      {reply("503 Service Unavailable", long_json), "安装包还没有准备好（503）"},
  };
  std::vector<test::ScriptedReply> replies;
  // Replies are queued in case order, so each call meets the reply of its own case.
  for (const auto& [r, _] : cases) replies.push_back(r);
  serve(std::move(replies));
  // The failing case is identified by the first 80 bytes of its reply body.
  for (const auto& [r, want] : cases) EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), want) << body_of(r.bytes).substr(0, 80);
  // No refusal ever creates the download folder.
  EXPECT_FALSE(fs::exists(downloads()));
}

// Against the stand-in of scripts/run the file is its demonstration file:
// every refusal that names the file calls it that, while the cloud's own
// words stay as it said them; any other value of KESTRO_STANDIN is a real
// cloud's package.
TEST_F(Download, AgainstTheStandInTheFileIsCalledItsDemonstrationFile) {
  const std::pair<test::ScriptedReply, std::string> cases[] = {
      {reply("404 Not Found", R"({"ok":false,"message":"这个任务还没有生成演示文件"})"),
       "演示文件还没有准备好（404）：这个任务还没有生成演示文件"},
      {reply("404 Not Found", R"({"ok":false,"message":"任务不存在"})"), "云端已经没有这个演示文件（项目或任务不存在）"},
      {reply("500 Internal Server Error", R"({"message":"安装包服务出错"})"), "演示文件还没有准备好（500）：安装包服务出错"},
      {reply("500 Internal Server Error", ""), "演示文件还没有准备好（500）"},
      {{"HTTP/1.1 200 OK\r\nno end of head"}, "演示文件响应格式不正确"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"},
       "读取演示文件失败: the body ended after 10 of the 1000 bytes its Content-Length states"},
  };
  // Only "1" selects the demonstration-file wording; "0" runs the same replies with the package
  // wording.
  for (const char* flag : {"1", "0"}) {
    test::EnvGuard standin("KESTRO_STANDIN", flag);
    std::vector<test::ScriptedReply> replies;
    for (const auto& [r, _] : cases) replies.push_back(r);
    // Each round ends with a good reply, so both flags still save the file.
    replies.push_back(reply("200 OK", "demo"));
    serve(std::move(replies));
    for (const auto& [r, want] : cases) {
      std::string expected = want;
      // Only the first 演示文件 in the text is replaced, so the cloud's own words after the colon stay
      // as sent.
      if (std::string_view(flag) != "1") expected.replace(expected.find("演示文件"), std::string_view("演示文件").size(), "安装包");
      EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), expected) << flag << ": " << body_of(r.bytes).substr(0, 80);
    }
    auto r = call("cloud_download_real_build", {"j1"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_text(downloads() / "kestro-j1.ipa"), "demo");
  }
}

// A package cut short (fewer bytes than its Content-Length, or a TLS stream
// closed without close_notify) fails, and the package saved earlier stays.
TEST_F(Download, ACutPackageNeverReplacesTheSavedOne) {
  const fs::path file = downloads() / "kestro-j1.ipa";
  const auto only_the_saved_package_left = [&] {
    EXPECT_EQ(test::read_text(file), "good package");
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1);
  };
  // A good package is saved first, then a reply that claims 1000 bytes but sends 10.
  serve({reply("200 OK", "good package"), {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"}});
  ASSERT_TRUE(call("cloud_download_real_build", {"j1"}));
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})),
            "读取安装包失败: the body ended after 10 of the 1000 bytes its Content-Length states");
  only_the_saved_package_left();

  // SSL_CERT_FILE points at the test CA and SSL_CERT_DIR at a missing directory, so verification
  // draws on the test CA alone.
  test::Pki pki;
  test::EnvGuard cert_file("SSL_CERT_FILE", (pki / "ca.pem").string());
  test::EnvGuard cert_dir("SSL_CERT_DIR", (pki / "no-such-dir").string());
  SSL_CTX* ctx = pki.server("localhost");
  const std::string unsized = "HTTP/1.1 200 OK\r\n\r\n" + std::string(4096, 'p');
  // The first three replies differ from the fourth only in their last flag. The two 200 replies
  // among them are refused as cut short; the 404 is refused as a 404, and the fourth saves its
  // 4096 bytes.
  test::LoopbackServer tls({{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", false, false, false, true},
                            {unsized, false, false, false, true},
                            {"HTTP/1.1 404 Not Found\r\n\r\nnot yet", false, false, false, true},
                            {unsized}},
                           ctx);
  SSL_CTX_free(ctx);
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("https://127.0.0.1:{}", tls.port()));
  // A cut TLS stream is refused with the network layer's own text, prefixed like any read failure.
  const std::string cut = fmt::format("读取安装包失败: {}", net::kTlsCutShort);
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), cut);
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), cut);
  // A refusal stays the refusal, however its body ends.
  EXPECT_EQ(refusal_of(call("cloud_download_real_build", {"j1"})), "安装包还没有准备好（404）：not yet");
  only_the_saved_package_left();
  // Ended with close_notify: the whole body is the package.
  auto r = call("cloud_download_real_build", {"j1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_text(file), std::string(4096, 'p'));
}

// The user-dirs file is read for XDG_DOWNLOAD_DIR. $HOME expands within the path and an absolute
// path is used as written. A value that is just $HOME falls back to <home>/Downloads.
TEST_F(Download, UsesTheXdgDownloadFolder) {
  test::write_text(home_dir_ / ".config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(cloud::download_folder().value(), home_dir_ / "下载");
  test::write_text(home_dir_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(cloud::download_folder().value(), fs::path("/srv/dl"));
  test::write_text(home_dir_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME\"\n");
  EXPECT_EQ(cloud::download_folder().value(), downloads());
}

}  // namespace
}  // namespace kestro
