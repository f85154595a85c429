#include "kestro/static_check.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

extern char** environ;

namespace kestro {

CheckReport CheckReport::completed(std::string engine, std::vector<CheckIssue> issues, std::optional<std::string> note) {
  CheckReport r;
  r.error_count = issues.size();
  r.passed = r.clean = issues.empty();
  r.issues = std::move(issues);
  r.note = std::move(note);
  r.engine = std::move(engine);
  r.status = CheckStatus::Completed;
  return r;
}

CheckReport CheckReport::failed(std::string engine, std::string note) {
  CheckReport r;
  r.note = std::move(note);
  r.engine = std::move(engine);
  r.status = CheckStatus::CheckFailed;
  return r;
}

namespace static_check {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- JSON -------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 4> kStatusNames = {"not_executed", "running", "check_failed", "completed"};
}

json::Ordered issue_to_json(const CheckIssue& issue) {
  json::Ordered o = json::Ordered::object();
  o["file"] = issue.file;
  o["line"] = issue.line;
  o["kind"] = issue.kind;
  o["message"] = issue.message;
  return o;
}

json::Ordered issues_to_json(const std::vector<CheckIssue>& issues) {
  json::Ordered a = json::Ordered::array();
  for (const auto& i : issues) a.push_back(issue_to_json(i));
  return a;
}

Result<CheckIssue> read_issue(const json::Value& v) {
  return json::read_record<CheckIssue>(v, "struct CheckIssue",
                                       {
                                           json::required("file", &CheckIssue::file, json::as_string),
                                           json::required("line", &CheckIssue::line, json::as_u64),
                                           json::required("kind", &CheckIssue::kind, json::as_string),
                                           json::required("message", &CheckIssue::message, json::as_string),
                                       });
}

Result<std::vector<CheckIssue>> read_issues(const json::Value& v) { return json::as_list(v, read_issue); }

std::string_view status_name(CheckStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

Result<CheckStatus> read_status(const json::Value& v) {
  const std::size_t index = TRY(json::as_variant(v, "enum CheckStatus", kStatusNames));
  // A unit variant in the object form carries null and nothing else.
  if (v.is_object() && !v.begin().value().is_null()) return fail(json::invalid_type(v.begin().value(), "unit variant"));
  return static_cast<CheckStatus>(index);
}

// ---- program choice ------------------------------------------------------------

std::string choose_program(const std::optional<std::string>& override_program, const char* env_var,
                           std::string_view default_program) {
  if (override_program) return *override_program;
  if (const char* raw = std::getenv(env_var)) {
    const std::string_view value(raw);
    if (text::is_valid_utf8(value)) {
      const auto trimmed = text::trim(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(default_program);
}

// ---- time-out scope ------------------------------------------------------------

namespace {
thread_local std::optional<std::chrono::milliseconds> t_check_timeout;
}

std::chrono::milliseconds check_timeout() { return t_check_timeout.value_or(kDefaultCheckTimeout); }

TimeoutScope::TimeoutScope(std::chrono::milliseconds timeout) : previous_(t_check_timeout) {
  t_check_timeout = timeout;
}

TimeoutScope::~TimeoutScope() { t_check_timeout = previous_; }

std::string timeout_note(std::string_view tool, std::chrono::milliseconds timeout) {
  return fmt::format("{} 运行超过 {} 未结束，已终止，诊断不可用", tool, text::duration_text(timeout));
}

Result<fs::path> make_temp_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(Error::from_error_code(ec));
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno(errno));
  return fs::path(tmpl);
}

// ---- running a child -------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Once the child has ended, output still held open by a descendant is read
// for at most this long before the rest of the group is killed.
constexpr auto kDrainAfterExit = 500ms;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Our environment with `extra` added or replacing same-named entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Writes to a pipe whose reader may be gone without taking SIGPIPE down
// with it: the signal is blocked for this thread and a pending one consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<ToolOutput> run_tool(const ToolRun& run) {
  const auto spawn_error = [&](std::string_view why) {
    return fail(Error::io(fmt::format("spawn {}: {}", run.program, why)));
  };
  if (run.program.empty()) return spawn_error(std::strerror(ENOENT));
  if (text::contains_nul(run.program)) return spawn_error("program name contains NUL");
  for (const auto& a : run.args) {
    if (text::contains_nul(a)) return spawn_error("argument contains NUL");
  }
  if (run.cwd && fsutil::has_nul(*run.cwd)) return spawn_error("working folder contains NUL");

  auto in = TRY(make_pipe());
  auto out = TRY(make_pipe());
  auto err = TRY(make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  const std::string cwd_text = run.cwd ? run.cwd->string() : std::string();
  if (run.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so a time-out can end everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A relative program path means a path from our own working folder, not
  // from the child's (which it enters before exec).
  std::string program = run.program;
  if (run.cwd && program.find('/') != std::string::npos && program.front() != '/') {
    std::error_code ec;
    const auto abs = fs::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(run.program.c_str()));
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(run.env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_error(std::strerror(rc));

  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());
  if (run.stdin_text.empty()) in.write.reset();
  Fd pidfd(open_pidfd(pid));

  ToolOutput result;
  std::size_t stdin_pos = 0;
  std::optional<int> status;
  const auto start = Clock::now();
  const auto deadline = start + run.timeout;
  std::optional<Clock::time_point> drain_deadline;

  const auto reap = [&](int flags) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) status = st;
  };

  bool timed_out = false;
  while (true) {
    if (!status) reap(WNOHANG);
    if (status && !drain_deadline) drain_deadline = std::min(deadline, Clock::now() + kDrainAfterExit);
    if (status && !out.read && !err.read) break;

    const auto now = Clock::now();
    if (!status && now >= deadline) {
      timed_out = true;
      break;
    }
    if (drain_deadline && now >= *drain_deadline) break;
    const auto limit = drain_deadline ? *drain_deadline : deadline;

    std::vector<pollfd> fds;
    if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});
    if (out.read) fds.push_back({out.read.get(), POLLIN, 0});
    if (err.read) fds.push_back({err.read.get(), POLLIN, 0});
    if (pidfd && !status) fds.push_back({pidfd.get(), POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now) + 1ms;
    // Without a pidfd the child's end is noticed by polling waitpid.
    if (!pidfd && !status) wait = std::min<std::chrono::milliseconds>(wait, 10ms);
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (in.write && p.fd == in.write.get()) {
        const ssize_t w = write_no_sigpipe(p.fd, run.stdin_text.data() + stdin_pos, run.stdin_text.size() - stdin_pos);
        if (w > 0) stdin_pos += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_pos >= run.stdin_text.size()) in.write.reset();
      } else if ((out.read && p.fd == out.read.get()) || (err.read && p.fd == err.read.get())) {
        Fd& fd = p.fd == out.read.get() ? out.read : err.read;
        std::string& sink = p.fd == out.read.get() ? result.out : result.err;
        char buf[65536];
        const ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r > 0) {
          sink.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd.reset();
        }
      }
    }
  }

  // Whatever is left of the group goes now: the child itself on a time-out,
  // or a descendant still holding the output pipes after the child ended.
  ::kill(-pid, SIGKILL);
  if (!status) reap(0);
  if (timed_out) {
    return fail(Error::timeout(fmt::format("command \"{}\" exceeded {}", run.program, text::duration_text(run.timeout))));
  }
  if (!status) return fail(Error::io(fmt::format("waitpid {}: {}", run.program, std::strerror(errno))));
  result.exit_code = exit_code_of(*status);
  return result;
}

bool probe(const std::string& program, std::string_view probe_arg) {
  ToolRun run;
  run.program = program;
  run.args = {std::string(probe_arg)};
  run.timeout = kProbeTimeout;
  auto r = run_tool(run);
  return r && r->exit_code == 0;
}

}  // namespace static_check
}  // namespace kestro
