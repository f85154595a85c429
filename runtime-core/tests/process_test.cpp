#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/process.hpp"
#include "other_user.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set for a run of this program in which the system refuses every new
// namespace, as a seccomp filter of a container or a service manager can:
// the filter goes in before main, so even the first run's probe meets it.
constexpr const char* kRefuseNamespaces = "KESTRO_TEST_REFUSE_NAMESPACES";

void refuse_namespaces() {
  constexpr unsigned kNew = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC |
                            CLONE_NEWCGROUP;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // clone3 hides its flags in memory: it is "missing", and the C
      // library falls back to clone.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kNew, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("seccomp");
    std::_Exit(3);
  }
}

[[maybe_unused]] const bool kNamespacesRefused = [] {
  if (std::getenv(kRefuseNamespaces) == nullptr) return false;
  refuse_namespaces();
  return true;
}();

const process::PathRules kWindows{';', {"C:\\Windows\\System32", "C:\\Windows\\System32\\Wbem"}, true};
const process::PathRules kLinux{':', {"/usr/bin", "/bin"}, false};

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

struct RebuildCase {
  const char* name;
  const process::PathRules* rules;
  std::optional<std::string> override_path;
  std::string own_path;
  std::set<std::string> existing;
  std::optional<std::string> expected;
};

TEST(PathRebuild, Rules) {
  // Ten short folders: left alone.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(fmt::format("C:\\Tools{}", i));

  // 5,000 bytes: system folders, the existing folders in order without
  // repeats, up to the first that would reach 4096 bytes; nothing after it.
  const std::string pad(190, 'x');
  std::vector<std::string> own_long{"C:\\Tools\\", "c:\\tools", "C:\\Missing"};
  std::set<std::string> long_existing{"C:\\Tools", "c:\\tools"};
  std::vector<std::string> long_expected{kWindows.system_dirs[0], kWindows.system_dirs[1], "C:\\Tools"};
  for (int i = 0; i < 25; ++i) {
    std::string dir = fmt::format("C:\\D{:03}\\{}", i, pad);  // 199 bytes
    long_existing.insert(dir);
    own_long.push_back(dir);
    // 54 bytes taken before; each adds 200; the 21st would reach 4253.
    if (i < 20) long_expected.push_back(dir);
  }
  own_long.push_back("C:\\Z");
  long_existing.insert("C:\\Z");

  // 70 short entries under 4096 bytes: rebuilt, capped at 34 entries.
  std::vector<std::string> seventy;
  std::set<std::string> seventy_existing;
  std::vector<std::string> seventy_expected{kWindows.system_dirs[0], kWindows.system_dirs[1]};
  for (int i = 0; i < 70; ++i) {
    seventy.push_back(fmt::format("C:\\a{}", i));
    seventy_existing.insert(seventy.back());
    if (i < 32) seventy_expected.push_back(seventy.back());
  }

  // An override over 4096 bytes made of repeats: each distinct segment once
  // (existing or not), then the own folders as room allows.
  std::string override_text;
  for (int i = 0; i < 400; ++i) override_text += " C:\\Ov\\ ;c:\\ov;D:\\Gone;;";

  // On Linux case matters and ":" separates; "/usr/bin" is already taken.
  std::vector<std::string> linux_own{"/usr/bin/"};
  std::vector<std::string> linux_expected{"/usr/bin", "/bin"};
  std::set<std::string> linux_existing{"/usr/bin"};
  for (int i = 0; i < 35; ++i) {
    for (std::string d : {fmt::format("/opt/A{}", i), fmt::format("/opt/a{}", i)}) {
      linux_own.push_back(d + "/");
      linux_existing.insert(d);
      if (linux_expected.size() < 34) linux_expected.push_back(d);
    }
  }

  const std::vector<RebuildCase> cases{
      {"ten short folders", &kWindows, std::nullopt, join(ten, ';'), {}, std::nullopt},
      {"5000 bytes", &kWindows, std::nullopt, join(own_long, ';'), long_existing, join(long_expected, ';')},
      {"70 entries", &kWindows, std::nullopt, join(seventy, ';'), seventy_existing, join(seventy_expected, ';')},
      {"long override", &kWindows, override_text, "C:\\Own;C:\\Gone2;C:\\Own2\\", {"C:\\Own", "C:\\Own2"},
       "C:\\Windows\\System32;C:\\Windows\\System32\\Wbem;C:\\Ov;D:\\Gone;C:\\Own;C:\\Own2"},
      {"short override wins over long own path", &kWindows, "C:\\Only", join(own_long, ';'), long_existing,
       std::nullopt},
      {"linux", &kLinux, std::nullopt, join(linux_own, ':'), linux_existing, join(linux_expected, ':')},
  };
  for (const RebuildCase& c : cases) {
    const auto got = process::rebuild_path(c.override_path, c.own_path, *c.rules,
                                           [&](const std::string& d) { return c.existing.count(d) > 0; });
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PathRebuild, PushDirAndOverrideName) {
  std::vector<std::string> entries;
  std::set<std::string> keys;
  for (const char* d : {"  C:\\Tools\\ ", "c:\\tools", "c:\\tools//", "   ", "\\", "D:/x/"}) {
    process::push_dir(entries, keys, d, true);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"C:\\Tools", "D:/x"}));

  const std::vector<std::pair<std::string, std::string>> env{{"A", "1"}, {"Path", "p1"}, {"PATH", "p2"}};
  EXPECT_EQ(process::path_override(env, kWindows), "p1");
  EXPECT_EQ(process::path_override(env, kLinux), "p2");
  EXPECT_EQ(process::path_override({{"PATHS", "x"}}, kWindows), std::nullopt);
  EXPECT_EQ(process::path_entry_count("a; ;;b;", ';'), 2u);
}

TEST(PathRebuild, NamePatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"KESTRO_*TOKEN*", "KESTRO_CLOUD_TOKEN", true},
                                         {"KESTRO_*TOKEN*", "KESTRO_TOKEN_X", true},
                                         {"KESTRO_*TOKEN*", "KESTRO_TOKEN", true},
                                         {"KESTRO_*TOKEN*", "MY_KESTRO_X_TOKEN", false},
                                         {"KESTRO_*TOKEN*", "KESTRO_DEVICE_TOKENS", true},
                                         {"HOME", "HOME", true},
                                         {"HOME", "HOMES", false},
                                         {"*", "", true},
                                         {"a*b*c", "aXbYbZc", true},
                                         {"a*b*c", "aXbYbZ", false}}) {
    EXPECT_EQ(process::name_matches(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(RunTmp, EntriesNamedByPath) {
  struct Case {
    const char* text;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"/tmp/ws/p/src", {"ws"}},
      {"/tmp/ws", {"ws"}},
      {"PATH=/tmp/a/bin:/usr/bin:/tmp/b", {"a", "b"}},
      {"cat '/tmp/x y/z' \"/tmp/q\" >/tmp/out.txt;ls /tmp/d", {"x", "q", "out.txt", "d"}},
      {"unix:path=/tmp/dbus-Ab12,guid=0f", {"dbus-Ab12"}},
      {"--out=/tmp/o1 -d/tmp/o2", {"o1"}},  // "-d/tmp/..." reads as one path
      // Inside other paths, or /tmp itself: nothing of the machine's /tmp.
      {"/var/tmp/a ./tmp/b ~/tmp/c x/tmp/d /tmp /tmp/ /tmp/. /tmp/.. /tmpfoo/e", {}},
      {"/tmp/.X11-unix/X0 /tmp/$$ /tmp/x.$$", {".X11-unix", "x."}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    process::tmp_entries_named(c.text, names);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// A cache folder of the test's own, where runs keep their /tmp folders (see
// process::run_tmp_parent); the first run there in this process sweeps it.
class RunTmpHome {
 public:
  // Runs of this process use it from now on, or only once `use` is called.
  explicit RunTmpHome(bool now = true) {
    if (now) use();
  }
  void use() { env_.emplace("XDG_CACHE_HOME", home_.path().string()); }
  const fs::path& home() const { return home_.path(); }
  fs::path parent() const { return home_.path() / "KESTRO" / "run-tmp"; }
  // What the parent holds now.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent(), ec)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  test::TempDir home_{"kestro-cache"};
  std::optional<test::EnvGuard> env_;
};

// What a command can leave in its /tmp that its removal must cope with: a
// folder it locked itself out of, links leading out (to the folder
// `outside` and a file in it, which stay as they are), a FIFO and a tree
// 3000 folders deep. Prints "made" once all is there.
std::string leftovers_script(const fs::path& outside) {
  return fmt::format(
      "mkdir -p /tmp/locked/in && touch /tmp/locked/in/f && chmod 000 /tmp/locked/in /tmp/locked && "
      "ln -s '{0}' /tmp/to-folder && ln -s '{0}/keep.txt' /tmp/to-file && mkfifo /tmp/fifo && "
      "d=$(printf 'd/%.0s' $(seq 1500)) && mkdir -p /tmp/deep/$d /tmp/deeper/$d && mv /tmp/deep /tmp/deeper/$d && "
      "echo made; ",
      outside.string());
}

class Runner : public ::testing::Test {
 protected:
  Result<CmdOutput> sh(const std::string& script, std::chrono::nanoseconds limit = 30s) {
    return pm.run(ctx, CmdSpec::make("sh", dir.path()).arg("-c").arg(script), limit);
  }
  ProcessManager pm;
  OpContext ctx = OpContext::make("p", "s", context::PermissionScope::Admin, "test");
  test::TempDir dir;
};

TEST_F(Runner, CapturesOutputExitCodeAndSignals) {
  test::write_text(dir / "in.txt", "from cwd");
  auto out = pm.run(ctx,
                    CmdSpec::make("sh", dir.path())
                        .arg("-c")
                        .arg("printf '%s|%s|' \"$1\" \"$(cat in.txt)\"; printf 'ok\\377\\n'; echo err >&2; exit 3")
                        .arg("sh")
                        .arg("two words"),
                    10s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "two words|from cwd|ok\xEF\xBF\xBD\n");
  EXPECT_EQ(out->stderr_text, "err\n");

  auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 128 + SIGKILL);

  // Both pipes filled well past their buffers at once: no deadlock.
  auto big = sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text.size(), 3'000'000u);
  EXPECT_EQ(big->stderr_text.size(), 2'000'000u);
}

TEST_F(Runner, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & " + test::sh_write_pid(test::Whose::OnlyChild, "bg.pid", false) + "; sleep 30", 1s);
  // Far below the 30 s a missed kill or an unbounded drain would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().display(), "timeout: command \"sh\" exceeded 1s");
  const pid_t bg = test::read_pid(dir / "bg.pid");
  EXPECT_TRUE(test::process_ends(bg)) << "background sleep " << bg << " survived";

  auto zero = pm.run(ctx, CmdSpec::make("sleep", dir.path()).arg("5"), 0s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "timeout: command \"sleep\" exceeded 0ns");
}

// Descendants that left the child's process group (a new group, a new
// session) die with the run at its deadline too.
TEST_F(Runner, TimeoutKillsDescendantsThatLeftTheGroup) {
  auto r = sh("setsid sh -c '" + test::sh_write_pid(test::Whose::Shell, "session.pid", false) +
                  "; exec sleep 30' </dev/null >/dev/null 2>&1 &"
              "perl -e 'setpgrp(0,0); open(S, \"/proc/self/stat\"); my @f = split / /, <S>; open(F, \">group.pid\"); "
              "print F \"$f[0] $f[21] \", readlink(\"/proc/self/ns/pid\"); close F; sleep 30' "
              "</dev/null >/dev/null 2>&1 &"
              "while [ ! -s session.pid ] || [ ! -s group.pid ]; do sleep 0.05; done; sleep 30",
              2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  for (const char* file : {"session.pid", "group.pid"}) {
    const pid_t p = test::read_pid(dir / file);
    EXPECT_TRUE(test::process_ends(p)) << file << " " << p << " survived";
    ::kill(p, SIGKILL);
  }
}

// A descendant holding the pipes does not hold the run, and ends with it.
TEST_F(Runner, DescendantHoldingThePipesDoesNotHoldTheRun) {
  const auto start = std::chrono::steady_clock::now();
  auto r = sh("echo started; sleep 60 & " + test::sh_write_pid(test::Whose::OnlyChild, "bg.pid", false), 120s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_LT(took, 30s);
  const pid_t bg = test::read_pid(dir / "bg.pid");
  EXPECT_TRUE(test::process_ends(bg)) << "background sleep " << bg << " outlived the run";
}

// A child that closes its output and goes on is still waited for, to its
// own end or to the deadline; what it writes to the pipe it kept is read.
TEST_F(Runner, ClosingTheOutputIsNotTheEnd) {
  auto one = sh("exec >&-; sleep 0.3; echo late >&2; exit 4");
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->exit_code, 4);
  EXPECT_EQ(one->stderr_text, "late\n");
  auto both = sh("exec >&- 2>&-; sleep 0.3; exit 5");
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->exit_code, 5);
  auto stuck = sh("exec >&- 2>&-; sleep 30", 1s);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::Timeout);
}

// A grandchild that double-forks into a session of its own is an orphan of
// init as far as any search of the tree goes; the run still holds it and
// kills it at the time-out, at a cancel, and after the command's exit (as a
// CI runner ends a job's leftovers). The orphan names itself through a
// rename, so a watcher that sees the file and ends the run at once still
// finds its pid there.
TEST_F(Runner, DoubleForkedGrandchildIsHeldToTheEnd) {
  enum class End { Timeout, Cancel, Exit };
  for (const End end : {End::Timeout, End::Cancel, End::Exit}) {
    SCOPED_TRACE(static_cast<int>(end));
    fs::remove(dir / "orphan.pid");
    const std::string script = "(setsid sh -c '" + test::sh_write_pid(test::Whose::Shell, "orphan.pid") +
                               "; exec sleep 431' </dev/null >/dev/null 2>&1 &);"
                               "while [ ! -s orphan.pid ]; do sleep 0.02; done; " +
                               std::string(end == End::Exit ? "exit 0" : "sleep 30");
    process::RawRun how;
    how.timeout = end == End::Timeout ? 1s : 30s;
    const int cancel = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    if (end == End::Cancel) how.cancel_fd = cancel;
    std::jthread canceller([&](std::stop_token stop) {
      while (!stop.stop_requested() && !fs::exists(dir / "orphan.pid")) std::this_thread::sleep_for(10ms);
      if (end == End::Cancel) {
        EXPECT_EQ(::eventfd_write(cancel, 1), 0);
      }
    });
    const auto r = process::run_raw(CmdSpec::make("sh", dir.path()).arg("-c").arg(script), how);
    canceller.request_stop();
    canceller.join();
    ::close(cancel);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timed_out, end == End::Timeout);
    EXPECT_EQ(r->cancelled, end == End::Cancel);
    EXPECT_EQ(r->exit_code, end == End::Exit ? 0 : -1);
    const pid_t orphan = test::read_pid(dir / "orphan.pid");
    EXPECT_TRUE(test::process_ends(orphan)) << "orphan " << orphan << " survived";
  }
}

// When this program dies mid-run nothing is left to report to: the run's
// keeper ends what the command started, detached or not, with a namespace
// of the run's own and without. The run's /tmp folder stays on disk, and
// the next start of a program (here this one's first run there) removes it.
TEST_F(Runner, ProgramDeathEndsTheRun) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const bool own_namespace : {true, false}) {
    SCOPED_TRACE(own_namespace ? "own namespace" : "no namespace");
    fs::remove(dir / "orphan.pid");
    fs::remove(dir / "runner.pid");
    RunTmpHome cache(false);
    process::RawRun how;
    how.stdin_mode = process::Stdin::Feed;
    how.timeout = 60s;
    auto spec = CmdSpec::make(self.string(), dir.path()).arg("--gtest_filter=RunnerChild.RunsUntilKilled");
    spec.env_set("KESTRO_RUNNER_CHILD_DIR", dir.path().string());
    spec.env_set("KESTRO_RUNNER_CHILD_NAMESPACE", own_namespace ? "1" : "0");
    spec.env_set("XDG_CACHE_HOME", cache.home().string());
    std::jthread killer([&] {
      // The runner child writes its own id once its command's orphan is up.
      for (int i = 0; i < 1000 && !fs::exists(dir / "runner.pid"); ++i) std::this_thread::sleep_for(10ms);
      if (!fs::exists(dir / "runner.pid")) return;
      ::kill(test::read_pid(dir / "runner.pid"), SIGKILL);
    });
    const auto r = process::run_raw(spec, how);
    killer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 128 + SIGKILL) << r->out;
    const pid_t orphan = test::read_pid(dir / "orphan.pid");
    EXPECT_TRUE(test::process_ends(orphan)) << "orphan " << orphan << " outlived the program that ran it";
    if (own_namespace && process::namespaces_available()) {
      EXPECT_EQ(cache.entries().size(), 1u) << "the killed program's run left no folder to sweep";
      cache.use();
      const auto next = sh("true");
      ASSERT_TRUE(next) << next.error().display();
      process::settle_run_folders();
      EXPECT_EQ(cache.entries(), std::set<std::string>{}) << "the next start left the killed run's folder";
    } else {
      EXPECT_EQ(cache.entries(), std::set<std::string>{});
    }
  }
}

TEST(RunnerChild, RunsUntilKilled) {
  const char* dir = std::getenv("KESTRO_RUNNER_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by Runner.ProgramDeathEndsTheRun";
  std::jthread announce([dir] {
    const fs::path d(dir);
    while (!fs::exists(d / "orphan.pid")) std::this_thread::sleep_for(10ms);
    // Named so that the test that started us finds our id as it knows it.
    test::write_text(d / "runner.pid.tmp", test::own_pid_token());
    fs::rename(d / "runner.pid.tmp", d / "runner.pid");
  });
  process::RawRun how;
  how.timeout = 60s;
  how.own_namespace = std::string_view(std::getenv("KESTRO_RUNNER_CHILD_NAMESPACE")) == "1";
  (void)process::run_raw(CmdSpec::make("sh", dir).arg("-c").arg(
                             "echo left >/tmp/left; (setsid sh -c '" +
                             test::sh_write_pid(test::Whose::Shell, "orphan.pid") +
                             "; exec sleep 431' </dev/null >/dev/null 2>&1 &); sleep 60"),
                         how);
  ADD_FAILURE() << "the run outlived its time in the child";
}

// A command cannot stop or kill its way out of its run: whatever it does to
// its keeper ($PPID), the run ends at its time-out with nothing of it left.
// Without a namespace (asked for, or where the system has none) the command
// can kill the keeper, and the run then ends at once, saying so, with the
// command's process group.
TEST_F(Runner, ACommandCannotStopOrKillItsKeeper) {
  struct Case {
    bool own_namespace;
    const char* signal;
  };
  for (const Case c : {Case{true, "STOP"}, Case{true, "KILL"}, Case{false, "STOP"}, Case{false, "KILL"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.own_namespace ? "own namespace" : "no namespace", c.signal));
    fs::remove(dir / "group.pid");
    fs::remove(dir / "session.pid");
    process::RawRun how;
    how.own_namespace = c.own_namespace;
    how.timeout = 3s;
    const std::string script =
        "sleep 431 & " + test::sh_write_pid(test::Whose::OnlyChild, "group.pid", false) + "; setsid sh -c '" +
        test::sh_write_pid(test::Whose::Shell, "session.pid", false) +
        "; exec sleep 431' </dev/null >/dev/null 2>&1 & while [ ! -s session.pid ]; do sleep 0.02; done; kill -" +
        c.signal + " $PPID; sleep 30";
    const auto start = std::chrono::steady_clock::now();
    const auto r = process::run_raw(CmdSpec::make("sh", dir.path()).arg("-c").arg(script), how);
    // Far below the 30 s of the command, whatever happened to its keeper.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const pid_t group = test::read_pid(dir / "group.pid");
    const pid_t session = test::read_pid(dir / "session.pid");
    EXPECT_TRUE(test::process_ends(group)) << "sleep " << group << " of the command's group survived";
    if (!(c.own_namespace && process::namespaces_available()) && std::string_view(c.signal) == "KILL") {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().keeper_lost);
      EXPECT_EQ(r.error().keeper_signal, SIGKILL);
      // Out of reach once the keeper is gone: it moved to a session of its own.
      ::kill(session, SIGKILL);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(test::process_ends(session)) << "sleep " << session << " of its own session survived";
  }
}

TEST_F(Runner, KeepsABoundedHeadAndTail) {
  struct Case {
    const char* printf_arg;  // what the child writes (printf escapes)
    std::size_t keep;
    std::string out;
    std::uint64_t cut;
  };
  const Case cases[] = {
      {"0123456789", 10, "0123456789", 0},
      {"0123456789", ProcessManager::kKeepAll, "0123456789", 0},
      {"0123456789ABCDEFGHIJ", 8, "0123" + process::cut_note(12) + "GHIJ", 12},
      {"0123456789", 0, process::cut_note(10), 10},
      // "ab\303\251": the head would end inside the "é"; "\342\202\254z": the
      // tail would start inside the "€". Both move to whole characters.
      {"ab\303\251MIDDLE\342\202\254z", 6, "ab" + process::cut_note(11) + "z", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printf_arg);
    const auto out = pm.run(ctx, CmdSpec::make("sh", dir.path()).arg("-c").arg("printf \"$1\"; printf \"$1\" >&2").arg("sh").arg(c.printf_arg),
                            10s, c.keep);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.out);
    EXPECT_EQ(out->stdout_cut, c.cut);
    EXPECT_EQ(out->stderr_cut, c.cut);
  }

  // Many reads, the tail's ring going round many times.
  std::string all;
  for (int i = 1; i <= 400000; ++i) all += fmt::format("{}\n", i);
  constexpr std::size_t kKeep = 100'000;
  const auto seq = pm.run(ctx, CmdSpec::make("seq", dir.path()).arg("400000"), 10s, kKeep);
  ASSERT_TRUE(seq) << seq.error().display();
  EXPECT_EQ(seq->stdout_cut, all.size() - kKeep);
  EXPECT_EQ(seq->stdout_text, all.substr(0, kKeep / 2) + process::cut_note(all.size() - kKeep) +
                                  all.substr(all.size() - kKeep / 2));
}

TEST_F(Runner, SpawnFailures) {
  auto missing = pm.run(ctx, CmdSpec::make("kestro-no-such-program", dir.path()), 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "spawn kestro-no-such-program: No such file or directory");

  auto bad_cwd = pm.run(ctx, CmdSpec::make("sh", dir / "nowhere").arg("-c").arg("true"), 5s);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message(), "spawn sh: No such file or directory");

  test::write_text(dir / "bin/plain", "#!/bin/sh\n");
  auto not_exec = pm.run(ctx, CmdSpec::make("./bin/plain", dir.path()), 5s);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(), "spawn ./bin/plain: Permission denied");

  // exec would cut the argument short at the NUL; nothing is started.
  auto nul_arg = pm.run(ctx, CmdSpec::make("sh", dir.path()).arg("-c").arg(std::string("touch a\0b", 9)), 5s);
  ASSERT_FALSE(nul_arg);
  EXPECT_EQ(nul_arg.error().message(), "spawn sh: Invalid argument");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(Runner, ChildEnvironment) {
  // The program is found on the PATH the child gets, not on ours.
  test::write_text(dir / "tools/kestro-probe", "#!/bin/sh\necho probe \"${KESTRO_CLOUD_TOKEN-unset}\" \"$KESTRO_KEEP\" \"$EXTRA\"\n");
  fs::permissions(dir / "tools/kestro-probe", fs::perms::owner_all);
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "s3cret");
  test::EnvGuard keep("KESTRO_KEEP", "kept");
  const std::string own_path = std::getenv("PATH");
  auto spec = CmdSpec::make("kestro-probe", dir.path())
                  .env_set("PATH", (dir / "tools").string() + ":" + own_path)
                  .env_set("EXTRA", "first")
                  .env_set("EXTRA", "second")
                  .env_remove("KESTRO_*TOKEN*");
  auto out = pm.run(ctx, spec, 10s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_text, "probe unset kept second\n");
  EXPECT_FALSE(pm.run(ctx, CmdSpec::make("kestro-probe", dir.path()), 10s));

  // A short PATH reaches the child byte for byte; a long one is rebuilt
  // behind the system folders.
  auto inherited = pm.run(ctx, CmdSpec::make("/bin/sh", dir.path()).arg("-c").arg("printf %s \"$PATH\""), 10s);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout_text, own_path);

  std::string long_path;
  for (int i = 0; i < 80; ++i) long_path += fmt::format("{}/missing{}:", dir.path().string(), i);
  long_path += (dir / "tools").string();
  test::EnvGuard path("PATH", long_path);
  auto rebuilt = pm.run(ctx, CmdSpec::make("/bin/sh", dir.path()).arg("-c").arg("printf %s \"$PATH\""), 10s);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(rebuilt->stdout_text, "/usr/bin:/bin:" + (dir / "tools").string());
}

// The command runs as us, in the run's namespace or not, and what it makes
// is ours.
TEST_F(Runner, CommandRunsAsUs) {
  for (const bool own_namespace : {true, false}) {
    SCOPED_TRACE(own_namespace);
    fs::remove(dir / "made");
    process::RawRun how;
    how.own_namespace = own_namespace;
    const auto r = process::run_raw(CmdSpec::make("sh", dir.path()).arg("-c").arg("id -u; id -g; touch made"), how);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, fmt::format("{}\n{}\n", ::geteuid(), ::getegid()));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
  }
}

// A run is a small machine of its own: every run's first command is pid 2,
// and what it names after its id in /tmp is its own.
TEST_F(Runner, PidNamedTempFilesAreEachRunsOwn) {
  // Each writes its file, waits until the other has written its own, then
  // reads its file back.
  const std::string script =
      "f=/tmp/x.$$; echo \"$1\" >$f; touch \"$1.written\"; n=0; "
      "while [ ! -e \"$2.written\" ] && [ $n -lt 1500 ]; do sleep 0.02; n=$((n+1)); done; "
      "cat $f; echo $$";
  const auto run = [&](const char* mine, const char* other) {
    return process::run_raw(CmdSpec::make("sh", dir.path()).arg("-c").arg(script).arg("sh").arg(mine).arg(other),
                            process::RawRun{});
  };
  std::expected<process::RawResult, process::RawFailure> a, b;
  {
    std::jthread first([&] { a = run("A", "B"); });
    b = run("B", "A");
  }
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto first_line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
  EXPECT_EQ(first_line(a->out), "A") << a->out << a->err;
  EXPECT_EQ(first_line(b->out), "B") << b->out << b->err;
  if (process::namespaces_available()) {
    EXPECT_EQ(a->out, "A\n2\n");  // the same name in both runs
    EXPECT_EQ(b->out, "B\n2\n");
  }
}

// Two JVMs at once share neither their perf-data file nor the warning the
// second one printed about the first one's lock.
TEST_F(Runner, TwoJavaMachinesAtOnceKeepTheirPerfDataApart) {
  if (test::shell_out("command -v java").empty()) GTEST_SKIP() << "no java on this machine";
  test::write_text(dir / "Hold.java",
                   "import java.nio.file.*;\n"
                   "public class Hold {\n"
                   "  public static void main(String[] a) throws Exception {\n"
                   "    Files.writeString(Path.of(a[0] + \".up\"), \"\");\n"
                   "    for (int i = 0; i < 3000 && !Files.exists(Path.of(a[1] + \".up\")); ++i) Thread.sleep(20);\n"
                   "    System.out.println(Files.exists(Path.of(a[1] + \".up\")) ? \"met\" : \"alone\");\n"
                   "  }\n"
                   "}\n");
  const auto run = [&](const char* mine, const char* other) {
    return pm.run(ctx, CmdSpec::make("java", dir.path()).arg("Hold.java").arg(mine).arg(other), 120s);
  };
  Result<CmdOutput> a = fail(Error::other("not run")), b = fail(Error::other("not run"));
  {
    std::jthread first([&] { a = run("a", "b"); });
    b = run("b", "a");
  }
  for (const auto* r : {&a, &b}) {
    ASSERT_TRUE(*r) << r->error().display();
    EXPECT_EQ((*r)->exit_code, 0) << (*r)->stderr_text;
    EXPECT_EQ((*r)->stdout_text, "met\n");  // both lived at once
    EXPECT_EQ((*r)->stderr_text.find("[warning]"), std::string::npos) << (*r)->stderr_text;
  }
}

// What a command reads about its processes names them: $$, $!, ps and /proc
// agree, in a namespace of the run's own and without, as whatever account
// runs us.
void check_process_ids_agree(const fs::path& cwd) {
  const std::string script =
      "sleep 30 & bg=$!; ps -o comm= -p $$; cat /proc/$$/comm; cat /proc/$bg/comm; echo \"$bg\"; "
      "ps -o pid=,comm= --ppid $$; kill $bg";
  for (const bool own_namespace : {true, false}) {
    SCOPED_TRACE(own_namespace ? "own namespace" : "no namespace");
    process::RawRun how;
    how.own_namespace = own_namespace;
    const auto r = process::run_raw(CmdSpec::make("sh", cwd).arg("-c").arg(script), how);
    ASSERT_TRUE(r.has_value());
    std::istringstream lines(r->out);
    std::string ps_self, proc_self, proc_bg, bg;
    std::getline(lines, ps_self);
    std::getline(lines, proc_self);
    std::getline(lines, proc_bg);
    std::getline(lines, bg);
    EXPECT_EQ(ps_self, "sh") << r->out << r->err;
    EXPECT_EQ(proc_self, "sh");
    EXPECT_EQ(proc_bg, "sleep");
    std::set<std::string> children;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string pid, comm;
      words >> pid >> comm;
      children.insert(pid == bg ? "$!=" + comm : comm);
    }
    EXPECT_EQ(children, (std::set<std::string>{"$!=sleep", "ps"})) << r->out;
    if (own_namespace && process::namespaces_available()) {
      EXPECT_EQ(bg, "3");  // after the keeper and the shell
    }
  }
}

TEST_F(Runner, ProcessIdsAndProcAgree) {
  check_process_ids_agree(dir.path());
  if (::geteuid() != 0) {
    std::printf("ran as uid %u; as another account only where the tests run as root\n", ::geteuid());
    return;
  }
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  test::run_child_as(kOther, "RunnerChild.ProcessIdsAgreeForAnotherAccount", dir.path());
  const std::string had = test::read_text(dir / "namespaces");
  EXPECT_TRUE(had == "yes" || had == "no") << had;
  if (had == "no") GTEST_SKIP() << "another account gets no namespaces here; its fallback road passed";
}

TEST(RunnerChild, ProcessIdsAgreeForAnotherAccount) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.ProcessIdsAndProcAgree as another account";
  ASSERT_NE(::geteuid(), 0u);
  const RunTmpHome cache;  // the home is not ours
  test::write_text(*dir / "namespaces", process::namespaces_available() ? "yes" : "no");
  check_process_ids_agree(*dir);
}

// A run's /tmp is a folder of its own on disk: private to the user on the
// machine's side (0700), a /tmp like any other inside (1777, TMPDIR names
// it). It goes with the run however the run ends, with whatever the command
// left in it and something still running there; links leading out are
// removed, never followed. Nothing of it ever was in the machine's /tmp.
void check_run_tmp_ends_with_it(const fs::path& dir) {
  RunTmpHome cache;
  test::write_text(dir / "outside/keep.txt", "kept");
  const std::string name = "kestro-run-tmp-" + dir.filename().string();
  enum class End { Exit, Timeout, Cancel };
  for (const End end : {End::Exit, End::Timeout, End::Cancel}) {
    SCOPED_TRACE(static_cast<int>(end));
    fs::remove(dir / "shell.pid");
    fs::remove(dir / "watched");
    const std::string script = "echo kept >/tmp/" + name + "; cat /tmp/" + name + "; stat -c %a /tmp; echo \"$TMPDIR\"; " +
                               leftovers_script(dir / "outside") + "(cd /tmp && sleep 431) >/dev/null 2>&1 & " +
                               test::sh_write_pid(test::Whose::Shell, "shell.pid") +
                               "; while [ ! -e watched ]; do sleep 0.02; done; " +
                               (end == End::Exit ? "exit 0" : "sleep 30");
    process::RawRun how;
    how.timeout = end == End::Timeout ? 5s : 60s;
    const fsutil::Fd cancel(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(cancel);
    if (end == End::Cancel) how.cancel_fd = cancel.get();
  again:
    std::jthread watcher([&](std::stop_token stop) {
      while (!stop.stop_requested() && !fs::exists(dir / "shell.pid")) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      const std::set<std::string> folders = cache.entries();
      ASSERT_EQ(folders.size(), 1u);
      const fs::path folder = cache.parent() / *folders.begin();
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(test::read_text(folder / "tmp" / name), "kept\n");  // the run's /tmp
      test::write_text(dir / "watched", "");
      if (end == End::Cancel) {
        EXPECT_EQ(::eventfd_write(cancel.get(), 1), 0);
      }
    });
    const auto r = process::run_raw(CmdSpec::make("sh", dir).arg("-c").arg(script), how);
    process::settle_run_folders();
    watcher.request_stop();
    watcher.join();
    ASSERT_TRUE(r.has_value());
    // The time-out is meant to meet the command once it has made its
    // leftovers and been looked at; on a loaded machine the making may take
    // longer than it, so the run is made again with a longer one.
    if (end == End::Timeout && r->timed_out && !fs::exists(dir / "watched") && how.timeout < 2min) {
      how.timeout *= 2;
      fs::remove(dir / "shell.pid");
      goto again;
    }
    EXPECT_EQ(r->out, "kept\n1777\n/tmp\nmade\n") << r->err;
    EXPECT_EQ(r->timed_out, end == End::Timeout);
    EXPECT_EQ(r->cancelled, end == End::Cancel);
    EXPECT_EQ(cache.entries(), std::set<std::string>{}) << "the run's folder outlived the run";
    EXPECT_EQ(test::read_text(dir / "outside/keep.txt"), "kept");
    EXPECT_FALSE(fs::exists("/tmp/" + name));
  }
}

TEST_F(Runner, ARunsTmpIsAFolderOnDiskThatEndsWithIt) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp";
  check_run_tmp_ends_with_it(dir.path());
  if (::geteuid() != 0) return;
  // As an account that cannot pass by the permission bits, as most users.
  constexpr uid_t kOther = 65534;
  const fs::path theirs = dir / "other";
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  test::run_child_as(kOther, "RunnerChild.ARunsTmpEndsWithItForAnotherAccount", theirs);
  if (test::read_text(theirs / "namespaces") == "no") GTEST_SKIP() << "another account gets no namespaces here";
}

TEST(RunnerChild, ARunsTmpEndsWithItForAnotherAccount) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.ARunsTmpIsAFolderOnDiskThatEndsWithIt as another account";
  ASSERT_NE(::geteuid(), 0u);
  test::write_text(*dir / "namespaces", process::namespaces_available() ? "yes" : "no");
  if (process::namespaces_available()) check_run_tmp_ends_with_it(*dir);
}

// A sweep removes the run folders no process holds (what a killed program
// left) and nothing else: not a folder another program's run is using, not
// entries of other names or kinds.
TEST_F(Runner, ASweepTakesOnlyWhatNoProcessHolds) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp";
  RunTmpHome cache;
  // Another program's run, going on. (Started without a folder of its own,
  // which would be a second one here.)
  process::RawRun outer;
  outer.timeout = 120s;
  outer.stdin_mode = process::Stdin::Feed;
  outer.own_namespace = false;
  std::expected<process::RawResult, process::RawFailure> other;
  std::jthread other_program([&] {
    other = process::run_raw(CmdSpec::make(fs::read_symlink("/proc/self/exe").string(), dir.path())
                                 .arg("--gtest_filter=RunnerChild.HoldsARunUntilReleased")
                                 .env_set(test::kChildDir, dir.path().string()),
                             outer);
  });
  // Released on every way out of this test, before it waits for the other.
  struct Release {
    fs::path file;
    ~Release() { test::write_text(file, ""); }
  } const release{dir / "release"};
  for (int i = 0; i < 6000 && !fs::exists(dir / "up"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "up"));
  const std::set<std::string> in_use = cache.entries();
  ASSERT_EQ(in_use.size(), 1u);

  // What a killed program left (a folder it made unreadable among it), and
  // what is no run folder of ours.
  const fs::path stale = cache.parent() / "run-Stale1";
  test::write_text(stale / "tmp/locked/f", "x");
  ASSERT_EQ(::chmod((stale / "tmp/locked").c_str(), 0), 0);
  fs::create_symlink(dir / "outside", stale / "tmp/out");
  test::write_text(dir / "outside/keep.txt", "kept");
  fs::create_directories(cache.parent() / "run-TooLong1");
  fs::create_directories(cache.parent() / "keep");
  test::write_text(cache.parent() / "run-File12", "a file of a run folder's name");
  fs::create_symlink(dir / "outside", cache.parent() / "run-Link12");

  // This process's first run there sweeps it.
  const auto r = sh("true");
  ASSERT_TRUE(r) << r.error().display();
  process::settle_run_folders();
  std::set<std::string> expected = in_use;
  expected.insert({"run-TooLong1", "keep", "run-File12", "run-Link12"});
  EXPECT_EQ(cache.entries(), expected);
  EXPECT_EQ(test::read_text(cache.parent() / *in_use.begin() / "tmp/theirs"), "theirs\n");
  EXPECT_EQ(test::read_text(dir / "outside/keep.txt"), "kept");

  test::write_text(dir / "release", "");
  other_program.join();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->exit_code, 0) << other->out << other->err;
  expected.erase(*in_use.begin());
  EXPECT_EQ(cache.entries(), expected);  // the other program's run ended: its folder went with it
}

TEST(RunnerChild, HoldsARunUntilReleased) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.ASweepTakesOnlyWhatNoProcessHolds";
  const auto r = process::run_raw(
      CmdSpec::make("sh", *dir).arg("-c").arg(
          "echo theirs >/tmp/theirs; touch up; while [ ! -e release ]; do sleep 0.02; done; cat /tmp/theirs"),
      process::RawRun{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "theirs\n") << r->err;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A name for a file of the machine's /tmp that no other test's run meets.
std::string machine_mark(const fs::path& dir) {
  std::string name = "kestro-machine" + dir.string();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// A run that reports what it sees of its machine: its parent's id, the name
// of pid 1, whether it sees the file `mark` of the machine's /tmp (named so
// that it is not passed through, see process::tmp_entries_named), and its
// TMPDIR.
CmdSpec machine_report(const fs::path& cwd, const std::string& mark) {
  return CmdSpec::make("sh", cwd)
      .arg("-c")
      .arg("echo $PPID; cat /proc/1/comm; if [ -e \"/tmp/$1\" ]; then echo machine; else echo own; fi; "
           "echo \"$TMPDIR\"")
      .arg("sh")
      .arg(mark);
}

// A command that opens its runs' folder to others (chmod 755, 777) costs the
// next run nothing: the folder is private again (said once on standard
// error), and the run has its own /tmp, process ids and /proc.
void check_open_runs_folder_is_closed_again(const fs::path& dir) {
  const std::string mark = machine_mark(dir);
  test::write_text("/tmp/" + mark, "");
  for (const char* mode : {"755", "777"}) {
    SCOPED_TRACE(mode);
    RunTmpHome cache;
    process::RawRun how;
    const auto opened = process::run_raw(
        CmdSpec::make("sh", dir).arg("-c").arg(fmt::format("chmod {} '{}'", mode, cache.parent().string())), how);
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->exit_code, 0) << opened->err;
    ASSERT_EQ(fmt::format("{:o}", mode_of(cache.parent())), mode);
    ::testing::internal::CaptureStderr();
    const auto r = process::run_raw(machine_report(dir, mark), how);
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "1\nkestro-keeper\nown\n/tmp\n") << r->err;
    EXPECT_EQ(mode_of(cache.parent()), 0700u);
    EXPECT_NE(told.find(fmt::format("{}: group or others could enter it (mode 0{}); it is private to its owner again "
                                    "(0700)",
                                    cache.parent().string(), mode)),
              std::string::npos)
        << told;
  }
  fs::remove("/tmp/" + mark);
}

TEST_F(Runner, ACommandOpeningItsRunsFolderTakesNothingFromTheNextRun) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp";
  check_open_runs_folder_is_closed_again(dir.path());
  if (::geteuid() != 0) return;

  // Found open by a start, with what another account left while it was:
  // a folder of its own under a run folder's name, which a sweep leaves
  // alone (as root it could remove it, but it is no run's of ours), beside
  // what a crash of ours left, which goes.
  {
    RunTmpHome cache;
    const fs::path theirs = cache.parent() / "run-Other1";
    test::write_text(theirs / "tmp/f", "theirs");
    for (const fs::path& p : {theirs, theirs / "tmp", theirs / "tmp/f"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    fs::create_directories(cache.parent() / "run-Stale1/tmp");
    ASSERT_EQ(::chmod(cache.parent().c_str(), 0777), 0);
    const auto r = sh("echo $PPID");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_text, "1\n");
    process::settle_run_folders();
    EXPECT_EQ(mode_of(cache.parent()), 0700u);
    EXPECT_EQ(cache.entries(), std::set<std::string>{"run-Other1"});
    EXPECT_EQ(test::read_text(theirs / "tmp/f"), "theirs");
  }

  // As an account that cannot pass by the permission bits, as most users.
  const fs::path theirs = dir / "other";
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  test::run_child_as(65534, "RunnerChild.AnOpenRunsFolderIsClosedAgainForAnotherAccount", theirs);
}

TEST(RunnerChild, AnOpenRunsFolderIsClosedAgainForAnotherAccount) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.ACommandOpeningItsRunsFolderTakesNothingFromTheNextRun as another account";
  ASSERT_NE(::geteuid(), 0u);
  if (process::namespaces_available()) check_open_runs_folder_is_closed_again(*dir);
}

// The news of the runs' folder that this process's runs tell (see
// process::listen_to_run_tmp), for as long as this lives.
class NewsLog {
 public:
  NewsLog() {
    process::listen_to_run_tmp([this](const process::RunTmpNews& n) {
      const std::lock_guard g(mu_);
      news_.push_back(n);
    });
  }
  ~NewsLog() { process::listen_to_run_tmp({}); }
  NewsLog(const NewsLog&) = delete;
  NewsLog& operator=(const NewsLog&) = delete;
  std::vector<process::RunTmpNews> take() {
    const std::lock_guard g(mu_);
    return std::exchange(news_, {});
  }

 private:
  std::mutex mu_;
  std::vector<process::RunTmpNews> news_;
};

// Where the runs' folder cannot be used, commands keep their own process
// ids and /proc and run on the machine's /tmp, with TMPDIR as the machine
// has it (never a tmpfs); the cause is told on standard error and to the
// listener, once. Once mended, the next run has its own /tmp again, and
// the listener hears that the fallback ended.
void check_refused_runs_folder_keeps_ids(const fs::path& dir) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent)> spoil;
    std::function<void(const fs::path& parent)> mend;
    std::string cause;
  };
  const auto kestro = [](const fs::path& p) { return p.parent_path(); };
  const auto cache = [](const fs::path& p) { return p.parent_path().parent_path(); };
  std::vector<Case> cases{
      {"KESTRO is a link",
       [&](const fs::path& p) {
         fs::create_directories(cache(p));
         fs::create_symlink(dir, kestro(p));
       },
       [&](const fs::path& p) { fs::remove(kestro(p)); }, "cache/KESTRO: it is a link, not a folder"},
      {"cache is a file", [&](const fs::path& p) { test::write_text(cache(p), "x"); },
       [&](const fs::path& p) { fs::remove(cache(p)); }, "cache: Not a directory"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"KESTRO is another user's",
                     [&](const fs::path& p) {
                       fs::create_directories(p);
                       ASSERT_EQ(::chown(kestro(p).c_str(), 65534, 65534), 0);
                     },
                     [&](const fs::path& p) { ASSERT_EQ(::chown(kestro(p).c_str(), 0, 0), 0); },
                     "cache/KESTRO: refused: it belongs to another user (uid 65534, not 0)"});
  } else {
    cases.push_back({"cache cannot be written",
                     [&](const fs::path& p) {
                       fs::create_directories(cache(p));
                       fs::permissions(cache(p), fs::perms(0555));
                     },
                     [&](const fs::path& p) { fs::permissions(cache(p), fs::perms(0755)); },
                     "cache/KESTRO: Permission denied"});
  }
  const std::string mark = machine_mark(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir home("kestro-cache");
    const test::EnvGuard env("XDG_CACHE_HOME", (home / "cache").string());
    const test::EnvGuard tmpdir("TMPDIR", "/var/tmp");
    const fs::path parent = home / "cache/KESTRO/run-tmp";
    c.spoil(parent);
    test::write_text("/tmp/" + mark, "");
    NewsLog news;
    for (const bool first : {true, false}) {
      ::testing::internal::CaptureStderr();
      const auto r = process::run_raw(machine_report(dir, mark), {});
      const std::string told = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->out, "1\nkestro-keeper\nmachine\n/var/tmp\n") << r->err;
      const std::string line = fmt::format(
          "kestro: commands share the machine's /tmp (their process ids and /proc stay their own), as a folder of "
          "their own for /tmp cannot be made: {}/{}\n",
          home.path().string(), c.cause);
      EXPECT_EQ(told, first ? line : "");
      const std::vector<process::RunTmpNews> heard = news.take();
      if (!first) {
        EXPECT_TRUE(heard.empty()) << "told again: " << heard.front().fault.text();
        continue;
      }
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].kind, process::RunTmpNews::Kind::Fallback);
      EXPECT_EQ(heard[0].parent, parent);
      EXPECT_EQ(heard[0].fault.text(), fmt::format("{}/{}", home.path().string(), c.cause));
    }
    c.mend(parent);
    ::testing::internal::CaptureStderr();
    const auto r = process::run_raw(machine_report(dir, mark), {});
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "1\nkestro-keeper\nown\n/tmp\n") << r->err;
    EXPECT_NE(told.find(fmt::format("commands keep a /tmp of their own in {} again", parent.string())),
              std::string::npos)
        << told;
    const std::vector<process::RunTmpNews> heard = news.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].kind, process::RunTmpNews::Kind::Restored);
    EXPECT_EQ(heard[0].parent, parent);
    process::settle_run_folders();
    fs::remove("/tmp/" + mark);
  }
}

TEST_F(Runner, CommandsRunOnTheMachinesTmpWhereTheirFolderIsRefused) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp anyway";
  check_refused_runs_folder_keeps_ids(dir.path());
  if (::geteuid() != 0) return;
  // A cache folder that cannot be written is no refusal to root.
  const fs::path theirs = dir / "other";
  fs::create_directories(theirs);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  test::run_child_as(65534, "RunnerChild.RefusedRunsFolderForAnotherAccount", theirs);
}

TEST(RunnerChild, RefusedRunsFolderForAnotherAccount) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.CommandsRunOnTheMachinesTmpWhereTheirFolderIsRefused as another account";
  ASSERT_NE(::geteuid(), 0u);
  if (process::namespaces_available()) check_refused_runs_folder_keeps_ids(*dir);
}

// What a command's "chmod 777" of "KESTRO" lets another account (`other`)
// do: put a "run-tmp" of its own in place of the user's, its folder or a
// link. The next run closes "KESTRO" again, moves that "run-tmp" aside
// under a dated name (neither deleted nor followed), makes its own afresh
// and keeps a /tmp of its own: what it leaves there is not in the
// machine's /tmp. Each step is told, naming the folder and why (`cause`).
void check_a_foreign_runs_folder_goes_aside(const fs::path& dir, const fs::path& parent, uid_t other,
                                            process::RunTmpFault::Why why, const std::string& cause) {
  const std::string mark = machine_mark(dir);
  const std::string left = mark + "-left";
  test::write_text("/tmp/" + mark, "");
  NewsLog news;
  ::testing::internal::CaptureStderr();
  const auto r = process::run_raw(
      CmdSpec::make("sh", dir)
          .arg("-c")
          .arg("if [ -e \"/tmp/$1\" ]; then echo machine; else echo own; fi; echo run >\"/tmp/$2\"; stat -c %d:%i /tmp")
          .arg("sh")
          .arg(mark)
          .arg(left),
      {});
  const std::string told = ::testing::internal::GetCapturedStderr();
  process::settle_run_folders();
  fs::remove("/tmp/" + mark);
  ASSERT_TRUE(r.has_value());
  struct stat st {};
  ASSERT_EQ(::stat("/tmp", &st), 0);
  EXPECT_TRUE(r->out.starts_with("own\n")) << r->out << r->err;
  EXPECT_NE(r->out, fmt::format("own\n{}:{}\n", st.st_dev, st.st_ino)) << "the run's /tmp is the machine's";
  EXPECT_FALSE(fs::exists("/tmp/" + left));

  const fs::path kestro = parent.parent_path();
  EXPECT_EQ(mode_of(kestro), 0700u);
  ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(kestro))
    if (e.path().filename().string().starts_with("run-tmp.")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(run-tmp\.refused-\d{8}-\d{6})")))
      << aside[0];
  ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other) << "moved aside as it was";

  const std::vector<process::RunTmpNews> heard = news.take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, process::RunTmpNews::Kind::SetAside);
  EXPECT_EQ(heard[0].parent, parent);
  EXPECT_EQ(heard[0].fault.why, why);
  EXPECT_EQ(heard[0].fault.text(), fmt::format("{}: {}", parent.string(), cause));
  EXPECT_EQ(heard[0].moved_to, aside[0]);
  for (const std::string& line :
       {fmt::format("kestro: {}: group or others could enter it (mode 0777); it is private to its owner again (0700)\n",
                    kestro.string()),
        fmt::format("kestro: {}: {}; it was moved to {}, and a fresh one made\n", parent.string(), cause,
                    aside[0].string())})
    EXPECT_NE(told.find(line), std::string::npos) << told;
}

TEST_F(Runner, AnotherAccountsRunsFolderGoesAsideAndTheNextRunKeepsItsTmp) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp anyway";
  if (::geteuid() != 0) GTEST_SKIP() << "another account acts only where the tests run as root";
  constexpr uid_t kOther = 65534;
  struct Placed {
    const char* name;
    const char* script;  // run as the other account in "KESTRO"
    process::RunTmpFault::Why why;
    std::string cause;
  };
  const Placed placed[] = {
      {"a folder of its own", "mv run-tmp ours && mkdir run-tmp && echo theirs >run-tmp/f",
       process::RunTmpFault::Why::OtherOwner, "refused: it belongs to another user (uid 65534, not 0)"},
      {"a link to the machine's /tmp", "mv run-tmp ours && ln -s /tmp run-tmp", process::RunTmpFault::Why::NotAFolder,
       "it is a link, not a folder"},
  };
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.name);
    RunTmpHome cache;
    ASSERT_EQ(::chmod(cache.home().c_str(), 0711), 0);
    const fs::path kestro = cache.parent().parent_path();
    const auto opened = sh(fmt::format("chmod 777 '{}'", kestro.string()));
    ASSERT_TRUE(opened && opened->exit_code == 0);
    ASSERT_EQ(mode_of(kestro), 0777u);
    // Without a namespace: the run's own folder would close "KESTRO" first.
    process::RawRun how;
    how.own_namespace = false;
    const auto put = process::run_raw(CmdSpec::make("setpriv", kestro)
                                          .arg(fmt::format("--reuid={}", kOther))
                                          .arg(fmt::format("--regid={}", kOther))
                                          .arg("--clear-groups")
                                          .arg("sh")
                                          .arg("-c")
                                          .arg(p.script),
                                      how);
    ASSERT_TRUE(put.has_value());
    ASSERT_EQ(put->exit_code, 0) << put->err;
    check_a_foreign_runs_folder_goes_aside(dir.path(), cache.parent(), kOther, p.why, p.cause);
  }

  // A user who is not root, who cannot even read the other account's
  // folder, found so at a start.
  const fs::path theirs = dir / "other";
  const fs::path runs = theirs / "cache/KESTRO/run-tmp";
  test::write_text(runs / "f", "the other account's");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  for (const fs::path& d : {theirs, theirs / "cache", theirs / "cache/KESTRO"})
    ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod((theirs / "cache/KESTRO").c_str(), 0777), 0);
  for (const fs::path& d : {runs, runs / "f"}) ASSERT_EQ(::chown(d.c_str(), kOther - 1, kOther - 1), 0);
  ASSERT_EQ(::chmod(runs.c_str(), 0700), 0);
  test::run_child_as(kOther, "RunnerChild.AForeignRunsFolderGoesAsideForAnotherAccount", theirs);
}

// Runs that meet a refused runs' folder at the same moment move it aside
// once: none takes the fresh folder another made for the refused one, and
// each keeps a /tmp of its own.
TEST_F(Runner, RunsMeetingARefusedFolderTogetherMoveItAsideOnce) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp anyway";
  const std::string mark = machine_mark(dir.path());
  test::write_text("/tmp/" + mark, "");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RunTmpHome cache;
    fs::create_directories(cache.parent().parent_path());
    fs::create_symlink("/tmp", cache.parent());
    NewsLog news;
    constexpr int kRuns = 6;
    std::vector<std::expected<process::RawResult, process::RawFailure>> results(kRuns);
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] { results[i] = process::run_raw(machine_report(dir.path(), mark), {}); });
    }
    process::settle_run_folders();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << "spawn failed: " << std::strerror(r.error().err);
      EXPECT_EQ(r->out, "1\nkestro-keeper\nown\n/tmp\n") << r->err;
    }
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(cache.parent().parent_path()))
      if (e.path().filename() != "run-tmp") aside.push_back(e.path().filename().string());
    EXPECT_EQ(aside.size(), 1u);
    const std::vector<process::RunTmpNews> heard = news.take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].kind, process::RunTmpNews::Kind::SetAside);
    EXPECT_TRUE(fs::is_symlink(heard[0].moved_to)) << heard[0].moved_to;
  }
  fs::remove("/tmp/" + mark);
}

TEST(RunnerChild, AForeignRunsFolderGoesAsideForAnotherAccount) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.AnotherAccountsRunsFolderGoesAsideAndTheNextRunKeepsItsTmp";
  ASSERT_NE(::geteuid(), 0u);
  const test::EnvGuard env("XDG_CACHE_HOME", (*dir / "cache").string());
  check_a_foreign_runs_folder_goes_aside(*dir, *dir / "cache/KESTRO/run-tmp", ::geteuid() - 1,
                                         process::RunTmpFault::Why::OtherOwner,
                                         fmt::format("refused: it belongs to another user (uid {}, not {})",
                                                     ::geteuid() - 1, ::geteuid()));
}

// Nothing the run mounts reaches the machine, even where we are root and
// the machine's mounts propagate to their copies (as systemd makes them).
TEST_F(Runner, ARunsMountsStayInIt) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "only root's mount namespaces could pass mounts back";
  process::RawRun how;
  how.own_namespace = false;
  const auto r = process::run_raw(CmdSpec::make("unshare", dir.path())
                                      .arg("--mount")
                                      .arg("--propagation")
                                      .arg("shared")
                                      .arg(fs::read_symlink("/proc/self/exe").string())
                                      .arg("--gtest_filter=RunnerChild.SeesNoMountOfItsRun")
                                      .env_set(test::kChildDir, dir.path().string()),
                                  how);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(RunnerChild, SeesNoMountOfItsRun) {
  const auto dir = test::child_dir();
  if (!dir) GTEST_SKIP() << "run by Runner.ARunsMountsStayInIt in a mount namespace of shared mounts";
  ASSERT_NE(test::read_text("/proc/self/mountinfo").find(" shared:"), std::string::npos) << "not shared";
  const std::string before = test::read_text("/proc/self/mountinfo");
  std::string during;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(*dir / "up")) std::this_thread::sleep_for(10ms);
    during = test::read_text("/proc/self/mountinfo");
    test::write_text(*dir / "seen", "");
  });
  const auto r = process::run_raw(CmdSpec::make("sh", *dir).arg("-c").arg(
                                      "touch up; while [ ! -e seen ]; do sleep 0.02; done; grep -c . /proc/self/mountinfo"),
                                  process::RawRun{});
  watcher.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(during, before);
  EXPECT_EQ(test::read_text("/proc/self/mountinfo"), before);
}

// Where the system refuses namespaces (here a seccomp filter), runs take the
// fallback road, and the keeper's tests pass on it.
TEST_F(Runner, KeeperHoldsWhereNamespacesAreRefused) {
  if (std::getenv(kRefuseNamespaces) != nullptr) GTEST_SKIP() << "already refused";
  process::RawRun how;
  how.timeout = 300s;
  how.stdin_mode = process::Stdin::Feed;
  const auto r = process::run_raw(CmdSpec::make(fs::read_symlink("/proc/self/exe").string(), dir.path())
                                      .arg("--gtest_filter=Runner.*:RunnerChild.NamespacesAreRefused")
                                      .env_set(kRefuseNamespaces, "1"),
                                  how);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[       OK ] RunnerChild.NamespacesAreRefused"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("[       OK ] Runner.ACommandCannotStopOrKillItsKeeper"), std::string::npos) << r->out;
}

TEST(RunnerChild, NamespacesAreRefused) {
  if (std::getenv(kRefuseNamespaces) == nullptr) GTEST_SKIP() << "run by Runner.KeeperHoldsWhereNamespacesAreRefused";
  EXPECT_FALSE(process::namespaces_available());
  const auto r = process::run_raw(CmdSpec::make("sh", "/").arg("-c").arg("echo $PPID"), process::RawRun{});
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->out, "1\n");  // the keeper has the machine's id
}

}  // namespace
}  // namespace kestro
