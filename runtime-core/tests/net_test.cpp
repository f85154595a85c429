// Where the final answer of a reply starts, past its interim heads: the one
// rule every HTTP reader of the program reads by.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestro/net.hpp"

namespace kestro {
namespace {

using Kind = net::ReplyStart::Kind;

const std::string kSwitched =
    R"(the reply switched protocols ("HTTP/1.1 101 Switching Protocols"), which no request of this program asks for)";

std::string no_final(std::string_view line) {
  return "the connection closed after an interim reply (\"" + std::string(line) + "\"), before the final one";
}

// Each case is the whole reply; `then` is the final reply (from its status
// line on) for Final, the fault's text for Fault. Every prefix of the reply,
// read as bytes still coming, must agree with the whole: a final head is
// found only where it is, a fault only the one it is, anything else is
// More; so does a reader that drops what it has read past as it goes.
TEST(FinalHead, IsFoundPastInterimHeadsHoweverTheBytesArrive) {
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
    std::string then;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const Case cases[] = {
      {"no interim head", ok, Kind::Final, ok},
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + ok, Kind::Final, ok},
      // Its fields are its own: the final head states the body's length.
      {"103 Early Hints with fields",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nContent-Length: 99\r\n\r\n" + ok, Kind::Final, ok},
      {"102, 100 (bare LF) and an unnamed 1xx in a row",
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\n\nHTTP/1.1 199\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n",
       Kind::Final, "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"a 1xx in the body is body", ok + "HTTP/1.1 100 Continue\r\n\r\n", Kind::Final,
       ok + "HTTP/1.1 100 Continue\r\n\r\n"},
      {"an unfinished final head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 502 Bad Gateway", Kind::Final,
       "HTTP/1.1 502 Bad Gateway"},
      // A status line that cannot be read is the reader's to judge.
      {"garbage", "garbage\r\n\r\nbody", Kind::Final, "garbage\r\n\r\nbody"},
      {"four digits", "HTTP/1.1 1000 Odd\r\n\r\n", Kind::Final, "HTTP/1.1 1000 Odd\r\n\r\n"},
      {"a sign", "HTTP/1.1 +100 Continue\r\n\r\n", Kind::Final, "HTTP/1.1 +100 Continue\r\n\r\n"},
      {"nothing at all", "", Kind::Final, ""},
      {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n\x01\x02", Kind::Fault, kSwitched},
      {"101 after a 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n", Kind::Fault,
       kSwitched},
      {"interim heads only", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       Kind::Fault, no_final("HTTP/1.1 103 Early Hints")},
      {"an interim head cut short", "HTTP/1.1 100 Continue\r\nX-A: b\r\n", Kind::Fault,
       no_final("HTTP/1.1 100 Continue")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::ReplyStart whole = net::find_final_head(c.bytes, true);
    ASSERT_EQ(whole.kind, c.kind) << whole.fault;
    if (c.kind == Kind::Final) {
      EXPECT_EQ(c.bytes.substr(whole.at), c.then);
    } else {
      EXPECT_EQ(whole.fault, c.then);
    }

    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      const net::ReplyStart part = net::find_final_head(std::string_view(c.bytes).substr(0, n), false);
      if (part.kind == Kind::More) continue;
      ASSERT_EQ(part.kind, c.kind) << "after " << n << " bytes";
      if (c.kind == Kind::Final) {
        EXPECT_EQ(c.bytes.substr(part.at), c.then) << "after " << n << " bytes";
      } else {
        EXPECT_EQ(part.fault, c.then) << "after " << n << " bytes";
      }
    }

    // Three bytes at a time, dropping what was read past, as the download does.
    std::string buf;
    std::size_t dropped = 0;
    std::optional<net::ReplyStart> seen;
    for (std::size_t from = 0; from < c.bytes.size() && !seen; from += 3) {
      buf += c.bytes.substr(from, 3);
      const net::ReplyStart r = net::find_final_head(buf, false);
      if (r.kind != Kind::More) seen = r;
      if (r.kind != Kind::Fault) {
        dropped += r.at;
        buf.erase(0, r.at);
      }
    }
    // Seen once its status line is whole.
    if (c.kind == Kind::Final && c.then.find('\n') != std::string::npos) {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->kind, Kind::Final);
      EXPECT_EQ(dropped, c.bytes.size() - c.then.size());
    }
    if (c.kind == Kind::Fault && seen) {
      EXPECT_EQ(seen->fault, c.then);
    }
  }
}

}  // namespace
}  // namespace kestro
