/*
 * Tests that drive the mock router over loopback, either through WireClient or through raw sockets
 * that send what a well-behaved client never would, and then read the mock's recorded state
 * through with_state. Each test starts its own mock on port 0 and finds the port it got from
 * base_url or from the router's port field. Several tests change MockState partway through
 * (tasks_held, poll_delay, result_faults, register_conflict), so the replies to later calls depend
 * on the order of the calls before them. The last test starts LoopbackServer directly with small
 * handlers and tight limits.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <stdexcept>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "kestro/wire_client.hpp"
#include "kestro/wire_mock.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
using wire_mock::LogEntry;
using wire_mock::MockState;

std::uint16_t port_of(const MockRouter& m) {
  return static_cast<std::uint16_t>(std::stoi(m.base_url.substr(m.base_url.rfind(':') + 1)));
}

// Port 0 lets the kernel choose a free port. EXPECT rather than ASSERT is used because ASSERT
// cannot be used in a function that returns a value; a failure is reported with the error's
// display text.
MockRouter start_mock() {
  auto m = wire_mock::start(0);
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

// Builds a task that the router accepts, with every field except id and project fixed, so tests
// can compare a polled task with the posted one as a whole.
WireTask task_for(std::string id, std::string project) {
  WireTask t;
  t.task_id = std::move(id);
  t.customer_id = "c1";
  t.project_id = std::move(project);
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.tool_name = "list_dir";
  t.arguments = json::parse(R"({"path":"."})").value();
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {"test"}};
  t.timeout = 30;
  return t;
}

// A raw connection, for what a well-behaved client never sends.
class Raw {
 public:
  // Connects to the loopback port and sets a 5 s receive timeout, so a reply that never comes ends
  // the read instead of hanging the test.
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and
  // killing the test process. The send must take the whole string in one call.
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Sends `s` again and again until the peer stops taking it; how much went.
  std::size_t flood(std::string_view s, std::size_t at_most) {
    // The count includes partial sends. It stops at the first send that returns zero or an error,
    // for example once the peer has closed, or when at_most is reached.
    std::size_t sent = 0;
    while (sent < at_most) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the mock closes; "<timeout>" when nothing ends within `wait`.
  std::string read_all(std::chrono::milliseconds wait = 5s) {
    // Splits the wait into seconds and microseconds: 300 ms gives {0, 300000} and 5 s gives {5,
    // 0}.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer closed in order, and everything read so far is returned. An error,
      // including the receive timeout, discards any partial data and reports "<timeout>".
      if (n == 0) return out;
      if (n < 0) return "<timeout>";
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Out of descriptors, accept fails for the queued connection again and
// again: the loop must wait between tries, not burn a core. Run in a child
// process, whose descriptor limit can be spent freely.
TEST(MockRouter, AcceptFailuresDoNotSpin) {
  // Forks so that the lowered descriptor limit and the used-up descriptors stay in the child; the
  // parent checks only the exit status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = wire_mock::start(0);
    if (!m) ::_exit(2);
    const std::uint16_t port = port_of(*m);
    // With a 64-descriptor limit, the dup loop below runs out quickly.
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // The client socket is made before the descriptors run out, because connect itself needs no
    // new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // dup(0) takes every free descriptor slot until it fails. After that, the mock's accept finds
    // none for the queued connection.
    while (::dup(0) >= 0) {
    }
    // The connection waits in the listen backlog, so the accept loop keeps finding it and keeps
    // failing.
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // Measures this process's CPU time over a half-second sleep. Under 100'000 µs, which is 20% of
    // the interval, counts as not spinning.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    ::getrusage(RUSAGE_SELF, &after);
    const auto cpu_us = [](const rusage& r) {
      // Adds user and system time in microseconds.
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    ::_exit(cpu_us(after) - cpu_us(before) < 100'000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 1 is the spin case; 2 and 3 come from the setup steps above.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the accept loop spun; 2, 3: setup failed";
}

// A full executor lifecycle through WireClient: register, post, claim, report, result, checkpoint
// and upload. Afterwards each recorded list holds exactly the one entry that was sent.
TEST(MockRouter, ExecutorConversation) {
  const auto mock = start_mock();
  EXPECT_TRUE(mock.base_url.starts_with("http://127.0.0.1:"));
  EXPECT_NE(port_of(mock), 0);
  auto client = WireClient::make(mock.base_url, "e1", "p1").value();

  ASSERT_TRUE(client.register_executor());
  // Nothing has been posted yet, so the poll yields no task.
  EXPECT_FALSE(client.poll_task().value());  // 204, nothing waits
  const WireTask posted = task_for("t1", "p1");
  // The task is posted the way a router caller would post it, and the reply body is compared byte
  // for byte.
  auto reply = client.raw_post_json("/task", wire::to_value(posted)).value();
  EXPECT_EQ(reply.first, 200);
  EXPECT_EQ(reply.second, R"({"ok":true,"status":"CREATED","task_id":"t1"})");

  auto polled = client.poll_task().value();
  ASSERT_TRUE(polled);
  EXPECT_EQ(*polled, posted);
  EXPECT_EQ(client.fencing_token(), 0);
  EXPECT_TRUE(client.send_task_created("t1", true, std::nullopt));
  EXPECT_TRUE(client.send_status_changed("t1", "CREATED", "RUNNING"));
  // The first heartbeat of a task is numbered 1, and so is the first log line below.
  EXPECT_EQ(client.send_heartbeat("t1").value().seq, 1u);
  EXPECT_EQ(client.send_log("t1", "info", "claimed").value(), 1u);
  EXPECT_EQ(client.query_status("t1").value(), "RUNNING");
  const auto result = WireResult::checked_ok("done", {{"a.swift", 2, "undeclared_type", "no Foo"}});
  EXPECT_TRUE(client.send_result("t1", result));
  EXPECT_TRUE(client.send_checkpoint_saved("t1", wire::Checkpoint{"t1", 1, {}, {}, "", "now"}));
  // Only after the result and the checkpoint does the status read COMPLETED.
  EXPECT_EQ(client.query_status("t1").value(), "COMPLETED");
  EXPECT_EQ(client.query_status("t9").value(), std::nullopt);  // 404
  EXPECT_TRUE(client.health().value());

  // Exactly 1 MiB, the largest file size the upload limit test shows being accepted.
  const std::string mib(1048576, 'x');
  auto up = WireClient::upload_files(client.base_url(), "t1", {UploadFile::make("a.txt", "hi"), UploadFile::make("big.bin", mib)});
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->accepted, 2u);
  EXPECT_TRUE(up->rejected.empty());
  auto other = WireClient::make(mock.base_url, "e2", "p2").value();
  // An empty upload for another task is still sent and recorded as a second upload.
  ASSERT_TRUE(WireClient::upload_files(other.base_url(), "t2", {}));

  mock.with_state([&](const MockState& s) {
    EXPECT_EQ((s.bindings.at({"e1", "p1"})), true);
    EXPECT_EQ(s.register_count.at("e1"), 1u);
    const auto& t = s.tasks.at("t1");
    EXPECT_EQ(t.status, "COMPLETED");
    EXPECT_EQ(t.executor_id, "e1");
    EXPECT_EQ(t.result, result);
    EXPECT_EQ(s.order, std::vector<std::string>{"t1"});
    EXPECT_EQ(s.task_created, (std::vector<wire_mock::TaskCreatedEntry>{{"t1", true, std::nullopt}}));
    EXPECT_EQ(s.status_changed, (std::vector<wire_mock::StatusChangedEntry>{{"t1", "CREATED", "RUNNING"}}));
    EXPECT_EQ(s.heartbeats, (std::vector<wire_mock::HeartbeatEntry>{{"t1", 1}}));
    EXPECT_EQ(s.logs, (std::vector<LogEntry>{{"t1", 1, "info", "claimed"}}));
    ASSERT_EQ(s.uploads.size(), 2u);
    // File contents are recorded in base64: "hi" becomes "aGk=".
    EXPECT_EQ(s.uploads[0].files[0], (std::pair<std::string, std::string>{"a.txt", "aGk="}));
    EXPECT_EQ(s.uploads[0].files[1].second, wire_client::base64_encode(mib));
    EXPECT_EQ(s.uploads[1].seq, s.uploads[0].seq + 1);  // one counter for the whole process
    EXPECT_TRUE(s.uploads[1].files.empty());
  });
}

// Loopback is open to every account of the machine. With a secret, only a
// caller that puts it first in the path is routed; anyone else gets 404
// before the body is read, and nothing is done or recorded.
TEST(MockRouter, WithASecretOnlyCallersThatKnowItAreAnswered) {
  const std::string secret = "0fabf4db4fc9e28984e52b5d08b5f9df";
  // With a secret, base_url carries it as the first path segment after the port.
  auto mock = wire_mock::start(0, secret);
  ASSERT_TRUE(mock) << mock.error().display();
  EXPECT_EQ(mock->base_url, fmt::format("http://127.0.0.1:{}/{}", mock->port, secret));
  auto client = WireClient::make(mock->base_url, "e1", "p1").value();
  ASSERT_TRUE(client.register_executor());

  const std::string task = json::dump(wire::to_value(task_for("t1", "p1")));
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each guess misses the real "/<secret>/task": no secret, a wrong segment, a doubled slash, the
  // secret alone, one character added, the first character dropped, the last character changed,
  // the secret in upper case, or no leading slash.
  const std::string guesses[] = {
      "/task", "/x/task", "//task", "/" + secret, "/" + secret + "x/task", "/" + secret.substr(1) + "/task",
      "/" + secret.substr(0, 31) + "1/task", "/" + upper + "/task", secret + "/task",
  };
  for (const auto& path : guesses) {
    for (const char* method : {"POST", "GET"}) {
      Raw raw(mock->port);
      raw.send(fmt::format("{} {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", method, path, task.size(), task));
      // Both methods get the same 404 for every guess, and none of them posts a task.
      EXPECT_TRUE(raw.read_all().starts_with("HTTP/1.1 404 Not Found\r\n")) << method << " " << path;
    }
  }
  // The usual routes without the secret prefix are refused as well.
  for (const char* path : {"/health", "/task/poll/e1", "/status/t1"}) {
    Raw raw(mock->port);
    raw.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", path));
    EXPECT_TRUE(raw.read_all().starts_with("HTTP/1.1 404 Not Found\r\n")) << path;
  }
  EXPECT_FALSE(client.poll_task().value()) << "no guess posted a task";
  mock->with_state([](const MockState& s) {
    EXPECT_TRUE(s.tasks.empty());
    // Only the client's own two calls reached routing, so none of the refused requests was
    // recorded.
    EXPECT_EQ(s.received, (std::vector<std::string>{"POST /executor/register", "GET /task/poll/e1"}));
  });

  // Once the secret is in the path, the same post is served normally.
  EXPECT_EQ(client.raw_post_json("/task", wire::to_value(task_for("t1", "p1"))).value().first, 200);
  EXPECT_TRUE(client.poll_task().value()) << "the secret's holder is served as without one";
  // A secret containing a character that is not allowed in a path segment is refused at start,
  // with the rule spelled out in the message.
  EXPECT_EQ(wire_mock::start(0, "a/b").error().message(),
            R"(router secret: id must not hold control characters, white space, "/", "?", "#", "%" or "\": "a/b")");
}

// Each case fails inside upload_files before any request is sent, which the empty uploads list at
// the end confirms.
TEST(MockRouter, UploadLimitsAreCheckedBeforeSending) {
  const auto mock = start_mock();
  const std::vector<UploadFile> many(21, UploadFile::make("a", "b"));
  struct Case {
    std::vector<UploadFile> files;
    const char* error;
  } cases[] = {
      {many, "too many files: 21 > 20"},
      {{UploadFile::make("ok.txt", "x"), UploadFile::make("big.bin", std::string(1048577, 'x'))},
       R"(file too large: "big.bin" 1048577 bytes > 1048576 bytes (1MiB))"},
      {{UploadFile::make("ok.txt", "x"), UploadFile::make("../x", "y")}, R"(path traversal forbidden (..): "../x")"},
      {{UploadFile::make("", "y")}, "path must be non-empty"},
  };
  for (const auto& c : cases) {
    auto r = WireClient::upload_files(mock.base_url, "t1", c.files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(mock.with_state([](const MockState& s) { return s.uploads.empty(); }));
}

// One table of requests sent in order. Most expected replies depend on the state left by the steps
// before them, so inserting or moving a step changes the replies of the later ones.
TEST(MockRouter, RoutesAndRefusals) {
  const auto mock = start_mock();
  const wire_client::Endpoint ep{"127.0.0.1", port_of(mock), false};
  const std::string task = json::dump(wire::to_value(task_for("t1", "p1")));
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    std::uint16_t status;
    std::string reply;  // "*" skips the body check
  };
  auto refusal = [](std::string_view code, std::string_view message) {
    return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message);
  };
  const std::string state = "INVALID_STATE", contract = "TOOL_CONTRACT_MISMATCH";
  // In order: a register with a numeric id is refused; the post fails because no executor is
  // online yet; e1 then registers for p1 twice and for p2. A result before the claim gets 409. e2
  // has no task, while e1 claims t1 once. A body of "{}" is accepted as a result but recorded as a
  // failure, so t1 reads FAILED. From FAILED a cancel gets 409 and update_status to VERIFYING
  // succeeds; after that, GET /cancel succeeds. Odd log, heartbeat, upload and task_created bodies
  // are still recorded.
  const Step steps[] = {
      {"POST", "/executor/register", R"({"executor_id":5,"project_id":"p1"})", 400,
       refusal(contract, "executor_id/project_id required")},
      {"POST", "/task", task, 409,
       refusal(state, "no online local executor for project; local route refused (no legacy fallback)")},
      {"POST", "/task", "not json", 400, refusal(contract, "invalid type: null, expected struct WireTask")},
      {"POST", "/task", R"({"task_id":"t1"})", 400, refusal(contract, "customer_id must be non-empty")},
      {"POST", "/task", R"({"timeout":"x"})", 400, refusal(contract, R"(invalid type: string \"x\", expected i64)")},
      {"POST", "/executor/register", R"({"executor_id":"e1","project_id":"p1"})", 200,
       R"({"executor_id":"e1","ok":true,"project_id":"p1"})"},
      {"POST", "/executor/register", R"({"executor_id":"e1","project_id":"p1"})", 200, "*"},
      {"POST", "/executor/register", R"({"executor_id":"e1","project_id":"p2"})", 200, "*"},
      {"POST", "/task", task, 200, R"({"ok":true,"status":"CREATED","task_id":"t1"})"},
      {"POST", "/result/t1", R"({"result":{"ok":true}})", 409, refusal(state, "illegal state for result")},
      {"GET", "/task/poll/e2", "", 204, ""},
      {"GET", "/task/poll/e1", "", 200, "*"},
      {"GET", "/task/poll/e1", "", 204, ""},
      {"POST", "/result/t1", "{}", 200, R"({"ok":true,"task_id":"t1"})"},
      {"POST", "/result/t1", R"({"result":{"ok":true}})", 409, refusal(state, "illegal state for result")},
      {"POST", "/cancel/nope", "", 409, refusal(state, "illegal state for cancel")},
      {"POST", "/cancel/t1", "", 409, refusal(state, "illegal state for cancel")},
      {"GET", "/status/nope", "", 404, refusal("TOOL_NOT_FOUND", "task not found")},
      {"GET", "/status/t1", "", 200, R"({"error":null,"status":"FAILED","task_id":"t1"})"},
      {"POST", "/update_status", R"({"task_id":"t1","from_status":"RUNNING","expected_status":"X"})", 409,
       refusal(state, "illegal state for update_status")},
      {"POST", "/update_status", R"({"task_id":"t1","from_status":"FAILED","expected_status":"VERIFYING"})", 200,
       R"({"ok":true,"status":"VERIFYING","task_id":"t1"})"},
      {"GET", "/cancel/t1", "", 200, R"({"ok":true,"task_id":"t1"})"},
      {"GET", "/task", "", 404, refusal("TOOL_NOT_FOUND", "not found")},
      {"POST", "/health", "", 404, refusal("TOOL_NOT_FOUND", "not found")},
      {"POST", "/log/t9", R"({"seq":-1,"text":"x"})", 200, R"({"ok":true})"},
      {"PUT", "/log/t9", R"({"seq":1.5,"level":"error"})", 200, R"({"ok":true})"},
      {"POST", "/heartbeat/t9", R"({"seq":3})", 200, R"({"ok":true,"seq":3,"task_id":"t9"})"},
      {"POST", "/upload/t9", R"({"files":[{"path":"a","content_b64":"eA=="},{"path":"/b"},7],"seq":4})", 200,
       R"({"accepted":1,"rejected":[{"path":"/b","reason":"path must be relative (no leading separator): \"/b\""},)"
       R"({"path":"","reason":"path must be non-empty"}]})"},
      {"POST", "/checkpoint_saved", R"({"task_id":"t9"})", 200, R"({"ok":true})"},
      {"POST", "/task_created", R"({"task_id":"t9","accepted":"yes","reject_reason":"r"})", 200, R"({"ok":true})"},
  };
  for (const auto& s : steps) {
    std::optional<std::string> body;
    // An empty body in the table means the request carries no body at all.
    if (!s.body.empty()) body = s.body;
    auto r = wire_client::http_request(ep, s.method, s.path, body, 5s);
    ASSERT_TRUE(r) << s.path << ": " << r.error().display();
    EXPECT_EQ(r->status, s.status) << s.method << " " << s.path << " " << s.body;
    if (s.reply != "*") {
      EXPECT_EQ(r->body, s.reply) << s.method << " " << s.path << " " << s.body;
    }
  }

  mock.with_state([](MockState& s) {
    // Three registers for e1 succeeded: p1 twice and p2 once. The numeric-id register never
    // counted. Those registers make two bindings.
    EXPECT_EQ(s.register_count.at("e1"), 3u);
    EXPECT_EQ(s.bindings.size(), 2u);
    EXPECT_EQ(s.order, std::vector<std::string>{"t1"});
    const auto& t = s.tasks.at("t1");
    EXPECT_EQ(t.status, "CANCELLED");
    EXPECT_EQ(t.result, WireResult::fail("TOOL_CONTRACT_MISMATCH", "result must be object"));
    // Log seq values of -1 and 1.5 are both recorded as 0, a missing level is recorded as "info",
    // and a missing text is recorded as "".
    EXPECT_EQ(s.logs, (std::vector<LogEntry>{{"t9", 0, "info", "x"}, {"t9", 0, "error", ""}}));
    EXPECT_EQ(s.uploads.at(0).seq, 4u);
    // An "accepted" value that is not a boolean is recorded as false.
    EXPECT_EQ(s.task_created.at(0), (wire_mock::TaskCreatedEntry{"t9", false, "r"}));
    // Setting register_conflict makes the next register fail with 409, and register_count stays at
    // 3.
    s.register_conflict = true;
  });
  auto r = wire_client::http_request(ep, "POST", "/executor/register", R"({"executor_id":"e1","project_id":"p1"})", 5s);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, refusal(state, "executor_id already bound to another project"));
  EXPECT_EQ(mock.with_state([](const MockState& s) { return s.register_count.at("e1"); }), 3u);
}

// Polls hand out each waiting task once, in posting order. order lists every post, including
// reposts.
TEST(MockRouter, TasksAreHandedOutOnceOldestFirst) {
  const auto mock = start_mock();
  auto client = WireClient::make(mock.base_url, "e1", "p1").value();
  ASSERT_TRUE(client.register_executor());
  auto post = [&](std::string id) {
    EXPECT_EQ(client.raw_post_json("/task", wire::to_value(task_for(std::move(id), "p1"))).value().first, 200);
  };
  auto next = [&] {
    auto t = client.poll_task().value();
    return t ? t->task_id : std::string("-");
  };
  post("a");
  post("b");
  // Reposting a task that is still waiting replaces it, so "a" is handed out once; order still
  // lists both posts.
  post("a");  // replaces the waiting "a", listed twice
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(next(), "b");
  EXPECT_EQ(next(), "-");
  post("a");  // after it ran: a fresh task
  EXPECT_EQ(next(), "a");
  EXPECT_EQ(mock.with_state([](const MockState& s) { return s.order; }), (std::vector<std::string>{"a", "b", "a", "a"}));
  // Held, the tasks wait unclaimed however often the executor asks.
  mock.with_state([](MockState& s) { s.tasks_held = true; });
  post("c");
  EXPECT_EQ(next(), "-");
  EXPECT_EQ(next(), "-");
  EXPECT_EQ(mock.with_state([](const MockState& s) { return s.tasks.at("c").status; }), "CREATED");
  mock.with_state([](MockState& s) { s.tasks_held = false; });
  EXPECT_EQ(next(), "c");

  // A poll puts its executor back online for every project it registered.
  mock.with_state([](MockState& s) {
    s.bindings[{"e1", "p2"}] = false;
    s.bindings[{"e1", "p1"}] = false;
  });
  EXPECT_EQ(next(), "-");
  mock.with_state([](const MockState& s) {
    EXPECT_TRUE((s.bindings.at({"e1", "p1"})));
    EXPECT_TRUE((s.bindings.at({"e1", "p2"})));
  });
}

TEST(MockRouter, ReadsRequestsByItsOwnRules) {
  const auto mock = start_mock();
  const auto port = port_of(mock);
  const std::string reg = R"({"executor_id":"e","project_id":"p"})";
  {
    // A header that arrives in pieces is put together.
    Raw c(port);
    c.send("POST /executor/reg");
    c.send(fmt::format("ister HTTP/1.1\r\nContent-Length: {}\r", reg.size()));
    c.send("\n\r\n" + reg);
    // The body `{"executor_id":"e","ok":true,"project_id":"p"}` is 46 bytes, which matches the
    // Content-Length in the reply.
    EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 46\r\n"
                            "Connection: close\r\n\r\n{\"executor_id\":\"e\",\"ok\":true,\"project_id\":\"p\"}");
  }
  {
    // Only "Content-Length:" in this exact case counts; without it the body is what came with the header.
    Raw c(port);
    // A lower-case header name is not read as a length, so the body counts as empty and the
    // register fails for missing fields.
    c.send(fmt::format("POST /executor/register HTTP/1.1\r\ncontent-length: {}\r\n\r\n", reg.size()));
    EXPECT_TRUE(c.read_all().ends_with("executor_id/project_id required\"}}"));
  }
  {
    // A promised body cut short by the client is routed as it stands.
    Raw c(port);
    // 1000 bytes are promised but fewer are sent. Closing the write side ends the wait, and the
    // request is served with what arrived.
    c.send("POST /executor/register HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + reg);
    c.shutdown_write();
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    // No blank line before the client closes: no reply at all.
    Raw c(port);
    c.send("GET /health HTTP/1.1\r\n");
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "");
  }
  {
    // Bare LF LF does not end a header; CR LF CR LF does.
    Raw c(port);
    // Bare LF LF leaves the head open, so there is no reply within 300 ms. The CR LF CR LF sent
    // afterwards ends the head.
    c.send("GET /health HTTP/1.1\n\n");
    EXPECT_EQ(c.read_all(300ms), "<timeout>");
    c.send("\r\n\r\n");
    EXPECT_TRUE(c.read_all().ends_with("\r\n\r\n{\"ok\":true}"));
  }
  {
    // A reply without a value has no body and says so.
    Raw c(port);
    c.send("GET /task/poll/nobody HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_all(), "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
  }
  {
    // A request line without words ends in the catch-all.
    Raw c(port);
    // An empty request line has no method or path, so it gets a 404.
    c.send("\r\n\r\n");
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 404 Not Found\r\n"));
  }
}

// A poll is held 1.5 s by poll_delay while eight clients send ten logs each. All 80 logs are
// recorded while the poll is still waiting, so the logs were not queued behind it.
TEST(MockRouter, ConnectionsAreServedSideBySide) {
  const auto mock = start_mock();
  mock.with_state([](MockState& s) { s.poll_delay = 1500ms; });
  auto poller = WireClient::make(mock.base_url, "e1", "p1").value();
  auto waiting = std::async(std::launch::async, [&] { return poller.poll_task(); });

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = WireClient::make(mock.base_url, "e1", "p1").value();
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(c.send_log(fmt::format("t{}", i), "info", "x"));
    });
  }
  for (auto& t : threads) t.join();
  // All eighty logs went through while the delayed poll was still waiting.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(mock.with_state([](const MockState& s) { return s.logs.size(); }), 80u);
  auto polled = waiting.get();
  ASSERT_TRUE(polled);
  // The poll ends without error but returns no task, because nothing was posted.
  EXPECT_FALSE(*polled);
}

// A held result is neither taken in nor answered until the test lets it go,
// while every other connection is served as ever; once let go it is taken in
// and answered at once. A hold the test never lets go ends by its bound.
TEST(MockRouter, AHeldResultWaitsForTheTestAndHoldsNoOneElseUp) {
  using Fault = wire_mock::ResultFault;
  // Two tasks are claimed, and then the result for each is held. t-held waits up to ten minutes
  // and signals when its result arrives; t-bounded has no callback and its hold ends after 50 ms.
  const auto mock = start_mock();
  auto client = WireClient::make(mock.base_url, "e1", "p1").value();
  ASSERT_TRUE(client.register_executor());
  for (const char* id : {"t-held", "t-bounded"}) {
    ASSERT_EQ(client.raw_post_json("/task", wire::to_value(task_for(id, "p1"))).value().first, 200);
    ASSERT_TRUE(client.poll_task().value());
  }
  std::promise<void> arrived;
  mock.with_state([&](MockState& s) {
    s.result_faults["t-held"] = {.kind = Fault::Kind::Hold, .late = std::chrono::minutes(10),
                                 .on_hold = [&arrived] { arrived.set_value(); }};
    s.result_faults["t-bounded"] = {.kind = Fault::Kind::Hold, .late = 50ms};
  });
  const WireResult done = WireResult::success("done");
  auto held = std::async(std::launch::async, [&] {
    auto c = WireClient::make(mock.base_url, "e1", "p1").value();
    c.set_read_timeout(std::chrono::minutes(10));  // the hold, not the client, decides when it ends
    return c.send_result("t-held", done);
  });
  // Once on_hold has fired, the held result has reached the mock, so the checks below run while it
  // is being held.
  ASSERT_EQ(arrived.get_future().wait_for(30s), std::future_status::ready) << "the result never arrived";

  // Other connections, a poll and another task's held result among them, are
  // answered while the first hold stands.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto c = WireClient::make(mock.base_url, "e1", "p1").value();
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(c.send_log(fmt::format("t{}", i), "info", "x"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(client.poll_task().value());
  // This call returns after the 50 ms bound and is recorded as COMPLETED.
  EXPECT_TRUE(client.send_result("t-bounded", done)) << "a hold nobody lets go ends by its bound";
  mock.with_state([&](const MockState& s) {
    EXPECT_EQ(s.logs.size(), 40u);
    EXPECT_EQ(s.tasks.at("t-bounded").status, "COMPLETED");
    // While held, the result has not been applied: the task stays RUNNING, results_held counts one
    // held arrival, and received does not list the request.
    EXPECT_EQ(s.tasks.at("t-held").status, "RUNNING") << "taken in before it was let go";
    EXPECT_EQ(s.results_held, (std::map<std::string, std::uint32_t>{{"t-held", 1}}));
    EXPECT_EQ(std::count(s.received.begin(), s.received.end(), "POST /result/t-held"), 0);
  });
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "answered before it was let go";

  // Releasing the hold lets the pending request be applied and answered. held.get() then returns
  // that answer, and results_held is empty again.
  mock.release_results("t-held");
  const auto answered = held.get();
  EXPECT_TRUE(answered) << answered.error().display();
  mock.with_state([&](const MockState& s) {
    EXPECT_EQ(s.tasks.at("t-held").status, "COMPLETED");
    EXPECT_EQ(s.tasks.at("t-held").result, done);
    EXPECT_TRUE(s.results_held.empty());
  });
}

// ---- what a caller can make it hold ---------------------------------------------------

// Too much is refused as soon as it shows: a head past 64 KiB with 431, a
// body stated past 40 MiB with 413 before any of it is sent; neither is
// routed.
TEST(MockRouter, RefusesOversizedRequestsBeforeReadingThem) {
  // A 70000-byte header line goes past 64 KiB (65536 bytes) before any blank line arrives, which
  // gives 431. A stated length of 41943041, one byte over 40 MiB, gives 413 before any body is
  // sent. Neither request is recorded.
  const auto mock = start_mock();
  struct Case {
    std::string sent, status;
  } cases[] = {
      {"POST /task HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a'), "HTTP/1.1 431 "},
      {"POST /upload/t1 HTTP/1.1\r\nContent-Length: 41943041\r\n\r\n", "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    Raw raw(port_of(mock));
    raw.send(c.sent);
    const std::string reply = raw.read_all(3s);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    EXPECT_NE(reply.find("TOOL_CONTRACT_MISMATCH"), std::string::npos) << reply;
  }
  EXPECT_TRUE(mock.with_state([](const MockState& s) { return s.received.empty() && s.uploads.empty(); }));
}

// A refusal for a wrong secret comes only once the whole secret's length is
// there, so whether a partial guess is right cannot be told from how soon
// it is refused; and a caller that sends an endless head without it is cut
// off after a bounded amount.
TEST(MockRouter, APartialGuessOfTheSecretTellsNothing) {
  // A right 16-character prefix and a wrong one are treated the same: neither gets any reply
  // within 300 ms. After 16 'x's are added, each has 32 characters where the secret should be, and
  // neither matches, so both get 404.
  const std::string secret = "0fabf4db4fc9e28984e52b5d08b5f9df";
  auto mock = wire_mock::start(0, secret);
  ASSERT_TRUE(mock) << mock.error().display();
  Raw right(mock->port), wrong(mock->port);
  right.send("GET /" + secret.substr(0, 16));
  wrong.send("GET /" + std::string(16, 'z'));
  EXPECT_EQ(right.read_all(300ms), "<timeout>");
  EXPECT_EQ(wrong.read_all(300ms), "<timeout>");
  for (Raw* raw : {&right, &wrong}) {
    raw->send(std::string(16, 'x') + "/health HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(raw->read_all().starts_with("HTTP/1.1 404 Not Found\r\n"));
  }

  Raw endless(mock->port);
  // Offers up to 1 GiB of one request line that never ends. The connection must be cut off before
  // 64 MiB has gone through, and nothing is recorded.
  const std::size_t sent = endless.flood("GET /" + std::string(4096, 'a'), std::size_t{1} << 30);
  EXPECT_LT(sent, std::size_t{64} << 20) << "an endless head was taken in";
  EXPECT_TRUE(mock->with_state([](const MockState& s) { return s.received.empty(); }));
}

// Counts the threads of this process from the entries of /proc/self/task, skipping "." and "..".
// Returns 0 if the directory cannot be opened.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The server under the stand-ins, with short limits: a request that does
// not arrive in time is closed without a reply, head or body; idle
// connections past the bound make room for new ones, oldest first; no
// connection costs a thread; and a handler that throws costs its caller a
// 500, not the server.
TEST(LoopbackServer, ClosesWhatDoesNotArriveAndMakesRoomForNewConnections) {
  // served counts requests that reached serve without throwing. It is shared by both servers below
  // and reset between them.
  std::atomic<int> served{0};
  auto start = [&](wire_mock::ServerLimits limits) {
    wire_mock::ServerHandlers handlers{
        .body_length = [](std::string_view head) -> std::uint64_t {
          // Reports a 10-byte body only when the head contains "Content-Length: 10"; any other
          // head has no body.
          return head.find("Content-Length: 10") != std::string_view::npos ? 10 : 0;
        },
        .serve =
            [&](wire_mock::Received r) {
              // Throws from inside a handler to check that the server answers this request with
              // refusal(500) and keeps serving others.
              if (r.head.starts_with("GET /throw")) throw std::runtime_error("a handler's fault");
              ++served;
              return wire_mock::Answer{0ms, [] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); }};
            },
        .refusal = [](std::uint16_t status, std::string_view) { return fmt::format("HTTP/1.1 {} X\r\n\r\n", status); },
    };
    auto server = wire_mock::LoopbackServer::start(0, "", limits, std::move(handlers));
    EXPECT_TRUE(server) << server.error().display();
    return std::move(*server);
  };

  {
    // With a 300 ms request limit, a head that is never finished and a body that brings only 3 of
    // its 10 bytes are both closed without a reply.
    const auto server = start({.request = 300ms});
    Raw head(server->port()), body(server->port()), faulty(server->port());
    head.send("GET /x HTTP/1.1\r\n");
    body.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    faulty.send("GET /throw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.read_all(3s), "") << "closed, without a reply";
    EXPECT_EQ(body.read_all(3s), "") << "closed, without a reply";
    EXPECT_EQ(faulty.read_all(3s), "HTTP/1.1 500 X\r\n\r\n");
    EXPECT_EQ(served, 0);
    Raw after(server->port());
    after.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(after.read_all(3s).starts_with("HTTP/1.1 200 OK")) << "the server ended with the handler's fault";
    served = 0;
  }
  {
    // With room for 8 connections, 50 idle connections plus one live one are opened. The live one
    // is still served, the thread count stays the same, the oldest idle connection is closed, and
    // the newest one stays open.
    const auto server = start({.connections = 8});
    const std::size_t threads = threads_of_this_process();
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Raw>(server->port()));
    Raw live(server->port());
    live.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(live.read_all(3s), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(threads_of_this_process(), threads) << "connections took threads";
    EXPECT_EQ(idle.front()->read_all(3s), "") << "the oldest idle connection stayed open";
    EXPECT_EQ(idle.back()->read_all(200ms), "<timeout>") << "the newest idle connection was closed";
    EXPECT_EQ(served, 1);
  }
}

}  // namespace
}  // namespace kestro
