// Local git history of a project folder (root / project id), driven through
// the `git` program. Every run carries the same fixed author and committer,
// ignores the system-wide configuration and never signs. A run that outlives
// its time-out is killed with everything it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"

namespace kestro {

namespace git {
inline constexpr std::string_view kIdentityName = "kestro-local";
// A local identity, not a mailbox anyone reads.
inline constexpr std::string_view kIdentityEmail = "kestro-local@localhost.invalid";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr std::string_view kNothingToCommit = "(nothing to commit)";
}  // namespace git

class GitManager {
 public:
  explicit GitManager(std::filesystem::path root, std::chrono::milliseconds timeout = git::kDefaultTimeout)
      : root_(std::move(root)), timeout_(timeout) {}

  // Paths only, for ids that init accepts.
  std::filesystem::path repo_of(std::string_view project_id) const;
  std::filesystem::path git_dir_of(std::string_view project_id) const;
  // root/p/.git exists (file or folder); false for a refused id.
  bool is_repo(std::string_view project_id) const;

  // Needs WriteWorkspace; creates root/p and runs "git init -q".
  Result<std::filesystem::path> init(const OpContext& ctx) const;
  // Needs WriteWorkspace; stages everything and commits: the short hash of
  // the new commit, or "(nothing to commit)" when nothing changed.
  Result<std::string> add_commit(const OpContext& ctx, std::string_view message) const;
  Result<std::string> status(const OpContext& ctx) const;
  Result<std::string> log_oneline(const OpContext& ctx) const;
  // Paths as git lists them, "/" separators.
  Result<std::vector<std::string>> tracked_files(const OpContext& ctx) const;

  // Runs git with `args` in root/p: the trimmed standard output, or Io
  // "spawn git in {}: {}", Other "git {args} in {} failed: {out} {err}",
  // Timeout when it outlives the time-out. OutOfWorkspace for a refused id.
  Result<std::string> git(std::string_view project_id, const std::vector<std::string>& args) const;

 private:
  Status check_id(std::string_view project_id) const;

  std::filesystem::path root_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro
