// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The whole windowed program against the stand-in cloud as scripts/run starts
// it after standin.json was deleted: it knows none of the projects the page
// kept. A conversation whose run was under way and one whose package was
// made both show their project gone from every panel: no run controls, no
// current stage, no download, install page or store delivery, the left
// column's mark says gone, and the conversation stays. The one not opened is
// told gone in the left column before it is opened. A download asked for all
// the same is refused with its cause in words, never the cloud's JSON, and
// calls the stand-in's file its demonstration file. With the stand-in's
// router gone, the executor's start failure is told once, in plain words,
// with the error's own text as its detail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "window_steps.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using e2e::ask;
using e2e::FakeCloud;
using namespace std::chrono_literals;

// Two conversations of projects the stand-in does not know: one under way
// with the run the cloud last reported (its pause, cancel and refresh were
// offered), one delivered with its device build's package made.
constexpr std::string_view kSeed = R"([
  {"id":"s-run","title":"旧项目","product":"旧项目","stage":"开发","projectId":"p-gone-run","jobId":"job-gone-run",
   "cloudJob":{"job_id":"job-gone-run","state":"RUNNING"},
   "agent":{"run":{"status":"RUNNING"},"job":{"job_id":"job-gone-run","state":"RUNNING"},"open_questions":[],"materials":[]},
   "updatedAt":2,"chatLog":[],"messages":[{"role":"user","html":"做一个旧项目"}]},
  {"id":"s-done","title":"旧账本","product":"旧账本","stage":"交付","projectId":"p-gone-done","jobId":"job-gone-done",
   "cloudJob":{"job_id":"job-gone-done","state":"DONE","build_id":"adhoc-1"},"_autoRbTried":true,
   "realBuild":{"state":"finished","ok":true,"size":4096},
   "updatedAt":1,"chatLog":[],"messages":[{"role":"user","html":"做一个旧账本"}]}
])";

// The page's script, the seed stored with `active` open (see
// e2e::seeded_page_script), with the helpers the steps use.
std::string page_script(std::string_view seed, std::string_view active) {
  return e2e::seeded_page_script(seed, active, R"JS(
  window.__g = {
    text,
    // Opens the conversation from the left column; true once it is on screen.
    open: (id, product) => {
      if (localStorage.getItem("p710.active.u-e2e") === id && text("#chatHead .head-title") === product) return true;
      const row = document.querySelector('#leftBody [data-action="sel-session"][data-id="' + id + '"]');
      if (row) row.click();
      return false;
    },
  };
)JS");
}

// What the conversation `id` shows once its project is known to be gone, as
// an expression that gives "gone" when all of it holds.
std::string gone_everywhere(std::string_view id, std::string_view product, std::string_view stage,
                            std::string_view said) {
  return fmt::format(
      "__g.open('{0}', '{1}') && __g.text('#chatHead .pill-text') === '云端没有这个项目' &&"
      " !document.querySelector('[data-action^=\"agent-\"], [data-action^=\"real-build-\"], [data-action^=\"appstore-\"],"
      " [data-action=\"to-test\"], [data-action=\"to-delivery\"]') &&"
      " !document.querySelector('#chatHead .track-step.current, #chatHead [aria-current=\"step\"], #rpPills .rp-pill.on') &&"
      " __g.text('#chatHead .track-step.gone .track-name') === '{2}' &&"
      " !!document.querySelector('#leftBody .sess-row[data-id=\"{0}\"] .sess-dot.gone') &&"
      " !__g.text('#rightBody').includes('Agent 正在按云端状态推进') && __g.text('#messages').includes('{3}')"
      " ? 'gone' : ''",
      id, product, stage, said);
}

using Step = e2e::WindowStep;
using e2e::painted;

// Runs the program with the seed's conversations, `active` open, and the
// steps in order (see e2e::run_window_steps).
std::string run_steps(std::vector<Step>& steps, std::chrono::seconds limit, std::string_view seed = kSeed,
                      std::string_view active = "s-run") {
  return e2e::run_window_steps(
      page_script(seed, active),
      "[document.title, (document.getElementById('chatHead') || {}).textContent || '',"
      " (document.getElementById('rightBody') || {}).textContent || '',"
      " (document.getElementById('leftBody') || {}).textContent || ''].join(' | ').slice(0, 1500)",
      steps, limit);
}

TEST(GoneProject, AProjectTheStandInNoLongerKnowsIsGoneFromEveryPanel) {
  MockRouter router = wire_mock::start(0).value();
  FakeCloud cloud(router, {.seeded_projects = false});
  test::TempDir dir{"kestro-gone"};
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), router.base_url, "", std::string(e2e::kToken)};
  // As scripts/run starts the program beside its stand-in.
  test::EnvGuard standin{"KESTRO_STANDIN", "1"};

  std::vector<Step> steps{
      {"the run under way is gone", nullptr, painted(gone_everywhere("s-run", "旧项目", "开发", "做一个旧项目")), nullptr, "gone-run.png"},
      // Only the open conversation is read by the rounds; the other one is
      // asked about once after the start, and drawn gone where it is listed.
      {"the delivered project, not opened, is told gone in the left column", nullptr,
       painted("localStorage.getItem('p710.active.u-e2e') === 's-run' && __g.text('#chatHead .head-title') === '旧项目' &&"
               " !!document.querySelector('#leftBody .sess-row[data-id=\"s-done\"] .sess-dot.gone') &&"
               " __g.text('#leftBody .sess-row[data-id=\"s-done\"] .sess-stage') === '云端已没有这个项目' ? 'told' : ''"),
       nullptr, "gone-listed.png"},
      {"the delivered project is gone, its demonstration file with it", nullptr,
       painted("(" + gone_everywhere("s-done", "旧账本", "交付", "做一个旧账本") +
               ") && __g.text('#rightArtifacts') === '云端已经没有这个项目，它的演示文件也不能再从云端取回。' ? 'gone' : ''"),
       nullptr, "gone-delivered.png"},
      {"a download asked for all the same names the cause", nullptr,
       "(window.__dl === undefined && (window.__dl = null, window.__KESTRO__.core.invoke('cloud_download_real_build',"
       " { jobId: 'job-gone-done' }).then((r) => { window.__dl = 'downloaded: ' + JSON.stringify(r); },"
       " (e) => { window.__dl = String(e); })), window.__dl || '')",
       nullptr},
  };
  const std::string stopped = run_steps(steps, 150s);
  ASSERT_EQ(stopped, "") << "the run stopped at: " << stopped;
  // The stand-in's file is its demonstration file, in the program's words too.
  EXPECT_EQ(steps[3].got, "云端已经没有这个演示文件（项目或任务不存在）");
  EXPECT_FALSE(cloud.saw("/api/v1/agent/jobs/job-gone-run/pause")) << "a control of the gone run was used";
}

// The stand-in's router gone (nothing listens at its address): the
// executor cannot register, and its row in the development panel says so
// once, the cause in plain words and the error's own text as the detail
// line; the job waits for it.
TEST(GoneRouter, TheExecutorsStartFailureIsToldOnceInPlainWords) {
  MockRouter router = wire_mock::start(0).value();
  FakeCloud cloud(router, {.seeded_projects = true});
  test::TempDir dir{"kestro-gone-router"};
  const std::string dead = fmt::format("http://127.0.0.1:{}", test::closed_port());
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), dead, "", std::string(e2e::kToken)};
  test::EnvGuard standin{"KESTRO_STANDIN", "1"};
  constexpr std::string_view seed = R"([
    {"id":"s-live","title":"记账本","product":"记账本","stage":"开发","projectId":"p-live","jobId":"job-live",
     "cloudJob":{"job_id":"job-live","state":"RUNNING"},"updatedAt":1,"chatLog":[],"messages":[{"role":"user","html":"做一个记账本"}]}
  ])";
  std::vector<Step> steps{
      {"the executor's row says why it cannot start", nullptr,
       painted("__g.open('s-live', '记账本') && (() => {"
               " const rows = [...document.querySelectorAll('#rightAgentStatus .dev-row')]"
               "   .map((r) => [...r.querySelectorAll('.dev-title, .dev-sub')].map((x) => x.textContent));"
               " const row = rows.find((r) => r[0] === '本地执行器启动失败，正在重试');"
               " return row ? JSON.stringify({ row, body: __g.text('#rightBody'), pill: __g.text('#chatHead .pill-text'),"
               "   details: document.querySelectorAll('#rightBody .dev-detail').length }) : ''; })()"),
       nullptr, "router-gone.png"},
  };
  const std::string stopped = run_steps(steps, 120s, seed, "s-live");
  ASSERT_EQ(stopped, "") << "the run stopped at: " << stopped;
  const json::Value got = json::parse(steps[0].got).value();
  const json::Value& row = got["row"];
  ASSERT_EQ(row.size(), 3u) << steps[0].got;
  EXPECT_EQ(row[1], "连不上任务路由，没能登记本地执行器");
  const std::string detail = row[2].get<std::string>();
  ASSERT_TRUE(detail.starts_with("详情：register executor ")) << detail;
  const std::string raw = detail.substr(std::string_view("详情：").size());
  const std::string body = got["body"].get<std::string>();
  EXPECT_EQ(body.find(raw), body.rfind(raw)) << "the raw text is shown once: " << body;
  EXPECT_EQ(got["details"], 1);
  EXPECT_EQ(got["pill"], "等待本地执行器");
}

}  // namespace
}  // namespace kestro
