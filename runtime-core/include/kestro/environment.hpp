// Development-environment knowledge: digests and the registry of official
// tool sources. The environment report grows here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::environment {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct OfficialSource {
  std::string tool;          // the key is_official_source matches
  std::string vendor;
  std::string download_url;  // the vendor's official download page or installer
  std::string homepage;
  std::string note;          // unused by every built-in entry
};

// The eleven built-in entries, in registry order.
const std::vector<OfficialSource>& official_sources();

// Exact, case-sensitive match against the registry's tool keys.
bool is_official_source(std::string_view tool);

}  // namespace kestro::environment
