/*
 * Binds the cloud commands that do not take the application state; in the table every one of them
 * is marked without state. Each lambda passes its arguments by index, in the table's order, to a
 * cloud function and answers with what that function returns. cloud_c1_ui_enabled wraps its plain
 * result in JSON, and cloud_open_payment goes through null_on_success because its outcome carries
 * no value.
 */
#include "commands/cloud.hpp"

#include "cloud/account.hpp"
#include "cloud/design.hpp"
#include "cloud/transport.hpp"

namespace kestro::commands {
namespace {

// On failure the error text is moved into the rejection; on success the answer is a
// default-constructed JSON value.
Answer null_on_success(cloud::Outcome<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

}  // namespace

std::vector<Binding> cloud_bindings() {
  using namespace kestro::cloud;
  return {
      {"cloud_auth_login", [](Call& c) { return cloud_auth_login(c.text(0), c.text(1)); }},
      {"cloud_auth_register", [](Call& c) { return cloud_auth_register(c.text(0), c.text(1)); }},
      {"cloud_auth_logout", [](Call&) -> Answer { return cloud_auth_logout(); }},
      {"cloud_auth_me", [](Call&) { return cloud_auth_me(); }},
      {"cloud_auth_status", [](Call&) { return cloud_auth_status(); }},
      {"cloud_auth_change_password", [](Call& c) { return cloud_auth_change_password(c.text(0), c.text(1)); }},
      {"cloud_c1_ui_enabled", [](Call&) -> Answer { return json::Value(cloud_c1_ui_enabled()); }},
      {"cloud_wallet", [](Call&) { return cloud_wallet(); }},
      {"cloud_pricing", [](Call&) { return cloud_pricing(); }},
      {"cloud_list_skus", [](Call&) { return cloud_list_skus(); }},
      {"cloud_list_orders", [](Call&) { return cloud_list_orders(); }},
      {"cloud_membership", [](Call&) { return cloud_membership(); }},
      {"cloud_create_order", [](Call& c) { return cloud_create_order(c.text(0)); }},
      {"cloud_create_token_order", [](Call& c) { return cloud_create_token_order(c.i64(0)); }},
      {"cloud_membership_order", [](Call&) { return cloud_membership_order(); }},
      {"cloud_membership_order_status", [](Call& c) { return cloud_membership_order_status(c.text(0)); }},
      {"cloud_request_refund", [](Call& c) { return cloud_request_refund(c.text(0), c.i64(1), c.text(2)); }},
      {"cloud_open_payment", [](Call& c) { return null_on_success(cloud_open_payment(c.text(0))); }},
      {"design_render", [](Call& c) { return design_render(c.text(0), c.text(1)); }},
      {"design_revise", [](Call& c) { return design_revise(c.text(0), c.text(1), c.text(2)); }},
      {"asset_upload", [](Call& c) { return asset_upload(c.text(0), c.text(1), c.text(2), c.text(3)); }},
  };
}

}  // namespace kestro::commands
