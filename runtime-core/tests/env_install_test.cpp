// ctest-labels: integration
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestro/env_install.hpp"
#include "kestro/process.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace env_install;

// Collects entry names in catalogue order.
std::vector<std::string> names(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Builds a test catalogue entry with a fixed category and version and the given dependencies. The
// programs list may be empty.
CatalogEntry entry(std::string name, std::vector<std::string> deps, std::vector<std::string> programs = {}) {
  CatalogEntry e;
  e.name = std::move(name);
  e.category = "Test";
  e.version = "1";
  e.programs = std::move(programs);
  e.depends_on = std::move(deps);
  return e;
}

void write_script(const fs::path& p, std::string_view body) {
  test::write_text(p, body);
  // The owner may read, write and run the script; the group may read and run it.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Whether `program` lies on PATH as an executable file.
bool on_path(const std::string& program) {
  CmdSpec spec;
  spec.program = "sh";
  // The name is passed as $0, not placed in the script text, so the shell never parses it. command
  // -v sets the exit status.
  spec.args = {"-c", "command -v \"$0\" >/dev/null", program};
  auto r = process::run_raw(spec, {});
  return r && r->exit_code == 0;
}

TEST(Catalog, EntriesDependenciesAndAddresses) {
  const auto entries = catalog();
  EXPECT_EQ(names(entries), (std::vector<std::string>{"git", "node", "curl", "rust", "python", "swift", "clang",
                                                      "xcode", "tsc", "python3", "kotlinc", "jdk", "android-sdk",
                                                      "flutter"}));
  EXPECT_EQ(find_entry(entries, "tsc")->depends_on, (std::vector<std::string>{"node"}));
  EXPECT_EQ(find_entry(entries, "rust")->programs, (std::vector<std::string>{"cargo", "rustc"}));
  // Lookup by name is case-sensitive.
  EXPECT_FALSE(find_entry(entries, "Git"));
  EXPECT_EQ(trusted_domains().size(), 19u);
  for (const auto& e : entries) {
    // Every built-in address must pass the catalogue's own trust check.
    EXPECT_TRUE(domain_trusted(e.download_url)) << e.download_url;
    EXPECT_TRUE(domain_trusted(e.homepage)) << e.homepage;
    const bool pinned = e.name == "git" || e.name == "node" || e.name == "curl";
    // Only git, node and curl carry pinned digests, each 64 lower-case hex characters.
    ASSERT_EQ(e.sha256.has_value(), pinned) << e.name;
    if (pinned) {
      EXPECT_EQ(e.sha256->size(), 64u);
      EXPECT_EQ(e.sha256->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  // This platform is "linux": curl and xcode exist for other systems only.
  EXPECT_TRUE(os_compatible(*find_entry(entries, "git")));
  EXPECT_FALSE(os_compatible(*find_entry(entries, "curl")));
  EXPECT_FALSE(os_compatible(*find_entry(entries, "xcode")));
}

TEST(Catalog, ResolutionOrderCyclesAndMissingNames) {
  // Dependencies come before the tools that need them, visited depth first in depends_on order.
  EXPECT_EQ(topo_order(catalog(), "flutter").value(),
            (std::vector<std::string>{"git", "jdk", "android-sdk", "flutter"}));
  EXPECT_EQ(topo_order(catalog(), "kotlinc").value(), (std::vector<std::string>{"jdk", "kotlinc"}));
  EXPECT_EQ(topo_order(catalog(), "tsc").value(), (std::vector<std::string>{"node", "tsc"}));
  EXPECT_EQ(topo_order(catalog(), "curl").value(), (std::vector<std::string>{"curl"}));

  const auto unknown = topo_order(catalog(), "nope");
  EXPECT_EQ(unknown.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().message(), "工具不在目录：nope");

  // A shared dependency is placed once, at its first visit.
  const std::vector<CatalogEntry> diamond = {entry("top", {"x", "y"}), entry("x", {"s"}), entry("y", {"s", "x"}),
                                             entry("s", {})};
  // Trace: top visits x, which places s and then x. y finds s and x already placed and places
  // itself, then top comes last.
  EXPECT_EQ(topo_order(diamond, "top").value(), (std::vector<std::string>{"s", "x", "y", "top"}));

  // The cycle names the first name met again while still on the stack.
  const std::vector<CatalogEntry> cycle = {entry("a", {"b"}), entry("b", {"c"}), entry("c", {"b"})};
  // Trace: a visits b, b visits c, and c reaches b while b is still being visited, so the error
  // names b.
  const auto cyc = topo_order(cycle, "a");
  EXPECT_EQ(cyc.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(cyc.error().message(), "依赖环：b");
  EXPECT_EQ(resolve_plan(cycle, "a").error().message(), "依赖环：b");

  const std::vector<CatalogEntry> dangling = {entry("app", {"lib"}), entry("lib", {"ghost"})};
  // A dependency missing at any depth is reported under its own name.
  const auto missing = resolve_plan(dangling, "app");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "工具不在目录：ghost");
}

TEST(Catalog, PlanProbesEveryStepOnThisMachine) {
  // Probes the real machine, so this test needs git on PATH. Each step is installed exactly when a
  // version was found.
  const auto plan = resolve_plan("flutter").value();
  EXPECT_EQ(plan.target, "flutter");
  ASSERT_EQ(plan.steps.size(), 4u);
  std::vector<std::string> expected_missing;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& step = plan.steps[i];
    EXPECT_EQ(step.index, i);
    EXPECT_EQ(step.installed, step.found_version.has_value()) << step.name;
    if (!step.installed) expected_missing.push_back(step.name);
  }
  const auto& git = plan.steps[0];
  EXPECT_EQ(git.name, "git");
  EXPECT_EQ(git.category, "Git");
  EXPECT_EQ(git.version, "2.56.1");
  ASSERT_TRUE(git.installed);
  EXPECT_TRUE(git.found_version->starts_with("git version ")) << *git.found_version;
  EXPECT_EQ(plan.missing, expected_missing);
  // flutter is checked only when this machine lacks it.
  if (!on_path("flutter")) {
    EXPECT_FALSE(plan.steps[3].installed);
    EXPECT_EQ(plan.missing.back(), "flutter");
  }

  // A table whose tool cannot start: reported missing, its dependency found.
  const std::vector<CatalogEntry> table = {entry("vcs", {}, {"git"}),
                                           entry("ghost", {"vcs"}, {"kestro-no-such-program-7f3a"})};
  const auto small = resolve_plan(table, "ghost").value();
  ASSERT_EQ(small.steps.size(), 2u);
  EXPECT_TRUE(small.steps[0].installed);
  EXPECT_FALSE(small.steps[1].installed);
  EXPECT_EQ(small.steps[1].found_version, std::nullopt);
  EXPECT_EQ(small.missing, (std::vector<std::string>{"ghost"}));
}

TEST(Catalog, DetectionTakesTheFirstProgramThatAnswersOnStandardOutput) {
  test::TempDir dir;
  write_script(dir / "only-stderr", "#!/bin/sh\necho 'tool 1.0' >&2\n");
  write_script(dir / "fails", "#!/bin/sh\necho 'tool 1.0'\nexit 1\n");
  write_script(dir / "answers", "#!/bin/sh\nprintf '\\n  \\n  tool 2.0 (build 7)\\r\\nsecond line\\n'\n");
  const char* old_path = std::getenv("PATH");
  test::EnvGuard path("PATH", dir.path().string() + ":" + (old_path ? old_path : ""));

  // Programs are tried in order. A missing one, one that writes only to stderr, and one that exits
  // with 1 are all skipped. The first blank-free stdout line is trimmed, including its "\r", and
  // the path of the program that answered is kept.
  const auto status = detect_path("fake", {"kestro-no-such-program-7f3a", "only-stderr", "fails", "answers"});
  EXPECT_EQ(status, (ToolStatus{"fake", "", false, true, "tool 2.0 (build 7)", (dir / "answers").string()}));
  EXPECT_EQ(detect_path("fake", {"only-stderr", "fails"}), (ToolStatus{"fake", "", false, false, {}, {}}));
  // An empty program list gives a status without a version or path.
  EXPECT_EQ(detect_path("none", {}), (ToolStatus{"none", "", false, false, {}, {}}));
}

TEST(Catalog, HostsAndTrustedDomains) {
  struct Case {
    std::string_view url;
    std::optional<std::string> host;
    bool trusted;
  };
  const Case cases[] = {
      {"https://www.Git-SCM.com:8443/download/win?x=1#top", "git-scm.com", true},
      {"https://WWW.git-scm.com/", "www.git-scm.com", true},  // upper-case prefix only lower-cased
      {"https://www.www.nodejs.org", "nodejs.org", true},
      {"static.rust-lang.org/rustup", "static.rust-lang.org", true},
      {"https://a.b.python.org", "a.b.python.org", true},
      {"https://evilpython.org/", "evilpython.org", false},
      {"https://python.org.evil.example/", "python.org.evil.example", false},
      {"https://   ", std::nullopt, false},
      {"", std::nullopt, false},
      // User information never yields a host.
      {"https://git-scm.com:pw@evil.example/x", std::nullopt, false},
      {"https://user@git-scm.com/", std::nullopt, false},
      {"http://evil.example\\.git-scm.com/", "evil.example\\.git-scm.com", false},
      {"https://evil.example/?next=@git-scm.com", "evil.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_EQ(domain_trusted(c.url), c.trusted) << c.url;
  }
  // Matching is looser than equality: "18" is accepted for "1.18.2" and a leading "v" is allowed,
  // but 2.39 against 2.56 is refused.
  EXPECT_TRUE(version_matches("clang version 1.18.2", "18"));
  EXPECT_TRUE(version_matches("v26.12.1", "26.12.1"));
  EXPECT_FALSE(version_matches("git version 2.39", "2.56"));
}

TEST(PortableInstall, InstallsARealProgramKeepsTheBackupAndRollsBack) {
  test::TempDir dir;
  const fs::path folder = dir / "tools/bin";
  const auto git = find_entry(catalog(), "git").value();
  const PortableInstaller installer;
  // The calls go through the Installer interface.
  const Installer& api = installer;

  // An empty folder verifies as the default: nothing present.
  EXPECT_EQ(api.verify(git, folder), Verification{});
  ASSERT_TRUE(api.install(git, "/usr/bin/git", folder).has_value());
  const auto found = api.verify(git, folder);
  ASSERT_TRUE(found.present);
  ASSERT_TRUE(found.version);
  EXPECT_TRUE(found.version->starts_with("git version ")) << *found.version;

  write_script(dir / "newer", "#!/bin/sh\necho 'git version 9.9.9'\n");
  // A second install moves the current program to git.bak first, so the backup holds the real git.
  ASSERT_TRUE(api.install(git, dir / "newer", folder).has_value());
  EXPECT_EQ(api.verify(git, folder), (Verification{true, "git version 9.9.9"}));
  EXPECT_EQ(test::read_text(folder / "git.bak"), test::read_text("/usr/bin/git"));

  // A failed copy keeps the backup; the rollback puts the earlier bytes back.
  const auto failed = api.install(git, dir / "missing-source", folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with(
      fmt::format("install {} -> {}: ", (dir / "missing-source").string(), (folder / "git").string())))
      << failed.error().message();
  // The failed install had already moved the newer program into git.bak, replacing the real git
  // there.
  EXPECT_EQ(test::read_text(folder / "git.bak"), test::read_text(dir / "newer"));
  ASSERT_TRUE(api.rollback(git, folder).has_value());
  EXPECT_EQ(test::read_text(folder / "git"), test::read_text(dir / "newer"));
  // A rollback restores the backup and then removes it.
  EXPECT_FALSE(fs::exists(folder / "git.bak"));

  // Without a backup a rollback only deletes the program file.
  ASSERT_TRUE(api.rollback(git, folder).has_value());
  EXPECT_FALSE(fs::exists(folder / "git"));
  EXPECT_EQ(api.verify(git, folder), Verification{});

  // Over the real program again, then back to its exact bytes.
  ASSERT_TRUE(api.install(git, "/usr/bin/git", folder).has_value());
  ASSERT_TRUE(api.install(git, dir / "newer", folder).has_value());
  ASSERT_TRUE(api.rollback(git, folder).has_value());
  CmdSpec cmp;
  cmp.program = "cmp";
  cmp.args = {"/usr/bin/git", (folder / "git").string()};
  // An exit code of 0 from cmp means the bytes are identical.
  EXPECT_EQ(process::run_raw(cmp, {}).value().exit_code, 0);
}

TEST(PortableInstall, NamesAndFailures) {
  test::TempDir dir;
  const auto rust = find_entry(catalog(), "rust").value();
  // The program file name comes from the first program listed, or from the entry name when the
  // list is empty; the backup adds ".bak".
  EXPECT_EQ(program_file_name(rust), "cargo");
  EXPECT_EQ(backup_file_name(rust), "cargo.bak");
  const auto bare = entry("solo", {});
  EXPECT_EQ(program_file_name(bare), "solo");

  const PortableInstaller installer;
  write_script(dir / "solo-src", "#!/bin/sh\necho solo 1\n");
  ASSERT_TRUE(installer.install(bare, dir / "solo-src", dir / "out").has_value());
  EXPECT_EQ(installer.verify(bare, dir / "out"), (Verification{true, "solo 1"}));

  // A program that prints nothing is present without a version.
  write_script(dir / "quiet", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(installer.install(bare, dir / "quiet", dir / "out").has_value());
  EXPECT_EQ(installer.verify(bare, dir / "out"), (Verification{true, std::nullopt}));

  // A link under the program's name is moved aside, never written through.
  test::write_text(dir / "victim", "keep");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "victim", dir / "linked/solo");
  ASSERT_TRUE(installer.install(bare, dir / "solo-src", dir / "linked").has_value());
  EXPECT_EQ(test::read_text(dir / "victim"), "keep");
  // The link is moved to the backup name as a link, and its target keeps "keep".
  EXPECT_TRUE(fs::is_symlink(dir / "linked/solo.bak"));

  test::write_text(dir / "file", "x");
  const auto blocked = installer.install(bare, dir / "solo-src", dir / "file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  // The folder would sit under a regular file, so creating it fails with an Io error that starts
  // with "create <path>: ".
  EXPECT_TRUE(blocked.error().message().starts_with(fmt::format("create {}: ", (dir / "file/sub").string())));
}

}  // namespace
}  // namespace kestro
