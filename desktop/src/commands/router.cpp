#include "commands/router.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_runtime.hpp"
#include "commands/asset.hpp"
#include "commands/cloud.hpp"
#include "commands/install.hpp"
#include "commands/keyring.hpp"
#include "commands/page_store.hpp"
#include "commands/project.hpp"
#include "kestro/delivery.hpp"
#include "kestro/stream.hpp"
#include "shell/threads.hpp"

namespace kestro::commands {

std::vector<std::vector<Binding>> all_bindings() {
  return {
      project_bindings(),
      asset_bindings(),
      cloud_bindings(),
      cloud_state_bindings(),
      install_bindings(),
      page_store_bindings(),
      keyring_bindings(),
  };
}

namespace {

// The reader's cause for a value of the wrong kind or range.
std::expected<json::Value, std::string> convert(ArgType type, const json::Value& v) {
  auto cause = [](const Error& e) { return std::unexpected(e.message()); };
  switch (type) {
    case ArgType::Text:
      if (auto s = json::as_string(v); !s) return cause(s.error());
      return v;
    case ArgType::Integer:
      if (auto n = json::as_i64(v); !n) return cause(n.error());
      else return json::Value(*n);
    case ArgType::Unsigned:
      if (auto n = json::as_u64(v); !n) return cause(n.error());
      else return json::Value(*n);
    case ArgType::StreamMessages:
      if (auto list = stream::read_messages(v); !list) return cause(list.error());
      return v;
    case ArgType::DeliveryBuild:
      if (auto build = read_delivery_build(v); !build) return cause(build.error());
      return v;
  }
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

std::expected<std::vector<json::Value>, std::string> read_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<json::Value> out;
  out.reserve(spec.args.size());
  const auto* object = std::get_if<json::Value>(&payload);
  for (const auto& arg : spec.args) {
    auto frame = [&](std::string cause) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, cause));
    };
    if (!object)
      return frame(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               spec.name, arg.key));
    // A payload that is not an object has no keys.
    const json::Value* found = nullptr;
    if (object->is_object())
      if (auto it = object->find(std::string(arg.key)); it != object->end()) found = &*it;
    if (!found) return frame(fmt::format("command {} missing required key {}", spec.name, arg.key));
    auto value = convert(arg.type, *found);
    if (!value) return frame(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// ---- the command thread ----------------------------------------------------------

namespace {

constexpr std::string_view kEnding = "the program is ending";

// One body's wait for work handed to the loop: the loop runs the work unless
// the wait was given up first; the body waits until the work has run or the
// wait is given up.
struct LoopWait {
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false;
  bool given_up = false;

  // On the loop thread.
  void run(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mutex);
      if (given_up) return;
    }
    fn();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    settled.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    settled.wait(lock, [&] { return done || given_up; });
    return done;
  }
  void give_up() {
    {
      std::lock_guard lock(mutex);
      given_up = true;
    }
    settled.notify_all();
  }
};

// What the thread and its owner share: the queue, and whether a body runs.
// The thread holds it too, so a body left running at exit never meets freed
// memory here.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;  // a call came, or the thread is to end
  std::condition_variable idle;  // a body ended
  std::deque<std::function<void()>> calls;
  std::shared_ptr<LoopWait> waiting;  // the running body's wait for the loop
  bool stopping = false;
  bool running = false;

  // Makes `wait` the one stop gives up; false when stopping already.
  bool track(std::shared_ptr<LoopWait> wait) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    waiting = std::move(wait);
    return true;
  }
  void untrack() {
    std::lock_guard lock(mutex);
    waiting.reset();
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !calls.empty(); });
      if (stopping) break;
      auto call = std::move(calls.front());
      calls.pop_front();
      running = true;
      lock.unlock();
      call();
      call = nullptr;  // what the call holds goes before the thread counts as idle
      lock.lock();
      running = false;
      idle.notify_all();
    }
  }
};

// Posts `fn` to the loop and blocks the calling body until it has run; with
// a queue, until the queue's stop gives the wait up too.
bool run_on_loop_and_wait(shell::App& app, std::function<void()> fn, Queue* queue) {
  threads::expect_not(threads::Role::Loop);  // the loop would wait for itself
  auto wait = std::make_shared<LoopWait>();
  if (queue && !queue->track(wait)) return false;
  app.post([wait, fn = std::move(fn)] { wait->run(fn); });
  const bool done = wait->wait();
  if (queue) queue->untrack();
  return done;
}

}  // namespace

bool Call::run_on_loop_and_wait(std::function<void()> fn) const {
  threads::expect_not(threads::Role::Loop);
  return loop_runner && loop_runner(std::move(fn));
}

class CommandThread {
 public:
  CommandThread() = default;
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;
  ~CommandThread() {
    stop(std::chrono::milliseconds(0));
    if (thread_.joinable()) thread_.detach();  // a body still runs; it holds the queue itself
  }

  // False once stopped, or when no thread can be started.
  bool post(std::function<void()> call) {
    std::lock_guard lock(q_->mutex);
    if (q_->stopping) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([q = q_] {
          threads::Named role(threads::Role::Command);
          q->serve();
        });
      } catch (const std::system_error&) {
        return false;
      }
    }
    q_->calls.push_back(std::move(call));
    q_->wake.notify_one();
    return true;
  }

  std::weak_ptr<Queue> queue() const { return q_; }

  bool stop(std::chrono::milliseconds grace) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(q_->mutex);
    q_->stopping = true;
    dropped.swap(q_->calls);
    if (q_->waiting) q_->waiting->give_up();
    q_->wake.notify_all();
    const bool idle = q_->idle.wait_for(lock, grace, [&] { return !q_->running; });
    lock.unlock();
    dropped.clear();  // their responders go unanswered: the page is going away
    if (idle && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return idle;
  }

 private:
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::thread thread_;
};

Router::Router() : thread_(std::make_shared<CommandThread>()) {}

Result<Router> Router::make(const std::vector<std::vector<Binding>>& areas) {
  Router r;
  for (const auto& area : areas) {
    for (const auto& b : area) {
      const CommandSpec* spec = find_command(b.name);
      if (!spec) return fail(Error::other(fmt::format("command {} is bound but not in the command table", b.name)));
      if (!b.body) return fail(Error::other(fmt::format("command {} is bound without a body", b.name)));
      if (r.find(b.name)) return fail(Error::other(fmt::format("command {} is bound twice", b.name)));
      r.by_length_.at(b.name.size()).push_back(Entry{spec, b.body});
      ++r.bound_;
    }
  }
  return r;
}

const Router::Entry* Router::find(std::string_view name) const {
  if (name.empty() || name.size() > kMaxName) return nullptr;
  for (const auto& e : by_length_[name.size()])
    if (e.spec->name == name) return &e;
  return nullptr;
}

Answer Router::run(const Entry& entry, shell::App* app, State* state, const Payload& payload,
                   std::function<bool(std::function<void()>)> loop_runner) {
  threads::expect_not(threads::Role::Loop);  // a body may take long, or wait for the loop
  const CommandSpec& spec = *entry.spec;
  Call call;
  call.app = app;
  call.loop_runner = std::move(loop_runner);
  if (spec.takes_state) {
    if (!state)
      return std::unexpected(
          fmt::format("command {} needs the application state, which is not registered", spec.name));
    call.state = state;
  }
  auto args = read_args(spec, payload);
  if (!args) return std::unexpected(std::move(args.error()));
  call.args = std::move(*args);
  // A body that throws fails this call alone; the state's lock stays usable
  // (see shell::ContainedFailures for why that is sound).
  shell::ContainedFailures contained;
  try {
    return entry.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {} failed: {}", spec.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", spec.name));
  }
}

std::optional<Answer> Router::call(shell::App* app, State* state, std::string_view name, const Payload& payload) const {
  const Entry* entry = find(name);
  if (!entry) return std::nullopt;
  std::function<bool(std::function<void()>)> loop_runner;
  if (app)
    loop_runner = [app](std::function<void()> fn) { return run_on_loop_and_wait(*app, std::move(fn), nullptr); };
  return run(*entry, app, state, payload, std::move(loop_runner));
}

bool Router::operator()(shell::App& app, const shell::Invocation& inv, const shell::Responder& responder) const {
  threads::expect(threads::Role::Loop);
  const Entry* entry = find(inv.command);
  if (!entry) return false;
  // The thread outlives none of what the call is given: the program's exit
  // waits for the running body, or ends the process without tearing down.
  auto queued = thread_->post([entry = *entry, app = &app, state = app.state<desktop::AppRuntime>(),
                               queue = thread_->queue(), payload = inv.payload, responder] {
    auto answer = run(entry, app, state, payload, [app, queue](std::function<void()> fn) {
      auto q = queue.lock();
      return q && run_on_loop_and_wait(*app, std::move(fn), q.get());
    });
    if (answer)
      responder.resolve(std::move(*answer));
    else
      responder.reject(answer.error());
  });
  if (!queued) responder.reject(kEnding);
  return true;
}

bool Router::stop(std::chrono::milliseconds grace) const {
  threads::expect(threads::Role::Loop);
  return thread_->stop(grace);
}

}  // namespace kestro::commands
