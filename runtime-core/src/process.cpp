#include "kestro/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kestro/clock.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"
#include "run_tmp.hpp"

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

void tmp_entries_named(std::string_view text, std::set<std::string>& names) {
  // Characters a path's previous component may end with: "/tmp/" after one
  // of them is the inside of another path ("/var/tmp/", "a/tmp/").
  const auto in_path = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-~+@%/").find(c) != std::string_view::npos;
  };
  const auto ends_name = [](char c) {
    return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           std::string_view("'\"`;:,&|<>(){}$*?\\").find(c) != std::string_view::npos;
  };
  constexpr std::string_view kTmp = "/tmp/";
  for (std::size_t at = text.find(kTmp); at != std::string_view::npos; at = text.find(kTmp, at + 1)) {
    if (at > 0 && in_path(text[at - 1])) continue;
    std::size_t end = at + kTmp.size();
    while (end < text.size() && !ends_name(text[end])) ++end;
    const std::string_view name = text.substr(at + kTmp.size(), end - at - kTmp.size());
    if (!name.empty() && name != "." && name != "..") names.emplace(name);
  }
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

std::string_view env_name(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The child's environment: ours minus the removed names, then the command's own
// pairs, then the rebuilt search path when one is needed. A run with a /tmp
// of its own gets TMPDIR naming it, unless the command sets TMPDIR itself: an
// inherited one may lead to a folder every run shares.
std::vector<std::string> child_environment(const CmdSpec& spec, bool own_tmp) {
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
  if (own_tmp) set("TMPDIR", "/tmp");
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

// The length of `s` without a UTF-8 sequence cut short at its end.
std::size_t whole_utf8_prefix(std::string_view s) {
  // A sequence is at most 4 bytes: look at the last lead byte among them.
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

// The number of continuation bytes `s` starts with (at most 3): the end of
// a character whose start was cut away.
std::size_t stray_utf8_suffix(std::string_view s) {
  std::size_t n = 0;
  while (n < 3 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// One output pipe being read, keeping all of it or a bounded head and tail.
class Pipe {
 public:
  Pipe(Fd fd, std::size_t keep) : fd_(std::move(fd)) {
    if (keep != ProcessManager::kKeepAll) {
      head_cap_ = keep - keep / 2;
      tail_cap_ = keep / 2;
    }
  }

  int fd() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }

  // Reads what is there now. Returns false once the pipe is finished (end
  // of data or a read error; what was read stays).
  bool read_available() {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        take(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd_.reset();
      return false;
    }
  }

  // What was kept, with the cut note in place of a left-out middle; the
  // number of bytes left out goes to `cut`.
  std::string finish(std::uint64_t& cut) {
    cut = total_ - head_.size() - tail_.size();
    if (cut == 0) return std::move(head_) + tail_;
    // The tail is a ring once full: its oldest byte is at `tail_at_`.
    std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_at_), tail_.end());
    const std::size_t head_end = whole_utf8_prefix(head_);
    const std::size_t tail_start = stray_utf8_suffix(tail_);
    cut += (head_.size() - head_end) + tail_start;
    head_.resize(head_end);
    head_ += process::cut_note(cut);
    head_.append(tail_, tail_start);
    return std::move(head_);
  }

 private:
  void take(const char* p, std::size_t n) {
    total_ += n;
    const std::size_t to_head = std::min(n, head_cap_ - head_.size());
    head_.append(p, to_head);
    p += to_head;
    n -= to_head;
    if (n == 0) return;
    if (n >= tail_cap_) {
      tail_.assign(p + (n - tail_cap_), tail_cap_);
      tail_at_ = 0;
      return;
    }
    if (tail_.size() < tail_cap_) {
      const std::size_t fill = std::min(n, tail_cap_ - tail_.size());
      tail_.append(p, fill);
      p += fill;
      n -= fill;
    }
    while (n > 0) {
      const std::size_t part = std::min(n, tail_cap_ - tail_at_);
      std::memcpy(tail_.data() + tail_at_, p, part);
      tail_at_ = (tail_at_ + part) % tail_cap_;
      p += part;
      n -= part;
    }
  }

  Fd fd_;
  std::size_t head_cap_ = ProcessManager::kKeepAll;
  std::size_t tail_cap_ = 0;
  std::string head_;
  std::string tail_;          // the last bytes, a ring once it holds tail_cap_
  std::size_t tail_at_ = 0;   // where the ring's next byte goes, its oldest
  std::uint64_t total_ = 0;
};

Clock deadline_after(std::chrono::nanoseconds timeout) {
  const Clock now = clock::mono_now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout >= Clock::max() - now) return Clock::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// ---- the keeper ------------------------------------------------------------
//
// Why a keeper, and why this one. A descendant that double-forks (its parent
// exits, it moves to a session of its own) is no longer anyone's descendant
// but init's, so no search of the tree can find it at the time limit. So
// each run gets a process of its own, the keeper, that holds exactly the
// run's processes. Making this whole program their holder instead would
// hand it the orphans of every child (the web process's helpers included)
// with no way to tell which run, if any, each belongs to, and its reaping
// would race the toolkit's own child watch.
//
// Where the system allows, the keeper starts as the first process of a new
// PID namespace (in a new user namespace too when we may not make one
// alone; our user and group are mapped to themselves there, so files keep
// their owner and the command runs as us). That makes it the run's init:
// every process the command starts lives in the namespace however it
// detaches, and orphans are reparented to the keeper; no process inside can
// stop or kill it (init takes from inside its namespace only the signals it
// has a handler for, and the keeper has none); and when the keeper ends the
// kernel kills everything in the namespace, and reports the keeper's end
// only once the last of them is gone. Ending a run is thus one SIGKILL to
// the keeper, safe at any moment since it is our own unreaped child. The
// keeper also gets SIGKILL when the thread that started it ends, which
// happens only when this program dies. Inside, $PPID is 1 and process ids
// are the namespace's own.
//
// With the PID namespace comes a mount namespace, so the ids agree with
// what a command reads about them and never meet another run's: the keeper
// mounts a fresh proc on /proc (so $$, $!, ps and /proc/<id> name the run's
// own processes) and binds an empty folder of the run's own on /tmp (so
// /tmp/x.$$ and a JVM's /tmp/hsperfdata_<user>/<pid> are the run's own,
// where every run's first command is pid 2). That folder is on the user's
// disk (see RunFolder), not a tmpfs: a tmpfs page can only go to swap, so
// a command unpacking a few GB into /tmp took the memory of everything
// else on the machine, where the machine's /tmp on disk costs page cache
// the kernel can write back and drop. Before mounting anything the keeper
// makes every mount it was given a slave of the machine's (MS_SLAVE,
// recursively): the machine's later mounts still reach the run, and nothing
// the run mounts ever reaches the machine, which matters where we are root
// and share the machine's mount table's propagation. Everything else (the
// home, the workspace, the toolchains, /dev/shm) is the machine's file
// system as it is. Entries of the machine's /tmp that the run names by path
// (its working folder, say) are bound into the run's /tmp (see
// tmp_entries_named and make_own_machine). A namespace without its fresh
// /proc is not used: the probe below tries the whole set up, and where any
// of it fails runs go without namespaces. Where only a run's folder cannot
// be made (a home that cannot be written, a folder refused), the run keeps
// its namespaces, its ids and its /proc, and its /tmp is the machine's:
// pid-named files may then meet another run's, but a command never loses
// what the namespaces give it for a fault of the user's disk.
//
// Elsewhere (unprivileged user namespaces turned off, or the namespace
// limits reached) the keeper is a child subreaper: orphans of the run are
// reparented to it, and it kills them all when told or when this program's
// end closes its socket. A command can stop or kill such a keeper; the run
// defends itself. A keeper that does not end soon after being told is
// stopped or stuck: we kill its descendants ourselves, round after round
// (its children and the orphans that come to it keep their ids, as it
// cannot reap them), then the keeper. A keeper that dies before the child's
// end leaves the command to init: we kill the child's process group, and
// report the loss. And the keeper gets SIGCONT when this program dies, so a
// stopped keeper wakes and sees its socket closed. What had left the
// child's group when the keeper was killed is out of reach (the README
// says so).
//
// The keeper is started with CLONE_VM: it shares our memory and so costs
// about what the vfork inside posix_spawn costs, where a fork of this
// program would copy the page tables of every web and toolkit mapping on
// each run (a fork of a 300 MB process costs more than a whole spawn and
// exec of a small program). It never execs and it runs beside our threads,
// not while they are stopped, on its own stack but with the thread-local
// storage of the thread that started it: from its first instruction to its
// end it runs only functions marked KEEPER_CODE below, which a sanitizer
// leaves uninstrumented (its runtime would take the keeper for our thread),
// and calls no library function at all, only raw system calls, which report
// failure in their return value and never touch errno (its errno would be
// the one of the thread that started it).
//
// The keeper's table of descriptors is its own copy. It keeps ours only
// until the child is started (the child inherits exactly what a plain spawn
// would give it), then closes every one but its socket, so it never holds
// another run's pipes or a socket of ours open.
//
// It talks to us over a socket pair: its notes (the child started, could not
// start, ended), our word 'K' (a keeper without a namespace kills every
// descendant, reaps them all and leaves; one with a namespace needs no word,
// as it is simply killed). When our end closes (this program died) it leaves
// the same way. When the child has ended and nothing of it is left, it
// leaves by itself, so a run that leaves nothing behind never waits for it.

// Code the keeper and the child run: never instrumented by a sanitizer (nor
// inlined into code that is, which the compiler refuses for functions whose
// sanitizer settings differ).
#if defined(__has_attribute) && __has_attribute(disable_sanitizer_instrumentation)
#define KEEPER_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"), disable_sanitizer_instrumentation))
#else
#define KEEPER_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

#if defined(__x86_64__)
KEEPER_CODE long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}

// clone(flags) with the new process on a stack of its own, calling fn(arg)
// there and exiting with its result: what posix_spawn does with
// CLONE_VM | CLONE_VFORK, without the library (whose clone a sanitizer may
// wrap with code that must not run in the new process). Returns the new
// process's id or a negative errno; with CLONE_VFORK, once it has exec'd or
// exited.
KEEPER_CODE long raw_clone(long flags, void* stack_top, int (*fn)(void*), void* arg) {
  register long r10 __asm__("r10") = 0;  // no child tid
  register long r8 __asm__("r8") = 0;    // no tls
  register int (*r12)(void*) __asm__("r12") = fn;
  register void* r13 __asm__("r13") = arg;
  long ret;
  // The child wakes on the new stack right after the syscall with the
  // registers as they were, fn and arg among them.
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit_nr], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:\n\t"
      : "=a"(ret)
      : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stack_top), "d"(0L), "r"(r10), "r"(r8), "r"(r12),
        "r"(r13), [exit_nr] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return ret;
}
#else
#error "the process keeper makes raw system calls; they are written for x86-64 only"
#endif

// The kernel's sigaction record (with the restorer x86-64 has), and room.
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void* restorer = nullptr;
  unsigned long mask = 0;
};
constexpr long kSigsetBytes = 8;
constexpr int kLastSignal = 64;

// The keeper's messages, one per packet.
struct Note {
  enum : std::int32_t { SpawnFailed = 1, Exited = 2, Started = 3 };
  std::int32_t what = 0;
  std::int32_t value = 0;  // an errno, a wait status, a process id
  std::int32_t leaving = 0;  // the keeper ends right after this note
};

// How runs can be held on this machine, found once (see isolation()).
struct Isolation {
  // CLONE_NEWPID | CLONE_NEWNS, with CLONE_NEWUSER where needed; 0: none.
  long clone_flags = 0;
  // With a user namespace: our ids mapped to themselves, as /proc's
  // uid_map and gid_map take them.
  char uid_map[40] = {};
  char gid_map[40] = {};
  long uid_map_len = 0;
  long gid_map_len = 0;
};

// An entry of the machine's /tmp passed through to a run's own /tmp.
struct PassThrough {
  const char* source = nullptr;  // "/tmp/<name>"
  const char* staged = nullptr;  // "<run's folder>/<name>": its place in the run's /tmp folder
  bool folder = false;
};

// What the keeper and the child read; laid out by the starting thread and
// left alone by it until the keeper has ended.
struct Launch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay where we are
  int in_fd = -1;             // -1: the child reads our standard input
  int out_fd = -1;
  int err_fd = -1;
  int socket_fd = -1;   // the keeper's end
  unsigned max_fd = 0;  // for closing one by one where close_range is missing
  // Our thread's processors, which the child gets back before its exec
  // (the keeper stays on the one it was started on); none: nothing to undo.
  const cpu_set_t* cpus = nullptr;
  void* child_stack_top = nullptr;
  // The keeper is the first process of a PID and a mount namespace, mounts
  // the run's /proc, binds these entries into the run's /tmp folder and that
  // on /tmp; with a user namespace, it writes these maps first.
  bool isolated = false;
  const Isolation* maps = nullptr;
  // The run's /tmp folder by path: a descriptor's magic link would name the
  // mount of our namespace, which the kernel refuses to bind from another.
  // None: the run uses the machine's /tmp. The folder's device and inode,
  // as made, for the keeper to check that the path led to it.
  const char* tmp_folder = nullptr;
  dev_t tmp_dev = 0;
  ino_t tmp_ino = 0;
  const PassThrough* passed = nullptr;
  int passed_count = 0;
  int exec_errno = 0;  // set by the child when it cannot start (__atomic builtins)
};

KEEPER_CODE void note(const Launch& l, std::int32_t what, std::int32_t value, bool leaving) {
  Note n;
  n.what = what;
  n.value = value;
  n.leaving = leaving ? 1 : 0;
  while (sys(SYS_sendto, l.socket_fd, reinterpret_cast<long>(&n), sizeof n, MSG_NOSIGNAL, 0, 0) == -EINTR) {
  }
}

// Writes `len` bytes to a file of /proc: 0, or a negative errno.
KEEPER_CODE long write_proc(const char* path, const char* text, long len) {
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  long r = sys(SYS_write, fd, reinterpret_cast<long>(text), len);
  if (r >= 0 && r != len) r = -EIO;
  sys(SYS_close, fd);
  return r < 0 ? r : 0;
}

// Maps our ids into the user namespace the calling process was started in
// (groups can only be set once setgroups is denied). 0, or a negative errno.
KEEPER_CODE long map_ids(const Isolation& maps) {
  long r = write_proc("/proc/self/setgroups", "deny", 4);
  if (r == 0) r = write_proc("/proc/self/uid_map", maps.uid_map, maps.uid_map_len);
  if (r == 0) r = write_proc("/proc/self/gid_map", maps.gid_map, maps.gid_map_len);
  return r;
}

// Makes the calling process's mount namespace the run's machine: every
// mount a slave of the machine's first, then the passed entries bound into
// the run's folder while the machine's /tmp is still in sight (a bind takes
// its source from the mounts of our own namespace only), then that folder,
// with them, bound on /tmp, then a fresh proc on /proc. Each entry's mount
// point is made in the folder on disk: an empty folder or file that the
// folder's removal takes along, and that the machine never sees bound.
// Without a folder (null), /tmp stays the machine's. 0, or a negative errno
// of a step without which the run is not its own: -ESTALE when what the
// path led to is not the folder made for the run (`dev`, `ino`; 0 and 0
// take whatever it is), as when another account swapped it while its
// parent was open to it. An entry that cannot be bound is left out (the
// machine changed under us: it is gone or became another kind of file); the
// run goes on without it.
KEEPER_CODE long make_own_machine(const char* tmp_folder, dev_t dev, ino_t ino, const PassThrough* passed,
                                  int count) {
  const auto text = [](const char* t) { return reinterpret_cast<long>(t); };
  long r = sys(SYS_mount, 0, text("/"), 0, MS_REC | MS_SLAVE, 0);
  if (r != 0) return r;
  if (tmp_folder != nullptr) {
    for (int i = 0; i < count; ++i) {
      const PassThrough& p = passed[i];
      const long made = p.folder ? sys(SYS_mkdirat, AT_FDCWD, text(p.staged), 0700)
                                 : sys(SYS_mknodat, AT_FDCWD, text(p.staged), S_IFREG | 0600, 0);
      if (made == 0) sys(SYS_mount, text(p.source), text(p.staged), 0, MS_BIND | MS_REC, 0);
    }
    r = sys(SYS_mount, text(tmp_folder), text("/tmp"), 0, MS_BIND | MS_REC, 0);
    if (r != 0) return r;
    // Checked once bound: the mount holds what it was made of, whatever
    // happens to the path from now on.
    struct stat st;
    r = sys(SYS_newfstatat, AT_FDCWD, text("/tmp"), reinterpret_cast<long>(&st), 0);
    if (r != 0) return r;
    if ((dev != 0 || ino != 0) && (st.st_dev != dev || st.st_ino != ino)) return -ESTALE;
  }
  return sys(SYS_mount, text("proc"), text("/proc"), text("proc"), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0);
}

// The child, between the clone and its exec: still in our memory, with the
// keeper stopped until it execs or exits.
KEEPER_CODE int child_main(void* arg) {
  Launch& l = *static_cast<Launch*>(arg);
  long r = sys(SYS_setpgid, 0, 0);
  // Without a namespace our ids are the keeper's: the child names itself
  // before any code of the command runs, so a command that kills the keeper
  // at once cannot leave us without its id.
  if (r == 0 && !l.isolated) note(l, Note::Started, static_cast<std::int32_t>(sys(SYS_getpid)), false);
  // Our pipe ends were moved above 2, so none is overwritten here.
  if (r == 0 && l.in_fd >= 0) r = sys(SYS_dup2, l.in_fd, 0);
  if (r >= 0) r = sys(SYS_dup2, l.out_fd, 1);
  if (r >= 0) r = sys(SYS_dup2, l.err_fd, 2);
  if (r >= 0 && l.cwd != nullptr) r = sys(SYS_chdir, reinterpret_cast<long>(l.cwd));
  // Best effort: a child left on one processor still runs.
  if (r >= 0 && l.cpus != nullptr) sys(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(l.cpus));
  if (r >= 0) {
    const unsigned long none = 0;
    r = sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);
  }
  if (r >= 0) {
    r = sys(SYS_execve, reinterpret_cast<long>(l.path), reinterpret_cast<long>(l.argv),
            reinterpret_cast<long>(l.envp));
  }
  __atomic_store_n(&l.exec_errno, static_cast<int>(-r), __ATOMIC_RELAXED);
  return 127;
}

// Closes the descriptors lo..hi of the keeper's table.
KEEPER_CODE void close_fds(const Launch& l, unsigned lo, unsigned hi) {
  if (sys(SYS_close_range, lo, hi, 0) != -ENOSYS) return;
  for (unsigned fd = lo; fd <= hi && fd < l.max_fd; ++fd) sys(SYS_close, fd);
}

// Closes every descriptor of the keeper's copy of the table but `a` and `b`.
KEEPER_CODE void close_all_but(const Launch& l, int a, int b) {
  const auto lo = static_cast<unsigned>(a < b ? a : b);
  const auto hi = static_cast<unsigned>(a < b ? b : a);
  if (lo > 0) close_fds(l, 0, lo - 1);
  if (hi > lo + 1) close_fds(l, lo + 1, hi - 1);
  close_fds(l, hi + 1, ~0U);
}

// Kills every descendant: the keeper's children, then the orphans that
// reach it as they die, until it has none left. Each one is signalled only
// while it is the keeper's unreaped child, so its id cannot be another
// process's yet. (A keeper with a namespace has no need: the kernel does
// this when it ends.)
KEEPER_CODE void kill_all(pid_t child, bool child_reaped) {
  while (true) {
    const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/thread-self/children"),
                        O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512];
      long pid = 0;
      while (true) {
        const long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
          } else {
            if (pid > 0) sys(SYS_kill, pid, SIGKILL);
            pid = 0;
          }
        }
      }
      if (pid > 0) sys(SYS_kill, pid, SIGKILL);
      sys(SYS_close, fd);
    } else {
      // Without /proc only the child's group can still be named, and only
      // while the child is unreaped; whatever else lives is left to init
      // rather than waited for.
      if (!child_reaped) {
        sys(SYS_kill, -child, SIGKILL);
        sys(SYS_kill, child, SIGKILL);
      }
      return;
    }
    int status = 0;
    const long gone = sys(SYS_wait4, -1, reinterpret_cast<long>(&status), __WALL, 0);
    if (gone < 0 && gone != -EINTR) return;  // no child left
  }
}

// Reaps one ended child, if any: its id, 0 when none has ended, -ECHILD
// when there is no child at all.
KEEPER_CODE long reap_one(int* status) {
  return sys(SYS_wait4, -1, reinterpret_cast<long>(status), WNOHANG | __WALL, 0);
}

// Ends the keeper's watch: the descendants die with it (with a namespace,
// at its exit; without, here).
KEEPER_CODE int keeper_leaves(const Launch& l, pid_t child, bool child_reaped) {
  if (!l.isolated) kill_all(child, child_reaped);
  return 0;
}

KEEPER_CODE int keeper_main(void* arg) {
  Launch& l = *static_cast<Launch*>(arg);
  // All blocked, the library's own signals too (we blocked the others
  // before the clone): whatever is sent here stays pending and never runs
  // one of our handlers on the keeper's stack.
  const unsigned long all = ~0UL;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, kSigsetBytes);
  // The thread that started us ends only when this program dies (it waits
  // for the keeper before it returns). A namespace's init dies of it and
  // takes the run along; a plain keeper is woken should it be stopped, to
  // see its socket closed and kill what it holds.
  sys(SYS_prctl, PR_SET_PDEATHSIG, l.isolated ? SIGKILL : SIGCONT);
  if (!l.isolated) sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("kestro-keeper"));
  if (l.maps != nullptr) {
    if (const long r = map_ids(*l.maps); r < 0) {
      note(l, Note::SpawnFailed, static_cast<std::int32_t>(-r), true);
      return 0;
    }
  }
  if (l.isolated) {
    if (const long r = make_own_machine(l.tmp_folder, l.tmp_dev, l.tmp_ino, l.passed, l.passed_count); r < 0) {
      note(l, Note::SpawnFailed, static_cast<std::int32_t>(-r), true);
      return 0;
    }
  }

  // Dispositions are the keeper's own copy. Handlers of ours mean nothing
  // to the child, and the child starts with SIGPIPE, SIGINT and SIGTERM at
  // their defaults even where we ignore them; SIGCHLD must be at its
  // default for the keeper to see its children end.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old;
    if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), kSigsetBytes) != 0) continue;
    const bool forced = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGCHLD;
    if (!forced && (old.handler == SIG_DFL || old.handler == SIG_IGN)) continue;
    const KernelSigaction dfl;
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kSigsetBytes);
  }
  const unsigned long chld = 1UL << (SIGCHLD - 1);
  const long sfd = sys(SYS_signalfd4, -1, reinterpret_cast<long>(&chld), kSigsetBytes, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    note(l, Note::SpawnFailed, static_cast<std::int32_t>(-sfd), true);
    return 0;
  }

  const long child = raw_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, l.child_stack_top, child_main, &l);
  if (child < 0) {
    note(l, Note::SpawnFailed, static_cast<std::int32_t>(-child), true);
    return 0;
  }
  if (const int err = __atomic_load_n(&l.exec_errno, __ATOMIC_RELAXED); err != 0) {
    int status = 0;
    sys(SYS_wait4, child, reinterpret_cast<long>(&status), __WALL, 0);
    note(l, Note::SpawnFailed, err, true);
    return 0;
  }
  close_all_but(l, l.socket_fd, static_cast<int>(sfd));

  bool child_reaped = false;
  while (true) {
    struct pollfd fds[2];
    fds[0].fd = l.socket_fd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = static_cast<int>(sfd);
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const long ready = sys(SYS_ppoll, reinterpret_cast<long>(fds), 2, 0, 0, 0);
    if (ready < 0 && ready != -EINTR) break;
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (sys(SYS_read, sfd, reinterpret_cast<long>(&info), sizeof info) > 0) {
      }
      // Orphans end here too: reaped as they come, so none lingers as a
      // zombie; the child's end is passed on, and once the child and every
      // descendant are gone nothing can come any more.
      long gone = 0;
      int status = 0;
      while ((gone = reap_one(&status)) > 0) {
        if (gone != child) continue;
        child_reaped = true;
        // Nothing left to hold (wait4 knows of no child, living or not):
        // the keeper leaves at once, and says so.
        siginfo_t peek;
        const bool none_left = sys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&peek),
                                   WEXITED | WNOHANG | WNOWAIT | __WALL, 0) == -ECHILD;
        note(l, Note::Exited, status, none_left);
        if (none_left) return 0;
      }
      if (gone == -ECHILD && child_reaped) return 0;
    }
    // Our word, or our end closed: either way the run is over.
    if (fds[0].revents != 0) break;
  }
  return keeper_leaves(l, static_cast<pid_t>(child), child_reaped);
}

// Started by the first run to learn what the system allows: sets up what a
// keeper in namespaces sets up (binding the machine's /tmp on itself where a
// run binds its folder), then leaves; its exit status says how that went.
KEEPER_CODE int probe_main(void* arg) {
  const Isolation& maps = *static_cast<const Isolation*>(arg);
  if (maps.uid_map_len > 0 && map_ids(maps) < 0) return 1;
  if (make_own_machine("/tmp", 0, 0, nullptr, 0) < 0) return 2;
  return 0;
}

// The keeper's and the child's stacks, one mapping per thread kept for its
// life (a thread runs one child at a time, and waits for the keeper before
// the next): [guard][child's stack][guard][keeper's stack].
class Stacks {
 public:
  Stacks() {
    void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = static_cast<char*>(mem);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (::mprotect(base_, page, PROT_NONE) != 0 || ::mprotect(base_ + kChildBytes, page, PROT_NONE) != 0) {
      error_ = errno;
    }
  }
  Stacks(const Stacks&) = delete;
  Stacks& operator=(const Stacks&) = delete;
  ~Stacks() {
    if (base_ != nullptr) ::munmap(base_, kBytes);
  }
  bool ready() const { return base_ != nullptr && error_ == 0; }
  int error() const { return error_; }
  void* child_top() const { return base_ + kChildBytes; }
  void* keeper_top() const { return base_ + kBytes; }

  static Stacks& of_this_thread() {
    thread_local Stacks stacks;
    return stacks;
  }

 private:
  static constexpr std::size_t kChildBytes = 32 * 1024;
  static constexpr std::size_t kBytes = 128 * 1024;
  char* base_ = nullptr;
  int error_ = 0;
};

// raw_clone with every signal blocked in the new process from its first
// instruction; ours are as before the moment it exists.
long clone_blocked(long flags, void* stack_top, int (*fn)(void*), void* arg) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = raw_clone(flags, stack_top, fn, arg);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// Whether a probe started with `flags` set itself up and left.
bool probe_succeeds(long flags, Isolation& maps) {
  Stacks& stacks = Stacks::of_this_thread();
  if (!stacks.ready()) return false;
  const long pid = clone_blocked(CLONE_VM | SIGCHLD | flags, stacks.keeper_top(), probe_main, &maps);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What this machine allows, tried once: PID and mount namespaces alone (we
// may make them: we are privileged), else inside a user namespace of our
// own, else none (user namespaces turned off, or denied their rights as some
// security modules do, or a proc that may not be mounted there, as in a
// container that hides parts of its own).
const Isolation& isolation() {
  static const Isolation found = [] {
    constexpr long kOwn = CLONE_NEWPID | CLONE_NEWNS;
    Isolation iso;
    if (probe_succeeds(kOwn, iso)) {
      iso.clone_flags = kOwn;
      return iso;
    }
    const std::string uid = fmt::format("{0} {0} 1\n", ::geteuid());
    const std::string gid = fmt::format("{0} {0} 1\n", ::getegid());
    std::memcpy(iso.uid_map, uid.data(), uid.size());
    std::memcpy(iso.gid_map, gid.data(), gid.size());
    iso.uid_map_len = static_cast<long>(uid.size());
    iso.gid_map_len = static_cast<long>(gid.size());
    if (probe_succeeds(CLONE_NEWUSER | kOwn, iso)) {
      iso.clone_flags = CLONE_NEWUSER | kOwn;
      return iso;
    }
    return Isolation{};
  }();
  return found;
}

// Our side of a keeper: its id, its socket and what it told us.
class Keeper {
 public:
  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() { end(); }

  // Starts the keeper, which starts the child: in a namespace of its own
  // when `own_namespace` asks and the system allows one. Returns the errno
  // of a failure to start the keeper; the child's own failure to start
  // comes as a note.
  int start(Launch& l, bool own_namespace) {
    Stacks& stacks = Stacks::of_this_thread();
    if (!stacks.ready()) return stacks.error();
    l.child_stack_top = stacks.child_top();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    socket_ = Fd(fds[0]);
    Fd theirs(fds[1]);
    l.socket_fd = theirs.get();
    // The keeper starts on the processor this thread is on, and stays
    // there: it only ever hands over to and from this thread and the
    // child, and each hand-over then is a switch on one processor instead
    // of a wake-up on another, which on a busy or virtual machine can wait
    // for milliseconds (the child, started by the keeper, begins there too
    // and takes our processors back before its exec).
    const int cpu = ::sched_getcpu();
    const bool pin = cpu >= 0 && cpu < CPU_SETSIZE && ::sched_getaffinity(0, sizeof cpus_, &cpus_) == 0;
    if (pin) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      l.cpus = ::sched_setaffinity(0, sizeof one, &one) == 0 ? &cpus_ : nullptr;
    }
    static const Isolation kNone;
    const Isolation& iso = own_namespace ? isolation() : kNone;
    long pid = -1;
    if (iso.clone_flags != 0) {
      l.isolated = true;
      l.maps = iso.uid_map_len > 0 ? &iso : nullptr;
      pid = clone_blocked(CLONE_VM | SIGCHLD | iso.clone_flags, stacks.keeper_top(), keeper_main, &l);
      // Out of namespaces for now (a limit reached, nested too deep): this
      // run goes without.
    }
    if (pid < 0) {
      l.isolated = false;
      l.maps = nullptr;
      pid = clone_blocked(CLONE_VM | SIGCHLD, stacks.keeper_top(), keeper_main, &l);
    }
    if (l.cpus != nullptr) ::sched_setaffinity(0, sizeof cpus_, &cpus_);
    if (pid < 0) return static_cast<int>(-pid);
    pid_ = static_cast<pid_t>(pid);
    isolated_ = l.isolated;
    return 0;
  }

  int socket_fd() const { return socket_.get(); }
  // The keeper has left or died: it said so, or its socket closed.
  bool gone() const { return gone_; }
  int spawn_errno() const { return spawn_errno_; }
  // The child's wait status, once it has ended.
  const std::optional<int>& exit_status() const { return exit_status_; }

  // Takes every note there is now.
  void take_notes() {
    if (!socket_) return;
    Note n;
    while (true) {
      const ssize_t got = ::recv(socket_.get(), &n, sizeof n, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) gone_ = true;
      if (got != static_cast<ssize_t>(sizeof n)) return;
      if (n.leaving != 0) gone_ = true;
      if (n.what == Note::SpawnFailed) spawn_errno_ = n.value;
      if (n.what == Note::Exited) exit_status_ = n.value;
      if (n.what == Note::Started) child_ = n.value;
    }
  }

  // Ends the keeper and with it every process of the run; returns once the
  // keeper is reaped, its last notes taken.
  void end() {
    if (pid_ <= 0) return;
    if (isolated_) {
      ::kill(pid_, SIGKILL);  // still our unreaped child: the id is its
    } else if (!gone_) {
      const char word = 'K';
      while (::send(socket_.get(), &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
      if (!wait_gone(kGrace)) {
        sweep();
        ::kill(pid_, SIGKILL);
      }
    }
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    take_notes();
    socket_.reset();
  }

  // The keeper died before the child's end was known: ends what can still
  // be reached and returns the signal that killed the keeper, 0 if none.
  int lost() {
    // A keeper without a namespace left the command to init: its group is
    // what can still be named. (With a namespace, the kernel ended it all.)
    if (!isolated_ && child_ > 0) {
      ::kill(-child_, SIGKILL);
      ::kill(child_, SIGKILL);
    }
    end();
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  // How long a keeper without a namespace gets to kill what it holds.
  static constexpr std::chrono::milliseconds kGrace{1000};

  // Waits, at most `limit`, for the keeper's end of the socket to close.
  bool wait_gone(std::chrono::milliseconds limit) {
    const Clock until = clock::mono_now() + limit;
    while (!gone_) {
      const Clock now = clock::mono_now();
      if (now >= until) return false;
      pollfd p{socket_.get(), POLLIN, 0};
      const timespec ts = to_timespec(until - now);
      if (::ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) return false;
      take_notes();
    }
    return true;
  }

  // Kills the descendants of a keeper that cannot (stopped or stuck), round
  // after round until no new one shows: while the keeper lives and does not
  // reap, its children keep their ids, dead or alive, and orphans come to it.
  void sweep() {
    std::vector<pid_t> killed;
    for (int round = 0; round < 100; ++round) {
      bool fresh = false;
      for (const pid_t p : process::descendants_of(pid_)) {
        if (std::find(killed.begin(), killed.end(), p) != killed.end()) continue;
        ::kill(p, SIGKILL);
        killed.push_back(p);
        fresh = true;
      }
      if (!fresh) return;
    }
  }

  pid_t pid_ = -1;
  Fd socket_;
  bool isolated_ = false;
  bool gone_ = false;
  int spawn_errno_ = 0;
  std::optional<int> exit_status_;
  pid_t child_ = -1;  // without a namespace, from the child's own note
  int status_ = 0;    // the keeper's wait status, once reaped
  cpu_set_t cpus_{};
};

// Moves a descriptor the child gets as 0, 1 or 2 above them, so setting up
// one standard descriptor in the child cannot close another's source.
int above_standard(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

// The entries of the machine's /tmp a run with a /tmp of its own keeps
// (see process::tmp_entries_named), laid out for the keeper, which binds
// them into the run's /tmp folder `folder`.
class PassedEntries {
 public:
  PassedEntries(const CmdSpec& spec, std::string_view program, const std::vector<std::string>& env,
                const std::filesystem::path& folder) {
    std::set<std::string> names{process::kDisplayEntry};
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    const std::filesystem::path cwd = spec.cwd.empty() ? here : spec.cwd.is_absolute() ? spec.cwd : here / spec.cwd;
    process::tmp_entries_named(cwd.lexically_normal().native(), names);
    process::tmp_entries_named(program, names);
    for (const std::string& a : spec.args) process::tmp_entries_named(a, names);
    for (const std::string& e : env) process::tmp_entries_named(e, names);

    for (const std::string& name : names) {
      std::string source = "/tmp/" + name;
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0) continue;
      sources_.push_back(std::move(source));
      staged_.push_back((folder / name).string());
      folders_.push_back(S_ISDIR(st.st_mode));
    }
    // Pointers only once no string moves any more.
    for (std::size_t i = 0; i < sources_.size(); ++i)
      entries_.push_back(PassThrough{sources_[i].c_str(), staged_[i].c_str(), folders_[i]});
  }

  const PassThrough* data() const { return entries_.data(); }
  int size() const { return static_cast<int>(entries_.size()); }

 private:
  std::vector<std::string> sources_;
  std::vector<std::string> staged_;
  std::vector<bool> folders_;
  std::vector<PassThrough> entries_;
};

}  // namespace

namespace process {

bool namespaces_available() { return isolation().clone_flags != 0; }

std::string cut_note(std::uint64_t bytes_cut) { return fmt::format("\n[... {} bytes cut ...]\n", bytes_cut); }

std::expected<RawResult, RawFailure> run_raw(const CmdSpec& spec, const RawRun& how) {
  const auto spawn_failure = [](int err) { return std::unexpected(RawFailure{true, err}); };
  // The C strings handed to exec would silently end at a NUL byte.
  const auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.program) || has_nul(spec.cwd.native());
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : spec.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return spawn_failure(EINVAL);

  const bool own_machine = how.own_namespace && namespaces_available();
  // Made before anything else that must end with the run: removed after
  // the keeper has ended, and with it every process that could still write
  // there.
  std::optional<RunFolder> folder;
  if (own_machine) {
    // Where it cannot be made (told by make), the run keeps its ids and
    // /proc; only /tmp is the machine's.
    if (auto made = RunFolder::make()) folder.emplace(std::move(*made));
  }
  const bool own_tmp = folder.has_value();
  std::vector<std::string> env = child_environment(spec, own_tmp);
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
  for (Fd* fd : {&out_w, &err_w, &in_r}) {
    if (!*fd) continue;
    if (const int err = above_standard(*fd); err != 0) return spawn_failure(err);
  }

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = spec.cwd.string();

  Launch launch;
  launch.path = program->c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.cwd = cwd.empty() ? nullptr : cwd.c_str();
  launch.in_fd = feed ? in_r.get() : -1;
  launch.out_fd = out_w.get();
  launch.err_fd = err_w.get();
  launch.max_fd = static_cast<unsigned>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 1024, 65536));
  // Made after the environment (TMPDIR among it) is final.
  std::optional<PassedEntries> passed;
  std::string tmp_folder;
  if (own_tmp) {
    tmp_folder = folder->tmp_path().string();
    passed.emplace(spec, *program, env, tmp_folder);
    launch.tmp_folder = tmp_folder.c_str();
    launch.tmp_dev = folder->tmp_dev();
    launch.tmp_ino = folder->tmp_ino();
    launch.passed = passed->data();
    launch.passed_count = passed->size();
  }
  // Declared after everything the keeper reads, so that on every way out it
  // ends (and the run's descendants with it) before those go.
  Keeper keeper;
  if (const int err = keeper.start(launch, own_machine); err != 0) return spawn_failure(err);
  out_w.reset();
  err_w.reset();
  in_r.reset();

  const Clock deadline = deadline_after(how.timeout);
  Pipe pipes[2]{{std::move(out_r), how.keep_bytes}, {std::move(err_r), how.keep_bytes}};
  // Our pipe ends carry no status flag but the access mode, which F_SETFL
  // leaves alone: no need to read the flags first.
  for (Pipe& p : pipes) ::fcntl(p.fd(), F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  if (in_w && how.stdin_bytes.empty()) in_w.reset();
  if (in_w) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);

  bool exited = false;
  Clock drain_end = deadline;
  // Takes the keeper's notes. False when the run cannot go on: the child
  // could not start, or the keeper is gone without telling the child's end.
  const auto take_notes = [&]() {
    keeper.take_notes();
    if (keeper.exit_status() && !exited) {
      exited = true;
      in_w.reset();
      drain_end = std::min(deadline, clock::mono_now() + how.drain_after_exit);
    }
    return keeper.spawn_errno() == 0 && (exited || !keeper.gone());
  };
  // Why a run that could not go on has no result.
  const auto failure = [&]() {
    if (keeper.spawn_errno() != 0) {
      keeper.end();
      return std::unexpected(RawFailure{true, keeper.spawn_errno()});
    }
    const int signal = keeper.lost();
    return std::unexpected(RawFailure{false, ECHILD, true, signal});
  };

  constexpr auto kSettle = std::chrono::microseconds(200);
  bool settled = false;
  RawResult result;
  const auto collect = [&]() {
    result.out = pipes[0].finish(result.out_cut);
    result.err = pipes[1].finish(result.err_cut);
  };
  // Ends the run before the child ended it (time out, or cancelled): every
  // descendant killed and reaped, what they wrote so far kept. A child that
  // never started is a failure to start, whenever that is learnt.
  const auto cut_short = [&](bool RawResult::*why) -> std::expected<RawResult, RawFailure> {
    keeper.end();
    if (keeper.spawn_errno() != 0) return spawn_failure(keeper.spawn_errno());
    result.*why = true;
    collect();
    return result;
  };
  while (true) {
    const bool reading = pipes[0].open() || pipes[1].open();
    const Clock now = clock::mono_now();
    if (exited && (!reading || now >= drain_end)) break;
    if (!exited && now >= deadline) return cut_short(&RawResult::timed_out);

    pollfd polled_fds[5];
    Pipe* polled[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (Pipe& p : pipes) {
      if (p.open()) {
        polled[n] = &p;
        polled_fds[n++] = pollfd{p.fd(), POLLIN, 0};
      }
    }
    const nfds_t in_index = n;
    if (in_w) polled_fds[n++] = pollfd{in_w.get(), POLLOUT, 0};
    const nfds_t notes_index = n;
    if (!exited) polled_fds[n++] = pollfd{keeper.socket_fd(), POLLIN, 0};
    const nfds_t cancel_index = n;
    if (how.cancel_fd >= 0) polled_fds[n++] = pollfd{how.cancel_fd, POLLIN, 0};
    const auto wait = (exited ? drain_end : deadline) - now;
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
      keeper.end();
      return std::unexpected(RawFailure{false, err});
    }

    if (ready > 0 && cancel_index < n && polled_fds[cancel_index].revents != 0) return cut_short(&RawResult::cancelled);
    for (nfds_t i = 0; i < in_index && ready > 0; ++i) {
      if (polled[i] != nullptr && polled_fds[i].revents != 0) polled[i]->read_available();
    }
    if (ready > 0 && notes_index < n && polled_fds[notes_index].revents != 0 && !take_notes()) return failure();
    // A pipe closing is most often the child exiting: its descriptors close
    // one after the other a moment before its end is reported. Looking
    // again a few times in that moment, once per run, spares a sleep and a
    // wake-up or two.
    if (!exited && !settled && (!pipes[0].open() || !pipes[1].open())) {
      settled = true;
      const Clock until = std::min(deadline, clock::mono_now() + kSettle);
      while (!exited && clock::mono_now() < until) {
        ::sched_yield();
        if (!take_notes()) return failure();
      }
    }
  }
  // What the child left running ends with the run.
  keeper.end();
  // Whatever a lingering descendant left in the pipes is taken as it is.
  for (Pipe& p : pipes) {
    if (p.open()) p.read_available();
  }
  result.exit_code = exit_code_of(*keeper.exit_status());
  collect();
  return result;
}

}  // namespace process

Result<CmdOutput> ProcessManager::run(const OpContext& /*ctx*/, const CmdSpec& spec, std::chrono::nanoseconds timeout,
                                      std::size_t keep_bytes) const {
  process::RawRun how;
  how.stdin_mode = process::Stdin::Inherit;
  how.timeout = timeout;
  how.drain_after_exit = kDrainAfterExit;
  how.keep_bytes = keep_bytes;
  auto raw = process::run_raw(spec, how);
  if (!raw) {
    const process::RawFailure& f = raw.error();
    if (f.at_spawn) return fail(Error::io(fmt::format("spawn {}: {}", spec.program, std::strerror(f.err))));
    if (f.keeper_lost) {
      const std::string signal = f.keeper_signal != 0 ? fmt::format(" (signal {})", f.keeper_signal) : "";
      return fail(Error::io(
          fmt::format("command {} lost its keeper{}; the command was killed", debug_quote(spec.program), signal)));
    }
    return fail(Error::io(fmt::format("try_wait: {}", std::strerror(f.err))));
  }
  if (raw->timed_out) {
    return fail(Error::timeout(
        fmt::format("command {} exceeded {}", debug_quote(spec.program), text::duration_text(timeout))));
  }
  return CmdOutput{raw->exit_code, text::decode_lossy(raw->out), text::decode_lossy(raw->err), raw->out_cut,
                   raw->err_cut};
}

}  // namespace kestro
