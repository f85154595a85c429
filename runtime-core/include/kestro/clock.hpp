// The clock seam: every wall and monotonic reading of the library goes
// through here, so tests can pin time instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestro::clock {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Milliseconds since the Unix epoch, whole milliseconds truncated; 0 for a
// reading before the epoch.
std::int64_t millis_since_epoch(WallTime t);

WallTime wall_now();
MonoTime mono_now();

// A source of readings; the default one reads the real clocks.
struct Source {
  std::function<WallTime()> wall;
  std::function<MonoTime()> mono;
};

// Replaces the process-wide source for the life of the guard (tests only;
// not meant to be swapped while other threads read the clock).
class ScopedSource {
 public:
  explicit ScopedSource(Source source);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  const Source* previous_;
  Source source_;
};

// A hand-driven clock for tests: starts at the given wall time and a fixed
// monotonic origin, moves only when advanced.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t wall_millis = 1'700'000'000'000);
  void advance(std::chrono::nanoseconds d);
  void set_wall_millis(std::int64_t ms);
  WallTime wall() const;
  MonoTime mono() const;
  // A Source reading this clock; the clock must outlive it.
  Source source();

 private:
  std::chrono::system_clock::duration wall_;
  std::chrono::steady_clock::duration mono_;
};

}  // namespace kestro::clock
