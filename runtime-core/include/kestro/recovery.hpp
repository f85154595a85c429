// Resuming an interrupted sequence of steps.
#pragma once

#include <string>
#include <vector>

namespace kestro::recovery {

// The steps of `all`, in order, whose text equals no entry of `done`.
std::vector<std::string> remaining_steps(const std::vector<std::string>& all, const std::vector<std::string>& done);

}  // namespace kestro::recovery
