/*
 * Tallies work across every project the memory store knows, taking project ids from the
 * project_record and exec_log kinds without duplicates. For each project it counts plan-step
 * states, error records, decisions with no choice yet, and file creations or modifications since
 * the start of the current day. A failed memory lookup ends the whole aggregate through TRY.
 * to_json then writes the counters under fixed keys.
 */
#include "kestro/worklog.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kestro/memory.hpp"
#include "kestro/text.hpp"

namespace kestro {

namespace {
// Length of one day in milliseconds, used to round the current time down to a day boundary.
constexpr std::int64_t kDayMillis = 86'400'000;
}

Result<WorkRecord> WorkRecord::aggregate(const MemoryManager& memory) {
  // project_record ids come first; the loop below appends exec_log ids only when they are not
  // already present, so order is kept and each id is counted once; e.g. {a,b} plus {b,c} gives
  // {a,b,c}.
  std::vector<std::string> ids = TRY(memory.list_project_memory_ids("project_record"));
  for (std::string& id : TRY(memory.list_project_memory_ids("exec_log"))) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  WorkRecord w;
  w.project_count = static_cast<std::int64_t>(ids.size());
  const std::int64_t now = now_millis();
  // Rounds down to the day boundary; e.g. now = 90'000'000 gives 90'000'000 % 86'400'000 =
  // 3'600'000, so day_start = 86'400'000.
  const std::int64_t day_start = now - now % kDayMillis;

  for (const std::string& id : ids) {
    if (auto record = TRY(memory.get_project_memory(id, "project_record"))) {
      auto doc = json::parse(*record);
      // An unparsable record or a missing or non-array plan adds no step counts, but the project's
      // errors, decisions and file events below are still counted.
      if (doc && doc->is_object() && doc->contains("plan") && (*doc)["plan"].is_array()) {
        for (const json::Value& step : (*doc)["plan"]) {
          w.total_planned += 1;
          const json::Value* status = step.is_object() && step.contains("status") ? &step["status"] : nullptr;
          const std::string s = status && status->is_string() ? status->get<std::string>() : std::string();
          const bool is_text = status && status->is_string();
          // "done" and "skipped" count as completed, "failed" counts as neither, and anything
          // else, including a missing or non-string status, counts as remaining; so total_planned
          // = completed + remaining + failed steps.
          if (is_text && (s == "done" || s == "skipped")) {
            w.completed += 1;
          } else if (!(is_text && s == "failed")) {
            w.remaining += 1;
          }
        }
      }
    }
    for (const ErrorRecord& e : TRY(memory.list_errors(id))) {
      if (e.status == "resolved") {
        w.failures_fixed += 1;
      } else {
        w.failures_open += 1;
      }
    }
    for (const DecisionRecord& d : TRY(memory.list_decisions(id))) {
      if (text::is_blank(d.chosen)) w.awaiting_confirmation += 1;
    }
    // The query runs from day_start to the largest int64, and the loop checks at_millis again
    // before counting a create or modify event.
    for (const FileEvent& e :
         TRY(memory.files_changed_between(id, day_start, std::numeric_limits<std::int64_t>::max()))) {
      if (e.at_millis >= day_start && (e.op == "create" || e.op == "modify")) w.today_completed += 1;
    }
  }
  return w;
}

std::string WorkRecord::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["today_completed"] = today_completed;
  o["total_planned"] = total_planned;
  o["completed"] = completed;
  o["remaining"] = remaining;
  o["failures_open"] = failures_open;
  o["failures_fixed"] = failures_fixed;
  o["awaiting_confirmation"] = awaiting_confirmation;
  o["project_count"] = project_count;
  return json::dump(o);
}

}  // namespace kestro
