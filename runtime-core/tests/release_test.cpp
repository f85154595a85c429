// Release manifests, the HMAC release signature and the offline upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/appinstall.hpp"
#include "kestro/environment.hpp"
#include "test_support.hpp"

namespace kestro::appinstall {
namespace {

namespace fs = std::filesystem;

// bytes_of copies the characters of a string into a byte vector, so text keys can go where byte
// keys are expected.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// repeat builds n copies of one byte. It supplies fixed keys, such as the 32-byte 0x42 release key
// and the wrong keys made of ones.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

TEST(Hmac, MatchesRfc4231) {
  std::vector<std::uint8_t> key4;
  // key4 holds the bytes 1 through 25 in order, a 25-byte key built by loop.
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view mac;
  };
  // Each case pairs a key and message with the expected lowercase hex MAC. The cases cover short
  // keys, a 131-byte key that must be hashed first, a message longer than a block, and an empty
  // key with an empty message.
  const Case cases[] = {
      {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The message is streamed into the failure output so a mismatch shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(sign_hex(c.key, c.data), c.mac) << c.data;
}

TEST(Hmac, VerifyToleratesCaseAndBlanksOnly) {
  const auto key = repeat(7, 32);
  const std::string sig = sign_hex(key, "payload");
  std::string upper = sig;
  // Casting to unsigned char before toupper keeps the call defined for every char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_signature(key, "payload", sig));
  // Blanks around the signature are trimmed and uppercase hex compares equal.
  EXPECT_TRUE(verify_signature(key, "payload", "  " + upper + "\n"));
  // Dropping or adding a hex digit changes the length and is refused, so trimming removes only
  // whitespace.
  EXPECT_FALSE(verify_signature(key, "payload", sig.substr(1)));
  EXPECT_FALSE(verify_signature(key, "payload", sig + "0"));
  // The payload is compared exactly: one letter changed in case fails.
  EXPECT_FALSE(verify_signature(key, "payloaD", sig));
  EXPECT_FALSE(verify_signature(repeat(8, 32), "payload", sig));
}

TEST(ReleaseKey, HexToKeyAndEnvironment) {
  const std::string k64(64, 'a');
  // hex_to_key wants exactly 64 hex digits after trimming. 63 digits, 65 digits, or a 'g' in the
  // last place are all refused.
  EXPECT_TRUE(hex_to_key(" " + k64 + "\n"));
  EXPECT_FALSE(hex_to_key(k64.substr(1)));
  EXPECT_FALSE(hex_to_key(k64 + "a"));
  EXPECT_FALSE(hex_to_key(std::string(63, 'a') + "g"));
  {
    // With the variable unset, release_key still returns a key. EnvGuard restores the variable
    // when the block ends.
    test::EnvGuard env("KESTRO_RELEASE_KEY", std::nullopt);
    EXPECT_TRUE(release_key());
  }
  {
    test::EnvGuard env("KESTRO_RELEASE_KEY", std::string(64, 'B'));
    ASSERT_TRUE(release_key());
    // 64 'B' digits parse regardless of case, so every key byte is 0xbb, and byte 0 shows the
    // variable took effect.
    EXPECT_EQ((*release_key())[0], 0xbb);
  }
  {
    // Never a silent fall back to the built-in key.
    test::EnvGuard env("KESTRO_RELEASE_KEY", "nothex");
    EXPECT_FALSE(release_key());
  }
}

// The second channel carries an ed25519 signature so the payload test can show that field is left
// out.
UpgradeManifest sample_manifest() {
  UpgradeManifest m;
  m.latest = {"1.2.0", "0.1.0", "1.1.0", "2026-11-29T00:00:00Z", "notes"};
  // Channel fields run in payload order: name, version, URL, 64-hex digest, size, signature and
  // the text field after it, then the optional ed25519 signature.
  m.channels.push_back({"stable", "1.2.0", "http://h/a.pkg", std::string(64, 'a'), 10, "sig", "t", std::nullopt});
  m.channels.push_back({"beta", "1.3.0", "http://h/b.pkg", std::string(64, 'b'), 11, "sig2", "t2", "v1:ff"});
  return m;
}

TEST(Manifest, SigningTextCoversEverythingButSignatures) {
  UpgradeManifest m = sample_manifest();
  // The payload is newline-ended key=value text: the schema, five latest.* lines, then one
  // channel= line per channel with its fields joined by '|'.
  const std::string text = manifest_signature_payload(m);
  EXPECT_EQ(text,
            "schema=1\nlatest.version=1.2.0\nlatest.min_supported_version=0.1.0\nlatest.force_min_version=1.1.0\n"
            "latest.released_at=2026-11-29T00:00:00Z\nlatest.notes=notes\n"
            "channel=stable|1.2.0|http://h/a.pkg|" + std::string(64, 'a') + "|10|sig|t\n"
            "channel=beta|1.3.0|http://h/b.pkg|" + std::string(64, 'b') + "|11|sig2|t2\n");
  // Setting both manifest signatures and changing a channel's ed25519 signature leave the payload
  // unchanged, so signatures can be attached after signing.
  m.manifest_signature = "x";
  m.manifest_ed25519_signature = "y";
  m.channels[1].ed25519_signature = "v1:00";
  EXPECT_EQ(manifest_signature_payload(m), text);
  // Changing the size from 11 to 12 changes the payload, so signed fields are covered.
  m.channels[1].size = 12;
  EXPECT_NE(manifest_signature_payload(m), text);
}

TEST(Manifest, ReadsItsRecordsStrictly) {
  // Pretty-printing, parsing and pretty-printing again must match byte for byte, so field order
  // and formatting survive a round trip.
  const std::string written = json::pretty(sample_manifest().to_json());
  auto back = UpgradeManifest::parse(written);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(json::pretty(back->to_json()), written);
  EXPECT_EQ(back->channels[1].ed25519_signature, "v1:ff");
  // An absent manifest_signature reads back as nullopt, not as an empty string.
  EXPECT_EQ(back->manifest_signature, std::nullopt);

  auto v = json::parse(written).value();
  // Both signature fields are optional: removing them still parses.
  v["channels"][0].erase("ed25519_signature");
  v.erase("manifest_signature");
  EXPECT_TRUE(UpgradeManifest::from_json(v));
  // size is required, and the error names the missing field. A repeated key is refused rather than
  // letting the last value win.
  v["channels"][0].erase("size");
  auto no_size = UpgradeManifest::from_json(v);
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "missing field `size`");
  EXPECT_EQ(UpgradeManifest::parse("{}").error().message(), "missing field `schema`");
  EXPECT_EQ(UpgradeManifest::parse(R"({"schema":1,"schema":1})").error().message(), "duplicate field `schema`");
}

TEST(CheckUpdate, DecidesByVersionOrder) {
  UpgradeManifest m = sample_manifest();
  // With no current version, the channel's version is always offered, and force is false.
  auto none = check_update(std::nullopt, "stable", m);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->update_available);
  EXPECT_FALSE(none->force);
  // Keys come out in a fixed order, and the missing current version is written as null.
  EXPECT_EQ(json::dump(none->to_json()),
            R"({"current_version":null,"update_available":true,"force":false,"target_version":"1.2.0","channel":"stable"})");
  m.channels[0].version = "1.0.0";
  // An equal version means no update is available, yet force is still set, so force is decided
  // apart from availability.
  auto same = check_update("1.0.0", "stable", m);
  EXPECT_FALSE(same->update_available);
  EXPECT_TRUE(same->force);  // below force_min_version 1.1.0
  // An unknown channel is a NotFound error whose message ends with the channel name.
  EXPECT_EQ(check_update("1.0.0", "nightly", m).error().display(), "not found: 渠道不存在：nightly");
  m.schema = 2;
  // A manifest with schema 2 is refused with a message naming schema 2 and the expected 1.
  EXPECT_EQ(check_update("1.0.0", "stable", m).error().message(), "版本清单 schema 2 不支持（期望 1）");
}

// The fixture has a temp install home, a fixed key, a package file and two "stable" entries. The
// first entry is valid; the second has a higher version but an empty digest and signature.
struct Release {
  test::TempDir dir{"kestro-release"};
  AppPaths paths{dir.path() / "home"};
  std::vector<std::uint8_t> key = repeat(0x42, 32);
  fs::path package = dir.path() / "p.pkg";
  UpgradeManifest manifest;

  Release() {
    // The first entry's digest, size and HMAC are all computed from these exact bytes.
    const std::string bytes = "program-bytes\nKESTRO-PKG-VERSION=1.1.0\n";
    test::write_text(package, bytes);
    manifest.latest = {"1.1.0", "0.1.0", "0.1.0", "t", "n"};
    manifest.channels.push_back({"stable", "1.1.0", "https://x", environment::sha256_hex(bytes), bytes.size(),
                                 sign_hex(key, bytes), "t", std::nullopt});
    // Upgrading succeeds only because the first matching entry is used; the 9.0.0 entry would fail
    // verification.
    manifest.channels.push_back({"stable", "9.0.0", "https://y", "", 0, "", "t", std::nullopt});
    // The manifest is signed after both entries are added. Any later change to it must be
    // re-signed, as the spoil cases do.
    manifest.manifest_signature = sign_manifest(manifest, key);
  }
};

TEST(Upgrade, InstallsTheVerifiedPackageOfTheFirstEntry) {
  Release r;
  // upgrade verifies against the local package path and the given key, then installs into app_dir
  // for version 1.1.0.
  auto out = upgrade(r.paths, r.key, r.manifest, "stable", r.package);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->manifest_signature_ok && out->package_sha256_ok && out->package_signature_ok);
  EXPECT_TRUE(out->install.installed && out->install.verified);
  EXPECT_EQ(current_version(r.paths), "1.1.0");
  // The installed file named kestro is a byte-for-byte copy of the package.
  EXPECT_EQ(test::read_text(r.paths.app_dir("1.1.0") / "kestro"), test::read_text(r.package));
  const auto j = out->to_json();
  std::vector<std::string> keys;
  // Keys are collected in iteration order, and ElementsAre checks that exact order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("decision", "manifest_signature_ok", "package_sha256_ok",
                                           "package_signature_ok", "target_version", "previous_version", "installed",
                                           "verified", "rolled_back", "data_preserved", "steps"));
  // Dumping, parsing and reading back with from_json must give identical JSON.
  auto back = UpgradeOutcome::from_json(json::parse(json::dump(j)).value());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(json::dump(back->to_json()), json::dump(j));

  // A second run with 1.1.0 already current only reports the single no-upgrade-needed step.
  auto again = upgrade(r.paths, r.key, r.manifest, "stable", r.package);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->install.steps, ::testing::ElementsAre("当前已是最新版本，无需升级"));
}

TEST(Upgrade, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Release&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unsigned", [](Release& r) { r.manifest.manifest_signature.reset(); }, "版本清单未签名，拒绝信任"},
      {"other key", [](Release& r) { r.manifest.manifest_signature = sign_manifest(r.manifest, repeat(1, 32)); },
       "版本清单发布密钥签名校验失败，拒绝升级"},
      {"flipped byte", [](Release& r) { test::write_text(r.package, "Program-bytes\nKESTRO-PKG-VERSION=1.1.0\n"); },
       "升级包 SHA256 校验失败"},
      {"digest ok, hmac wrong",
       [](Release& r) {
         // The manifest is re-signed so its check passes, and the digest still matches, so only
         // the package HMAC check fails.
         r.manifest.channels[0].signature = sign_hex(repeat(1, 32), "x");
         r.manifest.manifest_signature = sign_manifest(r.manifest, r.key);
       },
       "升级包发布密钥签名校验失败"},
      {"escaping version",
       [](Release& r) {
         // A version containing slashes and .. would escape the install folder. It is refused even
         // under a valid manifest signature.
         r.manifest.channels[0].version = "9.0/../../x";
         r.manifest.manifest_signature = sign_manifest(r.manifest, r.key);
       },
       "版本号必须是单个路径段：\"9.0/../../x\""},
  };
  for (const auto& c : cases) {
    Release r;
    // A flipped byte breaks both the digest and the HMAC. The digest message is the one reported,
    // so the digest is checked first.
    c.spoil(r);
    auto out = upgrade(r.paths, r.key, r.manifest, "stable", r.package);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(r.paths.root)) << c.name;
  }
}

}  // namespace
}  // namespace kestro::appinstall
