// The command table written out as JSON, for the page's test rig: the build
// writes it to generated/commands.json beside the embedded page.
#pragma once

#include <string_view>

#include "commands/command.hpp"

namespace kestro::commands {

// The JSON type the page must send for an argument ("string", "integer",
// "array", "object") and the router's own name for the argument's reader.
std::string_view json_type(ArgType type);
std::string_view arg_type_name(ArgType type);

// {"count": 82, "commands": [{"name", "args": [{"key", "type", "reads"}],
// "state", "page"}, ...]} in table order, keys in this order.
json::Ordered table_json();

}  // namespace kestro::commands
