// The floor the window benchmarks compare the program with: the toolkit's
// own window, 1200x800, holding one web view and nothing else, started with
// the program's no-GPU switches (see the shell) when the machine has no
// render node.
#pragma once

#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

namespace kestro::bench {

struct BareWindow {
  GtkWidget* window = nullptr;  // null when GTK could not start
  WebKitWebView* view = nullptr;
};

inline BareWindow make_bare_window() {
  bool software = true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) software = false;
  if (software) {
    setenv("GDK_GL", "disable", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null/no-driver", 1);
  }
  if (!gtk_init_check(nullptr, nullptr)) return {};
  if (software) {
    eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    unsetenv("GDK_GL");
    unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  if (software)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  return {window, WEBKIT_WEB_VIEW(view)};
}

}  // namespace kestro::bench
