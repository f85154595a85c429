#include "entry.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include "app_cli.hpp"
#include "app_runtime.hpp"
#include "commands/router.hpp"
#include "start_trace.hpp"

namespace kestro::entry {

Mode select_mode(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::Window;
  for (const auto& s : kModeSwitches)
    if (args.front() == s.arg) return s.mode;
  return Mode::Window;
}

int run_window(const WindowRun& run) {
  start_trace::mark("window road entered");
  shell::prepare_process();
  auto lock = desktop::AppInstanceLock::acquire();
  if (!lock) {
    desktop::notify_already_running(lock.error());
    return 1;
  }
  start_trace::mark("instance lock held");
  (void)appinstall::repair_install(appinstall::AppPaths{appinstall::AppPaths::default_root()});  // a cut-off install
  auto runtime = desktop::AppRuntime::init();
  start_trace::mark("app runtime ready");
  if (!runtime) {
    std::fprintf(stderr, "failed to init app runtime: %s\n", runtime.error().display().c_str());
    return 101;  // the lock's file goes with it
  }
  auto state = std::make_shared<commands::State>(std::move(*runtime));
  std::shared_ptr<desktop::WatchdogSlot> slot;
  std::shared_ptr<desktop::ExecutorView> view;
  if (auto rt = state->lock()) {
    slot = (*rt)->watchdog;
    view = (*rt)->executor_view;
  }
  auto stop = std::make_shared<desktop::StopFlag>();
  // From here on every road out stops the worker, shuts the executor down and
  // deletes the lock file.
  desktop::ExitHook exit_hook(state, stop, std::move(*lock));
  auto give_up = [&](std::string_view what, const std::string& why) {
    std::fprintf(stderr, "kestro: %.*s%s\n", static_cast<int>(what.size()), what.data(), why.c_str());
    exit_hook();
    return 101;
  };
  if (!desktop::start_worker(slot, view, stop)) return give_up("failed to start the worker thread", "");
  auto router = commands::Router::make(commands::all_bindings());
  if (!router) return give_up("the command table does not match its bindings: ", router.error().display());

  start_trace::mark("worker and router ready");
  auto context = app_context::assemble_on_context_thread(app_context::embedded_assets());
  start_trace::mark("application context assembled");
  if (!context) {
    if (context.error().kind() == ErrorKind::ResourceExhausted) return give_up("", context.error().message());
    return give_up("the generated application context failed during its creation: ", context.error().display());
  }
  auto app = shell::Builder()
                 .options(run.options)
                 .manage(state)
                 .setup(desktop::window_setup)
                 .router(*router)
                 .build(std::move(*context));
  if (!app) return give_up("failed to build the window: ", app.error().display());
  start_trace::mark("window built");

  desktop::set_current_exit_hook(&exit_hook);
  int code = (*app)->run([&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Exit) exit_hook();
    if (run.observer) run.observer(a, ev);
  });
  desktop::set_current_exit_hook(nullptr);
  return code;
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Mode mode = select_mode(args);
  if (mode == Mode::Window) return run_window();
  if (mode == Mode::AppCli) return app_cli::run_app_cli(std::span<const std::string_view>(args).subspan(1));
  for (const auto& s : kModeSwitches)
    if (s.mode == mode && s.self_test) {
      const int status = s.self_test();
      return s.status_ignored ? 0 : status;
    }
  // Every switch of the table has its mode; the window is the default.
  return run_window();
}

}  // namespace kestro::entry
