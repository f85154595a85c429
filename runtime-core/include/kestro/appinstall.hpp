// Version installer of the application home. Version text ordering lives
// here; the installer itself grows around it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::appinstall {

struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  std::string prerelease;  // text after the first "-", empty when none
};

// Trims, splits at the first "-", reads each dot-separated core part as a
// decimal number (optional leading "+"), 0 when it is not one.
SplitVersion split_version(std::string_view version);

// Core numbers first (missing parts count 0); on equal cores a version
// without a pre-release part is greater; two pre-release parts compare bytewise.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace kestro::appinstall
