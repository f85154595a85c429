/*
 * Runs static checks over a workspace's sources and builds the CheckReport that describes them.
 * run_compiler_check collects and reads the source files, then starts a version probe of the
 * chosen compiler beside the compile runs. When the probe passes and the compile ran, the tool's
 * parsed diagnostics become the report; otherwise a built-in structural scan of brackets,
 * unterminated literals and duplicate declarations takes its place. Child processes go through
 * run_tool, which turns spawn, time-out and cancellation results into errors. A thread-local
 * time-out set by TimeoutScope bounds the probes and compiles.
 */
#include "kestro/static_check.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/process.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

extern char** environ;

namespace kestro {

// error_count equals the number of issues, and passed and clean are both true only when there are
// none.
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

// A failed check keeps the default counts and flags and carries only the engine and its reason.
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
// The order must match CheckStatus's enumerator values. status_name indexes this array by the cast
// value, and read_status casts the matched index back.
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

// .at throws std::out_of_range for a value outside the four names instead of reading past the
// array.
std::string_view status_name(CheckStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

// as_variant gives the position of the matched name in kStatusNames, which becomes the enum value.
Result<CheckStatus> read_status(const json::Value& v) {
  const std::size_t index = TRY(json::as_variant(v, "enum CheckStatus", kStatusNames));
  // A unit variant in the object form carries null and nothing else.
  if (v.is_object() && !v.begin().value().is_null()) return fail(json::invalid_type(v.begin().value(), "unit variant"));
  return static_cast<CheckStatus>(index);
}

// ---- program choice ------------------------------------------------------------

std::string choose_program(const std::optional<std::string>& override_program, const char* env_var,
                           std::string_view default_program) {
  // The order of choice is the explicit override, then the environment variable, then the default.
  // The variable counts only if it is valid UTF-8 and non-empty after trimming. Example: "  gcc "
  // gives "gcc", while "   " falls through to default_program.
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
// Each thread has its own value, so a scope set on one thread does not reach a probe thread;
// ProbeAlongside passes the value on by hand.
thread_local std::optional<std::chrono::milliseconds> t_check_timeout;
}

std::chrono::milliseconds check_timeout() { return t_check_timeout.value_or(kDefaultCheckTimeout); }

// Saves the previous value and restores it on destruction, so nested scopes unwind in reverse
// order.
TimeoutScope::TimeoutScope(std::chrono::milliseconds timeout) : previous_(t_check_timeout) {
  t_check_timeout = timeout;
}

TimeoutScope::~TimeoutScope() { t_check_timeout = previous_; }

std::string timeout_note(std::string_view tool, std::chrono::milliseconds timeout) {
  return fmt::format("{} 运行超过 {} 未结束，已终止，诊断不可用", tool, text::duration_text(timeout));
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only
// permissions. The std::string buffer is writable, which mkdtemp requires.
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
  // An empty program name is reported with the same message as a program that is not found.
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
  // The child's stdin is always fed, with stdin_text as given, possibly empty.
  how.stdin_bytes = run.stdin_text;
  how.timeout = run.timeout;
  // A compiler's helpers holding the pipes after it ended get half a second.
  how.drain_after_exit = std::chrono::milliseconds(500);
  how.cancel_fd = run.cancel_fd;
  auto raw = process::run_raw(spec, how);
  if (!raw) {
    // at_spawn separates a child that never started from a failure while waiting for it.
    if (raw.error().at_spawn) return spawn_error(std::strerror(raw.error().err));
    return fail(Error::io(fmt::format("waitpid {}: {}", run.program, std::strerror(raw.error().err))));
  }
  // A time-out is checked before cancellation, so a run that both timed out and was cancelled
  // reports the time-out.
  if (raw->timed_out) {
    return fail(Error::timeout(fmt::format("command \"{}\" exceeded {}", run.program, text::duration_text(run.timeout))));
  }
  if (raw->cancelled) return fail(Error::other(fmt::format("command \"{}\" cancelled", run.program)));
  return ToolOutput{raw->exit_code, std::move(raw->out), std::move(raw->err)};
}

// Returns true only when the tool started, finished within the limit and exited with 0. Every
// error, including a time-out, counts as a failed probe.
bool probe(const std::string& program, std::string_view probe_arg) {
  ToolRun run;
  run.program = program;
  run.args = {std::string(probe_arg)};
  // Never longer than the check it belongs to may take.
  run.timeout = std::min<std::chrono::milliseconds>(kProbeTimeout, check_timeout());
  auto r = run_tool(run);
  return r && r->exit_code == 0;
}

// Prefixes "./" so that a file name is not read as an option or a response file. Example: "-x.c"
// becomes "./-x.c".
std::string operand(std::string_view relative_path) {
  if (relative_path.starts_with('-') || relative_path.starts_with('@')) return "./" + std::string(relative_path);
  return std::string(relative_path);
}

// Undoes operand in reported file names. "./" is removed only when '-' or '@' follows, so "./a.c"
// is kept.
void restore_operand_names(std::vector<CheckIssue>& issues) {
  for (CheckIssue& issue : issues) {
    const std::string_view f = issue.file;
    if (f.size() > 2 && f.starts_with("./") && (f[2] == '-' || f[2] == '@')) issue.file.erase(0, 2);
  }
}

// ---- sources and the structural scan ---------------------------------------------

namespace {

std::string forward_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string path_text(const fs::path& p) { return text::decode_lossy(p.string()); }

}  // namespace

// Falls back to the path as given when it cannot be made canonical, for example when it does not
// exist.
fs::path check_root(const fs::path& workspace) {
  std::error_code ec;
  auto canon = fs::canonical(workspace, ec);
  return ec ? workspace : canon;
}

// Yields the path below root when the file's canonical path lies under it, and the path as given
// otherwise. Backslashes become forward slashes in both cases.
std::string unit_path(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const auto canon = fs::canonical(file, ec);
  if (!ec) {
    if (auto rest = scaffold::below(root, canon)) return forward_slashes(path_text(*rest));
  }
  return forward_slashes(path_text(file));
}

// Files that cannot be read are dropped silently. Files that are not UTF-8 are kept, with the flag
// cleared for the structural scan.
std::vector<SourceUnit> read_units(const fs::path& root, const std::vector<fs::path>& files) {
  std::vector<SourceUnit> units;
  for (const auto& f : files) {
    std::string rel = unit_path(root, f);
    auto bytes = fsutil::read_file(f);
    if (!bytes) continue;
    const bool utf8 = text::is_valid_utf8(*bytes);
    units.push_back(SourceUnit{std::move(rel), std::move(*bytes), utf8});
  }
  return units;
}

CheckIssue not_utf8_issue(std::string file, std::string_view bytes, std::string_view kind) {
  // A line feed is never part of a longer sequence, so lines can be judged
  // one by one.
  std::uint64_t line = 1;
  for (std::size_t start = 0;;) {
    const auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos || !text::is_valid_utf8(bytes.substr(start, nl - start))) break;
    start = nl + 1;
    ++line;
  }
  return CheckIssue{std::move(file), line, std::string(kind), "not UTF-8"};
}

// Accepts an optional '+' followed by decimal digits only. "+12" gives 12, and "", "+" and "1a"
// give nothing.
std::optional<std::uint64_t> parse_line_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10, so
    // "18446744073709551616" is rejected instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// i indexes the opening quote. A backslash skips the character after it. On success, line advances
// by the newlines inside the literal and the index just past the closing quote is returned. When
// no closing quote exists, line is left unchanged and nothing is returned.
std::optional<std::size_t> skip_quoted(std::string_view t, std::size_t i, char quote, std::uint64_t& line) {
  std::uint64_t nl = 0;
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
      continue;
    }
    if (t[j] == '\n') ++nl;
    if (t[j] == quote) {
      line += nl;
      return j + 1;
    }
  }
  return std::nullopt;
}

std::vector<CheckIssue> unterminated_issues(std::string_view file, const std::vector<OpenLiteral>& literals) {
  std::vector<CheckIssue> out;
  out.reserve(literals.size());
  for (const auto& lit : literals) {
    out.push_back(CheckIssue{std::string(file), lit.line, "SYNTAX_ERROR", fmt::format("unterminated {}", lit.what)});
  }
  return out;
}

// Matches brackets with a stack. Any bracket that is not an opener counts as a closer. A mismatch
// still pops the opener, so "(]" gives one mismatch and "())" one unmatched ')'. Openers left at
// the end are reported in the order they were opened.
std::vector<CheckIssue> bracket_issues(std::string_view file, const std::vector<BracketEvent>& brackets) {
  std::vector<CheckIssue> out;
  std::vector<BracketEvent> open;
  const auto issue = [&](std::uint64_t line, std::string message) {
    out.push_back(CheckIssue{std::string(file), line, "SYNTAX_ERROR", std::move(message)});
  };
  for (const auto& ev : brackets) {
    if (ev.bracket == '(' || ev.bracket == '[' || ev.bracket == '{') {
      open.push_back(ev);
      continue;
    }
    if (open.empty()) {
      issue(ev.line, fmt::format("unmatched closing '{}'", ev.bracket));
      continue;
    }
    const char opener = open.back().bracket;
    open.pop_back();
    const char want = ev.bracket == ')' ? '(' : ev.bracket == ']' ? '[' : '{';
    if (opener != want) issue(ev.line, fmt::format("closing '{}' mismatches open '{}'", ev.bracket, opener));
  }
  for (const auto& ev : open) issue(ev.line, fmt::format("unclosed '{}'", ev.bracket));
  return out;
}

// Per unit, a not-UTF-8 issue comes first, then bracket issues, then unterminated literals. Units
// that are not UTF-8 are still scanned. Duplicate declarations are then matched by name across all
// units in unit order.
std::vector<CheckIssue> structural_issues(const std::vector<SourceUnit>& units,
                                          const std::function<StructuralScan(std::string_view)>& scan,
                                          std::string_view duplicate_message) {
  std::vector<CheckIssue> issues;
  std::vector<StructuralScan> scans;
  scans.reserve(units.size());
  for (const auto& unit : units) {
    if (!unit.utf8) issues.push_back(not_utf8_issue(unit.path, unit.text, "SYNTAX_ERROR"));
    scans.push_back(scan(unit.text));
    auto b = bracket_issues(unit.path, scans.back().brackets);
    auto u = unterminated_issues(unit.path, scans.back().unterminated);
    issues.insert(issues.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    issues.insert(issues.end(), std::make_move_iterator(u.begin()), std::make_move_iterator(u.end()));
  }
  // An empty duplicate_message turns off the duplicate check altogether.
  if (duplicate_message.empty()) return issues;
  // The latest location is kept, so a third declaration is reported
  // against the second.
  std::map<std::string, std::string> seen;
  for (std::size_t i = 0; i < units.size(); ++i) {
    for (const auto& decl : scans[i].declarations) {
      std::string here = fmt::format("{}:{}", units[i].path, decl.line);
      // try_emplace stores only the first location of a name; later sightings update it below.
      auto [it, inserted] = seen.try_emplace(decl.name, here);
      if (!inserted) {
        issues.push_back(CheckIssue{units[i].path, decl.line, "DUPLICATE_DECLARATION",
                                    fmt::format(fmt::runtime(duplicate_message), decl.name, it->second, here)});
        it->second = std::move(here);
      }
    }
  }
  return issues;
}

// ---- the compiler check pipeline -------------------------------------------------

namespace {

// Temporary folders of one check, removed when it ends however it ends.
class TempFolders {
 public:
  // Removes every folder made by make, ignoring errors, so a failed removal cannot throw out of
  // the destructor.
  ~TempFolders() {
    for (const auto& p : paths_) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }
  Result<fs::path> make(std::string_view prefix) {
    // The pid and the time in milliseconds keep concurrent checks apart, and mkdtemp adds its own
    // unique suffix.
    auto p = TRY(make_temp_dir(fmt::format("{}-{}-{}", prefix, ::getpid(), now_millis())));
    paths_.push_back(p);
    return p;
  }

 private:
  std::vector<fs::path> paths_;
};

// The version probe, run beside the compile. Its verdict is final only once
// `passed` has returned; a failure also raises `cancel_fd`, which the compile
// runs watch, so a compile the probe has ruled out stops at once. Without
// an event descriptor or a thread the probe simply runs first, as a
// sequential check would.
class ProbeAlongside {
 public:
  // The eventfd starts at zero and is closed on exec, so children never inherit it. The probe then
  // runs on a thread when one can be started.
  ProbeAlongside(const std::string& program, std::string_view arg) : cancel_(::eventfd(0, EFD_CLOEXEC)) {
    if (cancel_) {
      try {
        // program and arg are copied into the thread, since the caller's arg view may not outlive
        // it. limit carries the caller's thread-local time-out, which the new thread would not
        // otherwise see.
        thread_ = std::thread([this, program, arg = std::string(arg), limit = check_timeout()] {
          TimeoutScope scope(limit);  // the check's own bound, which is this thread's
          finish(probe(program, arg));
        });
        return;
      } catch (const std::system_error&) {
        // No thread to spare: probe first.
      }
    }
    // Reached without an event descriptor or a spare thread: the probe runs to its end before the
    // constructor returns.
    finish(probe(program, arg));
  }
  ~ProbeAlongside() {
    if (thread_.joinable()) thread_.join();
  }
  ProbeAlongside(const ProbeAlongside&) = delete;
  ProbeAlongside& operator=(const ProbeAlongside&) = delete;

  int cancel_fd() const { return cancel_.get(); }
  // Whether the probe already ran first and failed (no compile is worth
  // starting then).
  bool failed_first() const { return !thread_.joinable() && !passed_; }
  // Waits for the probe's end.
  bool passed() {
    if (thread_.joinable()) thread_.join();
    return passed_;
  }

 private:
  // Runs on the probe thread in the concurrent case. passed_ is read only after the join in
  // passed.
  void finish(bool passed) {
    passed_ = passed;
    if (!passed && cancel_) {
      // An eventfd write must be exactly 8 bytes. Adding one makes the descriptor readable, which
      // the compile runs see as cancellation.
      const std::uint64_t one = 1;
      // A full counter is readable too, so a failed write changes nothing.
      [[maybe_unused]] const auto written = ::write(cancel_.get(), &one, sizeof one);
    }
  }

  fsutil::Fd cancel_;
  bool passed_ = false;
  std::thread thread_;
};

// The tool's road of a check: the compile runs over the units. None when the
// compile could not be started, which is the structural scan's road. Only
// valid once the probe has passed.
std::optional<CheckReport> compile(const CompilerCheck& cfg, const std::string& program, const fs::path& root,
                                   const std::vector<SourceUnit>& units, int cancel_fd) {
  const std::string tool_engine(cfg.tool_engine);
  const auto note_of = [](const std::optional<std::string_view>& n) {
    return n ? std::optional<std::string>(std::string(*n)) : std::nullopt;
  };
  TempFolders temps;
  std::string out_dir;
  std::vector<std::pair<std::string, std::string>> env;
  // An output folder is made only when the configuration names a prefix for it.
  if (!cfg.out_prefix.empty()) {
    auto made = temps.make(cfg.out_prefix);
    if (!made) return CheckReport::failed(tool_engine, fmt::format("无法创建编译输出临时目录: {}", made.error().display()));
    out_dir = made->string();
  }
  // The cache folder is handed to the tool through cache_env and doubles as the output folder when
  // no other was made.
  if (!cfg.cache_env.empty()) {
    auto made = temps.make(fmt::format("kestro2-{}-cache", cfg.default_program));
    if (!made) return CheckReport::failed(tool_engine, fmt::format("无法创建编译输出临时目录: {}", made.error().display()));
    env.emplace_back(std::string(cfg.cache_env), made->string());
    if (out_dir.empty()) out_dir = made->string();
  }

  // No runs means nothing to compile: the check completes under the fallback engine, with no
  // issues and the empty-units note.
  const auto runs = cfg.runs(units, out_dir);
  if (runs.empty()) return CheckReport::completed(std::string(cfg.fallback_engine), {}, note_of(cfg.empty_note));

  const auto timeout = check_timeout();
  const auto started = std::chrono::steady_clock::now();
  std::vector<CheckIssue> issues;
  bool all_zero = true;
  for (const auto& args : runs) {
    ToolRun run;
    run.program = program;
    run.args = args;
    run.cwd = root;
    run.env = env;
    run.cancel_fd = cancel_fd;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // All runs share one budget. Example: with 10 s in total, a second run after a first that took
    // 7 s gets 3 s. Once the budget is spent, each run still gets 1 ms.
    run.timeout = std::max(timeout - spent, std::chrono::milliseconds(1));
    auto out = run_tool(run);
    if (!out) {
      // A time-out fails the whole check with the tool's time-out note rather than falling back to
      // the structural scan.
      if (out.error().kind() == ErrorKind::Timeout) {
        return CheckReport::failed(tool_engine, timeout_note(cfg.default_program, timeout));
      }
      return std::nullopt;  // could not be started, or ruled out by the probe
    }
    // The configuration chooses stdout or stderr as the stream that holds diagnostics. Bytes that
    // are not UTF-8 are decoded lossily rather than rejected.
    auto found = cfg.read_diagnostics(text::decode_lossy(cfg.diagnostics_on_stdout ? out->out : out->err));
    if (cfg.name_files) cfg.name_files(found, args);
    restore_operand_names(found);
    issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    // A non-zero exit from any run clears all_zero.
    if (out->exit_code != 0) all_zero = false;
  }
  // Issues found, or a clean exit from every run, make a completed report. A non-zero exit with no
  // parsed diagnostics means the tool failed in a way it did not explain.
  if (!issues.empty() || all_zero) return CheckReport::completed(tool_engine, std::move(issues), note_of(cfg.tool_note));
  return CheckReport::failed(tool_engine, std::string(cfg.tool_failure_note));
}

}  // namespace

CheckReport run_compiler_check(const CompilerCheck& cfg, const fs::path& workspace,
                               const std::optional<std::string>& tool) {
  const std::string fallback_engine(cfg.fallback_engine);
  // A failure to enumerate sources is reported under the fallback engine, using the configured
  // note as its format.
  auto files = cfg.collect(workspace);
  if (!files) {
    return CheckReport::failed(fallback_engine, fmt::format(fmt::runtime(cfg.enumeration_note), files.error().display()));
  }
  const fs::path root = check_root(workspace);
  const std::vector<SourceUnit> units = read_units(root, *files);
  // When no source could be read, the check completes with no issues, and neither the probe nor
  // the compiler runs.
  if (units.empty()) {
    return CheckReport::completed(fallback_engine, {},
                                  cfg.empty_note ? std::optional<std::string>(std::string(*cfg.empty_note)) : std::nullopt);
  }

  const std::string program = choose_program(tool, cfg.env_var, cfg.default_program);
  // The probe and the compile start together; waiting for the probe first
  // would add its whole run to every check. The compile's temporary folders
  // are gone and its processes reaped before the probe's verdict is read.
  ProbeAlongside probe(program, cfg.probe_arg);
  // A probe that already failed on the sequential path skips the compile altogether.
  auto tool_report =
      probe.failed_first() ? std::nullopt : compile(cfg, program, root, units, probe.cancel_fd());
  // passed() is called first and joins the probe thread. Only a passed probe together with a
  // compile that ran gives the tool's report, which may itself be a failed report such as a
  // time-out. Every other case falls back to the structural scan with the degrade note.
  if (probe.passed() && tool_report) return std::move(*tool_report);
  return CheckReport::completed(fallback_engine, structural_issues(units, cfg.scan, cfg.duplicate_message),
                                std::string(cfg.degrade_note));
}

}  // namespace static_check
}  // namespace kestro
