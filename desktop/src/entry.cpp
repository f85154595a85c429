#include "entry.hpp"

#include <cstdio>
#include <vector>

namespace kestro::entry {
namespace {

// Runs once, after the main window exists and before its page loads: the
// window starts dark (the configuration's light theme is only the default
// the page's stored choice overrides later). GTK draws the title bar from
// the same dark preference.
Status window_setup_hook(shell::App& app) {
  if (auto* main = app.window("main")) main->set_theme(shell::Theme::Dark);
  return ok();
}

int not_built(std::string_view arg) {
  std::fprintf(stderr, "kestro: %.*s is not built yet\n", static_cast<int>(arg.size()), arg.data());
  return 2;
}

}  // namespace

Mode select_mode(std::span<const std::string_view> args) {
  if (args.empty()) return Mode::Window;
  for (const auto& s : kModeSwitches)
    if (args.front() == s.arg) return s.mode;
  return Mode::Window;
}

int run_window(const WindowRun& run) {
  shell::prepare_process();
  auto context = app_context::assemble_on_context_thread(app_context::embedded_assets());
  if (!context) {
    if (context.error().kind() == ErrorKind::ResourceExhausted)
      std::fprintf(stderr, "kestro: %s\n", context.error().message().c_str());
    else
      std::fprintf(stderr, "kestro: the generated application context failed during its creation: %s\n",
                   context.error().display().c_str());
    return 101;
  }

  auto app = shell::Builder().options(run.options).setup(window_setup_hook).build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "kestro: failed to build the window: %s\n", app.error().display().c_str());
    return 101;
  }
  return (*app)->run([&](shell::App& a, const shell::RunEvent& ev) {
    if (run.observer) run.observer(a, ev);
  });
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Mode mode = select_mode(args);
  if (mode == Mode::Window) return run_window();
  for (const auto& s : kModeSwitches)
    if (s.mode == mode && s.self_test) {
      const int status = s.self_test();
      return s.status_ignored ? 0 : status;
    }
  return not_built(args.front());
}

}  // namespace kestro::entry
