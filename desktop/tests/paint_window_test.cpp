// ctest-labels: gui integration page
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 240
//
// What the real window repaints, as the X server sees it (XDamage), for a
// signed-in user in a new conversation against the fake cloud: a key typed
// into the composer (XTest) repaints the composer, not the window, and a
// window left alone repaints next to nothing. Both once repainted the whole
// 1200 x 800 view: every key, and every second with no input at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "paint_window.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

struct Seen {
  e2e::Box field, composer, window;
  std::vector<long> key_areas;
  int painted_keys = 0;
  e2e::PaintProbe::Idle idle;
};

// Starts the program as a signed-in user with a new conversation, clicks
// into the composer once it has the focus, and runs `probe`.
Seen watch_window(const std::function<void(e2e::PaintProbe&, Seen&)>& probe) {
  e2e::FakeCloud cloud;
  test::TempDir dir{"kestro-paint"};
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), "", "", std::string(e2e::kToken)};
  test::EnvGuard no_router{"KESTRO_ROUTER_ENDPOINT", std::nullopt}, no_seed{"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt};
  Seen seen;
  auto w = e2e::start_paint_window(std::filesystem::read_symlink("/proc/self/exe").string(), {"--window"});
  EXPECT_TRUE(w) << "the workbench never came up with its composer";
  if (!w) return seen;
  seen.field = w->field;
  seen.composer = w->composer;
  seen.window = w->window;
  {
    e2e::PaintProbe x(w->xid);
    EXPECT_TRUE(x.ok()) << "the display lacks XDamage or XTest";
    if (x.ok()) {
      x.click(seen.field.x + seen.field.w / 2, seen.field.y + seen.field.h / 2);
      probe(x, seen);
    }
  }
  e2e::stop_window(w->pid);
  return seen;
}

TEST(PaintWindow, AKeyRepaintsTheComposerNotTheWindow) {
  constexpr int kKeys = 12;
  Seen seen = watch_window([](e2e::PaintProbe& probe, Seen& s) {
    for (int i = 0; i < kKeys; ++i) {
      auto k = probe.key(s.field);
      s.key_areas.push_back(k.area);
      s.painted_keys += k.ms >= 0;
      std::this_thread::sleep_for(120ms);
    }
  });
  ASSERT_EQ(seen.key_areas.size(), std::size_t(kKeys));
  ASSERT_GE(seen.painted_keys, kKeys / 2) << "the keys seldom changed the composer's pixels: they did not reach it";
  // The middle key, so that a paint of something else landing beside one
  // key (a notice, the account arriving) does not decide.
  std::vector<long> areas = seen.key_areas;
  std::nth_element(areas.begin(), areas.begin() + kKeys / 2, areas.end());
  const long area = areas[kKeys / 2];
  std::string all;
  for (long a : seen.key_areas) all += fmt::format(" {}", a);
  std::printf("per key (px):%s; composer %ld px, window %ld px\n", all.c_str(), seen.composer.area(), seen.window.area());
  EXPECT_LE(area, 3 * seen.composer.area()) << "a key repainted " << area << " px; the composer is "
                                            << seen.composer.area() << " px, the window " << seen.window.area();
}

TEST(PaintWindow, AWindowLeftAloneRepaintsNextToNothing) {
  // Ten seconds hold the account display's one-second timer ten times over;
  // the bound is that of a minute with at most three repaints of the whole
  // window. The caret's blinking in the focused composer is all that should
  // paint.
  constexpr auto kIdle = 10s;
  Seen seen = watch_window([&](e2e::PaintProbe& probe, Seen& s) {
    probe.settle();
    s.idle = probe.idle(kIdle);
  });
  ASSERT_GT(seen.window.area(), 0);
  const double windows = double(seen.idle.area) / double(seen.window.area());
  const double bound = 3.0 * std::chrono::duration<double>(kIdle).count() / 60;
  std::printf("idle %lld s: %d paints, %ld px (%.2f windows), the largest %dx%d\n",
              static_cast<long long>(kIdle.count()), seen.idle.rects, seen.idle.area, windows, seen.idle.largest.w,
              seen.idle.largest.h);
  EXPECT_LE(windows, bound) << "left alone, the window repainted " << windows << " times its area; the largest paint was "
                            << seen.idle.largest.w << "x" << seen.idle.largest.h;
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--window") return kestro::e2e::paint_program_main(std::atoi(argv[2]), false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
