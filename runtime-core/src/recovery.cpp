/*
 * Returns the steps of `all` that do not appear in `done`, in their original order; a step
 * repeated in `all` is kept each time.
 */
#include "kestro/recovery.hpp"

#include <algorithm>

namespace kestro::recovery {

std::vector<std::string> remaining_steps(const std::vector<std::string>& all, const std::vector<std::string>& done) {
  std::vector<std::string> out;
  for (const auto& step : all) {
    if (std::find(done.begin(), done.end(), step) == done.end()) out.push_back(step);
  }
  return out;
}

}  // namespace kestro::recovery
