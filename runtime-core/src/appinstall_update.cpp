// The online self-update: Ed25519-signed manifests and packages, the
// download over plain HTTP from a loopback host, and the start-up probe that
// decides whether a freshly installed version stays.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appinstall_private.hpp"
#include "kestro/appinstall.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/net.hpp"
#include "kestro/process.hpp"
#include "kestro/signing.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_client.hpp"

namespace kestro::appinstall {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Owns one descriptor and closes it when destroyed or replaced. Copying is deleted so two owners
// never close the same descriptor; -1 means nothing is held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one. fetch calls reset(-1) right after fsync
  // so the part file is shut before the length checks run.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::strerror(err); }

// Signature, then digest, over bytes already in memory.
Status check_package_bytes(std::string_view bytes, std::string_view expected_sha256, std::string_view public_key_hex,
                           std::string_view envelope) {
  // The signature is checked before the digest, both over the same in-memory bytes, so a package
  // failing both reports the signature failure.
  if (!signing::verify_with_pubkey(public_key_hex, bytes, envelope))
    return fail(Error::other("升级包 Ed25519 验签失败，拒绝更新"));
  if (!TRY(environment::verify_sha256_bytes(bytes, expected_sha256)))
    return fail(Error::other("升级包 SHA256 校验失败，拒绝更新"));
  return ok();
}

// Reads the whole package into memory; a read failure becomes an I/O error naming the path.
Result<std::string> read_package(const fs::path& package) {
  auto bytes = fsutil::read_file(package);
  if (!bytes) return fail(Error::io(fmt::format("read package {}: {}", package.string(), bytes.error().message())));
  return std::move(*bytes);
}

// Clamps to at least 1 ms because a zero timeval turns SO_RCVTIMEO and SO_SNDTIMEO off entirely.
// For example 2500 ms becomes tv_sec 2 and tv_usec 500000.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  const auto ms = std::max<std::int64_t>(t.count(), 1);
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Connects to one address within `limit`.
int connect_within(const addrinfo* ai, std::chrono::milliseconds limit, int& err) {
  // Created non-blocking so the connect below can be bounded by poll; SOCK_CLOEXEC keeps the
  // socket out of child processes.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // A connect that succeeds at once skips the poll; EINPROGRESS is the normal answer for a
  // non-blocking socket.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    // Writability marks the end of the non-blocking connect, whether it succeeded or failed;
    // SO_ERROR then tells the two apart.
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      // poll returning 0 is reported as ETIMEDOUT; otherwise the socket's pending error, or errno
      // when poll or getsockopt itself failed.
      err = r == 0 ? ETIMEDOUT : (so_error ? so_error : errno);
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking mode so later send and recv wait up to SO_SNDTIMEO and SO_RCVTIMEO instead of
  // failing at once with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads the reply through one 8192-byte buffer. Every wait is bounded by
// the read time-out and by the attempt's deadline.
class ReplyReader {
 public:
  // The deadline is fixed here, after connect and send, so the status line, headers and body all
  // share one budget of attempt_deadline.
  ReplyReader(int fd, const DownloadLimits& limits) : fd_(fd), limits_(limits), deadline_(Clock::now() + limits.attempt_deadline) {}

  // Up to the next line feed (kept); an empty text at the end of the stream.
  Result<std::string> line(std::string_view what) {
    // Copies byte by byte out of the buffer. A last line without a line feed is returned as it is;
    // an empty result means the stream ended before any byte of the line.
    std::string out;
    for (;;) {
      if (pos_ == len_) {
        const auto n = TRY(fill(what));
        if (n == 0) return out;
      }
      const char c = buf_[pos_++];
      out += c;
      if (c == '\n') return out;
      // Caps one line at just over 65536 bytes, so a peer that never sends a line feed cannot grow
      // memory until the deadline.
      if (out.size() > 65536) return fail(Error::other(fmt::format("{}: line too long", what)));
    }
  }

  // Whatever is buffered, else one read; empty at the end of the stream.
  Result<std::string_view> chunk(std::string_view what) {
    // Hands out the rest of the buffer and marks it consumed. The view points into buf_ and is
    // only valid until the next fill.
    if (pos_ == len_ && TRY(fill(what)) == 0) return std::string_view();
    std::string_view out(buf_ + pos_, len_ - pos_);
    pos_ = len_;
    return out;
  }

 private:
  Result<std::size_t> fill(std::string_view what) {
    for (;;) {
      // The remaining time is rechecked before every recv, so a peer trickling bytes inside the
      // read time-out still stops at the attempt deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0)
        return fail(Error::io(fmt::format("{}: the download took longer than {}", what,
                                          text::duration_text(limits_.attempt_deadline))));
      // Each recv waits at most the smaller of time left and read_timeout. For example, 800 ms
      // left with a 5 s read time-out gives an 800 ms wait.
      set_timeout(fd_, SO_RCVTIMEO, std::min(left, limits_.read_timeout));
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n >= 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return len_;
      }
      // A signal interrupts the wait without ending the attempt; the loop recomputes the time left
      // and reads again.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return fail(Error::io(fmt::format("{}: no data for {}", what, text::duration_text(limits_.read_timeout))));
      return fail(Error::io(fmt::format("{}: {}", what, errno_text(errno))));
    }
  }

  int fd_;
  // Held by reference: the caller's DownloadLimits must outlive the reader.
  const DownloadLimits& limits_;
  Clock::time_point deadline_;
  char buf_[8192];
  // buf_[pos_, len_) is received data not yet handed out; pos_ == len_ means the next read must
  // refill.
  std::size_t pos_ = 0, len_ = 0;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts only ASCII digits, with no sign or spaces. The test before each multiply rejects
// anything above UINT64_MAX: "18446744073709551615" passes, "18446744073709551616" fails on its
// last digit.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One attempt: the body of a 200 reply into `part`; the byte count.
Result<std::uint64_t> fetch(std::string_view url, const fs::path& part, const DownloadLimits& limits) {
  // Texts name the address without its user info: a password never reaches
  // the screen or a log.
  const std::string shown = net::without_userinfo(url);
  if (!url.starts_with("http://"))
    return fail(Error::other(fmt::format("仅支持 http:// 下载源（P7-04 本地实测通道）：{}", shown)));
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Plain http carries no proof of origin: only this machine may serve it,
  // and an address with user info names no trusted host.
  if (authority.find('@') != std::string_view::npos)
    return fail(Error::other(fmt::format("http:// 下载源只允许本机回环地址：{}", shown)));
  std::string host(authority);
  std::uint16_t port = 80;
  // The last colon splits off the port, so "[::1]:8080" gives host "[::1]" and port 8080. A
  // bracketed host with no port, "[::1]", splits at its inner colon and fails the port parse;
  // "host:" with an empty port fails too.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto value = parse_u64(authority.substr(colon + 1));
    if (!value || *value > 65535) return fail(Error::other(fmt::format("端口非法：{}", authority)));
    host = std::string(authority.substr(0, colon));
    port = static_cast<std::uint16_t>(*value);
  }
  // The loopback test runs on the host text as written, brackets included, before any name lookup.
  if (!wire_client::is_loopback_host(host))
    return fail(Error::other(fmt::format("http:// 下载源只允许本机回环地址：{}", shown)));
  std::string lookup = host;
  // getaddrinfo takes an IPv6 literal without brackets, so "[::1]" is looked up as "::1".
  if (lookup.size() >= 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(lookup.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return fail(Error::io(fmt::format("connect {}:{}: {}", host, port, ::gai_strerror(rc))));
  Fd sock;
  int err = ECONNREFUSED;
  // Tries resolved addresses in order until one connects, giving each up to read_timeout. err
  // keeps the last failure; it stays ECONNREFUSED only if no address was tried.
  for (const addrinfo* ai = found; ai && sock.get() < 0; ai = ai->ai_next) {
    // Names resolve to loopback only when they are loopback names; check
    // the address itself all the same.
    sock.reset(connect_within(ai, limits.read_timeout, err));
  }
  ::freeaddrinfo(found);
  if (sock.get() < 0) return fail(Error::io(fmt::format("connect {}:{}: {}", host, port, errno_text(err))));
  // Sending is bounded by the same read time-out.
  set_timeout(sock.get(), SO_SNDTIMEO, limits.read_timeout);

  // Connection: close makes the peer end the reply by closing, and the body is taken as every byte
  // up to that end of stream.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept: */*\r\n\r\n", target, host);
  for (std::string_view left = request; !left.empty();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A partial send continues from where it stopped.
    const ssize_t n = ::send(sock.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(fmt::format("send request: {}", errno_text(errno))));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }

  ReplyReader reader(sock.get(), limits);
  std::string status_line = TRY(reader.line("read status"));
  // Interim heads (100 Continue, 103 Early Hints, ...) are read past, their
  // fields with them, to the final head; each line stays within the
  // reader's bounds, and the attempt's deadline bounds them all.
  for (;;) {
    const net::HeadKind kind = net::head_kind(status_line);
    if (kind == net::HeadKind::Final) break;
    if (kind == net::HeadKind::Switching)
      return fail(Error::io(fmt::format("read status: {}", net::switching_fault(status_line))));
    const Error no_final = Error::io(fmt::format("read status: {}", net::no_final_fault(status_line)));
    for (;;) {
      const std::string field = TRY(reader.line("read header"));
      // End of stream inside an interim head means no final reply ever came.
      if (field.empty()) return fail(no_final);
      if (field == "\r\n" || field == "\n") break;
    }
    status_line = TRY(reader.line("read status"));
    if (status_line.empty()) return fail(no_final);
  }
  // Only the code word is checked. "HTTP/1.1 200 OK" passes, while a 206 partial reply or a 301
  // redirect is refused.
  const auto words = text::split_whitespace(status_line);
  if (words.size() < 2 || words[1] != "200")
    return fail(Error::other(fmt::format("HTTP 状态非 200：{}", text::trim(status_line))));
  std::optional<std::uint64_t> expected;
  for (;;) {
    const std::string header = TRY(reader.line("read header"));
    // Headers end at a blank line or at end of stream. A cut-short header block is accepted, and
    // the body loop then reads nothing.
    if (header.empty() || header == "\r\n" || header == "\n") break;
    const std::string lower = ascii_lower(header);
    // Header names are matched case-insensitively. A repeated Content-Length keeps the last one,
    // and one that does not parse clears the expected length to unknown.
    if (lower.starts_with("content-length:"))
      expected = parse_u64(text::trim(std::string_view(header).substr(15)));
  }
  // An announced length over the cap fails before any file is created. With no announced length,
  // the cap is enforced while reading.
  if (expected && *expected > limits.max_bytes)
    return fail(Error::other(fmt::format("下载超过上限：{} 字节 > {} 字节", *expected, limits.max_bytes)));

  // O_TRUNC drops any earlier content of the part file; kPrivateFile gives the mode of a new file.
  Fd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, detail::kPrivateFile));
  if (file.get() < 0) return fail(Error::io(fmt::format("create {}: {}", part.string(), errno_text(errno))));
  std::uint64_t received = 0;
  for (;;) {
    const std::string_view data = TRY(reader.chunk("read body"));
    if (data.empty()) break;
    received += data.size();
    // The cap is tested on the running total before writing, so no more than max_bytes bytes ever
    // reach the file.
    if (received > limits.max_bytes)
      return fail(Error::other(fmt::format("下载超过上限：{} 字节 > {} 字节", received, limits.max_bytes)));
    for (std::string_view left = data; !left.empty();) {
      const ssize_t n = ::write(file.get(), left.data(), left.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io(fmt::format("write body: {}", errno_text(errno))));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // fsync before success, so the bytes are on disk before download_package renames the part file
  // to its final name.
  if (::fsync(file.get()) != 0) return fail(Error::io(fmt::format("write body: {}", errno_text(errno))));
  file.reset(-1);
  // Under Connection: close, a short body means the peer dropped the connection; only a whole new
  // download can complete it.
  if (expected && received < *expected)
    return fail(Error::other(
        fmt::format("下载不完整：已收 {} / 期望 {}（连接中断，需整包重下）", received, *expected)));
  // More bytes than announced is a reply that cannot be trusted either.
  if (expected && received > *expected)
    return fail(Error::other(fmt::format("下载长度不符：已收 {} / 期望 {}", received, *expected)));
  return received;
}

// The file name of a download: the text after the URL's last "/", kept
// only when it is one plain name.
std::string download_name(std::string_view url) {
  const auto slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || !check_version_segment(name)) return "package.bin";
  return std::string(name);
}

}  // namespace

// Decision and check flags first; install.put_json then adds its own fields into the same object.
json::Ordered SelfUpdateOutcome::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["decision"] = decision.to_json();
  j["manifest_signature_ok"] = manifest_signature_ok;
  j["replay_protection_ok"] = replay_protection_ok;
  j["downloaded_bytes"] = downloaded_bytes;
  j["download_attempts"] = download_attempts;
  j["package_signature_ok"] = package_signature_ok;
  j["package_sha256_ok"] = package_sha256_ok;
  install.put_json(j);
  return j;
}

// Nothing installed passes. Otherwise the target must compare strictly greater, so reinstalling
// the current version is refused like an older one.
Status check_replay_protection(const std::optional<std::string>& current, std::string_view target) {
  if (!current || compare_versions(target, *current) > 0) return ok();
  return fail(Error::other(fmt::format("版本回放拒绝：目标 {} 未单调递增于当前 {}", target, *current)));
}

bool verify_manifest_ed25519(const UpgradeManifest& manifest, std::string_view public_key_hex,
                             std::string_view envelope) {
  // Verifies the envelope over manifest_signature_payload(manifest) with the key the caller
  // supplies.
  return signing::verify_with_pubkey(public_key_hex, manifest_signature_payload(manifest), envelope);
}

bool verify_manifest_trusted(const UpgradeManifest& manifest, std::string_view envelope) {
  // The same payload, checked against signing's trusted key set instead of a caller-supplied key.
  return signing::verify_trusted(manifest_signature_payload(manifest), envelope);
}

Status verify_package_ed25519(const fs::path& package, std::string_view expected_sha256,
                              std::string_view public_key_hex, std::string_view envelope) {
  const std::string bytes = TRY(read_package(package));
  return check_package_bytes(bytes, expected_sha256, public_key_hex, envelope);
}

Status verify_package_trusted(const fs::path& package, std::string_view expected_sha256, std::string_view envelope) {
  // The envelope's key_version picks the trusted key. When the envelope does not parse or that
  // version has no key, an empty key text is passed on.
  auto env = signing::parse_envelope(envelope);
  const auto key = env ? signing::trusted_public_key(env->key_version) : std::nullopt;
  return verify_package_ed25519(package, expected_sha256, key.value_or(""), envelope);
}

// Runs the executable once with the given arguments under a time limit. Passing needs a normal
// exit with code 0 inside the limit; stderr is quoted in the failure text.
Status startup_probe(const fs::path& executable, std::span<const std::string> args, std::chrono::nanoseconds timeout) {
  CmdSpec spec;
  spec.program = executable.string();
  spec.args.assign(args.begin(), args.end());
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;
  how.timeout = timeout;
  auto run = process::run_raw(spec, how);
  if (!run) return fail(Error::other(fmt::format("启动验证：无法拉起 {}：{}", executable.string(), errno_text(run.error().err))));
  // A run that is still going at the time-out fails, whatever it would have returned later.
  if (run->timed_out)
    return fail(Error::other(fmt::format("启动验证失败：{} 未在 {} 内退出", executable.string(), text::duration_text(timeout))));
  if (run->exit_code != 0)
    return fail(Error::other(fmt::format("启动验证失败：{} 退出码 {}（stderr: {}）", executable.string(), run->exit_code,
                                         text::trim(text::decode_lossy(run->err)))));
  return ok();
}

Result<DownloadOutcome> download_package(std::string_view url, const fs::path& dir, std::uint32_t attempts,
                                         const DownloadLimits& limits) {
  // The folder is made with private permissions before any part file is written into it.
  if (auto made = detail::make_private_dirs(dir); !made)
    return fail(Error::io(fmt::format("create download dir: {}", made.error().message())));
  // Final and part names share one base from download_name, so both stay directly inside dir and
  // the rename below never leaves it.
  const fs::path final_path = dir / download_name(url);
  const fs::path part = dir / fmt::format("{}.part", download_name(url));
  // Zero attempts fails without touching the network.
  if (attempts == 0) return fail(Error::other(fmt::format("下载失败（{} 次尝试）", 0)));
  Error last = Error::other("");
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    std::error_code ec;
    // Each attempt starts with no part file, so no bytes from an earlier attempt or run remain.
    fs::remove(part, ec);
    auto got = fetch(url, part, limits);
    // Every fetch failure is retried, including a refused URL or a non-200 reply, until attempts
    // run out; only the last error is returned.
    if (!got) {
      last = got.error();
      continue;
    }
    // An older download of the same name is removed first. A rename failure is returned at once,
    // not retried.
    fs::remove(final_path, ec);
    fs::rename(part, final_path, ec);
    if (ec) return fail(Error::io(fmt::format("finalize download: {}", ec.message())));
    // attempts reports which attempt succeeded, for example 2 when the first failed.
    return DownloadOutcome{final_path, *got, attempt};
  }
  return fail(std::move(last));
}

Result<InstallOutcome> verify_and_install(const AppPaths& paths, std::string_view public_key_hex,
                                          const ChannelEntry& entry, const std::optional<std::string>& current,
                                          const fs::path& package, std::span<const std::string> probe_args) {
  // The replay check runs before the package is read, so a rejected version costs no I/O.
  TRY(check_replay_protection(current, entry.version));
  if (!entry.ed25519_signature) return fail(Error::other("升级包未 Ed25519 签名，拒绝安装"));
  // One read: what was verified is what gets installed.
  const std::string bytes = TRY(read_package(package));
  TRY(check_package_bytes(bytes, entry.sha256, public_key_hex, *entry.ed25519_signature));
  const std::vector<std::string> args(probe_args.begin(), probe_args.end());
  // The verified bytes go to install_bytes_checked with a probe callback. The callback runs the
  // named executable from that version's app folder and returns nothing on success, or the probe
  // error's display text on failure.
  return install_bytes_checked(paths, bytes, package, entry.version,
                               [&args](const AppPaths& p, std::string_view version) -> std::optional<std::string> {
                                 auto probe = startup_probe(p.app_dir(version) / executable_name(), args);
                                 if (probe) return std::nullopt;
                                 return probe.error().display();
                               });
}

Result<SelfUpdateOutcome> self_update(const AppPaths& paths, std::string_view public_key_hex,
                                      const UpgradeManifest& manifest, std::string_view channel,
                                      const fs::path& download_dir, std::span<const std::string> probe_args,
                                      const DownloadLimits& limits) {
  // The manifest must carry a signature, and that signature must verify against the caller's key,
  // before any of its content drives a decision.
  if (!manifest.manifest_ed25519_signature) return fail(Error::other("版本清单未 Ed25519 签名，拒绝自更新"));
  if (!verify_manifest_ed25519(manifest, public_key_hex, *manifest.manifest_ed25519_signature))
    return fail(Error::other("版本清单 Ed25519 验签失败，拒绝自更新"));
  const std::optional<std::string> current = current_version(paths);
  SelfUpdateOutcome out;
  // manifest_signature_ok is only set once check_update has also succeeded; a failure there
  // returns with no outcome at all.
  out.decision = TRY(check_update(current, channel, manifest));
  out.manifest_signature_ok = true;
  out.install.target_version = out.decision.target_version;
  out.install.previous_version = current;
  // With no update, the result is a success carrying only the decision and a note; download,
  // verification and probe never run.
  if (!out.decision.update_available) {
    out.install.steps.emplace_back("当前已是最新版本，无需自更新");
    return out;
  }
  TRY(check_replay_protection(current, out.decision.target_version));
  out.replay_protection_ok = true;
  const ChannelEntry& entry = *manifest.channel(channel);
  // A self-update makes up to three download attempts.
  const DownloadOutcome got = TRY(download_package(entry.url, download_dir, 3, limits));
  out.downloaded_bytes = got.bytes;
  out.download_attempts = got.attempts;
  // verify_and_install repeats the replay check and then verifies signature and digest. The two
  // package flags are only set after it returns successfully.
  out.install = TRY(verify_and_install(paths, public_key_hex, entry, current, got.path, probe_args));
  out.package_signature_ok = true;
  out.package_sha256_ok = true;
  return out;
}

}  // namespace kestro::appinstall
