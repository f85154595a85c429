#include "commands/cloud.hpp"

#include "cloud/account.hpp"
#include "cloud/design.hpp"
#include "cloud/project.hpp"
#include "cloud/transport.hpp"

namespace kestro::commands {
namespace {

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
      {"chat_send", [](Call& c) { return chat_send(c.text(0), c.text(1), c.text(2), c.text(3)); }},
      {"project_confirm", [](Call& c) { return project_confirm(c.text(0), c.text(1)); }},
      {"cloud_project_status", [](Call& c) { return cloud_project_status(c.text(0)); }},
      {"cloud_build", [](Call& c) { return cloud_build(c.text(0)); }},
      {"cloud_job_status", [](Call& c) { return cloud_job_status(c.text(0)); }},
      {"cloud_agent_status", [](Call& c) { return cloud_agent_status(c.text(0)); }},
      {"cloud_agent_events", [](Call& c) { return cloud_agent_events(c.text(0), c.u64(1), c.u64(2)); }},
      {"cloud_agent_answer",
       [](Call& c) { return cloud_agent_answer(c.text(0), c.text(1), c.text(2), c.text(3)); }},
      {"cloud_agent_control", [](Call& c) { return cloud_agent_control(c.text(0), c.text(1)); }},
      {"cloud_agent_message", [](Call& c) { return cloud_agent_message(c.text(0), c.text(1), c.text(2)); }},
      {"cloud_vault_put", [](Call& c) { return cloud_vault_put(c.text(0), c.text(1), c.text(2), c.text(3)); }},
      {"cloud_material_receive",
       [](Call& c) { return cloud_material_receive(c.text(0), c.text(1), c.text(2), c.text(3)); }},
      {"cloud_material_upload",
       [](Call& c) {
         return cloud_material_upload(c.text(0), c.text(1), c.text(2), c.text(3), c.text(4), c.text(5));
       }},
      {"cloud_material_validate", [](Call& c) { return cloud_material_validate(c.text(0), c.text(1)); }},
      {"cloud_real_build",
       [](Call& c) { return cloud_real_build(c.text(0), c.text(1), c.text(2), c.text(3), c.text(4)); }},
      {"cloud_real_build_auto", [](Call& c) { return cloud_real_build_auto(c.text(0)); }},
      {"cloud_real_build_status", [](Call& c) { return cloud_real_build_status(c.text(0)); }},
      {"cloud_download_real_build", [](Call& c) { return cloud_download_real_build(c.text(0)); }},
      {"cloud_device_guide", [](Call& c) { return cloud_device_guide(c.text(0)); }},
      {"cloud_install_page", [](Call& c) { return cloud_install_page(c.text(0)); }},
      {"cloud_appstore_deliver",
       [](Call& c) { return cloud_appstore_deliver(c.text(0), c.text(1), c.text(2), c.text(3)); }},
      {"cloud_appstore_status", [](Call& c) { return cloud_appstore_status(c.text(0), c.text(1)); }},
  };
}

}  // namespace kestro::commands
