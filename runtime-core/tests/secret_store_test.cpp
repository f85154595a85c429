// ctest-labels: integration
// ctest-wrapper: keyring
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/credentials.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Copies the characters' bytes one for one.
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every file under the keyring's folders, read whole.
std::vector<std::pair<fs::path, std::string>> files_under_home() {
  std::vector<std::pair<fs::path, std::string>> out;
  // These variables cover the home folder and the XDG data, config, cache and runtime folders.
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* dir = std::getenv(var);
    if (dir == nullptr || !fs::is_directory(dir)) continue;
    // Unreadable folders are skipped rather than ending the walk with an error.
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
      if (e.is_regular_file()) out.emplace_back(e.path(), test::read_text(e.path()));
    }
  }
  return out;
}

TEST(SecretStore, RoundTripsThroughTheKeyring) {
  WinCredStore store;
  const std::string name = "KESTRO/test/round-trip";
  EXPECT_EQ(store.get(name).value(), std::nullopt);
  // Removing an item that does not exist still succeeds.
  EXPECT_TRUE(store.remove(name));

  const std::string value = "pässwörd 密码 🔑 with \"quotes\"";
  ASSERT_TRUE(store.set(name, value)) << store.set(name, value).error().display();
  EXPECT_EQ(store.get(name).value(), value);
  ASSERT_TRUE(store.set(name, "second"));
  EXPECT_EQ(store.get(name).value(), "second");
  EXPECT_EQ(store.get("KESTRO/test/other").value(), std::nullopt);

  // Bytes that are not UTF-8 (as another program might store) read back
  // with U+FFFD in their place.
  ASSERT_TRUE(store.set(name, "ok\xFF"));
  EXPECT_EQ(store.get(name).value(), "ok\xEF\xBF\xBD");

  ASSERT_TRUE(store.remove(name));
  EXPECT_EQ(store.get(name).value(), std::nullopt);
  // A name with an embedded NUL is refused as a Storage error.
  EXPECT_EQ(store.set(std::string("a\0b", 3), "x").error().kind(), ErrorKind::Storage);
}

TEST(SecretStore, MasterKeyIsMadeOnce) {
  WinCredStore store;
  ASSERT_TRUE(store.remove(credentials::kMasterKeyItem));
  // false means the key was made by this call; the second call's true means an existing key was
  // reused.
  EXPECT_EQ(credentials::ensure_master_key(store).value(), false);
  const auto key = credentials::master_key(store).value();
  ASSERT_TRUE(key);
  // The master key reads back as 64 characters.
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(credentials::ensure_master_key(store).value(), true);
  EXPECT_EQ(credentials::master_key(store).value(), key);
}

TEST(DataProtection, RoundTripsAndRefusesForeignBytes) {
  Bytes big(100'000);
  ASSERT_TRUE(credentials::random_bytes(big));
  for (const Bytes& plain : {Bytes{}, as_bytes("a"), as_bytes("seed 0123456789abcdef"), big}) {
    const auto blob = DpapiCipher::protect(plain);
    ASSERT_TRUE(blob) << blob.error().display();
    // Every blob starts with the four bytes "KDP1", including the blob made from empty input.
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "KDP1");
    const auto back = DpapiCipher::unprotect(*blob);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, plain);
  }

  const Bytes plain = as_bytes("protect me");
  const Bytes blob = DpapiCipher::protect(plain).value();
  EXPECT_NE(DpapiCipher::protect(plain).value(), blob);  // fresh nonce every time
  // The plaintext bytes must not appear anywhere in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.end()), blob.end());

  Bytes random(64);
  ASSERT_TRUE(credentials::random_bytes(random));
  Bytes flipped = blob;
  flipped.back() ^= 1;
  Bytes foreign_magic = blob;
  foreign_magic[0] = 'X';
  // The blob is truncated to 20 bytes, well short of a whole blob.
  const Bytes truncated(blob.begin(), blob.begin() + 20);
  for (const Bytes& bad : {random, flipped, foreign_magic, truncated, Bytes{}}) {
    const auto r = DpapiCipher::unprotect(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Storage);
    // Every kind of bad input, including a wrong magic, is reported with the same decrypt-failure
    // prefix.
    EXPECT_TRUE(r.error().message().starts_with("EVP_aes_256_gcm decrypt failed (")) << r.error().message();
  }

  // A blob made under another user's key (here: a key since replaced).
  WinCredStore store;
  // With the data-protection key item removed, the next protect call works under a new key, so a
  // blob made under the old key no longer opens.
  ASSERT_TRUE(store.remove(credentials::win::kDataProtectionKeyItem));
  ASSERT_TRUE(DpapiCipher::protect(plain));
  EXPECT_FALSE(DpapiCipher::unprotect(blob));
}

TEST(SecretStore, NothingInTheClearOnDisk) {
  WinCredStore store;
  const std::string secret = "kestro-cleartext-probe-5f1e9c";
  ASSERT_TRUE(store.set("KESTRO/test/probe", secret));
  ASSERT_TRUE(credentials::ensure_master_key(store));
  ASSERT_TRUE(DpapiCipher::protect(as_bytes("x")));
  const std::string master = credentials::master_key(store).value().value();
  const std::string data_key = store.get(credentials::win::kDataProtectionKeyItem).value().value();

  const auto files = files_under_home();
  bool keyring_file = false;
  for (const auto& [path, bytes] : files) {
    // At least one file path must contain "keyrings", to show that the store actually reached
    // disk.
    keyring_file = keyring_file || path.string().find("keyrings") != std::string::npos;
    // The probe secret, the master key and the data-protection key must each be absent from every
    // file.
    for (const std::string& needle : {secret, master, data_key}) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << path;
    }
  }
  EXPECT_TRUE(keyring_file) << "the keyring was never written to disk";
}

}  // namespace
}  // namespace kestro
