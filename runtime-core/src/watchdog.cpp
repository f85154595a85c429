/*
 * Keeps one executor host alive and tells the caller, tick by tick, what it did. Each supervise
 * call does one of four things. It reports a shutdown, or rebuilds a missing host, or rebuilds
 * after the heartbeat went quiet too long, or probes the router's health with a fresh client.
 * Probe failures are counted, and once they reach config_.max_failures they also lead to a
 * rebuild. The caller spaces its calls with pause_after, which uses backoff_delay; that delay
 * grows with the number of consecutive failed rebuilds. Set-aside records from each host that is
 * dropped pile up in set_aside_ until take_set_aside hands them out.
 */
#include "kestro/watchdog.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestro/wire_client.hpp"

namespace kestro::watchdog {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kHostAbsent = "executor crash (host absent)";
constexpr std::string_view kFirstStart = "executor first start";
constexpr std::string_view kHeartbeatTimeout = "heartbeat timeout";
constexpr std::string_view kTunnelBroken = "tunnel broken (consecutive probe failures)";

// Saturating increment: a counter at UINT32_MAX stays there. Wrapping to 0 would look like a
// reset, and a rebuild_failures_ of 0 turns backoff_delay off.
void bump(std::uint32_t& n) {
  if (n != UINT32_MAX) ++n;
}

}  // namespace

// The trailing return only covers a value outside the enumerators, which the switch does not
// handle.
std::string_view state_name(WatchdogState s) {
  switch (s) {
    case WatchdogState::Stopped: return "STOPPED";
    case WatchdogState::Running: return "RUNNING";
    case WatchdogState::Recovering: return "RECOVERING";
    case WatchdogState::Shutdown: return "SHUTDOWN";
  }
  return "STOPPED";
}

// As in state_name, the final return only covers a value outside the enumerators.
std::string_view action_name(TickAction a) {
  switch (a) {
    case TickAction::HealthOk: return "HealthOk";
    case TickAction::ProbeFailed: return "ProbeFailed";
    case TickAction::Rebuilt: return "Rebuilt";
    case TickAction::RebuildFailed: return "RebuildFailed";
    case TickAction::Shutdown: return "Shutdown";
  }
  return "Shutdown";
}

// A healthy tick waits 5 s. Any other tick waits for the backoff, but a zero backoff becomes 1 s
// so the loop does not spin. A zero backoff happens after a probe failure or a successful rebuild,
// when rebuild_failures_ is 0.
nanoseconds pause_after(const Tick& tick, nanoseconds backoff) {
  if (tick.action == TickAction::HealthOk) return std::chrono::seconds(5);
  return backoff == nanoseconds::zero() ? nanoseconds(std::chrono::seconds(1)) : backoff;
}

// Tries to bring up a host at once. If that fails, the watchdog comes back Recovering, with the
// error and no host. The next supervise then retries with the host-absent reason.
Watchdog Watchdog::start(std::string router, std::string executor_id, std::string project_id,
                         std::filesystem::path exec_dir, WatchdogConfig config, MonoSource mono) {
  Watchdog w(std::move(router), std::move(executor_id), std::move(project_id), std::move(exec_dir), config,
             std::move(mono));
  if (auto error = w.rebuild_attempt()) {
    w.state_ = WatchdogState::Recovering;
    w.last_error_ = std::move(*error);
  }
  return w;
}

// Builds no host and makes no attempt. The state stays as constructed, and the first supervise
// rebuilds with the first-start reason.
Watchdog Watchdog::unstarted(std::string router, std::string executor_id, std::string project_id,
                             std::filesystem::path exec_dir, WatchdogConfig config, MonoSource mono) {
  return Watchdog(std::move(router), std::move(executor_id), std::move(project_id), std::move(exec_dir), config,
                  std::move(mono));
}

// Moves the host's set-aside records into set_aside_ before the host is destroyed, so they outlive
// it.
void Watchdog::drop_host() {
  if (!host_) return;
  for (auto& s : host_->take_set_aside()) set_aside_.push_back(std::move(s));
  host_.reset();
}

// Also pulls in whatever the live host still holds. It returns everything gathered so far and
// leaves set_aside_ empty.
std::vector<executor_host::SetAside> Watchdog::take_set_aside() {
  if (host_)
    for (auto& s : host_->take_set_aside()) set_aside_.push_back(std::move(s));
  return std::exchange(set_aside_, {});
}

// Returns the failure text, or nullopt on success. A failure bumps rebuild_failures_ and keeps the
// host error in start_failure_. It leaves state_ for the caller to set. A success resets both
// failure counters, counts the rebuild, and sets last_ok_ to now, so the heartbeat window starts
// from the rebuild.
std::optional<std::string> Watchdog::rebuild_attempt() {
  drop_host();  // the old host's lock file goes before the new host takes it
  auto host = ExecutorHost::start_at(router_, executor_id_, project_id_, exec_dir_, &set_aside_);
  if (!host) {
    bump(rebuild_failures_);
    start_failure_ = host.error();
    return host.error().error.display();
  }
  start_failure_.reset();
  host_.emplace(std::move(*host));
  last_ok_ = mono_();
  probe_failures_ = 0;
  rebuild_failures_ = 0;
  bump(rebuilds_);
  state_ = WatchdogState::Running;
  return std::nullopt;
}

// Snapshot of the counters and state after the step, together with its message and action.
Tick Watchdog::tick(std::string message, TickAction action) const {
  return Tick{std::move(message), last_error_, rebuilds_, probe_failures_, state_, action};
}

// A failed rebuild keeps the reason and appends the error, as "<reason> (rebuild failed:
// <error>)".
Tick Watchdog::rebuild_step(std::string_view reason) {
  if (auto error = rebuild_attempt()) {
    last_error_ = *error;
    state_ = WatchdogState::Recovering;
    return tick(fmt::format("{} (rebuild failed: {})", reason, *error), TickAction::RebuildFailed);
  }
  return tick(std::string(reason), TickAction::Rebuilt);
}

// With max_failures 3, the first and second failures return ProbeFailed, with texts "1/3" and
// "2/3". The third rebuilds with the tunnel-broken reason, and a successful rebuild puts the count
// back to 0.
Tick Watchdog::probe_failed(std::string error) {
  bump(probe_failures_);
  last_error_ = std::move(error);
  if (probe_failures_ >= config_.max_failures) {
    state_ = WatchdogState::Recovering;
    return rebuild_step(kTunnelBroken);
  }
  // A single failed probe leaves a running watchdog running.
  return tick(fmt::format("probe failed ({}/{} consecutive)", probe_failures_, config_.max_failures),
              TickAction::ProbeFailed);
}

// The checks run in order: shutdown, then missing host, then heartbeat timeout, then the live
// probe. Only a live host is probed.
Tick Watchdog::supervise() {
  if (state_ == WatchdogState::Shutdown) return tick("shutdown (noop)", TickAction::Shutdown);
  // Only a watchdog made unstarted is still Stopped here.
  if (!host_) return rebuild_step(state_ == WatchdogState::Stopped ? kFirstStart : kHostAbsent);
  // With last_ok_ empty, the timeout check is skipped and the probe runs.
  if (last_ok_ && mono_() - *last_ok_ >= config_.heartbeat_timeout) {
    last_error_ = std::string(kHeartbeatTimeout);
    state_ = WatchdogState::Recovering;
    return rebuild_step(kHeartbeatTimeout);
  }
  // The client only parses the endpoint; the probe is its own request.
  auto client = WireClient::make(router_, executor_id_, project_id_);
  if (!client) return probe_failed(client.error().display());
  auto healthy = client->health();
  if (!healthy) return probe_failed(healthy.error().display());
  if (!*healthy) return probe_failed("router health=false");
  // A healthy probe clears both failure counters, so the backoff drops back to zero.
  last_ok_ = mono_();
  probe_failures_ = 0;
  rebuild_failures_ = 0;
  state_ = WatchdogState::Running;
  return tick("health probe ok", TickAction::HealthOk);
}

// With backoff_base 0.5 s, failure counts 1, 2 and 4 give 0.5 s, 1 s and 4 s. The exponent stops
// at 10 and the result stops at 60 s.
nanoseconds Watchdog::backoff_delay() const {
  if (rebuild_failures_ == 0) return nanoseconds::zero();
  const double base = std::chrono::duration<double>(config_.backoff_base).count();
  const double secs = std::min(base * std::pow(2.0, std::min<std::uint32_t>(rebuild_failures_ - 1, 10)), 60.0);
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs));
}

// Fails while there is no host, for example after a crash or a failed rebuild, instead of waiting
// for one.
Result<std::optional<ExecutionOutcome>> Watchdog::run_once() {
  if (!host_) return fail(Error::other("executor host is not available (watchdog recovering)"));
  return host_->run_once();
}

// Terminal state: from here on, supervise only returns the no-op Shutdown tick.
void Watchdog::shutdown() {
  if (host_) {
    host_->shutdown();
    drop_host();
  }
  state_ = WatchdogState::Shutdown;
  last_ok_.reset();
}

// The next probe uses the new router, since supervise builds its client from router_ each time. A
// host rebuilt afterwards is started with it too.
void Watchdog::repoint(std::string router) { router_ = std::move(router); }

// Leaves a Shutdown watchdog in Shutdown. Otherwise the next supervise finds no host and rebuilds
// with the host-absent reason.
void Watchdog::inject_crash() {
  drop_host();
  if (state_ != WatchdogState::Shutdown) state_ = WatchdogState::Recovering;
}

// Puts last_ok_ 1 ms beyond the timeout. The next supervise that finds a host therefore takes the
// heartbeat-timeout rebuild.
void Watchdog::simulate_heartbeat_timeout() {
  last_ok_ = mono_() - config_.heartbeat_timeout - std::chrono::milliseconds(1);
}

}  // namespace kestro::watchdog
