// The executor's presence bookkeeping: when it last registered or sent a
// heartbeat, whether that is too long ago, how long to wait before the next
// reconnect, and which task ids it has claimed. Memory only; one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestro/clock.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

// Ordinal 3 is reserved and never set.
enum class ExecutorStatus : std::uint8_t { Unregistered = 0, Online = 1, TimedOut = 2, Reconnecting = 4 };

namespace online {
std::string_view status_name(ExecutorStatus s);
// Reads the variant name ("Online", or {"Online": null}).
Result<ExecutorStatus> read_status(const json::Value& v);
}  // namespace online

class OnlineManager {
 public:
  using MonoSource = std::function<clock::MonoTime()>;

  OnlineManager(std::string executor_id, std::chrono::nanoseconds heartbeat_timeout,
                std::chrono::nanoseconds backoff_base, MonoSource mono = clock::mono_now);

  // Online now, heartbeat now, attempts back to 0.
  void register_executor();
  // Heartbeat now; back Online (attempts 0) when it was not.
  void heartbeat();
  // Online with a heartbeat at least the time-out old: becomes TimedOut and
  // answers true. Otherwise false and nothing changes.
  bool check_timeout();
  // Online: none, nothing changes. Otherwise Reconnecting and the delay
  // base * 2^min(attempts, 10), at most 60 s; then attempts grow by one.
  std::optional<std::chrono::nanoseconds> reconnect();

  // True when the id was not claimed yet.
  bool claim(std::string_view task_id);
  void release(std::string_view task_id);
  bool is_claimed(std::string_view task_id) const;

  const std::string& executor_id() const { return executor_id_; }
  ExecutorStatus status() const { return status_; }
  std::uint32_t reconnect_attempts() const { return reconnect_attempts_; }
  std::optional<clock::MonoTime> last_heartbeat() const { return last_heartbeat_; }

 private:
  std::string executor_id_;
  std::chrono::nanoseconds heartbeat_timeout_;
  std::chrono::nanoseconds backoff_base_;
  std::optional<clock::MonoTime> last_heartbeat_;
  std::set<std::string, std::less<>> claimed_;
  std::uint32_t reconnect_attempts_ = 0;
  ExecutorStatus status_ = ExecutorStatus::Unregistered;
  MonoSource mono_;
};

}  // namespace kestro
