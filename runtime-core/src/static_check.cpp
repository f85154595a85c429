#include "kestro/static_check.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/process.hpp"
#include "kestro/text.hpp"

extern char** environ;

namespace kestro {

CheckReport CheckReport::completed(std::string engine, std::vector<CheckIssue> issues, std::optional<std::string> note) {
  CheckReport r;
  r.error_count = issues.size();
  r.passed = r.clean = issues.empty();
  r.issues = std::move(issues);
  r.note = std::move(note);
  r.engine = std::move(engine);
  r.status = CheckStatus::Completed;
  return r;
}

CheckReport CheckReport::failed(std::string engine, std::string note) {
  CheckReport r;
  r.note = std::move(note);
  r.engine = std::move(engine);
  r.status = CheckStatus::CheckFailed;
  return r;
}

namespace static_check {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- JSON -------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> kStatusNames = {"not_executed", "running", "check_failed", "completed"};
}

json::Ordered issue_to_json(const CheckIssue& issue) {
  json::Ordered o = json::Ordered::object();
  o["file"] = issue.file;
  o["line"] = issue.line;
  o["kind"] = issue.kind;
  o["message"] = issue.message;
  return o;
}

json::Ordered issues_to_json(const std::vector<CheckIssue>& issues) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : issues) a.push_back(issue_to_json(i));
  return a;
}

Result<CheckIssue> read_issue(const json::Value& v) {
  return json::read_record<CheckIssue>(v, "struct CheckIssue",
                                       {
                                           json::required("file", &CheckIssue::file, json::as_string),
                                           json::required("line", &CheckIssue::line, json::as_u64),
                                           json::required("kind", &CheckIssue::kind, json::as_string),
                                           json::required("message", &CheckIssue::message, json::as_string),
                                       });
}

Result<std::vector<CheckIssue>> read_issues(const json::Value& v) { return json::as_list(v, read_issue); }

std::string_view status_name(CheckStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

Result<CheckStatus> read_status(const json::Value& v) {
  const std::size_t index = TRY(json::as_variant(v, "enum CheckStatus", kStatusNames));
  // A unit variant in the object form carries null and nothing else.
  if (v.is_object() && !v.begin().value().is_null()) return fail(json::invalid_type(v.begin().value(), "unit variant"));
  return static_cast<CheckStatus>(index);
}

// ---- program choice ------------------------------------------------------------

std::string choose_program(const std::optional<std::string>& override_program, const char* env_var,
                           std::string_view default_program) {
  if (override_program) return *override_program;
  if (const char* raw = std::getenv(env_var)) {
    const std::string_view value(raw);
    if (text::is_valid_utf8(value)) {
      const auto trimmed = text::trim(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(default_program);
}

// ---- time-out scope ------------------------------------------------------------

namespace {
thread_local std::optional<std::chrono::milliseconds> t_check_timeout;
}

std::chrono::milliseconds check_timeout() { return t_check_timeout.value_or(kDefaultCheckTimeout); }

TimeoutScope::TimeoutScope(std::chrono::milliseconds timeout) : previous_(t_check_timeout) {
  t_check_timeout = timeout;
}

TimeoutScope::~TimeoutScope() { t_check_timeout = previous_; }

std::string timeout_note(std::string_view tool, std::chrono::milliseconds timeout) {
  return fmt::format("{} 运行超过 {} 未结束，已终止，诊断不可用", tool, text::duration_text(timeout));
}

Result<fs::path> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(Error::from_error_code(ec));
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno(errno));
  return fs::path(tmpl);
}

// ---- running a child -------------------------------------------------------

Result<ToolOutput> run_tool(const ToolRun& run) {
  const auto spawn_error = [&](std::string_view why) {
    return fail(Error::io(fmt::format("spawn {}: {}", run.program, why)));
  };
  if (run.program.empty()) return spawn_error(std::strerror(ENOENT));
  if (text::contains_nul(run.program)) return spawn_error("program name contains NUL");
  for (const auto& a : run.args) {
    if (text::contains_nul(a)) return spawn_error("argument contains NUL");
  }
  if (run.cwd && fsutil::has_nul(*run.cwd)) return spawn_error("working folder contains NUL");

  CmdSpec spec;
  spec.program = run.program;
  // A relative program path means a path from our own working folder, not
  // from the child's (which it enters before exec).
  if (run.cwd && spec.program.find('/') != std::string::npos && spec.program.front() != '/') {
    std::error_code ec;
    const auto abs = fs::absolute(spec.program, ec);
    if (!ec) spec.program = abs.string();
  }
  spec.args = run.args;
  if (run.cwd) spec.cwd = *run.cwd;
  spec.env = run.env;

  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;
  how.stdin_bytes = run.stdin_text;
  how.timeout = run.timeout;
  // A compiler's helpers holding the pipes after it ended get half a second.
  how.drain_after_exit = std::chrono::milliseconds(500);
  how.kill_group_after_exit = true;
  auto raw = process::run_raw(spec, how);
  if (!raw) {
    if (raw.error().at_spawn) return spawn_error(std::strerror(raw.error().err));
    return fail(Error::io(fmt::format("waitpid {}: {}", run.program, std::strerror(raw.error().err))));
  }
  if (raw->timed_out) {
    return fail(Error::timeout(fmt::format("command \"{}\" exceeded {}", run.program, text::duration_text(run.timeout))));
  }
  return ToolOutput{raw->exit_code, std::move(raw->out), std::move(raw->err)};
}

bool probe(const std::string& program, std::string_view probe_arg) {
  ToolRun run;
  run.program = program;
  run.args = {std::string(probe_arg)};
  run.timeout = kProbeTimeout;
  auto r = run_tool(run);
  return r && r->exit_code == 0;
}

std::string operand(std::string_view relative_path) {
  if (relative_path.starts_with('-') || relative_path.starts_with('@')) return "./" + std::string(relative_path);
  return std::string(relative_path);
}

void restore_operand_names(std::vector<CheckIssue>& issues) {
  for (CheckIssue& issue : issues) {
    const std::string_view f = issue.file;
    if (f.size() > 2 && f.starts_with("./") && (f[2] == '-' || f[2] == '@')) issue.file.erase(0, 2);
  }
}

}  // namespace static_check
}  // namespace kestro
