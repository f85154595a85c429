/*
 * Builds the test certificates by running the openssl command line in a temporary folder. The
 * constructor makes the two self-signed CAs first, then the three leaves, each signed with its
 * issuer's key and certificate files. Each name leaves <name>.key and <name>.pem in dir_, plus
 * .csr and .ext for leaves; server loads a leaf's chain and key into a new context.
 */
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace kestro::test {
namespace {

// Key options shared by every certificate: a fresh P-256 key, written unencrypted so no passphrase
// is asked.
constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void run(const std::string& command) {
  // Output is discarded, so a failing command shows only through the message; ASSERT_EQ returns
  // only from run, so the caller goes on to its next command.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

}  // namespace

Pki::Pki() {
  // The CAs must exist first: each leaf is signed with <issuer>.pem and <issuer>.key.
  ca("ca");
  ca("other-ca");
  leaf("localhost", "DNS:localhost,IP:127.0.0.1", "ca");
  leaf("wrong", "DNS:wrong.example", "ca");
  // stranger carries the same names as localhost but a different issuer.
  leaf("stranger", "DNS:localhost,IP:127.0.0.1", "other-ca");
}

SSL_CTX* Pki::server(std::string_view leaf_name) const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const auto cert = (dir_ / fmt::format("{}.pem", leaf_name)).string();
  const auto key = (dir_ / fmt::format("{}.key", leaf_name)).string();
  // EXPECT, not ASSERT: a failed load still returns the context, which the caller must free.
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

void Pki::ca(const std::string& name) {
  const auto p = (dir_ / name).string();
  run(fmt::format("openssl req -x509 {} -keyout {}.key -out {}.pem -days 2 -subj /CN={} "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                  kKey, p, p, name));
}

void Pki::leaf(const std::string& name, const std::string& san, const std::string& issuer) {
  const auto p = (dir_ / name).string(), i = (dir_ / issuer).string();
  write_text(dir_ / (name + ".ext"), fmt::format("subjectAltName={}\nextendedKeyUsage=serverAuth\n", san));
  run(fmt::format("openssl req {} -keyout {}.key -out {}.csr -subj /CN={}", kKey, p, p, name));
  run(fmt::format("openssl x509 -req -in {}.csr -CA {}.pem -CAkey {}.key -CAcreateserial -days 2 -out {}.pem "
                  "-extfile {}.ext",
                  p, i, i, p, p));
}

}  // namespace kestro::test
