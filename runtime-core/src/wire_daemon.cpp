#include "kestro/wire_daemon.hpp"

#include <thread>

#include "kestro/text.hpp"

namespace kestro::wire_daemon {

std::string round_line(const Round& round) {
  switch (round.kind) {
    case Round::Kind::Executed: {
      const ExecutionOutcome o = round.outcome.value_or(ExecutionOutcome{});
      return fmt::format("[exec] task={} tool={} ok={} output={}\n", o.task_id, o.tool, o.ok, o.output);
    }
    case Round::Kind::Idle: return "[exec] 无待办任务\n";
    case Round::Kind::Failed: return fmt::format("[exec] err: {}\n", round.text);
    case Round::Kind::Overrun: return fmt::format("[WARN] {}\n", round.text);
  }
  return "\n";
}

WireDaemon::WireDaemon(WireExecutor executor, std::chrono::nanoseconds round_limit, std::chrono::nanoseconds interval,
                       MonoSource mono)
    : executor_(std::move(executor)), round_limit_(round_limit), interval_(interval), mono_(std::move(mono)) {}

Round WireDaemon::run_round() {
  const clock::MonoTime started = mono_();
  Round round;
  if (auto r = executor_.run_once(); !r) {
    round = Round{Round::Kind::Failed, std::nullopt, r.error().display()};
  } else if (*r) {
    round = Round{Round::Kind::Executed, std::move(**r), {}};
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(mono_() - started);
  if (elapsed > round_limit_) {
    return Round{Round::Kind::Overrun, std::nullopt,
                 fmt::format("单轮耗时 {} 超上限 {}，强制退出本轮、循环重启", text::duration_text(elapsed),
                             text::duration_text(round_limit_))};
  }
  return round;
}

void WireDaemon::run_forever(std::FILE* out) {
  for (;;) {
    const std::string line = round_line(run_round());
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    std::this_thread::sleep_for(interval_);
  }
}

}  // namespace kestro::wire_daemon
