// The memory store: two SQLite databases side by side, the global one
// ("meta.db", user memory) and the project one ("project.db", everything
// else), with every memory kept over them.
//
// Contract shared by every operation:
//  - each statement is prepared afresh per call with positional parameters;
//  - there are no transactions: an operation of several statements that
//    fails midway leaves the statements before the failure applied;
//  - inserts return the new row id, single-row reads return absent when no
//    row matches, lists return every match in the stated order;
//  - every driver failure is Error Storage with the driver's text;
//  - time stamps are now_millis(): numbers in the at_millis columns, plain
//    decimal text in the TEXT time columns (so orderings on those columns
//    are text orderings).
// A MemoryManager is used by one thread at a time; owners that share it
// hold it behind a mutex (SharedMemory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/sqlite.hpp"
#include "kestro/timeline.hpp"

namespace kestro {

// ---- project, session and user memory --------------------------------------

struct SessionEntry {
  std::string session_id;
  std::string status;
  std::string current_step;  // empty when none
  std::string summary;       // empty when none
  std::string updated_at;
  bool operator==(const SessionEntry&) const = default;
};

struct SessionState {
  std::string status;
  std::string current_step;
  bool operator==(const SessionState&) const = default;
};

struct CompressionReport {
  std::uint64_t kept = 0;
  std::uint64_t archived = 0;
  bool operator==(const CompressionReport&) const = default;
};

// ---- error and decision memory ---------------------------------------------

struct ErrorRecord {
  std::int64_t id = 0;
  std::string task_id;
  std::string error_signature;
  std::string raw_error;
  std::string fix_applied;
  std::string status;
  std::string resolved_at;  // empty when not resolved
  std::string created_at;
  bool operator==(const ErrorRecord&) const = default;
};

struct DecisionRecord {
  std::int64_t id = 0;
  std::string task_id;
  std::string question;
  std::string options;
  std::string chosen;
  std::string rationale;
  std::string decided_by;
  std::string created_at;
  bool operator==(const DecisionRecord&) const = default;
};

// ---- engineering memory ----------------------------------------------------

struct EngineeringInput {
  std::string project_id;
  std::string source_task_id;
  std::string error_type;
  std::string root_cause;
  std::string fix_solution;
  std::string verification_result;
  std::string language;
  std::string tool_version;
  std::string valid_state;
};

struct EngineeringEntry {
  std::int64_t id = 0;
  std::string project_id;
  std::string source_task_id;
  std::string error_type;
  std::string root_cause;
  std::string fix_solution;
  std::string verification_result;
  std::string language;
  std::string tool_version;
  std::string valid_state;
  double confidence = 0;
  std::int64_t usage_count = 0;
  std::string updated_at;
  bool operator==(const EngineeringEntry&) const = default;
};

struct RetirementReport {
  std::uint64_t retired = 0;
  std::int64_t verified_count = 0;
  std::int64_t pending_count = 0;
  bool operator==(const RetirementReport&) const = default;
};

// ---- wire memory, sharing and audit ----------------------------------------

struct WireMemoryInput {
  std::optional<std::string> entry_id;  // used as given unless absent or blank
  std::string project_id;
  std::string kind;  // "error_memory" | "engineering_memory"
  std::string language;
  std::string error_code;
  std::string root_cause;
  std::string fix_points;
  std::string verification;
  std::string tool_version;
  std::string status;  // "pending" | "verified" | "deprecated"
  std::string source_task_id;
  std::string source_build_id;
};

struct WireMemoryEntry {
  std::int64_t id = 0;
  std::string entry_id;
  std::string project_id;
  std::string kind;
  std::string language;
  std::string error_code;
  std::string root_cause;
  std::string fix_points;
  std::string verification;
  std::string tool_version;
  std::string status;
  std::string source_task_id;
  std::string source_build_id;
  bool deleted = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const WireMemoryEntry&) const = default;
};

// Present filters are applied, also when empty. `offset` is not applied by
// get_wire_memory.
struct MemoryQuery {
  std::optional<std::string> kind{};
  std::optional<std::string> project_id{};
  std::optional<std::string> language{};
  std::optional<std::string> error_code{};
  std::optional<std::string> status{};
  std::optional<std::string> tool_version{};
  std::uint64_t limit = 0;  // 0 stands for 50
  std::uint64_t offset = 0;
};

// Present fields replace their column; absent ones leave it.
struct MemoryUpdate {
  std::optional<std::string> status{};
  std::optional<std::string> language{};
  std::optional<std::string> error_code{};
  std::optional<std::string> root_cause{};
  std::optional<std::string> fix_points{};
  std::optional<std::string> verification{};
  std::optional<std::string> tool_version{};
};

struct ShareRecord {
  std::string project_id;
  std::string scope_kind;
  std::optional<std::string> scope_project;
  std::optional<std::string> expires_at;  // decimal milliseconds, stored as given
  std::int64_t version = 0;
  bool revoked = false;
};

struct AuditRecord {
  std::int64_t id = 0;
  std::string action;
  std::string project_id;
  std::optional<std::string> detail;
  std::int64_t at_millis = 0;
  bool operator==(const AuditRecord&) const = default;
};

// ---- public knowledge pool -------------------------------------------------

struct KnowledgeInput {
  std::string source_entry_id;
  std::string source_project_hash;
  std::string topic;
  std::string root_cause;
  std::string fix_points;
  std::string language;
  std::string tool_version;
  std::optional<std::string> entry_id;  // used as given unless absent or blank
};

struct KnowledgeEntry {
  std::int64_t id = 0;
  std::string entry_id;
  std::string source_entry_id;
  std::string source_project_hash;
  std::string topic;
  std::string root_cause;
  std::string fix_points;
  std::string language;
  std::string tool_version;
  std::string status;
  bool revoked = false;
  std::int64_t pool_version = 1;
  std::string created_at;
  std::string updated_at;
  bool operator==(const KnowledgeEntry&) const = default;
};

namespace memory {

inline constexpr std::int64_t kSchemaVersion = 2;
// Project id of the knowledge pool's audit rows.
inline constexpr std::string_view kPublicProject = "_public_";

// "pending", "verified", "deprecated", compared byte for byte.
bool is_valid_state(std::string_view state);
// "error_memory", "engineering_memory".
bool is_entry_kind(std::string_view kind);
// InvalidState "invalid valid_state '{}'，应为 pending/verified/deprecated".
Error invalid_valid_state(std::string_view state);

// An identifier "<prefix><millis>" that no earlier call of this process has
// handed out: the current millisecond, or one past the last one used.
std::string clock_id(std::string_view prefix);

// JSON objects; keys come out in ascending byte order.
json::Value to_json(const WireMemoryEntry& e);
json::Value to_json(const AuditRecord& a);
json::Value to_json(const KnowledgeEntry& k);

// A database file that opening found damaged, moved aside beside itself so
// that a fresh one could take its place. Nothing of it is deleted: its
// -wal, -shm and -journal files went along, each under the new name with
// its own suffix, so the set still opens as one database.
struct SetAside {
  std::filesystem::path database;  // where it was, and where the fresh one is
  std::filesystem::path moved_to;  // "<name>.damaged-YYYYMMDD-HHMMSS", local time
  std::string cause;               // what the driver found wrong with it
  bool operator==(const SetAside&) const = default;
};

}  // namespace memory

class MemoryManager {
 public:
  // Opens (creating missing files, not folders) both databases, sets up
  // both connections and brings the schema to the current version.
  static Result<MemoryManager> open(const std::filesystem::path& global_db, const std::filesystem::path& project_db);
  // Like open, but when opening fails and the driver's own check finds a
  // database file damaged (not a database, or a malformed image; never one
  // that is only busy, on a full disk, read-only or unopenable), that file
  // is moved aside (memory::SetAside) and a fresh one made in its place.
  // Each move is added to `set_aside` as it happens, so a failure after
  // one still tells what was moved where. The dated name reads the clock
  // seam; a name already taken gets "-2", "-3", ... and nothing is
  // overwritten.
  static Result<MemoryManager> open_setting_aside(const std::filesystem::path& global_db,
                                                  const std::filesystem::path& project_db,
                                                  std::vector<memory::SetAside>& set_aside);

  MemoryManager(MemoryManager&&) noexcept = default;
  MemoryManager& operator=(MemoryManager&&) noexcept = default;

  // Table names of "global" or "project", by name; Other
  // "unknown db: use global|project" for any other text.
  Result<std::vector<std::string>> tables(std::string_view db) const;

  // -- project memory: one document per project and kind
  Status upsert_project_memory(std::string_view project_id, std::string_view kind, std::string_view content,
                               std::optional<std::string_view> summary);
  Result<std::optional<std::string>> get_project_memory(std::string_view project_id, std::string_view kind) const;
  // Distinct ids with a document of that kind, ascending text order.
  Result<std::vector<std::string>> list_project_memory_ids(std::string_view kind) const;

  // -- session memory
  Status upsert_session(std::string_view session_id, std::string_view project_id, std::string_view status,
                        std::optional<std::string_view> current_step, std::optional<std::string_view> summary);
  // upsert_session("session-<key>", project, "running", ...).
  Status auto_log_progress(std::string_view project_id, std::string_view session_key,
                           std::optional<std::string_view> current_step, std::optional<std::string_view> summary);
  Result<std::optional<SessionState>> get_session(std::string_view session_id) const;
  // Most recently updated first.
  Result<std::vector<SessionEntry>> list_sessions(std::string_view project_id) const;
  // Keeps the `keep` most recently updated sessions and moves the rest into
  // the project's "session_archive" document.
  Result<CompressionReport> compress_sessions(std::string_view project_id, std::uint64_t keep);

  // -- user memory (global database)
  Status upsert_user_memory(std::string_view user_id, std::string_view category, std::string_view key,
                            std::string_view value, std::optional<std::string_view> source);
  Result<std::optional<std::string>> get_user_memory(std::string_view user_id, std::string_view category,
                                                     std::string_view key) const;

  // -- error and decision memory
  // One row per project and signature: a repeat updates the oldest row.
  Result<std::int64_t> auto_log_error(std::string_view project_id, std::string_view task_id,
                                      std::string_view signature, std::string_view raw_error,
                                      std::string_view fix_applied, std::string_view status);
  Result<std::int64_t> add_error(std::string_view project_id, std::string_view signature, std::string_view raw_error,
                                 std::string_view fix_applied, std::string_view status);
  Status resolve_error(std::int64_t id);
  Result<std::vector<ErrorRecord>> list_errors(std::string_view project_id) const;
  Result<std::int64_t> count_errors(std::string_view project_id) const;
  Result<std::int64_t> auto_log_decision(std::string_view project_id, std::string_view task_id,
                                         std::string_view question, std::string_view options, std::string_view chosen,
                                         std::string_view rationale, std::string_view decided_by);
  Result<std::int64_t> add_decision(std::string_view project_id, std::string_view question, std::string_view options,
                                    std::string_view chosen, std::string_view rationale, std::string_view decided_by);
  Result<std::vector<DecisionRecord>> list_decisions(std::string_view project_id) const;
  Result<std::int64_t> count_decisions(std::string_view project_id) const;
  // Engineering rows of the project in exactly that validity state.
  Result<std::int64_t> count_state(std::string_view project_id, std::string_view state) const;

  // -- task checkpoints: one row per task id
  Status save_checkpoint(std::string_view task_id, std::string_view project_id, std::string_view state_blob);
  Result<std::optional<std::string>> load_checkpoint(std::string_view task_id) const;
  // Task ids, oldest save first.
  Result<std::vector<std::string>> list_checkpoints(std::string_view project_id) const;
  Status delete_checkpoint(std::string_view task_id);

  // -- file timeline (timeline.cpp); every list by at_millis, then row id
  Result<std::int64_t> record_file_event(const FileEvent& event);
  // from <= at_millis <= to.
  Result<std::vector<FileEvent>> files_changed_between(std::string_view project_id, std::int64_t from,
                                                       std::int64_t to) const;
  Result<std::vector<FileEvent>> file_timeline_since(std::string_view project_id,
                                                     std::optional<std::int64_t> since) const;
  // Events whose path or previous path is exactly `path`.
  Result<std::vector<FileEvent>> file_timeline_by_path(std::string_view project_id, std::string_view path) const;
  Result<std::vector<FileEvent>> file_timeline_for_task(std::string_view project_id, std::string_view task_id) const;
  Result<std::int64_t> file_timeline_count(std::string_view project_id) const;

  // -- engineering memory
  Result<std::int64_t> put_engineering(const EngineeringInput& input);
  Result<std::int64_t> add_engineering(std::string_view project_id, std::string_view language, std::string_view topic,
                                       std::string_view pattern, std::string_view solution, double confidence);
  Result<std::optional<EngineeringEntry>> get_engineering(std::int64_t id) const;
  Result<std::vector<EngineeringEntry>> list_engineering(std::string_view project_id,
                                                         std::optional<std::string_view> state) const;
  // Deprecates pending lessons last touched before now_ms - max_age_ms (a
  // text comparison of the stamps); the caller's time stamps the change.
  Result<RetirementReport> retire_engineering(std::string_view project_id, std::int64_t now_ms,
                                              std::int64_t max_age_ms);
  Status set_engineering_state(std::int64_t id, std::string_view state);
  Result<std::int64_t> count_engineering(std::string_view project_id) const;
  // (state, count) for the states that occur, ascending by state.
  Result<std::vector<std::pair<std::string, std::int64_t>>> count_engineering_by_state(
      std::string_view project_id) const;
  Result<std::uint64_t> purge_deprecated_engineering(std::string_view project_id);

  // -- wire memory, sharing and audit
  // Insert, or replace every column but row id and created_at by entry id
  // (which also revives a soft-deleted entry). Returns the entry id used.
  Result<std::string> put_wire_memory(const WireMemoryInput& input);
  // Live entries matching every present filter, newest first.
  Result<std::vector<WireMemoryEntry>> get_wire_memory(const MemoryQuery& query) const;
  Result<std::vector<WireMemoryEntry>> list_wire_memory(std::optional<std::string_view> project_id,
                                                        std::optional<std::string_view> kind,
                                                        std::optional<std::string_view> status, std::uint64_t limit,
                                                        std::uint64_t offset) const;
  Status update_wire_memory(std::string_view entry_id, const MemoryUpdate& update);
  Status soft_delete_wire_memory(std::string_view entry_id);
  // Compact JSON {"audit":[...],"entries":[...],"exported_at":"..","project_id":".."};
  // records the export in the audit trail first.
  Result<std::string> export_wire_memory(std::string_view project_id);
  Result<std::int64_t> record_audit(std::string_view action, std::string_view project_id, std::string_view detail);
  // Oldest first.
  Result<std::vector<AuditRecord>> list_audit(std::string_view project_id) const;
  Result<std::int64_t> set_memory_share(const ShareRecord& share);
  // Whether the project's latest sharing setting is in force now.
  Result<bool> share_is_active(std::string_view project_id) const;

  // -- public knowledge pool
  // Refuses texts that carry credential or local path markers.
  Result<std::string> publish_knowledge(const KnowledgeInput& input);
  // Verified, unrevoked entries, newest first; a query filters topic, root
  // cause and fix points with LIKE.
  Result<std::vector<KnowledgeEntry>> retrieve_knowledge(std::optional<std::string_view> query,
                                                         std::uint64_t limit) const;
  Status revoke_knowledge(std::string_view entry_id);
  Status deprecate_knowledge(std::string_view entry_id);
  // Highest pool_version, 1 for an empty pool or any failure.
  std::int64_t current_pool_version() const;

  // The raw connections, for tools and tests that look beneath the store.
  sqlite::Connection& global_connection() { return global_; }
  sqlite::Connection& project_connection() { return project_; }

 private:
  MemoryManager(sqlite::Connection global, sqlite::Connection project)
      : global_(std::move(global)), project_(std::move(project)) {}

  static Status configure(sqlite::Connection& conn);
  Status migrate();

  Result<std::vector<FileEvent>> query_events(std::string_view sql, std::string_view project_id,
                                              std::string_view arg) const;

  // Statements are prepared per call and never cached, so reads need only
  // a shared view of the connections.
  mutable sqlite::Connection global_;
  mutable sqlite::Connection project_;
};

// A store shared by several owners (the file manager records its events
// here); the mutex is held for one call at a time.
struct SharedMemory {
  explicit SharedMemory(MemoryManager m) : store(std::move(m)) {}
  std::mutex mutex;
  MemoryManager store;
};
using SharedMemoryHandle = std::shared_ptr<SharedMemory>;

}  // namespace kestro
