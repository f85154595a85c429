#include "entry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "test_support.hpp"

namespace kestro::entry {
namespace {

Mode pick(std::vector<std::string_view> args) { return select_mode(args); }

TEST(ModeSelection, FirstArgumentOnlyAndExactly) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Window},
      {{"app"}, Mode::AppCli},
      {{"app", "version"}, Mode::AppCli},
      {{"APP"}, Mode::Window},
      {{" app"}, Mode::Window},
      {{"--cloud-smoke-mock"}, Mode::CloudSmokeMock},
      {{"--cloud-smoke"}, Mode::CloudSmoke},
      {{"--cloud-smoke-mockx"}, Mode::Window},
      {{"--ui-smoke"}, Mode::UiSmoke},
      {{"--p07b-smoke"}, Mode::P07bSmoke},
      {{"--self-check"}, Mode::SelfCheck},
      {{"--executor-smoke", "--watchdog-smoke"}, Mode::ExecutorSmoke},
      {{"--watchdog-smoke", "extra"}, Mode::WatchdogSmoke},
      {{"--EXECUTOR-SMOKE"}, Mode::Window},
      {{"--Watchdog-Smoke"}, Mode::Window},
      {{"--executor-smoke=1"}, Mode::Window},
      {{"-executor-smoke"}, Mode::Window},
      {{"--watchdog-smoke "}, Mode::Window},
      {{"--verbose", "app"}, Mode::Window},
      {{""}, Mode::Window},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.args), c.mode) << (c.args.empty() ? "<none>" : c.args[0]);
  EXPECT_EQ(std::size(kModeSwitches), 10u);
}

// The roads that later work fills in say so and exit 2, before any window.
TEST(ModeSelection, UnbuiltModesExitTwo) {
  for (const auto& s : kModeSwitches) {
    if (s.self_test) continue;  // run for real by their own tests
    if (s.mode == Mode::AppCli) continue;  // the command line has its own acceptance
    int status = -1;
    const std::string out = test::shell_out(fmt::format("env -u DISPLAY {} {} extra 2>&1", KESTRO_EXE, s.arg), &status);
    ASSERT_TRUE(WIFEXITED(status)) << s.arg;
    EXPECT_EQ(WEXITSTATUS(status), 2) << s.arg;
    EXPECT_EQ(out, fmt::format("kestro: {} is not built yet\n", s.arg));
  }
}

// The start-up probe of a fresh install: no window, ends by itself with 0.
TEST(ModeSelection, SelfCheckEndsByItself) {
  int status = -1;
  const std::string out = test::shell_out(fmt::format("env -u DISPLAY timeout 60 {} --self-check 2>&1", KESTRO_EXE), &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "self-check: ok\n");
}

}  // namespace
}  // namespace kestro::entry
