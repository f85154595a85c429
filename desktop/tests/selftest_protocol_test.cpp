// ctest-labels: selftest
// ctest-timeout: 600
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestro/process.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

Output run_switch(std::string_view sw, const fs::path& root) {
  const CmdSpec spec =
      CmdSpec::make(KESTRO_EXE, root).arg(std::string(sw)).env_set("KESTRO_WORKSPACE_ROOT", root.string());
  const OpContext ctx = OpContext::make("selftest", "selftest", context::PermissionScope::Admin, "selftest");
  auto out = ProcessManager().run(ctx, spec, 120s);
  if (!out) throw std::runtime_error(out.error().display());
  Output r{out->exit_code, {}, out->stderr_text};
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    r.lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return r;
}

// Checks the run's lines: an expected line ending in "*" only has to start
// with the text before it.
void expect_lines(const Output& r, const std::vector<std::string>& want) {
  ASSERT_EQ(r.lines.size(), want.size()) << fmt::format("{}", fmt::join(r.lines, "\n")) << "\n" << r.err;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*')) {
      EXPECT_TRUE(r.lines[i].starts_with(std::string_view(want[i]).substr(0, want[i].size() - 1))) << r.lines[i];
    } else {
      EXPECT_EQ(r.lines[i], want[i]);
    }
  }
}

TEST(SelfTests, ExecutorSmokeRunsTwiceOnOneRoot) {
  test::TempDir root;
  const fs::path folder = root / "desktop-exec-smoke";
  const fs::path view = folder / "ws-smoke-1/TravelApp/HomeView.swift";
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
    EXPECT_FALSE(fs::exists(folder / "executor.lock"));
    EXPECT_EQ(test::read_text(folder / "executor.json"),
              "{\n  \"executor_id\": \"exec-desktop-smoke\",\n  \"project_id\": \"exec-desktop-smoke-proj\"\n}");
  }
}

// A folder lock held by a live process is a setup failure: the run stops
// with 101 and says which step failed, nothing more on standard output.
TEST(SelfTests, ExecutorSmokeStopsWhenTheFolderIsTaken) {
  test::TempDir root;
  test::write_text(root / "desktop-exec-smoke/executor.lock", fmt::format("{}\n", ::getpid()));
  const Output r = run_switch("--executor-smoke", root.path());
  EXPECT_EQ(r.status, 101);
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines.back(), "[task] \"p2-01-smoke-002\" -> HTTP 200");
  EXPECT_NE(r.err.find("host start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fmt::format("another executor instance is running (pid {})", ::getpid())), std::string::npos)
      << r.err;
}

TEST(SelfTests, WatchdogSmokeProtocol) {
  test::TempDir root;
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
  EXPECT_FALSE(fs::exists(root / "desktop-watchdog-smoke/executor.lock"));
}

// The cloud client against the in-process mock cloud; the temporary image
// is gone afterwards. Run under a private temporary folder so a file left
// behind would be seen.
TEST(SelfTests, CloudSmokeMockProtocol) {
  test::TempDir root, tmp;
  const CmdSpec spec = CmdSpec::make(KESTRO_EXE, root.path())
                           .arg("--cloud-smoke-mock")
                           .env_set("KESTRO_WORKSPACE_ROOT", root.path().string())
                           .env_set("TMPDIR", tmp.path().string())
                           .env_set("KESTRO_CLOUD_TOKEN", "smoke-token");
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
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace kestro
