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
  // Bodies run on the router's command thread. Whatever a body does to the
  // window or the page goes through here: `fn` runs on the window's
  // event-loop thread and the body waits until it has run. False (and `fn`
  // not run) without a window, or when the program ends first.
  std::function<bool(std::function<void()>)> on_loop;
  bool run_on_loop(std::function<void()> fn) const { return on_loop && on_loop(std::move(fn)); }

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
