/*
 * Stores file change events in the project database's file_timeline table and reads them back.
 * FileEvent::make turns the operation into its text form, and record_file_event inserts one row
 * and returns its rowid. The query methods share one column list, and read_event depends on its
 * order. Every read is scoped to one project and sorted by at_millis and then by id, so events
 * with equal timestamps still come back in a fixed order.
 */
#include "kestro/timeline.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestro/memory.hpp"

namespace kestro {

FileEvent FileEvent::make(std::string project_id, std::string task_id, FileOp op, std::string path,
                          std::optional<std::string> prev_path, std::optional<std::string> fingerprint,
                          std::int64_t size, std::int64_t at_millis) {
  // op is stored as the text from timeline::op_text, and relation compares it as a string.
  return FileEvent{std::move(project_id), std::move(task_id),    std::string(timeline::op_text(op)),
                   std::move(path),       std::move(prev_path),  std::move(fingerprint),
                   size,                  at_millis};
}

std::string FileEvent::relation() const {
  // A rename or move with a known previous path reads as old -> new; without one, only the new
  // path is shown. A restore gets a fixed prefix.
  if ((op == "rename" || op == "move") && prev_path) return fmt::format("{} -> {}", *prev_path, path);
  if (op == "restore") return fmt::format("恢复 {}", path);
  return path;
}

namespace {

// Column indices follow the SELECT list, so changing that list means changing these indices.
Status read_event(const sqlite::Statement& s, FileEvent& e) {
  TRY(s.text_to(0, e.project_id));
  TRY(s.text_to(1, e.task_id));
  TRY(s.text_to(2, e.op));
  TRY(s.text_to(3, e.path));
  TRY(s.optional_text_to(4, e.prev_path));
  TRY(s.optional_text_to(5, e.fingerprint));
  TRY(s.integer_to(6, e.size));
  return s.integer_to(7, e.at_millis);
}

#define KESTRO_EVENT_SELECT \
  "SELECT project_id, task_id, op, path, prev_path, fingerprint, size, at_millis FROM file_timeline "
constexpr std::string_view kEventsBetween =
    KESTRO_EVENT_SELECT "WHERE project_id=?1 AND at_millis>=?2 AND at_millis<=?3 ORDER BY at_millis, id";
// Matching prev_path as well lets a renamed file's history show up under its old name too.
constexpr std::string_view kEventsByPath =
    KESTRO_EVENT_SELECT "WHERE project_id=?1 AND (path=?2 OR prev_path=?2) ORDER BY at_millis, id";
constexpr std::string_view kEventsForTask =
    KESTRO_EVENT_SELECT "WHERE project_id=?1 AND task_id=?2 ORDER BY at_millis, id";
#undef KESTRO_EVENT_SELECT

}  // namespace

Result<std::int64_t> MemoryManager::record_file_event(const FileEvent& e) {
  TRY(project_.execute(
      "INSERT INTO file_timeline(project_id,task_id,op,path,prev_path,fingerprint,size,at_millis) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      e.project_id, e.task_id, e.op, e.path, e.prev_path, e.fingerprint, e.size, e.at_millis));
  // Returns the rowid of the row just inserted through project_.
  return project_.last_insert_rowid();
}

// Both bounds are inclusive.
Result<std::vector<FileEvent>> MemoryManager::files_changed_between(std::string_view project_id, std::int64_t from,
                                                                    std::int64_t to) const {
  return project_.query_into<FileEvent>(kEventsBetween, read_event, project_id, from, to);
}

Result<std::vector<FileEvent>> MemoryManager::file_timeline_since(std::string_view project_id,
                                                                  std::optional<std::int64_t> since) const {
  // A missing since means starting from 0, and the upper bound is the largest int64, so no later
  // event is cut off.
  return files_changed_between(project_id, since.value_or(0), std::numeric_limits<std::int64_t>::max());
}

Result<std::vector<FileEvent>> MemoryManager::file_timeline_by_path(std::string_view project_id,
                                                                    std::string_view path) const {
  return query_events(kEventsByPath, project_id, path);
}

Result<std::vector<FileEvent>> MemoryManager::file_timeline_for_task(std::string_view project_id,
                                                                     std::string_view task_id) const {
  return query_events(kEventsForTask, project_id, task_id);
}

// Shared by the path and task lookups: both queries take the project id as ?1 and one more text
// value as ?2.
Result<std::vector<FileEvent>> MemoryManager::query_events(std::string_view sql, std::string_view project_id,
                                                           std::string_view arg) const {
  return project_.query_into<FileEvent>(sql, read_event, project_id, arg);
}

Result<std::int64_t> MemoryManager::file_timeline_count(std::string_view project_id) const {
  auto n =
      TRY(project_.query_row("SELECT COUNT(*) FROM file_timeline WHERE project_id=?1", sqlite::integer0, project_id));
  // An absent row counts as zero.
  return n.value_or(0);
}

}  // namespace kestro
