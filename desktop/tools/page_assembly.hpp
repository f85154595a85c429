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
//
// Scripts: a run of local script elements separated by nothing but white
// space becomes one <script> whose body is
//   (function () {\n"use strict";\n  then, per file, "// ---- NAME ----\n",
//   the file's bytes and a line feed when the file does not end in one,
//   and finally  })();\n
// so the files share one strict-mode scope, in the order they are listed.
// Fails when a referenced file is missing or outside `dir`, or when inlining
// would end the element early ("</style" or "</script" in the inlined text).
Result<std::string> assemble(const std::filesystem::path& dir);

}  // namespace kestro::page_assembly
