#include "app_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "cloud/project.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/process.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_client.hpp"
#include "kestro/workspace.hpp"
#include "start_notices.hpp"
#include "start_trace.hpp"

namespace kestro::desktop {

namespace fs = std::filesystem;

namespace {

// An environment variable as it is, when set and valid UTF-8.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Trimmed; unset or blank counts as unset.
std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_raw(name);
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Creates the folder and its missing parents readable by the user alone:
// the application home holds the user's settings and lock.
Status create_private_dirs(const fs::path& dir) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(Error::io(fmt::format("{} is not a folder", dir.string())));
  return ok();
}

std::atomic<ExitHook*> g_exit_hook{nullptr};

}  // namespace

// ---- the executor's published state ---------------------------------------------

ExecutorReading ExecutorReading::of(const std::optional<Watchdog>& slot) {
  if (!slot) return {};
  ExecutorReading r{true, slot->state(), slot->has_host(), slot->project_id(), {}, slot->router(), slot->exec_dir(), {}};
  if (!r.has_host && r.state != WatchdogState::Shutdown && slot->start_failure())
    r.failure = start_failure_words(*slot->start_failure(), slot->exec_dir());
  if (const ExecutorHost* host = slot->host()) {
    r.waiting = host->waiting();
    r.refused = host->refused();
  }
  return r;
}

ExecutorReading read_executor(const std::optional<Watchdog>& slot) {
  threads::expect_not(threads::Role::Loop);
  ExecutorReading r = ExecutorReading::of(slot);
  if (!slot || r.has_host || r.state == WatchdogState::Shutdown) return r;
  r.waiting = executor_host::waiting_in_folder(slot->exec_dir());
  if (r.waiting) {
    if (const auto& failure = slot->start_failure())
      r.waiting->last_error = failure->error.display();
    else
      r.waiting->last_error = slot->last_error().value_or("");
  }
  return r;
}

std::string waiting_cause(const executor_host::WaitingResult& w) {
  using executor_host::Hold;
  const std::string status = w.status ? fmt::format("（HTTP {}）", *w.status) : std::string();
  switch (w.why) {
    case Hold::Unreachable: return "连不上任务路由";
    case Hold::TimedOut: return "任务路由没有及时回答";
    case Hold::Unavailable: return "任务路由暂时收不下结果" + status;
    case Hold::Busy: return "任务路由太忙" + status;
    case Hold::Credentials: return "任务路由暂时不接受本机执行器的凭据" + status;
    case Hold::NoHost: return "本地执行器现在没有连上任务路由";
  }
  return "连不上任务路由";
}

namespace {

// Why the router did not register the executor, from the client's error.
std::string registration_words(const Error& reply) {
  using executor_host::Hold;
  const auto status = wire_client::reply_status(reply);
  const std::string code = status ? fmt::format("（HTTP {}）", *status) : std::string();
  switch (executor_host::hold_of(reply)) {
    case Hold::Unreachable: return "连不上任务路由，没能登记本地执行器";
    case Hold::TimedOut: return "任务路由没有及时回答，没能登记本地执行器";
    case Hold::Credentials: return "任务路由不接受本机执行器的凭据" + code + "，没能登记本地执行器";
    case Hold::Busy: return "任务路由太忙" + code + "，没能登记本地执行器";
    case Hold::Unavailable:
    case Hold::NoHost: break;
  }
  return "任务路由没有接受本地执行器的登记" + code;
}

}  // namespace

StartFailureWords start_failure_words(const executor_host::StartFailure& failure, const fs::path& exec_dir) {
  std::string detail = failure.error.display();
  switch (failure.step) {
    case executor_host::StartStep::Identity:
      return {fmt::format("本地执行器的身份文件 {} 用不了", (exec_dir / executor_host::kIdentityFile).string()),
              std::move(detail)};
    case executor_host::StartStep::Lock:
      if (failure.error.kind() == ErrorKind::Io)
        return {fmt::format("本地执行器的锁文件 {} 建不了", (exec_dir / executor_host::kLockFile).string()),
                std::move(detail)};
      return {fmt::format("执行器目录 {} 正被另一个执行器使用", exec_dir.string()), std::move(detail)};
    case executor_host::StartStep::Client: return {"任务路由的地址用不了", std::move(detail)};
    case executor_host::StartStep::Register:
      return {registration_words(failure.reply.value_or(failure.error)), std::move(detail)};
  }
  return {"本地执行器启动失败", std::move(detail)};
}

namespace {

constexpr std::string_view kTallyFile = "tasks_run.json";

std::optional<std::uint64_t> count_of(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

ExecutorTally read_tally(const fs::path& exec_dir) {
  auto text = fsutil::read_file_if_exists(exec_dir / kTallyFile);
  if (!text || !*text) return {};
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return {};
  auto claimed = count_of(*v, "claimed"), finished = count_of(*v, "finished");
  if (!claimed || !finished || *finished > *claimed) return {};
  return {*claimed, *finished};
}

void write_tally(const fs::path& exec_dir, const ExecutorTally& tally) {
  json::Ordered o = json::Ordered::object();
  o["claimed"] = tally.claimed;
  o["finished"] = tally.finished;
  if (auto w = fsutil::write_file_atomic(exec_dir / kTallyFile, json::pretty(o)); !w)
    std::fprintf(stderr, "[kestro-worker] the executor's task count was not saved: %s\n",
                 w.error().display().c_str());
}

std::string_view ExecutorReading::status() const { return present ? watchdog::state_name(state) : "OFFLINE"; }

bool ExecutorReading::online() const { return present && state == WatchdogState::Running && has_host; }

void StopFlag::set() {
  {
    std::lock_guard g(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void StopFlag::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock g(mutex_);
  wake_.wait_for(g, d, [&] { return stop_.load(); });
}

// ---- the embedded executor -----------------------------------------------------------

Result<BindTarget> bind_target(const fs::path& base, std::string_view base_executor_id, std::string_view project_id) {
  const std::string_view trimmed = text::trim(project_id);
  if (trimmed.empty()) return fail(Error::other("project_id 不能为空"));
  std::string kept;
  for (char c : trimmed)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept.push_back(c);
  if (kept.empty()) return fail(Error::other("project_id 没有可用字符"));
  const std::string suffix = kept.size() > 24 ? kept.substr(kept.size() - 24) : kept;
  std::string id = fmt::format("{}-{}", base_executor_id, suffix);
  fs::path dir = base / "exec" / id;
  return BindTarget{std::move(id), std::string(trimmed), std::move(dir)};
}

namespace {

// Ids that differ only outside their letters and digits, or before their
// last 24, share a folder. Its stored identity wins over the ids a host is
// started with, so a folder last bound to another project would go on
// serving that project and refuse this one's tasks: it is rebound, and the
// other project's task count goes with it.
void claim_folder(const BindTarget& target) {
  const fs::path file = target.exec_dir / executor_host::kIdentityFile;
  auto stored = fsutil::read_file_if_exists(file);
  if (!stored || !*stored) return;
  auto identity = ExecutorIdentity::parse(**stored);
  if (!identity || identity->project_id == target.project_id) return;
  ExecutorIdentity rebound{target.executor_id, target.project_id};
  (void)fsutil::write_file_atomic(file, rebound.to_json());
  std::error_code ec;
  fs::remove(target.exec_dir / kTallyFile, ec);
}

}  // namespace

std::optional<std::string> read_binding(const fs::path& base) {
  auto text = fsutil::read_file_if_exists(base / kBindingFile);
  if (!text || !*text) return std::nullopt;
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("project_id");
  if (it == v->end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  return it->get<std::string>();
}

Status write_binding(const fs::path& base, std::string_view project_id) {
  json::Ordered o = json::Ordered::object();
  o["project_id"] = std::string(project_id);
  return fsutil::write_file_atomic(base / kBindingFile, json::pretty(o));
}

EmbeddedStart start_embedded_watchdog(const fs::path& base, std::string_view executor_id,
                                      std::optional<std::string> project_id, std::optional<fs::path> exec_dir,
                                      FirstStart first) {
  auto endpoint = env_trimmed("KESTRO_ROUTER_ENDPOINT");
  if (!endpoint) return {std::nullopt, std::string(kOfflineNote)};
  std::string project = project_id ? std::move(*project_id)
                                   : env_raw("KESTRO_PROJECT_ID").value_or(fmt::format("{}-proj", executor_id));
  fs::path dir = exec_dir ? std::move(*exec_dir) : base / "exec";
  auto make = first == FirstStart::Now ? &Watchdog::start : &Watchdog::unstarted;
  return {make(std::move(*endpoint), std::string(executor_id), std::move(project), std::move(dir), kWatchdogConfig,
               clock::mono_now),
          std::nullopt};
}

std::string master_key_note(SecretStore& secrets) { return master_key_note(credentials::ensure_master_key(secrets)); }

std::string master_key_note(const Result<bool>& present) {
  if (!present) return fmt::format("master_key 初始化失败: {}", present.error().display());
  return *present ? "master_key 已加载（复用）" : "master_key 已初始化（首次）";
}

Result<AppRuntime> AppRuntime::init(SecretStore& secrets) {
  auto rt = TRY(init_without_master_key());
  rt.credential_note->publish(master_key_note(secrets));
  start_trace::mark("runtime: master key checked");
  return rt;
}

fs::path desktop_base() {
  const auto base_env = env_raw("KESTRO_DESKTOP_BASE");
  return base_env ? fs::path(*base_env) : workspace::default_workspace_root() / "desktop";
}

Result<AppRuntime> AppRuntime::init_without_master_key(FirstStart first, std::vector<memory::SetAside>* set_aside) {
  const bool base_env = env_raw("KESTRO_DESKTOP_BASE").has_value();
  fs::path base = desktop_base();
  if (fsutil::has_nul(base)) return fail(Error::io("path contains a NUL byte"));
  // The workspace root and the base are the user's alone: one that another
  // user made, or can write to, is refused before anything is read there.
  if (!base_env) TRY(workspace::prepare_private_folder(base.parent_path(), false));
  TRY(workspace::prepare_private_folder(base, true));
  const std::string executor_id = env_raw("KESTRO_EXECUTOR_ID").value_or(std::string(kDefaultExecutorId));

  std::vector<memory::SetAside> moved;
  auto opened = ProjectController::open_setting_aside(base, executor_id, moved);
  if (set_aside) set_aside->insert(set_aside->end(), moved.begin(), moved.end());
  ProjectController controller = TRY(std::move(opened));
  start_trace::mark("runtime: project controller open");
  LocalAgent agent = TRY(LocalAgent::with_scope(base / "agent", "desktop-shell", context::PermissionScope::WriteWorkspace));
  start_trace::mark("runtime: local agent open");
  // The project last bound (a job under way, most likely) is served again;
  // a record that no longer makes an executor is passed over.
  std::optional<BindTarget> bound;
  if (auto project = read_binding(base)) {
    if (auto target = bind_target(base, executor_id, *project)) {
      claim_folder(*target);
      bound = std::move(*target);
    }
  }
  EmbeddedStart executor =
      bound ? start_embedded_watchdog(base, bound->executor_id, bound->project_id, bound->exec_dir, first)
            : start_embedded_watchdog(base, executor_id, std::nullopt, std::nullopt, first);
  start_trace::mark("runtime: executor started");
  const std::string current_id = bound && executor.watchdog ? bound->executor_id : executor_id;

  auto view = std::make_shared<ExecutorView>();
  view->serve(ExecutorReading::of(executor.watchdog),
              executor.watchdog ? read_tally(executor.watchdog->exec_dir()) : ExecutorTally{});
  return AppRuntime{
      .workspace_base = std::move(base),
      .controller = std::move(controller),
      .agent = std::move(agent),
      .executor_id = current_id,
      .base_executor_id = executor_id,
      .app_paths = appinstall::AppPaths{appinstall::AppPaths::default_root()},
      .executor_note = std::move(executor.note),
      .credential_note = std::make_shared<CredentialNote>(),
      .started = std::chrono::steady_clock::now(),
      .started_at_ms = now_millis(),
      .watchdog = std::make_shared<WatchdogSlot>(std::move(executor.watchdog)),
      .executor_view = std::move(view),
  };
}

Result<std::string> AppRuntime::rebind_executor(std::string_view project_id) {
  threads::expect_not(threads::Role::Loop);
  const BindTarget target = TRY(bind_target(workspace_base, base_executor_id, project_id));

  if (auto lock = watchdog->lock()) {
    if (auto& w = **lock) {
      w->shutdown();
      // What the worker has not told yet would go with the watchdog.
      tell_set_aside(w->take_set_aside(), notices.get(), stderr);
    }
    executor_view->publish(ExecutorReading::of(**lock));
  }

  claim_folder(target);
  EmbeddedStart started = start_embedded_watchdog(workspace_base, target.executor_id, target.project_id, target.exec_dir);
  executor_id = target.executor_id;
  executor_note = started.note;
  if (!started.watchdog) return fail(Error::other(started.note.value_or("执行器启动失败")));

  {
    auto lock = watchdog->lock();
    if (!lock) return fail(Error::other(std::string(shell::kPoisonedLock)));
    **lock = std::move(started.watchdog);
    executor_view->serve(read_executor(**lock), read_tally(target.exec_dir));
  }
  // Without the record the next start serves the default project, and a job
  // under way waits for an executor that never comes; the binding itself
  // holds for this run all the same.
  if (auto saved = write_binding(workspace_base, target.project_id); !saved)
    std::fprintf(stderr, "kestro: the executor's project was not recorded for the next start: %s\n",
                 saved.error().display().c_str());
  return target.executor_id;
}

void AppRuntime::shutdown_watchdog() { shutdown_slot(*watchdog, *executor_view); }

bool shutdown_slot(WatchdogSlot& slot, ExecutorView& view, std::optional<std::chrono::milliseconds> wait) {
  if (!wait) threads::expect_not(threads::Role::Loop);
  auto taken = [&]() -> std::optional<WatchdogSlot::Lock> {
    if (!wait) {
      if (auto lock = slot.lock()) return std::move(*lock);
      return std::nullopt;
    }
    return slot.try_lock_for(*wait);
  }();
  if (!taken) return slot.poisoned();  // poisoned: nothing is left to shut down
  auto& lock = *taken;
  if (auto& w = *lock) w->shutdown();
  view.publish(ExecutorReading::of(*lock));
  return true;
}

// ---- the single-instance lock ----------------------------------------------------

std::expected<AppInstanceLock, std::string> AppInstanceLock::acquire(std::chrono::milliseconds ending_wait) {
  const appinstall::AppPaths home{appinstall::AppPaths::default_root()};
  if (auto made = create_private_dirs(home.data_dir()); !made) return std::unexpected(made.error().message());
  return acquire_in(home.data_dir(), ending_wait);
}

namespace {

// The id an ending mark names; none when there is no mark, or it is not a
// whole line naming an id (a mark is written in one go, line feed last).
std::optional<std::uint32_t> ending_owner(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf || buf[n - 1] != '\n') return std::nullopt;
  return executor_host::parse_pid(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string refusal(std::optional<std::uint32_t> owner) {
  return owner ? fmt::format("KESTRO 已经在运行 (pid {})", *owner) : std::string("KESTRO 已经在运行");
}

// For an owner that still says it is ending when the start stops waiting:
// its window is gone, so "already running" would send the person looking
// for a window that is not there.
std::string still_closing(std::uint32_t owner) {
  return fmt::format("刚关闭的 KESTRO (pid {0}) 还没有退出完，请稍等片刻再打开；如果一直这样，可以结束进程 {0}。", owner);
}

}  // namespace

std::expected<AppInstanceLock, std::string> AppInstanceLock::acquire_in(const fs::path& data_dir,
                                                                         std::chrono::milliseconds ending_wait,
                                                                         const std::function<void()>& pause) {
  fs::path path = data_dir / "app.lock";
  const fs::path ending_file = data_dir / kEndingFile;
  const auto give_up_at = clock::mono_now() + ending_wait;
  // The owner once seen ending: it may delete its mark a moment before it
  // lets go of the lock, and an owner never stops ending.
  std::optional<std::uint32_t> ending;
  for (;;) {
    auto taken = InstanceLock::take(path, 0600);
    if (!taken) return std::unexpected(taken.error().message());
    if (auto* lock = std::get_if<InstanceLock>(&*taken)) {
      // A mark still there is an earlier owner's that ended abruptly: it
      // would name that owner to the starts after this one.
      if (::unlink(ending_file.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "kestro: an earlier run's %s could not be deleted: %s\n", ending_file.c_str(),
                     std::strerror(errno));
      return AppInstanceLock(std::move(path), std::move(*lock));
    }
    const auto owner = std::get<InstanceLock::Busy>(*taken).owner;
    if (!owner || (ending != owner && ending_owner(ending_file) != owner)) return std::unexpected(refusal(owner));
    if (clock::mono_now() >= give_up_at) return std::unexpected(still_closing(*owner));
    if (!ending) {
      std::fprintf(stderr, "kestro: the KESTRO that was just closed (pid %u) is still ending; waiting for it\n", *owner);
      std::fflush(stderr);
    }
    ending = owner;
    // A start has no window yet to keep answering: a short sleep between
    // looks costs nothing, and the wait has its bound.
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void AppInstanceLock::mark_ending() {
  if (ending_ || !held()) return;
  const fs::path file = path_.parent_path() / kEndingFile;
  // One write of a whole line: a reader sees no mark, or all of it. No sync:
  // the mark means something only while this process lives.
  (void)::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = fmt::format("{}\n", ::getpid());
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) {
    (void)::unlink(file.c_str());
    return;
  }
  ending_ = std::make_unique<Ending>(file);
}

AppInstanceLock::Ending::~Ending() {
  at_end.release();
  (void)::unlink(file.c_str());
}

void notify_already_running(std::string_view text) { show_message_box(text); }

// ---- the worker ----------------------------------------------------------------------

void count_task(ExecutorView& view, const Watchdog& w, const ExecutionOutcome& outcome) {
  write_tally(w.exec_dir(), view.ran(outcome.ok));
}

std::string waiting_line(std::string_view logged, const ExecutorReading& now) {
  if (!now.waiting || now.waiting->why == executor_host::Hold::NoHost) return {};
  if (now.waiting->task_id == logged) return {};
  return fmt::format(
      "[kestro-worker] the router did not take the result of task {} ({}); it is kept in {} and sent again until "
      "it does\n",
      now.waiting->task_id, now.waiting->last_error, (now.exec_dir / executor_host::kRunningTaskFile).string());
}

std::string refused_line(const ExecutionOutcome& outcome) {
  if (outcome.error_code != executor_host::kRefusedCode) return {};
  return fmt::format("[kestro-worker] task {} failed: {} {}\n", outcome.task_id, *outcome.error_code,
                     outcome.error_message.value_or(""));
}

std::string set_aside_line(const executor_host::SetAside& s) {
  std::string line = s.moved_to.empty()
                         ? fmt::format("[kestro-worker] {} could not be used ({})", s.file.string(), s.cause)
                         : fmt::format("[kestro-worker] {} could not be used ({}); it was moved to {}", s.file.string(),
                                       s.cause, s.moved_to.string());
  using executor_host::TaskFate;
  const std::string task = s.task_id.value_or("");
  switch (s.fate) {
    case TaskFate::None: break;
    case TaskFate::ReportedFailed: line += fmt::format("; task {} is reported failed", task); break;
    case TaskFate::Foreign: line += fmt::format("; task {} is another executor's and is left alone", task); break;
    case TaskFate::Unowned: line += fmt::format("; task {} names no executor and is left alone", task); break;
    case TaskFate::Unreported: line += fmt::format("; task {} gets no further report", task); break;
  }
  return line + "\n";
}

std::string set_aside_words(const executor_host::SetAside& s) {
  using executor_host::TaskFate;
  const bool identity = s.file.filename() == executor_host::kIdentityFile;
  const std::string what = identity ? "本地执行器的身份文件" : "本地执行器的任务记录";
  std::string text =
      s.moved_to.empty()
          ? fmt::format("{} {} 用不了，也没能移开（{}）。", what, s.file.string(), s.cause)
          : fmt::format("{} {} 用不了（{}），已移到 {}，没有删除。", what, s.file.string(), s.cause,
                        s.moved_to.string());
  const std::string task = s.task_id.value_or("");
  switch (s.fate) {
    case TaskFate::None:
      text += identity ? "本机按当前设置重新建了一个，执行器照常工作。" : "执行器照常接任务。";
      break;
    case TaskFate::ReportedFailed:
      text += fmt::format("记录里的任务 {} 的结果已经找不回，本机把它作为失败报告给任务路由；执行器照常接任务。", task);
      break;
    case TaskFate::Foreign:
      text += fmt::format("记录里的任务 {} 属于另一个执行器或项目，本机不替它报告，留给它自己；执行器照常接任务。", task);
      break;
    case TaskFate::Unowned:
      text += fmt::format("记录里的任务 {} 看不出属于哪个执行器，本机没有报告它；执行器照常接任务。", task);
      break;
    case TaskFate::Unreported:
      text += fmt::format("任务路由不收任务 {} 的报告，本机不再发送；任务路由那边这个任务收不到结果。执行器照常接任务。",
                          task);
      break;
  }
  return text;
}

void tell_set_aside(const std::vector<executor_host::SetAside>& set_aside, LateNotices* notices, std::FILE* log) {
  for (const executor_host::SetAside& s : set_aside) {
    std::fputs(set_aside_line(s).c_str(), log);
    if (notices)
      notices->tell(fmt::format("executor-set-aside:{}", s.moved_to.empty() ? s.file.string() : s.moved_to.string()),
                    set_aside_words(s));
  }
}

void WorkerWatch::operator()(std::optional<Watchdog>& slot) {
  ExecutorReading now = read_executor(slot);
  // The tries a host made of it before it was dropped are this run's too.
  if (now.waiting && now.waiting->why == executor_host::Hold::NoHost && last_.waiting &&
      last_.waiting->task_id == now.waiting->task_id)
    now.waiting->attempts = last_.waiting->attempts;
  // A host just made again has not sent the kept result yet, and its first
  // try may take the client's whole time-out: the notice stays for as long
  // as the record holds the result.
  if (now.has_host && !now.waiting && last_.waiting && slot) {
    if (auto kept = executor_host::waiting_in_folder(slot->exec_dir()); kept && kept->task_id == last_.waiting->task_id) {
      now.waiting = last_.waiting;
      now.waiting->next_try_ms = std::nullopt;  // it goes now
    }
  }
  if (const std::string line = waiting_line(logged_wait_, now); !line.empty()) {
    std::fputs(line.c_str(), log_);
    logged_wait_ = now.waiting->task_id;
  }
  if (!now.waiting) logged_wait_.clear();
  if (slot) tell_set_aside(slot->take_set_aside(), notices_, log_);
  last_ = now;
  view_.publish(std::move(now));
}

void WorkerWatch::operator()(Watchdog& w, const ExecutionOutcome& outcome) {
  count_task(view_, w, outcome);
  if (const std::string line = refused_line(outcome); !line.empty()) std::fputs(line.c_str(), log_);
}

bool start_worker(std::shared_ptr<WatchdogSlot> slot, std::shared_ptr<ExecutorView> view,
                  std::shared_ptr<StopFlag> stop, std::shared_ptr<LateNotices> notices) {
  try {
    std::thread([slot, view, stop, notices] {
      threads::Named role(threads::Role::Worker);
      WorkerWatch watch(*view, notices.get(), stderr);
      worker_loop(
          *slot, *stop, [&](std::chrono::nanoseconds d) { stop->sleep_for(d); },
          [&](std::optional<Watchdog>& w) { watch(w); }, stderr,
          [&](Watchdog& w, const ExecutionOutcome& outcome) { watch(w, outcome); });
      // A poisoned slot ends the worker; the page then reads the executor as offline.
      if (!stop->is_set()) view->publish({});
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// ---- the window's start and end ----------------------------------------------------

std::string seed_script(std::string_view project_id) {
  constexpr std::string_view kText = "P0-6.2 隔离验收：读取云端真实 Job 状态。";
  return fmt::format(
      R"JS((function () {{
  try {{
    var seed = {0};
    var text = {1};
    var list = [];
    try {{
      var stored = JSON.parse(localStorage.getItem("p710.sessions"));
      if (Array.isArray(stored)) list = stored;
    }} catch (e) {{}}
    for (var i = 0; i < list.length; i++) {{
      var s = list[i] || {{}};
      if ((s.projectId || s.id) === seed) return;
    }}
    list.unshift({{
      id: "p062-gui", projectId: seed, title: "P0-6.2 隔离验收", product: "记账本",
      requirement: "做一个简单的记账本 iOS App", language: "swift", platform: "iOS", stage: "开发",
      files: [], plan: null, updatedAt: Date.now(),
      chatLog: [{{ role: "assistant", text: text }}],
      messages: [{{ role: "assistant", html: "<div>" + text + "</div>" }}]
    }});
    localStorage.setItem("p710.sessions", JSON.stringify(list));
    localStorage.setItem("p710.active", "p062-gui");
    location.reload();
  }} catch (e) {{}}
}})();)JS",
      json::dump(json::Value(std::string(project_id))), json::dump(json::Value(std::string(kText))));
}

Status window_setup(shell::App& app) {
  shell::Window* main = app.window("main");
  // GTK draws the title bar from the same dark preference.
  if (main) main->set_theme(shell::Theme::Dark);
  if (auto seed = env_trimmed("KESTRO_P07_GUI_SEED_PROJECT"); seed && main) main->eval(seed_script(*seed));
  return ok();
}

ExitHook::ExitHook(std::shared_ptr<shell::Guarded<AppRuntime>> state, std::shared_ptr<StopFlag> stop,
                   AppInstanceLock lock)
    : state_(std::move(state)), stop_(std::move(stop)), lock_(std::move(lock)) {
  if (auto rt = state_->lock()) {
    slot_ = (*rt)->watchdog;
    view_ = (*rt)->executor_view;
  }
}

bool ExitHook::operator()(std::chrono::milliseconds wait) {
  threads::expect(threads::Role::Loop);
  stop_->set();
  bool ended = true;
  if (auto rt = state_->try_lock_for(wait))
    ended = shutdown_slot(*(*rt)->watchdog, *(*rt)->executor_view, kSlotWait);
  else if (!state_->poisoned() && slot_ && view_)
    ended = shutdown_slot(*slot_, *view_, kSlotWait);  // the slot has a lock of its own
  // The worker is still in a task, which ends with the process: the router
  // hears so now rather than keep the task running for ever.
  if (!ended && view_) {
    const ExecutorReading now = view_->read();
    if (now.present && !now.router.empty()) {
      std::vector<executor_host::SetAside> moved;
      auto reported = executor_host::settle_cut_task(now.router, now.exec_dir, kReportWait, &moved);
      // The window has gone: standard error is all that is left to tell.
      tell_set_aside(moved, nullptr, stderr);
      if (reported && *reported) std::fputs(refused_line(**reported).c_str(), stderr);
      if (!reported)
        std::fprintf(stderr, "[kestro-worker] the task cut off by the end was not reported (the next start will): %s\n",
                     reported.error().display().c_str());
      else if (*reported)
        write_tally(now.exec_dir, view_->ran((*reported)->ok));
    }
  }
  release_lock();
  return ended;
}

void ExitHook::release_lock() {
  std::lock_guard g(mutex_);
  if (lock_) lock_->release();
}

void ExitHook::mark_ending() {
  threads::expect(threads::Role::Loop);
  std::lock_guard g(mutex_);
  if (lock_) lock_->mark_ending();
}

std::thread sweep_stale_temporaries_at_start(const AppRuntime& rt, std::shared_ptr<std::atomic<bool>> done) {
  // The places are read here: the environment is not read on another thread.
  std::vector<fs::path> folders = {rt.app_paths.root, rt.app_paths.data_dir(), workspace::default_workspace_root(),
                                   rt.workspace_base, rt.workspace_base / "exec"};
  std::optional<fs::path> downloads;
  if (auto d = cloud::download_folder()) downloads = std::move(*d);
  fs::path run_tmp = process::run_tmp_parent();
  // What the start and every command find of the commands' /tmp folder (no
  // folder of their own, or one refused and moved aside) the user hears
  // over the window rather than on a standard error that a start from the
  // desktop has nowhere. A notice of no folder is taken back in place once
  // commands have theirs again.
  process::listen_to_run_tmp([notices = std::weak_ptr<LateNotices>(rt.notices)](const process::RunTmpNews& news) {
    const auto told = notices.lock();
    if (!told) return;
    const bool moved = news.kind == process::RunTmpNews::Kind::SetAside;
    told->tell(moved ? "run-tmp-set-aside:" + news.moved_to.string() : "run-tmp", run_tmp_notice(news));
  });
  auto sweep = [folders = std::move(folders), downloads = std::move(downloads), run_tmp = std::move(run_tmp),
                done = std::move(done)] {
    for (const fs::path& f : folders) (void)fsutil::sweep_stale_temporaries(f);
    if (downloads) cloud::sweep_download_folder(*downloads);
    // Commands' /tmp folders a crash left behind; what it finds is told as
    // above.
    (void)process::prepare_run_tmp(run_tmp);
    if (done) done->store(true);
  };
  try {
    return std::thread(sweep);
  } catch (const std::system_error&) {
    sweep();  // no thread to be had: a few listings here, rather than strays for good
    return {};
  }
}

ExitHook* current_exit_hook() { return g_exit_hook.load(); }
void set_current_exit_hook(ExitHook* hook) { g_exit_hook.store(hook); }

}  // namespace kestro::desktop
