/*
 * Tests installing a toolchain into the project's .kestro/toolchain/<tool>/<version> folder. The
 * spec is validated and the bytes are hashed and compared, and only then are the program and a
 * manifest.json written. Bad specs, links leading out of the project, and a concurrent swap of
 * .kestro for a link must leave everything outside the project untouched. The helpers build a spec
 * whose digest matches kBytes and list a directory tree for before-and-after comparisons. The last
 * test covers the system-level request form and the platform-release note, which describe a change
 * without installing anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <fcntl.h>
#include <stdio.h>

#include "kestro/environment.hpp"
#include "kestro/toolchain_sandbox.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace toolchain_sandbox;

// Most tests install these bytes, and good_spec derives its digest from them, so editing them
// keeps the spec valid.
constexpr std::string_view kBytes = "#!/bin/sh\necho 'mytool 1.2.3'\n";

// Tool and version are padded on purpose. The install folder uses the trimmed values, while the
// manifest and the checksum message keep them as given.
ToolchainSpec good_spec() {
  ToolchainSpec s;
  s.tool = " mytool ";
  s.version = "1.2.3 ";
  s.sha256 = environment::sha256_hex(kBytes);
  s.source = "https://example.org/mytool-1.2.3";
  s.programs = {"mytool"};
  return s;
}

// Used to show that the digest comparison ignores letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every entry below `root`, links included, as relative paths.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Directory links appear as entries but are not descended into, because the iterator does not
  // follow them by default. Sorting makes comparisons independent of iteration order.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The spec's digest is upper-cased, yet the install succeeds, so hex case does not matter.
TEST(CustomerLevel, InstallsTheProgramAndTheManifestInsideTheProject) {
  test::TempDir dir;
  const fs::path project = dir / "proj";
  fs::create_directories(project);
  auto spec = good_spec();
  spec.sha256 = upper(spec.sha256);

  const auto outcome = install_customer_level(project, spec, kBytes).value();
  const fs::path folder = project / ".kestro" / "toolchain" / "mytool" / "1.2.3";
  EXPECT_EQ(outcome.install_dir, folder);
  EXPECT_EQ(outcome.files, (std::vector<std::string>{"mytool", "manifest.json"}));
  EXPECT_TRUE(outcome.sandboxed);
  EXPECT_FALSE(outcome.system_touched);
  EXPECT_EQ(test::read_text(folder / "mytool"), kBytes);
  // The program must be executable by its owner after install.
  EXPECT_NE(fs::status(folder / "mytool").permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string manifest = test::read_text(folder / "manifest.json");
  // 23 is the length of the key, its quotes, the colon and the space. The value is read up to the
  // next comma because the timestamp differs on every run.
  const auto at = manifest.find("\"installed_at_millis\": ") + 23;
  const std::string millis = manifest.substr(at, manifest.find(',', at) - at);
  EXPECT_GT(std::stoll(millis), 0);
  // Keys come out in alphabetical order with two-space indentation, and tool and version keep
  // their padding.
  EXPECT_EQ(manifest, "{\n  \"installed_at_millis\": " + millis +
                          ",\n  \"level\": \"customer_project\",\n  \"programs\": [\n    \"mytool\"\n  ],\n"
                          "  \"sha256\": \"" + spec.sha256 +
                          "\",\n  \"source\": \"https://example.org/mytool-1.2.3\",\n"
                          "  \"tool\": \" mytool \",\n  \"version\": \"1.2.3 \"\n}");
  // manifest_text with timestamp 7 reproduces the written file with only the number changed.
  EXPECT_EQ(manifest_text(spec, 7), manifest.substr(0, at) + "7" + manifest.substr(at + millis.size()));

  // Again, without programs and with a different file: both files replaced,
  // the program now named after the trimmed tool.
  spec.programs.clear();
  spec.sha256 = environment::sha256_hex("v2");
  const auto again = install_customer_level(project, spec, "v2").value();
  // The list names the program first, then the manifest. Its name is the trimmed tool because
  // programs is empty.
  EXPECT_EQ(again.files, (std::vector<std::string>{"mytool", "manifest.json"}));
  EXPECT_EQ(test::read_text(folder / "mytool"), "v2");
  EXPECT_NE(test::read_text(folder / "manifest.json").find("\"programs\": []"), std::string::npos);

  // A version of a single dot is one segment: it names the tool's folder.
  spec.version = ".";
  // "." passes the segment checks and is kept as the last path element.
  EXPECT_EQ(install_customer_level(project, spec, "v2").value().install_dir,
            project / ".kestro" / "toolchain" / "mytool" / ".");
  // Writing into mytool/. places the manifest directly in the tool's own folder.
  EXPECT_TRUE(fs::exists(project / ".kestro" / "toolchain" / "mytool" / "manifest.json"));
}

// Each refusal must leave the temp tree holding only proj, so all checks run before anything is
// created. Trimming happens before the segment checks, which is why " .. " is reported as "..". A
// padded digest is refused outright because the digest itself is not trimmed.
TEST(CustomerLevel, RefusalsTouchNothing) {
  test::TempDir dir;
  const fs::path project = dir / "proj";
  fs::create_directories(project);
  struct Case {
    std::string what;
    ToolchainSpec spec;
    ErrorKind kind;
    std::string message;  // for OutOfWorkspace the offending segment
  };
  auto with = [](auto change) {
    auto s = good_spec();
    change(s);
    return s;
  };
  const std::string digest = good_spec().sha256;
  const std::vector<Case> cases = {
      {"blank tool", with([](auto& s) { s.tool = " \t "; }), ErrorKind::Other, "工具名不能为空"},
      {"blank version", with([](auto& s) { s.version = "  "; }), ErrorKind::Other, "版本不能为空"},
      {"short digest", with([&](auto& s) { s.sha256 = digest.substr(1); }), ErrorKind::Other,
       "SHA256 须为 64 位十六进制"},
      {"padded digest", with([&](auto& s) { s.sha256 = " " + digest; }), ErrorKind::Other,
       "SHA256 须为 64 位十六进制"},
      {"non-hex digest", with([&](auto& s) { s.sha256 = "g" + digest.substr(1); }), ErrorKind::Other,
       "SHA256 须为 64 位十六进制"},
      {"slash in version", with([](auto& s) { s.version = "1/2"; }), ErrorKind::OutOfWorkspace, "1/2"},
      {"dots in version", with([](auto& s) { s.version = "1..2"; }), ErrorKind::OutOfWorkspace, "1..2"},
      {"parent as version", with([](auto& s) { s.version = " .. "; }), ErrorKind::OutOfWorkspace, ".."},
      {"backslash in tool", with([](auto& s) { s.tool = "a\\b"; }), ErrorKind::OutOfWorkspace, "a\\b"},
      {"absolute tool", with([](auto& s) { s.tool = "/etc"; }), ErrorKind::OutOfWorkspace, "/etc"},
      {"NUL in tool", with([](auto& s) { s.tool = std::string("a\0b", 3); }), ErrorKind::OutOfWorkspace,
       std::string("a\0b", 3)},
      {"program upward", with([](auto& s) { s.programs = {"../../escape"}; }), ErrorKind::OutOfWorkspace,
       "../../escape"},
      {"program in a folder", with([](auto& s) { s.programs = {"bin/tool"}; }), ErrorKind::OutOfWorkspace,
       "bin/tool"},
      {"empty program", with([](auto& s) { s.programs = {""}; }), ErrorKind::OutOfWorkspace, ""},
      {"wrong digest", with([](auto& s) { s.sha256 = environment::sha256_hex("other bytes"); }), ErrorKind::Other,
       "工具链  mytool  校验和校验失败（fail-closed，拒绝安装）"},
  };
  for (const auto& c : cases) {
    const auto r = install_customer_level(project, c.spec, kBytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // Here the workspace in the error is the project path exactly as passed in.
    if (c.kind == ErrorKind::OutOfWorkspace) {
      EXPECT_EQ(r.error().workspace(), project.string()) << c.what;
    }
    // Proves nothing was created even under proj for this case.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"proj"})) << c.what;
  }
}

// A link at any level, from .kestro down to the version folder, makes the install fail with
// OutOfWorkspace. The error names the lexical target folder and reports the workspace as the
// canonical project path. The tree stays as it was and the outside folder stays empty.
TEST(CustomerLevel, LinksLeadingOutOfTheProjectAreRefusedBeforeAnythingIsCreated) {
  // A link at each level of the toolchain folder, pointing outside.
  const std::vector<std::string> levels = {".kestro", ".kestro/toolchain", ".kestro/toolchain/mytool",
                                           ".kestro/toolchain/mytool/1.2.3"};
  for (const auto& level : levels) {
    test::TempDir dir;
    const fs::path project = dir / "proj";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // Only the parents are made real, so exactly the chosen level is the link.
    fs::create_directories((project / level).parent_path());
    fs::create_directory_symlink(outside, project / level);
    const auto before = tree(dir.path());

    const auto r = install_customer_level(project, good_spec(), kBytes);
    ASSERT_FALSE(r.has_value()) << level;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace) << level;
    EXPECT_EQ(r.error().path(), (project / ".kestro/toolchain/mytool/1.2.3").string()) << level;
    EXPECT_EQ(r.error().workspace(), fs::canonical(project).string()) << level;
    EXPECT_EQ(tree(dir.path()), before) << level;
    EXPECT_TRUE(fs::is_empty(outside)) << level;
  }

  // A link that stays inside the project is followed.
  test::TempDir dir;
  const fs::path project = dir / "proj";
  fs::create_directories(project / "meta");
  fs::create_directory_symlink(project / "meta", project / ".kestro");
  // The link resolves to proj/meta, inside the project, so the install goes through it.
  ASSERT_TRUE(install_customer_level(project, good_spec(), kBytes).has_value());
  EXPECT_EQ(test::read_text(project / "meta/toolchain/mytool/1.2.3/mytool"), kBytes);

  // A link left under the program's name is replaced, not written through.
  test::write_text(dir / "victim", "keep");
  const fs::path program = project / "meta/toolchain/mytool/1.2.3/mytool";
  fs::remove(program);
  fs::create_symlink(dir / "victim", program);
  ASSERT_TRUE(install_customer_level(project, good_spec(), kBytes).has_value());
  // The victim keeps its text and the program is a regular file again.
  EXPECT_EQ(test::read_text(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(program));

  // A missing project folder is an Io failure.
  const auto missing = install_customer_level(dir / "nope", good_spec(), kBytes);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The missing project folder is not created.
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

// Something running in the project swaps ".kestro" for a link to an
// outside folder and back, as fast as it can, while toolchains are
// installed: whatever the interleaving, nothing lands outside.
TEST(CustomerLevel, FolderSwappedForALinkNeverCarriesTheInstallOutside) {
  // The swapper uses renameat2 with RENAME_EXCHANGE to trade the real folder and the link
  // atomically, so .kestro is always one or the other. It spins until stop is set.
  test::TempDir dir;
  const fs::path project = dir / "proj";
  const fs::path outside = dir / "outside";
  fs::create_directories(project / ".kestro");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, project / ".kestro.link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path a = project / ".kestro", b = project / ".kestro.link";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  // Results are ignored: any install may succeed or fail, and only the outside folder is checked
  // afterwards.
  for (int i = 0; i < 1000; ++i) (void)install_customer_level(project, good_spec(), kBytes);
  stop = true;
  swapper.join();
  EXPECT_EQ(tree(outside), std::vector<std::string>{});
}

// The form copies tool, source, version and digest, and adds the reason, a pending status and a
// positive timestamp. The note repeats tool and version, carries a fixed text, and has
// local_change false.
TEST(OtherLevels, FormsCopyTheRequestedToolchainAndTouchNothing) {
  const auto spec = good_spec();
  const auto form = request_system_level(spec, "needs a system compiler");
  EXPECT_EQ(form.tool, spec.tool);
  EXPECT_EQ(form.source, spec.source);
  EXPECT_EQ(form.version, spec.version);
  EXPECT_EQ(form.sha256, spec.sha256);
  EXPECT_EQ(form.reason, "needs a system compiler");
  EXPECT_EQ(form.status, "待客户本机确认");
  EXPECT_GT(form.requested_at_millis, 0);

  const auto note = note_platform_release(spec);
  EXPECT_EQ(note.tool, spec.tool);
  EXPECT_EQ(note.version, spec.version);
  EXPECT_EQ(note.note, "平台级发布唯一入口=发布候选(RC)+平台审核机制，由 A/总脑处理；本地零改动");
  EXPECT_FALSE(note.local_change);
  EXPECT_EQ(level_text(SandboxLevel::CustomerProject), "customer_project");
}

}  // namespace
}  // namespace kestro
