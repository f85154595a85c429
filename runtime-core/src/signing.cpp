/*
 * Produces and checks Ed25519 release signatures through OpenSSL, carried as text envelopes of the
 * form vN: followed by 128 hex digits, where N is the signing key's version. sign builds the
 * envelope from a hex-encoded 32-byte seed, and parse_envelope takes it apart again.
 * verify_trusted picks the public key by the envelope's version, then verify_with_pubkey checks
 * the signature. Key pairs are generated from the system random source, and seed text can be
 * wrapped and unwrapped with the DPAPI helpers. sign, generate_keypair and public_key_from_secret
 * wipe the decoded seed with OPENSSL_cleanse after deriving the key.
 */
#include "kestro/signing.hpp"

#include <openssl/evp.h>

#include <memory>

#include "kestro/text.hpp"

#ifndef KESTRO_RELEASE_PUBKEY_V1
#error "KESTRO_RELEASE_PUBKEY_V1 must be set by the build"
#endif

namespace kestro::signing {
namespace {

// Deleters let std::unique_ptr release OpenSSL objects with their own free functions, so every
// early return below frees the key and the digest context.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Wraps the raw seed as an Ed25519 private key. The result is null when OpenSSL rejects the seed,
// and callers check for that before using it.
Pkey private_key(std::span<const std::uint8_t> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Returns the 32-byte raw public key as hex. A null key, a failed call and a length other than 32
// all give the same error.
Result<std::string> public_hex(EVP_PKEY* key) {
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub)
    return fail(Error::other("Ed25519 public key derivation failed"));
  return credentials::hex_encode(std::span<const std::uint8_t>(pub, len));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Decodes hex and requires exactly size bytes, so a wrong length is reported with both counts, for
// example 63 bytes where a signature expects 64.
Result<Bytes> parse_bytes(std::string_view hex_text, std::string_view what, std::size_t size) {
  auto bytes = credentials::hex_decode(hex_text);
  // The empty text decodes to no bytes: a length failure, not a digit one.
  if (!bytes && !hex_text.empty()) return fail(Error::other(fmt::format("{}: 非法 hex", what)));
  Bytes out = bytes.value_or(Bytes{});
  if (out.size() != size)
    return fail(Error::other(fmt::format("{}: 长度 {} 字节，期望 {}", what, out.size(), size)));
  return out;
}

// Splits at the first colon. The head must be 'v' followed by at least one decimal digit, and the
// rest must decode to exactly 64 signature bytes. Example: "v3:" plus 128 hex digits gives
// key_version 3, while "v:" or "x3:" fails as a bad version.
Result<Envelope> parse_envelope(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(Error::other("签名信封格式非法（缺 vN: 前缀）"));
  const std::string_view head = text.substr(0, colon);
  const auto bad_version = [] { return fail(Error::other("签名信封公钥版本号非法")); };
  if (head.size() < 2 || head.front() != 'v') return bad_version();
  std::uint64_t version = 0;
  for (char c : head.substr(1)) {
    if (!is_digit(c)) return bad_version();
    version = version * 10 + static_cast<std::uint64_t>(c - '0');
    // This check runs after each digit, so the value never exceeds 10 * 0xffffffff + 9 and cannot
    // wrap. "v4294967296" is rejected, while "v4294967295" passes.
    if (version > 0xffffffffu) return bad_version();
  }
  const Bytes sig = TRY(parse_bytes(text.substr(colon + 1), "signature", 64));
  Envelope e;
  e.key_version = static_cast<std::uint32_t>(version);
  std::copy(sig.begin(), sig.end(), e.signature.begin());
  return e;
}

// Any parse, key or OpenSSL failure yields false rather than an error, so callers only learn
// whether the signature holds. Ed25519 takes the whole message in one EVP_DigestVerify call with
// no separate digest, hence the null digest arguments.
bool verify_with_pubkey(std::string_view public_key_hex, std::string_view message, std::string_view envelope) {
  auto env = parse_envelope(envelope);
  if (!env) return false;
  auto pub = parse_bytes(public_key_hex, "public key");
  if (!pub) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), env->signature.data(), env->signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Parses the envelope only to read its version, and verify_with_pubkey parses it again. An unknown
// version returns false without any cryptographic check.
bool verify_trusted(std::string_view message, std::string_view envelope) {
  auto env = parse_envelope(envelope);
  if (!env) return false;
  auto key = trusted_public_key(env->key_version);
  return key && verify_with_pubkey(*key, message, envelope);
}

// Only kTrustedKeyVersion has a key, taken from the build-time macro. Upper-case hex letters are
// folded to lower case, and every other character is kept as it is.
std::optional<std::string> trusted_public_key(std::uint32_t key_version) {
  if (key_version != kTrustedKeyVersion) return std::nullopt;
  std::string key(KESTRO_RELEASE_PUBKEY_V1);
  for (char& c : key)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool is_key_version_trusted(std::uint32_t key_version) { return key_version == kTrustedKeyVersion; }

// Reports whether each version appears in the key lists before and after rotation. The last field
// is true when the old version is gone from the after list. Versions are matched by key_version
// alone, by linear search.
RotationReport rotation_report(std::uint32_t old_version, std::uint32_t new_version, std::span<const KeyEntry> before,
                               std::span<const KeyEntry> after) {
  const auto has = [](std::span<const KeyEntry> list, std::uint32_t v) {
    for (const auto& e : list)
      if (e.key_version == v) return true;
    return false;
  };
  return RotationReport{old_version,         new_version,          has(before, old_version),
                        has(before, new_version), has(after, new_version), !has(after, old_version)};
}

// The seed comes from credentials::random_bytes. The public key is derived from it before the seed
// itself is hex-encoded.
Result<ReleaseKeyPair> generate_keypair(std::uint32_t key_version) {
  std::array<std::uint8_t, 32> seed{};
  if (!credentials::random_bytes(seed)) return fail(Error::other("系统随机源失败，无法生成密钥对"));
  ReleaseKeyPair pair;
  pair.public_key_hex = TRY(public_hex(private_key(seed).get()));
  pair.secret_seed_hex = credentials::hex_encode(seed);
  pair.key_version = key_version;
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

Result<std::string> public_key_from_secret(std::string_view secret_seed_hex) {
  Bytes seed = TRY(parse_bytes(secret_seed_hex, "secret seed"));
  auto out = public_hex(private_key(seed).get());
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

// The seed copy is wiped as soon as the key object exists. The envelope carries the caller's
// key_version, which is not checked against the key.
Result<std::string> sign(std::string_view secret_seed_hex, std::uint32_t key_version, std::string_view message) {
  Bytes seed = TRY(parse_bytes(secret_seed_hex, "secret seed"));
  Pkey key = private_key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size())
    return fail(Error::other("Ed25519 signing failed"));
  return fmt::format("v{}:{}", key_version, credentials::hex_encode(sig));
}

// Validates the seed text first, then protects the hex text itself rather than the decoded bytes,
// so decrypt_secret gets text back.
Result<Bytes> encrypt_secret(std::string_view secret_seed_hex) {
  TRY(parse_bytes(secret_seed_hex, "secret seed"));
  return credentials::win::dpapi_protect(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(secret_seed_hex.data()), secret_seed_hex.size()));
}

// Accepts only UTF-8 plaintext and trims surrounding whitespace. It then checks that the result
// still decodes as a seed before returning it.
Result<std::string> decrypt_secret(std::span<const std::uint8_t> protected_bytes) {
  Bytes plain = TRY(credentials::win::dpapi_unprotect(protected_bytes));
  const std::string_view textv(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (!text::is_valid_utf8(textv)) return fail(Error::other("解密后的私钥非 UTF-8 hex 文本"));
  std::string seed(text::trim(textv));
  OPENSSL_cleanse(plain.data(), plain.size());
  TRY(parse_bytes(seed, "secret seed"));
  return seed;
}

}  // namespace kestro::signing
