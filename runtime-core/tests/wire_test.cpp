/*
 * Checks the wire records from several sides. Readers turn parsed JSON into WireTask, WireResult,
 * WireError, Checkpoint and PermissionScope, and report a failure as message text. The writers
 * to_text, to_value and to_ordered produce the written forms. The file also covers task
 * validation, per-tool permission checks, the workspace-id, upload-path and request-id rules, and
 * the UTC timestamp text. Most tests are tables of input and expected text walked in one loop, so
 * a new case is one row. Round-trip tests write a record and read it back through both the text
 * path and the untyped-value path, and expect equality.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kestro/clock.hpp"
#include "kestro/wire.hpp"

namespace kestro {
namespace {
using wire::Checkpoint;
using wire::PermissionScope;

// Assumes the literal is valid JSON, because value() is taken without checking the parse result.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

template <class F>
std::string read_error(F reader, std::string_view text) {
  // The reader sees an already parsed value, so only record-level errors can show up here, not
  // JSON syntax errors.
  auto r = reader(parse(text));
  // Reduces the outcome to one string, "ok" or the error message, so table rows compare plain
  // text.
  return r ? "ok" : r.error().message();
}

TEST(WireRecords, ReaderTexts) {
  struct Case {
    // Held as std::function so readers of different record types fit one table.
    std::function<std::string(std::string_view)> read;
    const char* input;
    const char* expected;
  };
  auto task = [](std::string_view t) { return read_error(wire::read_task, t); };
  auto result = [](std::string_view t) { return read_error(wire::read_result, t); };
  auto error = [](std::string_view t) { return read_error(wire::read_error, t); };
  auto checkpoint = [](std::string_view t) { return read_error(wire::read_checkpoint, t); };
  auto scope = [](std::string_view t) { return read_error(wire::read_scope, t); };
  // Floats are refused for integer fields even when whole (1e2 is reported as 100.0).
  // 9223372036854775808 is one past the i64 maximum, and 4294967296 is one past the u32 maximum. A
  // null optional such as result, checkpoint or output reads as absent, but a null required struct
  // or list is an error. Array forms are positional: "[]" is a valid task and 13 elements are too
  // many, while a WireResult needs at least its `ok` element. Variant names are lower case, and
  // {"running":null} is also accepted as a status.
  const Case cases[] = {
      {task, "5", "invalid type: integer `5`, expected struct WireTask"},
      {task, R"({"permission_scope":null})", "invalid type: null, expected struct PermissionScope"},
      {task, R"({"permission_scope":{"read":null}})", "invalid type: null, expected a sequence"},
      {task, R"({"permission_scope":{"write":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {task, R"({"permission_scope":{}})", "ok"},
      {task, R"({"timeout":30.0})", "invalid type: floating point `30.0`, expected i64"},
      {task, R"({"timeout":1e2})", "invalid type: floating point `100.0`, expected i64"},
      {task, R"({"timeout":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {task, R"({"timeout":-5,"result":null,"checkpoint":null})", "ok"},
      {task, R"({"task_id":7})", "invalid type: integer `7`, expected a string"},
      {task, R"({"result":{}})", "missing field `ok`"},
      {task, "[]", "ok"},
      {task, R"(["t","c","p","s","w","swift","scaffold",null,[],5,null,null,"extra"])",
       "invalid length 13, expected fewer elements in array"},
      {result, "{}", "missing field `ok`"},
      {result, R"({"ok":null})", "invalid type: null, expected a boolean"},
      {result, "null", "invalid type: null, expected struct WireResult"},
      {result, "[true]", "ok"},
      {result, "[]", "invalid length 0, expected struct WireResult with 8 elements"},
      {result, R"({"ok":true,"error_count":-1})", "invalid value: integer `-1`, expected u64"},
      {result, R"({"ok":true,"error":{"code":"X"}})", "missing field `message`"},
      {result, R"({"ok":true,"check_errors":[["a",1,"k"]]})",
       "invalid length 3, expected struct CheckIssue with 4 elements"},
      {result, R"({"ok":true,"status":"Completed"})",
       "unknown variant `Completed`, expected one of `not_executed`, `running`, `check_failed`, `completed`"},
      {result, R"({"ok":true,"status":{"running":null},"output":null})", "ok"},
      {error, R"({"message":"m"})", "missing field `code`"},
      {error, R"("x")", "invalid type: string \"x\", expected struct WireError"},
      {error, R"(["C"])", "invalid length 1, expected struct WireError with 2 elements"},
      {checkpoint, R"({"task_id":"t","step_index":4294967296,"saved_at":"x"})",
       "invalid value: integer `4294967296`, expected u32"},
      {checkpoint, R"({"task_id":"t","saved_at":"x"})", "missing field `step_index`"},
      {checkpoint, R"({"task_id":"t","step_index":0,"saved_at":"x","output_files":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {checkpoint, R"(["t",1])", "invalid length 5, expected struct Checkpoint with 6 elements"},
      {checkpoint, R"(["t",1,[],{},"",""])", "ok"},
      {checkpoint, R"(["t",1,[],{},"","",7])", "invalid length 7, expected fewer elements in array"},
      {scope, R"({"network":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {scope, R"([["workspace"]])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(WireRecords, TaskDefaultsAndIgnoredKeys) {
  // The unknown keys, including case and spelling variants of project_id and fencing_token, are
  // ignored, so t still equals a default task with only task_id set.
  const auto t = wire::read_task(parse(R"({"task_id":"t1","fencing_token":7,"Project_ID":"x","projectid":"y"})")).value();
  WireTask want;
  want.task_id = "t1";
  EXPECT_EQ(t, want);
  EXPECT_TRUE(t.arguments.is_null());
  EXPECT_EQ(t.permission_scope, PermissionScope{});
  EXPECT_EQ(t.timeout, 0);

  // Absent optionals are left out of the untyped value, not written as null.
  const auto v = wire::to_value(t);
  EXPECT_FALSE(v.contains("result"));
  EXPECT_FALSE(v.contains("checkpoint"));
  // to_ordered writes every non-optional field in declaration order, even empty strings and a null
  // arguments, so this text fixes the field order of a dumped task.
  EXPECT_EQ(json::dump(wire::to_ordered(t)),
            R"({"task_id":"t1","customer_id":"","project_id":"","session_id":"","workspace_id":"","language":"",)"
            R"("tool_name":"","arguments":null,"permission_scope":{"read":[],"write":[],"network":false,"execute":[]},)"
            R"("timeout":0})");
}

TEST(WireRecords, WrittenForms) {
  // fail and success set only their own fields. The other optional fields stay absent and are not
  // written.
  EXPECT_EQ(wire::to_text(WireResult::fail("C", "M")), R"({"ok":false,"error":{"code":"C","message":"M"}})");
  EXPECT_EQ(wire::to_text(WireResult::success("o")), R"({"ok":true,"output":"o"})");
  // checked_pass writes status, passed and error_count, but neither check_failed nor check_errors.
  EXPECT_EQ(wire::to_text(WireResult::checked_pass("o")),
            R"({"ok":true,"output":"o","status":"completed","passed":true,"error_count":0})");
  EXPECT_EQ(wire::to_text(WireResult::checker_failed("o")),
            R"({"ok":true,"output":"o","status":"check_failed","passed":false})");
  // With one issue, checked_ok writes check_failed true, the list, passed false and error_count 1.
  EXPECT_EQ(wire::to_text(WireResult::checked_ok("o", {{"a.py", 3, "SYNTAX_ERROR", "bad"}})),
            R"({"ok":true,"output":"o","check_failed":true,"check_errors":[{"file":"a.py","line":3,)"
            R"("kind":"SYNTAX_ERROR","message":"bad"}],"status":"completed","passed":false,"error_count":1})");
  // With an empty list, check_failed still comes out true while passed and error_count follow the
  // empty list.
  const auto empty = WireResult::checked_ok("o", {});
  EXPECT_EQ(empty.check_failed, true);
  EXPECT_EQ(empty.passed, true);
  EXPECT_EQ(empty.error_count, 0u);
  EXPECT_EQ(empty.check_errors, std::vector<CheckIssue>{});

  // The aggregate fields are, in order: task_id, step_index, completed_steps, output_files,
  // state_blob and saved_at. The written text keeps that order.
  const Checkpoint cp{"t", 2, {"a"}, {{"f", "h"}}, "blob", "2000-01-01T00:00:00Z"};
  EXPECT_EQ(wire::to_text(cp),
            R"({"task_id":"t","step_index":2,"completed_steps":["a"],"output_files":{"f":"h"},)"
            R"("state_blob":"blob","saved_at":"2000-01-01T00:00:00Z"})");
  // The untyped value keeps its keys sorted.
  EXPECT_EQ(json::dump(wire::to_value(WireResult::fail("C", "M"))), R"({"error":{"code":"C","message":"M"},"ok":false})");
}

TEST(WireRecords, EveryResultShapeRoundTrips) {
  // Each of the eight mask bits sets one optional WireResult field, so all 256 mixes of present
  // and absent fields are written and read back.
  for (unsigned mask = 0; mask < 256; ++mask) {
    WireResult r;
    r.ok = mask & 1;
    // Embedded quotes check that escaping survives the trip.
    if (mask & 2) r.output = "out \"quoted\"";
    if (mask & 4) r.error = WireError{"EXECUTION_FAILED", "boom"};
    // check_failed is set to false, so it is presence and not only a true value that must survive.
    if (mask & 8) r.check_failed = false;
    if (mask & 16) r.check_errors = std::vector<CheckIssue>{{"f", 1, "k", "m"}, {"g", 0, "", ""}};
    if (mask & 32) r.status = CheckStatus::Running;
    if (mask & 64) r.passed = true;
    // The largest u64 value checks that error_count is not narrowed on the way through.
    if (mask & 128) r.error_count = 18446744073709551615ULL;
    const std::string text = wire::to_text(r);
    // No combination may write null, because absent optionals are omitted entirely.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(wire::read_result(parse(text)).value(), r) << text;
    EXPECT_EQ(wire::read_result(wire::to_value(r)).value(), r) << text;
  }

  WireTask t;
  t.task_id = "t";
  // arguments holds arbitrary JSON, here a nested array with a float and a null, and it must come
  // back unchanged.
  t.arguments = parse(R"({"path":"a","n":[1,2.5,null]})");
  t.permission_scope = {{"workspace"}, {"workspace"}, true, {"test", "build"}};
  // A negative timeout reads and writes fine. Only validate checks the range, as RulesInOrder
  // shows.
  t.timeout = -9;
  t.result = WireResult::checked_pass("x");
  // The largest u32 step_index is the edge the reader still accepts.
  t.checkpoint = Checkpoint{"t", 4294967295U, {}, {}, "", "z"};
  EXPECT_EQ(wire::read_task(parse(json::dump(wire::to_ordered(t)))).value(), t);
  EXPECT_EQ(wire::read_task(wire::to_value(t)).value(), t);
}

TEST(WireRecords, ScopeDebugForm) {
  const PermissionScope s{{"workspace"}, {"workspace"}, false, {"test"}};
  EXPECT_EQ(s.debug(),
            R"(PermissionScope { read: ["workspace"], write: ["workspace"], network: false, execute: ["test"] })");
  // Debug strings are quoted, with backslash escapes for quote, backslash and newline.
  EXPECT_EQ((PermissionScope{{}, {}, true, {"a\"b\\c\n"}}).debug(),
            R"(PermissionScope { read: [], write: [], network: true, execute: ["a\"b\\c\n"] })");
}

// Returns a task that passes every validate rule. Each RulesInOrder case changes one thing from
// here.
WireTask valid_task() {
  WireTask t;
  t.task_id = "t1";
  t.customer_id = "c1";
  t.project_id = "p1";
  t.session_id = "s1";
  t.workspace_id = "ws-1";
  t.timeout = 60;
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {"test"}};
  return t;
}

TEST(TaskContract, RulesInOrder) {
  struct Case {
    std::function<void(WireTask&)> change;
    const char* expected;  // "" passes
  };
  // Only the first failing rule is reported, so task_id wins when all the ids are empty. Emptiness
  // is judged after trimming white space, ideographic space and tab included. The workspace_id
  // segment check is not trimmed, so " ws-1" passes. timeout must be 1 through 3600 inclusive.
  // Every write entry must also appear in read, and an empty scope passes.
  const Case cases[] = {
      {[](WireTask&) {}, ""},
      {[](WireTask& t) { t.task_id = "   "; }, "task_id must be non-empty"},
      {[](WireTask& t) { t.task_id = t.customer_id = t.project_id = t.session_id = t.workspace_id = ""; },
       "task_id must be non-empty"},
      {[](WireTask& t) { t.customer_id = "\u3000"; }, "customer_id must be non-empty"},
      {[](WireTask& t) { t.project_id = ""; }, "project_id must be non-empty"},
      {[](WireTask& t) { t.session_id = "\t"; }, "session_id is required (v1.0)"},
      {[](WireTask& t) { t.workspace_id = " "; }, "workspace_id is required (v1.0)"},
      {[](WireTask& t) { t.workspace_id = " ws-1"; }, ""},
      {[](WireTask& t) { t.workspace_id = "a/b"; },
       R"(workspace_id must be a safe single segment (no abs path / ..): "a/b")"},
      {[](WireTask& t) { t.workspace_id = "a\tb"; },
       R"(workspace_id must be a safe single segment (no abs path / ..): "a\tb")"},
      {[](WireTask& t) { t.timeout = 0; }, "timeout must be 1..=3600 seconds, got 0"},
      {[](WireTask& t) { t.timeout = -5; }, "timeout must be 1..=3600 seconds, got -5"},
      {[](WireTask& t) { t.timeout = 3601; }, "timeout must be 1..=3600 seconds, got 3601"},
      {[](WireTask& t) { t.timeout = 1; }, ""},
      {[](WireTask& t) { t.timeout = 3600; }, ""},
      {[](WireTask& t) { t.permission_scope.read = {}; },
       "permission_scope: write[workspace] not in read (write must be subset of read)"},
      {[](WireTask& t) { t.permission_scope = {{"workspace"}, {"workspace", "global"}, false, {}}; },
       "permission_scope: write[global] not in read (write must be subset of read)"},
      {[](WireTask& t) { t.permission_scope = {{}, {}, false, {}}; }, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WireTask t = valid_task();
    cases[i].change(t);
    auto r = t.validate();
    EXPECT_EQ(r ? "" : r.error(), cases[i].expected) << "case " << i;
  }
  // The subset rule can be checked on a PermissionScope directly, without a task.
  EXPECT_EQ((PermissionScope{{}, {"x"}, false, {}}).validate().error(),
            "permission_scope: write[x] not in read (write must be subset of read)");
}

TEST(TaskContract, ToolGrants) {
  // A default-constructed value stands for absent arguments.
  const json::Value none;
  struct Case {
    PermissionScope scope;
    const char* tool;
    json::Value args;
    const char* expected;  // "" allowed
  };
  const PermissionScope rw{{"workspace"}, {"workspace"}, false, {"test"}};
  // run_command needs the command's category in execute. When the category is missing or not a
  // string (5), it is checked as test. An empty string is checked as itself and denied. scaffold
  // needs network and workspace write, install_tool needs network and global write, and download
  // needs network. list_dir and memory_export need workspace read, while delete_path and
  // memory_share_set need workspace write. A tool with no rule is allowed even with an empty
  // scope.
  const Case cases[] = {
      {rw, "run_command", parse(R"({"cmd":"ls"})"), ""},
      {{{}, {}, false, {"build"}}, "run_command", none, "run_command denied: permission_scope.execute lacks category test"},
      {{{}, {}, false, {"test"}}, "run_command", parse(R"({"category":5})"), ""},
      {{{}, {}, false, {"test"}}, "run_command", parse(R"({"category":""})"),
       "run_command denied: permission_scope.execute lacks category "},
      {{{}, {}, false, {"build"}}, "run_command", parse(R"({"category":"build"})"), ""},
      {rw, "scaffold", none, "scaffold denied: permission_scope.network not granted (product upload)"},
      {{{}, {}, true, {}}, "scaffold", none, "scaffold denied: permission_scope.write lacks workspace"},
      {{{"workspace"}, {"workspace"}, true, {}}, "scaffold", none, ""},
      {{{"global"}, {"global"}, false, {}}, "install_tool", none,
       "install denied: permission_scope.network not granted (download required)"},
      {{{}, {}, true, {}}, "install_tool", none, "install denied: permission_scope.write lacks global (system-level install)"},
      {{{}, {}, false, {}}, "download", none, "download denied: permission_scope.network not granted"},
      {{{}, {}, false, {}}, "list_dir", none, "list_dir denied: permission_scope.read lacks workspace"},
      {{{}, {"workspace"}, false, {}}, "memory_export", none, "memory_export denied: permission_scope.read lacks workspace"},
      {{{"workspace"}, {}, false, {}}, "delete_path", none, "delete_path denied: permission_scope.write lacks workspace"},
      {{{"workspace"}, {}, false, {}}, "memory_share_set", none,
       "memory_share_set denied: permission_scope.write lacks workspace"},
      {rw, "read_file", none, ""},
      {{{}, {}, false, {}}, "anything_else", none, ""},
  };
  for (const auto& c : cases) {
    auto reason = c.scope.tool_denied_reason(c.tool, c.args);
    // An allowed tool has no reason, and value_or("") turns that into the empty string the table
    // expects.
    EXPECT_EQ(reason.value_or(""), c.expected) << c.tool << " " << c.scope.debug();
  }
}

TEST(PathRules, WorkspaceIdsAndUploadPaths) {
  struct IdCase {
    const char* id;
    bool safe;
  };
  // A workspace id must be one safe segment. Refused are ".", "..", either separator, a colon, and
  // control characters, including ASCII tab, DEL and the C1 NEL. Leading spaces, dots inside or
  // only three dots, and non-ASCII letters pass.
  const IdCase ids[] = {{"ws-1", true},  {" ws-1", true}, {"...", true},  {"a.b", true},     {"项目", true},
                        {"", false},     {".", false},    {"..", false},  {"a/b", false},    {"a\\b", false},
                        {"C:x", false},  {"a\tb", false}, {"a\x7f", false}, {"a\u0085", false}};
  for (const auto& c : ids) EXPECT_EQ(wire::is_safe_workspace_id(c.id), c.safe) << c.id;

  struct PathCase {
    const char* path;
    const char* expected;
  };
  const PathCase paths[] = {
      {"src/main.rs", ""},
      {"a/..b", ""},
      {"./a", ""},
      {"a//b/", ""},
      {"...", ""},
      {"", "path must be non-empty"},
      {"/etc/x", R"(path must be relative (no leading separator): "/etc/x")"},
      {"\\x", R"(path must be relative (no leading separator): "\\x")"},
      {"C:/x", R"(path must be relative (no drive/colon): "C:/x")"},
      {"a/../b", R"(path traversal forbidden (..): "a/../b")"},
      {"a\\..\\b", R"(path traversal forbidden (..): "a\\..\\b")"},
      {"..", R"(path traversal forbidden (..): "..")"},
      {"a\nb", R"(path contains control characters: "a\nb")"},
      {"a\u009fb", R"(path contains control characters: "a\u{9f}b")"},
  };
  for (const auto& c : paths) {
    auto r = wire::validate_upload_path(c.path);
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.path;
  }
}

TEST(PathRules, IdsForRequestPaths) {
  // A request-path id may be empty, non-ASCII, all dots beyond two, or start with a dot.
  for (const char* good : {"t-1", "exec_desktop.1", "任务", "", "...", ".a"}) {
    EXPECT_TRUE(wire::validate_path_id(good)) << good;
  }
  // Every character a URL or HTTP request line would act on is refused under one error prefix.
  // That covers separators, query and fragment marks, percent, backslash, ordinary and
  // non-breaking spaces, and control characters such as CR LF.
  for (const char* bad : {"a/b", "a?x=1", "a#f", "a%2F", "a\\b", "a b", "a\r\nHost: x", "a\u00a0b", "a\x01"}) {
    auto r = wire::validate_path_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("id must not hold control characters, white space")) << r.error();
  }
  // Steps, not names: a server normalising the path would go elsewhere.
  EXPECT_EQ(wire::validate_path_id(".").error(), "id must not be \".\" or \"..\": \".\"");
  EXPECT_EQ(wire::validate_path_id("..").error(), "id must not be \".\" or \"..\": \"..\"");
}

// Milliseconds are truncated, not rounded, so 951868800999 still gives 00:00:00. A time before the
// epoch is clamped to the epoch. 2000 keeps February 29.
TEST(UtcTime, CalendarText) {
  struct Case {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951868799000, "2000-02-29T23:59:59Z"},
      {951868800999, "2000-03-01T00:00:00Z"},
      {1735603201000, "2024-12-31T00:00:01Z"},
      {-86400000, "1970-01-01T00:00:00Z"},
      {4107542399000, "2100-02-28T23:59:59Z"},  // 2100 is no leap year
  };
  // The manual clock, installed as the clock source for this scope, makes utc_iso8601_now read the
  // wall time each case sets.
  clock::ManualClock manual;
  clock::ScopedSource pinned(manual.source());
  for (const auto& c : cases) {
    manual.set_wall_millis(c.millis);
    EXPECT_EQ(wire::utc_iso8601_now(), c.text) << c.millis;
  }
}

}  // namespace
}  // namespace kestro
