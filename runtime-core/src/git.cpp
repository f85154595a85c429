#include "kestro/git.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

extern char** environ;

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

struct Child {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Starts `argv` (found on PATH) in `cwd` as the leader of its own process
// group, with standard input empty and both outputs captured. At the
// deadline the whole group is killed, so a descendant that keeps the pipes
// open cannot hold the run beyond it. Fails with the system's text when the
// program cannot be started (including a missing working folder).
Result<Child> run_captured(const fs::path& cwd, const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const std::string_view key = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(fixed_env().begin(), fixed_env().end(),
                                      [&](const auto& p) { return p.first == key; });
    if (!replaced) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : fixed_env()) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc));
  out_w.reset();
  err_w.reset();

  Child child;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true, reaped = false;
  int wstatus = 0;
  char buf[65536];
  for (;;) {
    if (!reaped && ::waitpid(pid, &wstatus, WNOHANG) == pid) reaped = true;
    if (reaped && !out_open && !err_open) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), n ? 100 : 10));
    if (::poll(n ? fds : nullptr, n, wait_ms) < 0 && errno != EINTR) return fail(Error::from_errno(errno));
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const bool is_out = fds[i].fd == out_r.get();
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? child.out : child.err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  if (!reaped) ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) child.exit_code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) child.exit_code = 128 + WTERMSIG(wstatus);
  return child;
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
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = run_captured(cwd, argv, timeout_);
  if (!child) return fail(Error::io(fmt::format("spawn git in {}: {}", cwd.string(), child.error().message())));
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
