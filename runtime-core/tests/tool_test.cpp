/*
 * Exercises the tool registry, the install-flow gate, the release-stage table, the recovery step
 * filter, version comparison, the SHA-256 helper and the official-source list. ToolRegistry is the
 * only stateful piece. A tool must be registered before check_permission can pass, and audit
 * entries pile up in call order. The other helpers are free functions, checked against small
 * tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include "kestro/appinstall.hpp"
#include "kestro/environment.hpp"
#include "kestro/recovery.hpp"
#include "kestro/tool.hpp"
#include "kestro/version.hpp"

namespace kestro {
namespace {
using context::PermissionScope;

// Fills the digest with digest_len copies of 'z' so a test controls only its length. Registration
// and install_flow_check both accept 64 'z's, so at this point only the length is judged, not hex
// content.
ToolDef def(std::string name, std::size_t digest_len, PermissionScope scope = PermissionScope::InstallTool) {
  return ToolDef{std::move(name), "1.0", "all", "builtin", std::string(digest_len, 'z'), scope};
}

// Emptiness is judged after trimming, yet the name is stored as given, so "t " is registered and
// "t" is not. A 63-character digest fails while 70 passes, so only a lower bound holds.
// Registering a name again replaces its entry, which is why resolve then reports 2.0.
TEST(ToolRegistry, RegistrationRules) {
  ToolRegistry reg;
  EXPECT_EQ(reg.register_tool(def("   ", 64)).error().message(), "tool name is empty");
  EXPECT_EQ(reg.register_tool(def("t", 63)).error().message(), "tool sha256 too short (须为完整 SHA-256)");
  EXPECT_FALSE(reg.is_registered("t"));
  EXPECT_EQ(reg.register_tool(def("t ", 64)).value(), "t ");
  EXPECT_TRUE(reg.is_registered("t "));
  EXPECT_FALSE(reg.is_registered("t"));
  auto second = def("t ", 70);
  second.version = "2.0";
  ASSERT_TRUE(reg.register_tool(second));
  EXPECT_EQ(reg.resolve("t ")->version, "2.0");
}

// An unknown tool is refused before scopes are compared. WriteWorkspace ranks below the tool's
// InstallTool while Admin passes. audit records even unregistered tools and copies the context's
// request label and current scope.
TEST(ToolRegistry, PermissionAndAudit) {
  ToolRegistry reg;
  ASSERT_TRUE(reg.register_tool(def("xcodegen", 64)));
  auto ctx = OpContext::make("p", "s", PermissionScope::WriteWorkspace, "req-1");
  EXPECT_EQ(reg.check_permission(ctx, "ghost").error().display(), "tool not registered: ghost");
  EXPECT_EQ(reg.check_permission(ctx, "xcodegen").error().display(),
            "permission denied: tool xcodegen requires InstallTool, ctx has WriteWorkspace");
  ctx.scope = PermissionScope::Admin;
  EXPECT_TRUE(reg.check_permission(ctx, "xcodegen"));
  reg.audit(ctx, "ghost", "denied");
  reg.audit(ctx, "xcodegen", "allowed");
  ASSERT_EQ(reg.audit_log().size(), 2U);
  EXPECT_EQ(reg.audit_log()[0].tool, "ghost");
  EXPECT_EQ(reg.audit_log()[1].request_label, "req-1");
  EXPECT_EQ(reg.audit_log()[1].scope, PermissionScope::Admin);
}

// The scope failure is reported first even when the 3-character digest is also bad. Only after the
// scope is raised to InstallTool does the digest message appear.
TEST(ToolRegistry, InstallFlowChecksScopeBeforeDigest) {
  auto ctx = OpContext::make("p", "s", PermissionScope::WriteWorkspace, "r");
  EXPECT_EQ(tool::install_flow_check(ctx, def("t", 3)).error().message(), "安装需 InstallTool 及以上权限（第 6 步客户授权）");
  ctx.scope = PermissionScope::InstallTool;
  EXPECT_EQ(tool::install_flow_check(ctx, def("t", 3)).error().message(), "哈希不完整，禁止安装（第 5 步验哈希）");
  EXPECT_TRUE(tool::install_flow_check(ctx, def("t", 64)));
}

// next_stage matches exact strings in the chain 0.3.0 → 0.4.0 → 1.0.0, so 1.0.0 has no successor
// and padded or shortened strings are unknown. is_prerelease holds for 0.4.0 and for a hyphen
// suffix, and fails for malformed input such as 1.2.
TEST(ReleaseStages, Table) {
  EXPECT_EQ(version::next_stage("0.3.0"), "0.4.0");
  EXPECT_EQ(version::next_stage("0.4.0"), "1.0.0");
  EXPECT_EQ(version::next_stage("1.0.0"), std::nullopt);
  EXPECT_EQ(version::next_stage("0.3"), std::nullopt);
  EXPECT_EQ(version::next_stage(" 0.3.0"), std::nullopt);
  EXPECT_TRUE(version::is_known_stage("0.4.0"));
  EXPECT_FALSE(version::is_known_stage("0.4"));
  EXPECT_TRUE(version::is_prerelease("0.4.0"));
  EXPECT_TRUE(version::is_prerelease("1.0.0-beta"));
  EXPECT_FALSE(version::is_prerelease("1.0.0"));
  EXPECT_FALSE(version::is_prerelease("1.2"));
}

// Keeps planned steps whose exact, case-sensitive name is not in the done list, preserving order
// and duplicates. For example, {a,b,c} minus {b} gives {a,c}, and "A" survives a done "a".
TEST(Recovery, RemainingSteps) {
  using V = std::vector<std::string>;
  EXPECT_EQ(recovery::remaining_steps({"a", "b", "c"}, {"b"}), (V{"a", "c"}));
  EXPECT_EQ(recovery::remaining_steps({"a", "b", "a"}, {"x"}), (V{"a", "b", "a"}));
  EXPECT_EQ(recovery::remaining_steps({"a", "b"}, {"a", "b"}), V{});
  EXPECT_EQ(recovery::remaining_steps({"A"}, {"a"}), V{"A"});
}

// Input is trimmed and missing segments count as zero, so "1.0" equals "1.0.0". Segments compare
// as numbers, so 1.10 > 1.9. A prerelease sorts below its release. A non-numeric or overflowing
// segment reads as 0, and a leading plus is accepted, so "1.x.3" equals "1.0.3" and a 20-digit
// number equals "0".
TEST(CompareVersions, Ordering) {
  using appinstall::compare_versions;
  const auto lt = std::strong_ordering::less, eq = std::strong_ordering::equal, gt = std::strong_ordering::greater;
  struct Case {
    const char *a, *b;
    std::strong_ordering want;
  } cases[] = {
      {"1.0.0", "1.0.0", eq},        {"1.0", "1.0.0", eq},         {" 1.2.0 ", "1.2", eq},
      {"1.10.0", "1.9.0", gt},       {"1.0.0-beta", "1.0.0", lt},  {"1.0.0", "1.0.0-rc", gt},
      {"1.0.0-alpha", "1.0.0-beta", lt}, {"1.0.0-rc", "1.0.0-rc.1", lt}, {"1.x.3", "1.0.3", eq},
      {"+2", "2", eq},               {"", "0", eq},                {"99999999999999999999", "0", eq},
      {"1.0.0-a-b", "1.0.0-a", gt},  {"0.4.0", "1.0.0", lt},
  };
  for (const auto& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.want) << c.a << " vs " << c.b;
  // The split happens at the first hyphen only, so the later hyphen stays inside the prerelease
  // "rc-1", and surrounding spaces are dropped.
  auto s = appinstall::split_version(" 1.2-rc-1 ");
  EXPECT_EQ(s.numbers, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s.prerelease, "rc-1");
}

// Checks three expected digests: empty input, a three-byte input, and a one-million-byte input
// that spans many 64-byte blocks.
TEST(Environment, Sha256Vectors) {
  EXPECT_EQ(environment::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(environment::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(environment::sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Eleven entries run from git to jdk. Membership is an exact, case-sensitive match, so "Git", a
// padded " git", related executables such as rustc or npm, and the empty string are refused.
TEST(Environment, OfficialSources) {
  ASSERT_EQ(environment::official_sources().size(), 11U);
  EXPECT_EQ(environment::official_sources().front().tool, "git");
  EXPECT_EQ(environment::official_sources().back().tool, "jdk");
  for (auto yes : {"git", "rust", "node", "python", "swift", "clang", "xcode", "tsc", "python3", "kotlinc", "jdk"}) {
    EXPECT_TRUE(environment::is_official_source(yes)) << yes;
  }
  for (auto no : {"rustc", "npm", "Git", " git", "xcodebuild", ""}) EXPECT_FALSE(environment::is_official_source(no)) << no;
}

}  // namespace
}  // namespace kestro
