/*
 * Defines the JSON records exchanged with the router: tasks, results, errors, checkpoints and
 * permission scopes. It holds their writers, their readers and the rules they must meet. Each
 * writer is one template body instantiated for both json::Value and json::Ordered, so both forms
 * carry the same keys and optional members. The to_text functions render the ordered form. Each
 * reader hands json::read_record a table of fields, using the required and field helpers and
 * optional_of wrappers for optional members. The rules are the validate methods,
 * tool_denied_reason and the id and path checks, which return a message for the first thing they
 * reject. utc_iso8601 formats wall-clock times to whole seconds.
 */
#include "kestro/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro::wire {
namespace {

// Linear scan with exact string comparison. Grants are matched as given, with no case folding or
// pattern matching.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tests decoded code points rather than raw bytes, so a character in the C1 range is caught as the
// character it is.
bool has_control(std::string_view s) {
  for (char32_t c : text::code_points(s)) {
    if (is_control(c)) return true;
  }
  return false;
}

// Turns a plain reader into one for an optional member by routing it through json::as_optional.
template <class T>
auto optional_of(T reader) {
  return [reader](const json::Value& v) { return json::as_optional(v, reader); };
}

// ---- writers, one body for both key orders ----

template <class J>
J scope_json(const PermissionScope& s) {
  // All four keys are written even when a list is empty.
  J o = J::object();
  o["read"] = s.read;
  o["write"] = s.write;
  o["network"] = s.network;
  o["execute"] = s.execute;
  return o;
}

// Both keys are written; read_error requires both back.
template <class J>
J error_json(const WireError& e) {
  J o = J::object();
  o["code"] = e.code;
  o["message"] = e.message;
  return o;
}

// Every member is written, including an empty completed_steps, output_files or state_blob.
template <class J>
J checkpoint_json(const Checkpoint& c) {
  J o = J::object();
  o["task_id"] = c.task_id;
  o["step_index"] = c.step_index;
  o["completed_steps"] = c.completed_steps;
  o["output_files"] = c.output_files;
  o["state_blob"] = c.state_blob;
  o["saved_at"] = c.saved_at;
  return o;
}

// Only ok is written unconditionally, and the other keys appear only when set. For example,
// success("x") writes {"ok":true,"output":"x"}. Enums go out by name, through status_name and
// issues_to_json.
template <class J>
J result_json(const WireResult& r) {
  J o = J::object();
  o["ok"] = r.ok;
  if (r.output) o["output"] = *r.output;
  if (r.error) o["error"] = error_json<J>(*r.error);
  if (r.check_failed) o["check_failed"] = *r.check_failed;
  if (r.check_errors) o["check_errors"] = J(static_check::issues_to_json(*r.check_errors));
  if (r.status) o["status"] = std::string(static_check::status_name(*r.status));
  if (r.passed) o["passed"] = *r.passed;
  if (r.error_count) o["error_count"] = *r.error_count;
  return o;
}

// The scalar members and arguments are written unconditionally. The nested result and checkpoint
// are left out when absent.
template <class J>
J task_json(const WireTask& t) {
  J o = J::object();
  o["task_id"] = t.task_id;
  o["customer_id"] = t.customer_id;
  o["project_id"] = t.project_id;
  o["session_id"] = t.session_id;
  o["workspace_id"] = t.workspace_id;
  o["language"] = t.language;
  o["tool_name"] = t.tool_name;
  o["arguments"] = J(t.arguments);
  o["permission_scope"] = scope_json<J>(t.permission_scope);
  o["timeout"] = t.timeout;
  if (t.result) o["result"] = result_json<J>(*t.result);
  if (t.checkpoint) o["checkpoint"] = checkpoint_json<J>(*t.checkpoint);
  return o;
}

// Appends "[", then each item through debug_quote separated by ", ", then "]". An empty list gives
// "[]".
void debug_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(list[i]);
  }
  out += ']';
}

}  // namespace

// ---- records ---------------------------------------------------------------

WireResult WireResult::success(std::string output) {
  WireResult r;
  r.ok = true;
  r.output = std::move(output);
  return r;
}

// Success with a check that completed, passed and found zero errors.
WireResult WireResult::checked_pass(std::string output) {
  WireResult r = success(std::move(output));
  r.status = CheckStatus::Completed;
  r.passed = true;
  r.error_count = 0;
  return r;
}

// Leaves ok true even though the checker failed, so the tool output is still delivered.
// error_count stays unset.
WireResult WireResult::checker_failed(std::string output) {
  WireResult r = success(std::move(output));
  r.status = CheckStatus::CheckFailed;
  r.passed = false;
  return r;
}

// passed and error_count are derived from the issues. For example, two issues give passed false
// and error_count 2, while none give passed true and 0.
WireResult WireResult::checked_ok(std::string output, const std::vector<CheckIssue>& issues) {
  WireResult r = success(std::move(output));
  r.check_failed = true;
  r.check_errors = issues;
  r.status = CheckStatus::Completed;
  r.passed = issues.empty();
  r.error_count = issues.size();
  return r;
}

// A failure carries no output, only the code and the message.
WireResult WireResult::fail(std::string code, std::string message) {
  WireResult r;
  r.ok = false;
  r.error = WireError{std::move(code), std::move(message)};
  return r;
}

// ---- writing ---------------------------------------------------------------

json::Value to_value(const WireTask& t) { return task_json<json::Value>(t); }
// Same bodies as the ordered writers below; only the JSON type differs.
json::Value to_value(const WireResult& r) { return result_json<json::Value>(r); }
json::Value to_value(const WireError& e) { return error_json<json::Value>(e); }
json::Value to_value(const Checkpoint& c) { return checkpoint_json<json::Value>(c); }
json::Value to_value(const PermissionScope& s) { return scope_json<json::Value>(s); }

// The ordered forms keep keys in the order the writers insert them.
json::Ordered to_ordered(const WireTask& t) { return task_json<json::Ordered>(t); }
json::Ordered to_ordered(const WireResult& r) { return result_json<json::Ordered>(r); }
json::Ordered to_ordered(const WireError& e) { return error_json<json::Ordered>(e); }
json::Ordered to_ordered(const Checkpoint& c) { return checkpoint_json<json::Ordered>(c); }
json::Ordered to_ordered(const PermissionScope& s) { return scope_json<json::Ordered>(s); }

// Renders the ordered form, so the text's key order matches the writer's.
std::string to_text(const WireResult& r) { return json::dump(to_ordered(r)); }
std::string to_text(const WireError& e) { return json::dump(to_ordered(e)); }
std::string to_text(const Checkpoint& c) { return json::dump(to_ordered(c)); }

// ---- reading ---------------------------------------------------------------

Result<PermissionScope> read_scope(const json::Value& v) {
  // Every entry here goes through json::field, while the records below mark some entries
  // json::required.
  return json::read_record<PermissionScope>(v, "struct PermissionScope",
                                            {
                                                json::field("read", &PermissionScope::read, json::as_string_list),
                                                json::field("write", &PermissionScope::write, json::as_string_list),
                                                json::field("network", &PermissionScope::network, json::as_bool),
                                                json::field("execute", &PermissionScope::execute, json::as_string_list),
                                            });
}

// Both entries are required, matching error_json, which writes both.
Result<WireError> read_error(const json::Value& v) {
  return json::read_record<WireError>(v, "struct WireError",
                                       {
                                           json::required("code", &WireError::code, json::as_string),
                                           json::required("message", &WireError::message, json::as_string),
                                       });
}

// task_id, step_index and saved_at are required; the remaining three go through json::field.
Result<Checkpoint> read_checkpoint(const json::Value& v) {
  return json::read_record<Checkpoint>(
      v, "struct Checkpoint",
      {
          json::required("task_id", &Checkpoint::task_id, json::as_string),
          json::required("step_index", &Checkpoint::step_index, json::as_u32),
          json::field("completed_steps", &Checkpoint::completed_steps, json::as_string_list),
          json::field("output_files", &Checkpoint::output_files, json::as_string_map),
          json::field("state_blob", &Checkpoint::state_blob, json::as_string),
          json::required("saved_at", &Checkpoint::saved_at, json::as_string),
      });
}

// Only ok is required. The rest are optional members read through optional_of, mirroring the keys
// result_json may leave out.
Result<WireResult> read_result(const json::Value& v) {
  return json::read_record<WireResult>(
      v, "struct WireResult",
      {
          json::required("ok", &WireResult::ok, json::as_bool),
          json::field("output", &WireResult::output, optional_of(json::as_string)),
          json::field("error", &WireResult::error, optional_of(read_error)),
          json::field("check_failed", &WireResult::check_failed, optional_of(json::as_bool)),
          json::field("check_errors", &WireResult::check_errors, optional_of(static_check::read_issues)),
          json::field("status", &WireResult::status, optional_of(static_check::read_status)),
          json::field("passed", &WireResult::passed, optional_of(json::as_bool)),
          json::field("error_count", &WireResult::error_count, optional_of(json::as_u64)),
      });
}

// Reading only decodes the task. Its content rules live in WireTask::validate, which callers run
// separately.
Result<WireTask> read_task(const json::Value& v) {
  return json::read_record<WireTask>(
      v, "struct WireTask",
      {
          json::field("task_id", &WireTask::task_id, json::as_string),
          json::field("customer_id", &WireTask::customer_id, json::as_string),
          json::field("project_id", &WireTask::project_id, json::as_string),
          json::field("session_id", &WireTask::session_id, json::as_string),
          json::field("workspace_id", &WireTask::workspace_id, json::as_string),
          json::field("language", &WireTask::language, json::as_string),
          json::field("tool_name", &WireTask::tool_name, json::as_string),
          json::field("arguments", &WireTask::arguments, json::as_any),
          json::field("permission_scope", &WireTask::permission_scope, read_scope),
          json::field("timeout", &WireTask::timeout, json::as_i64),
          json::field("result", &WireTask::result, optional_of(read_result)),
          json::field("checkpoint", &WireTask::checkpoint, optional_of(read_checkpoint)),
      });
}

// ---- rules -----------------------------------------------------------------

Check PermissionScope::validate() const {
  // Every write grant must also be a read grant, and the first one missing is reported. For
  // example, read ["workspace"] with write ["global"] fails naming global. An empty write list
  // passes.
  for (const auto& w : write) {
    if (!contains(read, w)) {
      return std::unexpected(fmt::format("permission_scope: write[{}] not in read (write must be subset of read)", w));
    }
  }
  return {};
}

bool PermissionScope::can_read(std::string_view grant) const { return contains(read, grant); }
bool PermissionScope::can_write(std::string_view grant) const { return contains(write, grant); }
bool PermissionScope::can_execute(std::string_view grant) const { return contains(execute, grant); }

// nullopt means the tool is allowed, and a tool not named here is allowed too. Within one tool the
// checks run in order, so scaffold without write or network reports the write grant.
std::optional<std::string> PermissionScope::tool_denied_reason(std::string_view tool, const json::Value& arguments) const {
  auto is_one_of = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), tool) != names.end();
  };
  if (is_one_of({"list_dir", "read_file", "memory_get", "memory_list", "memory_export"})) {
    if (!can_read("workspace")) return fmt::format("{} denied: permission_scope.read lacks workspace", tool);
    return std::nullopt;
  }
  if (is_one_of({"create_file", "delete_path", "memory_put", "memory_update", "memory_share_set"})) {
    if (!can_write("workspace")) return fmt::format("{} denied: permission_scope.write lacks workspace", tool);
    return std::nullopt;
  }
  if (tool == "run_command") {
    // When arguments are not an object, or category is missing or not a string, the check uses the
    // category "test".
    std::string category = "test";
    if (arguments.is_object()) {
      auto it = arguments.find("category");
      if (it != arguments.end() && it->is_string()) category = it->get<std::string>();
    }
    if (!can_execute(category)) return fmt::format("run_command denied: permission_scope.execute lacks category {}", category);
    return std::nullopt;
  }
  if (tool == "download") {
    if (!network) return std::string("download denied: permission_scope.network not granted");
    return std::nullopt;
  }
  if (tool == "scaffold") {
    if (!can_write("workspace")) return std::string("scaffold denied: permission_scope.write lacks workspace");
    if (!network) return std::string("scaffold denied: permission_scope.network not granted (product upload)");
    return std::nullopt;
  }
  if (tool == "install_tool") {
    if (!network) return std::string("install denied: permission_scope.network not granted (download required)");
    if (!can_write("global")) return std::string("install denied: permission_scope.write lacks global (system-level install)");
    return std::nullopt;
  }
  return std::nullopt;
}

std::string PermissionScope::debug() const {
  std::string out = "PermissionScope { read: ";
  debug_list(out, read);
  out += ", write: ";
  debug_list(out, write);
  out += network ? ", network: true, execute: " : ", network: false, execute: ";
  debug_list(out, execute);
  out += " }";
  return out;
}

// Checks run in order, and the first failure is returned: the five ids, then the workspace id's
// shape, then the timeout, then the scope.
Check WireTask::validate() const {
  const std::pair<const std::string*, const char*> required[] = {
      {&task_id, "task_id must be non-empty"},
      {&customer_id, "customer_id must be non-empty"},
      {&project_id, "project_id must be non-empty"},
      {&session_id, "session_id is required (v1.0)"},
      {&workspace_id, "workspace_id is required (v1.0)"},
  };
  for (const auto& [value, message] : required) {
    if (text::is_blank(*value)) return std::unexpected(std::string(message));
  }
  if (!is_safe_workspace_id(workspace_id)) {
    return std::unexpected(
        fmt::format("workspace_id must be a safe single segment (no abs path / ..): {}", debug_quote(workspace_id)));
  }
  // timeout is in seconds, and both ends of 1..3600 are allowed.
  if (timeout < 1 || timeout > 3600) {
    return std::unexpected(fmt::format("timeout must be 1..=3600 seconds, got {}", timeout));
  }
  return permission_scope.validate();
}

// The id must be one path segment. "ws-1" passes, while "..", "a/b", "a\\b" and "C:" fail.
bool is_safe_workspace_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of("/\\:") != std::string_view::npos) return false;
  return !has_control(id);
}

// Checks run in order: empty, leading separator, any colon, any ".." component, then control
// characters.
Check validate_upload_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("path must be non-empty"));
  if (path.front() == '/' || path.front() == '\\') {
    return std::unexpected(fmt::format("path must be relative (no leading separator): {}", debug_quote(path)));
  }
  if (path.find(':') != std::string_view::npos) {
    return std::unexpected(fmt::format("path must be relative (no drive/colon): {}", debug_quote(path)));
  }
  // Splits on both "/" and "\\" and rejects a component equal to "..". "a/../b" and "a\\.." fail,
  // while "a/..b" and "a//b" pass.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") {
      return std::unexpected(fmt::format("path traversal forbidden (..): {}", debug_quote(path)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (has_control(path)) return std::unexpected(fmt::format("path contains control characters: {}", debug_quote(path)));
  return {};
}

// Screens an id before it is spliced into a request path.
Check validate_path_id(std::string_view id) {
  // Not a name but a step: a server or proxy normalising the path would
  // take the request to another resource.
  if (id == "." || id == "..") return std::unexpected(fmt::format("id must not be \".\" or \"..\": {}", debug_quote(id)));
  for (char32_t c : text::code_points(id)) {
    // "/" would add a segment, "?" would start a query, "#" a fragment and "%" an escape, so any
    // of them would change which URL is requested.
    if (is_control(c) || text::is_space(c) || c == U'/' || c == U'?' || c == U'#' || c == U'%' || c == U'\\') {
      return std::unexpected(fmt::format(
          "id must not hold control characters, white space, \"/\", \"?\", \"#\", \"%\" or \"\\\": {}", debug_quote(id)));
    }
  }
  return {};
}

// Times before the epoch are clamped to it. For 0 s: days 0, z 719468, era 4, doe 135080, yoe 369,
// doy 306, mp 10, day 1, month 1, year 1970, giving 1970-01-01T00:00:00Z.
std::string utc_iso8601(clock::WallTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::int64_t secs = since < 0 ? 0 : since;
  const std::int64_t days = secs / 86400, sod = secs % 86400;
  // Days to a proleptic Gregorian date, eras of 400 years starting on 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The divisions by 1460, 36524 and 146096 take out the leap days at the 4-, 100- and 400-year
  // boundaries before dividing by 365.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, 0 to 11, so February's leap day falls at the end of the year
  // being counted.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, because the counted year starts in
  // March.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, sod / 3600, sod % 3600 / 60, sod % 60);
}

// Wall-clock now, to whole seconds.
std::string utc_iso8601_now() { return utc_iso8601(clock::wall_now()); }

}  // namespace kestro::wire
