// The operating system's credential store on Linux: items of one schema in
// the Secret Service's default collection, reached through libsecret. The
// item name is the "target" attribute and the label.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kestro/credentials.hpp"
#include "kestro/text.hpp"

namespace kestro::credentials::win {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.kestro.Credential";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

using Clock = std::chrono::steady_clock;

// When the last call went unanswered; 0 once a call has an answer.
// A Secret Service that let one call run out of time is not asked again for
// a while: every credential read would otherwise wait the whole limit, one
// after another, while the program has nothing else to read them from.
std::atomic<Clock::rep> g_unanswered_at{0};

std::optional<Clock::duration> quiet_left() {
  const Clock::rep at = g_unanswered_at.load();
  if (at == 0) return std::nullopt;
  const auto left = Clock::time_point(Clock::duration(at)) + kSecretServiceRetryAfter - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  return left;
}

// Runs one libsecret call with a cancellable that fires after the time
// limit, so an unanswered bus or a prompt nobody can see ends in an error
// instead of a hang. Returns false with `detail` set on failure.
template <class F>
bool bounded_call(F&& call, std::string& detail) {
  if (const auto left = quiet_left()) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
    detail = fmt::format("no answer from the Secret Service within {}s on an earlier call; it is asked again in {}s",
                         kSecretServiceTimeout.count(), seconds);
    return false;
  }
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kSecretServiceTimeout, [&] { return done; })) g_cancellable_cancel(cancel);
  });
  GError* error = nullptr;
  const bool ok = call(cancel, &error);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  const bool timed_out = g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  // Any answer, even a refusal, shows the service is there again.
  g_unanswered_at.store(timed_out && error != nullptr ? Clock::now().time_since_epoch().count() : 0);
  if (error != nullptr) {
    detail = timed_out ? fmt::format("no answer from the Secret Service within {}s", kSecretServiceTimeout.count())
                       : fmt::format("{} {}: {}", g_quark_to_string(error->domain), error->code, error->message);
    g_error_free(error);
    return false;
  }
  return ok;
}

Error call_failed(std::string_view call, std::string_view detail) {
  return Error::storage(fmt::format("{} failed ({})", call, detail));
}

// A name is a C string on the bus: one with NUL would reach another item.
Status check_name(std::string_view call, std::string_view name) {
  if (text::contains_nul(name)) return fail(call_failed(call, "item name contains NUL"));
  return ok();
}

}  // namespace

bool store_silent() { return g_unanswered_at.load() != 0; }

Result<std::optional<std::string>> store_get(std::string_view name) {
  constexpr std::string_view kCall = "secret_password_lookup_binary_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  SecretValue* value = nullptr;
  std::string detail;
  const bool ok = bounded_call(
      [&](GCancellable* c, GError** e) {
        value = secret_password_lookup_binary_sync(schema(), c, e, "target", target.c_str(), nullptr);
        return *e == nullptr;
      },
      detail);
  if (!ok) return fail(call_failed(kCall, detail));
  if (value == nullptr) return std::optional<std::string>{};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string text = text::decode_lossy(std::string_view(bytes, len));
  secret_value_unref(value);
  return std::optional<std::string>{std::move(text)};
}

Status store_set(std::string_view name, std::string_view value) {
  constexpr std::string_view kCall = "secret_password_store_binary_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string detail;
  const bool ok = bounded_call(
      [&](GCancellable* c, GError** e) {
        return secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), secret, c, e,
                                                 "target", target.c_str(), nullptr) != FALSE;
      },
      detail);
  secret_value_unref(secret);
  if (!ok) return fail(call_failed(kCall, detail.empty() ? "not stored" : detail));
  return kestro::ok();
}

Status store_delete(std::string_view name) {
  constexpr std::string_view kCall = "secret_password_clear_sync";
  TRY(check_name(kCall, name));
  const std::string target(name);
  std::string detail;
  // False without an error means nothing matched: already gone.
  bounded_call(
      [&](GCancellable* c, GError** e) {
        secret_password_clear_sync(schema(), c, e, "target", target.c_str(), nullptr);
        return true;
      },
      detail);
  if (!detail.empty()) return fail(call_failed(kCall, detail));
  return kestro::ok();
}

}  // namespace kestro::credentials::win
