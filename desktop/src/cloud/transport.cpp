/*
 * Implements the lowest layer of the cloud client. `cloud_endpoint` turns a base URL into a host,
 * port, TLS flag and path prefix. `cloud_http_with_base_auth` then opens one fresh connection per
 * request and writes the head and then the body. It reads until the server closes, skips interim
 * heads and refuses a reply whose body falls short of its Content-Length. The base URL and bearer
 * token come first from environment variables, then from a process-wide session record that says
 * whether the sign-in lives in the keyring, in memory, or has ended. That record's two mutexes are
 * always taken `writes` first, then `mutex`.
 */
#include "cloud/transport.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kestro/credentials.hpp"
#include "kestro/net.hpp"
#include "kestro/text.hpp"
#include "kestro/wire.hpp"

#ifndef KESTRO_CLOUD_DEFAULT_BASE
#define KESTRO_CLOUD_DEFAULT_BASE "https://cloud.kestro.app"
#endif
#ifndef KESTRO_PAYMENT_PAGE_PREFIX
#define KESTRO_PAYMENT_PAGE_PREFIX "https://openapi.alipay.com/gateway.do?"
#endif

namespace kestro::cloud {
namespace {

// The error text of an exchange that got no answer. The page tells "nothing
// answered" from a refusal by these leading words ("连接云端失败", "TLS 初始化失败",
// "TLS 连接失败", "写请求失败", "写请求体失败", "读响应失败"): keep them.
std::string transport_text(const Endpoint& ep, const net::Failure& f, bool body_write) {
  // Only `Connect` and `TlsHandshake` name the host. `Read`, and any stage this switch does not
  // list, falls through to the read text after it.
  switch (f.stage) {
    case net::Stage::Connect:
      return fmt::format("连接云端失败 {}:{}: {}", ep.host, ep.port, f.reason);
    case net::Stage::TlsInit:
      return fmt::format("TLS 初始化失败: {}", f.reason);
    case net::Stage::TlsHandshake:
      return fmt::format("TLS 连接失败 {}: {}", ep.host, f.reason);
    case net::Stage::Write:
      // `body_write` is told apart only at the write stage. The caller passes true just for the
      // second `write_all`, which carries the body.
      return (body_write ? "写请求体失败: " : "写请求失败: ") + f.reason;
    case net::Stage::Read:
      break;
  }
  return fmt::format("读响应失败: {}", f.reason);
}

// A variable's trimmed value, when set, valid UTF-8 and not blank.
std::optional<std::string> env_trimmed(const char* name) {
  // A variable that is only white space counts as unset, so callers that loop over several names
  // go on to the next one or to the default.
  auto v = env_text(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view default_api_base() { return KESTRO_CLOUD_DEFAULT_BASE; }
std::string_view payment_page_prefix() { return KESTRO_PAYMENT_PAGE_PREFIX; }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not valid UTF-8 is treated like an unset variable, so every caller falls back
  // exactly as if it were missing.
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after every digit, so the 32-bit accumulator never exceeds 655359. For
    // example, "65535" passes, while "65536" and "070000" are refused at their last digit.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

net::Options stream_options(const Endpoint& ep, std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds io_timeout, std::chrono::milliseconds deadline) {
  net::Options options;
  options.tls = ep.tls;
  // Plain http is held to loopback at the socket layer as well, on top of the host check in
  // `cloud_endpoint`.
  options.loopback_only = !ep.tls;
  options.connect_timeout = connect_timeout;
  options.read_timeout = io_timeout;
  options.write_timeout = io_timeout;
  options.deadline = deadline;
  return options;
}

Outcome<Endpoint> cloud_endpoint(std::string_view base) {
  Endpoint ep;
  std::string_view rest;
  if (base.starts_with("http://")) {
    rest = base.substr(7);
    ep.port = 80;
  } else if (base.starts_with("https://")) {
    rest = base.substr(8);
    ep.port = 443;
    ep.tls = true;
  } else {
    return refuse(fmt::format("endpoint 需以 http:// 或 https:// 开头：{}", shown_address(base)));
  }
  // "user@host" names no host we could trust: what follows "@" only looks
  // like one. Tested before the port, whose text could hold a password.
  if (rest.find('@') != std::string_view::npos) {
    return refuse(fmt::format("地址不能包含用户信息：{}", shown_address(base)));
  }
  // The path prefix is split off before the port search, so a ':' inside the path is never taken
  // for a port separator.
  const auto [authority, base_path] = net::split_base_path(rest);
  if (auto fault = net::base_path_fault(base_path)) return refuse(fmt::format("地址路径非法：{}", *fault));
  ep.base_path = std::string(base_path);
  rest = authority;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = rest.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) return refuse(fmt::format("端口非法：{}", port_text));
    ep.port = *port;
    rest = rest.substr(0, colon);
  }
  ep.host = std::string(rest);
  if (!ep.tls && !net::is_loopback_host(ep.host)) {
    return refuse(fmt::format("明文 http:// 只允许本机回环地址，其他地址请用 https://：{}", base));
  }
  return ep;
}

std::string shown_address(std::string_view base) { return net::without_userinfo(base); }

std::string request_head(std::string_view method, std::string_view path, const Endpoint& ep,
                         const std::optional<std::string>& token, const std::optional<std::string>& content_type,
                         std::size_t body_size) {
  // `Connection: close` is sent because the reply is read with `read_to_close`, which only ends
  // once the server closes the connection. The Host header always carries the port, even a default
  // one.
  std::string head = fmt::format("{} {}{} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", method, ep.base_path, path,
                                 ep.host, ep.port);
  if (token) head += fmt::format("Authorization: Bearer {}\r\n", *token);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  // A request with a content type states its length even when that length is 0, so a JSON request
  // with an empty body still sends "Content-Length: 0".
  if (content_type || body_size > 0) head += fmt::format("Content-Length: {}\r\n", body_size);
  head += "\r\n";
  return head;
}

std::uint16_t status_of_head(std::string_view head) {
  // The head is decoded lossily first, so invalid bytes cannot stop the status from being read.
  // Only the first line is used, with any trailing CR removed. For example, "HTTP/1.1 404 Not
  // Found" gives 404.
  const std::string decoded = text::decode_lossy(head);
  std::string_view line = decoded;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = text::split_whitespace(line);
  if (words.size() < 2) return 0;
  // The status goes through `parse_port`, so only decimal digits up to 65535 count. A field like
  // "2xx", or a missing second field, gives status 0.
  return parse_port(words[1]).value_or(0);
}

namespace {

struct RawReply {
  std::string_view head, body;
};

RawReply split_reply(std::string_view raw) {
  // The head ends at the first blank line. The body is everything after those four bytes, with no
  // chunk decoding.
  if (const std::size_t end = raw.find("\r\n\r\n"); end != std::string_view::npos) {
    return {raw.substr(0, end), raw.substr(end + 4)};
  }
  return {raw, {}};
}

// This comparison is ASCII case-insensitive, because HTTP header names are: "Content-Length"
// matches "content-length".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

HttpReply parse_reply(std::string_view raw) {
  // The `true` argument is passed exactly as in `cloud_http_with_base_auth`, so both paths pick
  // the same final head.
  const net::ReplyStart start = net::find_final_head(raw, true);
  if (start.kind != net::ReplyStart::Kind::Final) return HttpReply{};
  const RawReply r = split_reply(raw.substr(start.at));
  return HttpReply{status_of_head(r.head), text::decode_lossy(r.body)};
}

std::optional<std::uint64_t> stated_length(std::string_view head, std::uint16_t status) {
  // These statuses carry no body, so any Content-Length they state is ignored.
  if ((status >= 100 && status <= 199) || status == 204 || status == 304) return std::nullopt;
  std::optional<std::uint64_t> length;
  std::size_t at = head.find('\n');  // the status line is no header
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const std::size_t colon = line.find(':');
    // Lines with no colon, such as the empty line a head may end with, are skipped.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::trim(line.substr(colon + 1));
    // A Transfer-Encoding line anywhere in the head cancels the length, even one that appears
    // after a Content-Length.
    if (same_name(name, "transfer-encoding")) return std::nullopt;
    // Only the first well-formed Content-Length counts. An empty or non-digit value leaves
    // `length` unset, so a later one can still be taken. At most 19 digits are read, so `n` cannot
    // overflow 64 bits.
    if (length || !same_name(name, "content-length") || value.empty() || value.size() > 19) continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) length = n;
  }
  return length;
}

std::string cut_short_reason(std::uint64_t got, std::uint64_t stated) {
  return fmt::format("the body ended after {} of the {} bytes its Content-Length states", got, stated);
}

Outcome<HttpReply> cloud_http_with_base_auth(std::string_view base, std::string_view method, std::string_view path,
                                             std::string_view body, const std::optional<std::string>& content_type,
                                             const std::optional<std::string>& token, const Limits& limits) {
  // The URL is parsed again on each call, so a base that changes in the environment takes effect
  // at the next request.
  auto ep = cloud_endpoint(base);
  if (!ep) return refuse(fmt::format("云端地址非法 {}: {}", shown_address(base), ep.error()));

  auto stream = net::Stream::open(ep->host, ep->port,
                                 stream_options(*ep, limits.connect_timeout, limits.io_timeout, limits.deadline));
  if (!stream) return refuse(transport_text(*ep, stream.error(), false));
  const std::string head = request_head(method, path, *ep, token, content_type, body.size());
  if (auto r = stream->write_all(head); !r) return refuse(transport_text(*ep, r.error(), false));
  if (!body.empty()) {
    if (auto r = stream->write_all(body); !r) return refuse(transport_text(*ep, r.error(), true));
  }
  // `max_reply_bytes` caps what is read. The Content-Length test below only applies once the
  // connection has closed.
  auto raw = stream->read_to_close(limits.max_reply_bytes);
  if (!raw) return refuse(transport_text(*ep, raw.error(), false));
  // Past interim heads (a front server's 100 Continue or 103 Early Hints) to
  // the final one; none after them, or a 101, is a read that got no answer.
  const net::ReplyStart start = net::find_final_head(*raw, true);
  // An answer that holds only interim heads, or a 101, gets the read-failure wording, so the page
  // treats it as "nothing answered".
  if (start.kind != net::ReplyStart::Kind::Final) return refuse(fmt::format("读响应失败: {}", start.fault));
  const RawReply reply = split_reply(std::string_view(*raw).substr(start.at));
  const std::uint16_t status = status_of_head(reply.head);
  // Only a shortfall is refused: a body of 10 bytes under "Content-Length: 20" fails. A body
  // longer than the stated length is returned as read.
  if (const auto stated = stated_length(reply.head, status); stated && reply.body.size() < *stated) {
    return refuse(fmt::format("读响应失败: {}", cut_short_reason(reply.body.size(), *stated)));
  }
  return HttpReply{status, text::decode_lossy(reply.body)};
}

Outcome<HttpReply> cloud_http(std::string_view method, std::string_view path,
                              const std::optional<std::string>& json_body) {
  const std::string base = cloud_api_base();
  const auto token = cloud_auth_token();
  // A JSON body always brings its content type, so the head also states its length.
  if (json_body) return cloud_http_with_base_auth(base, method, path, *json_body, "application/json", token);
  return cloud_http_with_base_auth(base, method, path, {}, std::nullopt, token);
}

json::Value cloud_reply(std::uint16_t status, std::string_view reply_text) {
  json::Value record = json::Value::object();
  auto parsed = json::parse(reply_text);
  // A body that does not parse as JSON is kept as a string under "body", so the page still sees
  // the raw text.
  record["body"] = parsed ? std::move(*parsed) : json::Value(std::string(reply_text));
  // Status 0 (an unreadable status line) is never "ok".
  record["ok"] = status >= 200 && status <= 299;
  record["status"] = status;
  return record;
}

std::string cloud_api_base() {
  for (const char* name : {"KESTRO_CLOUD_API", "KESTRO_ROUTER_ENDPOINT"}) {
    if (auto v = env_trimmed(name)) {
      std::string_view s = *v;
      while (s.ends_with('/')) s.remove_suffix(1);
      return std::string(s);
    }
  }
  return std::string(default_api_base());
}

namespace {

// Keyring means the session is read from the keyring. Memory means `token` holds it. Ended means
// no session is answered until the keyring records the sign-out.
enum class SessionHome { Keyring, Memory, Ended };

struct SessionOfThisRun {
  std::mutex mutex;  // held only to copy the fields
  // Held across each keyring write of the session or the device token, so
  // that a sign-in and a move of what memory holds never cross.
  std::mutex writes;
  SessionHome home = SessionHome::Keyring;
  std::string token;         // while home is Memory
  std::string device_token;  // one made while the keyring could not keep it
};

SessionOfThisRun& session_of_this_run() {
  static SessionOfThisRun s;
  return s;
}

// The same minimum length applies to a device token from the environment and to one from the
// keyring. Shorter ones are ignored.
constexpr std::size_t kDeviceTokenMinLength = 24;

// The keyring's device token, when it has one long enough.
std::optional<std::string> stored_device_token(WinCredStore& store) {
  if (auto stored = store.get(kDeviceTokenItem); stored && *stored) {
    const std::string_view t = text::trim(**stored);
    if (t.size() >= kDeviceTokenMinLength) return std::string(t);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> keep_session(std::string token) {
  auto& s = session_of_this_run();
  std::lock_guard writes(s.writes);
  // A keyring that ran out of time before is not waited on again: the
  // session would land in memory all the same, only later.
  std::optional<std::string> refused;
  // The keyring write runs under `writes` but outside `mutex`, so `cloud_auth_token` and
  // `session_in_memory` never wait on the keyring.
  if (credentials::win::store_silent())
    refused = "the Secret Service did not answer an earlier call";
  else if (auto set = WinCredStore().set(kSessionItem, token); !set)
    refused = set.error().display();
  // The memory copy is kept only when the keyring refused the token. On success it is emptied, so
  // only one place ever holds the session.
  std::lock_guard lock(s.mutex);
  s.home = refused ? SessionHome::Memory : SessionHome::Keyring;
  s.token = refused ? std::move(token) : std::string();
  return refused;
}

void end_session() {
  auto& s = session_of_this_run();
  std::lock_guard writes(s.writes);
  // A silent keyring is not asked, and it counts as not cleared.
  const bool cleared = !credentials::win::store_silent() && WinCredStore().remove(kSessionItem).has_value();
  std::lock_guard lock(s.mutex);
  // When the keyring still holds the old session, Ended stops `cloud_auth_token` from reading it
  // back.
  s.home = cleared ? SessionHome::Keyring : SessionHome::Ended;
  s.token.clear();
}

bool session_in_memory() {
  auto& s = session_of_this_run();
  std::lock_guard lock(s.mutex);
  return s.home == SessionHome::Memory;
}

void keep_in_keyring_what_memory_holds() {
  auto& s = session_of_this_run();
  std::lock_guard writes(s.writes);  // nothing else changes what is read here meanwhile
  SessionHome home;
  std::string token, device;
  {
    std::lock_guard lock(s.mutex);
    home = s.home;
    token = s.token;
    device = s.device_token;
  }
  // Nothing is pending in this case, so the keyring is not touched. Ended still goes on, even with
  // no device token waiting.
  if (home == SessionHome::Keyring && device.empty()) return;
  // Each of the three steps below commits its field change under `mutex` only when its own keyring
  // call succeeded. A step the keyring refuses leaves its state for a later call.
  WinCredStore store;
  // A device token the keyring already has stays the device's; one made
  // meanwhile only takes an empty place.
  if (!device.empty() && (stored_device_token(store) || store.set(kDeviceTokenItem, device))) {
    std::lock_guard lock(s.mutex);
    s.device_token.clear();
  }
  if (home == SessionHome::Memory && store.set(kSessionItem, token)) {
    std::lock_guard lock(s.mutex);
    s.home = SessionHome::Keyring;
    s.token.clear();
  }
  if (home == SessionHome::Ended && store.remove(kSessionItem)) {  // a sign-out it could not record
    std::lock_guard lock(s.mutex);
    s.home = SessionHome::Keyring;
  }
}

// Environment tokens take precedence over any session, even after a sign-out.
std::optional<std::string> cloud_auth_token() {
  for (const char* name : {"KESTRO_CLOUD_TOKEN", "KESTRO_STAGING_TOKEN"}) {
    if (auto v = env_trimmed(name)) return v;
  }
  {
    auto& s = session_of_this_run();
    std::lock_guard lock(s.mutex);
    // A session held in memory is answered without touching the keyring.
    if (s.home == SessionHome::Memory) return s.token;
    if (s.home == SessionHome::Ended) return std::nullopt;
  }
  // The keyring lookup runs outside `mutex`, so a slow keyring blocks only this caller.
  WinCredStore store;
  if (auto stored = store.get(kSessionItem); stored && *stored) {
    const std::string_view t = text::trim(**stored);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string cloud_device_token() {
  // An environment token shorter than the minimum is ignored, and the lookup carries on to the
  // run's or the keyring's token.
  if (auto v = env_trimmed("KESTRO_DEVICE_TOKEN"); v && v->size() >= kDeviceTokenMinLength) return *v;
  auto& s = session_of_this_run();
  {
    std::lock_guard lock(s.mutex);
    if (!s.device_token.empty()) return s.device_token;
  }
  // A keyring that ran out of time before would only make the sign-in wait
  // its whole limit again.
  const bool silent = credentials::win::store_silent();
  WinCredStore store;
  if (!silent) {
    if (auto stored = stored_device_token(store)) return *stored;
  }
  std::uint8_t raw[32];
  // Only bytes that came from the generator may become a token: when it
  // fails, the answer is the empty text and nothing is stored.
  if (!credentials::random_bytes(raw)) return {};
  // Thirty-two random bytes become 64 hex characters, well above the 24-character minimum.
  std::string token = credentials::hex_encode(std::span<const std::uint8_t>(raw, sizeof raw));
  // `writes` is taken only for the store, after the token exists, so generating the token never
  // waits behind another keyring write.
  std::lock_guard writes(s.writes);
  // One the keyring does not keep now is the device's for the rest of the
  // run, and goes to the keyring once it can.
  if (silent || !store.set(kDeviceTokenItem, token)) {
    std::lock_guard lock(s.mutex);
    s.device_token = token;
  }
  return token;
}

bool cloud_c1_ui_enabled() {
  auto v = env_text("KESTRO_C1_UI");
  // The UI is on when the variable is unset or not valid UTF-8. Only a value that trims to exactly
  // "0" turns it off.
  if (!v) return true;
  return text::trim(*v) != "0";
}

Outcome<void> check_path_id(std::string_view label, std::string_view id) {
  if (auto c = wire::validate_path_id(id); !c) return refuse(fmt::format("{} 不合法：{}", label, c.error()));
  return {};
}

Outcome<void> check_query_id(std::string_view label, std::string_view id) {
  // This test is stricter than `check_path_id`: only letters, digits, "-" and "_" are allowed. The
  // id is quoted with `debug_quote` in the failure text.
  if (is_plain_id(id)) return {};
  return refuse(fmt::format("{} 不合法：an id in a query may hold only ASCII letters, digits, \"-\" and \"_\": {}",
                            label, debug_quote(id)));
}

bool is_plain_id(std::string_view id) {
  // An empty id is refused, so an empty query value or file name can never pass.
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// This produces the request text that `cloud_http` sends as the JSON body.
std::string body_text(const json::Value& v) { return json::dump(v); }

}  // namespace kestro::cloud
