// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// Opening the program again right after closing it. The window leaves the
// screen at once, but a program closed during a task holds its instance
// lock for seconds more while it ends (it waits for the executor, then
// reports the task cut off); a start meanwhile waits for it and shows its
// window, rather than say that KESTRO is running when nothing shows. (A
// start beside a live window is refused: program_window_test.)
//
// Every wait of an ending program has its bound, the report's answer
// included (ExitHook::kReportWait), so a start slower than that to look
// would find it gone. The test keeps the closed program in its last step
// instead: the router holds its report, and the program is stopped the
// moment the report arrives, until the second start has said it waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "kestro/text.hpp"
#include "kestro/wire_mock.hpp"
#include "desktop_task.hpp"
#include "test_support.hpp"

// Last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Starts the program with its standard error in `err`.
pid_t start_program(const fs::path& err) {
  pid_t pid = fork();
  if (pid == 0) {
    if (FILE* f = std::fopen(err.c_str(), "w")) dup2(fileno(f), 2);
    execl(KESTRO_EXE, KESTRO_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

using test::eventually;
using test::exit_code_within;

// The program's main window on the screen, if it shows one.
std::string main_window(pid_t pid) {
  return std::string(text::trim(test::shell_out(fmt::format(
      "xdotool search --all --onlyvisible --pid {} --name '^KESTRO Desktop$' 2>/dev/null | head -n1", pid))));
}

// What a window manager sends when the title bar's close button is pressed.
bool close_window(const std::string& id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::strtoul(id.c_str(), nullptr, 10);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

// A program of the test's, ended (stopped or not) and reaped when the test
// leaves early: neither one stopped nor one running outlives the test.
struct Started {
  pid_t pid = -1;
  explicit Started(pid_t p) : pid(p) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::optional<int> ended_within(int tenths) {
    auto code = exit_code_within(pid, tenths);
    if (code) pid = -1;
    return code;
  }
};

TEST(Reopen, AStartRightAfterTheWindowClosedDuringATaskGetsAWindow) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  test::TempDir dir{"kestro-reopen"};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()};
  test::EnvGuard router{"KESTRO_ROUTER_ENDPOINT", mock->base_url};
  test::EnvGuard unset[] = {{"KESTRO_DESKTOP_BASE", std::nullopt},
                            {"KESTRO_EXECUTOR_ID", std::nullopt},
                            {"KESTRO_PROJECT_ID", std::nullopt},
                            {"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt}};
  const fs::path exec = dir / "ws" / "desktop" / "exec";
  const fs::path lock = dir / "home" / "data" / "app.lock";

  // A task whose command runs for an hour: the executor holds it when the
  // window is closed.
  const WireTask t = test::desktop_command_task("t-long", "sleep", {"3600"}, 3600);
  test::queue_for_desktop(*mock, t);
  auto status = [&] { return mock->with_state([&](MockState& s) { return s.tasks.at(t.task_id).status; }); };

  Started first(start_program(dir / "first.err"));
  ASSERT_GT(first.pid, 0);
  std::string window;
  EXPECT_TRUE(eventually([&] { return !(window = main_window(first.pid)).empty(); }))
      << "the first start shows no window";
  ASSERT_TRUE(eventually([&] { return fs::exists(exec / "running_task.json") && status() == "RUNNING"; }))
      << "the task does not run";

  // The report of the cut task is held, and its sender stopped as it arrives.
  mock->with_state([&](MockState& s) {
    s.result_faults[t.task_id] = {.kind = wire_mock::ResultFault::Kind::Hold,
                                  .late = std::chrono::minutes(5),
                                  .on_hold = [pid = first.pid] { kill(pid, SIGSTOP); }};
  });
  ASSERT_TRUE(close_window(window));
  EXPECT_TRUE(eventually([&] { return main_window(first.pid).empty(); })) << "the window did not leave";
  int stopped = 0;
  const bool reported = eventually([&] { return waitpid(first.pid, &stopped, WNOHANG | WUNTRACED) == first.pid; }, 600);
  if (reported && !WIFSTOPPED(stopped)) first.pid = -1;  // it ended, and is reaped
  ASSERT_TRUE(reported && WIFSTOPPED(stopped))
      << "the closed program did not report the task it cut off, or ended (wait status " << stopped << ")";
  // Kept in its last step: it holds the lock, says it is ending, and its
  // report waits at the router.
  EXPECT_EQ(test::read_text(dir / "home" / "data" / "app.ending"), fmt::format("{}\n", first.pid))
      << "the closed program does not say it is ending";
  EXPECT_EQ(test::read_text(lock), fmt::format("{}\n", first.pid));
  EXPECT_EQ(mock->with_state([](const MockState& s) { return s.results_held; }),
            (std::map<std::string, std::uint32_t>{{t.task_id, 1}}));

  Started second(start_program(dir / "second.err"));
  ASSERT_GT(second.pid, 0);
  const std::string waits =
      fmt::format("the KESTRO that was just closed (pid {}) is still ending; waiting for it", first.pid);
  EXPECT_TRUE(eventually([&] { return test::read_text(dir / "second.err").find(waits) != std::string::npos; }, 600))
      << "the second start does not wait for the closed program: " << test::read_text(dir / "second.err");
  mock->release_results(t.task_id);
  kill(first.pid, SIGCONT);

  EXPECT_TRUE(eventually([&] { return !main_window(second.pid).empty(); })) << "the start right after shows no window";
  EXPECT_EQ(first.ended_within(300), 0);
  EXPECT_TRUE(eventually([&] { return status() == "FAILED"; })) << "the router did not take in the cut task's report";

  const std::string said = test::read_text(dir / "second.err");
  EXPECT_EQ(said.find("已经在运行"), std::string::npos) << said;
  EXPECT_EQ(test::read_text(lock), fmt::format("{}\n", second.pid));

  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.ended_within(300), 0);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(dir / "home" / "data" / "app.ending"));
}

}  // namespace
}  // namespace kestro
