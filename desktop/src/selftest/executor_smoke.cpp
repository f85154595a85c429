// The embedded executor end to end without any cloud: a mock router in this
// process hands it two real tasks (write a source file, run a console
// command), the executor host claims, runs and reports them, and gives its
// folder lock back when it shuts down.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestro/executor_host.hpp"
#include "kestro/platform.hpp"
#include "kestro/wire_mock.hpp"
#include "kestro/workspace.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutorId = "exec-desktop-smoke";
constexpr std::string_view kFolder = "desktop-exec-smoke";
constexpr std::string_view kViewPath = "TravelApp/HomeView.swift";
constexpr std::string_view kViewText =
    "import SwiftUI\n"
    "\n"
    "struct HomeView: View {\n"
    "    var body: some View { Text(\"Hello KESTRO\") }\n"
    "}\n";
constexpr int kMaxTasks = 10;

json::Value task_document(std::string_view task_id, std::string_view project_id, std::string_view workspace_id,
                          std::string_view tool, json::Value arguments) {
  const json::Value grants = json::Value::array({"workspace"});
  return json::Value{
      {"task_id", task_id},
      {"customer_id", "cust_42"},
      {"project_id", project_id},
      {"session_id", "sess_smoke"},
      {"workspace_id", workspace_id},
      {"language", "swift"},
      {"tool_name", tool},
      {"arguments", std::move(arguments)},
      {"permission_scope",
       {{"read", grants}, {"write", grants}, {"network", false}, {"execute", json::Value::array({"test"})}}},
      {"timeout", 30},
  };
}

}  // namespace

int executor_smoke() {
  const std::string executor_id(kExecutorId);
  const std::string project_id = fmt::format("{}-proj", executor_id);
  const fs::path exec_dir = workspace::default_workspace_root() / kFolder;

  line("=== B-P2-01 {} 内嵌执行器真实任务全链（--executor-smoke）===", platform::kExeName);

  auto mock = wire_mock::start(0);
  if (!mock) return stopped("mock start", mock.error());
  line("[mock] local_router 地址 = {}", mock->base_url);

  // The mock accepts tasks only for a project some executor registered for.
  auto client = WireClient::make(mock->base_url, executor_id, project_id);
  if (!client) return stopped("cloud client", client.error());
  if (auto r = client->register_executor(); !r) return stopped("cloud register", r.error());

  // The command goes through the system shell, the way a console command
  // of the cloud would.
  const std::vector<json::Value> tasks = {
      task_document("p2-01-smoke-001", project_id, "ws-smoke-1", "create_file",
                    {{"path", kViewPath}, {"content", kViewText}}),
      task_document("p2-01-smoke-002", project_id, "ws-smoke-2", "run_command",
                    {{"program", "sh"},
                     {"args", json::Value::array({"-c", "echo p2-01-desktop-executor-real-chain-ok"})},
                     {"category", "test"}}),
  };
  for (const json::Value& doc : tasks) {
    auto posted = client->raw_post_json("/task", doc);
    if (!posted) return stopped("post task", posted.error());
    const json::Value id = doc.contains("task_id") ? doc.at("task_id") : json::Value();
    line("[task] {} -> HTTP {}", json::dump(id), posted->first);
  }

  auto host = ExecutorHost::start(mock->base_url, executor_id, project_id, exec_dir);
  if (!host) return stopped("host start", host.error());
  line("[executor] 内嵌执行器已启动注册 status={} executor_id={}", executor_host::state_name(host->state()),
       host->identity().executor_id);

  int executed = 0;
  while (executed < kMaxTasks) {
    auto outcome = host->run_once();
    if (!outcome) {
      line("[exec] error: {}", outcome.error().display());
      break;
    }
    if (!*outcome) break;
    ++executed;
    const ExecutionOutcome& o = **outcome;
    line("[exec] task={} tool={} ok={} output={}", o.task_id, o.tool, o.ok, o.output);
  }
  line("[exec] 共执行 {} 个任务", executed);

  const fs::path view = exec_dir / "ws-smoke-1" / kViewPath;
  std::error_code ec;
  const bool view_exists = fs::exists(view, ec);
  line("[文件] {} exists={}", view.string(), view_exists);

  std::vector<std::string> task_lines;
  const std::size_t bindings = mock->with_state([&](const MockState& s) {
    for (const auto& [id, t] : s.tasks) {
      const std::string ok = t.result ? fmt::format("{}", t.result->ok) : "none";
      task_lines.push_back(fmt::format("[云端] task {} status={} result_ok={}", id, t.status, ok));
    }
    return s.bindings.size();
  });
  for (const std::string& l : task_lines) line(l);
  line("[云端] 注册执行器数={}", bindings);

  host->shutdown();
  const bool lock_left = fs::exists(InstanceLock::lock_path(exec_dir), ec);
  line("[注销] status={} 锁文件残留={}", executor_host::state_name(host->state()), lock_left);

  // Only the count and the file decide; the rest is printed for the reader.
  if (executed == 2 && view_exists) {
    line("[结论] {} 内嵌执行器全链通过（零 cli-demo）", platform::kExeName);
    return kPassed;
  }
  line("[结论] FAILED: n={} home_exists={}", executed, view_exists);
  return kFailed;
}

}  // namespace kestro::selftest
