// What the tests and benchmarks of the real window share when they play a new
// user: the cloud stand-in on loopback (FakeCloud, support/fake_cloud.hpp),
// the main window's web view, real X input through xdotool and pictures of
// the screen for a person to look at.
//
// Free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fake_cloud.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace kestro::e2e {

inline WebKitWebView* view_of(shell::App& app) {
  auto* w = app.window("main");
  if (!w) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget*>(w->native_handle()))));
}

// The page's title, or "" before there is one.
inline std::string page_title(shell::App& app) {
  WebKitWebView* v = view_of(app);
  const char* t = v ? webkit_web_view_get_title(v) : nullptr;
  return t ? t : "";
}

// Evaluates `js` (an expression giving a string) in the page; `then` gets
// the string, or "" for anything else, on the loop thread.
inline void ask(shell::App& app, const std::string& js, std::function<void(std::string)> then) {
  auto* boxed = new std::function<void(std::string)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      view_of(app), js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(p));
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        std::string out;
        if (v && jsc_value_is_string(v)) {
          char* s = jsc_value_to_string(v);
          out = s;
          g_free(s);
        }
        if (v) g_object_unref(v);
        (*fn)(std::move(out));
      },
      boxed);
}

// A point of the page ("x y" in the page's own pixels) as a point of the
// screen, for xdotool.
inline std::string screen_point(shell::App& app, std::string_view page_point) {
  long x = 0, y = 0;
  if (std::sscanf(std::string(page_point).c_str(), "%ld %ld", &x, &y) != 2) return "0 0";
  auto at = app.window("main")->inner_position();
  return fmt::format("{} {}", at.x + x, at.y + y);
}

// Shell words that give the main window the keyboard: without a window
// manager it gets it only when told to.
inline constexpr std::string_view kFocusMain =
    "wid=$(xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1) && "
    "xdotool windowfocus --sync \"$wid\"";

// Signs the demo account in at the gate's first field (a screen point, "x y"),
// typing as a person would; the keys go on in the background while the
// caller's loop keeps the window answering.
inline std::thread type_sign_in(std::string at) {
  return std::thread([at = std::move(at)] {
    std::system(fmt::format("{} && xdotool mousemove {} click 1 && xdotool type --delay 15 '{}' && xdotool key Tab && "
                            "xdotool type --delay 15 '{}' && xdotool key Return",
                            kFocusMain, at, kEmail, kPassword)
                    .c_str());
  });
}

// Where pictures of the page go: build/page-artefacts, beside the folders of
// the test and benchmark executables.
inline std::filesystem::path page_artefacts() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = exe.parent_path().parent_path() / "page-artefacts";
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// A picture of the main window (of the whole screen when the window cannot
// be found) as page-artefacts/<name>.
inline bool screenshot(std::string_view name) {
  auto file = (page_artefacts() / name).string();
  auto cmd = fmt::format(
      "wid=$(xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1); "
      "import -window \"${{wid:-root}}\" '{}' 2>/dev/null",
      file);
  return std::system(cmd.c_str()) == 0;
}

// The program's environment for one run as a new user with the seeded
// conversation: its home and workspace under `root`, the fake cloud, the
// mock router, and a cloud token when the gate is to be passed without
// typing. Everything else the program would read is taken away.
struct SeededProgramEnv {
  SeededProgramEnv(const std::filesystem::path& root, const std::string& cloud_base, const std::string& router_url,
                   std::string_view project, std::optional<std::string> cloud_token)
      : home{"KESTRO_APP_ROOT", (root / "home").string()},
        workspace{"KESTRO_WORKSPACE_ROOT", (root / "ws").string()},
        base{"KESTRO_DESKTOP_BASE", std::nullopt},
        api{"KESTRO_CLOUD_API", cloud_base},
        endpoint{"KESTRO_ROUTER_ENDPOINT", router_url},
        executor{"KESTRO_EXECUTOR_ID", std::nullopt},
        project_id{"KESTRO_PROJECT_ID", std::nullopt},
        seed{"KESTRO_P07_GUI_SEED_PROJECT", std::string(project)},
        token{"KESTRO_CLOUD_TOKEN", std::move(cloud_token)},
        staging{"KESTRO_STAGING_TOKEN", std::nullopt},
        ui{"KESTRO_C1_UI", std::nullopt} {}

  test::EnvGuard home, workspace, base, api, endpoint, executor, project_id, seed, token, staging, ui;
};

}  // namespace kestro::e2e
