// The real window walked through steps, as the window tests that play a
// person's road do: a script the page runs on every load sets the scene,
// then each step's expression is asked until the page shows what it waits
// for, one step after another.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "kestro/json.hpp"
#include "new_user_window.hpp"

namespace kestro::e2e {

// A script for the page to run on every load: once the page is signed in as
// the demo user (it keeps the account's conversations under its scope), it
// stores `list` as the account's conversations with `active` open and
// reloads, once a run; then it runs `body`, which finds at hand `wait` (until
// a function holds), `key` (where the conversations are kept), `text` (what
// a selector shows), `rec` (the kept conversation of an id) and `clicked`
// (for clicking once), and says "ready" in the title.
inline std::string seeded_page_script(std::string_view list, std::string_view active, std::string_view body) {
  return fmt::format(R"JS((async function () {{
  const wait = async (f) => {{ while (!f()) await new Promise((r) => setTimeout(r, 50)); }};
  const key = "p710.sessions.u-e2e";
  await wait(() => localStorage.getItem("p710.scope") === "u-e2e" && document.querySelector("#chatHead .head-title"));
  if (localStorage.getItem("e2e.seeded") !== "1") {{
    localStorage.setItem("e2e.seeded", "1");
    localStorage.setItem(key, {0});
    localStorage.setItem("p710.active.u-e2e", {1});
    location.reload();
    return;
  }}
  const clicked = {{}};
  const text = (selector) => (document.querySelector(selector) || {{}}).textContent || "";
  const rec = (id) => {{ try {{ return JSON.parse(localStorage.getItem(key)).find((r) => r && r.id === id) || {{}}; }} catch (e) {{ return {{}}; }} }};
{2}
  document.title = "ready";
}})();)JS",
                     json::dump(json::Value(std::string(list))), json::dump(json::Value(std::string(active))), body);
}

// One step: once `ready` holds (when given), `js` is asked every 100 ms
// until it gives a non-empty string, which `got` keeps and `done` (when
// given) gets; `shot` names a picture of the window taken then.
struct WindowStep {
  std::string what;
  std::function<bool()> ready;
  std::string js;
  std::function<void(const std::string&)> done;
  std::string shot = {};
  std::string got = {};
};

// `js` once what it found is on screen too: its answer only after a few
// frames have been drawn with it still holding, so a picture taken then
// shows it.
inline std::string painted(const std::string& js) {
  return "(() => { const v = (" + js +
         "); if (!v) { window.__painted = undefined; return ''; }"
         " if (window.__painted === undefined) { window.__painted = false;"
         " requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }))); }"
         " return window.__painted ? (window.__painted = undefined, v) : ''; })()";
}

// Runs the program (its environment set by the caller) with `script` run on
// every page load and the steps taken in order, once the page's title says
// "ready"; the window closes after the last step, or after `limit`. Every
// two seconds `look_js` (an expression giving a string) is asked instead, for
// a failure's message. Answers the step it stopped at with what the page
// showed last, or "".
inline std::string run_window_steps(const std::string& script, const std::string& look_js,
                                    std::vector<WindowStep>& steps, std::chrono::seconds limit) {
  struct Run {
    std::vector<WindowStep>* steps = nullptr;
    std::chrono::seconds limit{};
    std::string look;
    shell::App* app = nullptr;
    std::size_t at = 0, ticks = 0;
    bool asking = false, over = false;
    std::chrono::steady_clock::time_point began{};
    std::string seen;
  } r;
  r.steps = &steps;
  r.limit = limit;
  r.look = look_js;
  entry::WindowRun window;
  window.options.ephemeral = true;
  window.observer = [&r, script](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::PageLoaded) a.window("main")->eval(script);
    if (ev.kind != shell::RunEvent::Kind::Ready) return;
    r.app = &a;
    r.began = std::chrono::steady_clock::now();
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          auto& s = *static_cast<Run*>(p);
          if (s.over) return G_SOURCE_REMOVE;
          if (s.at == s.steps->size() || std::chrono::steady_clock::now() - s.began > s.limit) {
            s.over = true;
            gtk_window_close(GTK_WINDOW(s.app->window("main")->native_handle()));
            return G_SOURCE_REMOVE;
          }
          if (s.asking || page_title(*s.app) != "ready") return G_SOURCE_CONTINUE;
          const bool look = ++s.ticks % 20 == 0;
          WindowStep& step = (*s.steps)[s.at];
          if (!look && step.ready && !step.ready()) return G_SOURCE_CONTINUE;
          s.asking = true;
          ask(*s.app, look ? s.look : step.js, [&s, look](std::string got) {
            s.asking = false;
            if (look) {
              s.seen = std::move(got);
            } else if (!got.empty() && s.at < s.steps->size()) {
              WindowStep& done = (*s.steps)[s.at++];
              std::printf("%6.1f s  %s\n",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - s.began).count(),
                          done.what.c_str());
              std::fflush(stdout);
              done.got = std::move(got);
              if (!done.shot.empty()) screenshot(done.shot);
              if (done.done) done.done(done.got);
            }
          });
          return G_SOURCE_CONTINUE;
        },
        &r);
  };
  EXPECT_EQ(entry::run_window(window), 0);
  return r.at < steps.size() ? steps[r.at].what + "; the page showed: " + r.seen : "";
}

}  // namespace kestro::e2e
