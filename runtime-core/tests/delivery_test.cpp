/*
 * Tests DeliveryStore, which keeps builds and artifact files for each customer and project under
 * the "delivery" folder of a root directory. Customer, project and artifact names pass through
 * sanitize_segment, which trims them and refuses empty names, "..", path separators and NUL.
 * Builds live in a builds.json array, newest first, with a record replaced when its id repeats.
 * Each artifact is a file, reported with its name, size and SHA-256. The tests check that refusals
 * and broken lists leave the disk untouched, that links, FIFOs and oversized files are never read
 * as artifacts, and the exact errors of the JSON readers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "kestro/delivery.hpp"
#include "kestro/environment.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Makes a build for customer "acme" and project "p1" with no artifacts.
DeliveryBuild build(std::string id, std::int64_t at, std::string status = "ok") {
  return DeliveryBuild{std::move(id), "acme", "p1", std::move(status), at, {}};
}

TEST(DeliveryStore, SegmentRules) {
  struct Case {
    std::string in;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"  acme ", nullptr},
      {"默认客户", nullptr},
      {"", "permission denied: 非法交付路径段: \"\""},
      {"   ", "permission denied: 非法交付路径段: \"   \""},
      {" .. ", "permission denied: 非法交付路径段: \" .. \""},
      {"a/b", "permission denied: 交付路径段含分隔符: \"a/b\""},
      {"a\\b", "permission denied: 交付路径段含分隔符: \"a\\\\b\""},
      {std::string("a\0b", 3), "permission denied: 交付路径段含分隔符: \"a\\0b\""},
  };
  // Names are trimmed before they are checked, so "  acme " passes and " .. " fails. NUL counts as
  // a separator, and the message escapes it like a backslash.
  for (const auto& c : cases) {
    auto r = delivery::sanitize_segment(c.in);
    if (!c.error) {
      EXPECT_TRUE(r) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(DeliveryStore, BuildsNewestFirstAndReplacedById) {
  test::TempDir dir;
  DeliveryStore store(dir.path());
  // Listing a project that has never been written gives an empty list and creates no folders.
  EXPECT_TRUE(store.list_builds("acme", "p1").value().empty());
  EXPECT_FALSE(fs::exists(dir / "delivery"));

  ASSERT_TRUE(store.record_build(build("b1", 100)));
  ASSERT_TRUE(store.record_build(build("b3", 300)));
  ASSERT_TRUE(store.record_build(build("b2", 200)));
  ASSERT_TRUE(store.record_build(build("b2bis", 200)));
  // The segments are trimmed, so " acme " reads the same list as "acme".
  auto builds = store.list_builds(" acme ", "p1").value();
  std::vector<std::string> ids;
  for (const auto& b : builds) ids.push_back(b.build_id);
  // Builds are ordered newest first. The two with time 200 keep the order they were recorded in.
  EXPECT_EQ(ids, (std::vector<std::string>{"b3", "b2", "b2bis", "b1"}));

  // Recording an existing id replaces that record where it is, so the count stays 4 and b1 stays
  // last.
  ASSERT_TRUE(store.record_build(build("b1", 100, "replaced")));
  builds = store.list_builds("acme", "p1").value();
  ASSERT_EQ(builds.size(), 4U);
  EXPECT_EQ(builds.back().status, "replaced");

  const auto file = dir / "delivery/acme/p1/builds.json";
  const std::string text = test::read_text(file);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  // The file is an indented JSON array, with build_id written before customer_id.
  EXPECT_NE(text.find("\n  {\n    \"build_id\": \"b3\",\n    \"customer_id\": \"acme\""), std::string::npos);
}

TEST(DeliveryStore, BrokenListIsNeverOverwritten) {
  test::TempDir dir;
  DeliveryStore store(dir.path());
  test::write_text(dir / "delivery/acme/p1/builds.json", R"({"not":"a list"})");
  // A file that is not an array makes listing fail, and recording must then refuse rather than
  // start a new list.
  EXPECT_EQ(store.list_builds("acme", "p1").error().message(), "invalid type: map, expected a sequence");
  EXPECT_FALSE(store.record_build(build("b1", 1)));
  EXPECT_EQ(test::read_text(dir / "delivery/acme/p1/builds.json"), R"({"not":"a list"})");

  test::write_text(dir / "delivery/acme/p1/builds.json",
                   R"([{"build_id":"b","build_id":"c","customer_id":"acme","project_id":"p1","status":"s","created_at_millis":1,"artifacts":[]}])");
  // Duplicate keys and the array form of a record are errors too; the array form needs all six
  // fields.
  EXPECT_EQ(store.list_builds("acme", "p1").error().message(), "duplicate field `build_id`");
  test::write_text(dir / "delivery/acme/p1/builds.json", R"([["b","acme","p1","s",1]])");
  EXPECT_EQ(store.list_builds("acme", "p1").error().message(),
            "invalid length 5, expected struct DeliveryBuild with 6 elements");
}

TEST(DeliveryStore, ArtifactsIngestListRead) {
  test::TempDir dir;
  DeliveryStore store(dir.path());
  // The name is trimmed. The size is the byte count of "IPA-BYTES", which is 9.
  auto a = store.ingest_artifact("acme", "p1", " app.ipa ", "IPA-BYTES").value();
  EXPECT_EQ(a.name, "app.ipa");
  EXPECT_EQ(a.size_bytes, 9U);
  EXPECT_EQ(a.sha256, environment::sha256_hex("IPA-BYTES"));
  ASSERT_TRUE(store.ingest_artifact("acme", "p1", "empty.txt", ""));
  // Ingesting an existing name replaces its bytes, so the listed size drops to 3.
  ASSERT_TRUE(store.ingest_artifact("acme", "p1", "app.ipa", "NEW"));
  ASSERT_TRUE(store.record_build(build("b1", 1)));
  fs::create_directories(dir / "delivery/acme/p1/sub");

  // Only the two artifacts are listed; builds.json and the sub folder are left out.
  auto list = store.list_artifacts("acme", "p1").value();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].name, "app.ipa");
  EXPECT_EQ(list[0].size_bytes, 3U);
  EXPECT_EQ(list[1].name, "empty.txt");
  // An empty file still has a full digest, checked against a fixed value.
  EXPECT_EQ(list[1].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(store.read_artifact("acme", "p1", "app.ipa").value(), "NEW");

  // The digest agrees with the system's own sha256sum of the same bytes.
  const auto path = dir / "delivery/acme/p1/app.ipa";
  // The first 64 characters of sha256sum's output line are the hex digest.
  FILE* p = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(line, 64), list[0].sha256);

  auto missing = store.read_artifact("acme", "p1", "nope.bin");
  // A missing file gives an io error that names the full path and the system message.
  EXPECT_EQ(missing.error().display(),
            "io error: read artifact " + (dir / "delivery/acme/p1/nope.bin").string() + ": No such file or directory");
  EXPECT_TRUE(store.list_artifacts("acme", "other").value().empty());
}

// Bad segments and the reserved name builds.json are refused before any folder is created.
TEST(DeliveryStore, RefusalsTouchNoDisk) {
  test::TempDir dir;
  DeliveryStore store(dir.path());
  EXPECT_FALSE(store.ingest_artifact("acme", "p1", "../evil", "x"));
  EXPECT_FALSE(store.ingest_artifact("..", "p1", "a", "x"));
  EXPECT_FALSE(store.ingest_artifact("acme", "p1", "builds.json", "[]"));
  EXPECT_FALSE(store.record_build(DeliveryBuild{"b", "acme", "a/b", "s", 1, {}}));
  EXPECT_FALSE(fs::exists(dir / "delivery"));
}

// A link in the store is not an artifact, whichever call meets it: listing
// skips it, reading refuses it, ingesting replaces it without writing
// through. A project folder swapped for a link leads nowhere either.
TEST(DeliveryStore, LinksAreNotArtifacts) {
  test::TempDir dir;
  DeliveryStore store(dir / "agent");
  test::write_text(dir / "outside/secret.txt", "secret");
  ASSERT_TRUE(store.ingest_artifact("acme", "p1", "app.ipa", "IPA"));
  const fs::path p1 = dir / "agent/delivery/acme/p1";
  fs::create_symlink(dir / "outside/secret.txt", p1 / "secret.txt");
  // The link is not counted; only app.ipa remains.
  EXPECT_EQ(store.list_artifacts("acme", "p1").value().size(), 1U);
  EXPECT_FALSE(store.read_artifact("acme", "p1", "secret.txt"));
  // Ingesting over the link replaces the link itself, and its target keeps its bytes.
  ASSERT_TRUE(store.ingest_artifact("acme", "p1", "secret.txt", "new"));
  EXPECT_EQ(test::read_text(dir / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::is_symlink(p1 / "secret.txt"));

  // The project folder is now a link to a folder outside the store.
  fs::create_symlink(dir / "outside", dir / "agent/delivery/acme/p2");
  EXPECT_FALSE(store.ingest_artifact("acme", "p2", "x.bin", "x"));
  EXPECT_FALSE(store.read_artifact("acme", "p2", "secret.txt"));
  // On error, value_or would give a one-element list and fail this check, so listing must succeed
  // and return nothing.
  EXPECT_FALSE(store.list_artifacts("acme", "p2").value_or(std::vector<DeliveryArtifact>{{"bad", 0, ""}}).size() > 0);
  EXPECT_FALSE(fs::exists(dir / "outside/x.bin"));
}

// Only regular files of at most an artifact's limit are artifacts: a FIFO
// is not waited on, a file too large is not taken into memory.
TEST(DeliveryStore, OnlyRegularFilesWithinTheLimitAreRead) {
  test::TempDir dir;
  DeliveryStore store(dir / "agent");
  ASSERT_TRUE(store.ingest_artifact("acme", "p1", "app.ipa", "IPA"));
  const fs::path p1 = dir / "agent/delivery/acme/p1";
  ASSERT_EQ(::mkfifo((p1 / "pipe").c_str(), 0600), 0);
  test::write_text(p1 / "huge.ipa", "");
  // resize_file sets the size one byte above the limit without the test writing those bytes.
  fs::resize_file(p1 / "huge.ipa", delivery::kMaxArtifactBytes + 1);
  EXPECT_EQ(store.read_artifact("acme", "p1", "pipe").error().display(),
            fmt::format("io error: read artifact {}: not a regular file (a FIFO)", (p1 / "pipe").string()));
  EXPECT_EQ(store.read_artifact("acme", "p1", "huge.ipa").error().display(),
            fmt::format("io error: read artifact {}: larger than the limit of {} bytes", (p1 / "huge.ipa").string(),
                        delivery::kMaxArtifactBytes));
  // Listing leaves out both the FIFO and the oversized file.
  const auto listed = store.list_artifacts("acme", "p1").value();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].name, "app.ipa");
}

TEST(DeliveryStore, JsonRoundTrip) {
  DeliveryBuild b{"b", "c", "p", "done", -5, {{"a.ipa", 3, "abc"}}};
  // A negative creation time survives the round trip through JSON.
  auto back = read_delivery_build(json::parse(json::dump(to_json(b))).value()).value();
  EXPECT_EQ(back, b);
  EXPECT_EQ(json::dump(to_json(b.artifacts[0])), R"({"name":"a.ipa","size_bytes":3,"sha256":"abc"})");
  // A missing field and the array form with too few elements each give their own message.
  EXPECT_EQ(read_delivery_artifact(json::parse(R"({"name":"a","sha256":"x"})").value()).error().message(),
            "missing field `size_bytes`");
  EXPECT_EQ(read_delivery_artifact(json::parse(R"(["a",1])").value()).error().message(),
            "invalid length 2, expected struct DeliveryArtifact with 3 elements");
}

}  // namespace
}  // namespace kestro
