// The program's entry: picks the mode from the first argument and runs it.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "selftest/selftest.hpp"
#include "shell/shell.hpp"

namespace kestro::entry {

enum class Mode {
  Window,  // no argument, or any first argument not in the table
  AppCli,
  ExecutorSmoke,
  WatchdogSmoke,
  CredentialSmoke,
  UiSmoke,
  CloudSmoke,
  CloudSmokeMock,
  P07Smoke,
  P07bSmoke,
  SelfCheck,
};

struct ModeSwitch {
  std::string_view arg;
  Mode mode;
  // A self-test that is built: the process ends with the status it returns,
  // or with 0 whatever it returns when `status_ignored` (a test without a
  // failing verdict, whose only failure is the stop that ends the process
  // from inside).
  int (*self_test)() = nullptr;
  bool status_ignored = false;
};

// The first arguments that leave the windowed road, matched exactly and
// case-sensitively before anything else starts.
inline constexpr ModeSwitch kModeSwitches[] = {
    {"app", Mode::AppCli},
    {"--executor-smoke", Mode::ExecutorSmoke, selftest::executor_smoke},
    {"--watchdog-smoke", Mode::WatchdogSmoke, selftest::watchdog_smoke},
    {"--credential-smoke", Mode::CredentialSmoke, selftest::credential_smoke},
    {"--ui-smoke", Mode::UiSmoke, selftest::ui_smoke, true},
    {"--cloud-smoke", Mode::CloudSmoke, selftest::cloud_smoke},
    {"--cloud-smoke-mock", Mode::CloudSmokeMock, selftest::cloud_smoke_mock},
    {"--p07-smoke", Mode::P07Smoke, selftest::p07_smoke},
    {"--p07b-smoke", Mode::P07bSmoke, selftest::p07b_smoke},
    {"--self-check", Mode::SelfCheck},
};

// `args` without the program name; only the first one counts.
Mode select_mode(std::span<const std::string_view> args);

struct WindowRun {
  shell::Options options;
  // Sees every run event after the program's own handling (benchmarks, tests).
  std::function<void(shell::App&, const shell::RunEvent&)> observer;
};

// The windowed program: takes the single-instance lock, builds the
// application state and starts the worker, builds the application context on
// its own thread, opens the window and runs the event loop. Returns the exit
// code: the loop's, 1 when the lock cannot be taken, or 101 when the state, a
// start-up thread, the context or the window shell cannot be built.
int run_window(const WindowRun& run = {});

// The whole program: mode selection, then that mode. Returns the exit code.
int run(int argc, char** argv);

}  // namespace kestro::entry
