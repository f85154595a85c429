// ctest-labels: integration
#include <gtest/gtest.h>

#include <sstream>

#include "kestro/agent.hpp"
#include "kestro/environment.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using context::PermissionScope;

struct Line {
  std::uint64_t seq;
  std::string action;
  std::string result;
  std::string detail;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << l.seq << " " << l.action << " " << l.result << " " << debug_quote(l.detail);
}

// The audit file read back line by line as JSON, the way any reader would.
std::vector<Line> audit_lines(const fs::path& root, const std::string& project_id) {
  std::vector<Line> out;
  std::istringstream in(test::read_text(root / ".audit/audit.jsonl"));
  for (std::string text; std::getline(in, text);) {
    const auto v = json::parse(text).value();
    EXPECT_EQ(v.size(), 6U) << text;
    EXPECT_EQ(v.at("project_id"), project_id) << text;
    EXPECT_GT(v.at("at_millis").get<std::int64_t>(), 0) << text;
    out.push_back(Line{v.at("seq").get<std::uint64_t>(), v.at("action").get<std::string>(),
                       v.at("result").get<std::string>(), v.at("detail").get<std::string>()});
  }
  return out;
}

LocalAgent make_agent(const fs::path& root, PermissionScope scope) {
  return LocalAgent::with_scope(root, "proj", scope).value();
}

StreamMessage message(std::string channel, std::uint64_t seq, std::string task_id, StreamPayload payload) {
  return StreamMessage{"1", std::move(channel), seq, std::move(task_id), std::move(payload)};
}

// One agent folder, three agents of different scopes taking turns at every
// kind of action; then the audit file must tell the whole story, numbered
// straight through.
TEST(LocalAgent, ScenarioLeavesOneNumberedTrail) {
  test::TempDir dir("kestro-agent");
  const fs::path root = dir.path();
  // No Swift compiler: the checks run their structural scan on any machine.
  test::EnvGuard swiftc("KESTRO_SWIFTC", (root / "no-swiftc").string());
  auto ro = make_agent(root, PermissionScope::ReadOnly);
  auto rw = make_agent(root, PermissionScope::WriteWorkspace);
  auto admin = make_agent(root, PermissionScope::Admin);
  const fs::path ws = root / "workspaces/proj";
  EXPECT_TRUE(fs::is_directory(root / "workspaces"));
  EXPECT_EQ(rw.workspace_root(), root / "workspaces");

  // Files.
  EXPECT_EQ(ro.file_write("notes.txt", "x").error().display(),
            "permission denied: agent action FileWrite requires WriteWorkspace, granted ReadOnly");
  EXPECT_TRUE(fs::is_empty(root / "workspaces"));
  const std::string written = fmt::format("write notes/a.txt (5 bytes) -> {}", (ws / "notes/a.txt").string());
  EXPECT_EQ(rw.file_write("notes/a.txt", "hello").value(), written);
  EXPECT_EQ(test::read_text(ws / "notes/a.txt"), "hello");
  EXPECT_EQ(rw.file_write("../escape.txt", "x").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_FALSE(fs::exists(root / "workspaces/escape.txt"));
  test::write_text(ws / "run.log", "ok \xff\n");
  EXPECT_EQ(ro.file_read("notes/a.txt").value(), "hello");
  EXPECT_EQ(ro.read_log("run.log").value(), "ok \xEF\xBF\xBD\n");
  EXPECT_EQ(ro.read_log("missing.log").error().kind(), ErrorKind::Io);  // not audited

  // Commands.
  EXPECT_EQ(ro.run_command("git", {"status"}, 5).error().message(),
            "agent action RunCommand requires WriteWorkspace, granted ReadOnly");
  EXPECT_EQ(rw.run_command("git.exe", {"status"}, 5).error().display(),
            "permission denied: command 'git.exe' not in toolchain whitelist");
  ASSERT_EQ(rw.run_command("git", {"init", "-q"}, 30).value().exit_code, 0);
  const auto status = rw.run_command("git", {"status", "--short"}, 30).value();
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.stdout_text.find("notes/"), std::string::npos);  // ran in the project folder
  const auto failing = rw.run_test("sh", {"-c", "echo out; exit 2"}, 30).value();
  EXPECT_EQ(failing, (CmdOutput{2, "out\n", ""}));
  // A time-out of 0 is the shortest limit, not none: a command that never
  // ends by itself is stopped.
  EXPECT_EQ(rw.run_test("sh", {"-c", "sleep 600"}, 0).error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(rw.run_command("git", {}, 30).value().exit_code, 1);  // no arguments: two blanks before the arrow

  // Installs are only authorised, never performed.
  ASSERT_TRUE(environment::is_official_source("git"));
  EXPECT_EQ(rw.install_tool("git").error().message(),
            "agent action InstallTool requires InstallTool, granted WriteWorkspace");
  const std::string authorised =
      "install_tool git authorized (official source + scope=Admin); delegate to EnvironmentManager 8-step install";
  EXPECT_EQ(admin.install_tool("git").value(), authorised);
  EXPECT_EQ(admin.install_tool("evil-tool").error().display(),
            "permission denied: install denied: evil-tool not in official source registry");

  // Offline repair over a Swift workspace the structural scan judges.
  test::write_text(ws / "Sources/View.swift", "let v: Widget\n");
  const fs::path marker = ws / "tested";
  const CmdSpec touch = CmdSpec::make("sh", ws).arg("-c").arg("touch tested; echo tests passed");
  EXPECT_EQ(ro.repair_offline({}, touch, 5).error().message(),
            "agent action Repair requires WriteWorkspace, granted ReadOnly");
  const auto recheck_failed = rw.repair_offline({{"Sources/Other.swift", "struct Other {}\n"}}, touch, 5).error();
  EXPECT_EQ(recheck_failed.kind(), ErrorKind::Other);
  EXPECT_EQ(recheck_failed.message(),
            "repair recheck failed: 1 issues remain ([\"Sources/View.swift:1 undeclared_type\"])");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(test::read_text(ws / "Sources/Other.swift"), "struct Other {}\n");  // fixes stay

  const auto report = rw.repair_offline({{"Sources/View.swift", "struct Widget {}\nlet v: Widget\n"}}, touch, 30);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, (RepairReport{{"Sources/View.swift"}, 1, "fallback-structural", 0, "tests passed\n", true}));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(json::dump(to_json(*report)),
            R"({"fixed":["Sources/View.swift"],"baseline_issues":1,"engine":"fallback-structural",)"
            R"("test_exit_code":0,"test_stdout":"tests passed\n","passed":true})");

  const CmdSpec failing_test = CmdSpec::make("sh", ws).arg("-c").arg("exit 3");
  EXPECT_EQ(rw.repair_offline({}, failing_test, 30).error().message(), "repair test failed: sh exit=3");

  // Checks and project generation on the repaired sources.
  const auto check = ro.static_check().value();
  EXPECT_TRUE(check.passed);
  EXPECT_EQ(ro.generate_code("Travel").error().kind(), ErrorKind::PermissionDenied);  // not audited
  const std::string generated =
      fmt::format("scaffold Travel: xcodeproj={} pbxproj={}", (ws / "Travel.xcodeproj").string(),
                  (ws / "Travel.xcodeproj/project.pbxproj").string());
  EXPECT_EQ(rw.generate_code("Travel").value(), generated);
  EXPECT_TRUE(fs::exists(ws / "Travel.xcodeproj/project.pbxproj"));

  // The offline queue: a task already claimed, and a task queued twice, are dropped.
  EXPECT_TRUE(rw.claim("t2"));
  EXPECT_FALSE(rw.claim("t2"));
  rw.enqueue_offline("t1", "a");
  rw.enqueue_offline("t2", "b");
  rw.enqueue_offline("t1", "c");
  EXPECT_EQ(rw.drain_offline(), (std::vector<std::pair<std::string, std::string>>{{"t1", "a"}}));
  EXPECT_TRUE(rw.drain_offline().empty());
  EXPECT_EQ(rw.claimed_count(), 2U);
  EXPECT_TRUE(rw.is_claimed("t1"));

  // The task stream.
  StreamPayload node;
  node.node = PlanNode{"n1", "Build", std::nullopt, "running", std::nullopt};
  StreamPayload progress;
  progress.stage = "build";
  progress.percent = 40;
  StreamPayload log;
  log.level = "info";
  log.text = "compiling";
  EXPECT_EQ(rw.stream_feed({message("plan", 1, "t1", node), message("progress", 3, "t1", progress),
                            message("log", 2, "t1", log), message("log", 2, "t1", progress),
                            message("log", 9, "", log)}),
            3U);
  const auto view = rw.stream_view("t1");
  EXPECT_EQ(view.cursor, 3U);
  EXPECT_EQ(view.plan_nodes, std::vector<PlanNode>{*node.node});
  EXPECT_EQ(view.progress, (ProgressState{"build", 40, ""}));
  ASSERT_EQ(view.logs.size(), 1U);
  EXPECT_EQ(view.logs[0].text, "compiling");
  EXPECT_EQ(rw.stream_since("t1", 1).size(), 2U);
  EXPECT_EQ(rw.stream_cursor("t1"), 3U);
  EXPECT_EQ(rw.stream_cursor("nobody"), 0U);

  // Deliveries, two folders down from the agent's own.
  const DeliveryBuild refused{"b0", "acme", "p1", "done", 1, {}};
  EXPECT_EQ(ro.delivery_record_build(refused).error().message(),
            "agent action FileWrite requires WriteWorkspace, granted ReadOnly");
  EXPECT_EQ(ro.delivery_ingest_artifact("acme", "p1", "app.ipa", "IPA").error().kind(), ErrorKind::PermissionDenied);
  const auto artifact = rw.delivery_ingest_artifact("acme", "p1", "app.ipa", "IPA").value();
  EXPECT_EQ(artifact.sha256, environment::sha256_hex("IPA"));
  EXPECT_TRUE(rw.delivery_record_build(DeliveryBuild{"b1", "acme", "p1", "done", 100, {artifact}}));
  EXPECT_TRUE(fs::exists(root / "delivery/delivery/acme/p1/builds.json"));
  EXPECT_EQ(ro.delivery_list_builds("acme", "p1").value().at(0).build_id, "b1");
  EXPECT_EQ(ro.delivery_list_artifacts("acme", "p1").value(), std::vector<DeliveryArtifact>{artifact});
  EXPECT_EQ(ro.delivery_read_artifact("acme", "p1", "app.ipa").value(), "IPA");
  EXPECT_EQ(ro.delivery_read_artifact("acme", "p1", "../x").error().kind(), ErrorKind::PermissionDenied);

  const std::vector<std::string> startup = rw.startup_log();
  EXPECT_EQ(startup, (std::vector<std::string>{
                         "agent.start mode=offline",
                         "agent.start no_wire_client_constructed=true",
                         "agent.start no_network_endpoint=true",
                         "agent.start workspace_root=" + (root / "workspaces").string(),
                         "agent.start audit_path=" + (root / ".audit/audit.jsonl").string() +
                             " (outside workspace root, append-only)",
                         "agent.start scope=WriteWorkspace",
                     }));

  const std::vector<Line> want = {
      {1, "file_write", "denied", "notes.txt"},
      {2, "file_write", "ok", written},
      {3, "file_write", "denied", "../escape.txt"},
      {4, "file_read", "ok", "read notes/a.txt"},
      {5, "read_log", "ok", "read run.log (5 bytes)"},
      {6, "run_command", "denied", "git"},
      {7, "run_command", "denied", "git.exe"},
      {8, "run_command", "ok", "git init -q -> exit=0"},
      {9, "run_command", "ok", "git status --short -> exit=0"},
      {10, "run_test", "failed", "sh -c echo out; exit 2 -> exit=2"},
      {11, "run_command", "failed", "git  -> exit=1"},
      {12, "install_tool", "denied", "git"},
      {13, "install_tool", "ok", authorised},
      {14, "install_tool", "denied", "evil-tool"},
      {15, "repair", "check", "baseline check engine=fallback-structural issues=1"},
      {16, "repair", "fixed", "fix Sources/Other.swift"},
      {17, "repair", "failed", "recheck engine=fallback-structural still 1 issues"},
      {18, "repair", "check", "baseline check engine=fallback-structural issues=1"},
      {19, "repair", "fixed", "fix Sources/View.swift"},
      {20, "repair", "ok", "recheck engine=fallback-structural clean"},
      {21, "repair", "ok", "test sh -> exit=0 PASS"},
      {22, "repair", "check", "baseline check engine=fallback-structural issues=0"},
      {23, "repair", "ok", "recheck engine=fallback-structural clean"},
      {24, "repair", "failed", "test sh -> exit=3 FAILED"},
      {25, "static_check", "ok", "engine=fallback-structural issues=0 passed=true"},
      {26, "generate_code", "ok", generated},
      {27, "delivery_ingest_artifact", "ok", "acme/p1/app.ipa (3 bytes)"},
      {28, "delivery_record_build", "ok", "b1 status=done artifacts=1"},
      {29, "delivery_list_builds", "ok", "acme/p1 -> 1 builds"},
      {30, "delivery_list_artifacts", "ok", "acme/p1 -> 1 files"},
      {31, "delivery_read_artifact", "ok", "acme/p1/app.ipa (3 bytes)"},
  };
  EXPECT_EQ(audit_lines(root, "proj"), want);
  EXPECT_EQ(rw.audit().list().value().size(), want.size());

  // A new agent on the same folder carries the numbering on.
  auto later = make_agent(root, PermissionScope::ReadOnly);
  later.append_audit("read_log", "again", "ok");
  EXPECT_EQ(later.audit().list().value().back().seq, want.size() + 1);
}

// A flood of output keeps its head and its tail, as a cloud task's does.
TEST(LocalAgent, ACommandsOutputKeepsItsHeadAndTail) {
  test::TempDir dir("kestro-agent");
  auto agent = make_agent(dir.path(), PermissionScope::WriteWorkspace);
  const auto flood = agent.run_command("sh", {"-c", "head -c 5000000 /dev/zero | tr '\\0' a; echo end"}, 30).value();
  EXPECT_EQ(flood.stdout_cut, 5000004 - process::kCommandOutputKept);
  EXPECT_TRUE(flood.stdout_text.starts_with("aaaa"));
  EXPECT_TRUE(flood.stdout_text.ends_with("aaend\n"));
  EXPECT_NE(flood.stdout_text.find(process::cut_note(flood.stdout_cut)), std::string::npos);
}

TEST(LocalAgent, SecretsNeverReachTheAuditFile) {
  test::TempDir dir("kestro-agent");
  auto agent = make_agent(dir.path(), PermissionScope::WriteWorkspace);
  ASSERT_TRUE(agent.run_command("sh", {"-c", "true", "password=hunter2", "Authorization: Bearer abc.DEF-123"}, 30));
  agent.append_audit("read_log", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ok");
  const std::string text = test::read_text(dir / ".audit/audit.jsonl");
  for (const char* secret : {"hunter2", "abc.DEF-123", "abcdefghijklmnopqrstuvwxyz0123456789"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  const auto entries = agent.audit().list().value();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].detail, "sh -c true password=[REDACTED] Authorization: Bearer [REDACTED] -> exit=0");
}

TEST(LocalAgent, ProjectIdThatIsNotOneFolderReachesNoDisk) {
  test::TempDir dir("kestro-agent");
  auto agent = LocalAgent::with_scope(dir / "agent", "../escape", PermissionScope::Admin).value();
  EXPECT_EQ(agent.run_command("sh", {"-c", "true"}, 5).error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(agent.static_check().error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(agent.generate_code("App").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(agent.file_write("a.txt", "x").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_FALSE(fs::exists(dir / "agent/escape"));
}

// The number of an entry is the count of readable entries before it, plus
// one: a corrupt line, invalid UTF-8 included, does not count (numbers may
// repeat after one) and hides none of the others.
TEST(LocalAgent, NumberingCountsReadableEntries) {
  const std::string good = R"({"seq":7,"at_millis":1,"action":"a","project_id":"p","detail":"d","result":"ok"})";
  struct Case {
    const char* name;
    std::string existing;
    std::vector<std::uint64_t> want_seqs;  // of two entries appended in turn
  } cases[] = {
      {"fresh", "", {1, 2}},
      {"good, blank and broken lines", good + "\n" + good + "\r\n\n  \n{broken\n" + good + "\n", {4, 5}},
      {"invalid UTF-8", good + "\n\xff\n", {2, 3}},
  };
  for (const auto& c : cases) {
    test::TempDir dir("kestro-agent");
    auto agent = make_agent(dir.path(), PermissionScope::ReadOnly);
    const fs::path log = dir / ".audit/audit.jsonl";
    if (!c.existing.empty()) test::write_text(log, c.existing);
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 2; ++i) {
      agent.append_audit("probe", "n", "ok");
      const std::string text = test::read_text(log);
      const auto last = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1)).value();
      seqs.push_back(last.at("seq").get<std::uint64_t>());
    }
    EXPECT_EQ(seqs, c.want_seqs) << c.name;
  }
}

}  // namespace
}  // namespace kestro
