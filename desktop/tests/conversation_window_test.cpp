// ctest-labels: gui integration page
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 240
//
// The whole windowed program in its first session, against a fake cloud on
// loopback and the mock task router: a new user signs in with real X input,
// finds the conversation seeded for a cloud project, watches it follow the
// project every 3 seconds, and types a message into the composer that goes to
// the job's agent. The first run leaves the application's settings behind.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "entry.hpp"
#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::FakeCloud;
using namespace std::chrono_literals;

constexpr std::string_view kProject = "p-seed";
constexpr std::string_view kMessage = "please add a monthly total";
constexpr std::size_t kPolls = 5;  // status reads watched before typing

// Runs on every page load after the first (which only seeds the conversation
// and reloads): reports through the page title what the page shows and where
// to click, in the page's own pixels.
std::string page_script() {
  return fmt::format(R"JS((async function () {{
  const wait = async (f) => {{ while (!f()) await new Promise((r) => setTimeout(r, 25)); }};
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const gate = document.getElementById("authGate");
  const said = () => (document.getElementById("messages") || {{}}).textContent || "";
  const centre = (id) => {{ const r = document.getElementById(id).getBoundingClientRect();
    return Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2); }};
  await wait(() => !gate.hidden || said().includes({0}));
  if (!gate.hidden) {{ document.title = "gate " + centre("authEmail"); return; }}
  await frames();
  document.title = "conversation " + centre("userInput");
  await wait(() => said().includes({1}));
  // The reply redraws the right column empty; the next status round fills it.
  const progress = () => (document.getElementById("rightStreamProgress") || {{}}).textContent || "";
  await wait(() => progress() !== "");
  await frames();
  document.title = "replied";
}})();)JS",
                     json::dump(json::Value("P0-6.2 隔离验收：读取云端真实 Job 状态。")),
                     json::dump(json::Value(std::string(e2e::kReply))));
}

TEST(ConversationWindow, TheSeededConversationPollsTheCloudAndSendsWhatIsTyped) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool or ImageMagick's import is missing (scripts/deps installs them)";
  FakeCloud cloud;
  auto router = wire_mock::start(0);
  ASSERT_TRUE(router) << router.error().display();
  test::TempDir dir{"kestro-user"};
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), router->base_url, kProject, std::nullopt};
  const fs::path config = dir / "home" / "data" / "config.json";
  const std::string status = FakeCloud::status_path(kProject);

  struct State {
    shell::App* app = nullptr;
    FakeCloud* cloud = nullptr;
    std::string status;
    fs::path config;
    std::vector<std::string> titles;
    std::thread input;  // xdotool blocks; the loop must go on meanwhile
    std::string composer;
    int loads = 0, ticks = 0;
    bool signed_in = false, typed = false, closed = false, config_seen = false;
  } st;
  st.cloud = &cloud;
  st.status = status;
  st.config = config;

  entry::WindowRun run;
  run.options.ephemeral = true;
  run.observer = [&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::PageLoaded && ++st.loads > 1) a.window("main")->eval(page_script());
    if (ev.kind != shell::RunEvent::Kind::Ready) return;
    st.app = &a;
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* s = static_cast<State*>(p);
          if (s->closed) return G_SOURCE_REMOVE;
          if (++s->ticks > 1800) {  // a minute and a half
            std::string seen;
            for (const auto& t : s->titles) seen += "\n  " + t;
            ADD_FAILURE() << "the run did not finish; the page showed:" << seen;
            s->closed = true;
            s->app->exit(99);
            return G_SOURCE_REMOVE;
          }
          std::string title = e2e::page_title(*s->app);
          if (s->titles.empty() || s->titles.back() != title) s->titles.push_back(title);
          if (title.starts_with("gate ") && !s->signed_in) {
            s->signed_in = true;
            s->input = e2e::type_sign_in(e2e::screen_point(*s->app, title.substr(5)));
          } else if (title.starts_with("conversation ") && s->composer.empty()) {
            s->composer = e2e::screen_point(*s->app, title.substr(13));
          } else if (!s->composer.empty() && !s->typed && s->cloud->count(s->status) >= kPolls) {
            // Typed while the polling goes on: the 3-second redraw must not
            // take the composer's text or focus away.
            s->typed = true;
            if (s->input.joinable()) s->input.join();
            std::string at = s->composer;
            s->input = std::thread([at] {
              std::system((std::string(e2e::kFocusMain) + " && xdotool mousemove " + at +
                           " click 1 && xdotool type --delay 20 '" + std::string(kMessage) +
                           "' && xdotool key Return")
                              .c_str());
            });
          } else if (title == "replied" && s->typed) {
            s->config_seen = fs::exists(s->config);
            e2e::screenshot("program-conversation.png");
            s->closed = true;
            gtk_window_close(GTK_WINDOW(s->app->window("main")->native_handle()));
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        &st);
  };
  int code = entry::run_window(run);
  if (st.input.joinable()) st.input.join();

  std::string seen;
  for (const auto& t : st.titles) seen += "\n  " + t;
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(st.signed_in) << "the gate was never shown; the page showed:" << seen;
  ASSERT_FALSE(st.composer.empty()) << "the seeded conversation never came up after sign-in; the page showed:" << seen;
  ASSERT_TRUE(st.typed) << "fewer than " << kPolls << " status reads; the page showed:" << seen;

  auto reqs = cloud.requests();
  const FakeCloud::Request* login = nullptr;
  const FakeCloud::Request* message = nullptr;
  std::vector<FakeCloud::Clock::time_point> polls;
  for (const auto& r : reqs) {
    if (r.path == "/api/v1/auth/login" && !login) login = &r;
    if (r.path == FakeCloud::message_path() && !message) message = &r;
    // A sent message asks for one more round at once; the timer's rhythm is
    // read before it.
    if (r.path == status && !message) polls.push_back(r.at);
  }
  ASSERT_NE(login, nullptr);
  for (auto at : polls) EXPECT_GT(at, login->at) << "the project was read before the sign-in";
  ASSERT_GE(polls.size(), kPolls);
  std::string gaps;
  for (std::size_t i = 1; i < polls.size(); ++i)
    gaps += fmt::format(" {}", std::chrono::duration_cast<std::chrono::milliseconds>(polls[i] - polls[i - 1]).count());
  std::printf("%zu status reads, apart (ms):%s\n", polls.size(), gaps.c_str());
  // The rhythm is the page's timer, but the reads are timed where they
  // arrive, after the program's command queue: on a loaded machine one read
  // may come a second late and the next on time, a short gap that is no
  // fault. Over the whole run a timer faster than 3 s (or a second one)
  // shows all the same, so the reads are held to their mean gap.
  EXPECT_GE(polls.back() - polls.front(), (polls.size() - 1) * 2500ms) << "the status reads came faster than every 3 s";
  // Loose on purpose: a loaded machine may skip a tick, never stop polling.
  EXPECT_LE(polls[kPolls - 1] - polls[0], 2 * (kPolls - 1) * 3s) << "the polling fell behind";

  ASSERT_NE(message, nullptr) << "the typed message never reached the cloud; the page showed:" << seen;
  EXPECT_EQ(message->method, "POST");
  EXPECT_EQ(message->authorization, fmt::format("Bearer {}", e2e::kToken));
  auto body = json::parse(message->body);
  ASSERT_TRUE(body) << message->body;
  EXPECT_EQ((*body)["message"], kMessage);
  EXPECT_EQ((*body)["context"]["project_id"], kProject);
  EXPECT_EQ((*body)["context"]["job_id"], e2e::kJobId);

  EXPECT_TRUE(st.config_seen) << "no data/config.json after the first run";
  auto settings = json::parse(test::read_text(config));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["language"], "zh-CN");
}

}  // namespace
}  // namespace kestro
