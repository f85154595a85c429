#include "commands/project.hpp"

#include <chrono>
#include <cstdlib>

#include "app_runtime.hpp"
#include "kestro/git.hpp"
#include "kestro/platform.hpp"
#include "kestro/stream.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"
#include "kestro/worklog.hpp"

namespace kestro::commands {
namespace {

using desktop::AppRuntime;

// The answer of `runtime_status` keeps this version whatever is installed.
constexpr std::string_view kRuntimeVersion = "0.3.0";
constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kSession = "desktop-session";

std::unexpected<std::string> refuse(const Error& e) { return std::unexpected(e.display()); }

json::Value value_of(const json::Ordered& o) { return json::Value(o); }

// Runs `body` on the locked state; a poisoned lock answers its text.
template <class F>
Answer with_state(Call& call, F&& body) {
  auto lock = call.state->lock();
  if (!lock) return std::unexpected(lock.error().message());
  return body(**lock);
}

std::string trimmed(const Call& call, std::size_t i) { return std::string(text::trim(call.text(i))); }

// A project id names one folder directly inside the base folder; anything
// else is refused before the disk is touched. An empty id goes on to the
// controller, which has its own text for it.
Status check_project_id(const AppRuntime& rt, std::string_view id) {
  if (id.empty() || workspace::is_plain_project_id(id)) return ok();
  return fail(Error::out_of_workspace(std::string(id), rt.workspace_base.string()));
}

std::uint64_t audit_entries(const LocalAgent& agent) { return agent.audit().count().value_or(0); }

json::Ordered optional_text(const std::optional<std::string>& s) {
  return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

Answer task_state(Result<TaskStatus> status) {
  if (!status) return refuse(status.error());
  return json::Value(std::string(runtime::display_name(*status)));
}

Answer plan_view(AppRuntime& rt, const std::string& id) {
  auto view = rt.controller.plan_view(id);
  if (!view) return refuse(view.error());
  return value_of(project::to_ordered(*view));
}

// A result the router refused as a body: whose, the router's status (null
// when no request could carry it), code and message, when, and how its
// task ended ("reported_failed", "waiting" or "set_aside").
json::Ordered refused_result(const std::string& task_id, const std::string& tool,
                             const executor_host::BodyRefusal& r, executor_host::RefusedResult::Settled settled) {
  using Settled = executor_host::RefusedResult::Settled;
  json::Ordered o = json::Ordered::object();
  o["task_id"] = task_id;
  o["tool"] = tool;
  o["status"] = r.status ? json::Ordered(*r.status) : json::Ordered(nullptr);
  o["code"] = r.code;
  o["message"] = r.message;
  o["at_ms"] = r.at_ms;
  o["settled"] = settled == Settled::ReportedFailed ? "reported_failed"
                 : settled == Settled::Waiting      ? "waiting"
                                                    : "set_aside";
  return o;
}

// ---- bodies ----

Answer runtime_status(Call& call) {
  return with_state(call, [](AppRuntime& rt) -> Answer {
    auto projects = rt.controller.list_projects();
    if (!projects) return refuse(projects.error());
    // The worker publishes what the watchdog reads after each step, so a long
    // executor cycle never holds this answer up.
    const desktop::ExecutorReading executor = rt.executor_view->read();
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - rt.started);
    json::Ordered o = json::Ordered::object();
    o["version"] = kRuntimeVersion;
    o["os"] = platform::kOsName;
    o["arch"] = kArch;
    o["started_at_ms"] = rt.started_at_ms;
    o["uptime_secs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0));
    o["workspace_base"] = text::decode_lossy(rt.workspace_base.native());
    o["executor_id"] = rt.executor_id;
    o["executor_online"] = executor.online();
    o["executor_status"] = executor.status();
    // The project the executor serves, and the tasks it has run for it.
    o["executor_project_id"] = executor.present ? json::Ordered(executor.project_id) : json::Ordered();
    o["executor_claimed"] = executor.tally.claimed;
    o["executor_finished"] = executor.tally.finished;
    o["executor_note"] = optional_text(rt.executor_note);
    // Why the executor is not running while its watchdog keeps trying, in
    // plain words, and the error's own text.
    o["executor_error"] = executor.failure ? json::Ordered(executor.failure->words) : json::Ordered();
    o["executor_error_detail"] = executor.failure ? json::Ordered(executor.failure->detail) : json::Ordered();
    // A finished task's result kept on this machine until the router takes
    // it in: which task, since when, the last try's error as it was and its
    // cause in plain words, and whether an executor is running to send it
    // (times in milliseconds since the epoch).
    json::Ordered waiting(nullptr);
    if (const auto& w = executor.waiting) {
      waiting = json::Ordered::object();
      waiting["task_id"] = w->task_id;
      waiting["project_id"] = w->project_id;
      waiting["tool"] = w->tool;
      waiting["since_ms"] = w->since_ms;
      waiting["attempts"] = w->attempts;
      waiting["last_error"] = w->last_error;
      waiting["next_try_ms"] = w->next_try_ms ? json::Ordered(*w->next_try_ms) : json::Ordered(nullptr);
      waiting["cause"] = desktop::waiting_cause(*w);
      waiting["host"] = w->why != executor_host::Hold::NoHost;
      if (w->refused)
        waiting["refused"] = refused_result(w->task_id, w->tool, *w->refused, executor_host::RefusedResult::Settled::Waiting);
    }
    o["executor_waiting_result"] = std::move(waiting);
    // The latest result of this run the router refused as a body, and how
    // its task ended.
    o["executor_refused_result"] =
        executor.refused ? refused_result(executor.refused->task_id, executor.refused->tool, executor.refused->refusal,
                                          executor.refused->settled)
                         : json::Ordered(nullptr);
    o["credential_note"] = optional_text(rt.credential_note->read());
    o["projects"] = *projects;
    return value_of(o);
  });
}

Answer project_list(Call& call) {
  return with_state(call, [](AppRuntime& rt) -> Answer {
    auto ids = rt.controller.list_projects();
    if (!ids) return refuse(ids.error());
    return json::Value(*ids);
  });
}

Answer project_create(Call& call) {
  const std::string id = trimmed(call, 0), name = trimmed(call, 1), language = trimmed(call, 2),
                    requirement = trimmed(call, 3);
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    if (auto st = check_project_id(rt, id); !st) return refuse(st.error());
    if (auto created = rt.controller.create_project(id, name, language, requirement); !created)
      return refuse(created.error());
    return plan_view(rt, id);
  });
}

Answer project_view(Call& call) {
  const std::string id = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    if (auto st = check_project_id(rt, id); !st) return refuse(st.error());
    return plan_view(rt, id);
  });
}

Answer project_run(Call& call) {
  const std::string id = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    if (auto st = check_project_id(rt, id); !st) return refuse(st.error());
    // No memory store: the steps' marker files stay out of the file timeline.
    const FileManager files(rt.workspace_base);
    const OpContext ctx =
        OpContext::make(id, std::string(kSession), context::PermissionScope::WriteWorkspace, "desktop-req");
    auto view = rt.controller.run_plan(
        id, [&](std::string_view step) { return project::local_step_write_file(files, ctx, step); });
    if (!view) return refuse(view.error());
    return value_of(project::to_ordered(*view));
  });
}

template <Result<TaskStatus> (ProjectController::*Op)(std::string_view)>
Answer task_command(Call& call) {
  const std::string id = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) { return task_state((rt.controller.*Op)(id)); });
}

Answer agent_status(Call& call) {
  return with_state(call, [](AppRuntime& rt) -> Answer {
    json::Ordered o = json::Ordered::object();
    o["project_id"] = rt.agent.project_id();
    o["startup_log"] = rt.agent.startup_log();
    o["audit_entries"] = audit_entries(rt.agent);
    o["claimed_tasks"] = static_cast<std::uint64_t>(rt.agent.claimed_count());
    return value_of(o);
  });
}

Answer agent_stream_feed(Call& call) {
  // The router has read the list once already; this cannot fail.
  auto messages = stream::read_messages(call.args.at(0));
  if (!messages) return refuse(messages.error());
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    return json::Value(static_cast<std::uint64_t>(rt.agent.stream_feed(*messages)));
  });
}

Answer agent_stream_view(Call& call) {
  const std::string task = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) -> Answer { return value_of(stream::to_json(rt.agent.stream_view(task))); });
}

Answer agent_stream_cursor(Call& call) {
  const std::string task = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) -> Answer { return json::Value(rt.agent.stream_cursor(task)); });
}

Answer work_record(Call& call) {
  return with_state(call, [](AppRuntime& rt) -> Answer {
    auto record = WorkRecord::aggregate(rt.controller.memory());
    if (!record) return refuse(record.error());
    auto v = json::parse(record->to_json());
    if (!v) return refuse(v.error());
    return *v;
  });
}

Answer security_overview(Call& call) {
  return with_state(call, [](AppRuntime& rt) -> Answer {
    json::Ordered o = json::Ordered::object();
    o["audit_entries"] = audit_entries(rt.agent);
    o["credential_note"] = optional_text(rt.credential_note->read());
    o["agent_scope"] = "WriteWorkspace";
    return value_of(o);
  });
}

Answer git_log(Call& call) {
  const std::string id = trimmed(call, 0);
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    if (auto st = check_project_id(rt, id); !st) return refuse(st.error());
    const OpContext ctx =
        OpContext::make(id, std::string(kSession), context::PermissionScope::ReadOnly, "desktop-git-log");
    // The command thread waits for it: a short time-out, so that a stuck
    // read cannot hold every other command of the window for long.
    auto log = GitManager(rt.workspace_base, git::kPageTimeout).log_oneline(ctx);
    if (!log) return refuse(log.error());
    return json::Value(*log);
  });
}

constexpr std::string_view kEnding = "the program is ending";

// The exit hook does not run on a restart, so the lock is given up first:
// the new process would otherwise meet it with this process still alive. The
// window ends this process on its own thread; this body waits there for good.
Answer restart(Call& call) {
  if (!call.app) return std::unexpected(std::string("restart needs the window"));
  call.run_on_loop_and_wait([app = call.app] {
    if (auto* hook = desktop::current_exit_hook()) hook->release_lock();
    app->restart();
  });
  return std::unexpected(std::string(kEnding));  // the program ended first
}

// The loop ends once the window has taken the request; the final exit event
// then runs the exit hook.
Answer shutdown(Call& call) {
  if (call.app) call.run_on_loop_and_wait([app = call.app] { app->exit(0); });
  return json::Value(nullptr);
}

}  // namespace

std::vector<Binding> project_bindings() {
  return {
      {"restart", restart},
      {"shutdown", shutdown},
      {"runtime_status", runtime_status},
      {"project_list", project_list},
      {"project_create", project_create},
      {"project_view", project_view},
      {"project_run", project_run},
      {"project_pause", task_command<&ProjectController::pause>},
      {"project_resume", task_command<&ProjectController::resume>},
      {"project_cancel", task_command<&ProjectController::cancel>},
      {"project_status", task_command<&ProjectController::task_status>},
      {"agent_status", agent_status},
      {"agent_stream_feed", agent_stream_feed},
      {"agent_stream_view", agent_stream_view},
      {"agent_stream_cursor", agent_stream_cursor},
      {"work_record", work_record},
      {"security_overview", security_overview},
      {"git_log", git_log},
  };
}

}  // namespace kestro::commands
