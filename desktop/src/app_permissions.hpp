// What the page may call of the window shell's built-in operations.
//
// A page call names either one of the program's own commands (answered by the
// command router) or a built-in operation of the shell, written
// "shell:<area>|<operation>". Built-in operations need a grant; the program's
// own commands need none when they come from the application's own origin,
// because the application declares no permissions of its own. From any other
// origin nothing is granted, so every call is refused.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro::app_permissions {

inline constexpr std::string_view kBuiltinPrefix = "shell:";

// One allowing or denying entry; each names a single operation, with no scope,
// platform restriction, description or version.
struct Entry {
  std::string identifier;  // "allow-<operation>" / "deny-<operation>"
  bool allow = true;
  std::string operation;
};

struct Area {
  std::string name;                     // "window", "app", ...
  std::vector<std::string> operations;  // every operation the area knows
  std::vector<Entry> entries;           // two per operation
  std::vector<std::string> default_set; // identifiers of the allowing entries of the default set
};

// The ten area tables; the base area has no operations and its default set is
// the default sets of the nine others.
struct Catalogue {
  std::vector<Area> areas;
  std::vector<std::string> base_default_set;  // area names whose default sets it grants
  const Area* find(std::string_view area) const;
};

// A label pattern: "*" and "?" wildcards, anything else literal.
class Pattern {
 public:
  static Result<Pattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where a grant applies: content of the application's own origin, or remote
// addresses matching patterns (the latter never occurs here).
struct ExecutionContext {
  bool local = true;
  std::vector<std::string> remote_urls;
};

struct Grant {
  ExecutionContext context;
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  std::optional<std::string> scope;  // none
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// The calling side of a page call.
struct Caller {
  std::string window;   // label of the calling window
  std::string webview;  // label of its web view
  bool local = false;   // content of the application's own origin
  std::string url;      // the calling content's address (remote origins)
};

struct Authority {
  Catalogue catalogue;
  GrantTable granted;
  GrantTable denied;  // empty
  std::map<std::string, std::vector<std::string>, std::less<>> scopes;  // none
  bool app_declares_permissions = false;

  // A built-in operation ("shell:window|set_theme") from this caller.
  bool allows_builtin(std::string_view full_name, const Caller& caller) const;
  // One of the program's own commands from this caller.
  bool allows_app_command(std::string_view name, const Caller& caller) const;
};

Catalogue build_catalogue();
// The grants of the window "main": the default sets of the nine areas plus the
// window theme setter, all for local content only.
Result<GrantTable> build_grants(const Catalogue& catalogue);
Authority build_authority(Catalogue catalogue, GrantTable grants);

// "shell:<area>|<operation>"
std::string full_name(std::string_view area, std::string_view operation);
// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);
bool is_builtin(std::string_view command);

}  // namespace kestro::app_permissions
