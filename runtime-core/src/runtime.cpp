/*
 * Decides which status changes a task may make, turns Task records into JSON and back, and keeps
 * tasks in one of two stores keyed by task id. legal_next maps a current status and a transition
 * to the next status, or fails with an invalid_state error. InMemoryStore holds copies in a map.
 * MemoryStateStore keeps each task as a checkpoint holding Task::to_json text and reads it back
 * through Task::from_json, so the keys the two write and read must stay in step.
 */
#include "kestro/runtime.hpp"

#include <fmt/format.h>

#include "kestro/memory.hpp"

namespace kestro {

namespace runtime {

// Each status accepts only the transitions listed under it. For example, Running with Fail gives
// Repairing, Verifying with Succeed gives Succeeded, and Paused with Start matches nothing and
// fails. Since t is one value, at most one of the ifs in a case can match.
Result<TaskStatus> legal_next(TaskStatus current, Transition t) {
  using S = TaskStatus;
  using T = Transition;
  // Stays empty when the switch finds no move; that empty value is what lets the Cancel fallback
  // and then the error below run.
  std::optional<S> next;
  switch (current) {
    case S::Created:
      if (t == T::Plan) next = S::Planning;
      break;
    case S::Planning:
      if (t == T::Ready) next = S::Ready;
      break;
    case S::Ready:
      if (t == T::Start) next = S::Running;
      break;
    case S::Running:
      if (t == T::Verify) next = S::Verifying;
      if (t == T::Fail) next = S::Repairing;
      if (t == T::FailTerminal) next = S::Failed;
      if (t == T::Pause) next = S::Paused;
      if (t == T::Quarantine) next = S::Quarantined;
      break;
    case S::Verifying:
      if (t == T::Complete) next = S::Completed;
      if (t == T::Succeed) next = S::Succeeded;
      if (t == T::Fail) next = S::Repairing;
      if (t == T::FailTerminal) next = S::Failed;
      if (t == T::NeedAttention) next = S::NeedsAttention;
      break;
    case S::Repairing:
      if (t == T::Verify) next = S::Verifying;
      if (t == T::FailTerminal) next = S::Failed;
      break;
    case S::Paused:
      if (t == T::Resume) next = S::Resuming;
      break;
    // Resuming and Quarantined share one rule: only Start, which goes back to Running.
    case S::Resuming:
    case S::Quarantined:
      if (t == T::Start) next = S::Running;
      break;
    case S::NeedsAttention:
      if (t == T::FailTerminal) next = S::Failed;
      break;
    // No transition is listed for these statuses, so only the Cancel fallback can move them, and
    // only where is_terminal returns false.
    case S::Completed:
    case S::Succeeded:
    case S::Failed:
    case S::Cancelled:
    case S::WaitingApproval:
      break;
  }
  // Any state that is not terminal can be cancelled.
  if (!next && t == T::Cancel && !is_terminal(current)) next = S::Cancelled;
  // The message names both sides, built from transition_name and display_name, so a caller can
  // tell which move was refused.
  if (!next)
    return fail(Error::invalid_state(fmt::format("cannot apply {} from {}", transition_name(t), display_name(current))));
  return *next;
}

}  // namespace runtime

// session_id is built from task_id and workspace_id is copied from project_id before each is moved
// from; swapping those lines would read moved-from strings. Example: task id "t1" gives session id
// "session-t1".
Task Task::make(std::string task_id, std::string project_id) {
  Task t;
  t.session_id = fmt::format("session-{}", task_id);
  t.task_id = std::move(task_id);
  t.customer_id = "demo-customer";
  t.workspace_id = project_id;
  t.project_id = std::move(project_id);
  t.arguments = nullptr;
  t.permission_scope = "WriteWorkspace";
  t.timeout_ms = 30000;
  return t;
}

// out starts as "{", so a size above 1 means a pair is already written and a comma is needed. Keys
// go through json::dump so they come out quoted and escaped.
std::string Task::to_json() const {
  // Written by hand to keep the declared key order around values (the
  // arguments and result) that are plain JSON.
  std::string out = "{";
  auto add = [&](std::string_view key, const std::string& value) {
    if (out.size() > 1) out += ',';
    out += json::dump(json::Value(std::string(key)));
    out += ':';
    out += value;
  };
  auto str = [](const std::string& s) { return json::dump(json::Value(s)); };
  add("task_id", str(task_id));
  add("customer_id", str(customer_id));
  add("project_id", str(project_id));
  add("session_id", str(session_id));
  add("workspace_id", str(workspace_id));
  add("language", str(language));
  add("tool_name", str(tool_name));
  add("arguments", json::dump(arguments));
  add("permission_scope", str(permission_scope));
  add("timeout_ms", std::to_string(timeout_ms));
  // An unset result is written as JSON null; from_value reads it back through as_optional.
  add("result", result ? json::dump(*result) : "null");
  add("status", str(std::string(runtime::variant_name(status))));
  add("completed_steps", json::dump(json::Value(completed_steps)));
  // Unlike result, an unset start time leaves the key out entirely; from_value reads it with
  // json::field, so the missing key is accepted there.
  if (started_at_millis) add("started_at_millis", std::to_string(*started_at_millis));
  out += '}';
  return out;
}

// A parse failure returns early through TRY; only well-formed JSON reaches from_value.
Result<Task> Task::from_json(std::string_view text) {
  const json::Value v = TRY(json::parse(text));
  return from_value(v);
}

// Fields read with json::required must be present, while the two read with json::field may be
// absent; status is matched against runtime::kStatusVariants and cast back to TaskStatus.
Result<Task> Task::from_value(const json::Value& v) {
  auto read_status = [](const json::Value& s) -> Result<TaskStatus> {
    return static_cast<TaskStatus>(TRY(json::as_variant(s, "enum TaskStatus", runtime::kStatusVariants)));
  };
  auto read_result = [](const json::Value& r) { return json::as_optional(r, json::as_any); };
  auto read_started = [](const json::Value& r) { return json::as_optional(r, json::as_i64); };
  auto read = json::read_record<Task>(v, "struct Task",
                                      {
                                          json::required("task_id", &Task::task_id, json::as_string),
                                          json::required("customer_id", &Task::customer_id, json::as_string),
                                          json::required("project_id", &Task::project_id, json::as_string),
                                          json::required("session_id", &Task::session_id, json::as_string),
                                          json::required("workspace_id", &Task::workspace_id, json::as_string),
                                          json::required("language", &Task::language, json::as_string),
                                          json::required("tool_name", &Task::tool_name, json::as_string),
                                          json::required("arguments", &Task::arguments, json::as_any),
                                          json::required("permission_scope", &Task::permission_scope, json::as_string),
                                          json::required("timeout_ms", &Task::timeout_ms, json::as_u64),
                                          json::field("result", &Task::result, read_result),
                                          json::required("status", &Task::status, read_status),
                                          json::required("completed_steps", &Task::completed_steps,
                                                         json::as_string_list),
                                          json::field("started_at_millis", &Task::started_at_millis, read_started),
                                      });
  // Any read_record failure is reported as a serialize error carrying the reader's own message.
  if (!read) return fail(Error::serialize(read.error().message()));
  return std::move(*read);
}

// A missing id is a success with an empty optional, not an error; a found task is returned as a
// copy of the stored one.
Result<std::optional<Task>> InMemoryStore::load(std::string_view task_id) {
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::optional<Task>{};
  return std::optional<Task>{it->second};
}

// insert_or_assign lets a later save replace an earlier one for the same task id.
Status InMemoryStore::save(const Task& task) {
  tasks_.insert_or_assign(task.task_id, task);
  return ok();
}

// No checkpoint gives an empty optional; a checkpoint whose text fails from_json gives an error
// instead.
Result<std::optional<Task>> MemoryStateStore::load(std::string_view task_id) {
  auto blob = TRY(memory_->load_checkpoint(task_id));
  if (!blob) return std::optional<Task>{};
  return std::optional<Task>{TRY(Task::from_json(*blob))};
}

Status MemoryStateStore::save(const Task& task) {
  // The checkpoint is filed under both the task id and the project id.
  return memory_->save_checkpoint(task.task_id, task.project_id, task.to_json());
}

}  // namespace kestro
