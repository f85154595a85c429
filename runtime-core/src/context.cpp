/*
 * Reads an operation context from JSON and checks its permission scope. OpContext bundles a
 * project id, a session id, a scope and a request label. from_json requires all four fields
 * through json::read_record, each with its own reader. require fails with permission_denied,
 * naming both scopes, when the granted scope does not cover the required one.
 */
#include "kestro/context.hpp"

namespace kestro {
namespace context {

Error scope_denied(PermissionScope granted, PermissionScope required) {
  return Error::permission_denied(fmt::format("scope {} < required {}", scope_name(granted), scope_name(required)));
}

Result<PermissionScope> read_scope(const json::Value& v) {
  // Only strings and objects reach json::as_variant; other types fail here, with "variant
  // identifier" as the expected type. The returned index is cast straight to PermissionScope, so
  // kScopeNames must list names in the enum's order.
  if (!v.is_string() && !v.is_object()) return fail(json::invalid_type(v, "variant identifier"));
  auto index = TRY(json::as_variant(v, "enum PermissionScope", kScopeNames));
  return static_cast<PermissionScope>(index);
}

}  // namespace context

OpContext OpContext::make(std::string project_id, std::string session_id, context::PermissionScope scope,
                          std::string request_label) {
  return OpContext{ProjectId{std::move(project_id)}, SessionId{std::move(session_id)}, scope,
                   std::move(request_label)};
}

Status OpContext::require(context::PermissionScope required) const {
  if (context::covers(scope, required)) return {};
  return fail(context::scope_denied(scope, required));
}

Result<ProjectId> read_project_id(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "tuple struct ProjectId"));
  return ProjectId{v.get<std::string>()};
}

Result<SessionId> read_session_id(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "tuple struct SessionId"));
  return SessionId{v.get<std::string>()};
}

Result<OpContext> OpContext::from_json(const json::Value& v) {
  return json::read_record<OpContext>(v, "struct OpContext",
                                      {
                                          json::required("project_id", &OpContext::project_id, read_project_id),
                                          json::required("session_id", &OpContext::session_id, read_session_id),
                                          json::required("scope", &OpContext::scope, context::read_scope),
                                          json::required("request_label", &OpContext::request_label, json::as_string),
                                      });
}

}  // namespace kestro
