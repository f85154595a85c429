// Keeps one executor host alive for one executor folder. Each supervision
// step either finds the router answering its health probe, counts a failed
// probe, or rebuilds the host: when there is none, when no probe or start
// has succeeded for the heartbeat time-out, or when too many probes failed
// in a row. Failed rebuilds grow a back-off delay the caller waits out.
//
// No thread and no lock of its own: the owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/clock.hpp"
#include "kestro/error.hpp"
#include "kestro/executor_host.hpp"

namespace kestro::watchdog {

struct WatchdogConfig {
  // The longest time without a good probe or start before a rebuild.
  std::chrono::nanoseconds heartbeat_timeout{std::chrono::seconds(30)};
  // The first back-off delay after a failed rebuild.
  std::chrono::nanoseconds backoff_base{std::chrono::seconds(1)};
  // Consecutive failed probes that force a rebuild.
  std::uint32_t max_failures = 3;
};

enum class WatchdogState : std::uint8_t { Stopped, Running, Recovering, Shutdown };
// "STOPPED", "RUNNING", "RECOVERING", "SHUTDOWN".
std::string_view state_name(WatchdogState s);

enum class TickAction : std::uint8_t { HealthOk, ProbeFailed, Rebuilt, RebuildFailed, Shutdown };
// The member's own name: "HealthOk", "ProbeFailed", ...
std::string_view action_name(TickAction a);

// The report of one supervision step; the counters and state as they are
// after the step.
struct Tick {
  std::string message;
  std::optional<std::string> last_error;
  std::uint32_t rebuilds = 0;
  std::uint32_t probe_failures = 0;
  WatchdogState state = WatchdogState::Stopped;
  TickAction action = TickAction::HealthOk;

  bool operator==(const Tick&) const = default;
};

// How long a background worker pauses after a step: 5 s after a good probe,
// otherwise the back-off delay, never less than 1 s.
std::chrono::nanoseconds pause_after(const Tick& tick, std::chrono::nanoseconds backoff);

class Watchdog {
 public:
  using MonoSource = std::function<clock::MonoTime()>;

  // Tries the first host start at once; never fails. A failed start leaves
  // the state Recovering and its display text in last_error.
  static Watchdog start(std::string router, std::string executor_id, std::string project_id,
                        std::filesystem::path exec_dir, WatchdogConfig config,
                        MonoSource mono = clock::mono_now);
  // The same without the first start: the first supervise() starts the
  // host, so a router that never answers holds up whoever supervises, not
  // whoever makes the watchdog.
  static Watchdog unstarted(std::string router, std::string executor_id, std::string project_id,
                            std::filesystem::path exec_dir, WatchdogConfig config,
                            MonoSource mono = clock::mono_now);

  Tick supervise();
  // 0 before any failed rebuild; then base * 2^min(n-1, 10), at most 60 s,
  // for n failed rebuilds since the last success.
  std::chrono::nanoseconds backoff_delay() const;
  // The host's cycle; without a host Other "executor host is not available
  // (watchdog recovering)".
  Result<std::optional<ExecutionOutcome>> run_once();
  // Shuts the host down (its lock file goes) for good: every later step
  // only reports "shutdown (noop)".
  void shutdown();

  // Test hooks. repoint: later probes and rebuilds use `router`; the
  // running host keeps its client. inject_crash: drops the host as a crash
  // would. simulate_heartbeat_timeout: the last good probe becomes just
  // older than the heartbeat time-out.
  void repoint(std::string router);
  void inject_crash();
  void simulate_heartbeat_timeout();

  Watchdog(Watchdog&&) noexcept = default;
  Watchdog& operator=(Watchdog&&) noexcept = default;

  const std::string& router() const { return router_; }
  const std::string& executor_id() const { return executor_id_; }
  const std::string& project_id() const { return project_id_; }
  const std::filesystem::path& exec_dir() const { return exec_dir_; }
  const WatchdogConfig& config() const { return config_; }
  bool has_host() const { return host_.has_value(); }
  ExecutorHost* host() { return host_ ? &*host_ : nullptr; }
  const ExecutorHost* host() const { return host_ ? &*host_ : nullptr; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  // The files set aside in the executor folder since the last call: by the
  // host starts (the identity file, whether the start went on or not) and
  // by the hosts' cycles (see ExecutorHost::take_set_aside), oldest first.
  // The list is emptied.
  std::vector<executor_host::SetAside> take_set_aside();
  // Why the last host start failed and at which step, until a start
  // succeeds: what keeps the executor from running while the watchdog
  // retries. None after a successful start and before any.
  const std::optional<executor_host::StartFailure>& start_failure() const { return start_failure_; }
  std::optional<clock::MonoTime> last_ok() const { return last_ok_; }
  std::uint32_t probe_failures() const { return probe_failures_; }
  std::uint32_t rebuild_failures() const { return rebuild_failures_; }
  std::uint32_t rebuilds() const { return rebuilds_; }
  WatchdogState state() const { return state_; }

 private:
  Watchdog(std::string router, std::string executor_id, std::string project_id, std::filesystem::path exec_dir,
           WatchdogConfig config, MonoSource mono)
      : router_(std::move(router)),
        executor_id_(std::move(executor_id)),
        project_id_(std::move(project_id)),
        exec_dir_(std::move(exec_dir)),
        config_(config),
        mono_(std::move(mono)) {}

  // Drops the host and starts a new one; the error's display text on failure.
  std::optional<std::string> rebuild_attempt();
  // Drops the host, keeping what it set aside and has not been taken.
  void drop_host();
  Tick rebuild_step(std::string_view reason);
  Tick probe_failed(std::string error);
  Tick tick(std::string message, TickAction action) const;

  std::string router_;
  std::string executor_id_;
  std::string project_id_;
  std::filesystem::path exec_dir_;
  std::optional<ExecutorHost> host_;
  std::optional<std::string> last_error_;
  std::optional<executor_host::StartFailure> start_failure_;
  std::vector<executor_host::SetAside> set_aside_;
  WatchdogConfig config_;
  std::optional<clock::MonoTime> last_ok_;
  std::uint32_t probe_failures_ = 0;
  std::uint32_t rebuild_failures_ = 0;
  std::uint32_t rebuilds_ = 0;
  WatchdogState state_ = WatchdogState::Stopped;
  MonoSource mono_;
};

}  // namespace kestro::watchdog

namespace kestro {
using watchdog::Tick;
using watchdog::TickAction;
using watchdog::Watchdog;
using watchdog::WatchdogConfig;
using watchdog::WatchdogState;
}  // namespace kestro
