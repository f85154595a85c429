// The window shell on GTK 3 and WebKitGTK 4.1. Everything that touches the
// platform lives in this file; shell.hpp is its whole interface.
//
// The page is served from memory under kestro://localhost, a custom scheme
// whose origin never changes, so the page's local storage stays bound to it.
// The page reaches the program through one script message channel whose
// messages WebKit answers with a promise; the bridge (bridge.cpp) decides
// what each call may do.
#include <EGL/egl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"
#include "shell/bridge.hpp"
#include "shell/font_aliases.hpp"
#include "shell/page_library.hpp"
#include "shell/page_store.hpp"
#include "shell/process_end.hpp"
#include "shell/serving.hpp"
#include "shell/shell.hpp"
#include "shell/threads.hpp"
#include "start_trace.hpp"

namespace kestro::shell {
namespace {

namespace fs = std::filesystem;

bool g_loop_running = false;  // read and written on the loop thread only

// Never waits. Runs `fn` on the loop thread: at once when called there,
// otherwise when GLib's default context next turns, whether or not an
// application still exists (App::post is the one that drops work for a gone
// application). For what must happen on the loop thread in any case:
// releasing WebKit objects, settling the page's replies.
void post_to_main_context(std::function<void()> fn) {
  if (threads::current() == threads::Role::Loop) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  threads::handed_over(boxed);  // GLib's queue is invisible to ThreadSanitizer
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        threads::taken_over(p);
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer p) {
        threads::taken_over(p);
        delete static_cast<std::function<void()>*>(p);
      });
}

// The page call's reply handle and the script context its value is made in.
// Both are WebKit objects, so they are released on the loop thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    auto* r = reply;
    auto* c = jsc;
    post_to_main_context([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

void xdg_open(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* err = nullptr;
  // Not waited for; GLib's intermediate child leaves nothing to reap.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                     nullptr, &err)) {
    std::fprintf(stderr, "[kestro] xdg-open failed: %s\n", err ? err->message : "unknown error");
    g_clear_error(&err);
  }
}

bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool g_software_rendering = false;

// Without a GPU, GL runs on the CPU and only costs at start: GDK would load
// the software rasteriser and its compiler while it opens the display, just
// to choose a visual (the window never draws with GL itself), and WebKit
// would set up GL in this process to find out that there are no GPU buffers
// to share before the web view's processes start. Both libraries read their
// switch only then, so the switches are set while the process has no other
// thread yet (prepare_process) and taken out again once the first web
// context is made, before the program starts a thread of its own (see
// run_window): nothing started from this program later (the browser among
// them) inherits them. A switch the user set is left alone.
//
// The third one empties the GL loader's list of EGL drivers in this process:
// WebKit still opens an EGL display here when the page is first requested
// (about 150 ms, the software rasteriser and its compiler loaded and
// relocated), only to learn that there is no GPU to share buffers with. The
// loader reads its list once, at the first EGL call, which
// `settle_egl_drivers` makes while the switch holds. The web process needs
// EGL and gets it: it starts after the switch is gone.
struct StartSwitch {
  const char* name;
  const char* value;
  bool set = false;
};
StartSwitch g_start_switches[] = {{"GDK_GL", "disable"},
                                  {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                  {"__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null/no-driver"}};

void settle_egl_drivers() { eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS); }

// Changes of the environment race with a getenv on another thread (glibc
// guards neither side), so both happen while no thread of the program's own
// runs; the libraries' own threads (WebKit's allocator and IPC threads, made
// when the library loads and with the web context) read no environment
// after they start.
void set_start_switches() {
  threads::expect_alone();
  for (auto& sw : g_start_switches)
    if (!std::getenv(sw.name)) sw.set = setenv(sw.name, sw.value, 1) == 0;
}

void clear_start_switches() {
  bool any = false;
  for (const auto& sw : g_start_switches) any = any || sw.set;
  if (!any) return;
  threads::expect_alone();
  for (auto& sw : g_start_switches)
    if (std::exchange(sw.set, false)) unsetenv(sw.name);
}

bool open_display() { return gtk_init_check(nullptr, nullptr); }

// The web context with memory limits of our own. The page stays open for
// hours and redraws its panels on every status round; what the script heap
// no longer holds is collected late, and the allocator keeps the pages it
// once used. WebKit's own limits only start giving memory back at a third of
// the machine's memory (up to 3 GB). With these, every 10 s a web or network
// process above about 75 MB drops its caches and returns free pages, and
// above about 115 MB also collects its script heap first; it is never killed
// for its size.
WebKitWebContext* web_context_with_memory_limits(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* limits = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(limits, 192);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(limits, 0.4);
  webkit_memory_pressure_settings_set_strict_threshold(limits, 0.6);
  webkit_memory_pressure_settings_set_kill_threshold(limits, 0);
  webkit_memory_pressure_settings_set_poll_interval(limits, 10);
  // Applies to the network processes started after this call: ours starts
  // with the first load.
  webkit_website_data_manager_set_memory_pressure_settings(limits);
  auto* web = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", limits, nullptr));
  webkit_memory_pressure_settings_free(limits);
  return web;
}

WebKitWebContext* make_web_context(WebKitWebsiteDataManager* data) {
  WebKitWebContext* web = web_context_with_memory_limits(data);
  if (g_software_rendering) settle_egl_drivers();
  clear_start_switches();
  return web;
}

fs::path home_relative(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / fallback;
}

Monitor to_monitor(GdkMonitor* m) {
  Monitor out;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {static_cast<std::int64_t>(r.x) * s, static_cast<std::int64_t>(r.y) * s};
  out.size = {static_cast<std::int64_t>(r.width) * s, static_cast<std::int64_t>(r.height) * s};
  out.scale_factor = s;
  return out;
}

class GtkApp;

// With start-up tracing on: the load's steps, and once loaded, the page's own
// view of its timing (navigation entry and paints, in ms since navigation start).
void trace_load_event(WebKitWebView* view, WebKitLoadEvent event) {
  static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
  start_trace::mark(fmt::format("load {}", kNames[event]));
  if (event != WEBKIT_LOAD_FINISHED) return;
  static constexpr const char* kProbe =
      "(function () { var n = performance.getEntriesByType('navigation')[0] || {}; var o = {};"
      " ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventEnd',"
      " 'loadEventEnd'].forEach(function (k) { o[k] = Math.round(n[k] || 0); });"
      " performance.getEntriesByType('paint').forEach(function (p) { o[p.name] = Math.round(p.startTime); });"
      " o.timeOrigin = Math.round(performance.timeOrigin); o.now = Math.round(Date.now());"
      " return JSON.stringify(o); })()";
  webkit_web_view_evaluate_javascript(
      view, kProbe, -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        if (!v) return;
        char* text = jsc_value_to_string(v);
        start_trace::mark(fmt::format("page timing {}", text ? text : ""));
        g_free(text);
        g_object_unref(v);
      },
      nullptr);
}

class GtkWin final : public Window {
 public:
  GtkWin(GtkApp& app, const app_config::WindowConfig& cfg) : app_(app), label_(cfg.label), config_(cfg) {}
  ~GtkWin() override { destroy(); }

  void create(WebKitWebContext* web, const std::vector<std::string>& scripts,
              const std::optional<app_config::Icon>& icon);
  void destroy() {
    if (window_) gtk_widget_destroy(window_);  // "destroy" releases the rest
  }
  bool open() const { return window_ != nullptr; }
  // Closes the window once its page has been left (see below).
  void close_after_leaving();
  bool leaving() const { return leave_timer_ != 0; }

  const std::string& label() const override {
    threads::expect(threads::Role::Loop);
    return label_;
  }
  void* native_handle() const override {
    threads::expect(threads::Role::Loop);
    return window_;
  }
  Theme theme() const override {
    threads::expect(threads::Role::Loop);
    return theme_;
  }
  void set_theme(std::optional<Theme> theme) override;
  void eval(std::string script) override;
  std::string title() const override {
    threads::expect(threads::Role::Loop);
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  double scale_factor() const override {
    threads::expect(threads::Role::Loop);
    return window_ ? gtk_widget_get_scale_factor(window_) : 1.0;
  }
  Size inner_size() const override {
    threads::expect(threads::Role::Loop);
    if (!window_) return {};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return scaled_size(w, h);
  }
  Size outer_size() const override {
    threads::expect(threads::Role::Loop);
    GdkRectangle r{};
    if (!frame(&r)) return inner_size();
    return scaled_size(r.width, r.height);
  }
  Position inner_position() const override {
    threads::expect(threads::Role::Loop);
    GdkWindow* g = gdk_window();
    int x = 0, y = 0;
    if (g) gdk_window_get_origin(g, &x, &y);
    return scaled_position(x, y);
  }
  Position outer_position() const override {
    threads::expect(threads::Role::Loop);
    GdkRectangle r{};
    if (!frame(&r)) return inner_position();
    return scaled_position(r.x, r.y);
  }
  WindowFlags flags() const override {
    threads::expect(threads::Role::Loop);
    WindowFlags f;
    if (!window_) return f;
    GdkWindow* g = gdk_window();
    GdkWindowState st = g ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
    f.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
    f.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    f.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    f.focused = gtk_window_is_active(GTK_WINDOW(window_));
    f.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
    f.resizable = gtk_window_get_resizable(GTK_WINDOW(window_));
    f.visible = gtk_widget_get_visible(window_);
    return f;
  }
  std::optional<Monitor> current_monitor() const override;
  std::string url() const override {
    threads::expect(threads::Role::Loop);
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }
  void load_html(std::string html, std::string base_url) override {
    threads::expect(threads::Role::Loop);
    if (!view_) return;
    native_load_ = true;
    native_main_ = true;
    webkit_web_view_load_html(view_, html.c_str(), base_url.c_str());
  }
  void show_notice(std::string text) override {
    threads::expect(threads::Role::Loop);
    if (!window_) return;
    GtkWidget* dialog = notice_dialog(GTK_MESSAGE_WARNING, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "知道了", GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    show_in_corner(dialog);
  }
  void show_notice(std::string_view id, std::string text, std::string action,
                   std::function<void()> on_action) override {
    threads::expect(threads::Role::Loop);
    if (!window_) return;
    auto open = named_notices_.find(std::string(id));
    if (open != named_notices_.end()) {
      // The same buttons: only the text changes, where the user sees it.
      if (open->second.action == action) {
        g_object_set(open->second.dialog, "text", text.c_str(), nullptr);
        open->second.on_action = std::move(on_action);
        return;
      }
      GtkWidget* old = open->second.dialog;
      named_notices_.erase(open);
      gtk_widget_destroy(old);
    }
    GtkWidget* dialog = notice_dialog(GTK_MESSAGE_WARNING, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "知道了", GTK_RESPONSE_OK);
    if (!action.empty()) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), action.c_str(), GTK_RESPONSE_ACCEPT);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
    g_object_set_data_full(G_OBJECT(dialog), "kestro-notice-id", g_strdup(std::string(id).c_str()), g_free);
    g_signal_connect(dialog, "response", G_CALLBACK(on_named_notice_response), this);
    named_notices_.emplace(std::string(id), NamedNotice{dialog, std::move(action), std::move(on_action)});
    show_in_corner(dialog);
  }
  bool notice_open(std::string_view id) const override {
    threads::expect(threads::Role::Loop);
    return named_notices_.contains(std::string(id));
  }

 private:
  // A notice over the window, without buttons yet; it goes with the window.
  GtkWidget* notice_dialog(GtkMessageType type, const std::string& text) const {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "KESTRO");
    return dialog;
  }
  // Shows a notice, with its buttons, at the window's top right corner
  // rather than its middle: the page's middle (the sign-in gate's fields,
  // which a notice may be about) stays in sight and usable while it is
  // open. The corner is worked out here from the notice's own size: a
  // position by gravity is left to a window manager, and there may be none.
  void show_in_corner(GtkWidget* dialog) const {
    if (GdkRectangle r; frame(&r)) {
      constexpr int kInset = 16;
      GtkRequisition natural{};
      gtk_widget_get_preferred_size(dialog, nullptr, &natural);
      gtk_window_move(GTK_WINDOW(dialog), std::max(r.x + kInset, r.x + r.width - kInset - natural.width), r.y + kInset);
    }
    gtk_widget_show(dialog);
  }
  GdkWindow* gdk_window() const { return window_ ? gtk_widget_get_window(window_) : nullptr; }
  bool frame(GdkRectangle* r) const {
    GdkWindow* g = gdk_window();
    if (!g) return false;
    gdk_window_get_frame_extents(g, r);
    return true;
  }
  Size scaled_size(int w, int h) const {
    auto s = static_cast<std::int64_t>(scale_factor());
    return {w * s, h * s};
  }
  Position scaled_position(int x, int y) const {
    auto s = static_cast<std::int64_t>(scale_factor());
    return {x * s, y * s};
  }

  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_crash_notice_response(GtkDialog* dialog, gint response, gpointer self);
  static void on_named_notice_response(GtkDialog* dialog, gint response, gpointer self);
  void load_page_again();
  void files_chosen(WebKitFileChooserRequest* request, std::vector<std::string> paths);

  GtkApp& app_;
  std::string label_;
  app_config::WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;            // owned by window_
  WebKitUserContentManager* content_ = nullptr;  // our own reference
  Theme theme_ = Theme::Light;
  bool loaded_ = false;
  bool native_load_ = false;  // the next navigation is one the program started
  bool native_main_ = false;  // the next main-frame load is one the program started
  bool main_native_ = false;  // the main-frame load under way is one the program started
  std::vector<std::string> pending_scripts_;
  std::deque<std::chrono::steady_clock::time_point> crashes_;  // the page's recent crashes, oldest first
  GtkWidget* crash_notice_ = nullptr;
  guint leave_timer_ = 0;  // while the page is being left before the window closes
  struct NamedNotice {
    GtkWidget* dialog;
    std::string action;
    std::function<void()> on_action;
  };
  std::map<std::string, NamedNotice, std::less<>> named_notices_;  // the open ones
};

// Lets the scheme handler outlive the app safely: WebKit may hold the web
// context a little longer than we do.
struct SchemeTarget {
  GtkApp* app;
};

class GtkApp final : public App {
 public:
  GtkApp(app_context::Context ctx, Options opts, SetupHook setup, Router router, std::shared_ptr<void> state,
         std::type_index type)
      : App(std::move(state), type),
        ctx_(std::move(ctx)),
        opts_(std::move(opts)),
        setup_(std::move(setup)),
        router_(std::move(router)) {}

  ~GtkApp() override {
    exiting_ = true;
    for (auto& w : windows_) w->destroy();
    windows_.clear();
    remove_signal_sources();
    if (target_) target_->app = nullptr;
    if (web_) g_object_unref(web_);
    if (loop_) g_main_loop_unref(loop_);
  }

  Status init();

  const app_context::Context& context() const override { return ctx_; }
  Window* window(std::string_view label) override {
    threads::expect(threads::Role::Loop);
    for (auto& w : windows_)
      if (w->open() && w->label() == label) return w.get();
    return nullptr;
  }
  std::vector<Window*> windows() override {
    threads::expect(threads::Role::Loop);
    std::vector<Window*> out;
    for (auto& w : windows_)
      if (w->open()) out.push_back(w.get());
    return out;
  }
  std::vector<Monitor> monitors() const override {
    threads::expect(threads::Role::Loop);
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i) out.push_back(to_monitor(gdk_display_get_monitor(d, i)));
    return out;
  }
  std::optional<Monitor> primary_monitor() const override {
    threads::expect(threads::Role::Loop);
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    return to_monitor(m);
  }

  void exit(int code) override {
    threads::expect(threads::Role::Loop);
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    emit({RunEvent::Kind::ExitRequested, {}, code});
    for (auto& w : windows_) w->destroy();
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  }

  // The threads that still run (a command body waiting for this very call,
  // the worker, the master key check) end with the process.
  [[noreturn]] void restart() override {
    threads::expect(threads::Role::Loop);
    exiting_ = true;
    for (auto& w : windows_) {
      if (auto* handle = static_cast<GtkWidget*>(w->native_handle())) gtk_widget_hide(handle);
      w->destroy();
    }
    spawn_self();
    process_end::now(0);
  }

  void post(std::function<void()> fn) override {
    if (threads::current() == threads::Role::Loop) {
      fn();
      return;
    }
    // Each application holds its own token: work posted for one that is
    // gone is dropped, even if a later one runs the loop again.
    post_to_main_context([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
      if (alive.lock() && g_loop_running) fn();
    });
  }

  int run(RunCallback callback) override {
    threads::expect(threads::Role::Loop);
    callback_ = std::move(callback);
    if (!exiting_) emit({RunEvent::Kind::Ready, {}, 0});
    start_trace::mark("event loop starts");
    g_loop_running = true;
    if (!exiting_) g_main_loop_run(loop_);
    g_loop_running = false;
    // The closed windows leave the screen now, not whenever the display is next used.
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
    emit({RunEvent::Kind::Exit, {}, exit_code_});
    remove_signal_sources();
    return exit_code_;
  }

  // ---- called by the windows ----

  // A window has left the screen to close. With none left on it the program
  // is on its way out, and says so now: leaving the pages takes a moment.
  void window_leaving() {
    if (leaving_told_ || exiting_) return;
    for (auto& w : windows_)
      if (w->open() && !w->leaving()) return;
    leaving_told_ = true;
    if (opts_.on_leaving) opts_.on_leaving();
  }

  void window_closed() {
    if (exiting_) return;
    for (auto& w : windows_)
      if (w->open()) return;
    exit(0);  // the last window closed
  }

  void page_loaded(const std::string& label) { emit({RunEvent::Kind::PageLoaded, label, 0}); }

  // A message is {origin, text} from the relay: the sending frame's origin
  // and the library's message. Content counts as the page's own only when
  // both the frame and the window are of the page's origin.
  void handle_message(GtkWin& win, WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto text_property = [value](const char* name) {
      std::string out;
      if (!jsc_value_is_object(value)) return out;
      JSCValue* v = jsc_value_object_get_property(value, name);
      if (v && jsc_value_is_string(v)) {
        // As bytes, whole: the C string form would end at a NUL the text
        // holds, and the reader would take what came before for all of it.
        if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
          gsize size = 0;
          const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          if (data) out.assign(data, size);
          g_bytes_unref(bytes);
        }
      }
      if (v) g_object_unref(v);
      return out;
    };
    std::string text = text_property("text");
    std::string origin = text_property("origin");
    const char* uri = webkit_web_view_get_uri(view);
    bool local = uri && is_app_origin(uri) && is_app_origin(origin);
    app_permissions::Caller caller{win.label(), win.label(), local, origin};
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    Responder responder([pending](bool ok, json::Value v) {
      auto reply_json = bridge::reply_text(ok, v);
      post_to_main_context([pending, reply_json = std::move(reply_json)] {
        JSCValue* r = jsc_value_new_string(pending->jsc, reply_json.c_str());
        webkit_script_message_reply_return_value(pending->reply, r);
        g_object_unref(r);
      });
    });
    bridge::dispatch(*this, router_, caller, text, responder);
  }

  void serve_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (start_trace::enabled()) start_trace::mark(fmt::format("page request {}", path ? path : ""));
    std::optional<Served> served;
    if (uri && is_app_origin(uri)) served = serve(*ctx_.assets, path ? path : "");
    if (!served) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page for %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto size = served->bytes.size();
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = served->mime;
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    if (start_trace::enabled()) start_trace::mark(fmt::format("page served {} ({} bytes)", served->key, size));
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void open_external(const std::string& url) {
    if (!is_external_link(url)) return;
    if (opts_.open_external)
      opts_.open_external(url);
    else
      xdg_open(url);
  }

  std::optional<fs::path> page_storage() const override { return page_storage_; }

  bool system_prefers_dark() const { return system_dark_; }
  // Alive exactly as long as this application.
  std::weak_ptr<int> token() const { return alive_; }

 private:
  void emit(const RunEvent& ev) {
    if (!callback_) return;
    try {
      callback_(*this, ev);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[kestro] run event handler failed: %s\n", e.what());
    }
  }

  void remove_signal_sources() {
    for (auto& id : signal_sources_)
      if (id) {
        g_source_remove(id);
        id = 0;
      }
  }

  // Signals end the program the way closing the window does, so the pages
  // are left first and the final exit event still runs. A second signal
  // while they are being left does not wait for them.
  static gboolean on_signal(gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    bool again = false;
    for (auto& w : app->windows_) again = again || w->leaving();
    for (auto& w : app->windows_) {
      if (again)
        w->destroy();
      else
        w->close_after_leaving();
    }
    app->window_closed();
    return G_SOURCE_CONTINUE;
  }

  void spawn_self() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t pos = 0; pos < all.size();) {
      auto end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    // An executable replaced on disk reads as "<path> (deleted)"; start the new file.
    if (constexpr std::string_view kDeleted = " (deleted)"; exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (ec || exe.empty()) exe = "/proc/self/exe";
    std::vector<char*> argv{exe.data()};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err))
      g_clear_error(&err);  // a failed start is ignored: this process ends all the same
  }

  // The thread that builds the application is its loop thread while it lives.
  threads::Named loop_role_{threads::Role::Loop};
  app_context::Context ctx_;
  Options opts_;
  SetupHook setup_;
  Router router_;
  RunCallback callback_;
  WebKitWebContext* web_ = nullptr;
  SchemeTarget* target_ = nullptr;  // freed by the web context
  GMainLoop* loop_ = nullptr;
  std::vector<std::unique_ptr<GtkWin>> windows_;
  guint signal_sources_[2] = {0, 0};
  bool exiting_ = false;
  bool leaving_told_ = false;  // on_leaving has run
  int exit_code_ = 0;
  bool system_dark_ = false;
  std::optional<fs::path> page_storage_;  // set by init, then never changed
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

Status GtkApp::init() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_signal, this);

  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  system_dark_ = dark;

  bool ephemeral = opts_.ephemeral;
  for (const auto& w : ctx_.config.windows) ephemeral = ephemeral || w.incognito;
  WebKitWebsiteDataManager* data = nullptr;
  if (ephemeral) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    fs::path dir = opts_.data_dir.value_or(data_home() / ctx_.config.identifier);
    fs::path cache = opts_.data_dir ? dir / "cache" : home_relative("XDG_CACHE_HOME", ".cache") / ctx_.config.identifier;
    // Local storage holds the user's conversations: private folders, so
    // other local users cannot read them (nor what the web view keeps there
    // with its own file modes).
    for (const fs::path& d : {dir, cache}) (void)fsutil::create_private_dirs(d);
    page_storage_ = page_store::local_storage_file(dir);
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  // The first window's web process starts with the aliases for the page's
  // Windows font names; they leave the environment again once it has
  // started, below, before the program starts a thread of its own.
  font_aliases::arm(home_relative("XDG_CACHE_HOME", ".cache") / ctx_.config.identifier);
  web_ = make_web_context(data);
  start_trace::mark("web context made");
  g_object_unref(data);

  target_ = new SchemeTarget{this};
  webkit_web_context_register_uri_scheme(
      web_, std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer p) {
        auto* t = static_cast<SchemeTarget*>(p);
        if (t->app) {
          t->app->serve_request(request);
          return;
        }
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
      },
      target_, [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  static const std::vector<std::string> kNoScripts;
  const auto& scripts = ctx_.page_scripts ? *ctx_.page_scripts : kNoScripts;
  for (const auto& cfg : ctx_.config.windows) {
    if (!cfg.create) continue;
    auto win = std::make_unique<GtkWin>(*this, cfg);
    win->create(web_, scripts, ctx_.default_window_icon);
    windows_.push_back(std::move(win));
  }

  // Requesting the pages started the web process (see GtkWin::create).
  font_aliases::disarm();
  // The pages are already on their way, but nothing of them is shown or run
  // before the loop starts, so the hook still comes first.
  start_trace::mark("windows made");
  if (setup_) {
    auto st = setup_(*this);
    if (!st) return fail(Error::other(fmt::format("window setup failed: {}", st.error().display())));
  }
  return ok();
}

void GtkWin::create(WebKitWebContext* web, const std::vector<std::string>& scripts,
                    const std::optional<app_config::Icon>& icon) {
  content_ = webkit_user_content_manager_new();
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  // The channel lives in a script world of its own, reached only through the
  // relay, which names the frame each call comes from: a frame's origin is
  // what the bridge judges, not the window's address.
  const std::string world(kBridgeWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      std::string(bridge_relay()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(relay);
  std::string channel(kMessageChannel);
  g_signal_connect(content_, ("script-message-with-reply-received::" + channel).c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, channel.c_str(), world.c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, config_.javascript_enabled);
  if (g_software_rendering)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, config_.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Starting the load first lets the web view's helper processes start while
  // the window is made and the setup hook runs. The page cannot arrive before
  // the event loop runs: its bytes are served from this thread's loop.
  native_main_ = true;
  webkit_web_view_load_uri(view_, app_url(config_.url).c_str());
  start_trace::mark("web view made, page requested");

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config_.width), static_cast<int>(config_.height));
  if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config_.x && config_.y) gtk_window_move(w, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
  if (config_.min_width || config_.min_height || config_.max_width || config_.max_height) {
    GdkGeometry g{};
    int mask = 0;
    if (config_.min_width || config_.min_height) {
      g.min_width = static_cast<int>(config_.min_width.value_or(0));
      g.min_height = static_cast<int>(config_.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_width || config_.max_height) {
      g.max_width = static_cast<int>(config_.max_width.value_or(G_MAXINT16));
      g.max_height = static_cast<int>(config_.max_height.value_or(G_MAXINT16));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  gtk_window_set_resizable(w, config_.resizable);
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_keep_below(w, config_.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_accept_focus(w, config_.focusable);
  gtk_window_set_focus_on_map(w, config_.focus);
  if (config_.visible_on_all_workspaces) gtk_window_stick(w);
  if (config_.fullscreen) gtk_window_fullscreen(w);
  if (config_.maximized) gtk_window_maximize(w);
  if (icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->png.data()), icon->png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, pix);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  set_theme(config_.theme);
  if (config_.visible) {
    gtk_widget_show_all(window_);
    if (config_.focus) gtk_window_present(w);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
  }
}

void GtkWin::set_theme(std::optional<Theme> theme) {
  threads::expect(threads::Role::Loop);
  // GTK keeps the dark preference per display, not per window; with one
  // window that is the same thing.
  theme_ = theme ? *theme : (app_.system_prefers_dark() ? Theme::Dark : Theme::Light);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme_ == Theme::Dark, nullptr);
}

void GtkWin::eval(std::string script) {
  threads::expect(threads::Role::Loop);
  if (!view_) return;
  if (!loaded_) {
    pending_scripts_.push_back(std::move(script));
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The page is left before its window closes, as a browser tab is: hidden,
// then replaced by an empty document, so that its pagehide and
// visibilitychange handlers run and store what they keep (the conversations'
// latest changes, and the one more write of a save the disk refused). The
// web view stores such writes as its processes end. Destroying the view
// outright would run none of them. A page that does not let go within
// kPageLeaveWait (a web process that hangs) is closed all the same.
constexpr guint kPageLeaveWait = 2000;  // ms

void GtkWin::close_after_leaving() {
  threads::expect(threads::Role::Loop);
  if (!window_ || leaving()) return;
  gtk_widget_hide(window_);
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_app_origin(uri)) {
    destroy();  // no page of ours to leave
    return;
  }
  leave_timer_ = g_timeout_add(
      kPageLeaveWait,
      [](gpointer self) -> gboolean {
        auto* win = static_cast<GtkWin*>(self);
        win->leave_timer_ = 0;
        win->destroy();
        return G_SOURCE_REMOVE;
      },
      this);
  native_load_ = true;
  native_main_ = true;
  webkit_web_view_load_html(view_, "", "about:blank");
  app_.window_leaving();
}

// The title bar's close button, or a window manager's close.
gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->close_after_leaving();
  return TRUE;
}

std::optional<Monitor> GtkWin::current_monitor() const {
  threads::expect(threads::Role::Loop);
  GdkWindow* g = gdk_window();
  GdkDisplay* d = gdk_display_get_default();
  if (!g || !d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, g);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (win->leave_timer_) g_source_remove(std::exchange(win->leave_timer_, 0));
  win->window_ = nullptr;
  win->view_ = nullptr;
  win->pending_scripts_.clear();
  win->crash_notice_ = nullptr;  // went with the window
  win->named_notices_.clear();   // so did these
  if (win->content_) {
    g_signal_handlers_disconnect_by_data(win->content_, win);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        win->content_, std::string(kMessageChannel).c_str(), std::string(kBridgeWorld).c_str());
    g_object_unref(win->content_);
    win->content_ = nullptr;
  }
  win->app_.window_closed();
}

void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (start_trace::enabled()) trace_load_event(view, event);
  // The empty document that replaced the page: the page has been left.
  if (win->leaving()) {
    if (event == WEBKIT_LOAD_FINISHED) win->destroy();
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    win->loaded_ = false;
    win->native_load_ = false;
    win->main_native_ = std::exchange(win->native_main_, false);
  }
  // The main frame never leaves the page's origin by the page's doing:
  // documents a frame may show (about:blank, about:srcdoc, the page's own
  // blob: documents) would strand the user on a dead page there. Such a
  // load is stopped and the page is loaded again.
  if (event != WEBKIT_LOAD_FINISHED && !win->main_native_) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && !is_app_origin(uri)) {
      webkit_web_view_stop_loading(view);
      win->native_load_ = true;
      win->native_main_ = true;
      webkit_web_view_load_uri(view, app_url(win->config_.url).c_str());
      return;
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  win->loaded_ = true;
  auto scripts = std::move(win->pending_scripts_);
  win->pending_scripts_.clear();
  for (const auto& s : scripts)
    webkit_web_view_evaluate_javascript(view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  win->app_.page_loaded(win->label_);
}

// A web process that crashed leaves the window blank and deaf to every
// key, with nothing on screen to say so. The conversations live in the
// page's storage and the projects in the program, so loading the page again
// brings them back; only answers on their way to the dead page are lost. A
// page that keeps crashing is not loaded over and over: after a few crashes
// in a short while the window says so and waits for the user.
constexpr std::size_t kCrashReloads = 3;
constexpr auto kCrashSpan = std::chrono::minutes(1);

void GtkWin::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  win->loaded_ = false;  // scripts for the page wait for it to be there again
  // Only the program ends a web process on purpose, and then it is closing.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !win->window_) return;
  if (win->leaving()) {
    win->destroy();  // nothing is left to unload
    return;
  }
  const char* cause =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  while (!win->crashes_.empty() && now - win->crashes_.front() > kCrashSpan) win->crashes_.pop_front();
  win->crashes_.push_back(now);
  if (win->crashes_.size() <= kCrashReloads) {
    std::fprintf(stderr, "kestro: the web process showing the window's page %s; loading the page again\n", cause);
    std::fflush(stderr);
    win->load_page_again();
    return;
  }
  std::fprintf(stderr,
               "kestro: the web process showing the window's page %s again, %zu times within a minute; "
               "it is not loaded again until the user asks\n",
               cause, win->crashes_.size());
  std::fflush(stderr);
  if (win->crash_notice_) return;
  const std::string text = fmt::format(
      "显示工作台的网页进程一分钟内{}了 {} 次，已停止自动重新加载。点“重新加载”再试一次。",
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出内存上限" : "崩溃", win->crashes_.size());
  win->crash_notice_ = win->notice_dialog(GTK_MESSAGE_ERROR, text);
  gtk_dialog_add_button(GTK_DIALOG(win->crash_notice_), "关闭", GTK_RESPONSE_CLOSE);
  gtk_dialog_add_button(GTK_DIALOG(win->crash_notice_), "重新加载", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(win->crash_notice_), GTK_RESPONSE_ACCEPT);
  g_signal_connect(win->crash_notice_, "response", G_CALLBACK(on_crash_notice_response), win);
  win->show_in_corner(win->crash_notice_);
}

void GtkWin::on_crash_notice_response(GtkDialog* dialog, gint response, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  win->crash_notice_ = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != GTK_RESPONSE_ACCEPT || !win->view_) return;
  win->crashes_.clear();
  win->load_page_again();
}

void GtkWin::on_named_notice_response(GtkDialog* dialog, gint response, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "kestro-notice-id"));
  std::function<void()> action;
  if (auto it = win->named_notices_.find(std::string_view(id ? id : "")); it != win->named_notices_.end()) {
    if (response == GTK_RESPONSE_ACCEPT) action = std::move(it->second.on_action);
    win->named_notices_.erase(it);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (action) action();
}

void GtkWin::load_page_again() {
  // The page's own address, or the start page when the crash came before
  // the page had one of ours.
  const char* uri = webkit_web_view_get_uri(view_);
  native_load_ = true;
  native_main_ = true;
  webkit_web_view_load_uri(view_, uri && is_app_origin(uri) ? uri : app_url(config_.url).c_str());
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    bool native = std::exchange(win->native_load_, false);
    // Documents that inherit the page's own origin stay allowed for frames.
    bool inner = uri == "about:blank" || uri == "about:srcdoc" || uri.starts_with("blob:" + app_origin() + "/");
    if (native || is_app_origin(uri) || inner) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Everything else leaves the view where it is. A web link the user followed
  // (or one meant for a new window) opens in the browser; frames and scripted
  // navigation away from the page are only refused. A link counts as followed
  // only with the user's own gesture behind it: a script's click on a link
  // (a frame's among them) reads as a clicked link too.
  webkit_policy_decision_ignore(decision);
  bool followed = (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) &&
                  webkit_navigation_action_is_user_gesture(action);
  if (followed) win->app_.open_external(uri);
  return TRUE;
}

gboolean GtkWin::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (!win->view_) return FALSE;
  win->app_.handle_message(*win, win->view_, value, reply);
  return TRUE;
}

// The page's file input opens our own chooser rather than WebKit's, because
// the page needs the local paths of the chosen files (to upload and import
// them) and the web view's file objects carry none. The paths are reported to
// the page library first and the files handed to the input after, in that
// order on the one channel to the page, so the page knows a file's path by
// the time its input reports the change. The attachments the page takes are
// pictures, so those are what the chooser shows first; every file is one
// choice away.
// Whether a filter takes png, jpeg and webp pictures and nothing else.
bool takes_the_pictures(GtkFileFilter* filter) {
  const auto takes = [filter](const char* name, const char* type) {
    GtkFileFilterInfo info{};
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
    info.display_name = name;
    info.mime_type = type;
    return gtk_file_filter_filter(filter, &info) != FALSE;
  };
  return takes("a.png", "image/png") && takes("a.jpg", "image/jpeg") && takes("a.webp", "image/webp") &&
         !takes("a.gif", "image/gif") && !takes("a.txt", "text/plain");
}

gboolean GtkWin::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (!win->window_) return FALSE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("上传文件", GTK_WINDOW(win->window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* images = gtk_file_filter_new();
  gtk_file_filter_set_name(images, "图片（png / jpeg / webp）");
  for (const char* type : {"image/png", "image/jpeg", "image/webp"}) gtk_file_filter_add_mime_type(images, type);
  // The name decides where the system's type guess cannot (no type database).
  for (const char* pattern : {"*.[Pp][Nn][Gg]", "*.[Jj][Pp][Gg]", "*.[Jj][Pp][Ee][Gg]", "*.[Ww][Ee][Bb][Pp]"})
    gtk_file_filter_add_pattern(images, pattern);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "所有文件");
  gtk_file_filter_add_pattern(all, "*");
  // What the page's input accepts comes unnamed. When it is the pictures
  // the page takes, our named filter stands for it; anything else is offered
  // as it is, under a name of its own, before every file.
  GtkFileFilter* asked = webkit_file_chooser_request_get_mime_types_filter(request);
  if (asked && !takes_the_pictures(asked)) {
    asked = GTK_FILE_FILTER(g_object_ref(asked));
    if (!gtk_file_filter_get_name(asked)) gtk_file_filter_set_name(asked, "可选的文件");
    gtk_file_chooser_add_filter(chooser, asked);
    g_object_unref(images);
  } else {
    asked = images;
    gtk_file_chooser_add_filter(chooser, images);
  }
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, asked);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

  struct Pending {
    GtkWin* win;
    WebKitFileChooserRequest* request;
  };
  auto* pending = new Pending{win, WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        auto* pend = static_cast<Pending*>(p);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
          g_slist_free_full(names, g_free);
        }
        // The web view may be gone already (its window closed under the dialog).
        if (paths.empty() || !pend->win->view_)
          webkit_file_chooser_request_cancel(pend->request);
        else
          pend->win->files_chosen(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(pend->request)), std::move(paths));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      +[](gpointer p, GClosure*) {
        auto* pend = static_cast<Pending*>(p);
        g_object_unref(pend->request);
        delete pend;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
  return TRUE;
}

// Takes the reference to `request`. The files' sizes are read on a thread of
// their own: a file on a slow or stuck mount must not hold the window up.
void GtkWin::files_chosen(WebKitFileChooserRequest* request, std::vector<std::string> paths) {
  auto finish = [win = this, token = app_.token(), request, paths](json::Value list) {
    if (token.lock() && win->view_) {
      std::string script =
          "(function (k) { if (k && k.files) k.files.chosen(" + json::dump(list) + "); })(window.__KESTRO__);";
      webkit_web_view_evaluate_javascript(win->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      std::vector<const char*> argv;
      for (const auto& p : paths) argv.push_back(p.c_str());
      argv.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, argv.data());
    } else {
      webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
  };
  auto describe = [paths] {
    auto list = json::Value::array();
    for (const auto& p : paths) {
      // A name that is not UTF-8 cannot be told to the page faithfully; that
      // file then reaches the page without a path, as in a plain browser.
      if (!g_utf8_validate(p.c_str(), static_cast<gssize>(p.size()), nullptr)) continue;
      std::error_code ec;
      auto size = fs::file_size(p, ec);
      list.push_back({{"path", p},
                      {"name", fs::path(p).filename().string()},
                      {"size", ec ? json::Value(-1) : json::Value(static_cast<std::int64_t>(size))}});
    }
    return list;
  };
  try {
    std::thread([describe, finish] {
      threads::Named role(threads::Role::Describer);
      auto list = describe();
      post_to_main_context([finish, list = std::move(list)] { finish(list); });
    }).detach();
  } catch (const std::system_error&) {
    finish(describe());
  }
}

}  // namespace

void prepare_process() {
  static bool done = false;
  if (std::exchange(done, true)) return;
  // Without a GPU render node every GL path of the web view runs on the CPU,
  // and merely setting it up costs a few hundred milliseconds at start for
  // nothing. Each web view is then made without accelerated compositing
  // through its own setting; the start switches above are out of the
  // environment again before anything is started from the window.
  if (!has_gpu_render_node()) {
    g_software_rendering = true;
    set_start_switches();
  }
}

Result<std::unique_ptr<App>> Builder::build(app_context::Context context) {
  prepare_process();
  start_trace::mark("shell build starts");
  if (!open_display())
    return fail(Error::other("cannot open the display (is DISPLAY set to a running X server?)"));
  start_trace::mark("display open");
  auto app = std::make_unique<GtkApp>(std::move(context), std::move(options_), std::move(setup_), std::move(router_),
                                      std::move(state_), state_type_);
  TRY(app->init());
  return std::unique_ptr<App>(std::move(app));
}

fs::path data_home() { return home_relative("XDG_DATA_HOME", ".local/share"); }

}  // namespace kestro::shell
