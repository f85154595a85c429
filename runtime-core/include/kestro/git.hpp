// Local git history of a project folder (root / project id), driven through
// the `git` program. Every run carries the same fixed author and committer,
// ignores the system-wide and the user's own configuration and never signs.
//
// Git works on the project's own repository only. Every run names the
// project's .git folder and the project itself as the work tree (no
// variable inherited from the environment, no core.worktree, no discovery
// can move either), and git starts only once that repository has been
// looked at: a .git that is a file or a link, a git folder holding a link,
// a FIFO or a device, a commondir leading out of the project, borrowed
// objects (objects/info/alternates) or a configuration that includes other
// files are refused with the cause, before git reads anything.
//
// Nothing the project's .git names ever runs: no hooks, no file-system
// monitor, no pager, no credential helper, no transport, and every key of
// the repository's configuration that names a program (filter and diff
// drivers, ...) is given an empty value for the run. The runs that look
// into the work tree (status, add, commit) find every repository below the
// project on disk, tracked or not, first: each one passes the same checks
// and is neutralised the same way before git may enter it, or is left out
// of the run (add_commit says so in its result). A run that outlives its
// time-out is killed with everything it started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"

namespace kestro {

namespace git {
inline constexpr std::string_view kIdentityName = "kestro-local";
// A local identity, not a mailbox anyone reads.
inline constexpr std::string_view kIdentityEmail = "kestro-local@localhost.invalid";
inline constexpr std::chrono::seconds kDefaultTimeout{120};
// For reads the page waits on (its git log): a command thread held for the
// whole default time-out would stop every other command of the window.
inline constexpr std::chrono::seconds kPageTimeout{5};
inline constexpr std::string_view kNothingToCommit = "(nothing to commit)";
// Repositories inside repositories (on disk, tracked or not) are checked
// this deep, and this many repositories in all; a project beyond either is
// refused.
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
  // the new commit, or "(nothing to commit)" when nothing changed, then one
  // line "left out {path}: {cause}" for each repository inside the project
  // that git must not enter.
  Result<std::string> add_commit(const OpContext& ctx, std::string_view message) const;
  Result<std::string> status(const OpContext& ctx) const;
  Result<std::string> log_oneline(const OpContext& ctx) const;
  // Paths as git lists them, "/" separators.
  Result<std::vector<std::string>> tracked_files(const OpContext& ctx) const;

  // Runs git with `args` in root/p: the trimmed standard output, or Io
  // "spawn git in {}: {}", Other "git {args} in {} failed: {out} {err}",
  // Timeout when it outlives the time-out. OutOfWorkspace for a refused id;
  // Other "git {args} in {} refused: {cause}" for a repository git must not
  // enter (here also for one inside the project, which arbitrary arguments
  // cannot leave out).
  Result<std::string> git(std::string_view project_id, const std::vector<std::string>& args) const;

 private:
  struct Output {
    int exit_code = 0;
    std::string out, err;
  };
  // What git is given for one operation.
  struct Plan {
    std::filesystem::path cwd;  // root/p
    // Before the subcommand: the fixed options, the repository and work
    // tree named, and the programs of every repository git may enter
    // neutralised.
    std::vector<std::string> options;
    // Repositories inside the project that git must not enter: the path
    // (relative to the project) left out of the run, and the cause.
    std::vector<std::pair<std::string, std::string>> left_out;
  };
  // Whether the operation looks into the work tree (and so may enter the
  // repositories inside it) or reads the repository only.
  enum class Reach { Repository, WorkTree };

  Status check_id(std::string_view project_id) const;
  // One git process in `cwd` with `argv`; failures to start or to end in
  // time name `args`, the command it serves.
  Result<Output> spawn(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& args) const;
  // Checks the project's repository (and with WorkTree those inside it) for
  // the operation `args` and builds what git is given.
  Result<Plan> prepare(std::string_view project_id, const std::vector<std::string>& args, Reach reach) const;
  Result<std::string> run(const Plan& plan, const std::vector<std::string>& args) const;

  std::filesystem::path root_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro
