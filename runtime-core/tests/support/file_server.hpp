// A loopback HTTP peer that serves one file, streamed from disk, to each of
// a given number of connections: status line, Content-Length, blank line,
// the file's bytes. It holds no more than one chunk of the file in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <thread>

namespace kestro::test {

class FileServer {
 public:
  FileServer(std::filesystem::path file, int connections = 1);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve();

  std::filesystem::path file_;
  int connections_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Writes `size` bytes of a repeating, not trivially compressible pattern.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace kestro::test
