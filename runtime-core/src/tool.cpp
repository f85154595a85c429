/*
 * Keeps tool definitions by name, checks that a caller's scope covers a tool's required scope,
 * records audit entries, and gates installation on both scope and digest length.
 */
#include "kestro/tool.hpp"

#include "kestro/text.hpp"

namespace kestro {

// Blank names and digests shorter than 64 characters are refused, and an existing tool of the same
// name is replaced. The name is copied before def is moved into the map.
Result<std::string> ToolRegistry::register_tool(ToolDef def) {
  if (text::is_blank(def.name)) return fail(Error::other("tool name is empty"));
  if (def.sha256.size() < 64) return fail(Error::other("tool sha256 too short (须为完整 SHA-256)"));
  std::string name = def.name;
  tools_.insert_or_assign(name, std::move(def));
  return name;
}

std::optional<ToolDef> ToolRegistry::resolve(std::string_view name) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

bool ToolRegistry::is_registered(std::string_view name) const { return tools_.find(name) != tools_.end(); }

Status ToolRegistry::check_permission(const OpContext& ctx, std::string_view name) const {
  auto it = tools_.find(name);
  // An unknown tool fails as not registered before any scope check.
  if (it == tools_.end()) return fail(Error::tool_not_registered(std::string(name)));
  const auto required = it->second.required_scope;
  if (context::covers(ctx.scope, required)) return {};
  return fail(Error::permission_denied(fmt::format("tool {} requires {}, ctx has {}", name,
                                                   context::scope_name(required), context::scope_name(ctx.scope))));
}

void ToolRegistry::audit(const OpContext& ctx, std::string_view tool, std::string outcome) {
  // Each entry is timestamped with now_millis at the moment of the call.
  audit_.push_back(tool::AuditEntry{ctx.request_label, std::string(tool), std::move(outcome), now_millis(), ctx.scope});
}

namespace tool {

// Scope is checked before the digest, so a caller without InstallTool rights sees the permission
// error even when the hash is short.
Status install_flow_check(const OpContext& ctx, const ToolDef& def) {
  if (!context::covers(ctx.scope, context::PermissionScope::InstallTool)) {
    return fail(Error::permission_denied("安装需 InstallTool 及以上权限（第 6 步客户授权）"));
  }
  if (def.sha256.size() < 64) return fail(Error::other("哈希不完整，禁止安装（第 5 步验哈希）"));
  return {};
}

}  // namespace tool
}  // namespace kestro
