// Local git history of a project folder (root / project id), driven through
// the `git` program. Every run carries the same fixed author and committer,
// ignores the system-wide and the user's own configuration and never signs.
// Nothing the project's .git names ever runs: no hooks, no file-system
// monitor, no pager, no credential helper, no transport, and every key of
// the repository's configuration (and of the submodules git enters) that
// names a program (filter and diff drivers, ...) is given an empty value
// for the run. A run that outlives its time-out is killed with everything
// it started.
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
// Submodules inside submodules are followed this deep, and this many
// repositories in all; a project beyond either is refused.
inline constexpr int kMaxNestedDepth = 4;
inline constexpr std::size_t kMaxNestedRepositories = 32;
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
  struct Output {
    int exit_code = 0;
    std::string out, err;
  };
  Status check_id(std::string_view project_id) const;
  // One git process in `cwd` with `argv`; failures to start or to end in
  // time name `args`, the command it serves.
  Result<Output> spawn(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& args) const;
  // The options that neutralise what the repository's configuration names.
  Result<std::vector<std::string>> hardening(std::string_view project_id, const std::vector<std::string>& args) const;
  Result<std::string> run(std::string_view project_id, const std::vector<std::string>& args,
                          const std::vector<std::string>& options) const;

  std::filesystem::path root_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro
