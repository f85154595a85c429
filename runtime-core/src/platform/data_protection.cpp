// The operating system's data protection on Linux: AES-256-GCM under a
// random per-user key kept in the Secret Service, made on first use.
// Blob: "KDP1", a 12-byte nonce, the ciphertext, the 16-byte tag; the magic
// is bound in as additional data.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kestro/credentials.hpp"

namespace kestro::credentials::win {
namespace {

// Every blob starts with these four bytes; unprotect rejects anything else before it fetches the
// key.
constexpr std::string_view kMagic = "KDP1";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;

constexpr std::string_view kEncrypt = "EVP_aes_256_gcm encrypt";
constexpr std::string_view kDecrypt = "EVP_aes_256_gcm decrypt";

// Wipes the 32-byte key on destruction, so every return path of the callers clears it.
struct Key {
  std::array<std::uint8_t, kKeyLen> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error failed(std::string_view what, std::string_view detail) {
  return Error::storage(fmt::format("{} failed ({})", what, detail));
}

// Takes the earliest queued OpenSSL error code and clears the rest, so a later failure is not
// reported with a stale code.
std::string openssl_detail() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code == 0 ? std::string("openssl error") : fmt::format("openssl error {:x}", code);
}

// Serialises first use within the process, so two threads never make two
// keys (blobs under the losing key would be lost).
std::mutex key_mutex;

// Copies into key only when the hex decodes to exactly 32 bytes; the decoded buffer is wiped
// either way, and bad hex or a bad length is reported as a damaged key.
Status decode_key(const std::string& hex, Key& key, std::string_view what) {
  auto bytes = hex_decode(hex);
  const bool good = bytes && bytes->size() == kKeyLen;
  if (good) std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!good) return fail(failed(what, "the data protection key in the Secret Service is damaged"));
  return ok();
}

// The user's key; made and stored when `create` and none exists yet.
Status user_key(Key& key, bool create, std::string_view what) {
  std::lock_guard lock(key_mutex);
  auto stored = TRY(store_get(kDataProtectionKeyItem));
  if (!stored) {
    if (!create) return fail(failed(what, "no data protection key"));
    Key fresh;
    if (!random_bytes(fresh.bytes)) return fail(failed("RAND_bytes", "no random bytes for the data protection key"));
    std::string hex = hex_encode(fresh.bytes);
    const Status set = store_set(kDataProtectionKeyItem, hex);
    // The hex copy is wiped before the store result is checked, so it is cleared even when storing
    // fails.
    OPENSSL_cleanse(hex.data(), hex.size());
    TRY(set);
    // Read back: another process may have stored its key at the same time,
    // and the one that stays is the one to use.
    stored = TRY(store_get(kDataProtectionKeyItem));
    if (!stored) return fail(failed(what, "the data protection key was not kept"));
  }
  const Status decoded = decode_key(*stored, key, what);
  // The stored hex is wiped whether or not it decoded.
  OPENSSL_cleanse(stored->data(), stored->size());
  return decoded;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<Bytes> dpapi_protect(std::span<const std::uint8_t> plain) {
  Key key;
  TRY(user_key(key, true, kEncrypt));
  // Layout is 4 magic, 12 nonce, ciphertext as long as the plain text, 16 tag; 10 bytes of plain
  // text give a 42-byte blob.
  Bytes blob(kMagic.size() + kNonceLen + plain.size() + kTagLen);
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  std::uint8_t* body = nonce + kNonceLen;
  // A fresh random nonce per blob, written in place, since GCM must not reuse a nonce under one
  // key.
  if (!random_bytes({nonce, kNonceLen})) return fail(failed("RAND_bytes", "no random bytes for the nonce"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The cipher is chosen first so the IV length can be set to 12 before key and nonce are loaded;
  // the magic goes in as additional data, with no output buffer, before any plain text; Final
  // writes nothing for GCM, and the tag lands right after the ciphertext.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) == 1;
  if (!ok) return fail(failed(kEncrypt, openssl_detail()));
  return blob;
}

Result<Bytes> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  const std::size_t overhead = kMagic.size() + kNonceLen + kTagLen;
  if (blob.size() < overhead || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return fail(failed(kDecrypt, "not a data protection blob"));
  }
  Key key;
  // Decrypting never creates a key: a fresh key could not open a blob made under an earlier one,
  // so a missing key is an error.
  TRY(user_key(key, false, kDecrypt));
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* body = nonce + kNonceLen;
  // The ciphertext is what remains after the 32 bytes of overhead; a 32-byte blob decrypts to
  // empty plain text.
  const std::size_t body_len = blob.size() - overhead;
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(body + body_len, body + body_len + kTagLen, tag.begin());

  Bytes plain(body_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ready =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  // Partial plain text is wiped before any failure returns.
  if (!ready) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(failed(kDecrypt, openssl_detail()));
  }
  // Final checks the tag; a mismatch in key, nonce, magic or ciphertext fails here, so the OpenSSL
  // error is cleared and a plain reason is given.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(failed(kDecrypt, "the data is damaged or was protected by another user"));
  }
  return plain;
}

}  // namespace kestro::credentials::win
