#include "kestro/wire_mock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kestro/text.hpp"

namespace kestro::wire_mock {
namespace {

constexpr std::size_t kChunk = 8192;

json::Value object() { return json::Value::object(); }

RouteReply refuse(std::uint16_t status, std::string_view code, std::string_view message) {
  json::Value v = object();
  v["error"] = {{"code", code}, {"message", message}};
  return {status, std::move(v)};
}

RouteReply invalid_state(std::string_view message) { return refuse(409, "INVALID_STATE", message); }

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "OK";
  }
}

// What a connection asked for: nothing when the peer went away or a read
// failed before the header was complete; a refusal when its path is not
// behind the router's secret (the body is then never read).
struct Incoming {
  std::optional<Request> request;
  bool refused = false;
};

Incoming read_request(int fd, std::string_view secret) {
  std::string buf;
  char chunk[kChunk];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    const std::size_t from = buf.size() < 3 ? 0 : buf.size() - 3;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto pos = buf.find("\r\n\r\n", from); pos != std::string::npos) header_end = pos + 4;
  }

  Request req;
  const std::string head = text::decode_lossy(std::string_view(buf).substr(0, header_end));
  std::uint64_t expected = 0;
  std::size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    std::string_view line = std::string_view(head).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? head.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      const auto words = text::split_whitespace(line);
      if (!words.empty()) req.method = std::string(words[0]);
      if (words.size() > 1) req.path = std::string(words[1]);
      first = false;
    } else if (line.starts_with("Content-Length:")) {
      expected = content_length(text::trim(line.substr(15)));
    }
  }

  auto inner = behind_secret(req.path, secret);
  if (!inner) return {std::nullopt, true};
  req.path = std::string(*inner);

  std::string body = buf.substr(header_end);
  while (body.size() < expected) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;  // the peer stopped sending: route what arrived
    body.append(chunk, static_cast<std::size_t>(n));
  }
  if (!body.empty()) {
    if (auto v = json::parse(body)) req.body = std::move(*v);
  }
  return {std::move(req), false};
}

void write_reply(int fd, const RouteReply& reply) {
  const std::string body = reply.value.is_null() ? std::string() : json::dump(reply.value);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      reply.status, reason_phrase(reply.status), body.size());
  out += body;
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; the route's effect stands
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

void accept_loop(int listener, std::shared_ptr<SharedState> state) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EBADF || e == EINVAL || e == ENOTSOCK || e == EOPNOTSUPP) return;  // no listener left to serve
      // Out of descriptors or memory: the waiting connection stays queued,
      // so accept would fail again at once. Wait rather than spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    try {
      std::thread(handle, fd, state).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it; the client sees the connection closed
    }
  }
}

// ---- routes ----

RouteReply route_register(const Request& req, MockState& s) {
  const std::string e = str_of(req.body, "executor_id").value_or("");
  const std::string p = str_of(req.body, "project_id").value_or("");
  if (e.empty() || p.empty()) return err("executor_id/project_id required");
  if (s.register_conflict) return invalid_state("executor_id already bound to another project");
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
  for (const auto& [key, online] : s.bindings) {
    if (online && key.second == task->project_id) {
      executor = key.first;
      break;
    }
  }
  if (!executor) return invalid_state("no online local executor for project; local route refused (no legacy fallback)");
  const std::string id = task->task_id;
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
  for (auto& [key, online] : s.bindings) {
    if (key.first == executor) online = true;
  }
  for (const auto& id : s.order) {
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) continue;
    MockTask& t = it->second;
    if (t.executor_id != executor || t.status != "CREATED") continue;
    t.status = "RUNNING";
    return {200, wire::to_value(t.task)};
  }
  return {204, nullptr};
}

RouteReply route_result(const Request& req, const std::string& id, MockState& s) {
  auto it = s.tasks.find(id);
  if (it == s.tasks.end() || it->second.status != "RUNNING") return invalid_state("illegal state for result");
  const json::Value member = req.body.is_object() && req.body.contains("result") ? req.body["result"] : json::Value();
  auto result = wire::read_result(member);
  WireResult stored = result ? std::move(*result) : WireResult::fail("TOOL_CONTRACT_MISMATCH", "result must be object");
  it->second.status = stored.ok ? "COMPLETED" : "FAILED";
  it->second.result = std::move(stored);
  return ok_task(id);
}

RouteReply route_upload(const Request& req, const std::string& id, MockState& s) {
  UploadEntry entry{id, {}, seq_of(req.body)};
  json::Value rejected = json::Value::array();
  if (req.body.is_object()) {
    if (auto files = req.body.find("files"); files != req.body.end() && files->is_array()) {
      for (const auto& f : *files) {
        std::string path = str_of(f, "path").value_or("");
        std::string content = str_of(f, "content_b64").value_or("");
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

RouteReply err(std::string message) { return refuse(400, "TOOL_CONTRACT_MISMATCH", message); }

std::optional<std::string> str_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

RouteReply route(const Request& req, MockState& s) {
  const std::string_view m = req.method, p = req.path;
  if (m == "GET" && p == "/health") return ok_reply();
  if (m == "POST") {
    if (p == "/executor/register") return route_register(req, s);
    if (p == "/task") return route_post_task(req, s);
    if (p == "/task_created") {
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
  return route_by_prefix(req, s);
}

RouteReply route_by_prefix(const Request& req, MockState& s) {
  const std::string_view p = req.path;
  auto rest = [&](std::string_view prefix) { return std::string(p.substr(prefix.size())); };
  if (p.starts_with("/task/poll/")) return route_poll(rest("/task/poll/"), s);
  if (p.starts_with("/result/")) return route_result(req, rest("/result/"), s);
  if (p.starts_with("/log/")) {
    s.logs.push_back(LogEntry{rest("/log/"), seq_of(req.body), str_of(req.body, "level").value_or("info"),
                              str_of(req.body, "text").value_or("")});
    return ok_reply();
  }
  if (p.starts_with("/heartbeat/")) {
    const std::string id = rest("/heartbeat/");
    const std::uint64_t seq = seq_of(req.body);
    s.heartbeats.push_back(HeartbeatEntry{id, seq});
    RouteReply r = ok_task(id);
    r.value["seq"] = seq;
    return r;
  }
  if (p.starts_with("/cancel/")) {
    const std::string id = rest("/cancel/");
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return invalid_state("illegal state for cancel");
    std::string& status = it->second.status;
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
    v["error"] = nullptr;
    return {200, std::move(v)};
  }
  if (p.starts_with("/upload/")) return route_upload(req, rest("/upload/"), s);
  return refuse(404, "TOOL_NOT_FOUND", "not found");
}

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

void close_refused(int fd) {
  constexpr std::size_t kDrainCap = 4u << 20;
  ::shutdown(fd, SHUT_WR);
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char chunk[kChunk];
  for (std::size_t drained = 0; drained < kDrainCap;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void handle(int fd, std::shared_ptr<SharedState> shared) {
  auto [request, refused] = read_request(fd, shared->secret);
  if (refused) {
    write_reply(fd, refuse(404, "TOOL_NOT_FOUND", "not found"));
    close_refused(fd);
    return;
  }
  if (!request) {
    ::close(fd);
    return;
  }
  std::optional<std::chrono::milliseconds> delay;
  if (request->path.starts_with("/task/poll/")) {
    std::lock_guard lock(shared->mutex);
    delay = shared->state.poll_delay;
  }
  if (delay) std::this_thread::sleep_for(*delay);  // outside the lock: other connections go on
  RouteReply reply;
  {
    std::lock_guard lock(shared->mutex);
    shared->state.received.push_back(request->method + " " + request->path);
    reply = route(*request, shared->state);
  }
  write_reply(fd, reply);
  ::close(fd);
}

Result<MockRouter> start(std::uint16_t port) { return start(port, std::string()); }

Result<MockRouter> start(std::uint16_t port, std::string secret) {
  if (!secret.empty()) {
    if (auto c = wire::validate_path_id(secret); !c) return fail(Error::other(fmt::format("router secret: {}", c.error())));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(e))));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e));
  }
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  const std::uint16_t bound = ntohs(addr.sin_port);
  auto shared = std::make_shared<SharedState>();
  shared->secret = std::move(secret);
  std::string base = fmt::format("http://{}:{}", ip, bound);
  if (!shared->secret.empty()) base += "/" + shared->secret;
  MockRouter router{std::move(base), std::move(shared), bound};
  try {
    std::thread(accept_loop, fd, router.state).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(Error::io(fmt::format("start accept thread: {}", e.what())));
  }
  return router;
}

}  // namespace kestro::wire_mock
