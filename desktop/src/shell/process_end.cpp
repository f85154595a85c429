#include "shell/process_end.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kestro::shell::process_end {
namespace {

// Fixed storage, so a signal handler reads it without allocating. A slot is
// free (0), being filled (1) or armed (2); lock-free atomics are safe to read
// in a signal handler.
struct Slot {
  std::atomic<int> state{0};
  char path[4096] = {};
};
constexpr int kSlots = 4;
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

void remove_listed() {
  for (auto& slot : g_slots)
    if (slot.state.load() == 2) ::unlink(slot.path);
}

}  // namespace

RemovedAtEnd::RemovedAtEnd(const std::filesystem::path& file) {
  const std::string& p = file.native();
  if (p.empty() || p.size() >= sizeof(Slot::path)) return;
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (!g_slots[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(g_slots[i].path, p.c_str(), p.size() + 1);
    g_slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

void RemovedAtEnd::release() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(0);
  slot_ = -1;
}

void now(int code) {
  std::fflush(nullptr);
  remove_listed();
  ::_exit(code);
}

void now_from_signal(int code) {
  remove_listed();
  ::_exit(code);
}

}  // namespace kestro::shell::process_end
