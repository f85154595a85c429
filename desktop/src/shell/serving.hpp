// How the shell serves the embedded page and decides what counts as the
// application's own origin. Platform-free, so it can be tested headless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"

namespace kestro::shell {

// The page's origin never changes: its local storage is bound to it.
inline constexpr std::string_view kScheme = "kestro";
inline constexpr std::string_view kHost = "localhost";
// "kestro://localhost"
std::string app_origin();
// The address of a page of the embedded assets ("index.html" -> "kestro://localhost/index.html").
std::string app_url(std::string_view page);

// True when `url` lies on the application's origin (scheme and host compared
// without case, no port, no user-info).
bool is_app_origin(std::string_view url);
// True for http and https addresses, the only ones handed to the browser.
bool is_external_link(std::string_view url);

// Percent-decoding of a request path; invalid escapes stay as written and
// invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view path);

// The keys tried for a request path, in order: the path itself (one trailing
// "/" removed, decoded, "index.html" when empty, rooted), then "{}.html",
// "{}/index.html" and "/index.html".
std::vector<std::string> candidate_keys(std::string_view request_path);

struct Served {
  std::string key;
  std::string bytes;
  std::string mime;
};
// The first candidate the provider holds; nothing when none decompresses.
std::optional<Served> serve(const app_context::AssetProvider& assets, std::string_view request_path);

// The content type for a key, by its extension.
std::string_view mime_type(std::string_view key);

}  // namespace kestro::shell
