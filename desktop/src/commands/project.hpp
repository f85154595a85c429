// The bodies of the commands that report the windowed program's state and
// work with local projects and the local agent, and `restart` and
// `shutdown`.
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

std::vector<Binding> project_bindings();

}  // namespace kestro::commands
