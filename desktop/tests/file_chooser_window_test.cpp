// ctest-labels: gui page
// ctest-wrapper: xvfb
// ctest-timeout: 300
//
// An attachment chosen through the shell's real file chooser: the page's
// attach button is clicked and the chooser driven with real X input
// (xdotool), and the chosen file's local path reaches the page, which uploads
// it by that path; the chooser offers the pictures the page takes and all
// files. The shell runs in a child process whose reports the test reads line
// by line while it runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app_config.hpp"
#include "embedded_assets.hpp"
#include "kestro/text.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace kestro::shell {
namespace {

namespace fs = std::filesystem;

// Seeds a conversation with a project (reloading once so start-up reads
// it), waits for start-up to draw it, and reports where the attach button is
// on the screen.
constexpr std::string_view kPageScript = R"JS((async function () {
  const k = window.__KESTRO__;
  if (!localStorage.getItem("p710.sessions")) {
    localStorage.setItem("p710.sessions", JSON.stringify([{ id: "s1", title: "记账本", product: "记账本", stage: "需求",
      projectId: "p-1", files: [], chatLog: [], messages: [], updatedAt: 1 }]));
    localStorage.setItem("p710.active", "s1");
    location.reload();
    return;
  }
  const title = () => (document.querySelector("#chatHead .head-title") || {}).textContent;
  while (title() !== "记账本") await new Promise((r) => setTimeout(r, 25));
  const r = document.getElementById("attachBtn").getBoundingClientRect();
  const at = await k.window.getCurrentWindow().innerPosition();
  await k.core.invoke("report", { click: { x: Math.round(at.x + r.x + r.width / 2), y: Math.round(at.y + r.y + r.height / 2) } });
})();)JS";

void print_line(const json::Value& v) {
  std::printf("%s\n", json::dump(v).c_str());
  std::fflush(stdout);
}

int child_main() {
  gtk_init_check(nullptr, nullptr);
  auto ctx = app_context::assemble(app_context::embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().display().c_str());
    return 101;
  }
  auto built = Builder()
                   .router([](App& app, const Invocation& inv, const Responder& r) {
                     const auto* args = std::get_if<json::Value>(&inv.payload);
                     if (inv.command == "cloud_c1_ui_enabled") {
                       r.resolve(false);
                     } else if (inv.command == "project_list") {
                       r.resolve(json::Value::array({"p-1"}));
                     } else if (inv.command == "report" && args) {
                       print_line(*args);
                       r.resolve(nullptr);
                     } else if (inv.command == "asset_upload" && args) {
                       print_line({{"upload", *args}});
                       r.resolve({{"ok", true}, {"status", 201}, {"body", json::Value::object()}});
                     } else if (inv.command == "asset_validate") {
                       // Comes after the upload whatever it gave: the run is over.
                       r.resolve({{"ok", false}});
                       app.exit(0);
                     } else {
                       return false;
                     }
                     return true;
                   })
                   .build(std::move(*ctx));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().display().c_str());
    return 101;
  }
  auto app = std::move(*built);
  // Once the chooser is up: its filters, by the names each lets through;
  // then, at every change, the field that has its keyboard when that is a
  // text field (the location field, once asked for): its text, whether part
  // of it is selected (what the field's completion offers while keys still
  // come), and whether the chooser has taken in its latest text (it does so
  // a moment after the text last changed, and says so with
  // "selection-changed"; a Return before then is lost). The test types into
  // the field only once it is there, and presses Return only once it holds
  // the whole path, nothing more is offered, and the chooser has taken it in.
  struct Watch {
    bool filters_told = false;
    GtkWidget* entry = nullptr;
    bool taken_in = false;
    std::optional<json::Value> field;
  } watch;  // outlives the loop the timer runs on
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto& seen = *static_cast<Watch*>(data);
        GtkFileChooser* chooser = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t; t = t->next)
          if (GTK_IS_FILE_CHOOSER(t->data)) chooser = GTK_FILE_CHOOSER(t->data);
        g_list_free(tops);
        if (!chooser) return G_SOURCE_CONTINUE;
        if (seen.filters_told) {
          GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
          if (focus && GTK_IS_ENTRY(focus)) {
            if (seen.entry != focus) {
              seen.entry = focus;
              g_signal_connect(focus, "changed", G_CALLBACK(+[](GtkEditable*, gpointer w) {
                                 static_cast<Watch*>(w)->taken_in = false;
                               }),
                               &seen);
            }
            const json::Value field = {
                {"text", gtk_entry_get_text(GTK_ENTRY(focus))},
                {"selected", gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), nullptr, nullptr) != FALSE},
                {"taken in", seen.taken_in}};
            if (seen.field != field) print_line({{"field", field}});
            seen.field = field;
          }
          return G_SOURCE_CONTINUE;
        }
        seen.filters_told = true;
        g_signal_connect(chooser, "selection-changed", G_CALLBACK(+[](GtkFileChooser*, gpointer w) {
                           static_cast<Watch*>(w)->taken_in = true;
                         }),
                         &seen);
        auto filters = json::Value::array();
        GSList* list = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = list; f; f = f->next) {
          auto* filter = GTK_FILE_FILTER(f->data);
          auto takes = json::Value::array();
          for (const char* name : {"photo.PNG", "a.jpg", "b.jpeg", "c.webp", "d.gif", "notes.txt"}) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            if (gtk_file_filter_filter(filter, &info)) takes.push_back(name);
          }
          filters.push_back({{"name", gtk_file_filter_get_name(filter)},
                             {"takes", takes},
                             {"current", filter == gtk_file_chooser_get_filter(chooser)}});
        }
        g_slist_free(list);
        print_line({{"filters", filters}});
        return G_SOURCE_CONTINUE;
      },
      &watch);
  g_timeout_add_seconds(
      180,
      [](gpointer a) -> gboolean {
        std::fprintf(stderr, "no upload arrived\n");
        static_cast<App*>(a)->exit(99);
        return G_SOURCE_REMOVE;
      },
      app.get());
  return app->run([](App& a, const RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::PageLoaded) a.window("main")->eval(std::string(kPageScript));
  });
}

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(FileChooserWindow, TheChosenFilesPathReachesThePageAndItsUpload) {
  ASSERT_EQ(sh("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  test::TempDir home;
  fs::path picture = home / "logo.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n";

  std::string cmd = fmt::format("XDG_DATA_HOME='{}' /proc/{}/exe --child", (home / "data").string(), getpid());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  json::Value upload, filters;
  bool clicked = false, typed = false, chosen = false;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) {
    auto v = json::parse(text::trim(buf.data()));
    if (!v) continue;
    if (v->contains("click") && !clicked) {
      clicked = true;
      auto x = (*v)["click"]["x"].get<int>(), y = (*v)["click"]["y"].get<int>();
      EXPECT_EQ(sh(fmt::format("xdotool mousemove {} {} click 1", x, y)), 0);
      // The chooser is our own GTK dialog; without a window manager it gets
      // the keyboard only when told to.
      EXPECT_EQ(sh("wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^上传文件$' | head -n1) && "
                   "xdotool windowfocus --sync \"$wid\" && xdotool key --clearmodifiers ctrl+l"),
                0);
    } else if (v->contains("field") && clicked && !typed) {
      typed = true;  // the location field has the keyboard
      EXPECT_EQ(sh("xdotool type --delay 15 '" + picture.string() + "'"), 0);
    } else if (v->contains("field") && typed && !chosen &&
               (*v)["field"] == json::Value{{"text", picture.string()}, {"selected", false}, {"taken in", true}}) {
      chosen = true;
      EXPECT_EQ(sh("xdotool key Return"), 0);
    } else if (v->contains("upload")) {
      upload = (*v)["upload"];
    } else if (v->contains("filters")) {
      filters = (*v)["filters"];
    }
  }
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(clicked) << "the page never reported its attach button";
  EXPECT_EQ(upload, (json::Value{{"projectId", "p-1"}, {"purpose", "reference"}, {"fileName", "logo.png"},
                                 {"sourcePath", picture.string()}}));
  // The pictures the page takes are offered first; every file stays one choice away.
  const json::Value pictures = {"photo.PNG", "a.jpg", "b.jpeg", "c.webp"};
  EXPECT_EQ(filters, (json::Value{{{"name", "图片（png / jpeg / webp）"}, {"takes", pictures}, {"current", true}},
                                  {{"name", "所有文件"},
                                   {"takes", {"photo.PNG", "a.jpg", "b.jpeg", "c.webp", "d.gif", "notes.txt"}},
                                   {"current", false}}}));
}

}  // namespace
}  // namespace kestro::shell

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--child") return kestro::shell::child_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
