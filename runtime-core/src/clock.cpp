/*
 * Answers wall and monotonic time reads from an optional installed Source, and falls back to the
 * system and steady clocks when none is installed or the Source leaves that function empty.
 * ScopedSource installs its Source for its lifetime and puts back the previous one when destroyed,
 * so nested scopes must end in reverse order. ManualClock's Source lambdas capture the clock
 * itself, so the clock must outlive any scope using them.
 */
#include "kestro/clock.hpp"

#include <atomic>

namespace kestro::clock {
namespace {
std::atomic<const Source*> g_source{nullptr};
}

std::int64_t millis_since_epoch(WallTime t) {
  auto since = t.time_since_epoch();
  // Times before the epoch clamp to 0 rather than giving a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

WallTime wall_now() {
  const Source* s = g_source.load(std::memory_order_acquire);
  return s && s->wall ? s->wall() : std::chrono::system_clock::now();
}

MonoTime mono_now() {
  const Source* s = g_source.load(std::memory_order_acquire);
  return s && s->mono ? s->mono() : std::chrono::steady_clock::now();
}

ScopedSource::ScopedSource(Source source) : previous_(nullptr), source_(std::move(source)) {
  previous_ = g_source.exchange(&source_, std::memory_order_acq_rel);
}

ScopedSource::~ScopedSource() { g_source.store(previous_, std::memory_order_release); }

ManualClock::ManualClock(std::int64_t wall_millis)
    : wall_(std::chrono::milliseconds(wall_millis)), mono_(std::chrono::hours(1)) {}

void ManualClock::advance(std::chrono::nanoseconds d) {
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::set_wall_millis(std::int64_t ms) { wall_ = std::chrono::milliseconds(ms); }

WallTime ManualClock::wall() const { return WallTime(wall_); }
MonoTime ManualClock::mono() const { return MonoTime(mono_); }

Source ManualClock::source() {
  return Source{[this] { return wall(); }, [this] { return mono(); }};
}

}  // namespace kestro::clock
