// An endless claim-and-run loop over one wire executor: one cycle, one line
// on standard output, a pause, again. A cycle that takes longer than its
// limit is reported as overrun once it has ended (the task is never cut off).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "kestro/clock.hpp"
#include "kestro/wire_executor.hpp"

namespace kestro::wire_daemon {

// The outcome of one cycle.
struct Round {
  enum class Kind : std::uint8_t { Executed, Idle, Failed, Overrun };
  Kind kind = Kind::Idle;
  std::optional<ExecutionOutcome> outcome;  // Executed
  std::string text;                         // Failed: the error's display text; Overrun: the warning

  bool operator==(const Round&) const = default;
};

// The cycle's line, with its final line feed:
// "[exec] task={} tool={} ok={} output={}", "[exec] 无待办任务",
// "[exec] err: {}" or "[WARN] {}".
std::string round_line(const Round& round);

class WireDaemon {
 public:
  using MonoSource = std::function<clock::MonoTime()>;

  WireDaemon(WireExecutor executor, std::chrono::nanoseconds round_limit, std::chrono::nanoseconds interval,
             MonoSource mono = clock::mono_now);

  // One run_once of the executor, timed. Longer than the limit (not equal
  // to it) discards the outcome for an Overrun.
  Round run_round();
  // Cycles, writing each line to `out`, pausing `interval` after each.
  [[noreturn]] void run_forever(std::FILE* out = stdout);

  WireExecutor& executor() { return executor_; }

 private:
  WireExecutor executor_;
  std::chrono::nanoseconds round_limit_;
  std::chrono::nanoseconds interval_;
  MonoSource mono_;
};

}  // namespace kestro::wire_daemon

namespace kestro {
using wire_daemon::WireDaemon;
}  // namespace kestro
