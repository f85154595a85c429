// The start-up probe a self-update runs on a version it has just installed:
// the program must load, find its embedded page whole, and end by itself.
// It opens no window and touches nothing on disk.
#include <cstdio>

#include "app_context.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

int self_check() {
  const auto assets = app_context::embedded_assets();
  const auto page = assets.entries.find("/index.html");
  if (page == assets.entries.end() || !app_context::brotli_decompress(page->second)) {
    std::fputs("self-check: the embedded page is missing or damaged\n", stderr);
    return kFailed;
  }
  if (app_context::embedded_window_icon_png().empty()) {
    std::fputs("self-check: the window icon is missing\n", stderr);
    return kFailed;
  }
  line("self-check: ok");
  return kPassed;
}

}  // namespace kestro::selftest
