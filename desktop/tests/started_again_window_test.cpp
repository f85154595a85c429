// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 600
//
// The whole windowed program against the stand-in cloud and router as
// scripts/run starts them: a job that ended without a build is started
// again for real. 开工 starts a project; its job is cancelled from the
// development panel, or fails (its first local task cannot write the
// project's README.md, a folder stands there); the panels say so (never a
// finished look); then 开工 on the plan card, which still offers it, starts
// a new job under a new id, whose tasks the executor runs, to 交付 and its
// own demonstration file, downloaded under the new job's id.
//
// The router holds the first job's tasks back until the test has acted on
// the job (cancelled it, or put the folder in place), so no executor can
// finish them first however quick or slow the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "new_user_window.hpp"
#include "standin_window.hpp"
#include "test_support.hpp"
#include "window_steps.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::KeptStandIn;
using e2e::made_and_downloaded;
using e2e::painted;
using Step = e2e::WindowStep;

// The folder the executor keeps `project`'s files in, under the program's
// workspace `ws`; empty until the executor was bound to it.
fs::path project_folder(const fs::path& ws, const std::string& project) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ws / "desktop" / "exec", ec))
    if (e.is_directory() && fs::exists(e.path() / "executor.json")) return e.path() / project;
  return {};
}

struct Case {
  std::string how;    // "cancelled", "failed"
  std::string state;  // the job's state as the cloud words it
  std::string pill;   // as the header words it
};

TEST(StartedAgain, AJobCancelledOrFailedIsStartedAgainAsANewJobToItsOwnFile) {
  for (const Case& c : {Case{"cancelled", "CANCELLED", "已取消"}, Case{"failed", "FAILED", "执行未成功"}}) {
    SCOPED_TRACE(c.how);
    test::TempDir dir{"kestro-started-again"};
    test::EnvGuard standin_mark{"KESTRO_STANDIN", "1"};
    KeptStandIn standin(dir / "home" / "data" / "standin.json");
    ASSERT_EQ(standin.said, "");
    e2e::SeededProgramEnv env{dir.path(), standin.cloud.base(), standin.router.base_url, "", std::string(e2e::kToken)};
    const auto hold = [&](bool held) { standin.router.with_state([&](MockState& s) { s.tasks_held = held; }); };
    hold(true);
    std::string project, ended, job, path, readme;

    // What the page shows of the job that ended, once drawn.
    const std::string ended_shown = painted(fmt::format(
        "__a.rec().cloudJob && __a.rec().cloudJob.state === '{0}' && __a.text('#chatHead .pill-text') === '{1}' &&"
        " __a.text('#chatHead .track-step.stopped .track-name') === '开发' &&"
        " __a.text('.sess-row.active .sess-stage') === '开发 · {1}' &&"
        " __a.text('#rightStreamProgress').includes('{1}') && !__a.text('#rightStreamProgress').includes('✅')"
        " ? __a.text('#rightStreamProgress') : ''",
        c.state, c.pill));
    std::vector<Step> steps{
        {"开工 on the plan card: the job under way", nullptr,
         "__a.once('go', '#messages [data-action=\"confirm-go\"]') && __a.rec().stage === '开发' && __a.rec().jobId"
         " ? __a.rec().projectId + ' ' + __a.rec().jobId : ''",
         [&](const std::string& r) {
           project = r.substr(0, r.find(' '));
           ended = r.substr(r.find(' ') + 1);
         }},
        {c.how == "cancelled" ? "cancelled from the development panel" : "its first task meets a folder for its file",
         nullptr, "", nullptr},
        {"the panels say it ended, never finished", nullptr, ended_shown,
         [&](const std::string&) { e2e::screenshot("started-again-" + c.how + ".png"); }},
        {"开工 again starts a new job", nullptr, "", [&](const std::string& r) { job = r; }},
        {"its tasks run", nullptr, "'ran'", nullptr},
        {"delivered, its own demonstration file made and downloaded", nullptr, "", nullptr},
        {"drawn on screen", nullptr,
         painted("__a.text('#chatHead .pill-text') === '演示文件已生成' &&"
                 " __a.text('#chatHead .track-step.current .track-name') === '交付' &&"
                 " __a.text('.sess-row.active .sess-stage') === '交付' ? 'drawn' : ''"),
         [&](const std::string&) { e2e::screenshot("started-again-" + c.how + "-delivered.png"); }},
    };
    if (c.state == "CANCELLED") {
      steps[1].js = "__a.once('cancel', '#rightBody [data-action=\"agent-cancel\"]') ? 'clicked' : ''";
    } else {
      // The executor's folder of the project is there once it was bound to
      // it; the job's tasks are handed out once the folder is in place.
      steps[1].ready = [&] {
        const fs::path folder = project_folder(dir / "ws", project);
        if (folder.empty()) return false;
        readme = (folder / "README.md").string();
        fs::create_directories(fs::path(readme) / "kept");
        hold(false);
        return true;
      };
      steps[1].js = "'ready'";
      steps[2].ready = [&] {
        standin.cloud.skip(std::chrono::seconds(10));
        return true;
      };
    }
    // The folder goes, and tasks are handed out again, before the new start.
    // Once: the step is tried again until the page says the new job is under
    // way, and by then its first task may have written README.md there.
    steps[3].ready = [&] {
      hold(false);
      if (!readme.empty()) fs::remove_all(std::exchange(readme, {}));
      if (steps[3].js.empty())
        steps[3].js = fmt::format(
            "__a.once('again', '#messages [data-action=\"confirm-go\"]') && __a.rec().jobId &&"
            " __a.rec().jobId !== '{}' && __a.rec().cloudJob && ['RUNNING', 'QUEUED'].includes(__a.rec().cloudJob.state) &&"
            " __a.text('#messages').includes('云端已接单') && __a.text('#chatHead .track-step.current .track-name') === '开发'"
            " ? __a.rec().jobId : ''",
            ended);
      return true;
    };
    steps[4].ready = standin.all_done(project, job);
    steps[5].ready = [&] {
      standin.cloud.skip(std::chrono::seconds(10));
      if (steps[5].js.empty()) steps[5].js = made_and_downloaded(job);
      return true;
    };
    steps[5].done = [&](const std::string& p) { path = p; };
    const std::string stopped = e2e::run_plan_steps(e2e::kSeed, steps, std::chrono::seconds(240));
    ASSERT_EQ(stopped, "") << "the run stopped at: " << stopped;

    EXPECT_NE(job, ended) << "the ended job was followed again";
    EXPECT_TRUE(job.starts_with("job-" + project + "-")) << job;
    EXPECT_EQ(steps[2].got.find("2 / 2"), std::string::npos) << steps[2].got;
    EXPECT_EQ(fs::path(path).filename(), "kestro-" + job + ".ipa");
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_NE(test::read_text(path).find("job: " + job + "\n"), std::string::npos) << test::read_text(path);
    // The job that ended stays as it ended, beside the project's new one.
    std::string ended_state;
    const json::Value kept = json::parse(standin.cloud.snapshot()).value();
    for (const auto& j : kept["jobs"])
      if (j["id"] == ended) ended_state = j["state"];
    EXPECT_EQ(ended_state, c.state);
  }
}

}  // namespace
}  // namespace kestro
