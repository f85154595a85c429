#include "commands/keyring.hpp"

#include <memory>

#include "master_key_check.hpp"

namespace kestro::commands {

std::vector<Binding> keyring_bindings() {
  return {
      {"keyring_unlock",
       [](Call& c) -> Answer {
         // The watch lives on the loop; the wait for the user's answer is
         // this thread's (the unlock window can stay open for long).
         std::shared_ptr<desktop::MasterKeyCheck> check;
         const bool ran = c.run_on_loop_and_wait([&check] {
           if (auto* watch = desktop::current_keyring_watch()) check = watch->ask_again();
         });
         if (!ran) return std::unexpected(std::string("the program is ending"));
         if (!check) return std::unexpected(std::string("没有可以解锁密钥环的窗口"));
         if (auto why = check->outcome()) return std::unexpected(std::move(*why));
         return json::Value{{"unlocked", true}};
       }},
  };
}

}  // namespace kestro::commands
