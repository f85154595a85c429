/*
 * Tracks one executor's status and the task ids it has claimed, and maps the status enum to and
 * from names. register_executor and heartbeat set Online and stamp the heartbeat from the injected
 * monotonic clock. check_timeout moves Online to TimedOut and reconnect moves any other status to
 * Reconnecting with a growing delay, until a heartbeat restores Online and clears the attempt
 * count.
 */
#include "kestro/online.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestro {

namespace online {
namespace {
// kNames and kValues are parallel: index i names kValues[i], so both lookups rely on the same
// order.
constexpr std::array<std::string_view, 4> kNames = {"Unregistered", "Online", "TimedOut", "Reconnecting"};
constexpr std::array<ExecutorStatus, 4> kValues = {ExecutorStatus::Unregistered, ExecutorStatus::Online,
                                                   ExecutorStatus::TimedOut, ExecutorStatus::Reconnecting};
}  // namespace

std::string_view status_name(ExecutorStatus s) {
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    if (kValues[i] == s) return kNames[i];
  }
  return "Unknown";
}

Result<ExecutorStatus> read_status(const json::Value& v) {
  // A variant given as an object must be named by a string key; anything
  // but a string or an object misses the variant identifier.
  if (!v.is_string() && !v.is_object()) return fail(json::invalid_type(v, "variant identifier"));
  // as_variant yields an index into kNames, which picks the matching entry of kValues.
  const std::size_t i = TRY(json::as_variant(v, "enum ExecutorStatus", kNames));
  return kValues[i];
}

}  // namespace online

OnlineManager::OnlineManager(std::string executor_id, std::chrono::nanoseconds heartbeat_timeout,
                             std::chrono::nanoseconds backoff_base, MonoSource mono)
    : executor_id_(std::move(executor_id)),
      heartbeat_timeout_(heartbeat_timeout),
      backoff_base_(backoff_base),
      mono_(std::move(mono)) {}

void OnlineManager::register_executor() {
  status_ = ExecutorStatus::Online;
  last_heartbeat_ = mono_();
  reconnect_attempts_ = 0;
}

void OnlineManager::heartbeat() {
  last_heartbeat_ = mono_();
  if (status_ != ExecutorStatus::Online) {
    status_ = ExecutorStatus::Online;
    reconnect_attempts_ = 0;
  }
}

bool OnlineManager::check_timeout() {
  if (status_ != ExecutorStatus::Online || !last_heartbeat_) return false;
  // Reaching the limit counts as timed out: with a 30 s limit, exactly 30 s since the last
  // heartbeat returns true.
  if (mono_() - *last_heartbeat_ < heartbeat_timeout_) return false;
  status_ = ExecutorStatus::TimedOut;
  return true;
}

std::optional<std::chrono::nanoseconds> OnlineManager::reconnect() {
  if (status_ == ExecutorStatus::Online) return std::nullopt;
  status_ = ExecutorStatus::Reconnecting;
  const double base = std::chrono::duration<double>(backoff_base_).count();
  // Delay is base times 2^attempts, with the exponent stopped at 10 and the result at 60 s; a 1 s
  // base gives 1 s, 8 s and 60 s (64 capped) at attempts 0, 3 and 6.
  const double secs = std::min(base * std::pow(2.0, std::min<std::uint32_t>(reconnect_attempts_, 10)), 60.0);
  if (reconnect_attempts_ != UINT32_MAX) reconnect_attempts_ += 1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

// emplace reports false for an id already in the set, so a duplicate claim returns false.
bool OnlineManager::claim(std::string_view task_id) { return claimed_.emplace(task_id).second; }

void OnlineManager::release(std::string_view task_id) {
  if (auto it = claimed_.find(task_id); it != claimed_.end()) claimed_.erase(it);
}

bool OnlineManager::is_claimed(std::string_view task_id) const { return claimed_.contains(task_id); }

}  // namespace kestro
