/*
 * Builds the program's fixed configuration and package information from compile-time constants,
 * and checks those constants with small parsers. parse_semver splits a version into build
 * metadata, pre-release and three numbers. parse_url splits an address into scheme, host, port and
 * path. Both return an error that quotes the bad text rather than a partial value. icon_from_png
 * checks the PNG signature and header chunk and reads the image size. No state is kept; each call
 * builds fresh values.
 */
#include "app_config.hpp"

#include <charconv>

#include "embedded_assets.hpp"

namespace kestro::app_config {
namespace {

constexpr std::string_view kProductName = "KESTRO Desktop";
constexpr std::string_view kVersion = "0.4.0-beta";
constexpr std::string_view kIdentifier = "com.kestro2.desktop";
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Accepts only plain decimal digits: "0" is allowed, but "", "01", "1a" and values past uint64
// (out of range from from_chars) all fail.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  bool leading_zero = s.size() > 1 && s[0] == '0';
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || leading_zero)
    return fail(Error::other(fmt::format("invalid {} in version: {}", what, debug_quote(s))));
  return v;
}

// Checks dot-separated identifiers, each non-empty and made of ASCII letters, digits or '-'.
// Example: "rc.1" passes, while "rc..1", "rc." and "" fail.
bool ident_chars_ok(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part = s;;) {
    auto dot = part.find('.');
    auto id = part.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    part.remove_prefix(dot + 1);
  }
}

// Reads four bytes at `at` as a big-endian unsigned value, the byte order of PNG header fields;
// the caller must ensure at + 4 <= size.
std::uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is split off first, at the first '+', so a '-' inside it is not taken as the
  // pre-release. Example: "1.2.3-rc.1+b-5" gives build "b-5", then pre "rc.1", then 1, 2, 3.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!ident_chars_ok(v.build)) return fail(Error::other(fmt::format("invalid build metadata in version: {}", debug_quote(text))));
    rest = rest.substr(0, plus);
  }
  // The first '-' of the rest starts the pre-release, so "1.0.0-a-b" has pre-release "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!ident_chars_ok(v.pre)) return fail(Error::other(fmt::format("invalid pre-release in version: {}", debug_quote(text))));
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail(Error::other(fmt::format("version {} is not MAJOR.MINOR.PATCH", debug_quote(text))));
  v.major = TRY(parse_number(rest.substr(0, d1), "major"));
  v.minor = TRY(parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
  v.patch = TRY(parse_number(rest.substr(d2 + 1), "patch"));
  return v;
}

Result<Url> parse_url(std::string_view text) {
  auto bad = [&] { return fail(Error::other(fmt::format("invalid address {}", debug_quote(text)))); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  Url u;
  for (char c : text.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return bad();
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon in the authority marks the port, and its text must be 0 to 65535 with nothing
  // trailing; "host:" is rejected.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || p != port.data() + port.size() || value > 65535) return bad();
    u.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  // An empty host or any user-info '@' rejects the address.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  for (char c : authority) u.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

Result<Configuration> build_configuration() {
  Configuration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = c.product_name;
  main.width = 1200;
  main.height = 800;
  main.theme = Theme::Light;  // the setup hook turns it dark before the page loads
  c.windows.push_back(std::move(main));

  // Parsing the constant here is the only way build_configuration can fail.
  c.build.dev_url = TRY(parse_url(kDevUrl));
  c.build.frontend_dist = "../ui";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"};
  return c;
}

Result<PackageInfo> build_package_info() {
  PackageInfo p;
  p.name = std::string(kProductName);
  // The constant "0.4.0-beta" parses to major 0, minor 4, patch 0 and pre-release "beta".
  p.version = TRY(parse_semver(kVersion));
  p.description = "KESTRO 桌面端：窗口外壳外的一层薄胶水，不进入工作区默认构建，构建时需要窗口外壳的完整工具链。";
  p.package_name = "desktop";
  return p;
}

std::optional<Icon> icon_from_png(std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 8 + 8 + 13 || !png.starts_with(kSignature)) return std::nullopt;
  if (be32(png, 8) != 13 || png.substr(12, 4) != "IHDR") return std::nullopt;
  // The icon's png field views the given bytes and does not copy them, so those bytes must outlive
  // the icon.
  Icon icon{png, be32(png, 16), be32(png, 20)};
  if (icon.width == 0 || icon.height == 0) return std::nullopt;
  return icon;
}

std::optional<Icon> load_default_icon() { return icon_from_png(app_context::embedded_window_icon_png()); }

// Any value other than Dark maps to "light".
std::string_view theme_name(Theme t) { return t == Theme::Dark ? "dark" : "light"; }

}  // namespace kestro::app_config
