// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 600
//
// The whole windowed program on the README's road past its end, against the
// stand-in cloud and router as scripts/run starts them: a project is
// delivered and its demonstration file downloaded; the stand-in's file is
// deleted while the program is closed (starting afresh); at the next start
// the project is gone, and 开工 on its plan card, as the card invites, sends
// it again. The header and the panels then follow the new job: 开发 with
// nothing of the job before (no 演示文件已生成 while it runs), then 交付 with
// its own demonstration file, made by itself and downloaded under the new
// job's id.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "standin_window.hpp"
#include "window_steps.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::ask;
using e2e::FakeCloud;
using namespace std::chrono_literals;

using e2e::KeptStandIn;
using e2e::made_and_downloaded;
using e2e::painted;
using e2e::run_plan_steps;
using e2e::kSeed;
using Step = e2e::WindowStep;

TEST(SentAgain, AProjectSentAgainAfterStartingAfreshFollowsItsNewJobEverywhere) {
  test::TempDir dir{"kestro-sent-again"};
  const fs::path file = dir / "home" / "data" / "standin.json";
  test::EnvGuard standin_mark{"KESTRO_STANDIN", "1"};
  std::string project, first_job, first_path, stored;
  {
    KeptStandIn standin(file);
    ASSERT_EQ(standin.said, "");
    e2e::SeededProgramEnv env{dir.path(), standin.cloud.base(), standin.router.base_url, "", std::string(e2e::kToken)};
    std::vector<Step> steps{
        {"开工 on the plan card", nullptr,
         "__a.once('go', '#messages [data-action=\"confirm-go\"]') && __a.rec().stage === '开发' && __a.rec().jobId"
         " ? __a.rec().projectId + ' ' + __a.rec().jobId : ''",
         [&](const std::string& r) {
           project = r.substr(0, r.find(' '));
           first_job = r.substr(r.find(' ') + 1);
         }},
        {"its tasks run", standin.all_done(project), "'ran'", nullptr},
        {"delivered, its demonstration file made and downloaded", standin.hurry(), "", nullptr},
        {"the page's storage", nullptr, "__a.stored()", [&](const std::string& s) { stored = s; }},
    };
    // The step's js names the job known only after the first step.
    steps[2].js = "";
    steps[2].ready = [&] {
      standin.cloud.skip(10s);
      if (steps[2].js.empty()) steps[2].js = made_and_downloaded(first_job);
      return true;
    };
    steps[2].done = [&](const std::string& p) { first_path = p; };
    const std::string stopped = run_plan_steps(kSeed, steps, 150s);
    ASSERT_EQ(stopped, "") << "the first run stopped at: " << stopped;
  }
  ASSERT_FALSE(first_job.empty());
  EXPECT_TRUE(fs::is_regular_file(first_path)) << first_path;
  ASSERT_TRUE(fs::is_regular_file(file));

  // Starting afresh, as the README says: the file deleted while the program
  // is closed.
  fs::remove(file);
  KeptStandIn standin(file);
  ASSERT_EQ(standin.said, "");
  e2e::SeededProgramEnv env{dir.path(), standin.cloud.base(), standin.router.base_url, "", std::string(e2e::kToken)};
  std::string second_job, second_path, header_at_development, finished_reply;
  std::vector<Step> steps{
      {"the project is gone, and its plan card says what 开工 does", nullptr,
       painted("__a.text('#chatHead .pill-text') === '云端没有这个项目' &&"
               " __a.text('#messages .plan-card .plan-note').includes('会把它作为新项目重新提交') ? 'gone' : ''"),
       [](const std::string&) { e2e::screenshot("sent-again-gone.png"); }},
      {"开工 sends it again: the new job under way, nothing of the one before", nullptr,
       painted(fmt::format(
           "__a.once('go', '#messages [data-action=\"confirm-go\"]') && __a.rec().stage === '开发' &&"
           " __a.rec().jobId && __a.rec().jobId !== '{0}' && !__a.rec().realBuild &&"
           " __a.text('#chatHead .pill-text') !== '云端没有这个项目' &&"
           " __a.text('#chatHead .track-step.current .track-name') === '开发' &&"
           " !(__a.text('#chatHead') + __a.text('#rightBody')).includes('演示文件已生成')"
           " ? __a.rec().jobId + '|' + __a.text('#chatHead .pill-text') : ''",
           first_job)),
       [&](const std::string& r) {
         second_job = r.substr(0, r.find('|'));
         header_at_development = r.substr(r.find('|') + 1);
         e2e::screenshot("sent-again-development.png");
       }},
      {"its tasks run", nullptr, "'ran'", nullptr},
      {"delivered, its own demonstration file made and downloaded", nullptr, "", nullptr},
      // A further wish typed to the finished job is told it is finished;
      // nothing says development goes on, and the job stays delivered.
      {"a message to the finished job is answered as finished", nullptr,
       "(() => { if (window.__said === undefined) { window.__said = true;"
       " document.getElementById('userInput').value = '再加一个月度统计'; document.getElementById('sendBtn').click(); }"
       " const b = [...document.querySelectorAll('#messages .bubble')].map((e) => e.textContent);"
       " const i = b.lastIndexOf('再加一个月度统计');"
       " return i >= 0 && i < b.length - 1 && !document.getElementById('typingMsg')"
       " ? b.slice(i).join('|') + '|' + __a.rec().stage : ''; })()",
       [&](const std::string& r) { finished_reply = r; }},
      {"drawn on screen", nullptr,
       painted("__a.text('#chatHead .pill-text') === '演示文件已生成' &&"
               " __a.text('#chatHead .track-step.current .track-name') === '交付' ? 'drawn' : ''"),
       [](const std::string&) { e2e::screenshot("sent-again-delivery.png"); }},
  };
  // The new job is seen at 开发 with its tasks unclaimed: it cannot move on
  // before the page has been looked at, however soon the executor asks.
  standin.router.with_state([](MockState& s) { s.tasks_held = true; });
  steps[2].ready = [&] {
    standin.router.with_state([](MockState& s) { s.tasks_held = false; });
    return standin.all_done(project)();
  };
  steps[3].ready = [&] {
    standin.cloud.skip(10s);
    if (steps[3].js.empty()) steps[3].js = made_and_downloaded(second_job);
    return true;
  };
  steps[3].done = [&](const std::string& p) { second_path = p; };
  const std::string stopped = run_plan_steps(stored, steps, 200s);
  ASSERT_EQ(stopped, "") << "after starting afresh the run stopped at: " << stopped;

  EXPECT_NE(second_job, first_job) << "the stand-in handed the project sent again its old job's id";
  EXPECT_NE(header_at_development, "演示文件已生成") << "the header at 开发 spoke of the job before";
  EXPECT_EQ(fs::path(second_path).filename(), "kestro-" + second_job + ".ipa");
  ASSERT_TRUE(fs::is_regular_file(second_path)) << second_path;
  EXPECT_NE(test::read_text(second_path).find("job: " + second_job + "\n"), std::string::npos)
      << "the file downloaded is not the new job's: " << test::read_text(second_path);
  EXPECT_TRUE(fs::is_regular_file(first_path)) << "the first job's file is still there, untouched";
  EXPECT_EQ(finished_reply, "再加一个月度统计|" + std::string(e2e::kFinishedReply) + "|交付");
}

}  // namespace
}  // namespace kestro
