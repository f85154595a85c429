// ctest-labels: selftest
// ctest-timeout: 600
// The real cloud self-test and the read-only cloud checks, run as the
// executable against clouds of the test's own: a port nothing listens on,
// the in-process mock cloud, and scripted loopback services.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestro/cloud_mock.hpp"
#include "loopback_server.hpp"
#include "selftest_run.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using test::expect_lines;
using test::Output;

// The switch run with the cloud base `base`, a bearer token from the
// environment (so no keyring is asked), the given variables and a private
// temporary folder.
struct CloudRun {
  test::TempDir root, tmp;
  Output run(std::string_view sw, const std::string& base,
             const std::vector<std::pair<std::string, std::optional<std::string>>>& vars = {}) {
    CmdSpec spec = test::switch_spec(sw, root.path())
                       .env_remove("KESTRO_ROUTER_ENDPOINT")
                       .env_remove("KESTRO_STAGING_TOKEN")
                       .env_remove("KESTRO_P07_*")
                       .env_set("KESTRO_CLOUD_API", base)
                       .env_set("KESTRO_CLOUD_TOKEN", "smoke-token")
                       .env_set("TMPDIR", tmp.path().string());
    for (const auto& [name, value] : vars) {
      if (value) spec.env_set(name, *value);
      else spec.env_remove(name);
    }
    return test::run_spec(spec);
  }
};

std::string local_base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }
bool has_token(const std::string& request) {
  return request.find("\r\nAuthorization: Bearer smoke-token\r\n") != std::string::npos;
}

const std::vector<std::string> kMockProtocol{
    "=== B-P7-10 云端 API 桥本地 mock 全链（--cloud-smoke-mock）===",
    "[render] HTTP 200 render_id=r-mock001",
    "[revise] HTTP 200 version=2",
    "[upload] status=200 ok=true asset_id=\"a-mock001\"",
    "[404] HTTP 404 body={\"code\":404,\"error\":\"not_found\",\"message\":\"render_id 不存在\"}",
    "[校验] 文件名越界拒=true",
    "[校验] 扩展名白名单拒=true",
    "[confirm门] HTTP 200 state=confirmed",
    "[build门] HTTP 403（期望 403 confirm_required）",
    "[结论] 本地 mock 全链通过（render/revise/upload/确认门 + 404 + 客户端校验）",
};

// Without a reachable cloud every step fails, the mock test follows in
// full and passes, and the run still ends failed; no image is left behind.
TEST(CloudSelfTests, CloudSmokeFallsBackToTheMockAndStaysFailed) {
  CloudRun c;
  const std::uint16_t port = test::closed_port();
  const Output r = c.run("--cloud-smoke", local_base(port));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string refused = fmt::format("连接云端失败 127.0.0.1:{}: *", port);
  std::vector<std::string> want{
      fmt::format("=== B-P7-10 --cloud-smoke 真云 {}（render 1 页真豆包约 0.2 元）===", local_base(port)),
  };
  for (const char* tag : {"render", "revise", "upload", "confirm门", "build门", "404"})
    want.push_back(fmt::format("[{}] FAILED: {}", tag, refused));
  want.push_back("[结论] 真云 FAILED");
  want.push_back("[降级] 真云失败，退回本地 mock（等价 --cloud-smoke-mock）");
  want.insert(want.end(), kMockProtocol.begin(), kMockProtocol.end());
  expect_lines(r, want);
  EXPECT_TRUE(fs::is_empty(c.tmp.path()));
}

// A base carrying a password is refused at every step, and no line shows
// the password: the header and the refusals name the address without it.
TEST(CloudSelfTests, CloudSmokeNeverShowsTheBasePassword) {
  CloudRun c;
  const std::uint16_t port = test::closed_port();
  const Output r = c.run("--cloud-smoke", fmt::format("http://alice:s3cret@127.0.0.1:{}", port));
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0], fmt::format("=== B-P7-10 --cloud-smoke 真云 {}（render 1 页真豆包约 0.2 元）===", local_base(port)));
  EXPECT_EQ(r.lines[1],
            fmt::format("[render] FAILED: 云端地址非法 {0}: 地址不能包含用户信息：{0}", local_base(port)));
  for (const auto& line : r.lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

// A service that answers every step passes without the fallback, also with
// a revision version above the mock's 2; the render id it gave is revised.
TEST(CloudSelfTests, CloudSmokePassesAgainstAnAnsweringService) {
  test::LoopbackServer cloud({
      reply("200 OK", R"({"render_id":"r-real7","pages":[]})"),
      reply("200 OK", R"({"version":3})"),
      reply("200 OK", R"({"asset_id":"a-9"})"),
      reply("200 OK", R"({"state":"confirmed"})"),
      reply("403 Forbidden", R"({"error":"confirm_required"})"),
      reply("404 Not Found", R"({"error":"not_found"})"),
  });
  CloudRun c;
  const Output r = c.run("--cloud-smoke", local_base(cloud.port()));
  EXPECT_EQ(r.status, 0) << r.err;
  expect_lines(r, {
      fmt::format("=== B-P7-10 --cloud-smoke 真云 {}（render 1 页真豆包约 0.2 元）===", local_base(cloud.port())),
      "[render] HTTP 200 render_id=r-real7",
      "[revise] HTTP 200 version=3",
      "[upload] status=200 ok=true asset_id=\"a-9\"",
      "[confirm门] HTTP 200 state=confirmed",
      "[build门] HTTP 403（期望 403 confirm_required）",
      "[404] HTTP 404 body={\"error\":\"not_found\"}",
      "[结论] 真云全链通过（render/revise/upload/确认门/404）",
  });
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::vector<std::string> lines{
      "POST /api/v1/design/render HTTP/1.1",          "POST /api/v1/design/render/r-real7/revise HTTP/1.1",
      "POST /api/v1/assets/upload HTTP/1.1",          "POST /api/v1/project/smoke1/confirm HTTP/1.1",
      "POST /api/v1/project/smoke2/build HTTP/1.1",   "POST /api/v1/design/render/r-nope/revise HTTP/1.1",
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(line_of(requests[i]), lines[i]);
    EXPECT_TRUE(has_token(requests[i])) << requests[i];
  }
  EXPECT_NE(requests[2].find("filename=\"icon.png\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(c.tmp.path()));
}

// One failed check is enough for the fallback. A render without an id still
// sends its revision, with an empty segment in the path; a version that is
// no integer fails its check.
TEST(CloudSelfTests, CloudSmokeFailsOnOneCheckAndRevisesAnEmptyId) {
  struct Case {
    test::ScriptedReply render, revise;
    std::string render_line, revise_line, revise_request;
  };
  const std::vector<Case> cases{
      {reply("500 Internal Server Error", R"({"error":"busy"})"), reply("200 OK", R"({"version":2})"),
       "[render] HTTP 500 render_id=", "[revise] HTTP 200 version=2", "POST /api/v1/design/render//revise HTTP/1.1"},
      {reply("200 OK", R"({"render_id":"r-1"})"), reply("200 OK", R"({"version":2.5})"),
       "[render] HTTP 200 render_id=r-1", "[revise] HTTP 200 version=2.5",
       "POST /api/v1/design/render/r-1/revise HTTP/1.1"},
  };
  for (const auto& k : cases) {
    test::LoopbackServer cloud({
        k.render,
        k.revise,
        reply("200 OK", R"({"asset_id":"a-9"})"),
        reply("200 OK", R"({"state":"confirmed"})"),
        reply("403 Forbidden", "{}"),
        reply("404 Not Found", "{}"),
    });
    CloudRun c;
    const Output r = c.run("--cloud-smoke", local_base(cloud.port()));
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> want{
        "=== B-P7-10 --cloud-smoke 真云 *",
        k.render_line,
        k.revise_line,
        "[upload] status=200 ok=true asset_id=\"a-9\"",
        "[confirm门] HTTP 200 state=confirmed",
        "[build门] HTTP 403（期望 403 confirm_required）",
        "[404] HTTP 404 body={}",
        "[结论] 真云 FAILED",
        "[降级] 真云失败，退回本地 mock（等价 --cloud-smoke-mock）",
    };
    want.insert(want.end(), kMockProtocol.begin(), kMockProtocol.end());
    expect_lines(r, want);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(line_of(requests[1]), k.revise_request);
  }
}

// The mock cloud answers no GET: both checks read and print what the 404
// replies hold and fail. A blank project id falls back to the built-in one.
TEST(CloudSelfTests, ReadOnlyChecksAgainstTheMockCloud) {
  auto base = cloud_mock::start();
  ASSERT_TRUE(base) << base.error().display();
  CloudRun c;
  const Output p = c.run("--p07-smoke", *base, {{"KESTRO_P07_PROJECT_ID", " \t "}});
  EXPECT_EQ(p.status, 1) << p.err;
  expect_lines(p, {
      "=== P0-7 前端真实状态桥自检（只读）===",
      fmt::format("base={} project_id=p061-1796190144803", *base),
      "[status] ok=false project_stage= job_state= build_id= build_kind=",
  });

  const Output b = c.run("--p07b-smoke", *base, {{"KESTRO_P07_JOB_ID", " job-1 "}});
  EXPECT_EQ(b.status, 1) << b.err;
  expect_lines(b, {
      "=== P0-7B Agent 桥自检（只读）===",
      fmt::format("base={} job_id=job-1", *base),
      "[status] HTTP 404 state= open_questions=0 materials=0",
      "[events] HTTP 404 events=0 last_seq=0 has_more=false",
  });
}

// Without a usable job id: one line, no header, status 2.
TEST(CloudSelfTests, AgentCheckWithoutJobIdPrintsOneLine) {
  CloudRun c;
  const std::string base = local_base(test::closed_port());
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("   "),
                                               std::optional<std::string>("")}) {
    const Output r = c.run("--p07b-smoke", base, {{"KESTRO_P07_JOB_ID", id}});
    EXPECT_EQ(r.status, 2) << r.err;
    expect_lines(r, {"[P0-7B] 缺少 KESTRO_P07_JOB_ID"});
  }
}

// The project read: which replies pass, and the trimmed id in the path.
TEST(CloudSelfTests, ProjectCheckReadsTheStatusReply) {
  struct Case {
    test::ScriptedReply reply;
    std::string line;
    int status;
  };
  const std::vector<Case> cases{
      {reply("200 OK",
             R"({"project":{"stage":"开发"},"job":{"job_id":"j","state":"RUNNING",)"
             R"("result":{"build":{"build_id":"b-1","build_id_kind":"ipa"}}}})"),
       "[status] ok=true project_stage=开发 job_state=RUNNING build_id=b-1 build_kind=ipa", 0},
      // No job yet: the call succeeded, the check did not.
      {reply("200 OK", R"({"project":{"stage":"需求"}})"),
       "[status] ok=true project_stage=需求 job_state= build_id= build_kind=", 1},
      {reply("404 Not Found", R"({"job":{"state":"RUNNING"}})"),
       "[status] ok=false project_stage= job_state=RUNNING build_id= build_kind=", 1},
      // Members of another type, and a body that is no JSON, read as empty.
      {reply("200 OK", R"({"project":"开发","job":{"state":7,"result":[]}})"),
       "[status] ok=true project_stage= job_state= build_id= build_kind=", 1},
      {reply("200 OK", "not json"), "[status] ok=true project_stage= job_state= build_id= build_kind=", 1},
  };
  for (const auto& k : cases) {
    test::LoopbackServer cloud({k.reply});
    CloudRun c;
    const Output r = c.run("--p07-smoke", local_base(cloud.port()), {{"KESTRO_P07_PROJECT_ID", " p-9\n"}});
    EXPECT_EQ(r.status, k.status) << k.line << "\n" << r.err;
    expect_lines(r, {
        "=== P0-7 前端真实状态桥自检（只读）===",
        fmt::format("base={} project_id=p-9", local_base(cloud.port())),
        k.line,
    });
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(line_of(requests[0]), "GET /api/v1/project/p-9/status HTTP/1.1");
    EXPECT_TRUE(has_token(requests[0]));
  }
}

// The job read: status, then the first hundred events; which pairs pass.
TEST(CloudSelfTests, AgentCheckReadsStatusAndEvents) {
  struct Case {
    test::ScriptedReply status, events;
    std::string status_line, events_line;
    int exit;
  };
  const std::vector<Case> cases{
      {reply("200 OK", R"({"state":"running","open_questions":[{"id":"q1"}],"materials":[]})"),
       reply("200 OK", R"({"events":[{"seq":1,"type":"log"},{"seq":2,"type":"plan"}],"last_seq":2,"has_more":true})"),
       "[status] HTTP 200 state=running open_questions=1 materials=0",
       "[events] HTTP 200 events=2 last_seq=2 has_more=true", 0},
      // An empty first page fails; a negative or fractional sequence reads 0.
      {reply("200 OK", R"({"state":"running","materials":[1,2]})"),
       reply("200 OK", R"({"events":[],"last_seq":-3,"has_more":"yes"})"),
       "[status] HTTP 200 state=running open_questions=0 materials=2",
       "[events] HTTP 200 events=0 last_seq=0 has_more=false", 1},
      {reply("200 OK", R"({"open_questions":"q"})"), reply("200 OK", R"({"events":[{}],"last_seq":1.5})"),
       "[status] HTTP 200 state= open_questions=0 materials=0",
       "[events] HTTP 200 events=1 last_seq=0 has_more=false", 1},
      {reply("200 OK", R"({"state":"done"})"), reply("502 Bad Gateway", R"({"events":[{}]})"),
       "[status] HTTP 200 state=done open_questions=0 materials=0",
       "[events] HTTP 502 events=1 last_seq=0 has_more=false", 1},
  };
  for (const auto& k : cases) {
    test::LoopbackServer cloud({k.status, k.events});
    CloudRun c;
    const Output r = c.run("--p07b-smoke", local_base(cloud.port()), {{"KESTRO_P07_JOB_ID", "j-1"}});
    EXPECT_EQ(r.status, k.exit) << k.events_line << "\n" << r.err;
    expect_lines(r, {
        "=== P0-7B Agent 桥自检（只读）===",
        fmt::format("base={} job_id=j-1", local_base(cloud.port())),
        k.status_line,
        k.events_line,
    });
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(line_of(requests[0]), "GET /api/v1/agent/jobs/j-1 HTTP/1.1");
    EXPECT_EQ(line_of(requests[1]), "GET /api/v1/agent/jobs/j-1/events?after_seq=0&limit=100 HTTP/1.1");
    EXPECT_TRUE(has_token(requests[0]) && has_token(requests[1]));
  }
}

// A failed status call ends the run before the events call: an unreachable
// cloud, or a job id that is no plain path segment (refused unsent).
TEST(CloudSelfTests, AgentCheckStopsAfterAFailedStatusCall) {
  CloudRun c;
  const std::uint16_t port = test::closed_port();
  struct Case {
    std::string id, failure;
  };
  for (const Case& k : std::vector<Case>{{"j-1", fmt::format("连接云端失败 127.0.0.1:{}: *", port)},
                                         {"../j-1", "job_id 不合法：*"},
                                         {"j-1?x=1", "job_id 不合法：*"}}) {
    const Output r = c.run("--p07b-smoke", local_base(port), {{"KESTRO_P07_JOB_ID", k.id}});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_lines(r, {
        "=== P0-7B Agent 桥自检（只读）===",
        fmt::format("base={} job_id={}", local_base(port), k.id),
        "[status] FAILED: " + k.failure,
    });
  }
  const Output p = c.run("--p07-smoke", local_base(port), {{"KESTRO_P07_PROJECT_ID", "p-1"}});
  EXPECT_EQ(p.status, 1) << p.err;
  expect_lines(p, {"=== P0-7 前端真实状态桥自检（只读）===", fmt::format("base={} project_id=p-1", local_base(port)),
                   fmt::format("[status] FAILED: 连接云端失败 127.0.0.1:{}: *", port)});
}

}  // namespace
}  // namespace kestro
