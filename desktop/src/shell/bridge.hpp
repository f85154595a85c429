// The platform-free half of the page bridge: reading a page message, checking
// it against the grants, handing program commands to the router and running
// the shell's own built-in operations on a Window.
#pragma once

#include <string>
#include <string_view>

#include "app_permissions.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "shell/shell.hpp"

namespace kestro::shell::bridge {

struct Message {
  std::string command;
  std::variant<json::Value, Bytes> payload;
};
// {"cmd": text, "args": any} or {"cmd": text, "bytes": base64 text}.
Result<Message> parse_message(std::string_view text);

// A batch, {"batch": [call, ...]}, holds 1 to kBatchMost calls of the
// one-call shape, none with bytes: reads asked together, for one message
// between the page and the program (each wakes threads of both processes).
inline constexpr std::size_t kBatchMost = 16;

// The reply text the page library decodes.
std::string reply_text(bool ok, const json::Value& value);

// Answers one page call (or each call of a batch, then the batch): refused calls get "Command {} not allowed by ACL",
// program commands go to the router (unknown ones: "Command {} not found"),
// granted built-in operations run on the calling window. A router that throws
// has its call rejected with the exception's text.
void dispatch(App& app, const Router& router, const app_permissions::Caller& caller, std::string_view message,
              const Responder& responder);

// A granted built-in operation, on the calling window; error texts are the
// rejection values.
Result<json::Value> run_builtin(App& app, Window& window, std::string_view command, const json::Value& args);

// The version of this shell, reported to the page.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace kestro::shell::bridge
