// The launch guard keeps experiments away from production. Before a service
// process starts it establishes the launch identity (mode, environment id,
// database, operation) and, in experiment mode, makes the production files
// read-only for the current account and checks that this took effect.
// Every refusal says the launch is refused ("拒绝启动").
//
// The access rule is the file's owner write permission bit: only the owner
// (or root) may change a file's bits, and the owner's bits are the ones that
// apply to the owner, so clearing it denies writing to the account without
// touching anyone else's rights. Root ignores permission bits, so a guard
// running as root sees its own write test succeed and refuses to start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro::experiment_guard {

namespace fs = std::filesystem;

struct LaunchMode {
  enum Value : std::uint8_t { Prod, Exp };

  // Implicit, so that LaunchMode::Exp reads as a mode wherever one is wanted.
  constexpr LaunchMode(Value v) : value(v) {}

  // Trimmed, then exactly "prod" or "exp" (case-sensitive).
  static std::optional<LaunchMode> parse(std::string_view text);
  // "prod" or "exp".
  std::string_view text() const;
  // The operations allowed in the mode.
  std::vector<std::string> allowed_ops() const;

  bool operator==(const LaunchMode&) const = default;

  Value value;
};

struct EnvIdentity {
  std::string env_id;
  std::vector<std::string> allowed_ops;
  std::optional<fs::path> db;              // as given
  std::optional<std::string> db_sha256;    // absent when not given or unreadable
  std::optional<std::string> operation;
  LaunchMode mode = LaunchMode::Prod;
};

// Write protection of files for one account.
struct AclGuard {
  std::string user;  // "{host name}\{login name of the effective user}"

  // Other "experiment_guard: 无法确认当前账户（USERDOMAIN/USERNAME 缺失），拒绝启动"
  // when the host name or the effective user's login name cannot be had.
  static Result<std::string> current_user();

  // The deny rule ("/deny", "{user}:(W)") and the lift rule ("/remove:d",
  // "{user}") through run_icacls.
  Status deny_write(const fs::path& file) const;
  Status allow_write(const fs::path& file) const;

  // Opens the file for writing without creating or truncating it and closes
  // it at once: false when that worked; any failure counts as denied.
  static bool is_write_denied(const fs::path& file);
};

// Applies one access rule to a file: "/deny" with "{account}:(W)" clears
// the owner's write bit, "/remove:d" with "{account}" gives it back when
// this process's deny rule is what cleared it (a file that was read-only
// before its protection keeps its mode). Other
// "chmod {file} [\"{a}\", \"{b}\"] 失败: {reason}" when the file's bits
// cannot be read or changed, or the rule is not one of the two.
Status run_icacls(const fs::path& file, std::string_view a, std::string_view b);

// The path's text (invalid UTF-8 replaced), every "\" turned into "/",
// trailing "/" removed. Letter case is kept.
std::string normalize(const fs::path& path);

// Establishes the identity; Other with the "env_identity: ..." refusal of
// the first check that fails (mode, environment id, production database,
// operation). The database's digest is computed when a database is given;
// a read failure only leaves it absent.
Result<EnvIdentity> identify(std::string_view mode, std::string_view env_id, const std::optional<fs::path>& db,
                             const std::optional<std::string>& operation, const std::optional<fs::path>& prod_db);

// identify, then, in experiment mode, protect_prod_files. The protection
// stays in force after the gate returns.
Result<EnvIdentity> gate_launch(std::string_view mode, std::string_view env_id, const std::optional<fs::path>& db,
                                const std::optional<std::string>& operation, const std::optional<fs::path>& prod_db,
                                const std::vector<fs::path>& prod_files);

// Denies writing to each file in order and checks it with the write test.
// The account failure touches nothing; a failed rule leaves the earlier
// files protected; a file still writable after its rule lifts the rule from
// the earlier files (keeping its own) and fails with "experiment_guard: 对
// {file} 施加拒绝写 ACL 后仍可写，保护未生效，拒绝启动". The result lists the
// protected files in order.
Result<std::vector<fs::path>> protect_prod_files(const std::vector<fs::path>& files);

// Lifts the rule from each file; only the account failure is reported.
Status unprotect_prod_files(const std::vector<fs::path>& files);

}  // namespace kestro::experiment_guard
