// The local agent: its permission gate, its append-only audit log and its
// actions inside one agent folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "kestro/context.hpp"
#include "kestro/delivery.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/process.hpp"
#include "kestro/static_check.hpp"
#include "kestro/stream.hpp"

namespace kestro {

enum class ActionKind : std::uint8_t {
  FileWrite,
  FileRead,
  RunCommand,
  InstallTool,
  GenerateCode,
  StaticCheck,
  RunTest,
  ReadLog,
  Repair,
};

inline constexpr std::array<std::string_view, 9> kActionKindNames = {
    "FileWrite", "FileRead", "RunCommand", "InstallTool", "GenerateCode", "StaticCheck", "RunTest", "ReadLog", "Repair"};

constexpr std::string_view action_kind_name(ActionKind k) { return kActionKindNames[static_cast<std::size_t>(k)]; }
context::PermissionScope required_scope(ActionKind k);
Result<ActionKind> read_action_kind(const json::Value& v);

class PermissionGate {
 public:
  // The eleven whitelisted programs.
  static PermissionGate make_default();

  // PermissionDenied "agent action {} requires {}, granted {}".
  Status authorize(ActionKind action, context::PermissionScope granted) const;
  // Exact, case-sensitive match of the whole program text against the
  // whitelist; PermissionDenied "command '{}' not in toolchain whitelist".
  Status check_command(std::string_view program) const;

  const std::set<std::string, std::less<>>& whitelist() const { return whitelist_; }

 private:
  std::set<std::string, std::less<>> whitelist_;
};

namespace agent {

struct AuditEntry {
  std::uint64_t seq = 0;
  std::int64_t at_millis = 0;
  std::string action;
  std::string project_id;
  std::string detail;
  std::string result;
  bool operator==(const AuditEntry&) const = default;
};

json::Ordered to_json(const AuditEntry& e);
// All six keys required, other keys ignored.
Result<AuditEntry> read_audit_entry(const json::Value& v);

}  // namespace agent

// What reading the whole audit log found: every entry in file order, and
// how many lines were passed over as damaged (not blank, yet not an entry:
// a line cut off mid-write, by a full disk or a crash, perhaps in the middle
// of a UTF-8 character; broken JSON; a missing key).
struct AuditReading {
  std::vector<agent::AuditEntry> entries;
  std::uint64_t skipped = 0;
  bool operator==(const AuditReading&) const = default;
};

// <root>/.audit/audit.jsonl: one compact JSON entry per line, only ever
// appended to. A damaged line costs only itself: it is skipped and counted
// as skipped, and the entries around it read as ever.
class AuditLog {
 public:
  // Creates <root>/.audit; the file itself comes with the first append.
  static Result<AuditLog> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }

  // Io "open audit log: {}" / "append audit: {}".
  Status append(const agent::AuditEntry& entry) const;
  // The whole log: its entries and the damaged lines passed over; a missing
  // file is empty. Io "read audit log: {}" when the file cannot be read.
  Result<AuditReading> read() const;
  // read()'s entries.
  Result<std::vector<agent::AuditEntry>> list() const;
  // The number of entries list() would return, with the same failures.
  // Only the part of the file appended since the previous call is read, so
  // numbering an entry does not cost a re-read of a long log. On a long log
  // the first call finds the last complete entry from the end of the file
  // and takes its `seq` as the count up to it.
  Result<std::uint64_t> count() const;
  // The damaged lines among those count() has read (a last line without
  // its line feed included while it does not read as an entry: the one
  // writer is not writing it when it counts, so it was cut off).
  std::uint64_t skipped() const { return scan_.skipped + (scan_.cut_tail ? 1 : 0); }

 private:
  explicit AuditLog(std::filesystem::path path) : path_(std::move(path)) {}

  static constexpr off_t kTailChunk = 64 * 1024;
  void seed_from_end(int fd, off_t size) const;

  // What count() has already read of the file.
  struct Scan {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;          // bytes of complete lines consumed
    std::uint64_t entries = 0;  // parsable lines among them
    std::uint64_t skipped = 0;  // damaged lines among them
    bool cut_tail = false;      // the last line, without its "\n", is damaged
  };

  std::filesystem::path path_;
  mutable Scan scan_;
};

// What a successful offline repair did.
struct RepairReport {
  std::vector<std::string> fixed;  // relative paths written, in the order given
  std::uint64_t baseline_issues = 0;
  std::string engine;  // of the check after the fixes
  std::int32_t test_exit_code = 0;
  std::string test_stdout;
  bool passed = false;
  bool operator==(const RepairReport&) const = default;
};

// {"fixed":[..],"baseline_issues":..,"engine":..,"test_exit_code":..,
//  "test_stdout":..,"passed":..}
json::Ordered to_json(const RepairReport& r);

// One file fix of an offline repair: a relative path and its new content.
using RepairFix = std::pair<std::string, std::string>;

// The agent of one project inside one agent folder:
//   <root>/workspaces/<project_id>   where its file actions and commands work
//   <root>/.audit/audit.jsonl        its audit log, out of reach of those
//   <root>/delivery                  the root of its delivery store
// Every action passes the gate first and leaves audit entries; see each
// action for which refusals are audited. The claimed task ids, the offline
// queue and the stream messages live in memory only. One thread at a time.
class LocalAgent {
 public:
  // Creates <root>/workspaces and <root>/.audit (Io on failure; what was
  // made stays). The project id is checked when it is first joined to a
  // folder, not here.
  static Result<LocalAgent> with_scope(std::filesystem::path root, std::string project_id,
                                       context::PermissionScope scope);

  const std::filesystem::path& root() const { return root_; }
  const std::string& project_id() const { return project_id_; }
  context::PermissionScope scope() const { return scope_; }
  const PermissionGate& gate() const { return gate_; }
  const AuditLog& audit() const { return audit_; }
  const DeliveryStore& delivery() const { return delivery_; }
  // <root>/workspaces
  std::filesystem::path workspace_root() const { return root_ / "workspaces"; }

  // Numbers (entries already in the log + 1, or 1 when the log cannot be
  // read), stamps and appends one entry; the detail is redacted first. A
  // failing append is swallowed: the action's own result stands.
  void append_audit(std::string_view action, std::string_view detail, std::string_view result) const;

  // ---- files (confined to the project folder) ----
  // Returns the audit detail "write {} ({} bytes) -> {}".
  Result<std::string> file_write(std::string_view rel_path, std::string_view content) const;
  // Content with invalid UTF-8 replaced by U+FFFD.
  Result<std::string> file_read(std::string_view rel_path) const;
  Result<std::string> read_log(std::string_view rel_path) const;

  // ---- whitelisted programs, run in the project folder ----
  // A non-zero exit code is a result (audited "failed"), not an error. A
  // timeout of 0 seconds counts as 1.
  Result<CmdOutput> run_command(std::string_view program, const std::vector<std::string>& args,
                                std::uint64_t timeout_secs) const;
  Result<CmdOutput> run_test(std::string_view program, const std::vector<std::string>& args,
                             std::uint64_t timeout_secs) const;

  // ---- Swift projects ----
  Result<CheckReport> static_check() const;
  // Assembles the Xcode project from the project folder's Swift sources;
  // returns the audit detail.
  Result<std::string> generate_code(std::string_view app_name) const;
  // Decides only whether installing would be allowed; installs nothing.
  Result<std::string> install_tool(std::string_view tool) const;

  // Check, apply the fixes, check again, then run the test command as given
  // (not subject to the whitelist). Fixes written before a failure stay.
  Result<RepairReport> repair_offline(const std::vector<RepairFix>& fixes, const CmdSpec& test,
                                      std::uint64_t timeout_secs) const;

  // ---- offline queue and task claims ----
  void enqueue_offline(std::string task_id, std::string payload);
  // Empties the queue; keeps each pair whose task id was newly claimed now,
  // in queue order.
  std::vector<std::pair<std::string, std::string>> drain_offline();
  bool claim(std::string_view task_id);
  bool is_claimed(std::string_view task_id) const;
  std::size_t claimed_count() const { return claimed_.size(); }

  std::vector<std::string> startup_log() const;

  // ---- the task stream (forwarded to the consumer) ----
  std::size_t stream_feed(const std::vector<StreamMessage>& messages) { return stream_.feed(messages); }
  StreamView stream_view(std::string_view task_id) const { return stream_.view(task_id); }
  std::vector<StreamMessage> stream_since(std::string_view task_id, std::uint64_t after) const {
    return stream_.since(task_id, after);
  }
  std::uint64_t stream_cursor(std::string_view task_id) const { return stream_.cursor(task_id); }

  // ---- the delivery store (writes need FileWrite) ----
  Result<std::vector<DeliveryBuild>> delivery_list_builds(std::string_view customer_id,
                                                          std::string_view project_id) const;
  Status delivery_record_build(const DeliveryBuild& build) const;
  Result<std::string> delivery_read_artifact(std::string_view customer_id, std::string_view project_id,
                                             std::string_view name) const;
  Result<std::vector<DeliveryArtifact>> delivery_list_artifacts(std::string_view customer_id,
                                                                std::string_view project_id) const;
  Result<DeliveryArtifact> delivery_ingest_artifact(std::string_view customer_id, std::string_view project_id,
                                                    std::string_view name, std::string_view content) const;

 private:
  LocalAgent(std::filesystem::path root, std::string project_id, context::PermissionScope scope, AuditLog audit);

  OpContext op_context(std::string label) const;
  // <root>/workspaces/<project_id>, created when missing; OutOfWorkspace for
  // an id that is not one plain folder name.
  Result<std::filesystem::path> ensure_project_dir() const;
  Result<CmdOutput> run_whitelisted(ActionKind kind, std::string_view action, std::string_view label,
                                    std::string_view program, const std::vector<std::string>& args,
                                    std::uint64_t timeout_secs) const;

  std::filesystem::path root_;
  std::string project_id_;
  context::PermissionScope scope_;
  PermissionGate gate_;
  AuditLog audit_;
  DeliveryStore delivery_;
  ProcessManager runner_;
  std::set<std::string, std::less<>> claimed_;
  std::vector<std::pair<std::string, std::string>> queue_;
  StreamConsumer stream_;
};

}  // namespace kestro
