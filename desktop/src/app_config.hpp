// The application's built-in configuration: identity, the one main window,
// the page's security settings, where the page comes from while developing,
// packaging icons, the package information and the default window icon.
// Everything here is fixed when the program is built; nothing is read from a
// file or the environment, and nothing changes while the program runs.
//
// Several settings only mean something to the Windows shell or to other
// systems (executable resources, the redirection bitmap, the http form of the
// local scheme, macOS and mobile options). They are kept so the record stays
// complete, and the GTK shell ignores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro::app_config {

enum class Theme { Light, Dark };

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

// An absolute address split into the parts the shell uses.
struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const Url&) const = default;
};
// "scheme://host[:port][/path]"; fails on anything else.
Result<Url> parse_url(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create = true;        // created by the shell at start-up
  std::string url;           // page path inside the embedded assets
  std::string title;
  double width = 0, height = 0;             // logical pixels
  std::optional<double> x, y;               // unset: the system places the window
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool prevent_overflow = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true;
  bool focus = true, focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool without_redirection_bitmap = false;  // Windows only
  Theme theme = Theme::Light;
  std::optional<std::string> background_color;
  bool drag_drop_enabled = true;            // native handling of dropped files
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;            // Windows: http form of the local scheme
  bool javascript_enabled = true;
  bool autofill_enabled = true;
  std::optional<bool> devtools;             // unset: the shell's own default (off)
  std::optional<std::string> user_agent, proxy_url, additional_browser_args;
  std::optional<std::string> data_directory, data_store_identifier;
  std::optional<std::string> window_class, parent;
  bool background_throttling_set = false;
  // Options of other systems (title-bar style, traffic lights, hidden title,
  // tabbing, first-mouse, link preview, input accessory, app-bound domains,
  // activity and scene names): all off or unset.
  bool other_system_options_set = false;
};

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;  // none
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // empty
  bool isolation = false;                         // the page talks to the bridge directly
  std::vector<std::string> capabilities;          // none: the grant table decides
  bool extra_headers = false;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;  // relative to the folder holding the configuration
  std::vector<std::string> before_commands;  // before development, build, packaging: none
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  bool with_global_page_object = true;  // the page finds the shell's object without a script of its own
  bool tray_icon = false;
  bool macos_private_api = false;
  std::optional<std::string> desktop_app_id;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  bool plugins_configured = false;  // none
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // "desktop"
};

// An image handed to the window shell: the PNG as stored, and its size.
struct Icon {
  std::string_view png;
  std::uint32_t width = 0, height = 0;
};

// The values above, built from constants; fails only if a constant stopped parsing.
Result<Configuration> build_configuration();
Result<PackageInfo> build_package_info();

// The default window icon. Windows reads the executable's icon resource; here
// the icon is a PNG carried in the program. Nothing when the bytes are not a
// readable PNG; the program then starts without an icon.
std::optional<Icon> load_default_icon();
// Same check on given bytes: the PNG signature and a well-formed header chunk.
std::optional<Icon> icon_from_png(std::string_view png);

std::string_view theme_name(Theme t);

}  // namespace kestro::app_config
