// The account side of the cloud service (sign-in, registration, sign-out,
// the session check, the profile, the password change) and the purchase side
// (wallet, prices, products, orders, membership, refunds, the payment page).
// The session token lives only in the operating system's secret store, or
// in memory for the run when there is no usable store; it never reaches the
// page, a file or a log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/transport.hpp"

namespace kestro::cloud {

inline constexpr std::string_view kMembershipSku = "vartelo_membership_88_cny_month";
inline constexpr std::string_view kTokenTopUpSku = "vartelo_token_custom_cny";

struct AccountReply {
  std::uint16_t status = 0;
  json::Value value;  // the reply's JSON, or {"message":"服务返回格式不正确","ok":false}
};

// One account request to the cloud base; a body goes as "application/json".
Outcome<AccountReply> cloud_auth_json(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, const std::optional<std::string>& token);
// The reply's "message" when it is a string, followed by "（HTTP {status}）",
// else "账号服务暂时不可用（{status}）". The page reads the status from the
// mark (an expired sign-in leads back to the gate, 429 asks to wait) and shows
// the message without it.
std::string auth_error(const json::Value& value, std::uint16_t status);
// Keeps "session"."token" (when there is one) and removes it from the reply:
// in the keyring, or, when the keyring cannot keep it (none, one that does
// not answer, a refused write), in memory for this run, with the cause on
// standard error. The sign-in holds either way.
void store_auth_session(json::Value& reply);

Outcome<json::Value> cloud_auth_login(std::string_view email, std::string_view password);
Outcome<json::Value> cloud_auth_register(std::string_view email, std::string_view password);
json::Value cloud_auth_logout();
Outcome<json::Value> cloud_auth_status();
Outcome<json::Value> cloud_auth_me();
Outcome<json::Value> cloud_auth_change_password(std::string_view current_password, std::string_view new_password);

Outcome<json::Value> cloud_wallet();
Outcome<json::Value> cloud_pricing();
Outcome<json::Value> cloud_list_skus();
Outcome<json::Value> cloud_list_orders();
Outcome<json::Value> cloud_membership();
Outcome<json::Value> cloud_create_order(std::string_view sku_code);
Outcome<json::Value> cloud_membership_order();
Outcome<json::Value> cloud_create_token_order(std::int64_t amount_fen);
Outcome<json::Value> cloud_membership_order_status(std::string_view order_id);
Outcome<json::Value> cloud_request_refund(std::string_view order_id, std::int64_t amount_fen, std::string_view reason);
// Hands the address to "xdg-open" (one argument, no shell), not waited for;
// the launcher is reaped in the background so no zombie is left.
Outcome<void> cloud_open_payment(std::string_view url);

}  // namespace kestro::cloud
