// ctest-wrapper: keyring
// The signing seed protected by the operating system's data protection.
#include <gtest/gtest.h>

#include "kestro/signing.hpp"

namespace kestro::signing {
namespace {

TEST(SeedProtection, RoundTripsAndRefusesBadPlainText) {
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  auto blob = encrypt_secret(seed);
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(decrypt_secret(*blob).value(), seed);
  EXPECT_EQ(encrypt_secret("abc").error().message(), "secret seed: 非法 hex");

  const std::string latin1 = "\xff\xfe";
  auto not_utf8 = credentials::win::dpapi_protect(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(latin1.data()), latin1.size()));
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(decrypt_secret(*not_utf8).error().message(), "解密后的私钥非 UTF-8 hex 文本");
}

}  // namespace
}  // namespace kestro::signing
