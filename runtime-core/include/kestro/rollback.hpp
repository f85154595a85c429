// Stop at a failure, put the folder back, book the failure with its root
// cause. A checkpoint is a complete in-memory copy of every file under a
// folder; a rollback makes the folder's files equal to it again. Tickets are
// numbered "D3-<YYYYMMDD>-<seq>". Nothing here is persisted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro {

namespace rollback {

// Relative path ("/" separators) to the whole content, ordered by path bytes.
using FileMap = std::map<std::string, std::string>;

struct Checkpoint {
  std::string label;
  std::int64_t at_millis = 0;
  FileMap files;
  bool operator==(const Checkpoint&) const = default;
};

// Every regular file under the folder (links followed, each folder read
// once), keyed by its canonical path relative to the folder's canonical
// path. Empty for a path that is not a folder. OutOfWorkspace when a file
// resolves outside the folder.
Result<FileMap> snapshot_dir(const std::filesystem::path& folder);
Result<Checkpoint> take_checkpoint(std::string_view label, const std::filesystem::path& folder);

}  // namespace rollback

struct RollbackOutcome {
  std::vector<std::string> files;  // after the rollback, ascending
  std::uint64_t restored = 0;      // written from the checkpoint
  std::uint64_t removed = 0;       // deleted as unknown to the checkpoint
  bool operator==(const RollbackOutcome&) const = default;
};

struct FailureTicket {
  std::string number;
  std::string stage;
  std::string root_cause;  // trimmed, never empty
  std::int64_t at_millis = 0;
  bool operator==(const FailureTicket&) const = default;
};

namespace rollback {

// Deletes files the checkpoint lacks, rewrites those that differ (never
// folders); a failure part-way leaves what was done.
Result<RollbackOutcome> rollback(const std::filesystem::path& folder, const Checkpoint& checkpoint);

// Other "工单日期须为 8 位数字 YYYYMMDD" or "根因不得为空（失败即停+根因入账）".
Result<FailureTicket> issue_ticket(std::string_view date, std::uint32_t sequence, std::string_view stage,
                                   std::string_view root_cause);
// "D3", eight digits, three digits, nothing else.
bool is_valid_ticket_number(std::string_view number);

}  // namespace rollback

// The checkpoints and tickets of one date, with the ticket sequence.
class FailureArchive {
 public:
  explicit FailureArchive(std::string date) : date_(std::move(date)) {}

  // Position of the new checkpoint (0 for the first).
  Result<std::size_t> checkpoint(std::string_view label, const std::filesystem::path& folder);
  // A failed issue does not use up its number.
  Result<FailureTicket> record_failure(std::string_view stage, std::string_view root_cause);
  // Against the latest checkpoint; InvalidState "无检查点可回滚" without one.
  Result<RollbackOutcome> rollback(const std::filesystem::path& folder) const;

  const std::string& date() const { return date_; }
  const std::vector<rollback::Checkpoint>& checkpoints() const { return checkpoints_; }
  const std::vector<FailureTicket>& tickets() const { return tickets_; }
  std::uint32_t next_sequence() const { return next_seq_; }

 private:
  std::string date_;
  std::vector<rollback::Checkpoint> checkpoints_;
  std::vector<FailureTicket> tickets_;
  std::uint32_t next_seq_ = 1;
};

}  // namespace kestro
