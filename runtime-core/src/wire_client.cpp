#include "kestro/wire_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

namespace kestro::wire_client {
namespace {

// ---- small parsers ----

// Decimal u16 with one optional leading "+", digits only.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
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

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool is_loopback_addr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// "[::1]" is how an IPv6 literal is usually written in a URL; the resolver
// wants it bare.
std::string resolvable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string plain_http_refusal(std::string_view what) {
  return fmt::format("plain http is allowed only for a loopback host, got {}", what);
}

// ---- the connection ----

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a
// closed peer; keep the signal blocked (and any one it raised swallowed)
// while this thread talks TLS, so the process is never killed by it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS failure") : out;
}

bool is_timeout_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

class Connection {
 public:
  Connection(const Endpoint& ep, std::chrono::milliseconds read_timeout)
      : ep_(ep), read_timeout_(read_timeout) {}

  Status open() {
    TRY(connect_tcp());
    TRY(set_timeouts());
    if (ep_.tls) {
      deadline_ = std::chrono::steady_clock::now() + read_timeout_;
      TRY(arm_read());
      TRY(handshake());
    }
    return ok();
  }

  // The head in one piece, then the body.
  Status send(std::string_view head, std::string_view body) {
    if (ssl_) {
      TRY(ssl_write_all(head));
      return ssl_write_all(body);
    }
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<std::size_t>(2 - first);
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(write_error(errno));
      }
      std::size_t left = static_cast<std::size_t>(n);
      while (first < 2 && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        iov[first].iov_len = 0;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return ok();
  }

  // Everything until the peer closes; a time-out before that is a failure,
  // and so is a reply past kMaxReplyBytes.
  Result<std::string> read_to_close() {
    std::string buf;
    char chunk[65536];
    deadline_ = std::chrono::steady_clock::now() + read_timeout_;
    while (true) {
      if (buf.size() > kMaxReplyBytes) {
        return fail(Error::io(fmt::format("read {}:{}: reply larger than {} bytes", ep_.host, ep_.port, kMaxReplyBytes)));
      }
      TRY(arm_read());
      if (ssl_) {
        const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
        if (n > 0) {
          buf.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
          finished_ = true;
          return buf;
        }
        if ((err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ) && is_timeout_errno(errno)) {
          return fail(read_timeout_error());
        }
        if (err == SSL_ERROR_SYSCALL) return fail(read_error(errno));
        return fail(Error::io(fmt::format("read {}:{}: {}", ep_.host, ep_.port, ssl_error_text())));
      }
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return buf;
      if (errno == EINTR) continue;
      if (is_timeout_errno(errno)) return fail(read_timeout_error());
      return fail(read_error(errno));
    }
  }

  ~Connection() {
    // Best-effort close_notify, only on a session that ended cleanly (never after a fatal error).
    if (ssl_ && finished_) SSL_shutdown(ssl_.get());
  }

 private:
  Status connect_tcp() {
    const std::string host = resolvable_host(ep_.host);
    const std::string port = std::to_string(ep_.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      return fail(connect_error(reason));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
    int last_errno = 0;
    bool tried = false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Plain http never leaves the machine, whatever a name resolves to.
      if (!ep_.tls && !is_loopback_addr(ai->ai_addr)) continue;
      tried = true;
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_errno = errno;
        continue;
      }
      int rc;
      do {
        rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        fd_ = fsutil::Fd(fd);
        return ok();
      }
      last_errno = errno;
      ::close(fd);
    }
    if (!tried) return fail(connect_error("no loopback address"));
    return fail(connect_error(std::strerror(last_errno)));
  }

  Status set_timeouts() {
    if (read_timeout_.count() <= 0) return fail(Error::io("cannot set a 0 duration timeout"));
    auto tv = [](std::chrono::microseconds d) {
      timeval t{};
      t.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
      t.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
      return t;
    };
    const timeval rt = tv(read_timeout_), wt = tv(kWriteTimeout);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0) {
      return fail(Error::from_errno(errno));
    }
    // The head and the body go out as separate writes; do not let Nagle hold the second.
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ok();
  }

  // The read time-out bounds the whole reply (and the TLS handshake), not
  // each wait for data: every wait gets only what is left of it, so a peer
  // trickling a byte at a time cannot hold the request past it.
  Status arm_read() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(read_timeout_error());
    const auto wait = left;
    timeval t{};
    t.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
    t.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) return fail(Error::from_errno(errno));
    return ok();
  }

  Status handshake() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return fail(tls_error(ssl_error_text()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // The system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return fail(tls_error(ssl_error_text()));
    // The reply ends where the router closes; a close without close_notify is that end.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return fail(tls_error(ssl_error_text()));
    const std::string host = resolvable_host(ep_.host);
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
        return fail(tls_error(ssl_error_text()));
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 || SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
        return fail(tls_error(ssl_error_text()));
      }
    }
    ERR_clear_error();
    if (SSL_connect(ssl_.get()) != 1) {
      const long verify = SSL_get_verify_result(ssl_.get());
      std::string reason = ssl_error_text();
      if (verify != X509_V_OK) reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      return fail(tls_error(reason));
    }
    return ok();
  }

  Status ssl_write_all(std::string_view data) {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      const int n = SSL_write(ssl_.get(), data.data(), chunk);
      if (n <= 0) {
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_WRITE) return fail(write_error(errno));
        return fail(Error::io(fmt::format("write {}:{}: {}", ep_.host, ep_.port, ssl_error_text())));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  Error connect_error(std::string_view reason) const {
    return Error::io(fmt::format("connect {}:{}: {}", ep_.host, ep_.port, reason));
  }
  Error tls_error(std::string_view reason) const {
    return Error::io(fmt::format("tls handshake with {}:{}: {}", ep_.host, ep_.port, reason));
  }
  Error write_error(int e) const {
    if (is_timeout_errno(e)) {
      return Error::io(fmt::format("write {}:{}: timed out after {}", ep_.host, ep_.port, text::duration_text(kWriteTimeout)));
    }
    return Error::io(fmt::format("write {}:{}: {}", ep_.host, ep_.port, std::strerror(e)));
  }
  Error read_error(int e) const { return Error::io(fmt::format("read {}:{}: {}", ep_.host, ep_.port, std::strerror(e))); }
  Error read_timeout_error() const {
    return Error::io(fmt::format("read {}:{}: timed out after {}", ep_.host, ep_.port, text::duration_text(read_timeout_)));
  }

  const Endpoint& ep_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  fsutil::Fd fd_;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool finished_ = false;
};

std::atomic<std::uint64_t> g_upload_seq{0};

Result<UploadRejected> read_rejected(const json::Value& v) {
  return json::read_record<UploadRejected>(v, "struct UploadRejected",
                                           {
                                               json::required("path", &UploadRejected::path, json::as_string),
                                               json::required("reason", &UploadRejected::reason, json::as_string),
                                           });
}

}  // namespace

// ---- transport -------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string bare = resolvable_host(host);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<Endpoint> parse_endpoint(std::string_view endpoint) {
  Endpoint ep;
  std::string_view rest;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
    ep.tls = true;
  } else {
    return fail(Error::other(fmt::format("endpoint must be http://host:port, got {}", endpoint)));
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::other("endpoint missing port"));
  ep.host = std::string(rest.substr(0, colon));
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_u16(port_text);
  if (!port) return fail(Error::other(fmt::format("bad port {}", port_text)));
  ep.port = *port;
  // "user@host" names no host we could trust; the part after "@" only looks like one.
  if (ep.host.find('@') != std::string::npos) {
    return fail(Error::other(fmt::format("endpoint must not carry user info, got {}", endpoint)));
  }
  if (!ep.tls && !is_loopback_host(ep.host)) return fail(Error::other(plain_http_refusal(endpoint)));
  return ep;
}

Result<Reply> http_request(const Endpoint& ep, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, std::chrono::milliseconds read_timeout) {
  if (!ep.tls && !is_loopback_host(ep.host)) return fail(Error::other(plain_http_refusal(ep.host)));
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", method, path, ep.host, ep.port);
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";

  std::optional<SigpipeGuard> sigpipe;
  if (ep.tls) sigpipe.emplace();
  std::string raw;
  {
    Connection conn(ep, read_timeout);
    TRY(conn.open());
    TRY(conn.send(head, body ? std::string_view(*body) : std::string_view()));
    raw = TRY(conn.read_to_close());
  }
  return parse_response(raw);
}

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

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; uploads stay far below that.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string heartbeat_path(std::string_view task_id) { return fmt::format("/heartbeat/{}", task_id); }

// ---- records ---------------------------------------------------------------

Result<UploadResponse> read_upload_response(std::string_view body) {
  // Decoded straight from the text, where a key can occur twice: refused, not merged.
  const json::Value v = TRY(json::parse_strict(body));
  return json::read_record<UploadResponse>(
      v, "struct UploadResponse",
      {
          json::field("accepted", &UploadResponse::accepted, json::as_u64),
          json::field("rejected", &UploadResponse::rejected,
                      [](const json::Value& x) { return json::as_list(x, read_rejected); }),
      });
}

std::uint64_t next_upload_seq() { return g_upload_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- client ----------------------------------------------------------------

namespace {

Status check_path_id(std::string_view id) {
  if (auto c = wire::validate_path_id(id); !c) return fail(Error::other(c.error()));
  return ok();
}

bool is_one_of(std::uint16_t status, std::initializer_list<std::uint16_t> accepted) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

}  // namespace

Result<WireClient> WireClient::make(std::string_view endpoint, std::string executor_id, std::string project_id) {
  Endpoint ep = TRY(parse_endpoint(endpoint));
  WireClient client(std::move(ep), std::move(executor_id), std::move(project_id));
  client.platform_ = std::string(platform::kOsName);
  return client;
}

Result<Reply> WireClient::post(std::string_view path, const json::Ordered& body,
                               std::initializer_list<std::uint16_t> accepted, std::chrono::milliseconds read_timeout) {
  Reply reply = TRY(http_request(endpoint_, "POST", path, json::dump(body), read_timeout));
  if (!is_one_of(reply.status, accepted)) return fail(response_error(reply));
  return reply;
}

Status WireClient::register_executor() {
  json::Ordered body = json::Ordered::object();
  body["executor_id"] = executor_id_;
  body["platform"] = platform_;
  body["project_id"] = project_id_;
  body["version"] = version_;
  TRY(post("/executor/register", body, {200}));
  return ok();
}

Result<std::optional<WireTask>> WireClient::poll_task() {
  TRY(check_path_id(executor_id_));
  Reply reply = TRY(http_request(endpoint_, "GET", fmt::format("/task/poll/{}", executor_id_), std::nullopt, poll_timeout_));
  if (reply.status == 204) return std::optional<WireTask>{};
  if (reply.status != 200) return fail(response_error(reply));
  const json::Value v = TRY(json::parse(reply.body));
  std::int64_t token = 0;
  if (v.is_object()) {
    if (auto it = v.find("fencing_token"); it != v.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        token = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        token = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
  }
  WireTask task = TRY(wire::read_task(v));
  fencing_token_ = token;
  return std::optional<WireTask>{std::move(task)};
}

Status WireClient::send_task_created(std::string_view task_id, bool accepted,
                                     const std::optional<std::string>& reject_reason) {
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["accepted"] = accepted;
  if (reject_reason) body["reject_reason"] = *reject_reason;
  TRY(post("/task_created", body, {200, 204, 404}));
  return ok();
}

Status WireClient::send_status_changed(std::string_view task_id, std::string_view from_status,
                                       std::string_view to_status) {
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
  if (it == heartbeat_seqs_.end()) it = heartbeat_seqs_.emplace(std::string(task_id), 0).first;
  Heartbeat hb{std::string(task_id), ++it->second, wire::utc_iso8601_now()};
  json::Ordered body = json::Ordered::object();
  body["task_id"] = hb.task_id;
  body["seq"] = hb.seq;
  body["at"] = hb.at;
  TRY(post(heartbeat_path(task_id), body, {200, 204}));
  return hb;
}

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

Status WireClient::send_checkpoint_saved(std::string_view task_id, const wire::Checkpoint& checkpoint) {
  json::Ordered body = json::Ordered::object();
  body["task_id"] = task_id;
  body["checkpoint"] = wire::to_ordered(checkpoint);
  TRY(post("/checkpoint_saved", body, {200, 204, 404}));
  return ok();
}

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

Result<bool> WireClient::health() {
  Reply reply = TRY(http_request(endpoint_, "GET", "/health", std::nullopt, kReadTimeout));
  return reply.status == 200;
}

Result<std::pair<std::uint16_t, std::string>> WireClient::raw_post_json(std::string_view path, const json::Value& value) {
  Reply reply = TRY(http_request(endpoint_, "POST", path, json::dump(value), kReadTimeout));
  return std::pair<std::uint16_t, std::string>{reply.status, text::decode_lossy(reply.body)};
}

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
  return fmt::format("{}://{}:{}", endpoint_.tls ? "https" : "http", endpoint_.host, endpoint_.port);
}

std::uint64_t WireClient::heartbeat_seq(std::string_view task_id) const {
  auto it = heartbeat_seqs_.find(task_id);
  return it == heartbeat_seqs_.end() ? 0 : it->second;
}

}  // namespace kestro::wire_client
