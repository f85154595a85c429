// What a page command is to the router: its entry in the command table (the
// keys and JSON types it reads, whether it takes the application state,
// whether the page calls it) and its body.
//
// The table lists every command of the program; a command whose body no
// module has bound yet is absent from dispatch, so the page hears "Command {}
// not found" rather than a stand-in answer. Each area of commands (project,
// asset, install, cloud, ...) offers its bodies as a list of bindings; the
// router joins them with the table by name.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/json.hpp"
#include "shell/guarded.hpp"

namespace kestro::shell {
class App;
}
namespace kestro::desktop {
struct AppRuntime;
}

namespace kestro::commands {

// How the router reads one argument, and the JSON each accepts.
enum class ArgType : std::uint8_t {
  Text,            // a JSON string, unchanged (bodies trim where they must)
  Integer,         // a JSON integer within i64
  Unsigned,        // a JSON integer within u64
  StreamMessages,  // a JSON array of StreamMessage records
  DeliveryBuild,   // a DeliveryBuild record (object, or array of its fields)
};

struct ArgSpec {
  std::string_view key;  // camelCase, case-sensitive
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in reading order
  bool takes_state;
  bool page;  // called by the workbench page
};

// Every command of the program, in the table's order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// The application state behind its one lock.
//
// Who takes the lock, on which thread, and for how long at most:
//   - command bodies that take the state (the command thread, one at a
//     time): most for one store operation (milliseconds); a rebinding of the
//     executor for a registration with the router (the wire client's
//     time-outs, 30 s each way); cloud_product_intake and
//     cloud_bind_executor from the rebinding through the wait for the
//     executor to come online (50 × 200 ms) and, for the intake, the cloud's
//     build request (the transport's deadline): minutes at worst.
//   - the window's start (the loop thread), for a moment, before any command
//     can run: the exit hook copies the executor's slot and view.
//   - the window's end (the loop thread): ExitHook, at most
//     ExitHook::kStateWait, then it goes round the lock (the slot has its own).
// Nobody else: the worker takes only the executor's slot, and the threads
// that only report never take it (the master key check publishes into
// AppRuntime::credential_note, the worker into AppRuntime::executor_view).
// Lock order: this lock, then the executor's slot (desktop::WatchdogSlot);
// the leaves (ExecutorView, CredentialNote) are held only to copy a value.
using State = shell::Guarded<desktop::AppRuntime>;
// A body's answer: one JSON value, or the rejection text the page receives
// unchanged (an `Error` fails with its display text).
using Answer = std::expected<json::Value, std::string>;

// One call as the body sees it: the arguments already read and converted in
// the table's order (Text: a JSON string; Integer/Unsigned: a JSON number;
// StreamMessages: the array, every element known to read; DeliveryBuild: the
// value as given, known to read).
struct Call {
  shell::App* app = nullptr;  // null in headless tests
  State* state = nullptr;     // set exactly when the command takes the state
  std::vector<json::Value> args;
  // Bodies run on the router's command thread, never on the loop thread.
  // Whatever a body does to the window or the page goes through here: `fn`
  // runs on the loop thread and the body blocks until it has run. False (and
  // `fn` not run) without a window, or when the program ends first (the
  // window's end gives the wait up).
  bool run_on_loop_and_wait(std::function<void()> fn) const;
  // How the router hands this call's work to the loop; empty without a window.
  std::function<bool(std::function<void()>)> loop_runner;

  const std::string& text(std::size_t i) const { return args.at(i).get_ref<const std::string&>(); }
  std::int64_t i64(std::size_t i) const { return args.at(i).get<std::int64_t>(); }
  std::uint64_t u64(std::size_t i) const { return args.at(i).get<std::uint64_t>(); }
};

using Body = std::function<Answer(Call&)>;

struct Binding {
  std::string_view name;  // a name of the table
  Body body;
};

}  // namespace kestro::commands
