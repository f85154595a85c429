// The socket and TLS layer under the program's two HTTP clients (the router
// client and the cloud client): one TCP connection to a host and port,
// optionally wrapped in TLS with the certificate and the host name checked
// against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), with
// time-outs on connecting, on each blocked read or write, and optionally on
// the whole exchange. Each client keeps its own request and reply forms and
// its own error texts; this layer reports what failed and why. Here too is
// the one rule by which every HTTP reader of the program reads past interim
// answers to the final one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestro::net {

// True for "localhost", "::1" (bracketed or not) and any 127.0.0.0/8 address.
bool is_loopback_host(std::string_view host);

// "[::1]" is how an IPv6 literal is written in a URL; the resolver wants it bare.
std::string resolvable_host(std::string_view host);

// An address as it may be shown: "scheme://user:secret@host:1" becomes
// "scheme://host:1". Everything up to the last "@" goes, so a password
// holding ":", "/" or "@" never shows either; anything without "@" is
// returned unchanged.
std::string without_userinfo(std::string_view address);

// What follows a URL's scheme, split at its first "/": the authority
// ("user@host:port") and the base path, which keeps its leading "/" and
// loses its trailing ones ("host:1/a/b/" gives "host:1" and "/a/b"; no "/"
// gives an empty path). Both clients put the base path before every request
// path, so a service behind a path prefix is reached.
struct UrlParts {
  std::string_view authority;
  std::string_view base_path;
};
UrlParts split_base_path(std::string_view after_scheme);

// Why a base path cannot stand in a request line as it is (a byte outside
// printable ASCII, a space, "?", "#" or a backslash), or nothing when it can.
std::optional<std::string> base_path_fault(std::string_view base_path);

// ---- Interim answers -------------------------------------------------------
//
// Before the final head that answers a request, an HTTP/1.1 reply may bring
// interim heads (1xx: 100 Continue, 102 Processing, 103 Early Hints, ...),
// each ended by its own blank line; a client reads past them (RFC 9110
// §15.2), and so does every reader of the program. An interim head's fields
// are its own: a Content-Length there says nothing of the final body. 101
// Switching Protocols answers only a request for an upgrade, which the
// program never sends: what follows it is no HTTP the program reads.

enum class HeadKind : std::uint8_t {
  Final,      // any other status, or a status line that cannot be read
  Interim,    // a three-digit 1xx other than 101: read past it
  Switching,  // 101
};

// What a head's status line (its text up to the first line feed; the rest
// is ignored) makes of the head.
HeadKind head_kind(std::string_view status_line);

// The read failures of a reply without a final head: one that switched
// protocols, and one that ended after an interim head (its status line
// given, shown quoted and shortened).
std::string switching_fault(std::string_view status_line);
std::string no_final_fault(std::string_view interim_status_line);

struct ReplyStart {
  enum class Kind : std::uint8_t {
    // The final head begins at `at`; its blank line may be still to come.
    Final,
    // Not known yet: the head beginning at `at` has no whole status line
    // yet, or is an interim head without its blank line yet. The bytes
    // before `at` are interim heads read past; a reader may drop them.
    More,
    // No final head will come (a 101, or the end after interim heads only):
    // `fault` says why.
    Fault,
  };
  Kind kind = Kind::Final;
  std::size_t at = 0;
  std::string fault;
  // The status line of the last interim head read past (empty when none),
  // a view into the bytes given.
  std::string_view last_interim = {};
};

// Where the final head begins in `bytes`, the reply as read so far from its
// first byte; `ended`: no more bytes come (then the answer is never More).
// An interim head ends at its first empty line (CR LF, or a bare LF). A
// reply that ends without a byte is left to its reader (Final at 0), and so
// is an unfinished head that is not interim, whatever its reader makes of
// it. Scans from the start on every call: a streaming reader drops what lies
// before `at` as it goes, and bounds each head by its own cap.
ReplyStart find_final_head(std::string_view bytes, bool ended);

// The read failure of a TLS stream that ended without close_notify: a close
// anyone on the path could have made, so never taken as the end of a reply.
inline constexpr std::string_view kTlsCutShort =
    "the TLS stream ended without close_notify (the reply may be cut short)";

// Where a connection failed.
enum class Stage : std::uint8_t {
  Connect,       // name resolution, socket, connect, socket options
  TlsInit,       // the TLS context or session could not be set up
  TlsHandshake,  // the handshake failed, certificate checks included
  Write,
  Read,
};

struct Failure {
  Stage stage = Stage::Connect;
  // The system's or the TLS library's description: "Connection refused",
  // "timed out after 30s", "certificate verify failed: hostname mismatch".
  std::string reason;
  bool timed_out = false;
};

template <class T>
using NetResult = std::expected<T, Failure>;

struct Options {
  bool tls = false;
  // Connect only to loopback addresses, whatever the name resolves to (plain
  // http never leaves the machine).
  bool loopback_only = false;
  // Per address tried; none: the system's own (minutes).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Each blocked read or write; must be positive.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  // The whole life of the connection, connecting included; none: unbounded.
  std::optional<std::chrono::milliseconds> deadline;
};

// One connected stream, closed on every path out. Used by one thread at a
// time; with TLS, SIGPIPE is kept blocked on the opening thread while the
// stream lives, so the stream must be closed on that thread.
class Stream {
 public:
  static NetResult<Stream> open(std::string_view host, std::uint16_t port, const Options& options);

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The head in one write and then the body (a single sendmsg over plain TCP).
  NetResult<void> send(std::string_view head, std::string_view body);
  NetResult<void> write_all(std::string_view data);
  // Up to `size` bytes; 0 at the end of the stream.
  NetResult<std::size_t> read_some(char* buffer, std::size_t size);
  // Everything until the peer closes. More than `max_bytes` is a read failure.
  NetResult<std::string> read_to_close(std::optional<std::size_t> max_bytes = std::nullopt);

  bool tls() const;

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::net
