// The project and agent commands through the router on a real application
// state: answers, refusals, and what reaches the disk.
#include <gtest/gtest.h>

#include "commands/router.hpp"
#include <cstdlib>

#include <sys/stat.h>

#include "runtime_fixture.hpp"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;

// Each test gets a new runtime fixture and a router built from all bindings, and calls commands
// with no window attached.
class ProjectCommands : public ::testing::Test {
 protected:
  // An empty result from the router means no binding took the name, which becomes the error
  // "<name> not handled". Otherwise the command's own Answer, success or refusal, is passed
  // through unchanged.
  Answer call(std::string_view name, json::Value args = json::Value::object()) {
    auto answer = router.call(nullptr, fixture.state.get(), name, args);
    if (!answer) return std::unexpected(fmt::format("{} not handled", name));
    return *answer;
  }
  // Records a failure but still returns a null value when the command refuses, so one bad answer
  // does not stop the rest of the test.
  json::Value ok(std::string_view name, json::Value args = json::Value::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
    return answer ? *answer : json::Value();
  }
  // Returns the refusal text, or an empty string if the command answered, so an unexpected success
  // fails both this check and the caller's comparison.
  std::string refused(std::string_view name, json::Value args) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer) << name << " answered " << (answer ? json::dump(*answer) : "");
    return answer ? "" : answer.error();
  }
  // The name and language carry spaces on both sides, and the id is passed as given, so callers
  // can test how ids are trimmed.
  static json::Value create_args(std::string id) {
    return {{"projectId", std::move(id)}, {"name", " 记账本 "}, {"language", " swift "}, {"requirement", "做一个 App"}};
  }

  test::RuntimeFixture fixture;
  // If the bindings cannot make a router, `.value()` throws and the fixture is never built.
  Router router = Router::make(all_bindings()).value();
};

TEST_F(ProjectCommands, CreateRunViewAndTaskStates) {
  EXPECT_EQ(ok("project_list"), json::Value::array());
  // The id " p1 " comes back trimmed as "p1". A new task starts in CREATED with six steps.
  auto created = ok("project_create", create_args(" p1 "));
  EXPECT_EQ(created["project_id"], "p1");
  EXPECT_EQ(created["task_status"], "CREATED");
  EXPECT_EQ(created["steps"].size(), 6u);

  // A trailing space in the id still finds the project. The run finishes synchronously, so the
  // task is COMPLETED when the call returns.
  auto run = ok("project_run", {{"projectId", "p1 "}});
  EXPECT_EQ(run["task_status"], "COMPLETED");
  auto view = ok("project_view", {{"projectId", "p1"}});
  // The view of a finished project is the same value the run returned.
  EXPECT_EQ(view, run);
  std::vector<std::string> files = view["files"];
  EXPECT_TRUE(std::find(files.begin(), files.end(), "KESTRO/README.md") != files.end()) << json::dump(view);
  EXPECT_TRUE(std::find(files.begin(), files.end(), "Sources/App.swift") != files.end()) << json::dump(view);
  EXPECT_EQ(test::read_text(fixture.base_dir() / "p1" / "KESTRO" / "README.md"),
            "// 本地步骤[工程组装]产物（KESTRO 生成，仅步骤结果不暴露推理）\n");

  EXPECT_EQ(ok("project_status", {{"projectId", " p1"}}), "COMPLETED");
  // A finished task accepts no Pause, and the text names the action and the state.
  EXPECT_EQ(refused("project_pause", {{"projectId", "p1"}}), "invalid state: cannot apply Pause from COMPLETED");
  ok("project_create", create_args("p2"));
  // The list holds both projects in the order "p1", "p2".
  EXPECT_EQ(ok("project_list"), (json::Value{"p1", "p2"}));
  EXPECT_EQ(refused("project_status", {{"projectId", "never"}}), "not found: never");
  // An id of only spaces trims to empty and gets its own message, not the path error.
  EXPECT_EQ(refused("project_create", create_args("   ")), "project_id 不能为空");
  EXPECT_EQ(ok("project_cancel", {{"projectId", "p2"}}), "CANCELLED");
}

TEST_F(ProjectCommands, IdsThatAreNotOneFolderAreRefusedFirst) {
  const std::string base = fixture.base_dir().string();
  // Each id is either a path step, holds a separator or drive colon, or has an embedded NUL. The
  // four-byte length keeps the NUL in the string.
  for (std::string id : std::vector<std::string>{"..", ".", "a/b", "a\\b", "c:d", std::string("n\0ul", 4)}) {
    for (std::string_view name : {"project_create", "project_view", "project_run", "git_log"}) {
      json::Value args = name == "project_create" ? create_args(id) : json::Value{{"projectId", id}};
      // Every command gives the same text, naming both the id and the workspace base.
      EXPECT_EQ(refused(name, args), fmt::format("path {} escapes workspace {}", id, base)) << name;
    }
  }
  // No project folder appears and the list stays empty, so the refusal comes before anything is
  // created.
  EXPECT_FALSE(fs::exists(fixture.base_dir() / "a")) << "nothing was made for a refused id";
  EXPECT_EQ(ok("project_list"), json::Value::array());
}

TEST_F(ProjectCommands, GitLog) {
  ok("project_create", create_args("g1"));
  const fs::path dir = fixture.base_dir() / "g1";
  // Before `git init` the project folder is not a repository. The error starts with the git
  // arguments and ends with the canonical `.git` path.
  std::string not_repo = refused("git_log", {{"projectId", "g1"}});
  EXPECT_TRUE(not_repo.starts_with(R"(git ["log", "--oneline"] in )") &&
              not_repo.ends_with(fmt::format("not a git repository: '{}/.git'", fs::canonical(dir).string())))
      << not_repo;

  // Identity and signing are set per command, so commits work without any global git
  // configuration. An ASSERT inside the lambda only leaves the lambda.
  auto git = [&](std::string_view args) {
    std::string cmd = fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false {}",
                                  dir.string(), args);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  git("init -q");
  git("add -A");
  git("commit -q -m 首次提交");
  // The answer is one line, `--oneline` output with no trailing newline, ending in the commit
  // message.
  std::string log = ok("git_log", {{"projectId", " g1 "}});
  EXPECT_TRUE(log.ends_with(" 首次提交")) << log;
  EXPECT_EQ(log.find('\n'), std::string::npos);

  // A configuration that includes a FIFO: git would wait on it, and every
  // command of the window behind it. The answer comes at once, with the cause.
  const fs::path fifo = fixture.base_dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  git(fmt::format("config include.path '{}'", fifo.string()));
  EXPECT_EQ(refused("git_log", {{"projectId", "g1"}}),
            fmt::format(R"(git ["log", "--oneline"] in {} refused: .git/config includes another file )"
                        "(include.path = {}, a FIFO); git reads the repository's own configuration only",
                        dir.string(), fifo.string()));
}

TEST_F(ProjectCommands, AgentStreamAndOverviews) {
  // An unknown task's cursor is 0, and feeding no messages stores none.
  EXPECT_EQ(ok("agent_stream_cursor", {{"taskId", "t1"}}), 0);
  EXPECT_EQ(ok("agent_stream_feed", {{"messages", json::Value::array()}}), 0);
  json::Value log = {{"kind", "log"}, {"level", "info"}, {"text", "hello"}};
  // The messages are seq 3 as an object, seq 4 in array form, and seq 3 again.
  json::Value messages = {{{"v", "1"}, {"seq", 3}, {"channel", "log"}, {"task_id", "t1"}, {"payload", log}},
                          {"1", "log", 4, "t1", log},
                          {{"v", "1"}, {"seq", 3}, {"channel", "log"}, {"task_id", "t1"}, {"payload", log}}};
  auto fed = call("agent_stream_feed", {{"messages", messages}});
  ASSERT_TRUE(fed) << fed.error();
  EXPECT_EQ(*fed, 2) << "the repeated sequence number is skipped";
  // The cursor is the highest stored seq, 4, and the spaces around the task id are trimmed.
  EXPECT_EQ(ok("agent_stream_cursor", {{"taskId", " t1 "}}), 4);
  EXPECT_EQ(ok("agent_stream_view", {{"taskId", "t1"}})["task_id"], "t1");

  auto status = ok("agent_status");
  EXPECT_EQ(status["project_id"], "desktop-shell");
  EXPECT_EQ(status["claimed_tasks"], 0);
  EXPECT_TRUE(status["startup_log"].is_array() && !status["startup_log"].empty());
  // The audit count is taken from the status answer, so only the note and the scope are fixed
  // here.
  EXPECT_EQ(ok("security_overview"), (json::Value{{"audit_entries", status["audit_entries"]},
                                                  {"credential_note", "master_key 已初始化（首次）"},
                                                  {"agent_scope", "WriteWorkspace"}}));
  EXPECT_EQ(ok("work_record")["project_count"], 0);
}

// The fixture sets no router endpoint, so the executor reports OFFLINE and every field about it is
// null or 0.
TEST_F(ProjectCommands, RuntimeStatusOffline) {
  ok("project_create", create_args("p1"));
  auto s = ok("runtime_status");
  EXPECT_EQ(s["version"], "0.3.0");
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["arch"], "x86_64");
  EXPECT_EQ(s["uptime_secs"], 0);
  EXPECT_GT(s["started_at_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["workspace_base"], fixture.base_dir().string());
  EXPECT_EQ(s["executor_id"], "exec-desktop-1");
  EXPECT_EQ(s["executor_online"], false);
  EXPECT_EQ(s["executor_status"], "OFFLINE");
  EXPECT_EQ(s["executor_note"], "KESTRO_ROUTER_ENDPOINT 未配置（执行器离线）");
  EXPECT_EQ(s["executor_error"], nullptr);
  EXPECT_EQ(s["executor_error_detail"], nullptr);
  EXPECT_EQ(s["executor_waiting_result"], nullptr);
  EXPECT_EQ(s["executor_refused_result"], nullptr);
  EXPECT_EQ(s["executor_project_id"], nullptr);
  EXPECT_EQ(s["executor_claimed"], 0);
  EXPECT_EQ(s["executor_finished"], 0);
  EXPECT_EQ(s["credential_note"], "master_key 已初始化（首次）");
  EXPECT_EQ(s["projects"], (json::Value{"p1"}));
  // Counting the keys means any added field fails this test until it is checked here.
  EXPECT_EQ(s.size(), 19u);

  // Uptime counts whole seconds from the monotonic start.
  fixture.state->lock().value()->started -= std::chrono::milliseconds(1900);
  EXPECT_EQ(ok("runtime_status")["uptime_secs"], 1);
}

TEST_F(ProjectCommands, APoisonedStateAnswersItsText) {
  try {
    // The exception leaves while the lock is held, which poisons the state for every later caller.
    auto lock = fixture.state->lock();
    throw std::runtime_error("a body failed");
  } catch (const std::runtime_error&) {
  }
  // Arguments that read, and a source file that exists: a body that reads
  // its source before it locks must still meet the poisoned lock.
  const fs::path source = fixture.base_dir() / "source.bin";
  test::write_text(source, "bytes");
  const json::Value build = {{"build_id", "b1"}, {"customer_id", "c1"}, {"project_id", "p1"},
                             {"status", "ok"}, {"created_at_millis", 1}, {"artifacts", json::Value::array()}};
  // Every command that takes the state and has a binding is called. Each argument is filled with
  // "p1", except where its type or key needs a list, a build record or the source file.
  for (const auto& c : command_table()) {
    if (!c.takes_state || !router.handles(c.name)) continue;
    // The intake confirms with the cloud before it takes the state; its own tests cover the poisoned lock.
    if (c.name == "cloud_product_intake") continue;
    json::Value args = json::Value::object();
    for (const auto& a : c.args) {
      json::Value v = "p1";
      if (a.type == ArgType::StreamMessages) v = json::Value::array();
      if (a.type == ArgType::DeliveryBuild) v = build;
      if (a.key == "sourcePath") v = source.string();
      args[std::string(a.key)] = v;
    }
    EXPECT_EQ(refused(c.name, args), "poisoned lock: another task failed inside") << c.name;
  }
}

TEST_F(ProjectCommands, ShutdownAnswersNullWithoutAWindow) {
  // Shutdown needs no window and answers null, while restart refuses without one.
  EXPECT_EQ(ok("shutdown"), nullptr);
  EXPECT_EQ(refused("restart", json::Value::object()), "restart needs the window");
}

}  // namespace
}  // namespace kestro::commands
