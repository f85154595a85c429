// The bodies of the commands that manage a local project's images (import,
// previews, replacement and restore, icon slicing) and the local delivery
// store (build records and artifact files, through the local agent).
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

std::vector<Binding> asset_bindings();

}  // namespace kestro::commands
