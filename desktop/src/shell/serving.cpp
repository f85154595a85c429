/*
 * Maps a web view's request path to an embedded asset and its content type, and sorts addresses
 * into the application's own origin, outside http(s) links, or neither. candidate_keys decodes and
 * roots the path; serve asks the asset provider for each key in turn and takes mime_type from the
 * key that matched, not from the request.
 */
#include "shell/serving.hpp"

#include <algorithm>
#include <cctype>

#include "kestro/text.hpp"

namespace kestro::shell {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for any non-hex character, which makes percent_decode keep that escape as written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Scheme and authority of an absolute address; nothing for other forms.
struct Origin {
  std::string_view scheme, authority;
};
std::optional<Origin> origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin o{url.substr(0, colon), {}};
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return o;
  rest.remove_prefix(2);
  o.authority = rest.substr(0, rest.find_first_of("/?#"));
  return o;
}

}  // namespace

std::string app_origin() { return fmt::format("{}://{}", kScheme, kHost); }

std::string app_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return fmt::format("{}/{}", app_origin(), page);
}

bool is_app_origin(std::string_view url) {
  auto o = origin_of(url);
  return o && iequals(o->scheme, kScheme) && iequals(o->authority, kHost);
}

// Addresses like "mailto:x" or "https:foo" have no "//", so their authority is empty and they are
// refused.
bool is_external_link(std::string_view url) {
  auto o = origin_of(url);
  return o && (iequals(o->scheme, "http") || iequals(o->scheme, "https")) && !o->authority.empty();
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_digit(path[i + 1]), lo = hex_digit(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return text::decode_lossy(out);
}

std::vector<std::string> candidate_keys(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  // A request for "/" loses its slash above and becomes "index.html", so its first key equals the
  // "/index.html" fallback; only one leading '/' is erased.
  if (path.empty())
    path = "index.html";
  else if (path.starts_with('/'))
    path.erase(0, 1);
  std::string key = "/" + path;
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::optional<Served> serve(const app_context::AssetProvider& assets, std::string_view request_path) {
  // The first key found wins, so "/docs" shadows "/docs.html".
  for (auto& key : candidate_keys(request_path)) {
    if (auto bytes = assets.get(key)) {
      std::string mime(mime_type(key));
      return Served{std::move(key), std::move(*bytes), std::move(mime)};
    }
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot before the last '/' belongs to a folder, as in "/v1.2/readme", so that key counts as
  // having no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto ext = key.substr(dot + 1);
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},         {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"webp", "image/webp"},      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},      {"txt", "text/plain"},
  };
  for (const auto& k : kKinds)
    if (iequals(ext, k.ext)) return k.mime;
  return "application/octet-stream";
}

}  // namespace kestro::shell
