// The windowed program's one application state: the project controller, the
// local agent, the embedded executor's watchdog slot and the application
// home. The window shell keeps it behind one mutex (commands::State); every
// command that takes the state locks it inside its body.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestro/agent.hpp"
#include "kestro/appinstall.hpp"
#include "kestro/error.hpp"
#include "kestro/project.hpp"
#include "kestro/watchdog.hpp"
#include "shell/guarded.hpp"

namespace kestro::desktop {

// Shared by the state and the worker thread. Lock order: the state's mutex
// before this one; the worker takes only this one.
using WatchdogSlot = shell::Guarded<std::optional<Watchdog>>;

struct AppRuntime {
  std::filesystem::path workspace_base;
  ProjectController controller;
  LocalAgent agent;
  std::string executor_id;
  std::string base_executor_id;
  appinstall::AppPaths app_paths;
  std::optional<std::string> executor_note;
  std::optional<std::string> credential_note;
  std::chrono::steady_clock::time_point started;
  std::int64_t started_at_ms = 0;
  std::shared_ptr<WatchdogSlot> watchdog;

  // Builds the state from the environment; fails with the text start-up
  // prints after "failed to init app runtime".
  static Result<AppRuntime> init();

  // Re-points the embedded executor to a cloud project; returns the new
  // executor id. The caller holds the state's lock.
  Result<std::string> rebind_executor(std::string_view project_id);
  void shutdown_watchdog();
};

}  // namespace kestro::desktop
