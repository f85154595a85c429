// A scripted HTTP peer on 127.0.0.1 for transport tests: it serves one
// connection per scripted reply, in order, on its own thread, records the
// raw request bytes of each, and writes the reply bytes exactly as given.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace kestro::test {

struct ScriptedReply {
  std::string bytes;
  // Keep the connection open after the reply until the client closes it.
  bool keep_open = false;
  // After the reply, send one more byte every 100 ms until the client goes.
  bool trickle = false;
  // End the connection with a reset (SO_LINGER 0) instead of a close.
  bool reset = false;
  // End a TLS session by closing the socket without close_notify, as anyone
  // on the path could.
  bool no_close_notify = false;
};

class LoopbackServer {
 public:
  // With `tls`, every connection is a TLS server session on that context
  // (the server keeps its own reference to it).
  explicit LoopbackServer(std::vector<ScriptedReply> replies, SSL_CTX* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until every scripted connection was served; the requests as they
  // arrived (empty for a connection whose TLS handshake failed).
  std::vector<std::string> requests();

 private:
  void serve();

  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::vector<ScriptedReply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// One HTTP reply: status line, the given header lines, a blank line, the body.
std::string http_reply(std::string_view status_line, std::string_view body, bool content_length = true);

}  // namespace kestro::test
