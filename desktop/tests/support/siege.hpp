// What another account of the machine can do to a loopback service
// without its secret, for the tests and benchmarks of the stand-ins: hold
// many connections open doing nothing, and send a request head that never
// ends.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kestro::e2e {

// A connection to 127.0.0.1:port, or -1. Neither its connect nor a send
// waits long, so a siege can always be called off.
inline int connect_briefly(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval briefly{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &briefly, sizeof briefly);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds `idle` connections open, each opened again as soon as the service
// closes it, and sends heads that never end, up to 1 GiB on one connection
// before the next. Called off when it goes.
class Siege {
 public:
  Siege(std::uint16_t port, std::size_t idle) {
    idle_ = std::thread([this, port, idle] {
      std::vector<pollfd> fds(idle, pollfd{-1, POLLIN, 0});
      while (!stop_) {
        for (auto& p : fds)
          if (p.fd < 0 && (p.fd = connect_briefly(port)) >= 0) ++opened_;
        ::poll(fds.data(), fds.size(), 50);
        for (auto& p : fds)
          if (p.fd >= 0 && p.revents) {
            ::close(p.fd);
            p.fd = -1;
          }
      }
      for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    });
    endless_ = std::thread([this, port] {
      const std::string chunk = "GET /" + std::string(64 * 1024, 'a');
      while (!stop_) {
        const int fd = connect_briefly(port);
        if (fd < 0) continue;
        for (std::size_t sent = 0; !stop_ && sent < (std::size_t{1} << 30);) {
          const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
          headed_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  ~Siege() {
    stop_ = true;
    idle_.join();
    endless_.join();
  }
  Siege(const Siege&) = delete;
  Siege& operator=(const Siege&) = delete;

  // Connections opened so far, and bytes of endless heads sent.
  std::size_t opened() const { return opened_; }
  std::size_t headed() const { return headed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0}, headed_{0};
  std::thread idle_, endless_;
};

}  // namespace kestro::e2e
