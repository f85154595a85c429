// The windowed program's one application state: the project controller, the
// local agent, the embedded executor's watchdog slot and the application
// home; the single-instance lock taken before it; the worker thread that
// drives the watchdog; and what the window's end undoes. The window shell
// keeps the state behind one lock (commands::State, where its holders are
// listed); every command that takes the state locks it inside its body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/agent.hpp"
#include "kestro/appinstall.hpp"
#include "kestro/credentials.hpp"
#include "kestro/error.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/memory.hpp"
#include "kestro/project.hpp"
#include "kestro/watchdog.hpp"
#include "shell/guarded.hpp"
#include "shell/process_end.hpp"
#include "shell/shell.hpp"
#include "shell/threads.hpp"
#include "start_notices.hpp"

namespace kestro::desktop {

// Shared by the state and the worker thread. Lock order: the state's lock
// before this one; the worker takes only this one. Holders: the worker, for
// one supervision step or one poll-and-run cycle (a registration with a
// router that never answers: the client's time-out; a task: as long as it
// runs); a rebind (command thread, under the state's lock); the window's end
// (loop thread, at most ExitHook::kSlotWait).
using WatchdogSlot = shell::Guarded<std::optional<Watchdog>>;

// The tasks an executor folder's executor has run to an outcome, across
// every run of the program: claimed (ended well or not) and finished well.
struct ExecutorTally {
  std::uint64_t claimed = 0;
  std::uint64_t finished = 0;
  bool operator==(const ExecutorTally&) const = default;
};

// The tally kept in an executor folder; zeros when there is none or it cannot
// be read.
ExecutorTally read_tally(const std::filesystem::path& exec_dir);
// Writes the folder's tally whole (failures go to standard error: the count
// is a report, the task itself has run).
void write_tally(const std::filesystem::path& exec_dir, const ExecutorTally& tally);

// What keeps an executor from starting, as the page shows it: `words`, the
// step that failed and, where it can be told, why, in plain words, naming
// the file or folder concerned; `detail`, the error's own text.
struct StartFailureWords {
  std::string words;
  std::string detail;
  bool operator==(const StartFailureWords&) const = default;
};

// What the page may poll about the embedded executor without waiting for the
// slot: whoever changes the watchdog (the worker after each step, a rebind,
// a shutdown) publishes what it now reads, while it still holds the slot.
struct ExecutorReading {
  bool present = false;  // a watchdog is in the slot (and its lock is sound)
  WatchdogState state = WatchdogState::Stopped;
  bool has_host = false;
  std::string project_id;  // the project the watchdog in the slot serves
  ExecutorTally tally;     // of the watchdog's folder, as the view keeps it
  // Where the watchdog reaches its router and keeps its executor: what the
  // window's end needs to report a task the worker is still running.
  std::string router;
  std::filesystem::path exec_dir;
  // Why its executor does not run while the watchdog retries, in the
  // window's words with the error's own text (start_failure_words); none
  // while it runs.
  std::optional<StartFailureWords> failure;
  // A finished task's result its executor keeps sending because the router
  // has not taken it in yet; while no host runs, the result the folder's
  // record keeps (Hold::NoHost; see read_executor).
  std::optional<executor_host::WaitingResult> waiting = std::nullopt;
  // The latest result of this run the router refused as a body, and how
  // that ended. The view keeps it across hosts (see ExecutorView::publish).
  std::optional<executor_host::RefusedResult> refused = std::nullopt;

  // Everything but the tally, which only the view keeps, and the record on
  // disk (read_executor). Reads nothing but memory: any thread.
  static ExecutorReading of(const std::optional<Watchdog>& slot);
  // "OFFLINE", "STOPPED", "RUNNING", "RECOVERING" or "SHUTDOWN".
  std::string_view status() const;
  // Healthy and holding a started executor host.
  bool online() const;
  bool operator==(const ExecutorReading&) const = default;
};

// ExecutorReading::of, and, while a watchdog serves without a host (the
// watchdog dropped it, or no start has got through), the result its
// folder's record keeps (executor_host::waiting_in_folder), with the reason
// no executor runs (the last start's failure) as its error. The notice of
// a waiting result thus lasts as long as the record. Reads the disk: never
// on the loop thread.
ExecutorReading read_executor(const std::optional<Watchdog>& slot);

// The cause of a waiting result in the window's words, made from its Hold
// and status: "连不上任务路由", "任务路由没有及时回答", "任务路由暂时收不下结果（HTTP
// 503）", "任务路由太忙（HTTP 429）", "任务路由暂时不接受本机执行器的凭据（HTTP
// 401）", "本地执行器现在没有连上任务路由".
std::string waiting_cause(const executor_host::WaitingResult& w);

class ExecutorView {
 public:
  // A new reading of the watchdog already served: the tally stays, and so
  // does the refused result when the new reading has none (a host dropped
  // since takes what it knew with it).
  void publish(ExecutorReading r) {
    std::lock_guard g(mutex_);
    r.tally = reading_.tally;
    if (!r.refused) r.refused = reading_.refused;
    reading_ = std::move(r);
  }
  // A watchdog newly placed in the slot, with its folder's tally.
  void serve(ExecutorReading r, ExecutorTally tally) {
    std::lock_guard g(mutex_);
    r.tally = tally;
    reading_ = std::move(r);
  }
  // One task the served executor ran to an outcome; the tally after it.
  ExecutorTally ran(bool ok) {
    std::lock_guard g(mutex_);
    ++reading_.tally.claimed;
    if (ok) ++reading_.tally.finished;
    return reading_.tally;
  }
  ExecutorReading read() const {
    std::lock_guard g(mutex_);
    return reading_;
  }

 private:
  mutable std::mutex mutex_;  // held only to copy a reading
  ExecutorReading reading_;
};

// The master key check's status line for the commands that show it
// ("master_key 已加载（复用）", ...), published without the state's lock. The
// check only reports: it never waits on a command, however long a command
// holds the state at start.
class CredentialNote {
 public:
  void publish(std::string note) {
    std::lock_guard g(mutex_);
    note_ = std::move(note);
  }
  std::optional<std::string> read() const {
    std::lock_guard g(mutex_);
    return note_;
  }

 private:
  mutable std::mutex mutex_;  // held only to copy a line
  std::optional<std::string> note_;
};

// The worker's stop flag; its sleeps end early when the flag is set.
class StopFlag {
 public:
  void set();
  bool is_set() const { return stop_.load(); }
  // Sleeps for `d` or until the flag is set.
  void sleep_for(std::chrono::nanoseconds d);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

inline constexpr std::string_view kDefaultExecutorId = "exec-desktop-1";
inline constexpr std::string_view kOfflineNote = "KESTRO_ROUTER_ENDPOINT 未配置（执行器离线）";
// The embedded executor's watchdog settings.
inline constexpr WatchdogConfig kWatchdogConfig{std::chrono::seconds(30), std::chrono::seconds(1), 3};

// Where the executor serving a project lives: the id made of the configured
// id and the project id's last 24 ASCII letters and digits, and the folder
// of that name in "exec" of the base folder.
struct BindTarget {
  std::string executor_id;
  std::string project_id;  // trimmed
  std::filesystem::path exec_dir;
};
// Fails with "project_id 不能为空" or "project_id 没有可用字符" (Other).
Result<BindTarget> bind_target(const std::filesystem::path& base, std::string_view base_executor_id,
                               std::string_view project_id);

// The file in the base folder that names the project the executor was last
// bound to, so that a job under way is served again after a restart.
inline constexpr std::string_view kBindingFile = "executor_binding.json";
// The bound project, when one was recorded and the record is sound.
std::optional<std::string> read_binding(const std::filesystem::path& base);
Status write_binding(const std::filesystem::path& base, std::string_view project_id);

struct EmbeddedStart {
  std::optional<Watchdog> watchdog;
  std::optional<std::string> note;  // why there is no watchdog
};

// Starts the embedded executor's watchdog against KESTRO_ROUTER_ENDPOINT
// (trimmed; unset or blank: no watchdog and the offline note). Project id:
// the given one, else KESTRO_PROJECT_ID unchanged, else "{id}-proj";
// executor folder: the given one, else "exec" in `base`. `Now` blocks for
// the first start (registration with the router); `ByTheWorker` leaves it
// to the worker's first pass. Never fails.
enum class FirstStart { Now, ByTheWorker };
EmbeddedStart start_embedded_watchdog(const std::filesystem::path& base, std::string_view executor_id,
                                      std::optional<std::string> project_id,
                                      std::optional<std::filesystem::path> exec_dir,
                                      FirstStart first = FirstStart::Now);

// The base folder of the program's state: KESTRO_DESKTOP_BASE as it is,
// else "desktop" in the workspace root.
std::filesystem::path desktop_base();

struct AppRuntime {
  std::filesystem::path workspace_base;
  ProjectController controller;
  LocalAgent agent;
  std::string executor_id;
  std::string base_executor_id;
  appinstall::AppPaths app_paths;
  std::optional<std::string> executor_note;
  // Empty until the master key has been checked.
  std::shared_ptr<CredentialNote> credential_note = std::make_shared<CredentialNote>();
  std::chrono::steady_clock::time_point started;
  std::int64_t started_at_ms = 0;
  std::shared_ptr<WatchdogSlot> watchdog;
  // The executor's state as last published; never waits for the worker.
  std::shared_ptr<ExecutorView> executor_view;
  // What the program's threads find after the start, for the window.
  std::shared_ptr<LateNotices> notices = std::make_shared<LateNotices>();

  // Builds the state from the environment; fails with the text start-up
  // prints after "failed to init app runtime". The master key is kept in
  // `secrets`. The executor serves the project it was last bound to (see
  // kBindingFile), else the configured or default project.
  static Result<AppRuntime> init(SecretStore& secrets);
  // The same without the master key: `credential_note` stays empty until
  // the caller has checked the key. The window's start checks it beside the
  // window (see MasterKeyCheck), since the Secret Service may take long to
  // answer, or never answer.
  // The window's start passes FirstStart::ByTheWorker: a router that takes
  // the connection and never answers must not keep the window from showing.
  // The databases of the base are opened setting a damaged one aside
  // (ProjectController::open_setting_aside); what moved where is added to
  // `set_aside`, when given, on failure too.
  static Result<AppRuntime> init_without_master_key(FirstStart executor = FirstStart::Now,
                                                    std::vector<memory::SetAside>* set_aside = nullptr);

  // Re-points the embedded executor to a cloud project and records the
  // binding for the next start; returns the new executor id. Failures are
  // Other with the text for the page. The caller holds the state's lock;
  // never on the loop thread (it waits for the worker to let go of the slot,
  // and registers with the router).
  Result<std::string> rebind_executor(std::string_view project_id);
  // Shuts the watchdog in the slot down, if there is one (skipped when the
  // slot's lock is poisoned).
  void shutdown_watchdog();
};

// "master_key 已加载（复用）", "master_key 已初始化（首次）" or
// "master_key 初始化失败: {}".
std::string master_key_note(SecretStore& secrets);
// The same for the outcome of credentials::ensure_master_key.
std::string master_key_note(const Result<bool>& present);

// A thread of its own that removes what an earlier end of the program left
// half-written: the temporary files of ended processes in the download
// folder and in the application's own folders (the home and its data, the
// workspace root, the desktop base and its executor folder), one listing
// each, never a walk, and the /tmp folders of commands a crash cut off
// (process::prepare_run_tmp, which also readies their folder). From here
// on `rt.notices` is told what the start and every command find of that
// folder (process::listen_to_run_tmp): where commands cannot keep their
// /tmp there and why, when they can again, and a refused folder moved
// aside. Off the window's loop: the download folder may be slow to list,
// and the runs' folder may be on a slow disk. Start it with the instance
// lock held (see cloud::sweep_download_folder); the caller joins or
// detaches it. Where no thread can be started, the sweep runs on the
// caller's and the thread returned is empty.
// `done`, when given, is set once the sweep has ended.
std::thread sweep_stale_temporaries_at_start(const AppRuntime& rt, std::shared_ptr<std::atomic<bool>> done = nullptr);

// What keeps the executor of `exec_dir` from starting, for the page: the
// step that failed in plain words with the file or folder it concerns
// ("本地执行器的身份文件 {} 用不了", "本地执行器的锁文件 {} 建不了", "执行器目录 {}
// 正被另一个执行器使用", "任务路由的地址用不了"); for a registration the router
// did not take, its cause as a waiting result's is told ("连不上任务路由，没能登记
// 本地执行器", "任务路由没有及时回答，…", "任务路由不接受本机执行器的凭据（HTTP
// 401），…", "任务路由太忙（HTTP 429），…", "任务路由没有接受本地执行器的登记（HTTP
// 503）"); and the error's own text as the detail.
StartFailureWords start_failure_words(const executor_host::StartFailure& failure, const std::filesystem::path& exec_dir);

// ---- the single-instance lock ------------------------------------------------

// While held, the lock's file is on the list of files every end of the
// process deletes, abrupt ones included (shell::process_end).
//
// A program whose window has gone may hold the lock for seconds more while
// it ends (the exit hook's bounded waits). It says so with a second file
// beside the lock, "app.ending", naming its process id: a start that finds
// the lock held by the process that file names waits for it to let go
// instead of refusing. Only the flock says whether the lock is held; the
// second file only tells a held lock's owner that is ending from one that
// shows a window, and names nobody once that owner is gone (its id no
// longer matches the lock's, and the next owner deletes it).
class AppInstanceLock {
 public:
  // How long a start waits for an ending owner: the pages' leaving (2 s at
  // most) and the exit hook (the command grace, the state, the worker, the
  // report of a cut task: 7 s at most), with room for a loaded machine.
  static constexpr std::chrono::milliseconds kEndingWait{12000};
  static constexpr std::string_view kEndingFile = "app.ending";

  // Takes "app.lock" in the data folder of AppPaths::default_root(),
  // creating the folder (private). Only the file's flock, which the running
  // owner holds for its whole life, says whether the file is in use: a file
  // nobody holds is stale whatever process id it names. An owner that has
  // marked itself ending is waited for, up to `ending_wait` (by the clock
  // seam), before the start gives up. The error is the notice to show: the
  // system's text; "KESTRO 已经在运行 (pid {})" with the id the held file
  // names, or "KESTRO 已经在运行" when it names none or a stale file was in
  // the way twice; or, for an owner still ending when the wait is over,
  // "刚关闭的 KESTRO (pid {}) 还没有退出完，…" with its id and what to do.
  static std::expected<AppInstanceLock, std::string> acquire(
      std::chrono::milliseconds ending_wait = std::chrono::milliseconds::zero());
  // `pause` runs between two looks at an ending owner; by default a sleep
  // of 50 ms.
  static std::expected<AppInstanceLock, std::string> acquire_in(
      const std::filesystem::path& data_dir, std::chrono::milliseconds ending_wait = std::chrono::milliseconds::zero(),
      const std::function<void()>& pause = {});

  // Tells later starts that this owner is ending and will let go soon, so
  // that they wait rather than refuse. Once is enough; later calls do
  // nothing. Never waits for the disk to sync; a failure only leaves the
  // starts refusing as before.
  void mark_ending();

  // Deletes the files (failures ignored); destruction does the same.
  void release() {
    ending_.reset();  // first: a start that saw the mark keeps waiting while the lock is held
    at_end_.reset();  // before the lock: an end after this must not delete a successor's file
    lock_.release();
  }
  const std::filesystem::path& path() const { return path_; }
  bool held() const { return lock_.held(); }

 private:
  AppInstanceLock(std::filesystem::path path, InstanceLock lock)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        at_end_(std::make_unique<shell::process_end::RemovedAtEnd>(path_)) {}
  // The ending mark while this owner keeps it; deleted with it (and by
  // every end of the process before that).
  struct Ending {
    explicit Ending(std::filesystem::path f) : file(std::move(f)), at_end(file) {}
    ~Ending();
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    std::filesystem::path file;
    shell::process_end::RemovedAtEnd at_end;
  };
  std::filesystem::path path_;
  InstanceLock lock_;
  std::unique_ptr<shell::process_end::RemovedAtEnd> at_end_;
  std::unique_ptr<Ending> ending_;  // declared last: it goes first
};

// Shows the notice in the program's message box (show_message_box).
void notify_already_running(std::string_view text);

// ---- the worker thread -------------------------------------------------------

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// One pass of the worker over a slot: the delay before the next pass, or
// none when the slot's lock is poisoned (the worker then ends). `W` is the
// watchdog (a stand-in in tests): supervise(), backoff_delay(), run_once(),
// state(), has_host().
// `publish(std::optional<W>&)` sees the slot after each step (and may take
// what the watchdog set aside).
// `ran(W&, const ExecutionOutcome&)` sees every task the cycle ran to an
// outcome, while the slot is still held.
struct IgnoreOutcome {
  template <class W>
  void operator()(W&, const ExecutionOutcome&) const {}
};

template <class W, class Publish, class Ran = IgnoreOutcome>
std::optional<std::chrono::nanoseconds> worker_pass(shell::Guarded<std::optional<W>>& slot, const Publish& publish,
                                                     std::FILE* errors, const Ran& ran = {}) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds delay = 5s;
  bool cycle = false;
  {
    auto lock = slot.lock();
    if (!lock) return std::nullopt;
    if (auto& w = **lock) {
      const Tick tick = w->supervise();
      delay = watchdog::pause_after(tick, w->backoff_delay());
      cycle = tick.state == WatchdogState::Running;
    }
    publish(**lock);
  }
  if (!cycle) return delay;
  auto lock = slot.lock();
  if (!lock) return std::nullopt;
  if (auto& w = **lock) {
    if (auto outcome = w->run_once(); !outcome)
      std::fprintf(errors, "[kestro-worker] poll/execute failed: %s\n", outcome.error().display().c_str());
    else if (*outcome)
      ran(*w, **outcome);
  }
  publish(**lock);
  return delay;
}

// Passes until the stop flag is set (checked before each pass) or the slot
// is poisoned, sleeping through `sleep` between passes.
template <class W, class Publish, class Ran = IgnoreOutcome>
void worker_loop(shell::Guarded<std::optional<W>>& slot, StopFlag& stop, const Sleeper& sleep, const Publish& publish,
                 std::FILE* errors = stderr, const Ran& ran = {}) {
  threads::expect_not(threads::Role::Loop);  // it sleeps and waits for the slot
  while (!stop.is_set()) {
    auto delay = worker_pass(slot, publish, errors, ran);
    if (!delay) return;
    sleep(*delay);
  }
}

// Counts a task the served executor ran to an outcome: in the view and in
// the executor folder's tally. The worker calls it while it holds the slot.
// A task counts once its outcome is final, which is when its report leaves
// the executor's record (see ExecutorHost::run_once): a result that waits
// for the router is counted by whoever gets it through (a later cycle, the
// exit, the next start), and only by that one.
void count_task(ExecutorView& view, const Watchdog& w, const ExecutionOutcome& outcome);

// The worker's line when a reading shows a result that an executor tried
// and the router did not take, of another task than `logged` (the task of
// the last such line): one line per task that starts waiting, not one per
// try, nor one per executor the watchdog makes again meanwhile. A result
// read from the record while no host runs has no line of its own. Empty
// otherwise.
std::string waiting_line(std::string_view logged, const ExecutorReading& now);

// The worker's line for an outcome whose result the router refused as a
// body (code executor_host::kRefusedCode); empty for any other.
std::string refused_line(const ExecutionOutcome& outcome);

// The worker's line for a file of the executor folder set aside, and the
// notice over the window for it: the file, where it went (nothing deleted),
// why, and what that means for the task it named.
std::string set_aside_line(const executor_host::SetAside& s);
std::string set_aside_words(const executor_host::SetAside& s);

// Writes set_aside_line of each to `log` and tells set_aside_words through
// `notices` (when given), one notice each.
void tell_set_aside(const std::vector<executor_host::SetAside>& set_aside, LateNotices* notices, std::FILE* log);

// What the worker does after each step of its pass and with each task run,
// as start_worker builds it: on the worker thread (it reads the disk).
class WorkerWatch {
 public:
  WorkerWatch(ExecutorView& view, LateNotices* notices, std::FILE* log) : view_(view), notices_(notices), log_(log) {}

  // worker_pass's `publish`: reads the slot (read_executor; a result read
  // from the record keeps the tries this run's hosts made of it), writes
  // waiting_line, tells what the watchdog set aside (tell_set_aside), and
  // publishes the reading.
  void operator()(std::optional<Watchdog>& slot);
  // worker_pass's `ran`: counts the task (count_task) and writes
  // refused_line.
  void operator()(Watchdog& w, const ExecutionOutcome& outcome);

 private:
  ExecutorView& view_;
  LateNotices* notices_;
  std::FILE* log_;
  ExecutorReading last_;
  std::string logged_wait_;  // the task of the last waiting_line written
};

// Starts the detached worker over the state's slot; false when the thread
// cannot be started. Each task run is counted (count_task); what it
// publishes, writes and tells is WorkerWatch's. The worker runs until the
// stop flag is set and its pass ends, or the slot is poisoned; it holds the
// slot, the view, the notices and the flag itself, so it may outlive the
// window (see the list in entry.cpp).
bool start_worker(std::shared_ptr<WatchdogSlot> slot, std::shared_ptr<ExecutorView> view,
                  std::shared_ptr<StopFlag> stop, std::shared_ptr<LateNotices> notices = nullptr);

// ---- the window's start and end ------------------------------------------------

// The page script that seeds one demo conversation for `project_id` into the
// page's local storage (once) and reloads the page.
std::string seed_script(std::string_view project_id);

// Runs once when the window exists: the dark theme, and the demo seed when
// KESTRO_P07_GUI_SEED_PROJECT (trimmed) is set. Never fails.
Status window_setup(shell::App& app);

// Shuts the watchdog in the slot down, if there is one (skipped when the
// slot's lock is poisoned), and publishes what it then reads. With `wait`,
// gives up when the worker keeps the slot that long (a registration or a
// task under way) and answers false; true otherwise. Without `wait` it may
// block for a whole registration, so never on the loop thread.
bool shutdown_slot(WatchdogSlot& slot, ExecutorView& view,
                   std::optional<std::chrono::milliseconds> wait = std::nullopt);

// What the window's end undoes: stop the worker, shut the watchdog down,
// delete the lock file. Run on the final exit event, on the loop thread;
// `restart` gives up the lock the same way before the new process starts.
class ExitHook {
 public:
  // How long the end waits for the state: a command body the exit gave up
  // on may hold it for as long as its cloud call takes.
  static constexpr std::chrono::milliseconds kStateWait{1000};
  // How long it waits for the worker to let go of the executor: a router
  // that never answers a registration holds it for the client's time-out.
  static constexpr std::chrono::milliseconds kSlotWait{2000};
  // How long it gives the report of a task the worker is still running
  // when it does not let go: the task ends with the process.
  static constexpr std::chrono::milliseconds kReportWait{2000};

  ExitHook(std::shared_ptr<shell::Guarded<AppRuntime>> state, std::shared_ptr<StopFlag> stop, AppInstanceLock lock);
  // Takes the state's lock for the shutdown (skipped when it is poisoned);
  // when the lock stays taken past `wait`, the watchdog is shut down through
  // its own slot instead.
  // False when the executor was left running to the end of the process
  // (the worker kept it past kSlotWait): the caller then ends the process
  // without tearing down under the worker, and the task the worker has on
  // record, if any, has been reported (within kReportWait: its kept result,
  // or failed when it was cut off; counted as a claimed task, finished when
  // its result was a success) or is left recorded for the next start. On
  // the loop thread only.
  bool operator()(std::chrono::milliseconds wait = kStateWait);
  // Deletes the lock file now (for a restart).
  void release_lock();
  // The window has gone and the program is on its way out: a start from now
  // on waits for the lock rather than refuse (AppInstanceLock::mark_ending).
  // On the loop thread; any number of times.
  void mark_ending();

 private:
  std::shared_ptr<shell::Guarded<AppRuntime>> state_;
  std::shared_ptr<WatchdogSlot> slot_;
  std::shared_ptr<ExecutorView> view_;
  std::shared_ptr<StopFlag> stop_;
  std::mutex mutex_;
  std::optional<AppInstanceLock> lock_;
};

// The one exit hook of the running window, for the `restart` command; null
// outside the windowed program.
ExitHook* current_exit_hook();
void set_current_exit_hook(ExitHook* hook);

}  // namespace kestro::desktop
