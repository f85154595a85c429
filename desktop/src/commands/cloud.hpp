// The bodies of the cloud commands: account, commerce, design and upload,
// chat, projects and their executor binding, agent jobs, device builds and
// App Store delivery.
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

// Every cloud command that does not take the application state.
std::vector<Binding> cloud_bindings();

// `cloud_product_intake` and `cloud_bind_executor`: they take the state and
// re-point the embedded executor through AppRuntime::rebind_executor.
std::vector<Binding> cloud_state_bindings();

}  // namespace kestro::commands
