#include "kestro/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kestro/error.hpp"
#include "kestro/text.hpp"

namespace kestro::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

std::unexpected<Failure> failure(Stage stage, std::string reason, bool timed_out = false) {
  return std::unexpected(Failure{stage, std::move(reason), timed_out});
}

timeval to_timeval(milliseconds d) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(d.count() / 1000);
  t.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return t;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string bare = resolvable_host(host);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string without_userinfo(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::size_t scheme = address.find("://");
  const std::size_t keep = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  return fmt::format("{}{}", address.substr(0, keep), address.substr(at + 1));
}

UrlParts split_base_path(std::string_view after_scheme) {
  const std::size_t slash = after_scheme.find('/');
  if (slash == std::string_view::npos) return {after_scheme, {}};
  std::string_view path = after_scheme.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  return {after_scheme.substr(0, slash), path};
}

std::optional<std::string> base_path_fault(std::string_view base_path) {
  for (char c : base_path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#' || c == '\\')
      return fmt::format("a base path may hold only printable ASCII other than space, \"?\", \"#\" and \"\\\": {}",
                         debug_quote(base_path));
  }
  return std::nullopt;
}

namespace {

// The status line as a text may show it: quoted, escaped, shortened.
std::string shown_status_line(std::string_view line) {
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  const std::string decoded = text::decode_lossy(line);
  return debug_quote(text::take_chars(text::trim(decoded), 120));
}

// Past the first empty line of the head `head` begins with (a line ended
// by CR LF or by a bare LF); npos while there is none.
std::size_t past_blank_line(std::string_view head) {
  for (std::size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    if (head.substr(lf + 1).starts_with('\n')) return lf + 2;
    if (head.substr(lf + 1).starts_with("\r\n")) return lf + 3;
  }
  return std::string_view::npos;
}

}  // namespace

HeadKind head_kind(std::string_view status_line) {
  if (const std::size_t lf = status_line.find('\n'); lf != std::string_view::npos) status_line = status_line.substr(0, lf);
  const std::string decoded = text::decode_lossy(status_line);
  const auto words = text::split_whitespace(decoded);
  if (words.size() < 2) return HeadKind::Final;
  const std::string_view status = words[1];
  const bool three_digits =
      status.size() == 3 && std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!three_digits || status[0] != '1') return HeadKind::Final;
  return status == "101" ? HeadKind::Switching : HeadKind::Interim;
}

std::string switching_fault(std::string_view status_line) {
  return fmt::format("the reply switched protocols ({}), which no request of this program asks for",
                     shown_status_line(status_line));
}

std::string no_final_fault(std::string_view interim_status_line) {
  return fmt::format("the connection closed after an interim reply ({}), before the final one",
                     shown_status_line(interim_status_line));
}

ReplyStart find_final_head(std::string_view bytes, bool ended) {
  using Kind = ReplyStart::Kind;
  std::size_t at = 0;
  std::string_view last;  // the last interim head's status line
  for (;;) {
    const std::string_view head = bytes.substr(at);
    if (head.empty() && ended) {
      if (at == 0) return {Kind::Final, 0, {}, {}};
      return {Kind::Fault, at, no_final_fault(last), last};
    }
    const std::size_t lf = head.find('\n');
    if (lf == std::string_view::npos && !ended) return {Kind::More, at, {}, last};
    const std::string_view status_line = head.substr(0, lf);
    switch (head_kind(status_line)) {
      case HeadKind::Final:
        return {Kind::Final, at, {}, last};
      case HeadKind::Switching:
        return {Kind::Fault, at, switching_fault(status_line), last};
      case HeadKind::Interim:
        break;
    }
    const std::size_t end = past_blank_line(head);
    if (end == std::string_view::npos) {
      if (ended) return {Kind::Fault, at, no_final_fault(status_line), last};
      return {Kind::More, at, {}, last};
    }
    last = status_line;
    at += end;
  }
}

std::string resolvable_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

struct Stream::Impl {
  Options opt;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<SigpipeGuard> sigpipe;  // destroyed last: after the session and the socket
  int fd = -1;
  std::unique_ptr<SSL_CTX, SslDeleter> ctx;
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool finished = false;

  ~Impl() {
    // Best-effort close_notify, only on a session that ended cleanly (never after a fatal error).
    if (ssl && finished) SSL_shutdown(ssl.get());
    ssl.reset();
    ctx.reset();
    if (fd >= 0) ::close(fd);
  }

  // What is left of the whole exchange's time, or none without a deadline.
  std::optional<milliseconds> remaining() const {
    if (!deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    return std::max(left, milliseconds{0});
  }

  std::string deadline_reason() const {
    return fmt::format("no complete exchange within {}", text::duration_text(*opt.deadline));
  }

  // What one direction's socket time-out was last set to. The deadline only
  // comes nearer, so a setting that still ends a call started now by the
  // deadline is never shorter than a fresh one would be.
  struct Armed {
    milliseconds value{0};
    bool by_deadline = false;
  };
  Armed armed_read, armed_write;
  // How far past the deadline a blocked call may end rather than pay a
  // system call to re-arm before every read and write of a short exchange.
  static constexpr milliseconds kDeadlineSlack{10};

  // Re-arms one direction's socket time-out so a blocked call also ends at
  // the deadline. Returns whether the deadline (not the time-out) is what
  // bounds the next call, or a failure when it has already passed.
  NetResult<bool> arm(int option, milliseconds timeout, Stage stage) {
    if (!deadline) return false;
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - now);
    if (left.count() <= 0) return failure(stage, deadline_reason(), true);
    Armed& a = option == SO_RCVTIMEO ? armed_read : armed_write;
    // The setting in place ends a call started now by the deadline (give or
    // take the slack) and never later than the time-out: keep it.
    if (a.value.count() > 0 && a.value <= timeout && a.value <= left + kDeadlineSlack) return a.by_deadline;
    const bool by_deadline = left < timeout;
    const milliseconds value = std::max(std::min(left, timeout), milliseconds{1});
    const timeval t = to_timeval(value);
    ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
    a = Armed{value, by_deadline};
    return by_deadline;
  }

  std::string timeout_reason(milliseconds timeout, bool by_deadline) const {
    return by_deadline ? deadline_reason() : fmt::format("timed out after {}", text::duration_text(timeout));
  }

  NetResult<void> connect_tcp(std::string_view host_text, std::uint16_t port) {
    const std::string host = resolvable_host(host_text);
    const std::string port_text = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list); rc != 0) {
      return failure(Stage::Connect, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
    std::string last_reason;
    bool last_timed_out = false;
    bool tried = false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (opt.loopback_only && !is_loopback_addr(ai->ai_addr)) continue;
      tried = true;
      const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        last_reason = std::strerror(errno);
        continue;
      }
      auto done = connect_one(s, ai);
      if (done) {
        fd = s;
        return {};
      }
      ::close(s);
      last_reason = std::move(done.error().reason);
      last_timed_out = done.error().timed_out;
      if (remaining() && remaining()->count() <= 0) break;
    }
    if (!tried) return failure(Stage::Connect, "no loopback address");
    return failure(Stage::Connect, last_reason, last_timed_out);
  }

  NetResult<void> connect_one(int s, const addrinfo* ai) {
    std::optional<milliseconds> limit = opt.connect_timeout;
    bool by_deadline = false;
    if (const auto left = remaining()) {
      if (!limit || *left < *limit) {
        limit = *left;
        by_deadline = true;
      }
    }
    const auto timed_out = [&] {
      return failure(Stage::Connect,
                     by_deadline ? deadline_reason()
                                 : fmt::format("{} (after {})", std::strerror(ETIMEDOUT), text::duration_text(*limit)),
                     true);
    };
    // A blocking connect ends at the socket's send time-out (and then fails
    // with EINPROGRESS): one system call, where a non-blocking connect
    // waited for with poll takes five. set_timeouts() gives writing its own
    // time-out afterwards.
    const auto started = Clock::now();
    armed_write = Armed{};
    if (limit) {
      const milliseconds value = std::max(*limit, milliseconds{1});
      const timeval t = to_timeval(value);
      if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) != 0)
        return failure(Stage::Connect, std::strerror(errno));
      armed_write = Armed{value, by_deadline};
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) return {};
    if (errno == EINPROGRESS && limit) return timed_out();
    if (errno != EINTR) return failure(Stage::Connect, std::strerror(errno));
    // A signal cut the wait short while the connection goes on being made
    // (connecting again would only answer EALREADY): wait for it with poll.
    while (true) {
      int wait = -1;
      if (limit) {
        const auto left = std::chrono::duration_cast<milliseconds>(started + *limit - Clock::now());
        if (left.count() <= 0) return timed_out();
        wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      pollfd p{s, POLLOUT, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(Stage::Connect, std::strerror(errno));
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failure(Stage::Connect, std::strerror(err));
    return {};
  }

  NetResult<void> set_timeouts() {
    if (opt.read_timeout.count() <= 0 || opt.write_timeout.count() <= 0) {
      return failure(Stage::Connect, "cannot set a 0 duration timeout");
    }
    const timeval rt = to_timeval(opt.read_timeout), wt = to_timeval(opt.write_timeout);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0) return failure(Stage::Connect, std::strerror(errno));
    armed_read = Armed{opt.read_timeout, false};
    // What bounded the connect by the deadline bounds the first writes just
    // as well (arm() shortens it as the deadline comes nearer).
    if (!armed_write.by_deadline || armed_write.value > opt.write_timeout) {
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0) return failure(Stage::Connect, std::strerror(errno));
      armed_write = Armed{opt.write_timeout, false};
    }
    // The head and the body go out as separate writes; do not let Nagle hold the second.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }

  NetResult<void> handshake(std::string_view host_text) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return failure(Stage::TlsInit, ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return failure(Stage::TlsInit, ssl_error_text());
    // No SSL_OP_IGNORE_UNEXPECTED_EOF: a close without close_notify may be
    // anyone on the path cutting the stream, so it is a read failure, never
    // the end of a reply.
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return failure(Stage::TlsInit, ssl_error_text());
    const std::string host = resolvable_host(host_text);
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
        return failure(Stage::TlsInit, ssl_error_text());
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
        return failure(Stage::TlsInit, ssl_error_text());
      }
    }
    // The handshake's reads and writes are bounded like any other.
    const auto by_deadline = arm(SO_RCVTIMEO, opt.read_timeout, Stage::TlsHandshake);
    if (!by_deadline) return std::unexpected(by_deadline.error());
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) {
      const int e = errno;
      const long verify = SSL_get_verify_result(ssl.get());
      std::string reason = ssl_error_text();
      if (verify != X509_V_OK) {
        reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      } else if (is_timeout_errno(e)) {
        return failure(Stage::TlsHandshake, timeout_reason(opt.read_timeout, *by_deadline), true);
      } else if (e != 0 && reason == "unknown TLS failure") {
        reason = std::strerror(e);
      }
      return failure(Stage::TlsHandshake, reason);
    }
    return {};
  }

  NetResult<void> ssl_write_all(std::string_view data) {
    while (!data.empty()) {
      // Small pieces, so the deadline is looked at between them.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), deadline ? 65536 : (1u << 30)));
      const auto by_deadline = arm(SO_SNDTIMEO, opt.write_timeout, Stage::Write);
      if (!by_deadline) return std::unexpected(by_deadline.error());
      errno = 0;
      const int n = SSL_write(ssl.get(), data.data(), chunk);
      if (n <= 0) {
        const int err = SSL_get_error(ssl.get(), n);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_WRITE) return write_errno(errno, *by_deadline);
        return failure(Stage::Write, ssl_error_text());
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::unexpected<Failure> write_errno(int e, bool by_deadline) const {
    if (is_timeout_errno(e)) return failure(Stage::Write, timeout_reason(opt.write_timeout, by_deadline), true);
    return failure(Stage::Write, std::strerror(e));
  }
  std::unexpected<Failure> read_errno(int e, bool by_deadline) const {
    if (is_timeout_errno(e)) return failure(Stage::Read, timeout_reason(opt.read_timeout, by_deadline), true);
    return failure(Stage::Read, std::strerror(e));
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::tls() const { return impl_ && impl_->ssl != nullptr; }

NetResult<Stream> Stream::open(std::string_view host, std::uint16_t port, const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  if (options.deadline) impl->deadline = Clock::now() + *options.deadline;
  if (options.tls) impl->sigpipe = std::make_unique<SigpipeGuard>();
  if (auto r = impl->connect_tcp(host, port); !r) return std::unexpected(r.error());
  if (auto r = impl->set_timeouts(); !r) return std::unexpected(r.error());
  if (options.tls) {
    if (auto r = impl->handshake(host); !r) return std::unexpected(r.error());
  }
  return Stream(std::move(impl));
}

NetResult<void> Stream::write_all(std::string_view data) {
  if (impl_->ssl) return impl_->ssl_write_all(data);
  return send(data, {});
}

NetResult<void> Stream::send(std::string_view head, std::string_view body) {
  Impl& s = *impl_;
  if (s.ssl) {
    if (auto r = s.ssl_write_all(head); !r) return r;
    return s.ssl_write_all(body);
  }
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    const auto by_deadline = s.arm(SO_SNDTIMEO, s.opt.write_timeout, Stage::Write);
    if (!by_deadline) return std::unexpected(by_deadline.error());
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(2 - first);
    const ssize_t n = ::sendmsg(s.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return s.write_errno(errno, *by_deadline);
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
  return {};
}

NetResult<std::size_t> Stream::read_some(char* buffer, std::size_t size) {
  Impl& s = *impl_;
  while (true) {
    const auto by_deadline = s.arm(SO_RCVTIMEO, s.opt.read_timeout, Stage::Read);
    if (!by_deadline) return std::unexpected(by_deadline.error());
    if (s.ssl) {
      errno = 0;
      const int n = SSL_read(s.ssl.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int e = errno;
      const int err = SSL_get_error(s.ssl.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        s.finished = true;
        return 0;
      }
      // OpenSSL 3 reports the bare close as SSL_ERROR_SSL with its own
      // reason; older releases as SSL_ERROR_SYSCALL with no errno.
      if ((err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
          (err == SSL_ERROR_SYSCALL && e == 0)) {
        ERR_clear_error();
        return failure(Stage::Read, std::string(kTlsCutShort));
      }
      errno = e;
      if ((err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ) && is_timeout_errno(errno)) {
        return s.read_errno(errno, *by_deadline);
      }
      if (err == SSL_ERROR_SYSCALL) return s.read_errno(errno, *by_deadline);
      return failure(Stage::Read, ssl_error_text());
    }
    const ssize_t n = ::recv(s.fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return s.read_errno(errno, *by_deadline);
  }
}

NetResult<std::string> Stream::read_to_close(std::optional<std::size_t> max_bytes) {
  std::string buf;
  char chunk[65536];
  while (true) {
    const auto n = read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return buf;
    if (max_bytes && buf.size() + *n > *max_bytes) {
      return failure(Stage::Read, fmt::format("reply larger than {} bytes", *max_bytes));
    }
    buf.append(chunk, *n);
  }
}

}  // namespace kestro::net
