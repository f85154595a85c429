#include "page_assembly.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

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

  struct Ref {
    size_t begin, end;
    bool style;
    std::string name;
  };
  std::vector<Ref> refs;
  for (std::sregex_iterator it(page.cbegin(), page.cend(), kRef), end; it != end; ++it) {
    const auto& m = *it;
    bool style = m[1].matched;
    refs.push_back({static_cast<size_t>(m.position(0)), static_cast<size_t>(m.position(0) + m.length(0)), style,
                    style ? m[1].str() : m[2].str()});
  }
  auto remote = [](const std::string& name) { return name.find("://") != std::string::npos || name.starts_with("//"); };
  auto read_local = [&](const Ref& r) -> Result<std::string> {
    auto path = TRY(local_file(dir, r.name));
    auto body = fsutil::read_file(path);
    if (!body) return fail(Error::other(fmt::format("page asset {}: {}", r.name, body.error().display())));
    std::string_view closing = r.style ? "</style" : "</script";
    if (contains_ci(*body, closing))
      return fail(Error::other(fmt::format("page asset {} contains {} and cannot be inlined", r.name, closing)));
    return std::move(*body);
  };
  auto local_script = [&](size_t i) { return i < refs.size() && !refs[i].style && !remote(refs[i].name); };
  auto only_space_between = [&](size_t a, size_t b) {
    return std::all_of(page.begin() + static_cast<std::ptrdiff_t>(a), page.begin() + static_cast<std::ptrdiff_t>(b),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  };

  std::string out;
  out.reserve(page.size());
  size_t at = 0;
  for (size_t i = 0; i < refs.size();) {
    const Ref& r = refs[i];
    out.append(page, at, r.begin - at);
    if (remote(r.name)) {
      out.append(page, r.begin, r.end - r.begin);  // remote reference: left alone
      at = r.end;
      ++i;
      continue;
    }
    if (r.style) {
      out += "<style>" + TRY(read_local(r)) + "</style>";
      at = r.end;
      ++i;
      continue;
    }
    // A run of local scripts with only white space between them becomes one
    // script: one strict-mode function around all of them, so they share one
    // scope and leave nothing on the page's global object by accident.
    out += "<script>(function () {\n\"use strict\";\n";
    size_t j = i;
    do {
      std::string body = TRY(read_local(refs[j]));
      out += "// ---- " + refs[j].name + " ----\n" + body;
      if (!body.ends_with('\n')) out += '\n';
      at = refs[j].end;
      ++j;
    } while (local_script(j) && only_space_between(at, refs[j].begin));
    out += "})();\n</script>";
    i = j;
  }
  out.append(page, at, std::string::npos);
  return out;
}

}  // namespace kestro::page_assembly
