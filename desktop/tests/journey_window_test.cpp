// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 600
//
// The whole windowed program on the README's road, against the stand-in
// cloud and its task router on loopback: a project started with the plan
// card's 开工 is finished by the executor on this machine even when the
// program was closed before the executor claimed the job's tasks; and of two
// projects started one after the other, the one whose executor moved on says
// so, and moving the executor back finishes it. The development panel counts
// what the executor ran for the project. A project the cloud does not know
// (the stand-in as scripts/run starts it answers 404 for it) is said to be
// gone, runs no more and gets no executor; a revised page is named by its
// name. A change typed in the message box, as the chat asks after a design,
// redraws the page picked on the right and leaves the plan as it was. What
// the stand-in kept carries a delivered project, a paid membership and a job
// under way over to the next start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/transport.hpp"
#include "entry.hpp"
#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"
#include "window_steps.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::ask;
using e2e::FakeCloud;
using namespace std::chrono_literals;

// Two conversations whose plans the cloud proposed, each with its plan card,
// not started yet.
constexpr std::string_view kCard =
    R"(<div class=\"plan-card\"><div class=\"plan-actions\"><button type=\"button\" class=\"plan-go\" )"
    R"(data-action=\"confirm-go\">✅ 就这样，开工</button></div></div>)";
std::string seed(std::string_view more = "") {
  return fmt::format(R"([{1}
  {{"id":"s-a","title":"记账本","product":"记账本","stage":"设计","projectId":null,"updatedAt":2,"chatLog":[],
   "messages":[{{"role":"assistant","html":"{0}"}}],
   "plan":{{"product_positioning":"记账本","feature_list":["记一笔","按月统计"],"tech_stack_suggestion":"SwiftUI"}}}},
  {{"id":"s-b","title":"喝水记录","product":"喝水记录","stage":"设计","projectId":null,"updatedAt":1,"chatLog":[],
   "messages":[{{"role":"assistant","html":"{0}"}}],
   "plan":{{"product_positioning":"喝水记录","feature_list":["记一杯水"],"tech_stack_suggestion":"SwiftUI"}}}}
])",
                     kCard, more);
}

// A conversation whose project the cloud no longer has: it was under way
// when last read, and no design was ever made for it.
constexpr std::string_view kGone =
    R"({"id":"s-gone","title":"旧项目","product":"旧项目","stage":"开发","projectId":"p-gone","jobId":"job-p-gone",)"
    R"("cloudJob":{"job_id":"job-p-gone","state":"RUNNING"},"updatedAt":3,"chatLog":[],)"
    R"("messages":[{"role":"user","html":"做一个旧项目"}]},)";

// The page's script, `list` seeded (see e2e::seeded_page_script), with the
// helpers the steps use.
std::string page_script(std::string_view list) {
  return e2e::seeded_page_script(list, "s-a", R"JS(
  window.__j = {
    text, rec,
    stored: () => localStorage.getItem(key) || "",
    // Opens the conversation from the left column; true once it is on screen.
    open: (id) => {
      if (localStorage.getItem("p710.active.u-e2e") === id && text("#chatHead .head-title") === rec(id).product) return true;
      const row = document.querySelector('#leftBody [data-action="sel-session"][data-id="' + id + '"]');
      if (row) row.click();
      return false;
    },
    // Clicks the plan card's 开工 once; the project's id once the start went through.
    start: (id) => {
      if (!__j.open(id)) return "";
      if (!clicked[id]) {
        const go = document.querySelectorAll('#messages [data-action="confirm-go"]');
        if (!go.length) return "";
        clicked[id] = true;
        go[go.length - 1].click();
      }
      const r = rec(id);
      return r.stage === "开发" && r.projectId && r.jobId ? r.projectId : "";
    },
    // The stage of the conversation, once it is on screen.
    stage: (id) => (__j.open(id) ? rec(id).stage || "" : ""),
    // Clicks what `selector` finds, once for `key`; true once it was clicked.
    once: (key, selector) => {
      if (clicked[key]) return true;
      const e = document.querySelector(selector);
      if (e) { clicked[key] = true; e.click(); }
      return !!e;
    },
    // Sends `words` from the composer, once for `key`.
    say: (key, words) => {
      if (clicked[key]) return true;
      clicked[key] = true;
      document.getElementById("userInput").value = words;
      document.getElementById("sendBtn").click();
      return true;
    },
  };
)JS");
}

// One step of a run: once `ready` holds (when given), `js` is asked until it
// gives a non-empty string (none: the step is over at once), which `done` gets.
struct Step {
  std::string what;
  std::function<bool()> ready;
  std::string js;
  std::function<void(const std::string&)> done;
};

// One run of the program as the signed-in demo user: the steps in order,
// each tried every 100 ms; the window is closed as its user would after the
// last one, or when `limit` has passed.
struct ProgramRun {
  ProgramRun(std::string l, std::vector<Step> s) : list(std::move(l)), steps(std::move(s)) {}

  std::string list;  // the conversations the page starts with
  std::vector<Step> steps;
  std::chrono::seconds limit{150};

  shell::App* app = nullptr;
  std::size_t at = 0, ticks = 0;
  bool asking = false, ready = false, over = false;
  std::chrono::steady_clock::time_point began;
  std::string seen;  // what the page last showed, for a failure's message

  // The exit code, and the step the run stopped at (with what the page
  // showed) when it did not finish.
  std::pair<int, std::string> go() {
    entry::WindowRun run;
    run.options.ephemeral = true;
    run.observer = [this](shell::App& a, const shell::RunEvent& ev) {
      if (ev.kind == shell::RunEvent::Kind::PageLoaded) a.window("main")->eval(page_script(list));
      if (ev.kind != shell::RunEvent::Kind::Ready) return;
      app = &a;
      began = std::chrono::steady_clock::now();
      g_timeout_add(100, [](gpointer p) -> gboolean { return static_cast<ProgramRun*>(p)->tick(); }, this);
    };
    const int code = entry::run_window(run);
    return {code, at < steps.size() ? steps[at].what + "; the page showed: " + seen : std::string()};
  }

  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); }
  // The step is over: said with the time since the window came up.
  void passed() {
    std::printf("%6.1f s  %s\n", seconds(), steps[at].what.c_str());
    std::fflush(stdout);
    ++at;
  }

  gboolean tick() {
    if (over) return G_SOURCE_REMOVE;
    if (std::chrono::steady_clock::now() - began > limit || at == steps.size()) {
      over = true;
      gtk_window_close(GTK_WINDOW(app->window("main")->native_handle()));
      return G_SOURCE_REMOVE;
    }
    if (!ready && e2e::page_title(*app) == "ready") {
      ready = true;
      std::printf("%6.1f s  the page is ready\n", seconds());
    }
    if (asking) return G_SOURCE_CONTINUE;
    if (++ticks % 20 == 0) {
      asking = true;
      ask(*app,
          "[document.title, localStorage.getItem('p710.active.u-e2e'),"
          " (document.getElementById('chatHead') || {}).textContent || '',"
          " (document.getElementById('messages') || {}).textContent || '',"
          " (document.getElementById('rightAgentStatus') || {}).textContent || ''].join(' | ').slice(-1500)",
          [this](std::string r) {
            asking = false;
            seen = std::move(r);
          });
      return G_SOURCE_CONTINUE;
    }
    if (!ready) return G_SOURCE_CONTINUE;
    Step& s = steps[at];
    if (s.ready && !s.ready()) return G_SOURCE_CONTINUE;
    if (s.js.empty()) {
      if (s.done) s.done("");
      passed();
      return G_SOURCE_CONTINUE;
    }
    asking = true;
    ask(*app, s.js, [this](std::string r) {
      asking = false;
      if (r.empty() || at == steps.size()) return;
      if (steps[at].done) steps[at].done(r);
      passed();
    });
    return G_SOURCE_CONTINUE;
  }
};

// The tasks the router holds for `project`: (all, completed, still waiting to be claimed).
struct Tasks {
  int all = 0, completed = 0, unclaimed = 0;
};
Tasks tasks_of(const MockRouter& router, const std::string& project) {
  return router.with_state([&](MockState& s) {
    Tasks t;
    for (const auto& [id, task] : s.tasks) {
      if (task.task.project_id != project) continue;
      ++t.all;
      t.completed += task.status == "COMPLETED";
      t.unclaimed += task.status == "CREATED";
    }
    return t;
  });
}

std::string js_text(std::string_view s) { return json::dump(json::Value(std::string(s))); }

// The panel's count of what the executor ran for the current conversation's project.
std::string counted(int n) {
  return fmt::format("__j.text('#rightAgentStatus').includes({}) ? 'counted' : ''",
                     js_text(fmt::format("认领 {0} 个任务 · 完成 {0} 个", n)));
}

struct Journey {
  explicit Journey(FakeCloud::Options options = {}) : cloud(router, std::move(options)) {}

  MockRouter router = wire_mock::start(0).value();
  FakeCloud cloud;
  test::TempDir dir{"kestro-journey"};
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), router.base_url, "", std::string(e2e::kToken)};

  // While held, the router hands the executor no task: each waits,
  // unclaimed, for as long as the test needs it to.
  void hold_tasks(bool held) {
    router.with_state([held](MockState& s) { s.tasks_held = held; });
  }

  std::function<bool()> all_done(const std::string& project) {
    return [this, &project] {
      const Tasks t = tasks_of(router, project);
      return t.all > 0 && t.completed == t.all;
    };
  }
  // Moves the cloud's clock on a little at every try, so the jobs' later
  // stages (the file check, the test build) come without their real wait.
  std::function<bool()> hurry() {
    return [this] {
      cloud.skip(10s);
      return true;
    };
  }
};

TEST(Journey, AJobInterruptedByARestartIsFinishedByTheExecutorAfterIt) {
  Journey j;
  std::string project, stored;
  // The window closes with the job's tasks unclaimed, however soon the
  // executor asks for work.
  j.hold_tasks(true);
  ProgramRun first{seed(),
            {{"开工", nullptr, "__j.start('s-a')", [&](const std::string& p) { project = p; }},
             {"the page's storage", nullptr, "__j.stored()",
              [&](const std::string& s) { stored = s; }}}};
  auto [code, stopped] = first.go();
  ASSERT_EQ(stopped, "") << "the first run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
  const Tasks before = tasks_of(j.router, project);
  ASSERT_GT(before.all, 0) << "the job handed no task to the executor";
  ASSERT_EQ(before.unclaimed, before.all) << "a task was claimed while the router held them";
  j.hold_tasks(false);

  // The next start: the same folders, the conversations as the page stored them.
  ProgramRun second{stored,
             {{"the tasks run after the restart", j.all_done(project), "", nullptr},
              {"the panel counts them", nullptr, counted(before.all), nullptr},
              {"the job is finished", j.hurry(), "__j.stage('s-a') === '交付' ? 'done' : ''",
               [](const std::string&) { e2e::screenshot("journey-restart.png"); }}}};
  std::tie(code, stopped) = second.go();
  EXPECT_EQ(stopped, "") << "after the restart the run stopped at: " << stopped << " (router: "
                         << tasks_of(j.router, project).completed << " of " << before.all << " tasks completed)";
  EXPECT_EQ(code, 0);
}

TEST(Journey, OfTwoProjectsTheOneWaitingSaysSoAndMovingTheExecutorFinishesIt) {
  Journey j;
  std::string a, b;
  // 记账本's tasks wait, unclaimed, until the executor has moved on to
  // 喝水记录, however soon it asks for work in between.
  j.hold_tasks(true);
  ProgramRun run{seed(),
          {{"开工 for 记账本", nullptr, "__j.start('s-a')", [&](const std::string& p) { a = p; }},
           {"开工 for 喝水记录", nullptr, "__j.start('s-b')", [&](const std::string& p) { b = p; }},
           {"喝水记录's tasks run",
            [&, done = j.all_done(b)] {
              j.hold_tasks(false);
              return done();
            },
            "", nullptr},
           {"记账本 says whom the executor serves, and moves it",
            nullptr,
            "__j.open('s-a') && __j.text('#rightAgentStatus').includes('本地执行器正在为「喝水记录」工作') &&"
            " __j.text('#chatHead .status-pill').includes('等待本地执行器')"
            " ? (document.querySelector('[data-action=\"executor-move\"]').click(), 'moved') : ''",
            nullptr},
           {"记账本's tasks run", j.all_done(a), "", nullptr},
           {"the panel counts them", nullptr, counted(2), nullptr},
           {"记账本 is finished", j.hurry(), "__j.stage('s-a') === '交付' ? 'a' : ''", nullptr},
           {"喝水记录 is finished", j.hurry(), "__j.stage('s-b') === '交付' ? 'b' : ''",
            [](const std::string&) { e2e::screenshot("journey-two-projects.png"); }}}};
  auto [code, stopped] = run.go();
  EXPECT_EQ(stopped, "") << "the run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
  EXPECT_NE(a, b);
}

// Against the stand-in as scripts/run starts it, a delivered project's
// device build is the stand-in's demonstration file: downloaded, the chat
// calls it that, and the delivery panel never calls anything of it an
// installable package.
TEST(Journey, TheStandInsDemonstrationFileIsDownloadedAsWhatItIs) {
  Journey j;
  test::EnvGuard standin{"KESTRO_STANDIN", "1"};
  std::string project, path, panel, chat;
  ProgramRun run{
      seed(),
      {{"开工 for 记账本", nullptr, "__j.start('s-a')", [&](const std::string& p) { project = p; }},
       {"记账本's tasks run", j.all_done(project), "", nullptr},
       {"记账本 is delivered", j.hurry(), "__j.stage('s-a') === '交付' ? 'done' : ''", nullptr},
       // The stand-in makes the file by itself once the job is done.
       {"the demonstration file is made and downloaded", j.hurry(),
        "__j.text('#rightRealBuild').includes('演示文件已生成') &&"
        " __j.once('download', '#rightRealBuild [data-action=\"real-build-download\"]') &&"
        " ([...document.querySelectorAll('#messages .bubble')].map((b) => b.textContent)"
        "   .find((t) => t.startsWith('演示文件已下载到：')) || '').slice('演示文件已下载到：'.length)",
        [&](const std::string& p) { path = p; }},
       {"what the chat and the delivery panel say", nullptr,
        "JSON.stringify([__j.text('#messages'), __j.text('#rightBody')])",
        [&](const std::string& r) {
          const json::Value v = json::parse(r).value_or(json::Value());
          if (!v.is_array() || v.size() != 2) return;
          chat = v[0].get<std::string>();
          panel = v[1].get<std::string>();
          e2e::screenshot("journey-demonstration-file.png");
        }}}};
  auto [code, stopped] = run.go();
  EXPECT_EQ(stopped, "") << "the run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_regular_file(path)) << "the chat named " << path;
  EXPECT_EQ(chat.find("安装包已下载到"), std::string::npos) << chat;
  EXPECT_NE(panel.find("演示文件"), std::string::npos) << panel;
  // Every line of the panel, the job's own summary in its record included.
  EXPECT_EQ(panel.find("可安装的安装包"), std::string::npos) << "the delivery panel: " << panel;
}

TEST(Journey, AProjectTheCloudDoesNotKnowIsSaidToBeGoneAndGetsNoExecutor) {
  Journey j({.seeded_projects = false});
  // The conversation on screen tells that its project is gone: no 正在执行,
  // no offer of the executor or of the next stage, no design stage done.
  const std::string told =
      "__j.open('s-gone') && __j.text('#chatHead .pill-text') === '云端没有这个项目' &&"
      " !__j.text('#chatHead').includes('正在执行') &&"
      " __j.text('#rightStreamProgress').startsWith('云端已经没有这个项目了（项目不存在）') &&"
      " __j.text('#rightAgentStatus').includes('本地执行器不为这个项目工作') &&"
      " !document.querySelector('[data-action=\"executor-move\"], [data-action=\"to-test\"]') &&"
      " [...document.querySelectorAll('#chatHead .track-step.done .track-name')].map((e) => e.textContent).join() === '需求'"
      " ? 'told' : ''";
  std::string refusal;
  ProgramRun run{
      seed(kGone),
      {{"a design for 记账本 and a revision of its list page, named by its name", nullptr,
        "__j.open('s-a') && __j.once('render', '#rightBody [data-action=\"do-render\"]') &&"
        " __j.rec('s-a').renderState === 'done' && __j.once('list', '.design-thumb[data-page=\"list\"]') &&"
        " __j.once('revise', '[data-action=\"to-revise\"]') && __j.say('words', '标题大一点') &&"
        " __j.text('#messages').includes('好的，正在改「列表页」这一页的效果图') &&"
        " __j.text('#messages').includes('「列表页」改到第 2 版了') && !__j.text('#messages').includes('「list」') ? 'named' : ''",
        nullptr},
       {"开工 for 记账本", nullptr, "__j.start('s-a')", nullptr},
       {"the project the cloud does not know says so", nullptr, told, nullptr},
       {"the program refuses to bind the executor to it", nullptr,
        "(window.__bind === undefined && (window.__bind = null, window.__KESTRO__.core.invoke('cloud_bind_executor',"
        " { projectId: 'p-gone' }).then(() => { window.__bind = 'bound'; }, (e) => { window.__bind = String(e); })),"
        " window.__bind || '')",
        [&](const std::string& r) { refusal = r; }},
       {"after the refusal it still says so", nullptr, told,
        [](const std::string&) { e2e::screenshot("journey-project-unknown.png"); }}}};
  auto [code, stopped] = run.go();
  EXPECT_EQ(stopped, "") << "the run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(refusal, "云端没有这个项目（项目不存在）");
}

TEST(Journey, AChangeTypedForAPickedDesignPageRedrawsItAndLeavesThePlan) {
  Journey j;
  // The stand-in takes any sentence of a planning conversation as a feature
  // of the plan ("记下了：…"); a design remark must never get there.
  const std::string plan_kept =
      "JSON.stringify(__j.rec('s-a').plan.feature_list) === '[\"记一笔\",\"按月统计\"]' &&"
      " !__j.text('#messages').includes('记下了')";
  ProgramRun run{
      seed(),
      {{"a design for 记账本, and the chat says how to change a page", nullptr,
        "__j.open('s-a') && __j.once('render', '#rightBody [data-action=\"do-render\"]') &&"
        " __j.rec('s-a').renderState === 'done' &&"
        " __j.text('#messages').includes('不满意就在右边点那一页，再在输入框里告诉我改哪里') ? 'drawn' : ''",
        nullptr},
       {"列表页 picked on the right; the message box names it", nullptr,
        "__j.once('list', '.design-thumb[data-page=\"list\"]') &&"
        " document.getElementById('userInput').placeholder.startsWith('告诉我「列表页」要怎么改') &&"
        " !document.getElementById('reviseBar').hidden ? 'picked' : ''",
        nullptr},
       {"the change typed in the message box redraws 列表页 as v2", nullptr,
        "__j.say('words', '标题大一点') && __j.text('#messages').includes('「列表页」改到第 2 版了') &&"
        " __j.text('.design-thumb[data-page=\"list\"] .thumb-v') === 'v2' &&"
        " __j.text('.phone-bar') === '列表页 · v2' ? 'redrawn' : ''",
        nullptr},
       {"the plan is unchanged", nullptr, plan_kept + " ? 'kept' : ''", nullptr},
       // The picture is of the state above once its images are in and two
       // frames have been drawn since.
       {"drawn on screen", nullptr,
        "![...document.images].every((i) => i.complete) ? '' : (window.__drawn === undefined && (window.__drawn = '',"
        " requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawn = 'drawn'; }))), window.__drawn)",
        [](const std::string&) { e2e::screenshot("journey-revise-from-chat.png"); }}}};
  auto [code, stopped] = run.go();
  EXPECT_EQ(stopped, "") << "the run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
}

// The stand-in of scripts/run as this test runs it: a router and a cloud
// that answers 404 for a project it does not know, keeping what it knows in
// the application home's standin.json (before it answers, as scripts/run's
// does), read back from there when it starts again.
struct KeptStandIn {
  explicit KeptStandIn(const fs::path& file) : kept(file) {
    said = kept.load(cloud);
    cloud.keep_with([this] { return kept.save(cloud); });
  }
  e2e::StateFile kept;
  MockRouter router = wire_mock::start(0).value();
  FakeCloud cloud{router, {.seeded_projects = false}};
  std::string said;  // what loading the file said; empty when it was read or not there
};

// A journey to 交付, a paid membership and a second project under way when
// the window closes; the next start, against a stand-in started afresh from
// what the first one kept, shows the delivered project delivered, the
// membership paid and the second project's job going on to its end. (The
// first stand-in's file holds a finished job, which its reader used to
// refuse: every project then read 云端没有这个项目.)
TEST(Journey, TheNextStartKnowsTheDeliveredProjectTheMembershipAndTheJobUnderWay) {
  test::TempDir dir{"kestro-journey-kept"};
  const fs::path file = dir / "home" / "data" / "standin.json";
  const std::string is_member = "__j.text('#accountState b') === '会员' ? 'member' : ''";
  std::string a, b, stored;
  {
    KeptStandIn standin(file);
    ASSERT_EQ(standin.said, "");
    // The membership, ordered and paid (the order pays itself once read a
    // few seconds on).
    auto order = cloud::cloud_http_with_base_auth(standin.cloud.base(), "POST", "/api/v1/orders",
                                                  R"({"sku_code":"vartelo_membership_88_cny_month"})",
                                                  "application/json", std::string(e2e::kToken));
    ASSERT_TRUE(order && order->status == 201) << (order ? order->text : order.error());
    standin.cloud.skip(6s);
    auto paid = cloud::cloud_http_with_base_auth(
        standin.cloud.base(), "GET",
        "/api/v1/orders/" + json::parse(order->text).value()["order_id"].get<std::string>(), "", std::nullopt,
        std::string(e2e::kToken));
    ASSERT_TRUE(paid && paid->text.find("fulfilled") != std::string::npos) << (paid ? paid->text : paid.error());

    e2e::SeededProgramEnv env{dir.path(), standin.cloud.base(), standin.router.base_url, "",
                              std::string(e2e::kToken)};
    auto all_done = [&](const std::string& project) {
      return [&standin, &project] {
        const Tasks t = tasks_of(standin.router, project);
        return t.all > 0 && t.completed == t.all;
      };
    };
    auto hurry = [&] {
      standin.cloud.skip(10s);
      return true;
    };
    ProgramRun first{seed(),
                     {{"开工 for 记账本", nullptr, "__j.start('s-a')", [&](const std::string& p) { a = p; }},
                      {"记账本's tasks run", all_done(a), "", nullptr},
                      {"记账本 is delivered", hurry, "__j.stage('s-a') === '交付' ? 'done' : ''", nullptr},
                      {"the membership shows", nullptr, is_member, nullptr},
                      // 喝水记录's job is still under way when the window
                      // closes: its tasks wait, unclaimed, for the next start.
                      {"开工 for 喝水记录",
                       [&] {
                         standin.router.with_state([](MockState& s) { s.tasks_held = true; });
                         return true;
                       },
                       "__j.start('s-b')", [&](const std::string& p) { b = p; }},
                      {"the page's storage", nullptr, "__j.stored()", [&](const std::string& s) { stored = s; }}}};
    auto [code, stopped] = first.go();
    ASSERT_EQ(stopped, "") << "the first run stopped at: " << stopped;
    EXPECT_EQ(code, 0);
  }

  KeptStandIn standin(file);
  ASSERT_EQ(standin.said, "") << "the next start refused what the first one kept";
  e2e::SeededProgramEnv env{dir.path(), standin.cloud.base(), standin.router.base_url, "", std::string(e2e::kToken)};
  auto state_of_b = [&] {
    auto r = cloud::cloud_http_with_base_auth(standin.cloud.base(), "GET", FakeCloud::status_path(b), "",
                                              std::nullopt, std::string(e2e::kToken));
    const json::Value v = r ? json::parse(r->text).value_or(json::Value()) : json::Value();
    return v.is_object() && v.contains("job") ? v["job"].value("state", std::string()) : std::string();
  };
  const std::string still_b = state_of_b();
  EXPECT_TRUE(still_b == "RUNNING" || still_b == "VERIFYING") << "喝水记录's job was over before the window closed: "
                                                               << still_b;
  ProgramRun second{
      stored,
      {{"the membership is still paid", nullptr, is_member, nullptr},
       {"喝水记录's tasks run", [&] {
          const Tasks t = tasks_of(standin.router, b);
          return t.all > 0 && t.completed == t.all;
        }, "", nullptr},
       {"喝水记录 is delivered", [&] {
          standin.cloud.skip(10s);
          return true;
        }, "__j.stage('s-b') === '交付' ? 'b' : ''", nullptr},
       {"记账本 is still delivered, and known to the cloud", nullptr,
        "__j.stage('s-a') === '交付' && !__j.rec('s-a').projectUnknown &&"
        " __j.text('#chatHead .pill-text') !== '云端没有这个项目' ? 'a' : ''",
        [](const std::string&) { e2e::screenshot("journey-kept.png"); }}}};
  auto [code, stopped] = second.go();
  EXPECT_EQ(stopped, "") << "after the restart the run stopped at: " << stopped;
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kestro
