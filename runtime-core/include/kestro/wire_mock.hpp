// An in-process stand-in for the cloud task router, for self-tests and the
// stand-in of scripts/run: plain HTTP/1.1 with JSON bodies on 127.0.0.1
// only, every route applied under one mutex, and everything it receives
// recorded for the test to read afterwards.
//
// Every account of the machine can reach a loopback port, so what a caller
// can make it hold is bounded (see LoopbackServer): one thread serves every
// connection, request heads are capped and must arrive within a few
// seconds, and a caller without the router's secret is refused from the
// first bytes of its request line.
//
// It serves until the process ends; there is no stop. Never started by the
// windowed program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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

// What the next results of one task meet (each result of the task uses one
// of `times`): a refusal (`status` with {"error":{"code":code,"message":
// message}}, nothing kept: by default 503, a router that cannot take
// anything in for now; 401 for credentials it refuses for a moment, 400 or
// 413 for a body it cannot take), a connection closed without a reply
// (nothing kept), or an answer that comes only `late` (the result is taken
// in then, as by a router whose answer is lost on the way). A result the
// router takes answers 200; one for a task that has its result already, or
// that the router does not know, answers 409 INVALID_STATE. With `interim`
// (raw interim heads, "HTTP/1.1 100 Continue\r\n\r\n" and the like, as a
// front server sends them), a dropped connection closes after those bytes
// alone, and Interim answers as ever with them before its answer.
//
// Hold keeps the request as it arrived, neither taken in nor answered, until
// the test lets it go (MockRouter::release_results) or `late` has passed
// (a minute when none is given), so that a test that never lets go hangs
// nothing; then it is taken in and answered as at once. Meanwhile it counts
// in MockState::results_held, and `on_hold`, when given, runs on the
// server's thread the moment it arrives (it must not wait, nor touch the
// mock).
struct ResultFault {
  enum class Kind : std::uint8_t { Refuse, Drop, Late, Interim, Hold };
  Kind kind = Kind::Refuse;
  std::uint32_t times = 1;
  std::chrono::milliseconds late{0};
  std::uint16_t status = 503;
  std::string code = "UNAVAILABLE";
  std::string message = "result store unavailable";
  std::string interim = {};
  std::function<void()> on_hold = {};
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
  // Tasks that a router restored from a kept state had handed out with no
  // result since. Whoever ran one ended with the earlier run: its executor
  // reports what it kept of the task before it asks for work again, so the
  // task's result is still taken, and the task is handed out again only
  // when its executor asks for work without having reported it.
  std::set<std::string> handed_out_before;
  // "METHOD path" of every request routed, in arrival order, so a test can
  // check the order of messages across the collections above.
  std::vector<std::string> received;
  // Test switches; the mock never sets them itself.
  std::optional<std::chrono::milliseconds> poll_delay;  // every poll waits this long first
  bool register_conflict = false;                       // refuse every registration
  bool tasks_held = false;                              // polls find no work: every task waits, unclaimed
  std::set<std::string> results_unavailable;            // results of these tasks answer 503
  std::map<std::string, ResultFault> result_faults;     // by task id
  std::map<std::string, std::uint32_t> acks_refused;    // the next N acknowledgements of a task answer 503
  // Results of each task that a Hold fault keeps right now (arrived, not yet
  // answered), counted by the mock; unlike the lists, it goes down again.
  std::map<std::string, std::uint32_t> results_held;
  std::set<std::string> logs_refused;                   // log lines of these tasks answer 503
  // Off: the routes answer as ever, but nothing is added to the lists of
  // what arrived (logs, heartbeats, task_created, status_changed, uploads,
  // received). For a router that serves all day and whose lists nobody
  // reads: they would grow with every poll.
  bool keep_records = true;
};

struct RouteReply;

// Runs one route, given as `route` (which takes the state's lock itself),
// and gives the reply to send. A stand-in that keeps its state on disk sets
// one, so that what a route changed is kept before the reply goes out, or
// undone and the reply says why.
using RouteKeeper = std::function<RouteReply(const std::function<RouteReply()>& route)>;

// The state and the one mutex every route runs under.
struct SharedState {
  std::mutex mutex;
  MockState state;
  // Fixed at start, read without the lock: with a secret, only requests
  // whose path begins with "/{secret}/" are routed (see start).
  std::string secret;
  // Under the lock; none: every route just runs.
  RouteKeeper keeper;
  // Under the lock: the held results (ResultFault::Kind::Hold) by task id,
  // each set once it is let go.
  std::multimap<std::string, std::shared_ptr<bool>> holds;
  // Fixed at start: makes the server look again at what it holds.
  std::function<void()> wake;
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

  // Lets every result of `task_id` that a Hold fault keeps go now: each is
  // taken in and answered as it would have been on arrival. Any thread.
  void release_results(std::string_view task_id) const;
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
  bool drop = false;  // no reply at all: the connection is closed
  std::string interim = {};  // bytes sent before the reply (or alone, with drop)
};

// Binds 127.0.0.1:port (0: any free port) and starts accepting; a client may
// connect as soon as this returns.
//
// Loopback is open to every account of the machine. With a secret (a per-run
// random text, one plain path segment), the router answers only callers that
// know it: a request is routed only when its path begins with "/{secret}/",
// and then as if the rest were its whole path; any other request gets 404
// before the rest of its head or its body is read, and changes and records
// nothing. `base_url` then ends in "/{secret}", the address clients are
// handed.
//
// A head above 64 KiB is refused with 431, a stated body above 40 MiB (the
// upload limit of 20 files of 1 MiB, base64-encoded, fits) with 413 unread,
// both as TOOL_CONTRACT_MISMATCH; a head that has not arrived within five
// seconds ends the connection without a reply (see LoopbackServer).
Result<MockRouter> start(std::uint16_t port);
Result<MockRouter> start(std::uint16_t port, std::string secret);

// The whole HTTP reply to one request whose head (up to and including its
// blank line) and body arrived: the secret stripped, the body read as JSON,
// the request recorded and routed under the state's lock (through the
// state's keeper when it has one). The router's server calls it for every
// request, a poll once the state's poll_delay has passed and a late or held
// result once its time has come or it was let go (waited outside the lock,
// other connections served meanwhile). Empty when the route drops the
// connection.
std::string handle(std::string_view head, std::string body, SharedState& state);

// The rest of `path` after "/{secret}" when it begins with "/{secret}/"
// (the secret compared in constant time), else nothing. An empty secret
// lets every path through unchanged.
std::optional<std::string_view> behind_secret(std::string_view path, std::string_view secret);

// The fixed routes (exact method and path), then route_by_prefix.
RouteReply route(const Request& req, MockState& state);
// The path-parameter routes ("/task/poll/", "/result/", ...) whatever the
// method, and the catch-all 404.
RouteReply route_by_prefix(const Request& req, MockState& state);

// 400 {"error":{"code":"TOOL_CONTRACT_MISMATCH","message":M}}.
RouteReply err(std::string message);
// The member's text when `v` is an object whose `key` member is a JSON string.
std::optional<std::string> str_of(const json::Value& v, std::string_view key);

// ---- the loopback server under the stand-ins ----------------------------------------
//
// One thread serves every connection with poll(2), so no caller costs a
// thread and the number of connections open at once is bounded:
// - a connection is closed without a reply when its whole head has not
//   arrived within `request` of its accept, or when its body stops coming
//   for that long;
// - a head longer than `head` bytes is refused (431), and a body whose
//   stated length is above `body` is refused (413) before any of it is read;
// - at most `connections` are open at once: a new one makes room by closing
//   the oldest that has not yet sent its whole head (or is being drained
//   after its reply), so idle connections can never keep a live request out;
// - with a secret, a request line that does not begin with a method, one
//   space and "/{secret}/" is refused (404) as soon as that many bytes are
//   there, before the rest of its head is read; the secret's bytes are
//   compared all at once, so how soon a refusal comes tells nothing of how
//   much of a guess was right.
// Every reply ends its connection: the server shuts its sending side and
// takes in (and drops) what the peer still sends, for at most a second and
// a bounded amount, so that the reply is read before the connection closes.
struct ServerLimits {
  std::size_t head = 64 * 1024;
  std::uint64_t body = std::uint64_t{40} << 20;
  std::chrono::milliseconds request{5000};
  std::size_t connections = 256;
};

// One request as it arrived: the head up to and including its blank line,
// and the body (the bytes after it; a read may bring a few more than the
// stated length, and a peer that stops sending early leaves fewer).
struct Received {
  std::string head;
  std::string body;
};

// The reply to a request: `reply` makes the whole HTTP response on the
// server's thread once `delay` has passed, or sooner once `ready` (when
// given; asked on the server's thread whenever it is woken, see
// LoopbackServer::waker) says so. Other connections are served meanwhile.
struct Answer {
  std::chrono::milliseconds delay{0};
  std::function<std::string()> reply;
  std::function<bool()> ready = {};
};

struct ServerHandlers {
  // The body length the head states (each stand-in reads its headers by
  // its own rules).
  std::function<std::uint64_t(std::string_view head)> body_length;
  // The answer to a request that passed the secret.
  std::function<Answer(Received)> serve;
  // The whole response for a refusal: 404 (no secret; `request_line` is its
  // first line as far as it arrived, at most 1 KiB), 413, 431, or 500 (a
  // handler that threw).
  std::function<std::string(std::uint16_t status, std::string_view request_line)> refusal;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1:port (0: any free port) and starts serving on a thread
  // of its own; a client may connect as soon as this returns. An empty
  // secret lets every request through.
  static Result<std::unique_ptr<LoopbackServer>> start(std::uint16_t port, std::string secret, ServerLimits limits,
                                                       ServerHandlers handlers);
  // Stops serving: every connection and the listener are closed, and the
  // thread is joined. A server that was kept (below) is left running.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Makes the server ask the `ready` of the replies it waits to make now.
  // Safe from any thread, and does nothing once the server has stopped.
  std::function<void()> waker() const;
  // Lets the server run until the process ends, without this handle.
  static void keep(std::unique_ptr<LoopbackServer> server);

  struct Loop;

 private:
  LoopbackServer(std::shared_ptr<Loop> loop, std::uint16_t port) : loop_(std::move(loop)), port_(port) {}
  std::shared_ptr<Loop> loop_;  // the thread holds it too
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace kestro::wire_mock

namespace kestro {
using wire_mock::MockRouter;
using wire_mock::MockState;
}  // namespace kestro
