/*
 * Tests hex encoding, master-key creation through a SecretStore, the platform secret store when no
 * session bus is reachable, and credentials::redact. MemoryStore is an in-memory SecretStore that
 * counts writes and can be switched to fail. The reference namespace restates the redaction rules
 * in the simplest form: each line separately, in three passes in a fixed order. The RedactScan
 * suite runs credentials::redact against that reference, with both scan widths, on fixed and
 * random texts. The remaining tests pin exact outputs and check that redacting a whole text gives
 * the same result as redacting it line by line.
 */
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/credentials.hpp"
#include "kestro/text.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

// Encoding writes lower case. Decoding accepts either case and turns "" into empty bytes. Decoding
// returns nullopt for an odd length, for a non-hex digit, and for any white space, even a single
// leading space or trailing newline.
TEST(Hex, EncodeAndDecode) {
  const Bytes bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(credentials::hex_encode(bytes), "00abff");
  EXPECT_EQ(credentials::hex_decode("00ABff"), bytes);
  EXPECT_EQ(credentials::hex_decode(""), Bytes{});
  for (const char* bad : {"abc", "zz", "0g", " 00", "0\n"}) {
    EXPECT_EQ(credentials::hex_decode(bad), std::nullopt) << bad;
  }
  // The round trip runs over 64 random bytes, so any byte value the generator yields must survive
  // encoding and decoding.
  Bytes random(64);
  ASSERT_TRUE(credentials::random_bytes(random));
  EXPECT_EQ(credentials::hex_decode(credentials::hex_encode(random)), random);
}

// A store in memory, with a switch to make every call fail.
class MemoryStore : public SecretStore {
 public:
  // A name that is not stored gives an empty optional, not an error; only the broken switch
  // produces an error.
  Result<std::optional<std::string>> get(std::string_view name) override {
    if (broken) return fail(Error::storage("broken"));
    auto it = items.find(std::string(name));
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The write count only rises on a successful set, so tests can prove that a call did not write.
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

// ensure_master_key returns false when it had to create the key and true when a usable key was
// already stored.
TEST(MasterKey, MadeOnceAndKept) {
  MemoryStore store;
  EXPECT_EQ(credentials::master_key(store).value(), std::nullopt);
  // The store starts empty, so this call creates the key and writes it under the fixed name read
  // below.
  EXPECT_EQ(credentials::ensure_master_key(store).value(), false);
  const std::string key = store.items.at("KESTRO/desktop/master_key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(credentials::hex_encode(*credentials::hex_decode(key)), key);  // lower case only
  // The second call only reads, which the write count of 1 below confirms.
  EXPECT_EQ(credentials::ensure_master_key(store).value(), true);
  EXPECT_EQ(credentials::master_key(store).value(), key);
  EXPECT_EQ(store.writes, 1);

  // A blank key is no key; anything else is kept as it is.
  store.items["KESTRO/desktop/master_key"] = " \t\n";
  // A value of only white space counts as absent, so a fresh 64-character key replaces it.
  EXPECT_EQ(credentials::ensure_master_key(store).value(), false);
  EXPECT_EQ(store.items.at("KESTRO/desktop/master_key").size(), 64u);
  store.items["KESTRO/desktop/master_key"] = "short";
  // Any non-blank value is accepted as it stands, even one that is not 64 hex characters.
  EXPECT_EQ(credentials::ensure_master_key(store).value(), true);
  EXPECT_EQ(store.items.at("KESTRO/desktop/master_key"), "short");

  store.broken = true;
  // A failing read is passed on as the same error, not taken to mean there is no key.
  EXPECT_EQ(credentials::ensure_master_key(store).error(), Error::storage("broken"));
}

// With no Secret Service to talk to, every store call ends at once in a
// clear error; nothing waits for a prompt.
TEST(SecretStoreOffline, FailsWithAClearError) {
  test::TempDir dir;
  // The bus address names a socket that cannot exist inside a fresh temp dir. EnvGuard restores
  // both variables when it goes out of scope.
  test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  test::EnvGuard display("DISPLAY", std::nullopt);
  WinCredStore store;
  const auto got = store.get("KESTRO/test/offline");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Storage);
  EXPECT_TRUE(got.error().message().starts_with("secret_service_open_sync failed (")) << got.error().message();
  const auto set = store.set("KESTRO/test/offline", "value-never-stored");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("secret_service_open_sync failed (")) << set.error().message();
  // The value given to set must never appear in the error text.
  EXPECT_EQ(set.error().message().find("value-never-stored"), std::string::npos);
  EXPECT_FALSE(store.remove("KESTRO/test/offline"));
  const Bytes plain{1, 2, 3};
  EXPECT_EQ(DpapiCipher::protect(plain).error().kind(), ErrorKind::Storage);
}

// The redaction rules written as plainly as they go, one line at a time and
// one stage after another, for the fast scanner to be held against.
namespace reference {

// One marker replaces each masked value; quotes and separators around the value stay in place.
constexpr std::string_view kMarker = "[REDACTED]";
// Each word carries its trailing space. A match keeps the word and masks what follows up to white
// space or one of the stop characters.
const std::vector<std::string_view> kAuthWords = {"Bearer ", "bearer ", "Basic ", "basic ", "Token ", "token "};
// A matching prefix is masked together with the token it starts, and the prefix itself is not
// kept.
const std::vector<std::string_view> kPrefixes = {"ghp_", "gho_", "ghu_",  "ghs_",  "ghr_",  "github_pat_", "sk-",
                                                 "xoxb-", "xoxp-", "xoxr-", "xoxs-", "xoxa-", "ak_"};
// Exact key names, compared after the key is lower-cased.
const std::vector<std::string_view> kKeys = {
    "pwd",        "token",       "passwd",       "secret",       "apikey",        "api_key",      "api-key",
    "password",   "access_key",  "access-key",   "secret_key",   "secret-key",    "passphrase",   "credential",
    "master_key", "master-key",  "private_key",  "private-key",  "access_token",  "access-token", "refresh_token",
    "refresh-token", "client_secret", "client-secret"};
// Any lower-cased key ending in one of these is secret. So "my-token" and "_key" are secret, while
// "tokens", "keyring" and "monkey" are not.
const std::vector<std::string_view> kEndings = {"_token",  "-token", "_secret", "-secret", "_password",   "-password",
                                                "_passwd", "-passwd", "_key",   "-key",    "_credential", "-credential"};
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
const std::vector<std::string_view> kSpaces = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// A space is matched as a whole UTF-8 sequence starting at byte i, so a continuation byte on its
// own never counts.
bool space_at(std::string_view s, std::size_t i) {
  return std::any_of(kSpaces.begin(), kSpaces.end(), [&](std::string_view w) { return s.substr(i).starts_with(w); });
}

// Copies the line, replacing each occurrence of needle plus the value after it with the marker;
// keep decides whether the needle text stays. Matches are found inside words too, so "xyzghp_A"
// gives "xyz[REDACTED]". An empty value still gets a marker, so "Bearer " at line end becomes
// "Bearer [REDACTED]".
std::string mask_after(std::string_view line, std::string_view needle, bool keep, std::string_view stops) {
  std::string r;
  std::size_t pos = 0;
  // The search resumes after the masked value, so a needle inside a value is consumed with it.
  for (std::size_t hit; (hit = line.find(needle, pos)) != std::string_view::npos;) {
    r += line.substr(pos, hit - pos);
    if (keep) r += needle;
    r += kMarker;
    std::size_t e = hit + needle.size();
    while (e < line.size() && !space_at(line, e) && stops.find(line[e]) == std::string_view::npos) ++e;
    pos = e;
  }
  return r + std::string(line.substr(pos));
}

// Takes the key by value so it can be lower-cased in place; only ASCII letters change.
bool secret_key(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end() ||
         std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) { return key.ends_with(e); });
}

// For each ':' or '=' in turn, walks back over quotes, spaces and tabs to find where the key ends,
// then over letters, digits, '_' and '-' to find where it starts. When the key is secret, the
// value is masked. line_end leaves out a trailing newline, so a quote that is never closed still
// leaves the newline in place.
std::string mask_keys(std::string_view line) {
  const auto key_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  const std::size_t line_end = line.ends_with('\n') ? line.size() - 1 : line.size();
  std::string r;
  std::size_t pos = 0, scan = 0;
  while (true) {
    const std::size_t sep = line.find_first_of(":=", scan);
    if (sep == std::string_view::npos) break;
    // scan passes every separator, so in "pwd=a b=c" the '=' after b is examined after the value
    // "a" is masked.
    scan = sep + 1;
    std::size_t ke = sep;
    while (ke > 0 && std::string_view(" \t\"'").find(line[ke - 1]) != std::string_view::npos) --ke;
    std::size_t ks = ke;
    while (ks > 0 && key_char(line[ks - 1])) --ks;
    // A key that is not secret copies nothing yet; pos stays put, and its text is carried over by
    // the next copy.
    if (!secret_key(std::string(line.substr(ks, ke - ks)))) continue;
    // White space after the separator stays, but for the three that end
    // the value where it would begin.
    std::size_t v = sep + 1;
    // Example: for "secret:   " v reaches the end and the marker is appended after the spaces. For
    // "api_key:\nfoo" v stops at '\n', giving "api_key:[REDACTED]\nfoo".
    while (v < line.size() && space_at(line, v) && std::string_view("\n\f\r").find(line[v]) == std::string_view::npos) {
      v += std::find_if(kSpaces.begin(), kSpaces.end(), [&](std::string_view w) { return line.substr(v).starts_with(w); })
               ->size();
    }
    r += line.substr(pos, v - pos);
    // Nothing follows the separator, so the marker is appended at the end of the line.
    if (v >= line.size()) {
      r += kMarker;
      pos = line.size();
      break;
    }
    const char first = line[v];
    if (first == '"' || first == '\'') {
      // The closing quote is searched for only before the newline. When it is missing, everything
      // up to the newline is dropped, the newline is kept, and scanning ends for this line.
      const std::size_t close = line.substr(0, line_end).find(first, v + 1);
      r += first;
      r += kMarker;
      if (close != std::string_view::npos) {
        r += first;
        pos = scan = close + 1;
      } else {
        pos = scan = line_end;
      }
      continue;
    }
    std::size_t end = v;
    while (end < line.size() && !space_at(line, end) && line[end] != ',' && line[end] != ';') ++end;
    r += kMarker;
    // Separators inside a masked value are never examined. For "token=Bearer xyz" the first pass
    // gives "token=Bearer [REDACTED]", then this pass masks "Bearer" too.
    pos = scan = end;
  }
  return r + std::string(line.substr(pos));
}

// Splits the text after each '\n' and redacts every line on its own. The passes run in this order:
// auth words, key/value pairs, token prefixes. The scanner under test must reproduce this order
// exactly.
std::string redact(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(start, end - start));
    for (std::string_view w : kAuthWords) line = mask_after(line, w, true, "\"',;");
    line = mask_keys(line);
    // The prefix stops include closing brackets, so "(sk-abc)" keeps its ')'. The auth stops do
    // not include them.
    for (std::string_view p : kPrefixes) line = mask_after(line, p, false, "\"')],;}");
    out += line;
    start = end;
  }
  return out;
}

}  // namespace reference

// The scanner skips clean stretches in bulk; whatever it skips or where a
// word falls against its strides, the result is the plain rules' result,
// with the wide scan and with the narrow one of older processors.
class RedactScan : public ::testing::TestWithParam<bool> {
 protected:
  // use_narrow_scan returns the previous setting. Storing it here lets TearDown put it back, so
  // the choice does not leak into later tests.
  void SetUp() override { before_ = credentials::detail::use_narrow_scan(GetParam()); }
  void TearDown() override { credentials::detail::use_narrow_scan(before_); }

 private:
  bool before_ = false;
};
// Gives each instantiation a readable suffix instead of an index.
std::string stride_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Narrow" : "Widest"; }
INSTANTIATE_TEST_SUITE_P(Strides, RedactScan, ::testing::Values(false, true), stride_name);

TEST_P(RedactScan, SameAsThePlainRules) {
  // Covers partial words, empty values, bare separators, a quote that is never closed, multi-byte
  // spaces, and placement. In the dotted text, "sk-" fills bytes 13 to 15 and its value starts at
  // byte 16, across a 16-byte boundary.
  const std::vector<std::string> table{
      "Bearer", "Bearer ", "xBearer abc", "bearer\tabc", "Basic", "basic x,y", "Token x", "tokens: x", "token",
      "ghp", "ghp_", "gh_p_x", "github_pat", "github_pat_", "github.com/x", "sk-", "ask-x", "task-1", "xox-",
      "xoxz-1", "xoxa", "xoxa-", "break_x", "ak_", "a=b", ":=", "=", ":", "\"password\":", "password",
      "PassWord = 'x", "api_key=\n", "key=1", "monkey=1", "x_KEY: \"a\" y", "secret:\"unterminated\nnext=1",
      "AUTHORIZATION: Bearer a,b", "pwd=a b=c", "token=Bearer xyz", "\xE2\x80\x83token: \xE3\x80\x80v",
      std::string(40, 'a') + "Bearer x", std::string(13, '.') + "sk-1" + std::string(13, '.'),
      "\"access_token\":\"eyJ.x\",\"n\":1}"};
  for (const std::string& t : table) EXPECT_EQ(credentials::redact(t), reference::redact(t)) << t;

  // Texts put together from the pieces the rules care about, at every
  // length and offset around the scanner's 16-byte strides.
  const std::vector<std::string_view> pieces{
      "Bearer ", "bearer ", "Basic ", "basic ", "Token ", "token ", "ghp_", "gho_", "ghu_", "ghs_", "ghr_",
      "github_pat_", "gith", "sk-", "xoxb-", "xoxa-", "xox", "ak_", "arer", "asic", "oken", "password", "PASSWD",
      "my_key", "api-key", "Secret", "credential", "token", "id", "name", ":", "=", ": ", " = ", "\"", "'", ",",
      ";", " ", "\t", "\n", "\r\n", "\v", "\f", "\xC2\xA0", "\xE2\x80\x83", "\xE2\x80\xA8", "\xE3\x80\x80", "}", "]",
      ")", "x", "abc", "12", "-", "_", "\xE4\xB8\xAD"};
  // A fixed seed makes any failing text reproducible.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 40);
  // ASSERT stops at the first mismatch, so the output shows a single failing text.
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(credentials::redact(text), reference::redact(text)) << text;
  }
  // Long runs: clean lines between active ones, active lines back to back
  // past the block size, one long line.
  std::string big;
  for (int i = 0; i < 6000; ++i) {
    // Every seventh iteration adds a clean line before the random one, so there are long stretches
    // the scanner can skip.
    big += i % 7 == 0 ? "clean line with nothing in it at all\n" : "";
    for (int n = count(rng) / 4; n > 0; --n) big += pieces[pick(rng)];
    big += '\n';
  }
  // One line of over 70,000 bytes with two secrets near its end.
  big += std::string(70'000, 'y') + " password=z Bearer q " + std::string(100, 'y');
  EXPECT_EQ(credentials::redact(big), reference::redact(big));
}

TEST(Redact, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Among other things, these cases show that quoted values keep their quotes even when they hold
  // spaces, that a query string "b=c" is left alone, and that a prefix is found in the middle of a
  // word.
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

// A value ends at every kind of white space, so the key after it is read as
// a key; white space between the separator and the value stays, but for
// the three characters that have always ended a value where it would begin.
TEST(Redact, ValuesEndAtEveryUnicodeBlank) {
  // Each kind of space ends the value, so the key after it is still found and masked.
  for (const std::string_view ws : reference::kSpaces) {
    const std::string w(ws);
    EXPECT_EQ(credentials::redact("password=a" + w + "client_secret: 'xyz'"),
              "password=[REDACTED]" + w + "client_secret: '[REDACTED]'")
        << text::hex_lower(w);
    // These three would stop the skip after the separator, so the second check does not hold for
    // them.
    if (w == "\n" || w == "\f" || w == "\r") continue;
    // Both spaces between "api_key=" and its value are kept ahead of the marker.
    EXPECT_EQ(credentials::redact("token=" + w + "abc" + w + "api_key=" + w + w + "def"),
              "token=" + w + "[REDACTED]" + w + "api_key=" + w + w + "[REDACTED]")
        << text::hex_lower(w);
  }
}

// Lines never influence each other, however long the text and its lines.
TEST(Redact, LargeTextEqualsLineByLine) {
  std::string text;
  // The text grows past 300,000 bytes. Each line ends with a quote that is never closed, and every
  // 50th line from the eighth carries a 70,000-byte run.
  for (int i = 0; text.size() < 300'000; ++i) {
    text += fmt::format("line {} password={} Bearer tok{} ghp_{} \"secret\": \"open", i, i, i, i);
    if (i % 50 == 7) text += std::string(70'000, 'x') + " sk-long";
    text += '\n';
  }
  // The last line has no newline and ends in a value that runs to the end of the text.
  text += "token=unterminated";
  std::string by_line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    // Each piece holds its own newline, just as the reference splits lines.
    by_line += credentials::redact(std::string_view(text).substr(start, end - start));
    start = end;
  }
  const std::string whole = credentials::redact(text);
  EXPECT_EQ(whole, by_line);
  // Every "ghp_" prefix must be masked, including those after the long runs.
  EXPECT_EQ(whole.find("ghp_"), std::string::npos);
  // Equal newline counts show that no line was merged or dropped.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace kestro
