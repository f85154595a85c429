// The bodies of the cloud commands: account, commerce, design and upload,
// chat, projects and their executor binding, agent jobs, device builds and
// App Store delivery.
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

std::vector<Binding> cloud_bindings();

}  // namespace kestro::commands
