// The product's release stages, in order: "0.3.0", "0.4.0", "1.0.0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::version {

// The stage after `stage` (exact text), or none for "1.0.0" and unknown texts.
std::optional<std::string> next_stage(std::string_view stage);
bool is_known_stage(std::string_view stage);
// Orders below "1.0.0" by the version order of appinstall::compare_versions.
bool is_prerelease(std::string_view version);

}  // namespace kestro::version
