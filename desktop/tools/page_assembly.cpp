#include "page_assembly.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "kestro/fsutil.hpp"

namespace kestro::page_assembly {
namespace {

namespace fs = std::filesystem;

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// A name the page may inline: relative, no scheme, no "..", no absolute root.
Result<fs::path> local_file(const fs::path& dir, const std::string& name) {
  fs::path rel(name);
  bool plain = !name.empty() && rel.is_relative() && name.find(':') == std::string::npos &&
               name.find('\\') == std::string::npos;
  for (const auto& part : rel)
    if (part == "..") plain = false;
  if (!plain) return fail(Error::other(fmt::format("page asset {} is not a plain name inside {}", name, dir.string())));
  return dir / rel;
}

}  // namespace

Result<std::string> assemble(const fs::path& dir) {
  auto page = TRY(fsutil::read_file(dir / "index.html"));

  // The two element forms the page sources use to split out their style and script.
  static const std::regex kRef(
      R"re(<link rel="stylesheet" href="([^"]+)">|<script src="([^"]+)"></script>)re");

  std::string out;
  out.reserve(page.size());
  auto begin = page.cbegin();
  for (std::sregex_iterator it(page.cbegin(), page.cend(), kRef), end; it != end; ++it) {
    const auto& m = *it;
    bool style = m[1].matched;
    std::string name = style ? m[1].str() : m[2].str();
    out.append(begin, m[0].first);
    begin = m[0].second;
    if (name.find("://") != std::string::npos || name.starts_with("//")) {
      out.append(m[0].first, m[0].second);  // remote reference: left alone
      continue;
    }
    auto path = TRY(local_file(dir, name));
    auto body = fsutil::read_file(path);
    if (!body) return fail(Error::other(fmt::format("page asset {}: {}", name, body.error().display())));
    std::string_view closing = style ? "</style" : "</script";
    if (contains_ci(*body, closing))
      return fail(Error::other(fmt::format("page asset {} contains {} and cannot be inlined", name, closing)));
    out += style ? "<style>" : "<script>";
    out += *body;
    out += style ? "</style>" : "</script>";
  }
  out.append(begin, page.cend());
  return out;
}

}  // namespace kestro::page_assembly
