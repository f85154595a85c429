// One summary of all local projects, computed on demand from the memory
// store: plan steps, recorded failures, open decisions, today's file work.
#pragma once

#include <cstdint>
#include <string>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

class MemoryManager;

struct WorkRecord {
  std::int64_t today_completed = 0;  // create/modify events since midnight UTC
  std::int64_t total_planned = 0;
  std::int64_t completed = 0;  // steps "done" or "skipped"
  std::int64_t remaining = 0;  // steps neither finished nor "failed"
  std::int64_t failures_open = 0;
  std::int64_t failures_fixed = 0;
  std::int64_t awaiting_confirmation = 0;  // decisions with a blank choice
  std::int64_t project_count = 0;

  // Any store error ends the aggregation and is returned unchanged; a
  // record that does not read counts as a project without steps.
  static Result<WorkRecord> aggregate(const MemoryManager& memory);

  // Compact JSON, the eight keys in field order.
  std::string to_json() const;

  bool operator==(const WorkRecord&) const = default;
};

}  // namespace kestro
