/*
 * Serves a single file over plain HTTP on a loopback port to a fixed number of clients, one after
 * another, on a background thread. The constructor binds and listens, records the chosen port,
 * then starts serve(). The destructor stops any pending accept and joins that thread.
 * write_pattern_file makes large test files from one reused block, so neither it nor the server
 * holds more than a megabyte of file data at once.
 */
#include "file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestro::test {

FileServer::FileServer(std::filesystem::path file, int connections)
    : file_(std::move(file)), connections_(connections) {
  // The zeroed address leaves port 0, so bind takes any free port, and getsockname below reads
  // back which one it got.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("file server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only after port_ is set and the socket is listening, so a client can connect
  // as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FileServer::~FileServer() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

void FileServer::serve() {
  std::vector<char> chunk(1 << 20);
  for (int i = 0; i < connections_; ++i) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    // Reads only up to the end of the request headers. Any request body is ignored, and a peer
    // that closes early still gets the reply.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", std::filesystem::file_size(file_));
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::ifstream in(file_, std::ios::binary);
    // The last read is usually short and ends the stream, so gcount gives the bytes to send. A
    // send failure ends this connection only, and the loop goes on to the next one.
    while (ok && in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::size_t left = static_cast<std::size_t>(in.gcount());
      const char* p = chunk.data();
      while (ok && left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) {
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      }
    }
    ::close(fd);
  }
}

void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // A fixed seed with xorshift steps fills one 1 MiB block the same way on every run, and that
  // block is written repeatedly.
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  std::uint64_t written = 0;
  while (written < size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    // Stamps the block index into the first byte, so a 3 MiB file has blocks starting 0, 1 and 2,
    // and misplaced blocks can be told apart.
    block[0] = static_cast<char>(written >> 20);  // each block differs a little
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace kestro::test
