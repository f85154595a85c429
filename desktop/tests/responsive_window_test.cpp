// ctest-labels: gui integration page
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 240
//
// The window keeps answering while the program works: the whole program in
// the real window, signed in against the fake cloud, with a timer on the
// event loop that measures the longest time the loop was held up (the window
// painted nothing and took no input meanwhile), leaving out the time the
// loop thread only waited for a processor on a busy machine. A signed-in
// start runs the first-run probes; a chat turn waits for the cloud, which
// holds its answer until the window has shown the turn and answered a
// window operation meanwhile; text typed the moment the conversation shows
// reaches the cloud whole.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "entry.hpp"
#include "kestro/wire_mock.hpp"
#include "loop_stall.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using e2e::FakeCloud;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProject = "p-seed";
constexpr std::string_view kSeeded = "P0-6.2 隔离验收：读取云端真实 Job 状态。";
// Generous for a loaded two-core machine, far below a cloud call or a probe.
constexpr auto kLongestStall = 150ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs on every page load after the first (which seeds the conversation and
// reloads): once start-up has drawn the conversation, the title says where
// the composer is, and from then on the page notes when Enter is pressed
// there (window.__sentAt, its own clock in ms since the epoch).
std::string watch_script() {
  return fmt::format(R"JS((async function () {{
  const wait = async (f) => {{ while (!f()) await new Promise((r) => setTimeout(r, 10)); }};
  const said = () => (document.getElementById("messages") || {{}}).textContent || "";
  await wait(() => said().includes({0}));
  const box = document.getElementById("userInput");
  box.addEventListener("keydown", (e) => {{ if (e.key === "Enter") window.__sentAt = Date.now(); }}, true);
  const r = box.getBoundingClientRect();
  document.title = "composer " + Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2);
}})();)JS",
                     json::dump(json::Value(std::string(kSeeded))));
}

// Asks the page for a number (NaN when it gives none); the answer comes back
// through the event loop, so a held-up loop answers late.
void ask_page(shell::App& app, const std::string& expression, std::function<void(double)> then) {
  auto* boxed = new std::function<void(double)>(std::move(then));
  webkit_web_view_evaluate_javascript(
      e2e::view_of(app), expression.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void(double)>> fn(static_cast<std::function<void(double)>*>(p));
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        const double n = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : std::nan("");
        if (v) g_object_unref(v);
        (*fn)(n);
      },
      boxed);
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clicks the composer (a screen point, "x y") and types `text` and Enter, as
// a person would; the keys go on in the background.
std::thread type_into(const std::string& at, std::string_view text) {
  return std::thread([at, text = std::string(text)] {
    std::system((std::string(e2e::kFocusMain) + " && xdotool mousemove " + at + " click 1 && xdotool type --delay 15 '" +
                 text + "' && xdotool key Return")
                    .c_str());
  });
}

// One run of the program as a signed-in user with the seeded conversation.
// `step` runs every 20 ms on the loop until it returns true (the run is over)
// or a minute has passed. `stall` measures from the moment the page that runs
// start-up has loaded.
struct ProgramRun {
  FakeCloud cloud;
  test::TempDir dir{"kestro-responsive"};
  std::optional<e2e::SeededProgramEnv> env;
  e2e::LoopStall stall;
  shell::App* app = nullptr;
  std::vector<std::string> titles;
  std::function<bool(ProgramRun&)> step;
  bool timed_out = false;

  std::string title() const { return titles.empty() ? "" : titles.back(); }
  std::string seen() const {
    std::string s;
    for (const auto& t : titles) s += "\n  " + t;
    return s;
  }

  int go(const std::string& router) {
    env.emplace(dir.path(), cloud.base(), router, kProject, std::string(e2e::kToken));
    entry::WindowRun run;
    run.options.ephemeral = true;
    int loads = 0;
    run.observer = [&](shell::App& a, const shell::RunEvent& ev) {
      if (ev.kind == shell::RunEvent::Kind::PageLoaded && ++loads > 1) {
        a.window("main")->eval(watch_script());
        // The web view's own start (its processes, its first page), which
        // any window of this toolkit pays, is behind: from here on the loop
        // serves the page's start-up, which calls the program.
        stall.reset();
      }
      if (ev.kind != shell::RunEvent::Kind::Ready) return;
      app = &a;
      e2e::announce_window_manager();
      stall.start();
      g_timeout_add(
          20,
          [](gpointer p) -> gboolean {
            auto* r = static_cast<ProgramRun*>(p);
            if (!r->app->window("main")) return G_SOURCE_REMOVE;
            std::string t = e2e::page_title(*r->app);
            if (r->titles.empty() || r->titles.back() != t) r->titles.push_back(t);
            bool over = r->step(*r);
            if (!over && ++r->ticks > 3000) over = r->timed_out = true;
            if (!over) return G_SOURCE_CONTINUE;
            r->stall.stop();
            gtk_window_close(GTK_WINDOW(r->app->window("main")->native_handle()));
            return G_SOURCE_REMOVE;
          },
          this);
    };
    return entry::run_window(run);
  }
  int ticks = 0;
};

TEST(ResponsiveWindow, ASignedInStartAndASlowChatTurnKeepTheWindowAnswering) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  auto router = wire_mock::start(0);
  ASSERT_TRUE(router) << router.error().display();
  constexpr std::string_view kMessage = "please add a monthly total";
  ProgramRun run;
  // The cloud holds its answer to the turn until the test has seen what the
  // window does meanwhile: whatever happens while it holds did not wait for
  // it, however quick or slow the machine.
  const std::string chat_paths[] = {FakeCloud::message_path(), "/api/v1/chat"};
  for (const auto& path : chat_paths) run.cloud.hold(path);
  // The cloud answers a turn only once the test lets it: until then it has
  // answered none (it counts a request once it answered it).
  const auto cloud_answered = [&] { return run.cloud.count(chat_paths[0]) + run.cloud.count(chat_paths[1]) > 0; };
  const std::string status = FakeCloud::status_path(kProject);

  enum class Phase { Start, Settle, Sent, Shown, Released, Replied } phase = Phase::Start;
  Clock::time_point started_at;
  Clock::duration start_stall{}, chat_stall{};
  double start_wall_ms = 0, chat_wall_ms = 0;
  double sent_ms = 0, shown_ms = 0, typed_ms = 0;
  bool asking = false;
  // Whether the cloud had answered the turn when the turn was drawn and
  // when a window operation was answered, and whether the page showed the
  // reply before the cloud gave it.
  bool answered_before_drawn = false, answered_before_operation = false, replied_before_answer = false;
  std::thread typing;
  // The page's time of sending once the bubble and the thinking dots are both there.
  const std::string shown = fmt::format(
      "(() => {{ const m = document.getElementById('messages').textContent;"
      " return m.includes({}) && !!document.getElementById('typingMsg') && m.includes('正在思考') ? window.__sentAt || 0 : -1; }})()",
      json::dump(json::Value(std::string(kMessage))));
  const std::string replied = fmt::format("document.getElementById('messages').textContent.includes({}) ? 1 : 0",
                                          json::dump(json::Value(std::string(e2e::kReply))));
  // The shell's own window operation, asked once the bubble shows: its time,
  // and whether the reply had come, once it answered.
  const std::string operation_answered = "window.__builtinMs === undefined ? -1 : " + replied;
  double builtin_ms = -1;
  run.step = [&](ProgramRun& r) {
    switch (phase) {
      case Phase::Start:
        // Start-up reads the project's status once the first-run probes are done.
        if (!r.title().starts_with("composer ") || r.cloud.count(status) == 0) return false;
        started_at = Clock::now();
        phase = Phase::Settle;
        return false;
      case Phase::Settle:
        if (Clock::now() - started_at < 1500ms) return false;
        start_stall = r.stall.longest();
        start_wall_ms = r.stall.longest_wall_ms();
        r.stall.reset();
        typed_ms = epoch_ms();
        typing = type_into(e2e::screen_point(*r.app, r.title().substr(9)), kMessage);
        phase = Phase::Sent;
        return false;
      case Phase::Sent:
      case Phase::Shown:
      case Phase::Released:
        if (asking) return false;
        asking = true;
        ask_page(*r.app, phase == Phase::Sent ? shown : phase == Phase::Shown ? operation_answered : replied,
                 [&](double n) {
                   asking = false;
                   if (phase == Phase::Sent && n > 0) {
                     sent_ms = n;
                     shown_ms = epoch_ms();
                     answered_before_drawn = cloud_answered();
                     phase = Phase::Shown;
                     run.app->window("main")->eval(
                         "(async () => { const t0 = performance.now(); await window.__KESTRO__.window.getCurrentWindow()"
                         ".innerSize(); window.__builtinMs = performance.now() - t0; })()");
                   } else if (phase == Phase::Shown && n >= 0) {
                     answered_before_operation = cloud_answered();
                     replied_before_answer = n == 1 && !answered_before_operation;
                     ask_page(*run.app, "window.__builtinMs", [&](double b) { builtin_ms = b; });
                     for (const auto& path : chat_paths) run.cloud.release(path);
                     phase = Phase::Released;
                   } else if (phase == Phase::Released && n == 1) {
                     chat_stall = run.stall.longest();
                     chat_wall_ms = run.stall.longest_wall_ms();
                     phase = Phase::Replied;
                   }
                 });
        // Typing the message takes a moment; sent long ago is lost keys.
        if (phase == Phase::Sent && epoch_ms() - typed_ms > 30000) return true;
        return false;
      case Phase::Replied:
        return !std::isnan(builtin_ms) && builtin_ms >= 0;
    }
    return true;
  };
  EXPECT_EQ(run.go(router->base_url), 0);
  if (typing.joinable()) typing.join();
  for (const auto& path : chat_paths) run.cloud.release(path);
  ASSERT_FALSE(run.timed_out) << "the run did not finish; the page showed:" << run.seen();
  ASSERT_EQ(phase, Phase::Replied) << "the message was not sent or never answered; the page showed:" << run.seen();

  std::printf("longest loop stall (wall clock): start %.0f ms (%.0f), chat turn %.0f ms (%.0f); bubble and dots seen "
              "%.0f ms after Enter; a window operation answered in %.0f ms meanwhile\n",
              ms(start_stall), start_wall_ms, ms(chat_stall), chat_wall_ms, shown_ms - sent_ms, builtin_ms);
  EXPECT_LE(start_stall, kLongestStall) << "the window froze during the signed-in start";
  EXPECT_LE(chat_stall, kLongestStall) << "the window froze while the cloud answered";
  EXPECT_FALSE(answered_before_drawn) << "the user's bubble and the thinking dots waited for the cloud's answer";
  EXPECT_FALSE(answered_before_operation) << "a window operation waited behind the cloud call";
  EXPECT_FALSE(replied_before_answer) << "the reply came before the cloud gave it";
}

TEST(ResponsiveWindow, TextTypedAsSoonAsTheConversationShowsReachesTheCloudWhole) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  auto router = wire_mock::start(0);
  ASSERT_TRUE(router) << router.error().display();
  constexpr std::string_view kTyped = "hello world";
  ProgramRun run;
  std::thread typing;
  run.step = [&](ProgramRun& r) {
    const std::string t = r.title();
    if (t.starts_with("composer ") && !typing.joinable()) typing = type_into(e2e::screen_point(*r.app, t.substr(9)), kTyped);
    return r.cloud.count(FakeCloud::message_path()) + r.cloud.count("/api/v1/chat") > 0;
  };
  EXPECT_EQ(run.go(router->base_url), 0);
  if (typing.joinable()) typing.join();
  ASSERT_FALSE(run.timed_out) << "nothing typed reached the cloud; the page showed:" << run.seen();
  std::string sent;
  for (const auto& req : run.cloud.requests())
    if (req.path == FakeCloud::message_path() || req.path == "/api/v1/chat")
      if (auto body = json::parse(req.body); body && body->contains("message")) sent = (*body)["message"];
  std::printf("longest loop stall from the start: %.0f ms (wall clock %.0f)\n", run.stall.longest_ms(),
              run.stall.longest_wall_ms());
  EXPECT_EQ(sent, kTyped);
}

}  // namespace
}  // namespace kestro
