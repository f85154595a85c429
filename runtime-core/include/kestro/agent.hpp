// The local agent: its permission gate, its append-only audit log and its
// actions inside one agent folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"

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

// <root>/.audit/audit.jsonl: one compact JSON entry per line, only ever
// appended to.
class AuditLog {
 public:
  // Creates <root>/.audit; the file itself comes with the first append.
  static Result<AuditLog> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }

  // Io "open audit log: {}" / "append audit: {}".
  Status append(const agent::AuditEntry& entry) const;
  // Every readable entry in file order; blank and unparsable lines skipped;
  // a missing file is empty; any other read failure (invalid UTF-8
  // included) is Io "read audit log: {}".
  Result<std::vector<agent::AuditEntry>> list() const;
  // The number of entries list() would return, with the same failures.
  // Only the part of the file appended since the previous call is read, so
  // numbering an entry does not cost a re-read of a long log.
  Result<std::uint64_t> count() const;

 private:
  explicit AuditLog(std::filesystem::path path) : path_(std::move(path)) {}

  // What count() has already read of the file.
  struct Scan {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t offset = 0;          // bytes of complete lines consumed
    std::uint64_t entries = 0;  // parsable lines among them
    bool invalid_utf8 = false;
  };

  std::filesystem::path path_;
  mutable Scan scan_;
};

}  // namespace kestro
