// The page's question whether the disk holds what it saved (shell/page_store.hpp).
#pragma once

#include <vector>

#include "commands/command.hpp"

namespace kestro::commands {

// `page_store_check` {key, digest}: {"stored": true} when the web view's
// storage file holds, under `key`, the text of that digest; {"stored": false}
// when it holds another text, none, or cannot be read; null when the web view
// keeps the page's storage in memory only (nothing to check). Rejected only
// when the file was held by another connection too long to tell.
std::vector<Binding> page_store_bindings();

}  // namespace kestro::commands
