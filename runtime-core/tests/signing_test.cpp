// Ed25519 release signature envelopes: RFC 8032 vectors, envelope parsing,
// verification against a given and the trusted key, key rotation reports.
#include <gtest/gtest.h>

#include "kestro/signing.hpp"

namespace kestro::signing {
namespace {

std::string unhex(std::string_view hex) {
  auto b = credentials::hex_decode(hex);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

struct Vector {
  std::string_view seed, pub, message_hex, signature;
};
// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032) {
  for (const auto& v : kVectors) {
    const std::string message = unhex(v.message_hex);
    EXPECT_EQ(public_key_from_secret(v.seed).value(), v.pub);
    const std::string envelope = sign(v.seed, 1, message).value();
    EXPECT_EQ(envelope, fmt::format("v1:{}", v.signature));
    EXPECT_TRUE(verify_with_pubkey(v.pub, message, envelope));
    EXPECT_FALSE(verify_with_pubkey(v.pub, message + "x", envelope));
  }
}

TEST(Ed25519, VerificationIsFalseForAnythingMalformed) {
  const auto& v = kVectors[1];
  const std::string message = unhex(v.message_hex);
  std::string upper = std::string("v1:") + std::string(v.signature);
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_TRUE(verify_with_pubkey(v.pub, message, upper));
  // The key version is not looked at by the given-key check.
  EXPECT_TRUE(verify_with_pubkey(v.pub, message, fmt::format("v7:{}", v.signature)));
  const std::string bad[] = {
      fmt::format("v1:{}\n", v.signature),  fmt::format("v1: {}", v.signature), fmt::format(" v1:{}", v.signature),
      std::string(v.signature),             "v1:",                              "",
  };
  for (const auto& e : bad) EXPECT_FALSE(verify_with_pubkey(v.pub, message, e)) << e;
  const std::string env = fmt::format("v1:{}", v.signature);
  EXPECT_FALSE(verify_with_pubkey(std::string(v.pub).substr(2), message, env));
  EXPECT_FALSE(verify_with_pubkey(std::string(64, 'z'), message, env));
  // 64 digits that are no Ed25519 point (y = 2 is not on the curve).
  EXPECT_FALSE(verify_with_pubkey("0200000000000000000000000000000000000000000000000000000000000000", message, env));
  EXPECT_FALSE(verify_trusted(message, fmt::format("v2:{}", v.signature)));
}

TEST(Envelope, ParsingTexts) {
  const std::string sig64(128, 'a');
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"no colon", "签名信封格式非法（缺 vN: 前缀）"},
      {"v:" + sig64, "签名信封公钥版本号非法"},
      {"w1:" + sig64, "签名信封公钥版本号非法"},
      {"v1x:" + sig64, "签名信封公钥版本号非法"},
      {"v4294967296:" + sig64, "签名信封公钥版本号非法"},
      {"v1:" + std::string(126, 'a'), "signature: 长度 63 字节，期望 64"},
      {"v1:" + std::string(127, 'a'), "signature: 非法 hex"},
      {"v1: " + sig64, "signature: 非法 hex"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.message) << c.text;
  }
  auto ok = parse_envelope("v4294967295:" + sig64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key_version, 4294967295u);
  EXPECT_EQ(parse_bytes(std::string(62, 'a'), "secret seed").error().message(), "secret seed: 长度 31 字节，期望 32");
}

TEST(KeyTable, OnlyVersionOneIsTrusted) {
  const auto key = trusted_public_key(1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(trusted_public_key(0));
  EXPECT_FALSE(trusted_public_key(2));
  EXPECT_TRUE(is_key_version_trusted(1));
  EXPECT_FALSE(is_key_version_trusted(2));

  const KeyEntry before[] = {{1, "a"}};
  const KeyEntry after[] = {{2, "b"}};
  const RotationReport r = rotation_report(1, 2, before, after);
  EXPECT_TRUE(r.before_has_old);
  EXPECT_FALSE(r.before_has_new);
  EXPECT_TRUE(r.after_has_new);
  EXPECT_TRUE(r.after_free_of_old);
  EXPECT_TRUE(rotation_report(1, 2, {}, {}).after_free_of_old);
}

TEST(KeyPair, GeneratedPairSignsAndVerifies) {
  const auto pair = generate_keypair(3).value();
  EXPECT_EQ(pair.key_version, 3u);
  EXPECT_EQ(public_key_from_secret(pair.secret_seed_hex).value(), pair.public_key_hex);
  const std::string env = sign(pair.secret_seed_hex, 3, "release").value();
  EXPECT_TRUE(env.starts_with("v3:"));
  EXPECT_TRUE(verify_with_pubkey(pair.public_key_hex, "release", env));
  EXPECT_NE(generate_keypair(3)->secret_seed_hex, pair.secret_seed_hex);
}

}  // namespace
}  // namespace kestro::signing
