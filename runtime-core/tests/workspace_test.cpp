#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/workspace.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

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
  ASSERT_TRUE(ws.create("p1", ""));
  auto meta = ws.read_meta("p1").value();
  EXPECT_EQ(meta.language, "");
  EXPECT_EQ(meta.created_at_millis, 1'700'000'001'123);
  EXPECT_TRUE(fs::exists(dir / "p1/keep.txt"));
}

TEST(Workspace, RefusedIdsTouchNoDisk) {
  test::TempDir dir;
  WorkspaceManager ws(dir / "root");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", std::string("a\0b", 3)}) {
    auto r = ws.create(id, "ts");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().workspace(), (dir / "root").string());
    EXPECT_FALSE(ws.exists(id));
    EXPECT_EQ(ws.read_meta(id).error().kind(), ErrorKind::OutOfWorkspace);
  }
  EXPECT_FALSE(fs::exists(dir / "root"));
  EXPECT_EQ(ws.create("..", "ts").error().path(), (dir / "root" / "..").string());
}

TEST(Workspace, ReadMetaFailures) {
  test::TempDir dir;
  WorkspaceManager ws(dir.path());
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
  {
    test::EnvGuard env("KESTRO_WORKSPACE_ROOT", "  /work/x  ");
    EXPECT_EQ(workspace::default_workspace_root(), fs::path("/work/x"));
  }
  {
    test::EnvGuard env("KESTRO_WORKSPACE_ROOT", "   ");
    EXPECT_EQ(workspace::default_workspace_root(), fs::temp_directory_path() / "kestro2-workspace");
  }
}

}  // namespace
}  // namespace kestro
