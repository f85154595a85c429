// The page's road to the keyring: asking for its unlock again.
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

// `keyring_unlock`: asks the system's unlock window again, as the window's
// notice button does (KeyringWatch::ask_again), and answers once the user
// has answered it: {"unlocked": true}, or rejected with why the keyring
// stays locked, in the user's words. Without the window's keyring watch
// (outside the windowed program), or once the program is ending, it is
// rejected at once.
std::vector<Binding> keyring_bindings();

}  // namespace kestro::commands
