// The executor's side of the router protocol: a minimal HTTP/1.1 transport
// (one request per connection, "Connection: close", the reply read until the
// router closes; TLS with certificate and host name checks for https) and
// the WireClient that registers, polls, acknowledges and reports over it.
//
// A plain "http://" endpoint is accepted only for a loopback host; anything
// else has to be https. Ids placed into request paths are checked first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/wire.hpp"

namespace kestro::wire_client {

inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kReadTimeout{30};
// A reply larger than this fails the request ("reply larger than {} bytes").
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kPollTimeout{45};
inline constexpr std::size_t kMaxUploadFiles = 20;
inline constexpr std::size_t kMaxUploadBytes = 1048576;

// ---- transport -------------------------------------------------------------

struct Endpoint {
  std::string host;  // as written, between the scheme and the last colon
  std::uint16_t port = 0;
  bool tls = false;
  std::string base_path = {};  // "" or "/a/b": put before every request path

  bool operator==(const Endpoint&) const = default;
};

struct Reply {
  std::uint16_t status = 0;  // 0 when the status line cannot be read
  std::string body;          // bytes as they arrived, chunk lines and all
};

// "http://host:port" or "https://host:port", optionally followed by a base
// path ("https://host:443/router/"; trailing "/" dropped) that every request
// path is put behind. Errors (kind Other): "endpoint must be
// http://host:port, got {}", "endpoint missing port", "bad port {}", a host
// carrying user info, a base path that cannot stand in a request line,
// plain http to a host that is not loopback.
Result<Endpoint> parse_endpoint(std::string_view endpoint);

// True for "localhost", "::1" (bracketed or not) and any 127.0.0.0/8 address.
bool is_loopback_host(std::string_view host);

// One request on a fresh connection, closed on every path. The read time-out
// bounds the whole reply (and a TLS handshake), however the peer paces its
// bytes; a peer that keeps the connection open after its reply makes the
// call fail with Io. Writes time out after kWriteTimeout. A reply past
// kMaxReplyBytes fails with "read {}:{}: reply larger than {} bytes"; a peer
// that closes without a byte of reply fails with Io "read {}:{}: the
// connection closed without a reply". Interim heads (1xx) are read past to
// the final one (net::find_final_head); a reply that ends after interim heads
// only, or switches protocols (101), fails with Io "read {}:{}: " and the
// shared fault text: the router's answer to the request never came.
Result<Reply> http_request(const Endpoint& ep, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, std::chrono::milliseconds read_timeout);

// Splits the bytes of one reply (its final head onwards) at the first
// CR LF CR LF; never fails.
Reply parse_response(std::string_view raw);

// "HTTP {status}: {message}" (kind Other), the message taken from the body's
// {"error":{"message":..}} or "unknown error".
Error response_error(const Reply& reply);
// The body's {"error":{"code":..}}; "" when it names none.
std::string response_code(const Reply& reply);
// The status of an error response_error made; none for any other error.
std::optional<std::uint16_t> reply_status(const Error& e);

// RFC 4648 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

std::string heartbeat_path(std::string_view task_id);

// ---- records of the protocol ------------------------------------------------

struct Heartbeat {
  std::string task_id;
  std::uint64_t seq = 0;
  std::string at;

  bool operator==(const Heartbeat&) const = default;
};

struct UploadFile {
  std::string path;   // relative, checked with wire::validate_upload_path
  std::string bytes;  // raw content

  static UploadFile make(std::string path, std::string bytes) { return UploadFile{std::move(path), std::move(bytes)}; }
};

struct UploadRejected {
  std::string path;
  std::string reason;

  bool operator==(const UploadRejected&) const = default;
};

struct UploadResponse {
  std::uint64_t accepted = 0;
  std::vector<UploadRejected> rejected;

  bool operator==(const UploadResponse&) const = default;
};

// Reads the router's upload reply text: unknown keys ignored, a repeated
// key refused, missing members at their defaults. Errors are Serialize.
Result<UploadResponse> read_upload_response(std::string_view body);

// The process-wide upload counter; each upload request takes the next value.
std::uint64_t next_upload_seq();

// ---- client ----------------------------------------------------------------

// One client per executor host; used by one thread at a time.
class WireClient {
 public:
  // Fails only on an endpoint that parse_endpoint refuses; ids are not checked here.
  static Result<WireClient> make(std::string_view endpoint, std::string executor_id, std::string project_id);

  // POST /executor/register; only 200 succeeds.
  Status register_executor();
  // GET /task/poll/{executor}: a task on 200 (its "fencing_token" kept for
  // the result), nothing on 204.
  Result<std::optional<WireTask>> poll_task();
  Status send_task_created(std::string_view task_id, bool accepted, const std::optional<std::string>& reject_reason);
  Status send_status_changed(std::string_view task_id, std::string_view from_status, std::string_view to_status);
  // The heartbeat number is used up even when sending fails.
  Result<Heartbeat> send_heartbeat(std::string_view task_id);
  // Returns the log seq sent; the number is used up even when sending fails.
  Result<std::uint64_t> send_log(std::string_view task_id, std::string_view level, std::string_view text);
  Status send_result(std::string_view task_id, const WireResult& result,
                     const std::optional<std::map<std::string, std::string>>& output_files = std::nullopt,
                     const std::optional<std::map<std::string, std::string>>& sha256_map = std::nullopt);
  Status send_checkpoint_saved(std::string_view task_id, const wire::Checkpoint& checkpoint);
  // The reply's "status" text on 200, nothing on 404.
  Result<std::optional<std::string>> query_status(std::string_view task_id);
  // Whether GET /health answers 200; a transport failure is an error.
  Result<bool> health();
  // POSTs any value; returns status and body text (invalid UTF-8 replaced) whatever the status.
  Result<std::pair<std::uint16_t, std::string>> raw_post_json(std::string_view path, const json::Value& value);

  // Checks every file (at most 20, each at most 1 MiB, safe relative paths)
  // before anything is sent, then POSTs /upload/{task}.
  static Result<UploadResponse> upload_files(std::string_view endpoint, std::string_view task_id,
                                             const std::vector<UploadFile>& files);

  // For reporting a task an earlier client claimed: the fencing token its
  // claim carried, sent with the next results as a claim would set it.
  void set_fencing_token(std::int64_t token) { fencing_token_ = token; }
  // The time-out of every later report (the POST requests); kReadTimeout
  // until set. The poll keeps its own.
  void set_read_timeout(std::chrono::milliseconds t) { read_timeout_ = t; }
  // The router's error code (response_code) of the last report it answered
  // with a status the call does not accept; "" after a report it took, one
  // that got no answer, and one whose answer named no code. The Error keeps
  // only the message.
  const std::string& last_refusal_code() const { return last_refusal_code_; }

  // "http://host:port" and the base path, "https://..." for a TLS client.
  std::string base_url() const;
  std::uint64_t heartbeat_seq(std::string_view task_id) const;

  const Endpoint& endpoint() const { return endpoint_; }
  bool tls() const { return endpoint_.tls; }
  const std::string& executor_id() const { return executor_id_; }
  const std::string& project_id() const { return project_id_; }
  std::int64_t fencing_token() const { return fencing_token_; }
  std::uint64_t log_seq() const { return log_seq_; }
  std::uint64_t event_seq() const { return event_seq_; }
  std::chrono::milliseconds poll_timeout() const { return poll_timeout_; }

 private:
  WireClient(Endpoint ep, std::string executor_id, std::string project_id)
      : endpoint_(std::move(ep)), executor_id_(std::move(executor_id)), project_id_(std::move(project_id)) {}

  // POST a compact body; error unless the status is one of `accepted`.
  Result<Reply> post(std::string_view path, const json::Ordered& body, std::initializer_list<std::uint16_t> accepted);

  Endpoint endpoint_;
  std::string executor_id_;
  std::string project_id_;
  std::string platform_;
  std::string version_ = "0.1.0";  // protocol client version, not the application's
  std::chrono::milliseconds poll_timeout_ = kPollTimeout;
  std::chrono::milliseconds read_timeout_ = kReadTimeout;
  std::map<std::string, std::uint64_t, std::less<>> heartbeat_seqs_;
  std::uint64_t log_seq_ = 0;
  std::uint64_t event_seq_ = 0;
  std::int64_t fencing_token_ = 0;
  std::string last_refusal_code_;
};

}  // namespace kestro::wire_client

namespace kestro {
using wire_client::UploadFile;
using wire_client::WireClient;
}  // namespace kestro
