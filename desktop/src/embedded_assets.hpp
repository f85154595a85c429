// What the build embeds in the program: the page's asset table and the window
// icon. Defined in a source file that the build generates from ui/ and icons/.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::app_context {

// Read-only map from rooted asset key ("/index.html") to one brotli stream,
// stored without header or framing. The views point into the program image
// (or, in tests, into buffers the caller keeps alive).
struct AssetTable {
  std::map<std::string, std::string_view, std::less<>> entries;
  // Content-security hashes for every page and per page key: none here.
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

AssetTable embedded_assets();
std::string_view embedded_window_icon_png();

}  // namespace kestro::app_context
