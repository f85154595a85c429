/*
 * Runs a local agent on one project. Most actions are checked against the granted permission
 * scope, and commands are also checked against a fixed whitelist of program names. Allowed and
 * refused outcomes are appended to a JSON-lines audit log. AuditLog writes whole lines on an
 * O_APPEND descriptor and reads them back, passing over blank and damaged lines. count() keeps a
 * remembered scan position, so numbering a new entry rereads only what was appended since the last
 * call. Each LocalAgent action checks its permission, does its work through the file manager,
 * runner, static checker or delivery store, then calls append_audit, which takes the entry's
 * number from count(). Offline tasks are queued, and each task id is handed out only once through
 * the claimed set.
 */
#include "kestro/agent.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestro/clock.hpp"
#include "kestro/credentials.hpp"
#include "kestro/environment.hpp"
#include "kestro/file.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/swift_check.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

namespace kestro {
namespace fs = std::filesystem;
using context::PermissionScope;

// Reading actions need ReadOnly, installing needs InstallTool, and writing or running needs
// WriteWorkspace. A value outside the listed cases falls past the switch to Admin.
context::PermissionScope required_scope(ActionKind k) {
  switch (k) {
    case ActionKind::FileRead:
    case ActionKind::StaticCheck:
    case ActionKind::ReadLog: return PermissionScope::ReadOnly;
    case ActionKind::InstallTool: return PermissionScope::InstallTool;
    case ActionKind::FileWrite:
    case ActionKind::RunCommand:
    case ActionKind::GenerateCode:
    case ActionKind::RunTest:
    case ActionKind::Repair: return PermissionScope::WriteWorkspace;
  }
  return PermissionScope::Admin;
}

Result<ActionKind> read_action_kind(const json::Value& v) {
  // The index of the matched name is cast back to ActionKind, so kActionKindNames must list its
  // names in enum order.
  return static_cast<ActionKind>(TRY(json::as_variant(v, "enum ActionKind", kActionKindNames)));
}

PermissionGate PermissionGate::make_default() {
  PermissionGate gate;
  // A program is looked up by its whole name as given, so "/bin/sh" is not the entry "sh".
  gate.whitelist_ = {"cmd", "sh", "bash", "cargo", "rustc", "git", "swiftc", "python", "python3", "node", "sips"};
  return gate;
}

// Passes when covers() accepts the granted scope for the required one. The error names the action
// and both scopes.
Status PermissionGate::authorize(ActionKind action, PermissionScope granted) const {
  const auto required = required_scope(action);
  if (context::covers(granted, required)) return {};
  return fail(Error::permission_denied(fmt::format("agent action {} requires {}, granted {}", action_kind_name(action),
                                                   context::scope_name(required), context::scope_name(granted))));
}

Status PermissionGate::check_command(std::string_view program) const {
  if (whitelist_.find(program) != whitelist_.end()) return {};
  return fail(Error::permission_denied(fmt::format("command '{}' not in toolchain whitelist", program)));
}

namespace agent {

json::Ordered to_json(const AuditEntry& e) {
  // read_audit_entry reads these six keys back, and each log line is this object dumped on a
  // single line.
  json::Ordered o;
  o["seq"] = e.seq;
  o["at_millis"] = e.at_millis;
  o["action"] = e.action;
  o["project_id"] = e.project_id;
  o["detail"] = e.detail;
  o["result"] = e.result;
  return o;
}

Result<AuditEntry> read_audit_entry(const json::Value& v) {
  return json::read_record<AuditEntry>(v, "struct AuditEntry",
                                       {
                                           json::required("seq", &AuditEntry::seq, json::as_u64),
                                           json::required("at_millis", &AuditEntry::at_millis, json::as_i64),
                                           json::required("action", &AuditEntry::action, json::as_string),
                                           json::required("project_id", &AuditEntry::project_id, json::as_string),
                                           json::required("detail", &AuditEntry::detail, json::as_string),
                                           json::required("result", &AuditEntry::result, json::as_string),
                                       });
}

}  // namespace agent

namespace {

// What one line of the log (without its "\n") holds.
enum class LineIs { Blank, Entry, Damaged };

// Classifies one line. A trailing CR is dropped first, so CRLF lines read the same. out is filled
// only for an Entry; callers that only count pass nothing.
LineIs look_at(std::string_view line, agent::AuditEntry* out = nullptr) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text::is_blank(line)) return LineIs::Blank;
  // A line cut in the middle of a character is as damaged as one cut
  // anywhere else; it never hides the lines around it.
  if (!text::is_valid_utf8(line)) return LineIs::Damaged;
  auto doc = json::parse_strict(line);
  if (!doc) return LineIs::Damaged;
  // A line that parses as JSON but lacks a field, or has one of the wrong type, is still Damaged
  // rather than an error.
  auto entry = agent::read_audit_entry(*doc);
  if (!entry) return LineIs::Damaged;
  if (out) *out = std::move(*entry);
  return LineIs::Entry;
}

}  // namespace

Result<AuditLog> AuditLog::open(const fs::path& root) {
  // The log lives in <root>/.audit. That folder is made private first, and opening fails if it
  // cannot be made.
  TRY(fsutil::make_private_dirs(root / ".audit"));
  return AuditLog(root / ".audit" / "audit.jsonl");
}

Status AuditLog::append(const agent::AuditEntry& entry) const {
  // One write(2) of the whole line on an O_APPEND descriptor, so lines of
  // two writers never interleave.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io(fmt::format("open audit log: {}", std::strerror(errno))));
  // The entry is serialised before the file is inspected, so the whole line, with its line feed,
  // is sent by the loop below.
  std::string line = json::dump(agent::to_json(entry)) + "\n";
  // A log whose last line was cut short (no line feed) would glue the new
  // entry to it and lose both: the entry starts on a line of its own.
  struct stat st {};
  char last = '\n';
  // If fstat or pread fails, last stays '\n' and nothing is inserted. Example: a file ending in
  // "...}" with no line feed gets "\n{...}\n" appended, which leaves the cut line damaged but on
  // its own.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  std::string_view rest = line;
  // write may accept fewer bytes than asked. The loop resumes from the rest and retries on EINTR,
  // so a partial write still finishes the line.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io(fmt::format("append audit: {}", std::strerror(err))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close() is checked because a write error can be reported only there.
  if (::close(fd) != 0) return fail(Error::io(fmt::format("append audit: {}", std::strerror(errno))));
  return {};
}

// A missing file gives an empty reading, not an error. Each damaged line adds to skipped, and the
// lines after it are still read.
Result<AuditReading> AuditLog::read() const {
  auto bytes = fsutil::read_file_if_exists(path_);
  if (!bytes) return fail(Error::io(fmt::format("read audit log: {}", bytes.error().message())));
  AuditReading out;
  if (!*bytes) return out;
  const std::string_view all = **bytes;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // The last line may have no line feed; end then becomes the size, so that line is still looked
    // at. Example: "a\n\nb" yields "a", "" (Blank) and "b".
    if (end == std::string_view::npos) end = all.size();
    agent::AuditEntry e;
    switch (look_at(all.substr(start, end - start), &e)) {
      case LineIs::Entry: out.entries.push_back(std::move(e)); break;
      case LineIs::Damaged: ++out.skipped; break;
      case LineIs::Blank: break;
    }
    start = end + 1;
  }
  return out;
}

// The count of damaged lines is dropped here; callers that need it use read().
Result<std::vector<agent::AuditEntry>> AuditLog::list() const {
  AuditReading all = TRY(read());
  return std::move(all.entries);
}

// Returns the number of entries in the log. An unfinished last line counts only if it already
// parses as an entry. scan_ is state kept between calls: offset is where the last counted complete
// line ends, and entries and skipped are totals up to that point.
Result<std::uint64_t> AuditLog::count() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // A missing log resets the scan, so a file created later is counted from zero.
      scan_ = Scan{};
      return 0;
    }
    return fail(Error::io(fmt::format("read audit log: {}", std::strerror(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("read audit log: {}", std::strerror(err))));
  }
  // A file replaced or cut short is not the one counted before: start over.
  if (st.st_dev != scan_.dev || st.st_ino != scan_.ino || st.st_size < scan_.offset) {
    scan_ = Scan{};
    scan_.dev = st.st_dev;
    scan_.ino = st.st_ino;
    // A long log is not read whole to number one entry: its last complete
    // entry, found from the end, gives the count up to it (entries are
    // numbered in order by the one writer), and only what follows is read.
    if (st.st_size > kTailChunk) seed_from_end(fd, st.st_size);
  }
  // Only the bytes after scan_.offset are read. If a read returns 0 at end of file the loop stops,
  // and tail is cut to what arrived.
  std::string tail;
  tail.resize(static_cast<std::size_t>(st.st_size - scan_.offset));
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, scan_.offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io(fmt::format("read audit log: {}", std::strerror(err))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tail.resize(got);

  // Complete lines are counted once and remembered; a last line still
  // without its "\n" is looked at on every call until it is finished.
  std::size_t start = 0;
  // Each complete line moves into the remembered totals; afterwards start points just past the
  // last line feed.
  for (std::size_t end; (end = tail.find('\n', start)) != std::string::npos; start = end + 1) {
    switch (look_at(std::string_view(tail.data() + start, end - start))) {
      case LineIs::Entry: ++scan_.entries; break;
      case LineIs::Damaged: ++scan_.skipped; break;
      case LineIs::Blank: break;
    }
  }
  // offset moves past complete lines only, so the unfinished tail is read again on the next call.
  scan_.offset += static_cast<off_t>(start);
  const LineIs last = look_at(std::string_view(tail.data() + start, tail.size() - start));
  // A damaged unfinished tail is recorded in cut_tail and not added to skipped, because the line
  // may still be completed.
  scan_.cut_tail = last == LineIs::Damaged;
  // Example: 3 complete entries plus an unfinished tail that already parses as an entry returns 4,
  // while offset stays before that tail.
  return scan_.entries + (last == LineIs::Entry ? 1 : 0);
}

// Reads backward in kTailChunk steps until it finds the last complete line that parses as an
// entry. That entry's seq becomes the count up to it, and offset is set just past its line feed.
// If no such line is found or a read comes up short, scan_ keeps offset 0 and count() reads the
// whole file.
void AuditLog::seed_from_end(int fd, off_t size) const {
  std::string buf;
  off_t from = size;
  while (from > 0) {
    const off_t step = std::min<off_t>(from, kTailChunk);
    from -= step;
    std::string chunk(static_cast<std::size_t>(step), '\0');
    if (::pread(fd, chunk.data(), chunk.size(), from) != step) return;  // read it all the plain way
    // Chunks are put in front, so buf always holds the file from `from` to its end.
    buf.insert(0, chunk);
    // Complete lines only: those ending in a line feed inside `buf` whose
    // start is known (a line feed before them, or the start of the file).
    std::size_t end = buf.rfind('\n');
    while (end != std::string::npos) {
      // before is the line feed that ends the previous line; npos means the line starts at the
      // beginning of buf.
      const std::size_t before = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (before == std::string::npos && from > 0) break;  // its start lies further back
      const std::size_t start = before == std::string::npos ? 0 : before + 1;
      agent::AuditEntry e;
      // Lines are tried from the last one backward, and the first that parses wins. Lines after it
      // are left for count() to classify.
      if (look_at(std::string_view(buf.data() + start, end - start), &e) == LineIs::Entry) {
        scan_.entries = e.seq;
        scan_.offset = from + static_cast<off_t>(end + 1);
        return;
      }
      if (start == 0) break;
      // start - 1 is the line feed before this line, so the next pass looks at the previous line.
      end = start - 1;
    }
  }
}

// ---- RepairReport ----------------------------------------------------------

json::Ordered to_json(const RepairReport& r) {
  json::Ordered o;
  o["fixed"] = r.fixed;
  o["baseline_issues"] = r.baseline_issues;
  o["engine"] = r.engine;
  o["test_exit_code"] = r.test_exit_code;
  o["test_stdout"] = r.test_stdout;
  o["passed"] = r.passed;
  return o;
}

// ---- LocalAgent --------------------------------------------------------------

namespace {

// 0 counts as one second; a count beyond what the runner's clock can hold
// means "no practical limit" rather than an overflow into the past.
std::chrono::nanoseconds timeout_of(std::uint64_t secs) {
  // kMaxSecs is the number of whole seconds that nanoseconds can hold, about 292 years. Example: 0
  // becomes one second, and 10,000,000,000 seconds maps to nanoseconds::max().
  constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  if (secs == 0) secs = 1;
  if (secs >= static_cast<std::uint64_t>(kMaxSecs)) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Used only for the audit text; arguments are joined with single spaces and no quoting.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string_view pass_fail(bool ok) { return ok ? "ok" : "failed"; }

}  // namespace

LocalAgent::LocalAgent(fs::path root, std::string project_id, PermissionScope scope, AuditLog audit)
    : root_(std::move(root)),
      project_id_(std::move(project_id)),
      scope_(scope),
      gate_(PermissionGate::make_default()),
      audit_(std::move(audit)),
      delivery_(root_ / "delivery") {}

// Creates the private workspaces folder and the audit log's folder before the agent is built. If
// either fails, that error is returned and no agent is made.
Result<LocalAgent> LocalAgent::with_scope(fs::path root, std::string project_id, PermissionScope scope) {
  TRY(fsutil::make_private_dirs(root / "workspaces"));
  AuditLog audit = TRY(AuditLog::open(root));
  return LocalAgent(std::move(root), std::move(project_id), scope, std::move(audit));
}

// The new entry's number is one past the count; if counting fails, the entry gets 1. The detail
// passes through credentials::redact before it is stored. The append's result is discarded, so a
// failed audit write never fails the action.
void LocalAgent::append_audit(std::string_view action, std::string_view detail, std::string_view result) const {
  // count() reads only what was appended since its previous call, so a long
  // log costs no more per entry than a short one.
  const auto counted = audit_.count();
  agent::AuditEntry entry;
  entry.seq = counted ? *counted + 1 : 1;
  entry.at_millis = now_millis();
  entry.action = std::string(action);
  entry.project_id = project_id_;
  entry.detail = credentials::redact(detail);
  entry.result = std::string(result);
  (void)audit_.append(entry);
}

// Every context carries the project id and a session name built from it; only the label differs
// from action to action.
OpContext LocalAgent::op_context(std::string label) const {
  return OpContext::make(project_id_, fmt::format("session-{}", project_id_), scope_, std::move(label));
}

Result<fs::path> LocalAgent::ensure_project_dir() const {
  const fs::path base = workspace_root();
  // Refuses an id that would name anything other than one folder under the workspace root,
  // reporting it as out of the workspace, before any folder is made.
  if (!workspace::is_plain_project_id(project_id_))
    return fail(Error::out_of_workspace((base / project_id_).string(), base.string()));
  const fs::path dir = base / project_id_;
  TRY(fsutil::make_private_dirs(dir));
  return dir;
}

// A refusal by the scope check and a refusal by FileManager are both audited as denied. On success
// the returned detail is also the audit text.
Result<std::string> LocalAgent::file_write(std::string_view rel_path, std::string_view content) const {
  if (auto allowed = gate_.authorize(ActionKind::FileWrite, scope_); !allowed) {
    append_audit("file_write", rel_path, "denied");
    return fail(allowed.error());
  }
  const FileManager files(workspace_root());
  if (auto written = files.write(op_context("agent-file-write"), fs::path(std::string(rel_path)), content); !written) {
    append_audit("file_write", rel_path, "denied");
    return fail(written.error());
  }
  std::string detail = fmt::format("write {} ({} bytes) -> {}", rel_path, content.size(),
                                   (workspace_root() / project_id_ / std::string(rel_path)).string());
  append_audit("file_write", detail, "ok");
  return detail;
}

Result<std::string> LocalAgent::file_read(std::string_view rel_path) const {
  // A scope refusal returns here without an audit entry, while a failed read below is audited as
  // denied.
  TRY(gate_.authorize(ActionKind::FileRead, scope_));
  const FileManager files(workspace_root());
  auto bytes = files.read(op_context("agent-file-read"), fs::path(std::string(rel_path)));
  if (!bytes) {
    append_audit("file_read", rel_path, "denied");
    return fail(bytes.error());
  }
  append_audit("file_read", fmt::format("read {}", rel_path), "ok");
  return text::decode_lossy(*bytes);
}

// Unlike file_read, a failed read here leaves no audit entry; only a success is recorded, with its
// size.
Result<std::string> LocalAgent::read_log(std::string_view rel_path) const {
  TRY(gate_.authorize(ActionKind::ReadLog, scope_));
  const FileManager files(workspace_root());
  const std::string bytes = TRY(files.read(op_context("agent-read-log"), fs::path(std::string(rel_path))));
  append_audit("read_log", fmt::format("read {} ({} bytes)", rel_path, bytes.size()), "ok");
  return text::decode_lossy(bytes);
}

// Checks run in this order: scope, whitelist, project folder, then the run. Only the first two
// refusals are audited. The command runs in the project folder, and its audit result is "ok" only
// for exit code 0.
Result<CmdOutput> LocalAgent::run_whitelisted(ActionKind kind, std::string_view action, std::string_view label,
                                              std::string_view program, const std::vector<std::string>& args,
                                              std::uint64_t timeout_secs) const {
  if (auto allowed = gate_.authorize(kind, scope_); !allowed) {
    append_audit(action, program, "denied");
    return fail(allowed.error());
  }
  if (auto listed = gate_.check_command(program); !listed) {
    append_audit(action, program, "denied");
    return fail(listed.error());
  }
  const fs::path dir = TRY(ensure_project_dir());
  CmdSpec spec;
  spec.program = std::string(program);
  spec.args = args;
  spec.cwd = dir;
  // A command's output is kept as a cloud task's is: its head and its tail.
  const CmdOutput out = TRY(
      runner_.run(op_context(std::string(label)), spec, timeout_of(timeout_secs), process::kCommandOutputKept));
  append_audit(action, fmt::format("{} {} -> exit={}", program, join_args(args), out.exit_code),
               pass_fail(out.exit_code == 0));
  return out;
}

Result<CmdOutput> LocalAgent::run_command(std::string_view program, const std::vector<std::string>& args,
                                          std::uint64_t timeout_secs) const {
  return run_whitelisted(ActionKind::RunCommand, "run_command", "agent-run-command", program, args, timeout_secs);
}

Result<CmdOutput> LocalAgent::run_test(std::string_view program, const std::vector<std::string>& args,
                                       std::uint64_t timeout_secs) const {
  return run_whitelisted(ActionKind::RunTest, "run_test", "agent-run-test", program, args, timeout_secs);
}

// The report is returned even when the check did not pass, so failure shows in report.passed and
// not in the Result.
Result<CheckReport> LocalAgent::static_check() const {
  TRY(gate_.authorize(ActionKind::StaticCheck, scope_));
  const fs::path dir = TRY(ensure_project_dir());
  CheckReport report = static_check::check_workspace_with(dir, std::nullopt);
  append_audit("static_check",
               fmt::format("engine={} issues={} passed={}", report.engine, report.issues.size(), report.passed),
               pass_fail(report.passed));
  return report;
}

Result<std::string> LocalAgent::generate_code(std::string_view app_name) const {
  TRY(gate_.authorize(ActionKind::GenerateCode, scope_));
  const fs::path dir = TRY(ensure_project_dir());
  // If collecting the manifest or assembling the project fails, the method returns before any
  // audit entry is written.
  const auto manifest = TRY(scaffold::collect_swift_manifest(dir));
  const auto out = TRY(scaffold::assemble(app_name, dir, manifest, scaffold::ScaffoldOptions{}));
  std::string detail =
      fmt::format("scaffold {}: xcodeproj={} pbxproj={}", app_name, out.xcodeproj.string(), out.pbxproj.string());
  append_audit("generate_code", detail, "ok");
  return detail;
}

// Only authorizes: after the scope and official-source checks it records and returns a detail
// naming the tool. Nothing is installed here.
Result<std::string> LocalAgent::install_tool(std::string_view tool) const {
  if (auto allowed = gate_.authorize(ActionKind::InstallTool, scope_); !allowed) {
    append_audit("install_tool", tool, "denied");
    return fail(allowed.error());
  }
  if (!environment::is_official_source(tool)) {
    append_audit("install_tool", tool, "denied");
    return fail(Error::permission_denied(fmt::format("install denied: {} not in official source registry", tool)));
  }
  std::string detail = fmt::format(
      "install_tool {} authorized (official source + scope={}); delegate to EnvironmentManager 8-step install", tool,
      context::scope_name(scope_));
  append_audit("install_tool", detail, "ok");
  return detail;
}

// Steps run in order, and any failure stops the rest: baseline check, each fix written, recheck,
// then the test. Fixes already written stay written when a later step fails. Example: if the
// recheck still finds one issue, an error listing it is returned and no report.
Result<RepairReport> LocalAgent::repair_offline(const std::vector<RepairFix>& fixes, const CmdSpec& test,
                                                std::uint64_t timeout_secs) const {
  TRY(gate_.authorize(ActionKind::Repair, scope_));
  const fs::path dir = TRY(ensure_project_dir());

  // The baseline is only recorded; its issues do not stop the repair.
  const CheckReport baseline = static_check::check_workspace_with(dir, std::nullopt);
  append_audit("repair", fmt::format("baseline check engine={} issues={}", baseline.engine, baseline.issues.size()),
               "check");

  const FileManager files(workspace_root());
  const OpContext fix_ctx = op_context("agent-repair-fix");
  RepairReport report;
  for (const auto& [path, content] : fixes) {
    TRY(files.write(fix_ctx, fs::path(path), content));
    report.fixed.push_back(path);
    append_audit("repair", fmt::format("fix {}", path), "fixed");
  }

  const CheckReport recheck = static_check::check_workspace_with(dir, std::nullopt);
  if (!recheck.passed) {
    append_audit("repair", fmt::format("recheck engine={} still {} issues", recheck.engine, recheck.issues.size()),
                 "failed");
    std::string remaining = "[";
    for (std::size_t i = 0; i < recheck.issues.size(); ++i) {
      const auto& issue = recheck.issues[i];
      if (i) remaining += ", ";
      // Each remaining issue appears in the error as a quoted "file:line kind".
      remaining += debug_quote(fmt::format("{}:{} {}", issue.file, issue.line, issue.kind));
    }
    remaining += "]";
    return fail(Error::other(
        fmt::format("repair recheck failed: {} issues remain ({})", recheck.issues.size(), remaining)));
  }
  append_audit("repair", fmt::format("recheck engine={} clean", recheck.engine), "ok");

  const CmdOutput out =
      TRY(runner_.run(op_context("agent-repair-test"), test, timeout_of(timeout_secs), process::kCommandOutputKept));
  if (out.exit_code != 0) {
    append_audit("repair", fmt::format("test {} -> exit={} FAILED", test.program, out.exit_code), "failed");
    return fail(Error::other(fmt::format("repair test failed: {} exit={}", test.program, out.exit_code)));
  }
  append_audit("repair", fmt::format("test {} -> exit=0 PASS", test.program), "ok");
  // Every field apart from fixed is set only here, after the test has exited with 0.
  report.baseline_issues = baseline.issues.size();
  report.engine = recheck.engine;
  report.test_exit_code = 0;
  report.test_stdout = out.stdout_text;
  report.passed = true;
  return report;
}

void LocalAgent::enqueue_offline(std::string task_id, std::string payload) {
  // Tasks stay in the queue, in order, until drain_offline.
  queue_.emplace_back(std::move(task_id), std::move(payload));
}

// Empties the queue and keeps each task whose id claim() accepts. An id claimed before, or
// repeated in the same queue, is dropped. Example: queue [a, b, a] with b already claimed yields
// only [a].
std::vector<std::pair<std::string, std::string>> LocalAgent::drain_offline() {
  auto queued = std::exchange(queue_, {});
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& item : queued) {
    if (claim(item.first)) kept.push_back(std::move(item));
  }
  return kept;
}

// emplace reports whether the id was new, so this is true only the first time an id is added.
bool LocalAgent::claim(std::string_view task_id) { return claimed_.emplace(task_id).second; }

bool LocalAgent::is_claimed(std::string_view task_id) const { return claimed_.find(task_id) != claimed_.end(); }

std::vector<std::string> LocalAgent::startup_log() const {
  // Fixed start lines; only the workspace root, the audit path and the scope vary.
  return {
      "agent.start mode=offline",
      "agent.start no_wire_client_constructed=true",
      "agent.start no_network_endpoint=true",
      fmt::format("agent.start workspace_root={}", workspace_root().string()),
      fmt::format("agent.start audit_path={} (outside workspace root, append-only)", audit_.path().string()),
      fmt::format("agent.start scope={}", context::scope_name(scope_)),
  };
}

// Listing builds, reading artifacts and listing artifacts go through no scope check; recording
// builds and ingesting artifacts require FileWrite.
Result<std::vector<DeliveryBuild>> LocalAgent::delivery_list_builds(std::string_view customer_id,
                                                                    std::string_view project_id) const {
  auto builds = TRY(delivery_.list_builds(customer_id, project_id));
  append_audit("delivery_list_builds", fmt::format("{}/{} -> {} builds", customer_id, project_id, builds.size()),
               "ok");
  return builds;
}

Status LocalAgent::delivery_record_build(const DeliveryBuild& build) const {
  // A scope refusal returns before the store is touched and leaves no audit entry.
  TRY(gate_.authorize(ActionKind::FileWrite, scope_));
  TRY(delivery_.record_build(build));
  append_audit("delivery_record_build",
               fmt::format("{} status={} artifacts={}", build.build_id, build.status, build.artifacts.size()), "ok");
  return ok();
}

Result<std::string> LocalAgent::delivery_read_artifact(std::string_view customer_id, std::string_view project_id,
                                                       std::string_view name) const {
  auto bytes = TRY(delivery_.read_artifact(customer_id, project_id, name));
  append_audit("delivery_read_artifact",
               fmt::format("{}/{}/{} ({} bytes)", customer_id, project_id, name, bytes.size()), "ok");
  return bytes;
}

Result<std::vector<DeliveryArtifact>> LocalAgent::delivery_list_artifacts(std::string_view customer_id,
                                                                          std::string_view project_id) const {
  auto artifacts = TRY(delivery_.list_artifacts(customer_id, project_id));
  append_audit("delivery_list_artifacts",
               fmt::format("{}/{} -> {} files", customer_id, project_id, artifacts.size()), "ok");
  return artifacts;
}

Result<DeliveryArtifact> LocalAgent::delivery_ingest_artifact(std::string_view customer_id,
                                                              std::string_view project_id, std::string_view name,
                                                              std::string_view content) const {
  TRY(gate_.authorize(ActionKind::FileWrite, scope_));
  // The audit records the size the store reports for the artifact, not the length of content.
  auto artifact = TRY(delivery_.ingest_artifact(customer_id, project_id, name, content));
  append_audit("delivery_ingest_artifact",
               fmt::format("{}/{}/{} ({} bytes)", customer_id, project_id, name, artifact.size_bytes), "ok");
  return artifact;
}

}  // namespace kestro
