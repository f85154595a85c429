/*
 * Checks four things: how each error kind renders as display text, debug text and a code; how
 * `TRY` returns early through `Result` and `Status`; how the clock functions read whatever source
 * is installed; and how `OpContext` ranks scopes and reads its fields from JSON. The clock tests
 * put a `ManualClock` behind `ScopedSource` for one block, then read the real clock once the block
 * ends. Several error kinds share the code `EXECUTION_FAILED`, so a code alone does not name the
 * kind.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kestro/clock.hpp"
#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/fsutil.hpp"

namespace kestro {
namespace {

TEST(Error, DisplayAndCodeOfEveryKind) {
  struct Case {
    Error error;
    const char* display;
    const char* code;
  };
  // Other's display is the bare message with no prefix.
  const Case cases[] = {
      {Error::permission_denied("x"), "permission denied: x", "PERMISSION_DENIED"},
      {Error::out_of_workspace("a", "b"), "path a escapes workspace b", "OUT_OF_WORKSPACE"},
      {Error::not_found("x"), "not found: x", "EXECUTION_FAILED"},
      {Error::io("x"), "io error: x", "EXECUTION_FAILED"},
      {Error::timeout("x"), "timeout: x", "TIMEOUT"},
      {Error::tool_not_registered("x"), "tool not registered: x", "TOOL_NOT_FOUND"},
      {Error::invalid_state("x"), "invalid state: x", "INVALID_STATE"},
      {Error::resource_exhausted("x"), "resource exhausted: x", "BUDGET_EXCEEDED"},
      {Error::storage("x"), "storage error: x", "EXECUTION_FAILED"},
      {Error::serialize("x"), "serialize error: x", "EXECUTION_FAILED"},
      {Error::other("x"), "x", "EXECUTION_FAILED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code) << c.display;
    // The fmt formatter prints exactly what `display()` returns.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

TEST(Error, DebugForm) {
  EXPECT_EQ(Error::io("say \"hi\"\n").debug(), R"(Io("say \"hi\"\n"))");
  EXPECT_EQ(Error::out_of_workspace("../x", "/w").debug(), R"(OutOfWorkspace { path: "../x", workspace: "/w" })");
  // C0, DEL and C1 controls are escaped; other non-ASCII text stays as it is.
  EXPECT_EQ(debug_quote("a\x01\x7f\u0085\u00a0\u4e2d"), "\"a\\u{1}\\u{7f}\\u{85}\u00a0\u4e2d\"");
}

TEST(Error, ConversionKeepsTheSourceText) {
  auto r = fsutil::read_file("/nonexistent/kestro/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The display carries the system's error text rather than the path.
  EXPECT_EQ(r.error().display(), "io error: No such file or directory");
}

Result<int> half(int x) {
  // Any odd x fails, negative ones included, since `x % 2` is then -1.
  if (x % 2) return fail(Error::other("odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  // `TRY` yields the value or returns the error at once. For 6 the first half gives 3, and the
  // second half fails with "odd".
  int h = TRY(half(x));
  return TRY(half(h));
}

Status check_even(int x) {
  // Used as a statement in a `Status` function, the value is dropped and only the error
  // propagates.
  TRY(half(x));
  return ok();
}

TEST(Error, TryReturnsEarly) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check_even(2));
  EXPECT_FALSE(check_even(3));
}

TEST(Clock, MillisSinceEpoch) {
  using namespace std::chrono;
  const clock::WallTime epoch{};
  // Sub-millisecond parts are truncated, so 1500 ms plus 999,999 ns reads 1500, not 1501.
  EXPECT_EQ(clock::millis_since_epoch(epoch + milliseconds(1500) + nanoseconds(999'999)), 1500);
  // Times before the epoch clamp to 0 rather than going negative.
  EXPECT_EQ(clock::millis_since_epoch(epoch - seconds(5)), 0);
  EXPECT_EQ(clock::millis_since_epoch(epoch), 0);
}

TEST(Clock, NowMillisReadsTheSeam) {
  clock::ManualClock manual(42'000);
  {
    clock::ScopedSource scoped(manual.source());
    EXPECT_EQ(now_millis(), 42'000);
    manual.advance(std::chrono::milliseconds(7));
    EXPECT_EQ(now_millis(), 42'007);
    // A negative wall time set on the manual clock also reads as 0.
    manual.set_wall_millis(-10);
    EXPECT_EQ(now_millis(), 0);
  }
  // Once the scope ends, `now_millis` reads the real clock again.
  EXPECT_GT(now_millis(), 1'600'000'000'000);
}

TEST(OpContext, RequireComparesRanks) {
  using context::PermissionScope;
  auto ctx = OpContext::make("p", "s", PermissionScope::WriteWorkspace, "desktop-req");
  EXPECT_TRUE(ctx.require(PermissionScope::ReadOnly));
  EXPECT_TRUE(ctx.require(PermissionScope::WriteWorkspace));
  auto denied = ctx.require(PermissionScope::InstallTool);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "permission denied: scope WriteWorkspace < required InstallTool");
  EXPECT_EQ(denied.error().kind(), ErrorKind::PermissionDenied);
}

TEST(OpContext, ReadsFromJson) {
  auto doc = json::parse(R"({"project_id":" p ","session_id":"s","scope":"Admin","request_label":"r","x":1})").value();
  auto ctx = OpContext::from_json(doc).value();
  // An unknown key ("x") is ignored, and ids keep their spaces untrimmed.
  EXPECT_EQ(ctx.project_id.value, " p ");
  EXPECT_EQ(ctx.scope, context::PermissionScope::Admin);

  EXPECT_EQ(OpContext::from_json(json::Value(3)).error().message(), "invalid type: integer `3`, expected struct OpContext");
  auto bad_scope = json::parse(R"({"project_id":"p","session_id":"s","scope":"Root","request_label":"r"})").value();
  EXPECT_EQ(OpContext::from_json(bad_scope).error().message(),
            "unknown variant `Root`, expected one of `ReadOnly`, `WriteWorkspace`, `InstallTool`, `Network`, `Admin`");
  auto bad_id = json::parse(R"({"project_id":1,"session_id":"s","scope":"Admin","request_label":"r"})").value();
  // `project_id` must be a JSON string; a number is a type error.
  EXPECT_EQ(OpContext::from_json(bad_id).error().message(), "invalid type: integer `1`, expected tuple struct ProjectId");
}

}  // namespace
}  // namespace kestro
