#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/credentials.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

TEST(Hex, EncodeAndDecode) {
  const Bytes bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(credentials::hex_encode(bytes), "00abff");
  EXPECT_EQ(credentials::hex_decode("00ABff"), bytes);
  EXPECT_EQ(credentials::hex_decode(""), Bytes{});
  for (const char* bad : {"abc", "zz", "0g", " 00", "0\n"}) {
    EXPECT_EQ(credentials::hex_decode(bad), std::nullopt) << bad;
  }
  Bytes random(64);
  ASSERT_TRUE(credentials::random_bytes(random));
  EXPECT_EQ(credentials::hex_decode(credentials::hex_encode(random)), random);
}

// A store in memory, with a switch to make every call fail.
class MemoryStore : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (broken) return fail(Error::storage("broken"));
    auto it = items.find(std::string(name));
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Status set(std::string_view name, std::string_view value) override {
    if (broken) return fail(Error::storage("broken"));
    items[std::string(name)] = value;
    ++writes;
    return ok();
  }
  Status remove(std::string_view name) override {
    items.erase(std::string(name));
    return ok();
  }
  std::map<std::string, std::string> items;
  int writes = 0;
  bool broken = false;
};

TEST(MasterKey, MadeOnceAndKept) {
  MemoryStore store;
  EXPECT_EQ(credentials::master_key(store).value(), std::nullopt);
  EXPECT_EQ(credentials::ensure_master_key(store).value(), false);
  const std::string key = store.items.at("KESTRO/desktop/master_key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(credentials::hex_encode(*credentials::hex_decode(key)), key);  // lower case only
  EXPECT_EQ(credentials::ensure_master_key(store).value(), true);
  EXPECT_EQ(credentials::master_key(store).value(), key);
  EXPECT_EQ(store.writes, 1);

  // A blank key is no key; anything else is kept as it is.
  store.items["KESTRO/desktop/master_key"] = " \t\n";
  EXPECT_EQ(credentials::ensure_master_key(store).value(), false);
  EXPECT_EQ(store.items.at("KESTRO/desktop/master_key").size(), 64u);
  store.items["KESTRO/desktop/master_key"] = "short";
  EXPECT_EQ(credentials::ensure_master_key(store).value(), true);
  EXPECT_EQ(store.items.at("KESTRO/desktop/master_key"), "short");

  store.broken = true;
  EXPECT_EQ(credentials::ensure_master_key(store).error(), Error::storage("broken"));
}

// With no Secret Service to talk to, every store call ends at once in a
// clear error; nothing waits for a prompt.
TEST(SecretStoreOffline, FailsWithAClearError) {
  test::TempDir dir;
  test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  test::EnvGuard display("DISPLAY", std::nullopt);
  WinCredStore store;
  const auto got = store.get("KESTRO/test/offline");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Storage);
  EXPECT_TRUE(got.error().message().starts_with("secret_password_lookup_binary_sync failed (")) << got.error().message();
  const auto set = store.set("KESTRO/test/offline", "value-never-stored");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("secret_password_store_binary_sync failed (")) << set.error().message();
  EXPECT_EQ(set.error().message().find("value-never-stored"), std::string::npos);
  EXPECT_FALSE(store.remove("KESTRO/test/offline"));
  const Bytes plain{1, 2, 3};
  EXPECT_EQ(DpapiCipher::protect(plain).error().kind(), ErrorKind::Storage);
}

TEST(Redact, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"nothing to hide here\nsecond line: fine\n", "nothing to hide here\nsecond line: fine\n"},
      {"Authorization: Bearer abc.DEF-123", "Authorization: Bearer [REDACTED]"},
      {"auth=\"Basic dXNlcjpwYXNz\", next", "auth=\"Basic [REDACTED]\", next"},
      {"header token abc;rest", "header token [REDACTED];rest"},
      {"Token abc\xC2\xA0rest", "Token [REDACTED]\xC2\xA0rest"},
      {"password=hunter2; next part", "password=[REDACTED]; next part"},
      {"PASSWORD = hunter2 tail", "PASSWORD = [REDACTED] tail"},
      {R"({"client_secret": "abc xyz", "id": 1})", R"({"client_secret": "[REDACTED]", "id": 1})"},
      {"password='a b' and more", "password='[REDACTED]' and more"},
      {"token: \"abc def\nnext: line\n", "token: \"[REDACTED]\nnext: line\n"},
      {"api_key:\nfoo", "api_key:[REDACTED]\nfoo"},
      {"secret:   ", "secret:   [REDACTED]"},
      {"keyring=abc tokens=xyz my-token=q x_credential=z", "keyring=abc tokens=xyz my-token=[REDACTED] x_credential=[REDACTED]"},
      {"_key=1,key=2", "_key=[REDACTED],key=2"},
      {"see https://example.com/a?b=c&d=e", "see https://example.com/a?b=c&d=e"},
      {"pwd=one\nsecret=\"two\nthree\"\n", "pwd=[REDACTED]\nsecret=\"[REDACTED]\nthree\"\n"},
      {"xyzghp_ABCDEF123 tail", "xyz[REDACTED] tail"},
      {"ghp_a gho_b ghu_c ghs_d ghr_e github_pat_f", "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"(sk-abc) [xoxb-1] {xoxp-2} xoxr-3,xoxs-4;xoxa-5 'ak_6'",
       "([REDACTED]) [[REDACTED]] {[REDACTED]} [REDACTED],[REDACTED];[REDACTED] '[REDACTED]'"},
      {"token=ghp_abc more", "token=[REDACTED] more"},
  };
  for (const Case& c : cases) EXPECT_EQ(credentials::redact(c.in), c.out) << c.in;
}

// Lines never influence each other, however long the text and its lines.
TEST(Redact, LargeTextEqualsLineByLine) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) {
    text += fmt::format("line {} password={} Bearer tok{} ghp_{} \"secret\": \"open", i, i, i, i);
    if (i % 50 == 7) text += std::string(70'000, 'x') + " sk-long";
    text += '\n';
  }
  text += "token=unterminated";
  std::string by_line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    by_line += credentials::redact(std::string_view(text).substr(start, end - start));
    start = end;
  }
  const std::string whole = credentials::redact(text);
  EXPECT_EQ(whole, by_line);
  EXPECT_EQ(whole.find("ghp_"), std::string::npos);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace kestro
