// The records of the executor protocol (task, result, error, checkpoint,
// grants), their JSON forms, and the rules a claimed task must keep: the
// task contract, the tool grants, safe workspace ids and upload paths, and
// the UTC time text the protocol's messages carry.
//
// The records themselves enforce nothing: an empty id or a zero time-out
// reads and writes fine and is refused later by WireTask::validate.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/clock.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/static_check.hpp"

namespace kestro::wire {

// Outcome of a contract rule: nothing, or the first broken rule's message.
using Check = std::expected<void, std::string>;

// The grants of a task. Unrelated to the ordered level context::PermissionScope.
struct PermissionScope {
  std::vector<std::string> read;     // path scopes, e.g. "workspace"
  std::vector<std::string> write;    // "workspace", "global"
  bool network = false;
  std::vector<std::string> execute;  // command categories, e.g. "test"

  // Every write grant must also be a read grant.
  Check validate() const;
  // Nothing when the scope allows `tool_name` with these arguments, else why not.
  std::optional<std::string> tool_denied_reason(std::string_view tool_name, const json::Value& arguments) const;
  bool can_read(std::string_view grant) const;
  bool can_write(std::string_view grant) const;
  bool can_execute(std::string_view grant) const;
  // PermissionScope { read: ["workspace"], write: [], network: false, execute: ["test"] }
  std::string debug() const;

  bool operator==(const PermissionScope&) const = default;
};

// A task's saved progress, carried as received; nothing here interprets it.
struct Checkpoint {
  std::string task_id;
  std::uint32_t step_index = 0;
  std::vector<std::string> completed_steps;
  std::map<std::string, std::string> output_files;
  std::string state_blob;
  std::string saved_at;

  bool operator==(const Checkpoint&) const = default;
};

struct WireError {
  std::string code;  // upper case, e.g. "TOOL_CONTRACT_MISMATCH"
  std::string message;

  bool operator==(const WireError&) const = default;
};

struct WireResult {
  bool ok = false;
  std::optional<std::string> output;
  std::optional<WireError> error;
  std::optional<bool> check_failed;
  std::optional<std::vector<CheckIssue>> check_errors;
  std::optional<CheckStatus> status;
  std::optional<bool> passed;
  std::optional<std::uint64_t> error_count;

  static WireResult success(std::string output);  // a plain successful call
  // A check that completed clean.
  static WireResult checked_pass(std::string output);
  // A check whose checker could not run.
  static WireResult checker_failed(std::string output);
  // A check that completed with issues; check_failed is set whatever the list holds.
  static WireResult checked_ok(std::string output, const std::vector<CheckIssue>& issues);
  static WireResult fail(std::string code, std::string message);

  bool operator==(const WireResult&) const = default;
};

struct WireTask {
  std::string task_id;
  std::string customer_id;
  std::string project_id;
  std::string session_id;
  std::string workspace_id;  // the task's folder name under the executor's root
  std::string language;      // a language name such as "swift", resolved later
  std::string tool_name;
  json::Value arguments;     // null when missing
  PermissionScope permission_scope;
  std::int64_t timeout = 0;  // seconds
  std::optional<WireResult> result;
  std::optional<Checkpoint> checkpoint;

  // The task contract: ids present, a safe workspace id, 1..=3600 seconds,
  // write grants within read grants.
  Check validate() const;

  bool operator==(const WireTask&) const = default;
};

// ---- JSON ------------------------------------------------------------------

// Untyped values: keys sorted. Absent optional members are left out, never null.
json::Value to_value(const WireTask& t);
json::Value to_value(const WireResult& r);
json::Value to_value(const WireError& e);
json::Value to_value(const Checkpoint& c);
json::Value to_value(const PermissionScope& s);

// The same members in declared order, as the request bodies carry them.
json::Ordered to_ordered(const WireTask& t);
json::Ordered to_ordered(const WireResult& r);
json::Ordered to_ordered(const WireError& e);
json::Ordered to_ordered(const Checkpoint& c);
json::Ordered to_ordered(const PermissionScope& s);

// Compact text, keys in declared order.
std::string to_text(const WireResult& r);
std::string to_text(const WireError& e);
std::string to_text(const Checkpoint& c);

// Readers: an object by key (unknown keys ignored) or an array by position.
// Errors are Serialize with the reader texts ("missing field `ok`",
// "invalid type: null, expected struct PermissionScope", ...).
Result<WireTask> read_task(const json::Value& v);
Result<WireResult> read_result(const json::Value& v);
Result<WireError> read_error(const json::Value& v);
Result<Checkpoint> read_checkpoint(const json::Value& v);
Result<PermissionScope> read_scope(const json::Value& v);

// ---- rules -----------------------------------------------------------------

// One folder name: not empty, not "." or "..", no "/", "\" or ":", no control characters.
bool is_safe_workspace_id(std::string_view id);
// A relative path without "..", drive colons or control characters.
Check validate_upload_path(std::string_view path);

// An id that goes into a request path verbatim must not be able to change
// the path: no control characters, white space, "/", "?", "#", "%" or "\",
// and not "." or "..".
Check validate_path_id(std::string_view id);

// "2000-02-29T23:59:59Z"; a time before 1970 reads as the epoch.
std::string utc_iso8601(clock::WallTime t);
std::string utc_iso8601_now();

}  // namespace kestro::wire

namespace kestro {
using wire::WireError;
using wire::WireResult;
using wire::WireTask;
}  // namespace kestro
