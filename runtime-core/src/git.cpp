#include "kestro/git.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kestro/process.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace {

// Added to the inherited environment of every run, in this order.
const std::vector<std::pair<std::string, std::string>>& fixed_env() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_AUTHOR_NAME", std::string(git::kIdentityName)},
      {"GIT_AUTHOR_EMAIL", std::string(git::kIdentityEmail)},
      {"GIT_COMMITTER_NAME", std::string(git::kIdentityName)},
      {"GIT_COMMITTER_EMAIL", std::string(git::kIdentityEmail)},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "commit.gpgsign"},
      {"GIT_CONFIG_VALUE_0", "false"},
  };
  return env;
}

std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(args[i]);
  }
  return out + "]";
}

}  // namespace

fs::path GitManager::repo_of(std::string_view project_id) const { return root_ / std::string(project_id); }

fs::path GitManager::git_dir_of(std::string_view project_id) const { return repo_of(project_id) / ".git"; }

bool GitManager::is_repo(std::string_view project_id) const {
  if (!workspace::is_plain_project_id(project_id)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(git_dir_of(project_id), ec));
}

Status GitManager::check_id(std::string_view project_id) const {
  if (workspace::is_plain_project_id(project_id)) return ok();
  return fail(Error::out_of_workspace((root_ / std::string(project_id)).string(), root_.string()));
}

Result<std::string> GitManager::git(std::string_view project_id, const std::vector<std::string>& args) const {
  TRY(check_id(project_id));
  const fs::path cwd = repo_of(project_id);
  CmdSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = cwd;
  spec.env = fixed_env();
  // Discovery stops at the project folder: a project that is not a
  // repository itself fails as one, and never reaches a repository the
  // workspace happens to lie in. Inherited variables that would point git
  // at another repository go too.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    spec.env_remove(name);
  std::error_code ec;
  const fs::path ceiling = fs::weakly_canonical(root_.empty() ? fs::path(".") : root_, ec);
  spec.env_set("GIT_CEILING_DIRECTORIES", ec ? root_.string() : ceiling.string());
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;  // empty: git never waits on a terminal
  how.timeout = timeout_;
  how.kill_group_after_exit = true;
  auto child = process::run_raw(spec, how);
  if (!child) {
    return fail(Error::io(fmt::format("spawn git in {}: {}", cwd.string(), std::strerror(child.error().err))));
  }
  if (child->timed_out) {
    return fail(Error::timeout(fmt::format("git {} in {} timed out after {}", args_text(args), cwd.string(),
                                           text::duration_text(timeout_))));
  }
  const std::string out(text::trim(text::decode_lossy(child->out)));
  const std::string err(text::trim(text::decode_lossy(child->err)));
  if (child->exit_code != 0)
    return fail(Error::other(fmt::format("git {} in {} failed: {} {}", args_text(args), cwd.string(), out, err)));
  return out;
}

Result<fs::path> GitManager::init(const OpContext& ctx) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  TRY(check_id(id));
  std::error_code ec;
  fs::create_directories(repo_of(id), ec);
  if (ec) return fail(Error::from_error_code(ec));
  TRY(git(id, {"init", "-q"}));
  return repo_of(id);
}

Result<std::string> GitManager::add_commit(const OpContext& ctx, std::string_view message) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  TRY(git(id, {"add", "-A"}));
  if (TRY(git(id, {"status", "--porcelain"})).empty()) return std::string(git::kNothingToCommit);
  TRY(git(id, {"commit", "-m", std::string(message)}));
  return git(id, {"rev-parse", "--short", "HEAD"});
}

Result<std::string> GitManager::status(const OpContext& ctx) const {
  return git(ctx.project_id.value, {"status", "--porcelain"});
}

Result<std::string> GitManager::log_oneline(const OpContext& ctx) const {
  return git(ctx.project_id.value, {"log", "--oneline"});
}

Result<std::vector<std::string>> GitManager::tracked_files(const OpContext& ctx) const {
  const std::string out = TRY(git(ctx.project_id.value, {"ls-files"}));
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::replace(line.begin(), line.end(), '\\', '/');
    files.push_back(std::move(line));
    start = end + 1;
  }
  return files;
}

}  // namespace kestro
