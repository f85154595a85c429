/*
 * Keeps each project as JSON records in a MemoryManager store and drives its fixed six-step plan
 * through the task runtime. Free helpers turn Project, plan steps and repair logs into ordered
 * JSON and back, and recast field-read errors as serialize errors. ProjectController owns the
 * memory store, a workspace rooted at the data folder, a runtime whose state store is built on
 * that memory, and a presence manager. create_project writes the record, makes the workspace and
 * enqueues a task. run_plan then starts the task, runs each unfinished step, stores plan and log
 * after every step, and returns a view built by plan_view.
 */
#include "kestro/project.hpp"

#include "kestro/fsutil.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace {

// Kinds under which the project record and the exec log are stored per project id; list_projects
// merges the ids of both kinds.
constexpr std::string_view kRecordKind = "project_record";
constexpr std::string_view kLogKind = "exec_log";
// Fix text written into each error entry and repair record that run_plan makes for a failed local
// step.
constexpr std::string_view kLocalFix = "定位并修正生成产物（本地修复）";
constexpr std::string_view kDecisionQuestion = "计划执行";
// Options are stored as JSON array text; run_plan records either "done" or "failed" as the choice.
constexpr std::string_view kDecisionOptions = R"(["done","failed"])";
constexpr std::string_view kDecisionRationale = "本地引擎执行计划自动记录";

// Indexed by ExecLocation's value: writing uses the enum as an index, and reading casts the index
// of the matched name back, so the enum and this array must keep the same order.
constexpr std::array<std::string_view, 2> kLocations = {"Local", "Cloud"};

// Steps in either state are skipped by run_plan and count as complete in its final check;
// "running" and "failed" do not.
bool is_finished(std::string_view status) { return status == "done" || status == "skipped"; }

json::Ordered step_json(const project::PlanStep& s) {
  json::Ordered o = json::Ordered::object();
  o["name"] = s.name;
  o["location"] = kLocations[static_cast<std::size_t>(s.location)];
  o["status"] = s.status;
  return o;
}

json::Ordered plan_json(const std::vector<project::PlanStep>& plan) {
  json::Ordered a = json::Ordered::array();
  for (const auto& s : plan) a.push_back(step_json(s));
  return a;
}

// Field names are the ones read_repair requires, so a dumped log parses back.
json::Ordered log_json(const std::vector<RepairRecord>& log) {
  json::Ordered a = json::Ordered::array();
  for (const auto& r : log) {
    json::Ordered o = json::Ordered::object();
    o["at_millis"] = r.at_millis;
    o["error"] = r.error;
    o["fix"] = r.fix;
    o["result"] = r.result;
    a.push_back(std::move(o));
  }
  return a;
}

Result<ExecLocation> read_location(const json::Value& v) {
  // Only the two names as strings.
  if (!v.is_string()) return fail(json::invalid_type(v, "enum ExecLocation"));
  // The index that as_variant returns for the matched name is cast to ExecLocation, relying on
  // kLocations' order.
  return static_cast<ExecLocation>(TRY(json::as_variant(v, "enum ExecLocation", kLocations)));
}

// All three fields are required; a missing or mistyped one fails the step and, through as_list,
// the whole plan.
Result<project::PlanStep> read_step(const json::Value& v) {
  return json::read_record<project::PlanStep>(
      v, "struct PlanStep",
      {
          json::required("name", &project::PlanStep::name, json::as_string),
          json::required("location", &project::PlanStep::location, read_location),
          json::required("status", &project::PlanStep::status, json::as_string),
      });
}

Result<std::vector<project::PlanStep>> read_plan(const json::Value& v) { return json::as_list(v, read_step); }

Result<RepairRecord> read_repair(const json::Value& v) {
  return json::read_record<RepairRecord>(v, "struct RepairRecord",
                                         {
                                             json::required("at_millis", &RepairRecord::at_millis, json::as_i64),
                                             json::required("error", &RepairRecord::error, json::as_string),
                                             json::required("fix", &RepairRecord::fix, json::as_string),
                                             json::required("result", &RepairRecord::result, json::as_string),
                                         });
}

// A success passes through unchanged; any error becomes a serialize error that keeps only the
// original message, so callers see one error kind for a malformed stored record.
template <class T>
Result<T> as_serialize(Result<T> r) {
  if (!r) return fail(Error::serialize(r.error().message()));
  return r;
}

}  // namespace

// ---- plan and records -------------------------------------------------------------

namespace project {

// Six steps in fixed order. In run_plan the cloud steps are marked done without running, and only
// the three local steps go through the caller's StepFn.
std::vector<PlanStep> default_plan() {
  return {
      PlanStep::make("需求理解", ExecLocation::Cloud), PlanStep::make("工程组装", ExecLocation::Local),
      PlanStep::make("代码生成", ExecLocation::Local), PlanStep::make("本地检查", ExecLocation::Local),
      PlanStep::make("云端编译", ExecLocation::Cloud), PlanStep::make("结果交付", ExecLocation::Cloud),
  };
}

// Maps the step name to a workspace-relative path: the second default step writes
// KESTRO/README.md, the third Sources/App.swift, and any other name KESTRO/notes.txt. The file
// holds a one-line marker naming the step. A write error is returned as the result; otherwise the
// result is a short "wrote <path>".
Result<std::string> local_step_write_file(const FileManager& files, const OpContext& ctx, std::string_view step) {
  const std::string_view rel = step == "工程组装"   ? "KESTRO/README.md"
                               : step == "代码生成" ? "Sources/App.swift"
                                                    : "KESTRO/notes.txt";
  const std::string content = fmt::format("// 本地步骤[{}]产物（KESTRO 生成，仅步骤结果不暴露推理）\n", step);
  TRY(files.write(ctx, fs::path(std::string(rel)), content));
  return fmt::format("wrote {}", rel);
}

// Joins the whitespace-separated pieces with single spaces and keeps the first 120 characters, so
// "  x\n\ty  z" gives "x y z". run_plan uses this as the key of a logged error, so messages that
// differ only in spacing share one signature.
std::string error_signature(std::string_view error_text) {
  std::string joined;
  for (std::string_view piece : text::split_whitespace(error_text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(text::take_chars(joined, 120));
}

// Key names match those that project_from_json requires, so a stored record reads back.
std::string to_json(const Project& p) {
  json::Ordered o = json::Ordered::object();
  o["project_id"] = p.project_id;
  o["name"] = p.name;
  o["language"] = p.language;
  o["requirement"] = p.requirement;
  o["plan"] = plan_json(p.plan);
  o["created_at_millis"] = p.created_at_millis;
  return json::dump(o);
}

std::string to_json(const std::vector<RepairRecord>& log) { return json::dump(log_json(log)); }

// Builds the object that to_json(PlanView) dumps; steps and exec log have the same shapes as the
// stored records.
json::Ordered to_ordered(const PlanView& v) {
  json::Ordered o = json::Ordered::object();
  o["project_id"] = v.project_id;
  o["task_status"] = v.task_status;
  o["steps"] = plan_json(v.steps);
  o["exec_log"] = log_json(v.exec_log);
  o["files"] = v.files;
  return o;
}

std::string to_json(const PlanView& v) { return json::dump(to_ordered(v)); }

// A parse error is returned as it is; only a failed field read is recast by as_serialize.
Result<Project> project_from_json(std::string_view text) {
  const json::Value v = TRY(json::parse(text));
  return as_serialize(json::read_record<Project>(
      v, "struct Project",
      {
          json::required("project_id", &Project::project_id, json::as_string),
          json::required("name", &Project::name, json::as_string),
          json::required("language", &Project::language, json::as_string),
          json::required("requirement", &Project::requirement, json::as_string),
          json::required("plan", &Project::plan, read_plan),
          json::required("created_at_millis", &Project::created_at_millis, json::as_i64),
      }));
}

Result<std::vector<RepairRecord>> exec_log_from_json(std::string_view text) {
  const json::Value v = TRY(json::parse(text));
  return as_serialize(json::as_list(v, read_repair));
}

}  // namespace project

// ---- controller ---------------------------------------------------------------

ProjectController::ProjectController(fs::path data_dir, std::string executor_id, std::unique_ptr<MemoryManager> memory,
                                     OnlineManager::MonoSource mono)
    : data_dir_(std::move(data_dir)),
      executor_id_(std::move(executor_id)),
      workspace_(data_dir_),
      memory_(std::move(memory)),
      runtime_(MemoryStateStore(*memory_), 3),
      presence_(executor_id_, std::chrono::seconds(30), std::chrono::seconds(5), std::move(mono)) {}

// Creates the data folder with private permissions, then opens meta.db and project.db inside it;
// either failure ends the open. The runtime's store is built from *memory_, and the unique_ptr
// keeps that object's address fixed when the controller is moved out as the result.
Result<ProjectController> ProjectController::open(const fs::path& data_dir, std::string executor_id,
                                                  OnlineManager::MonoSource mono) {
  TRY(fsutil::make_private_dirs(data_dir));
  auto memory = std::make_unique<MemoryManager>(TRY(MemoryManager::open(data_dir / "meta.db", data_dir / "project.db")));
  return ProjectController(data_dir, std::move(executor_id), std::move(memory), std::move(mono));
}

// Same as open, except the store is opened through open_setting_aside, which receives the caller's
// set_aside vector by reference.
Result<ProjectController> ProjectController::open_setting_aside(const fs::path& data_dir, std::string executor_id,
                                                                std::vector<memory::SetAside>& set_aside,
                                                                OnlineManager::MonoSource mono) {
  TRY(fsutil::make_private_dirs(data_dir));
  auto memory = std::make_unique<MemoryManager>(
      TRY(MemoryManager::open_setting_aside(data_dir / "meta.db", data_dir / "project.db", set_aside)));
  return ProjectController(data_dir, std::move(executor_id), std::move(memory), std::move(mono));
}

// Accepts only ids that is_plain_project_id allows. Any other id is reported as a path outside the
// workspace, naming data_dir/id and data_dir.
Status ProjectController::check_id(std::string_view project_id) const {
  if (workspace::is_plain_project_id(project_id)) return ok();
  return fail(Error::out_of_workspace((data_dir_ / std::string(project_id)).string(), data_dir_.string()));
}

Result<Project> ProjectController::create_project(std::string_view project_id, std::string_view name,
                                                  std::string_view language, std::string_view requirement) {
  // A blank id is refused before check_id so that it gets its own message.
  if (text::is_blank(project_id)) return fail(Error::other("project_id 不能为空"));
  TRY(check_id(project_id));
  Project p{std::string(project_id), std::string(name), std::string(language), std::string(requirement),
            project::default_plan(), now_millis()};
  // The record is stored first; if making the workspace or enqueuing the task then fails, the
  // stored record stays.
  TRY(persist_project(p));
  TRY(workspace_.create(project_id, language));
  // The task is keyed by the project id, passed as both arguments of Task::make; task_status and
  // every transition look it up by that id.
  TRY(runtime_.enqueue(Task::make(std::string(project_id), std::string(project_id))));
  return p;
}

// Upsert keeps one record of this kind per id, so each call rewrites the whole project, plan
// included.
Status ProjectController::persist_project(const Project& p) {
  return memory_->upsert_project_memory(p.project_id, kRecordKind, project::to_json(p), "project");
}

// The whole log is rewritten each time; record_repair and run_plan load the current log, append to
// it, then store it.
Status ProjectController::persist_exec_log(std::string_view project_id, const std::vector<RepairRecord>& log) {
  return memory_->upsert_project_memory(project_id, kLogKind, project::to_json(log), "exec_log");
}

Result<Project> ProjectController::get_project(std::string_view project_id) {
  auto text = TRY(memory_->get_project_memory(project_id, kRecordKind));
  // A missing record is not_found; a record that is stored but malformed fails in
  // project_from_json instead.
  if (!text) return fail(Error::not_found(fmt::format("project {}", project_id)));
  return project::project_from_json(*text);
}

Result<std::vector<RepairRecord>> ProjectController::exec_log(std::string_view project_id) {
  auto text = TRY(memory_->get_project_memory(project_id, kLogKind));
  // No stored log means no repairs yet, so an empty list is returned rather than an error.
  if (!text) return std::vector<RepairRecord>{};
  return project::exec_log_from_json(*text);
}

// Ids come from both kinds because a log can exist without a record. Duplicates are dropped by a
// linear search and the result is sorted.
Result<std::vector<std::string>> ProjectController::list_projects() {
  std::vector<std::string> ids = TRY(memory_->list_project_memory_ids(kRecordKind));
  for (std::string& id : TRY(memory_->list_project_memory_ids(kLogKind))) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<std::string>> ProjectController::project_files(std::string_view project_id) {
  // The id is checked before it is joined to data_dir_, so only ids that is_plain_project_id
  // accepts are ever walked.
  TRY(check_id(project_id));
  const fs::path dir = data_dir_ / std::string(project_id);
  std::error_code ec;
  // A missing project folder, or one whose type cannot be read, lists no files rather than
  // failing.
  if (!fs::is_directory(dir, ec)) return std::vector<std::string>{};

  std::vector<std::string> files;
  const auto list = [&](const fs::path& p) {
    // Paths are made relative to the project folder, decoded lossily from native form and given
    // forward slashes, e.g. Sources\App.swift becomes Sources/App.swift.
    std::string rel = text::decode_lossy(p.lexically_relative(dir).native());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    files.push_back(std::move(rel));
  };
  auto walked = fsutil::walk_tree(
      dir,
      [&](const fs::path& p) {
        // A link to a folder is never entered: what it names may lie
        // outside the project.
        std::error_code link_ec;
        // The workspace's own .kestro folder is not entered either, so its contents never appear
        // in the list.
        return !fs::is_symlink(p, link_ec) && p.filename() != ".kestro";
      },
      [&](const fs::path& p) -> Status {
        // Anything that is not a folder is listed, a dangling link included.
        list(p);
        return ok();
      });
  // Any walk failure becomes an io error, and the partial list is dropped.
  if (!walked) return fail(Error::io(walked.error().message()));
  std::sort(files.begin(), files.end());
  return files;
}

Result<PlanView> ProjectController::plan_view(std::string_view project_id) {
  Project p = TRY(get_project(project_id));
  // A failed status read does not fail the view; the status is shown as runtime::kUnknownStatus
  // instead.
  auto status = task_status(project_id);
  PlanView v;
  v.project_id = std::string(project_id);
  v.task_status = std::string(status ? runtime::display_name(*status) : runtime::kUnknownStatus);
  v.steps = std::move(p.plan);
  // Unlike the status, a failure reading the log or the file list fails the whole view.
  v.exec_log = TRY(exec_log(project_id));
  v.files = TRY(project_files(project_id));
  return v;
}

Result<TaskStatus> ProjectController::task_status(std::string_view project_id) { return runtime_.status(project_id); }

// ---- task operations and the plan runner --------------------------------------------

Result<TaskStatus> ProjectController::start(std::string_view project_id) {
  // Brings the task up to Running by applying each missing transition in order, e.g. Created takes
  // Plan, Ready, Start. Running needs none and is returned as it is. Any other state fails with
  // invalid_state, and nothing is applied.
  const TaskStatus current = TRY(task_status(project_id));
  std::vector<Transition> path;
  switch (current) {
    case TaskStatus::Created: path = {Transition::Plan, Transition::Ready, Transition::Start}; break;
    case TaskStatus::Planning: path = {Transition::Ready, Transition::Start}; break;
    case TaskStatus::Ready:
    case TaskStatus::Resuming:
    case TaskStatus::Quarantined: path = {Transition::Start}; break;
    case TaskStatus::Running: break;
    case TaskStatus::Paused: path = {Transition::Resume, Transition::Start}; break;
    default:
      return fail(Error::invalid_state(fmt::format("cannot start from {}", runtime::display_name(current))));
  }
  // Applying stops at the first refused transition, which can leave the task partway, e.g. in
  // Ready.
  for (Transition t : path) TRY(runtime_.apply(project_id, t));
  return task_status(project_id);
}

// Pause, resume and cancel each forward one transition; the runtime decides whether it is allowed
// from the current state.
Result<TaskStatus> ProjectController::pause(std::string_view project_id) {
  return runtime_.apply(project_id, Transition::Pause);
}

Result<TaskStatus> ProjectController::resume(std::string_view project_id) {
  return runtime_.apply(project_id, Transition::Resume);
}

Result<TaskStatus> ProjectController::cancel(std::string_view project_id) {
  return runtime_.apply(project_id, Transition::Cancel);
}

// Enqueues a fresh task for the id, as create_project does, and leaves the stored plan and log
// untouched.
Status ProjectController::restart(std::string_view project_id) {
  return runtime_.enqueue(Task::make(std::string(project_id), std::string(project_id)));
}

Status ProjectController::record_repair(std::string_view project_id, std::string_view error, std::string_view fix,
                                        std::string_view result) {
  // Read, append, write: the log is loaded, one record stamped with now_millis is added, and the
  // full log is stored again.
  std::vector<RepairRecord> log = TRY(exec_log(project_id));
  log.push_back(RepairRecord{now_millis(), std::string(error), std::string(fix), std::string(result)});
  return persist_exec_log(project_id, log);
}

// Starts the task, then runs every step whose status is neither done nor skipped, in plan order,
// so a rerun carries on past the finished steps.
Result<PlanView> ProjectController::run_plan(std::string_view project_id, const project::StepFn& step) {
  TRY(start(project_id));
  Project p = TRY(get_project(project_id));
  std::vector<RepairRecord> log = TRY(exec_log(project_id));
  const std::string session = fmt::format("session-{}", project_id);

  for (project::PlanStep& s : p.plan) {
    if (is_finished(s.status)) continue;
    // The step is stored as running before it runs, so a view read during the run shows which step
    // is in progress.
    s.status = "running";
    TRY(persist_project(p));
    // Progress notes are best effort: the run does not depend on them.
    (void)memory_->upsert_session(session, project_id, "running", s.name, "running");
    if (s.location == ExecLocation::Cloud) {
      s.status = "done";
    } else if (auto first = step(s.name)) {
      s.status = "done";
    } else {
      // The first error's display text is what gets logged, even when the second call fails with a
      // different error.
      const std::string shown = first.error().display();
      const bool repaired = step(s.name).has_value();
      s.status = repaired ? "done" : "failed";
      (void)memory_->auto_log_error(project_id, project_id, project::error_signature(shown), shown, kLocalFix,
                                    repaired ? "resolved" : "open");
      // E.g. a step that fails and then passes gets status done, an error entry marked resolved,
      // and a record with result repaired. A step that fails twice gets failed, open and failed.
      log.push_back(RepairRecord{now_millis(), shown, std::string(kLocalFix), repaired ? "repaired" : "failed"});
    }
    // Plan and log are stored after each step, and a failed step does not stop the loop, so the
    // later steps still run.
    TRY(persist_project(p));
    TRY(persist_exec_log(project_id, log));
  }

  // Verify and Complete are applied only when every step is done or skipped; otherwise the
  // decision records "failed" and the task gets no further transition here.
  const bool all_done = std::all_of(p.plan.begin(), p.plan.end(), [](const auto& s) { return is_finished(s.status); });
  if (all_done) {
    // A refused verification leaves the task where it is; the outcome stands.
    (void)runtime_.apply(project_id, Transition::Verify);
    (void)runtime_.apply(project_id, Transition::Complete);
  }
  (void)memory_->auto_log_decision(project_id, project_id, kDecisionQuestion, kDecisionOptions,
                                   all_done ? "done" : "failed", kDecisionRationale, "system");
  // The view is rebuilt from storage, so it shows what was persisted rather than the local copies.
  return plan_view(project_id);
}

}  // namespace kestro
