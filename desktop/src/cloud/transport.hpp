// The bottom of the cloud client: one HTTP/1.1 request per fresh connection
// to an "http://" or "https://" base URL (TLS with certificate and host-name
// checks for https, through the shared socket layer), the choice of the
// cloud base URL, of the bearer token and of the device token, and the reply
// record most cloud commands hand to the page.
//
// Failures are the Chinese texts the page shows, as plain strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/json.hpp"
#include "kestro/net.hpp"

namespace kestro::cloud {

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Settings of the build.
std::string_view default_api_base();
std::string_view payment_page_prefix();

// Secret-store items.
inline constexpr std::string_view kSessionItem = "KESTRO/cloud/session";
inline constexpr std::string_view kDeviceTokenItem = "KESTRO/cloud/device_token";

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string base_path = {};  // "" or "/a/b": put before every request path
};

// "http://host[:port][/base/path]" or "https://host[:port][/base/path]": a
// cloud behind a path prefix gets every request below it (trailing "/" of
// the path dropped). Besides the scheme, port and path texts, an address
// carrying user info ("a@b") is refused (it names no host we could trust),
// and plain http only for a loopback host. No refusal repeats user info: the
// address is named without it (`shown_address`).
Outcome<Endpoint> cloud_endpoint(std::string_view base);

// A base URL as texts show it: without any user info (and so without a
// password it may carry).
std::string shown_address(std::string_view base);

// Bounds of one exchange. The connect time-out applies to each resolved
// address; the I/O time-out to each blocked read or write (the TLS handshake
// included); the deadline to the whole exchange; the cap to the reply bytes.
struct Limits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds io_timeout{180'000};
  std::chrono::milliseconds deadline{600'000};
  std::size_t max_reply_bytes = 64u << 20;
};
inline constexpr Limits kDefaultLimits{};

// The stream settings of one exchange with `ep`: TLS for https, loopback only
// for plain http, and the given time-outs and deadline.
net::Options stream_options(const Endpoint& ep, std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds io_timeout, std::chrono::milliseconds deadline);

struct HttpReply {
  std::uint16_t status = 0;  // 0 when the status line cannot be read
  std::string text;          // the reply body, invalid UTF-8 replaced
};

// The request head, CR LF line ends, ending in the blank line; the request
// target is the endpoint's base path followed by `path`.
std::string request_head(std::string_view method, std::string_view path, const Endpoint& ep,
                         const std::optional<std::string>& token, const std::optional<std::string>& content_type,
                         std::size_t body_size);

// Reads past interim heads (net::find_final_head), splits the final reply's
// bytes at the first CR LF CR LF (none: all head, empty body) and reads the
// status from its first line's second field; status 0 and no text when no
// final head came (a 101, or interim heads only).
HttpReply parse_reply(std::string_view raw);
// The body length a reply's head states: its first Content-Length, unless
// the status has no body (1xx, 204, 304) or a Transfer-Encoding line says
// the length is framed otherwise (chunked bodies are not decoded). A body
// that ends before this many bytes was cut short.
std::optional<std::uint64_t> stated_length(std::string_view head, std::uint16_t status);
// The read failure text of a body cut short.
std::string cut_short_reason(std::uint64_t got, std::uint64_t stated);
// The status of a head's first line; 0 when it cannot be read.
std::uint16_t status_of_head(std::string_view head);
// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

Outcome<HttpReply> cloud_http_with_base_auth(std::string_view base, std::string_view method, std::string_view path,
                                             std::string_view body, const std::optional<std::string>& content_type,
                                             const std::optional<std::string>& token,
                                             const Limits& limits = kDefaultLimits);

// The base and token chosen afresh; a body goes as "application/json".
Outcome<HttpReply> cloud_http(std::string_view method, std::string_view path,
                              const std::optional<std::string>& json_body);

// {"body": parsed text or the text itself, "ok": 2xx, "status": status}.
json::Value cloud_reply(std::uint16_t status, std::string_view text);
inline json::Value cloud_reply(const HttpReply& r) { return cloud_reply(r.status, r.text); }

std::string cloud_api_base();
// KESTRO_CLOUD_TOKEN, else KESTRO_STAGING_TOKEN, else the session of this
// run: the one held in memory when the keyring could not keep it, else the
// keyring's, none after a sign-out the keyring could not record.
std::optional<std::string> cloud_auth_token();
// KESTRO_DEVICE_TOKEN when long enough, else the one made in this run while
// the keyring could not keep it, else the keyring's, else a new one stored
// there (or held for the run when the keyring does not take it). A keyring
// known to be silent is not asked.
std::string cloud_device_token();

// Where the signed-in session of this run is kept. The keyring keeps it
// across runs; when it cannot (silent, locked, its unlock refused), the
// session is held in memory and ends with the program, unless the keyring
// takes it in the meantime (keep_in_keyring_what_memory_holds).
//
// Keeps `token` as the session of this run; answers why the keyring did not
// take it, if it did not.
std::optional<std::string> keep_session(std::string token);
// Ends the session of this run (a sign-out, or a session the cloud
// refused). When the keyring cannot clear it now, no session is read from
// it for the rest of the run, or until it can.
void end_session();
bool session_in_memory();
// Gives the keyring what it could not take before: the session held in
// memory, a device token made meanwhile, a sign-out it could not record.
// For when it can again (an unlock made while the program runs); what it
// still refuses stays as it is. Waits on the keyring: never on the loop.
void keep_in_keyring_what_memory_holds();
bool cloud_c1_ui_enabled();

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The tests of an id placed into a request, written once for every call.
//
// In a path an id must be one plain segment: control characters, white
// space, "/", "?", "#", "%" and "\" are refused, and so are "." and ".."
// (a server or proxy would resolve them as steps up the path). The failure
// is "{label} 不合法：{why}".
Outcome<void> check_path_id(std::string_view label, std::string_view id);
// In a query value only the job id's own characters may stand (ASCII
// letters, digits, "-", "_"), so "&", "=", "+" and the like can never add or
// change a parameter. The failure has the same shape.
Outcome<void> check_query_id(std::string_view label, std::string_view id);
// At least one character, and only ASCII letters, digits, "-" and "_": the
// job id rule of the calls that answer "job_id 非法" (it also makes a safe
// file name).
bool is_plain_id(std::string_view id);

// Compact JSON text of a value built with sorted keys.
std::string body_text(const json::Value& v);

}  // namespace kestro::cloud
