/*
 * Runs a scripted HTTP or HTTPS peer: one accepted connection for each ScriptedReply, in the order
 * given. For each one it reads a whole request, stores it in requests_, sends the reply bytes, and
 * then ends the connection as that reply's flags ask. Io hides whether the bytes go over TLS or
 * the raw socket. requests() joins the serving thread before returning, so requests_ is only read
 * after the thread has stopped writing it.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace kestro::test {
namespace {

// Bytes still expected after the header, from a Content-Length line.
std::size_t body_length(std::string_view head) {
  constexpr std::string_view key = "\r\nContent-Length: ";
  auto pos = head.find(key);
  if (pos == std::string_view::npos) return 0;
  // Parses the number right after the header name and returns 0 when there is no Content-Length,
  // so a request without one ends at its blank line.
  return std::stoul(std::string(head.substr(pos + key.size())));
}

struct Io {
  int fd;
  SSL* ssl;
  long recv(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      // Any error or closed peer drops the rest of the data without reporting it.
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

std::string http_reply(std::string_view status_line, std::string_view body, bool content_length) {
  std::string out = fmt::format("{}\r\n", status_line);
  if (content_length) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

LoopbackServer::LoopbackServer(std::vector<ScriptedReply> replies, SSL_CTX* tls)
    : tls_(tls), replies_(std::move(replies)) {
  // Takes a reference of its own, released in the destructor, so the caller may free its context
  // at any time.
  if (tls_) SSL_CTX_up_ref(tls_);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Wakes a pending accept when the client never came.
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  if (tls_) SSL_CTX_free(tls_);
}

std::vector<std::string> LoopbackServer::requests() {
  // The join makes this block until every scripted connection has been served or the listener was
  // shut down.
  if (thread_.joinable()) thread_.join();
  return requests_;
}

void LoopbackServer::serve() {
  for (const auto& reply : replies_) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        // Pushes an empty request so that requests_[i] still lines up with replies_[i] when a
        // handshake fails.
        requests_.emplace_back();
        continue;
      }
    }
    Io io{fd, ssl};
    std::string got;
    char buf[8192];
    std::size_t header_end = std::string::npos;
    while (true) {
      if (header_end == std::string::npos) {
        auto pos = got.find("\r\n\r\n");
        if (pos != std::string::npos) header_end = pos + 4;
      }
      if (header_end != std::string::npos &&
          got.size() >= header_end + body_length(std::string_view(got).substr(0, header_end))) {
        break;
      }
      const long n = io.recv(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    requests_.push_back(got);
    io.send(reply.bytes);
    if (reply.keep_open) {
      // Reads and throws away everything until the client closes, so the reply is not followed by
      // an end of stream from this side.
      while (io.recv(buf, sizeof buf) > 0) {
      }
    }
    if (reply.trickle) {
      while (::send(fd, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (reply.reset) {
      // A zero linger timeout makes the close below send a reset instead of the normal shutdown.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    if (ssl) {
      if (!reply.no_close_notify) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
}

}  // namespace kestro::test
