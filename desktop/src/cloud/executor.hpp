// The executor online test of the product intake and the executor binding.
#pragma once

#include "app_runtime.hpp"

namespace kestro::cloud {

// Online: the slot holds a watchdog that is healthy (running) and holds an
// executor host. A poisoned slot counts as offline. Takes the slot's lock
// only for the test itself.
inline bool executor_online(desktop::WatchdogSlot& slot) {
  auto lock = slot.lock();
  if (!lock) return false;
  const std::optional<Watchdog>& w = **lock;
  return w && w->state() == WatchdogState::Running && w->has_host();
}

}  // namespace kestro::cloud
