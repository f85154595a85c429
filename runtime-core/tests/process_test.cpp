#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/process.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
// of the run's own and without.
TEST_F(Runner, ProgramDeathEndsTheRun) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const bool own_namespace : {true, false}) {
    SCOPED_TRACE(own_namespace ? "own namespace" : "no namespace");
    fs::remove(dir / "orphan.pid");
    fs::remove(dir / "runner.pid");
    process::RawRun how;
    how.stdin_mode = process::Stdin::Feed;
    how.timeout = 60s;
    auto spec = CmdSpec::make(self.string(), dir.path()).arg("--gtest_filter=RunnerChild.RunsUntilKilled");
    spec.env_set("KESTRO_RUNNER_CHILD_DIR", dir.path().string());
    spec.env_set("KESTRO_RUNNER_CHILD_NAMESPACE", own_namespace ? "1" : "0");
    std::jthread killer([&] {
      // The runner child writes its own id once its command's orphan is up.
      for (int i = 0; i < 1000 && !fs::exists(dir / "runner.pid"); ++i) std::this_thread::sleep_for(10ms);
      if (fs::exists(dir / "runner.pid")) ::kill(test::read_pid(dir / "runner.pid"), SIGKILL);
    });
    const auto r = process::run_raw(spec, how);
    killer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 128 + SIGKILL) << r->out;
    const pid_t orphan = test::read_pid(dir / "orphan.pid");
    EXPECT_TRUE(test::process_ends(orphan)) << "orphan " << orphan << " outlived the program that ran it";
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
                             "(setsid sh -c '" + test::sh_write_pid(test::Whose::Shell, "orphan.pid") +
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

}  // namespace
}  // namespace kestro
