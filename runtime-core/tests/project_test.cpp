// ctest-labels: integration
#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/project.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Each step of a scenario opens a fresh controller on the same data folder,
// so everything asserted afterwards was read back from disk.
struct DataFolder {
  test::TempDir dir;
  fs::path data = dir / "data";

  ProjectController open() {
    auto c = ProjectController::open(data, "exec-test");
    if (!c) ADD_FAILURE() << c.error().display();
    return std::move(c).value();
  }

  // The desktop's default local step: marker files through a file manager
  // that records into the same databases.
  project::StepFn writer(std::string project_id) {
    auto store = std::make_shared<SharedMemory>(MemoryManager::open(data / "meta.db", data / "project.db").value());
    auto files = std::make_shared<FileManager>(data, store);
    files->set_task_id(project_id);
    auto ctx = OpContext::make(project_id, "session-" + project_id, context::PermissionScope::WriteWorkspace, "run");
    return [files, ctx](std::string_view step) { return project::local_step_write_file(*files, ctx, step); };
  }
};

std::vector<std::string> statuses(const std::vector<project::PlanStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.status);
  return out;
}

TEST(ProjectController, CreateRunAndViewAcrossReopens) {
  DataFolder f;
  {
    auto c = f.open();
    const Project p = c.create_project("p1", "旅行", "swift", "做一个旅行记录").value();
    EXPECT_EQ(p.plan, project::default_plan());
    const PlanView v = c.plan_view("p1").value();
    EXPECT_EQ(v.task_status, "CREATED");
    EXPECT_EQ(statuses(v.steps), std::vector<std::string>(6, "pending"));
    EXPECT_TRUE(v.exec_log.empty());
    EXPECT_TRUE(v.files.empty());
  }
  {
    auto c = f.open();
    EXPECT_EQ(c.list_projects().value(), std::vector<std::string>{"p1"});
    const PlanView v = c.run_plan("p1", f.writer("p1")).value();
    EXPECT_EQ(v.task_status, "COMPLETED");
    EXPECT_EQ(statuses(v.steps), std::vector<std::string>(6, "done"));
    EXPECT_EQ(v.files, (std::vector<std::string>{"KESTRO/README.md", "KESTRO/notes.txt", "Sources/App.swift"}));
  }
  {
    auto c = f.open();
    auto& mm = c.memory();
    const Task task = Task::from_json(mm.load_checkpoint("p1").value().value()).value();
    EXPECT_EQ(task.status, TaskStatus::Completed);
    EXPECT_TRUE(task.started_at_millis.has_value());
    EXPECT_EQ(mm.get_project_memory("p1", "exec_log").value(), "[]");
    const auto decisions = mm.list_decisions("p1").value();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].chosen, "done");
    EXPECT_EQ(decisions[0].options, R"(["done","failed"])");
    EXPECT_EQ(decisions[0].question, "计划执行");
    EXPECT_EQ(mm.get_session("session-p1").value(), (SessionState{"running", "结果交付"}));
    const auto events = mm.file_timeline_for_task("p1", "p1").value();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].path, "Sources/App.swift");
    EXPECT_EQ(test::read_text(f.data / "p1/Sources/App.swift"),
              "// 本地步骤[代码生成]产物（KESTRO 生成，仅步骤结果不暴露推理）\n");
    EXPECT_NE(mm.get_project_memory("p1", "project_record").value()->find("\"需求理解\""), std::string::npos);

    auto again = c.run_plan("p1", f.writer("p1"));
    EXPECT_EQ(again.error().display(), "invalid state: cannot start from COMPLETED");
    ASSERT_TRUE(c.restart("p1"));
    EXPECT_EQ(c.task_status("p1").value(), TaskStatus::Created);
  }
  {
    // A restarted task finds every step finished and completes at once.
    auto c = f.open();
    int calls = 0;
    const PlanView v = c.run_plan("p1", [&](std::string_view) -> Result<std::string> {
                          ++calls;
                          return std::string("x");
                        }).value();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(v.task_status, "COMPLETED");
  }
}

TEST(ProjectController, FailingStepsAreRepairedOrLogged) {
  DataFolder f;
  {
    auto c = f.open();
    ASSERT_TRUE(c.create_project("p2", "n", "ts", "r"));
    int codegen_calls = 0;
    const std::string long_text(300, 'x');
    const PlanView v = c.run_plan("p2", [&](std::string_view step) -> Result<std::string> {
                          if (step == "代码生成" && ++codegen_calls == 1) return fail(Error::io("disk\n  full\tnow"));
                          if (step == "本地检查") return fail(Error::other(long_text));
                          return std::string("ok");
                        }).value();
    EXPECT_EQ(statuses(v.steps), (std::vector<std::string>{"done", "done", "done", "failed", "done", "done"}));
    EXPECT_EQ(v.task_status, "RUNNING");
    ASSERT_EQ(v.exec_log.size(), 2u);
    EXPECT_EQ(v.exec_log[0].error, "io error: disk\n  full\tnow");
    EXPECT_EQ(v.exec_log[0].fix, "定位并修正生成产物（本地修复）");
    EXPECT_EQ(v.exec_log[0].result, "repaired");
    EXPECT_EQ(v.exec_log[1].error, long_text);
    EXPECT_EQ(v.exec_log[1].result, "failed");
  }
  {
    auto c = f.open();
    auto& mm = c.memory();
    const auto errors = mm.list_errors("p2").value();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].error_signature, "io error: disk full now");
    EXPECT_EQ(errors[0].status, "resolved");
    EXPECT_EQ(errors[0].task_id, "p2");
    EXPECT_EQ(errors[1].error_signature, std::string(120, 'x'));
    EXPECT_EQ(errors[1].raw_error.size(), 300u);
    EXPECT_EQ(errors[1].status, "open");
    EXPECT_EQ(mm.list_decisions("p2").value().at(0).chosen, "failed");
    EXPECT_EQ(c.exec_log("p2").value().size(), 2u);

    // Still running after a reopen: the next run starts nothing, reruns the
    // failed step and completes; the repair log keeps growing from disk.
    ASSERT_TRUE(c.record_repair("p2", "manual", "fixed by hand", "repaired"));
    const PlanView v = c.run_plan("p2", f.writer("p2")).value();
    EXPECT_EQ(v.task_status, "COMPLETED");
    EXPECT_EQ(statuses(v.steps), std::vector<std::string>(6, "done"));
    EXPECT_EQ(v.files, std::vector<std::string>{"KESTRO/notes.txt"});
    EXPECT_EQ(v.exec_log.size(), 3u);
    EXPECT_EQ(mm.list_decisions("p2").value().at(1).chosen, "done");
  }
}

TEST(ProjectController, RunningLimitAndTaskOperations) {
  DataFolder f;
  auto c = f.open();
  for (std::string id : {"a", "b", "c", "d"}) ASSERT_TRUE(c.create_project(id, id, "ts", ""));
  for (std::string id : {"a", "b", "c"}) EXPECT_EQ(c.start(id).value(), TaskStatus::Running);
  auto refused = c.start("d");
  EXPECT_EQ(refused.error().kind(), ErrorKind::ResourceExhausted);
  EXPECT_EQ(refused.error().message(), "并发任务数已达上限 3/3");
  EXPECT_EQ(c.run_plan("d", f.writer("d")).error().message(), "并发任务数已达上限 3/3");
  EXPECT_EQ(c.task_status("d").value(), TaskStatus::Ready);

  EXPECT_EQ(c.pause("a").value(), TaskStatus::Paused);
  EXPECT_EQ(c.start("d").value(), TaskStatus::Running);
  EXPECT_EQ(c.start("d").value(), TaskStatus::Running);  // already running: nothing applied
  EXPECT_EQ(c.start("a").error().message(), "并发任务数已达上限 3/3");
  EXPECT_EQ(c.task_status("a").value(), TaskStatus::Resuming);
  EXPECT_EQ(c.cancel("b").value(), TaskStatus::Cancelled);
  EXPECT_EQ(c.start("a").value(), TaskStatus::Running);
  EXPECT_EQ(c.start("b").error().display(), "invalid state: cannot start from CANCELLED");
  EXPECT_EQ(c.resume("c").error().message(), "cannot apply Resume from RUNNING");
  EXPECT_EQ(c.start("none").error().display(), "not found: none");

  // The count lives in memory: a fresh controller starts from zero.
  auto fresh = f.open();
  EXPECT_EQ(fresh.running(), 0u);
  ASSERT_TRUE(fresh.create_project("e", "e", "ts", ""));
  EXPECT_EQ(fresh.start("e").value(), TaskStatus::Running);
}

TEST(ProjectController, RecordsFilesAndRefusals) {
  DataFolder f;
  auto c = f.open();
  EXPECT_EQ(c.create_project("  ", "n", "ts", "").error().display(), "project_id 不能为空");
  for (const std::string id : {"a/b", "..", "a\\b", "c:d"}) {
    auto r = c.create_project(id, "n", "ts", "");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().path(), (f.data / id).string());
    EXPECT_EQ(r.error().workspace(), f.data.string());
    EXPECT_EQ(c.project_files(id).error().kind(), ErrorKind::OutOfWorkspace);
  }
  EXPECT_TRUE(c.list_projects().value().empty());
  EXPECT_EQ(c.memory().list_checkpoints("..").value().size(), 0u);

  EXPECT_EQ(c.create_project(" p1", "n", "ts", "").value().project_id, " p1");
  ASSERT_TRUE(c.create_project("b", "n", "ts", ""));
  ASSERT_TRUE(c.create_project("a", "n", "ts", ""));
  ASSERT_TRUE(c.persist_exec_log("c", {RepairRecord{1, "e", "f", "failed"}}));
  EXPECT_EQ(c.list_projects().value(), (std::vector<std::string>{" p1", "a", "b", "c"}));
  EXPECT_EQ(c.exec_log("c").value(), (std::vector<RepairRecord>{{1, "e", "f", "failed"}}));
  EXPECT_TRUE(c.exec_log("a").value().empty());
  EXPECT_EQ(c.get_project("c").error().display(), "not found: project c");
  EXPECT_EQ(c.plan_view("c").error().display(), "not found: project c");

  test::write_text(f.data / "a/src/main.ts", "x");
  test::write_text(f.data / "a/deep/.kestro/hidden.txt", "x");
  test::write_text(f.data / "a/deep/x.txt", "x");
  fs::create_directories(f.data / "a/empty");
  fs::create_directory_symlink("..", f.data / "a/deep/up");
  test::write_text(f.dir / "outside/secret.txt", "x");
  fs::create_directory_symlink(f.dir / "outside", f.data / "a/out");
  EXPECT_EQ(c.project_files("a").value(), (std::vector<std::string>{"deep/x.txt", "src/main.ts"}));
  EXPECT_TRUE(c.project_files("nothing").value().empty());

  // A missing task shows as UNKNOWN; broken records fail as Serialize.
  ASSERT_TRUE(c.memory().delete_checkpoint("b"));
  EXPECT_EQ(c.plan_view("b").value().task_status, "UNKNOWN");
  ASSERT_TRUE(c.memory().upsert_project_memory("b", "project_record", R"({"project_id":"b"})", std::nullopt));
  EXPECT_EQ(c.get_project("b").error().display(), "serialize error: missing field `name`");
  ASSERT_TRUE(c.memory().upsert_project_memory("b", "exec_log", R"([{"at_millis":1}])", std::nullopt));
  EXPECT_EQ(c.exec_log("b").error().kind(), ErrorKind::Serialize);

  // Creating again resets record and task but keeps the log.
  ASSERT_TRUE(c.start("a"));
  ASSERT_TRUE(c.persist_exec_log("a", {RepairRecord{2, "e", "f", "repaired"}}));
  ASSERT_TRUE(c.create_project("a", "renamed", "ts", ""));
  EXPECT_EQ(c.task_status("a").value(), TaskStatus::Created);
  EXPECT_EQ(c.get_project("a").value().name, "renamed");
  EXPECT_EQ(c.exec_log("a").value().size(), 1u);
}

TEST(ProjectController, RecordJsonAndPresence) {
  Project p{"p", "名", "ts", "r", {project::PlanStep::make("本地检查", ExecLocation::Local)}, 7};
  EXPECT_EQ(project::to_json(p),
            R"({"project_id":"p","name":"名","language":"ts","requirement":"r",)"
            R"("plan":[{"name":"本地检查","location":"Local","status":"pending"}],"created_at_millis":7})");
  EXPECT_EQ(project::project_from_json(project::to_json(p)).value(), p);
  EXPECT_EQ(project::project_from_json(R"({"project_id":"p","name":"","language":"","requirement":"",)"
                                       R"("plan":[{"name":"x","location":"local","status":"done"}],"created_at_millis":1})")
                .error()
                .message(),
            "unknown variant `local`, expected `Local` or `Cloud`");
  PlanView v{"p", "RUNNING", p.plan, {{1, "e", "f", "repaired"}}, {"a.txt"}};
  EXPECT_EQ(project::to_json(v),
            R"({"project_id":"p","task_status":"RUNNING","steps":[{"name":"本地检查","location":"Local",)"
            R"("status":"pending"}],"exec_log":[{"at_millis":1,"error":"e","fix":"f","result":"repaired"}],)"
            R"("files":["a.txt"]})");

  EXPECT_EQ(project::error_signature("  a \n\t b\u3000c  "), "a b c");
  EXPECT_EQ(project::error_signature(std::string(50, ' ') + std::string(130 * 3, 'x')).size(), 120u);
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "错";
  EXPECT_EQ(project::error_signature(wide), wide.substr(0, 120 * 3));

  test::TempDir dir;
  clock::ManualClock manual;
  auto c = ProjectController::open(dir / "data", "exec-9", [&] { return manual.mono(); }).value();
  EXPECT_EQ(c.executor_id(), "exec-9");
  EXPECT_EQ(c.online_status(), ExecutorStatus::Unregistered);
  c.register_executor();
  EXPECT_EQ(c.online_status(), ExecutorStatus::Online);
  manual.advance(std::chrono::seconds(30));
  EXPECT_TRUE(c.presence().check_timeout());
  EXPECT_EQ(c.presence().reconnect(), std::chrono::seconds(5));
  c.heartbeat();
  EXPECT_EQ(c.online_status(), ExecutorStatus::Online);

  test::write_text(dir / "file", "x");
  EXPECT_EQ(ProjectController::open(dir / "file/data", "e").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace kestro
