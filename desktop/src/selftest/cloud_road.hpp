// The steps of the design and project-gate road that the mock and the real
// cloud self-tests share. Each step sends its one request to the given base
// with the bearer token asked for afresh, prints its one protocol line and
// answers whether its check held; a transport failure prints the step's
// FAILED line and fails the check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kestro/error.hpp"

namespace kestro::selftest::cloud_road {

struct Rendered {
  bool passed = false;
  std::string render_id;  // empty when the reply had none or the request failed
};

// POST "/api/v1/design/render" with one page. Check: 200 and a render id.
Rendered render(const std::string& base);

enum class VersionRule {
  ExactlyTwo,  // the mock's canned revision
  AtLeastTwo,  // a real service may have revised more often
};
// POST "/api/v1/design/render/{render_id}/revise". Check: 200 and the
// `version` integer as the rule asks.
bool revise(const std::string& base, std::string_view render_id, VersionRule rule);

// The 72-byte smoke image (PNG signature and 64 zero bytes) written at `path`.
Status write_png(const std::filesystem::path& path);
// Uploads the image as "icon.png" for project "proj-1". Check: the reply
// record's status is 200.
bool upload(const std::string& base, const std::filesystem::path& png);

// A render id that does not exist. Check: 404.
bool missing_render(const std::string& base);
// "/api/v1/project/smoke1/confirm". Check: 200 and state "confirmed".
bool confirm_gate(const std::string& base);
// "/api/v1/project/smoke2/build". Check: 403.
bool build_gate(const std::string& base);

// Removes the file on every way out of a test.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(std::filesystem::path p) : path(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }
  // A failure to remove is ignored.
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace kestro::selftest::cloud_road
