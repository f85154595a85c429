/*
 * Drives the asset and delivery command bodies directly, called the way the router calls them,
 * against an application state built on temporary folders. The fixture builds a State holding a
 * ProjectController and a LocalAgent under one temp dir and writes source files into another. run
 * looks a body up by name in asset_bindings and hands it JSON arguments. The tests cover image
 * validation, import, icon slicing, preview, replace and restore with backups, artifact ingestion
 * and reads through the local agent, permission scope, a lock poisoned by an exception, and
 * sources that are FIFOs or devices.
 */
#include "commands/asset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_runtime.hpp"
#include "image_fixture.hpp"
#include "kestro/text.hpp"
#include "test_support.hpp"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
using desktop::AppRuntime;

// The application state on temporary folders, and the bodies called the way
// the router calls them.
class AssetCommandsTest : public ::testing::Test {
 protected:
  // Each test starts with a state allowed to write the workspace; tests that need another scope
  // build their own through make_state.
  void SetUp() override { state_ = make_state(context::PermissionScope::WriteWorkspace); }

  // Builds a fresh State whose controller data lives under base/data and whose agent lives under
  // base/agent for project "p1" with the given scope. The checks are non-fatal because fatal
  // assertions can only be used in a function returning void.
  std::unique_ptr<State> make_state(context::PermissionScope scope) {
    auto controller = ProjectController::open(base / "data", "exec-test");
    EXPECT_TRUE(controller) << controller.error().display();
    auto agent = LocalAgent::with_scope(base / "agent", "p1", scope);
    EXPECT_TRUE(agent) << agent.error().display();
    // Only the fields the asset and delivery bodies read; the rest of the
    // state (executor, watchdog, ...) keeps its defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    return std::make_unique<State>(AppRuntime{
        .workspace_base = base.path(),
        .controller = std::move(*controller),
        .agent = std::move(*agent),
    });
#pragma GCC diagnostic pop
  }

  // Finds the body bound to name and calls it with args. asset_validate always gets a null state,
  // which shows that this body needs none; every other body gets the given state or the fixture's.
  // An unknown name records a failure and answers "unbound".
  Answer run(std::string_view name, std::vector<json::Value> args, State* state = nullptr) {
    // Built once per process and shared by every test.
    static const std::vector<Binding> bindings = asset_bindings();
    for (const auto& b : bindings) {
      if (b.name != name) continue;
      Call call;
      call.state = name == "asset_validate" ? nullptr : (state ? state : state_.get());
      call.args = std::move(args);
      return b.body(call);
    }
    ADD_FAILURE() << "no body for " << name;
    return std::unexpected("unbound");
  }

  // Writes bytes to a file under the files temp dir, creating parent folders so that name may hold
  // subfolders, and returns its path.
  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path p = files / std::string(name);
    fs::create_directories(p.parent_path());
    test::write_text(p, bytes);
    return p;
  }

  // Assets land under base/assets/<project>; files only holds sources fed to the bodies.
  test::TempDir base;
  test::TempDir files;
  std::unique_ptr<State> state_;
};

// One source checked per use kind, with the answer a value when the image is merely unsuitable and
// an error when the source cannot be read as one.
TEST_F(AssetCommandsTest, ValidateChecksOneFile) {
  const fs::path jpeg = files / "photo.jpg";
  test::write_jpeg(jpeg, 30, 20);
  const fs::path small = file("small.png", test::png_bytes(512, 512, 2));
  const fs::path notes = file("notes.txt", "plain text");
  // Starts with the PNG signature, but the bytes after it are no IHDR chunk header.
  const fs::path damaged = file("damaged.png", std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789abcdef0123456789");

  // Both arguments are trimmed. For this JPEG the answer reports width and height as 0 while ok is
  // true, and the keys come out sorted.
  auto content = run("asset_validate", {"  content_image ", jpeg.string()});
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(json::dump(*content), fmt::format(R"({{"format":"jpeg","has_alpha":false,"height":0,"ok":true,)"
                                              R"("reason":null,"size_bytes":{},"use_kind":"content_image","width":0}})",
                                              fs::file_size(jpeg)));

  // app_icon requires 1024×1024, so the 512×512 PNG fails with a reason naming both sizes, yet the
  // call itself succeeds; launch_image accepts the same file.
  auto icon = run("asset_validate", {"app_icon", " " + small.string() + " "});
  ASSERT_TRUE(icon);
  EXPECT_EQ((*icon)["ok"], false);
  EXPECT_EQ((*icon)["reason"], "图标硬规格不满足：要求 1024×1024，实际 512×512");
  EXPECT_EQ((*icon)["width"], 512);
  EXPECT_EQ((*run("asset_validate", {"launch_image", small.string()}))["ok"], true);

  // A non-image file is not an error: format is unknown, ok is false and reason is null.
  auto text = run("asset_validate", {"content_image", notes.string()});
  EXPECT_EQ((*text)["ok"], false);
  EXPECT_EQ((*text)["format"], "unknown");
  EXPECT_TRUE((*text)["reason"].is_null());

  // An unknown use kind, a directory, a missing file and a damaged PNG are errors; the directory
  // gets the same missing-source text as an absent file.
  EXPECT_EQ(run("asset_validate", {"icon", small.string()}).error(),
            "未知用途（app_icon/launch_image/ui_decoration/content_image）");
  EXPECT_EQ(run("asset_validate", {"content_image", files.path().string()}).error(),
            "源文件不存在: " + files.path().string());
  EXPECT_EQ(run("asset_validate", {"content_image", (files / "none.png").string()}).error(),
            "源文件不存在: " + (files / "none.png").string());
  EXPECT_EQ(run("asset_validate", {"content_image", damaged.string()}).error(), "PNG 首个 chunk 非 IHDR");
}

TEST_F(AssetCommandsTest, ImportSliceAndRestoreThroughTheBodies) {
  const fs::path assets = base / "assets";
  const fs::path icon = file("icon.png", test::png_bytes(1024, 1024, 2));

  // Argument order is project, name, use, source path; an unknown use is refused before anything
  // is written.
  EXPECT_EQ(run("asset_import", {"p1", "icon.png", "logo", icon.string()}).error(), "未知用途");
  // Each project id that is a dot segment, is blank, holds a separator or holds a colon is refused
  // as escaping base/assets, with the trimmed id quoted; afterwards the assets folder must still
  // not exist.
  for (const char* id : {"..", ".", " ", "a/b", "a\\b", "c:d"}) {
    EXPECT_EQ(run("asset_list", {id}).error(),
              fmt::format("path {} escapes workspace {}", text::trim(id), assets.string()))
        << id;
  }
  EXPECT_FALSE(fs::exists(assets));

  // All four arguments are trimmed, and an app_icon import lands byte for byte in the project's
  // icons folder.
  auto imported = run("asset_import", {" p1 ", " icon.png ", " app_icon ", " " + icon.string() + " "});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["name"], "icon.png");
  EXPECT_EQ((*imported)["asset_use"], "app_icon");
  EXPECT_EQ(test::read_text(assets / "p1" / "icons" / "icon.png"), test::read_text(icon));
  EXPECT_EQ((*run("asset_list", {"p1"}))["records"].size(), 1u);

  // Slicing answers five entries; the first four are paths relative to the project folder, for
  // PNGs of side 60, 120, 180 and 1024 that keep the source's third PngFacts value. The fifth
  // entry is not checked here.
  auto sliced = run("asset_slice_icon", {"p1", " AppIcon ", icon.string()});
  ASSERT_TRUE(sliced) << sliced.error();
  ASSERT_EQ(sliced->size(), 5u);
  std::vector<fs::path> slices;
  for (std::size_t i = 0; i < 4; ++i) slices.push_back(assets / "p1" / (*sliced)[i].get<std::string>());
  const std::uint32_t sides[] = {60, 120, 180, 1024};
  const auto facts = test::read_pngs(slices);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(facts[i], (test::PngFacts{sides[i], sides[i], 2})) << slices[i];

  // The thumbnail path is relative, under .asset-thumbs, with .png appended to the full asset
  // name.
  auto preview = run("asset_preview", {"p1"});
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["items"][0]["thumbnail_path"], ".asset-thumbs/icon.png.png");

  // Three replaces of one target: v1 creates it, v2 and then v1 again overwrite it. The newest
  // backup listed is the one the third replace reports.
  const fs::path v1 = file("v1.txt", "first");
  const fs::path v2 = file("v2.txt", "second");
  ASSERT_TRUE(run("asset_replace", {"p1", "content/note.txt", v1.string()}));
  auto second = run("asset_replace", {"p1", "content/note.txt", v2.string()});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["dead_refs"], json::Value::array());
  auto third = run("asset_replace", {"p1", "content/note.txt", v1.string()});
  ASSERT_TRUE(third);
  const auto backups = run("asset_backups", {"p1", "content/note.txt"});
  ASSERT_TRUE(backups);
  ASSERT_GE(backups->size(), 1u);
  EXPECT_EQ(backups->back()["path"], (*third)["backup_path"]);
  // Restore takes no backup name; it uses the newest backup, answers with its path and brings back
  // "second", the content from before the third replace.
  auto restored = run("asset_restore", {"p1", "content/note.txt"});
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, (*third)["backup_path"]);
  EXPECT_EQ(test::read_text(assets / "p1" / "content" / "note.txt"), "second");

  // A target climbing out of the project folder is refused with the joined, unnormalized path in
  // the text, and no sibling project folder appears.
  EXPECT_EQ(run("asset_replace", {"p1", "../p2/x.txt", v1.string()}).error(),
            fmt::format("path {} escapes workspace {}", (assets / "p1" / "../p2/x.txt").string(),
                        (assets / "p1").string()));
  // With no backup for the target, the refusal names only its file name.
  EXPECT_EQ(run("asset_restore", {"p1", "content/other.txt"}).error(), "not found: 目标 other.txt 无可用备份");
  EXPECT_FALSE(fs::exists(assets / "p2"));
}

TEST_F(AssetCommandsTest, DeliveryThroughTheLocalAgent) {
  std::string blob;
  // 7919 is odd, so the low byte of i*7919 runs through all 256 values; the round trip below thus
  // covers every byte, not just text.
  for (int i = 0; i < 3000; ++i) blob += static_cast<char>((i * 7919) & 0xFF);
  const fs::path artifact = file("App.ipa", blob);

  // Arguments are customer, project, artifact name and source path, all trimmed.
  auto ingested = run("delivery_ingest_artifact", {" acme ", " p1 ", " App.ipa ", " " + artifact.string() + " "});
  ASSERT_TRUE(ingested) << ingested.error();
  // sha256sum prints the hex digest first; its 64 characters must equal the listed sha256.
  const std::string digest =
      test::shell_output(fmt::format("sha256sum '{}'", artifact.string())).substr(0, 64);
  auto listed = run("delivery_list_artifacts", {"acme", "p1"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["sha256"], digest);
  EXPECT_EQ((*listed)[0]["size_bytes"], blob.size());
  EXPECT_EQ((*listed)[0], *ingested);

  // The answer is the artifact in base64 on one line; decoding it with the system base64 and
  // comparing with cmp proves it byte equal.
  auto encoded = run("delivery_read_artifact", {"acme", "p1", "App.ipa"});
  ASSERT_TRUE(encoded);
  const fs::path b64 = file("App.b64", encoded->get<std::string>());
  EXPECT_EQ(encoded->get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(test::shell_output(fmt::format("base64 -d '{}' | cmp - '{}' && echo same", b64.string(),
                                           artifact.string())),
            "same\n");
  // Empty and one-byte artifacts check the edges of padding: nothing encodes to an empty string,
  // "A" to QQ== with two pad characters.
  ASSERT_TRUE(run("delivery_ingest_artifact", {"acme", "p1", "empty", file("empty", "").string()}));
  ASSERT_TRUE(run("delivery_ingest_artifact", {"acme", "p1", "one", file("one", "A").string()}));
  EXPECT_EQ(*run("delivery_read_artifact", {"acme", "p1", "empty"}), "");
  EXPECT_EQ(*run("delivery_read_artifact", {"acme", "p1", "one"}), "QQ==");

  // Every record is build b1; the customer id carries spaces.
  const auto build = [](std::string status, std::int64_t at) {
    return json::Value{{"build_id", "b1"}, {"customer_id", " acme "}, {"project_id", "p1"}, {"status", status},
                       {"created_at_millis", at}, {"artifacts", json::Value::array()}};
  };
  // Recording the same build_id twice keeps one record with the later status, and both calls
  // answer null.
  EXPECT_EQ(*run("delivery_record_build", {build("queued", 100)}), nullptr);
  EXPECT_EQ(*run("delivery_record_build", {build("delivered", 200)}), nullptr);
  auto builds = run("delivery_list_builds", {"acme", "p1"});
  ASSERT_TRUE(builds);
  ASSERT_EQ(builds->size(), 1u);
  EXPECT_EQ((*builds)[0]["status"], "delivered");
  EXPECT_EQ((*builds)[0]["customer_id"], " acme ");  // the record keeps the text as sent

  // A ".." segment as customer, project or artifact name is refused as permission denied, quoting
  // the segment.
  EXPECT_EQ(run("delivery_list_builds", {"..", "p1"}).error(), R"(permission denied: 非法交付路径段: "..")");
  EXPECT_EQ(run("delivery_read_artifact", {"acme", "..", "App.ipa"}).error(),
            R"(permission denied: 非法交付路径段: "..")");
  EXPECT_EQ(run("delivery_ingest_artifact", {"acme", "p1", "..", artifact.string()}).error(),
            R"(permission denied: 非法交付路径段: "..")");
  // A missing source fails with text starting with its path; the cause after the colon is not
  // fixed. The list then still holds only App.ipa, empty and one.
  const fs::path missing = files / "missing.ipa";
  auto unread = run("delivery_ingest_artifact", {"acme", "p1", "x", missing.string()});
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().starts_with(fmt::format("读源文件失败 {}: ", missing.string()))) << unread.error();
  EXPECT_EQ(run("delivery_list_artifacts", {"acme", "p1"})->size(), 3u);
}

TEST_F(AssetCommandsTest, ScopeAndPoisonedLock) {
  // A read-only agent refuses ingestion with permission denied but still lists builds.
  auto read_only = make_state(context::PermissionScope::ReadOnly);
  const fs::path artifact = file("a.bin", "bytes");
  auto refused = run("delivery_ingest_artifact", {"acme", "p1", "a.bin", artifact.string()}, read_only.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("permission denied: ")) << refused.error();
  EXPECT_TRUE(run("delivery_list_builds", {"acme", "p1"}, read_only.get()));

  // The state lock held while an exception leaves its scope stays poisoned; bodies that take it
  // then answer the poisoned-lock text.
  try {
    auto lock = state_->lock();
    throw std::runtime_error("a body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run("asset_list", {"p1"}).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(run("delivery_read_artifact", {"acme", "p1", "a.bin"}).error(), "poisoned lock: another task failed inside");
  // Ingesting a missing source still reports the read failure rather than the poisoned lock, and
  // asset_validate, which gets no state, still works.
  EXPECT_TRUE(run("delivery_ingest_artifact", {"acme", "p1", "x", (files / "none").string()})
                  .error()
                  .starts_with("读源文件失败"));
  EXPECT_TRUE(run("asset_validate", {"content_image", artifact.string()}));
}

// A source the page names may be a FIFO or a device: every body that reads
// one answers at once with the file named, and the state stays usable.
TEST_F(AssetCommandsTest, SourcesThatAreNotRegularFilesAnswerAtOnce) {
  const fs::path fifo = files / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs a body on another thread and waits up to 20 seconds. If it is still blocked, opening the
  // FIFO read-write without blocking, then closing it, supplies both ends and frees a body stuck
  // opening it, so the test reports a failure instead of hanging in get.
  const auto in_time = [&](std::string_view name, std::vector<json::Value> args) {
    auto done = std::async(std::launch::async, [&] { return run(name, std::move(args)); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " still waiting on the FIFO";
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    return done.get();
  };
  // Each body is tried with a FIFO and with /dev/zero, whose reads never end.
  for (const auto& [src, kind] : std::vector<std::pair<std::string, std::string>>{
           {fifo.string(), "a FIFO"}, {"/dev/zero", "a character device"}}) {
    const std::string why = fmt::format("not a regular file ({})", kind);
    // Delivery ingestion wraps the reason in its read-failure text.
    EXPECT_EQ(in_time("delivery_ingest_artifact", {"acme", "p1", "x.bin", src}).error(),
              fmt::format("读源文件失败 {}: {}", src, why));
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<json::Value>>>{
             {"asset_import", {"p1", "x.png", "content_image", src}},
             {"asset_replace", {"p1", "icons/x.png", src}},
             {"asset_slice_icon", {"p1", "AppIcon", src}},
         }) {
      // The three asset bodies report the same reason with an io error prefix instead.
      EXPECT_EQ(in_time(name, args).error(), fmt::format("io error: read {}: {}", src, why)) << name;
    }
    // asset_validate answers a non-regular file with the missing-source text.
    EXPECT_EQ(in_time("asset_validate", {"content_image", src}).error(), fmt::format("源文件不存在: {}", src));
  }
  // After all the refusals the state still answers, and no artifact was left behind.
  EXPECT_TRUE(run("asset_list", {"p1"}));
  EXPECT_EQ(run("delivery_list_artifacts", {"acme", "p1"})->size(), 0u);
}

}  // namespace
}  // namespace kestro::commands
