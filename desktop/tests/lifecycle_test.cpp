// The window's end without a window: the exit hook, and the `restart` and
// `shutdown` commands against a stand-in for the window shell.
#include <gtest/gtest.h>

#include "commands/router.hpp"
#include "kestro/wire_mock.hpp"
#include "runtime_fixture.hpp"

namespace kestro::desktop {
namespace {

namespace fs = std::filesystem;

struct Restarted {};  // thrown where the real shell would end the process

// Records what the commands ask of the shell.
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

  std::vector<int> exits;
  std::function<void()> on_restart;

 private:
  app_context::Context context_;
};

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

TEST(LifecycleCommands, RestartGivesUpTheLockBeforeTheNewProcessAndShutdownAsksForExit) {
  test::RuntimeFixture f;
  auto lock = AppInstanceLock::acquire().value();
  const fs::path lock_file = lock.path();
  ExitHook hook(f.state, std::make_shared<StopFlag>(), std::move(lock));
  set_current_exit_hook(&hook);
  auto router = commands::Router::make(commands::all_bindings()).value();
  FakeApp app(f.state);

  bool lock_at_restart = true;
  app.on_restart = [&] { lock_at_restart = fs::exists(lock_file); };
  shell::Responder responder([](bool, json::Value) {});
  EXPECT_THROW(router(app, shell::Invocation{"restart", json::Value::object(), "main", "main"}, responder), Restarted);
  EXPECT_FALSE(lock_at_restart) << "the new process would meet a live owner's lock";
  EXPECT_FALSE(responder.settled()) << "restart never answers";

  std::optional<json::Value> answered;
  shell::Responder shutdown_responder([&](bool ok, json::Value v) {
    EXPECT_TRUE(ok);
    answered = v;
  });
  EXPECT_TRUE(router(app, shell::Invocation{"shutdown", json::Value::object(), "main", "main"}, shutdown_responder));
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_EQ(answered, json::Value(nullptr));
  set_current_exit_hook(nullptr);
}

}  // namespace
}  // namespace kestro::desktop
