#include "kestro/wire_mock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kestro/text.hpp"

namespace kestro::wire_mock {
namespace {

json::Value object() { return json::Value::object(); }

// Every error reply has the same shape: {"error": {"code": ..., "message": ...}} under the given
// HTTP status.
RouteReply refuse(std::uint16_t status, std::string_view code, std::string_view message) {
  json::Value v = object();
  v["error"] = {{"code", code}, {"message", message}};
  return {status, std::move(v)};
}

RouteReply invalid_state(std::string_view message) { return refuse(409, "INVALID_STATE", message); }

// True only when `key` holds a JSON boolean true; a missing key, a string "true" or a non-object
// all give false.
bool flag_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Non-negative integers only; anything else counts as 0.
std::uint64_t seq_of(const json::Value& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("seq");
  if (it == v.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Decimal u64 with one optional leading "+"; anything else is 0.
std::uint64_t content_length(std::string_view s) {
  // Example: "+42" becomes "42" and gives 42; "+" alone is empty after the prefix and gives 0, as
  // do "4x" and "-1".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow check before multiplying: with value 1844674407370955161 and digit 6, (UINT64_MAX -
    // 6) / 10 is 1844674407370955160, so the text is refused as 0 rather than wrapping.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

// The expected body length of a head: the last line beginning with exactly
// "Content-Length:" (this case only) counts; none counts as 0.
std::uint64_t stated_length(std::string_view head_bytes) {
  // Example: "POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n" gives 12. Only the exact-case prefix
  // matches, so "content-length: 12" counts as no header and gives 0.
  const std::string head = text::decode_lossy(head_bytes);
  std::uint64_t expected = 0;
  // Starts at the first newline, so the request line is never read as a header; a head without any
  // newline gives 0.
  std::size_t start = head.find('\n');
  while (start != std::string::npos && start < head.size()) {
    ++start;
    const std::size_t lf = head.find('\n', start);
    std::string_view line = std::string_view(head).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Each match overwrites `expected`, so with two Content-Length lines the later one wins; an
    // unparseable value resets it to 0.
    if (line.starts_with("Content-Length:")) expected = content_length(text::trim(line.substr(15)));
    start = lf;
  }
  return expected;
}

std::string reply_text(const RouteReply& reply) {
  // A null value (as in a 204) sends an empty body with Content-Length 0; every reply asks the
  // client to close the connection.
  const std::string body = reply.value.is_null() ? std::string() : json::dump(reply.value);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      reply.status, reason_phrase(reply.status), body.size());
  out += body;
  return out;
}

// Turns statuses raised by the server itself (head or body too large, a failing hook) into JSON
// error replies; any other status, such as a request outside the secret, becomes a 404
// TOOL_NOT_FOUND.
RouteReply refusal_of(std::uint16_t status) {
  switch (status) {
    case 413: return refuse(413, "TOOL_CONTRACT_MISMATCH", "request body too large");
    case 431: return refuse(431, "TOOL_CONTRACT_MISMATCH", "request head too large");
    case 500: return refuse(500, "TOOL_CONTRACT_MISMATCH", "request could not be handled");
    default: return refuse(404, "TOOL_NOT_FOUND", "not found");
  }
}

// ---- routes ----

RouteReply route_register(const Request& req, MockState& s) {
  // Missing or non-string ids become empty strings, which the next check refuses with a 400.
  const std::string e = str_of(req.body, "executor_id").value_or("");
  const std::string p = str_of(req.body, "project_id").value_or("");
  if (e.empty() || p.empty()) return err("executor_id/project_id required");
  // While register_conflict is set every registration is refused with 409, whatever the ids.
  if (s.register_conflict) return invalid_state("executor_id already bound to another project");
  // Registering marks the executor-project pair as online and counts registrations per executor,
  // including repeats of the same pair.
  s.bindings[{e, p}] = true;
  ++s.register_count[e];
  json::Value v = object();
  v["ok"] = true;
  v["executor_id"] = e;
  v["project_id"] = p;
  return {200, std::move(v)};
}

RouteReply route_post_task(const Request& req, MockState& s) {
  auto task = wire::read_task(req.body);
  if (!task) return err(task.error().message());
  if (auto c = task->validate(); !c) return err(c.error());
  std::optional<std::string> executor;
  // Picks the first online binding whose project matches in the iteration order of bindings; a
  // task posted for a project with no such binding is refused rather than stored.
  for (const auto& [key, online] : s.bindings) {
    if (online && key.second == task->project_id) {
      executor = key.first;
      break;
    }
  }
  if (!executor) return invalid_state("no online local executor for project; local route refused (no legacy fallback)");
  const std::string id = task->task_id;
  // The task starts as CREATED with no result; a repeated task_id replaces the stored task, and
  // its id is appended to `order` again.
  s.tasks[id] = MockTask{std::move(*task), std::move(executor), "CREATED", std::nullopt};
  s.order.push_back(id);
  json::Value v = object();
  v["ok"] = true;
  v["task_id"] = id;
  v["status"] = "CREATED";
  return {200, std::move(v)};
}

RouteReply route_update_status(const Request& req, MockState& s) {
  const std::string id = str_of(req.body, "task_id").value_or("");
  const std::string from = str_of(req.body, "from_status").value_or("");
  const std::string to = str_of(req.body, "expected_status").value_or("");
  auto it = s.tasks.find(id);
  // Acts as a compare-and-set: the change applies only when the task exists and its current status
  // equals from_status, and it then takes the value sent as expected_status.
  if (it == s.tasks.end() || it->second.status != from) return invalid_state("illegal state for update_status");
  it->second.status = to;
  json::Value v = object();
  v["ok"] = true;
  v["task_id"] = id;
  v["status"] = to;
  return {200, std::move(v)};
}

RouteReply ok_reply() {
  json::Value v = object();
  v["ok"] = true;
  return {200, std::move(v)};
}

RouteReply ok_task(const std::string& id) {
  json::Value v = object();
  v["ok"] = true;
  v["task_id"] = id;
  return {200, std::move(v)};
}

RouteReply route_poll(const std::string& executor, MockState& s) {
  // A poll marks every binding of this executor online, so later posted tasks for its projects can
  // be routed to it.
  for (auto& [key, online] : s.bindings) {
    if (key.first == executor) online = true;
  }
  // With tasks_held set, polls return 204 even when tasks wait, after still marking the executor
  // online.
  if (s.tasks_held) return {204, nullptr};
  for (const auto& id : s.order) {
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) continue;
    MockTask& t = it->second;
    if (t.executor_id != executor) continue;
    // Hands out the oldest CREATED task of this executor in posting order; a RUNNING task is
    // handed out again only when its id is in handed_out_before, and that mark is used up here.
    if (t.status != "CREATED" && !(t.status == "RUNNING" && s.handed_out_before.contains(id))) continue;
    s.handed_out_before.erase(id);
    t.status = "RUNNING";
    return {200, wire::to_value(t.task)};
  }
  return {204, nullptr};
}

// The fault the next result of task `id` meets, using one of its times.
std::optional<ResultFault> take_fault(MockState& s, const std::string& id) {
  // Example: a fault with times 2 meets the first two results of the task and returns nullopt from
  // the third on; the returned copy keeps the fault's fields after the decrement.
  auto it = s.result_faults.find(id);
  if (it == s.result_faults.end() || it->second.times == 0) return std::nullopt;
  --it->second.times;
  return it->second;
}

RouteReply route_result(const Request& req, const std::string& id, MockState& s) {
  if (s.results_unavailable.contains(id)) return refuse(503, "UNAVAILABLE", "result store unavailable");
  // A late or held answer's time was taken when the request came in (see start).
  std::string interim;
  // Late and Hold faults are skipped here, because serve in start already used one of their times
  // when the request arrived; taking one again would count a single request twice.
  if (auto it = s.result_faults.find(id); it != s.result_faults.end() && it->second.kind != ResultFault::Kind::Late &&
                                          it->second.kind != ResultFault::Kind::Hold) {
    if (auto fault = take_fault(s, id)) {
      // A Drop fault makes handle send only the interim bytes and no HTTP reply, and the task's
      // state is left as it was.
      if (fault->kind == ResultFault::Kind::Drop)
        return RouteReply{.status = 0, .value = nullptr, .drop = true, .interim = std::move(fault->interim)};
      // Any fault kind other than Interim refuses with the fault's own status, code and message,
      // again without touching the task.
      if (fault->kind != ResultFault::Kind::Interim) return refuse(fault->status, fault->code, fault->message);
      interim = std::move(fault->interim);
    }
  }
  auto it = s.tasks.find(id);
  // A result is accepted only for a RUNNING task; an unknown task or one already finished gets a
  // 409.
  if (it == s.tasks.end() || it->second.status != "RUNNING") return invalid_state("illegal state for result");
  const json::Value member = req.body.is_object() && req.body.contains("result") ? req.body["result"] : json::Value();
  auto result = wire::read_result(member);
  // A missing or unreadable "result" member is still stored, as a failed result, so the task ends
  // FAILED instead of staying RUNNING.
  WireResult stored = result ? std::move(*result) : WireResult::fail("TOOL_CONTRACT_MISMATCH", "result must be object");
  it->second.status = stored.ok ? "COMPLETED" : "FAILED";
  it->second.result = std::move(stored);
  // A stored result also clears any re-delivery mark, so a later poll cannot hand the task out
  // again.
  s.handed_out_before.erase(id);
  RouteReply reply = ok_task(id);
  reply.interim = std::move(interim);
  return reply;
}

RouteReply route_upload(const Request& req, const std::string& id, MockState& s) {
  // Every upload is recorded, even when each of its files is rejected or the body has no files
  // array, with seq taken from the body or 0.
  UploadEntry entry{id, {}, seq_of(req.body)};
  json::Value rejected = json::Value::array();
  if (req.body.is_object()) {
    if (auto files = req.body.find("files"); files != req.body.end() && files->is_array()) {
      for (const auto& f : *files) {
        std::string path = str_of(f, "path").value_or("");
        std::string content = str_of(f, "content_b64").value_or("");
        // Paths failing validate_upload_path are listed with the reason in "rejected"; the rest
        // are kept with their content_b64 text as sent.
        if (auto c = wire::validate_upload_path(path); !c) {
          rejected.push_back({{"path", path}, {"reason", c.error()}});
        } else {
          entry.files.emplace_back(std::move(path), std::move(content));
        }
      }
    }
  }
  json::Value v = object();
  v["accepted"] = entry.files.size();
  v["rejected"] = std::move(rejected);
  s.uploads.push_back(std::move(entry));
  return {200, std::move(v)};
}

}  // namespace

// Builds the 400 reply used for malformed requests; the message is passed to the caller as it
// stands.
RouteReply err(std::string message) { return refuse(400, "TOOL_CONTRACT_MISMATCH", message); }

// Gives nullopt for a non-object, a missing key or a non-string value; callers use value_or to
// fall back.
std::optional<std::string> str_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Dispatches on method and exact path first; anything not matched, including methods other than
// GET and POST, falls through to the prefix routes.
RouteReply route(const Request& req, MockState& s) {
  const std::string_view m = req.method, p = req.path;
  if (m == "GET" && p == "/health") return ok_reply();
  if (m == "POST") {
    if (p == "/executor/register") return route_register(req, s);
    if (p == "/task") return route_post_task(req, s);
    if (p == "/task_created") {
      const std::string id = str_of(req.body, "task_id").value_or("");
      // Example: acks_refused["t1"] = 2 makes the first two acks of t1 get 503 and records the
      // third; refused acks are not recorded.
      if (auto it = s.acks_refused.find(id); it != s.acks_refused.end() && it->second > 0) {
        --it->second;
        return refuse(503, "UNAVAILABLE", "task store unavailable");
      }
      // The entry keeps whether "accepted" was a true boolean and the reject_reason only when it
      // was a string.
      s.task_created.push_back(TaskCreatedEntry{str_of(req.body, "task_id").value_or(""),
                                                flag_of(req.body, "accepted"), str_of(req.body, "reject_reason")});
      return ok_reply();
    }
    if (p == "/update_status") return route_update_status(req, s);
    if (p == "/status_changed") {
      s.status_changed.push_back(StatusChangedEntry{str_of(req.body, "task_id").value_or(""),
                                                    str_of(req.body, "from_status").value_or(""),
                                                    str_of(req.body, "to_status").value_or("")});
      return ok_reply();
    }
    if (p == "/checkpoint_saved") return ok_reply();
  }
  // The prefix routes below are reached for any method, since they do not check it.
  return route_by_prefix(req, s);
}

RouteReply route_by_prefix(const Request& req, MockState& s) {
  const std::string_view p = req.path;
  // Returns the path after the prefix as the task or executor id, so "/task/poll/e1" gives "e1".
  auto rest = [&](std::string_view prefix) { return std::string(p.substr(prefix.size())); };
  if (p.starts_with("/task/poll/")) return route_poll(rest("/task/poll/"), s);
  if (p.starts_with("/result/")) return route_result(req, rest("/result/"), s);
  if (p.starts_with("/log/")) {
    // A task listed in logs_refused gets 503 for each log line and nothing is recorded; otherwise
    // the line is kept with level "info" when none is given.
    if (s.logs_refused.contains(rest("/log/"))) return refuse(503, "UNAVAILABLE", "log store unavailable");
    s.logs.push_back(LogEntry{rest("/log/"), seq_of(req.body), str_of(req.body, "level").value_or("info"),
                              str_of(req.body, "text").value_or("")});
    return ok_reply();
  }
  if (p.starts_with("/heartbeat/")) {
    const std::string id = rest("/heartbeat/");
    const std::uint64_t seq = seq_of(req.body);
    s.heartbeats.push_back(HeartbeatEntry{id, seq});
    RouteReply r = ok_task(id);
    // The heartbeat reply echoes the seq it read, 0 when absent or not an unsigned integer.
    r.value["seq"] = seq;
    return r;
  }
  if (p.starts_with("/cancel/")) {
    const std::string id = rest("/cancel/");
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return invalid_state("illegal state for cancel");
    std::string& status = it->second.status;
    // Cancelling works only from CREATED, RUNNING or VERIFYING; a second cancel of the same task
    // gets 409.
    if (status != "CREATED" && status != "RUNNING" && status != "VERIFYING") return invalid_state("illegal state for cancel");
    status = "CANCELLED";
    return ok_task(id);
  }
  if (p.starts_with("/status/")) {
    const std::string id = rest("/status/");
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return refuse(404, "TOOL_NOT_FOUND", "task not found");
    json::Value v = object();
    v["task_id"] = id;
    v["status"] = it->second.status;
    // The status reply always carries "error": null alongside the task's current status.
    v["error"] = nullptr;
    return {200, std::move(v)};
  }
  if (p.starts_with("/upload/")) return route_upload(req, rest("/upload/"), s);
  return refuse(404, "TOOL_NOT_FOUND", "not found");
}

// Example: path "/k1/task/poll/e1" with secret "k1" gives "/task/poll/e1"; "/k1" without a
// following slash or "/k2/task" gives nullopt. An empty secret passes every path unchanged.
std::optional<std::string_view> behind_secret(std::string_view path, std::string_view secret) {
  if (secret.empty()) return path;
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view rest = path.substr(1);
  const std::size_t end = rest.find('/');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view given = rest.substr(0, end);
  // Constant time, so that the time of a refusal tells nothing of how much
  // of a guess was right; only the length (fixed per run) can show.
  if (given.size() != secret.size() || CRYPTO_memcmp(given.data(), secret.data(), secret.size()) != 0)
    return std::nullopt;
  return rest.substr(end);
}

std::string handle(std::string_view head_bytes, std::string body, SharedState& shared) {
  Request req;
  const std::string head = text::decode_lossy(head_bytes);
  const std::string_view first = std::string_view(head).substr(0, head.find('\n'));
  // The first two whitespace-separated words of the request line become method and path; a missing
  // word leaves that field empty, which no route matches.
  const auto words = text::split_whitespace(first.ends_with('\r') ? first.substr(0, first.size() - 1) : first);
  if (!words.empty()) req.method = std::string(words[0]);
  if (words.size() > 1) req.path = std::string(words[1]);
  auto inner = behind_secret(req.path, shared.secret);
  // A request outside the secret gets the plain 404 JSON reply without reaching any route or being
  // recorded.
  if (!inner) return reply_text(refusal_of(404));
  req.path = std::string(*inner);
  if (!body.empty()) {
    // A body that does not parse as JSON leaves req.body at its default, so routes see missing
    // fields rather than an error.
    if (auto v = json::parse(body)) req.body = std::move(*v);
  }
  RouteReply reply;
  RouteKeeper keeper;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state.keep_records) shared.state.received.push_back(req.method + " " + req.path);
    // The keeper is copied under the lock so it can be called after the lock is released.
    keeper = shared.keeper;
    if (!keeper) reply = route(req, shared.state);
  }
  // With a keeper set, the route runs inside the function passed to the keeper, which takes the
  // mutex itself; the keeper can therefore run its own code before or after the route without
  // holding the mutex.
  if (keeper)
    reply = keeper([&] {
      std::lock_guard lock(shared.mutex);
      return route(req, shared.state);
    });
  // For a Drop fault only the interim bytes are sent; otherwise they go in front of the status
  // line of the real reply.
  if (reply.drop) return reply.interim;
  return reply.interim + reply_text(reply);
}

namespace {

// How long a held result waits at most when its fault names no time.
constexpr std::chrono::milliseconds kHoldBound{60'000};

// A held result of task `id` is answered now: it no longer counts as held.
void end_hold(SharedState& shared, const std::string& id, const std::shared_ptr<bool>& held) {
  // Removes only this request's own hold pointer, so other held results for the same task stay
  // held; a hold already removed by release_results is simply not found.
  std::lock_guard lock(shared.mutex);
  auto [from, to] = shared.holds.equal_range(id);
  for (auto it = from; it != to; ++it) {
    if (it->second == held) {
      shared.holds.erase(it);
      break;
    }
  }
  auto& count = shared.state.results_held;
  // The per-task count of held results is decremented on every end, and the entry is erased at
  // zero so an absent key means none held.
  if (auto it = count.find(id); it != count.end() && --it->second == 0) count.erase(it);
}

}  // namespace

// Marks every pending hold for the task as released and forgets them; the connections then see
// `ready` turn true.
void MockRouter::release_results(std::string_view task_id) const {
  {
    std::lock_guard lock(state->mutex);
    auto [from, to] = state->holds.equal_range(std::string(task_id));
    for (auto it = from; it != to; ++it) *it->second = true;
    state->holds.erase(from, to);
  }
  // Called outside the lock; without the wake-up the loop would only notice the release when poll
  // returns for another reason or a deadline.
  if (state->wake) state->wake();
}

Result<MockRouter> start(std::uint16_t port) { return start(port, std::string()); }

Result<MockRouter> start(std::uint16_t port, std::string secret) {
  if (!secret.empty()) {
    // The secret must pass validate_path_id because it becomes a path segment of the base URL.
    if (auto c = wire::validate_path_id(secret); !c) return fail(Error::other(fmt::format("router secret: {}", c.error())));
  }
  auto shared = std::make_shared<SharedState>();
  shared->secret = secret;
  ServerHandlers handlers{
      .body_length = stated_length,
      .serve =
          [shared](Received r) {
            std::optional<std::chrono::milliseconds> delay;
            std::string id;
            std::shared_ptr<bool> held;  // set once the hold is let go
            std::function<void()> on_hold;
            // The path is read from the raw head here, before handle runs, so the delay can be
            // decided on the loop thread before any route executes.
            if (auto at = r.head.find(' '); at != std::string::npos) {
              const auto path = behind_secret(std::string_view(r.head).substr(at + 1), shared->secret);
              if (path && path->starts_with("/task/poll/")) {
                std::lock_guard lock(shared->mutex);
                delay = shared->state.poll_delay;
              } else if (path && path->starts_with("/result/")) {
                // Example: after the secret is stripped the path reads "/result/t1
                // HTTP/1.1\r\n...", so the id runs from offset 8 up to the first space and is
                // "t1".
                id = std::string(path->substr(8, path->find(' ') - 8));
                std::lock_guard lock(shared->mutex);
                auto& faults = shared->state.result_faults;
                if (auto it = faults.find(id); it != faults.end() && it->second.kind == ResultFault::Kind::Late) {
                  // A Late fault only delays the reply by its late time; once its times are used
                  // up the reply comes at once and route_result ignores the fault.
                  if (take_fault(shared->state, id)) delay = it->second.late;
                } else if (it != faults.end() && it->second.kind == ResultFault::Kind::Hold) {
                  if (auto fault = take_fault(shared->state, id)) {
                    // The shared flag is what release_results sets and `ready` reads; the hold is
                    // registered in holds and counted in results_held while the mutex is held.
                    held = std::make_shared<bool>(false);
                    shared->holds.emplace(id, held);
                    ++shared->state.results_held[id];
                    // A hold with no positive late time waits up to kHoldBound, 60000 ms; when
                    // that passes the reply is made anyway.
                    delay = fault->late > std::chrono::milliseconds(0) ? fault->late : kHoldBound;
                    on_hold = std::move(fault->on_hold);
                  }
                }
              }
            }
            // on_hold runs after the mutex is released, so it may itself call into the router, for
            // example to release the hold.
            if (on_hold) {
              try {
                on_hold();
              } catch (...) {
                // The test's own affair; the hold goes on.
              }
            }
            // The route runs once the delay is over (or the hold let go); other
            // connections go on meanwhile.
            Answer answer{delay.value_or(std::chrono::milliseconds(0)),
                          [shared, r = std::move(r), id, held]() mutable {
                            // The hold is ended before the route runs, whether it was released or
                            // its deadline passed.
                            if (held) end_hold(*shared, id, held);
                            return handle(r.head, std::move(r.body), *shared);
                          }};
            if (held)
              answer.ready = [shared, held] {
                std::lock_guard lock(shared->mutex);
                return *held;
              };
            return answer;
          },
      .refusal = [](std::uint16_t status, std::string_view) { return reply_text(refusal_of(status)); },
  };
  // TRY returns start's failure at once when binding or starting the thread fails.
  auto server = TRY(LoopbackServer::start(port, std::move(secret), ServerLimits{}, std::move(handlers)));
  const std::uint16_t bound = server->port();
  // Before anyone has the address: nothing can release a hold yet.
  shared->wake = server->waker();
  // The server's thread is detached here, so the server keeps serving for the rest of the process;
  // the loop stays alive through the shared pointer its thread holds.
  LoopbackServer::keep(std::move(server));
  std::string base = fmt::format("http://127.0.0.1:{}", bound);
  // With a secret, the base URL carries it as the first path segment, matching what behind_secret
  // strips.
  if (!shared->secret.empty()) base += "/" + shared->secret;
  return MockRouter{std::move(base), std::move(shared), bound};
}

// ---- the loopback server ---------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The longest method a request line may begin with, and how much of a
// refused request line is kept for its refusal (the stand-in cloud shows
// its install page to callers without the secret).
constexpr std::size_t kMaxMethod = 32;
constexpr std::size_t kRefusedLine = 1024;
// What a connection may still send once it has its reply.
constexpr auto kDrainTime = std::chrono::seconds(1);
// 4 MiB, the most bytes read and thrown away after a reply before the connection is closed.
constexpr std::size_t kDrainCap = 4u << 20;
// Accepts per turn of the loop, so that waiting heads are read between.
constexpr int kAcceptsPerTurn = 64;
constexpr std::size_t kReadChunk = 64 * 1024;

// Pending means too few bytes have arrived to decide; Pass and Fail are final for the connection.
enum class Verdict { Pending, Pass, Fail };

// Whether the first bytes of a request are behind `secret`: a method, one
// space, then "/{secret}/". Undecided until the whole prefix is there (or
// the request line ended short), and then compared in one piece.
Verdict verdict_of(std::string_view in, std::string_view secret) {
  // Example with secret "abc" (need 5 bytes, "/abc/"): "GET /abc/x" passes; "GET /ab" is Pending;
  // "GET /ab HTTP" fails because the target ended before 5 bytes; "\tGET" fails at once.
  if (secret.empty()) return Verdict::Pass;
  const std::size_t space = in.find(' ');
  const std::string_view method = in.substr(0, space);
  if (method.find_first_of("\t\r\n") != std::string_view::npos || method.size() > kMaxMethod) return Verdict::Fail;
  if (space == std::string_view::npos) return Verdict::Pending;
  if (method.empty()) return Verdict::Fail;
  const std::string_view target = in.substr(space + 1);
  const std::size_t need = secret.size() + 2;
  if (target.size() < need)
    return target.find_first_of(" \t\r\n") == std::string_view::npos ? Verdict::Pending : Verdict::Fail;
  return behind_secret(target.substr(0, need), secret) ? Verdict::Pass : Verdict::Fail;
}

// One client connection with its buffers and the phase it is in; `deadline` bounds every phase,
// and its meaning changes as the phase changes.
struct Conn {
  enum class Phase { Head, Body, Waiting, Writing, Draining };
  int fd = -1;
  Phase phase = Phase::Head;
  Verdict verdict = Verdict::Pending;
  std::string in;
  // Offset just past the blank line ending the head; the body starts there in `in`.
  std::size_t head_end = 0;
  // Body length stated by the head, already checked against limits.body.
  std::uint64_t expected = 0;
  std::string out;
  std::size_t sent = 0;
  std::size_t drained = 0;
  Clock::time_point deadline;
  // Builds the reply bytes of a Waiting connection once its deadline passes or `ready` holds.
  std::function<std::string()> later;
  std::function<bool()> ready;  // the reply may be made before the deadline once this holds

  // Whether a new connection may close this one to make room: it has not
  // sent its whole head yet, or has its reply already.
  bool evictable() const { return phase == Phase::Head || phase == Phase::Draining; }
};

}  // namespace

// The state of the server's single thread: the listening socket, the eventfd that interrupts poll,
// and every connection in accept order.
struct LoopbackServer::Loop {
  int listener = -1;
  int wake = -1;  // an eventfd: stop() writes it
  std::atomic<bool> stopping{false};
  std::string secret;
  ServerLimits limits;
  ServerHandlers handlers;
  std::list<Conn> conns;  // in accept order
  Clock::time_point listen_again{};  // accept paused until then (out of descriptors)

  // Closes every descriptor the loop owns, so a stopped or discarded loop leaks no sockets.
  ~Loop() {
    for (auto& c : conns) ::close(c.fd);
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  void run();
  void accept_some(Clock::time_point now);
  void on_readable(Conn& c, Clock::time_point now);
  void read_head(Conn& c, Clock::time_point now);
  void read_body(Conn& c, Clock::time_point now);
  void head_complete(Conn& c, Clock::time_point now);
  void dispatch(Conn& c, Clock::time_point now);
  void reply(Conn& c, std::string bytes, Clock::time_point now);
  void refuse(Conn& c, std::uint16_t status, Clock::time_point now);
  std::string refusal_text(std::uint16_t status, std::string_view line);
  void write_some(Conn& c, Clock::time_point now);
  void drain(Conn& c, Clock::time_point now);
  bool due(Conn& c, Clock::time_point now);
  void close(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(std::uint16_t port, std::string secret,
                                                             ServerLimits limits, ServerHandlers handlers) {
  auto loop = std::make_shared<Loop>();
  loop->secret = std::move(secret);
  loop->limits = limits;
  loop->handlers = std::move(handlers);
  loop->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (loop->listener < 0) return fail(Error::from_errno(errno));
  const int one = 1;
  ::setsockopt(loop->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binds to the loopback address only, so the server cannot be reached from other hosts.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(loop->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(loop->listener, SOMAXCONN) != 0) {
    return fail(Error::io(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(errno))));
  }
  socklen_t len = sizeof addr;
  // Reads back the bound port, so asking for port 0 lets the system pick a free one that port()
  // then reports.
  if (::getsockname(loop->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(Error::from_errno(errno));
  // Non-blocking so that draining it in run never blocks when a wake-up was already taken in.
  loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake < 0) return fail(Error::from_errno(errno));
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(loop, ntohs(addr.sin_port)));
  try {
    // The thread holds its own shared pointer to the loop, so the loop lives as long as the thread
    // even after keep detaches it.
    server->thread_ = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::io(fmt::format("start the server's thread: {}", e.what())));
  }
  return server;
}

std::function<void()> LoopbackServer::waker() const {
  // Holds the loop weakly: calling the function after the loop is destroyed does nothing instead
  // of writing to a closed descriptor.
  return [weak = std::weak_ptr<Loop>(loop_)] {
    if (auto loop = weak.lock()) {
      const std::uint64_t one = 1;
      (void)!::write(loop->wake, &one, sizeof one);
    }
  };
}

LoopbackServer::~LoopbackServer() {
  // A detached server (see keep) has no joinable thread, so destroying it neither stops nor waits
  // for the loop.
  if (!thread_.joinable()) return;
  loop_->stopping = true;
  const std::uint64_t one = 1;
  (void)!::write(loop_->wake, &one, sizeof one);
  thread_.join();
}

void LoopbackServer::keep(std::unique_ptr<LoopbackServer> server) {
  if (server && server->thread_.joinable()) server->thread_.detach();
}

void LoopbackServer::Loop::run() {
  std::vector<pollfd> fds;
  // Parallel to fds: the connection behind each entry, or nullptr for the eventfd and listener.
  std::vector<Conn*> of;
  while (!stopping) {
    fds.clear();
    of.clear();
    auto now = Clock::now();
    fds.push_back({wake, POLLIN, 0});
    of.push_back(nullptr);
    // While accept is paused after running out of descriptors, the listener is left out of the
    // poll set and its resume time bounds the wait.
    if (now >= listen_again) {
      fds.push_back({listener, POLLIN, 0});
      of.push_back(nullptr);
    }
    auto next = now + std::chrono::hours(1);
    for (auto& c : conns) {
      short events = 0;
      // Waiting connections are not polled at all; only their deadline or their ready check moves
      // them on.
      if (c.phase == Conn::Phase::Writing) events = POLLOUT;
      else if (c.phase != Conn::Phase::Waiting) events = POLLIN;
      if (events) {
        fds.push_back({c.fd, events, 0});
        of.push_back(&c);
      }
      // The earliest deadline of any connection decides how long poll may sleep, so timeouts and
      // delayed replies are acted on in time.
      next = std::min(next, c.deadline);
    }
    if (now < listen_again) next = std::min(next, listen_again);
    // Rounds up: a deadline 0.3 ms away gives a 1 ms wait instead of 0, so the loop does not spin;
    // a passed deadline gives 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
    // The wait is capped at 60 s, so the millisecond count always fits poll's int timeout.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000)));
    if (stopping) return;
    if (n < 0) {
      // Out of memory for the wait, most likely: try again shortly rather
      // than spin or stop serving.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    now = Clock::now();
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == wake) {
        // Taken in, or the wake-up would be seen again at every turn.
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        continue;
      }
      if (fds[i].fd == listener) {
        accept_some(now);
        continue;
      }
      Conn& c = *of[i];
      if (c.fd < 0) continue;  // closed by an accept's eviction this turn
      if (c.phase == Conn::Phase::Writing) write_some(c, now);
      else on_readable(c, now);
    }
    // Replies that are due, and connections whose time is up.
    now = Clock::now();
    // Runs after the I/O pass on a fresh clock reading, so replies that became due during it are
    // made this turn.
    for (auto& c : conns) {
      if (c.fd < 0 || !due(c, now)) continue;
      // A Waiting connection that is due gets its reply built now, whether its delay ran out or
      // its ready check held; a throwing reply builder becomes a 500.
      if (c.phase == Conn::Phase::Waiting) {
        std::string bytes;
        try {
          bytes = c.later();
        } catch (...) {
          bytes = refusal_text(500, {});
        }
        c.later = nullptr;
        c.ready = nullptr;
        reply(c, std::move(bytes), now);
      } else {
        // Any other due connection has outlived its phase's deadline and is closed without a
        // reply.
        close(c);
      }
    }
    // Closed connections are removed only here, so the Conn pointers in `of` stay valid for the
    // whole turn; std::list also keeps them valid while accept appends.
    conns.remove_if([](const Conn& c) { return c.fd < 0; });
  }
}

// Whether the connection's time is up, or the reply it waits for may be
// made now.
bool LoopbackServer::Loop::due(Conn& c, Clock::time_point now) {
  // The deadline wins over `ready`, so a held reply is made when its bound passes even if never
  // released.
  if (now >= c.deadline) return true;
  if (c.phase != Conn::Phase::Waiting || !c.ready) return false;
  try {
    return c.ready();
  } catch (...) {
    return true;  // the reply says what went wrong
  }
}

// Accepts at most 64 connections per call; EAGAIN or another error ends the call, and the listener
// is polled again next turn.
void LoopbackServer::Loop::accept_some(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      // Out of descriptors or memory: the waiting connection stays queued,
      // so accept would fail again at once. Wait rather than spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) listen_again = now + std::chrono::milliseconds(100);
      return;
    }
    // Counts only open connections, since ones closed this turn still sit in the list until its
    // end.
    std::size_t open = 0;
    for (const auto& c : conns) open += c.fd >= 0;
    if (open >= limits.connections) {
      // At the limit, the oldest connection still sending its head or already draining is closed
      // to make room; connections whose replies are pending or being written are never evicted.
      auto oldest = std::find_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd >= 0 && c.evictable(); });
      if (oldest == conns.end()) {
        ::close(fd);  // every place is taken by a request being answered
        continue;
      }
      close(*oldest);
    }
    Conn& c = conns.emplace_back();
    c.fd = fd;
    c.deadline = now + limits.request;
    // Without a secret there is nothing to check, so the head is read under the full head limit
    // from the start.
    c.verdict = secret.empty() ? Verdict::Pass : Verdict::Pending;
  }
}

void LoopbackServer::Loop::on_readable(Conn& c, Clock::time_point now) {
  switch (c.phase) {
    case Conn::Phase::Head: return read_head(c, now);
    case Conn::Phase::Body: return read_body(c, now);
    case Conn::Phase::Draining: return drain(c, now);
    default: return;
  }
}

void LoopbackServer::Loop::read_head(Conn& c, Clock::time_point now) {
  // Before the secret is settled only the request line matters, so a
  // caller without it never makes the server hold more than a line.
  const std::size_t room =
      c.verdict == Verdict::Pass ? std::min(kReadChunk, limits.head + 1 - std::min(limits.head, c.in.size()))
                                 : kRefusedLine - std::min(kRefusedLine, c.in.size());
  // Room left under the current limit: with Pass, limits.head + 1 bytes in total (one past, to
  // detect oversize); otherwise 1024 bytes of request line. Example: limits.head 8192 and 8193
  // bytes read gives 0, so the head is refused with 431.
  if (room == 0) return refuse(c, c.verdict == Verdict::Pass ? 431 : 404, now);
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // A peer that closes before its head is complete gets no reply; so does a read that fails.
  if (n <= 0) return close(c);  // gone before its head was whole: no reply
  const std::size_t before = c.in.size();
  c.in.append(buf, static_cast<std::size_t>(n));
  // The verdict is settled from the bytes so far and never re-checked once Pass or Fail.
  if (c.verdict == Verdict::Pending) c.verdict = verdict_of(c.in, secret);
  if (c.verdict == Verdict::Fail) {
    // A failing request is refused with 404 only once its line has ended or 1024 bytes arrived, so
    // the refusal can quote the whole request line.
    if (c.in.find('\n') != std::string::npos || c.in.size() >= kRefusedLine) refuse(c, 404, now);
    return;
  }
  if (c.verdict == Verdict::Pending) return;
  // Searches from three bytes before the new data, so a terminator split across reads is found.
  // Example: 10 bytes held ending "\r\n\r" and a new "\n" is found at offset 7.
  const std::size_t from = before < 3 ? 0 : before - 3;
  if (const auto end = c.in.find("\r\n\r\n", from); end != std::string::npos) {
    c.head_end = end + 4;
    return head_complete(c, now);
  }
  // Reaching here means no blank line yet; more than limits.head bytes without one gets 431.
  if (c.in.size() > limits.head) refuse(c, 431, now);
}

void LoopbackServer::Loop::head_complete(Conn& c, Clock::time_point now) {
  // A throwing body_length hook becomes a 500 reply instead of ending the loop.
  std::uint64_t expected = 0;
  try {
    expected = handlers.body_length(std::string_view(c.in).substr(0, c.head_end));
  } catch (...) {
    return refuse(c, 500, now);
  }
  // An oversized stated body is refused before any of it is read.
  if (expected > limits.body) return refuse(c, 413, now);
  c.expected = expected;
  c.phase = Conn::Phase::Body;
  // The body may come as slowly as the network gives it, but never stop.
  c.deadline = now + limits.request;
  // A body that arrived in the same reads as the head, or an expected length of 0, dispatches
  // without waiting for another read.
  if (c.in.size() - c.head_end >= c.expected) dispatch(c, now);
}

void LoopbackServer::Loop::read_body(Conn& c, Clock::time_point now) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0) return close(c);  // a failed read: no reply, nothing changed
  // Dispatches with fewer bytes than stated when the peer half-closes, so handlers must cope with
  // a short body.
  if (n == 0) return dispatch(c, now);  // the peer stopped sending: what arrived is the body
  c.in.append(buf, static_cast<std::size_t>(n));
  c.deadline = now + limits.request;
  // Each chunk restarts the deadline, so a slow but steady body is not cut off.
  if (c.in.size() - c.head_end >= c.expected) dispatch(c, now);
}

void LoopbackServer::Loop::dispatch(Conn& c, Clock::time_point now) {
  Received r;
  // Splits the buffer into head and body and moves it out, leaving `in` empty for the phases that
  // follow.
  r.body = c.in.substr(c.head_end);
  c.in.resize(c.head_end);
  r.head = std::move(c.in);
  c.in = {};
  Answer answer;
  try {
    answer = handlers.serve(std::move(r));
  } catch (...) {
    return refuse(c, 500, now);
  }
  // A positive delay parks the connection with its reply builder and optional ready check; with no
  // delay the reply is built and written at once.
  if (answer.delay > std::chrono::milliseconds(0)) {
    c.phase = Conn::Phase::Waiting;
    c.later = std::move(answer.reply);
    c.ready = std::move(answer.ready);
    c.deadline = now + answer.delay;
    return;
  }
  std::string bytes;
  try {
    bytes = answer.reply();
  } catch (...) {
    bytes = refusal_text(500, {});
  }
  reply(c, std::move(bytes), now);
}

// A handler that throws never ends the server: the caller gets a bare
// status line instead.
std::string LoopbackServer::Loop::refusal_text(std::uint16_t status, std::string_view line) {
  try {
    return handlers.refusal(status, line);
  } catch (...) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       reason_phrase(status));
  }
}

void LoopbackServer::Loop::refuse(Conn& c, std::uint16_t status, Clock::time_point now) {
  // Keeps the request line, up to the first CR or LF and at most 1024 bytes, for the refusal hook
  // to use.
  const std::string_view line = std::string_view(c.in).substr(0, std::min(c.in.find_first_of("\r\n"), kRefusedLine));
  std::string bytes = refusal_text(status, line);
  c.in = {};
  reply(c, std::move(bytes), now);
}

// Every reply, normal or refusal, goes through here: the connection turns to writing with a fresh
// deadline, and as much as the socket accepts is sent now.
void LoopbackServer::Loop::reply(Conn& c, std::string bytes, Clock::time_point now) {
  c.in = {};
  c.out = std::move(bytes);
  c.sent = 0;
  c.phase = Conn::Phase::Writing;
  // A reader that takes nothing for this long is gone.
  c.deadline = now + limits.request;
  write_some(c, now);
}

void LoopbackServer::Loop::write_some(Conn& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL makes a peer that has gone away give an error here instead of a SIGPIPE to the
    // process.
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return close(c);  // the client went away; the route's effect stands
    c.sent += static_cast<std::size_t>(n);
    c.deadline = now + limits.request;
  }
  c.out = {};
  // Closing with unread bytes resets the connection, and the reset can
  // reach the peer before the reply does: the rest is taken in first.
  ::shutdown(c.fd, SHUT_WR);
  // After the write side is shut, the connection only reads and discards input for up to one
  // second.
  c.phase = Conn::Phase::Draining;
  c.deadline = now + kDrainTime;
}

void LoopbackServer::Loop::drain(Conn& c, Clock::time_point) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) return close(c);
  c.drained += static_cast<std::size_t>(n);
  // Stops draining after 4 MiB, so a peer that keeps sending cannot hold the connection for the
  // whole second.
  if (c.drained >= kDrainCap) close(c);
}

}  // namespace kestro::wire_mock
