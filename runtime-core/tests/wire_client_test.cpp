/*
 * Checks the wire client's parsing helpers and its HTTP transport against scripted loopback peers.
 * The endpoint, reply, refusal and base64 checks are tables of inputs, each with the exact value
 * or message it must give. Transport and client tests start a LoopbackServer with a list of
 * scripted replies, which the test's requests take in turn. They then read back the raw requests
 * the server recorded and compare heads and bodies byte for byte. Client tests put WireClient on
 * that transport and pin its JSON bodies, sequence numbers, fencing token and the statuses each
 * call accepts, with failures compared by kind and full message.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "kestro/wire_client.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
using test::http_reply;
using test::LoopbackServer;
using test::ScriptedReply;
using wire_client::Endpoint;

// Returns what follows the first blank line that ends a request head, or an empty string when
// there is none; "POST /x HTTP/1.1\r\n...\r\n\r\n{}" gives "{}".
std::string body_of(const std::string& request) {
  auto pos = request.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : request.substr(pos + 4);
}

// A plain-http endpoint on IPv4 loopback with the base path left at its default, so request paths
// are sent exactly as given.
Endpoint local(std::uint16_t port) { return Endpoint{"127.0.0.1", port, false}; }

// Each entry names an input and either the endpoint it must parse to or the exact refusal. The
// user-info refusals echo the endpoint with everything up to the last "@" of the authority
// removed, so no part of a password reaches the message.
TEST(Endpoint, Parsing) {
  struct Case {
    const char* text;
    // A non-empty text marks a case that must fail with exactly this message; `want` is compared
    // only otherwise.
    const char* error;  // "" parses
    Endpoint want;
  } cases[] = {
      {"http://127.0.0.1:8080", "", {"127.0.0.1", 8080, false}},
      {"https://127.0.0.1:8443", "", {"127.0.0.1", 8443, true}},
      {"https://router.example.com:443", "", {"router.example.com", 443, true}},
      {"http://localhost:+80", "", {"localhost", 80, false}},
      {"http://127.9.0.1:1", "", {"127.9.0.1", 1, false}},
      {"http://::1:8080", "", {"::1", 8080, false}},
      {"http://[::1]:8080", "", {"[::1]", 8080, false}},
      {"http://127.0.0.1", "endpoint missing port", {}},
      // A base path goes before every request path; trailing "/" are dropped.
      {"http://127.0.0.1:8080/", "", {"127.0.0.1", 8080, false, ""}},
      {"https://router.example.com:443/r/0f3a//", "", {"router.example.com", 443, true, "/r/0f3a"}},
      {"http://127.0.0.1/r", "endpoint missing port", {}},
      {"http://127.0.0.1:8080x/r", "bad port 8080x", {}},
      {"http://127.0.0.1:1/a b", R"(a base path may hold only printable ASCII other than space, "?", "#" and "\": "/a b")", {}},
      {"http://127.0.0.1:1/a?x=1", R"(a base path may hold only printable ASCII other than space, "?", "#" and "\": "/a?x=1")", {}},
      {"http://127.0.0.1:1/a\r\nX: y", R"(a base path may hold only printable ASCII other than space, "?", "#" and "\": "/a\r\nX: y")", {}},
      {"http://127.0.0.1:70000", "bad port 70000", {}},
      {"http://127.0.0.1:", "bad port ", {}},
      {"http://127.0.0.1:+", "bad port +", {}},
      {"http://127.0.0.1:-1", "bad port -1", {}},
      {"ftp://127.0.0.1:21", "endpoint must be http://host:port, got ftp://127.0.0.1:21", {}},
      {"HTTP://127.0.0.1:80", "endpoint must be http://host:port, got HTTP://127.0.0.1:80", {}},
      {"http:/", "endpoint must be http://host:port, got http:/", {}},
      // Plain http stays on this machine; user info names no host to trust.
      {"http://router.example.com:80", "plain http is allowed only for a loopback host, got http://router.example.com:80", {}},
      {"http://10.0.0.1:80", "plain http is allowed only for a loopback host, got http://10.0.0.1:80", {}},
      {"http://:8080", "plain http is allowed only for a loopback host, got http://:8080", {}},
      // ... and the refusal never repeats it, whatever a password holds.
      {"https://user@router.example.com:443", "endpoint must not carry user info, got https://router.example.com:443", {}},
      {"http://127.0.0.1:80@evil.example:80", "endpoint must not carry user info, got http://evil.example:80", {}},
      {"https://u:pa/ss:w@rd@router.example.com:443", "endpoint must not carry user info, got https://router.example.com:443", {}},
  };
  // Cases are independent, so one table covers schemes, ports, IPv6 hosts with and without
  // brackets, base paths and the loopback rule.
  for (const auto& c : cases) {
    auto ep = wire_client::parse_endpoint(c.text);
    if (*c.error) {
      ASSERT_FALSE(ep) << c.text;
      // Every refusal has kind Other, whichever part of the text was wrong.
      EXPECT_EQ(ep.error().kind(), ErrorKind::Other);
      EXPECT_EQ(ep.error().message(), c.error) << c.text;
    } else {
      // On an unexpected failure the refusal's display text is printed next to the input.
      ASSERT_TRUE(ep) << c.text << ": " << ep.error().display();
      EXPECT_EQ(*ep, c.want) << c.text;
    }
  }
}

// parse_response never fails. Text without a status line gives status 0, and a head with no blank
// line gives an empty body. The body is everything after the head, with chunk framing and bytes
// past Content-Length kept as received. A leading "+" and a tab separator are accepted, while
// 70000 does not fit a 16-bit status and also gives 0.
TEST(Reply, ParsingAndRefusalText) {
  struct Case {
    std::string raw;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nX-A: b", 200, ""},
      {"garbage", 0, ""},
      {"", 0, ""},
      {"\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1 +404 Not Found\r\n\r\n", 404, ""},
      {"HTTP/1.1 70000 Odd\r\n\r\nx", 0, "x"},
      {"HTTP/1.1\t201  Created\r\n\r\n", 201, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200, "abcdef"},
  };
  for (const auto& c : cases) {
    auto r = wire_client::parse_response(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
  }

  // response_error builds "HTTP <status>: <text>". The text is error.message only when the body is
  // a JSON object whose "error" is an object holding a string "message"; any other body, even an
  // empty one or a string "error", gives "unknown error".
  struct Refusal {
    std::uint16_t status;
    const char* body;
    const char* text;
  } refusals[] = {
      {409, R"({"error":{"code":"INVALID_STATE","message":"illegal state for cancel"}})", "HTTP 409: illegal state for cancel"},
      {500, "<html>oops</html>", "HTTP 500: unknown error"},
      {400, R"({"error":"confirm_required"})", "HTTP 400: unknown error"},
      {400, R"({"error":{"message":5}})", "HTTP 400: unknown error"},
      {404, "", "HTTP 404: unknown error"},
  };
  for (const auto& c : refusals) {
    // Only status and body are passed; a refusal never needs the head.
    const Error e = wire_client::response_error({c.status, c.body});
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(e.message(), c.text);
  }
}

// Each 3 input bytes become 4 characters, so "a" (1 byte) ends in "==", "ab" in "=", and "abc" in
// none; the four-byte case shows NUL and high bytes are taken as raw bytes.
TEST(Base64, Padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("\0\xff\xfe\x01", 4), "AP/+AQ=="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(wire_client::base64_encode(in), out);
}

// Pins whole request heads. A GET carries only the request line, Host and Connection: close, and a
// POST adds the JSON content type and the body's byte count. An endpoint's base path goes before
// the request path.
TEST(Transport, RequestHeadsAreExact) {
  LoopbackServer server({{http_reply("HTTP/1.1 200 OK", "{}")},
                         {http_reply("HTTP/1.1 200 OK", "{}")},
                         {http_reply("HTTP/1.1 200 OK", "{}")}});
  const auto ep = local(server.port());
  // Each call opens its own connection and takes the next scripted reply.
  ASSERT_TRUE(wire_client::http_request(ep, "GET", "/health", std::nullopt, 5s));
  const std::string body = R"({"k":"123456789"})";
  // The expected head below spells Content-Length 17, so the body's size is checked first to keep
  // the two in step.
  ASSERT_EQ(body.size(), 17u);
  ASSERT_TRUE(wire_client::http_request(ep, "POST", "/task_created", body, 5s));
  // The trailing "/" of "/r/k1/" is dropped when parsing, so joining it with "/task/poll/e1"
  // leaves one slash between them.
  auto behind = wire_client::parse_endpoint(fmt::format("http://127.0.0.1:{}/r/k1/", server.port()));
  ASSERT_TRUE(behind) << behind.error().display();
  ASSERT_TRUE(wire_client::http_request(*behind, "GET", "/task/poll/e1", std::nullopt, 5s));
  const auto got = server.requests();
  // The Host header repeats the endpoint's host and port as given.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", server.port());
  EXPECT_EQ(got[0], "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(got[1], "POST /task_created HTTP/1.1\r\n" + host +
                        "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n" + body);
  EXPECT_EQ(got[2], "GET /r/k1/task/poll/e1 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
}

// The client reads until the peer closes and takes whatever arrived. It accepts a 204 with no
// body, a head cut off before its blank line (status kept, body empty), and a chunked reply whose
// body comes back undecoded.
TEST(Transport, RepliesAreTakenAsTheyCome) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  LoopbackServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nServer: x"}, {chunked}});
  const auto ep = local(server.port());
  // value() throws if the request failed, ending the test at that call.
  auto r = wire_client::http_request(ep, "GET", "/a", std::nullopt, 5s).value();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = wire_client::http_request(ep, "GET", "/b", std::nullopt, 5s).value();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = wire_client::http_request(ep, "GET", "/c", std::nullopt, 5s).value();
  EXPECT_EQ(r.body, "2\r\n{}\r\n0\r\n\r\n");
}

// Interim heads before the router's answer are read past; a reply with no
// final head after them, or one that switches protocols, is no answer (Io,
// as a close without a byte is), never a status the router gave.
TEST(Transport, InterimRepliesAreReadPast) {
  struct Case {
    std::string raw;
    std::uint16_t status;  // 0: an Io error ending in `text`
    std::string text;      // the body, or the error's end
  };
  // The cases are a 100 before a 200, a 103 then a 102 before a 409, a lone 101, and a 100
  // followed by a close. The first two give the final status and body; the last two give Io errors
  // quoting the status line.
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n" + http_reply("HTTP/1.1 200 OK", "{}"), 200, "{}"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
           http_reply("HTTP/1.1 409 Conflict", "no"),
       409, "no"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 0,
       R"(the reply switched protocols ("HTTP/1.1 101 Switching Protocols"), which no request of this program asks for)"},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0,
       R"(the connection closed after an interim reply ("HTTP/1.1 100 Continue"), before the final one)"},
  };
  // One reply per case, queued in table order so the loop below meets them in the same order.
  std::vector<ScriptedReply> replies;
  for (const auto& c : cases) replies.push_back({c.raw});
  LoopbackServer server(std::move(replies));
  for (const auto& c : cases) {
    // A new endpoint value per case; all of them point at the one server.
    auto r = wire_client::http_request(local(server.port()), "POST", "/result/t-1", "{}", 5s);
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.text);
      continue;
    }
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().message(), fmt::format("read 127.0.0.1:{}: {}", server.port(), c.text));
  }
}

// The scripted reply is complete, but the peer keeps the connection open. Because the client reads
// until close, the request fails at the 200 ms time-out instead of returning the 200.
TEST(Transport, PeerThatKeepsTheConnectionFailsAtReadTimeout) {
  LoopbackServer server({{http_reply("HTTP/1.1 200 OK", "{}"), /*keep_open=*/true}});
  auto r = wire_client::http_request(local(server.port()), "GET", "/health", std::nullopt, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The time-out is named as it was given, in milliseconds.
  EXPECT_EQ(r.error().message(), fmt::format("read 127.0.0.1:{}: timed out after 200ms", server.port()));
}

// A peer that trickles its reply a byte at a time, each byte well within
// the read time-out, still ends the request at the time-out.
TEST(Transport, TricklingPeerEndsAtTheReadTimeout) {
  // A hand-made listener rather than LoopbackServer, so the peer can pace its reply byte by byte.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back
  // into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reads the request once, then sends one byte every 50 ms; the head plus a 200-byte body takes
  // well over 10 s at that pace. A failed send, once the client has closed, ends the loop, and
  // MSG_NOSIGNAL keeps that failure from raising SIGPIPE.
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string reply = http_reply("HTTP/1.1 200 OK", std::string(200, 'x'));
    for (char c : reply) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  // 300 ms is the budget for the whole read, while each single byte arrives 50 ms apart, well
  // inside it.
  auto r = wire_client::http_request(local(ntohs(addr.sin_port)), "GET", "/health", std::nullopt, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the asserts; the peer stops only after a send fails on the closed connection.
  peer.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("read 127.0.0.1:{}: timed out after 300ms", ntohs(addr.sin_port)));
  // If each byte restarted the time-out, the request would last the whole trickle of over 10 s;
  // finishing under 3 s shows the 300 ms counts from the start of the read.
  EXPECT_LT(took, 3s);
}

// The cap, not the time-out, ends the request: the time-out is far past what
// 64 MiB over loopback takes on two cores shared with busy loops (over 10 s).
TEST(Transport, RepliesPastTheCapFail) {
  // One byte over the reply cap, in the body of an otherwise valid reply.
  LoopbackServer server({{http_reply("HTTP/1.1 200 OK", std::string(wire_client::kMaxReplyBytes + 1, 'x'))}});
  // A 120 s time-out leaves the cap as the only thing that can end this request.
  auto r = wire_client::http_request(local(server.port()), "GET", "/health", std::nullopt, 120s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("read 127.0.0.1:{}: reply larger than {} bytes", server.port(),
                                             wire_client::kMaxReplyBytes));
}

// closed_port gives a port with no listener, so connect is refused and the message carries the
// system's text for that.
TEST(Transport, ConnectFailuresAndRefusedHosts) {
  const auto port = test::closed_port();
  auto r = wire_client::http_request(local(port), "GET", "/health", std::nullopt, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().message(), fmt::format("connect 127.0.0.1:{}: Connection refused", port));

  // Built by hand, bypassing parse_endpoint: still refused before any lookup.
  r = wire_client::http_request(Endpoint{"router.example.com", 80, false}, "GET", "/health", std::nullopt, 1s);
  // http_request applies the loopback rule itself, so a hand-built Endpoint meets it too; this
  // message names only the host.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plain http is allowed only for a loopback host, got router.example.com");
}

// Polls a scripted sequence to show when the fencing token changes. A readable task with a signed
// 64-bit token sets it, and one with a missing or unusable token sets 0. A reply that cannot be
// read as a task leaves the token as it was.
TEST(Client, PollKeepsTheFencingToken) {
  // Builds a 200 reply whose body is a task with id "t" plus the given extra JSON members.
  auto ok_task = [](std::string_view extra) {
    return ScriptedReply{http_reply("HTTP/1.1 200 OK", fmt::format(R"({{"task_id":"t"{}}})", extra))};
  };
  // In order: token 7, the result's answer, a task with a fractional timeout, and an empty body.
  // Then -3 alternates with a fraction, a string, 2^63 (one past the largest int64) and no token.
  // Last come a 204 and a 404.
  LoopbackServer server({
      ok_task(R"(,"fencing_token":7)"),
      {http_reply("HTTP/1.1 200 OK", R"({"ok":true})")},  // the result
      ok_task(R"(,"fencing_token":9,"timeout":1.5)"),   // unreadable task: token stays 7
      {http_reply("HTTP/1.1 200 OK", "")},                // empty body: token stays 7
      ok_task(R"(,"fencing_token":-3)"),
      ok_task(R"(,"fencing_token":1.5)"),
      ok_task(R"(,"fencing_token":-3)"),
      ok_task(R"(,"fencing_token":"7")"),
      ok_task(R"(,"fencing_token":-3)"),
      ok_task(R"(,"fencing_token":9223372036854775808)"),
      ok_task(R"(,"fencing_token":-3)"),
      ok_task(""),
      {"HTTP/1.1 204 No Content\r\n\r\n"},
      {http_reply("HTTP/1.1 404 Not Found", "")},
  });
  // Endpoint, executor id "e1" and project "p1"; value() throws if make refuses them.
  auto client = WireClient::make(fmt::format("http://127.0.0.1:{}", server.port()), "e1", "p1").value();
  auto task = client.poll_task().value();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->task_id, "t");
  EXPECT_EQ(client.fencing_token(), 7);
  ASSERT_TRUE(client.send_result("t", WireResult::success("done")));

  // The fractional-timeout task and the empty body both fail as Serialize errors.
  for (int bad = 0; bad < 2; ++bad) {
    auto r = client.poll_task();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
    EXPECT_EQ(client.fencing_token(), 7);
  }
  // Each -3 is taken, and each unusable token after it resets the value to 0 rather than keeping
  // -3.
  for (std::int64_t want : {-3, 0, -3, 0, -3, 0, -3, 0}) {
    ASSERT_TRUE(client.poll_task().value());
    EXPECT_EQ(client.fencing_token(), want);
  }
  // A 204 means no task waits, so the poll succeeds holding an empty optional.
  EXPECT_FALSE(client.poll_task().value());
  // A 404 to a poll is a failure carrying the refusal text.
  auto missing = client.poll_task();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HTTP 404: unknown error");

  const auto got = server.requests();
  // The poll path names this client's executor id.
  EXPECT_TRUE(got[0].starts_with("GET /task/poll/e1 HTTP/1.1\r\n"));
  // The result carries the token held when it was sent, 7 from the first poll.
  EXPECT_EQ(body_of(got[1]), R"({"task_id":"t","result":{"ok":true,"output":"done"},"fencing_token":7})");
}

// Eleven calls meet eleven scripted replies in order, pinning each body and which statuses each
// call takes as success. A 404 is fine for task_created but refuses a heartbeat or a log, and a
// result needs more than a 204.
TEST(Client, BodiesSequencesAndAcceptedStatuses) {
  const std::string ok = http_reply("HTTP/1.1 200 OK", R"({"ok":true})");
  const std::string not_found = http_reply("HTTP/1.1 404 Not Found", "");
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  // In call order: register, task_created t1, status_changed, heartbeat t1 twice, heartbeat t2,
  // log, checkpoint, log, result, and task_created t2.
  LoopbackServer server({{ok}, {not_found}, {ok}, {ok}, {not_found}, {ok}, {ok}, {ok}, {not_found}, {no_content}, {ok}});
  auto client = WireClient::make(fmt::format("http://127.0.0.1:{}", server.port()), "e1", "p1").value();

  EXPECT_TRUE(client.register_executor());
  EXPECT_TRUE(client.send_task_created("t1", false, "busy"));  // 404 is fine here
  EXPECT_TRUE(client.send_status_changed("t1", "CREATED", "RUNNING"));
  EXPECT_EQ(client.send_heartbeat("t1").value().seq, 1u);
  // The heartbeat number is spent before the reply comes, so a refused heartbeat still counts.
  auto hb = client.send_heartbeat("t1");  // 404: refused, the number still used
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "HTTP 404: unknown error");
  // After numbers 1 and 2 went out for t1, the counter stands at 2.
  EXPECT_EQ(client.heartbeat_seq("t1"), 2u);
  // Heartbeat numbers are kept per task, so t2 starts at 1.
  EXPECT_EQ(client.send_heartbeat("t2").value().seq, 1u);
  EXPECT_EQ(client.send_log("t1", "info", "claimed").value(), 1u);
  EXPECT_TRUE(client.send_checkpoint_saved("t1", wire::Checkpoint{"t1", 1, {"a"}, {}, "", "now"}));
  EXPECT_FALSE(client.send_log("t1", "error", "x"));  // 404
  // Log numbers are one counter across all tasks of the client; the refused second log still took
  // number 2.
  EXPECT_EQ(client.log_seq(), 2u);
  auto result = client.send_result("t1", WireResult::fail("EXECUTION_FAILED", "boom"));  // 204 is not enough
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "HTTP 204: unknown error");
  EXPECT_TRUE(client.send_task_created("t2", true, std::nullopt));
  // A task that never had a heartbeat reports 0.
  EXPECT_EQ(client.heartbeat_seq("never"), 0u);

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 11u);
  // Registration sends the executor and project ids given to make, plus fixed platform and version
  // fields.
  EXPECT_EQ(body_of(got[0]), R"({"executor_id":"e1","platform":"linux","project_id":"p1","version":"0.1.0"})");
  // The reject reason is written only when one is given; the accepted t2 body at the end has none.
  EXPECT_EQ(body_of(got[1]), R"({"task_id":"t1","accepted":false,"reject_reason":"busy"})");
  // The time is UTC to the second with a trailing Z; the event id carries the task id.
  const std::regex status(
      R"(\{"task_id":"t1","from_status":"CREATED","to_status":"RUNNING","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","event_id":"evt-t1-1"\})");
  EXPECT_TRUE(std::regex_match(body_of(got[2]), status)) << got[2];
  EXPECT_TRUE(got[3].starts_with("POST /heartbeat/t1 HTTP/1.1\r\n"));
  EXPECT_TRUE(body_of(got[3]).starts_with(R"({"task_id":"t1","seq":1,"at":")"));
  EXPECT_TRUE(body_of(got[4]).starts_with(R"({"task_id":"t1","seq":2,"at":")"));
  EXPECT_TRUE(got[6].starts_with("POST /log/t1 HTTP/1.1\r\n"));
  EXPECT_EQ(body_of(got[6]), R"({"task_id":"t1","seq":1,"level":"info","text":"claimed"})");
  EXPECT_EQ(body_of(got[7]),
            R"({"task_id":"t1","checkpoint":{"task_id":"t1","step_index":1,"completed_steps":["a"],"output_files":{},)"
            R"("state_blob":"","saved_at":"now"}})");
  // No poll happened on this client, so the result carries fencing token 0.
  EXPECT_EQ(body_of(got[9]),
            R"({"task_id":"t1","result":{"ok":false,"error":{"code":"EXECUTION_FAILED","message":"boom"}},"fencing_token":0})");
  EXPECT_EQ(body_of(got[10]), R"({"task_id":"t2","accepted":true})");
}

// Ids that could change the request path are refused before any connection is tried. The cases are
// a space in the executor id, and "/..", "?", "#" and "%" in task ids.
TEST(Client, IdsThatWouldBendThePathAreRefusedBeforeSending) {
  // Nothing listens there: any attempt to send would fail with a connect error instead.
  auto client = WireClient::make(fmt::format("http://127.0.0.1:{}", test::closed_port()), "exec 1", "p").value();
  // Only the start of each message is checked; the refused id follows it.
  const std::string why = "id must not hold control characters";
  EXPECT_TRUE(client.poll_task().error().message().starts_with(why));
  EXPECT_TRUE(client.send_log("a/../b", "info", "x").error().message().starts_with(why));
  EXPECT_TRUE(client.send_heartbeat("t?x=1").error().message().starts_with(why));
  EXPECT_TRUE(client.send_result("t#", WireResult::success("")).error().message().starts_with(why));
  EXPECT_TRUE(client.query_status("t%2f").error().message().starts_with(why));
  // Refused calls spend no log or heartbeat number.
  EXPECT_EQ(client.log_seq(), 0u);
  EXPECT_EQ(client.heartbeat_seq("t?x=1"), 0u);
  // An ordinary id passes the check and reaches connect, which the closed port refuses with an Io
  // error.
  EXPECT_EQ(client.send_log("t1", "info", "x").error().kind(), ErrorKind::Io);  // a plain id does try to connect
}

// base_url returns the endpoint as parsed: scheme, host and port, plus the base path without its
// trailing "/".
TEST(Client, BaseUrlAndUploadReplies) {
  EXPECT_EQ(WireClient::make("http://127.0.0.1:8080", "e", "p").value().base_url(), "http://127.0.0.1:8080");
  EXPECT_EQ(WireClient::make("https://router.example.com:8443", "e", "p").value().base_url(),
            "https://router.example.com:8443");
  EXPECT_EQ(WireClient::make("https://router.example.com:8443/r/k1/", "e", "p").value().base_url(),
            "https://router.example.com:8443/r/k1");

  // An empty object reads with defaults, and unknown members are ignored. A rejected entry without
  // a reason, a repeated key, or a negative count is a Serialize error with the exact message
  // given.
  struct Case {
    const char* body;
    const char* error;  // "" reads
  } cases[] = {
      {"{}", ""},
      {R"({"accepted":2,"rejected":[{"path":"/x","reason":"r","extra":1}],"more":true})", ""},
      {R"({"accepted":1,"rejected":[{"path":"a"}]})", "missing field `reason`"},
      {R"({"accepted":1,"accepted":2})", "duplicate field `accepted`"},
      {R"({"accepted":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = wire_client::read_upload_response(c.body);
    if (*c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().display();
    }
  }
  // An empty object compares equal to a default UploadResponse.
  EXPECT_EQ(wire_client::read_upload_response("{}").value(), wire_client::UploadResponse{});
  // An empty body is not JSON, so reading it fails the same way.
  EXPECT_EQ(wire_client::read_upload_response("").error().kind(), ErrorKind::Serialize);
}

}  // namespace
}  // namespace kestro
