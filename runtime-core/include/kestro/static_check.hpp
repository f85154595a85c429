// The report every static check answers with, and what the checks share:
// how a check picks its compiler and how it starts it, the structural scan's
// findings, and the compiler check pipeline the Kotlin, Python, Rust and
// TypeScript checks are built on (version probe and compile, diagnostics,
// structural fallback).
//
// A check never fails. Whatever goes wrong (no sources, no compiler, a
// compiler that crashes or hangs) ends up inside the CheckReport, in its
// status, engine and note.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // When this descriptor turns readable the run is abandoned: the child's
  // whole tree is killed (nothing is started when it is readable already).
  // -1: never.
  int cancel_fd = -1;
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
// the whole group has been killed; Other "command \"{program}\" cancelled"
// when the cancel descriptor turned readable first, likewise after the kill.
// A descendant that keeps the output pipes open after the child has ended is
// killed with the group after a short drain, so the call never outlives its
// deadline by much.
Result<ToolOutput> run_tool(const ToolRun& run);

// Runs `program probe_arg` with an empty stdin in our own working folder
// under the version-probe time-out (or the check's, when shorter); true
// exactly when it started and exited with code 0.
bool probe(const std::string& program, std::string_view probe_arg);

// A JVM compiler answers "-version" in a few seconds on an idle machine and
// several times that on a busy one; a probe cut off by its time-out reads
// as a missing compiler, so the bound only catches one that hangs.
inline constexpr std::chrono::seconds kProbeTimeout{60};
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

// ---- sources and the structural scan -------------------------------------

// One readable source of a check: workspace-relative path ("/") and its
// bytes. A file that is not UTF-8 is a unit too: a compiler judges its
// bytes as it judges the others', and the structural scan, which cannot,
// reports it (not_utf8_issue), so a file the check did not judge never lets
// the check pass.
struct SourceUnit {
  std::string path;
  std::string text;
  bool utf8 = true;  // whether `text` is valid UTF-8
  bool operator==(const SourceUnit&) const = default;
};

struct BracketEvent {
  char bracket;  // one of ( ) [ ] { }
  std::uint64_t line;
  bool operator==(const BracketEvent&) const = default;
};

struct Declaration {
  std::string name;
  std::uint64_t line;
  bool operator==(const Declaration&) const = default;
};

// A literal or comment still open at the end of the text.
struct OpenLiteral {
  std::string what;    // "string", "char", "triple string", "block comment", ...
  std::uint64_t line;  // where it opened
  bool operator==(const OpenLiteral&) const = default;
};

// What a language's scanner finds in one source.
struct StructuralScan {
  std::vector<BracketEvent> brackets;
  std::vector<Declaration> declarations;  // top level only
  std::vector<OpenLiteral> unterminated;
};

// The canonical workspace, else the path as given.
std::filesystem::path check_root(const std::filesystem::path& workspace);
// The file's path below the root with "/" separators, else the path as
// listed (invalid UTF-8 replaced either way).
std::string unit_path(const std::filesystem::path& root, const std::filesystem::path& file);
// Readable files as units, in order, UTF-8 or not; unreadable ones dropped.
std::vector<SourceUnit> read_units(const std::filesystem::path& root, const std::vector<std::filesystem::path>& files);
// The finding "not UTF-8" for a source whose bytes are not, at the line of
// the first bytes that are not, with the check's own kind.
CheckIssue not_utf8_issue(std::string file, std::string_view bytes, std::string_view kind);
// Unsigned decimal, one leading "+" allowed, nothing else; none on overflow.
std::optional<std::uint64_t> parse_line_number(std::string_view text);

// Skips a quoted literal (backslash escapes) that opened at `i` with
// `quote`: the index after its closer, with the line feeds passed added to
// `line`; none when it never closes.
std::optional<std::size_t> skip_quoted(std::string_view t, std::size_t i, char quote, std::uint64_t& line);

// One SYNTAX_ERROR issue "unterminated {what}" per literal, in order.
std::vector<CheckIssue> unterminated_issues(std::string_view file, const std::vector<OpenLiteral>& literals);
// Pairs the brackets of one file: "unmatched closing 'x'", "closing 'x'
// mismatches open 'y'", then "unclosed 'x'" for every opener left, first
// opened first. All SYNTAX_ERROR.
std::vector<CheckIssue> bracket_issues(std::string_view file, const std::vector<BracketEvent>& brackets);
// The structural scan over units: per unit "not UTF-8" when it is not
// (SYNTAX_ERROR), its bracket then literal issues, then (with a message) the
// names declared twice across units.
std::vector<CheckIssue> structural_issues(const std::vector<SourceUnit>& units,
                                          const std::function<StructuralScan(std::string_view)>& scan,
                                          std::string_view duplicate_message);

// ---- the compiler check pipeline -----------------------------------------

// The settings that make the pipeline one language's check.
struct CompilerCheck {
  std::function<Result<std::vector<std::filesystem::path>>(const std::filesystem::path&)> collect;
  std::string_view enumeration_note;  // with "{}" for the error's display text
  const char* env_var;
  std::string_view default_program;
  std::string_view probe_arg;
  // Temporary folder given to the compiler for its output, named
  // "<prefix>-<pid>-<millis>-XXXXXX"; empty for none.
  std::string_view out_prefix;
  // When set, a temporary folder is made and passed in this variable
  // (Python's byte-code cache, kept out of the workspace); without an
  // output prefix it is also the folder `runs` receives.
  std::string_view cache_env;
  // The argument lists of the compiler runs over the units (usually one).
  std::function<std::vector<std::vector<std::string>>(const std::vector<SourceUnit>& units, const std::string& out_dir)>
      runs;
  // Reads the issues of one run from its standard error, or from its
  // standard output when `diagnostics_on_stdout` (tsc).
  std::function<std::vector<CheckIssue>(std::string_view text)> read_diagnostics;
  bool diagnostics_on_stdout = false;
  // Given the issues of one run and that run's arguments, names by its
  // operand a file the compiler printed by its bare name alone (Python's
  // one-line errors). None: the names stay as printed.
  std::function<void(std::vector<CheckIssue>& issues, const std::vector<std::string>& args)> name_files = nullptr;
  std::function<StructuralScan(std::string_view text)> scan;
  std::string_view duplicate_message;  // empty: no duplicate pass
  std::string_view tool_engine;
  std::string_view fallback_engine;
  std::optional<std::string_view> empty_note;  // report note with no source
  std::optional<std::string_view> tool_note;   // report note when the tool ran and read it
  std::string_view tool_failure_note;
  std::string_view degrade_note;
};

// Collects and reads the sources, then starts the version probe and the
// compile at once. The probe alone decides the road: when it fails or times
// out, the compile is killed with everything it started and whatever it said
// is dropped for the structural scan; when it passes, the compile's outcome
// is the report. Never fails.
CheckReport run_compiler_check(const CompilerCheck& settings, const std::filesystem::path& workspace,
                               const std::optional<std::string>& tool);

}  // namespace static_check
}  // namespace kestro
