#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kestro/kt.hpp"
#include "kestro/static_check.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using static_check::ToolRun;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(CheckIssueJson, WritesKeysInMemberOrder) {
  EXPECT_EQ(json::dump(static_check::issue_to_json(CheckIssue{})), R"({"file":"","line":0,"kind":"","message":""})");
  EXPECT_EQ(json::dump(static_check::issues_to_json({{"a.ts", 3, "SYNTAX_ERROR", "m"}})),
            R"([{"file":"a.ts","line":3,"kind":"SYNTAX_ERROR","message":"m"}])");
}

TEST(CheckIssueJson, ReadsObjectAndArrayForms) {
  const CheckIssue want{"src/a.kt", 3, "TYPE_MISMATCH", "msg"};
  for (const char* text : {R"({"message":"msg","kind":"TYPE_MISMATCH","extra":1,"line":3,"file":"src/a.kt"})",
                           R"(["src/a.kt",3,"TYPE_MISMATCH","msg"])"}) {
    auto got = static_check::read_issue(parse(text));
    ASSERT_TRUE(got) << text << ": " << got.error().display();
    EXPECT_EQ(*got, want);
  }
  auto list = static_check::read_issues(parse(R"([["a",1,"k","m"],{"file":"b","line":2,"kind":"k","message":"n"}])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(CheckIssueJson, RefusesMalformedInput) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"(["a",3,"k"])", "invalid length 3, expected struct CheckIssue with 4 elements"},
      {R"(["a",3,"k","m","x"])", "invalid length 5, expected fewer elements in array"},
      {R"({"file":"a","kind":"k","message":"m"})", "missing field `line`"},
      {R"({"file":"a","line":-1,"kind":"k","message":"m"})", "invalid value: integer `-1`, expected u64"},
      {R"({"file":"a","line":1.5,"kind":"k","message":"m"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"file":"a","line":"3","kind":"k","message":"m"})", "invalid type: string \"3\", expected u64"},
      {R"("a")", "invalid type: string \"a\", expected struct CheckIssue"},
  };
  // Read from text, a key given twice is refused before the record reader runs.
  auto twice = json::parse_strict(R"({"file":"a","file":"b","line":1,"kind":"k","message":"m"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `file`");
  for (const auto& c : cases) {
    auto got = static_check::read_issue(parse(c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.error) << c.json;
    EXPECT_EQ(got.error().kind(), ErrorKind::Serialize);
  }
}

TEST(CheckStatusJson, NamesAndReading) {
  EXPECT_EQ(static_check::status_name(CheckStatus::NotExecuted), "not_executed");
  EXPECT_EQ(static_check::status_name(CheckStatus::CheckFailed), "check_failed");
  EXPECT_EQ(static_check::read_status(parse(R"("completed")")).value(), CheckStatus::Completed);
  EXPECT_EQ(static_check::read_status(parse(R"({"running":null})")).value(), CheckStatus::Running);
  for (const char* bad : {R"("Completed")", R"("complete")", R"("")", R"({"running":1})", "3", "null"}) {
    EXPECT_FALSE(static_check::read_status(parse(bad))) << bad;
  }
  EXPECT_EQ(static_check::read_status(parse(R"("done")")).error().message(),
            "unknown variant `done`, expected one of `not_executed`, `running`, `check_failed`, `completed`");
}

TEST(CheckReportModel, BuildersKeepTheInvariants) {
  auto failed = CheckReport::failed("rustc", "why");
  EXPECT_EQ(failed.status, CheckStatus::CheckFailed);
  EXPECT_FALSE(failed.error_count);
  EXPECT_FALSE(failed.passed);
  EXPECT_FALSE(failed.clean);
  EXPECT_EQ(failed.note, "why");

  auto three = CheckReport::completed("kotlinc", {{}, {}, {}});
  EXPECT_EQ(three.error_count, 3u);
  EXPECT_FALSE(three.passed || three.clean);

  auto clean = CheckReport::completed("py-compile", {});
  EXPECT_EQ(clean.error_count, 0u);
  EXPECT_TRUE(clean.passed && clean.clean);
  EXPECT_EQ(clean.status, CheckStatus::Completed);
}

TEST(ChooseProgram, OverrideThenTrimmedVariableThenDefault) {
  {
    test::EnvGuard env("KESTRO_TEST_COMPILER", "  /opt/x/cc  ");
    EXPECT_EQ(static_check::choose_program(std::nullopt, "KESTRO_TEST_COMPILER", "cc"), "/opt/x/cc");
    EXPECT_EQ(static_check::choose_program(std::string(" o "), "KESTRO_TEST_COMPILER", "cc"), " o ");
    EXPECT_EQ(static_check::choose_program(std::string(), "KESTRO_TEST_COMPILER", "cc"), "");
  }
  {
    test::EnvGuard env("KESTRO_TEST_COMPILER", " \t ");
    EXPECT_EQ(static_check::choose_program(std::nullopt, "KESTRO_TEST_COMPILER", "cc"), "cc");
  }
  {
    test::EnvGuard env("KESTRO_TEST_COMPILER", "\xff\xfe");
    EXPECT_EQ(static_check::choose_program(std::nullopt, "KESTRO_TEST_COMPILER", "cc"), "cc");
  }
  test::EnvGuard env("KESTRO_TEST_COMPILER", std::nullopt);
  EXPECT_EQ(static_check::choose_program(std::nullopt, "KESTRO_TEST_COMPILER", "cc"), "cc");
}

ToolRun sh(std::string script, std::chrono::milliseconds timeout = 30s) {
  ToolRun run;
  run.program = "sh";
  run.args = {"-c", std::move(script)};
  run.timeout = timeout;
  return run;
}

TEST(RunTool, CapturesStreamsExitCodeStdinFolderAndEnvironment) {
  test::TempDir dir;
  auto run = sh("cd_here=$(pwd); cat; echo \"$cd_here\"; echo \"v=$KESTRO_TEST_VAR\" >&2; exit 3");
  run.cwd = dir.path();
  run.stdin_text = std::string(200'000, 'x');  // larger than a pipe buffer
  run.env = {{"KESTRO_TEST_VAR", "set"}};
  auto out = static_check::run_tool(run);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, std::string(200'000, 'x') + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out->err, "v=set\n");
}

TEST(RunTool, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
  test::TempDir dir;
  test::write_text(dir / "bin/tool", "#!/bin/sh\npwd\n");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  fs::create_directories(dir / "work");
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  ToolRun run;
  run.program = "bin/tool";
  run.cwd = dir / "work";
  auto out = static_check::run_tool(run);
  fs::current_path(here);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->out, fs::canonical(dir / "work").string() + "\n");
}

TEST(RunTool, SignalledChildReports128PlusSignal) {
  auto out = static_check::run_tool(sh("kill -TERM $$"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 128 + SIGTERM);
}

TEST(RunTool, MissingProgramIsASpawnError) {
  ToolRun run;
  run.program = "/nonexistent/kestro-no-such-compiler";
  auto out = static_check::run_tool(run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(out.error().message().starts_with("spawn /nonexistent/kestro-no-such-compiler: ")) << out.error().message();
  run.program = "";
  EXPECT_FALSE(static_check::run_tool(run));
  EXPECT_FALSE(static_check::probe("", "--version"));
  EXPECT_TRUE(static_check::probe("true", "--version"));
}

// Starts a background sleep and names its pid in `file`. The name appears
// whole through a rename: a reader that sees the file sees the pid, never
// the empty file the shell's redirection makes first.
std::string background_sleep_pid_to(const fs::path& file) {
  return "sleep 60 & " + test::sh_write_pid(test::Whose::OnlyChild, "'" + file.string() + "'");
}

TEST(RunTool, TimeOutKillsTheWholeGroup) {
  test::TempDir dir;
  // The grandchild's pid is known before the deadline, even on a loaded
  // machine; the grandchild would outlive a plain kill of sh.
  auto out = static_check::run_tool(sh(background_sleep_pid_to(dir / "pid") + "; wait", 1s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(out.error().message(), "command \"sh\" exceeded 1s");
  const pid_t grandchild = test::read_pid(dir / "pid");
  EXPECT_TRUE(test::process_ends(grandchild));
}

TEST(RunTool, DescendantHoldingThePipesDoesNotHoldTheCall) {
  // sh exits at once; its background child keeps stdout open for a minute.
  auto out = static_check::run_tool(sh("echo started; sleep 60 & exit 0", 60s));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "started\n");
}

// Waits (bounded) until another process has written `file`.
bool appears(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(file);
}

TEST(RunTool, CancelKillsTheTreeAndARaisedCancelStartsNothing) {
  test::TempDir dir;
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  // Raised once the grandchild is known, as a failed version probe would.
  std::thread raiser([&] {
    if (!appears(dir / "pid")) return;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  auto run = sh(background_sleep_pid_to(dir / "pid") + "; wait", 120s);
  run.cancel_fd = cancel;
  auto out = static_check::run_tool(run);
  raiser.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Other);
  EXPECT_EQ(out.error().message(), "command \"sh\" cancelled");
  EXPECT_TRUE(test::process_ends(test::read_pid(dir / "pid")));

  auto late = static_check::run_tool([&] {
    auto r = sh("touch " + (dir / "started").string());
    r.cancel_fd = cancel;
    return r;
  }());
  ASSERT_FALSE(late);
  EXPECT_FALSE(fs::exists(dir / "started"));
  ::close(cancel);
}

// The version probe runs beside the compile and alone decides the road: a
// failed probe gives the structural scan whatever the compile said or is
// still doing, and leaves no process or temporary folder behind.
TEST(CompilerPipeline, ProbeDecidesTheRoadWhileTheCompileRuns) {
  test::TempDir dir;
  const fs::path ws = dir / "ws";
  const fs::path bin = dir / "bin";
  const fs::path tmp = dir / "tmp";
  const fs::path marks = dir / "marks";
  test::write_text(ws / "src/Main.kt", "fun main() {\n");
  fs::create_directories(tmp);
  // "kotlinc" on PATH: the probe (-version) and the compile behave as told;
  // "after-compile" probes wait for the compile's mark, so the compile is
  // surely running (or done) when the probe's verdict comes.
  const std::string wait_mark = "i=0; while [ ! -e \"$MARKS/$1\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; ";
  test::write_text(bin / "kotlinc",
                   "#!/bin/sh\n"
                   "wait_for() { " + wait_mark + "}\n"
                   "if [ \"$1\" = -version ]; then\n"
                   "  case $PROBE in\n"
                   "    pass) exit 0;; fail) exit 1;;\n"
                   "    pass-after-compile) wait_for compiled; exit 0;;\n"
                   "    fail-after-compile) wait_for compiled; exit 1;;\n"
                   "    fail-while-hanging) wait_for hanging; exit 1;;\n"
                   "    slow) sleep 3; touch \"$MARKS/probed\"; exit 0;;\n"
                   "  esac\n"
                   "fi\n"
                   "for a; do out=$a; done; mkdir -p \"$out\"; touch \"$out/Main.class\"\n"
                   "case $COMPILE in\n"
                   "  located) echo 'src/Main.kt:1:5: error: unresolved reference: q' >&2; touch \"$MARKS/compiled\"; exit 0;;\n"
                   "  hang) sleep 600 & " + test::sh_write_pid(test::Whose::OnlyChild, "\"$MARKS/sleeper\"") + "; " +
                       test::sh_write_pid(test::Whose::Shell, "\"$MARKS/shell\"") + "; touch \"$MARKS/hanging\"; wait;;\n"
                   "esac\n");
  fs::permissions(bin / "kotlinc", fs::perms::owner_all);
  test::EnvGuard path("PATH", bin.string() + ":" + std::getenv("PATH"));
  test::EnvGuard variable("KESTRO_KOTLINC", std::nullopt);
  test::EnvGuard temp("TMPDIR", tmp.string());
  test::EnvGuard where("MARKS", marks.string());

  const CheckReport compiled = CheckReport::completed(
      "kotlinc", {{"src/Main.kt", 1, "UNDECLARED_TYPE", "unresolved reference: q"}});
  const CheckReport scanned = kt::check_kt_workspace_with(ws, std::string("/nonexistent/kotlinc"));
  ASSERT_EQ(scanned.engine, "fallback-structural-kt");
  ASSERT_EQ(scanned.issues, (std::vector<CheckIssue>{{"src/Main.kt", 1, "SYNTAX_ERROR", "unclosed '{'"}}));

  struct Case {
    const char* probe;
    const char* compile;
    const CheckReport& want;
  };
  const Case cases[] = {
      {"pass", "located", compiled},
      {"pass-after-compile", "located", compiled},
      {"fail", "located", scanned},
      {"fail-after-compile", "located", scanned},
      {"fail-while-hanging", "hang", scanned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.probe) + " / " + c.compile);
    fs::remove_all(marks);
    fs::create_directories(marks);
    test::EnvGuard probe("PROBE", c.probe);
    test::EnvGuard compile("COMPILE", c.compile);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kt::check_kt_workspace(ws), c.want);
    // Far below the ten minutes a compile left running would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary folder was left behind";
    if (std::string_view(c.compile) == "hang") {
      for (const char* name : {"shell", "sleeper"}) {
        ASSERT_TRUE(fs::exists(marks / name)) << name;
        EXPECT_TRUE(test::process_ends(test::read_pid(marks / name))) << name;
      }
    }
  }

  // The probe is bounded by the check it belongs to: one slower than the
  // check's own time-out is cut off there, and reads as failed.
  fs::remove_all(marks);
  fs::create_directories(marks);
  test::EnvGuard probe("PROBE", "slow");
  test::EnvGuard compile("COMPILE", "located");
  static_check::TimeoutScope bound(1s);
  EXPECT_EQ(kt::check_kt_workspace(ws), scanned);
  EXPECT_FALSE(fs::exists(marks / "probed")) << "the probe ran past the check's time-out";
}

TEST(CheckTimeout, ScopesNestAndRestore) {
  EXPECT_EQ(static_check::check_timeout(), static_check::kDefaultCheckTimeout);
  {
    static_check::TimeoutScope outer(30s);
    EXPECT_EQ(static_check::check_timeout(), 30s);
    {
      static_check::TimeoutScope inner(2s);
      EXPECT_EQ(static_check::check_timeout(), 2s);
    }
    EXPECT_EQ(static_check::check_timeout(), 30s);
  }
  EXPECT_EQ(static_check::check_timeout(), static_check::kDefaultCheckTimeout);
}

TEST(TempDirs, MkdtempMakesDistinctFolders) {
  auto a = static_check::make_temp_dir("kestro2-test-out-1-2");
  auto b = static_check::make_temp_dir("kestro2-test-out-1-2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_directory(*a));
  EXPECT_TRUE(a->filename().string().starts_with("kestro2-test-out-1-2-"));
  fs::remove_all(*a);
  fs::remove_all(*b);
}

}  // namespace
}  // namespace kestro
