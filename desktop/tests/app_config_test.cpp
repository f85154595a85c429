/*
 * Pins the built-in application configuration and package information to fixed values, checks
 * which version and URL texts parse, and checks that the default window icon is the embedded PNG
 * and that damaged PNG bytes give no icon.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedded_assets.hpp"

namespace kestro::app_config {
namespace {

TEST(AppConfig, FixedValues) {
  auto c = build_configuration();
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows[0];
  // opt and yes turn optional numbers and flags into strings, so each row compares one string and
  // names itself on failure.
  auto opt = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("unset"); };
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  struct Row {
    std::string name, actual, expected;
  };
  // Several related fields are joined into one string per row; for example the four min/max sizes
  // all unset give "unsetunsetunsetunset".
  const Row rows[] = {
      {"product name", c->product_name, "KESTRO Desktop"},
      {"version", c->version, "0.4.0-beta"},
      {"identifier", c->identifier, "com.kestro2.desktop"},
      {"main binary", c->main_binary_name.value_or("unset"), "unset"},
      {"label", w.label, "main"},
      {"page", w.url, "index.html"},
      {"title", w.title, "KESTRO Desktop"},
      {"size", std::to_string(w.width) + "x" + std::to_string(w.height), std::to_string(1200.0) + "x" + std::to_string(800.0)},
      {"position", opt(w.x) + "," + opt(w.y), "unset,unset"},
      {"centred", yes(w.center), "no"},
      {"min/max", opt(w.min_width) + opt(w.min_height) + opt(w.max_width) + opt(w.max_height), "unsetunsetunsetunset"},
      {"created, visible, focus", yes(w.create) + yes(w.visible) + yes(w.focus) + yes(w.focusable), "yesyesyesyes"},
      {"resizable, maximizable, minimizable, closable",
       yes(w.resizable) + yes(w.maximizable) + yes(w.minimizable) + yes(w.closable), "yesyesyesyes"},
      {"fullscreen, maximized", yes(w.fullscreen) + yes(w.maximized), "nono"},
      {"decorations, shadow, transparent", yes(w.decorations) + yes(w.shadow) + yes(w.transparent), "yesyesno"},
      {"on top, at bottom, all workspaces, skip taskbar",
       yes(w.always_on_top) + yes(w.always_on_bottom) + yes(w.visible_on_all_workspaces) + yes(w.skip_taskbar), "nononono"},
      {"theme", std::string(theme_name(w.theme)), "light"},
      {"drag-drop, incognito, zoom keys, extensions",
       yes(w.drag_drop_enabled) + yes(w.incognito) + yes(w.zoom_hotkeys_enabled) + yes(w.browser_extensions_enabled), "yesnonono"},
      {"https scheme, scripts, autofill", yes(w.use_https_scheme) + yes(w.javascript_enabled) + yes(w.autofill_enabled), "noyesyes"},
      {"devtools", w.devtools ? yes(*w.devtools) : "unset", "unset"},
      {"global page object, tray", yes(c->with_global_page_object) + yes(c->tray_icon), "yesno"},
      {"csp", c->security.csp.value_or("none") + "," + c->security.dev_csp.value_or("none"), "none,none"},
      {"asset scheme, isolation, freeze",
       yes(c->security.asset_protocol_enabled) + yes(c->security.isolation) + yes(c->security.freeze_prototype), "nonono"},
      {"asset scope, capabilities", std::to_string(c->security.asset_protocol_scope.size() + c->security.capabilities.size()), "0"},
      {"dev url", c->build.dev_url.scheme + "://" + c->build.dev_url.host + ":" + std::to_string(c->build.dev_url.port) + c->build.dev_url.path,
       "http://localhost:1420/"},
      {"frontend dist", c->build.frontend_dist, "../ui"},
      {"icons", fmt::format("{}", fmt::join(c->bundle.icons, " ")),
       "icons/32x32.png icons/128x128.png icons/256x256.png icons/icon.ico"},
  };
  // EXPECT rather than ASSERT, so every differing row is reported in one run.
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
}

TEST(AppConfig, PackageInfo) {
  auto p = build_package_info();
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->name, "KESTRO Desktop");
  // The last two SemVer fields are the pre-release and build parts, as the "rc.1+build.7" case
  // below shows.
  EXPECT_EQ(p->version, (SemVer{0, 4, 0, "beta", ""}));
  EXPECT_EQ(p->authors, "");
  EXPECT_EQ(p->package_name, "desktop");
  EXPECT_FALSE(p->description.empty());
}

TEST(AppConfig, SemVerParsing) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> want;
  };
  // Rejected are a missing patch, a leading zero, a non-numeric part, an empty pre-release and an
  // empty dot-separated identifier.
  const Case cases[] = {
      {"0.4.0-beta", SemVer{0, 4, 0, "beta", ""}},
      {"1.2.3", SemVer{1, 2, 3, "", ""}},
      {"10.0.1-rc.1+build.7", SemVer{10, 0, 1, "rc.1", "build.7"}},
      {"1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    if (c.want)
      EXPECT_TRUE(v && *v == *c.want) << c.text;
    else
      EXPECT_FALSE(v) << c.text;
  }
}

TEST(AppConfig, UrlParsing) {
  // Scheme and host are lowercased while the path keeps its case.
  auto u = parse_url("HTTP://LocalHost:1420/x/y");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (Url{"http", "localhost", 1420, "/x/y"}));
  // A URL with no path gets "/".
  EXPECT_EQ(parse_url("https://example.com")->path, "/");
  // Rejected: no scheme, an empty scheme, an empty host, a port above 65535, user information, and
  // a space in the scheme.
  for (auto bad : {"localhost:1420", "://x", "http://", "http://h:99999/", "http://u@h/", "ht tp://h/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(AppConfig, DefaultIconIsTheEmbeddedPng) {
  auto icon = load_default_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  // The same data pointer shows the icon refers to the embedded bytes rather than a copy of them.
  EXPECT_EQ(icon->png.data(), app_context::embedded_window_icon_png().data());

  // Damaged or foreign bytes give no icon rather than an error.
  std::string png(app_context::embedded_window_icon_png());
  EXPECT_FALSE(icon_from_png(png.substr(0, 20)));
  EXPECT_FALSE(icon_from_png("GIF89a................................"));
  // Byte 12 follows the 8-byte PNG signature and the 4-byte length, so it is the first letter of
  // the first chunk's type.
  png[12] = 'X';  // chunk type no longer IHDR
  EXPECT_FALSE(icon_from_png(png));
}

}  // namespace
}  // namespace kestro::app_config
