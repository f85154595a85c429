// The windowed program on the stand-in's road, as the window tests that
// walk it share: one conversation with the plan card the cloud proposed, the
// page's helpers for the steps, the stand-in of scripts/run keeping what it
// knows in standin.json, and the step that waits for a job's demonstration
// file to be made by itself and downloaded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_cloud.hpp"
#include "kestro/wire_mock.hpp"
#include "window_steps.hpp"

namespace kestro::e2e {

// One conversation whose plan the cloud proposed, with its plan card, not
// started yet.
inline constexpr std::string_view kSeed =
    R"([{"id":"s-a","title":"记账本","product":"记账本","stage":"设计","projectId":null,"updatedAt":2,"chatLog":[],)"
    R"("messages":[{"role":"assistant","html":"<div class=\"plan-card\"><div class=\"plan-actions\"><button type=\"button\" )"
    R"(class=\"plan-go\" data-action=\"confirm-go\">✅ 就这样，开工</button></div></div>"}],)"
    R"("plan":{"product_positioning":"记账本","feature_list":["记一笔","按月统计"],"tech_stack_suggestion":"SwiftUI"}}])";

// The page's script, `list` seeded (see e2e::seeded_page_script), with the
// helpers the steps use.
inline std::string page_script(std::string_view list) {
  return seeded_page_script(list, "s-a", R"JS(
  window.__a = {
    text, rec: () => rec("s-a"),
    stored: () => localStorage.getItem(key) || "",
    // Clicks what `selector` finds (its last one), once for `key`; true once clicked.
    once: (key, selector) => {
      if (clicked[key]) return true;
      const all = document.querySelectorAll(selector);
      if (all.length) { clicked[key] = true; all[all.length - 1].click(); }
      return !!all.length;
    },
    // Where the chat says the demonstration file of the job `job` went.
    downloaded: (job) => ([...document.querySelectorAll("#messages .bubble")].map((b) => b.textContent)
      .find((t) => t.startsWith("演示文件已下载到：") && t.includes("kestro-" + job + ".ipa")) || "").slice("演示文件已下载到：".length),
  };
)JS");
}

using Step = WindowStep;

// What the page showed last, for a failure's message.
inline constexpr std::string_view kLook =
    "[(document.getElementById('chatHead') || {}).textContent || '',"
    " (document.getElementById('rightBody') || {}).textContent || '',"
    " (document.getElementById('messages') || {}).textContent.slice(-400) || ''].join(' | ').slice(0, 1500)";

// One run of the program as the signed-in demo user with `list` as its
// conversations, the steps in order (see e2e::run_window_steps).
inline std::string run_plan_steps(std::string_view list, std::vector<Step>& steps, std::chrono::seconds limit) {
  return run_window_steps(page_script(list), std::string(kLook), steps, limit);
}

// The stand-in of scripts/run: a router and a cloud that answers 404 for a
// project it does not know, keeping what it knows in the application home's
// standin.json before it answers, read back from there when it starts.
struct KeptStandIn {
  explicit KeptStandIn(const std::filesystem::path& file) : kept(file) {
    said = kept.load(cloud);
    cloud.keep_with([this] { return kept.save(cloud); });
  }
  StateFile kept;
  MockRouter router = wire_mock::start(0).value();
  FakeCloud cloud{router, {.seeded_projects = false}};
  std::string said;
  static inline const std::string kAnyJob;

  // Every task the router holds for `project` is done (of the job `job`
  // alone, when one is given: those of a job that ended never are). Both
  // are read when asked, so they may be known only later; they are the
  // caller's, and must outlive the step.
  std::function<bool()> all_done(const std::string& project) { return all_done(project, kAnyJob); }
  std::function<bool()> all_done(const std::string& project, const std::string& job) {
    return [this, &project, &job] {
      return router.with_state([&](MockState& s) {
        int all = 0, completed = 0;
        for (const auto& [id, task] : s.tasks)
          if (task.task.project_id == project && id.starts_with(job)) {
            ++all;
            completed += task.status == "COMPLETED";
          }
        return all > 0 && completed == all;
      });
    };
  }
  // Moves the cloud's clock on at every try: the file check, the test build
  // and the device build come without their real wait.
  std::function<bool()> hurry() {
    return [this] {
      cloud.skip(std::chrono::seconds(10));
      return true;
    };
  }
};

// The demonstration file of the job `job` is made by itself at 交付, and
// downloaded: the step gives the path the chat names.
inline std::string made_and_downloaded(const std::string& job) {
  return fmt::format(
      "__a.rec().stage === '交付' && __a.rec().jobId === '{0}' && __a.text('#rightRealBuild').includes('演示文件已生成') &&"
      " __a.once('download-{0}', '#rightRealBuild [data-action=\"real-build-download\"]') && __a.downloaded('{0}')",
      job);
}

}  // namespace kestro::e2e
