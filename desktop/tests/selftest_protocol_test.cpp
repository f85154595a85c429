// ctest-labels: selftest
// ctest-timeout: 600
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "selftest_run.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::expect_lines;
using test::Output;
using test::run_switch;

// Runs the built executable with each self-test switch in a fresh temporary workspace and checks
// the lines it prints, its exit status and the files it leaves behind. Most tests go through
// run_switch, which passes the root as KESTRO_WORKSPACE_ROOT and splits standard output into
// lines. expect_lines then compares those lines, and an expected line ending in "*" only has to
// match its start. The two stop tests first spoil the data folder and expect status 101, a
// shortened output and the failing step named on standard error. Each test makes its own TempDir,
// so the tests need no order among themselves.
TEST(SelfTests, ExecutorSmokeRunsTwiceOnOneRoot) {
  test::TempDir root;
  const fs::path folder = root / "desktop-exec-smoke";
  const fs::path view = folder / "ws-smoke-1/TravelApp/HomeView.swift";
  // Two passes on one root show that a finished run leaves the folder usable again: no lock is
  // left, and executor.json is written with the same ids.
  for (int pass = 0; pass < 2; ++pass) {
    const Output r = run_switch("--executor-smoke", root.path());
    EXPECT_EQ(r.status, 0) << "pass " << pass << "\n" << r.err;
    expect_lines(r, {
        "=== B-P2-01 kestro 内嵌执行器真实任务全链（--executor-smoke）===",
        "[mock] local_router 地址 = http://127.0.0.1:*",
        "[task] \"p2-01-smoke-001\" -> HTTP 200",
        "[task] \"p2-01-smoke-002\" -> HTTP 200",
        "[executor] 内嵌执行器已启动注册 status=REGISTERED executor_id=exec-desktop-smoke",
        fmt::format("[exec] task=p2-01-smoke-001 tool=create_file ok=true output=wrote TravelApp/HomeView.swift (91 "
                    "bytes) -> {}",
                    view.string()),
        "[exec] task=p2-01-smoke-002 tool=run_command ok=true output=exit=0 "
        "stdout=p2-01-desktop-executor-real-chain-ok stderr=",
        "[exec] 共执行 2 个任务",
        fmt::format("[文件] {} exists=true", view.string()),
        "[云端] task p2-01-smoke-001 status=COMPLETED result_ok=true",
        "[云端] task p2-01-smoke-002 status=COMPLETED result_ok=true",
        "[云端] 注册执行器数=1",
        "[注销] status=SHUTDOWN 锁文件残留=false",
        "[结论] kestro 内嵌执行器全链通过（零 cli-demo）",
    });
    // Checked inside the loop, so a lock left by the first pass is caught before the second pass
    // starts.
    EXPECT_FALSE(fs::exists(folder / "executor.lock"));
    EXPECT_EQ(test::read_text(folder / "executor.json"),
              "{\n  \"executor_id\": \"exec-desktop-smoke\",\n  \"project_id\": \"exec-desktop-smoke-proj\"\n}");
  }
}

// A folder lock held by a live process is a setup failure: the run stops
// with 101 and says which step failed, nothing more on standard output.
TEST(SelfTests, ExecutorSmokeStopsWhenTheFolderIsTaken) {
  test::TempDir root;
  const fs::path lock = root / "desktop-exec-smoke/executor.lock";
  // The file holds this test's own pid, so the message on standard error can be matched against
  // it.
  test::write_text(lock, fmt::format("{}\n", ::getpid()));
  // Held, as its live owner holds it: the flock, not the id, says so.
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB turns a lock that cannot be taken into an immediate failure instead of a wait. The
  // descriptor stays open until after the run, so the lock is held for the whole of it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The child must share this process's pid namespace, or the pid in the lock would name no live
  // process.
  const Output r = test::run_spec_sharing_pids(test::switch_spec("--executor-smoke", root.path()));
  ::close(held);
  EXPECT_EQ(r.status, 101);
  // Four lines are the banner, the mock address and both task submissions, which come before the
  // host start fails.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines.back(), "[task] \"p2-01-smoke-002\" -> HTTP 200");
  EXPECT_NE(r.err.find("host start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("another executor instance is running (pid {})", ::getpid())), std::string::npos)
      << r.err;
}

TEST(SelfTests, WatchdogSmokeProtocol) {
  test::TempDir root;
  // Four registrations are expected: the start, the crash rebuild, the rebuild after the tunnel
  // comes back and the heartbeat rebuild. The rebuild while the tunnel is broken fails and is not
  // counted.
  const Output r = run_switch("--watchdog-smoke", root.path());
  EXPECT_EQ(r.status, 0) << r.err;
  expect_lines(r, {
      "=== B-P2-05 自愈看门狗真实运行（--watchdog-smoke）===",
      "[mock] local_router = http://127.0.0.1:*",
      "[启动] status=RUNNING registered=true builds=1",
      "[健康] action=HealthOk reason=health probe ok",
      "[崩溃自愈] action=Rebuilt reason=executor crash (host absent) registered=true rebuilds=1",
      "[隧道断] t1=ProbeFailed t2=RebuildFailed reason_t2=tunnel broken (consecutive probe failures) (rebuild "
      "failed: register executor exec-desktop-watchdog-smoke failed: io error: *",
      "[隧道恢复重建] action=Rebuilt reason=executor crash (host absent) registered=true",
      "[心跳超时自愈] action=Rebuilt reason=heartbeat timeout registered=true",
      "[优雅注销] status=SHUTDOWN 锁文件残留=false",
      "[云端] register_count=4 (预期 4)",
      "[结论] 自愈看门狗全链通过（崩溃/隧道断/心跳超时 自动重建 + 优雅注销，零 cli-demo）",
  });
  // A graceful shutdown must also remove the lock, not just report status SHUTDOWN.
  EXPECT_FALSE(fs::exists(root / "desktop-watchdog-smoke/executor.lock"));
}

// The cloud client against the in-process mock cloud; the temporary image
// is gone afterwards. Run under a private temporary folder so a file left
// behind would be seen.
TEST(SelfTests, CloudSmokeMockProtocol) {
  // root is the workspace, and tmp becomes TMPDIR so that any temporary file lands where it can be
  // checked.
  test::TempDir root, tmp;
  const CmdSpec spec = CmdSpec::make(KESTRO_EXE, root.path())
                           .arg("--cloud-smoke-mock")
                           .env_set("KESTRO_WORKSPACE_ROOT", root.path().string())
                           .env_set("TMPDIR", tmp.path().string())
                           .env_set("KESTRO_CLOUD_TOKEN", "smoke-token");
  // ProcessManager is called directly, not through run_switch, because the whole of standard
  // output is compared as one string.
  const OpContext ctx = OpContext::make("selftest", "selftest", context::PermissionScope::Admin, "selftest");
  auto out = ProcessManager().run(ctx, spec, 120s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text,
            "=== B-P7-10 云端 API 桥本地 mock 全链（--cloud-smoke-mock）===\n"
            "[render] HTTP 200 render_id=r-mock001\n"
            "[revise] HTTP 200 version=2\n"
            "[upload] status=200 ok=true asset_id=\"a-mock001\"\n"
            "[404] HTTP 404 body={\"code\":404,\"error\":\"not_found\",\"message\":\"render_id 不存在\"}\n"
            "[校验] 文件名越界拒=true\n"
            "[校验] 扩展名白名单拒=true\n"
            "[confirm门] HTTP 200 state=confirmed\n"
            "[build门] HTTP 403（期望 403 confirm_required）\n"
            "[结论] 本地 mock 全链通过（render/revise/upload/确认门 + 404 + 客户端校验）\n");
  EXPECT_FALSE(fs::exists(tmp / "kestro-cloud-smoke.png"));
  // is_empty also catches files other than the named image.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The course of a first run in an empty data folder; a second run on the
// same folder builds both projects anew on top of the first run's records.
TEST(SelfTests, UiSmokeCourse) {
  test::TempDir root;
  const fs::path folder = root / "desktop-ui-smoke";
  const std::vector<std::string> plan{"需求理解", "工程组装", "代码生成", "本地检查", "云端编译", "结果交付"};
  // places[i] is the location shown for plan[i], and both entries have the same width.
  const std::vector<std::string> places{"CLOUD ", "LOCAL ", "LOCAL ", "LOCAL ", "CLOUD ", "CLOUD "};
  std::vector<std::string> want{
      "=== B-P2-08 桌面端七项能力真实 UI 后端全链（--ui-smoke）===",
      "[① 建项目] travel-demo 已创建",
      "[② 看计划] 任务状态=CREATED（③ 每步 LOCAL/CLOUD 位置）",
  };
  // Widths count characters: a four-character name is padded by four blanks.
  for (std::size_t i = 0; i < plan.size(); ++i)
    want.push_back(fmt::format("    - [{}] {}     (pending)", places[i], plan[i]));
  // These lines sit between the pending list and the done list. The "*" line accepts any repair
  // text.
  for (std::string l : {
           "[执行完成] 任务状态=COMPLETED",
           "[④ 错误与修复] 记录数=1",
           "    错误=模拟 Swift 编译错误（本地检查） 修复=*",
           "[⑤ 暂停/恢复/取消] pause-demo start -> RUNNING",
           "    pause  -> PAUSED",
           "    resume -> RESUMING",
           "    restart-> RUNNING",
           "    cancel -> CANCELLED",
           "[⑥ 生成文件] 3 个：KESTRO/README.md, KESTRO/notes.txt, Sources/App.swift",
           "[⑦ 关闭重开] 项目=pause-demo,travel-demo 任务状态=COMPLETED 步骤=6 文件=3",
           "    计划步骤本地/云端标识不变:",
       })
    want.push_back(l);
  // Done lines put one blank before "(done)", against five before "(pending)".
  for (std::size_t i = 0; i < plan.size(); ++i) want.push_back(fmt::format("      - [{}] {} (done)", places[i], plan[i]));
  want.push_back("[runtime_status 联动] executor_id=exec-desktop-ui-smoke executor_online=true executor_status=RUNNING");
  want.push_back(fmt::format("[数据目录] {}", folder.string()));
  want.push_back("[结论] B-P2-08 七项能力真实 UI 后端全链通过（①~⑦ + executor_status 联动）");

  const Output first = run_switch("--ui-smoke", root.path());
  EXPECT_EQ(first.status, 0) << first.err;
  expect_lines(first, want);
  // Index 11 is the error line: three header lines, six pending lines, then the completion and
  // record-count lines. Its wildcard leaves the ending unchecked, so the ending is tested here.
  EXPECT_TRUE(first.lines[11].ends_with(" 结果=repaired")) << first.lines[11];
  EXPECT_FALSE(fs::exists(folder / "exec/executor.lock"));

  // Only the first line, the last line and the completion line are checked, because a run on top
  // of earlier records may print different lines in between.
  const Output second = run_switch("--ui-smoke", root.path());
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_FALSE(second.lines.empty());
  EXPECT_EQ(second.lines.front(), want.front());
  EXPECT_EQ(second.lines.back(), want.back());
  EXPECT_NE(std::find(second.lines.begin(), second.lines.end(), "[执行完成] 任务状态=COMPLETED"), second.lines.end());
}

// A call the run cannot go on without ends it with the stop status, which
// the entry passes on although the test's own status is ignored.
TEST(SelfTests, UiSmokeStopsWhenTheDataFolderCannotOpen) {
  test::TempDir root;
  // A regular file stands where the data folder must be created.
  test::write_text(root / "desktop-ui-smoke", "not a folder");
  const Output r = run_switch("--ui-smoke", root.path());
  EXPECT_EQ(r.status, 101);
  // Only the banner is printed before the failing step.
  expect_lines(r, {"=== B-P2-08 桌面端七项能力真实 UI 后端全链（--ui-smoke）==="});
  EXPECT_NE(r.err.find("[open controller] failed: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestro
