// An in-process stand-in for the cloud task router, for self-tests: plain
// HTTP/1.1 with JSON bodies on 127.0.0.1 only, one accept thread and one
// thread per connection, every route applied under one mutex, and
// everything it receives recorded for the test to read afterwards.
//
// It serves until the process ends; there is no stop. Never started by the
// windowed program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/wire.hpp"

namespace kestro::wire_mock {

struct MockTask {
  WireTask task;                           // as posted
  std::optional<std::string> executor_id;  // the executor it was assigned to
  std::string status;                      // "CREATED", "RUNNING", "COMPLETED", ...
  std::optional<WireResult> result;
};

struct LogEntry {
  std::string task_id;
  std::uint64_t seq = 0;
  std::string level;
  std::string text;
  bool operator==(const LogEntry&) const = default;
};

struct HeartbeatEntry {
  std::string task_id;
  std::uint64_t seq = 0;
  bool operator==(const HeartbeatEntry&) const = default;
};

struct TaskCreatedEntry {
  std::string task_id;
  bool accepted = false;
  std::optional<std::string> reject_reason;
  bool operator==(const TaskCreatedEntry&) const = default;
};

struct StatusChangedEntry {
  std::string task_id;
  std::string from_status;
  std::string to_status;
  bool operator==(const StatusChangedEntry&) const = default;
};

struct UploadEntry {
  std::string task_id;
  std::vector<std::pair<std::string, std::string>> files;  // (path, content_b64) accepted
  std::uint64_t seq = 0;
  bool operator==(const UploadEntry&) const = default;
};

// Everything the mock received; entries are only ever added.
struct MockState {
  std::map<std::pair<std::string, std::string>, bool> bindings;  // (executor, project) -> online
  std::map<std::string, std::uint32_t> register_count;
  std::map<std::string, MockTask> tasks;
  std::vector<LogEntry> logs;
  std::vector<HeartbeatEntry> heartbeats;
  std::vector<TaskCreatedEntry> task_created;
  std::vector<StatusChangedEntry> status_changed;
  std::vector<std::string> order;  // task ids in posting order, repeats included
  std::vector<UploadEntry> uploads;
  // "METHOD path" of every request routed, in arrival order, so a test can
  // check the order of messages across the collections above.
  std::vector<std::string> received;
  // Test switches; the mock never sets them itself.
  std::optional<std::chrono::milliseconds> poll_delay;  // every poll waits this long first
  bool register_conflict = false;                       // refuse every registration
};

// The state and the one mutex every route runs under.
struct SharedState {
  std::mutex mutex;
  MockState state;
  // Fixed at start, read without the lock: with a secret, only requests
  // whose path begins with "/{secret}/" are routed (see start).
  std::string secret;
};

struct MockRouter {
  std::string base_url;  // "http://127.0.0.1:{port}", then "/{secret}" when it has one
  std::shared_ptr<SharedState> state;
  std::uint16_t port = 0;

  // Runs `f` on the state under its lock.
  template <class F>
  auto with_state(F&& f) const {
    std::lock_guard lock(state->mutex);
    return f(state->state);
  }
};

struct Request {
  std::string method;
  std::string path;  // as sent, query text included
  json::Value body;  // null without a body or for a body that is not JSON
};

// Status and JSON value; a null value is sent as an empty body.
struct RouteReply {
  std::uint16_t status = 200;
  json::Value value;
};

// Binds 127.0.0.1:port (0: any free port) and starts accepting; a client may
// connect as soon as this returns.
//
// Loopback is open to every account of the machine. With a secret (a per-run
// random text, one plain path segment), the router answers only callers that
// know it: a request is routed only when its path begins with "/{secret}/",
// and then as if the rest were its whole path; any other request gets 404
// before its body is read, and changes and records nothing. `base_url` then
// ends in "/{secret}", the address clients are handed.
Result<MockRouter> start(std::uint16_t port);
Result<MockRouter> start(std::uint16_t port, std::string secret);

// Serves one accepted connection (one request, one reply) and closes it.
void handle(int fd, std::shared_ptr<SharedState> state);

// The rest of `path` after "/{secret}" when it begins with "/{secret}/"
// (the secret compared in constant time), else nothing. An empty secret
// lets every path through unchanged.
std::optional<std::string_view> behind_secret(std::string_view path, std::string_view secret);

// Closes a connection whose refusal has been written but whose body was
// never read. Closing with unread bytes resets the connection, and the
// reset can reach the peer before the refusal does, so it would read a
// broken connection instead of the 404: the rest is taken in and dropped
// first, for at most a second and a bounded amount.
void close_refused(int fd);

// The fixed routes (exact method and path), then route_by_prefix.
RouteReply route(const Request& req, MockState& state);
// The path-parameter routes ("/task/poll/", "/result/", ...) whatever the
// method, and the catch-all 404.
RouteReply route_by_prefix(const Request& req, MockState& state);

// 400 {"error":{"code":"TOOL_CONTRACT_MISMATCH","message":M}}.
RouteReply err(std::string message);
// The member's text when `v` is an object whose `key` member is a JSON string.
std::optional<std::string> str_of(const json::Value& v, std::string_view key);

}  // namespace kestro::wire_mock

namespace kestro {
using wire_mock::MockRouter;
using wire_mock::MockState;
}  // namespace kestro
