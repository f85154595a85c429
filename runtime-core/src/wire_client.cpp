/*
 * Talks HTTP/1.1 to the router, one request per connection. parse_endpoint turns a URL into an
 * Endpoint. http_request writes the head and body over net::Stream, reads until the peer closes,
 * skips interim heads, and parse_response takes the status and body. Error bodies are mined for
 * error.message and error.code, and reply_status reads the status back out of such an error.
 * WireClient wraps an Endpoint plus per-client state: an event counter, a log counter, a heartbeat
 * counter per task, the fencing token from the last poll and the last refusal code. Its protocol
 * calls check any id that goes into a URL path before sending, and post rejects any status outside
 * a call's accepted list.
 */
#include "kestro/wire_client.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kestro/net.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

namespace kestro::wire_client {
namespace {

// ---- small parsers ----

// Decimal u16 with one optional leading "+", digits only.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // "+8080" gives 8080, while "", "+", "-1" and "65536" give nullopt. The overflow test after each
  // digit stops a long digit string early.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string plain_http_refusal(std::string_view what) {
  return fmt::format("plain http is allowed only for a loopback host, got {}", what);
}

// The router client's own texts for a failure of the shared socket and TLS
// layer. The read time-out bounds the whole exchange; running out of it
// reads as the time-out it is, wherever it struck.
Error transport_error(const Endpoint& ep, const net::Failure& f, std::chrono::milliseconds read_timeout) {
  // A time-out during the TLS stages or while reading is reported as a read time-out lasting the
  // whole read_timeout. A time-out while connecting or writing keeps that stage's own text.
  if (f.timed_out && f.stage != net::Stage::Write && f.stage != net::Stage::Connect) {
    return Error::io(fmt::format("read {}:{}: timed out after {}", ep.host, ep.port, text::duration_text(read_timeout)));
  }
  switch (f.stage) {
    case net::Stage::Connect:
      return Error::io(fmt::format("connect {}:{}: {}", ep.host, ep.port, f.reason));
    case net::Stage::TlsInit:
    case net::Stage::TlsHandshake:
      return Error::io(fmt::format("tls handshake with {}:{}: {}", ep.host, ep.port, f.reason));
    case net::Stage::Write:
      return Error::io(fmt::format("write {}:{}: {}", ep.host, ep.port, f.reason));
    case net::Stage::Read:
      break;
  }
  return Error::io(fmt::format("read {}:{}: {}", ep.host, ep.port, f.reason));
}

// One counter for the whole process, shared by every client's uploads.
std::atomic<std::uint64_t> g_upload_seq{0};

// Both path and reason are required in each rejected entry.
Result<UploadRejected> read_rejected(const json::Value& v) {
  return json::read_record<UploadRejected>(v, "struct UploadRejected",
                                           {
                                               json::required("path", &UploadRejected::path, json::as_string),
                                               json::required("reason", &UploadRejected::reason, json::as_string),
                                           });
}

}  // namespace

// ---- transport -------------------------------------------------------------

bool is_loopback_host(std::string_view host) { return net::is_loopback_host(host); }

// Order matters. The scheme is checked first, then user info, then the base path, then host and
// port. The plain-http refusal comes last, once the host is known.
Result<Endpoint> parse_endpoint(std::string_view endpoint) {
  Endpoint ep;
  std::string_view rest;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
    ep.tls = true;
  } else {
    return fail(Error::other(fmt::format("endpoint must be http://host:port, got {}", net::without_userinfo(endpoint))));
  }
  // "user@host" names no host we could trust; the part after "@" only looks
  // like one. Tested first and named without the user info, which may hold
  // a password.
  if (rest.find('@') != std::string_view::npos) {
    return fail(Error::other(
        fmt::format("endpoint must not carry user info, got {}", net::without_userinfo(endpoint))));
  }
  const auto [authority, base_path] = net::split_base_path(rest);
  if (auto fault = net::base_path_fault(base_path)) return fail(Error::other(std::move(*fault)));
  ep.base_path = std::string(base_path);
  rest = authority;
  // rfind takes the last colon, so "[::1]:9000" gives host "[::1]", brackets kept, and port 9000.
  const std::size_t colon = rest.rfind(':');
  // There is no default port for either scheme.
  if (colon == std::string_view::npos) return fail(Error::other("endpoint missing port"));
  ep.host = std::string(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_u16(port_text);
  if (!port) return fail(Error::other(fmt::format("bad port {}", port_text)));
  ep.port = *port;
  // Plain http is accepted only for a loopback host, and https for any host.
  if (!ep.tls && !is_loopback_host(ep.host)) return fail(Error::other(plain_http_refusal(endpoint)));
  return ep;
}

Result<Reply> http_request(const Endpoint& ep, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, std::chrono::milliseconds read_timeout) {
  // Checked again because an Endpoint can reach here without passing through parse_endpoint.
  if (!ep.tls && !is_loopback_host(ep.host)) return fail(Error::other(plain_http_refusal(ep.host)));
  // base_path is prefixed to every request path, so a router mounted under a prefix gets
  // "<base_path>/health". Connection: close makes the end of the stream the end of the reply.
  std::string head = fmt::format("{} {}{} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", method, ep.base_path, path,
                                 ep.host, ep.port);
  // Content-Type and Content-Length are sent only with a body; a GET carries neither.
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";

  net::Options options;
  options.tls = ep.tls;
  options.loopback_only = !ep.tls;  // plain http never leaves the machine, whatever a name resolves to
  options.read_timeout = read_timeout;
  options.write_timeout = kWriteTimeout;
  // However the peer paces its bytes, it cannot hold the request (and the
  // worker that sent it) past the read time-out.
  options.deadline = read_timeout;
  std::string raw;
  {
    auto stream = net::Stream::open(ep.host, ep.port, options);
    if (!stream) return fail(transport_error(ep, stream.error(), read_timeout));
    if (auto sent = stream->send(head, body ? std::string_view(*body) : std::string_view()); !sent) {
      return fail(transport_error(ep, sent.error(), read_timeout));
    }
    // Reads until the peer closes, capped at kMaxReplyBytes.
    auto read = stream->read_to_close(kMaxReplyBytes);
    if (!read) return fail(transport_error(ep, read.error(), read_timeout));
    raw = std::move(*read);
  }
  // Not an answer at all: whether the peer acted on the request is unknown,
  // which is what the caller has to hear (a reply of status 0 would read
  // as the peer's refusal).
  if (raw.empty())
    return fail(Error::io(fmt::format("read {}:{}: the connection closed without a reply", ep.host, ep.port)));
  // Interim heads (a 100 Continue from a front server, a 103 Early Hints)
  // answer nothing; without a final head after them, or after a 101, the
  // request is as unanswered as after a close without a byte.
  const net::ReplyStart start = net::find_final_head(raw, true);
  // Interim heads are skipped first; a reply with no final head fails here.
  if (start.kind != net::ReplyStart::Kind::Final)
    return fail(Error::io(fmt::format("read {}:{}: {}", ep.host, ep.port, start.fault)));
  // Parsing starts at the final head, so interim heads do not supply the status.
  return parse_response(std::string_view(raw).substr(start.at));
}

// Without a blank line, the whole text is taken as the head and the body stays empty. A status
// line that does not parse leaves Reply's default status. For example, "HTTP/1.1 204 No Content"
// gives 204.
Reply parse_response(std::string_view raw) {
  Reply reply;
  std::string_view head = raw;
  if (const std::size_t end = raw.find("\r\n\r\n"); end != std::string_view::npos) {
    head = raw.substr(0, end);
    reply.body = std::string(raw.substr(end + 4));
  }
  const std::string decoded = text::decode_lossy(head);
  std::string_view line = decoded;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = text::split_whitespace(line);
  if (words.size() >= 2) {
    if (auto status = parse_u16(words[1])) reply.status = *status;
  }
  return reply;
}

// A body with {"error":{"message":"busy"}} and status 409 gives "HTTP 409: busy". Any other body
// gives "HTTP 409: unknown error".
Error response_error(const Reply& reply) {
  std::string message = "unknown error";
  if (auto v = json::parse(reply.body); v && v->is_object()) {
    auto err = v->find("error");
    if (err != v->end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) message = msg->get<std::string>();
    }
  }
  return Error::other(fmt::format("HTTP {}: {}", reply.status, message));
}

// Empty when the body has no string error.code.
std::string response_code(const Reply& reply) {
  if (auto v = json::parse(reply.body); v && v->is_object()) {
    auto err = v->find("error");
    if (err != v->end() && err->is_object()) {
      auto code = err->find("code");
      if (code != err->end() && code->is_string()) return code->get<std::string>();
    }
  }
  return {};
}

// Reverses response_error's format: "HTTP 409: busy" gives 409. Transport failures are io errors,
// so they give nullopt, as do Other errors worded differently.
std::optional<std::uint16_t> reply_status(const Error& e) {
  if (e.kind() != ErrorKind::Other) return std::nullopt;
  std::string_view m = e.message();
  if (!m.starts_with("HTTP ")) return std::nullopt;
  m.remove_prefix(5);
  const std::size_t colon = m.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_u16(m.substr(0, colon));
}

// EVP_EncodeBlock writes four characters per started group of three bytes plus a trailing NUL, and
// the resize cuts the string to the returned length. Five bytes give an 8-character result from a
// 9-byte buffer.
std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; uploads stay far below that.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Does no checking itself; send_heartbeat screens the id first.
std::string heartbeat_path(std::string_view task_id) { return fmt::format("/heartbeat/{}", task_id); }

// ---- records ---------------------------------------------------------------

Result<UploadResponse> read_upload_response(std::string_view body) {
  // Decoded straight from the text, where a key can occur twice: refused, not merged.
  const json::Value v = TRY(json::parse_strict(body));
  // Strict parsing refuses duplicate keys. Both accepted and rejected are read through
  // json::field.
  return json::read_record<UploadResponse>(
      v, "struct UploadResponse",
      {
          json::field("accepted", &UploadResponse::accepted, json::as_u64),
          json::field("rejected", &UploadResponse::rejected,
                      [](const json::Value& x) { return json::as_list(x, read_rejected); }),
      });
}

// The first call returns 1. Relaxed order suffices because only distinct values matter, not their
// order relative to other memory.
std::uint64_t next_upload_seq() { return g_upload_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- client ----------------------------------------------------------------

namespace {

// Turns the wire rule's message into an Other error, so a bad id fails before any request is made.
Status check_path_id(std::string_view id) {
  if (auto c = wire::validate_path_id(id); !c) return fail(Error::other(c.error()));
  return ok();
}

bool is_one_of(std::uint16_t status, std::initializer_list<std::uint16_t> accepted) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

}  // namespace

// Parses only and opens no connection, so an invalid endpoint fails here and a router that cannot
// be reached fails on the first call.
Result<WireClient> WireClient::make(std::string_view endpoint, std::string executor_id, std::string project_id) {
  Endpoint ep = TRY(parse_endpoint(endpoint));
  WireClient client(std::move(ep), std::move(executor_id), std::move(project_id));
  client.platform_ = std::string(platform::kOsName);
  return client;
}

// last_refusal_code_ is cleared on every call, so it describes only this request. It stays empty
// after a transport failure or an accepted status.
Result<Reply> WireClient::post(std::string_view path, const json::Ordered& body,
                               std::initializer_list<std::uint16_t> accepted) {
  last_refusal_code_.clear();
  Reply reply = TRY(http_request(endpoint_, "POST", path, json::dump(body), read_timeout_));
  if (!is_one_of(reply.status, accepted)) {
    last_refusal_code_ = response_code(reply);
    return fail(response_error(reply));
  }
  return reply;
}

// Only 200 counts as registered.
Status WireClient::register_executor() {
  json::Ordered body = json::Ordered::object();
  body["executor_id"] = executor_id_;
  body["platform"] = platform_;
  body["project_id"] = project_id_;
  body["version"] = version_;
  TRY(post("/executor/register", body, {200}));
  return ok();
}

// The executor id goes into the URL, so it is screened first. 204 means no task, and any status
// other than 200 or 204 is an error.
Result<std::optional<WireTask>> WireClient::poll_task() {
  TRY(check_path_id(executor_id_));
  Reply reply = TRY(http_request(endpoint_, "GET", fmt::format("/task/poll/{}", executor_id_), std::nullopt, poll_timeout_));
  if (reply.status == 204) return std::optional<WireTask>{};
  if (reply.status != 200) return fail(response_error(reply));
  const json::Value v = TRY(json::parse(reply.body));
  std::int64_t token = 0;
  if (v.is_object()) {
    if (auto it = v.find("fencing_token"); it != v.end()) {
      // A signed integer is taken as is, and an unsigned one only if it fits int64_t. An absent
      // token, a token of any other type or one too large gives 0.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        token = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        token = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  WireTask task = TRY(wire::read_task(v));
  // The token is stored only once the task has been read. A reply that does not decode leaves the
  // previous token in place.
  fencing_token_ = token;
  return std::optional<WireTask>{std::move(task)};
}

Status WireClient::send_task_created(std::string_view task_id, bool accepted,
                                     const std::optional<std::string>& reject_reason) {
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["accepted"] = accepted;
  if (reject_reason) body["reject_reason"] = *reject_reason;
  // 404 counts as delivered, along with 200 and 204.
  TRY(post("/task_created", body, {200, 204, 404}));
  return ok();
}

Status WireClient::send_status_changed(std::string_view task_id, std::string_view from_status,
                                       std::string_view to_status) {
  // The number is taken before sending, so a failed send still uses it up. event_id has the form
  // "evt-<task_id>-<n>", for example "evt-t1-3".
  const std::uint64_t n = ++event_seq_;
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["from_status"] = from_status;
  body["to_status"] = to_status;
  body["at"] = wire::utc_iso8601_now();
  body["event_id"] = fmt::format("evt-{}-{}", task_id, n);
  TRY(post("/status_changed", body, {200, 204, 404}));
  return ok();
}

Result<Heartbeat> WireClient::send_heartbeat(std::string_view task_id) {
  TRY(check_path_id(task_id));
  auto it = heartbeat_seqs_.find(task_id);
  // Each task's sequence starts at 1 on its first heartbeat and is incremented before sending, so
  // a failed send still uses up a number.
  if (it == heartbeat_seqs_.end()) it = heartbeat_seqs_.emplace(std::string(task_id), 0).first;
  Heartbeat hb{std::string(task_id), ++it->second, wire::utc_iso8601_now()};
  json::Ordered body = json::Ordered::object();
  body["task_id"] = hb.task_id;
  body["seq"] = hb.seq;
  body["at"] = hb.at;
  TRY(post(heartbeat_path(task_id), body, {200, 204}));
  return hb;
}

// One log sequence is shared by every task this client logs for, so one task's numbers can skip.
Result<std::uint64_t> WireClient::send_log(std::string_view task_id, std::string_view level, std::string_view text) {
  TRY(check_path_id(task_id));
  const std::uint64_t seq = ++log_seq_;
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["seq"] = seq;
  body["level"] = level;
  body["text"] = text;
  TRY(post(fmt::format("/log/{}", task_id), body, {200, 204}));
  return seq;
}

// Carries the fencing token from the most recent successful poll, which is 0 if none has set it.
// Only 200 is accepted.
Status WireClient::send_result(std::string_view task_id, const WireResult& result,
                               const std::optional<std::map<std::string, std::string>>& output_files,
                               const std::optional<std::map<std::string, std::string>>& sha256_map) {
  TRY(check_path_id(task_id));
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["result"] = wire::to_ordered(result);
  body["fencing_token"] = fencing_token_;
  if (output_files) body["output_files"] = *output_files;
  if (sha256_map) body["sha256_map"] = *sha256_map;
  TRY(post(fmt::format("/result/{}", task_id), body, {200}));
  return ok();
}

// task_id travels only in the body, so it is not screened as a path id.
Status WireClient::send_checkpoint_saved(std::string_view task_id, const wire::Checkpoint& checkpoint) {
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["checkpoint"] = wire::to_ordered(checkpoint);
  TRY(post("/checkpoint_saved", body, {200, 204, 404}));
  return ok();
}

// Both a 404 and a 200 without a string status give nullopt.
Result<std::optional<std::string>> WireClient::query_status(std::string_view task_id) {
  TRY(check_path_id(task_id));
  Reply reply = TRY(http_request(endpoint_, "GET", fmt::format("/status/{}", task_id), std::nullopt, kReadTimeout));
  if (reply.status == 404) return std::optional<std::string>{};
  if (reply.status != 200) return fail(response_error(reply));
  const json::Value v = TRY(json::parse(reply.body));
  if (v.is_object()) {
    if (auto it = v.find("status"); it != v.end() && it->is_string()) return std::optional<std::string>{it->get<std::string>()};
  }
  return std::optional<std::string>{};
}

// Any status other than 200 reads as unhealthy rather than as an error. Only a failure to get a
// reply at all is an error.
Result<bool> WireClient::health() {
  Reply reply = TRY(http_request(endpoint_, "GET", "/health", std::nullopt, kReadTimeout));
  return reply.status == 200;
}

// Applies no status rule. The status and the lossily decoded body go back to the caller as they
// are.
Result<std::pair<std::uint16_t, std::string>> WireClient::raw_post_json(std::string_view path, const json::Value& value) {
  Reply reply = TRY(http_request(endpoint_, "POST", path, json::dump(value), kReadTimeout));
  return std::pair<std::uint16_t, std::string>{reply.status, text::decode_lossy(reply.body)};
}

// Everything that can be checked locally is checked before the network is touched. The checks are
// the file count, then each path and size in order, then the task id. The upload goes to the
// endpoint passed in, not to the client's own.
Result<UploadResponse> WireClient::upload_files(std::string_view endpoint, std::string_view task_id,
                                                const std::vector<UploadFile>& files) {
  if (files.size() > kMaxUploadFiles) {
    return fail(Error::other(fmt::format("too many files: {} > {}", files.size(), kMaxUploadFiles)));
  }
  json::Ordered entries = json::Ordered::array();
  for (const auto& f : files) {
    if (auto c = wire::validate_upload_path(f.path); !c) return fail(Error::other(c.error()));
    if (f.bytes.size() > kMaxUploadBytes) {
      return fail(Error::other(fmt::format("file too large: {} {} bytes > {} bytes (1MiB)", debug_quote(f.path),
                                           f.bytes.size(), kMaxUploadBytes)));
    }
    json::Ordered entry = json::Ordered::object();
    entry["path"] = f.path;
    entry["content_b64"] = base64_encode(f.bytes);
    entries.push_back(std::move(entry));
  }
  TRY(check_path_id(task_id));
  // The sequence is taken only after validation. An endpoint that then fails to parse still uses
  // up a number.
  const std::uint64_t seq = next_upload_seq();
  const Endpoint ep = TRY(parse_endpoint(endpoint));
  json::Ordered body = json::Ordered::object();
  body["files"] = std::move(entries);
  body["seq"] = seq;
  Reply reply = TRY(http_request(ep, "POST", fmt::format("/upload/{}", task_id), json::dump(body), kReadTimeout));
  if (reply.status != 200) return fail(response_error(reply));
  return read_upload_response(reply.body);
}

std::string WireClient::base_url() const {
  return fmt::format("{}://{}:{}{}", endpoint_.tls ? "https" : "http", endpoint_.host, endpoint_.port,
                     endpoint_.base_path);
}

// The last heartbeat sequence handed out for the task, or 0 before its first heartbeat.
std::uint64_t WireClient::heartbeat_seq(std::string_view task_id) const {
  auto it = heartbeat_seqs_.find(task_id);
  return it == heartbeat_seqs_.end() ? 0 : it->second;
}

}  // namespace kestro::wire_client
