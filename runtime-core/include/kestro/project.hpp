// The project controller: the local home of projects. It opens the memory
// store in its data folder (which is also the workspace root), creates
// projects (record, folder and task), keeps each project's record and
// repair log in project memory, runs a project's plan step by step and
// assembles the view the page shows. Every project has exactly one task,
// whose id is the project id. Single-threaded: callers serialise access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/file.hpp"
#include "kestro/json.hpp"
#include "kestro/memory.hpp"
#include "kestro/online.hpp"
#include "kestro/runtime.hpp"
#include "kestro/workspace.hpp"

namespace kestro {

enum class ExecLocation : std::uint8_t { Local = 0, Cloud = 1 };

namespace project {

// "pending", "running", "done", "skipped" or "failed".
struct PlanStep {
  std::string name;
  ExecLocation location = ExecLocation::Local;
  std::string status;

  static PlanStep make(std::string name, ExecLocation location) { return {std::move(name), location, "pending"}; }
  bool operator==(const PlanStep&) const = default;
};

// The six steps every new project starts with, all pending.
std::vector<PlanStep> default_plan();

// A local step: given the step name, an output text (ignored) or an error.
using StepFn = std::function<Result<std::string>(std::string_view step)>;

// Writes the step's marker file through the file manager: "wrote <path>".
Result<std::string> local_step_write_file(const FileManager& files, const OpContext& ctx, std::string_view step);

// The first 120 characters of the text with white space runs made one blank.
std::string error_signature(std::string_view error_text);

}  // namespace project

struct Project {
  std::string project_id;
  std::string name;
  std::string language;
  std::string requirement;
  std::vector<project::PlanStep> plan;
  std::int64_t created_at_millis = 0;
  bool operator==(const Project&) const = default;
};

struct RepairRecord {
  std::int64_t at_millis = 0;
  std::string error;
  std::string fix;
  std::string result;  // "repaired" or "failed" from the plan runner
  bool operator==(const RepairRecord&) const = default;
};

struct PlanView {
  std::string project_id;
  std::string task_status;  // display name, or "UNKNOWN"
  std::vector<project::PlanStep> steps;
  std::vector<RepairRecord> exec_log;
  std::vector<std::string> files;
  bool operator==(const PlanView&) const = default;
};

namespace project {
// Compact JSON, keys in field order, non-ASCII written as UTF-8.
std::string to_json(const Project& p);
std::string to_json(const std::vector<RepairRecord>& log);
std::string to_json(const PlanView& v);
json::Ordered to_ordered(const PlanView& v);
// All keys required, unknown keys ignored; Serialize on any failure.
Result<Project> project_from_json(std::string_view text);
Result<std::vector<RepairRecord>> exec_log_from_json(std::string_view text);
}  // namespace project

class ProjectController {
 public:
  // Creates the data folder, opens "meta.db" and "project.db" in it and
  // builds the runtime (limit 3) and the presence bookkeeping (30 s
  // time-out, 5 s back-off) on the given monotonic clock.
  static Result<ProjectController> open(const std::filesystem::path& data_dir, std::string executor_id,
                                        OnlineManager::MonoSource mono = clock::mono_now);
  // The same for the program's own data: a damaged database is moved aside
  // and made afresh (MemoryManager::open_setting_aside); `set_aside` tells
  // what moved where, on failure too.
  static Result<ProjectController> open_setting_aside(const std::filesystem::path& data_dir, std::string executor_id,
                                                      std::vector<memory::SetAside>& set_aside,
                                                      OnlineManager::MonoSource mono = clock::mono_now);

  // Record with the default plan, workspace folder, and the task queued as
  // Created. Again for an existing id: fresh record and task, log kept.
  Result<Project> create_project(std::string_view project_id, std::string_view name, std::string_view language,
                                 std::string_view requirement);
  Status persist_project(const Project& p);
  Status persist_exec_log(std::string_view project_id, const std::vector<RepairRecord>& log);
  // NotFound "project {}" without a record.
  Result<Project> get_project(std::string_view project_id);
  // Empty without a stored log.
  Result<std::vector<RepairRecord>> exec_log(std::string_view project_id);
  // Ids with a record or a repair log, ascending bytes.
  Result<std::vector<std::string>> list_projects();
  // Files under the project folder (".kestro" folders left out), relative
  // with "/", ascending bytes; empty when the folder does not exist.
  Result<std::vector<std::string>> project_files(std::string_view project_id);
  Result<PlanView> plan_view(std::string_view project_id);
  Result<TaskStatus> task_status(std::string_view project_id);

  void register_executor() { presence_.register_executor(); }
  void heartbeat() { presence_.heartbeat(); }
  ExecutorStatus online_status() const { return presence_.status(); }
  OnlineManager& presence() { return presence_; }

  // Applies what the task's state needs to reach Running.
  Result<TaskStatus> start(std::string_view project_id);
  Result<TaskStatus> pause(std::string_view project_id);
  Result<TaskStatus> resume(std::string_view project_id);
  Result<TaskStatus> cancel(std::string_view project_id);
  // Replaces the task with a fresh one in Created; record and log untouched.
  Status restart(std::string_view project_id);
  // Runs every unfinished step (cloud steps count as done, local steps run
  // `step` with one retry) and returns the view afterwards.
  Result<PlanView> run_plan(std::string_view project_id, const project::StepFn& step);
  Status record_repair(std::string_view project_id, std::string_view error, std::string_view fix,
                       std::string_view result);

  MemoryManager& memory() { return *memory_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& executor_id() const { return executor_id_; }
  std::uint32_t running() const { return runtime_.running(); }

 private:
  ProjectController(std::filesystem::path data_dir, std::string executor_id, std::unique_ptr<MemoryManager> memory,
                    OnlineManager::MonoSource mono);
  Status check_id(std::string_view project_id) const;

  std::filesystem::path data_dir_;
  std::string executor_id_;
  WorkspaceManager workspace_;
  // On the heap so the runtime's store keeps pointing at it when the
  // controller moves.
  std::unique_ptr<MemoryManager> memory_;
  RuntimeManager<MemoryStateStore> runtime_;
  OnlineManager presence_;
};

}  // namespace kestro
