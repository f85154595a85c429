/*
 * Names the fixed release stages in order and answers stage and prerelease questions.
 */
#include "kestro/version.hpp"

#include <array>

#include "kestro/appinstall.hpp"

namespace kestro::version {
namespace {
constexpr std::array<std::string_view, 3> kStages = {"0.3.0", "0.4.0", "1.0.0"};
}

// The last stage and any unknown stage have no successor.
std::optional<std::string> next_stage(std::string_view stage) {
  for (std::size_t i = 0; i + 1 < kStages.size(); ++i) {
    if (kStages[i] == stage) return std::string(kStages[i + 1]);
  }
  return std::nullopt;
}

bool is_known_stage(std::string_view stage) {
  for (auto s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

// Any version that compares below 1.0.0 under appinstall::compare_versions counts as a prerelease.
bool is_prerelease(std::string_view v) { return appinstall::compare_versions(v, "1.0.0") == std::strong_ordering::less; }

}  // namespace kestro::version
