// ctest-labels: gui integration page
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The whole windowed program as a new user meets it, against a fake cloud on
// loopback: the sign-in gate holds the page, the e-mail and password are
// typed with real X input (xdotool), the sign-in reloads into the workbench,
// a picture chosen through the shell's real file chooser is uploaded to the
// cloud by its local path, and closing the window ends the program and
// removes its instance lock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "entry.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::FakeCloud;

// Runs on every page load: tells the test, through the page title, what the
// page shows and where to click. The first workbench gets a conversation with
// a project (seeded under the account's scope, then reloaded).
constexpr std::string_view kPageScript = R"JS((async function () {
  const wait = async (f) => { while (!f()) await new Promise((r) => setTimeout(r, 25)); };
  const gate = document.getElementById("authGate");
  const head = () => (document.querySelector("#chatHead .head-title") || {}).textContent;
  await wait(() => !gate.hidden || document.querySelector("#messages .msg") || head() === "记账本");
  const at = await window.__KESTRO__.window.getCurrentWindow().innerPosition();
  const centre = (id) => { const r = document.getElementById(id).getBoundingClientRect();
    return Math.round(at.x + r.x + r.width / 2) + " " + Math.round(at.y + r.y + r.height / 2); };
  if (!gate.hidden) {
    document.title = "gate " + centre("authEmail");
    return;
  }
  if (!localStorage.getItem("p710.sessions.u-e2e")) { document.title = "unscoped"; return; }
  if (head() !== "记账本") {
    localStorage.setItem("p710.sessions.u-e2e", JSON.stringify([{ id: "s-e2e", title: "记账本", product: "记账本",
      stage: "需求", projectId: "p-1", files: [], chatLog: [], messages: [], updatedAt: 1 }]));
    localStorage.setItem("p710.active.u-e2e", "s-e2e");
    location.reload();
    return;
  }
  document.title = "attach " + centre("attachBtn");
  const said = () => document.getElementById("messages").textContent;
  await wait(() => said().includes("「logo.png」已上传。"));
  // Two frames, so the picture taken next shows the message.
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  if (said().includes("「logo.png」已上传。")) document.title = "uploaded";
})();)JS";

// The file chooser as the test drives it: the field that has its keyboard
// while that is a text field (its location field, once asked for), and
// whether the chooser has taken in that field's latest text (it does so a
// moment after the text last changed, and says so with "selection-changed";
// a Return before then is lost). On the loop thread.
struct ChooserField {
  GtkWidget* chooser = nullptr;
  GtkWidget* entry = nullptr;
  bool taken_in = false;

  // The field's text, when it is there; `settled` then says that nothing
  // of it is selected (what its completion offers while keys still come)
  // and the chooser has taken it in.
  std::optional<std::string> text(bool* settled = nullptr) {
    GtkWidget* shown = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
      if (GTK_IS_FILE_CHOOSER(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) shown = GTK_WIDGET(t->data);
    g_list_free(tops);
    if (!shown) return std::nullopt;
    if (shown != chooser) {
      chooser = shown;
      g_signal_connect(shown, "selection-changed", G_CALLBACK(+[](GtkFileChooser*, gpointer self) {
                         static_cast<ChooserField*>(self)->taken_in = true;
                       }),
                       this);
    }
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(shown));
    if (!focus || !GTK_IS_ENTRY(focus)) return std::nullopt;
    if (focus != entry) {
      entry = focus;
      g_signal_connect(focus, "changed", G_CALLBACK(+[](GtkEditable*, gpointer self) {
                         static_cast<ChooserField*>(self)->taken_in = false;
                       }),
                       this);
    }
    if (settled) *settled = taken_in && !gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), nullptr, nullptr);
    return gtk_entry_get_text(GTK_ENTRY(focus));
  }
};

TEST(SignInWindow, ANewUserSignsInAttachesAPictureAndCloses) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  FakeCloud cloud;
  test::TempDir dir{"kestro-user"};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()};
  test::EnvGuard api{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard router{"KESTRO_ROUTER_ENDPOINT", std::nullopt};
  test::EnvGuard token{"KESTRO_CLOUD_TOKEN", std::nullopt};
  test::EnvGuard staging{"KESTRO_STAGING_TOKEN", std::nullopt};
  test::EnvGuard ui{"KESTRO_C1_UI", std::nullopt};
  const fs::path lock = dir / "home" / "data" / "app.lock";
  const fs::path picture = dir / "logo.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n";

  struct State {
    shell::App* app = nullptr;
    FakeCloud* cloud = nullptr;
    std::string picture;
    std::vector<std::string> titles;
    std::thread input;  // xdotool blocks; the loop must go on meanwhile
    bool lock_seen = false, typed = false, attached = false, path_typed = false, chosen = false, closed = false;
    std::atomic<bool> location_asked{false};
    ChooserField chooser;
    int ticks = 0;
  } st;
  st.cloud = &cloud;
  st.picture = picture.string();

  entry::WindowRun run;
  run.options.ephemeral = true;
  run.observer = [&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      st.app = &a;
      st.lock_seen = fs::exists(lock);
      g_timeout_add(
          50,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            if (s->closed) return G_SOURCE_REMOVE;
            if (++s->ticks > 2400) {  // two minutes: a loaded machine, or a sanitizer build
              ADD_FAILURE() << "the run did not finish; the page's titles: " << fmt::format("{}", fmt::join(s->titles, " | "));
              s->closed = true;
              s->app->exit(99);
              return G_SOURCE_REMOVE;
            }
            std::string title = e2e::page_title(*s->app);
            if (s->titles.empty() || s->titles.back() != title) s->titles.push_back(title);
            if (title.starts_with("gate ") && !s->typed) {
              s->typed = true;
              s->input = e2e::type_sign_in(title.substr(5));
            } else if (title.starts_with("attach ") && !s->attached) {
              s->attached = true;
              if (s->input.joinable()) s->input.join();
              std::string at = title.substr(7);
              s->input = std::thread([at, asked = &s->location_asked] {
                std::system(("xdotool mousemove " + at + " click 1 && "
                             "wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^上传文件$' | head -n1) && "
                             "xdotool windowfocus --sync \"$wid\" && xdotool key --clearmodifiers ctrl+l")
                                .c_str());
                *asked = true;
              });
            } else if (s->location_asked && !s->path_typed && s->chooser.text()) {
              // The chooser's location field has the keyboard, however slow
              // the chooser was to open it (a loaded machine, a sanitizer
              // build): the path goes there.
              s->path_typed = true;
              s->input.join();
              s->input = std::thread([path = s->picture] {
                std::system(("xdotool type --delay 15 '" + path + "'").c_str());
              });
            } else if (bool settled = false;
                       s->path_typed && !s->chosen && s->chooser.text(&settled) == s->picture && settled) {
              s->chosen = true;
              s->input.join();
              s->input = std::thread([] { std::system("xdotool key Return"); });
            } else if (title == "uploaded" && s->cloud->saw("/api/v1/assets/upload")) {
              // A picture of the signed-in workbench, for a person to look at.
              e2e::screenshot("program-signed-in.png");
              // Closing the window as its user would (the title bar's close).
              s->closed = true;
              gtk_window_close(GTK_WINDOW(s->app->window("main")->native_handle()));
              return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
          },
          &st);
    }
    if (ev.kind == shell::RunEvent::Kind::PageLoaded) a.window("main")->eval(std::string(kPageScript));
  };
  int code = entry::run_window(run);
  if (st.input.joinable()) st.input.join();

  EXPECT_EQ(code, 0) << "closing the window ends the program with 0";
  EXPECT_TRUE(st.lock_seen) << "data/app.lock while the window runs";
  EXPECT_FALSE(fs::exists(lock)) << "closing removes the lock";
  EXPECT_TRUE(st.typed) << "the gate was never shown";
  std::string seen;
  for (const auto& t : st.titles) seen += "\n  " + t;
  EXPECT_TRUE(st.attached) << "the workbench never came up after sign-in; the page showed:" << seen;

  auto reqs = cloud.requests();
  const FakeCloud::Request* login = nullptr;
  const FakeCloud::Request* upload = nullptr;
  for (const auto& r : reqs) {
    if (r.path == "/api/v1/auth/login") login = &r;
    if (r.path == "/api/v1/assets/upload") upload = &r;
  }
  ASSERT_NE(login, nullptr);
  auto body = json::parse(login->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["email"], "ada@example.com");
  EXPECT_EQ((*body)["password"], "secret-pass");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->authorization, "Bearer tok-e2e");
  EXPECT_NE(upload->body.find("filename=\"logo.png\""), std::string::npos) << upload->body.substr(0, 400);
  EXPECT_NE(upload->body.find("p-1"), std::string::npos);
  EXPECT_NE(upload->body.find("\x89PNG\r\n\x1a\n"), std::string::npos) << "the file's own bytes";
}

}  // namespace
}  // namespace kestro
