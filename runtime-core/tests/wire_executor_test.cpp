// ctest-labels: integration
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestro/memory.hpp"
#include "kestro/wire_executor.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using wire_mock::LogEntry;

constexpr std::string_view kExecutor = "exec-1";
constexpr std::string_view kProject = "p1";

json::Value js(std::string_view text) { return json::parse(text).value(); }

wire::PermissionScope full_scope() { return {{"workspace", "global"}, {"workspace", "global"}, true, {"test", "build"}}; }

WireTask make_task(std::string id, std::string tool, json::Value args, wire::PermissionScope scope = full_scope()) {
  WireTask t;
  t.task_id = std::move(id);
  t.customer_id = "c1";
  t.project_id = std::string(kProject);
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.language = "swift";
  t.tool_name = std::move(tool);
  t.arguments = std::move(args);
  t.permission_scope = std::move(scope);
  t.timeout = 30;
  return t;
}

// One mock router, one registered executor rooted in a temporary folder.
class Scenario {
 public:
  explicit Scenario(bool with_store = false) {
    auto m = wire_mock::start(0);
    if (!m) throw std::runtime_error(m.error().display());
    mock_ = *m;
    auto client = WireClient::make(mock_.base_url, std::string(kExecutor), std::string(kProject));
    if (!client) throw std::runtime_error(client.error().display());
    exec_.emplace(WireExecutor::make(std::move(*client), dir_ / "root"));
    if (with_store) {
      auto store = MemoryManager::open(dir_ / "meta.db", dir_ / "project.db");
      if (!store) throw std::runtime_error(store.error().display());
      exec_.emplace(std::move(*exec_).with_memory(std::move(*store)));
    }
    if (auto r = exec_->client().register_executor(); !r) throw std::runtime_error(r.error().display());
    mock_.with_state([](MockState& s) { s.received.clear(); });
  }

  WireExecutor& exec() { return *exec_; }
  fs::path workspace() const { return dir_ / "root" / "ws"; }
  const fs::path& dir() const { return dir_.path(); }

  // Queues the task for this executor as the router would after POST /task,
  // without the router's own contract check, so a broken task can be served.
  void queue(const WireTask& t) {
    mock_.with_state([&](MockState& s) {
      s.tasks[t.task_id] = wire_mock::MockTask{t, std::string(kExecutor), "CREATED", std::nullopt};
      s.order.push_back(t.task_id);
    });
  }

  // Queues, claims and runs one task through the router.
  ExecutionOutcome run(const WireTask& t) {
    queue(t);
    auto o = exec_->run_once();
    EXPECT_TRUE(o) << o.error().display();
    EXPECT_TRUE(o && *o);
    return o && *o ? **o : ExecutionOutcome{};
  }

  MockState state() const {
    return mock_.with_state([](const MockState& s) { return s; });
  }

  // Everything the router received for an accepted task, in order, with the
  // texts the executor itself writes; returns the result the router stored.
  WireResult expect_accepted_conversation(const WireTask& t) {
    const MockState s = state();
    const std::string id = t.task_id;
    std::vector<std::string> expected = {fmt::format("GET /task/poll/{}", kExecutor), "POST /task_created",
                                         "POST /heartbeat/" + id, "POST /log/" + id, "POST /log/" + id};
    if (!s.uploads.empty()) expected.push_back("POST /upload/" + id);
    for (auto line : {"POST /result/" + id, std::string("POST /status_changed"), "POST /log/" + id}) {
      expected.push_back(line);
    }
    EXPECT_EQ(s.received, expected);
    EXPECT_EQ(s.task_created, (std::vector<wire_mock::TaskCreatedEntry>{{id, true, std::nullopt}}));
    EXPECT_EQ(s.heartbeats.size(), 1u);
    const WireResult r = s.tasks.at(id).result.value_or(WireResult{});
    const std::string closing =
        r.error ? fmt::format("result ready ok=false code={} msg={}", r.error->code, r.error->message)
                : std::string("result ready ok=true");
    const std::vector<LogEntry> logs = {
        {id, 1, "info", fmt::format("executor {} claimed task {} (tool={}, language={})", kExecutor, id, t.tool_name,
                                    t.language)},
        {id, 2, "info",
         fmt::format("executing tool {} with permission_scope {}", t.tool_name, t.permission_scope.debug())},
        {id, 3, r.ok ? "info" : "error", closing},
    };
    EXPECT_EQ(s.logs, logs);
    EXPECT_EQ(s.status_changed,
              (std::vector<wire_mock::StatusChangedEntry>{{id, "RUNNING", r.ok ? "VERIFYING" : "FAILED"}}));
    return r;
  }

 private:
  TempDir dir_{"kestro-exec"};
  MockRouter mock_;
  std::optional<WireExecutor> exec_;
};

void expect_failure(const WireResult& r, std::string_view code, std::string_view message) {
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, code);
  EXPECT_EQ(r.error->message, message);
  EXPECT_FALSE(r.output);
}

// ---- claim, refusal and dispatch ------------------------------------------------

TEST(WireExecutor, CloudKindIsAnsweredAsNotSupportedWithoutAnyGrant) {
  Scenario sc;
  const WireTask t = make_task("t-build", "build", nullptr, {});
  const ExecutionOutcome o = sc.run(t);
  EXPECT_EQ(o, (ExecutionOutcome{"t-build", "build", R"({"fallback":"cloud_orchestration","not_supported":true})",
                                 std::nullopt, std::nullopt, true}));
  const WireResult r = sc.expect_accepted_conversation(t);
  EXPECT_EQ(r, WireResult::success(R"({"fallback":"cloud_orchestration","not_supported":true})"));
  // The names are exact: another spelling is an unknown tool.
  expect_failure(sc.exec().execute(make_task("t2", "Build", nullptr)), "TOOL_NOT_FOUND",
                 "tool not in whitelist: Build");
}

TEST(WireExecutor, ContractViolationIsRefusedAndTheNextPollGoesOn) {
  Scenario sc;
  WireTask broken = make_task("t-bad", "list_dir", nullptr);
  broken.timeout = 0;
  const std::string reason = broken.validate().error();
  sc.queue(broken);
  auto claimed = sc.exec().poll_claim();
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_FALSE(*claimed);

  MockState s = sc.state();
  EXPECT_EQ(s.received, (std::vector<std::string>{"GET /task/poll/exec-1", "POST /task_created", "POST /result/t-bad",
                                                  "POST /log/t-bad"}));
  EXPECT_EQ(s.task_created, (std::vector<wire_mock::TaskCreatedEntry>{{"t-bad", false, reason}}));
  EXPECT_EQ(s.tasks.at("t-bad").result, WireResult::fail("TOOL_CONTRACT_MISMATCH", reason));
  EXPECT_EQ(s.logs, (std::vector<LogEntry>{{"t-bad", 1, "error", "reject task: " + reason}}));
  EXPECT_TRUE(s.heartbeats.empty());
  EXPECT_TRUE(s.status_changed.empty());

  // Nothing waiting: none, with one poll only.
  auto idle = sc.exec().run_once();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  const ExecutionOutcome o = sc.run(make_task("t-next", "build", nullptr));
  EXPECT_TRUE(o.ok);
}

TEST(WireExecutor, ScopeDenialIsReportedAsFailedWithTheReason) {
  Scenario sc;
  wire::PermissionScope read_only{{"workspace"}, {}, false, {}};
  const WireTask t = make_task("t-deny", "create_file", js(R"({"path":"a.txt","content":"x"})"), read_only);
  const ExecutionOutcome o = sc.run(t);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error_code, "PERMISSION_DENIED");
  EXPECT_EQ(o.error_message, "create_file denied: permission_scope.write lacks workspace");
  expect_failure(sc.expect_accepted_conversation(t), "PERMISSION_DENIED",
                 "create_file denied: permission_scope.write lacks workspace");
  EXPECT_FALSE(fs::exists(sc.workspace() / "a.txt"));
}

TEST(WireExecutor, UnknownToolIsNotFound) {
  Scenario sc;
  const WireTask t = make_task("t-foo", "foo", js(R"({"x":1})"));
  sc.run(t);
  expect_failure(sc.expect_accepted_conversation(t), "TOOL_NOT_FOUND", "tool not in whitelist: foo");
}

TEST(WireExecutor, FailedResultReportIsReturnedAndEndsTheReport) {
  Scenario sc;
  // Never claimed, so the router refuses its result.
  const WireTask t = make_task("t-unclaimed", "build", nullptr);
  auto o = sc.exec().execute_and_report(t);
  ASSERT_FALSE(o);
  EXPECT_EQ(sc.state().received, (std::vector<std::string>{"POST /log/t-unclaimed", "POST /result/t-unclaimed"}));
}

TEST(WireExecutor, CrossProjectGuard) {
  Scenario sc;
  struct Case {
    const char* tool;
    const char* args;
    std::string task_project;
    const char* denied;  // nullptr: the guard lets it through to the store
  };
  const Case cases[] = {
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":" p2 "}})", "p1",
       R"(memory_put denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_get", R"({"query":{"project_id":"p2"}})", "p1",
       R"(memory_get denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_list", R"({"project_id":"p\"2"})", "p1",
       R"(memory_list denied: target project "p\"2" does not match authorized task project "p1")"},
      {"memory_export", R"({"project_id":"p1"})", "p1 ",
       R"(memory_export denied: target project "p1" does not match authorized task project "p1 ")"},
      {"memory_share_set", R"({"project_id":"p2"})", "p1",
       R"(memory_share_set denied: target project "p2" does not match authorized task project "p1")"},
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":"p1 "}})", "p1", nullptr},
      {"memory_put", R"({"kind":"error_memory","entry":{"project_id":7}})", "p1", nullptr},
      {"memory_list", R"({"project_id":"  "})", "p1", nullptr},
      {"memory_update", R"({"entry_id":"e","project_id":"p2"})", "p1", nullptr},
      {"knowledge_pool_revoke", R"({"entry_id":"e","project_id":"p2"})", "p1", nullptr},
  };
  for (const Case& c : cases) {
    WireTask t = make_task("t", c.tool, js(c.args));
    t.project_id = c.task_project;
    const WireResult r = sc.exec().execute(t);
    if (c.denied) {
      expect_failure(r, "PERMISSION_DENIED", c.denied);
    } else {
      expect_failure(r, "EXECUTION_FAILED", wire_executor::kNoMemoryStore);
    }
  }
  // The scope still decides after the guard.
  const WireTask no_write = make_task("t", "memory_put", js(R"({"entry":{"project_id":"p1"}})"),
                                      {{"workspace"}, {}, false, {}});
  expect_failure(sc.exec().execute(no_write), "PERMISSION_DENIED",
                 "memory_put denied: permission_scope.write lacks workspace");
}

TEST(WireExecutor, AuthorisationTools) {
  Scenario sc;
  struct Case {
    const char* tool;
    const char* args;
    const char* output;  // nullptr: refused
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"download", R"({"url":"http://"})", "download authorized for http:// (network granted)", nullptr, nullptr},
      {"download", R"({"url":"https://x.example/a"})", "download authorized for https://x.example/a (network granted)",
       nullptr, nullptr},
      {"download", R"({"url":"HTTPS://x"})", nullptr, "TOOL_CONTRACT_MISMATCH", "download url must be http(s)"},
      {"download", R"({"url":"ftp://x"})", nullptr, "TOOL_CONTRACT_MISMATCH", "download url must be http(s)"},
      {"download", R"({"url":5})", nullptr, "TOOL_CONTRACT_MISMATCH", "arguments.url required for download"},
      {"install_tool", R"({"tool":"git"})",
       "install_tool git authorized (official source + network + write[global] granted); delegate to "
       "EnvironmentManager 8-step install",
       nullptr, nullptr},
      {"install_tool", R"({"tool":"Git"})", nullptr, "PERMISSION_DENIED",
       "install denied: Git not in official source registry"},
      {"install_tool", "null", nullptr, "TOOL_CONTRACT_MISMATCH", "arguments.tool required for install_tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const WireResult r = sc.exec().execute(make_task("t", c.tool, js(c.args)));
    if (c.output) {
      EXPECT_EQ(r, WireResult::success(c.output));
    } else {
      expect_failure(r, c.code, c.message);
    }
  }
}

// ---- memory tools ------------------------------------------------------------------

TEST(WireExecutor, MemoryToolsWithoutAStoreAllGiveTheSameAnswer) {
  Scenario sc;
  for (const char* tool : {"memory_put", "memory_get", "memory_list", "memory_update", "memory_export",
                           "memory_share_set", "knowledge_pool_get", "knowledge_pool_revoke"}) {
    expect_failure(sc.exec().execute(make_task("t", tool, nullptr)), "EXECUTION_FAILED",
                   wire_executor::kNoMemoryStore);
  }
  // And through the router, with the closing line at level error.
  const WireTask t = make_task("t-mem", "memory_get", nullptr);
  sc.run(t);
  expect_failure(sc.expect_accepted_conversation(t), "EXECUTION_FAILED", wire_executor::kNoMemoryStore);
}

json::Value output_of(const WireResult& r) {
  EXPECT_TRUE(r.ok) << (r.error ? r.error->message : "");
  return json::parse(r.output.value_or("null")).value_or(nullptr);
}

TEST(WireExecutor, MemoryToolsWithAStore) {
  Scenario sc(true);
  auto run = [&](const char* tool, const char* args) { return sc.exec().execute(make_task("t", tool, js(args))); };

  // put: given id, defaults, blank status -> pending; a second put replaces.
  EXPECT_EQ(run("memory_put", R"({"kind":"error_memory","entry":{"id":"e1","error_code":"abc","root_cause":"de",
            "fix_points":"fg","verification":"h","status":" "}})").output,
            R"({"entry_id":"e1","ok":true})");
  EXPECT_EQ(output_of(run("memory_put", R"({"kind":"engineering_memory","entry":{"id":"e2","status":"verified"}})")),
            js(R"({"entry_id":"e2","ok":true})"));
  const json::Value made = output_of(run("memory_put", R"({"kind":"error_memory","entry":{}})"));
  EXPECT_TRUE(made["entry_id"].get<std::string>().starts_with("e-"));
  expect_failure(run("memory_put", R"({"kind":"bogus","entry":{}})"), "INVALID_STATE",
                 "invalid state: invalid kind 'bogus'，应为 error_memory/engineering_memory");
  expect_failure(run("memory_put", R"({"kind":" ","entry":{}})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.kind required for memory_put");
  expect_failure(run("memory_put", R"({"kind":"error_memory","entry":[]})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry required for memory_put");

  // get: filters as given; tokens = (3+2+2+1)/4.
  json::Value got = output_of(run("memory_get", R"({"query":{"error_code":"abc"}})"));
  ASSERT_EQ(got["entries"].size(), 1u);
  EXPECT_EQ(got["entries"][0]["status"], "pending");
  EXPECT_EQ(got["entries"][0]["project_id"], "p1");
  EXPECT_EQ(got["total_tokens"], 2);
  EXPECT_EQ(output_of(run("memory_get", R"({"query":{"kind":"none"}})")), js(R"({"entries":[],"total_tokens":0})"));

  // list: a negative offset counts as 0, a limit of 0 as 50.
  json::Value listed = output_of(run("memory_list", R"({"limit":0,"offset":-3})"));
  EXPECT_EQ(listed["total"], 3);
  EXPECT_EQ(output_of(run("memory_list", R"({"status":"verified"})"))["entries"][0]["entry_id"], "e2");

  // update: fields replace their columns; "delete" as a string does not delete.
  EXPECT_EQ(output_of(run("memory_update", R"({"entry_id":"e1","delete":"true","fields":{"root_cause":""}})")),
            js(R"({"deleted":false,"entry_id":"e1","ok":true})"));
  expect_failure(run("memory_update", R"({"entry_id":"e1","fields":{"status":"bad"}})"), "INVALID_STATE",
                 "invalid state: invalid valid_state 'bad'，应为 pending/verified/deprecated");
  EXPECT_EQ(output_of(run("memory_update", R"({"entry_id":"e1","soft_delete":true})")),
            js(R"({"deleted":true,"entry_id":"e1","ok":true})"));
  expect_failure(run("memory_update", R"({"entry_id":"e1","soft_delete":true})"), "EXECUTION_FAILED",
                 "not found: wire memory entry e1");
  expect_failure(run("memory_update", R"({"entry_id":""})"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry_id required for memory_update");
  EXPECT_EQ(output_of(run("memory_list", "{}"))["total"], 2);
  // A put with the same id brings the entry back with the new fields.
  run("memory_put", R"({"kind":"error_memory","entry":{"id":"e1","root_cause":"again"}})");
  got = output_of(run("memory_get", R"({"query":{"root_cause":"ignored","error_code":""}})"));
  ASSERT_EQ(got["entries"].size(), 3u);  // all three have an empty error code now
  EXPECT_EQ(got["entries"][0]["root_cause"], "again");

  // share: scope texts are compact JSON; a fractional version is 1.
  EXPECT_EQ(output_of(run("memory_share_set",
                          R"({"scope":{"kind":["a","b"],"project_id":"p9"},"version":2.5,"expires_at":"99"})")),
            js(R"({"ok":true,"revoked":false,"version":1})"));
  EXPECT_EQ(output_of(run("memory_share_set", R"({"revoke":true,"version":-4})")),
            js(R"({"ok":true,"revoked":true,"version":-4})"));
  sqlite::Connection& db = sc.exec().memory()->project_connection();
  auto rows = db.query("SELECT scope_kind || '|' || COALESCE(scope_project,'-') || '|' || COALESCE(expires_at,'-') "
                       "FROM memory_share ORDER BY id",
                       sqlite::text0);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<std::string>{R"(["a","b"]|"p9"|99)", "[]|-|-"}));

  // export: the store's text as it is, with its own audit line last.
  const WireResult exported = run("memory_export", "{}");
  json::Value ex = output_of(exported);
  EXPECT_EQ(ex["project_id"], "p1");
  EXPECT_EQ(ex["entries"].size(), 3u);
  std::vector<std::string> actions;
  for (const auto& a : ex["audit"]) actions.push_back(a["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"share_set", "revoke", "export"}));
  EXPECT_EQ(ex["audit"][0]["detail"], "share_set version=1 revoke=false");

  // knowledge pool: get, revoke raises the version, a second revoke fails.
  MemoryManager& store = *sc.exec().memory();
  ASSERT_TRUE(store.publish_knowledge({"e1", "h", "swift build", "cause", "fix", "swift", "5", "kp-1"}));
  ASSERT_TRUE(store.publish_knowledge({"e2", "h", "python", "other", "fix", "python", "3", "kp-2"}));
  json::Value pool = output_of(run("knowledge_pool_get", R"({"query":"  swift ","limit":10})"));
  EXPECT_EQ(pool["total"], 1);
  EXPECT_EQ(pool["pool_version"], 1);
  EXPECT_EQ(output_of(run("knowledge_pool_get", R"({"query":"   "})"))["total"], 2);
  EXPECT_EQ(output_of(run("knowledge_pool_revoke", R"({"entry_id":"kp-1"})")),
            js(R"({"entry_id":"kp-1","ok":true,"pool_version":2,"revoked":true})"));
  expect_failure(run("knowledge_pool_revoke", R"({"entry_id":"kp-1"})"), "EXECUTION_FAILED",
                 "not found: knowledge entry kp-1");
  expect_failure(run("knowledge_pool_revoke", "{}"), "TOOL_CONTRACT_MISMATCH",
                 "arguments.entry_id required for knowledge_pool_revoke");
  auto revoke_audit = store.list_audit(memory::kPublicProject);
  ASSERT_TRUE(revoke_audit);
  EXPECT_EQ(revoke_audit->back().detail, "revoke kp-1 -> v2");
}

// ---- upload collection ------------------------------------------------------------

std::vector<std::string> paths_of(const std::vector<UploadFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(ScaffoldUploads, CollectsListedFilesFoldersAndResourcesOnceSortedByBytes) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(ws / "App.xcodeproj/project.pbxproj", "pbx");
  test::write_text(ws / "App.xcodeproj/xcshareddata/xcschemes/App.xcscheme", "scheme");
  test::write_text(ws / "a.swift", "a");
  test::write_text(ws / "Sources/B.swift", "b");
  test::write_text(ws / "Assets.xcassets/Contents.json", "{}");
  test::write_text(ws / "Assets.xcassets/AppIcon.appiconset/Contents.json", "{ }");
  test::write_text(ws / "Resources/Info.plist", "plist");
  test::write_text(ws / "Resources/more/x.txt", "x");
  // Links back up the tree would loop a naive walk; a link to a listed file is that file.
  fs::create_directory_symlink("..", ws / "Resources/more/up");
  fs::create_directory_symlink(".", ws / "Assets.xcassets/self");
  fs::create_symlink("../a.swift", ws / "Resources/a-link");

  auto files = wire_executor::collect_scaffold_uploads(ws, "App", {"a.swift", "Assets.xcassets", "a.swift"}, true);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(paths_of(*files),
            (std::vector<std::string>{"App.xcodeproj/project.pbxproj", "Assets.xcassets/AppIcon.appiconset/Contents.json",
                                      "Assets.xcassets/Contents.json", "Resources/Info.plist", "Resources/more/x.txt",
                                      "a.swift"}));
  EXPECT_EQ((*files)[0].bytes, "pbx");
  EXPECT_EQ((*files)[5].bytes, "a");

  // No Xcode project: the project file is not asked for.
  auto plain = wire_executor::collect_scaffold_uploads(ws, "Missing", {"Sources/B.swift"}, false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(paths_of(*plain), (std::vector<std::string>{"Resources/Info.plist", "Resources/more/x.txt",
                                                        "Sources/B.swift", "a.swift"}));
}

TEST(ScaffoldUploads, Refusals) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  test::write_text(dir / "secret.txt", "outside");
  test::write_text(ws / "Sources/a.swift", "a");
  fs::create_symlink(dir / "secret.txt", ws / "Sources/leak.txt");

  auto missing = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources/a.swift"}, true);
  EXPECT_EQ(missing, std::unexpected(std::string("upload path missing: App.xcodeproj/project.pbxproj")));

  auto leak = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources"}, false);
  EXPECT_EQ(leak, std::unexpected((ws / "Sources/leak.txt").string() + " outside workspace"));

  // The same link below Resources is left out without a word.
  fs::create_directories(ws / "Resources");
  fs::create_symlink(dir / "secret.txt", ws / "Resources/leak.txt");
  auto quiet = wire_executor::collect_scaffold_uploads(ws, "App", {"Sources/a.swift"}, false);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(paths_of(*quiet), (std::vector<std::string>{"Sources/a.swift"}));
}

TEST(ScaffoldUploads, ManifestIsWrittenWholeInTheWorkspace) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  auto path = wire_executor::write_upload_manifest(ws, "t-1", {UploadFile::make("b/x", "12345"), UploadFile::make("a", "")});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, ws / ".kestro/upload_manifest.json");
  const std::string text = test::read_text(*path);
  json::Value doc = json::parse(text).value();
  const std::string at = doc["generated_at"].get<std::string>();
  EXPECT_EQ(text, fmt::format(R"({{
  "task_id": "t-1",
  "generated_at": "{}",
  "files": [
    {{
      "path": "b/x",
      "size_bytes": 5
    }},
    {{
      "path": "a",
      "size_bytes": 0
    }}
  ]
}})",
                              at));
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');

  // A file where the folder should be: the folder cannot be made.
  test::write_text(dir / "blocked/.kestro", "");
  auto blocked = wire_executor::write_upload_manifest(dir / "blocked", "t-2", {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create .kestro: ")) << blocked.error();
}

}  // namespace
}  // namespace kestro
