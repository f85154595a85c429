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
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

  // A task whose command runs for a minute: the executor holds it when the
  // window is closed.
  const WireTask t = test::desktop_command_task("t-long", "sleep", {"60"}, 120);
  test::queue_for_desktop(*mock, t);
  auto status = [&] { return mock->with_state([&](MockState& s) { return s.tasks.at(t.task_id).status; }); };

  const pid_t first = start_program(dir / "first.err");
  ASSERT_GT(first, 0);
  std::string window;
  EXPECT_TRUE(eventually([&] { return !(window = main_window(first)).empty(); })) << "the first start shows no window";
  ASSERT_TRUE(eventually([&] { return fs::exists(exec / "running_task.json") && status() == "RUNNING"; }))
      << "the task does not run";

  ASSERT_TRUE(close_window(window));
  EXPECT_TRUE(eventually([&] { return main_window(first).empty(); })) << "the window did not leave";
  usleep(300 * 1000);
  EXPECT_EQ(test::read_text(dir / "home" / "data" / "app.ending"), fmt::format("{}\n", first))
      << "the closed program does not say it is ending";
  // Still ending: the executor has not let go of the task yet.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the closed program ended before the test could start again";
  EXPECT_TRUE(fs::exists(lock));

  const pid_t second = start_program(dir / "second.err");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(eventually([&] { return !main_window(second).empty(); })) << "the start right after shows no window";
  auto first_code = exit_code_within(first, 300);
  if (!first_code) kill(first, SIGKILL), waitpid(first, nullptr, 0);
  EXPECT_EQ(first_code, 0);
  EXPECT_EQ(status(), "FAILED") << "the closed program reports the task it cut off";

  const std::string said = test::read_text(dir / "second.err");
  EXPECT_NE(said.find(fmt::format("the KESTRO that was just closed (pid {}) is still ending; waiting for it", first)),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("已经在运行"), std::string::npos) << said;
  EXPECT_EQ(test::read_text(lock), fmt::format("{}\n", second));

  kill(second, SIGTERM);
  auto second_code = exit_code_within(second, 300);
  if (!second_code) kill(second, SIGKILL), waitpid(second, nullptr, 0);
  EXPECT_EQ(second_code, 0);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(dir / "home" / "data" / "app.ending"));
}

}  // namespace
}  // namespace kestro
