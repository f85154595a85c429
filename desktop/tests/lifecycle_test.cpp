// The window's end and the command thread without a window: the exit hook,
// the `restart` and `shutdown` commands, the order, failures and end of the
// command thread, and the checks that tie functions to the loop thread,
// against a stand-in for the window shell whose event loop is the test's own
// thread.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "commands/router.hpp"
#include "kestro/clock.hpp"
#include "kestro/wire_mock.hpp"
#include "master_key_check.hpp"
#include "runtime_fixture.hpp"
#include "shell/threads.hpp"
#include "start_notices.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's main thread plays the window's loop thread throughout.
const threads::Named kMainIsTheLoop(threads::Role::Loop);

struct Restarted {};  // thrown where the real shell would end the process

// Records what the commands ask of the shell. Work posted to its loop waits
// until the test runs it with run_posted().
class FakeApp final : public shell::App {
 public:
  explicit FakeApp(std::shared_ptr<commands::State> state)
      : App(std::move(state), std::type_index(typeid(AppRuntime))) {}
  const app_context::Context& context() const override { return context_; }
  shell::Window* window(std::string_view) override { return nullptr; }
  std::vector<shell::Window*> windows() override { return {}; }
  std::vector<shell::Monitor> monitors() const override { return {}; }
  std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
  void exit(int code) override { exits.push_back(code); }
  [[noreturn]] void restart() override {
    if (on_restart) on_restart();
    throw Restarted{};
  }
  int run(shell::RunCallback) override { return 0; }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(fn));
    }
    changed_.notify_all();
  }

  // Waits a while for work posted to the loop.
  bool wait_posted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !posted_.empty(); });
  }
  // Runs the next work posted to the loop, waiting for it a while.
  bool run_posted() {
    if (!wait_posted()) return false;
    std::unique_lock lock(mutex_);
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    fn();
    return true;
  }

  std::vector<int> exits;
  std::function<void()> on_restart;

 private:
  app_context::Context context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
};

// The answers of page calls as they come in, from whichever thread.
class Answers {
 public:
  shell::Responder responder(std::string tag) {
    // Notified under the lock: the test may end, and take this object
    // with it, the moment it sees the answer.
    return shell::Responder([this, tag](bool ok, json::Value v) {
      std::lock_guard lock(mutex_);
      got_.push_back(fmt::format("{} {} {}", tag, ok ? "ok" : "failed", v.is_string() ? v.get<std::string>() : json::dump(v)));
      changed_.notify_all();
    });
  }
  // The answers once there are `n` (or those there are after a while).
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> got_;
};

// A gate a body waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

// Holds a guarded value's lock on a thread of its own, as a command body or
// the worker would, until release().
template <class T>
class HeldElsewhere {
 public:
  explicit HeldElsewhere(shell::Guarded<T>& guarded)
      : thread_([this, &guarded] {
          auto held = guarded.lock();
          gate_.wait();
        }) {
    while (guarded.try_lock_for(0ms)) {
    }
  }
  ~HeldElsewhere() { release(); }
  void release() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Gate gate_;
  std::thread thread_;
};

shell::Invocation invocation(std::string name) { return {std::move(name), json::Value::object(), "main", "main"}; }

TEST(ExitHook, StopsTheWorkerShutsTheExecutorDownAndDeletesTheLock) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock);
  test::RuntimeFixture f(mock->base_url);
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  auto stop = std::make_shared<StopFlag>();
  ExitHook hook(f.state, stop, std::move(lock));
  ASSERT_TRUE(fs::exists(lock_file));
  ASSERT_TRUE(fs::exists(f.base_dir() / "exec" / "executor.lock"));

  hook();
  EXPECT_TRUE(stop->is_set());
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_FALSE(fs::exists(f.base_dir() / "exec" / "executor.lock"));
  auto rt = f.state->lock().value();
  EXPECT_EQ(rt->executor_view->read().status(), "SHUTDOWN");
  EXPECT_EQ((**rt->watchdog->lock())->state(), WatchdogState::Shutdown);
}

TEST(ExitHook, APoisonedStateStillLosesItsLock) {
  test::RuntimeFixture f;
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  try {
    auto held = f.state->lock();
    throw std::runtime_error("a body failed");
  } catch (const std::runtime_error&) {
  }
  hook();
  EXPECT_FALSE(fs::exists(lock_file));
}

// A body the exit gave up on may still hold the state: the end waits a
// bounded while for it, then shuts the executor down through its own slot.
TEST(ExitHook, AStateHeldByAGivenUpBodyDoesNotHoldTheEndUp) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock);
  test::RuntimeFixture f(mock->base_url);
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  HeldElsewhere body(*f.state);
  hook(50ms);
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_FALSE(fs::exists(f.base_dir() / "exec" / "executor.lock"));
  body.release();
  EXPECT_EQ(f.state->lock().value()->executor_view->read().status(), "SHUTDOWN");
}

// The worker may be in a registration with a router that never answers, or
// in a task: the end gives the executor up after a bounded wait and says so,
// and the lock file still goes.
TEST(ExitHook, AnExecutorTheWorkerKeepsIsGivenUp) {
  auto mock = wire_mock::start(0);
  ASSERT_TRUE(mock);
  test::RuntimeFixture f(mock->base_url);
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  std::shared_ptr<WatchdogSlot> slot = f.state->lock().value()->watchdog;
  // The worker is in a task: its record is in the executor's folder, and
  // the router holds the task RUNNING.
  const fs::path exec_dir = f.base_dir() / "exec";
  const executor_host::RunningTask task{"t-cut", "run_command", "exec-desktop-1", "exec-desktop-1-proj", 3};
  test::write_text(exec_dir / "running_task.json", task.to_json());
  mock->with_state([](MockState& s) {
    wire::WireTask t;
    t.task_id = "t-cut";
    s.tasks["t-cut"] = wire_mock::MockTask{t, "exec-desktop-1", "RUNNING", std::nullopt};
  });
  HeldElsewhere worker(*slot);
  EXPECT_FALSE(hook(50ms));
  EXPECT_FALSE(fs::exists(lock_file));
  // The task ends with the process: the router has heard so, and it counts
  // as claimed.
  mock->with_state([](const MockState& s) {
    const auto& t = s.tasks.at("t-cut");
    EXPECT_EQ(t.status, "FAILED");
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->error, (wire::WireError{"EXECUTION_FAILED", "the program ended during this task"}));
  });
  EXPECT_FALSE(fs::exists(exec_dir / "running_task.json"));
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{1, 0}));
  EXPECT_EQ(f.state->lock().value()->executor_view->read().tally, (ExecutorTally{1, 0}));

  // A finished result the worker keeps sending (the router did not take it
  // in) goes as itself, and counts as finished.
  const WireResult done = WireResult::success("wrote README.md");
  const executor_host::RunningTask kept{"t-kept", "create_file", "exec-desktop-1", "exec-desktop-1-proj", 4, done};
  test::write_text(exec_dir / "running_task.json", kept.to_json());
  mock->with_state([](MockState& s) {
    wire::WireTask t;
    t.task_id = "t-kept";
    s.tasks["t-kept"] = wire_mock::MockTask{t, "exec-desktop-1", "RUNNING", std::nullopt};
  });
  ExitHook second(f.state, std::make_shared<StopFlag>(), AppInstanceLock::acquire().value());
  EXPECT_FALSE(second(50ms));
  mock->with_state([&](const MockState& s) {
    EXPECT_EQ(s.tasks.at("t-kept").status, "COMPLETED");
    EXPECT_EQ(s.tasks.at("t-kept").result, done);
  });
  EXPECT_FALSE(fs::exists(exec_dir / "running_task.json"));
  EXPECT_EQ(read_tally(exec_dir), (ExecutorTally{2, 1}));
  worker.release();

  ExitHook again(f.state, std::make_shared<StopFlag>(), AppInstanceLock::acquire().value());
  EXPECT_TRUE(again(50ms));
  EXPECT_EQ(f.state->lock().value()->executor_view->read().status(), "SHUTDOWN");
}

TEST(LifecycleCommands, RestartGivesUpTheLockBeforeTheNewProcessAndShutdownAsksForExit) {
  test::RuntimeFixture f;
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  set_current_exit_hook(&hook);
  FakeApp app(f.state);
  Answers answers;

  {
    auto router = commands::Router::make(commands::all_bindings()).value();
    bool lock_at_restart = true;
    app.on_restart = [&] { lock_at_restart = fs::exists(lock_file); };
    EXPECT_TRUE(router(app, invocation("restart"), answers.responder("restart")));
    // The window restarts on its own thread; the body waits there.
    EXPECT_THROW(app.run_posted(), Restarted);
    EXPECT_FALSE(lock_at_restart) << "the new process would meet a live owner's lock";
    EXPECT_EQ(answers.count(), 0u) << "restart never answers";
    // The exit stops the waiting body.
    EXPECT_TRUE(router.stop(10s));
  }

  auto router = commands::Router::make(commands::all_bindings()).value();
  EXPECT_TRUE(router(app, invocation("shutdown"), answers.responder("shutdown")));
  ASSERT_TRUE(app.run_posted());
  EXPECT_EQ(answers.wait(2).back(), "shutdown ok null");
  EXPECT_EQ(app.exits, std::vector<int>{0});
  set_current_exit_hook(nullptr);
}

// Every abrupt end takes the instance lock's file with it while the lock is
// held, and never once the lock has been given up: by then the file may be
// a new process's (a restart gives the lock up before the new one starts).
TEST(ProcessEnd, TakesTheHeldLocksFileAndNoOtherWithIt) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the ending process must see this test's folder
  test::TempDir dir;
  test::EnvGuard home("KESTRO_APP_ROOT", dir.path().string());
  const fs::path file = appinstall::AppPaths{appinstall::AppPaths::default_root()}.data_dir() / "app.lock";
  EXPECT_EXIT(
      {
        auto lock = AppInstanceLock::acquire().value();
        lock.mark_ending();
        shell::process_end::now(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path() / "app.ending")) << "the ending mark goes with the lock";
  EXPECT_EXIT(
      {
        auto lock = AppInstanceLock::acquire().value();
        lock.release();
        test::write_text(file, "1\n");  // the next owner's
        shell::process_end::now(4);
      },
      testing::ExitedWithCode(4), "");
  EXPECT_TRUE(fs::exists(file)) << "an end took a file that was no longer its own";
}

// ---- a start beside a program that is ending ----

// A start waits for an owner that has said it is ending (its window is gone)
// and refuses one that has not. One still ending once the wait has run out
// is refused as closing, not running: there is no window to look for. Only
// the flock decides whether the lock is held: a mark that names another
// process, or is cut short, changes nothing, and a mark left by an owner
// that died is nobody's. The owner here is this process, through a lock of
// its own (flocks of two opens exclude each other). The wait is on the
// clock seam, which each pause moves on.
TEST(EndingOwner, AStartWaitsOnlyForAnOwnerThatSaysItIsEnding) {
  const std::string ours = fmt::format("{}\n", ::getpid());
  const std::string running = fmt::format("KESTRO 已经在运行 (pid {})", ::getpid());
  const std::string closing = fmt::format(
      "刚关闭的 KESTRO (pid {0}) 还没有退出完，请稍等片刻再打开；如果一直这样，可以结束进程 {0}。", ::getpid());
  enum class Owner { Live, Ending, EndingUnmarksFirst, EndingStays, Dead };
  struct Case {
    std::string_view what;
    Owner owner;
    std::optional<std::string> mark;  // written in place of the owner's own
    std::chrono::milliseconds wait;
    int pauses;                       // looks the start waited between
    std::string refusal;              // none: the lock is taken
  };
  const Case cases[] = {
      {"a live window", Owner::Live, std::nullopt, 60s, 0, running},
      {"an ending owner", Owner::Ending, std::nullopt, 60s, 1, ""},
      {"an ending owner and no wait", Owner::Ending, std::nullopt, 0s, 0, closing},
      {"an owner still ending when the wait is over", Owner::EndingStays, std::nullopt,
       AppInstanceLock::kEndingWait, 4, closing},
      {"a mark deleted just before the lock is let go", Owner::EndingUnmarksFirst, std::nullopt, 60s, 2, ""},
      {"a mark naming another process", Owner::Live, "4194305\n", 60s, 0, running},
      {"a mark cut short", Owner::Live, ours.substr(0, ours.size() - 1), 60s, 0, running},
      {"a dead owner's mark", Owner::Dead, ours, 60s, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    clock::ManualClock time;
    clock::ScopedSource pinned(time.source());
    const fs::path mark = dir / "app.ending";
    std::optional<AppInstanceLock> owner;
    if (c.owner != Owner::Dead) {
      owner.emplace(AppInstanceLock::acquire_in(dir.path()).value());
      if (c.owner != Owner::Live) owner->mark_ending();
    }
    if (c.mark) test::write_text(mark, *c.mark);
    if (c.owner != Owner::Live && c.owner != Owner::Dead) {
      ASSERT_EQ(test::read_text(mark), ours);
    }
    int pauses = 0;
    auto pause = [&] {
      ++pauses;
      if (c.owner == Owner::EndingStays)
        time.advance(AppInstanceLock::kEndingWait / 4);
      else if (c.owner == Owner::EndingUnmarksFirst && pauses == 1)
        fs::remove(mark);
      else
        owner.reset();
    };
    auto start = AppInstanceLock::acquire_in(dir.path(), c.wait, pause);
    EXPECT_EQ(pauses, c.pauses);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error(), c.refusal);
      EXPECT_EQ(test::read_text(dir / "app.lock"), ours) << "the owner's file is left alone";
      continue;
    }
    ASSERT_TRUE(start) << start.error();
    EXPECT_FALSE(fs::exists(mark)) << "no mark names the new owner";
    start->mark_ending();
    EXPECT_EQ(test::read_text(mark), ours);
    start->release();
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_FALSE(fs::exists(dir / "app.lock"));
  }
}

// What a start that did not get the lock shows, when its data folder cannot
// be written either (here the account cannot write it): a running or a
// closing owner is the reason, told as the lock told it; any other failure
// is the folder's, named with what to do. Worked out in a child that cannot
// write the folder: as root, one that has become another account.
TEST(EndingOwner, AClosingOwnerIsTheReasonWhateverTheDataFolder) {
  test::TempDir dir;
  std::string closing;
  {
    auto owner = AppInstanceLock::acquire_in(dir.path()).value();
    owner.mark_ending();
    auto start = AppInstanceLock::acquire_in(dir.path());
    ASSERT_FALSE(start);
    closing = start.error();
  }
  const fs::path data = dir / "data";
  fs::create_directory(data);
  ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
  const std::string running = "KESTRO 已经在运行 (pid 4242)";
  const std::vector<std::string> lock_texts = {running, closing, "Permission denied"};
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    std::string out;
    for (const auto& text : lock_texts) out += lock_failure_notice(data, text) + '\0';
    const bool written = ::write(pipe_fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> notices;
  for (std::size_t at = 0, end; (end = said.find('\0', at)) != std::string::npos; at = end + 1)
    notices.push_back(said.substr(at, end - at));
  ASSERT_EQ(notices.size(), 3u) << said;
  EXPECT_EQ(notices[0], running);
  EXPECT_TRUE(closing.starts_with(fmt::format("刚关闭的 KESTRO (pid {})", ::getpid()))) << closing;
  EXPECT_EQ(notices[1], closing);
  EXPECT_TRUE(notices[2].starts_with("KESTRO 无法启动：当前用户不能写入")) << notices[2];
  EXPECT_TRUE(notices[2].ends_with("详情：Permission denied")) << notices[2];
}

// The exit hook marks the program ending when asked and takes the mark with
// the lock.
TEST(EndingOwner, TheExitHookMarksTheEndAndTakesTheMarkWithTheLock) {
  test::RuntimeFixture f;
  auto lock = AppInstanceLock::acquire().value();
  const fs::path mark = lock.path().parent_path() / "app.ending";
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  EXPECT_FALSE(fs::exists(mark));
  hook.mark_ending();
  hook.mark_ending();
  EXPECT_EQ(test::read_text(mark), fmt::format("{}\n", ::getpid()));
  hook();
  EXPECT_FALSE(fs::exists(mark));
}

// ---- the keyring's unlock asked for again by the page ----

// The page's `keyring_unlock` takes the road of the notice's button: a check
// of its own through the window's keyring watch, answered once the keyring
// has answered, with why it stays locked in the user's words; without the
// window's watch there is nothing to ask.
TEST(KeyringUnlock, AsksAgainThroughTheWindowsWatchAndAnswersWithTheOutcome) {
  using credentials::win::StoreState;
  test::RuntimeFixture f;
  FakeApp app(f.state);
  auto router = commands::Router::make(commands::all_bindings()).value();
  Answers answers;
  EXPECT_TRUE(router(app, invocation("keyring_unlock"), answers.responder("alone")));
  ASSERT_TRUE(app.run_posted());
  EXPECT_EQ(answers.wait(1).back(), "alone failed 没有可以解锁密钥环的窗口");

  const struct {
    std::string_view what;
    bool broken;
    StoreState state;
    std::string answer;
  } cases[] = {
      {"unlocked", false, StoreState::Answering, R"(ok {"unlocked":true})"},
      {"dismissed again", true, StoreState::LeftLocked, "failed 密钥环没有解锁：系统的解锁窗口被取消了。"},
      {"unusable", true, StoreState::Answering, "failed 密钥环没有解锁：系统的 Secret Service 无法使用。"},
  };
  std::size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int stores = 0;
    KeyringWatch watch(
        f.state->lock().value()->credential_note,
        [&] {
          ++stores;
          auto store = std::make_unique<test::MemorySecrets>();
          store->broken = c.broken;
          return store;
        },
        KeyCheckOptions{.state = [&c] { return c.state; }, .on_success = {}, .asked_for = false});
    for (int i = 0; i < 1000 && !watch.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watch.finished()) << "the first check did not end";
    set_current_keyring_watch(&watch);
    EXPECT_TRUE(router(app, invocation("keyring_unlock"), answers.responder(std::string(c.what))));
    ASSERT_TRUE(app.run_posted());  // the body's visit to the loop, where the watch lives
    EXPECT_EQ(answers.wait(++n).back(), fmt::format("{} {}", c.what, c.answer));
    EXPECT_EQ(stores, 2) << "the unlock was not asked for again";
    set_current_keyring_watch(nullptr);
  }
  EXPECT_TRUE(router.stop(10s));
}

// ---- the command thread ----

// The window's calls come back at once; the bodies run on a thread of their
// own, one at a time, in the order the calls came.
TEST(CommandThread, BodiesRunOneAtATimeInArrivalOrderOffTheWindowsThread) {
  test::RuntimeFixture f;
  FakeApp app(f.state);
  Gate gate;
  std::mutex mutex;
  int running = 0, most = 0;
  std::vector<std::thread::id> threads;
  auto body = [&](std::string name, bool wait) {
    return [&, name, wait](commands::Call&) -> commands::Answer {
      {
        std::lock_guard lock(mutex);
        most = std::max(most, ++running);
        threads.push_back(std::this_thread::get_id());
      }
      if (wait) gate.wait();
      std::lock_guard lock(mutex);
      --running;
      return json::Value(name);
    };
  };
  auto router = commands::Router::make({{{"cloud_wallet", body("wallet", true)},
                                          {"cloud_pricing", body("pricing", false)},
                                          {"cloud_list_skus", body("skus", false)}}})
                    .value();
  Answers answers;
  for (std::string name : {"cloud_wallet", "cloud_pricing", "cloud_list_skus", "cloud_pricing"})
    EXPECT_TRUE(router(app, invocation(name), answers.responder(name)));
  EXPECT_FALSE(router(app, invocation("cloud_membership"), answers.responder("x"))) << "no body bound";
  EXPECT_EQ(answers.count(), 0u) << "the first body still waits";
  gate.open();
  EXPECT_EQ(answers.wait(4), (std::vector<std::string>{"cloud_wallet ok wallet", "cloud_pricing ok pricing",
                                                       "cloud_list_skus ok skus", "cloud_pricing ok pricing"}));
  EXPECT_EQ(most, 1) << "two bodies overlapped";
  ASSERT_EQ(threads.size(), 4u);
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(router.stop(10s));
}

// A body that throws, with the state locked or not, fails its own call; the
// next call finds the state as usable as before.
TEST(CommandThread, ABodyThatThrowsFailsItsOwnCallOnly) {
  test::RuntimeFixture f;
  FakeApp app(f.state);
  auto throwing = [](auto failure) {
    return [failure](commands::Call& call) -> commands::Answer {
      auto held = call.state->lock();
      if (!held) return std::unexpected(held.error().message());
      throw failure;
    };
  };
  commands::Body fine = [](commands::Call& call) -> commands::Answer {
    auto held = call.state->lock();
    if (!held) return std::unexpected(held.error().message());
    return json::Value((*held)->executor_id);
  };
  auto router = commands::Router::make({{{"project_list", throwing(std::bad_alloc())},
                                          {"project_view", throwing(std::runtime_error("broken record"))},
                                          {"agent_status", fine}}})
                    .value();
  Answers answers;
  const shell::Invocation view{"project_view", json::Value{{"projectId", "p1"}}, "main", "main"};
  EXPECT_TRUE(router(app, invocation("project_list"), answers.responder("list")));
  EXPECT_TRUE(router(app, view, answers.responder("view")));
  EXPECT_TRUE(router(app, invocation("agent_status"), answers.responder("status")));
  EXPECT_EQ(answers.wait(3), (std::vector<std::string>{"list failed command project_list failed: std::bad_alloc",
                                                       "view failed command project_view failed: broken record",
                                                       "status ok exec-desktop-1"}));
  EXPECT_FALSE(f.state->poisoned());
  std::thread([&] {  // bodies never run on the loop thread
    EXPECT_EQ(router.call(&app, f.state.get(), "project_view", view.payload)->error(),
              "command project_view failed: broken record")
        << "the same without the queue";
  }).join();
  EXPECT_TRUE(router.stop(10s));
}

// The exit stops the thread: queued calls go unanswered, a body waiting for
// the loop stops waiting, one that does not end in time is left running, and
// later calls are refused.
TEST(CommandThread, StoppingEndsWhatItCanAndSaysWhatItCouldNot) {
  test::RuntimeFixture f;
  FakeApp app(f.state);
  Gate gate, entered;
  commands::Body stuck = [&](commands::Call&) -> commands::Answer {
    entered.open();
    gate.wait();
    return json::Value("late");
  };
  commands::Body waits_for_loop = [](commands::Call& call) -> commands::Answer {
    return json::Value(call.run_on_loop_and_wait([] {}));
  };
  auto router = commands::Router::make({{{"cloud_wallet", stuck}, {"cloud_pricing", waits_for_loop}}}).value();
  Answers answers;

  auto second = commands::Router::make({{{"cloud_pricing", waits_for_loop}}}).value();
  EXPECT_TRUE(second(app, invocation("cloud_pricing"), answers.responder("pricing")));
  ASSERT_TRUE(app.wait_posted());
  EXPECT_TRUE(second.stop(10s)) << "a body waiting for the loop ends";
  EXPECT_EQ(answers.wait(1), (std::vector<std::string>{"pricing ok false"}));

  EXPECT_TRUE(router(app, invocation("cloud_wallet"), answers.responder("wallet")));
  EXPECT_TRUE(router(app, invocation("cloud_pricing"), answers.responder("queued")));
  entered.wait();
  EXPECT_FALSE(router.stop(50ms)) << "the stuck body is still running";
  EXPECT_TRUE(router(app, invocation("cloud_pricing"), answers.responder("later")));
  EXPECT_EQ(answers.wait(2).back(), "later failed the program is ending");
  gate.open();
  EXPECT_EQ(answers.wait(3).back(), "wallet ok late");
  EXPECT_EQ(answers.count(), 3u) << "the queued call is dropped";
  EXPECT_TRUE(router.stop(10s)) << "the body given up on has ended; its thread goes before the test's objects";
}

// ---- the thread checks ----

// A function of the loop thread called from a command body ends the program
// with a message that names the function and the thread it must run on; so
// does a body run on the loop thread.
TEST(ThreadChecks, LoopOnlyFunctionsRefuseTheCommandThreadAndBodiesTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs `fn` in a command body and waits (a while) for its answer.
  const auto in_a_body = [](std::function<void(test::RuntimeFixture&)> fn) {
    test::RuntimeFixture f;
    FakeApp app(f.state);
    auto router = commands::Router::make({{{"cloud_wallet", [&](commands::Call&) -> commands::Answer {
                                              fn(f);
                                              return json::Value(nullptr);
                                            }}}})
                      .value();
    Answers answers;
    router(app, invocation("cloud_wallet"), answers.responder("wallet"));
    answers.wait(1);
  };
  const struct {
    std::string_view function;
    std::function<void(test::RuntimeFixture&)> call;
  } cases[] = {
      {"ExitHook::operator\\(\\)",
       [](test::RuntimeFixture& f) {
         ExitHook hook(f.state, std::make_shared<StopFlag>(), AppInstanceLock::acquire().value());
         hook(0ms);
       }},
      {"MasterKeyCheck::due",
       [](test::RuntimeFixture& f) {
         MasterKeyCheck check(f.state->lock().value()->credential_note, std::make_unique<test::MemorySecrets>());
         check.due(MasterKeyCheck::Clock::now());
       }},
      {"Router::stop", [](test::RuntimeFixture&) { commands::Router().stop(0ms); }},
      {"Router::operator\\(\\)",
       [](test::RuntimeFixture& f) {
         FakeApp app(f.state);
         commands::Router()(app, invocation("cloud_wallet"), shell::Responder([](bool, json::Value) {}));
       }},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(in_a_body(c.call),
                 fmt::format("{}.* must run on the loop thread, but ran on the command thread", c.function))
        << c.function;

  EXPECT_DEATH(
      {
        test::RuntimeFixture f;
        (void)commands::Router::make(commands::all_bindings()).value().call(nullptr, f.state.get(), "project_list",
                                                                            json::Value::object());
      },
      "Router::run.* must never run on the loop thread");
}

}  // namespace
}  // namespace kestro::desktop
