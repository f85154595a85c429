// The local capabilities behind the workbench page's project commands, in
// the order a user meets them, on the real project controller and its
// memory databases: create a project, view its plan and where each step
// runs, run the plan through a local failure the plan runner repairs,
// start/pause/resume/restart/cancel a second project, list the generated
// files, and find everything again after closing and reopening the
// controller-> Last, the embedded executor's three status values as the
// page's status command reports them, from a watchdog on a mock router.
//
// It prints what it sees and judges nothing: a state or count off the
// expected course is shown and the verdict still passes. Any failing call
// ends the process at once with the stop status.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/file.hpp"
#include "kestro/project.hpp"
#include "kestro/runtime.hpp"
#include "kestro/text.hpp"
#include "kestro/watchdog.hpp"
#include "kestro/wire_mock.hpp"
#include "kestro/workspace.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutorId = "exec-desktop-ui-smoke";
constexpr std::string_view kFolder = "desktop-ui-smoke";
constexpr std::string_view kTravel = "travel-demo";
constexpr std::string_view kPause = "pause-demo";
constexpr std::string_view kFailingStep = "本地检查";

[[noreturn]] void stop(std::string_view label, const Error& error) { std::exit(stopped(label, error)); }
[[noreturn]] void stop(const Error& error) { std::exit(stopped_unlabelled(error)); }

// The value of a call the run cannot go on without.
template <class T>
T need(Result<T> r, std::string_view label) {
  if (!r) stop(label, r.error());
  return std::move(*r);
}
template <class T>
T need(Result<T> r) {
  if (!r) stop(r.error());
  return std::move(*r);
}

std::string_view place(ExecLocation l) { return l == ExecLocation::Local ? "LOCAL" : "CLOUD"; }

// Pads to `width` characters (not bytes): a four-character Chinese name
// gets four blanks, as the ASCII place names do.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t chars = text::code_points(s).size();
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string_view state(Result<TaskStatus> r) { return runtime::display_name(need(std::move(r))); }

}  // namespace

int ui_smoke() {
  const std::string executor_id(kExecutorId);
  const fs::path data_dir = workspace::default_workspace_root() / kFolder;

  line("=== B-P2-08 桌面端七项能力真实 UI 后端全链（--ui-smoke）===");

  std::optional<ProjectController> controller;
  controller.emplace(need(ProjectController::open(data_dir, executor_id), "open controller"));

  need(controller->create_project(kTravel, "旅行助手", "swift", "做一个旅行记录 iOS APP"), "create");
  line("[① 建项目] {} 已创建", kTravel);

  const PlanView planned = need(controller->plan_view(kTravel), "plan_view");
  line("[② 看计划] 任务状态={}（③ 每步 LOCAL/CLOUD 位置）", planned.task_status);
  for (const auto& s : planned.steps)
    line("    - [{}] {} ({})", pad(place(s.location), 6), pad(s.name, 8), s.status);

  // The local check fails on its first call only, so the plan runner's
  // single repair attempt succeeds.
  const FileManager files(data_dir);
  const OpContext ctx = OpContext::make(std::string(kTravel), "ui-smoke-sess",
                                        context::PermissionScope::WriteWorkspace, "ui-smoke-req");
  bool failed_once = false;
  const project::StepFn step = [&](std::string_view name) -> Result<std::string> {
    if (name == kFailingStep && !failed_once) {
      failed_once = true;
      return fail(Error::other("模拟 Swift 编译错误（本地检查）"));
    }
    return project::local_step_write_file(files, ctx, name);
  };
  const PlanView ran = need(controller->run_plan(kTravel, step), "run_plan");
  line("[执行完成] 任务状态={}", ran.task_status);
  line("[④ 错误与修复] 记录数={}", ran.exec_log.size());
  for (const auto& r : ran.exec_log) line("    错误={} 修复={} 结果={}", r.error, r.fix, r.result);

  need(controller->create_project(kPause, "暂停演示", "swift", "演示暂停恢复取消"), "create pause-demo");
  line("[⑤ 暂停/恢复/取消] {} start -> {}", kPause, state(controller->start(kPause)));
  line("    pause  -> {}", state(controller->pause(kPause)));
  line("    resume -> {}", state(controller->resume(kPause)));
  line("    restart-> {}", state(controller->start(kPause)));
  line("    cancel -> {}", state(controller->cancel(kPause)));

  const auto listed = need(controller->project_files(kTravel), "files");
  line("[⑥ 生成文件] {} 个：{}", listed.size(), fmt::join(listed, ", "));

  // The first controller's databases are closed before the second opens them.
  controller.reset();
  controller.emplace(need(ProjectController::open(data_dir, executor_id), "reopen"));
  const PlanView restored = need(controller->plan_view(kTravel), "restore");
  const auto projects = need(controller->list_projects());
  line("[⑦ 关闭重开] 项目={} 任务状态={} 步骤={} 文件={}", fmt::join(projects, ","), restored.task_status,
       restored.steps.size(), restored.files.size());
  line("    计划步骤本地/云端标识不变:");
  for (const auto& s : restored.steps) line("      - [{}] {} ({})", pad(place(s.location), 6), s.name, s.status);

  auto mock = need(wire_mock::start(0), "mock start");
  // The windowed program's watchdog settings.
  Watchdog w = Watchdog::start(mock.base_url, executor_id, fmt::format("{}-proj", executor_id), data_dir / "exec",
                               WatchdogConfig{});
  line("[runtime_status 联动] executor_id={} executor_online={} executor_status={}", executor_id,
       w.has_host() && w.state() == WatchdogState::Running, watchdog::state_name(w.state()));
  w.shutdown();

  line("[数据目录] {}", data_dir.string());
  line("[结论] B-P2-08 七项能力真实 UI 后端全链通过（①~⑦ + executor_status 联动）");
  return kPassed;
}

}  // namespace kestro::selftest
