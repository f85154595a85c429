#include "kestro/cloud_mock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kestro/json.hpp"
#include "kestro/text.hpp"

namespace kestro::cloud_mock {
namespace {

using json::Value;

// The body is serialized here so the caller can take Content-Length from its byte size.
RouteReply reply(std::uint16_t status, const Value& body) { return RouteReply{status, json::dump(body)}; }

Value not_found(std::string_view message) {
  Value v = Value::object();
  v["code"] = 404;
  v["error"] = "not_found";
  v["message"] = std::string(message);
  return v;
}

Value primary_tokens() {
  Value t = Value::object();
  t["primary_color"] = "#3B82F6";
  return t;
}

// The top-level design_tokens gain corner_radius 12, while the page gets a separate copy that
// holds only primary_color.
Value render_body() {
  Value tokens = primary_tokens();
  tokens["corner_radius"] = 12;
  Value page = Value::object();
  page["design_tokens"] = primary_tokens();
  page["height"] = 1024;
  page["image_url"] = fmt::format("{}/r-mock001/home.jpg", kAssetBase);
  page["page_id"] = "home";
  page["page_name"] = "首页";
  page["width"] = 1024;
  Value v = Value::object();
  v["design_tokens"] = std::move(tokens);
  v["pages"] = Value::array({std::move(page)});
  v["render_id"] = "r-mock001";
  v["revision_history"] = Value::array();
  return v;
}

Value revise_body() {
  Value v = Value::object();
  v["design_tokens"] = primary_tokens();
  v["image_url"] = fmt::format("{}/r-mock001/home_v2.jpg", kAssetBase);
  v["page_id"] = "home";
  v["version"] = 2;
  return v;
}

Value upload_body() {
  Value v = Value::object();
  v["asset_id"] = "a-mock001";
  v["mime"] = "image/png";
  v["purpose"] = "reference";
  v["sha256"] = "ab";
  v["size"] = 4;
  v["url"] = fmt::format("{}/a.png", kAssetBase);
  return v;
}

Value gate_body(std::string_view error, std::string_view message, bool ok, std::string_view state) {
  Value v = Value::object();
  if (!error.empty()) v["error"] = std::string(error);
  v["message"] = std::string(message);
  v["ok"] = ok;
  if (!state.empty()) v["state"] = std::string(state);
  return v;
}

// Decimal, one optional leading "+", no overflow.
std::optional<std::size_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checks before multiplying, since value*10+digit fits only if value <= (max-digit)/10. With a
    // 64-bit size_t, "18446744073709551615" passes (1844674407370955161 <= 1844674407370955161),
    // but "...616" fails (1844674407370955161 > 1844674407370955160).
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads one request: until its head and declared body have arrived, the
// client stops sending, a read fails or times out, or the buffer is full.
std::string read_request(int fd) {
  std::string buf;
  char chunk[8192];
  while (buf.size() < kMaxRequestBytes) {
    // Never asks for more than the space left, so buf stops at kMaxRequestBytes.
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, kMaxRequestBytes - buf.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close. Other errors, including the receive timeout, end the read with
    // whatever has arrived.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Fewer than four bytes cannot hold the blank line that ends the head.
    if (buf.size() < 4) continue;
    const std::size_t h = buf.find("\r\n\r\n");
    if (h == std::string::npos) continue;
    // Bytes after CRLFCRLF count as body. A missing or unparsable Content-Length gives 0, so a
    // request without one stops as soon as its head is complete. A short body is waited on until
    // the timeout.
    if (buf.size() - (h + 4) >= declared_length(std::string_view(buf).substr(0, h))) break;
  }
  return buf;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Walks the head one LF-split line at a time, with a trailing CR removed, and looks for a
// case-insensitive Content-Length header. It returns the first value that parses after trimming,
// so "content-LENGTH:  +42" gives 42. A value that fails to parse does not end the search, and no
// usable header yields 0.
std::size_t declared_length(std::string_view head) {
  const std::string decoded = text::decode_lossy(head);
  std::string_view rest = decoded;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_ascii(line.substr(0, 15)) == "content-length:") {
      if (auto n = parse_length(text::trim(line.substr(15)))) return *n;
    }
    if (lf == std::string_view::npos) return 0;
    rest.remove_prefix(lf + 1);
  }
}

// Routes on the first line's method and path only; headers and body are ignored. The checks run in
// order, so a path containing r-nope is a 404 whatever the method, and a POST path ending in
// /build gets the 403 gate even under /api/v1/project/. For example, POST
// /api/v1/project/p/confirm gives state confirmed, and POST /api/v1/project/p/x gives state
// design.
RouteReply cloud_mock_response(std::string_view request) {
  const std::string decoded = text::decode_lossy(request);
  std::string_view line = decoded;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = text::split_whitespace(line);
  // Missing words become empty views, which fall through to the no-route 404.
  const std::string_view method = words.size() > 0 ? words[0] : std::string_view();
  const std::string_view path = words.size() > 1 ? words[1] : std::string_view();

  if (path.find("r-nope") != std::string_view::npos) return reply(404, not_found("render_id 不存在"));
  if (method != "POST") return reply(404, not_found("no route"));
  if (path == "/api/v1/design/render") return reply(200, render_body());
  if (path.ends_with("/revise") && path.find("/design/render/") != std::string_view::npos) {
    return reply(200, revise_body());
  }
  if (path == "/api/v1/assets/upload") return reply(200, upload_body());
  if (path.ends_with("/build")) return reply(403, gate_body("confirm_required", "方案未确认，不得构建", false, ""));
  if (path.ends_with("/confirm")) return reply(200, gate_body("", "transition confirm ok", true, "confirmed"));
  if (path.find("/api/v1/project/") != std::string_view::npos) {
    return reply(200, gate_body("", "transition ok", true, "design"));
  }
  return reply(404, not_found("no route"));
}

void serve_mock_cloud(int listener) {
  while (true) {
    // Connections are served one at a time on this thread, so a slow client holds up the rest
    // until its read times out.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A failing accept (out of descriptors, say) must not spin the core.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // This receive timeout is what bounds read_request; without it, a client that never sends
    // would block the loop.
    const timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const RouteReply r = cloud_mock_response(read_request(fd));
    write_all(fd, fmt::format("HTTP/1.1 {} Mock\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n{}",
                              r.status, r.body.size(), r.body));
    ::close(fd);
  }
}

Result<std::string> start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::io(fmt::format("bind mock: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("bind mock: {}", std::strerror(e))));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("bind mock: {}", std::strerror(e))));
  }
  // If the thread cannot be created, the listener is closed and an error is returned; on success
  // the detached thread keeps fd.
  try {
    std::thread(serve_mock_cloud, fd).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return fail(Error::other("failed to spawn thread"));
  }
  // ntohs converts the network-order port into the number written into the URL.
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

}  // namespace kestro::cloud_mock
