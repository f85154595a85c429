#include "kestro/git.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "kestro/file.hpp"
#include "kestro/fsutil.hpp"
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
      // Nor the user's own configuration: what runs is settled here.
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_EDITOR", ":"},
      {"GIT_SEQUENCE_EDITOR", ":"},
      {"GIT_PAGER", "cat"},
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

// Options before every subcommand. A project's .git is outside input: git
// never runs what it names. No hooks (the folder /dev/null holds none), no
// file-system monitor, no pager, no credential helper, no signature checks,
// no transport at all (a partial clone cannot fetch, nor start a remote
// helper), and no automatic gc that would go on running detached.
const std::vector<std::string>& fixed_options() {
  static const std::vector<std::string> options = {
      "--no-pager",
      "-c", "core.hooksPath=/dev/null",
      "-c", "core.fsmonitor=false",
      "-c", "credential.helper=",
      "-c", "log.showSignature=false",
      "-c", "protocol.allow=never",
      "-c", "gc.auto=0",
      "-c", "maintenance.auto=false",
  };
  return options;
}

// Variables whose value git runs as a program (filter and diff drivers,
// merge drivers, signing programs, trailer commands, credential helpers,
// editors, ssh and proxy commands, ...), in whatever section they stand.
bool names_a_program(std::string_view var) {
  static constexpr std::array<std::string_view, 19> kVars = {
      "clean",   "smudge",     "process",  "textconv", "command",         "cmd",           "driver",
      "program", "helper",     "external", "editor",   "pager",           "sshcommand",    "gitproxy",
      "askpass", "uploadpack", "receivepack", "packobjectshook", "alternaterefscommand"};
  return std::find(kVars.begin(), kVars.end(), var) != kVars.end();
}

// Options that give every key of `keys` (as "git config --list
// --name-only" prints them: section and variable in lower case) that names
// a program an empty value, which git takes as no program. A filter driver
// is also made optional, so a file it no longer cleans is added as it is.
Status neutralise(const std::vector<std::string>& keys, std::vector<std::string>& options) {
  for (const std::string& key : keys) {
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string::npos) continue;
    if (!names_a_program(std::string_view(key).substr(last + 1))) continue;
    // "-c" takes everything up to the first "=" as the key.
    if (key.find('=') != std::string::npos)
      return fail(Error::other(fmt::format("the repository configuration names a program under a key that cannot "
                                           "be overridden: {}",
                                           debug_quote(key))));
    options.insert(options.end(), {"-c", key + "="});
    if (key.starts_with("filter.") && last > first)
      options.insert(options.end(), {"-c", key.substr(0, last) + ".required=false"});
  }
  return {};
}

// NUL-terminated fields of git's -z output.
std::vector<std::string> split_nul(std::string_view out) {
  std::vector<std::string> fields;
  while (!out.empty()) {
    const auto end = out.find('\0');
    fields.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return fields;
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

Result<GitManager::Output> GitManager::spawn(const fs::path& cwd, const std::vector<std::string>& argv,
                                             const std::vector<std::string>& args) const {
  CmdSpec spec;
  spec.program = "git";
  spec.args = argv;
  spec.cwd = cwd;
  spec.env = fixed_env();
  // Discovery stops at the project folder: a project that is not a
  // repository itself fails as one, and never reaches a repository the
  // workspace happens to lie in. Inherited variables that would point git
  // at another repository go too, as do those that name programs or add
  // configuration.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                           "GIT_CONFIG_PARAMETERS", "GIT_CONFIG", "GIT_CONFIG_SYSTEM", "GIT_EXTERNAL_DIFF", "GIT_SSH",
                           "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_PROXY_COMMAND"})
    spec.env_remove(name);
  std::error_code ec;
  const fs::path ceiling = fs::weakly_canonical(root_.empty() ? fs::path(".") : root_, ec);
  spec.env_set("GIT_CEILING_DIRECTORIES", ec ? root_.string() : ceiling.string());
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;  // empty: git never waits on a terminal
  how.timeout = timeout_;
  auto child = process::run_raw(spec, how);
  if (!child) {
    return fail(Error::io(fmt::format("spawn git in {}: {}", cwd.string(), std::strerror(child.error().err))));
  }
  if (child->timed_out) {
    return fail(Error::timeout(fmt::format("git {} in {} timed out after {}", args_text(args), cwd.string(),
                                           text::duration_text(timeout_))));
  }
  return Output{child->exit_code, std::move(child->out), std::move(child->err)};
}

Result<std::string> GitManager::run(std::string_view project_id, const std::vector<std::string>& args,
                                    const std::vector<std::string>& options) const {
  TRY(check_id(project_id));
  const fs::path cwd = repo_of(project_id);
  std::vector<std::string> argv = fixed_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), args.begin(), args.end());
  Output child = TRY(spawn(cwd, argv, args));
  const std::string out(text::trim(text::decode_lossy(child.out)));
  const std::string err(text::trim(text::decode_lossy(child.err)));
  if (child.exit_code != 0)
    return fail(Error::other(fmt::format("git {} in {} failed: {} {}", args_text(args), cwd.string(), out, err)));
  return out;
}

Result<std::vector<std::string>> GitManager::hardening(std::string_view project_id,
                                                       const std::vector<std::string>& args) const {
  TRY(check_id(project_id));
  const fs::path cwd = repo_of(project_id);
  // A project folder that is a link out of the root is not this
  // workspace's project (a missing one fails when git starts).
  std::error_code ec;
  const fs::path real = fs::canonical(cwd, ec);
  if (!ec) {
    const fs::path real_root = fs::canonical(root_, ec);
    if (ec || real == real_root || !file::starts_with(real, real_root))
      return fail(Error::out_of_workspace(cwd.string(), root_.string()));
  }
  std::vector<std::string> options;
  // The repository, and every repository below it that git enters on its
  // own (a populated submodule, whose status "add" and "status" ask for):
  // the options reach those runs too, through the configuration git hands
  // its children.
  std::vector<std::pair<fs::path, int>> repos{{cwd, 0}};
  std::size_t seen = 0;
  while (!repos.empty()) {
    const auto [repo, depth] = repos.back();
    repos.pop_back();
    if (++seen > git::kMaxNestedRepositories)
      return fail(Error::other(fmt::format("git {} in {} refused: more than {} nested repositories", args_text(args),
                                           cwd.string(), git::kMaxNestedRepositories)));
    std::vector<std::string> argv = fixed_options();
    argv.insert(argv.end(), {"config", "--list", "--name-only", "-z"});
    const Output keys = TRY(spawn(repo, argv, args));
    // A configuration git cannot read fails the command itself the same way.
    if (keys.exit_code != 0) break;
    if (auto n = neutralise(split_nul(keys.out), options); !n)
      return fail(Error::other(fmt::format("git {} in {} refused: {}", args_text(args), repo.string(),
                                           n.error().message())));
    argv = fixed_options();
    argv.insert(argv.end(), {"ls-files", "--stage", "-z"});
    const Output index = TRY(spawn(repo, argv, args));
    if (index.exit_code != 0) continue;  // not a repository (yet): nothing below it is entered
    for (const std::string& entry : split_nul(index.out)) {
      // "<mode> <object> <stage>\t<path>"; 160000 is a submodule.
      const auto tab = entry.find('\t');
      if (!entry.starts_with("160000 ") || tab == std::string::npos) continue;
      const fs::path nested = repo / entry.substr(tab + 1);
      if (!fs::exists(fs::symlink_status(nested / ".git", ec))) continue;
      if (depth + 1 > git::kMaxNestedDepth)
        return fail(Error::other(fmt::format("git {} in {} refused: repositories nested deeper than {}",
                                             args_text(args), cwd.string(), git::kMaxNestedDepth)));
      repos.emplace_back(nested, depth + 1);
    }
  }
  return options;
}

Result<std::string> GitManager::git(std::string_view project_id, const std::vector<std::string>& args) const {
  const std::vector<std::string> options = TRY(hardening(project_id, args));
  return run(project_id, args, options);
}

Result<fs::path> GitManager::init(const OpContext& ctx) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  TRY(check_id(id));
  TRY(fsutil::make_private_dirs(repo_of(id)));
  TRY(git(id, {"init", "-q"}));
  return repo_of(id);
}

Result<std::string> GitManager::add_commit(const OpContext& ctx, std::string_view message) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  // Nothing the steps do changes the configuration: it is read once.
  const std::vector<std::string> options = TRY(hardening(id, {"add", "-A"}));
  TRY(run(id, {"add", "-A"}, options));
  if (TRY(run(id, {"status", "--porcelain"}, options)).empty()) return std::string(git::kNothingToCommit);
  TRY(run(id, {"commit", "-m", std::string(message)}, options));
  return run(id, {"rev-parse", "--short", "HEAD"}, options);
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
