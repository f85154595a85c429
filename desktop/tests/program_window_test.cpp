// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The whole windowed program as a new user starts it, on a virtual display:
// the page calling the real router through the real bridge, the instance
// lock across processes, the stop roads, and the embedded executor meeting a
// router.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app_runtime.hpp"
#include "entry.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_mock.hpp"
#include "desktop_task.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// A fresh home and workspace, nothing else configured.
struct NewUser {
  test::TempDir dir{"kestro-user"};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()};
  test::EnvGuard base{"KESTRO_DESKTOP_BASE", std::nullopt};
  test::EnvGuard executor{"KESTRO_EXECUTOR_ID", std::nullopt};
  test::EnvGuard project{"KESTRO_PROJECT_ID", std::nullopt};
  test::EnvGuard seed{"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt};
  test::EnvGuard router;
  explicit NewUser(std::optional<std::string> endpoint = std::nullopt)
      : router("KESTRO_ROUTER_ENDPOINT", std::move(endpoint)) {}
  fs::path lock() const { return dir / "home" / "data" / "app.lock"; }
  fs::path base_dir() const { return dir / "ws" / "desktop"; }
};

constexpr std::string_view kSettle =
    "const settle = async (p) => { try { return { ok: true, v: await p }; }"
    " catch (e) { return { ok: false, v: e, t: typeof e }; } };";

// Runs `steps` (JavaScript using `k` and `settle`, filling `r`) in the page,
// keeps `r` as window.__r and then sets the page title to `tag`.
std::string page_script(std::string_view tag, std::string_view steps) {
  return fmt::format("(async function () {{ {} const k = window.__KESTRO__, r = {{}}; {} window.__r = r; "
                     "document.title = {}; }})();",
                     kSettle, steps, json::dump(json::Value(std::string(tag))));
}

// Reads window.__r of the page and hands it to `then` (on the loop thread).
void fetch_results(WebKitWebView* view, std::function<void(json::Value)> then) {
  auto* boxed = new std::function<void(json::Value)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      view, "JSON.stringify(window.__r)", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void(json::Value)>> fn(static_cast<std::function<void(json::Value)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        json::Value out = "no results";
        if (v && jsc_value_is_string(v)) {
          char* text = jsc_value_to_string(v);
          out = json::parse(text).value_or(json::Value(text));
          g_free(text);
        }
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        (*fn)(std::move(out));
      },
      boxed);
}

struct ErrorFrame {
  std::string name;
  std::string args;  // a JavaScript expression
  std::string error;
};

// The page's own view of the router's refusals.
const std::vector<ErrorFrame>& frames() {
  static const std::vector<ErrorFrame> cases = {
      {"project_view", "{}",
       "invalid args `projectId` for command `project_view`: command project_view missing required key projectId"},
      {"project_view", "{ ProjectId: 'p1' }",
       "invalid args `projectId` for command `project_view`: command project_view missing required key projectId"},
      {"project_view", "{ projectId: 5 }",
       "invalid args `projectId` for command `project_view`: invalid type: integer `5`, expected a string"},
      {"project_view", "{ projectId: 1.5 }",
       "invalid args `projectId` for command `project_view`: invalid type: floating point `1.5`, expected a string"},
      {"project_view", "{ projectId: null }",
       "invalid args `projectId` for command `project_view`: invalid type: null, expected a string"},
      {"project_view", "{ projectId: ['p1'] }",
       "invalid args `projectId` for command `project_view`: invalid type: sequence, expected a string"},
      {"project_view", "new Uint8Array([1, 2])",
       "invalid args `projectId` for command `project_view`: command project_view expected a value for key "
       "projectId but the IPC call used a bytes payload"},
      {"project_create", "{ projectId: 'p9', name: 'n' }",
       "invalid args `language` for command `project_create`: command project_create missing required key language"},
      {"agent_stream_feed", "{ messages: {} }",
       "invalid args `messages` for command `agent_stream_feed`: invalid type: map, expected a sequence"},
      {"agent_stream_feed", "{ messages: [{}] }",
       "invalid args `messages` for command `agent_stream_feed`: missing field `v`"},
      {"Project_List", "{}", "Command Project_List not found"},
      {"project_lis", "{}", "Command project_lis not found"},
      {"project_status", "{ projectId: 'nope' }", "not found: nope"},
      {"project_create", "{ projectId: '../x', name: 'n', language: 'swift', requirement: 'r' }", ""},  // below
  };
  return cases;
}

WebKitWebView* view_of(shell::App& app) {
  auto* w = app.window("main");
  if (!w) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget*>(w->native_handle()))));
}

void git_commit(const fs::path& dir) {
  std::string cmd = fmt::format(
      "cd '{}' && git init -q && git add -A && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false "
      "commit -q -m '第一次提交'",
      dir.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Program, ThePageDrivesTheRouterAndShutsTheProgramDown) {
  NewUser user;
  entry::WindowRun run;
  run.options.ephemeral = true;
  shell::App* app = nullptr;
  json::Value phase1, phase2;
  bool lock_seen = false;
  std::string frame_steps;
  for (std::size_t i = 0; i < frames().size(); ++i)
    frame_steps += fmt::format("r.f{} = await settle(k.core.invoke({}, {}));", i,
                               json::dump(json::Value(frames()[i].name)), frames()[i].args);

  struct Poll {
    shell::App** app;
    json::Value* phase1;
    json::Value* phase2;
    const NewUser* user;
    std::string* frame_steps;
    guint source = 0;
    int ticks = 0;
    bool fetching1 = false, fetching2 = false;
  } poll{&app, &phase1, &phase2, &user, &frame_steps};

  run.observer = [&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      app = &a;
      lock_seen = text::trim(test::read_text(user.lock())) == std::to_string(::getpid());
      poll.source = g_timeout_add(
          50,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<Poll*>(p);
            shell::App& program = **s->app;
            if (++s->ticks > 1200) {  // a minute
              ADD_FAILURE() << "the page did not finish";
              s->source = 0;
              program.exit(99);
              return G_SOURCE_REMOVE;
            }
            WebKitWebView* v = view_of(program);
            const char* t = v ? webkit_web_view_get_title(v) : nullptr;
            std::string_view title = t ? t : "";
            if (title == "phase1" && !s->fetching1) {
              s->fetching1 = true;
              fetch_results(v, [s, a = &program](json::Value r) {
                *s->phase1 = std::move(r);
                git_commit(s->user->base_dir() / "p1");
                a->window("main")->eval(page_script("done", R"JS(
                  r.log = await settle(k.core.invoke("git_log", { projectId: "p1" }));
                  r.status = await settle(k.core.invoke("runtime_status"));
                  r.batch = await settle(k.core.invokeAll([["git_log", { projectId: "p1" }], ["no_such_command", {}],
                                                           ["runtime_status", {}]]));
                )JS" + *s->frame_steps));
              });
            } else if (title == "done" && !s->fetching2) {
              s->fetching2 = true;
              fetch_results(v, [s, a = &program](json::Value r) {
                *s->phase2 = std::move(r);
                a->window("main")->eval("window.__KESTRO__.core.invoke('shutdown')");
              });
            }
            return G_SOURCE_CONTINUE;
          },
          &poll);
    }
    if (ev.kind == shell::RunEvent::Kind::PageLoaded && phase1.is_null())
      a.window("main")->eval(page_script("phase1", R"JS(
        r.create = await settle(k.core.invoke("project_create", { projectId: "p1", name: "记账本", language: "swift", requirement: "做一个记账本" }));
        r.run = await settle(k.core.invoke("project_run", { projectId: "p1" }));
        r.view = await settle(k.core.invoke("project_view", { projectId: "p1" }));
      )JS"));
  };
  int code = entry::run_window(run);
  if (poll.source) g_source_remove(poll.source);
  EXPECT_EQ(code, 0) << "the page's shutdown ends the program with 0";
  EXPECT_TRUE(lock_seen) << "data/app.lock holds the pid while the window runs";
  EXPECT_FALSE(fs::exists(user.lock())) << "the exit hook deletes the lock";

  ASSERT_TRUE(phase1.is_object()) << json::dump(phase1);
  EXPECT_EQ(phase1["create"]["v"]["task_status"], "CREATED") << json::dump(phase1["create"]);
  EXPECT_EQ(phase1["run"]["v"]["task_status"], "COMPLETED") << json::dump(phase1["run"]);
  const auto& files = phase1["view"]["v"]["files"];
  EXPECT_NE(std::find(files.begin(), files.end(), "KESTRO/README.md"), files.end()) << json::dump(phase1["view"]);
  EXPECT_NE(std::find(files.begin(), files.end(), "Sources/App.swift"), files.end());

  ASSERT_TRUE(phase2.is_object()) << json::dump(phase2);
  EXPECT_EQ(phase2["log"]["ok"], true) << json::dump(phase2["log"]);
  EXPECT_TRUE(phase2["log"]["v"].get<std::string>().ends_with(" 第一次提交")) << json::dump(phase2["log"]);
  const auto& status = phase2["status"]["v"];
  EXPECT_EQ(status["executor_status"], "OFFLINE") << json::dump(phase2["status"]);
  EXPECT_EQ(status["executor_note"], "KESTRO_ROUTER_ENDPOINT 未配置（执行器离线）");
  EXPECT_EQ(status["projects"], (json::Value{"p1"}));
  EXPECT_EQ(status["workspace_base"], user.base_dir().string());
  EXPECT_TRUE(status["credential_note"].get<std::string>().starts_with("master_key ")) << json::dump(status);

  // Reads asked together come back each with its own answer, in order.
  const auto& batch = phase2["batch"]["v"];
  ASSERT_EQ(batch.size(), 3u) << json::dump(phase2["batch"]);
  EXPECT_EQ(batch[0], (json::Value{{"ok", true}, {"value", phase2["log"]["v"]}}));
  EXPECT_EQ(batch[1], (json::Value{{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(batch[2]["value"]["projects"], (json::Value{"p1"}));

  for (std::size_t i = 0; i < frames().size(); ++i) {
    const auto& f = frames()[i];
    const auto& got = phase2[fmt::format("f{}", i)];
    std::string error = f.error.empty()
                            ? fmt::format("path ../x escapes workspace {}", user.base_dir().string())
                            : f.error;
    EXPECT_EQ(got, (json::Value{{"ok", false}, {"v", error}, {"t", "string"}})) << f.name << " " << f.args;
  }
}

// ---- the real executable ----

using test::shell_out;

// Starts the program with its standard error in `err_fd` (or inherited).
pid_t start_program(int err_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (err_fd >= 0) dup2(err_fd, 2);
    execl(KESTRO_EXE, KESTRO_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

using test::eventually;
using test::exit_code_within;

TEST(Program, OneInstanceARouterAndSigterm) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  NewUser user(mock->base_url);
  // The locks of an ended run are taken over, though the id they name is
  // now that of a live, unrelated process (this test): nobody holds them.
  fs::create_directories(user.lock().parent_path());
  fs::create_directories(user.base_dir() / "exec");
  const std::string unrelated = fmt::format("{}\n", getpid());
  test::write_text(user.lock(), unrelated);
  test::write_text(user.base_dir() / "exec" / "executor.lock", unrelated);

  pid_t pid = start_program();
  ASSERT_GT(pid, 0);
  const std::string pid_line = fmt::format("{}\n", pid);
  EXPECT_TRUE(eventually([&] { return fs::exists(user.lock()) && test::read_text(user.lock()) == pid_line; }))
      << "data/app.lock holds the pid";
  auto received = [&](std::string_view what) {
    return mock->with_state([&](MockState& s) {
      return std::find(s.received.begin(), s.received.end(), what) != s.received.end();
    });
  };
  EXPECT_TRUE(eventually([&] { return received("POST /executor/register"); })) << "the executor registers";
  EXPECT_TRUE(eventually([&] { return received("GET /health"); })) << "the worker probes the router";

  // A second start without a display: the notice on standard error.
  int status = 0;
  std::string out = shell_out(fmt::format("env -u DISPLAY '{}' 2>&1", KESTRO_EXE), &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(out, fmt::format("KESTRO 已经在运行 (pid {})\n", pid));

  // With a display the notice is also a message box, closed here as a user would.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t second = start_program(err_pipe[1]);
  close(err_pipe[1]);
  std::string dialog;
  EXPECT_TRUE(eventually([&] {
    dialog = text::trim(shell_out(
        fmt::format("xdotool search --onlyvisible --pid {} --name '^KESTRO$' 2>/dev/null | head -n1", second)));
    return !dialog.empty();
  })) << "no message box titled KESTRO";
  // The OK button spans the bottom of the box; a click there, as a user would.
  if (!dialog.empty()) {
    int w = 0, h = 0;
    std::string geometry = shell_out(fmt::format("xdotool getwindowgeometry --shell {}", dialog));
    for (std::string_view line : text::split_whitespace(geometry)) {
      if (line.starts_with("WIDTH=")) w = std::atoi(std::string(line.substr(6)).c_str());
      if (line.starts_with("HEIGHT=")) h = std::atoi(std::string(line.substr(7)).c_str());
    }
    shell_out(fmt::format("xdotool mousemove --window {} {} {} click 1", dialog, w / 2, h - 12));
  }
  auto second_code = exit_code_within(second, 100);
  if (!second_code) kill(second, SIGKILL), waitpid(second, nullptr, 0);
  EXPECT_EQ(second_code, 1);
  std::string notice;
  std::array<char, 256> buf{};
  while (auto n = read(err_pipe[0], buf.data(), buf.size())) {
    if (n < 0) break;
    notice.append(buf.data(), static_cast<std::size_t>(n));
  }
  close(err_pipe[0]);
  EXPECT_NE(notice.find(fmt::format("KESTRO 已经在运行 (pid {})\n", pid)), std::string::npos) << notice;
  EXPECT_EQ(test::read_text(user.lock()), pid_line) << "the second start leaves the lock alone";

  kill(pid, SIGTERM);
  auto code = exit_code_within(pid, 300);
  if (!code) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(user.lock()));
  EXPECT_FALSE(fs::exists(user.base_dir() / "exec" / "executor.lock")) << "the executor was shut down";
}

// The window closed (SIGTERM) or the program killed (SIGKILL) while the
// executor runs a task's command: the task is reported failed, by the exit
// or by the next start, and counted as claimed; none stays RUNNING.
TEST(Program, ATaskCutOffByTheEndIsReportedFailed) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  NewUser user(mock->base_url);
  const fs::path exec = user.base_dir() / "exec";
  auto post_slow_task = [&](const std::string& id) {
    test::queue_for_desktop(*mock, test::desktop_command_task(id, "sleep", {"60"}, 120));
  };
  auto status_of = [&](const std::string& id) {
    return mock->with_state([&](MockState& s) { return s.tasks.at(id).status; });
  };
  // Its command runs: the task is on record in the executor's folder.
  auto running = [&](const std::string& id) {
    return eventually([&] {
      return fs::exists(exec / "running_task.json") &&
             test::read_text(exec / "running_task.json").find(id) != std::string::npos && status_of(id) == "RUNNING";
    });
  };
  auto stop = [](pid_t pid, int sig) {
    kill(pid, sig);
    auto code = exit_code_within(pid, 300);
    if (!code) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    return code;
  };

  pid_t pid = start_program();
  ASSERT_GT(pid, 0);
  post_slow_task("t-term");
  ASSERT_TRUE(running("t-term"));
  EXPECT_EQ(stop(pid, SIGTERM), 0);
  EXPECT_EQ(status_of("t-term"), "FAILED") << "the exit reports it";

  pid = start_program();
  ASSERT_GT(pid, 0);
  post_slow_task("t-kill");
  ASSERT_TRUE(running("t-kill"));
  EXPECT_EQ(stop(pid, SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(status_of("t-kill"), "RUNNING");
  pid = start_program();  // the dead program's locks are nobody's now
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return status_of("t-kill") == "FAILED"; })) << "the next start reports it";
  EXPECT_EQ(stop(pid, SIGTERM), 0);

  mock->with_state([](const MockState& s) {
    for (const char* id : {"t-term", "t-kill"}) {
      const auto& t = s.tasks.at(id);
      ASSERT_TRUE(t.result) << id;
      EXPECT_EQ(t.result->error, (wire::WireError{"EXECUTION_FAILED", "the program ended during this task"})) << id;
    }
  });
  EXPECT_FALSE(fs::exists(exec / "running_task.json"));
  EXPECT_EQ(json::parse(test::read_text(exec / "tasks_run.json")).value(),
            (json::Value{{"claimed", 2}, {"finished", 0}}));
}

// The router refuses a finished task's result at first (a cloud restarting
// just as the task ends): the program keeps the result, says so once, and
// sends it again until the router takes it in, across a close and a new
// start too. The task ends COMPLETED with its own output, its command ran
// once, and it counts once.
TEST(Program, AResultTheRouterRefusesAtFirstEndsCompletedAndCountsOnce) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  NewUser user(mock->base_url);
  const fs::path exec = user.base_dir() / "exec";
  // Refused until the test lets it through.
  test::queue_for_desktop(*mock, test::desktop_command_task("t-wait", "sh", {"-c", "echo ran >> ran.txt"}, 60),
                          [](MockState& s) {
                            s.result_faults["t-wait"] = {wire_mock::ResultFault::Kind::Refuse, 1000, {}};
                          });
  auto task = [&] { return mock->with_state([](MockState& s) { return s.tasks.at("t-wait"); }); };
  auto refusals_left = [&] {
    return mock->with_state([](MockState& s) { return s.result_faults.at("t-wait").times; });
  };
  const fs::path said = user.dir / "stderr.txt";
  const int err_fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  auto stop = [](pid_t pid) {
    kill(pid, SIGTERM);
    auto code = exit_code_within(pid, 300);
    if (!code) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    return code;
  };

  pid_t pid = start_program(err_fd);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return refusals_left() < 1000; })) << "the result was sent";
  const auto kept = executor_host::read_running_task(exec);
  ASSERT_TRUE(kept && *kept && (*kept)->result) << "the finished result is on record";
  EXPECT_EQ(*(*kept)->result, WireResult::success("exit=0 stdout= stderr="));
  EXPECT_EQ(task().status, "RUNNING");
  EXPECT_EQ(stop(pid), 0);
  EXPECT_TRUE(fs::exists(exec / "running_task.json")) << "kept across the end";

  // The next start meets one more refusal, then the router takes it.
  mock->with_state([](MockState& s) { s.result_faults.at("t-wait").times = 1; });
  pid = start_program(err_fd);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return task().status == "COMPLETED"; }, 600)) << "sent again until taken";
  EXPECT_TRUE(eventually([&] { return desktop::read_tally(exec) == desktop::ExecutorTally{1, 1}; })) << "counted";
  EXPECT_EQ(stop(pid), 0);
  ::close(err_fd);

  EXPECT_EQ(task().result, WireResult::success("exit=0 stdout= stderr="));
  EXPECT_EQ(test::read_text(exec / "ws" / "ran.txt"), "ran\n") << "the command ran once";
  EXPECT_FALSE(fs::exists(exec / "running_task.json"));
  EXPECT_EQ(json::parse(test::read_text(exec / "tasks_run.json")).value(),
            (json::Value{{"claimed", 1}, {"finished", 1}}));
  const std::string out = test::read_text(said);
  const std::string line = fmt::format(
      "[kestro-worker] the router did not take the result of task t-wait (HTTP 503: result store unavailable); it is "
      "kept in {} and sent again until it does\n",
      (exec / "running_task.json").string());
  std::size_t lines = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << "one line for each start it waited in:\n" << out;
  EXPECT_EQ(out.find("poll/execute failed"), std::string::npos) << out;
}

// Results the router refuses at first, through the real program: the
// executor's credentials refused for a moment (401) are waited on and the
// result goes through; a body the router cannot take (400, 422) makes the
// task failed with the refusal's words. Every task ends settled at the
// router, each command ran once, and only the result the router took
// counts as finished.
TEST(Program, ARefusedResultEndsSettledAndIsNeverCountedDone) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  NewUser user(mock->base_url);
  const fs::path exec = user.base_dir() / "exec";
  struct Case {
    std::string id;
    std::uint16_t status;
    std::string code;
    std::optional<WireResult> want;  // none: the task's own output
  };
  const std::vector<Case> cases = {
      {"t-401", 401, "UNAUTHORIZED", std::nullopt},
      {"t-400", 400, "TOOL_CONTRACT_MISMATCH",
       WireResult::fail("RESULT_REFUSED",
                        "the router refused the task's result (HTTP 400 TOOL_CONTRACT_MISMATCH: not for this router)")},
      {"t-422", 422, "UNPROCESSABLE",
       WireResult::fail("RESULT_REFUSED",
                        "the router refused the task's result (HTTP 422 UNPROCESSABLE: not for this router)")},
  };
  std::string ran;
  for (const auto& c : cases) {
    test::queue_for_desktop(*mock, test::desktop_command_task(c.id, "sh", {"-c", fmt::format("echo {} >> ran.txt", c.id)}, 60),
                            [&](MockState& s) {
                              s.result_faults[c.id] = {wire_mock::ResultFault::Kind::Refuse, 1, {}, c.status, c.code,
                                                       "not for this router"};
                            });
    ran += c.id + "\n";
  }
  auto settled = [&] {
    return mock->with_state([&](MockState& s) {
      for (const auto& c : cases)
        if (s.tasks.at(c.id).status == "RUNNING" || s.tasks.at(c.id).status == "CREATED") return false;
      return true;
    });
  };
  const fs::path said = user.dir / "stderr.txt";
  const int err_fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);

  pid_t pid = start_program(err_fd);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually(settled, 300)) << "settled at the router within 30 s";
  EXPECT_TRUE(eventually([&] { return desktop::read_tally(exec) == desktop::ExecutorTally{3, 1}; }));
  kill(pid, SIGTERM);
  auto code = exit_code_within(pid, 300);
  if (!code) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(code, 0);
  ::close(err_fd);

  mock->with_state([&](MockState& s) {
    for (const auto& c : cases) {
      const auto& t = s.tasks.at(c.id);
      EXPECT_EQ(t.status, c.want ? "FAILED" : "COMPLETED") << c.id;
      EXPECT_EQ(t.result, c.want.value_or(WireResult::success("exit=0 stdout= stderr="))) << c.id;
    }
  });
  EXPECT_EQ(test::read_text(exec / "ws" / "ran.txt"), ran) << "each command ran once";
  EXPECT_FALSE(fs::exists(exec / "running_task.json"));
  const std::string out = test::read_text(said);
  for (const auto& c : cases) {
    if (!c.want) continue;
    EXPECT_NE(out.find(fmt::format("[kestro-worker] task {} failed: RESULT_REFUSED {}\n", c.id, c.want->error->message)),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(out.find("poll/execute failed"), std::string::npos) << out;
}

// A router that takes the connection and never answers holds the start in
// the executor's registration. A stop signal during the start, once the
// program holds its lock, still ends it with 0 and no lock left. The signal
// waits for the start's own word that it holds the lock (its trace, written
// once its stop handler is in place): the lock's file shows a moment
// before that, and a signal then would meet no handler at all.
TEST(Program, AStopSignalDuringTheStartEndsWithZeroAndLeavesNoLock) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted, never answered
  NewUser user(fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port)));
  test::EnvGuard trace("KESTRO_START_TRACE", "1");
  for (int sig : {SIGTERM, SIGINT}) {
    const fs::path said = user.dir / fmt::format("stderr-{}.txt", sig);
    const int err_fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    pid_t pid = start_program(err_fd);
    ::close(err_fd);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return test::read_text(said).find(" instance lock held\n") != std::string::npos; }))
        << test::read_text(said);
    EXPECT_EQ(test::read_text(user.lock()), fmt::format("{}\n", pid));
    kill(pid, sig);
    auto code = exit_code_within(pid, 300);
    if (!code) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_EQ(code, 0) << sig;
    EXPECT_FALSE(fs::exists(user.lock())) << sig;
  }
  ::close(silent);
}

TEST(Program, AStateThatCannotBeBuiltEndsWith101AndLeavesNoLock) {
  NewUser user;
  test::write_text(user.dir / "file", "");
  test::EnvGuard base("KESTRO_DESKTOP_BASE", (user.dir / "file" / "base").string());
  int status = 0;
  std::string out = shell_out(fmt::format("env -u DISPLAY '{}' 2>&1", KESTRO_EXE), &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
  EXPECT_TRUE(out.starts_with("failed to init app runtime: io error: ")) << out;
  // The folder is no fault of the disk's: the notice says which data it
  // cannot open, where, and the cause.
  const std::string base_path = (user.dir / "file" / "base").string();
  EXPECT_NE(out.find(fmt::format("KESTRO 无法启动：打不开工作区文件夹 {} 里的数据。", base_path)), std::string::npos) << out;
  EXPECT_NE(out.find("KESTRO_DESKTOP_BASE"), std::string::npos) << out;
  EXPECT_NE(out.find("详情：io error: Not a directory"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(user.lock().parent_path()));
  EXPECT_FALSE(fs::exists(user.lock()));
}

}  // namespace
}  // namespace kestro
