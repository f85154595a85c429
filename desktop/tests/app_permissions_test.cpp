/*
 * Checks the permission tables: the catalogue of built-in operations by area, the grant table
 * built from it, and the authority that answers whether a caller may run a built-in operation or a
 * program command. The fixture builds the catalogue, the grants and the authority once per test,
 * and one local caller named "main". Window and webview label patterns are checked on their own at
 * the end. The tests pin exact counts, so any change to the catalogue shows up here first.
 */
#include "app_permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestro::app_permissions {
namespace {

struct Fixture : ::testing::Test {
  Catalogue catalogue = build_catalogue();
  // The authority gets a freshly built catalogue, while the grants come from the fixture's own
  // catalogue.
  Authority authority = build_authority(build_catalogue(), build_grants(catalogue).value());
  // The reference caller: both labels "main", local, and at the app's own origin. BuiltinChecks
  // derives its refused callers from it.
  Caller main{"main", "main", true, "kestro://localhost/index.html"};
};

TEST_F(Fixture, CatalogueShape) {
  struct Want {
    std::string_view area;
    size_t operations, defaults;
  };
  // Summed over the nine areas, this gives 165 operations and 92 defaults, the totals checked
  // below.
  const Want wants[] = {{"app", 16, 8},  {"event", 4, 4}, {"image", 5, 5},    {"menu", 22, 22},   {"path", 8, 8},
                        {"resources", 1, 1}, {"tray", 12, 12}, {"webview", 18, 4}, {"window", 79, 28}};
  size_t ops = 0, entries = 0, defaults = 0;
  for (const auto& w : wants) {
    const Area* a = catalogue.find(w.area);
    ASSERT_TRUE(a) << w.area;
    EXPECT_EQ(a->operations.size(), w.operations) << w.area;
    EXPECT_EQ(a->default_set.size(), w.defaults) << w.area;
    EXPECT_EQ(std::set<std::string>(a->operations.begin(), a->operations.end()).size(), a->operations.size())
        << "duplicate operation in " << w.area;
    ops += a->operations.size();
    entries += a->entries.size();
    defaults += a->default_set.size();
  }
  EXPECT_EQ(catalogue.areas.size(), 9u);
  EXPECT_EQ(catalogue.base_default_set.size(), 9u);
  EXPECT_EQ(ops, 165u);
  // The 330 entries are twice the 165 operations.
  EXPECT_EQ(entries, 330u);
  EXPECT_EQ(defaults, 92u);
}

TEST_F(Fixture, GrantTable) {
  auto grants = build_grants(catalogue).value();
  EXPECT_EQ(grants.size(), 93u);
  // Every grant has exactly one entry: local context only, the "main" window only, no webviews and
  // no scope.
  for (const auto& [name, list] : grants) {
    ASSERT_EQ(list.size(), 1u) << name;
    const Grant& g = list[0];
    EXPECT_TRUE(g.context.local) << name;
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_FALSE(g.scope);
  }
  EXPECT_TRUE(grants.contains("shell:window|set_theme"));
  EXPECT_TRUE(authority.denied.empty());
  EXPECT_FALSE(authority.app_declares_permissions);
}

TEST_F(Fixture, BuiltinChecks) {
  // Differs from `main` only in its labels, so its refusal comes from the window label alone.
  Caller other_window = main;
  other_window.window = other_window.webview = "settings";
  Caller remote{"main", "main", false, "https://example.com/"};
  struct Case {
    std::string_view name;
    const Caller* caller;
    bool allowed;
  };
  // Default operations such as theme and size reads pass for `main`. Changing operations, unknown
  // names and a wrongly cased area are refused.
  const Case cases[] = {
      {"shell:window|set_theme", &main, true},
      {"shell:window|theme", &main, true},
      {"shell:window|inner_size", &main, true},
      {"shell:window|available_monitors", &main, true},
      {"shell:app|version", &main, true},
      {"shell:menu|popup", &main, true},
      {"shell:window|close", &main, false},
      {"shell:window|set_title", &main, false},
      {"shell:window|set_size", &main, false},
      {"shell:window|maximize", &main, false},
      {"shell:webview|create_webview_window", &main, false},
      {"shell:app|exit", &main, false},
      {"shell:app|set_app_theme", &main, false},
      {"shell:window|frobnicate", &main, false},  // unknown
      {"shell:Window|set_theme", &main, false},   // names are exact
      {"shell:window|set_theme", &other_window, false},
      {"shell:window|set_theme", &remote, false},
      {"shell:window|title", &remote, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authority.allows_builtin(c.name, *c.caller), c.allowed) << c.name << " from " << c.caller->window
                                                                      << (c.caller->local ? " local" : " remote");
  EXPECT_EQ(not_allowed_text("shell:window|close"), "Command shell:window|close not allowed by ACL");
}

TEST_F(Fixture, ProgramCommandsNeedOnlyTheLocalOrigin) {
  Caller remote{"main", "main", false, "https://example.com/"};
  // Any command name passes for a local caller. Only the origin is checked.
  EXPECT_TRUE(authority.allows_app_command("project_list", main));
  EXPECT_TRUE(authority.allows_app_command("anything_at_all", main));
  EXPECT_FALSE(authority.allows_app_command("project_list", remote));
  EXPECT_FALSE(is_builtin("project_list"));
  EXPECT_TRUE(is_builtin("shell:window|theme"));
}

TEST(Pattern, Wildcards) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  // "*" and "?" act as wildcards, but brackets are matched literally. Matching is case-sensitive
  // and covers the whole label.
  const Case cases[] = {{"main", "main", true},   {"main", "mains", false}, {"main", "Main", false},
                        {"m*", "main", true},     {"ma?n", "main", true},   {"[m]ain", "main", false},
                        {"[m]ain", "[m]ain", true}};
  for (const auto& c : cases) EXPECT_EQ(Pattern::parse(c.pattern)->matches(c.label), c.match) << c.pattern;
  // An empty pattern does not parse.
  EXPECT_FALSE(Pattern::parse(""));
}

}  // namespace
}  // namespace kestro::app_permissions
