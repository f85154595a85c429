// The command router: the one handler the window shell is given for the
// application's own commands. It picks the command by its exact name, reads
// the arguments by the table, hands over the application state where the
// command takes it, runs the body on the calling thread and settles the
// page's call with the body's answer.
#pragma once

#include <array>
#include <cstdint>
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

class Router {
 public:
  // Joins the bindings with the table by name. A name outside the table or
  // bound twice is a fault of the program, refused here so it shows at start.
  static Result<Router> make(const std::vector<std::vector<Binding>>& areas);

  // The window shell's entry: false (nothing settled) for a name without a
  // bound body; otherwise the responder is settled with the answer (the
  // `restart` body never returns, so its call is never settled).
  bool operator()(shell::App& app, const shell::Invocation& inv, const shell::Responder& responder) const;

  // The same dispatch without a window: none when the name is not handled;
  // `state` stands for the registered application state (a command that
  // needs it fails when it is null).
  std::optional<Answer> call(shell::App* app, State* state, std::string_view name, const Payload& payload) const;

  bool handles(std::string_view name) const { return find(name) != nullptr; }
  std::size_t bound() const { return bound_; }

 private:
  struct Entry {
    const CommandSpec* spec;
    Body body;
  };
  static constexpr std::size_t kMaxName = 29;

  const Entry* find(std::string_view name) const;

  // Commands grouped by the length of their names, so a name is compared
  // only with the names of its own length.
  std::array<std::vector<Entry>, kMaxName + 1> by_length_;
  std::size_t bound_ = 0;
};

}  // namespace kestro::commands
