/*
 * Builds the catalogue, grant table and authority that decide which shell operations a page may
 * call. build_catalogue turns each row of area_table into an Area holding an allowing and a
 * denying entry per operation and a default set made from the granted operations. build_grants
 * then grants every default-set operation, plus the window theme setter, to local content of the
 * window labelled "main". Authority checks a call by its full name: a matching deny refuses,
 * otherwise a matching grant allows. Label patterns go through fnmatch with only * and ? as
 * wildcards.
 */
#include "app_permissions.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace kestro::app_permissions {
namespace {

// Granted names become the area's default set; refused names exist only as catalogue entries, so a
// page call to one finds no grant.
struct AreaOperations {
  std::string_view name;
  std::vector<std::string_view> granted;  // the area's default set, in order
  std::vector<std::string_view> refused;  // outside the default set
};

// The shell's operations by area. The default set of each area is what the
// page may call; the theme setter of the window area is granted on top.
const std::vector<AreaOperations>& area_table() {
  // Built on the first call and kept for the process; the string_views point at literals, so they
  // stay valid.
  static const std::vector<AreaOperations> table = {
      {"app",
       {"name", "version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener"},
       {"hide", "show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
        "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
        "set_checked", "set_accelerator", "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "webview_hide", "webview_show",
        "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
        "clear_all_browsing_data"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "title", "theme", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "is_always_on_top", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "activity_name",
        "scene_identifier", "internal_toggle_maximize"},
       {"set_theme", "create", "close", "destroy", "hide", "show", "center", "maximize", "minimize",
        "unmaximize", "unminimize", "toggle_maximize", "request_user_attention", "start_dragging",
        "start_resize_dragging", "set_size", "set_min_size", "set_max_size", "set_size_constraints",
        "set_position", "set_title", "set_title_bar_style", "set_decorations", "set_shadow",
        "set_effects", "set_icon", "set_overlay_icon", "set_badge_count", "set_badge_label",
        "set_progress_bar", "set_fullscreen", "set_fullscreen_on_monitor", "set_simple_fullscreen",
        "set_focus", "set_focusable", "set_enabled", "set_always_on_top", "set_always_on_bottom",
        "set_visible_on_all_workspaces", "set_skip_taskbar", "set_closable", "set_maximizable",
        "set_minimizable", "set_resizable", "set_content_protected", "set_background_color",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
        "set_ignore_cursor_events"}},
  };
  return table;
}

// A grant applies when its context and the caller are both local and either the caller's window
// label or its webview label matches one of the grant's patterns; a grant with both lists empty
// matches nothing.
bool grant_matches(const Grant& g, const Caller& caller) {
  if (!g.context.local || !caller.local) return false;  // remote contexts are never granted here
  bool window = std::ranges::any_of(g.windows, [&](const Pattern& p) { return p.matches(caller.window); });
  bool webview = std::ranges::any_of(g.webviews, [&](const Pattern& p) { return p.matches(caller.webview); });
  return window || webview;
}

// An absent name means no grant; several grants under one name are tried until one matches.
bool table_matches(const GrantTable& table, std::string_view name, const Caller& caller) {
  auto it = table.find(name);
  return it != table.end() && std::ranges::any_of(it->second, [&](const Grant& g) { return grant_matches(g, caller); });
}

}  // namespace

// Linear search by name; the returned pointer is into areas and stays valid only while areas is
// not changed.
const Area* Catalogue::find(std::string_view area) const {
  auto it = std::ranges::find(areas, area, &Area::name);
  return it == areas.end() ? nullptr : &*it;
}

// Refuses an empty pattern and one with an embedded NUL, which could not reach fnmatch as a C
// string; the text is stored unescaped and escaped on each match.
Result<Pattern> Pattern::parse(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return fail(Error::other(fmt::format("invalid label pattern {}", debug_quote(text))));
  Pattern p;
  p.text_ = std::string(text);
  return p;
}

bool Pattern::matches(std::string_view label) const {
  // Brackets and backslashes are literal in our patterns; only * and ? are wildcards.
  std::string escaped;
  for (char c : text_) {
    if (c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fnmatch(escaped.c_str(), std::string(label).c_str(), 0) == 0;
}

Catalogue build_catalogue() {
  Catalogue c;
  for (const auto& ops : area_table()) {
    Area a;
    a.name = std::string(ops.name);
    // Granted operations come first, then refused ones, so operations and entries keep the table's
    // order.
    for (auto list : {&ops.granted, &ops.refused})
      for (auto op : *list) a.operations.emplace_back(op);
    for (const auto& op : a.operations) {
      // Two entries per operation, for example "allow-set_theme" and "deny-set_theme".
      a.entries.push_back({"allow-" + op, true, op});
      a.entries.push_back({"deny-" + op, false, op});
    }
    for (auto op : ops.granted) a.default_set.push_back("allow-" + std::string(op));
    // Every area is listed here, so build_grants grants the default set of each one.
    c.base_default_set.push_back(a.name);
    c.areas.push_back(std::move(a));
  }
  return c;
}

Result<GrantTable> build_grants(const Catalogue& catalogue) {
  GrantTable table;
  auto add = [&](const std::string& name) -> Status {
    Grant g;
    // Each grant is for the window label "main" only, with the local context Grant starts with and
    // no webview patterns.
    g.windows.push_back(TRY(Pattern::parse("main")));
    table[name].push_back(std::move(g));
    return ok();
  };
  for (const auto& area_name : catalogue.base_default_set) {
    const Area* area = catalogue.find(area_name);
    // Cannot happen for a catalogue from build_catalogue, which lists only names it also pushed
    // into areas.
    if (!area) return fail(Error::other(fmt::format("unknown permission area {}", area_name)));
    // substr(6) strips "allow-", so "allow-name" in area "app" is granted as "shell:app|name".
    for (const auto& id : area->default_set) TRY(add(full_name(area->name, std::string_view(id).substr(6))));
  }
  // set_theme sits in the window area's refused list, so it is granted separately for the window
  // "main".
  TRY(add(full_name("window", "set_theme")));
  return table;
}

Authority build_authority(Catalogue catalogue, GrantTable grants) {
  Authority a;
  a.catalogue = std::move(catalogue);
  a.granted = std::move(grants);
  return a;
}

bool Authority::allows_builtin(std::string_view name, const Caller& caller) const {
  // Deny is checked first, so a matching deny outranks any grant; build_authority leaves denied
  // empty.
  if (table_matches(denied, name, caller)) return false;
  return table_matches(granted, name, caller);
}

bool Authority::allows_app_command(std::string_view name, const Caller& caller) const {
  // Without permissions of its own, the application's commands are open to its
  // own content and need a grant from anywhere else, which none gives.
  if (!app_declares_permissions && caller.local) return true;
  // A remote caller, or an application that declares permissions, is checked against the built-in
  // table under the command's own name, which holds only "shell:" names here.
  return allows_builtin(name, caller);
}

std::string full_name(std::string_view area, std::string_view operation) {
  return fmt::format("{}{}|{}", kBuiltinPrefix, area, operation);
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

// Only the prefix is checked; area and operation are not validated.
bool is_builtin(std::string_view command) { return command.starts_with(kBuiltinPrefix); }

}  // namespace kestro::app_permissions
