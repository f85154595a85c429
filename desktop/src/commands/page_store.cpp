#include "commands/page_store.hpp"

#include "shell/page_store.hpp"
#include "shell/shell.hpp"

namespace kestro::commands {

std::vector<Binding> page_store_bindings() {
  return {
      {"page_store_check",
       [](Call& c) -> Answer {
         const auto file = c.app ? c.app->page_storage() : std::nullopt;
         if (!file) return nullptr;
         bool busy = false;
         auto held = shell::page_store::stored_digest(*file, c.text(0), &busy);
         // A file that cannot be read holds nothing the page could get back.
         if (!held && busy) return std::unexpected(held.error().display());
         return json::Value{{"stored", held && *held && **held == c.text(1)}};
       }},
  };
}

}  // namespace kestro::commands
