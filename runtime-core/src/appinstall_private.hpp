// Helpers shared by the sources of the appinstall module.
#pragma once

#include <filesystem>
#include <string_view>

#include "kestro/error.hpp"

namespace kestro::appinstall::detail {

// The application home is private: folders 0700, files 0600, programs 0700.
inline constexpr unsigned kPrivateFile = 0600;
inline constexpr unsigned kPrivateProgram = 0700;

// Creates every missing folder of `dir` with mode 0700; the text of the
// first failure.
Status make_private_dirs(const std::filesystem::path& dir);

// Removes a file or a tree; failures are the caller's to ignore.
void remove_quietly(const std::filesystem::path& path);

}  // namespace kestro::appinstall::detail
