/*
 * Writes start-up timing marks to standard error when KESTRO_START_TRACE is set. A Setup, built
 * once on first use, decides whether tracing is on and fixes t0; mark prints the milliseconds
 * since t0 and a label.
 */
#include "start_trace.hpp"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestro::start_trace {
namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 2 and tv_nsec 500 give 2'000'000'500 ns.
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

struct Setup {
  bool on = false;
  long long t0 = 0;
  Setup() {
    const char* v = std::getenv("KESTRO_START_TRACE");
    on = v && *v;
    if (!on) return;
    char* end = nullptr;
    long long given = std::strtoll(v, &end, 10);
    // t0 comes from the variable only when its whole value parses as an integer above 1000; "1" or
    // "yes" turn tracing on with t0 at the first call to setup.
    t0 = (end && *end == '\0' && given > 1000) ? given : now_ns();
  }
};

const Setup& setup() {
  // A function-local static is initialised once and thread-safely, so every thread sees the same
  // on and t0.
  static const Setup s;
  return s;
}

}  // namespace

bool enabled() { return setup().on; }

void mark(std::string_view what) {
  const Setup& s = setup();
  if (!s.on) return;
  // Example: 12'345'678 ns since t0 prints as "    12.3", right-aligned in eight columns.
  double ms = static_cast<double>(now_ns() - s.t0) / 1e6;
  std::fprintf(stderr, "[start] %8.1f %.*s\n", ms, static_cast<int>(what.size()), what.data());
}

}  // namespace kestro::start_trace
