// What the X server sees a window paint: the areas drawn into the window
// (XDamage) after a key typed as a keyboard would type it (XTest), and while
// nothing is typed at all. A key that repaints more than its own line, or a
// window that repaints itself with no input, shows here however the drawing
// was made.
//
// The probe has an X connection of its own and blocks while it waits, so it
// runs on a thread (or in a process) apart from the window's event loop.
// Rectangles are in the window's own pixels; areas are summed as reported,
// so a pixel painted twice counts twice.
//
// Free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <X11/Xlib.h>
#ifndef Status
#define Status int  // Xlib's, taken away by a header included before this one
#endif
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; the program's is a type

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace kestro::e2e {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  long area() const { return long(w) * h; }
  bool meets(const Box& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

class PaintProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `window` (an X window id) on a connection of its own.
  explicit PaintProbe(unsigned long window) : window_(window) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &event_base_, &error_base)) return;
    int a = 0, b = 0, c = 0, d = 0;
    if (!XTestQueryExtension(display_, &a, &b, &c, &d)) return;
    damage_ = XDamageCreate(display_, window_, XDamageReportRawRectangles);
    XSync(display_, False);
  }
  ~PaintProbe() {
    if (!display_) return;
    if (damage_) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
  }
  PaintProbe(const PaintProbe&) = delete;
  PaintProbe& operator=(const PaintProbe&) = delete;

  // Whether the display offers both extensions.
  bool ok() const { return display_ && damage_; }

  // Gives the window the keyboard and clicks at `at` (window pixels), as a
  // person would before typing; what the click paints is let go.
  void click(int x, int y) {
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    settle();
  }

  // Waits until nothing has been painted for `quiet` (at most `limit`) and
  // forgets what was. The limit is for a window that never goes quiet; a
  // loaded machine only takes longer to finish what it paints.
  void settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
              std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    gather(quiet, limit, nullptr, Clock::now());
  }

  struct Key {
    double ms = -1;  // from the key to the target's pixels changing; -1: they never did
    long area = 0;   // everything painted for the key
    Box largest;     // the largest single rectangle painted
  };

  // Types one key (press and release) and follows what it paints until the
  // window has been quiet for `quiet` after the target's pixels changed, or
  // `limit` has passed (for a key that never reaches the target; a loaded
  // machine only takes longer to draw one that does). A paint over the
  // target that leaves its pixels as they were (a repaint of the whole
  // window for some other reason) is not the key's.
  Key key(const Box& target, KeySym sym = XK_x, std::chrono::milliseconds quiet = std::chrono::milliseconds(80),
          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    pump([](const Box&) {});
    const std::string before = pixels(target);
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
    Key out;
    Sum s = gather(quiet, limit, &target, t0, &before);
    out.ms = s.first_ms;
    out.area = s.area;
    out.largest = s.largest;
    return out;
  }

  struct Idle {
    long area = 0;  // everything painted
    int rects = 0;
    Box largest;
  };

  // What the window paints in `d` with nothing typed.
  Idle idle(std::chrono::milliseconds d) {
    Idle out;
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      pump([&](const Box& b) {
        out.area += b.area();
        ++out.rects;
        if (b.area() > out.largest.area()) out.largest = b;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

 private:
  struct Sum {
    double first_ms = -1;
    long area = 0;
    Box largest;
  };

  template <typename F>
  void pump(F&& each) {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != event_base_ + XDamageNotify) continue;
      const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
      each(Box{d.area.x, d.area.y, d.area.width, d.area.height});
    }
  }

  // The window's pixels in `b`, as bytes.
  std::string pixels(const Box& b) {
    XImage* image = XGetImage(display_, window_, b.x, b.y, unsigned(b.w), unsigned(b.h), AllPlanes, ZPixmap);
    if (!image) return {};
    std::string out(image->data, std::size_t(image->bytes_per_line) * unsigned(image->height));
    XDestroyImage(image);
    return out;
  }

  // Follows paints until `quiet` passed without one (after the target's
  // pixels changed from `before`, when there is a target) or `limit` passed.
  Sum gather(std::chrono::milliseconds quiet, std::chrono::milliseconds limit, const Box* target, Clock::time_point t0,
             const std::string* before = nullptr) {
    Sum s;
    const auto end = t0 + limit;
    auto last = Clock::now();
    bool hit = target == nullptr;
    while (Clock::now() < end) {
      pump([&](const Box& b) {
        const auto now = Clock::now();
        if (target && s.first_ms < 0 && b.meets(*target) && (!before || pixels(*target) != *before)) {
          s.first_ms = std::chrono::duration<double, std::milli>(now - t0).count();
          hit = true;
        }
        s.area += b.area();
        if (b.area() > s.largest.area()) s.largest = b;
        last = now;
      });
      if (hit && Clock::now() - last >= quiet) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return s;
  }

  Display* display_ = nullptr;
  unsigned long window_ = 0;
  int event_base_ = 0;
  Damage damage_ = 0;
};

}  // namespace kestro::e2e
