// The registry of tools the runtime may use, and the two gates of a tool
// installation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"

namespace kestro {

struct ToolDef {
  std::string name;
  std::string version;
  std::string platform;
  std::string source;
  std::string sha256;  // only its length is checked: at least 64 bytes
  context::PermissionScope required_scope = context::PermissionScope::ReadOnly;
};

namespace tool {

struct AuditEntry {
  std::string request_label;
  std::string tool;
  std::string outcome;
  std::int64_t at_millis = 0;
  context::PermissionScope scope = context::PermissionScope::ReadOnly;
};

// Scope first (InstallTool or above), then a complete digest.
Status install_flow_check(const OpContext& ctx, const ToolDef& def);

}  // namespace tool

class ToolRegistry {
 public:
  // Refuses a blank name and a digest shorter than 64 bytes; replaces an
  // earlier definition of the same (untrimmed) name. Returns the name.
  Result<std::string> register_tool(ToolDef def);
  std::optional<ToolDef> resolve(std::string_view name) const;
  bool is_registered(std::string_view name) const;
  Status check_permission(const OpContext& ctx, std::string_view name) const;
  void audit(const OpContext& ctx, std::string_view tool, std::string outcome);
  const std::vector<tool::AuditEntry>& audit_log() const { return audit_; }

 private:
  std::map<std::string, ToolDef, std::less<>> tools_;
  std::vector<tool::AuditEntry> audit_;
};

}  // namespace kestro
