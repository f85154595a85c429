// Ed25519 release signatures carried as text envelopes "v{key version}:{hex}",
// so that release keys can be rotated. Verification against a given key or
// against the trusted key of the envelope's version; the release tooling's
// side: key pairs, signing, and the seed protected for the current user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/credentials.hpp"
#include "kestro/error.hpp"

namespace kestro::signing {

// The only trusted key version.
inline constexpr std::uint32_t kTrustedKeyVersion = 1;

struct Envelope {
  std::uint32_t key_version = 0;
  std::array<std::uint8_t, 64> signature{};
};

struct ReleaseKeyPair {
  std::string secret_seed_hex;  // a secret: returned, never written anywhere
  std::string public_key_hex;
  std::uint32_t key_version = 0;
};

// One row of a key table; only the version is read by rotation_report.
struct KeyEntry {
  std::uint32_t key_version = 0;
  std::string public_key_hex;
};

struct RotationReport {
  std::uint32_t old_version = 0;
  std::uint32_t new_version = 0;
  bool before_has_old = false;
  bool before_has_new = false;
  bool after_has_new = false;
  bool after_free_of_old = false;
};

// Exactly `size` bytes from hexadecimal of either case: Other "{what}: 非法 hex"
// or "{what}: 长度 {} 字节，期望 {}".
Result<Bytes> parse_bytes(std::string_view hex_text, std::string_view what, std::size_t size = 32);

// Not trimmed: surrounding white space makes an envelope malformed.
Result<Envelope> parse_envelope(std::string_view text);

// RFC 8032 Ed25519 over `message`; the envelope's key version is not looked
// at. Every malformed input is simply false.
bool verify_with_pubkey(std::string_view public_key_hex, std::string_view message, std::string_view envelope);
// Against the trusted key of the envelope's version; false for any other version.
bool verify_trusted(std::string_view message, std::string_view envelope);

// The release verification key of version 1 (a build setting), none for others.
std::optional<std::string> trusted_public_key(std::uint32_t key_version);
bool is_key_version_trusted(std::uint32_t key_version);

RotationReport rotation_report(std::uint32_t old_version, std::uint32_t new_version, std::span<const KeyEntry> before,
                               std::span<const KeyEntry> after);

// A fresh seed from the system's random source and its public key.
Result<ReleaseKeyPair> generate_keypair(std::uint32_t key_version);
Result<std::string> public_key_from_secret(std::string_view secret_seed_hex);
// Deterministic: "v{key_version}:{128 lower-case hex digits}".
Result<std::string> sign(std::string_view secret_seed_hex, std::uint32_t key_version, std::string_view message);

// The seed text protected by the operating system's data protection, and back.
Result<Bytes> encrypt_secret(std::string_view secret_seed_hex);
Result<std::string> decrypt_secret(std::span<const std::uint8_t> protected_bytes);

}  // namespace kestro::signing
