// ctest-labels: integration
// ctest-wrapper: keyring
// The account and commerce commands through their bodies, against scripted
// loopback clouds (plain and TLS) and the real Secret Service of a private
// keyring session.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "cloud/account.hpp"
#include "commands/cloud.hpp"
#include "kestro/credentials.hpp"
#include "loopback_server.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Finds the cloud body by name and calls it with args and no state; the bindings are built once.
// An unknown name throws, since this helper lives outside any fixture.
commands::Answer call(std::string_view name, std::vector<json::Value> args = {}) {
  static const auto bindings = commands::cloud_bindings();
  for (const auto& b : bindings) {
    if (b.name == name) {
      commands::Call c;
      c.args = std::move(args);
      return b.body(c);
    }
  }
  throw std::runtime_error(fmt::format("no body for {}", name));
}

// An absent item gives nullopt; value() throws if the store read itself failed.
std::optional<std::string> stored(std::string_view item) { return WinCredStore().get(item).value(); }

// The body is everything after the first blank line of the raw request.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }
// Matches the whole header line, so the token must be sent exactly as given, without surrounding
// spaces.
bool has_auth(const std::string& request, std::string_view token) {
  return request.find(fmt::format("\r\nAuthorization: Bearer {}\r\n", token)) != std::string::npos;
}

// Clears the stored session before each test and unsets the token and router variables for its
// lifetime.
class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // remove has to succeed even when no session is stored.
    ASSERT_TRUE(WinCredStore().remove(cloud::kSessionItem));
  }
  // A cloud answering the given replies, one connection each, at KESTRO_CLOUD_API.
  void serve(std::vector<test::ScriptedReply> replies, SSL_CTX* tls = nullptr) {
    // Resetting api_ first restores the variable before the new guard saves it, so at the end of
    // the test it returns to its value from before the test, not to an earlier server's address.
    server_ = std::make_unique<test::LoopbackServer>(std::move(replies), tls);
    api_.reset();
    api_.emplace("KESTRO_CLOUD_API", fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", server_->port()));
  }
  std::vector<std::string> requests() { return server_->requests(); }

  // nullopt unsets the variable for the test.
  test::EnvGuard token_{"KESTRO_CLOUD_TOKEN", std::nullopt};
  test::EnvGuard staging_{"KESTRO_STAGING_TOKEN", std::nullopt};
  test::EnvGuard device_{"KESTRO_DEVICE_TOKEN", std::nullopt};
  test::EnvGuard router_{"KESTRO_ROUTER_ENDPOINT", std::nullopt};
  std::optional<test::EnvGuard> api_;
  std::unique_ptr<test::LoopbackServer> server_;
};

// One scripted reply is a status line plus a body.
test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

TEST_F(Account, SessionLifecycle) {
  // Replies are used in order: login, the check behind status, me, logout, and a 401 for the
  // status check of a second session.
  serve({reply("200 OK", R"({"session":{"expires":9,"token":"sess-1"},"user":{"email":"a@b.c"}})"),
         reply("200 OK", R"({"user":{"email":"a@b.c"}})"), reply("200 OK", R"({"user":{"email":"a@b.c"}})"),
         reply("200 OK", "{}"), reply("401 Unauthorized", R"({"message":"expired"})")});
  auto login = call("cloud_auth_login", {" a@b.c ", " pw "});
  ASSERT_TRUE(login) << login.error();
  // The answer drops the session token but keeps expires; the token goes to the credential store,
  // and a 64-character device token is stored and sent in the login body.
  EXPECT_EQ(json::dump(*login), R"({"session":{"expires":9},"user":{"email":"a@b.c"}})");
  EXPECT_EQ(stored(cloud::kSessionItem), "sess-1");
  const auto device = stored(cloud::kDeviceTokenItem);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->size(), 64u);

  EXPECT_EQ(json::dump(call("cloud_auth_status").value()), R"({"authenticated":true})");
  EXPECT_EQ(json::dump(call("cloud_auth_me").value()), R"({"user":{"email":"a@b.c"}})");
  EXPECT_EQ(json::dump(call("cloud_auth_logout").value()), R"({"ok":true})");
  EXPECT_EQ(stored(cloud::kSessionItem), std::nullopt);
  // Signed out: nothing is sent.
  EXPECT_EQ(json::dump(call("cloud_auth_status").value()), R"({"authenticated":false})");
  // Signed out, me is refused locally without a request.
  EXPECT_EQ(call("cloud_auth_me").error(), "请先登录");

  // A new session that the service no longer accepts: the check deletes it.
  ASSERT_TRUE(WinCredStore().set(cloud::kSessionItem, "sess-2"));
  EXPECT_EQ(json::dump(call("cloud_auth_status").value()), R"({"authenticated":false})");
  EXPECT_EQ(stored(cloud::kSessionItem), std::nullopt);

  // Only five requests reached the server. Login carries no Authorization header, trims the email
  // but sends the password untrimmed, and names the platform linux.
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(line_of(reqs[0]), "POST /api/v1/auth/login HTTP/1.1");
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(body_of(reqs[0]),
            fmt::format(R"({{"device_token":"{}","email":"a@b.c","password":" pw ","platform":"linux"}})", *device));
  EXPECT_EQ(line_of(reqs[1]), "GET /api/v1/auth/me HTTP/1.1");
  EXPECT_TRUE(has_auth(reqs[1], "sess-1"));
  EXPECT_TRUE(has_auth(reqs[2], "sess-1"));
  EXPECT_EQ(line_of(reqs[3]), "POST /api/v1/auth/logout HTTP/1.1");
  EXPECT_TRUE(has_auth(reqs[3], "sess-1"));
  EXPECT_EQ(body_of(reqs[3]), "{}");
  EXPECT_TRUE(has_auth(reqs[4], "sess-2"));
}

TEST_F(Account, RefusedRepliesGiveTheAccountText) {
  serve({reply("401 Unauthorized", R"({"message":"密码错误"})"), reply("502 Bad Gateway", "<html>oops</html>"),
         reply("200 OK", R"({"session":{"token":"t"}})"), reply("500 Oops", R"({"message":7})"),
         reply("200 OK", "not json")});
  // The service's message keeps the status beside it, in the mark the page reads.
  EXPECT_EQ(call("cloud_auth_login", {"a", "b"}).error(), "密码错误（HTTP 401）");
  // A body that is not JSON gives the format text, still with the status beside it.
  EXPECT_EQ(call("cloud_auth_login", {"a", "b"}).error(), "服务返回格式不正确（HTTP 502）");
  // Registration succeeds only with 201.
  EXPECT_EQ(call("cloud_auth_register", {"a", "b"}).error(), "账号服务暂时不可用（200）");
  // The 200 reply's token was not stored.
  EXPECT_EQ(stored(cloud::kSessionItem), std::nullopt);
  // A 500 fails status with the bare code but keeps the stored session, unlike the 401 earlier; a
  // body that is not JSON makes me answer a value with ok false rather than an error.
  ASSERT_TRUE(WinCredStore().set(cloud::kSessionItem, "s"));
  EXPECT_EQ(call("cloud_auth_status").error(), "账号服务暂时不可用（500）");
  EXPECT_EQ(stored(cloud::kSessionItem), "s");
  EXPECT_EQ(json::dump(call("cloud_auth_me").value()), R"({"message":"服务返回格式不正确","ok":false})");
}

TEST_F(Account, EnvironmentTokenWinsAndSignOutAlwaysSucceeds) {
  // KESTRO_CLOUD_TOKEN, trimmed, is sent instead of the stored session. Logout deletes the stored
  // item, yet status stays authenticated because the variable remains.
  serve({reply("200 OK", "{}"), reply("200 OK", "{}")});
  ASSERT_TRUE(WinCredStore().set(cloud::kSessionItem, "stored"));
  test::EnvGuard env("KESTRO_CLOUD_TOKEN", " env-token ");
  EXPECT_EQ(json::dump(call("cloud_auth_logout").value()), R"({"ok":true})");
  EXPECT_EQ(stored(cloud::kSessionItem), std::nullopt);
  EXPECT_EQ(json::dump(call("cloud_auth_status").value()), R"({"authenticated":true})");
  const auto reqs = requests();
  EXPECT_TRUE(has_auth(reqs[0], "env-token"));
  EXPECT_TRUE(has_auth(reqs[1], "env-token"));
  // An unreachable cloud does not fail sign-out.
  test::EnvGuard gone("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", test::closed_port()));
  EXPECT_EQ(json::dump(call("cloud_auth_logout").value()), R"({"ok":true})");
}

TEST_F(Account, CommerceRefusesBadArgumentsBeforeTheToken) {
  // Signed out, no cloud: every refusal comes from the arguments.
  struct Case {
    std::string_view name;
    std::vector<json::Value> args;
    std::string_view error;
  };
  // Codes must be 1 to 120 ASCII characters without dots; amounts are in fen, 100 to 100000000,
  // the 1 to 1000000 yuan of the text; order ids, once trimmed, need the lower-case prefix ord_
  // and no slash; a refund amount of 0 is refused. Calls without arguments only need sign-in.
  const Case cases[] = {
      {"cloud_create_order", {""}, "商品编码不合法"},
      {"cloud_create_order", {std::string(121, 'a')}, "商品编码不合法"},
      {"cloud_create_order", {"a.b"}, "商品编码不合法"},
      {"cloud_create_order", {"é"}, "商品编码不合法"},
      {"cloud_create_order", {std::string(120, 'a')}, "请先登录"},
      {"cloud_create_token_order", {99}, "充值金额需在 1 元至 1000000 元之间"},
      {"cloud_create_token_order", {100'000'001}, "充值金额需在 1 元至 1000000 元之间"},
      {"cloud_create_token_order", {0}, "充值金额需在 1 元至 1000000 元之间"},
      {"cloud_create_token_order", {-5}, "充值金额需在 1 元至 1000000 元之间"},
      {"cloud_create_token_order", {100}, "请先登录"},
      {"cloud_membership_order_status", {"ORD_1"}, "订单号不合法"},
      {"cloud_membership_order_status", {"ord_1/2"}, "订单号不合法"},
      {"cloud_membership_order_status", {"ord"}, "订单号不合法"},
      {"cloud_membership_order_status", {" ord_ "}, "请先登录"},
      {"cloud_request_refund", {"bad", 0, "r"}, "订单号不合法"},
      {"cloud_request_refund", {"ord_1", 0, "r"}, "退款金额不合法"},
      {"cloud_request_refund", {"ord_1", 1, "r"}, "请先登录"},
      {"cloud_wallet", {}, "请先登录"},
      {"cloud_list_skus", {}, "请先登录"},
      {"cloud_list_orders", {}, "请先登录"},
      {"cloud_membership", {}, "请先登录"},
      {"cloud_membership_order", {}, "请先登录"},
      {"cloud_auth_change_password", {"a", "b"}, "请先登录"},
  };
  // Port 1 on loopback: any request would fail to connect, so the sign-in text shows the refusal
  // came before the network.
  test::EnvGuard nowhere("KESTRO_CLOUD_API", "http://127.0.0.1:1");
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << " " << json::dump(json::Value(c.args));
  }
}

TEST_F(Account, CommerceRequestsAndSuccessStatuses) {
  serve({reply("201 Created", R"({"order_id":"ord_1","pay_url":"u"})"), reply("201 Created", "{}"),
         reply("201 Created", "{}"), reply("200 OK", R"({"status":"fulfilled"})"), reply("201 Created", "{}"),
         reply("200 OK", R"({"pricing":{}})"), reply("200 OK", R"({"order_id":"x"})"), reply("200 OK", "{}"),
         reply("200 OK", "{}"), reply("200 OK", "{}"), reply("200 OK", "{}")});
  // The stored session has spaces; the header check with "sess" shows it is trimmed before
  // sending.
  ASSERT_TRUE(WinCredStore().set(cloud::kSessionItem, " sess "));
  // The code is trimmed in the body. The membership order sends a fixed SKU, the token order sends
  // amount_fen with a custom SKU, and the refund trims its reason while change-password keeps both
  // passwords as given.
  EXPECT_EQ(json::dump(call("cloud_create_order", {"  sku_1  "}).value()), R"({"order_id":"ord_1","pay_url":"u"})");
  EXPECT_TRUE(call("cloud_membership_order"));
  // 100000000 fen, the top of the accepted range.
  EXPECT_TRUE(call("cloud_create_token_order", {100'000'000}));
  EXPECT_EQ(json::dump(call("cloud_membership_order_status", {" ord_9 "}).value()), R"({"status":"fulfilled"})");
  EXPECT_TRUE(call("cloud_request_refund", {"ord_9", 5, "  too dear "}));
  EXPECT_TRUE(call("cloud_pricing"));
  // An order answered 200 instead of 201 is refused.
  EXPECT_EQ(call("cloud_create_order", {"sku"}).error(), "账号服务暂时不可用（200）");
  EXPECT_TRUE(call("cloud_wallet"));
  EXPECT_TRUE(call("cloud_list_skus"));
  EXPECT_TRUE(call("cloud_list_orders"));
  EXPECT_TRUE(call("cloud_auth_change_password", {" old ", "new"}));
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 11u);
  struct Want {
    std::string_view line, body;
  };
  // One request per call, in call order.
  const Want want[] = {
      {"POST /api/v1/orders HTTP/1.1", R"({"sku_code":"sku_1"})"},
      {"POST /api/v1/orders HTTP/1.1", R"({"sku_code":"vartelo_membership_88_cny_month"})"},
      {"POST /api/v1/orders HTTP/1.1", R"({"amount_fen":100000000,"sku_code":"vartelo_token_custom_cny"})"},
      {"GET /api/v1/orders/ord_9 HTTP/1.1", ""},
      {"POST /api/v1/orders/ord_9/refunds HTTP/1.1", R"({"amount_fen":5,"reason":"too dear"})"},
      {"GET /api/v1/public/pricing HTTP/1.1", ""},
      {"POST /api/v1/orders HTTP/1.1", R"({"sku_code":"sku"})"},
      {"GET /api/v1/wallet HTTP/1.1", ""},
      {"GET /api/v1/skus HTTP/1.1", ""},
      {"GET /api/v1/orders HTTP/1.1", ""},
      {"POST /api/v1/auth/change-password HTTP/1.1", R"({"current_password":" old ","new_password":"new"})"},
  };
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(line_of(reqs[i]), want[i].line) << i;
    EXPECT_EQ(body_of(reqs[i]), want[i].body) << i;
    // The price list goes without the session even when signed in.
    EXPECT_EQ(has_auth(reqs[i], "sess"), i != 5) << i;
  }
}

// A fake "xdg-open" first on PATH, recording its arguments one per line.
TEST_F(Account, PaymentPageOpensThroughTheLauncher) {
  test::TempDir dir("kestro-xdg");
  const fs::path record = dir / "args";
  // The script appends each argument on its own line, so a single line proves the URL arrived as
  // one argument.
  test::write_text(dir / "xdg-open", fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\n",
                                                 record.string()));
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // Putting dir first makes the fake launcher the one found.
  test::EnvGuard path("PATH", fmt::format("{}:{}", dir.path().string(), std::getenv("PATH")));

  const std::string prefix(cloud::payment_page_prefix());
  // The URL holds quotes, a command substitution and a space; the record must hold it verbatim and
  // no pwned file may appear, showing no shell parsed it.
  const std::string url = prefix + "biz=1&x='$(touch pwned)';a b";
  // Surrounding spaces are trimmed, and the answer is null once the launcher starts.
  auto r = call("cloud_open_payment", {"  " + url + " "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The launcher runs on its own; this polls up to 100 × 50 ms = 5 s for the record.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::read_text(record), url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // The launcher is reaped in the background: no zombie child stays.
  bool zombie = true;
  // Scans /proc/<pid>/stat for children of this process in state Z, retrying for up to 5 s.
  // Parsing starts after the last ')' because the command name in parentheses may hold spaces or
  // parentheses; the state letter and the parent pid follow it.
  for (int i = 0; i < 100 && zombie; ++i) {
    zombie = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string content;
      if (!std::getline(stat, content)) continue;
      const auto close = content.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(content.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
          state == 'Z') {
        zombie = true;
      }
    }
    if (zombie) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(zombie);

  // Refused: the first five characters replaced by http, the character at index 9 replaced by X,
  // and a bare "x".
  for (std::string bad : {"http" + prefix.substr(5), prefix.substr(0, 9) + "X" + prefix.substr(10), std::string("x")}) {
    EXPECT_EQ(call("cloud_open_payment", {bad}).error(), "支付地址不合法") << bad;
  }
  // With PATH naming a missing folder the launcher cannot start, and the refusal begins with the
  // open-failure text.
  test::EnvGuard no_path("PATH", dir.path().string() + "/none");
  EXPECT_TRUE(call("cloud_open_payment", {prefix}).error().starts_with("无法打开支付宝收银台："));
}

TEST_F(Account, LoginOverTls) {
  test::Pki pki;
  // Only the test CA is trusted: SSL_CERT_FILE points at its ca.pem and SSL_CERT_DIR at a missing
  // folder.
  test::EnvGuard file("SSL_CERT_FILE", (pki / "ca.pem").string());
  test::EnvGuard dir("SSL_CERT_DIR", (pki / "no-such-dir").string());
  struct Case {
    std::string_view leaf, host;
    std::string error;  // empty: signs in; else the text before the port
  };
  const Case cases[] = {
      {"localhost", "localhost", ""},
      {"localhost", "127.0.0.1", ""},
      {"wrong", "localhost", "TLS 连接失败 localhost: certificate verify failed: hostname mismatch"},
      {"stranger", "localhost", "TLS 连接失败 localhost: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WinCredStore().remove(cloud::kSessionItem));
    SSL_CTX* ctx = pki.server(c.leaf);
    test::LoopbackServer server({reply("200 OK", R"({"session":{"token":"tls-sess"}})")}, ctx);
    SSL_CTX_free(ctx);
    test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("https://{}:{}", c.host, server.port()));
    auto r = call("cloud_auth_login", {"a@b.c", "pw"});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.leaf << " " << c.host << ": " << r.error();
      EXPECT_EQ(stored(cloud::kSessionItem), "tls-sess");
      const auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(line_of(reqs[0]), "POST /api/v1/auth/login HTTP/1.1");
    } else {
      ASSERT_FALSE(r) << c.leaf;
      EXPECT_EQ(r.error(), c.error);
      // A failed handshake leaves no session stored.
      EXPECT_EQ(stored(cloud::kSessionItem), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kestro
