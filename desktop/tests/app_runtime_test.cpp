// The application state without a window: the single-instance lock, the
// worker's passes over a stand-in watchdog, the executor's published state,
// re-binding the embedded executor, and the page's seed script.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "kestro/clock.hpp"
#include "kestro/wire_mock.hpp"
#include "master_key_check.hpp"
#include "other_user.hpp"
#include "runtime_fixture.hpp"
#include "shell/threads.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- the lock ----

// A live process of its own until dropped: "sleep 30", or with `held`
// flock(1) holding an flock on that file around it, as a running program
// holds its lock file.
class OtherProcess {
 public:
  explicit OtherProcess(std::optional<fs::path> held = std::nullopt) {
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own: flock(1) runs the command as its child, which
      // holds the lock too and goes with it.
      ::setpgid(0, 0);
      if (held) execlp("flock", "flock", "-x", held->c_str(), "sleep", "30", static_cast<char*>(nullptr));
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // whichever of the two comes first
    for (int i = 0; held && i < 500 && pid_ > 0; ++i) {
      const int fd = ::open(held->c_str(), O_RDONLY | O_CLOEXEC);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);  // and with it a lock taken just now
      if (fd >= 0 && !free) return;
      ::usleep(10 * 1000);
    }
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Only a file some live process holds (its flock) keeps the program from
// starting; the id in it only names that process in the notice. A dead
// program's file names a live, unrelated process after a reboot often
// enough: it is taken over all the same.
TEST(AppInstanceLock, TheFlockDecidesThePidOnlyNamesTheOwner) {
  const OtherProcess other;  // alive, and nothing to do with any lock
  ASSERT_GT(other.pid(), 0);
  const std::string unrelated = fmt::format("{}\n", other.pid());
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool held;
    std::optional<std::string> refusal;  // none: the lock is taken
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {unrelated, false, std::nullopt},
      {fmt::format("{}\n", ::getpid()), false, std::nullopt},
      {"letters\n", false, std::nullopt},
      {"", false, std::nullopt},
      {"0\n", false, std::nullopt},
      {" 812\r\n", true, "KESTRO 已经在运行 (pid 812)"},
      {"+812\n", true, "KESTRO 已经在运行 (pid 812)"},
      {"", true, "KESTRO 已经在运行"},  // its owner has not written its id yet
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.content) test::write_text(dir / "app.lock", *c.content);
    std::optional<OtherProcess> holder;
    if (c.held) holder.emplace(dir / "app.lock");
    auto lock = AppInstanceLock::acquire_in(dir.path());
    SCOPED_TRACE(c.content.value_or("(no file)") + (c.held ? " held" : ""));
    if (c.refusal) {
      ASSERT_FALSE(lock);
      EXPECT_EQ(lock.error(), *c.refusal);
      EXPECT_EQ(test::read_text(dir / "app.lock"), *c.content) << "a running owner's file is left alone";
      continue;
    }
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(test::read_text(lock->path()), fmt::format("{}\n", ::getpid()));
    EXPECT_EQ(mode_of(lock->path()), 0600u);
  }
}

TEST(AppInstanceLock, OurOwnLockAndOddPaths) {
  test::TempDir dir;
  {
    auto lock = AppInstanceLock::acquire_in(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    auto second = AppInstanceLock::acquire_in(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), fmt::format("KESTRO 已经在运行 (pid {})", ::getpid()));
  }
  EXPECT_FALSE(fs::exists(dir / "app.lock")) << "dropping the lock deletes its file";

  // Something that cannot be deleted stays in the way on the second attempt.
  fs::create_directory(dir / "app.lock");
  auto blocked = AppInstanceLock::acquire_in(dir.path());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "KESTRO 已经在运行");
  fs::remove(dir / "app.lock");

  // A link in place of the file, to nothing or to someone else's file, is no
  // running owner's lock: the link goes, whatever it points to stays.
  test::write_text(dir / "elsewhere", "0\n");
  for (const fs::path& target : {dir / "gone", dir / "elsewhere"}) {
    fs::create_symlink(target, dir / "app.lock");
    auto taken = AppInstanceLock::acquire_in(dir.path());
    ASSERT_TRUE(taken) << target << ": " << taken.error();
    EXPECT_FALSE(fs::is_symlink(dir / "app.lock")) << target;
    EXPECT_EQ(test::read_text(dir / "elsewhere"), "0\n");
  }

  auto missing = AppInstanceLock::acquire_in(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(AppInstanceLock, AcquireMakesAPrivateDataFolderUnderTheHome) {
  test::TempDir dir;
  test::EnvGuard root("KESTRO_APP_ROOT", fmt::format("  {}  ", (dir / "home").string()));
  {
    auto lock = AppInstanceLock::acquire();
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), dir / "home" / "data" / "app.lock");
    EXPECT_EQ(mode_of(dir / "home" / "data"), 0700u);
    EXPECT_EQ(mode_of(dir / "home"), 0700u);
    lock->release();
    EXPECT_FALSE(fs::exists(lock->path()));
  }
  test::write_text(dir / "blocked", "");
  test::EnvGuard bad("KESTRO_APP_ROOT", (dir / "blocked").string());
  auto refused = AppInstanceLock::acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

// ---- the worker ----

struct FakeWatchdog {
  std::vector<Tick> script;
  std::chrono::nanoseconds backoff{};
  Result<std::optional<ExecutionOutcome>> cycle = std::optional<ExecutionOutcome>{};
  std::size_t supervised = 0;
  std::size_t cycles = 0;
  WatchdogState now = WatchdogState::Stopped;

  Tick supervise() {
    Tick t = script.at(supervised++ % script.size());
    now = t.state;
    return t;
  }
  std::chrono::nanoseconds backoff_delay() const { return backoff; }
  Result<std::optional<ExecutionOutcome>> run_once() {
    ++cycles;
    return cycle;
  }
  WatchdogState state() const { return now; }
  bool has_host() const { return true; }
};

Tick tick(TickAction action, WatchdogState state) {
  Tick t;
  t.action = action;
  t.state = state;
  return t;
}

std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  return out;
}

TEST(Worker, DelayAndCycleOfOnePass) {
  struct Case {
    TickAction action;
    WatchdogState state;
    std::chrono::nanoseconds backoff;
    std::chrono::nanoseconds delay;
    bool cycle;
  };
  const std::vector<Case> cases = {
      {TickAction::HealthOk, WatchdogState::Running, 0s, 5s, true},
      {TickAction::HealthOk, WatchdogState::Running, 8s, 5s, true},
      {TickAction::ProbeFailed, WatchdogState::Running, 0s, 1s, true},
      {TickAction::ProbeFailed, WatchdogState::Recovering, 0s, 1s, false},
      {TickAction::Rebuilt, WatchdogState::Running, 0s, 1s, true},
      {TickAction::RebuildFailed, WatchdogState::Recovering, 4s, 4s, false},
      {TickAction::RebuildFailed, WatchdogState::Recovering, 60s, 60s, false},
      {TickAction::Shutdown, WatchdogState::Shutdown, 0s, 1s, false},
  };
  for (const auto& c : cases) {
    shell::Guarded<std::optional<FakeWatchdog>> slot(FakeWatchdog{{tick(c.action, c.state)}, c.backoff});
    std::vector<std::optional<FakeWatchdog>> published;
    auto delay = worker_pass(slot, [&](const std::optional<FakeWatchdog>& w) { published.push_back(w); }, stderr);
    SCOPED_TRACE(std::string(watchdog::action_name(c.action)));
    ASSERT_TRUE(delay);
    EXPECT_EQ(*delay, c.delay);
    auto lock = slot.lock();
    EXPECT_EQ((**lock)->supervised, 1u);
    EXPECT_EQ((**lock)->cycles, c.cycle ? 1u : 0u);
    EXPECT_EQ(published.size(), c.cycle ? 2u : 1u) << "published after each step";
  }

  shell::Guarded<std::optional<FakeWatchdog>> empty;
  int published = 0;
  EXPECT_EQ(worker_pass(empty, [&](const auto&) { ++published; }, stderr), std::optional<std::chrono::nanoseconds>(5s));
  EXPECT_EQ(published, 1);
}

TEST(Worker, CycleFailuresAreReportedAndTheLoopGoesOn) {
  FakeWatchdog w{{tick(TickAction::HealthOk, WatchdogState::Running), tick(TickAction::RebuildFailed, WatchdogState::Recovering)},
                 2s};
  w.cycle = fail(Error::other("executor host is not available (watchdog recovering)"));
  shell::Guarded<std::optional<FakeWatchdog>> slot(std::move(w));
  StopFlag stop;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::FILE* errors = std::tmpfile();
  worker_loop(
      slot, stop,
      [&](std::chrono::nanoseconds d) {
        sleeps.push_back(d);
        if (sleeps.size() == 4) stop.set();
      },
      [](const auto&) {}, errors);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{5s, 2s, 5s, 2s}));
  EXPECT_EQ(drain(errors), "[kestro-worker] poll/execute failed: executor host is not available (watchdog "
                               "recovering)\n"
                               "[kestro-worker] poll/execute failed: executor host is not available (watchdog "
                               "recovering)\n");
  std::fclose(errors);
  EXPECT_EQ((**slot.lock())->supervised, 4u);
}

TEST(Worker, EndsOnAPoisonedSlotOrTheStopFlag) {
  shell::Guarded<std::optional<FakeWatchdog>> slot(FakeWatchdog{{tick(TickAction::HealthOk, WatchdogState::Running)}});
  try {
    auto lock = slot.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  StopFlag stop;
  int sleeps = 0;
  worker_loop(slot, stop, [&](auto) { ++sleeps; }, [](const auto&) {});
  EXPECT_EQ(sleeps, 0);

  shell::Guarded<std::optional<FakeWatchdog>> fine(FakeWatchdog{{tick(TickAction::HealthOk, WatchdogState::Running)}});
  stop.set();
  worker_loop(fine, stop, [&](auto) { ++sleeps; }, [](const auto&) {});
  EXPECT_EQ(sleeps, 0);
  stop.sleep_for(1h);  // returns at once once set
}

TEST(ExecutorReading, StatusTable) {
  struct Case {
    ExecutorReading reading;
    std::string_view status;
    bool online;
  };
  auto served = [](WatchdogState state, bool has_host) {
    ExecutorReading r;
    r.present = true;
    r.state = state;
    r.has_host = has_host;
    return r;
  };
  const std::vector<Case> cases = {
      {{}, "OFFLINE", false},
      {served(WatchdogState::Stopped, true), "STOPPED", false},
      {served(WatchdogState::Running, true), "RUNNING", true},
      {served(WatchdogState::Running, false), "RUNNING", false},
      {served(WatchdogState::Recovering, false), "RECOVERING", false},
      {served(WatchdogState::Shutdown, false), "SHUTDOWN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reading.status(), c.status);
    EXPECT_EQ(c.reading.online(), c.online) << c.status;
  }
}

// A start that fails is told by its step in plain words, and a registration
// the router did not take by its cause, the error's own text as the detail.
TEST(ExecutorReading, AStartFailureIsToldInPlainWordsWithItsOwnTextAsTheDetail) {
  using executor_host::StartFailure;
  using executor_host::StartStep;
  const fs::path dir = "/home/u/exec/exec-desktop-1";
  const auto registering = [](Error reply) {
    return StartFailure{StartStep::Register,
                        Error::other("register executor exec-desktop-1 failed: " + reply.display()), reply};
  };
  struct Case {
    StartFailure failure;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{StartStep::Identity, Error::serialize("missing field `project_id`")},
       "本地执行器的身份文件 /home/u/exec/exec-desktop-1/executor.json 用不了"},
      {{StartStep::Lock, Error::io("Permission denied")},
       "本地执行器的锁文件 /home/u/exec/exec-desktop-1/executor.lock 建不了"},
      {{StartStep::Lock, Error::invalid_state("held by pid 7")}, "执行器目录 /home/u/exec/exec-desktop-1 正被另一个执行器使用"},
      {{StartStep::Client, Error::other("plain http is accepted only for loopback hosts")}, "任务路由的地址用不了"},
      {registering(Error::io("connect 127.0.0.1:40112: Connection refused")), "连不上任务路由，没能登记本地执行器"},
      {registering(Error::io("127.0.0.1:40112: timed out after 10s")), "任务路由没有及时回答，没能登记本地执行器"},
      {registering(Error::other("HTTP 401: token expired")), "任务路由不接受本机执行器的凭据（HTTP 401），没能登记本地执行器"},
      {registering(Error::other("HTTP 429: slow down")), "任务路由太忙（HTTP 429），没能登记本地执行器"},
      {registering(Error::other("HTTP 503: registry unavailable")), "任务路由没有接受本地执行器的登记（HTTP 503）"},
      {registering(Error::serialize("expected value at line 1")), "任务路由没有接受本地执行器的登记"},
  };
  for (const auto& c : cases) {
    const StartFailureWords said = start_failure_words(c.failure, dir);
    EXPECT_EQ(said.words, c.words) << c.failure.error.display();
    EXPECT_EQ(said.detail, c.failure.error.display()) << "the raw text is the detail, whole";
  }
}

// ---- the state ----

TEST(AppRuntime, InitWithoutARouter) {
  test::RuntimeFixture f;
  auto rt = f.state->lock();
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->workspace_base, f.base_dir());
  EXPECT_EQ((*rt)->executor_id, "exec-desktop-1");
  EXPECT_EQ((*rt)->base_executor_id, "exec-desktop-1");
  EXPECT_EQ((*rt)->executor_note, std::string(kOfflineNote));
  EXPECT_EQ((*rt)->credential_note->read(), "master_key 已初始化（首次）");
  EXPECT_EQ((*rt)->app_paths.root, f.dir / "home");
  EXPECT_FALSE(**(*rt)->watchdog->lock());
  EXPECT_TRUE(fs::is_directory(f.base_dir() / "agent" / "workspaces"));
  EXPECT_EQ(f.secrets.items.at("KESTRO/desktop/master_key").size(), 64u);

  EXPECT_EQ(master_key_note(f.secrets), "master_key 已加载（复用）");
  f.secrets.broken = true;
  EXPECT_EQ(master_key_note(f.secrets), "master_key 初始化失败: storage error: secret store unavailable");
}

// The window's start leaves the first registration to the worker: a router
// that takes connections and never answers cannot keep the window away.
TEST(AppRuntime, TheWindowsStartLeavesTheFirstRegistrationToTheWorker) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock);

  test::TempDir dir{"kestro-runtime"};
  test::EnvGuard base{"KESTRO_DESKTOP_BASE", (dir / "base").string()};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard executor{"KESTRO_EXECUTOR_ID", std::nullopt};
  test::EnvGuard project{"KESTRO_PROJECT_ID", std::nullopt};
  {
    test::EnvGuard endpoint{"KESTRO_ROUTER_ENDPOINT", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port))};
    auto rt = AppRuntime::init_without_master_key(FirstStart::ByTheWorker);
    ASSERT_TRUE(rt) << rt.error().display();
    pollfd pending{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the start connected to the router";
    EXPECT_EQ(rt->executor_view->read().status(), "STOPPED");
    EXPECT_EQ(rt->executor_note, std::nullopt);
  }
  ::close(silent);

  test::EnvGuard endpoint{"KESTRO_ROUTER_ENDPOINT", mock->base_url};
  auto rt = AppRuntime::init_without_master_key(FirstStart::ByTheWorker);
  ASSERT_TRUE(rt) << rt.error().display();
  auto registrations = [&] { return mock->with_state([](MockState& s) { return s.register_count["exec-desktop-1"]; }); };
  EXPECT_EQ(registrations(), 0u);
  worker_pass(*rt->watchdog, [&](const std::optional<Watchdog>& w) { rt->executor_view->publish(ExecutorReading::of(w)); },
              stderr);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(rt->executor_view->read().status(), "RUNNING");
  EXPECT_TRUE(rt->executor_view->read().online());
  rt->shutdown_watchdog();
}

// The worker's passes over a state's slot, as start_worker makes them.
// Each state (a start of the program) has a worker of its own.
struct WorkerPasses {
  std::FILE* errors = std::tmpfile();
  LateNotices notices;
  std::optional<WorkerWatch> watch;
  const commands::State* watched = nullptr;
  // What the page could have read after each step of the last pass.
  std::vector<ExecutorReading> published;
  ~WorkerPasses() { std::fclose(errors); }
  void operator()(commands::State& state) {
    auto rt = state.lock().value();
    if (watched != &state) {
      watch.emplace(*rt->executor_view, &notices, errors);
      watched = &state;
    }
    published.clear();
    worker_pass(
        *rt->watchdog,
        [&](std::optional<Watchdog>& w) {
          (*watch)(w);
          published.push_back(rt->executor_view->read());
        },
        errors, [&](Watchdog& w, const ExecutionOutcome& o) { (*watch)(w, o); });
  }
};

json::Value runtime_status(const commands::Router& router, commands::State& state) {
  auto answer = router.call(nullptr, &state, "runtime_status", json::Value::object());
  return answer && *answer ? **answer : json::Value("no answer");
}

// A task whose result the router refuses at first (a cloud restarting as the
// task ends) is counted once in all: not while its result waits, once when
// the router takes it in, whichever start of the program gets it through,
// and never again. Meanwhile the runtime status names what waits, and the
// worker says so in one line.
TEST(AppRuntime, AResultThatWaitsIsCountedOnceByWhoeverGetsItThrough) {
  // The real clocks, moved on by hand past the executor's pauses.
  std::chrono::nanoseconds ahead{0};
  clock::ScopedSource skipping(clock::Source{
      [&] {
        return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead);
      },
      [&] { return std::chrono::steady_clock::now() + ahead; }});
  const MockRouter mock = wire_mock::start(0).value();
  test::RuntimeFixture f(mock.base_url);
  const fs::path exec_dir = f.base_dir() / "exec";
  WireTask t;
  t.task_id = "t-1";
  t.customer_id = "c";
  t.project_id = "exec-desktop-1-proj";
  t.session_id = "s";
  t.workspace_id = "w";
  t.language = "swift";
  t.tool_name = "create_file";
  t.arguments = json::Value{{"path", "a.txt"}, {"content", "hi"}};
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {}};
  t.timeout = 60;
  mock.with_state([&](MockState& s) {
    s.tasks["t-1"] = wire_mock::MockTask{t, "exec-desktop-1", "CREATED", std::nullopt};
    s.order.push_back("t-1");
    s.result_faults["t-1"] = {wire_mock::ResultFault::Kind::Refuse, 2, {}};
  });
  const commands::Router router = commands::Router::make(commands::all_bindings()).value();
  WorkerPasses pass;
  auto status = [&](commands::State& state) {
    auto answer = router.call(nullptr, &state, "runtime_status", json::Value::object());
    return answer && *answer ? **answer : json::Value("no answer");
  };

  pass(*f.state);
  const json::Value waiting = status(*f.state)["executor_waiting_result"];
  ASSERT_TRUE(waiting.is_object()) << json::dump(waiting);
  EXPECT_EQ(waiting["task_id"], "t-1");
  EXPECT_EQ(waiting["tool"], "create_file");
  EXPECT_EQ(waiting["attempts"], 1);
  EXPECT_EQ(waiting["last_error"], "HTTP 503: result store unavailable");
  EXPECT_GE(waiting["next_try_ms"].get<std::int64_t>(), waiting["since_ms"].get<std::int64_t>() + 2000);
  EXPECT_EQ(read_tally(exec_dir), ExecutorTally{}) << "nothing counted while the result waits";
  pass(*f.state);  // before the next try: nothing sent, nothing said again
  f.state->lock().value()->shutdown_watchdog();

  // The next start, while the router still refuses: it sends the kept result at once.
  auto again = AppRuntime::init(f.secrets);
  ASSERT_TRUE(again) << again.error().display();
  commands::State restarted(std::move(*again));
  pass(restarted);
  EXPECT_EQ(status(restarted)["executor_waiting_result"]["attempts"], 1);
  EXPECT_EQ(read_tally(exec_dir), ExecutorTally{});
  ahead += 61s;
  pass(restarted);
  EXPECT_EQ(status(restarted)["executor_waiting_result"], nullptr);
  EXPECT_EQ(mock.with_state([](MockState& s) { return s.tasks.at("t-1").status; }), "COMPLETED");
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{1, 1}));
  EXPECT_EQ(status(restarted)["executor_claimed"], 1);
  EXPECT_EQ(status(restarted)["executor_finished"], 1);
  pass(restarted);
  restarted.lock().value()->shutdown_watchdog();
  auto third = AppRuntime::init(f.secrets);
  ASSERT_TRUE(third) << third.error().display();
  commands::State later(std::move(*third));
  pass(later);
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{1, 1})) << "counted once in all";
  later.lock().value()->shutdown_watchdog();

  const std::string said = drain(pass.errors);
  const std::string line = fmt::format(
      "[kestro-worker] the router did not take the result of task t-1 (HTTP 503: result store unavailable); it is kept "
      "in {} and sent again until it does\n",
      (exec_dir / "running_task.json").string());
  EXPECT_EQ(said, line + line) << "one line for each start it waited in";
}

// A result kept on this machine is named as long as its record holds it,
// whether an executor runs to send it or not: at a start while the router
// cannot be reached, while the router cannot take it in, after the
// watchdog has dropped its executor, and until the router has it. Here it
// is the failure that stands for a result the router refused as a body, so
// it names that refusal too.
TEST(AppRuntime, AResultThatWaitsIsNamedForAsLongAsItsRecordHoldsIt) {
  const MockRouter mock = wire_mock::start(0).value();
  const std::string dead = fmt::format("http://127.0.0.1:{}", test::closed_port());
  test::RuntimeFixture f(dead);
  const fs::path exec_dir = f.base_dir() / "exec";
  const executor_host::BodyRefusal refusal{413, "TOOL_CONTRACT_MISMATCH", "request body too large", 1700000000500};
  const WireResult failure = WireResult::fail(
      "RESULT_REFUSED", "the router refused the task's result (HTTP 413 TOOL_CONTRACT_MISMATCH: request body too large)");
  const executor_host::RunningTask kept{"t-1", "create_file", "exec-desktop-1", "exec-desktop-1-proj", 0, failure, {},
                                        1700000000000, refusal};
  const json::Value refused = {{"task_id", "t-1"},    {"tool", "create_file"},       {"status", 413},
                               {"code", "TOOL_CONTRACT_MISMATCH"}, {"message", "request body too large"},
                               {"at_ms", 1700000000500}, {"settled", "waiting"}};
  WireTask t;
  t.task_id = "t-1";
  t.project_id = "exec-desktop-1-proj";
  mock.with_state([&](MockState& s) {
    s.tasks["t-1"] = wire_mock::MockTask{t, "exec-desktop-1", "RUNNING", std::nullopt};
    s.result_faults["t-1"] = {wire_mock::ResultFault::Kind::Refuse, 1, {}};
  });
  // An earlier run ended with the result kept; this start meets no router.
  f.state->lock().value()->shutdown_watchdog();
  test::write_text(exec_dir / "running_task.json", kept.to_json());
  commands::State state(AppRuntime::init(f.secrets).value());
  const commands::Router router = commands::Router::make(commands::all_bindings()).value();
  WorkerPasses pass;
  auto watchdog = [&](const std::function<void(Watchdog&)>& change) {
    auto rt = state.lock().value();
    change(**rt->watchdog->lock().value());
  };
  auto waiting = [&] { return runtime_status(router, state)["executor_waiting_result"]; };

  pass(state);
  json::Value w = waiting();
  ASSERT_TRUE(w.is_object()) << json::dump(w);
  EXPECT_EQ(w["task_id"], "t-1");
  EXPECT_EQ(w["tool"], "create_file");
  EXPECT_EQ(w["since_ms"], 1700000000000);
  EXPECT_EQ(w["attempts"], 0);
  EXPECT_EQ(w["host"], false);
  EXPECT_EQ(w["next_try_ms"], nullptr);
  EXPECT_EQ(w["cause"], "本地执行器现在没有连上任务路由");
  EXPECT_TRUE(w["last_error"].get<std::string>().starts_with("register executor exec-desktop-1 failed: io error: "))
      << w["last_error"];
  EXPECT_EQ(w["refused"], refused);
  // Why no executor runs: in plain words, with the same raw text as its
  // detail (the page shows it there, once).
  const json::Value down = runtime_status(router, state);
  EXPECT_EQ(down["executor_error"], "连不上任务路由，没能登记本地执行器");
  EXPECT_EQ(down["executor_error_detail"], w["last_error"]);

  // The router is back but cannot take the result in yet.
  watchdog([&](Watchdog& wd) { wd.repoint(mock.base_url); });
  pass(state);
  w = waiting();
  EXPECT_EQ(w["host"], true);
  EXPECT_EQ(w["attempts"], 1);
  EXPECT_EQ(w["cause"], "任务路由暂时收不下结果（HTTP 503）");
  EXPECT_EQ(w["last_error"], "HTTP 503: result store unavailable");
  EXPECT_TRUE(w["next_try_ms"].is_number());
  EXPECT_EQ(w["refused"], refused);
  EXPECT_EQ(runtime_status(router, state)["executor_refused_result"], refused);

  // The watchdog drops its executor while the router is away again.
  watchdog([&](Watchdog& wd) {
    wd.repoint(dead);
    wd.inject_crash();
  });
  pass(state);
  w = waiting();
  EXPECT_EQ(w["task_id"], "t-1");
  EXPECT_EQ(w["host"], false);
  EXPECT_EQ(w["attempts"], 1) << "the tries this run made";
  EXPECT_EQ(w["cause"], "本地执行器现在没有连上任务路由");

  // Back for good: a new executor sends it at once, and the notice goes
  // with the record, not before: while the new executor's first try is
  // under way the notice still stands.
  watchdog([&](Watchdog& wd) { wd.repoint(mock.base_url); });
  pass(state);
  ASSERT_EQ(pass.published.size(), 2u);
  ASSERT_TRUE(pass.published[0].has_host);
  ASSERT_TRUE(pass.published[0].waiting) << "gone while the new executor had not sent it yet";
  EXPECT_EQ(pass.published[0].waiting->task_id, "t-1");
  EXPECT_EQ(pass.published[0].waiting->project_id, "exec-desktop-1-proj");
  EXPECT_FALSE(pass.published[1].waiting);
  EXPECT_EQ(waiting(), nullptr);
  EXPECT_FALSE(fs::exists(exec_dir / "running_task.json"));
  EXPECT_EQ(mock.with_state([](MockState& s) { return s.tasks.at("t-1").result; }), failure);
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{1, 0})) << "claimed, never finished";
  json::Value settled = refused;
  settled["settled"] = "reported_failed";
  EXPECT_EQ(runtime_status(router, state)["executor_refused_result"], settled);
  state.lock().value()->shutdown_watchdog();
  const std::string said = drain(pass.errors);
  EXPECT_EQ(said, fmt::format("[kestro-worker] the router did not take the result of task t-1 (HTTP 503: result store "
                              "unavailable); it is kept in {} and sent again until it does\n"
                              "[kestro-worker] task t-1 failed: RESULT_REFUSED {}\n",
                              (exec_dir / "running_task.json").string(), failure.error->message))
      << "one line for the wait, from the executor that tried, and one for the end";
}

// What the executor sets aside reaches the person: one line in the worker's
// log and one notice over the window each, naming the file, where it went
// and what became of its task. A result the router refused as a body is an
// outcome that failed: counted claimed, not finished, named in the runtime
// status and in the worker's log.
TEST(AppRuntime, WhatTheExecutorSetsAsideAndARefusedResultAreTold) {
  const MockRouter mock = wire_mock::start(0).value();
  test::RuntimeFixture f(mock.base_url);
  const fs::path exec_dir = f.base_dir() / "exec";
  const executor_host::RunningTask cut{"t-cut", "create_file", "exec-desktop-1", "exec-desktop-1-proj", 0,
                                       WireResult::success(std::string(2000, 'x')), {}, 1700000000000};
  const std::string text = cut.to_json();
  test::write_text(exec_dir / "running_task.json", text.substr(0, text.size() / 2));
  WireTask t;
  t.task_id = "t-cut";
  t.project_id = "exec-desktop-1-proj";
  WireTask big = t;
  big.task_id = "t-big";
  big.customer_id = "c";
  big.session_id = "s";
  big.workspace_id = "w";
  big.language = "swift";
  big.tool_name = "create_file";
  big.arguments = json::Value{{"path", "a.txt"}, {"content", "hi"}};
  big.permission_scope = {{"workspace"}, {"workspace"}, false, {}};
  big.timeout = 60;
  mock.with_state([&](MockState& s) {
    s.tasks["t-cut"] = wire_mock::MockTask{t, "exec-desktop-1", "RUNNING", std::nullopt};
    s.tasks["t-big"] = wire_mock::MockTask{big, "exec-desktop-1", "CREATED", std::nullopt};
    s.order.push_back("t-big");
    s.result_faults["t-big"] = {wire_mock::ResultFault::Kind::Refuse, 1, {}, 413, "TOOL_CONTRACT_MISMATCH",
                                "request body too large"};
  });
  const commands::Router router = commands::Router::make(commands::all_bindings()).value();
  WorkerPasses pass;
  for (int i = 0; i < 3; ++i) pass(*f.state);

  const auto told = pass.notices.told();
  ASSERT_EQ(told.size(), 1u);
  const std::string& notice = told[0].second;
  const fs::path record = exec_dir / "running_task.json";
  const auto moved = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(exec_dir))
      if (e.path().filename().string().starts_with("running_task.json.damaged-")) found.push_back(e.path());
    return found;
  }();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(test::read_text(moved[0]), text.substr(0, text.size() / 2)) << "the damaged bytes are kept";
  for (const std::string& part : {record.string(), moved[0].string(), std::string("t-cut"), std::string("作为失败报告")})
    EXPECT_NE(notice.find(part), std::string::npos) << part << " in " << notice;
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.tasks.at("t-cut").status, "FAILED");
    EXPECT_EQ(s.tasks.at("t-big").status, "FAILED");
    EXPECT_EQ(s.tasks.at("t-big").result->error->code, "RESULT_REFUSED");
  });
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{2, 0})) << "neither is counted done";
  const json::Value status = runtime_status(router, *f.state);
  EXPECT_EQ(status["executor_claimed"], 2);
  EXPECT_EQ(status["executor_finished"], 0);
  const json::Value refused = status["executor_refused_result"];
  ASSERT_TRUE(refused.is_object()) << json::dump(status);
  EXPECT_EQ(refused["task_id"], "t-big");
  EXPECT_EQ(refused["tool"], "create_file");
  EXPECT_EQ(refused["status"], 413);
  EXPECT_EQ(refused["code"], "TOOL_CONTRACT_MISMATCH");
  EXPECT_EQ(refused["message"], "request body too large");
  EXPECT_GT(refused["at_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(refused["settled"], "reported_failed");
  f.state->lock().value()->shutdown_watchdog();

  const std::string said = drain(pass.errors);
  EXPECT_NE(said.find(fmt::format("[kestro-worker] {} could not be used (", record.string())), std::string::npos) << said;
  EXPECT_NE(said.find(fmt::format("it was moved to {}; task t-cut is reported failed\n", moved[0].string())),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[kestro-worker] task t-big failed: RESULT_REFUSED the router refused the task's result (HTTP 413 "
                      "TOOL_CONTRACT_MISMATCH: request body too large)\n"),
            std::string::npos)
      << said;
}

TEST(AppRuntime, InitFailsWhenTheBaseCannotBeMade) {
  test::TempDir dir;
  test::write_text(dir / "file", "");
  test::EnvGuard base("KESTRO_DESKTOP_BASE", (dir / "file" / "base").string());
  test::MemorySecrets secrets;
  auto rt = AppRuntime::init(secrets);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().kind(), ErrorKind::Io);
}

// The default base lies in the user's data folder and is private; a
// workspace root others can write to is refused before anything is opened
// in it.
TEST(AppRuntime, InitUsesAPrivateWorkspaceAndRefusesAnOpenOne) {
  test::TempDir dir;
  test::EnvGuard base("KESTRO_DESKTOP_BASE", std::nullopt);
  test::EnvGuard root("KESTRO_WORKSPACE_ROOT", std::nullopt);
  test::EnvGuard data("XDG_DATA_HOME", (dir / "data").string());
  test::EnvGuard app_root("KESTRO_APP_ROOT", (dir / "home").string());
  test::EnvGuard endpoint("KESTRO_ROUTER_ENDPOINT", std::nullopt);
  test::MemorySecrets secrets;
  {
    auto rt = AppRuntime::init(secrets);
    ASSERT_TRUE(rt) << rt.error().display();
    const fs::path made = dir / "data/KESTRO/kestro2-workspace/desktop";
    EXPECT_EQ(rt->workspace_base, made);
    // Every folder made there is the user's alone, every file too.
    EXPECT_TRUE(fs::exists(made / "meta.db-wal"));
    EXPECT_TRUE(fs::is_directory(made / "agent/workspaces"));
    for (const auto& e : fs::recursive_directory_iterator(dir / "data/KESTRO")) {
      const auto mode = e.status().permissions();
      EXPECT_EQ(mode, e.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
  }
  fs::create_directories(dir / "open/desktop");
  fs::permissions(dir / "open", fs::perms::all);
  test::EnvGuard open_root("KESTRO_WORKSPACE_ROOT", (dir / "open").string());
  auto refused = AppRuntime::init(secrets);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            fmt::format("permission denied: workspace folder {} refused: group or others can write to it (mode 0777); "
                        "it must be private to its owner (chmod 700)",
                        (dir / "open").string()));
  EXPECT_FALSE(fs::exists(dir / "open/desktop/meta.db"));
}

// The window closed during a download (or a write): the temporary file it
// left is removed by the next start, in the download folder and in the
// program's own folders; a finished package, the user's own hidden files
// and the files of a process still running stay.
TEST(AppRuntime, TheNextStartRemovesWhatAnEndLeftHalfWritten) {
  test::TempDir home{"kestro-home"};
  test::EnvGuard home_env{"HOME", home.path().string()};
  test::EnvGuard config{"XDG_CONFIG_HOME", (home / ".config").string()};
  test::EnvGuard data{"XDG_DATA_HOME", (home / ".local/share").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", std::nullopt};
  test::EnvGuard cache{"XDG_CACHE_HOME", (home / ".cache").string()};
  test::RuntimeFixture f;
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string stray = fmt::format(".kestro-{:08x}-{:016x}.tmp", ended, 0x5eed);
  const std::string running = fmt::format(".kestro-{:08x}-{:016x}.tmp", ::getpid(), 0x5eed);

  const fs::path downloads = home / "Downloads";
  const fs::path app_data = f.dir / "home" / "data";
  const std::vector<fs::path> folders = {downloads, app_data, f.base_dir(), f.base_dir() / "exec",
                                         home / ".local/share/KESTRO/kestro2-workspace"};
  for (const fs::path& d : folders) {
    test::write_text(d / stray, "half");
    test::write_text(d / running, "being written");
  }
  // What an earlier version left, and what is the user's.
  test::write_text(downloads / ".kestro-j1.ipa.Ab3dE9", "half of an older download");
  test::write_text(downloads / "kestro-j0.ipa", "finished");
  for (const char* mine : {".hidden-notes", ".kestro-j1.ipa", ".kestro-a b.ipa.Ab3dE9", ".kestro-j1.ipa.Ab3"})
    test::write_text(downloads / mine, "the user's");

  // A command's /tmp folder a crash left, and one a live run holds.
  const fs::path run_tmp = home / ".cache/KESTRO/run-tmp";
  test::write_text(run_tmp / "run-Left01/tmp/big", "a crash's leftover");
  fs::create_directories(run_tmp / "run-Held01/tmp");
  for (const fs::path& d : {home / ".cache", home / ".cache/KESTRO", run_tmp})
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  const int held = ::open((run_tmp / "run-Held01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto rt = f.state->lock();
  ASSERT_TRUE(rt);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread sweep = sweep_stale_temporaries_at_start(**rt, done);
  ASSERT_TRUE(sweep.joinable());
  sweep.join();
  EXPECT_TRUE(done->load()) << "the window's end reads this to know it may tear down";
  for (const fs::path& d : folders) {
    EXPECT_FALSE(fs::exists(d / stray)) << d;
    EXPECT_TRUE(fs::exists(d / running)) << d;
  }
  EXPECT_FALSE(fs::exists(downloads / ".kestro-j1.ipa.Ab3dE9"));
  EXPECT_EQ(test::read_text(downloads / "kestro-j0.ipa"), "finished");
  for (const char* mine : {".hidden-notes", ".kestro-j1.ipa", ".kestro-a b.ipa.Ab3dE9", ".kestro-j1.ipa.Ab3"})
    EXPECT_TRUE(fs::exists(downloads / mine)) << mine;
  EXPECT_FALSE(fs::exists(run_tmp / "run-Left01")) << "a crash's command /tmp waits for no command";
  EXPECT_TRUE(fs::exists(run_tmp / "run-Held01/tmp")) << "a run under way keeps its /tmp";
  ::close(held);
}

// ---- the commands' /tmp ----

// The start readies the folder of the commands' /tmp: one a command left
// open to others is closed again without a word; where the cache folder
// cannot be written (`spoil`), the window is told, in its words, which
// folder, why (`cause`) and what commands do instead.
void check_the_start_readies_the_commands_tmp(const fs::path& home, const std::function<void(const fs::path&)>& spoil,
                                             const std::string& cause) {
  const test::EnvGuard home_env{"HOME", home.string()};
  const test::EnvGuard config{"XDG_CONFIG_HOME", (home / ".config").string()};
  const test::EnvGuard data{"XDG_DATA_HOME", (home / ".local/share").string()};
  const test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", std::nullopt};
  const fs::path cache = home / "cache";
  const test::EnvGuard cache_env{"XDG_CACHE_HOME", cache.string()};
  const fs::path runs = cache / "KESTRO/run-tmp";
  const auto start = [] {
    test::RuntimeFixture f;
    auto rt = f.state->lock();
    if (!rt) throw std::runtime_error("no runtime");
    std::thread sweep = sweep_stale_temporaries_at_start(**rt);
    if (sweep.joinable()) sweep.join();
    return (*rt)->notices->told();
  };

  fs::create_directories(runs);
  fs::permissions(runs, fs::perms(0755));
  EXPECT_EQ(start(), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(mode_of(runs), 0700u);

  fs::remove_all(cache / "KESTRO");
  spoil(cache);
  const std::vector<std::pair<std::string, std::string>> told = start();
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{
                      {"run-tmp", fmt::format("命令的临时文件夹 {} 建不了（{}）：命令会用本机共用的 /tmp，各自的进程号和 "
                                              "/proc 照旧隔开。改正之后，下一条命令起就会重新用自己的 /tmp。",
                                              runs.string(), cause)}}));
}

TEST(AppRuntime, TheStartTellsWhereCommandsCannotHaveTheirOwnTmp) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: commands use the machine's /tmp anyway";
  test::TempDir home{"kestro-home"};
  if (::geteuid() != 0) {
    check_the_start_readies_the_commands_tmp(
        home.path(), [](const fs::path& cache) { fs::permissions(cache, fs::perms(0555)); },
        fmt::format("当前用户不能建立或打开 {}", (home / "cache/KESTRO").string()));
    return;
  }
  // Root writes through any mode: the cache is made read-only in a mount
  // namespace of a child of its own.
  process::RawRun how;
  how.own_namespace = false;
  how.stdin_mode = process::Stdin::Feed;
  how.timeout = 120s;
  const auto r = process::run_raw(CmdSpec::make(fs::read_symlink("/proc/self/exe").string(), home.path())
                                      .arg("--gtest_filter=AppRuntimeChild.ReadOnlyCache")
                                      .env_set(test::kChildDir, home.path().string()),
                                  how);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(AppRuntimeChild, ReadOnlyCache) {
  const auto home = test::child_dir();
  if (!home) GTEST_SKIP() << "run by AppRuntime.TheStartTellsWhereCommandsCannotHaveTheirOwnTmp";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  check_the_start_readies_the_commands_tmp(
      *home,
      [](const fs::path& cache) {
        ASSERT_EQ(::mount(cache.c_str(), cache.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
      },
      fmt::format("{} 在只读的磁盘上", (*home / "cache/KESTRO").string()));
}

// After the start, what a command finds of its /tmp folder reaches the
// window as the start's findings do, from the thread that runs the
// command: a runs' folder refused and moved aside; a fallback to the
// machine's /tmp (told once, however many commands meet it) where the
// folder above it is refused; and, once mended, that the fallback ended.
TEST(AppRuntime, WhatCommandsFindOfTheirTmpAfterTheStartReachesTheWindow) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: commands use the machine's /tmp anyway";
  test::TempDir home{"kestro-home"};
  const test::EnvGuard home_env{"HOME", home.path().string()};
  const test::EnvGuard config{"XDG_CONFIG_HOME", (home / ".config").string()};
  const test::EnvGuard data{"XDG_DATA_HOME", (home / ".local/share").string()};
  const test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", std::nullopt};
  const test::EnvGuard cache_env{"XDG_CACHE_HOME", (home / "cache").string()};
  const fs::path kestro = home / "cache/KESTRO";
  const fs::path runs = kestro / "run-tmp";
  test::RuntimeFixture f;
  auto rt = f.state->lock();
  ASSERT_TRUE(rt);
  std::thread sweep = sweep_stale_temporaries_at_start(**rt);
  if (sweep.joinable()) sweep.join();
  threads::Named loop(threads::Role::Loop);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  (*rt)->notices->attach([&](const std::string& id, const std::string& text) {
    const std::lock_guard g(mu);
    shown.emplace_back(id, text);
  });
  // Commands run on a thread of their own, as the program's do.
  const auto command = [&] {
    std::expected<process::RawResult, process::RawFailure> r;
    std::thread([&] { r = process::run_raw(CmdSpec::make("sh", home.path()).arg("-c").arg("echo ran"), {}); }).join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "ran\n") << r->err;
  };
  const auto news = [&] {
    const std::lock_guard g(mu);
    return std::exchange(shown, {});
  };
  command();
  EXPECT_EQ(news(), (std::vector<std::pair<std::string, std::string>>{})) << "nothing to tell";

  ASSERT_TRUE(fs::is_directory(runs));
  fs::rename(runs, kestro / "ours");
  fs::create_symlink("/tmp", runs);
  command();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(kestro))
    if (e.path().filename().string().starts_with("run-tmp.refused-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(news(), (std::vector<std::pair<std::string, std::string>>{
                        {"run-tmp-set-aside:" + aside[0].string(),
                         fmt::format("命令的临时文件夹 {} 用不了（它是一个链接，不是文件夹），已被移到 {}（没有删除）；"
                                     "KESTRO 新建了一个，命令照旧用自己的 /tmp。",
                                     runs.string(), aside[0].string())}}));

  // The folder above it refused: another account's where there is one to
  // give it to, else a link.
  const bool root = ::geteuid() == 0;
  const fs::path moved = home / "kestro-moved";
  if (root) {
    ASSERT_EQ(::chown(kestro.c_str(), 65534, 65534), 0);
  } else {
    fs::rename(kestro, moved);
    fs::create_symlink(moved, kestro);
  }
  command();
  command();
  EXPECT_EQ(news(), (std::vector<std::pair<std::string, std::string>>{
                        {"run-tmp", fmt::format("命令的临时文件夹 {} 用不了（{} {}）：命令会用本机共用的 /tmp，各自的进程号和 "
                                                "/proc 照旧隔开。改正之后，下一条命令起就会重新用自己的 /tmp。",
                                                runs.string(), kestro.string(),
                                                root ? "属于另一个账户 uid 65534" : "是一个链接，不是文件夹")}}));
  if (root) {
    ASSERT_EQ(::chown(kestro.c_str(), 0, 0), 0);
  } else {
    fs::remove(kestro);
    fs::rename(moved, kestro);
  }
  command();
  EXPECT_EQ(news(), (std::vector<std::pair<std::string, std::string>>{
                        {"run-tmp", fmt::format("命令的临时文件夹 {} 又能用了：从这条命令起，命令又用自己的 /tmp（在这之前"
                                                "有一段时间用的是本机共用的 /tmp）。",
                                                runs.string())}}));
  (*rt)->notices->detach();
  process::settle_run_folders();
}

TEST(AppRuntime, RebindRefusalsAndTheOfflineRoad) {
  test::RuntimeFixture f;
  auto rt = f.state->lock().value();
  struct Case {
    std::string project;
    std::string error;
    std::string executor_id;  // after the call
  };
  const std::vector<Case> cases = {
      {"   ", "project_id 不能为空", "exec-desktop-1"},
      {"项目", "project_id 没有可用字符", "exec-desktop-1"},
      {" p-42 ", std::string(kOfflineNote), "exec-desktop-1-p42"},
      {"abcdefghijklmnopqrstuvwxyz0123", std::string(kOfflineNote), "exec-desktop-1-ghijklmnopqrstuvwxyz0123"},
  };
  for (const auto& c : cases) {
    auto id = rt->rebind_executor(c.project);
    ASSERT_FALSE(id) << c.project;
    EXPECT_EQ(id.error().display(), c.error);
    EXPECT_EQ(rt->executor_id, c.executor_id);
  }
  EXPECT_EQ(rt->executor_note, std::string(kOfflineNote));
}

TEST(AppRuntime, RebindAgainstARouter) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock) << mock.error().display();
  test::RuntimeFixture f(" " + mock->base_url + " ");
  auto rt = f.state->lock().value();
  EXPECT_EQ(rt->executor_note, std::nullopt);
  EXPECT_EQ(rt->executor_view->read().status(), "RUNNING");
  {
    auto slot = rt->watchdog->lock().value();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->project_id(), "exec-desktop-1-proj");
    EXPECT_EQ((*slot)->exec_dir(), f.base_dir() / "exec");
  }

  auto id = rt->rebind_executor(" proj-A ");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "exec-desktop-1-projA");
  const fs::path dir = f.base_dir() / "exec" / "exec-desktop-1-projA";
  {
    auto slot = rt->watchdog->lock().value();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->executor_id(), "exec-desktop-1-projA");
    EXPECT_EQ((*slot)->project_id(), "proj-A");
    EXPECT_EQ((*slot)->exec_dir(), dir);
    EXPECT_TRUE((*slot)->has_host());
  }
  EXPECT_FALSE(fs::exists(f.base_dir() / "exec" / "executor.lock")) << "the old executor was shut down";

  // Another project with the same letters and digits shares the folder; the
  // folder's identity follows the project now bound.
  ASSERT_TRUE(rt->rebind_executor("proj_A"));
  auto stored = ExecutorIdentity::parse(test::read_text(dir / "executor.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project_id, "proj_A");
  auto slot = rt->watchdog->lock().value();
  ASSERT_TRUE(*slot && (*slot)->host());
  EXPECT_EQ((*slot)->host()->identity().project_id, "proj_A");
  EXPECT_EQ(mock->with_state([](MockState& s) { return s.register_count["exec-desktop-1-projA"]; }), 2u);
}

TEST(AppRuntime, ShutdownWatchdogPublishes) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock);
  test::RuntimeFixture f(mock->base_url);
  auto rt = f.state->lock().value();
  ASSERT_TRUE(fs::exists(f.base_dir() / "exec" / "executor.lock"));
  rt->shutdown_watchdog();
  EXPECT_EQ(rt->executor_view->read().status(), "SHUTDOWN");
  EXPECT_FALSE(fs::exists(f.base_dir() / "exec" / "executor.lock"));
}

// ---- the seed script, run in node against a stand-in local storage ----

std::string run_seed(const std::string& seed, const std::string& stored) {
  test::TempDir dir;
  const std::string prelude = fmt::format(R"JS(
    const items = new Map(Object.entries({}));
    let reloads = 0;
    globalThis.localStorage = {{
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, String(v)),
    }};
    globalThis.location = {{ reload: () => reloads++ }};
    process.on("exit", () => console.log(JSON.stringify({{ reloads, sessions: JSON.parse(items.get("p710.sessions") || "null"), active: items.get("p710.active") || null }})));
  )JS",
                                          stored);
  test::write_text(dir / "seed.js", prelude + desktop::seed_script(seed));
  return test::shell_out(fmt::format("node '{}'", (dir / "seed.js").string()));
}

TEST(SeedScript, SeedsOnceAndEscapesTheId) {
  const std::string id = "p\"1</script>";
  auto first = json::parse(run_seed(id, "{}"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)["reloads"], 1);
  EXPECT_EQ((*first)["active"], "p062-gui");
  const auto& entry = (*first)["sessions"][0];
  EXPECT_EQ(entry["projectId"], id);
  EXPECT_EQ(entry["id"], "p062-gui");
  EXPECT_EQ(entry["title"], "P0-6.2 隔离验收");
  EXPECT_EQ(entry["plan"], nullptr);
  EXPECT_EQ(entry["chatLog"][0]["text"], "P0-6.2 隔离验收：读取云端真实 Job 状态。");
  EXPECT_EQ(entry["messages"][0]["html"], "<div>P0-6.2 隔离验收：读取云端真实 Job 状态。</div>");

  // A second start finds it (by projectId, or by id when that is empty) and does nothing.
  const json::Value kept = {{"p710.sessions", json::dump(json::Value{{{"id", "x"}, {"projectId", id}}})}};
  auto again = json::parse(run_seed(id, json::dump(kept)));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["reloads"], 0);
  EXPECT_EQ((*again)["sessions"].size(), 1u);
  const json::Value by_id = {{"p710.sessions", json::dump(json::Value{{{"id", id}, {"projectId", ""}}})}};
  EXPECT_EQ(json::parse(run_seed(id, json::dump(by_id))).value()["reloads"], 0);

  // Unreadable stored text counts as an empty list.
  const json::Value broken = {{"p710.sessions", "not json"}};
  auto replaced = json::parse(run_seed(id, json::dump(broken))).value();
  EXPECT_EQ(replaced["sessions"].size(), 1u);
  EXPECT_EQ(replaced["reloads"], 1);
}

// ---- the master key beside the window ----

// A store that answers only once the test lets it.
class HeldSecrets final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    wait();
    return inner.get(name);
  }
  Status set(std::string_view name, std::string_view value) override {
    wait();
    return inner.set(name, value);
  }
  Status remove(std::string_view name) override { return inner.remove(name); }
  void release() {
    // Notified under the lock: the woken check may end at once and destroy
    // this store, and with it the condition variable a notify still uses.
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  test::MemorySecrets inner;

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

std::shared_ptr<CredentialNote> note_of(test::RuntimeFixture& f) {
  return f.state->lock().value()->credential_note;
}
MasterKeyCheck::Clock::time_point later() { return MasterKeyCheck::Clock::now() + MasterKeyCheck::kWait; }

TEST(MasterKeyCheck, TellsTheUserOnceWhenTheKeyringFailsOrStaysSilent) {
  threads::Named loop(threads::Role::Loop);  // the notice is the window's
  const auto note = [](test::RuntimeFixture& f) { return note_of(f)->read(); };
  {
    test::RuntimeFixture f;  // its state has a note already; the check writes its own
    MasterKeyCheck check(note_of(f), std::make_unique<test::MemorySecrets>());
    ASSERT_TRUE(check.wait_for(10s));
    EXPECT_EQ(check.due(later()), std::nullopt) << "a working keyring is not worth a word";
    EXPECT_EQ(note(f), "master_key 已初始化（首次）");
  }
  {
    test::RuntimeFixture f;
    auto broken = std::make_unique<test::MemorySecrets>();
    broken->broken = true;
    MasterKeyCheck check(note_of(f), std::move(broken));
    ASSERT_TRUE(check.wait_for(10s));
    auto told = check.due(MasterKeyCheck::Clock::now());
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->text.starts_with("没有可用的密钥环：系统的 Secret Service 无法使用（没有已解锁的密钥环）。"))
        << told->text;
    EXPECT_EQ(told->cause, "storage error: secret store unavailable");
    EXPECT_EQ(check.due(later()), std::nullopt) << "once";
    EXPECT_EQ(note(f), "master_key 初始化失败: storage error: secret store unavailable");
  }
  {
    test::RuntimeFixture f;
    auto held = std::make_unique<HeldSecrets>();
    HeldSecrets& store = *held;
    MasterKeyCheck check(note_of(f), std::move(held));
    EXPECT_EQ(check.due(MasterKeyCheck::Clock::now()), std::nullopt) << "it may still answer";
    auto told = check.due(later());
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->text.starts_with("没有可用的密钥环：系统的 Secret Service 在 4 秒内没有应答（没有已解锁的密钥环）。"))
        << told->text;
    EXPECT_EQ(told->cause, std::nullopt);
    EXPECT_NE(told->text.find("登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录；已保存的密钥暂时无法使用。已保存的内容不会丢失，也不会被覆盖"),
              std::string::npos);
    EXPECT_FALSE(check.finished());
    store.release();  // the keyring answers after all
    ASSERT_TRUE(check.wait_for(10s));
    EXPECT_EQ(note(f), "master_key 已初始化（首次）");
  }
}

// What the user is told as the keyring goes from waiting to an outcome: an
// unlock window open when the wait is over is said to be waited on (not a
// keyring that did not answer), one that opens after a silence replaces
// that notice, and the outcome follows, once. A check the user asked for
// tells its success even when it was quick.
TEST(MasterKeyCheck, TellsWhatTheKeyringWaitsForAndWhatCameOfIt) {
  threads::Named loop(threads::Role::Loop);
  using State = credentials::win::StoreState;
  using Kind = MasterKeyCheck::Kind;
  struct Row {
    const char* name;
    bool answers_before_the_wait;
    State at_wait;               // when the wait is over
    std::optional<State> later;  // then, before the store answers
    bool fails;
    State at_answer;
    bool asked_for;
    std::vector<Kind> told;
  };
  const Row rows[] = {
      {"a window open at the wait, unlocked", false, State::UnlockPromptOpen, {}, false, State::Answering, false,
       {Kind::Waiting, Kind::Unlocked}},
      {"silence, a window opening late, unlocked", false, State::Answering, State::UnlockPromptOpen, false,
       State::Answering, false, {Kind::Silent, Kind::Waiting, Kind::Unlocked}},
      {"silence, then an answer", false, State::Answering, {}, false, State::Answering, false,
       {Kind::Silent, Kind::Answered}},
      {"a window dismissed", false, State::UnlockPromptOpen, {}, true, State::LeftLocked, false,
       {Kind::Waiting, Kind::Refused}},
      {"a window, then another failure", false, State::UnlockPromptOpen, {}, true, State::Answering, false,
       {Kind::Waiting, Kind::Failed}},
      {"silence, then its time-out", false, State::Answering, {}, true, State::Silent, false, {Kind::Silent}},
      {"a window dismissed at once", true, State::Answering, {}, true, State::LeftLocked, false, {Kind::Refused}},
      {"asked for, unlocked at once", true, State::Answering, {}, false, State::Answering, true, {Kind::Unlocked}},
      {"not asked for, unlocked at once", true, State::Answering, {}, false, State::Answering, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::RuntimeFixture f;
    std::atomic<State> state{State::Answering};
    auto held = std::make_unique<HeldSecrets>();
    HeldSecrets& store = *held;
    MasterKeyCheck check(note_of(f), std::move(held),
                         {.state = [&] { return state.load(); }, .on_success = {}, .asked_for = row.asked_for});
    std::vector<Kind> told;
    std::optional<std::string> cause;
    const auto look = [&] {
      if (auto n = check.due(later())) {
        told.push_back(n->kind);
        cause = n->cause;
        EXPECT_EQ(n->text, keyring_notice(n->kind, MasterKeyCheck::kWait));
      }
    };
    const auto answer = [&] {
      store.inner.broken = row.fails;
      state = row.at_answer;
      store.release();
      ASSERT_TRUE(check.wait_for(10s));
    };
    if (row.answers_before_the_wait) answer();
    state = row.at_wait;
    look();
    if (row.later) {
      state = *row.later;
      look();
    }
    if (!row.answers_before_the_wait) answer();
    look();
    look();  // nothing twice
    EXPECT_EQ(told, row.told);
    if (!told.empty() && (told.back() == Kind::Refused || told.back() == Kind::Failed)) {
      EXPECT_EQ(cause, "storage error: secret store unavailable");
    }
  }
  EXPECT_EQ(keyring_notice(Kind::Waiting, MasterKeyCheck::kWait).find("没有应答"), std::string::npos);
  EXPECT_NE(keyring_notice(Kind::Refused, MasterKeyCheck::kWait).find(kUnlockAgain), std::string::npos);
}

// A command may hold the state for many seconds at start (a product intake
// waiting for the executor, a cloud call): a keyring that answered at once
// is never reported silent meanwhile.
TEST(MasterKeyCheck, ALongCommandAtStartLeavesAWorkingKeyringUnmentioned) {
  threads::Named loop(threads::Role::Loop);
  test::RuntimeFixture f;
  auto note = note_of(f);
  auto command = f.state->lock().value();  // held through the whole check
  MasterKeyCheck check(note, std::make_unique<test::MemorySecrets>());
  ASSERT_TRUE(check.wait_for(10s)) << "the check waited for the command";
  EXPECT_EQ(check.due(later()), std::nullopt);
  EXPECT_EQ(note->read(), "master_key 已初始化（首次）");
}

}  // namespace
}  // namespace kestro::desktop
