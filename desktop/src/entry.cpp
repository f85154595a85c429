#include "entry.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app_cli.hpp"
#include "app_runtime.hpp"
#include "cloud/transport.hpp"
#include "commands/router.hpp"
#include "master_key_check.hpp"
#include "shell/process_end.hpp"
#include "shell/threads.hpp"
#include "start_notices.hpp"
#include "start_trace.hpp"

namespace kestro::entry {

Mode select_mode(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::Window;
  for (const auto& s : kModeSwitches)
    if (args.front() == s.arg) return s.mode;
  return Mode::Window;
}

namespace {

// From the moment the instance lock is held until the window's own handlers
// take over, a stop signal ends the program as far as it can the way closing
// the window would: the lock file goes (it is on process_end's list while
// held), and the process ends with 0. The window does not handle SIGHUP
// itself, so that one stays here throughout.
class EarlyStop {
 public:
  EarlyStop() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { shell::process_end::now_from_signal(0); };
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &previous_[i]);
  }
  ~EarlyStop() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EarlyStop(const EarlyStop&) = delete;
  EarlyStop& operator=(const EarlyStop&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] {};
};

// How long the exit waits for a command body that still runs (a cloud call
// can take minutes) before it gives it up.
constexpr std::chrono::milliseconds kCommandGrace{2000};

}  // namespace

// ---- the window's threads, and how each end treats them ----------------------
//
// The threads of the windowed program, what each holds, and for how long:
//   the loop thread     this one, from the start of run_window: the windows,
//                       the web views, the page's pending replies, every
//                       GLib source. It takes the state's lock only at the
//                       start (a moment) and at the end (ExitHook, at most
//                       ExitHook::kStateWait). Every end runs here.
//   the command thread  commands::Router's, started by the first page call:
//                       one command body at a time, with the state's lock
//                       for as long as the body uses it (see commands::State
//                       for how long); a body may hand work to the loop and
//                       wait for it.
//   the worker          start_worker: the executor's slot, for a supervision
//                       step or a poll-and-run cycle (a registration with a
//                       router that never answers: the client's time-out);
//                       never the state's lock.
//   the master key check  MasterKeyCheck: the Secret Service, up to its own
//                       time-out, and the system's unlock window for as long
//                       as the user leaves it open; no lock of ours beyond a
//                       few bytes' copy. A check asked for again after a
//                       dismissed window is another such thread.
//   the describer       the file chooser's: the sizes of the chosen files;
//                       nothing shared but what it was given.
//   the sweeper         sweep_stale_temporaries_at_start: one listing of each
//                       of the program's folders and the download folder,
//                       deleting what ended processes left half-written;
//                       it holds nothing shared and is never waited for (an
//                       end while it runs ends the process through
//                       process_end::now; the next start sweeps again).
//   the context thread  app_context: builds the page's context and is joined
//                       before the window is built.
// None of them starts before the window is built: the start changes the
// environment (shell::prepare_process, the first build) while the program
// has no thread of its own, and each change checks it.
//
// How each end treats them:
//   the window's end (the last window closed, SIGTERM or SIGINT, `shutdown`):
//     the loop ends; Router::stop drops the queued calls, gives up a body's
//     wait for the loop and gives a running body kCommandGrace; the exit
//     hook stops the worker, shuts the executor down (giving the worker
//     ExitHook::kSlotWait) and deletes the lock file. When a body or the
//     worker is still busy, or the master key check still waits on the
//     Secret Service, the process ends through process_end::now and they
//     stop with it, holding what they use; otherwise run_window returns and
//     the program tears down; so does a sweeper still listing. The
//     describer is never waited for: it holds what it reads, and its answer
//     is dropped once the window is gone.
//   a start that fails: before the window is built no thread of ours runs
//     and run_window returns; after, the exit hook runs and the process ends
//     as above.
//   `restart`: the lock is given up first, the new process starts, and this
//     one ends at once through process_end::now; every thread stops with it.
//   a stop signal before the window's handlers exist, or SIGHUP at any time
//     (EarlyStop): process_end::now_from_signal; every thread stops with it.
// The lock file goes at every end. What an abrupt end leaves behind the next
// start cleans: the executor's lock file (a dead owner's file is taken over),
// the temporary file of a write or a download that was cut off (swept by
// its name at start), and the processes a command run started (their
// process keeper ends them when its parent is gone).

int run_window(const WindowRun& run) {
  threads::Named loop(threads::Role::Loop);
  start_trace::mark("window road entered");
  shell::prepare_process();
  // A program whose window was just closed may still be ending: it is waited
  // for here, before there is a window of ours that could look hung.
  auto lock = desktop::AppInstanceLock::acquire(desktop::AppInstanceLock::kEndingWait);
  if (!lock) {
    // A data folder that cannot be written is named with what to do, rather
    // than the system's bare words.
    desktop::notify_already_running(desktop::lock_failure_notice(
        appinstall::AppPaths{appinstall::AppPaths::default_root()}.data_dir(), lock.error()));
    return 1;
  }
  EarlyStop early_stop;
  start_trace::mark("instance lock held");
  (void)appinstall::repair_install(appinstall::AppPaths{appinstall::AppPaths::default_root()});  // a cut-off install
  // A damaged database is set aside and made afresh; the window says so.
  std::vector<memory::SetAside> set_aside;
  // The executor's first registration is the worker's: a router that never
  // answers must not keep the window from showing.
  auto runtime = desktop::AppRuntime::init_without_master_key(desktop::FirstStart::ByTheWorker, &set_aside);
  start_trace::mark("app runtime ready");
  if (!runtime) {
    std::fprintf(stderr, "failed to init app runtime: %s\n", runtime.error().display().c_str());
    // Started from the desktop there is no terminal: the message box says
    // which folder, where and what to do. The program ends once it is closed
    // (the next start finds the folder as the person left it).
    desktop::show_message_box(desktop::start_failure_notice(desktop::desktop_base(), runtime.error(), set_aside),
                              desktop::MessageKind::Error);
    return 101;  // the lock's file goes with it
  }
  const std::string set_aside_text = desktop::set_aside_notice(set_aside);
  if (!set_aside_text.empty()) {
    std::fprintf(stderr, "kestro: %s\n", set_aside_text.c_str());
    std::fflush(stderr);
  }
  auto state = std::make_shared<commands::State>(std::move(*runtime));
  std::shared_ptr<desktop::WatchdogSlot> slot;
  std::shared_ptr<desktop::ExecutorView> view;
  std::shared_ptr<desktop::CredentialNote> credential_note;
  std::shared_ptr<desktop::LateNotices> notices;
  if (auto rt = state->lock()) {
    slot = (*rt)->watchdog;
    view = (*rt)->executor_view;
    credential_note = (*rt)->credential_note;
    notices = (*rt)->notices;
  }
  auto stop = std::make_shared<desktop::StopFlag>();
  // From here on every road out stops the worker, shuts the executor down and
  // deletes the lock file.
  desktop::ExitHook exit_hook(state, stop, std::move(*lock));
  std::unique_ptr<desktop::KeyringWatch> keyring;
  // A thread of ours still busy keeps what it uses: the process then ends
  // without tearing it down.
  std::thread sweep;
  auto sweep_done = std::make_shared<std::atomic<bool>>(false);
  auto leave = [&](int code, bool threads_ended) {
    // What has finished is joined even on the way out without teardown: a
    // thread left unjoined at the end is a leak to the thread checker.
    if (keyring && keyring->finished()) keyring.reset();
    if (sweep.joinable() && sweep_done->load()) sweep.join();
    if (!threads_ended || keyring || sweep.joinable()) shell::process_end::now(code);
    return code;
  };
  auto give_up = [&](std::string_view what, const std::string& why) {
    std::fprintf(stderr, "kestro: %.*s%s\n", static_cast<int>(what.size()), what.data(), why.c_str());
    return leave(101, exit_hook());
  };
  auto router = commands::Router::make(commands::all_bindings());
  if (!router) return give_up("the command table does not match its bindings: ", router.error().display());
  start_trace::mark("router ready");
  auto context = app_context::assemble_on_context_thread(app_context::embedded_assets());
  start_trace::mark("application context assembled");
  if (!context) {
    if (context.error().kind() == ErrorKind::ResourceExhausted) return give_up("", context.error().message());
    return give_up("the generated application context failed during its creation: ", context.error().display());
  }
  app_context::note_standin(*context);
  // The moment the last window has left the screen the program is ending,
  // though its pages, the commands and the executor take a few seconds more:
  // a start from then on waits for it rather than refuse.
  shell::Options options = run.options;
  options.on_leaving = [&exit_hook, then = run.options.on_leaving] {
    exit_hook.mark_ending();
    if (then) then();
  };
  auto app = shell::Builder()
                 .options(std::move(options))
                 .manage(state)
                 .setup(desktop::window_setup)
                 .router(*router)
                 .build(std::move(*context));
  if (!app) return give_up("failed to build the window: ", app.error().display());
  start_trace::mark("window built");

  // The program's own threads start now, with the environment settled.
  // The Secret Service may take long to answer, or never, and a locked
  // keyring waits for the user: the window does not wait for either. What a
  // sign-in had to keep in memory meanwhile goes to the keyring once it can.
  keyring = std::make_unique<desktop::KeyringWatch>(
      credential_note, [] { return std::make_unique<WinCredStore>(); },
      desktop::KeyCheckOptions{.on_success = cloud::keep_in_keyring_what_memory_holds});
  // The sweep first: from it on, what any command finds of its /tmp folder
  // reaches the window, the worker's first task's included.
  if (auto rt = state->lock()) sweep = desktop::sweep_stale_temporaries_at_start(**rt, sweep_done);
  if (!desktop::start_worker(slot, view, stop, notices)) return give_up("failed to start the worker thread", "");
  start_trace::mark("worker started");

  desktop::set_current_exit_hook(&exit_hook);
  bool commands_ended = true;
  bool executor_ended = true;
  int code = (*app)->run([&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      keyring->watch(a);
      desktop::set_current_keyring_watch(keyring.get());
      if (auto* main = a.window("main"); main && !set_aside_text.empty()) main->show_notice(set_aside_text);
      // Detached at the Exit event, before the application goes.
      if (notices)
        notices->attach([&a](const std::string& id, const std::string& text) {
          a.post([&a, id, text] {
            if (auto* main = a.window("main")) main->show_notice(id, text);
          });
        });
    }
    if (ev.kind == shell::RunEvent::Kind::ExitRequested) exit_hook.mark_ending();
    if (ev.kind == shell::RunEvent::Kind::Exit) {
      exit_hook.mark_ending();  // before the slow part of the end
      if (notices) notices->detach();
      desktop::set_current_keyring_watch(nullptr);
      keyring->stop();
      commands_ended = router->stop(kCommandGrace);
      executor_ended = exit_hook();
    }
    if (run.observer) run.observer(a, ev);
  });
  desktop::set_current_exit_hook(nullptr);
  // A body given up on still uses the window and the state, or the worker is
  // still in a registration or a task: the lock file is gone, and the
  // process ends here rather than tear them down under it.
  return leave(code, commands_ended && executor_ended);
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
