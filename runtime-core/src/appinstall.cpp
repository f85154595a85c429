#include "kestro/appinstall.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "kestro/text.hpp"

namespace kestro::appinstall {
namespace {

std::uint64_t parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path AppPaths::default_root() {
  if (const char* env = std::getenv("KESTRO_APP_ROOT")) {
    std::string_view value = text::trim(env);
    if (!value.empty() && text::is_valid_utf8(value)) return std::filesystem::path(std::string(value));
  }
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    data = xdg;
  else
    data = home_folder() / ".local" / "share";
  return data / "KESTRO" / "Desktop";
}

SplitVersion split_version(std::string_view version) {
  std::string_view v = text::trim(version);
  SplitVersion out;
  std::string_view core = v;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    out.prerelease = std::string(v.substr(dash + 1));
  }
  for (;;) {
    auto dot = core.find('.');
    out.numbers.push_back(parse_part(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const SplitVersion x = split_version(a), y = split_version(b);
  const std::size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    const std::uint64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p <=> q;
  }
  if (x.prerelease.empty() && y.prerelease.empty()) return std::strong_ordering::equal;
  if (x.prerelease.empty()) return std::strong_ordering::greater;
  if (y.prerelease.empty()) return std::strong_ordering::less;
  // std::string compares bytes as unsigned char through char_traits<char>.
  const int c = x.prerelease.compare(y.prerelease);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace kestro::appinstall
