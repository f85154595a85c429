// Who asks for an operation and how much they may do.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

struct ProjectId {
  std::string value;
  bool operator==(const ProjectId&) const = default;
};

struct SessionId {
  std::string value;
  bool operator==(const SessionId&) const = default;
};

namespace context {

// Ordered permission levels; a grant covers its own level and every lower one.
enum class PermissionScope : std::uint8_t {
  ReadOnly = 0,
  WriteWorkspace = 1,
  InstallTool = 2,
  Network = 3,
  Admin = 4,
};

inline constexpr std::array<std::string_view, 5> kScopeNames = {"ReadOnly", "WriteWorkspace", "InstallTool",
                                                                 "Network", "Admin"};

constexpr std::string_view scope_name(PermissionScope s) { return kScopeNames[static_cast<std::size_t>(s)]; }
constexpr int scope_rank(PermissionScope s) { return static_cast<int>(s); }
constexpr bool covers(PermissionScope granted, PermissionScope required) {
  return scope_rank(granted) >= scope_rank(required);
}

// The refusal every scope check gives: "scope {granted} < required {required}".
Error scope_denied(PermissionScope granted, PermissionScope required);

Result<PermissionScope> read_scope(const json::Value& v);

}  // namespace context

// The identity and permission level attached to file, process and git operations.
struct OpContext {
  ProjectId project_id;
  SessionId session_id;
  context::PermissionScope scope = context::PermissionScope::ReadOnly;
  std::string request_label;

  // Texts are copied unchanged (no trimming).
  static OpContext make(std::string project_id, std::string session_id, context::PermissionScope scope,
                        std::string request_label);

  // Ok when the granted scope is at least `required`, else PermissionDenied
  // "scope {granted} < required {required}".
  Status require(context::PermissionScope required) const;

  // Reads {"project_id": "...", "session_id": "...", "scope": "ReadOnly", "request_label": "..."}.
  static Result<OpContext> from_json(const json::Value& v);
};

Result<ProjectId> read_project_id(const json::Value& v);
Result<SessionId> read_session_id(const json::Value& v);

}  // namespace kestro
