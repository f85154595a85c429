// How long the window's event loop went without turning: a timer on the loop
// thread that should run every few milliseconds, and the longest it was kept
// waiting. While the loop is held up the window paints nothing and takes no
// input, so this is how long the window looked frozen.
//
// On a machine busy with other work the loop thread also waits for a
// processor now and then, however little the program does. That wait is
// counted apart (the kernel's run-queue time of the thread), so a test can
// hold the program to what it does itself: longest() leaves it out,
// longest_wall() keeps it.
//
// Free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <unistd.h>
#undef Status  // Xlib's macro; the program's is a type

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kestro::e2e {

class LoopStall {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{5};

  LoopStall() = default;
  LoopStall(const LoopStall&) = delete;
  LoopStall& operator=(const LoopStall&) = delete;
  ~LoopStall() {
    stop();
    if (sched_ >= 0) ::close(sched_);
  }

  // On the loop thread.
  void start() {
    stop();
    if (sched_ < 0) sched_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    reset();
    // High priority: when the loop is free the timer runs on time, whatever
    // else is ready.
    source_ = g_timeout_add_full(G_PRIORITY_HIGH, kPeriod.count(), &LoopStall::tick, this, nullptr);
  }
  void stop() {
    if (source_) g_source_remove(source_);
    source_ = 0;
  }
  // Forgets what was measured so far; the next stall counts from now. On the
  // loop thread.
  void reset() {
    last_ = Clock::now();
    last_queued_ = queued();
    longest_ = longest_wall_ = {};
  }
  // The longest hold-up without the time the thread waited for a processor.
  Clock::duration longest() const { return longest_; }
  // The longest hold-up as the clock on the wall saw it.
  Clock::duration longest_wall() const { return longest_wall_; }
  double longest_ms() const { return std::chrono::duration<double, std::milli>(longest()).count(); }
  double longest_wall_ms() const { return std::chrono::duration<double, std::milli>(longest_wall()).count(); }

 private:
  // The loop thread's total wait for a processor so far (zero when the
  // kernel does not tell).
  Clock::duration queued() const {
    char buf[128];
    if (sched_ < 0) return {};
    const auto n = ::pread(sched_, buf, sizeof buf - 1, 0);
    if (n <= 0) return {};
    buf[n] = '\0';
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(buf, "%llu %llu", &on_cpu, &waiting) != 2) return {};
    return std::chrono::nanoseconds(waiting);
  }

  static gboolean tick(gpointer self) {
    auto* s = static_cast<LoopStall*>(self);
    const auto now = Clock::now();
    const auto queued = s->queued();
    const auto gap = now - s->last_ - kPeriod;
    s->longest_wall_ = std::max(s->longest_wall_, gap);
    s->longest_ = std::max(s->longest_, gap - (queued - s->last_queued_));
    s->last_ = now;
    s->last_queued_ = queued;
    return G_SOURCE_CONTINUE;
  }

  guint source_ = 0;
  int sched_ = -1;
  Clock::time_point last_ = Clock::now();
  Clock::duration last_queued_{};
  Clock::duration longest_{};
  Clock::duration longest_wall_{};
};

// The virtual display of the tests runs no window manager. Without one, GDK
// asks the X server now and then, while it draws a frame, whether one has
// come, and on a loaded machine the answer from the busy X server keeps the
// loop waiting. A window saying a window manager is there, as on every
// desktop, settles the question for good. Call once the display is open.
inline void announce_window_manager() {
  static GdkWindow* check = nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return;
  if (!check) {
    GdkWindowAttr attr{};
    attr.window_type = GDK_WINDOW_TEMP;
    attr.wclass = GDK_INPUT_ONLY;
    attr.x = attr.y = -10;
    attr.width = attr.height = 1;
    check = gdk_window_new(root, &attr, GDK_WA_X | GDK_WA_Y);
  }
  // Format 32 properties travel as longs.
  const gulong id = gdk_x11_window_get_xid(check);
  const GdkAtom supporting = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
  const GdkAtom window = gdk_atom_intern_static_string("WINDOW");
  for (GdkWindow* w : {check, root})
    gdk_property_change(w, supporting, window, 32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&id), 1);
  gdk_property_change(root, gdk_atom_intern_static_string("_NET_SUPPORTED"), gdk_atom_intern_static_string("ATOM"), 32,
                      GDK_PROP_MODE_REPLACE, nullptr, 0);
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace kestro::e2e
