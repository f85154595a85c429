// The environment report's probes against stub tools, digests and the
// install gate.
#include <gtest/gtest.h>

#include <chrono>

#include "kestro/environment.hpp"
#include "test_support.hpp"

namespace kestro::environment {
namespace {

namespace fs = std::filesystem;

// A folder of stub programs that is the whole PATH for the test.
struct StubPath {
  // The stub folder comes first on PATH, so a stub takes over a name. `/usr/bin:/bin` stays after
  // it so the scripts can still run system programs such as `sleep`.
  test::TempDir dir{"kestro-stubs"};
  test::EnvGuard path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
  void tool(std::string_view name, std::string_view script) {
    const fs::path p = dir / name;
    test::write_text(p, "#!/bin/sh\n" + std::string(script) + "\n");
    // Without the execute bit the program lookup could not run the stub.
    fs::permissions(p, fs::perms::owner_all);
  }
};

TEST(VersionProbe, FirstStdoutLineOnlyFromASuccessfulRun) {
  StubPath stubs;
  // Leading blank lines and spaces are skipped, the trailing `\r` is dropped, and later lines are
  // ignored, which leaves "tool 1.2.3".
  stubs.tool("good", R"(printf '\n\n  tool 1.2.3\r\nsecond line\n')");
  // A nonzero exit discards stdout even when it holds a version. Output only on stderr, or no
  // output at all, also yields none.
  stubs.tool("fails", "echo 'tool 1.0'; exit 1");
  stubs.tool("stderr-only", "echo 'tool 1.0' >&2");
  stubs.tool("silent", "exit 0");
  const auto probe = [](std::string_view name) {
    return version_from(CmdSpec::make(std::string(name), {}).arg("--version"));
  };
  EXPECT_EQ(probe("good"), "tool 1.2.3");
  EXPECT_EQ(probe("fails"), std::nullopt);
  EXPECT_EQ(probe("stderr-only"), std::nullopt);
  EXPECT_EQ(probe("silent"), std::nullopt);
  // A program missing from PATH yields none rather than an error.
  EXPECT_EQ(probe("no-such-tool"), std::nullopt);
}

TEST(VersionProbe, AHangingToolIsKilledWithItsGroup) {
  StubPath stubs;
  // The shell waits on one sleep while a second runs in the background. Killing only the shell
  // could leave that background sleep holding stdout open for 30 s.
  stubs.tool("hangs", "sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(version_from(CmdSpec::make("hangs", {}).arg("--version"), std::chrono::milliseconds(300)), std::nullopt);
  // 10 s is well under the 30 s sleeps, so passing means the whole group was ended at the 300 ms
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DetectSpec, LaterProgramAnswersWithItsOwnPath) {
  StubPath stubs;
  stubs.tool("py", "echo 'Python 3.0'");
  const ToolSpec python{"python", "Python", {"python-missing", "py"}, false};
  // Candidates are tried in order. The missing first one is passed over, and the second one
  // answers.
  const ToolStatus s = detect_spec(python);
  EXPECT_TRUE(s.detected);
  EXPECT_EQ(s.version, "Python 3.0");
  // The path reported is the program that answered, not the first candidate.
  EXPECT_EQ(s.path, (stubs.dir / "py").string());
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"name":"python","category":"Python","required":false,"detected":true,"version":"Python 3.0","path":")" +
                (stubs.dir / "py").string() + "\"}");
  const ToolStatus missing = detect_spec({"swift", "Swift", {"swift-missing"}, false});
  EXPECT_FALSE(missing.detected);
  EXPECT_EQ(json::dump(missing.to_json()),
            R"({"name":"swift","category":"Swift","required":false,"detected":false,"version":null,"path":null})");
}

TEST(Digest, VerifyNormalisesTheExpectedText) {
  test::TempDir dir;
  const fs::path f = dir / "f";
  test::write_text(f, "abc");
  const std::string d = sha256_hex("abc");
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("").substr(0, 2), "e3");
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding whitespace and a `0x` prefix are stripped before comparing.
  EXPECT_TRUE(*verify_sha256(f, " 0x" + d + "\n"));
  // Repeated `0x`/`0X` prefixes and upper-case digits are accepted too.
  EXPECT_TRUE(*verify_sha256(f, "0x0X" + upper));
  // A 64-character value that is not the digest gives false, not an error.
  EXPECT_FALSE(*verify_sha256(f, std::string(64, 'z')));
  // Any other length is an error naming the actual length, here 63.
  EXPECT_EQ(verify_sha256(f, d.substr(1)).error().message(), "SHA256 期望值必须为 64 位十六进制，实际长度 63");
  auto missing = verify_sha256(dir / "nope", d);
  ASSERT_FALSE(missing);
  // A file that cannot be read is an error, not a mismatch.
  EXPECT_TRUE(missing.error().message().starts_with("read ")) << missing.error().message();
}

TEST(InstallGate, RegistryFirstThenScope) {
  const auto ctx = [](context::PermissionScope s) { return OpContext::make("p", "s", s, "l"); };
  // Even Admin is refused for a name missing from the registry, so the registry is checked before
  // the scope.
  EXPECT_EQ(install_authorized(ctx(context::PermissionScope::Admin), "rustc").error().message(),
            "rustc 不在官方可信源注册表");
  EXPECT_EQ(install_authorized(ctx(context::PermissionScope::WriteWorkspace), "git").error().message(),
            "scope WriteWorkspace < required InstallTool");
  EXPECT_TRUE(install_authorized(ctx(context::PermissionScope::InstallTool), "rust"));
  EXPECT_FALSE(is_official_source("Git"));
  EXPECT_FALSE(is_official_source("npm"));
}

}  // namespace
}  // namespace kestro::environment
