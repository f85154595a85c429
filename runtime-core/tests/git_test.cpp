// ctest-labels: integration
#include <cstdlib>
#include <functional>
#include <map>

#include <sys/stat.h>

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
  EXPECT_TRUE(test::process_ends(test::read_pid(root / "pid")));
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

void sh(const fs::path& dir, const std::string& cmd) {
  ASSERT_EQ(std::system(fmt::format("cd '{}' && ( {} ) >/dev/null 2>&1", dir.string(), cmd).c_str()), 0) << cmd;
}

constexpr std::string_view kCommit = "git -c user.name=u -c user.email=u@u -c commit.gpgsign=false commit -qm";

// Every entry below `dir`: a regular file with its bytes, anything else
// (a FIFO, a link) by name only, never opened.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& dir) {
  Snapshot entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = fs::symlink_status(it->path());
    if (fs::is_directory(st)) continue;
    entries[fs::relative(it->path(), dir).string()] = fs::is_regular_file(st) ? test::read_text(it->path()) : "-";
  }
  return entries;
}

// The names of the entries made, changed or removed between two snapshots.
std::vector<std::string> changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : after)
    if (auto b = before.find(name); b == before.end() || b->second != bytes) names.push_back(name);
  for (const auto& [name, bytes] : before)
    if (!after.contains(name)) names.push_back(name);
  return names;
}

// A project folder made hostile, and outside the workspace what it must
// never touch: the user's other repository, a home folder with a secret, a
// FIFO, and a program that leaves a mark there when it runs.
struct Hostile {
  UserGitConfig user;
  test::TempDir root;
  test::TempDir outside;
  const fs::path p = root / "p";
  const fs::path other = outside / "other";
  const fs::path home = outside / "home";
  const fs::path evil = outside / "evil";
  const fs::path fifo = outside / "fifo";
  GitManager gm{root.path()};

  Hostile() {
    test::write_text(other / "mine.txt", "the user's own work");
    sh(other, fmt::format("git init -q && git add -A && {} mine", kCommit));
    test::write_text(home / "secret.txt", "secret");
    test::write_text(evil, fmt::format("#!/bin/sh\ntouch '{}/mark-'\"$1\"\nexec cat\n", outside.path().string()));
    fs::permissions(evil, fs::perms::owner_all);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_text(p / "a.txt", "project file");
  }
  void init() { ASSERT_TRUE(gm.init(ctx_for("p"))); }
  void config(const std::string& key, const fs::path& value) {
    sh(p, fmt::format("git config '{}' '{}'", key, value.string()));
  }
  // A repository whose clean filter runs the program, with a change that
  // only hashing tells (the same size), so a status there runs the filter.
  void filtered_repo(const fs::path& dir) {
    test::write_text(dir / "s.txt", "aa");
    sh(dir, fmt::format("git init -q && git add -A && {} s && git config filter.evil.clean '{} clean'", kCommit,
                        evil.string()));
    test::write_text(dir / ".git/info/attributes", "* filter=evil\n");
    test::write_text(dir / "s.txt", "bb");
  }
  void gitfile(const fs::path& dir) { test::write_text(dir / ".git", "gitdir: " + (other / ".git").string() + "\n"); }
};

// Each hostile project either has every run refused with the cause, or has
// its runs work on its own repository with a dangerous repository inside it
// left out; either way nothing outside changes and nothing it names runs.
TEST(GitManager, HostileProjectsTouchNothingOutside) {
  struct Case {
    std::string_view name;
    std::function<void(Hostile&)> make;
    std::vector<std::string_view> refused;  // in every run's error, or none where the runs work
    std::string_view left_out;              // the line add_commit adds, if any
    std::vector<std::string> tracked;       // after add_commit, where the runs work
  };
  const std::vector<Case> cases = {
      {"a .git file naming another repository", [](Hostile& h) { h.gitfile(h.p); },
       {"refused: .git is a file naming a repository elsewhere"}, "", {}},
      {"a .git link to another repository",
       [](Hostile& h) { fs::create_directory_symlink(h.other / ".git", h.p / ".git"); },
       {"refused: .git is a link"}, "", {}},
      {"a commondir naming another repository",
       [](Hostile& h) {
         h.init();
         test::write_text(h.p / ".git/commondir", (h.other / ".git").string() + "\n");
       },
       {"refused: .git/commondir names a repository outside the project"}, "", {}},
      {"objects borrowed from another repository",
       [](Hostile& h) {
         h.init();
         test::write_text(h.p / ".git/objects/info/alternates", (h.other / ".git/objects").string() + "\n");
       },
       {"refused: .git/objects/info/alternates borrows objects from "}, "", {}},
      {"a FIFO included", [](Hostile& h) { h.init(), h.config("include.path", h.fifo); },
       {"refused: .git/config includes another file (include.path = ",
        ", a FIFO); git reads the repository's own configuration only"}, "", {}},
      {"a FIFO in the git folder",
       [](Hostile& h) {
         h.init();
         fs::remove(h.p / ".git/info/exclude");
         ASSERT_EQ(::mkfifo((h.p / ".git/info/exclude").c_str(), 0600), 0);
       },
       {"refused: .git/info/exclude is a FIFO; git would wait on it"}, "", {}},
      {"a work tree outside the project", [](Hostile& h) { h.init(), h.config("core.worktree", h.home); },
       {}, "", {"a.txt"}},
      {"an untracked repository with a filter", [](Hostile& h) { h.init(), h.filtered_repo(h.p / "vendor/x"); },
       {}, "", {"a.txt", "vendor/x"}},
      // The usual layout: sub/.git names .git/modules/sub, whose
      // core.worktree names sub again. Its filter is neutralised like the
      // project's own.
      {"a submodule whose configuration names a filter",
       [](Hostile& h) {
         h.init();
         test::write_text(h.outside / "lib/s.txt", "aa");
         sh(h.outside / "lib", fmt::format("git init -q && git add -A && {} s", kCommit));
         sh(h.p, fmt::format("git -c protocol.file.allow=always submodule -q add '{}' sub",
                             (h.outside / "lib").string()));
         sh(h.p / "sub", fmt::format("git config filter.evil.clean '{} clean'", h.evil.string()));
         test::write_text(h.p / ".git/modules/sub/info/attributes", "* filter=evil\n");
         test::write_text(h.p / "sub/s.txt", "bb");
       },
       {}, "", {".gitmodules", "a.txt", "sub"}},
      {"an untracked repository naming another",
       [](Hostile& h) {
         h.init();
         h.gitfile(h.p / "vendor/y");
         test::write_text(h.p / "vendor/y/f.txt", "f");
       },
       {}, "left out vendor/y: vendor/y/.git names a repository outside the project", {"a.txt"}},
      {"a repository with its work tree outside",
       [](Hostile& h) {
         h.init();
         h.filtered_repo(h.p / "vendor/z");
         sh(h.p / "vendor/z", fmt::format("git config core.worktree '{}'", h.home.string()));
       },
       {}, "left out vendor/z: vendor/z/.git/config moves the work tree of vendor/z to ", {"a.txt"}},
      {"a link deep inside a harmless repository",
       [](Hostile& h) {
         h.init();
         h.filtered_repo(h.p / "vendor/x");
         fs::create_directories(h.p / "vendor/x/lib");
         fs::create_directory_symlink(h.other / ".git", h.p / "vendor/x/lib/.git");
       },
       {}, "left out vendor/x: vendor/x/lib/.git is a link", {"a.txt"}},
      // Tracked while harmless, then turned to another repository: status
      // and add would enter it as a submodule.
      {"a tracked submodule turned to another repository",
       [](Hostile& h) {
         h.init();
         test::write_text(h.p / "sub/s.txt", "s");
         sh(h.p / "sub", fmt::format("git init -q && git add -A && {} s", kCommit));
         sh(h.p, fmt::format("git add sub && {} sub", kCommit));
         fs::remove_all(h.p / "sub/.git");
         h.gitfile(h.p / "sub");
       },
       {}, "left out sub: sub/.git names a repository outside the project", {"a.txt", "sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hostile h;
    c.make(h);
    const auto before = snapshot(h.outside.path());
    const auto ctx = ctx_for("p");
    const auto committed = h.gm.add_commit(ctx, "m");
    const auto tracked = h.gm.tracked_files(ctx);
    for (const auto& r : {committed, h.gm.status(ctx), h.gm.log_oneline(ctx)}) {
      if (c.refused.empty()) {
        EXPECT_TRUE(r) << r.error().display();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      for (std::string_view part : c.refused)
        EXPECT_NE(r.error().message().find(part), std::string::npos) << r.error().message();
    }
    if (c.refused.empty()) {
      ASSERT_TRUE(committed);
      const auto line_end = committed->find('\n');
      EXPECT_EQ(committed->substr(0, line_end).size(), 7U) << *committed;
      if (c.left_out.empty()) {
        EXPECT_EQ(line_end, std::string::npos) << *committed;
      } else {
        EXPECT_TRUE(committed->substr(line_end + 1).starts_with(c.left_out)) << *committed;
        // Arbitrary arguments cannot leave it out: refused.
        auto any = h.gm.git("p", {"status"});
        EXPECT_NE(any ? std::string::npos : any.error().message().find("must be left out"), std::string::npos);
      }
      EXPECT_EQ(tracked.value_or(std::vector<std::string>{"(failed)"}), c.tracked);
    } else {
      EXPECT_FALSE(tracked);
    }
    EXPECT_EQ(changes(before, snapshot(h.outside.path())), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestro
