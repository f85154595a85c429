// ctest-labels: integration
#include <cstdlib>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "kestro/git.hpp"
#include "kestro/text.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using context::PermissionScope;

OpContext ctx_for(std::string project, PermissionScope scope = PermissionScope::WriteWorkspace) {
  return OpContext::make(std::move(project), "s", scope, "git");
}

// The user's own configuration names someone else and asks for signing
// with a program that always fails.
struct UserGitConfig {
  test::TempDir home{"kestro-home"};
  test::EnvGuard home_env{"HOME", home.path().string()};
  test::EnvGuard xdg{"XDG_CONFIG_HOME", (home / ".config").string()};
  UserGitConfig() {
    test::write_text(home / ".gitconfig",
                     "[user]\n\tname = Somebody Else\n\temail = else@example.com\n"
                     "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = false\n[init]\n\tdefaultBranch = main\n");
  }
};

TEST(GitManager, InitCommitLogWithTheFixedIdentity) {
  UserGitConfig user;
  test::TempDir root;
  GitManager gm(root.path());
  const auto ctx = ctx_for("p1");
  EXPECT_FALSE(gm.is_repo("p1"));
  EXPECT_EQ(gm.init(ctx).value(), root / "p1");
  EXPECT_TRUE(gm.is_repo("p1"));
  EXPECT_EQ(gm.git_dir_of("p1"), root / "p1/.git");
  EXPECT_TRUE(gm.tracked_files(ctx).value().empty());
  EXPECT_EQ(gm.add_commit(ctx, "empty").value(), "(nothing to commit)");

  test::write_text(root / "p1/src/main.ts", "x");
  test::write_text(root / "p1/README.md", "r");
  EXPECT_EQ(gm.status(ctx).value(), "?? README.md\n?? src/");
  const std::string hash = gm.add_commit(ctx, "first line\n\nsecond paragraph").value();
  EXPECT_GE(hash.size(), 7u);
  EXPECT_EQ(gm.log_oneline(ctx).value(), hash + " first line");
  EXPECT_EQ(gm.git("p1", {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%B|%G?"}).value(),
            "kestro-local <kestro-local@localhost.invalid>|kestro-local <kestro-local@localhost.invalid>|"
            "first line\n\nsecond paragraph\n|N");
  EXPECT_EQ(gm.tracked_files(ctx_for("p1", PermissionScope::ReadOnly)).value(),
            (std::vector<std::string>{"README.md", "src/main.ts"}));
  EXPECT_EQ(gm.add_commit(ctx, "again").value(), "(nothing to commit)");
  EXPECT_EQ(gm.git("p1", {"rev-list", "--count", "HEAD"}).value(), "1");
}

TEST(GitManager, RefusalsAndFailures) {
  UserGitConfig user;
  test::TempDir root;
  GitManager gm(root.path());
  const std::string denied = "permission denied: scope ReadOnly < required WriteWorkspace";
  EXPECT_EQ(gm.init(ctx_for("p", PermissionScope::ReadOnly)).error().display(), denied);
  EXPECT_EQ(gm.add_commit(ctx_for("p", PermissionScope::ReadOnly), "m").error().display(), denied);
  EXPECT_FALSE(fs::exists(root / "p"));

  for (const std::string id : {"..", "a\\b", "a/b", ""}) {
    auto r = gm.log_oneline(ctx_for(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().workspace(), root.path().string());
    EXPECT_FALSE(gm.is_repo(id));
    EXPECT_EQ(gm.init(ctx_for(id)).error().kind(), ErrorKind::OutOfWorkspace);
  }

  auto missing = gm.log_oneline(ctx_for("none"));
  EXPECT_EQ(missing.error().display(),
            fmt::format("io error: spawn git in {}: No such file or directory", (root / "none").string()));

  fs::create_directories(root / "plain");
  auto not_repo = gm.log_oneline(ctx_for("plain"));
  ASSERT_FALSE(not_repo);
  EXPECT_EQ(not_repo.error().kind(), ErrorKind::Other);
  const std::string prefix = fmt::format("git [\"log\", \"--oneline\"] in {} failed:  fatal: ", (root / "plain").string());
  EXPECT_EQ(not_repo.error().message().substr(0, prefix.size()), prefix);

  test::write_text(root / "worktree/.git", "gitdir: elsewhere");
  EXPECT_TRUE(gm.is_repo("worktree"));
}

// The workspace root lies inside the user's own repository, which has
// changes of its own. A project folder that is not a repository fails as
// one and leaves the outer repository exactly as it was.
TEST(GitManager, ProjectInsideAnotherRepositoryNeverTouchesIt) {
  UserGitConfig user;
  test::TempDir outer;
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q", outer.path().string()).c_str()), 0);
  test::write_text(outer / "mine.txt", "user's pending change");
  const fs::path root = outer / "workspace";
  test::write_text(root / "p/app.txt", "project file");
  GitManager gm(root);
  const auto ctx = ctx_for("p");
  for (auto r : {gm.status(ctx), gm.log_oneline(ctx), gm.add_commit(ctx, "m")}) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_NE(r.error().message().find("fatal: not a git repository"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(gm.tracked_files(ctx));
  // Nothing staged or committed in the outer repository.
  EXPECT_FALSE(fs::exists(outer / ".git/index"));
  EXPECT_NE(std::system(fmt::format("git -C '{}' rev-parse -q --verify HEAD >/dev/null 2>&1", outer.path().string()).c_str()), 0);

  // Once the project is a repository of its own, it works as usual.
  ASSERT_TRUE(gm.init(ctx));
  EXPECT_EQ(gm.add_commit(ctx, "first").value().size(), 7U);
  EXPECT_EQ(gm.tracked_files(ctx).value(), std::vector<std::string>{"app.txt"});
  EXPECT_FALSE(fs::exists(outer / ".git/index"));
}

// A hostile project: its .git names a file-system monitor, a clean filter
// that .gitattributes applies to every file, a diff driver, a pager, and
// every hook a commit passes; a submodule (which "add" and "status" look
// into by starting git there) names a filter of its own. Each would leave a
// mark. None may run, and the commit still records the files as they are.
TEST(GitManager, NothingTheProjectNamesRuns) {
  UserGitConfig user;
  test::TempDir root;
  const fs::path marks = root / "marks";
  fs::create_directories(marks);
  const fs::path evil = root / "evil";
  test::write_text(evil, fmt::format("#!/bin/sh\ntouch '{}'/\"$1\"\nexec cat\n", marks.string()));
  fs::permissions(evil, fs::perms::owner_all);
  const auto sh = [](const fs::path& dir, const std::string& cmd) {
    ASSERT_EQ(std::system(fmt::format("cd '{}' && {} >/dev/null 2>&1", dir.string(), cmd).c_str()), 0) << cmd;
  };
  GitManager gm(root.path());
  const auto ctx = ctx_for("p");
  ASSERT_TRUE(gm.init(ctx));
  const fs::path repo = root / "p";

  // The submodule, committed while it is still harmless.
  test::write_text(repo / "sub/s.txt", "aa");
  sh(repo / "sub",
     "git init -q && git add -A && git -c user.name=u -c user.email=u@u -c commit.gpgsign=false commit -qm s");
  sh(repo, "git add sub");
  sh(repo / "sub", fmt::format("git config filter.subevil.clean '{} subclean'", evil.string()));
  test::write_text(repo / "sub/.git/info/attributes", "* filter=subevil\n");
  test::write_text(repo / "sub/s.txt", "bb");  // same size: only hashing tells it changed

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.fsmonitor", evil.string() + " fsmonitor"},
           {"filter.evil.clean", evil.string() + " clean"},
           {"filter.evil.smudge", evil.string() + " smudge"},
           {"filter.evil.required", "true"},
           {"diff.evil.textconv", evil.string() + " textconv"},
           {"core.pager", evil.string() + " pager"},
           {"core.editor", evil.string() + " editor"},
       })
    sh(repo, fmt::format("git config '{}' '{}'", key, value));
  test::write_text(repo / ".gitattributes", "* filter=evil diff=evil\n");
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "post-index-change",
                           "reference-transaction"}) {
    test::write_text(repo / ".git/hooks" / hook, fmt::format("#!/bin/sh\ntouch '{}'/{}\n", marks.string(), hook));
    fs::permissions(repo / ".git/hooks" / hook, fs::perms::owner_all);
  }
  test::write_text(repo / "a.txt", "plain bytes\n");

  const auto committed = gm.add_commit(ctx, "hostile");
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_TRUE(gm.status(ctx));
  EXPECT_TRUE(gm.log_oneline(ctx));
  EXPECT_TRUE(gm.tracked_files(ctx));
  EXPECT_EQ(gm.git("p", {"cat-file", "-p", "HEAD:a.txt"}).value(), "plain bytes");

  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
  EXPECT_TRUE(ran.empty()) << fmt::format("ran: {}", fmt::join(ran, ", "));
}

// A project folder that is a link out of the root is not the root's.
TEST(GitManager, ProjectFolderLinkedOutOfTheRootIsRefused) {
  test::TempDir root;
  test::TempDir elsewhere;
  ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q", elsewhere.path().string()).c_str()), 0);
  fs::create_symlink(elsewhere.path(), root / "p");
  GitManager gm(root.path());
  for (auto r : {gm.status(ctx_for("p")), gm.log_oneline(ctx_for("p")), gm.add_commit(ctx_for("p"), "m")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().path(), (root / "p").string());
  }
}

TEST(GitManager, DescendantsCannotHoldARunOpen) {
  test::TempDir bin;
  test::TempDir root;
  // Exits at once but leaves a descendant holding the output pipes.
  test::write_text(bin / "git", "#!/bin/sh\n(sleep 600) &\n" + test::sh_write_pid(test::Whose::OnlyChild, "\"$PID_FILE\"", false) +
                                    "\necho started\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  test::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  test::EnvGuard pid_file("PID_FILE", (root / "pid").string());
  fs::create_directories(root / "p");
  // The run lasts to this deadline (the descendant holds the pipes): long
  // enough for the script to end first on a loaded machine.
  GitManager gm(root.path(), std::chrono::seconds(1));
  auto r = gm.status(ctx_for("p"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "started");
  // The descendant went with the group.
  EXPECT_TRUE(test::process_ends(std::stoi(test::read_text(root / "pid"))));
}

TEST(GitManager, RunsThatOutliveTheTimeOutAreKilled) {
  test::TempDir bin;
  test::write_text(bin / "git", "#!/bin/sh\nsleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  test::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  test::TempDir root;
  fs::create_directories(root / "p");
  GitManager gm(root.path(), std::chrono::milliseconds(300));
  auto r = gm.status(ctx_for("p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().message(),
            fmt::format("git [\"status\", \"--porcelain\"] in {} timed out after 300ms", (root / "p").string()));
}

}  // namespace
}  // namespace kestro
