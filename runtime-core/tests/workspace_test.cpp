// ctest-labels: unit
//
// The two-account test needs a second user that permission bits bind: when
// it runs as root it starts this binary again through setpriv (util-linux)
// as another user, with only the matching child test selected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kestro/clock.hpp"
#include "kestro/file.hpp"
#include "kestro/memory.hpp"
#include "kestro/process.hpp"
#include "kestro/workspace.hpp"
#include "other_user.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// create makes the project folder and writes metadata.json as two-space-indented JSON with no
// trailing newline, stamped with the pinned clock's milliseconds.
TEST(Workspace, CreateWritesExactMetadataBytes) {
  test::TempDir dir;
  clock::ManualClock manual(1'700'000'000'123);
  clock::ScopedSource scoped(manual.source());
  WorkspaceManager ws(dir.path());
  EXPECT_FALSE(ws.exists("p1"));
  auto created = ws.create("p1", "swift");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, dir / "p1");
  EXPECT_TRUE(ws.exists("p1"));
  EXPECT_EQ(test::read_text(dir / "p1/.kestro/metadata.json"),
            "{\n  \"project_id\": \"p1\",\n  \"language\": \"swift\",\n  \"created_at_millis\": 1700000000123\n}");

  // Again: same folder, other files kept, record replaced.
  test::write_text(dir / "p1/keep.txt", "k");
  manual.advance(std::chrono::seconds(1));
  // Calling create on an existing project rewrites only the record. The new language (empty here)
  // and the advanced time replace the old ones.
  ASSERT_TRUE(ws.create("p1", ""));
  auto meta = ws.read_meta("p1").value();
  EXPECT_EQ(meta.language, "");
  EXPECT_EQ(meta.created_at_millis, 1'700'000'001'123);
  EXPECT_TRUE(fs::exists(dir / "p1/keep.txt"));
}

TEST(Workspace, RefusedIdsTouchNoDisk) {
  test::TempDir dir;
  WorkspaceManager ws(dir / "root");
  // The last id embeds a NUL and is built with an explicit length so it is not cut short.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", std::string("a\0b", 3)}) {
    auto r = ws.create(id, "ts");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().workspace(), (dir / "root").string());
    EXPECT_FALSE(ws.exists(id));
    EXPECT_EQ(ws.read_meta(id).error().kind(), ErrorKind::OutOfWorkspace);
  }
  // Refused ids fail before anything is created, so the root itself is never made.
  EXPECT_FALSE(fs::exists(dir / "root"));
  // The error path is root and id joined as given, not normalised.
  EXPECT_EQ(ws.create("..", "ts").error().path(), (dir / "root" / "..").string());
}

TEST(Workspace, ReadMetaFailures) {
  test::TempDir dir;
  WorkspaceManager ws(dir.path());
  // A missing record is an Io error. A record missing a field is a Serialize error naming that
  // field, and unknown keys are ignored.
  EXPECT_EQ(ws.read_meta("none").error().kind(), ErrorKind::Io);
  test::write_text(dir / "p/.kestro/metadata.json", R"({"project_id":"p","created_at_millis":1})");
  auto missing = ws.read_meta("p");
  EXPECT_EQ(missing.error().kind(), ErrorKind::Serialize);
  EXPECT_EQ(missing.error().message(), "missing field `language`");
  test::write_text(dir / "p/.kestro/metadata.json", R"({"project_id":"p","language":"ts","created_at_millis":1,"x":2})");
  EXPECT_EQ(ws.read_meta("p").value().language, "ts");
  // A folder standing where the record should be still counts as present.
  fs::create_directories(dir / "q/.kestro/metadata.json");
  EXPECT_TRUE(ws.exists("q"));
}

TEST(Workspace, DefaultRoot) {
  test::EnvGuard xdg("XDG_DATA_HOME", "/data/u");
  test::EnvGuard home("HOME", "/home/u");
  {
    test::EnvGuard env("KESTRO_WORKSPACE_ROOT", "  /work/x  ");
    // An explicit root is trimmed of surrounding spaces.
    EXPECT_EQ(workspace::default_workspace_root(), fs::path("/work/x"));
  }
  // Beside the application home, never in the shared temporary folder.
  test::EnvGuard env("KESTRO_WORKSPACE_ROOT", "   ");
  EXPECT_EQ(workspace::default_workspace_root(), fs::path("/data/u/KESTRO/kestro2-workspace"));
  test::EnvGuard relative("XDG_DATA_HOME", "data");
  // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
  EXPECT_EQ(workspace::default_workspace_root(), fs::path("/home/u/.local/share/KESTRO/kestro2-workspace"));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // Keeps the setuid, setgid and sticky bits. A failed stat gives 0, which no case expects.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Workspace, PrivateFolderIsMadeOrRefused) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<mode_t> mode;  // none: a file; absent folders are made
    bool tighten;
    std::string refusal;  // empty: accepted
    mode_t after;
  };
  // Every missing folder along the chain is made, each with mode 0700.
  ASSERT_TRUE(workspace::prepare_private_folder(dir / "made/a/b", false));
  for (const char* d : {"made", "made/a", "made/a/b"}) EXPECT_EQ(mode_of(dir / d), 0700u) << d;
  // A folder is accepted when neither group nor others can write to it, and 0755 becomes 0700 only
  // when tighten is set. Any group or other write bit refuses the folder and leaves its mode
  // alone, even with tighten set. The message shows the mode as four octal digits (01733 reads
  // 1733). A file at the path is refused.
  for (const Case& c : std::vector<Case>{
           {"own", 0700, false, "", 0700},
           {"readable", 0755, false, "", 0755},
           {"tightened", 0755, true, "", 0700},
           {"open", 0777, true,
            "group or others can write to it (mode 0777); it must be private to its owner (chmod 700)", 0777},
           {"group", 0770, false,
            "group or others can write to it (mode 0770); it must be private to its owner (chmod 700)", 0770},
           {"sticky", 01733, false,
            "group or others can write to it (mode 1733); it must be private to its owner (chmod 700)", 01733},
           {"file", std::nullopt, false, "it is not a folder", 0600},
       }) {
    const fs::path p = dir / c.name;
    if (c.mode) {
      fs::create_directory(p);
      ASSERT_EQ(::chmod(p.c_str(), *c.mode), 0);
    } else {
      test::write_text(p, "");
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    }
    auto r = workspace::prepare_private_folder(p, c.tighten);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(),
                fmt::format("permission denied: workspace folder {} refused: {}", p.string(), c.refusal));
    }
    EXPECT_EQ(mode_of(p), c.after) << c.name;
  }
}

// The user's workspace as the program makes it: the default root in the
// data folder, the desktop base with its memory store (written to, so the
// write-ahead files exist), a project with a file.
struct UsersWorkspace {
  // data_home is the XDG data folder given to the constructor. root and base are the default
  // workspace root and its desktop folder.
  fs::path data_home, root, base;
  // Held as a member so the store stays open while expect_private looks for its write-ahead files.
  std::optional<MemoryManager> memory;

  // The environment guards last only for the constructor, so default_workspace_root is resolved
  // here with KESTRO_WORKSPACE_ROOT unset.
  explicit UsersWorkspace(const fs::path& home) : data_home(home / ".local/share") {
    test::EnvGuard xdg("XDG_DATA_HOME", data_home.string());
    test::EnvGuard env("KESTRO_WORKSPACE_ROOT", std::nullopt);
    fs::create_directories(data_home);
    root = workspace::default_workspace_root();
    base = root / "desktop";
    EXPECT_TRUE(workspace::prepare_private_folder(root, false));
    // The root is accepted as it is, while the desktop base is tightened.
    EXPECT_TRUE(workspace::prepare_private_folder(base, true));
    // An older store the driver made 0644 is tightened too.
    test::write_text(base / "project.db", "");
    ::chmod((base / "project.db").c_str(), 0644);
    memory.emplace(MemoryManager::open(base / "meta.db", base / "project.db").value());
    EXPECT_TRUE(memory->upsert_project_memory("p", "note", "the user's secret", std::nullopt));
    EXPECT_TRUE(WorkspaceManager(base).create("p", "ts"));
    EXPECT_TRUE(FileManager(base).write(OpContext::make("p", "s", context::PermissionScope::WriteWorkspace, "t"),
                                        "src/a.txt", "the user's code"));
  }

  // Every folder below "KESTRO" is 0700, every file 0600.
  void expect_private() const {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(data_home / "KESTRO")) {
      const mode_t mode = mode_of(e.path());
      if (e.is_directory()) {
        EXPECT_EQ(mode, 0700u) << e.path();
      } else {
        EXPECT_EQ(mode, 0600u) << e.path();
        ++files;
      }
    }
    EXPECT_EQ(mode_of(data_home / "KESTRO"), 0700u);
    // src is looked for inside the project. The other names are store companions in base.
    for (const char* f : {"meta.db-wal", "meta.db-shm", "project.db-wal", "project.db-shm", "src"})
      EXPECT_TRUE(fs::exists(f == std::string("src") ? base / "p" / f : base / f)) << f;
    // The two stores, their four companion files and the source file make seven.
    EXPECT_GE(files, 7u);
  }
};

TEST(Workspace, EverythingMadeThereIsTheUsersAlone) {
  test::TempDir dir;
  UsersWorkspace ws(dir / "home");
  // The default root lands under the given home's data folder.
  EXPECT_EQ(ws.root, dir / "home/.local/share/KESTRO/kestro2-workspace");
  ws.expect_private();
}

// ---- another local user ------------------------------------------------------

using test::child_dir;
// The uid the child tests run as. The parent runs as root, so this is a second user.
constexpr uid_t kOther = 65534;

// Another user creates the workspace folder first in a folder everyone can
// write to (as /tmp is), open to all, hoping the victim will use it. Later
// the same user tries to read, list, move or replace the victim's own.
TEST(OtherUsers, CannotPlantAWorkspaceNorReachTheUsers) {
  // Only root can start the child as another user, so otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user (setpriv) needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // others may pass, as through a home folder
  fs::create_directories(dir / "tmp");
  // 01777 makes tmp writable by all with the sticky bit set.
  ASSERT_EQ(::chmod((dir / "tmp").c_str(), 01777), 0);
  // The child makes kestro2-workspace/desktop under tmp, owned by kOther and open to all.
  test::run_child_as(kOther, "OtherUsersChild.PlantsAWorkspace", dir.path());

  const fs::path planted = dir / "tmp/kestro2-workspace";
  ASSERT_TRUE(fs::is_directory(planted / "desktop"));
  // Both planted folders are refused for their owner even with tighten set. The message sets the
  // owner's uid against the caller's 0.
  for (const auto& p : {planted, planted / "desktop"}) {
    auto r = workspace::prepare_private_folder(p, true);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(),
              fmt::format("permission denied: workspace folder {} refused: it belongs to another user (uid {}, not 0)",
                          p.string(), kOther));
  }

  fs::create_directories(dir / "home");
  // 0755 lets the child walk into home, so only the modes made under KESTRO keep it out.
  ASSERT_EQ(::chmod((dir / "home").c_str(), 0755), 0);
  UsersWorkspace ws(dir / "home");
  ws.expect_private();
  test::run_child_as(kOther, "OtherUsersChild.CannotReachTheUsersWorkspace", dir.path());
  // The project file must still be there after the child's attempts to move or replace it.
  EXPECT_TRUE(fs::exists(ws.base / "p/src/a.txt"));
}

TEST(OtherUsersChild, PlantsAWorkspace) {
  const auto dir = child_dir();
  // child_dir is empty in a normal run, so the test skips unless run_child_as started it.
  if (!dir) GTEST_SKIP() << "run by OtherUsers as another user";
  const fs::path planted = *dir / "tmp/kestro2-workspace";
  fs::create_directories(planted / "desktop");
  for (const auto& p : {planted, planted / "desktop"}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
}

// As kOther, opening the stores and the source file must fail with EACCES. Listing KESTRO must be
// denied, and neither moving KESTRO away nor making a folder in the workspace may succeed.
TEST(OtherUsersChild, CannotReachTheUsersWorkspace) {
  const auto dir = child_dir();
  if (!dir) GTEST_SKIP() << "run by OtherUsers as another user";
  const fs::path kestro = *dir / "home/.local/share/KESTRO";
  const fs::path base = kestro / "kestro2-workspace/desktop";
  for (const fs::path& f : {base / "meta.db", base / "meta.db-wal", base / "project.db", base / "p/src/a.txt"}) {
    // errno is cleared so the check sees only this open's error.
    errno = 0;
    EXPECT_LT(::open(f.c_str(), O_RDONLY), 0) << f;
    EXPECT_EQ(errno, EACCES) << f;
  }
  std::error_code ec;
  fs::directory_iterator list(kestro, ec);
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_NE(::rename(kestro.c_str(), (*dir / "tmp/moved").c_str()), 0);
  EXPECT_NE(::mkdir((kestro / "kestro2-workspace/p2").c_str(), 0777), 0);
}

}  // namespace
}  // namespace kestro
