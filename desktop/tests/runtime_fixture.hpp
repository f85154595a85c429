// A real application state in a temporary folder, for the headless tests of
// the state and the commands: no router endpoint, and a master key kept in
// memory instead of the desktop's secret store.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app_runtime.hpp"
#include "commands/router.hpp"
#include "test_support.hpp"

namespace kestro::test {

class MemorySecrets final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (broken) return fail(Error::storage("secret store unavailable"));
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Status set(std::string_view name, std::string_view value) override {
    if (broken) return fail(Error::storage("secret store unavailable"));
    items[std::string(name)] = std::string(value);
    return ok();
  }
  Status remove(std::string_view name) override {
    items.erase(std::string(name));
    return ok();
  }
  std::map<std::string, std::string> items;
  bool broken = false;
};

struct RuntimeFixture {
  TempDir dir{"kestro-runtime"};
  EnvGuard base{"KESTRO_DESKTOP_BASE", (dir / "base").string()};
  EnvGuard app_root{"KESTRO_APP_ROOT", (dir / "home").string()};
  EnvGuard endpoint;
  EnvGuard executor{"KESTRO_EXECUTOR_ID", std::nullopt};
  EnvGuard project{"KESTRO_PROJECT_ID", std::nullopt};
  MemorySecrets secrets;
  std::shared_ptr<commands::State> state;

  // `router`: the embedded executor's router endpoint; none leaves it offline.
  explicit RuntimeFixture(std::optional<std::string> router = std::nullopt)
      : endpoint("KESTRO_ROUTER_ENDPOINT", std::move(router)) {
    auto rt = desktop::AppRuntime::init(secrets);
    if (!rt) throw std::runtime_error(rt.error().display());
    state = std::make_shared<commands::State>(std::move(*rt));
  }
  std::filesystem::path base_dir() const { return dir / "base"; }
};

}  // namespace kestro::test
