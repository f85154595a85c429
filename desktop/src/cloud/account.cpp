/*
 * Sends the account and purchase requests to the cloud service, parses each reply as JSON and
 * turns any status other than the expected one into a readable refusal. Public calls go through
 * sign_in, with_token or cloud_auth_json directly, and all of them reach the transport through
 * cloud_auth_json. They share the kept session: sign-in and registration store it through
 * store_auth_session, token-bearing calls read it through cloud_auth_token, and logout or a 401
 * from the status check ends it. Until a sign-in has kept a token, every token-bearing call is
 * refused locally without any request. Order ids and product codes are checked before they go into
 * a path or body, and the payment page is opened by spawning a separate launcher process.
 */
#include "cloud/account.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kestro/credentials.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

// Passed to posix_spawnp below so the launcher inherits this process's environment.
extern char** environ;

namespace kestro::cloud {
namespace {

// Returned by with_token before any request is made when no session token is kept.
constexpr std::string_view kNotLoggedIn = "请先登录";
// What standard error says before the cause when the keyring could not keep
// the session; the keyring notice over the window says the same.
constexpr std::string_view kSessionInMemory =
    "没有可用的密钥环：这次登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录";

// Used in place of a reply body that does not parse, so callers always get an object whose
// "message" auth_error can quote together with the status.
json::Value not_json_reply() {
  json::Value v = json::Value::object();
  v["message"] = "服务返回格式不正确";
  v["ok"] = false;
  return v;
}

// Only the email is trimmed; the password goes exactly as typed, spaces included.
std::string sign_in_body(std::string_view email, std::string_view password) {
  json::Value body = json::Value::object();
  body["device_token"] = cloud_device_token();
  body["email"] = std::string(text::trim(email));
  body["password"] = std::string(password);
  body["platform"] = std::string(platform::kOsName);
  return body_text(body);
}

// The expected status differs by path: login expects 200 and registration 201, and any other
// status, a 200 from registration included, is refused with auth_error.
Outcome<json::Value> sign_in(std::string_view path, std::uint16_t success, std::string_view email,
                             std::string_view password) {
  auto reply = cloud_auth_json("POST", path, sign_in_body(email, password), std::nullopt);
  if (!reply) return refuse(std::move(reply.error()));
  if (reply->status != success) return refuse(auth_error(reply->value, reply->status));
  // Must run before the value is returned, because it erases "session"."token" from the reply, so
  // the caller gets the reply without the token.
  store_auth_session(reply->value);
  return std::move(reply->value);
}

// The common road of the token-bearing account and commerce calls.
Outcome<json::Value> with_token(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                                std::uint16_t success) {
  auto token = cloud_auth_token();
  if (!token) return refuse(std::string(kNotLoggedIn));
  auto reply = cloud_auth_json(method, path, body, token);
  if (!reply) return refuse(std::move(reply.error()));
  if (reply->status != success) return refuse(auth_error(reply->value, reply->status));
  return std::move(reply->value);
}

// ASCII letters, digits, '-' and '_' only; any byte of a multibyte character fails.
bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One to 120 code characters: "sku_1-a" passes, while "sku 1" and a 121-character code fail.
bool valid_sku(std::string_view code) {
  if (code.empty() || code.size() > 120) return false;
  for (char c : code) {
    if (!is_code_char(c)) return false;
  }
  return true;
}

// The lowercase prefix "ord_" is required, so "ord_A1-b" passes and "ORD_1" fails; without '/' the
// id cannot add path segments when formatted into a URL.
bool valid_order_id(std::string_view id) {
  if (id.size() < 4 || !id.starts_with("ord_")) return false;
  for (char c : id.substr(4)) {
    if (!is_code_char(c)) return false;
  }
  return true;
}

std::string order_body(std::string_view sku) {
  json::Value body = json::Value::object();
  body["sku_code"] = std::string(sku);
  return body_text(body);
}

}  // namespace

// Refuses only when the transport fails. Any HTTP status comes back to the caller, which decides
// what counts as success. Without a body, no content type is sent.
Outcome<AccountReply> cloud_auth_json(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, const std::optional<std::string>& token) {
  const std::string base = cloud_api_base();
  auto reply = body ? cloud_http_with_base_auth(base, method, path, *body, "application/json", token)
                    : cloud_http_with_base_auth(base, method, path, {}, std::nullopt, token);
  if (!reply) return refuse(std::move(reply.error()));
  auto parsed = json::parse(reply->text);
  return AccountReply{reply->status, parsed ? std::move(*parsed) : not_json_reply()};
}

// For example {"message":"x"} with 429 gives "x（HTTP 429）", while a reply with no string "message"
// gives the generic text with 429.
std::string auth_error(const json::Value& value, std::uint16_t status) {
  if (value.is_object()) {
    if (auto it = value.find("message"); it != value.end() && it->is_string()) {
      return fmt::format("{}（HTTP {}）", it->get_ref<const std::string&>(), status);
    }
  }
  return fmt::format("账号服务暂时不可用（{}）", status);
}

// Returns without effect when the reply, "session" or "token" is missing or of the wrong type.
void store_auth_session(json::Value& reply) {
  if (!reply.is_object()) return;
  auto session = reply.find("session");
  if (session == reply.end() || !session->is_object()) return;
  auto found = session->find("token");
  if (found == session->end() || !found->is_string()) return;
  std::string token = found->get<std::string>();
  session->erase("token");
  // keep_session yields a reason only when the keyring could not keep the token; an empty result
  // means it was kept.
  const auto refused = keep_session(std::move(token));
  if (!refused) return;
  std::fprintf(stderr, "kestro: %s (%s)\n", std::string(kSessionInMemory).c_str(), refused->c_str());
  std::fflush(stderr);
}

Outcome<json::Value> cloud_auth_login(std::string_view email, std::string_view password) {
  return sign_in("/api/v1/auth/login", 200, email, password);
}

Outcome<json::Value> cloud_auth_register(std::string_view email, std::string_view password) {
  return sign_in("/api/v1/auth/register", 201, email, password);
}

// The server's answer is ignored and the local session ends even if the request fails, so this
// always reports ok.
json::Value cloud_auth_logout() {
  if (auto token = cloud_auth_token()) (void)cloud_auth_json("POST", "/api/v1/auth/logout", "{}", token);
  end_session();
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// Without a token this answers locally. With one, 200 means signed in, 401 drops the kept session
// and reports signed out, and any other status is refused.
Outcome<json::Value> cloud_auth_status() {
  json::Value v = json::Value::object();
  auto token = cloud_auth_token();
  if (!token) {
    v["authenticated"] = false;
    // A kept sign-in may be behind a keyring whose unlock was dismissed: the
    // sign-in gate then offers to ask for it again.
    if (credentials::win::store_state() == credentials::win::StoreState::LeftLocked) v["keyring_locked"] = true;
    return v;
  }
  auto reply = cloud_auth_json("GET", "/api/v1/auth/me", std::nullopt, token);
  if (!reply) return refuse(std::move(reply.error()));
  if (reply->status == 200) {
    v["authenticated"] = true;
    return v;
  }
  if (reply->status == 401) {
    end_session();
    v["authenticated"] = false;
    return v;
  }
  return refuse(auth_error(reply->value, reply->status));
}

Outcome<json::Value> cloud_auth_me() { return with_token("GET", "/api/v1/auth/me", std::nullopt, 200); }

Outcome<json::Value> cloud_auth_change_password(std::string_view current_password, std::string_view new_password) {
  json::Value body = json::Value::object();
  body["current_password"] = std::string(current_password);
  body["new_password"] = std::string(new_password);
  return with_token("POST", "/api/v1/auth/change-password", body_text(body), 200);
}

Outcome<json::Value> cloud_wallet() { return with_token("GET", "/api/v1/wallet", std::nullopt, 200); }

// A public call: it sends no token, so it works before sign-in.
Outcome<json::Value> cloud_pricing() {
  auto reply = cloud_auth_json("GET", "/api/v1/public/pricing", std::nullopt, std::nullopt);
  if (!reply) return refuse(std::move(reply.error()));
  if (reply->status != 200) return refuse(auth_error(reply->value, reply->status));
  return std::move(reply->value);
}

Outcome<json::Value> cloud_list_skus() { return with_token("GET", "/api/v1/skus", std::nullopt, 200); }
Outcome<json::Value> cloud_list_orders() { return with_token("GET", "/api/v1/orders", std::nullopt, 200); }
Outcome<json::Value> cloud_membership() { return with_token("GET", "/api/v1/membership", std::nullopt, 200); }

Outcome<json::Value> cloud_create_order(std::string_view sku_code) {
  // Trimmed before validation, so " abc " is sent as "abc".
  const std::string_view sku = text::trim(sku_code);
  if (!valid_sku(sku)) return refuse("商品编码不合法");
  return with_token("POST", "/api/v1/orders", order_body(sku), 201);
}

Outcome<json::Value> cloud_membership_order() {
  return with_token("POST", "/api/v1/orders", order_body(kMembershipSku), 201);
}

Outcome<json::Value> cloud_create_token_order(std::int64_t amount_fen) {
  // Amounts are in fen: 100 is the one-yuan floor and 100'000'000 the one-million-yuan ceiling,
  // both accepted.
  if (amount_fen < 100 || amount_fen > 100'000'000) return refuse("充值金额需在 1 元至 1000000 元之间");
  json::Value body = json::Value::object();
  body["amount_fen"] = amount_fen;
  body["sku_code"] = std::string(kTokenTopUpSku);
  return with_token("POST", "/api/v1/orders", body_text(body), 201);
}

Outcome<json::Value> cloud_membership_order_status(std::string_view order_id) {
  const std::string_view id = text::trim(order_id);
  if (!valid_order_id(id)) return refuse("订单号不合法");
  return with_token("GET", fmt::format("/api/v1/orders/{}", id), std::nullopt, 200);
}

Outcome<json::Value> cloud_request_refund(std::string_view order_id, std::int64_t amount_fen, std::string_view reason) {
  const std::string_view id = text::trim(order_id);
  if (!valid_order_id(id)) return refuse("订单号不合法");
  // Only a zero or negative amount is refused locally.
  if (amount_fen < 1) return refuse("退款金额不合法");
  json::Value body = json::Value::object();
  body["amount_fen"] = amount_fen;
  body["reason"] = std::string(text::trim(reason));
  return with_token("POST", fmt::format("/api/v1/orders/{}/refunds", id), body_text(body), 201);
}

Outcome<void> cloud_open_payment(std::string_view url) {
  const std::string address(text::trim(url));
  // Anything not starting with the payment page prefix is refused before any process is started.
  if (!address.starts_with(payment_page_prefix())) return refuse("支付地址不合法");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Its own process group, an empty signal mask and default SIGPIPE: the
  // browser starts as if from a fresh shell, whatever this thread blocks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A group id of 0 makes the child the leader of a new group whose id is its own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A writable array, because argv needs non-const char pointers.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  // Searches PATH for the launcher. The address is a single argv entry, so no shell parses it.
  const int rc = ::posix_spawnp(&pid, program, nullptr, &attr, argv, environ);
  // The attributes are released before rc is examined, so both outcomes free them.
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return refuse(fmt::format("无法打开支付宝收银台：{}", std::strerror(rc)));
  // Not waited for by the command; a background reaper collects its exit.
  try {
    std::thread([pid] {
      int status = 0;
      // Retries on EINTR, and stops on any other error or once the child is collected.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the launcher stays a zombie until the process ends; the page still opened.
  }
  return {};
}

}  // namespace kestro::cloud
