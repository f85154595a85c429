// Secrets: named secrets in the operating system's credential store, byte
// strings encrypted for the current user, hexadecimal and random bytes, the
// installation's master key, and the masking of secrets in free text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro {

using Bytes = std::vector<std::uint8_t>;

// A store of named text secrets. A missing item is not a failure: get gives
// no value and remove succeeds.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Writes or replaces the item.
  virtual Status set(std::string_view name, std::string_view value) = 0;
  // Deletes the item ("delete" is taken by the language).
  virtual Status remove(std::string_view name) = 0;
};

// The SecretStore over the operating system's credential store (here the
// Secret Service, through libsecret). Holds no state; every call goes to
// the system. Values are stored as their UTF-8 bytes and read back with
// invalid sequences replaced by U+FFFD. Failures are Storage errors naming
// the failing call. A locked keyring is unlocked through the system's
// unlock window, and its answer is waited for as long as the window is open
// (see credentials::win::store_state); a dismissed window is a failure,
// never a missing item. Beyond that, no call waits longer than
// credentials::win::kSecretServiceTimeout for the service, and after one
// that did, calls fail at once for credentials::win::kSecretServiceRetryAfter.
class WinCredStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view value) override;
  Status remove(std::string_view name) override;
};

// The operating system's data protection: encryption bound to the current
// user (here AES-256-GCM under a per-user key kept in the Secret Service).
// Stateless. Damaged or foreign bytes fail to unprotect with Storage.
class DpapiCipher {
 public:
  static Result<Bytes> protect(std::span<const std::uint8_t> plain);
  static Result<Bytes> unprotect(std::span<const std::uint8_t> blob);
};

namespace credentials {

// The item holding the installation's master key.
inline constexpr std::string_view kMasterKeyItem = "KESTRO/desktop/master_key";

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Digits of either case, two per byte; no value for an odd length or any
// other character (nothing partial); the empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text);

// Fills the whole buffer from the system's random generator; false when
// the generator failed.
bool random_bytes(std::span<std::uint8_t> buffer);

// The master key item's value, if any.
Result<std::optional<std::string>> master_key(SecretStore& store);
// True when a key that is not blank was already there (it is never
// rewritten); false when a fresh one (32 random bytes as 64 lower-case
// hexadecimal digits) was stored now.
Result<bool> ensure_master_key(SecretStore& store);

// Masks secrets in free text, line by line, with "[REDACTED]": what follows
// an authorisation word (Bearer, Basic, Token), the values of secret-like
// keys (password=..., "client_secret": "...", ...), and tokens of
// well-known services (with their prefix). Never fails.
std::string redact(std::string_view text);

namespace detail {
// Makes redact() scan with the narrowest vector stride of this build, as on
// a processor without the wider one (tests); answers the previous setting.
bool use_narrow_scan(bool narrow);
}  // namespace detail

namespace win {

// The operating system's credential store and data protection, the layer
// behind WinCredStore and DpapiCipher (the Secret Service and AES-256-GCM
// here). The release signing code calls the data protection pair directly.
Result<std::optional<std::string>> store_get(std::string_view name);
Status store_set(std::string_view name, std::string_view value);
Status store_delete(std::string_view name);
Result<Bytes> dpapi_protect(std::span<const std::uint8_t> plain);
Result<Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob);

// The longest the Secret Service may take to answer a call, the time its
// unlock window is open not counted.
inline constexpr std::chrono::seconds kSecretServiceTimeout{20};
// After a call that ran out of time, later calls fail at once for this long
// instead of each waiting the whole limit.
inline constexpr std::chrono::seconds kSecretServiceRetryAfter{30};
// Whether the last call to the Secret Service ran out of time, however long
// ago: nothing has answered since. A caller with a fallback of its own need
// not wait the limit again to learn that.
bool store_silent();

// What the program knows of the Secret Service now. Any thread; never waits.
enum class StoreState {
  Answering,         // it answers, or has not been asked yet
  Silent,            // the last call ran out of time (store_silent)
  UnlockPromptOpen,  // the keyring is locked and the system's unlock window is open: calls wait for its answer
  LeftLocked,        // the unlock window was dismissed: calls that need the keyring unlocked fail at once
};
StoreState store_state();
// After LeftLocked, the next call that needs the keyring unlocked opens the
// system's unlock window again.
void allow_unlock_prompt();

namespace detail {
// Sets the time limit of store calls in place of kSecretServiceTimeout
// (tests); answers the previous one.
std::chrono::milliseconds set_call_limit(std::chrono::milliseconds limit);
}  // namespace detail

// The Secret Service item holding the data protection key.
inline constexpr std::string_view kDataProtectionKeyItem = "KESTRO/desktop/data_protection_key";

}  // namespace win
}  // namespace credentials
}  // namespace kestro
