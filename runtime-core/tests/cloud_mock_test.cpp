// ctest-labels: integration
// The mock cloud: its route table, the declared body length of a request,
// and the serving loop on a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestro/cloud_mock.hpp"
#include "kestro/json.hpp"

namespace kestro::cloud_mock {
namespace {

// The first matching row answers. A GET naming an unknown render id gets the render-id-not-found
// message rather than no route, and revise works only for r-mock001. Build is always 403, with
// confirm_required under the project path and another message elsewhere. Extra spaces in the
// request line are allowed, a lowercase method is not, and empty or non-UTF-8 input gets 404.
TEST(CloudMockRoutes, FirstMatchingRowAnswers) {
  struct Case {
    std::string_view request;
    std::uint16_t status;
    const char* key;  // a member of the body worth checking, and its value as JSON
    std::string_view value;
  };
  const Case cases[] = {
      {"GET /api/v1/design/render HTTP/1.1\r\n\r\n", 404, "message", R"("no route")"},
      {"GET /x/r-nope HTTP/1.1\r\n\r\n", 404, "message", R"("render_id 不存在")"},
      {"POST /api/v1/design/render/r-nope/revise HTTP/1.1\r\n\r\n", 404, "message", R"("render_id 不存在")"},
      {"POST /api/v1/design/render HTTP/1.1\r\n\r\n", 200, "render_id", R"("r-mock001")"},
      {"POST   /api/v1/design/render   HTTP/1.1\r\n\r\n", 200, "render_id", R"("r-mock001")"},
      {"POST /api/v1/design/render/r-mock001/revise HTTP/1.1\r\n\r\n", 200, "version", "2"},
      {"POST /other/revise HTTP/1.1\r\n\r\n", 404, "message", R"("no route")"},
      {"POST /api/v1/assets/upload HTTP/1.1\r\n\r\n", 200, "asset_id", R"("a-mock001")"},
      {"POST /api/v1/project/p1/build HTTP/1.1\r\n\r\n", 403, "error", R"("confirm_required")"},
      {"POST /x/build HTTP/1.1\r\n\r\n", 403, "message", R"("方案未确认，不得构建")"},
      {"POST /api/v1/project/p1/confirm HTTP/1.1\r\n\r\n", 200, "state", R"("confirmed")"},
      {"POST /api/v1/project/p1/pause HTTP/1.1\r\n\r\n", 200, "state", R"("design")"},
      {"post /api/v1/design/render HTTP/1.1\r\n\r\n", 404, "message", R"("no route")"},
      {"", 404, "code", "404"},
      {"\xff\xfe", 404, "message", R"("no route")"},
  };
  for (const auto& c : cases) {
    const RouteReply r = cloud_mock_response(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // Every body, including the 404s, must parse as JSON.
    const auto v = json::parse(r.body).value();
    ASSERT_TRUE(v.contains(c.key)) << c.request << " -> " << r.body;
    // Values are compared as dumped JSON, so revise's version must be the number 2, not a string.
    EXPECT_EQ(json::dump(v[c.key]), c.value) << c.request;
  }
  // The whole render and upload bodies are pinned, keys in sorted order, since a client may depend
  // on any field.
  EXPECT_EQ(cloud_mock_response("POST /api/v1/design/render HTTP/1.1\r\n\r\n").body,
            R"({"design_tokens":{"corner_radius":12,"primary_color":"#3B82F6"},"pages":[{"design_tokens":)"
            R"({"primary_color":"#3B82F6"},"height":1024,"image_url":"https://assets.mock-cloud.test/r-mock001/home.jpg",)"
            R"("page_id":"home","page_name":"首页","width":1024}],"render_id":"r-mock001","revision_history":[]})");
  EXPECT_EQ(cloud_mock_response("POST /api/v1/assets/upload HTTP/1.1\r\n\r\n").body,
            R"({"asset_id":"a-mock001","mime":"image/png","purpose":"reference","sha256":"ab","size":4,)"
            R"("url":"https://assets.mock-cloud.test/a.png"})");
}

// The header name is matched without regard to case and spaces or a leading plus are allowed. An
// unparsable value is ignored in favour of a later valid header, and a value that overflows, or no
// header at all, gives 0.
TEST(CloudMockRoutes, DeclaredLength) {
  struct Case {
    std::string_view head;
    std::size_t length;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 16", 16},
      {"POST / HTTP/1.1\r\ncontent-length:16", 16},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:   +16", 16},
      {"POST / HTTP/1.1\r\nContent-Length: abc", 0},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 7", 7},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", 0},
      {"POST / HTTP/1.1\r\nHost: x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(declared_length(c.head), c.length) << c.head;
}

// Connects to the port in the base URL on loopback, sends the request, and reads until the server
// closes the connection.
std::string talk(const std::string& base, std::string_view request) {
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// start returns the base URL of a server on a real loopback socket; each connection gets one reply
// and is closed.
TEST(CloudMockServer, AnswersEachConnectionWithBytesCounted) {
  const std::string base = start().value();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:"));
  const std::string body_request = "POST /api/v1/design/render HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd";
  const std::string got = talk(base, body_request);
  const std::string body = cloud_mock_response(body_request).body;
  // Content-Length is the body's size in bytes, so a multi-byte character in the body makes it
  // larger than the character count.
  EXPECT_EQ(got, fmt::format("HTTP/1.1 200 Mock\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n{}",
                             body.size(), body));
  // "首页" is six bytes of the length.
  EXPECT_NE(body.find("首页"), std::string::npos);
  // A client that sends nothing gets the no-route answer.
  EXPECT_TRUE(talk(base, "").starts_with("HTTP/1.1 404 Mock\r\n"));
}

}  // namespace
}  // namespace kestro::cloud_mock
