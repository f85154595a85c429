// The command router: the one handler the window shell is given for the
// application's own commands. It picks the command by its exact name, reads
// the arguments by the table, hands over the application state where the
// command takes it, runs the body and settles the page's call with the
// body's answer.
//
// From the window, bodies run on the router's own command thread, one after
// another in the order the calls arrived (commands never overlap; the page's
// other calls wait), so the window goes on painting and taking input however
// long a body takes: a cloud call, the first-run probes, an import. A body
// that throws fails its own call only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "kestro/error.hpp"
#include "shell/shell.hpp"

namespace kestro::commands {

using Payload = std::variant<json::Value, shell::Bytes>;

// Every area's bindings. Adding an area of commands is one line here (in
// router.cpp): its `<area>_bindings()`.
std::vector<std::vector<Binding>> all_bindings();

// Reads the command's arguments in table order; the first one that fails
// gives the page's rejection text "invalid args `{key}` for command
// `{name}`: {cause}" and nothing else is read.
std::expected<std::vector<json::Value>, std::string> read_args(const CommandSpec& spec, const Payload& payload);

class CommandThread;

class Router {
 public:
  Router();

  // Joins the bindings with the table by name. A name outside the table or
  // bound twice is a fault of the program, refused here so it shows at start.
  static Result<Router> make(const std::vector<std::vector<Binding>>& areas);

  // The window shell's entry, on the event-loop thread, back at once: false
  // (nothing queued, nothing settled) for a name without a bound body;
  // otherwise true, and the call waits its turn on the command thread, whose
  // answer settles the responder (the `restart` body never returns, so its
  // call is never settled). Copies of a router share its command thread.
  bool operator()(shell::App& app, const shell::Invocation& inv, const shell::Responder& responder) const;

  // The same dispatch on the calling thread, without the queue: none when
  // the name is not handled; `state` stands for the registered application
  // state (a command that needs it fails when it is null). A body's
  // exception becomes its answer "command {} failed: {}". Never on the loop
  // thread.
  std::optional<Answer> call(shell::App* app, State* state, std::string_view name, const Payload& payload) const;

  // Ends the command thread, for the program's exit (on the loop thread):
  // the calls still queued are dropped unanswered, a body waiting for the
  // loop stops waiting, and the body that runs is given up to `grace` to
  // end. True when no body runs any more; false when one is still running,
  // which then goes on using the window and the state it was given, so the
  // process must end without tearing them down. Later calls are answered
  // "the program is ending".
  bool stop(std::chrono::milliseconds grace) const;

  bool handles(std::string_view name) const { return find(name) != nullptr; }
  std::size_t bound() const { return bound_; }

 private:
  struct Entry {
    const CommandSpec* spec;
    Body body;
  };
  static constexpr std::size_t kMaxName = 29;

  const Entry* find(std::string_view name) const;
  static Answer run(const Entry& entry, shell::App* app, State* state, const Payload& payload,
                    std::function<bool(std::function<void()>)> loop_runner);

  // Commands grouped by the length of their names, so a name is compared
  // only with the names of its own length.
  std::array<std::vector<Entry>, kMaxName + 1> by_length_;
  std::size_t bound_ = 0;
  std::shared_ptr<CommandThread> thread_;
};

}  // namespace kestro::commands
