// The command table: every command of the program with the keys it reads,
// their types, whether it takes the application state and whether the
// workbench page calls it. Data only; the router and the generated JSON for
// the page's test rig are both read from here, so they cannot drift apart.
#include <algorithm>

#include "commands/command.hpp"
#include "commands/table_json.hpp"

namespace kestro::commands {
namespace {

// Single-letter aliases keep each argument list on one short line.
constexpr ArgType T = ArgType::Text;
constexpr ArgType I = ArgType::Integer;
constexpr ArgType U = ArgType::Unsigned;

// Argument lists shared by several commands.
constexpr ArgSpec kProjectId[] = {{"projectId", T}};
// Argument lists are in reading order: a body reads by index, so position here is what the body's
// text(i) or i64(i) refers to.
constexpr ArgSpec kTaskId[] = {{"taskId", T}};
constexpr ArgSpec kJobId[] = {{"jobId", T}};
constexpr ArgSpec kOrderId[] = {{"orderId", T}};
constexpr ArgSpec kProjectTarget[] = {{"projectId", T}, {"target", T}};
constexpr ArgSpec kCustomerProject[] = {{"customerId", T}, {"projectId", T}};
constexpr ArgSpec kEmailPassword[] = {{"email", T}, {"password", T}};
constexpr ArgSpec kProjectJob[] = {{"projectId", T}, {"jobId", T}};

// For example, useKind sits at index 2 in kAssetImport, which is why asset_import reads
// call.text(2) for it.
constexpr ArgSpec kProjectCreate[] = {{"projectId", T}, {"name", T}, {"language", T}, {"requirement", T}};
constexpr ArgSpec kStreamFeed[] = {{"messages", ArgType::StreamMessages}};
constexpr ArgSpec kAssetValidate[] = {{"useKind", T}, {"sourcePath", T}};
constexpr ArgSpec kAssetImport[] = {{"projectId", T}, {"name", T}, {"useKind", T}, {"sourcePath", T}};
constexpr ArgSpec kAssetSliceIcon[] = {{"projectId", T}, {"name", T}, {"sourcePath", T}};
constexpr ArgSpec kAssetReplace[] = {{"projectId", T}, {"target", T}, {"sourcePath", T}};
// Read as a whole DeliveryBuild record, so the body parses a single argument instead of separate
// fields.
constexpr ArgSpec kDeliveryRecord[] = {{"build", ArgType::DeliveryBuild}};
constexpr ArgSpec kDeliveryIngest[] = {{"customerId", T}, {"projectId", T}, {"fileName", T}, {"sourcePath", T}};
constexpr ArgSpec kDeliveryRead[] = {{"customerId", T}, {"projectId", T}, {"fileName", T}};
constexpr ArgSpec kFirstRun[] = {{"language", T}};
constexpr ArgSpec kCheckUpdate[] = {{"manifestJson", T}, {"channel", T}};
constexpr ArgSpec kUpgrade[] = {{"manifestJson", T}, {"packagePath", T}, {"channel", T}};
constexpr ArgSpec kSelfUpdate[] = {{"manifestJson", T}, {"channel", T}, {"downloadDir", T}};
constexpr ArgSpec kChangePassword[] = {{"currentPassword", T}, {"newPassword", T}};
constexpr ArgSpec kCreateOrder[] = {{"skuCode", T}};
// An Integer argument accepts any JSON integer within i64.
constexpr ArgSpec kTokenOrder[] = {{"amountFen", I}};
constexpr ArgSpec kRefund[] = {{"orderId", T}, {"amountFen", I}, {"reason", T}};
constexpr ArgSpec kOpenPayment[] = {{"url", T}};
constexpr ArgSpec kDesignRender[] = {{"requirement", T}, {"pages", T}};
constexpr ArgSpec kDesignRevise[] = {{"renderId", T}, {"pageId", T}, {"feedback", T}};
constexpr ArgSpec kAssetUpload[] = {{"projectId", T}, {"purpose", T}, {"fileName", T}, {"sourcePath", T}};
constexpr ArgSpec kChatSend[] = {{"sessionId", T}, {"history", T}, {"message", T}, {"context", T}};
constexpr ArgSpec kProductIntake[] = {{"projectId", T}, {"name", T}, {"requirement", T}, {"language", T}};
constexpr ArgSpec kProjectConfirm[] = {{"projectId", T}, {"action", T}};
// afterSeq and limit are Unsigned, so a negative JSON number does not read as either.
constexpr ArgSpec kAgentEvents[] = {{"jobId", T}, {"afterSeq", U}, {"limit", U}};
constexpr ArgSpec kAgentAnswer[] = {{"jobId", T}, {"questionId", T}, {"answer", T}, {"materialId", T}};
constexpr ArgSpec kAgentControl[] = {{"jobId", T}, {"action", T}};
constexpr ArgSpec kAgentMessage[] = {{"jobId", T}, {"message", T}, {"context", T}};
constexpr ArgSpec kVaultPut[] = {{"projectId", T}, {"jobId", T}, {"name", T}, {"value", T}};
constexpr ArgSpec kMaterialReceive[] = {{"projectId", T}, {"jobId", T}, {"materialKey", T}, {"value", T}};
constexpr ArgSpec kMaterialUpload[] = {{"projectId", T},     {"jobId", T},         {"materialId", T},
                                       {"filename", T},      {"contentBase64", T}, {"mediaType", T}};
constexpr ArgSpec kMaterialValidate[] = {{"projectId", T}, {"materialId", T}};
constexpr ArgSpec kRealBuild[] = {{"jobId", T}, {"repository", T}, {"githubToken", T}, {"codemagicToken", T}, {"bundleId", T}};
constexpr ArgSpec kPageStoreCheck[] = {{"key", T}, {"digest", T}};
constexpr ArgSpec kAppstoreDeliver[] = {{"projectId", T}, {"jobId", T}, {"bundleId", T}, {"repository", T}};

// The empty argument list, for commands that read no keys.
constexpr std::span<const ArgSpec> kNone{};

// S and P are both true and `_` is false; each row gives the state flag first and then the page
// flag. For example, asset_validate is `_, P`: the page calls it, but it runs without the state
// lock.
constexpr bool S = true;   // takes the application state
constexpr bool P = true;   // called by the page
constexpr bool _ = false;

// The order of the rows is the order command_table and table_json give. find_command returns the
// first row with a matching name, so a repeated name would hide its later row.
constexpr CommandSpec kTable[] = {
    // name                            arguments          state page
    {"restart", kNone, _, _},
    {"shutdown", kNone, _, _},
    {"runtime_status", kNone, S, P},
    {"project_list", kNone, S, P},
    {"project_create", kProjectCreate, S, P},
    {"project_view", kProjectId, S, _},
    {"project_run", kProjectId, S, _},
    {"project_pause", kProjectId, S, _},
    {"project_resume", kProjectId, S, _},
    {"project_cancel", kProjectId, S, _},
    {"project_status", kProjectId, S, _},
    {"agent_status", kNone, S, P},
    {"agent_stream_feed", kStreamFeed, S, _},
    {"agent_stream_view", kTaskId, S, P},
    {"agent_stream_cursor", kTaskId, S, _},
    {"work_record", kNone, S, _},
    {"security_overview", kNone, S, _},
    {"git_log", kProjectId, S, _},
    {"asset_validate", kAssetValidate, _, P},
    {"asset_import", kAssetImport, S, P},
    {"asset_slice_icon", kAssetSliceIcon, S, _},
    {"asset_list", kProjectId, S, _},
    {"asset_preview", kProjectId, S, _},
    {"asset_replace", kAssetReplace, S, _},
    {"asset_backups", kProjectTarget, S, _},
    {"asset_restore", kProjectTarget, S, _},
    {"delivery_list_builds", kCustomerProject, S, _},
    {"delivery_list_artifacts", kCustomerProject, S, _},
    {"delivery_record_build", kDeliveryRecord, S, _},
    {"delivery_ingest_artifact", kDeliveryIngest, S, _},
    {"delivery_read_artifact", kDeliveryRead, S, P},
    {"first_run", kFirstRun, S, P},
    {"env_report", kNone, S, _},
    {"app_version", kNone, S, _},
    {"app_check_update", kCheckUpdate, S, _},
    {"app_upgrade", kUpgrade, S, _},
    {"app_self_update", kSelfUpdate, S, _},
    {"cloud_auth_login", kEmailPassword, _, P},
    {"cloud_auth_register", kEmailPassword, _, P},
    {"cloud_auth_logout", kNone, _, P},
    {"cloud_auth_me", kNone, _, P},
    {"cloud_auth_status", kNone, _, P},
    {"cloud_auth_change_password", kChangePassword, _, P},
    {"cloud_c1_ui_enabled", kNone, _, P},
    {"cloud_wallet", kNone, _, P},
    {"cloud_pricing", kNone, _, P},
    {"cloud_list_skus", kNone, _, P},
    {"cloud_list_orders", kNone, _, P},
    {"cloud_membership", kNone, _, _},
    {"cloud_create_order", kCreateOrder, _, P},
    {"cloud_create_token_order", kTokenOrder, _, P},
    {"cloud_membership_order", kNone, _, _},
    {"cloud_membership_order_status", kOrderId, _, P},
    {"cloud_request_refund", kRefund, _, P},
    {"cloud_open_payment", kOpenPayment, _, P},
    {"design_render", kDesignRender, _, P},
    {"design_revise", kDesignRevise, _, P},
    {"asset_upload", kAssetUpload, _, P},
    {"chat_send", kChatSend, _, P},
    {"cloud_product_intake", kProductIntake, S, P},
    {"cloud_bind_executor", kProjectId, S, P},
    {"project_confirm", kProjectConfirm, _, P},
    {"cloud_project_status", kProjectId, _, P},
    {"cloud_build", kProjectId, _, P},
    {"cloud_job_status", kJobId, _, _},
    {"cloud_agent_status", kJobId, _, P},
    {"cloud_agent_events", kAgentEvents, _, P},
    {"cloud_agent_answer", kAgentAnswer, _, P},
    {"cloud_agent_control", kAgentControl, _, P},
    {"cloud_agent_message", kAgentMessage, _, P},
    {"cloud_vault_put", kVaultPut, _, P},
    {"cloud_material_receive", kMaterialReceive, _, P},
    {"cloud_material_upload", kMaterialUpload, _, P},
    {"cloud_material_validate", kMaterialValidate, _, P},
    {"cloud_real_build", kRealBuild, _, P},
    {"cloud_real_build_auto", kJobId, _, P},
    {"cloud_real_build_status", kJobId, _, P},
    {"cloud_download_real_build", kJobId, _, P},
    {"cloud_device_guide", kJobId, _, P},
    {"cloud_install_page", kJobId, _, P},
    {"cloud_appstore_deliver", kAppstoreDeliver, _, P},
    {"cloud_appstore_status", kProjectJob, _, P},
    // Whether the disk holds a save of the page's (shell/page_store.hpp).
    {"page_store_check", kPageStoreCheck, _, P},
    // The keyring's unlock asked for again from the sign-in gate.
    {"keyring_unlock", kNone, _, P},
};

}  // namespace

// A view over the static array, valid for the program's whole run.
std::span<const CommandSpec> command_table() { return kTable; }

// A linear search by exact, case-sensitive name. It answers null for a name the table lacks, which
// the router reports as an unknown command.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(std::begin(kTable), std::end(kTable), [&](const CommandSpec& c) { return c.name == name; });
  return it == std::end(kTable) ? nullptr : &*it;
}


// Gives the JSON type the test rig checks. Integer and Unsigned both map to "integer", so only the
// "reads" field tells i64 from u64.
std::string_view json_type(ArgType type) {
  switch (type) {
    case ArgType::Text: return "string";
    case ArgType::Integer:
    case ArgType::Unsigned: return "integer";
    case ArgType::StreamMessages: return "array";
    case ArgType::DeliveryBuild: return "object";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch.
  return "string";
}

// Gives the name of the type the router reads the argument into, shown in each argument's "reads"
// field.
std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::Integer: return "i64";
    case ArgType::Unsigned: return "u64";
    case ArgType::StreamMessages: return "StreamMessage[]";
    case ArgType::DeliveryBuild: return "DeliveryBuild";
  }
  return "text";
}

// Builds one entry per command, in table order. For example, asset_validate becomes
// {"name":"asset_validate","args":[{"key":"useKind","type":"string","reads":"text"},{"key":"sourcePath","type":"string","reads":"text"}],"state":false,"page":true}.
json::Ordered table_json() {
  json::Ordered commands = json::Ordered::array();
  for (const auto& c : command_table()) {
    json::Ordered args = json::Ordered::array();
    for (const auto& a : c.args) {
      json::Ordered arg = json::Ordered::object();
      arg["key"] = a.key;
      arg["type"] = json_type(a.type);
      arg["reads"] = arg_type_name(a.type);
      args.push_back(std::move(arg));
    }
    json::Ordered entry = json::Ordered::object();
    entry["name"] = c.name;
    entry["args"] = std::move(args);
    entry["state"] = c.takes_state;
    entry["page"] = c.page;
    commands.push_back(std::move(entry));
  }
  json::Ordered out = json::Ordered::object();
  // Because json::Ordered keeps insertion order, "count" is written before "commands". It equals
  // the number of table rows.
  out["count"] = commands.size();
  out["commands"] = std::move(commands);
  return out;
}

}  // namespace kestro::commands
