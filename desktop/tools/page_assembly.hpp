// Turns the page sources in ui/ into the one document the program serves.
#pragma once

#include <filesystem>
#include <string>

#include "kestro/error.hpp"

namespace kestro::page_assembly {

// Reads `<dir>/index.html` and inlines the local files it references:
//   <link rel="stylesheet" href="NAME.css">   becomes <style>...</style>
//   <script src="NAME.js"></script>            becomes <script>...</script>
// Only these two exact forms are rewritten, and only for plain relative names
// inside `dir`; everything else, including addresses with a scheme, stays as
// written. The bytes of every file are kept as they are (line ends included).
// Fails when a referenced file is missing or outside `dir`, or when inlining
// would end the element early ("</style" or "</script" in the inlined text).
Result<std::string> assemble(const std::filesystem::path& dir);

}  // namespace kestro::page_assembly
