// ctest-labels: integration
// TLS to the router: a test CA made with the openssl command line, trusted
// through SSL_CERT_FILE, and a scripted loopback peer serving its certificates.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "kestro/wire_client.hpp"
#include "loopback_server.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::Pki;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Serves one reply with the named leaf certificate, the client trusting only `trusted`.
  Result<wire_client::Reply> exchange(std::string_view leaf, std::string host, std::string_view trusted = "ca") {
    SSL_CTX* ctx = pki_->server(leaf);
    test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", R"({"ok":true})")}}, ctx);
    SSL_CTX_free(ctx);
    test::EnvGuard file("SSL_CERT_FILE", (*pki_ / fmt::format("{}.pem", trusted)).string());
    test::EnvGuard dir("SSL_CERT_DIR", (*pki_ / "no-such-dir").string());
    auto reply = wire_client::http_request({std::move(host), server.port(), true}, "GET", "/health", std::nullopt, 5s);
    requests_ = server.requests();
    port_ = server.port();
    return reply;
  }

  static Pki* pki_;
  std::vector<std::string> requests_;
  std::uint16_t port_ = 0;
};
Pki* Tls::pki_ = nullptr;

TEST_F(Tls, TrustedCertificateForTheHostSucceeds) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto reply = exchange("localhost", host);
    ASSERT_TRUE(reply) << host << ": " << reply.error().display();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_TRUE(requests_[0].starts_with("GET /health HTTP/1.1\r\n")) << requests_[0];
  }
}

TEST_F(Tls, WrongHostNameFails) {
  auto reply = exchange("wrong", "localhost");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Io);
  EXPECT_NE(reply.error().message().find("hostname mismatch"), std::string::npos) << reply.error().message();
  // An IP address is checked against the certificate's IP entries, not its names.
  reply = exchange("wrong", "127.0.0.1");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("IP address mismatch"), std::string::npos) << reply.error().message();
}

TEST_F(Tls, UntrustedCertificateFails) {
  auto reply = exchange("stranger", "localhost");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Io);
  EXPECT_EQ(reply.error().message(),
            fmt::format("tls handshake with localhost:{}: certificate verify failed: unable to get local issuer certificate",
                        port_));
}

}  // namespace
}  // namespace kestro
