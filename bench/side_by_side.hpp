// Two ways of doing one thing, timed in alternating rounds within one
// process: on a shared, noisy machine a slow spell then weighs on both
// sides alike instead of on whichever happened to run during it. Each round
// runs both sides once (the order flips every round), and the figure kept
// per round is the ratio of the two sides' times in that round.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct Spread {
  double median = 0;
  double low = 0;   // 10th percentile
  double high = 0;  // 90th percentile
};

inline Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.1), at(0.9)};
}

struct Comparison {
  Spread a_ns;      // per operation
  Spread b_ns;      // per operation
  Spread ratio;     // a's time over b's time, per round
};

// `a` and `b` each perform `ops` operations per call.
inline Comparison compare(int rounds, int ops, const std::function<void()>& a, const std::function<void()>& b) {
  using clock = std::chrono::steady_clock;
  const auto timed = [&](const std::function<void()>& f) {
    const auto t0 = clock::now();
    f();
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count() / ops;
  };
  a();  // warm both sides once
  b();
  std::vector<double> ta, tb, ratio;
  for (int r = 0; r < rounds; ++r) {
    double x = 0, y = 0;
    if (r % 2 == 0) {
      x = timed(a);
      y = timed(b);
    } else {
      y = timed(b);
      x = timed(a);
    }
    ta.push_back(x);
    tb.push_back(y);
    ratio.push_back(x / y);
  }
  return {spread_of(ta), spread_of(tb), spread_of(ratio)};
}

// Prints one comparison: both sides' times and the ratio the target speaks
// of. With `as_speed` the ratio is b's time over a's (a's speed relative to
// b's), otherwise a's time over b's.
inline void print(std::string_view what, std::string_view a_name, std::string_view b_name, const Comparison& c,
                  bool as_speed, int rounds) {
  const Spread r = as_speed ? Spread{1 / c.ratio.median, 1 / c.ratio.high, 1 / c.ratio.low} : c.ratio;
  std::printf("%.*s (%d rounds)\n", static_cast<int>(what.size()), what.data(), rounds);
  std::printf("  %-10.*s %12.1f ns/op  [p10 %.1f, p90 %.1f]\n", static_cast<int>(a_name.size()), a_name.data(),
              c.a_ns.median, c.a_ns.low, c.a_ns.high);
  std::printf("  %-10.*s %12.1f ns/op  [p10 %.1f, p90 %.1f]\n", static_cast<int>(b_name.size()), b_name.data(),
              c.b_ns.median, c.b_ns.low, c.b_ns.high);
  std::printf("  %s %.3fx  [p10 %.3f, p90 %.3f]\n", as_speed ? "speed ratio:" : "time ratio: ", r.median, r.low,
              r.high);
  std::fflush(stdout);
}

// "--rounds=N" from the command line, else `fallback`.
inline int rounds_arg(int argc, char** argv, int fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) return std::max(1, std::atoi(argv[i] + 9));
  }
  return fallback;
}

// Whether Google Benchmark's own runs were asked for as well.
inline bool wants_gbench(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark", 11) == 0) return true;
  }
  return false;
}

}  // namespace bench
