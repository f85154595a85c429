// The report every static check answers with, and what the checks share:
// how a check picks its compiler and how it starts it.
//
// A check never fails. Whatever goes wrong (no sources, no compiler, a
// compiler that crashes or hangs) ends up inside the CheckReport, in its
// status, engine and note.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

// One finding. The JSON keys follow the member order.
struct CheckIssue {
  std::string file;  // workspace-relative with "/" or the name the compiler printed
  std::uint64_t line = 0;
  std::string kind;  // from the language's vocabulary, e.g. "SYNTAX_ERROR"
  std::string message;

  bool operator==(const CheckIssue&) const = default;
};

// Numbered as on the wire; checks themselves only produce CheckFailed and
// Completed, the other two exist for results that carry any state.
enum class CheckStatus : std::uint8_t {
  NotExecuted = 0,
  Running = 1,
  CheckFailed = 2,
  Completed = 3,
};

// The outcome of checking one workspace. Build it through completed() or
// failed(), which keep the invariants: error_count is present exactly when
// the check completed and equals issues.size(); clean == passed == (completed
// and no issues).
struct CheckReport {
  std::optional<std::uint64_t> error_count;
  std::vector<CheckIssue> issues;
  std::optional<std::string> note;
  std::string engine;
  bool clean = false;
  bool passed = false;
  CheckStatus status = CheckStatus::CheckFailed;

  static CheckReport completed(std::string engine, std::vector<CheckIssue> issues,
                               std::optional<std::string> note = std::nullopt);
  static CheckReport failed(std::string engine, std::string note);

  bool operator==(const CheckReport&) const = default;
};

namespace static_check {

// ---- JSON forms -----------------------------------------------------------

// {"file":..,"line":..,"kind":..,"message":..} in that key order.
json::Ordered issue_to_json(const CheckIssue& issue);
json::Ordered issues_to_json(const std::vector<CheckIssue>& issues);

// An object (the four keys required, others ignored) or an array of exactly
// four values in member order. Errors carry the JSON reader texts
// ("missing field `line`", "invalid length 3, expected struct CheckIssue
// with 4 elements", "invalid type: ..., expected struct CheckIssue").
Result<CheckIssue> read_issue(const json::Value& v);
Result<std::vector<CheckIssue>> read_issues(const json::Value& v);

// "not_executed", "running", "check_failed", "completed".
std::string_view status_name(CheckStatus status);
// The name as a JSON string, or an object whose single key is the name and
// whose value is null.
Result<CheckStatus> read_status(const json::Value& v);

// ---- choosing and starting a compiler ------------------------------------

// The program a check runs: the override exactly as given when present;
// else the variable `env_var` trimmed, when it is set, valid UTF-8 and not
// blank; else `default_program`.
std::string choose_program(const std::optional<std::string>& override_program, const char* env_var,
                           std::string_view default_program);

// One child process to run to completion.
struct ToolRun {
  std::string program;  // searched on PATH when it holds no "/"
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;                 // none: ours
  std::vector<std::pair<std::string, std::string>> env;    // added to (or replacing in) ours
  std::string stdin_text;                                   // empty: the child reads EOF at once
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
};

struct ToolOutput {
  int exit_code = 0;  // 128 + signal for a child ended by a signal
  std::string out;    // raw bytes, decode with text::decode_lossy
  std::string err;
};

// Starts the program as leader of its own process group, feeds its stdin,
// captures both output streams whole and waits for it. Failures: Io
// "spawn {program}: {reason}" when it cannot be started; Timeout "command
// \"{program}\" exceeded {duration}" when the time-out passes first, after
// the whole group has been killed. A descendant that keeps the output pipes
// open after the child has ended is killed with the group after a short
// drain, so the call never outlives its deadline by much.
Result<ToolOutput> run_tool(const ToolRun& run);

// Runs `program probe_arg` with an empty stdin in our own working folder
// under the version-probe time-out; true exactly when it started and exited
// with code 0.
bool probe(const std::string& program, std::string_view probe_arg);

inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::chrono::seconds kDefaultCheckTimeout{600};

// The time-out of compiler runs on this thread: the innermost live
// TimeoutScope, else kDefaultCheckTimeout. The scaffold tool opens a scope
// with the task's own time-out around a check.
std::chrono::milliseconds check_timeout();

class TimeoutScope {
 public:
  explicit TimeoutScope(std::chrono::milliseconds timeout);
  ~TimeoutScope();
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// The note of a check whose compiler run was stopped at its time-out.
std::string timeout_note(std::string_view tool, std::chrono::milliseconds timeout);

// A fresh folder "<temp>/<prefix>-XXXXXX" made with mkdtemp.
Result<std::filesystem::path> make_temp_dir(std::string_view prefix);

// A source name as a compiler argument: one beginning with "-" or "@" gets
// "./" in front, so it reaches the compiler as a path, never as an option
// or a response file.
std::string operand(std::string_view relative_path);
// Undoes `operand` on the file names of issues the compiler printed.
void restore_operand_names(std::vector<CheckIssue>& issues);

}  // namespace static_check
}  // namespace kestro
