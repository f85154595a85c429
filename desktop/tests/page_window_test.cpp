// ctest-labels: gui page
// ctest-wrapper: xvfb
// ctest-timeout: 300
//
// The workbench page as the program embeds it, in the real shell on a
// (virtual) display: it loads and draws, its theme switch reaches the native
// window, and its local storage survives a restart with the same application
// home. Each run is a child process, as a restart would be.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app_config.hpp"
#include "embedded_assets.hpp"
#include "kestro/text.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace kestro::shell {
namespace {

namespace fs = std::filesystem;

// What the first run does once the page has loaded: note what start-up did,
// switch the theme as the settings switch would, let the router look at the
// native window, and report.
constexpr std::string_view kFirstRun = R"JS((async function () {
  const k = window.__KESTRO__, w = k.window.getCurrentWindow();
  // Start-up asks the program a few things before it draws.
  while (!document.querySelector("#messages .msg")) await new Promise((r) => setTimeout(r, 25));
  const out = {
    lightAtStart: document.body.classList.contains("light"),
    nativeAtStart: await w.theme(),
    welcome: !!document.querySelector("#messages .welcome-card"),
    columns: ["leftCol", "center", "rightCol"].map((id) => Math.round(document.getElementById(id).getBoundingClientRect().width)),
    active: localStorage.getItem("p710.active"),
  };
  window.toggleTheme();
  out.native = await k.core.invoke("nativeTheme");
  out.light = document.body.classList.contains("light");
  await k.core.invoke("report", out);
  await k.core.invoke("done", { code: 0 });
})();)JS";

// A later run: what start-up restored from storage.
constexpr std::string_view kLaterRun = R"JS((async function () {
  const k = window.__KESTRO__, w = k.window.getCurrentWindow();
  while (!document.querySelector("#messages .msg")) await new Promise((r) => setTimeout(r, 25));
  const list = JSON.parse(localStorage.getItem("p710.sessions") || "[]");
  await k.core.invoke("report", {
    light: document.body.classList.contains("light"),
    native: await k.core.invoke("nativeTheme"),
    active: localStorage.getItem("p710.active"),
    stored: list.map((r) => r.id),
  });
  await k.core.invoke("done", { code: 0 });
})();)JS";

// One run of the program's shell with the embedded page and its real
// configuration; prints each report as a JSON line.
int child_main(std::string_view mode) {
  gtk_init_check(nullptr, nullptr);
  auto ctx = app_context::assemble(app_context::embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().display().c_str());
    return 101;
  }
  std::vector<std::string> reports;
  auto built =
      Builder()
          .setup([](App& app) {
            // As the program's window setup does before the page loads.
            if (Window* w = app.window("main")) w->set_theme(Theme::Dark);
            return ok();
          })
          .router([&](App& app, const Invocation& inv, const Responder& r) {
            const auto* args = std::get_if<json::Value>(&inv.payload);
            if (inv.command == "nativeTheme") {
              gboolean dark = FALSE;
              g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
              r.resolve({{"theme", app_config::theme_name(app.window("main")->theme())}, {"preferDark", dark != FALSE}});
            } else if (inv.command == "report" && args) {
              reports.push_back(json::dump(*args));
              r.resolve(nullptr);
            } else if (inv.command == "cloud_c1_ui_enabled") {
              r.resolve(false);  // no account features: start-up needs no sign-in
            } else if (inv.command == "done") {
              r.resolve(nullptr);
              app.exit(0);
            } else {
              return false;  // the page's other commands: not this test's business
            }
            return true;
          })
          .build(std::move(*ctx));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().display().c_str());
    return 101;
  }
  auto app = std::move(*built);
  std::string script(mode == "first" ? kFirstRun : kLaterRun);
  // Only a page that never finishes meets it, however loaded the machine.
  guint guard = g_timeout_add_seconds(
      120,
      [](gpointer a) -> gboolean {
        std::fprintf(stderr, "the page did not finish\n");
        static_cast<App*>(a)->exit(99);
        return G_SOURCE_REMOVE;
      },
      app.get());
  int code = app->run([&](App&, const RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::PageLoaded) app->window("main")->eval(script);
  });
  if (code != 99) g_source_remove(guard);
  for (const auto& r : reports) std::printf("%s\n", r.c_str());
  return code;
}

json::Value run_child(const fs::path& data_home, std::string_view mode) {
  int status = -1;
  const std::string out =
      test::shell_out(fmt::format("XDG_DATA_HOME='{}' /proc/{}/exe --child {}", data_home.string(), getpid(), mode), &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << status;
  auto v = json::parse(text::trim(out));
  EXPECT_TRUE(v) << mode << " printed: " << out;
  return v ? *v : json::Value();
}

TEST(PageWindow, LoadsSwitchesTheNativeThemeAndKeepsItsStorage) {
  test::TempDir home;
  json::Value first = run_child(home.path(), "first");
  EXPECT_EQ(first["lightAtStart"], false);
  EXPECT_EQ(first["nativeAtStart"], "dark");
  EXPECT_EQ(first["welcome"], true) << "a first start opens a new conversation";
  EXPECT_EQ(first["columns"][0], 280);
  EXPECT_EQ(first["columns"][2], 410);
  EXPECT_EQ(first["light"], true);
  EXPECT_EQ(first["native"], (json::Value{{"theme", "light"}, {"preferDark", false}})) << "the title bar follows the page";
  ASSERT_TRUE(first["active"].is_string());
  std::string active = first["active"];

  // The same application home: the stored theme and conversation come back.
  json::Value again = run_child(home.path(), "later");
  EXPECT_EQ(again["light"], true);
  EXPECT_EQ(again["native"], (json::Value{{"theme", "light"}, {"preferDark", false}}));
  EXPECT_EQ(again["active"], active);
  EXPECT_EQ(again["stored"], json::Value::array({active}));

  // Another application home starts from nothing.
  test::TempDir other;
  json::Value fresh = run_child(other.path(), "later");
  EXPECT_EQ(fresh["light"], false);
  EXPECT_EQ(fresh["native"], (json::Value{{"theme", "dark"}, {"preferDark", true}}));
  EXPECT_NE(fresh["active"], active);
}

}  // namespace
}  // namespace kestro::shell

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--child") return kestro::shell::child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
