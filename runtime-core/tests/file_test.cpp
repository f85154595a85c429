#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestro/fsutil.hpp"

#include "kestro/environment.hpp"
#include "kestro/file.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using context::PermissionScope;

OpContext ctx_for(std::string project, PermissionScope scope = PermissionScope::WriteWorkspace) {
  return OpContext::make(std::move(project), "s", scope, "test");
}

struct Fixture {
  test::TempDir dir;
  fs::path root = dir / "root";
  SharedMemoryHandle store =
      std::make_shared<SharedMemory>(MemoryManager::open(dir / "meta.db", dir / "project.db").value());
  FileManager fm{root, store};
  OpContext ctx = ctx_for("proj");

  fs::path canon() { return fs::canonical(root / "proj"); }
  std::vector<FileEvent> events() { return store->store.file_timeline_since("proj", std::nullopt).value(); }
};

TEST(FileManager, ConfinementTable) {
  Fixture f;
  test::write_text(f.dir / "outside/secret.txt", "s");
  ASSERT_TRUE(f.fm.assert_in_workspace(f.ctx, "."));  // creates the project folder
  const fs::path ws = f.canon();
  fs::create_directories(ws / "a");
  fs::create_symlink(f.dir / "outside", ws / "out");
  fs::create_symlink(f.dir / "outside/secret.txt", ws / "secret-link");
  fs::create_symlink(f.dir / "outside/new.txt", ws / "dangling");
  fs::create_symlink("a", ws / "inner");
  fs::create_symlink("loop", ws / "loop");
  fs::create_directories(f.root / "proj-1");

  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // absent: refused as out of the workspace
  };
  for (const Case& c : std::vector<Case>{
           {"a/../b.txt", ws / "b.txt"},
           {"./a//c.txt", ws / "a/c.txt"},
           {"", ws},
           {"inner/x.txt", ws / "inner/x.txt"},
           {(ws / "a/x").string(), ws / "a/x"},
           {"../x", std::nullopt},
           {"a/../../proj/b", ws / "b"},
           {"a/../../other/b", std::nullopt},
           {(f.root / "proj-1/x").string(), std::nullopt},
           {"/etc/passwd", std::nullopt},
           {"out/secret.txt", std::nullopt},
           {"out/new.txt", std::nullopt},
           {"secret-link", std::nullopt},
           {"dangling", std::nullopt},
       }) {
    auto r = f.fm.assert_in_workspace(f.ctx, c.path);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().display();
      EXPECT_EQ(*r, *c.resolved) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace) << c.path;
      EXPECT_EQ(r.error().path(), c.path);
      EXPECT_EQ(r.error().workspace(), ws.string());
    }
  }
  EXPECT_EQ(f.fm.assert_in_workspace(f.ctx, "../x").error().display(),
            fmt::format("path ../x escapes workspace {}", ws.string()));
  EXPECT_EQ(f.fm.read(f.ctx, "loop/x").error().kind(), ErrorKind::Io);

  // Writes through links that lead out change nothing outside.
  EXPECT_EQ(f.fm.write(f.ctx, "dangling", "x").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(f.fm.write(f.ctx, "secret-link", "x").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_FALSE(fs::exists(f.dir / "outside/new.txt"));
  EXPECT_EQ(test::read_text(f.dir / "outside/secret.txt"), "s");
  // Deleting or renaming a link acts on the link itself.
  ASSERT_TRUE(f.fm.remove(f.ctx, "secret-link"));
  ASSERT_TRUE(f.fm.rename(f.ctx, "out", "moved-out"));
  EXPECT_TRUE(fs::is_symlink(ws / "moved-out"));
  EXPECT_EQ(test::read_text(f.dir / "outside/secret.txt"), "s");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "secret-link")));
}

TEST(FileManager, RefusalsTouchNothing) {
  Fixture f;
  auto ro = ctx_for("proj", PermissionScope::ReadOnly);
  auto denied = f.fm.write(ro, "src/a.txt", "x");
  EXPECT_EQ(denied.error().display(), "permission denied: scope ReadOnly < required WriteWorkspace");
  EXPECT_EQ(f.fm.remove(ro, "x").error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(f.fm.rename(ro, "x", "y").error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(f.fm.restore(ro, "x", "y").error().kind(), ErrorKind::PermissionDenied);
  EXPECT_FALSE(fs::exists(f.root));

  for (const std::string& id : {std::string(".."), std::string("a/b"), std::string("a\0b", 3), std::string()}) {
    auto r = f.fm.read(ctx_for(id), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().workspace(), f.root.string());
  }
  const std::string nul_path("a\0../../x", 9);
  EXPECT_EQ(f.fm.write(f.ctx, nul_path, "x").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(f.fm.list_dir(f.ctx, nul_path).error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_FALSE(fs::exists(f.root));
  EXPECT_TRUE(f.events().empty());
}

TEST(FileManager, ChangesAreRecordedInTheTimeline) {
  Fixture f;
  const std::string fp = environment::sha256_hex("hello");
  ASSERT_TRUE(f.fm.write(f.ctx, "a.txt", "hello"));
  f.fm.set_task_id("task-7");
  ASSERT_TRUE(f.fm.write(f.ctx, "a.txt", "hello"));
  ASSERT_TRUE(f.fm.rename(f.ctx, "a.txt", "sub/b.txt"));
  ASSERT_TRUE(f.fm.move_file(f.ctx, "sub/b.txt", "c.txt"));
  ASSERT_TRUE(f.fm.restore(f.ctx, "deep/r.txt", "hello"));
  ASSERT_TRUE(f.fm.write(f.ctx, "dir/x/y.txt", "12345678"));
  f.fm.set_task_id(std::nullopt);
  ASSERT_TRUE(f.fm.remove(f.ctx, "c.txt"));
  ASSERT_TRUE(f.fm.remove(f.ctx, "dir"));
  EXPECT_EQ(f.fm.remove(f.ctx, "dir").error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs::exists(f.canon() / "dir"));
  EXPECT_EQ(f.fm.read(f.ctx, "deep/r.txt").value(), "hello");
  EXPECT_EQ(f.fm.read(f.ctx, "none").error().display(),
            fmt::format("io error: read {}: No such file or directory", (f.canon() / "none").string()));

  struct Row {
    std::string task, op, path;
    std::optional<std::string> prev, fingerprint;
    std::int64_t size;
  };
  const std::vector<Row> expected = {
      {"", "create", "a.txt", std::nullopt, fp, 5},
      {"task-7", "modify", "a.txt", std::nullopt, fp, 5},
      {"task-7", "rename", "sub/b.txt", "a.txt", fp, 5},
      {"task-7", "move", "c.txt", "sub/b.txt", fp, 5},
      {"task-7", "restore", "deep/r.txt", "deep/r.txt", fp, 5},
      {"task-7", "create", "dir/x/y.txt", std::nullopt, environment::sha256_hex("12345678"), 8},
      {"", "delete", "c.txt", std::nullopt, fp, 5},
      {"", "delete", "dir", std::nullopt, std::nullopt, 0},
  };
  const auto events = f.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const auto& x = expected[i];
    EXPECT_EQ(std::tie(e.task_id, e.op, e.path, e.prev_path, e.fingerprint, e.size),
              std::tie(x.task, x.op, x.path, x.prev, x.fingerprint, x.size))
        << i;
  }

  // Without a store every operation works and nothing is recorded.
  FileManager bare(f.root);
  ASSERT_TRUE(bare.write(f.ctx, "n.txt", "x"));
  ASSERT_TRUE(bare.remove(f.ctx, "n.txt"));
  EXPECT_EQ(f.events().size(), expected.size());
}

TEST(FileManager, ListDirAndRelativePaths) {
  Fixture f;
  for (std::string name : {"b", "B", "a.txt"}) ASSERT_TRUE(f.fm.write(f.ctx, name, ""));
  ASSERT_TRUE(f.fm.write(f.ctx, "folder/x", ""));
  fs::create_symlink(f.canon() / "folder", f.canon() / "zlink");
  auto entries = f.fm.list_dir(f.ctx, ".").value();
  EXPECT_EQ(entries, (std::vector<DirEntryInfo>{
                         {"B", false}, {"a.txt", false}, {"b", false}, {"folder", true}, {"zlink", false}}));
  EXPECT_EQ(f.fm.list_dir(f.ctx, "a.txt").error().kind(), ErrorKind::Io);

  EXPECT_EQ(FileManager::rel_of(f.root, "proj", f.canon() / "x/y.txt").value(), "x/y.txt");
  EXPECT_EQ(FileManager::rel_of(f.root, "proj", f.canon()).value(), "");
  EXPECT_EQ(FileManager::rel_of(f.root, "proj", "/tmp").error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(FileManager::rel_of(f.root, "none", "/tmp").error().message().rfind("canonicalize workspace: ", 0), 0u);
  EXPECT_EQ(f.fm.workspace_of(ctx_for("x")), f.root / "x");
}

// Something running in the project swaps a folder for a link to an outside
// folder and back, as fast as it can, while the file manager writes, reads,
// lists, renames and removes under that folder. Whatever the interleaving,
// nothing outside may be written, read or listed.
void swap_race(bool component_walk) {
  fsutil::testing::use_component_walk(component_walk);
  struct {
    test::TempDir dir;
    fs::path root = dir / "root";
    FileManager fm{root};  // no timeline: the race wants many rounds
    OpContext ctx = ctx_for("proj");
    fs::path canon() { return fs::canonical(root / "proj"); }
  } f;
  test::write_text(f.dir / "outside/secret.txt", "outside secret");
  ASSERT_TRUE(f.fm.write(f.ctx, "d/secret.txt", "inside"));
  const fs::path ws = f.canon();
  fs::create_symlink(f.dir / "outside", ws / "d.link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // "d" is the folder or the link in turn, never missing.
    while (!stop.load()) ::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "d.link").c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 1000; ++i) {
    (void)f.fm.write(f.ctx, "d/written.txt", "x");
    (void)f.fm.write(f.ctx, "d/secret.txt", "inside");
    if (auto r = f.fm.read(f.ctx, "d/secret.txt")) {
      EXPECT_EQ(*r, "inside");
    }
    if (auto l = f.fm.list_dir(f.ctx, "d")) {
      for (const auto& e : *l) EXPECT_NE(e.name, "outside-only") << i;
    }
    (void)f.fm.rename(f.ctx, "d/written.txt", "d/moved.txt");
    (void)f.fm.remove(f.ctx, "d/moved.txt");
    if (i == 0) test::write_text(f.dir / "outside/outside-only", "");
  }
  stop = true;
  swapper.join();
  fsutil::testing::use_component_walk(false);
  EXPECT_EQ(test::read_text(f.dir / "outside/secret.txt"), "outside secret");
  EXPECT_FALSE(fs::exists(f.dir / "outside/written.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "outside/moved.txt"));
  EXPECT_TRUE(fs::exists(f.dir / "outside/outside-only"));
}

TEST(FileManager, FolderSwappedForALinkNeverCarriesAccessOutside) { swap_race(false); }
TEST(FileManager, FolderSwappedForALinkWithoutOpenat2) { swap_race(true); }

TEST(PrivateData, FoldersAndDocumentsAreTheUsersAlone) {
  test::TempDir dir;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  ASSERT_TRUE(fsutil::create_private_dirs(dir / "home/data/projects"));
  for (const char* d : {"home", "home/data", "home/data/projects"})
    EXPECT_EQ(fs::status(dir / d).permissions() & others, fs::perms::none) << d;
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  ASSERT_TRUE(fsutil::create_private_dirs(dir / "open"));
  EXPECT_EQ(fs::status(dir / "open").permissions() & others, fs::perms::none);
  ASSERT_TRUE(fsutil::write_file(dir / "a.json", "{}"));
  ASSERT_TRUE(fsutil::write_file_atomic(dir / "b.json", "{}"));
  for (const char* f : {"a.json", "b.json"}) EXPECT_EQ(fs::status(dir / f).permissions() & others, fs::perms::none) << f;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs `op`, which must not wait on the FIFO `fifo`; if it still has not
// returned after a while, the test fails and the FIFO is given a writer and
// a reader so that it can.
template <class F>
auto without_waiting_on(const fs::path& fifo, F op) {
  auto done = std::async(std::launch::async, op);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on " << fifo;
    ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  }
  return done.get();
}

TEST(FileManager, WritesReplaceTheFileAndNeverGoThroughAHardLink) {
  Fixture f;
  test::write_text(f.dir / "outside/victim", "keep");
  ASSERT_TRUE(f.fm.write(f.ctx, "a/real.txt", "old"));
  const fs::path ws = f.canon();
  fs::create_hard_link(f.dir / "outside/victim", ws / "hard.txt");
  fs::create_hard_link(f.dir / "outside/victim", ws / "a/hard-too.txt");
  fs::create_symlink("a/real.txt", ws / "inner-link");
  test::write_text(ws / "run.sh", "#!/bin/sh\n");
  fs::permissions(ws / "run.sh", static_cast<fs::perms>(0750));

  ASSERT_TRUE(f.fm.write(f.ctx, "hard.txt", "written"));
  ASSERT_TRUE(f.fm.restore(f.ctx, "a/hard-too.txt", "restored"));
  ASSERT_TRUE(f.fm.write(f.ctx, "inner-link", "through the link"));
  ASSERT_TRUE(f.fm.write(f.ctx, "run.sh", "#!/bin/sh\necho\n"));
  ASSERT_TRUE(f.fm.write(f.ctx, "new/dir/n.txt", "n"));

  EXPECT_EQ(test::read_text(f.dir / "outside/victim"), "keep");
  EXPECT_EQ(test::read_text(ws / "hard.txt"), "written");
  EXPECT_EQ(test::read_text(ws / "a/hard-too.txt"), "restored");
  // A link that stays inside still leads the write to its file.
  EXPECT_TRUE(fs::is_symlink(ws / "inner-link"));
  EXPECT_EQ(test::read_text(ws / "a/real.txt"), "through the link");
  // A replaced file keeps its mode; what is made is the user's alone.
  EXPECT_EQ(mode_of(ws / "run.sh"), 0750u);
  EXPECT_EQ(mode_of(ws / "new/dir/n.txt"), 0600u);
  for (const char* d : {"new", "new/dir"}) EXPECT_EQ(mode_of(ws / d), 0700u) << d;
  EXPECT_EQ(mode_of(ws), 0700u);
  const auto events = f.events();
  EXPECT_EQ(events[1].op, "modify");  // hard.txt existed
  EXPECT_EQ(events[3].path, "inner-link");
}

// Some package managers link inside a project with absolute paths. Such a
// link is followed while it stays inside, on both roads of the opening
// helper; one that leaves the project is refused.
TEST(FileManager, AbsoluteLinksThatStayInsideAreFollowed) {
  for (bool walk : {false, true}) {
    fsutil::testing::use_component_walk(walk);
    Fixture f;
    test::write_text(f.dir / "outside/s.txt", "outside");
    ASSERT_TRUE(f.fm.write(f.ctx, "lib/pkg/index.js", "inside"));
    const fs::path ws = f.canon();
    fs::create_directories(ws / "node_modules/.bin");
    fs::create_symlink(ws / "lib/pkg", ws / "node_modules/pkg");
    fs::create_symlink(ws / "lib/pkg/index.js", ws / "node_modules/.bin/pkg");
    fs::create_symlink(ws / "node_modules/pkg", ws / "chained");  // absolute to absolute
    fs::create_symlink(f.dir / "outside", ws / "out");

    EXPECT_EQ(f.fm.read(f.ctx, "node_modules/pkg/index.js").value(), "inside") << walk;
    EXPECT_EQ(f.fm.read(f.ctx, "node_modules/.bin/pkg").value(), "inside") << walk;
    EXPECT_EQ(f.fm.read(f.ctx, "chained/index.js").value(), "inside") << walk;
    ASSERT_TRUE(f.fm.write(f.ctx, "node_modules/pkg/extra.js", "x")) << walk;
    EXPECT_EQ(test::read_text(ws / "lib/pkg/extra.js"), "x");
    EXPECT_EQ(f.fm.list_dir(f.ctx, "chained").value().size(), 2u) << walk;

    EXPECT_EQ(f.fm.read(f.ctx, "out/s.txt").error().kind(), ErrorKind::OutOfWorkspace) << walk;
    auto b = fsutil::Beneath::open(ws).value();
    EXPECT_EQ(b.read("node_modules/pkg/index.js").value(), "inside") << walk;
    EXPECT_FALSE(b.read("out/s.txt")) << walk;
    EXPECT_FALSE(b.write("out/new.txt", "x")) << walk;
    EXPECT_FALSE(fs::exists(f.dir / "outside/new.txt"));
  }
  fsutil::testing::use_component_walk(false);
}

// A FIFO (left by a task, an archive or a copied project) or a device is
// never opened as a file: reads, writes and restores answer at once with
// an error naming the file, and nothing is waited on or read without end.
TEST(FileManager, OnlyRegularFilesAreOpened) {
  Fixture f;
  ASSERT_TRUE(f.fm.assert_in_workspace(f.ctx, "."));
  const fs::path ws = f.canon();
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  // Creating a device node needs privilege; where it is denied, the FIFO
  // stands for both.
  const bool device = ::mknod((ws / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  std::vector<std::pair<std::string, std::string>> specials = {{"fifo", "a FIFO"}};
  if (device) specials.emplace_back("zero", "a character device");
  for (const auto& [name, kind] : specials) {
    const std::string where = (ws / name).string();
    EXPECT_EQ(without_waiting_on(ws / "fifo", [&] { return f.fm.read(f.ctx, name); }).error().display(),
              fmt::format("io error: read {}: not a regular file ({})", where, kind));
    EXPECT_EQ(without_waiting_on(ws / "fifo", [&] { return f.fm.write(f.ctx, name, "x"); }).error().display(),
              fmt::format("io error: write {}: not a regular file ({})", where, kind));
    EXPECT_EQ(without_waiting_on(ws / "fifo", [&] { return f.fm.restore(f.ctx, name, "x"); }).error().display(),
              fmt::format("io error: restore {}: not a regular file ({})", where, kind));
  }
  // The shared reader every other module uses, on files anywhere.
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string error;  // empty: read
  };
  test::write_text(f.dir / "small.txt", "12345");
  {
    // Sparse: its size says more than a reader may take, nothing is read.
    const int fd = ::open((f.dir / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  for (const Case& c : std::vector<Case>{
           {ws / "fifo", fsutil::kReadLimit, "not a regular file (a FIFO)"},
           {"/dev/zero", fsutil::kReadLimit, "not a regular file (a character device)"},
           {f.dir.path(), fsutil::kReadLimit, "not a regular file (a folder)"},
           {f.dir / "huge", fsutil::kReadLimit, fmt::format("larger than the limit of {} bytes", fsutil::kReadLimit)},
           {f.dir / "small.txt", 4, "larger than the limit of 4 bytes"},
           {f.dir / "small.txt", 5, ""},
           {"/proc/self/status", fsutil::kReadLimit, ""},  // its size says 0
       }) {
    auto r = without_waiting_on(ws / "fifo", [&] { return fsutil::read_file(c.path, c.limit); });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(FileManager, ProjectFolderLinkedOutOfTheRootIsRefused) {
  Fixture f;
  test::write_text(f.dir / "elsewhere/secret.txt", "s");
  fs::create_directories(f.root);
  fs::create_symlink(f.dir / "elsewhere", f.root / "proj");
  for (const auto& r : {f.fm.read(f.ctx, "secret.txt").error(), f.fm.write(f.ctx, "n.txt", "x").error(),
                        f.fm.list_dir(f.ctx, ".").error()}) {
    EXPECT_EQ(r.kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.path(), (f.root / "proj").string());
    EXPECT_EQ(r.workspace(), f.root.string());
  }
  EXPECT_FALSE(fs::exists(f.dir / "elsewhere/n.txt"));
  // One that stays inside the root is still a project folder.
  fs::remove(f.root / "proj");
  fs::create_directories(f.root / "real");
  fs::create_symlink("real", f.root / "proj");
  ASSERT_TRUE(f.fm.write(f.ctx, "n.txt", "x"));
  EXPECT_EQ(test::read_text(f.root / "real/n.txt"), "x");
}

// ---- reads bounded, writes that appear only whole -----------------------------------

// A project file larger than the read cap is refused on its size before
// anything is read (a sparse file says 150 MB and holds nothing); at the cap
// it reads whole.
TEST(FileManager, ReadsStopAtTheCap) {
  Fixture f;
  ASSERT_TRUE(f.fm.assert_in_workspace(f.ctx, "."));
  const fs::path ws = f.canon();
  const auto sized = [&](const char* name, std::uint64_t size) {
    const int fd = ::open((ws / name).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sized("video.mp4", 150'000'000);
  sized("at-cap.bin", file::kReadCap);
  sized("past-cap.bin", file::kReadCap + 1);
  EXPECT_EQ(f.fm.read(f.ctx, "at-cap.bin").value().size(), file::kReadCap);
  for (const auto& [name, size] : {std::pair{"video.mp4", std::uint64_t{150'000'000}},
                                   std::pair{"past-cap.bin", file::kReadCap + 1}}) {
    auto r = f.fm.read(f.ctx, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(),
              fmt::format("io error: read {}: {} bytes, over the read cap of 4194304 bytes (4 MiB)",
                          (ws / name).string(), size));
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every way a file is replaced writes names as long as a folder allows,
// new or existing: the temporary name beside it has a fixed length.
TEST(AtomicWrites, NamesOfAnyLengthWrite) {
  for (bool named : {false, true}) {
    fsutil::testing::use_named_temporaries(named);
    Fixture f;
    ASSERT_TRUE(f.fm.assert_in_workspace(f.ctx, "."));
    const fs::path ws = f.canon();
    test::write_text(f.dir / "source", "copied");
    const auto beneath = fsutil::Beneath::open(ws).value();
    using Writer = std::function<Status(const std::string&, const std::string&)>;
    const std::vector<std::pair<std::string, Writer>> writers = {
        {"write_file_atomic", [&](auto& n, auto& b) { return fsutil::write_file_atomic(ws / n, b); }},
        {"copy_file_atomic", [&](auto& n, auto&) { return fsutil::copy_file_atomic(f.dir / "source", ws / n); }},
        {"Beneath::write", [&](auto& n, auto& b) { return beneath.write(n, b); }},
        {"Beneath::write_atomic", [&](auto& n, auto& b) { return beneath.write_atomic(n, b); }},
        {"FileManager::write", [&](auto& n, auto& b) { return f.fm.write(f.ctx, n, b); }},
    };
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const auto& [what, write] = writers[i];
      for (std::size_t length : {240u, 255u}) {
        const std::string name = std::to_string(i) + std::string(length - 1, 'n');
        for (const std::string bytes : {"new", "existing"}) {
          ASSERT_TRUE(write(name, bytes)) << what << " " << length << " " << bytes << " named=" << named;
          EXPECT_EQ(test::read_text(ws / name), what == "copy_file_atomic" ? "copied" : bytes) << what;
        }
        expected.push_back(name);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(ws), expected) << "named=" << named;  // no temporary file left
  }
  fsutil::testing::use_named_temporaries(false);
}

// A writer killed in the middle of a file: what it wrote never shows under
// the file's name. Where the file system has unnamed files nothing at all
// is left; a named temporary file goes with the next sweep of the folder
// (or the next write there), while the finished files, the temporary files
// of live processes and everything else stay.
TEST(AtomicWrites, AWriterKilledMidWayLeavesNothingAfterTheSweep) {
  test::TempDir probe_dir;
  const int probe = ::open(probe_dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  const bool unnamed_files = probe >= 0;
  if (probe >= 0) ::close(probe);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries where possible");
    fsutil::testing::use_named_temporaries(named);
    test::TempDir dir;
    const fs::path d = dir.path();
    ASSERT_TRUE(fsutil::write_file_atomic(d / "kestro-j1.ipa", "finished"));
    test::write_text(d / ".hidden-notes", "the user's");
    const std::string live = fsutil::temporary_name();  // this process's: it may still be writing
    test::write_text(d / live, "");
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = fsutil::PendingFile::create(d, 0644);
      if (!file || !fsutil::write_all(file->fd(), std::string(1 << 20, 'p'))) ::_exit(1);
      (void)!::write(ready[1], "w", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool wrote = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(wrote);

    // Never under the package's name; named only on the named road.
    EXPECT_EQ(test::read_text(d / "kestro-j1.ipa"), "finished");
    std::vector<std::string> strays;
    for (const auto& name : names_in(d))
      if (fsutil::temporary_name_pid(name) == child) strays.push_back(name);
    if (named || !unnamed_files) {
      ASSERT_EQ(strays.size(), 1u);
      EXPECT_EQ(strays[0].size(), fsutil::kTemporaryNameLength);
    } else {
      EXPECT_TRUE(strays.empty());
    }
    // Look-alikes that are not stray files of ours.
    const std::string also_dead = fmt::format(".kestro-{:08x}-{:016x}.tmp", child, 0xa);
    const std::string dead_dir = fmt::format(".kestro-{:08x}-{:016x}.tmp", child, 0xb);
    fs::create_symlink(d / "kestro-j1.ipa", d / also_dead);
    fs::create_directory(d / dead_dir);
    // Another user's file of the same form (where this test may make one).
    const std::string foreign = fmt::format(".kestro-{:08x}-{:016x}.tmp", child, 0xc);
    test::write_text(d / foreign, "");
    if (::lchown((d / foreign).c_str(), 65534, 65534) != 0) fs::remove(d / foreign);
    for (const char* look_alike : {".kestro-00000001-0123456789abcdef.tmp.bak",
                                          ".kestro-0000000g-0123456789abcdef.tmp", ".kestro-1-2.tmp"})
      test::write_text(d / look_alike, "");

    const auto before = names_in(d);
    ASSERT_TRUE(fsutil::sweep_stale_temporaries(d));
    std::vector<std::string> expected = before;
    std::erase_if(expected, [&](const std::string& n) { return std::find(strays.begin(), strays.end(), n) != strays.end(); });
    EXPECT_EQ(names_in(d), expected);
    EXPECT_TRUE(fs::is_symlink(d / also_dead));
    EXPECT_TRUE(fs::exists(d / live));
    EXPECT_EQ(fsutil::sweep_stale_temporaries(dir / "missing").value(), 0u);
  }
  fsutil::testing::use_named_temporaries(false);
}

TEST(Beneath, RefusesEveryWayOut) {
  for (bool walk : {false, true}) {
    fsutil::testing::use_component_walk(walk);
    test::TempDir dir;
    test::write_text(dir / "out/s.txt", "s");
    fs::create_directories(dir / "in/a");
    fs::create_symlink(dir / "out", dir / "in/abs");
    fs::create_symlink("../out", dir / "in/up");
    fs::create_symlink("/proc/self/root/tmp", dir / "in/magic");
    auto b = fsutil::Beneath::open(dir / "in").value();
    for (const char* rel : {"abs/s.txt", "up/s.txt", "../out/s.txt", "magic", "/etc/hostname"}) {
      EXPECT_FALSE(b.read(rel)) << rel << " walk=" << walk;
      EXPECT_FALSE(b.write(fs::path(rel) / "new.txt", "x")) << rel;
    }
    EXPECT_FALSE(fs::exists(dir / "out/new.txt"));
    ASSERT_TRUE(b.write("a/b/c.txt", "c"));
    EXPECT_EQ(b.read("a/b/c.txt").value(), "c");
    ASSERT_TRUE(b.write_atomic("a/b/c.txt", "d"));
    EXPECT_EQ(b.read("a/b/c.txt").value(), "d");
    EXPECT_FALSE(b.read_if_exists("a/none").value());
    // Removing a folder removes the links inside it, never what they name.
    fs::create_symlink(dir / "out", dir / "in/a/b/link");
    ASSERT_TRUE(b.remove("a"));
    EXPECT_FALSE(fs::exists(dir / "in/a"));
    EXPECT_TRUE(fs::exists(dir / "out/s.txt"));
  }
  fsutil::testing::use_component_walk(false);
}

}  // namespace
}  // namespace kestro
