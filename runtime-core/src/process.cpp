#include "kestro/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kestro/clock.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

extern char** environ;

namespace kestro {

CmdSpec CmdSpec::make(std::string program, std::filesystem::path cwd) {
  CmdSpec spec;
  spec.program = std::move(program);
  spec.cwd = std::move(cwd);
  return spec;
}

namespace process {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_names(std::string_view a, std::string_view b, bool fold_case) {
  if (!fold_case) return a == b;
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The one splitter of search-path texts: `f` gets every segment, empty ones
// included; a callback answering bool ends the walk by answering false.
template <class F>
void for_each_segment(std::string_view s, char sep, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    const std::string_view segment = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (!f(segment)) return;
    } else {
      f(segment);
    }
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

const PathRules& host_path_rules() {
  // /bin is listed although it is a link to /usr/bin on merged systems: on
  // the others it is where the shell lives.
  static const PathRules rules{':', {"/usr/bin", "/bin"}, false};
  return rules;
}

void push_dir(std::vector<std::string>& entries, std::set<std::string>& keys, std::string_view dir,
              bool fold_case) {
  const std::string_view trimmed = strip_trailing_slashes(text::trim(dir));
  if (trimmed.empty()) return;
  std::string key = fold_case ? ascii_lower(trimmed) : std::string(trimmed);
  if (keys.insert(std::move(key)).second) entries.emplace_back(trimmed);
}

std::size_t path_entry_count(std::string_view path, char separator) {
  std::size_t n = 0;
  for_each_segment(path, separator, [&](std::string_view segment) {
    if (!text::is_blank(segment)) ++n;
  });
  return n;
}

std::optional<std::string> rebuild_path(std::optional<std::string_view> override_path, std::string_view own_path,
                                        const PathRules& rules,
                                        const std::function<bool(const std::string&)>& is_dir) {
  const std::string_view source = override_path ? *override_path : own_path;
  if (source.size() <= kPathMaxBytes && path_entry_count(source, rules.separator) <= kPathMaxEntries) {
    return std::nullopt;
  }

  std::vector<std::string> entries;
  std::set<std::string> keys;
  for (const std::string& dir : rules.system_dirs) push_dir(entries, keys, dir, rules.fold_case);
  if (override_path) {
    for_each_segment(*override_path, rules.separator,
                   [&](std::string_view segment) { push_dir(entries, keys, segment, rules.fold_case); });
  }

  std::size_t running = 0;
  for (const std::string& e : entries) running += e.size() + 1;

  // The own path fills what room is left; the walk stops for good at the
  // first folder that would not fit.
  for_each_segment(own_path, rules.separator, [&](std::string_view raw) {
    const std::string_view segment = strip_trailing_slashes(raw);
    if (segment.empty()) return true;
    std::string key = rules.fold_case ? ascii_lower(segment) : std::string(segment);
    if (keys.contains(key)) return true;
    const std::string folder(segment);
    if (!is_dir(folder)) return true;
    if (running + segment.size() >= kPathMaxBytes) return false;
    keys.insert(std::move(key));
    entries.push_back(folder);
    if (entries.size() >= kRebuiltMaxEntries) return false;
    running += segment.size() + 1;
    return true;
  });

  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += rules.separator;
    joined += entries[i];
  }
  return joined;
}

std::optional<std::string_view> path_override(const std::vector<std::pair<std::string, std::string>>& env,
                                              const PathRules& rules) {
  for (const auto& [name, value] : env) {
    if (equal_names(name, "PATH", rules.fold_case)) return std::string_view(value);
  }
  return std::nullopt;
}

bool name_matches(std::string_view pattern, std::string_view name) {
  // Greedy wildcard match with one backtrack point: linear in practice.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (parent, child)
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      auto stat = fsutil::read_file(fmt::format("/proc/{}/stat", pid));
      if (!stat) continue;
      // "pid (comm) state ppid ...": comm may hold anything, so read after
      // its last ')'.
      const auto close = stat->rfind(')');
      if (close == std::string::npos || close + 4 >= stat->size()) continue;
      const long ppid = std::strtol(stat->c_str() + close + 4, nullptr, 10);
      links.emplace_back(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [parent, child] : links)
      if (parent == found[i] && std::find(found.begin(), found.end(), child) == found.end()) found.push_back(child);
  }
  found.erase(found.begin());
  return found;
}

}  // namespace process

namespace {

using Clock = clock::MonoTime;

using fsutil::Fd;

// Kills the child's whole tree: its group, and every descendant that left
// the group (its own group or session). The tree is stopped first, round by
// round until no new process turns up, so nothing can fork past the kill or
// be orphaned (and lost from the tree) by a parent dying first. The child is
// not reaped yet, so its id and its group's id are still its own.
void kill_tree(pid_t child) {
  ::kill(-child, SIGSTOP);
  ::kill(child, SIGSTOP);
  std::vector<pid_t> tree;
  for (int round = 0; round < 16; ++round) {
    bool fresh = false;
    for (pid_t p : process::descendants_of(child)) {
      if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
      ::kill(p, SIGSTOP);
      tree.push_back(p);
      fresh = true;
    }
    if (!fresh) break;
  }
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  for (pid_t p : tree) {
    ::kill(p, SIGKILL);
    ::kill(p, SIGCONT);  // a stopped process takes SIGKILL anyway; harmless
  }
}

std::string_view env_name(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The child's environment: ours minus the removed names, then the command's own
// pairs, then the rebuilt search path when one is needed.
std::vector<std::string> child_environment(const CmdSpec& spec) {
  const process::PathRules& rules = process::host_path_rules();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = env_name(entry);
    const bool removed = std::any_of(spec.env_removed.begin(), spec.env_removed.end(),
                                     [&](const std::string& p) { return process::name_matches(p, name); });
    if (!removed) env.emplace_back(entry);
  }
  const auto set = [&env](std::string_view name, std::string_view value) {
    std::string entry = fmt::format("{}={}", name, value);
    for (std::string& existing : env) {
      if (env_name(existing) == name) {
        existing = std::move(entry);
        return;
      }
    }
    env.push_back(std::move(entry));
  };
  for (const auto& [name, value] : spec.env) set(name, value);

  const char* own = std::getenv("PATH");
  std::string_view own_path = own ? std::string_view(own) : std::string_view();
  if (!text::is_valid_utf8(own_path)) own_path = {};
  const auto rebuilt = process::rebuild_path(process::path_override(spec.env, rules), own_path, rules,
                                             [](const std::string& dir) {
                                               struct stat st {};
                                               return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                                             });
  if (rebuilt) set("PATH", *rebuilt);
  return env;
}

// Finds the program the way execvp would, but on the child's PATH rather
// than ours. Returns the path to start, or the errno of the failure.
std::expected<std::string, int> resolve_program(const CmdSpec& spec, const std::vector<std::string>& env) {
  if (spec.program.empty()) return std::unexpected(ENOENT);
  if (spec.program.find('/') != std::string::npos) return spec.program;

  std::string_view path = "/usr/bin:/bin";
  for (const std::string& entry : env) {
    if (env_name(entry) == "PATH") {
      path = std::string_view(entry).substr(5);
      break;
    }
  }
  int failure = ENOENT;
  std::optional<std::string> found;
  process::for_each_segment(path, ':', [&](std::string_view entry) {
    const std::string_view dir = entry.empty() ? std::string_view(".") : entry;  // the working folder
    std::string candidate = fmt::format("{}/{}", dir, spec.program);
    // Relative entries are resolved in the child, after it changed folder.
    const std::string probe =
        candidate.front() == '/' || spec.cwd.empty() ? candidate : (spec.cwd / candidate).string();
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (::access(probe.c_str(), X_OK) != 0) {
      failure = EACCES;
      return true;
    }
    found = std::move(candidate);
    return false;
  });
  if (found) return std::move(*found);
  return std::unexpected(failure);
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

timespec to_timespec(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

// One output pipe being read.
struct Pipe {
  Fd fd;
  std::string bytes;

  // Reads what is there now. Returns false once the pipe is finished (end
  // of data or a read error; what was read stays).
  bool read_available() {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

Clock deadline_after(std::chrono::nanoseconds timeout) {
  const Clock now = clock::mono_now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout >= Clock::max() - now) return Clock::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

namespace process {

std::expected<RawResult, RawFailure> run_raw(const CmdSpec& spec, const RawRun& how) {
  const auto spawn_failure = [](int err) { return std::unexpected(RawFailure{true, err}); };
  // The C strings handed to exec would silently end at a NUL byte.
  const auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.program) || has_nul(spec.cwd.native());
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : spec.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return spawn_failure(EINVAL);

  std::vector<std::string> env = child_environment(spec);
  const auto program = resolve_program(spec, env);
  if (!program) return spawn_failure(program.error());
  const auto cancel_raised = [&how] {
    if (how.cancel_fd < 0) return false;
    pollfd p{how.cancel_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  };
  if (cancel_raised()) {
    RawResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }

  const bool feed = how.stdin_mode == Stdin::Feed;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno);
  Fd out_r(fds[0]), out_w(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno);
  Fd err_r(fds[0]), err_w(fds[1]);
  Fd in_r, in_w;
  if (feed) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno);
    in_r = Fd(fds[0]);
    in_w = Fd(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (feed) posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);
  const std::string cwd = spec.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Own process group, so the whole tree can be killed at once; a clean
  // signal state, whatever this process blocks or ignores.
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&default_signals, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return spawn_failure(spawned);
  out_w.reset();
  err_w.reset();
  in_r.reset();

  const Clock deadline = deadline_after(how.timeout);
  Pipe pipes[2]{{std::move(out_r), {}}, {std::move(err_r), {}}};
  // Our pipe ends carry no status flag but the access mode, which F_SETFL
  // leaves alone: no need to read the flags first.
  for (Pipe& p : pipes) ::fcntl(p.fd.get(), F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  if (in_w && how.stdin_bytes.empty()) in_w.reset();
  if (in_w) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  // Readable once the child has exited; without it (old kernels) the
  // child is polled with a short back-off of at most 5 ms.
  Fd exit_fd(pidfd_open(pid));
  auto fallback_step = std::chrono::microseconds(50);

  // The child's end is noticed without reaping it: while it is a zombie its
  // id (and so its group's id) cannot be handed to another process.
  bool exited = false;
  Clock drain_end = deadline;
  const auto check_exit = [&]() -> std::expected<void, RawFailure> {
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == pid) {
          exited = true;
          exit_fd.reset();
          in_w.reset();
          drain_end = std::min(deadline, clock::mono_now() + how.drain_after_exit);
        }
        return {};
      }
      if (errno == EINTR) continue;
      return std::unexpected(RawFailure{false, errno});
    }
  };
  const auto reap = [&]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  constexpr auto kSettle = std::chrono::microseconds(200);
  bool settled = false;
  RawResult result;
  // Ends the run before the child ended it (time out, or cancelled): the
  // whole tree killed and reaped, what it wrote so far kept.
  const auto cut_short = [&](bool RawResult::*why) {
    if (exited) {
      ::kill(-pid, SIGKILL);
    } else {
      kill_tree(pid);
    }
    reap();
    result.*why = true;
    result.out = std::move(pipes[0].bytes);
    result.err = std::move(pipes[1].bytes);
    return result;
  };
  // Without an exit descriptor the loop looks for the end after every wait;
  // with one, only when it says so.
  if (!exit_fd) {
    if (auto c = check_exit(); !c) return std::unexpected(c.error());
  }
  while (true) {
    const bool reading = pipes[0].fd || pipes[1].fd;
    const Clock now = clock::mono_now();
    if (exited && (!reading || now >= drain_end)) break;
    if (!exited && now >= deadline) return cut_short(&RawResult::timed_out);

    pollfd polled_fds[5];
    Pipe* polled[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (Pipe& p : pipes) {
      if (p.fd) {
        polled[n] = &p;
        polled_fds[n++] = pollfd{p.fd.get(), POLLIN, 0};
      }
    }
    const nfds_t in_index = n;
    if (in_w) polled_fds[n++] = pollfd{in_w.get(), POLLOUT, 0};
    const nfds_t exit_index = n;
    if (!exited && exit_fd) polled_fds[n++] = pollfd{exit_fd.get(), POLLIN, 0};
    const nfds_t cancel_index = n;
    if (how.cancel_fd >= 0) polled_fds[n++] = pollfd{how.cancel_fd, POLLIN, 0};
    auto wait = (exited ? drain_end : deadline) - now;
    if (!exited && !exit_fd) {
      wait = std::min<std::chrono::nanoseconds>(wait, fallback_step);
      fallback_step = std::min<std::chrono::microseconds>(fallback_step * 2, std::chrono::milliseconds(5));
    }
    const timespec ts = to_timespec(std::min<std::chrono::nanoseconds>(wait, std::chrono::hours(1)));
    // While the child's input is being fed, SIGPIPE stays blocked, so a
    // child that stops reading its input costs us an EPIPE, not our life.
    const bool feeding = static_cast<bool>(in_w);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    if (feeding) pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    const int ready = ::ppoll(polled_fds, n, &ts, nullptr);
    const int poll_errno = errno;
    if (ready > 0 && in_w && in_index < n && polled_fds[in_index].revents != 0) {
      const ssize_t w = ::write(in_w.get(), how.stdin_bytes.data() + fed, how.stdin_bytes.size() - fed);
      if (w > 0) fed += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed >= how.stdin_bytes.size()) in_w.reset();
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
      }
    }
    if (feeding) pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = poll_errno;
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      ::kill(-pid, SIGKILL);
      reap();
      return std::unexpected(RawFailure{false, err});
    }

    if (ready > 0 && cancel_index < n && polled_fds[cancel_index].revents != 0) return cut_short(&RawResult::cancelled);
    for (nfds_t i = 0; i < in_index && ready > 0; ++i) {
      if (polled[i] != nullptr && polled_fds[i].revents != 0) polled[i]->read_available();
    }
    const bool exit_told = exit_index < n && ready > 0 && polled_fds[exit_index].revents != 0;
    if (!exited && (!exit_fd || exit_told)) {
      if (auto c = check_exit(); !c) return std::unexpected(c.error());
    }
    // A pipe closing is most often the child exiting: its descriptors close
    // one after the other a moment before its end is reported. Looking
    // again a few times in that moment, once per run, spares a sleep and a
    // wake-up or two.
    if (!exited && !settled && (!pipes[0].fd || !pipes[1].fd)) {
      settled = true;
      const Clock until = std::min(deadline, clock::mono_now() + kSettle);
      while (!exited && clock::mono_now() < until) {
        ::sched_yield();
        if (auto c = check_exit(); !c) return std::unexpected(c.error());
      }
    }
  }
  if (how.kill_group_after_exit) ::kill(-pid, SIGKILL);
  const int status = reap();
  // Whatever a lingering descendant left in the pipes is taken as it is.
  for (Pipe& p : pipes) {
    if (p.fd) p.read_available();
  }
  result.exit_code = exit_code_of(status);
  result.out = std::move(pipes[0].bytes);
  result.err = std::move(pipes[1].bytes);
  return result;
}

}  // namespace process

Result<CmdOutput> ProcessManager::run(const OpContext& /*ctx*/, const CmdSpec& spec,
                                      std::chrono::nanoseconds timeout) const {
  process::RawRun how;
  how.stdin_mode = process::Stdin::Inherit;
  how.timeout = timeout;
  how.drain_after_exit = kDrainAfterExit;
  auto raw = process::run_raw(spec, how);
  if (!raw) {
    if (raw.error().at_spawn) return fail(Error::io(fmt::format("spawn {}: {}", spec.program, std::strerror(raw.error().err))));
    return fail(Error::io(fmt::format("try_wait: {}", std::strerror(raw.error().err))));
  }
  if (raw->timed_out) {
    return fail(Error::timeout(
        fmt::format("command {} exceeded {}", debug_quote(spec.program), text::duration_text(timeout))));
  }
  return CmdOutput{raw->exit_code, text::decode_lossy(raw->out), text::decode_lossy(raw->err)};
}

}  // namespace kestro
