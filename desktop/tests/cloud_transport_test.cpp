// ctest-labels: integration
// The cloud transport against scripted loopback peers: endpoint parsing, the
// exact request bytes, the reading of replies (hostile ones included), the
// reply record, and the choice of base URL and token from the environment.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "cloud/transport.hpp"
#include "loopback_server.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kestro::cloud {
namespace {
using namespace std::chrono_literals;

std::string base_of(const test::LoopbackServer& s) { return fmt::format("http://127.0.0.1:{}", s.port()); }

TEST(CloudEndpoint, ParsesOrRefusesBaseUrls) {
  struct Case {
    std::string_view base;
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://cloud.example.com", "cloud.example.com", 443, true, ""},
      {"https://cloud.example.com:80", "cloud.example.com", 80, true, ""},
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, false, ""},
      {"http://localhost", "localhost", 80, false, ""},
      {"http://[::1]:9", "[::1]", 9, false, ""},
      {"HTTPS://cloud.example.com", "", 0, false, "endpoint 需以 http:// 或 https:// 开头：HTTPS://cloud.example.com"},
      {"ftp://x", "", 0, false, "endpoint 需以 http:// 或 https:// 开头：ftp://x"},
      {"", "", 0, false, "endpoint 需以 http:// 或 https:// 开头："},
      {"https://host:", "", 0, false, "端口非法："},
      {"https://host:65536", "", 0, false, "端口非法：65536"},
      {"https://host:+80", "", 0, false, "端口非法：+80"},
      // A cloud behind a path prefix (its base path is checked below).
      {"https://host:80/api", "host", 80, true, ""},
      {"https://host/api/", "host", 443, true, ""},
      {"https://host:80x/api", "", 0, false, "端口非法：80x"},
      {"http://127.0.0.1:1/a b", "", 0, false,
       R"(地址路径非法：a base path may hold only printable ASCII other than space, "?", "#" and "\": "/a b")"},
      // Safe forms: user info names no trustworthy host, and the refusal
      // names the address without it; plain http stays on the machine.
      {"https://cloud.example.com@evil.test", "", 0, false, "地址不能包含用户信息：https://evil.test"},
      {"https://alice:s3cr:t/pw@cloud.example.com:8443", "", 0, false,
       "地址不能包含用户信息：https://cloud.example.com:8443"},
      {"ftp://alice:s3cret@x", "", 0, false, "endpoint 需以 http:// 或 https:// 开头：ftp://x"},
      {"http://cloud.example.com:80", "", 0, false,
       "明文 http:// 只允许本机回环地址，其他地址请用 https://：http://cloud.example.com:80"},
      {"http://", "", 0, false, "明文 http:// 只允许本机回环地址，其他地址请用 https://：http://"},
  };
  for (const auto& c : cases) {
    auto ep = cloud_endpoint(c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(ep) << c.base << ": " << ep.error();
      EXPECT_EQ(ep->host, c.host) << c.base;
      EXPECT_EQ(ep->port, c.port) << c.base;
      EXPECT_EQ(ep->tls, c.tls) << c.base;
    } else {
      ASSERT_FALSE(ep) << c.base;
      EXPECT_EQ(ep.error(), c.error);
    }
  }
  EXPECT_EQ(cloud_endpoint("https://host:80/api/v2//")->base_path, "/api/v2");
  EXPECT_EQ(cloud_endpoint("https://host")->base_path, "");
  auto refused = cloud_http_with_base_auth("ftp://x", "GET", "/", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "云端地址非法 ftp://x: endpoint 需以 http:// 或 https:// 开头：ftp://x");
  auto with_password = cloud_http_with_base_auth("https://alice:s3cret@cloud.example.com", "GET", "/", {},
                                                 std::nullopt, std::nullopt);
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error(),
            "云端地址非法 https://cloud.example.com: 地址不能包含用户信息：https://cloud.example.com");
}

TEST(CloudHttp, SendsExactRequestBytes) {
  struct Case {
    std::string_view method, path, body;
    std::optional<std::string> content_type, token;
    std::string_view head;  // {port} stands for the server's port
  };
  const Case cases[] = {
      {"GET", "/api/v1/auth/me", "", std::nullopt, std::nullopt,
       "GET /api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"},
      {"GET", "/api/v1/orders?x=1", "", std::nullopt, "tok-1",
       "GET /api/v1/orders?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
       "Authorization: Bearer tok-1\r\n\r\n"},
      {"POST", "/api/v1/orders", "{}", "application/json", "tok-1",
       "POST /api/v1/orders HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
       "Authorization: Bearer tok-1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"POST", "/p", "", "application/json", std::nullopt,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"POST", "/p", "abc", std::nullopt, std::nullopt,
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST", "/api/v1/chat", R"({"message":"首页"})", "application/json", std::nullopt,
       "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 20\r\n\r\n{\"message\":\"首页\"}"},
  };
  for (const auto& c : cases) {
    test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", "{}")}});
    auto r = cloud_http_with_base_auth(base_of(server), c.method, c.path, c.body, c.content_type, c.token);
    ASSERT_TRUE(r) << r.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string want(c.head);
    want.replace(want.find("{port}"), 6, std::to_string(server.port()));
    EXPECT_EQ(requests[0], want);
  }
  // Behind a path prefix, every path goes below it.
  test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", "{}")}});
  ASSERT_TRUE(cloud_http_with_base_auth(base_of(server) + "/k1/", "GET", "/api/v1/auth/me", "", std::nullopt,
                                        std::nullopt));
  EXPECT_EQ(server.requests().at(0), fmt::format("GET /k1/api/v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                 "Connection: close\r\n\r\n",
                                                 server.port()));
}

TEST(CloudHttp, ReadsRepliesTheWayTheyCome) {
  struct Case {
    std::string raw;
    std::uint16_t status;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1,2]", 200, "[1,2]"},
      // More than the stated length: the whole rest is the text.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[1,2]", 200, "[1,2]"},
      // A length stated where no body belongs, or beside a transfer coding, states nothing.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, ""},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 304, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x9\r\n\r\nab", 200, "ab"},
      // No end of head: status from the first line, no text.
      {"HTTP/1.1 502 Bad Gateway\r\nServer: x", 502, ""},
      {"garbage line\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1 99999 Big\r\n\r\n", 0, ""},
      {"", 0, ""},
      {"HTTP/1.1   201    Created\r\n\r\nx\xff", 201, "x\xEF\xBF\xBD"},
      // Chunked replies are not decoded.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "2\r\nhi\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    test::LoopbackServer server({{c.raw}});
    auto r = cloud_http_with_base_auth(base_of(server), "GET", "/", {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << c.raw << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.raw;
    EXPECT_EQ(r->text, c.text) << c.raw;
  }
}

// A front server's interim heads before the cloud's answer are read past,
// their fields with them; a reply without a final head after them, or one
// that switches protocols, is a read that got no answer.
TEST(CloudHttp, InterimRepliesAreReadPast) {
  struct Case {
    std::string raw;
    std::uint16_t status;  // 0: an error, `text`
    std::string text;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n" + ok, 200, R"({"ok":true})"},
      // The 103's own length states nothing of the final body.
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nContent-Length: 500\r\n\r\n" + ok, 200,
       R"({"ok":true})"},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\n\r\nno", 401, "no"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 0,
       R"(读响应失败: the reply switched protocols ("HTTP/1.1 101 Switching Protocols"), which no request of this program asks for)"},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0,
       R"(读响应失败: the connection closed after an interim reply ("HTTP/1.1 100 Continue"), before the final one)"},
  };
  for (const auto& c : cases) {
    test::LoopbackServer server({{c.raw}});
    auto r = cloud_http_with_base_auth(base_of(server), "POST", "/api/v1/x", "{}", "application/json", std::nullopt);
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(r.error(), c.text);
      continue;
    }
    ASSERT_TRUE(r) << c.raw << ": " << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->text, c.text);
  }
}

// The limits are long beside what a loaded machine takes to run the peers
// that do send (the trickle's gaps are 100 ms), so each peer meets the limit
// it is there for.
TEST(CloudHttp, HostilePeersEndInClearErrorsWithinTheLimits) {
  Limits quick;
  quick.io_timeout = 2s;
  quick.deadline = 4s;
  quick.max_reply_bytes = 1024;
  struct Case {
    test::ScriptedReply reply;
    std::string error;  // prefix
  };
  const Case cases[] = {
      // Sends its head and then nothing, keeping the connection open.
      {{"HTTP/1.1 200 OK\r\n", true}, "读响应失败: timed out after 2s"},
      // Never ends: one byte every 100 ms; only the deadline stops it.
      {{"HTTP/1.1 200 OK\r\n\r\n", false, true}, "读响应失败: no complete exchange within 4s"},
      {{"HTTP/1.1 200 OK\r\n\r\n" + std::string(2000, 'x')}, "读响应失败: reply larger than 1024 bytes"},
      {{"HTTP/1.1 200 OK\r\n", false, false, true}, "读响应失败: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    test::LoopbackServer server({c.reply});
    const auto start = std::chrono::steady_clock::now();
    auto r = cloud_http_with_base_auth(base_of(server), "GET", "/", {}, std::nullopt, std::nullopt, quick);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_LT(took, 10s) << c.error;
  }
  const std::uint16_t closed = test::closed_port();
  auto refused = cloud_http_with_base_auth(fmt::format("http://127.0.0.1:{}", closed), "GET", "/", {}, std::nullopt,
                                           std::nullopt, quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("连接云端失败 127.0.0.1:{}: Connection refused", closed));
}

// A body shorter than its Content-Length, or a TLS stream that ends without
// close_notify, is a failed read, never a reply.
TEST(CloudHttp, BodiesCutShortAreFailures) {
  const std::string short_reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
  for (std::string_view raw : {std::string_view(short_reply),
                               std::string_view("HTTP/1.1 404 Not Found\r\ncontent-length:  12 \r\n\r\n{\"a\":")}) {
    test::LoopbackServer server({{std::string(raw)}});
    auto r = cloud_http_with_base_auth(base_of(server), "GET", "/", {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << raw;
    EXPECT_TRUE(r.error().starts_with("读响应失败: the body ended after ")) << r.error();
  }

  test::Pki pki;
  test::EnvGuard file("SSL_CERT_FILE", (pki / "ca.pem").string());
  test::EnvGuard dir("SSL_CERT_DIR", (pki / "no-such-dir").string());
  SSL_CTX* ctx = pki.server("localhost");
  const std::string whole = test::http_reply("HTTP/1.1 200 OK", R"({"ok":true})", false);
  test::LoopbackServer server({{short_reply, false, false, false, true},
                               {short_reply},
                               {whole, false, false, false, true},
                               {whole}},
                              ctx);
  SSL_CTX_free(ctx);
  const std::string base = fmt::format("https://127.0.0.1:{}", server.port());
  const auto get = [&] { return cloud_http_with_base_auth(base, "GET", "/", {}, std::nullopt, std::nullopt); };
  const std::string cut_tls = fmt::format("读响应失败: {}", net::kTlsCutShort);
  EXPECT_EQ(get().error(), cut_tls);
  EXPECT_EQ(get().error(), "读响应失败: the body ended after 10 of the 1000 bytes its Content-Length states");
  // Without a stated length only close_notify tells the end of the body.
  EXPECT_EQ(get().error(), cut_tls);
  auto r = get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, R"({"ok":true})");
}

TEST(CloudReply, WrapsStatusAndText) {
  struct Case {
    std::uint16_t status;
    std::string_view text, want;
  };
  const Case cases[] = {
      {200, R"({"b":1,"a":2})", R"({"body":{"a":2,"b":1},"ok":true,"status":200})"},
      {204, "", R"({"body":"","ok":true,"status":204})"},
      {299, "[1]", R"({"body":[1],"ok":true,"status":299})"},
      {300, "null", R"({"body":null,"ok":false,"status":300})"},
      {0, "<html>", R"({"body":"<html>","ok":false,"status":0})"},
      {404, "{\"a\":", R"({"body":"{\"a\":","ok":false,"status":404})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(cloud_reply(c.status, c.text)), c.want) << c.text;
}

TEST(CloudSelection, BaseUrlTokenAndSwitchFromTheEnvironment) {
  test::EnvGuard router("KESTRO_ROUTER_ENDPOINT", std::nullopt);
  {
    test::EnvGuard api("KESTRO_CLOUD_API", std::nullopt);
    EXPECT_EQ(cloud_api_base(), default_api_base());
  }
  {
    test::EnvGuard api("KESTRO_CLOUD_API", "   ");
    test::EnvGuard r("KESTRO_ROUTER_ENDPOINT", " http://127.0.0.1:9/ ");
    EXPECT_EQ(cloud_api_base(), "http://127.0.0.1:9");
  }
  {
    test::EnvGuard api("KESTRO_CLOUD_API", "  https://c.example//  ");
    EXPECT_EQ(cloud_api_base(), "https://c.example");
  }
  {
    test::EnvGuard api("KESTRO_CLOUD_API", "///");
    EXPECT_EQ(cloud_api_base(), "");
  }
  {
    test::EnvGuard a("KESTRO_CLOUD_TOKEN", "  ");
    test::EnvGuard b("KESTRO_STAGING_TOKEN", " staging ");
    EXPECT_EQ(cloud_auth_token(), "staging");
    test::EnvGuard c("KESTRO_CLOUD_TOKEN", " env-tok ");
    EXPECT_EQ(cloud_auth_token(), "env-tok");
  }
  {
    test::EnvGuard d("KESTRO_DEVICE_TOKEN", " " + std::string(24, 'd') + " ");
    EXPECT_EQ(cloud_device_token(), std::string(24, 'd'));
  }
  for (auto [value, want] : {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
                             {" 0 ", false}, {"", true}, {"1", true}, {"00", true}}) {
    test::EnvGuard ui("KESTRO_C1_UI", value);
    EXPECT_EQ(cloud_c1_ui_enabled(), want) << value.value_or("(unset)");
  }
}

TEST(CloudPathIds, RefuseAnythingButOneSegment) {
  for (std::string_view id : {"a/b", "a b", "a?b", "a#b", "a%2f", "a\\b", "a\tb", "a\x01", "a\u3000b", ".", ".."}) {
    auto c = check_path_id("job_id", id);
    ASSERT_FALSE(c) << id;
    EXPECT_TRUE(c.error().starts_with("job_id 不合法：")) << c.error();
  }
  for (std::string_view id : {"job-1", "ord_x", "", "任务1", "a.b", "..."}) EXPECT_TRUE(check_path_id("job_id", id)) << id;
  // A query value holds the job id's own characters only.
  for (std::string_view id : {"j&job_id=other", "j=1", "a+b", "a;b", "a.b", "任务", ""}) {
    auto c = check_query_id("job_id", id);
    ASSERT_FALSE(c) << id;
    EXPECT_TRUE(c.error().starts_with("job_id 不合法：")) << c.error();
  }
  EXPECT_TRUE(check_query_id("job_id", "Job_1-x"));
}

}  // namespace
}  // namespace kestro::cloud
