// ctest-labels: gui
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The window shell on a real (virtual) display: the page bridge end to end,
// the theme, the origin rules, stop signals, local storage across runs, and
// the real program's window on screen.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; ours is a type
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kestro/text.hpp"
#include "shell/shell.hpp"
#include "shell/threads.hpp"
#include "test_support.hpp"

namespace kestro::shell {
namespace {

namespace fs = std::filesystem;

std::string compress(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string page(std::string_view script, std::string_view body = "test page") {
  return fmt::format("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>{}</script></head>"
                     "<body style=\"background:#123456\">{}</body></html>",
                     script, body);
}

// Shared by the page scripts: a call's outcome as data.
constexpr std::string_view kSettle =
    "const settle = async (p) => { try { return { ok: true, v: await p }; }"
    " catch (e) { return { ok: false, v: e, t: typeof e }; } };";

Options ephemeral() {
  Options o;
  o.ephemeral = true;
  return o;
}

// One shell with a test page and a recording router. The page drives the
// test: it reports what it saw and asks to end with "done".
class Harness {
 public:
  explicit Harness(std::string index_html, Options options = ephemeral())
      : stored_(compress(index_html)), options_(std::move(options)) {}

  // Builds the shell (running the setup hook) and runs the loop; a page that
  // never finishes fails the test rather than hanging it.
  int run() { return build() ? loop() : -1; }

  // Builds the shell and runs the setup hook, without the loop.
  bool build() {
    app_context::AssetTable table;
    table.entries.emplace("/index.html", stored_);
    auto ctx = app_context::assemble(std::move(table));
    if (!ctx) {
      ADD_FAILURE() << ctx.error().display();
      return false;
    }
    options_.open_external = [this](const std::string& url) {
      opened.push_back(url);
      settle_waiters();
    };
    auto built = Builder()
                     .options(options_)
                     .setup([this](App& a) {
                       ++setup_runs;
                       return setup ? setup(a) : ok();
                     })
                     .router([this](App& a, const Invocation& inv, const Responder& r) { return route(a, inv, r); })
                     .build(std::move(*ctx));
    if (!built) {
      ADD_FAILURE() << built.error().display();
      return false;
    }
    app = std::move(*built);
    return true;
  }

  int loop() {
    guard_ = g_timeout_add_seconds(
        guard_seconds,
        [](gpointer self) -> gboolean {
          ADD_FAILURE() << "the page did not finish";
          static_cast<Harness*>(self)->guard_ = 0;
          static_cast<Harness*>(self)->app->exit(99);
          return G_SOURCE_REMOVE;
        },
        this);
    int code = app->run([this](App& a, const RunEvent& ev) {
      events.push_back(ev);
      if (on_event) on_event(a, ev);
    });
    if (guard_) g_source_remove(guard_);
    return code;
  }

  WebKitWebView* view() {
    auto* w = static_cast<GtkWidget*>(app->window("main")->native_handle());
    return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
  }

  std::unique_ptr<App> app;
  std::function<Status(App&)> setup;
  std::function<bool(App&, const Invocation&, const Responder&)> extra_route;
  std::function<void(App&, const RunEvent&)> on_event;
  size_t exit_after_reports = 0;  // end the run once this many reports came in
  guint guard_seconds = 60;       // a run longer than this has failed, however loaded the machine
  int setup_runs = 0;
  std::vector<std::string> commands;  // every program command the router saw
  std::vector<json::Value> reports;
  std::vector<std::string> opened;
  std::vector<RunEvent> events;

 private:
  bool route(App& app, const Invocation& inv, const Responder& r) {
    commands.push_back(inv.command);
    const auto* args = std::get_if<json::Value>(&inv.payload);
    if (extra_route && extra_route(app, inv, r)) return true;
    if (inv.command == "echo") {
      r.resolve(*args);
    } else if (inv.command == "fail") {
      r.reject("it broke");
    } else if (inv.command == "bytes") {
      const auto& b = std::get<Bytes>(inv.payload);
      r.resolve(json::Value(std::vector<int>(b.begin(), b.end())));
    } else if (inv.command == "fromThread") {
      // Answered from another thread, as a command handing work off would.
      int n = args->at("n").get<int>();
      std::thread([r, n] { r.resolve(n + 1); }).join();
    } else if (inv.command == "report") {
      reports.push_back(*args);
      r.resolve(nullptr);
      if (exit_after_reports && reports.size() >= exit_after_reports) app.exit(0);
    } else if (inv.command == "waitOpened") {
      // Answered later, once the browser has been asked for that many links.
      waiters_.push_back({args->at("count").get<size_t>(), r});
      settle_waiters();
    } else if (inv.command == "done") {
      r.resolve(nullptr);
      app.exit(args->value("code", 0));
    } else {
      return false;
    }
    return true;
  }

  void settle_waiters() {
    std::erase_if(waiters_, [&](const auto& w) {
      if (opened.size() < w.first) return false;
      w.second.resolve(json::Value(opened.size()));
      return true;
    });
  }

  std::string stored_;
  Options options_;
  guint guard_ = 0;
  std::vector<std::pair<size_t, Responder>> waiters_;
};

std::vector<RunEvent::Kind> kinds(const std::vector<RunEvent>& events) {
  std::vector<RunEvent::Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST(ShellWindow, InvokeRoundTrip) {
  Harness h(page(fmt::format(R"JS(
    var early = typeof window.__KESTRO__ === "object" && typeof window.__KESTRO__.core.invoke === "function";
    {}
    (async function () {{
      const k = window.__KESTRO__;
      const out = {{ early: early }};
      out.echo = await settle(k.core.invoke("echo", {{ a: [1, "二"], b: null }}));
      out.noArgs = await settle(k.core.invoke("echo"));
      out.fail = await settle(k.core.invoke("fail", {{}}));
      out.unknown = await settle(k.core.invoke("nope"));
      out.refused = await settle(k.core.invoke("shell:window|close"));
      out.bytes = await settle(k.core.invoke("bytes", new Uint8Array([0, 1, 255])));
      out.title = await settle(k.window.getCurrentWindow().title());
      out.size = await settle(k.window.getCurrentWindow().innerSize());
      out.version = await settle(k.app.getVersion());
      out.fromThread = await settle(k.core.invoke("fromThread", {{ n: 5 }}));
      // A call with a NUL after it reaches the reader whole, which refuses it.
      out.nul = await new Promise(function (resolve) {{
        document.addEventListener("kestro-reply", function (e) {{ if (e.detail.startsWith("77\n")) resolve(e.detail.slice(3)); }});
        document.dispatchEvent(new CustomEvent("kestro-call",
          {{ detail: '77\n{{"cmd":"echo","args":{{}}}}\u0000{{}}', cancelable: true }}));
      }});
      out.fallback = (await (await fetch("/no/such/file.png")).text()).includes("test page");
      out.origin = location.origin;
      await k.core.invoke("report", out);
      await k.core.invoke("done", {{ code: 7 }});
    }})();
  )JS",
                             kSettle)));
  int code = h.run();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(h.setup_runs, 1);
  ASSERT_EQ(h.reports.size(), 1u);
  const auto& r = h.reports[0];
  EXPECT_EQ(r["early"], true) << "the page object must exist before the page's own script";
  EXPECT_EQ(r["echo"], (json::Value{{"ok", true}, {"v", {{"a", {1, "二"}}, {"b", nullptr}}}}));
  EXPECT_EQ(r["noArgs"], (json::Value{{"ok", true}, {"v", json::Value::object()}}));
  EXPECT_EQ(r["fail"], (json::Value{{"ok", false}, {"v", "it broke"}, {"t", "string"}}));
  EXPECT_EQ(r["unknown"], (json::Value{{"ok", false}, {"v", "Command nope not found"}, {"t", "string"}}));
  EXPECT_EQ(r["refused"],
            (json::Value{{"ok", false}, {"v", "Command shell:window|close not allowed by ACL"}, {"t", "string"}}));
  EXPECT_EQ(r["bytes"], (json::Value{{"ok", true}, {"v", {0, 1, 255}}}));
  EXPECT_EQ(r["title"]["v"], "KESTRO Desktop");
  EXPECT_EQ(r["size"]["v"], (json::Value{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ(r["version"]["v"], "0.4.0-beta");
  EXPECT_EQ(r["fromThread"], (json::Value{{"ok", true}, {"v", 6}}));
  EXPECT_EQ(r["nul"], R"({"error":"invalid page call: JSON text holds a NUL byte at byte 24","ok":false})");
  EXPECT_EQ(r["origin"], "kestro://localhost");
  EXPECT_EQ(r["fallback"], true);
  EXPECT_EQ(kinds(h.events), (std::vector{RunEvent::Kind::Ready, RunEvent::Kind::PageLoaded,
                                          RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
  EXPECT_EQ(h.events[1].window, "main");
  EXPECT_EQ(h.events.back().exit_code, 7);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Without a GPU the GL driver (the software rasteriser and its compiler:
// some 20 MB and 100 ms at every start) belongs to the web process alone,
// which cannot do without it; the switches that keep it out of this process
// are out of the environment once the window is up, so nothing started later
// inherits them.
// The /proc folders of this process's web processes.
std::vector<fs::path> web_processes() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && read_all(entry.path() / "comm").starts_with("WebKitWebProces")) out.push_back(entry.path());
  }
  return out;
}

TEST(ShellWindow, WithoutAGpuTheGlDriverIsTheWebProcessAlone) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU";
  Harness h(page(R"JS(
    const k = window.__KESTRO__;
    k.core.invoke("look").then(
      () => k.core.invoke("done", { code: 0 }),
      (e) => k.core.invoke("report", { error: String(e) }).then(() => k.core.invoke("done", { code: 3 })));
  )JS"));
  std::string web_maps;
  h.extra_route = [&](App&, const Invocation& inv, const Responder& r) {
    if (inv.command != "look") return false;
    for (const fs::path& proc : web_processes()) web_maps += read_all(proc / "maps");
    r.resolve(nullptr);
    return true;
  };
  EXPECT_EQ(h.run(), 0) << (h.reports.empty() ? "" : json::dump(h.reports[0]));
  const std::string own_maps = read_all("/proc/self/maps");
  EXPECT_EQ(own_maps.find("libEGL_mesa"), std::string::npos);
  EXPECT_EQ(own_maps.find("swrast_dri"), std::string::npos);
  EXPECT_NE(web_maps.find("libEGL_mesa"), std::string::npos) << "the web process draws with its own EGL driver";
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "__EGL_VENDOR_LIBRARY_FILENAMES"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// The first window's web process starts with the program's font aliases
// (the page's Windows font names answered at once); the program's own
// environment is without them before the window shows, so nothing started
// later inherits them; a configuration the user chose is left alone. Only a
// process's first window gets them, so each case runs in a process of its own.
TEST(ShellWindow, TheWebProcessAloneGetsTheFontAliases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir cache;
  test::EnvGuard cache_home("XDG_CACHE_HOME", cache.path().string());
  for (const std::optional<std::string>& users :
       {std::optional<std::string>{}, std::optional<std::string>{"/etc/fonts/fonts.conf"}}) {
    test::EnvGuard chosen("FONTCONFIG_FILE", users);
    // What the case finds wrong, on standard error; the process ends 0 when nothing.
    const auto first_window = [&] {
      std::vector<std::string> wrong;
      Harness h(page(R"JS(
        const k = window.__KESTRO__;
        k.core.invoke("look").then(() => k.core.invoke("done", { code: 0 }));
      )JS"));
      std::vector<std::string> environments;
      std::optional<std::string> own_while_shown;
      h.extra_route = [&](App&, const Invocation& inv, const Responder& r) {
        if (inv.command != "look") return false;
        for (const fs::path& proc : web_processes()) environments.push_back(read_all(proc / "environ"));
        const char* own = std::getenv("FONTCONFIG_FILE");
        if (own) own_while_shown = own;
        r.resolve(nullptr);
        return true;
      };
      if (h.run() != 0) wrong.push_back("the page did not finish");
      auto started_with = [&](const std::string& value) {
        return std::ranges::any_of(environments, [&](const std::string& env) {
          return env.starts_with(value + '\0') || env.find('\0' + value + '\0') != std::string::npos;
        });
      };
      const fs::path file = cache / "com.kestro2.desktop" / "fonts.conf";
      if (users) {
        if (own_while_shown != users) wrong.push_back("the user's FONTCONFIG_FILE was changed");
        if (!started_with("FONTCONFIG_FILE=" + *users)) wrong.push_back("the web process lost the user's choice");
        if (fs::exists(file)) wrong.push_back("aliases were written although the user chose a configuration");
      } else {
        if (own_while_shown) wrong.push_back("the program kept FONTCONFIG_FILE: " + *own_while_shown);
        if (!started_with("FONTCONFIG_FILE=" + file.string())) wrong.push_back("the web process has no aliases");
        const std::string config = read_all(file);
        if (config.find("<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>") == std::string::npos)
          wrong.push_back("the aliases leave the system's configuration out");
        if (config.find("<alias binding=\"strong\"><family>Microsoft YaHei</family><prefer><family>Noto Sans CJK "
                        "SC</family><family>WenQuanYi Micro Hei</family></prefer></alias>") == std::string::npos ||
            config.find("<family>Consolas</family><prefer><family>DejaVu Sans Mono</family>") == std::string::npos)
          wrong.push_back("the aliases are not the page's: " + config);
      }
      for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
      std::exit(wrong.empty() ? 0 : 1);
    };
    EXPECT_EXIT(first_window(), testing::ExitedWithCode(0), "") << users.value_or("no configuration chosen");
  }
}

// A window's function called from another thread of the program ends it
// with a message that names the function and the thread it must run on.
TEST(ShellWindow, WindowFunctionsRefuseTheCommandThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto from_the_command_thread = [](const std::function<void(App&, Window&)>& fn) {
    Harness h(page(""));
    if (!h.build()) return;
    Window* main = h.app->window("main");
    if (!main) return;
    std::thread([&] {
      threads::Named role(threads::Role::Command);
      fn(*h.app, *main);
    }).join();
  };
  const struct {
    std::string_view function;
    std::function<void(App&, Window&)> call;
  } cases[] = {
      {"GtkApp::exit", [](App& a, Window&) { a.exit(0); }},
      {"GtkWin::eval", [](App&, Window& w) { w.eval("1"); }},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(from_the_command_thread(c.call),
                 fmt::format("{}.* must run on the loop thread, but ran on the command thread", c.function))
        << c.function;
}

TEST(ShellWindow, ThemeFromThePageAndScriptsHeldUntilLoad) {
  Harness h(page(R"JS(
    (async function () {
      const k = window.__KESTRO__, w = k.window.getCurrentWindow();
      const first = await w.theme();
      await w.setTheme("light");
      await k.core.invoke("checkpoint", { theme: await w.theme() });
      await w.setTheme("dark");
      await k.core.invoke("checkpoint", { theme: await w.theme() });
      await k.core.invoke("report", { first: first });
    })();
  )JS"));
  struct Seen {
    std::string page_theme;
    Theme native;
    bool prefer_dark;
  };
  std::vector<Seen> seen;
  h.setup = [&](App& app) {
    Window* main = app.window("main");
    if (!main) return Status(fail(Error::other("no main window")));
    main->set_theme(Theme::Dark);
    // Before any page exists; it must wait for the page and then run in it.
    main->eval("window.__KESTRO__.core.invoke('report', { evalAt: location.href })");
    return ok();
  };
  h.extra_route = [&](App& app, const Invocation& inv, const Responder& r) {
    if (inv.command != "checkpoint") return false;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    seen.push_back({std::get<json::Value>(inv.payload)["theme"], app.window("main")->theme(), dark != FALSE});
    r.resolve(nullptr);
    return true;
  };
  h.exit_after_reports = 2;  // the page's and the held-back script's
  EXPECT_EQ(h.run(), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].page_theme, "light");
  EXPECT_EQ(seen[0].native, Theme::Light);
  EXPECT_FALSE(seen[0].prefer_dark);
  EXPECT_EQ(seen[1].page_theme, "dark");
  EXPECT_EQ(seen[1].native, Theme::Dark);
  EXPECT_TRUE(seen[1].prefer_dark);
  ASSERT_EQ(h.reports.size(), 2u) << json::dump(json::Value(h.reports));
  json::Value merged = h.reports[0];
  merged.update(h.reports[1]);
  EXPECT_EQ(merged["first"], "dark") << "the setup hook runs before the page";
  EXPECT_EQ(merged["evalAt"], "kestro://localhost/index.html");
}

// A web process that dies takes the page with it: the page is loaded again.
// After three crashes in a minute the fourth leaves the page down and says
// so; the notice's 重新加载 loads it again, and a script sent while the page
// was down runs in it.
TEST(ShellWindow, ACrashedPageIsLoadedAgainUntilItKeepsCrashing) {
  Harness h(page(R"JS(
    addEventListener("load", () => window.__KESTRO__.core.invoke("loaded", { at: location.href }));
  )JS"));
  h.guard_seconds = 180;
  std::vector<std::string> loads;
  std::optional<std::size_t> loads_when_notice_shown;
  std::string notice;
  const auto crash = [] {
    for (const fs::path& proc : web_processes()) kill(std::stoi(proc.filename().string()), SIGKILL);
  };
  // Answers the notice, once the loop has had a few seconds to load a page
  // it should not load.
  const auto answer_notice = [&] {
    GList* top = gtk_window_list_toplevels();
    for (GList* i = top; i; i = i->next) {
      if (!GTK_IS_MESSAGE_DIALOG(i->data) || !gtk_widget_get_visible(GTK_WIDGET(i->data))) continue;
      gchar* text = nullptr;
      g_object_get(i->data, "text", &text, nullptr);
      notice = text ? text : "";
      g_free(text);
      loads_when_notice_shown = loads.size();
      gtk_dialog_response(GTK_DIALOG(i->data), GTK_RESPONSE_ACCEPT);
      break;
    }
    g_list_free(top);
  };
  // The page after the notice ends the run once it has loaded and run the
  // script sent while it was down, in either order.
  std::optional<json::Value> sent_meanwhile;
  h.extra_route = [&](App& app, const Invocation& inv, const Responder& r) {
    if (inv.command != "loaded" && inv.command != "meanwhile") return false;
    r.resolve(nullptr);
    if (inv.command == "meanwhile") {
      sent_meanwhile = std::get<json::Value>(inv.payload);
    } else {
      loads.push_back(std::get<json::Value>(inv.payload)["at"].get<std::string>());
      if (loads.size() <= 4) crash();
      if (loads.size() == 4)
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 3,
            [](gpointer answer) -> gboolean {
              (*static_cast<std::function<void()>*>(answer))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(answer_notice),
            [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
    }
    if (loads.size() > 4 && sent_meanwhile) app.exit(0);
    return true;
  };
  // When the window has seen the fourth crash, a script for the page.
  struct Sender {
    App* app = nullptr;
    int crashes = 0;
  } sender;
  h.setup = [&](App& app) {
    sender.app = &app;
    auto* window = static_cast<GtkWidget*>(app.window("main")->native_handle());
    g_signal_connect(gtk_bin_get_child(GTK_BIN(window)), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                       auto* s = static_cast<Sender*>(data);
                       if (++s->crashes == 4)
                         s->app->window("main")->eval("window.__KESTRO__.core.invoke('meanwhile', { n: 4 })");
                     }),
                     &sender);
    return ok();
  };
  EXPECT_EQ(h.run(), 0) << loads.size() << " loads";
  EXPECT_EQ(loads.size(), 5u);
  for (const auto& at : loads) EXPECT_EQ(at, "kestro://localhost/index.html");
  EXPECT_EQ(loads_when_notice_shown, 4u) << "the fourth crash in a minute is not loaded again";
  EXPECT_NE(notice.find("崩溃了 4 次"), std::string::npos) << notice;
  EXPECT_TRUE(sent_meanwhile) << "the script sent while the page was down never ran";
}

TEST(ShellWindow, OtherOriginsAndLinksLeaveTheRouterAlone) {
  const std::string foreign = page(fmt::format(R"JS(
    {}
    (async function () {{
      const k = window.__KESTRO__, r = {{}};
      r.cmd = await settle(k.core.invoke("echo", {{ x: 1 }}));
      r.theme = await settle(k.window.getCurrentWindow().setTheme("light"));
      r.direct = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestro);
      document.title = "done:" + JSON.stringify(r);
    }})();
  )JS",
                                               kSettle));
  // Starts once the document is complete: a navigation asked for while the
  // page still parses would stop its parser. A script's clicks on links, the
  // page's own and a sandboxed frame's, are no user's: nothing opens.
  Harness h(page(R"JS(
    const framed = new Promise((r) => addEventListener("message", (e) => { if (e.data === "clicked") r(); }));
    addEventListener("load", async function () {
      const k = window.__KESTRO__;
      await framed;
      for (let i = 0; i < 5; i++) document.getElementById("scripted").click();
      location.href = "https://example.com/scripted";     // refused, not opened
      window.open("http://example.org/popup", "_blank");  // no user gesture: blocked
      await k.core.invoke("click", { x: 300 });           // the same-tab link
      await k.core.invoke("waitOpened", { count: 1 });
      await k.core.invoke("click", { x: 900 });           // the new-window link
      await k.core.invoke("waitOpened", { count: 2 });
      location.href = "file:///etc/passwd";
      location.href = "data:text/html,<p>x</p>";
      await k.core.invoke("report", { href: location.href });
      await k.core.invoke("loadForeign");
    });
  )JS",
                 "<a href=\"https://example.com/docs?q=1\" "
                 "style=\"position:fixed;left:0;top:0;width:50%;height:100%;display:block\">same tab</a>"
                 "<a href=\"http://example.org/new\" target=\"_blank\" "
                 "style=\"position:fixed;left:50%;top:0;width:50%;height:100%;display:block\">new window</a>"
                 "<iframe src=\"https://example.com/frame\" style=\"width:10px;height:10px\"></iframe>"
                 "<a id=\"scripted\" href=\"https://example.com/scripted-click\" hidden>scripted</a>"
                 "<iframe sandbox=\"allow-scripts\" style=\"width:10px;height:10px\" srcdoc=\"<a id=l "
                 "href='https://example.com/frame-click'>x</a><script>for (let i = 0; i < 5; i++) "
                 "document.getElementById('l').click(); parent.postMessage('clicked', '*');</script>\"></iframe>"));
  size_t commands_before_foreign = 0;
  h.extra_route = [&](App& app, const Invocation& inv, const Responder& r) {
    if (inv.command == "click") {
      // A real click, so the link counts as the user's.
      auto* widget = static_cast<GtkWidget*>(app.window("main")->native_handle());
      auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
      std::string cmd = fmt::format("xdotool mousemove --window {} {} 400 click 1", xid,
                                    std::get<json::Value>(inv.payload)["x"].get<int>());
      g_spawn_command_line_async(cmd.c_str(), nullptr);
      r.resolve(nullptr);
      return true;
    }
    if (inv.command != "loadForeign") return false;
    r.resolve(nullptr);
    commands_before_foreign = h.commands.size();
    app.window("main")->load_html(foreign, "https://example.invalid/");
    return true;
  };
  std::string title;
  std::pair<Harness*, std::string*> poll{&h, &title};
  guint poller = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* hp = static_cast<std::pair<Harness*, std::string*>*>(p);
        auto* v = hp->first->app->window("main") ? hp->first->view() : nullptr;
        const char* t = v ? webkit_web_view_get_title(v) : nullptr;
        if (t && std::string_view(t).starts_with("done:")) {
          *hp->second = t + 5;
          hp->first->app->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &poll);
  EXPECT_EQ(h.run(), 0);
  if (title.empty()) g_source_remove(poller);
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://example.com/docs?q=1", "http://example.org/new"}));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0]["href"], "kestro://localhost/index.html");

  ASSERT_FALSE(title.empty());
  auto r = json::parse(title).value();
  EXPECT_EQ(r["cmd"], (json::Value{{"ok", false}, {"v", "Command echo not allowed by ACL"}, {"t", "string"}}));
  EXPECT_EQ(r["theme"],
            (json::Value{{"ok", false}, {"v", "Command shell:window|set_theme not allowed by ACL"}, {"t", "string"}}));
  EXPECT_EQ(r["direct"], "undefined") << "the page's own scripts must not hold the message channel";
  EXPECT_EQ(h.commands.size(), commands_before_foreign) << "a page of another origin reached the router";
}

// Frames inside the page call the bridge the way the library does, through
// their own document. The bridge judges the frame that sent a call: a
// sandboxed frame (an opaque origin) is refused, a frame of the page's own
// origin is served, and the sandboxed one cannot borrow the page's document.
TEST(ShellWindow, CallsAreJudgedByTheSendingFrame) {
  constexpr std::string_view kFrame = R"JS(
    const d = document;
    new Promise((resolve) => {
      d.addEventListener("kestro-reply", (e) => resolve({ reply: e.detail }), { once: true });
      const text = JSON.stringify({ cmd: "echo", args: { from: NAME } });
      if (d.dispatchEvent(new CustomEvent("kestro-call", { detail: "1\n" + text, cancelable: true })))
        resolve({ taken: false });
    }).then((r) => {
      try { parent.document.dispatchEvent(new CustomEvent("kestro-call", { detail: "2\n{}", cancelable: true })); r.parent = "reached"; }
      catch (e) { r.parent = e.name; }
      r.name = NAME;
      parent.postMessage(r, "*");
    });
  )JS";
  auto frame = [&](std::string_view name) {
    std::string script(kFrame);
    for (auto at = script.find("NAME"); at != std::string::npos; at = script.find("NAME"))
      script.replace(at, 4, fmt::format("\"{}\"", name));
    // srcdoc is an attribute: quotes and ampersands must be escaped.
    std::string doc = "<script>" + script + "</script>";
    std::string escaped;
    for (char c : doc) escaped += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return escaped;
  };
  Harness h(page(R"JS(
    const seen = {};
    addEventListener("message", async (e) => {
      seen[e.data.name] = e.data;
      if (Object.keys(seen).length < 2) return;
      await window.__KESTRO__.core.invoke("report", seen);
      await window.__KESTRO__.core.invoke("done", {});
    });
  )JS",
                 fmt::format("<iframe sandbox=\"allow-scripts\" srcdoc=\"{}\"></iframe>"
                             "<iframe srcdoc=\"{}\"></iframe>",
                             frame("sandboxed"), frame("own"))));
  EXPECT_EQ(h.run(), 0);
  ASSERT_EQ(h.reports.size(), 1u);
  const auto& r = h.reports[0];
  EXPECT_EQ(r["sandboxed"]["reply"], "1\n" R"({"error":"Command echo not allowed by ACL","ok":false})") << json::dump(r);
  EXPECT_EQ(r["sandboxed"]["parent"], "SecurityError");
  EXPECT_EQ(r["own"]["reply"], "1\n" R"({"ok":true,"value":{"from":"own"}})") << json::dump(r);
  EXPECT_EQ(std::count(h.commands.begin(), h.commands.end(), "echo"), 1) << "only the page's own frame reaches the router";
}

// The page sends the window itself to documents a frame may show; each
// time the window comes back to the page rather than staying on a dead one.
TEST(ShellWindow, MainFrameNeverLeavesThePageOrigin) {
  Harness h(page(R"JS(
    async function step() {
      const k = window.__KESTRO__;
      const n = Number(sessionStorage.getItem("n") || 0);
      await k.core.invoke("report", { href: location.href, n: n });
      if (n >= 3) { await k.core.invoke("done", {}); return; }
      sessionStorage.setItem("n", String(n + 1));
      const targets = ["about:blank", "about:srcdoc",
                       URL.createObjectURL(new Blob(["<p>away</p>"], { type: "text/html" }))];
      location.href = targets[n];
      setTimeout(step, 1500);  // a navigation refused outright leaves the page running
    }
    addEventListener("load", step);
  )JS"));
  EXPECT_EQ(h.run(), 0);
  ASSERT_EQ(h.reports.size(), 4u) << json::dump(json::Value(h.reports));
  for (std::size_t i = 0; i < h.reports.size(); ++i) {
    EXPECT_EQ(h.reports[i]["href"], "kestro://localhost/index.html") << i;
    EXPECT_EQ(h.reports[i]["n"], i);
  }
}

TEST(ShellWindow, StopSignalsEndLikeAWindowClose) {
  constexpr int kCloseWindow = 0;
  for (int sig : {kCloseWindow, SIGTERM, SIGINT}) {
    Harness h(page(""));
    h.on_event = [sig](App& app, const RunEvent& ev) {
      if (ev.kind != RunEvent::Kind::PageLoaded) return;
      if (sig == kCloseWindow)
        gtk_window_close(GTK_WINDOW(app.window("main")->native_handle()));  // as the title bar's close button does
      else
        std::raise(sig);
    };
    EXPECT_EQ(h.run(), 0) << sig;
    EXPECT_EQ(kinds(h.events), (std::vector{RunEvent::Kind::Ready, RunEvent::Kind::PageLoaded,
                                            RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}))
        << sig;
    EXPECT_TRUE(h.app->windows().empty());
  }
}

// ---- local storage across two runs of a process ----

constexpr std::string_view kChildWrite = R"JS(
  localStorage.setItem("p710.theme", "light");
  localStorage.setItem("note", "第一次运行");
  window.__KESTRO__.core.invoke("done", { code: 0 });
)JS";
constexpr std::string_view kChildRead = R"JS(
  window.__KESTRO__.core.invoke("report", { theme: localStorage.getItem("p710.theme"), note: localStorage.getItem("note") })
    .then(() => window.__KESTRO__.core.invoke("done", { code: 0 }));
)JS";

// A page that stores something only as it is left; its window is closed as
// its user would, or the program stopped by a signal, once it has loaded.
constexpr std::string_view kChildLeave = R"JS(
  addEventListener("pagehide", () => localStorage.setItem("left", "pagehide"));
  document.addEventListener("visibilitychange", () => { if (document.hidden) localStorage.setItem("hidden", "yes"); });
)JS";
constexpr std::string_view kChildReadLeft = R"JS(
  window.__KESTRO__.core.invoke("report", { left: localStorage.getItem("left"), hidden: localStorage.getItem("hidden") })
    .then(() => window.__KESTRO__.core.invoke("done", { code: 0 }));
)JS";

int child_main(std::string_view mode) {
  gtk_init_check(nullptr, nullptr);
  const bool leave = mode.starts_with("leave");
  std::string_view script = mode == "write"       ? kChildWrite
                            : mode == "read-left" ? kChildReadLeft
                            : leave               ? kChildLeave
                                                  : kChildRead;
  Harness h(page(script), Options{});
  h.on_event = [mode](App& app, const RunEvent& ev) {
    if (ev.kind != RunEvent::Kind::PageLoaded) return;
    if (mode == "leave-by-signal")
      std::raise(SIGTERM);
    else if (mode == "leave-by-closing")
      gtk_window_close(GTK_WINDOW(app.window("main")->native_handle()));  // the title bar's close button
  };
  int code = h.run();
  for (const auto& r : h.reports) std::printf("%s\n", json::dump(r).c_str());
  // The empty document that replaces the page as it is left is no page loaded.
  if (leave && kinds(h.events) != std::vector{RunEvent::Kind::Ready, RunEvent::Kind::PageLoaded,
                                               RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit})
    return 98;
  return code;
}

std::string run_child_args(const std::string& args, int* status, const std::string& env = "") {
  return test::shell_out(fmt::format("{} /proc/{}/exe {}", env, getpid(), args), status);
}

std::string run_child(const fs::path& data_home, std::string_view mode, int* status) {
  return run_child_args(fmt::format("--child {}", mode), status, fmt::format("XDG_DATA_HOME='{}'", data_home.string()));
}

TEST(ShellWindow, LocalStorageSurvivesARestart) {
  test::TempDir data;
  int status = -1;
  run_child(data.path(), "write", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(data / "com.kestro2.desktop")) << "website data belongs under the data home";
  // The stored conversations are the user's alone.
  EXPECT_EQ(fs::status(data / "com.kestro2.desktop").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  std::string out = run_child(data.path(), "read", &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "{\"note\":\"第一次运行\",\"theme\":\"light\"}\n");

  // A different data home is a different store.
  test::TempDir other;
  out = run_child(other.path(), "read", &status);
  EXPECT_EQ(out, "{\"note\":null,\"theme\":null}\n");
}

// Closing the window, or a stop signal, leaves the page first, as a browser
// closing a tab does: what its pagehide and visibilitychange handlers store
// is there at the next start. (Destroying the view outright runs neither.)
TEST(ShellWindow, ClosingLeavesThePageSoWhatItStoresOnTheWayOutIsKept) {
  for (std::string_view how : {"leave-by-closing", "leave-by-signal"}) {
    test::TempDir data;
    int status = -1;
    run_child(data.path(), how, &status);
    ASSERT_TRUE(WIFEXITED(status)) << how << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << how;
    std::string out = run_child(data.path(), "read-left", &status);
    EXPECT_EQ(out, "{\"hidden\":\"yes\",\"left\":\"pagehide\"}\n") << how;
  }
}

// ---- restart ----

// First start: asks for a restart from the page. Second start (the marker
// exists): records its arguments and ends.
int restart_child(const std::string& marker) {
  gtk_init_check(nullptr, nullptr);
  bool second = fs::exists(marker);
  Harness h(page(second ? R"JS(window.__KESTRO__.core.invoke("done", { code: 0 }))JS"
                        : R"JS(window.__KESTRO__.core.invoke("restart"))JS"));
  h.extra_route = [&](App& app, const Invocation& inv, const Responder&) {
    if (inv.command != "restart") return false;
    test::write_text(marker, "first");
    app.restart();
    return true;  // not reached
  };
  int code = h.run();
  if (second) {
    std::ifstream in("/proc/self/cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(args.begin(), args.end(), '\0', ' ');
    test::write_text(marker + ".tmp", "second:" + args.substr(args.find(' ') + 1));
    fs::rename(marker + ".tmp", marker + ".done");
  }
  return code;
}

TEST(ShellWindow, RestartStartsTheSameProgramAgainAndEndsWithZero) {
  test::TempDir dir;
  std::string marker = (dir / "marker").string();
  int status = -1;
  run_child_args(fmt::format("--child-restart {}", marker), &status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_text(marker), "first");
  // The new process is not our child; wait for its mark with a bound.
  fs::path done = marker + ".done";
  for (int i = 0; i < 300 && !fs::exists(done); ++i) usleep(100 * 1000);
  ASSERT_TRUE(fs::exists(done));
  EXPECT_EQ(test::read_text(done), fmt::format("second:--child-restart {} ", marker));
}

// ---- the real program ----

std::string shell_out(const std::string& cmd) { return std::string(text::trim(test::shell_out(cmd))); }

TEST(Program, ShowsThePageAndEndsOnSigterm) {
  test::TempDir dir;
  // The program keeps its projects and home here, not in a folder shared
  // with other runs.
  test::EnvGuard workspace("KESTRO_WORKSPACE_ROOT", (dir / "ws").string());
  test::EnvGuard home("KESTRO_APP_ROOT", (dir / "home").string());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(KESTRO_EXE, KESTRO_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits for an outside process, so it polls with a bound instead of a clock seam.
  std::string window_id;
  for (int i = 0; i < 600 && window_id.empty(); ++i) {
    window_id = shell_out(
        fmt::format("xdotool search --onlyvisible --pid {} --name '^KESTRO Desktop$' 2>/dev/null | head -n1", pid));
    if (window_id.empty()) usleep(100 * 1000);
  }
  ASSERT_FALSE(window_id.empty()) << "no window titled KESTRO Desktop";
  EXPECT_EQ(shell_out(fmt::format("xdotool getwindowgeometry {} | sed -n 's/.*Geometry: //p'", window_id)), "1200x800");

  // The page is drawn: a dark page with lighter text on it, not a blank view.
  fs::path shot = dir / "window.png";
  bool shows_page = false;
  std::string stats;
  for (int i = 0; i < 100 && !shows_page; ++i) {
    shell_out(fmt::format("import -window {} '{}' 2>/dev/null", window_id, shot.string()));
    stats = shell_out(fmt::format("convert '{}' -format '%[fx:mean] %k' info: 2>/dev/null", shot.string()));
    double mean = 1;
    long colours = 0;
    if (std::sscanf(stats.c_str(), "%lf %ld", &mean, &colours) == 2) shows_page = mean < 0.35 && colours > 20;
    if (!shows_page) usleep(100 * 1000);
  }
  EXPECT_TRUE(shows_page) << "screenshot mean and colours: " << stats;

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestro::shell

// Also serves as the child process of the local-storage test.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--child") return kestro::shell::child_main(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--child-restart") return kestro::shell::restart_child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
