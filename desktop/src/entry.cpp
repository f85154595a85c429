#include "entry.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "app_cli.hpp"
#include "app_runtime.hpp"
#include "commands/router.hpp"
#include "master_key_check.hpp"
#include "start_trace.hpp"

namespace kestro::entry {
namespace {

// Tells the user once when the master key check fails or does not answer in
// time, on standard error and over the window. The returned source is
// destroyed when the window ends.
GSource* watch_key_check(shell::App& app, std::shared_ptr<desktop::MasterKeyCheck> check) {
  struct Watch {
    shell::App* app;
    std::shared_ptr<desktop::MasterKeyCheck> check;
  };
  GSource* source = g_timeout_source_new(100);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        if (auto notice = w->check->due(desktop::MasterKeyCheck::Clock::now())) {
          if (notice->cause)
            std::fprintf(stderr, "kestro: %s (%s)\n", notice->text.c_str(), notice->cause->c_str());
          else
            std::fprintf(stderr, "kestro: %s\n", notice->text.c_str());
          std::fflush(stderr);
          if (auto* main = w->app->window("main")) main->show_notice(notice->text);
          return G_SOURCE_REMOVE;
        }
        return w->check->finished() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new Watch{&app, std::move(check)}, [](gpointer p) { delete static_cast<Watch*>(p); });
  g_source_attach(source, nullptr);
  return source;
}

}  // namespace

Mode select_mode(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::Window;
  for (const auto& s : kModeSwitches)
    if (args.front() == s.arg) return s.mode;
  return Mode::Window;
}

namespace {

// From the moment the instance lock is held until the window's own handlers
// take over, a stop signal ends the program as far as it can the way closing
// the window would: the lock file goes, and the process ends with 0 (the
// window does not handle SIGHUP itself, so that one stays here throughout).
// Only what a signal handler may call is used here.
class EarlyStop {
 public:
  explicit EarlyStop(const std::filesystem::path& lock) {
    const std::string& p = lock.native();
    if (p.size() < sizeof g_lock_path) {
      std::memcpy(g_lock_path, p.c_str(), p.size() + 1);
      g_armed = 1;
    }
    struct sigaction sa {};
    sa.sa_handler = &EarlyStop::on_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
  }
  ~EarlyStop() {
    g_armed = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EarlyStop(const EarlyStop&) = delete;
  EarlyStop& operator=(const EarlyStop&) = delete;
  // The lock file is no longer ours to delete.
  static void disarm() { g_armed = 0; }

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  static void on_signal(int) {
    if (g_armed) ::unlink(g_lock_path);
    ::_exit(0);
  }
  static inline volatile std::sig_atomic_t g_armed = 0;
  static inline char g_lock_path[4096] = {};
  struct sigaction previous_[std::size(kSignals)] {};
};

// How long the exit waits for a command body that still runs (a cloud call
// can take minutes) before it gives it up.
constexpr std::chrono::milliseconds kCommandGrace{2000};

}  // namespace

int run_window(const WindowRun& run) {
  start_trace::mark("window road entered");
  shell::prepare_process();
  auto lock = desktop::AppInstanceLock::acquire();
  if (!lock) {
    desktop::notify_already_running(lock.error());
    return 1;
  }
  EarlyStop early_stop(lock->path());
  start_trace::mark("instance lock held");
  (void)appinstall::repair_install(appinstall::AppPaths{appinstall::AppPaths::default_root()});  // a cut-off install
  // The executor's first registration is the worker's: a router that never
  // answers must not keep the window from showing.
  auto runtime = desktop::AppRuntime::init_without_master_key(desktop::FirstStart::ByTheWorker);
  start_trace::mark("app runtime ready");
  if (!runtime) {
    std::fprintf(stderr, "failed to init app runtime: %s\n", runtime.error().display().c_str());
    EarlyStop::disarm();
    return 101;  // the lock's file goes with it
  }
  if (auto sweep = desktop::sweep_stale_temporaries_at_start(*runtime); sweep.joinable()) sweep.detach();
  auto state = std::make_shared<commands::State>(std::move(*runtime));
  // The Secret Service may take long to answer, or never: the window does not wait for it.
  auto key_check = std::make_shared<desktop::MasterKeyCheck>(state, std::make_unique<WinCredStore>());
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
  auto end = [&] {
    EarlyStop::disarm();
    return exit_hook();
  };
  // A key check still waiting on the Secret Service is left to the end of
  // the process, which then ends without tearing down under it.
  auto leave = [&](int code) {
    if (!key_check->finished()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  };
  auto give_up = [&](std::string_view what, const std::string& why) {
    std::fprintf(stderr, "kestro: %.*s%s\n", static_cast<int>(what.size()), what.data(), why.c_str());
    if (!end()) {  // the worker still registers: nothing is torn down under it
      std::fflush(nullptr);
      std::_Exit(101);
    }
    return leave(101);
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
  app_context::note_standin(*context);
  auto app = shell::Builder()
                 .options(run.options)
                 .manage(state)
                 .setup(desktop::window_setup)
                 .router(*router)
                 .build(std::move(*context));
  if (!app) return give_up("failed to build the window: ", app.error().display());
  start_trace::mark("window built");

  desktop::set_current_exit_hook(&exit_hook);
  bool commands_ended = true;
  bool executor_ended = true;
  GSource* key_watch = nullptr;
  int code = (*app)->run([&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) key_watch = watch_key_check(a, key_check);
    if (ev.kind == shell::RunEvent::Kind::Exit) {
      if (key_watch) g_source_destroy(key_watch);
      commands_ended = router->stop(kCommandGrace);
      executor_ended = end();
    }
    if (run.observer) run.observer(a, ev);
  });
  desktop::set_current_exit_hook(nullptr);
  if (key_watch) g_source_unref(key_watch);
  if (!commands_ended || !executor_ended) {
    // A body given up on still uses the window and the state, or the worker
    // is still in a registration or a task; the lock file is gone, so the
    // process ends here rather than tear them down under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return leave(code);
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
