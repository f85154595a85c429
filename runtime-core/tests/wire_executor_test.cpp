// ctest-labels: integration
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "kestro/file.hpp"
#include "kestro/memory.hpp"
#include "kestro/process.hpp"
#include "kestro/wire_executor.hpp"
#include "kestro/wire_mock.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro::wire_mock {
// Lets gtest print a LogEntry in failure output as "task #seq level text".
void PrintTo(const LogEntry& e, std::ostream* os) { *os << e.task_id << " #" << e.seq << " " << e.level << " " << e.text; }
}  // namespace kestro::wire_mock

namespace kestro {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using wire_mock::LogEntry;

// Executor and project ids shared by every Scenario; mock_clear keys the mock's binding by this
// pair.
constexpr std::string_view kExecutor = "exec-1";
constexpr std::string_view kProject = "p1";

// Parses argument JSON; value() throws on bad text, so a typo ends the test at once.
json::Value js(std::string_view text) { return json::parse(text).value(); }

// Grants workspace and global in the first two lists (the second is the write list, as the denial
// texts show), sets the flag, and lists "test" and "build", so default tasks get past the scope
// check.
wire::PermissionScope full_scope() { return {{"workspace", "global"}, {"workspace", "global"}, true, {"test", "build"}}; }

// Fills every field a task needs with fixed values; a timeout of 30 keeps it valid, and the
// contract test sets 0 to break it.
WireTask make_task(std::string id, std::string tool, json::Value args, wire::PermissionScope scope = full_scope()) {
  WireTask t;
  t.task_id = std::move(id);
  t.customer_id = "c1";
  t.project_id = std::string(kProject);
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.language = "swift";
  t.tool_name = std::move(tool);
  t.arguments = std::move(args);
  t.permission_scope = std::move(scope);
  t.timeout = 30;
  return t;
}

// One mock router, one registered executor rooted in a temporary folder.
class Scenario {
 public:
  // Starts the mock on a free port, then makes a client and an executor rooted at dir/root. It
  // optionally attaches a memory store, then registers so that polls are served.
  explicit Scenario(bool with_store = false) {
    auto m = wire_mock::start(0);
    if (!m) throw std::runtime_error(m.error().display());
    mock_ = *m;
    auto client = WireClient::make(mock_.base_url, std::string(kExecutor), std::string(kProject));
    if (!client) throw std::runtime_error(client.error().display());
    exec_.emplace(WireExecutor::make(std::move(*client), dir_ / "root"));
    if (with_store) {
      auto store = MemoryManager::open(dir_ / "meta.db", dir_ / "project.db");
      if (!store) throw std::runtime_error(store.error().display());
      // with_memory takes the executor by value, so it is moved out and the result put back into
      // the optional.
      exec_.emplace(std::move(*exec_).with_memory(std::move(*store)));
    }
    // Any failing step throws, so no test runs against a half-built scenario.
    if (auto r = exec_->client().register_executor(); !r) throw std::runtime_error(r.error().display());
    // Clears the record of requests so expectations start after registration.
    mock_.with_state([](MockState& s) { s.received.clear(); });
  }

  WireExecutor& exec() { return *exec_; }
  // The executor's folder for the "ws" workspace id that make_task sets.
  fs::path workspace() const { return dir_ / "root" / "ws"; }
  const fs::path& dir() const { return dir_.path(); }

  // Queues the task for this executor as the router would after POST /task,
  // without the router's own contract check, so a broken task can be served.
  void queue(const WireTask& t) {
    // Skips the router's own check: stores the task as CREATED for this executor and appends it to
    // the poll order.
    mock_.with_state([&](MockState& s) {
      s.tasks[t.task_id] = wire_mock::MockTask{t, std::string(kExecutor), "CREATED", std::nullopt};
      s.order.push_back(t.task_id);
    });
  }

  // Queues, claims and runs one task through the router.
  ExecutionOutcome run(const WireTask& t) {
    // Expects a claimed task and returns its outcome; on failure the expectations have already
    // recorded it, and a default outcome lets the test go on.
    queue(t);
    auto o = exec_->run_once();
    EXPECT_TRUE(o) << o.error().display();
    EXPECT_TRUE(o && *o);
    return o && *o ? **o : ExecutionOutcome{};
  }

  // Forgets what the router received so far.
  void mock_clear() {
    // Replaces the whole state, then restores this executor's binding to its project so it can
    // still poll without registering again.
    mock_.with_state([](MockState& s) {
      s = MockState{};
      s.bindings[{std::string(kExecutor), std::string(kProject)}] = true;
    });
  }

  MockState state() const {
    // Returns a copy, so assertions can read it after with_state has returned.
    return mock_.with_state([](const MockState& s) { return s; });
  }

  // Runs the task through a router that has seen nothing else yet and checks
  // the whole conversation; the result as the router stored it.
  WireResult converse(const WireTask& t) {
    // Starts from an empty state, so the conversation checked is this task's alone.
    mock_clear();
    const ExecutionOutcome o = run(t);
    const WireResult r = expect_accepted_conversation(t);
    // The outcome run_once returned must be what outcome_of derives from the result the router
    // stored.
    EXPECT_EQ(o, wire_executor::outcome_of(t, r));
    return r;
  }

  // Everything the router received for an accepted task, in order, with the
  // texts the executor itself writes; returns the result the router stored.
  WireResult expect_accepted_conversation(const WireTask& t) {
    const MockState s = state();
    const std::string id = t.task_id;
    // An accepted task sends a poll, task_created, one heartbeat, and two logs. An upload follows
    // only when the mock got one, then the result, the status change and a closing log; the result
    // goes before the status change.
    std::vector<std::string> expected = {fmt::format("GET /task/poll/{}", kExecutor), "POST /task_created",
                                         "POST /heartbeat/" + id, "POST /log/" + id, "POST /log/" + id};
    if (!s.uploads.empty()) expected.push_back("POST /upload/" + id);
    for (auto line : {"POST /result/" + id, std::string("POST /status_changed"), "POST /log/" + id}) {
      expected.push_back(line);
    }
    EXPECT_EQ(s.received, expected);
    // Accepted, with no reason.
    EXPECT_EQ(s.task_created, (std::vector<wire_mock::TaskCreatedEntry>{{id, true, std::nullopt}}));
    EXPECT_EQ(s.heartbeats.size(), 1u);
    // A missing result compares as a default WireResult, which the checks below then fail.
    const WireResult r = s.tasks.at(id).result.value_or(WireResult{});
    const std::string closing =
        r.error ? fmt::format("result ready ok=false code={} msg={}", r.error->code, r.error->message)
                : std::string("result ready ok=true");
    // Log numbers run on over the client's life.
    const std::uint64_t last = exec_->client().log_seq();
    const std::vector<LogEntry> logs = {
        {id, last - 2, "info", fmt::format("executor {} claimed task {} (tool={}, language={})", kExecutor, id, t.tool_name,
                                    t.language)},
        {id, last - 1, "info",
         fmt::format("executing tool {} with permission_scope {}", t.tool_name, t.permission_scope.debug())},
        {id, last, r.ok ? "info" : "error", closing},
    };
    EXPECT_EQ(s.logs, logs);
    // From RUNNING to VERIFYING on success, or to FAILED on failure.
    EXPECT_EQ(s.status_changed,
              (std::vector<wire_mock::StatusChangedEntry>{{id, "RUNNING", r.ok ? "VERIFYING" : "FAILED"}}));
    return r;
  }

 private:
  TempDir dir_{"kestro-exec"};
  MockRouter mock_;
  std::optional<WireExecutor> exec_;
};

// A failure must carry this code and message, and no output.
void expect_failure(const WireResult& r, std::string_view code, std::string_view message) {
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, code);
  EXPECT_EQ(r.error->message, message);
  EXPECT_FALSE(r.output);
}

// ---- claim, refusal and dispatch ------------------------------------------------

TEST(WireExecutor, CloudKindIsAnsweredAsNotSupportedWithoutAnyGrant) {
  // The cloud kind "build" needs no grant (empty scope, null arguments). It comes back a success
  // whose output marks it as not supported here.
  Scenario sc;
  const WireTask t = make_task("t-build", "build", nullptr, {});
  const ExecutionOutcome o = sc.run(t);
  EXPECT_EQ(o, (ExecutionOutcome{"t-build", "build", R"({"fallback":"cloud_orchestration","not_supported":true})",
                                 std::nullopt, std::nullopt, true}));
  // It is still a full accepted conversation through the router.
  const WireResult r = sc.expect_accepted_conversation(t);
  EXPECT_EQ(r, WireResult::success(R"({"fallback":"cloud_orchestration","not_supported":true})"));
  // The names are exact: another spelling is an unknown tool.
  expect_failure(sc.exec().execute(make_task("t2", "Build", nullptr)), "TOOL_NOT_FOUND",
                 "tool not in whitelist: Build");
}

// A task failing its own validation is refused at claim: task_created with accepted false and the
// reason, a TOOL_CONTRACT_MISMATCH result, and one error log. No heartbeat or status change
// follows, and the executor polls on.
TEST(WireExecutor, ContractViolationIsRefusedAndTheNextPollGoesOn) {
  Scenario sc;
  WireTask broken = make_task("t-bad", "list_dir", nullptr);
  broken.timeout = 0;
  // The expected reason comes from validate itself, so the test follows its wording.
  const std::string reason = broken.validate().error();
  sc.queue(broken);
  // poll_claim succeeds but holds nothing, since the refused task is not handed on to run.
  auto claimed = sc.exec().poll_claim();
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_FALSE(*claimed);

  MockState s = sc.state();
  EXPECT_EQ(s.received, (std::vector<std::string>{"GET /task/poll/exec-1", "POST /task_created", "POST /result/t-bad",
                                                  "POST /log/t-bad"}));
  EXPECT_EQ(s.task_created, (std::vector<wire_mock::TaskCreatedEntry>{{"t-bad", false, reason}}));
  EXPECT_EQ(s.tasks.at("t-bad").result, WireResult::fail("TOOL_CONTRACT_MISMATCH", reason));
  // Number 1: no log was sent on this client before the refusal.
  EXPECT_EQ(s.logs, (std::vector<LogEntry>{{"t-bad", 1, "error", "reject task: " + reason}}));
  EXPECT_TRUE(s.heartbeats.empty());
  EXPECT_TRUE(s.status_changed.empty());

  // Nothing waiting: none, with one poll only.
  auto idle = sc.exec().run_once();
  // Nothing is queued after the refusal, so run_once polls once and returns none.
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  // A valid task after the refusal runs as usual.
  const ExecutionOutcome o = sc.run(make_task("t-next", "build", nullptr));
  EXPECT_TRUE(o.ok);
}

// With a read-only scope the task is accepted, then the write check fails it, naming the list it
// lacks; the file is never made.
TEST(WireExecutor, ScopeDenialIsReportedAsFailedWithTheReason) {
  Scenario sc;
  wire::PermissionScope read_only{{"workspace"}, {}, false, {}};
  const WireTask t = make_task("t-deny", "create_file", js(R"({"path":"a.txt","content":"x"})"), read_only);
  const ExecutionOutcome o = sc.run(t);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error_code, "PERMISSION_DENIED");
  EXPECT_EQ(o.error_message, "create_file denied: permission_scope.write lacks workspace");
  expect_failure(sc.expect_accepted_conversation(t), "PERMISSION_DENIED",
                 "create_file denied: permission_scope.write lacks workspace");
  EXPECT_FALSE(fs::exists(sc.workspace() / "a.txt"));
}

// An unknown name is accepted at claim and fails at dispatch, with the whole conversation still
// sent.
TEST(WireExecutor, UnknownToolIsNotFound) {
  Scenario sc;
  const WireTask t = make_task("t-foo", "foo", js(R"({"x":1})"));
  sc.run(t);
  expect_failure(sc.expect_accepted_conversation(t), "TOOL_NOT_FOUND", "tool not in whitelist: foo");
}

// Calls execute_and_report on a task the router never handed out. The router refuses the result,
// the failure comes back, and no status change or closing log follows.
TEST(WireExecutor, FailedResultReportIsReturnedAndEndsTheReport) {
  Scenario sc;
  // Never claimed, so the router refuses its result.
  const WireTask t = make_task("t-unclaimed", "build", nullptr);
  auto o = sc.exec().execute_and_report(t);
  ASSERT_FALSE(o);
  // First the log, then the refused result, and nothing after it.
  EXPECT_EQ(sc.state().received, (std::vector<std::string>{"POST /log/t-unclaimed", "POST /result/t-unclaimed"}));
}

// What each answer to a result says of it, as the router's replies and the
// transport really give them: sent again while unheard (nothing came back,
// a failure to take it in, credentials refused for a moment), settled by a
// router that has the task's result or does not know it, refused as a body
// by any other answer, never sent at all when no request can carry the id.
TEST(WireExecutor, WhatEachAnswerToAResultSaysOfIt) {
  using test::http_reply;
  using wire_executor::Fate;
  // One server and one result per case; `error` is the start of the message.
  struct Case {
    test::ScriptedReply reply;
    Fate fate;
    std::string error;  // its start
  };
  const std::string refused = R"({"error":{"code":"INVALID_STATE","message":"illegal state for result"}})";
  // 5xx, 408, 429, 401, 403, a close with no reply, a reset and a non-HTTP reply are Unheard. 409,
  // 404 and 410 are Settled, 204 is Taken, and 400, 413, 422 and 302 are Refused.
  const std::vector<Case> cases = {
      {{http_reply("HTTP/1.1 503 Service Unavailable", "")}, Fate::Unheard, "HTTP 503: unknown error"},
      {{http_reply("HTTP/1.1 500 Internal Server Error", "")}, Fate::Unheard, "HTTP 500: "},
      {{http_reply("HTTP/1.1 408 Request Timeout", "")}, Fate::Unheard, "HTTP 408: "},
      {{http_reply("HTTP/1.1 429 Too Many Requests", "")}, Fate::Unheard, "HTTP 429: "},
      {{http_reply("HTTP/1.1 401 Unauthorized", "")}, Fate::Unheard, "HTTP 401: "},
      {{http_reply("HTTP/1.1 403 Forbidden", "")}, Fate::Unheard, "HTTP 403: "},
      {{""}, Fate::Unheard, "read 127.0.0.1:"},          // closed without a reply
      {{"", false, false, true}, Fate::Unheard, "read 127.0.0.1:"},  // reset
      {{"garbage\r\n\r\n"}, Fate::Unheard, "HTTP 0: "},
      {{http_reply("HTTP/1.1 409 Conflict", refused)}, Fate::Settled, "HTTP 409: illegal state for result"},
      {{http_reply("HTTP/1.1 404 Not Found", "")}, Fate::Settled, "HTTP 404: "},
      {{http_reply("HTTP/1.1 410 Gone", "")}, Fate::Settled, "HTTP 410: "},
      {{http_reply("HTTP/1.1 204 No Content", "")}, Fate::Taken, "HTTP 204: "},
      {{http_reply("HTTP/1.1 400 Bad Request", "")}, Fate::Refused, "HTTP 400: "},
      {{http_reply("HTTP/1.1 413 Content Too Large", "")}, Fate::Refused, "HTTP 413: "},
      {{http_reply("HTTP/1.1 422 Unprocessable Content", "")}, Fate::Refused, "HTTP 422: "},
      {{http_reply("HTTP/1.1 302 Found", "")}, Fate::Refused, "HTTP 302: "},
  };
  // A new server and client per case, so each send meets exactly its scripted reply.
  for (const auto& c : cases) {
    test::LoopbackServer server({c.reply});
    auto client = WireClient::make(fmt::format("http://127.0.0.1:{}", server.port()), "e", "p").value();
    auto sent = client.send_result("t-1", WireResult::success("x"));
    ASSERT_FALSE(sent) << c.error;
    EXPECT_TRUE(sent.error().message().starts_with(c.error)) << sent.error().display();
    EXPECT_EQ(wire_executor::fate_of(sent.error()), c.fate) << sent.error().display();
    // unheard() agrees with fate_of: it is true only for Unheard.
    EXPECT_EQ(wire_executor::unheard(sent.error()), c.fate == Fate::Unheard) << sent.error().display();
  }
  // A closed port gives a connect failure, which counts as Unheard.
  auto nowhere = WireClient::make(fmt::format("http://127.0.0.1:{}", test::closed_port()), "e", "p").value();
  auto refused_connection = nowhere.send_result("t-1", WireResult::success("x"));
  ASSERT_FALSE(refused_connection);
  EXPECT_EQ(wire_executor::fate_of(refused_connection.error()), Fate::Unheard);
  // An id holding "/" is refused before connecting, so its fate is Unsendable.
  auto unfit = nowhere.send_result("t/1", WireResult::success("x"));
  ASSERT_FALSE(unfit);
  EXPECT_EQ(wire_executor::fate_of(unfit.error()), Fate::Unsendable) << "an id no request can carry is never sent";

  // The router's own code for a refusal is kept for the failure that names it.
  test::LoopbackServer coded(
      {{http_reply("HTTP/1.1 413 Content Too Large", R"({"error":{"code":"TOO_LARGE","message":"no"}})")}});
  auto client = WireClient::make(fmt::format("http://127.0.0.1:{}", coded.port()), "e", "p").value();
  ASSERT_FALSE(client.send_result("t-1", WireResult::success("x")));
  // The client keeps the code from the refusal's body after the failed send.
  EXPECT_EQ(client.last_refusal_code(), "TOO_LARGE");
}

// The guard compares a target project in the arguments with the task's project. The target is
// trimmed and the task's project is not, so " p2 " reads as p2, and a task project of "p1 " does
// not match target "p1". Non-string or blank targets, and memory_update and knowledge_pool_revoke,
// pass and then fail for want of a store.
TEST(WireExecutor, CrossProjectGuard) {
  Scenario sc;
  struct Case {
    const char* tool;
    const char* args;
    std::string task_project;
    // Cases that pass reach the store, which this Scenario lacks, so they fail with
    // kNoMemoryStore.
    const char* denied;  // nullptr: the guard lets it through to the store
  };
  const Case cases[] = {
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":" p2 "}})", "p1",
       R"(memory_put denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_get", R"({"query":{"project_id":"p2"}})", "p1",
       R"(memory_get denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_list", R"({"project_id":"p\"2"})", "p1",
       R"(memory_list denied: target project "p\"2" does not match authorized task project "p1")"},
      {"memory_export", R"({"project_id":"p1"})", "p1 ",
       R"(memory_export denied: target project "p1" does not match authorized task project "p1 ")"},
      {"memory_share_set", R"({"project_id":"p2"})", "p1",
       R"(memory_share_set denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":"p1 "}})", "p1", nullptr},
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":7}})", "p1", nullptr},
      {"memory_list", R"({"project_id":"  "})", "p1", nullptr},
      {"memory_update", R"({"entry_id":"e","project_id":"p2"})", "p1", nullptr},
      {"knowledge_pool_revoke", R"({"entry_id":"e","project_id":"p2"})", "p1", nullptr},
  };
  for (const Case& c : cases) {
    WireTask t = make_task("t", c.tool, js(c.args));
    // The task's project is set after make_task, which fills in kProject.
    t.project_id = c.task_project;
    const WireResult r = sc.exec().execute(t);
    if (c.denied) {
      expect_failure(r, "PERMISSION_DENIED", c.denied);
    } else {
      expect_failure(r, "EXECUTION_FAILED", wire_executor::kNoMemoryStore);
    }
  }
  // The scope still decides after the guard.
  const WireTask no_write = make_task("t", "memory_put", js(R"({"entry":{"project_id":"p1"}})"),
                                      {{"workspace"}, {}, false, {}});
  expect_failure(sc.exec().execute(no_write), "PERMISSION_DENIED",
                 "memory_put denied: permission_scope.write lacks workspace");
}

TEST(WireExecutor, AuthorisationTools) {
  Scenario sc;
  struct Case {
    const char* tool;
    const char* args;
    const char* output;  // nullptr: refused
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"download", R"({"url":"http://"})", "download authorized for http:// (network granted)", nullptr, nullptr},
      {"download", R"({"url":"https://x.example/a"})", "download authorized for https://x.example/a (network granted)",
       nullptr, nullptr},
      {"download", R"({"url":"HTTPS://x"})", nullptr, "TOOL_CONTRACT_MISMATCH", "download url must be http(s)"},
      {"download", R"({"url":"ftp://x"})", nullptr, "TOOL_CONTRACT_MISMATCH", "download url must be http(s)"},
      {"download", R"({"url":5})", nullptr, "TOOL_CONTRACT_MISMATCH", "arguments.url required for download"},
      {"install_tool", R"({"tool":"git"})",
       "install_tool git authorized (official source + network + write[global] granted); delegate to "
       "EnvironmentManager 8-step install",
       nullptr, nullptr},
      {"install_tool", R"({"tool":"Git"})", nullptr, "PERMISSION_DENIED",
       "install denied: Git not in official source registry"},
      {"install_tool", "null", nullptr, "TOOL_CONTRACT_MISMATCH", "arguments.tool required for install_tool"},
  };
  for (const Case& c : cases) {
    // Names the arguments of a failing case in the output.
    SCOPED_TRACE(c.args);
    const WireResult r = sc.exec().execute(make_task("t", c.tool, js(c.args)));
    if (c.output) {
      EXPECT_EQ(r, WireResult::success(c.output));
    } else {
      expect_failure(r, c.code, c.message);
    }
  }
}

// ---- memory tools ------------------------------------------------------------------

TEST(WireExecutor, MemoryToolsWithoutAStoreAllGiveTheSameAnswer) {
  // Without a store, all eight tools fail the same way even with null arguments, so the store is
  // checked before the arguments.
  Scenario sc;
  for (const char* tool : {"memory_put", "memory_get", "memory_list", "memory_update", "memory_export",
                           "memory_share_set", "knowledge_pool_get", "knowledge_pool_revoke"}) {
    expect_failure(sc.exec().execute(make_task("t", tool, nullptr)), "EXECUTION_FAILED",
                   wire_executor::kNoMemoryStore);
  }
  // And through the router, with the closing line at level error.
  const WireTask t = make_task("t-mem", "memory_get", nullptr);
  // Through the router the failure also becomes the closing log, at level error.
  sc.run(t);
  expect_failure(sc.expect_accepted_conversation(t), "EXECUTION_FAILED", wire_executor::kNoMemoryStore);
}

// Expects success and returns the output parsed as JSON, or null when there is no output or it is
// not JSON.
json::Value output_of(const WireResult& r) {
  EXPECT_TRUE(r.ok) << (r.error ? r.error->message : "");
  return json::parse(r.output.value_or("null")).value_or(nullptr);
}

// Runs every memory and knowledge tool against a real store in temp databases. The steps run in
// order, each depending on the entries the earlier ones left.
TEST(WireExecutor, MemoryToolsWithAStore) {
  Scenario sc(true);
  auto run = [&](const char* tool, const char* args) { return sc.exec().execute(make_task("t", tool, js(args))); };

  // put: given id, defaults, blank status -> pending; a second put replaces.
  EXPECT_EQ(run("memory_put", R"({"kind":"error_memory","entry":{"id":"e1","error_code":"abc","root_cause":"de",
            "fix_points":"fg","verification":"h","status":" "}})").output,
            R"({"entry_id":"e1","ok":true})");
  // The status "verified" is stored as given.
  EXPECT_EQ(output_of(run("memory_put", R"({"kind":"engineering_memory","entry":{"id":"e2","status":"verified"}})")),
            js(R"({"entry_id":"e2","ok":true})"));
  // Without an id, one is generated starting with "e-".
  const json::Value made = output_of(run("memory_put", R"({"kind":"error_memory","entry":{}})"));
  EXPECT_TRUE(made["entry_id"].get<std::string>().starts_with("e-"));
  // An unknown kind is INVALID_STATE from the store; a blank kind or a non-object entry is refused
  // before it reaches the store.
  expect_failure(run("memory_put", R"({"kind":"bogus","entry":{}})"), "INVALID_STATE",
                 "invalid state: invalid kind 'bogus'，应为 error_memory/engineering_memory");
  expect_failure(run("memory_put", R"({"kind":" ","entry":{}})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.kind required for memory_put");
  expect_failure(run("memory_put", R"({"kind":"error_memory","entry":[]})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry required for memory_put");

  // get: filters as given; tokens = (3+2+2+1)/4.
  json::Value got = output_of(run("memory_get", R"({"query":{"error_code":"abc"}})"));
  // Only e1 has error code "abc".
  ASSERT_EQ(got["entries"].size(), 1u);
  // The blank status " " given to e1 was stored as pending.
  EXPECT_EQ(got["entries"][0]["status"], "pending");
  // The project comes from the task, not from the arguments.
  EXPECT_EQ(got["entries"][0]["project_id"], "p1");
  EXPECT_EQ(got["total_tokens"], 2);
  // A filter matching nothing gives no entries and 0 tokens.
  EXPECT_EQ(output_of(run("memory_get", R"({"query":{"kind":"none"}})")), js(R"({"entries":[],"total_tokens":0})"));

  // list: a negative offset counts as 0, a limit of 0 as 50.
  json::Value listed = output_of(run("memory_list", R"({"limit":0,"offset":-3})"));
  // Total counts all three entries, whatever limit and offset are given.
  EXPECT_EQ(listed["total"], 3);
  // Filters by status; e2 is the only verified entry.
  EXPECT_EQ(output_of(run("memory_list", R"({"status":"verified"})"))["entries"][0]["entry_id"], "e2");

  // update: fields replace their columns; "delete" as a string does not delete.
  EXPECT_EQ(output_of(run("memory_update", R"({"entry_id":"e1","delete":"true","fields":{"root_cause":""}})")),
            js(R"({"deleted":false,"entry_id":"e1","ok":true})"));
  // A bad status is refused, with the allowed values listed.
  expect_failure(run("memory_update", R"({"entry_id":"e1","fields":{"status":"bad"}})"), "INVALID_STATE",
                 "invalid state: invalid valid_state 'bad'，应为 pending/verified/deprecated");
  // A boolean soft_delete does delete, unlike the string "delete" above.
  EXPECT_EQ(output_of(run("memory_update", R"({"entry_id":"e1","soft_delete":true})")),
            js(R"({"deleted":true,"entry_id":"e1","ok":true})"));
  // A soft-deleted entry is gone for update, so a second delete finds nothing.
  expect_failure(run("memory_update", R"({"entry_id":"e1","soft_delete":true})"), "EXECUTION_FAILED",
                 "not found: wire memory entry e1");
  // An empty id counts as missing.
  expect_failure(run("memory_update", R"({"entry_id":""})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry_id required for memory_update");
  // The deleted e1 no longer counts in the list.
  EXPECT_EQ(output_of(run("memory_list", "{}"))["total"], 2);
  // A put with the same id brings the entry back with the new fields.
  run("memory_put", R"({"kind":"error_memory","entry":{"id":"e1","root_cause":"again"}})");
  // root_cause is not a query key, so only the empty error_code filters, and the re-put e1 is back
  // among the three.
  got = output_of(run("memory_get", R"({"query":{"root_cause":"ignored","error_code":""}})"));
  ASSERT_EQ(got["entries"].size(), 3u);  // all three have an empty error code now
  // The first entry returned carries the root cause from the second put.
  EXPECT_EQ(got["entries"][0]["root_cause"], "again");

  // share: scope texts are compact JSON; a fractional version is 1.
  EXPECT_EQ(output_of(run("memory_share_set",
                          R"({"scope":{"kind":["a","b"],"project_id":"p9"},"version":2.5,"expires_at":"99"})")),
            js(R"({"ok":true,"revoked":false,"version":1})"));
  // A negative version is kept as given, unlike the fractional one above.
  EXPECT_EQ(output_of(run("memory_share_set", R"({"revoke":true,"version":-4})")),
            js(R"({"ok":true,"revoked":true,"version":-4})"));
  // Reads the stored rows directly. The kind list and project are kept as compact JSON text; the
  // revoke row has an empty list and no project or expiry.
  sqlite::Connection& db = sc.exec().memory()->project_connection();
  auto rows = db.query("SELECT scope_kind || '|' || COALESCE(scope_project,'-') || '|' || COALESCE(expires_at,'-') "
                       "FROM memory_share ORDER BY id",
                       sqlite::text0);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<std::string>{R"(["a","b"]|"p9"|99)", "[]|-|-"}));

  // export: the store's text as it is, with its own audit line last.
  const WireResult exported = run("memory_export", "{}");
  json::Value ex = output_of(exported);
  EXPECT_EQ(ex["project_id"], "p1");
  EXPECT_EQ(ex["entries"].size(), 3u);
  std::vector<std::string> actions;
  for (const auto& a : ex["audit"]) actions.push_back(a["action"].get<std::string>());
  // The audit holds the two share changes and, last, the export itself.
  EXPECT_EQ(actions, (std::vector<std::string>{"share_set", "revoke", "export"}));
  EXPECT_EQ(ex["audit"][0]["detail"], "share_set version=1 revoke=false");

  // knowledge pool: get, revoke raises the version, a second revoke fails.
  MemoryManager& store = *sc.exec().memory();
  // Two knowledge entries are published straight into the store; only the first mentions swift.
  ASSERT_TRUE(store.publish_knowledge({"e1", "h", "swift build", "cause", "fix", "swift", "5", "kp-1"}));
  ASSERT_TRUE(store.publish_knowledge({"e2", "h", "python", "other", "fix", "python", "3", "kp-2"}));
  // The query is trimmed and matches one entry; the pool version starts at 1.
  json::Value pool = output_of(run("knowledge_pool_get", R"({"query":"  swift ","limit":10})"));
  EXPECT_EQ(pool["total"], 1);
  EXPECT_EQ(pool["pool_version"], 1);
  // A blank query matches both entries.
  EXPECT_EQ(output_of(run("knowledge_pool_get", R"({"query":"   "})"))["total"], 2);
  // A revoke raises the pool version to 2.
  EXPECT_EQ(output_of(run("knowledge_pool_revoke", R"({"entry_id":"kp-1"})")),
            js(R"({"entry_id":"kp-1","ok":true,"pool_version":2,"revoked":true})"));
  // A second revoke of the same entry finds nothing.
  expect_failure(run("knowledge_pool_revoke", R"({"entry_id":"kp-1"})"), "EXECUTION_FAILED",
                 "not found: knowledge entry kp-1");
  expect_failure(run("knowledge_pool_revoke", "{}"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry_id required for knowledge_pool_revoke");
  // Revocations are audited under the public project, with the new version in the detail.
  auto revoke_audit = store.list_audit(memory::kPublicProject);
  ASSERT_TRUE(revoke_audit);
  EXPECT_EQ(revoke_audit->back().detail, "revoke kp-1 -> v2");
}

// ---- file and command tools -----------------------------------------------------------

TEST(WireExecutor, CreateFileThroughTheRouter) {
  // Writes a file with a UTF-8 name below a folder that does not exist yet; "héllo" is 6 bytes
  // because é takes two in UTF-8.
  Scenario sc;
  const WireTask t = make_task("t-create", "create_file", js(R"({"path":"src/新.txt","content":"héllo"})"));
  const ExecutionOutcome o = sc.run(t);
  const std::string expected =
      fmt::format("wrote src/新.txt (6 bytes) -> {}", (sc.dir() / "root" / "ws" / "src/新.txt").string());
  // The output names the byte count and the absolute path under the scenario's root.
  EXPECT_EQ(o.output, expected);
  EXPECT_EQ(sc.expect_accepted_conversation(t), WireResult::success(expected));
  EXPECT_EQ(test::read_text(sc.workspace() / "src/新.txt"), "héllo");

  // An empty content is an empty file; the arguments are checked in order.
  EXPECT_EQ(sc.exec().execute(make_task("t", "create_file", js(R"({"path":"e","content":""})"))).output,
            fmt::format("wrote e (0 bytes) -> {}", (sc.workspace() / "e").string()));
  // Empty content gives an empty file.
  EXPECT_EQ(test::read_text(sc.workspace() / "e"), "");
  // path is checked before content, so with neither valid the message names path.
  expect_failure(sc.exec().execute(make_task("t", "create_file", js(R"({"content":1})"))), "TOOL_CONTRACT_MISMATCH",
                 "arguments.path required for create_file");
  expect_failure(sc.exec().execute(make_task("t", "create_file", js(R"({"path":"x"})"))), "TOOL_CONTRACT_MISMATCH",
                 "arguments.content required for create_file");
  // "../escape" is refused with the canonical workspace in the message, and nothing is written
  // outside.
  const WireResult out = sc.exec().execute(make_task("t", "create_file", js(R"({"path":"../escape","content":"x"})")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "OUT_OF_WORKSPACE");
  EXPECT_EQ(out.error->message,
            fmt::format("path ../escape escapes workspace {}", fs::canonical(sc.workspace()).string()));
  EXPECT_FALSE(fs::exists(sc.dir() / "root" / "escape"));
}

// Bytes that are not UTF-8 come back replaced, one U+FFFD per bad byte, so 0xff and 0xfe give two.
TEST(WireExecutor, ReadFileIsLossyAndConfined) {
  Scenario sc;
  test::write_text(sc.workspace() / "bin.dat", std::string("ok\xff\xfe!", 5));
  test::write_text(sc.dir() / "outside.txt", "secret");
  const WireTask t = make_task("t-read", "read_file", js(R"({"path":"bin.dat"})"));
  sc.run(t);
  EXPECT_EQ(sc.expect_accepted_conversation(t), WireResult::success("ok\uFFFD\uFFFD!"));

  // A relative escape and an absolute path outside are both refused.
  for (const std::string& path : {std::string("../../outside.txt"), (sc.dir() / "outside.txt").string()}) {
    const WireResult r = sc.exec().execute(make_task("t", "read_file", json::Value{{"path", path}}));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "OUT_OF_WORKSPACE") << path;
  }
  // A missing file inside the workspace is an io error, not OUT_OF_WORKSPACE.
  const WireResult missing = sc.exec().execute(make_task("t", "read_file", js(R"({"path":"none.txt"})")));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, "EXECUTION_FAILED");
  EXPECT_TRUE(missing.error->message.starts_with("io error: ")) << missing.error->message;
  // A null path counts as missing.
  expect_failure(sc.exec().execute(make_task("t", "read_file", js(R"({"path":null})"))), "TOOL_CONTRACT_MISMATCH",
                 "arguments.path required for read_file");
}

// A non-string path lists the workspace root as ".". Entries sort by byte value, so "B" precedes
// "a"; a link to a folder is listed as is_dir false, since the link itself is not followed.
TEST(WireExecutor, ListDirIsSortedCompactJson) {
  Scenario sc;
  test::write_text(sc.workspace() / "b.txt", "");
  test::write_text(sc.workspace() / "a/inner.txt", "");
  test::write_text(sc.workspace() / "B", "");
  fs::create_directories(sc.workspace() / "empty");
  fs::create_directory_symlink(sc.workspace() / "a", sc.workspace() / "c-link");
  const WireTask t = make_task("t-list", "list_dir", js(R"({"path":7})"));
  sc.run(t);
  EXPECT_EQ(sc.expect_accepted_conversation(t),
            WireResult::success(R"({"entries":[{"is_dir":false,"name":"B"},{"is_dir":true,"name":"a"},)"
                                R"({"is_dir":false,"name":"b.txt"},{"is_dir":false,"name":"c-link"},)"
                                R"({"is_dir":true,"name":"empty"}],"path":"."})"));
  // An empty folder gives an empty list, with the path as given.
  EXPECT_EQ(sc.exec().execute(make_task("t", "list_dir", js(R"({"path":"empty"})"))),
            WireResult::success(R"({"entries":[],"path":"empty"})"));
}

// Deletes a folder with everything in it. Each path in the loop below is refused as the workspace
// root, including "../ws", which leaves the workspace and comes back in.
TEST(WireExecutor, DeletePathAndItsRefusals) {
  Scenario sc;
  test::write_text(sc.workspace() / "dir/sub/f.txt", "x");
  test::write_text(sc.workspace() / "keep.txt", "x");
  const WireTask t = make_task("t-del", "delete_path", js(R"({"path":"dir"})"));
  sc.run(t);
  EXPECT_EQ(sc.expect_accepted_conversation(t), WireResult::success("deleted dir"));
  EXPECT_FALSE(fs::exists(sc.workspace() / "dir"));

  for (const char* path : {"", ".", "/", "\\", "keep/..", "./", "a/../.", "../ws"}) {
    SCOPED_TRACE(path);
    expect_failure(sc.exec().execute(make_task("t", "delete_path", json::Value{{"path", path}})),
                   "TOOL_CONTRACT_MISMATCH", "delete_path refuses to delete workspace root");
  }
  // keep.txt survives every refusal.
  EXPECT_TRUE(fs::exists(sc.workspace() / "keep.txt"));
  // A missing path fails at the deletion itself.
  const WireResult missing = sc.exec().execute(make_task("t", "delete_path", js(R"({"path":"gone.txt"})")));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, "EXECUTION_FAILED");
  // A path outside is refused before anything is touched.
  const WireResult out = sc.exec().execute(make_task("t", "delete_path", js(R"({"path":"../other"})")));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "OUT_OF_WORKSPACE");
  EXPECT_TRUE(fs::exists(sc.workspace() / "keep.txt"));
  // Empty arguments mean path is missing.
  expect_failure(sc.exec().execute(make_task("t", "delete_path", js("{}"))), "TOOL_CONTRACT_MISMATCH",
                 "arguments.path required for delete_path");
}

// A link is deleted itself: one pointing out of the workspace (a planted
// link could not be removed before) or to a folder, whose files stay.
TEST(WireExecutor, DeletePathRemovesLinksNeverWhatTheyName) {
  // Links to a file outside, a folder outside, a folder inside and nothing at all are each removed
  // as links, leaving their targets and contents untouched.
  Scenario sc;
  test::write_text(sc.dir() / "outside/secret.txt", "keep");
  test::write_text(sc.workspace() / "inner/f.txt", "keep too");
  const fs::path ws = sc.workspace();
  fs::create_symlink(sc.dir() / "outside/secret.txt", ws / "to-file");
  fs::create_directory_symlink(sc.dir() / "outside", ws / "to-folder");
  fs::create_directory_symlink(ws / "inner", ws / "to-inner");
  fs::create_symlink(sc.dir() / "nowhere", ws / "dangling");
  for (const char* link : {"to-file", "to-folder", "to-inner", "dangling"}) {
    EXPECT_EQ(sc.exec().execute(make_task("t", "delete_path", json::Value{{"path", link}})),
              WireResult::success(fmt::format("deleted {}", link)));
    // symlink_status looks at the link itself, so even a dangling link counts as existing until it
    // is removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / link))) << link;
  }
  EXPECT_EQ(test::read_text(sc.dir() / "outside/secret.txt"), "keep");
  EXPECT_EQ(test::read_text(ws / "inner/f.txt"), "keep too");
  // Through a link that leads out, nothing is reached.
  fs::create_directory_symlink(sc.dir() / "outside", ws / "out");
  // A path through a link that leads out resolves outside and is refused; the file stays.
  const WireResult through = sc.exec().execute(make_task("t", "delete_path", js(R"({"path":"out/secret.txt"})")));
  ASSERT_TRUE(through.error);
  EXPECT_EQ(through.error->code, "OUT_OF_WORKSPACE");
  EXPECT_EQ(test::read_text(sc.dir() / "outside/secret.txt"), "keep");
}

// Output is "exit=<code> stdout=<text> stderr=<text>" with trailing newlines dropped. Non-string
// entries in args are skipped, so the 1 never reaches sh and "echo ok" runs as the script.
TEST(WireExecutor, RunCommand) {
  Scenario sc;
  EXPECT_EQ(sc.converse(make_task("t-echo", "run_command", js(R"({"program":"sh","args":["-c",1,"echo ok"]})"))),
            WireResult::success("exit=0 stdout=ok stderr="));
  expect_failure(sc.converse(make_task("t-exit", "run_command",
                                       js(R"({"program":"sh","args":["-c","echo out; echo err >&2; exit 3"]})"))),
                 "EXECUTION_FAILED", "exit=3 stdout=out stderr=err");
  // A nonzero exit is EXECUTION_FAILED, carrying the same text.
  WireTask slow = make_task("t-slow", "run_command", js(R"({"program":"sleep","args":["5"]})"));
  // One second against a five-second sleep, so the time-out fires.
  slow.timeout = 1;
  expect_failure(sc.converse(slow), "TIMEOUT", R"(timeout: command "sleep" exceeded 1s)");
  // An absolute working folder outside the workspace is refused.
  expect_failure(sc.converse(make_task("t-cwd", "run_command", js(R"({"program":"sh","args":["-c","pwd"],"cwd":"/"})"))),
                 "OUT_OF_WORKSPACE", fmt::format("path / escapes workspace {}", fs::canonical(sc.workspace()).string()));

  struct Case {
    const char* args;
    const char* code;
    std::string message;  // empty: only the code is checked
  };
  // "../.." escapes, an unknown program fails to start, and arguments without a program are a
  // contract mismatch.
  const Case cases[] = {
      {R"({"program":"sh","args":["-c","pwd"],"cwd":"../.."})", "OUT_OF_WORKSPACE", ""},
      {R"({"program":"no-such-program-kestro"})", "EXECUTION_FAILED", ""},
      {R"({"args":["x"]})", "TOOL_CONTRACT_MISMATCH", "arguments.program required for run_command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const WireResult r = sc.exec().execute(make_task("t", "run_command", js(c.args)));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error->message, c.message);
    }
  }

  // A working folder below the workspace is made; the program runs there.
  const WireResult in_sub = sc.exec().execute(make_task("t", "run_command", js(R"({"program":"sh",
      "args":["-c","pwd -P"],"cwd":"build/out"})")));
  // The missing "build/out" is created and the command runs there; pwd -P prints the resolved
  // path, compared with the canonical one.
  EXPECT_EQ(in_sub, WireResult::success(fmt::format("exit=0 stdout={} stderr=",
                                                     fs::canonical(sc.workspace() / "build/out").string())));

  // The program's own addresses and credentials stay out of the command's
  // environment; its ordinary variables reach it.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"KESTRO_CLOUD_API", "http://127.0.0.1:1/cloud-secret-1"},
      {"KESTRO_ROUTER_ENDPOINT", "http://127.0.0.1:2/router-secret-2"},
      {"KESTRO_DESIGN_API", "https://design.example/design-secret-3"},
      {"KESTRO_CLOUD_TOKEN", "token-secret-4"},
      {"KESTRO_STAGING_TOKEN", "token-secret-5"},
      {"KESTRO_DEVICE_TOKEN", "token-secret-6"},
      {"KESTRO_RELEASE_KEY", "key-secret-7"},
  };
  std::list<test::EnvGuard> guards;  // a guard neither moves nor copies
  for (const auto& [name, value] : own) guards.emplace_back(name, value);
  test::EnvGuard other("KESTRO_VISIBLE", "seen");
  test::EnvGuard lang("LC_KESTRO_TEST", "zh_CN.UTF-8");
  // env prints the command's whole environment to stdout.
  const WireResult printed = sc.exec().execute(make_task("t", "run_command", js(R"({"program":"env"})")));
  ASSERT_TRUE(printed.ok) << (printed.error ? printed.error->message : "");
  const std::string env = printed.output.value_or("");
  for (const auto& [name, value] : own) {
    // Neither the names nor the values may appear anywhere in that output.
    EXPECT_EQ(env.find(name), std::string::npos) << env;
    EXPECT_EQ(env.find(value), std::string::npos) << env;
  }
  // Other variables, a locale variable, HOME and PATH must still reach the command.
  for (std::string_view kept : {"KESTRO_VISIBLE=seen", "LC_KESTRO_TEST=zh_CN.UTF-8", "HOME=", "PATH="})
    EXPECT_NE(env.find(kept), std::string::npos) << kept << " did not reach the command:\n" << env;
}

// The peak resident size of this process since the last reset, in bytes;
// the reset (clear_refs "5") is what makes one test's peak its own.
std::optional<std::size_t> reset_peak() {
  // On Linux, writing "5" to clear_refs resets VmHWM, the peak resident size, to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB; stoull skips the spaces and stops at " kB", so "VmHWM:   2048 kB"
    // gives 2 MiB.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  // With no such line, there is no reading.
  return std::nullopt;
}

// A command printing 256 MiB of NULs between two markers must keep memory flat. Only the kept head
// and tail come back, with a note of what was cut.
TEST(WireExecutor, RunCommandFloodKeepsMemoryFlat) {
  Scenario sc;
  const auto before = reset_peak();
  ASSERT_TRUE(before.has_value());
  constexpr std::size_t kFlood = std::size_t{256} << 20;
  const WireResult r = sc.exec().execute(make_task(
      "t", "run_command",
      js(fmt::format(R"({{"program":"sh","args":["-c","echo BEGIN; head -c {} /dev/zero; echo END; echo ERR >&2"]}})",
                     kFlood))));
  const auto after = reset_peak();
  // Four MiB of output kept and a few copies of it, not the flood.
  EXPECT_LT(*after, *before + (std::size_t{48} << 20)) << "peak grew from " << *before << " to " << *after;
  ASSERT_TRUE(r.ok) << (r.error ? r.error->message.substr(0, 200) : "");
  const std::string& text = *r.output;
  ASSERT_LT(text.size(), std::size_t{5} << 20);
  // Total bytes the command wrote to stdout.
  const std::size_t printed = kFlood + 10;  // "BEGIN\n", "END\n"
  const std::size_t half = process::kCommandOutputKept / 2;
  // Half the kept bytes come from each end. The head holds "BEGIN\n" (6 bytes) then NULs; the tail
  // holds NULs then "END\n" (4 bytes), whose trailing newline is dropped. cut_note gets the number
  // of bytes left out, printed minus kept.
  const std::string expected = "exit=0 stdout=BEGIN\n" + std::string(half - 6, '\0') +
                               process::cut_note(printed - process::kCommandOutputKept) +
                               std::string(half - 4, '\0') + "END stderr=ERR";
  // Compared as a whole: a failure message holding MiBs of NULs helps no one.
  EXPECT_TRUE(text == expected) << "first difference at byte "
                                << std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
                                       text.begin();
}

// A task reads a 150 MB build output: the answer is a failure naming the
// size and the cap, told from the size alone, and memory stays flat. A
// file at the cap whose every byte JSON escapes six-fold goes whole to the
// router within a small multiple of the cap.
TEST(WireExecutor, ReadFileIsBoundedInMemory) {
  // A 150 MB file is refused from its size alone, and a file exactly at the cap goes through
  // whole.
  Scenario sc;
  fs::create_directories(sc.workspace());
  {
    // ftruncate makes a sparse 150 MB file, so no data is written.
    const int fd = ::open((sc.workspace() / "video.mp4").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 150'000'000), 0);
    ::close(fd);
  }
  auto before = reset_peak();
  ASSERT_TRUE(before.has_value());
  const WireResult refused = sc.converse(make_task("t-huge", "read_file", js(R"({"path":"video.mp4"})")));
  auto after = reset_peak();
  // Staying within 16 MiB shows the file's bytes were never read.
  EXPECT_LT(*after, *before + (std::size_t{16} << 20)) << "peak grew from " << *before << " to " << *after;
  // The message gives the canonical path, the size and the cap.
  expect_failure(refused, "EXECUTION_FAILED",
                 fmt::format("io error: read {}: 150000000 bytes, over the read cap of 4194304 bytes (4 MiB)",
                             (fs::canonical(sc.workspace()) / "video.mp4").string()));

  test::write_text(sc.workspace() / "controls.bin", std::string(file::kReadCap, '\x01'));
  before = reset_peak();
  const WireResult whole = sc.converse(make_task("t-full", "read_file", js(R"({"path":"controls.bin"})")));
  after = reset_peak();
  // The router's copies included: this process is both ends here. (Under
  // AddressSanitizer freed memory waits in its quarantine, so the peak then
  // counts every copy ever made, not those alive at once.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(*after, *before + 24 * file::kReadCap) << "peak grew from " << *before << " to " << *after;
#endif
  ASSERT_TRUE(whole.ok && whole.output);
  EXPECT_TRUE(*whole.output == std::string(file::kReadCap, '\x01'));
}

// ---- scaffold tool -----------------------------------------------------------------------

WireTask scaffold_task(std::string id, std::string language, json::Value args) {
  // A scaffold task in the given language, otherwise as make_task builds it.
  WireTask t = make_task(std::move(id), "scaffold", std::move(args));
  t.language = std::move(language);
  return t;
}

// Paths of the single upload, or none when the mock got no upload or several.
std::vector<std::string> uploaded_paths(const MockState& s) {
  std::vector<std::string> out;
  if (s.uploads.size() != 1) return out;
  for (const auto& f : s.uploads[0].files) out.push_back(f.first);
  return out;
}

// A Swift scaffold around two existing sources uploads seven files in byte order and writes a
// manifest listing them with their sizes.
TEST(WireExecutor, ScaffoldSwiftEndToEnd) {
  Scenario sc;
  test::write_text(sc.workspace() / "Sources/App.swift", "import SwiftUI\n@main\nstruct TravelApp: App {\n"
                                                         "  var body: some Scene { WindowGroup { ContentView() } }\n}\n");
  test::write_text(sc.workspace() / "Sources/ContentView.swift",
                   "import SwiftUI\nstruct ContentView: View {\n  var body: some View { Text(\"hi\") }\n}\n");
  const WireTask t = scaffold_task("t-swift", "swift", js(R"({"project_name":"TravelTracker"})"));
  const ExecutionOutcome o = sc.run(t);
  ASSERT_TRUE(o.ok) << o.error_message.value_or("");
  const WireResult r = sc.expect_accepted_conversation(t);

  const MockState s = sc.state();
  const std::vector<std::string> paths = uploaded_paths(s);
  // The generated scheme file is written but not uploaded.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "Assets.xcassets/AccentColor.colorset/Contents.json",
                       "Assets.xcassets/AppIcon.appiconset/Contents.json", "Assets.xcassets/Contents.json",
                       "Resources/Info.plist", "Sources/App.swift", "Sources/ContentView.swift",
                       "TravelTracker.xcodeproj/project.pbxproj"}));
  EXPECT_TRUE(fs::exists(sc.workspace() / "TravelTracker.xcodeproj/xcshareddata/xcschemes/TravelTracker.xcscheme"));

  const fs::path manifest = sc.workspace() / ".kestro/upload_manifest.json";
  json::Value doc = json::parse(test::read_text(manifest)).value();
  EXPECT_EQ(doc["task_id"], "t-swift");
  // The manifest lists the files in upload order, with sizes as on disk.
  ASSERT_EQ(doc["files"].size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(doc["files"][i]["path"], paths[i]);
    EXPECT_EQ(doc["files"][i]["size_bytes"], fs::file_size(sc.workspace() / paths[i]));
  }

  const fs::path ws = sc.workspace();
  // The summary is pinned up to "; static_check"; the rest of the output is not.
  const std::string s2 = fmt::format(
      "scaffolded TravelTracker: xcodeproj={} pbxproj={} info_plist={} (3 swift files); uploaded 7 files "
      "(accepted=7); upload_manifest={}",
      (ws / "TravelTracker.xcodeproj").string(), (ws / "TravelTracker.xcodeproj/project.pbxproj").string(),
      (ws / "Resources/Info.plist").string(), manifest.string());
  ASSERT_TRUE(r.output);
  EXPECT_TRUE(r.output->starts_with(s2 + "; static_check ")) << *r.output;
  EXPECT_TRUE(r.status.has_value());
}

// Python and TypeScript scaffolds upload their own files and a manifest, with no project file;
// KESTRO_TSC names a program that is not there.
TEST(WireExecutor, ScaffoldOtherLanguagesUploadWithoutAnXcodeProject) {
  Scenario sc;
  test::EnvGuard tsc("KESTRO_TSC", "kestro-no-such-tsc");
  struct Case {
    const char* language;
    const char* source;
    std::vector<std::string> uploaded;
  };
  const Case cases[] = {
      {"python", "main.py", {"main.py", "requirements.txt"}},
      {"ts", "src/main.ts", {"index.html", "package.json", "src/main.ts", "tsconfig.json"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    WireTask t = scaffold_task(fmt::format("t-{}", n++), c.language, js(R"({"project_name":"Demo"})"));
    // Each language gets its own workspace folder, so the cases share no files.
    t.workspace_id = c.language;
    // The source is in place before the scaffold runs.
    test::write_text(sc.dir() / "root" / c.language / c.source, "x = 1\n");
    const WireResult r = sc.converse(t);
    EXPECT_TRUE(r.ok) << (r.error ? r.error->message : "");
    const MockState s = sc.state();
    EXPECT_EQ(uploaded_paths(s), c.uploaded);
    EXPECT_TRUE(fs::exists(sc.dir() / "root" / c.language / ".kestro/upload_manifest.json"));
  }
}

// Each refusal is TOOL_CONTRACT_MISMATCH with an exact message. The cases are blank or non-string
// names, names holding "..", "/" or "\", and a language not spelled as registered.
TEST(WireExecutor, ScaffoldRefusalsAndFailures) {
  Scenario sc;
  auto run = [&](const WireTask& t) { return sc.exec().execute(t); };
  struct Case {
    const char* language;
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"swift", R"({"project_name":"  "})", "arguments.project_name required for scaffold"},
      {"swift", R"({"project_name":7})", "arguments.project_name required for scaffold"},
      {"swift", R"({"project_name":"a..b"})", "arguments.project_name must be a simple identifier"},
      {"swift", R"({"project_name":"a/b"})", "arguments.project_name must be a simple identifier"},
      {"swift", R"({"project_name":"a\\b"})", "arguments.project_name must be a simple identifier"},
      {"Swift", R"({"project_name":"App"})",
       R"(unregistered language "Swift" (fail-closed; registered: ["swift", "objc", "ts", "python", "kotlin", "rust"]))"},
  };
  for (const Case& c : cases) {
    expect_failure(run(scaffold_task("t", c.language, js(c.args))), "TOOL_CONTRACT_MISMATCH", c.message);
  }
  // A NUL inside the name ("Resources" plus a NUL, 10 bytes) is refused too.
  expect_failure(run(scaffold_task("t", "python", json::Value{{"project_name", std::string("Resources\0", 10)}})),
                 "TOOL_CONTRACT_MISMATCH", "arguments.project_name must be a simple identifier");

  // 21 files: refused by the client before anything is sent; the manifest stays.
  for (int i = 0; i < 16; ++i) {
    // 16 more sources make 21 files, one over the limit of 20.
    test::write_text(sc.workspace() / fmt::format("Sources/V{:02}.swift", i),
                     fmt::format("struct V{:02} {{}}\n", i));
  }
  const WireTask many = scaffold_task("t-many", "swift", js(R"({"project_name":"Big"})"));
  // The client refuses before sending, so the failure names the upload step.
  expect_failure(sc.exec().execute(many), "EXECUTION_FAILED",
                 "scaffold assembled but upload failed: too many files: 21 > 20");
  EXPECT_TRUE(sc.state().uploads.empty());
  // The manifest is written before the upload is tried.
  EXPECT_TRUE(fs::exists(sc.workspace() / ".kestro/upload_manifest.json"));

  // A link in a listed catalogue that leads out of the workspace.
  fs::remove_all(sc.workspace() / "Sources");
  // Back to one source, plus a link in the listed asset catalogue pointing at a file outside.
  test::write_text(sc.workspace() / "Sources/App.swift", "struct App {}\n");
  test::write_text(sc.dir() / "secret.txt", "secret");
  fs::create_directories(sc.workspace() / "Assets.xcassets");
  fs::create_symlink(sc.dir() / "secret.txt", sc.workspace() / "Assets.xcassets/leak.json");
  // Refused with the link's path in the message, and nothing uploaded.
  expect_failure(sc.exec().execute(scaffold_task("t-leak", "swift", js(R"({"project_name":"Big"})"))),
                 "EXECUTION_FAILED", (sc.workspace() / "Assets.xcassets/leak.json").string() + " outside workspace");
  EXPECT_TRUE(sc.state().uploads.empty());
}

// ---- upload collection ------------------------------------------------------------

std::vector<std::string> paths_of(const std::vector<UploadFile>& files) {
  // The collected paths, in their collected order.
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Collects the project file, listed files, listed folders walked whole, and everything below
// Resources. Each file appears once, sorted by path bytes, so names starting in upper case precede
// "a.swift".
TEST(ScaffoldUploads, CollectsListedFilesFoldersAndResourcesOnceSortedByBytes) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "App.xcodeproj/project.pbxproj", "pbx");
  test::write_text(ws / "App.xcodeproj/xcshareddata/xcschemes/App.xcscheme", "scheme");
  test::write_text(ws / "a.swift", "a");
  test::write_text(ws / "Sources/B.swift", "b");
  test::write_text(ws / "Assets.xcassets/Contents.json", "{}");
  test::write_text(ws / "Assets.xcassets/AppIcon.appiconset/Contents.json", "{ }");
  test::write_text(ws / "Resources/Info.plist", "plist");
  test::write_text(ws / "Resources/more/x.txt", "x");
  // Links back up the tree would loop a naive walk; a link to a listed file is that file.
  fs::create_directory_symlink("..", ws / "Resources/more/up");
  fs::create_directory_symlink(".", ws / "Assets.xcassets/self");
  fs::create_symlink("../a.swift", ws / "Resources/a-link");

  // a.swift, listed twice, appears once; Sources/B.swift is not listed and stays out; the scheme
  // is not collected; Resources/a-link is the same file as a.swift.
  auto files = wire_executor::collect_scaffold_uploads(ws, "App", {"a.swift", "Assets.xcassets", "a.swift"}, true);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(paths_of(*files),
            (std::vector<std::string>{"App.xcodeproj/project.pbxproj", "Assets.xcassets/AppIcon.appiconset/Contents.json",
                                      "Assets.xcassets/Contents.json", "Resources/Info.plist", "Resources/more/x.txt",
                                      "a.swift"}));
  // Each entry carries the file's contents.
  EXPECT_EQ((*files)[0].bytes, "pbx");
  EXPECT_EQ((*files)[5].bytes, "a");

  // No Xcode project: the project file is not asked for.
  auto plain = wire_executor::collect_scaffold_uploads(ws, "Missing", {"Sources/B.swift"}, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(paths_of(*plain), (std::vector<std::string>{"Resources/Info.plist", "Resources/more/x.txt",
                                                        "Sources/B.swift", "a.swift"}));
}

TEST(ScaffoldUploads, Refusals) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(dir / "secret.txt", "outside");
  test::write_text(ws / "Sources/a.swift", "a");
  fs::create_symlink(dir / "secret.txt", ws / "Sources/leak.txt");

  // With true, a missing project file is an error naming it.
  auto missing = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources/a.swift"}, true);
  EXPECT_EQ(missing, std::unexpected(std::string("upload path missing: App.xcodeproj/project.pbxproj")));

  // A link out of the workspace inside a listed folder is an error naming the link.
  auto leak = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources"}, false);
  EXPECT_EQ(leak, std::unexpected((ws / "Sources/leak.txt").string() + " outside workspace"));

  // The same link below Resources is left out without a word.
  fs::create_directories(ws / "Resources");
  fs::create_symlink(dir / "secret.txt", ws / "Resources/leak.txt");
  // Below Resources the same kind of link is skipped without an error.
  auto quiet = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources/a.swift"}, false);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(paths_of(*quiet), (std::vector<std::string>{"Sources/a.swift"}));
}

// The manifest goes to .kestro/upload_manifest.json with two-space indents and the files in the
// given order, with their byte counts.
TEST(ScaffoldUploads, ManifestIsWrittenWholeInTheWorkspace) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  auto path = wire_executor::write_upload_manifest(ws, "t-1", {UploadFile::make("b/x", "12345"), UploadFile::make("a", "")});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, ws / ".kestro/upload_manifest.json");
  const std::string text = test::read_text(*path);
  json::Value doc = json::parse(text).value();
  // generated_at is read back so the exact comparison can include it.
  const std::string at = doc["generated_at"].get<std::string>();
  EXPECT_EQ(text, fmt::format(R"({{
  "task_id": "t-1",
  "generated_at": "{}",
  "files": [
    {{
      "path": "b/x",
      "size_bytes": 5
    }},
    {{
      "path": "a",
      "size_bytes": 0
    }}
  ]
}})",
                              at));
  // 20 characters, as "YYYY-MM-DDTHH:MM:SSZ" is 4+1+2+1+2+1+2+1+2+1+2+1.
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');

  // A file where the folder should be: the folder cannot be made.
  test::write_text(dir / "blocked/.kestro", "");
  auto blocked = wire_executor::write_upload_manifest(dir / "blocked", "t-2", {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create .kestro: ")) << blocked.error();
}

}  // namespace
}  // namespace kestro
