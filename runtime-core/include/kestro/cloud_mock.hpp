// A stand-in for the cloud service's design, asset-upload and project-gate
// endpoints, for the mock cloud self-test: plain HTTP/1.1 on 127.0.0.1, one
// thread serving one connection after another, canned JSON chosen by the
// request line alone. It keeps no state and never looks at the token, the
// content type or the body. It serves until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/error.hpp"

namespace kestro::cloud_mock {

// The image and asset URLs of the canned bodies begin with this (a domain
// reserved for testing).
inline constexpr std::string_view kAssetBase = "https://assets.mock-cloud.test";
// A request's bytes are read up to this many; the rest is not waited for.
inline constexpr std::size_t kMaxRequestBytes = 1u << 20;
// Each read of a request waits at most this long.
inline constexpr int kReadTimeoutSeconds = 5;

struct RouteReply {
  std::uint16_t status = 404;
  std::string body;  // compact JSON, keys in ascending order
};

// The answer to one raw request; pure, never fails.
RouteReply cloud_mock_response(std::string_view request);

// The body length a request head declares: the first "content-length:" line
// (any case) whose value, trimmed, is digits with at most one leading "+"
// and no overflow; 0 without one.
std::size_t declared_length(std::string_view head);

// Serves the bound listener for ever (never returns).
[[noreturn]] void serve_mock_cloud(int listener);

// Binds 127.0.0.1:0, starts the serving thread (not joined) and returns the
// base URL "http://127.0.0.1:{port}". Errors: "bind mock: {}" (also when the
// port cannot be read back) and "failed to spawn thread".
Result<std::string> start();

}  // namespace kestro::cloud_mock
