// The windowed program (or any web view window) as the paint tests and
// benchmarks see it: a child process that runs the window and says, once the
// page is drawn and its composer has the focus, which X window it is and
// where the composer is; the parent then types and watches with PaintProbe.
// The window runs in a process of its own because the program's window road
// may end its process when it ends.
//
// Free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#undef Status  // Xlib's macro; the program's is a type

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "entry.hpp"
#include "kestro/json.hpp"
#include "kestro/process.hpp"
#include "new_user_window.hpp"
#include "paint_probe.hpp"

namespace kestro::e2e {

// The seeded conversation's first message (KESTRO_P07_GUI_SEED_PROJECT).
inline constexpr std::string_view kSeededText = "P0-6.2 隔离验收：读取云端真实 Job 状态。";

// Once the workbench is drawn (with `seeded`, once the seeded conversation
// shows and its first status round has been drawn), the composer takes the
// focus and the title says where it is: "paint <field> <composer box>", each
// "x y w h" in the page's pixels. A page without a composer box gives the
// field twice.
inline std::string paint_ready_script(bool seeded) {
  return fmt::format(R"JS((function () {{
  if (window.__paintWatch) return;
  window.__paintWatch = true;
  const said = () => (document.getElementById("messages") || {{}}).textContent || "";
  const ready = () => !!document.querySelector("#messages .msg") && {0};
  const at = (e) => {{ const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(" "); }};
  const report = () => {{
    const box = document.getElementById("userInput");
    box.focus();
    document.title = "paint " + at(box) + " " + at(document.getElementById("composerBox") || box);
  }};
  const wait = () => {{ if (ready()) setTimeout(report, {1}); else setTimeout(wait, 50); }};
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wait); else wait();
}})();)JS",
                     seeded ? fmt::format("said().includes({})", json::dump(json::Value(std::string(kSeededText)))) : "true",
                     seeded ? 3500 : 500);
}

namespace paint_detail {
inline int g_fd = -1;
inline GtkWidget* g_window = nullptr;

// "W<xid> <field> <composer> <window w> <window h>\n" on the report pipe.
inline void on_title(WebKitWebView* v, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(v);
  if (g_fd < 0 || !t || !std::string_view(t).starts_with("paint ")) return;
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(g_window));
  const std::string line = fmt::format("W{} {} {} {}\n", xid, std::string_view(t).substr(6),
                                       gtk_widget_get_allocated_width(g_window), gtk_widget_get_allocated_height(g_window));
  [[maybe_unused]] auto n = write(g_fd, line.data(), line.size());
  close(g_fd);
  g_fd = -1;
}
}  // namespace paint_detail

// In the window's process: reports on `fd` once the page in `view` is ready.
inline void report_composer(int fd, GtkWidget* window, WebKitWebView* view, bool seeded) {
  paint_detail::g_fd = fd;
  paint_detail::g_window = window;
  auto* script = webkit_user_script_new(paint_ready_script(seeded).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "notify::title", G_CALLBACK(paint_detail::on_title), nullptr);
}

// In the window's process: the program's window road, reporting on `fd`.
// Its environment (cloud, token, seed) comes from the parent.
inline int paint_program_main(int fd, bool seeded) {
  entry::WindowRun run;
  run.options.ephemeral = true;
  run.observer = [fd, seeded](shell::App& app, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready)
      report_composer(fd, static_cast<GtkWidget*>(app.window("main")->native_handle()), view_of(app), seeded);
  };
  return entry::run_window(run);
}

// The parent's view of a window process.
struct PaintWindow {
  pid_t pid = -1;
  unsigned long xid = 0;
  Box field, composer, window;
};

// Ends the window's process and waits (a few seconds at most) for the web
// view's helpers below it to go too.
inline void stop_window(pid_t pid) {
  if (pid <= 0) return;
  const auto tree = process::descendants_of(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100; ++i) {
    bool alive = false;
    for (pid_t t : tree) alive = alive || kill(t, 0) == 0;
    if (!alive) break;
    usleep(50 * 1000);
  }
}

// Starts `self` with `args` followed by the report pipe's descriptor and
// waits (at most `limit`) for its report. Empty when none came; the process
// is then ended.
inline std::optional<PaintWindow> start_paint_window(const std::string& self, std::vector<std::string> args,
                                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    args.push_back(std::to_string(dup(fds[1])));  // without close-on-exec
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (char c = 0; c != '\n';) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) != 1 || read(fds[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  close(fds[0]);
  PaintWindow w;
  w.pid = pid;
  if (std::sscanf(line.c_str(), "W%lu %d %d %d %d %d %d %d %d %d %d", &w.xid, &w.field.x, &w.field.y, &w.field.w,
                  &w.field.h, &w.composer.x, &w.composer.y, &w.composer.w, &w.composer.h, &w.window.w,
                  &w.window.h) != 11) {
    stop_window(pid);
    return std::nullopt;
  }
  return w;
}

}  // namespace kestro::e2e
