/*
 * Exercises the asset module end to end: header sniffing of PNG and JPEG bytes, the App Icon
 * size-and-alpha rule, the text forms of AssetUse, the import-manifest reader, and an AssetManager
 * that copies pictures into per-use folders, writes 64×64 preview thumbnails, slices a 1024×1024
 * icon into an icon set, and keeps timestamped backups on replace. Each AssetManagerTest gets a
 * fresh TempDir whose "assets/p1" is the manager's root, leaving room beside it for files and
 * links the manager must never reach. png_header_only gives a header with no pixel data and
 * png_bytes a whole picture. Many cases check that a refused operation reports OutOfWorkspace or
 * the named file and leaves nothing on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_fixture.hpp"
#include "kestro/asset.hpp"
#include "kestro/clock.hpp"
#include "kestro/fsutil.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// The whole of an icon set's "Contents.json", byte for byte.
constexpr std::string_view kContentsJson = R"({
  "images": [
    {
      "filename": "icon-1x.png",
      "idiom": "universal",
      "platform": "ios",
      "scale": "1x",
      "size": "60x60"
    },
    {
      "filename": "icon-2x.png",
      "idiom": "universal",
      "platform": "ios",
      "scale": "2x",
      "size": "60x60"
    },
    {
      "filename": "icon-3x.png",
      "idiom": "universal",
      "platform": "ios",
      "scale": "3x",
      "size": "60x60"
    },
    {
      "filename": "icon-1024.png",
      "idiom": "ios-marketing",
      "platform": "ios",
      "scale": "1x",
      "size": "1024x1024"
    }
  ],
  "info": {
    "author": "xcode",
    "version": 1
  }
})";

// Pads a bare PNG header with zero bytes to exactly total bytes, so a case can sit on either side
// of the shortest readable length: 33 bytes is the 8-byte signature, 8 bytes of chunk length and
// type, 13 bytes of IHDR data and a 4-byte CRC, and png_head(1, 1, 2, 32) is one byte short of
// that.
std::string png_head(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type, std::size_t total) {
  std::string b = test::png_header_only(w, h, colour_type);
  b.resize(total, '\0');
  return b;
}

// Each case checks detect_format and inspect_png on the same bytes: inspect_png fails only for
// input recognised as PNG whose IHDR cannot be read, and otherwise succeeds with an optional spec
// that is filled only for a readable PNG. A 7-byte prefix of the signature counts as unknown
// rather than as a short PNG, and the first chunk must declare length 13 and type IHDR, so both
// "text" and a length of 14 are refused.
TEST(AssetInspect, HeaderRules) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  struct Case {
    std::string bytes;
    std::string_view format;
    const char* error;  // nullptr: no error
    bool png;
  } cases[] = {
      {"", "unknown", nullptr, false},
      {"\xFF", "unknown", nullptr, false},
      {"\xFF\xD8", "jpeg", nullptr, false},
      {sig.substr(0, 7), "unknown", nullptr, false},
      {sig, "png", "PNG 文件过短，无法解析 IHDR", false},
      {png_head(1, 1, 2, 32), "png", "PNG 文件过短，无法解析 IHDR", false},
      {png_head(7, 9, 2, 33), "png", nullptr, true},
      {sig + std::string("\0\0\0\x0Dtext", 8) + std::string(30, 'x'), "png", "PNG 首个 chunk 非 IHDR", false},
      {sig + std::string("\0\0\0\x0EIHDR", 8) + std::string(30, 'x'), "png", "PNG 首个 chunk 非 IHDR", false},
      {"GIF89a....", "unknown", nullptr, false},
  };
  for (const auto& c : cases) {
    // The bytes are mostly unprintable, so the trace names the case by its length.
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(asset::detect_format(c.bytes), c.format);
    auto r = asset::inspect_png(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r);
    // A JPEG or unknown input still yields success here, with an empty spec.
    EXPECT_EQ(r->has_value(), c.png);
  }
  auto spec = asset::inspect_png(png_head(7, 9, 2, 33));
  // size_bytes counts the whole input, 33 here, not just the header.
  EXPECT_EQ(**spec, (AssetSpec{"png", 7, 9, false, 33}));
  // Only colour types 4 (grey with alpha) and 6 (RGBA) report alpha; a palette picture (3) counts
  // as opaque.
  for (int ct : {0, 2, 3, 4, 6}) {
    auto s = asset::inspect_png(test::png_header_only(4, 4, static_cast<std::uint8_t>(ct)));
    EXPECT_EQ((*s)->has_alpha, ct == 4 || ct == 6) << ct;
  }
}

// The rules are checked in a fixed order: size before alpha, so the 512×512 RGBA file reports its
// size and never its alpha; a non-PNG is named by path; a missing file is an Io error rather than
// a rule failure.
TEST(AssetInspect, AppIconRuleInOrder) {
  test::TempDir dir;
  test::write_text(dir / "rgba512.png", test::png_header_only(512, 512, 6));
  test::write_text(dir / "wide.png", test::png_header_only(1024, 512, 2));
  test::write_text(dir / "rgba.png", test::png_header_only(1024, 1024, 6));
  test::write_text(dir / "ok.png", test::png_header_only(1024, 1024, 2));
  test::write_text(dir / "a.jpg", "\xFF\xD8\xFF\xE0 not much");
  EXPECT_EQ(asset::validate_app_icon(dir / "rgba512.png").error().display(),
            "图标硬规格不满足：要求 1024×1024，实际 512×512");
  EXPECT_EQ(asset::validate_app_icon(dir / "wide.png").error().display(),
            "图标硬规格不满足：要求 1024×1024，实际 1024×512");
  EXPECT_EQ(asset::validate_app_icon(dir / "rgba.png").error().display(),
            "图标硬规格不满足：禁止 Alpha 通道（实际含透明）");
  EXPECT_EQ(asset::validate_app_icon(dir / "a.jpg").error().display(),
            (dir / "a.jpg").string() + " 非 PNG 格式（iOS 图标要求 PNG）");
  EXPECT_EQ(asset::validate_app_icon(dir / "missing.png").error().kind(), ErrorKind::Io);
  EXPECT_EQ(asset::validate_app_icon(dir / "ok.png")->width, 1024u);
}

// recognize maps a display name to a use; with the second argument false the same launch-page name
// falls through to ContentImage rather than LaunchImage, and names matching no rule become
// UiDecoration.
TEST(AssetUseText, RecognizeAndTexts) {
  EXPECT_EQ(AssetUse::recognize("启动页 LOGO", true), AssetUse::LaunchImage);
  EXPECT_EQ(AssetUse::recognize("启动页 LOGO", false), AssetUse::ContentImage);
  EXPECT_EQ(AssetUse::recognize("Splash-App", true), AssetUse::LaunchImage);
  EXPECT_EQ(AssetUse::recognize("MyAPPIcon", true), AssetUse::AppIcon);
  EXPECT_EQ(AssetUse::recognize("应用图标", true), AssetUse::AppIcon);
  EXPECT_EQ(AssetUse::recognize("ÉCRAN-LAUNCH", true), AssetUse::LaunchImage);
  EXPECT_EQ(AssetUse::recognize("border", true), AssetUse::UiDecoration);
  EXPECT_EQ(AssetUse::recognize("ÄPP", true), AssetUse::UiDecoration);
  EXPECT_EQ(AssetUse::recognize("ΣPLASH-LOGO", true), AssetUse::AppIcon);
  EXPECT_EQ(AssetUse::recognize("İCON", true), AssetUse::UiDecoration);  // "i̇con"
  // text and from_text round-trip for all four uses, and read_asset_use accepts the same words
  // inside a JSON string.
  for (auto u : {AssetUse::AppIcon, AssetUse::LaunchImage, AssetUse::UiDecoration, AssetUse::ContentImage}) {
    EXPECT_EQ(AssetUse::from_text(AssetUse(u).text()), AssetUse(u));
    EXPECT_EQ(*read_asset_use(json::Value(AssetUse(u).text())), AssetUse(u));
  }
  // from_text does not trim, so a leading space makes the word unknown.
  EXPECT_FALSE(AssetUse::from_text(" app_icon"));
  EXPECT_FALSE(read_asset_use(json::Value("logo")));
}

TEST(AssetRecords, ManifestReader) {
  // TRY returns the parse error early, so a read failure can come from either strict parsing or
  // the manifest reader.
  const auto read = [](std::string_view text) -> Result<ImportManifest> {
    return read_import_manifest(TRY(json::parse_strict(text)));
  };
  EXPECT_EQ(read("{}").error().message(), "missing field `records`");
  EXPECT_EQ(read(R"({"records":[{"name":"a","asset_use":"app_icon","format":"png","width":1,"height":1,
                     "has_alpha":false,"size_bytes":3}]})")
                .error()
                .message(),
            "missing field `imported_at_millis`");
  // Strict parsing refuses a repeated key rather than keeping one of them.
  EXPECT_EQ(read(R"({"records":[],"records":[]})").error().message(), "duplicate field `records`");
  // A negative width in a positional row is refused.
  EXPECT_FALSE(read(R"({"records":[["a","content_image","png",-1,1,false,3,5]]})"));
  // A top-level array of positional rows is accepted in place of the object form.
  auto arrays = read(R"([[["a","content_image","png",2,1,false,3,5]]])");
  ASSERT_TRUE(arrays) << arrays.error().display();
  // Positional order is name, use, format, width, height, alpha, size in bytes and import time in
  // milliseconds.
  EXPECT_EQ(arrays->records.at(0), (ImportRecord{"a", "content_image", "png", 2, 1, false, 3, 5}));
  // Unknown keys beside "records" are ignored.
  auto extra = read(R"({"records":[],"note":"x"})");
  EXPECT_TRUE(extra && extra->records.empty());
  // An absent backup path is written as JSON null, not left out.
  EXPECT_EQ(json::dump(to_json(ReplaceRecord{"t", std::nullopt, {}})),
            R"({"target":"t","backup_path":null,"dead_refs":[]})");
  EXPECT_EQ(json::dump(to_json(BackupEntry{5, "/p", "f"})), R"({"ts_millis":5,"path":"/p","file_name":"f"})");
}

// Members are built in declaration order, so dir exists before root is formed from it and root
// before am is constructed with it; reordering them would hand the manager an empty path.
class AssetManagerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root = dir / "assets" / "p1";
  AssetManager am{root};

  // Writes a source file in the temp dir, outside the manager's root, and returns its path.
  fs::path source(std::string_view name, std::string_view bytes) {
    const fs::path p = dir / std::string(name);
    test::write_text(p, bytes);
    return p;
  }
};

// Import copies the bytes unchanged into material_dir(use)/name and returns the spec read from the
// header. A JPEG is imported with width 0, since only PNG headers give sizes. The manifest keeps
// records in import order, and the preview gives every PNG a 64×64 thumbnail at
// ".asset-thumbs/<name>.png" and the JPEG none.
TEST_F(AssetManagerTest, ImportsEveryKindAndPreviewsThePngs) {
  struct Case {
    const char* name;
    std::string bytes;
    AssetUse use;
    std::uint32_t w, h;
    bool alpha;
  } cases[] = {
      {"rgb.png", test::png_bytes(300, 200, 2), AssetUse::ContentImage, 300, 200, false},
      {"rgba.png", test::png_bytes(40, 50, 6), AssetUse::UiDecoration, 40, 50, true},
      {"palette.png", test::png_bytes(33, 17, 3), AssetUse::LaunchImage, 33, 17, false},
      {"grey.png", test::png_bytes(70, 70, 0), AssetUse::ContentImage, 70, 70, false},
      {"grey16.png", test::png_bytes(65, 80, 0, 16), AssetUse::ContentImage, 65, 80, false},
      {"rgb16.png", test::png_bytes(90, 20, 2, 16), AssetUse::UiDecoration, 90, 20, false},
      {"icon.png", test::png_bytes(1024, 1024, 2), AssetUse::AppIcon, 1024, 1024, false},
  };
  for (const auto& c : cases) {
    auto r = am.import(source(c.name, c.bytes), c.name, c.use);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->has_alpha, c.alpha);
    EXPECT_EQ(r->format, "png");
    EXPECT_EQ(r->size_bytes, c.bytes.size());
    // The stored copy must match the source byte for byte.
    EXPECT_EQ(test::read_text(am.material_dir(c.use) / c.name), c.bytes);
  }
  test::write_jpeg(dir / "photo.jpg", 120, 80);
  auto jpeg = am.import(dir / "photo.jpg", "photo.jpg", AssetUse::ContentImage);
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  EXPECT_EQ(jpeg->format, "jpeg");
  EXPECT_EQ(jpeg->width, 0u);
  EXPECT_EQ(jpeg->size_bytes, fs::file_size(dir / "photo.jpg"));

  auto manifest = am.read_manifest();
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->records.size(), std::size(cases) + 1);
  EXPECT_EQ(manifest->records.front().name, "rgb.png");
  // The manifest file on disk is the pretty-printed JSON of what read_manifest returns.
  EXPECT_EQ(test::read_text(root / "import-manifest.json"), json::pretty(to_json(*manifest)));

  auto preview = am.preview_manifest();
  ASSERT_TRUE(preview) << preview.error().display();
  ASSERT_EQ(preview->items.size(), manifest->records.size());
  std::vector<fs::path> thumbs;
  for (const auto& item : preview->items) {
    SCOPED_TRACE(item.name);
    if (item.format == "jpeg") {
      EXPECT_EQ(item.thumbnail_path, "");
      EXPECT_EQ(item.source_path, "content/photo.jpg");
      continue;
    }
    EXPECT_EQ(item.thumbnail_path, ".asset-thumbs/" + item.name + ".png");
    thumbs.push_back(root / item.thumbnail_path);
  }
  // read_pngs decodes each thumbnail, so this checks real pixel sizes, not just file names.
  for (const auto& facts : test::read_pngs(thumbs)) {
    EXPECT_EQ(facts.width, 64u);
    EXPECT_EQ(facts.height, 64u);
  }
  // The second item is rgba.png, imported as UiDecoration, which lands in the "icons" folder.
  EXPECT_EQ(preview->items[1].source_path, "icons/rgba.png");
  EXPECT_EQ(test::read_text(root / "preview-manifest.json"), json::pretty(to_json(*preview)));
}

// Each refusal must leave the root uncreated and the catalogue check empty, as the last two checks
// of this test require.
TEST_F(AssetManagerTest, RefusalsLeaveNothingBehind) {
  const fs::path good = source("good.png", test::png_bytes(8, 8, 2));
  // Empty names, dot names, separators of either kind, a drive prefix and an embedded NUL are all
  // refused, with the root named as the workspace.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x.png", "a/b.png", "a\\b.png", "C:x.png", std::string("a\0b", 3)}) {
    auto r = am.import(good, name, AssetUse::ContentImage);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace);
    EXPECT_EQ(r.error().workspace(), root.string());
  }
  const fs::path text = source("fake.png", "just some text");
  EXPECT_EQ(am.import(text, "fake.png", AssetUse::ContentImage).error().display(),
            text.string() + " 不是可识别的图片格式（PNG/JPEG）");
  const fs::path cut = source("cut.png", test::png_bytes(64, 64, 2).substr(0, 20));
  EXPECT_EQ(am.import(cut, "cut.png", AssetUse::ContentImage).error().display(), "PNG 文件过短，无法解析 IHDR");
  const fs::path rgba = source("rgba.png", test::png_bytes(1024, 1024, 6));
  // The AppIcon rule on import reports the actual format, size and alpha; a JPEG shows 0×0 because
  // its size is never read.
  EXPECT_EQ(am.import(rgba, "rgba.png", AssetUse::AppIcon).error().display(),
            "AppIcon 硬规格不满足（1024×1024 无 Alpha）：rgba.png 实际 png 1024×1024 alpha=true");
  test::write_jpeg(dir / "photo.jpg", 16, 16);
  EXPECT_EQ(am.import(dir / "photo.jpg", "photo.jpg", AssetUse::AppIcon).error().display(),
            "AppIcon 硬规格不满足（1024×1024 无 Alpha）：photo.jpg 实际 jpeg 0×0 alpha=false");
  // slice_icon gives the same messages as validate_app_icon.
  EXPECT_EQ(am.slice_icon(rgba, "AppIcon").error().display(), "图标硬规格不满足：禁止 Alpha 通道（实际含透明）");
  EXPECT_EQ(am.slice_icon(good, "AppIcon").error().display(), "图标硬规格不满足：要求 1024×1024，实际 8×8");
  EXPECT_EQ(am.slice_icon(dir / "photo.jpg", "AppIcon").error().display(),
            (dir / "photo.jpg").string() + " 非 PNG 格式（iOS 图标要求 PNG）");
  // Set names that are empty, climb up, contain a separator or contain a colon are refused as
  // leaving the workspace.
  for (const char* set : {"", "..", "a/b", "x:y"}) {
    EXPECT_EQ(am.slice_icon(good, set).error().kind(), ErrorKind::OutOfWorkspace) << set;
  }
  // A header claiming 2^31 x 2^31 pixels, and a 1024 x 1024 picture cut
  // short inside its pixel data: neither is ever decoded into a slice.
  const fs::path huge = source("huge.png", test::png_header_only(1u << 31, 1u << 31));
  // The size rule is checked from the header before any decoding, so the 2^31-pixel claim is only
  // reported and never allocated.
  EXPECT_EQ(am.slice_icon(huge, "AppIcon").error().display(),
            "图标硬规格不满足：要求 1024×1024，实际 2147483648×2147483648");
  const std::string icon = test::png_bytes(1024, 1024, 2);
  const fs::path truncated = source("truncated.png", icon.substr(0, icon.size() / 2));
  // A correct header over too few pixel bytes passes the rules and then fails in decoding.
  auto sliced = am.slice_icon(truncated, "AppIcon");
  ASSERT_FALSE(sliced);
  EXPECT_TRUE(sliced.error().display().starts_with("解码图标失败: ")) << sliced.error().display();
  const fs::path lying = source("lying.png", test::png_header_only(1024, 1024));
  EXPECT_TRUE(am.slice_icon(lying, "AppIcon").error().display().starts_with("解码图标失败: "));
  // None of the refusals above created the root.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(am.check_reference_consistency().empty());
}

// Import reads only headers, so all five files import; only the preview's decode step tells them
// apart. The giant, large, truncated and header-only files get an empty thumbnail path, and the
// preview still reports the header's width, 2^31 for the first.
TEST_F(AssetManagerTest, DamagedPicturesGetNoThumbnail) {
  const std::string icon = test::png_bytes(1024, 1024, 2);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"huge.png", test::png_header_only(1u << 31, 1u << 31)},
      {"big.png", test::png_header_only(20000, 20000)},
      {"truncated.png", icon.substr(0, icon.size() / 2)},
      {"lying.png", test::png_header_only(1024, 1024)},
      {"fine.png", test::png_bytes(10, 10, 2)},
  };
  for (const auto& c : cases) ASSERT_TRUE(am.import(source(c.name, c.bytes), c.name, AssetUse::ContentImage));
  auto preview = am.preview_manifest();
  ASSERT_TRUE(preview) << preview.error().display();
  for (const auto& item : preview->items) {
    EXPECT_EQ(item.thumbnail_path.empty(), item.name != "fine.png") << item.name;
  }
  EXPECT_EQ(preview->items[0].width, 1u << 31);
  // The first entry in the thumbnail folder must be the one for fine.png, so no partial thumbnail
  // was left for the others.
  EXPECT_EQ(fs::directory_iterator(root / ".asset-thumbs")->path().filename(), "fine.png.png");
}

// The picture is copied before the manifest is read, so a manifest that cannot be parsed leaves
// the copy in place but the manifest untouched. read_manifest and preview_manifest report the same
// Serialize error, and no preview file is written.
TEST_F(AssetManagerTest, UnparsableManifestIsNeverOverwritten) {
  fs::create_directories(root);
  test::write_text(root / "import-manifest.json", "{");
  const fs::path png = source("a.png", test::png_bytes(4, 4, 2));
  auto r = am.import(png, "a.png", AssetUse::ContentImage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
  EXPECT_TRUE(fs::exists(root / "content" / "a.png"));
  EXPECT_EQ(test::read_text(root / "import-manifest.json"), "{");
  EXPECT_EQ(am.read_manifest().error(), r.error());
  EXPECT_EQ(am.preview_manifest().error(), r.error());
  EXPECT_FALSE(fs::exists(root / "preview-manifest.json"));
}

// Names read from a manifest are not trusted for writing: the record climbing out of the root gets
// no thumbnail, its source path is reported only as text, the thumbnail folder stays empty, and
// nothing appears beside the outside file.
TEST_F(AssetManagerTest, ManifestNamesNeverLeadOutOfTheRoot) {
  fs::create_directories(root / "content");
  test::write_text(dir / "assets" / "secret.png", test::png_bytes(8, 8, 2));
  test::write_text(root / "import-manifest.json",
                   R"({"records":[{"name":"../../secret.png","asset_use":"content_image","format":"png","width":8,
                   "height":8,"has_alpha":false,"size_bytes":1,"imported_at_millis":1}]})");
  auto preview = am.preview_manifest();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->items.at(0).thumbnail_path, "");
  EXPECT_EQ(preview->items.at(0).source_path, "content/../../secret.png");
  EXPECT_TRUE(fs::is_empty(root / ".asset-thumbs"));
  EXPECT_FALSE(fs::exists(dir / "secret.png.png"));
}

TEST_F(AssetManagerTest, SlicesAnIconSetOfExactSizes) {
  // One set per kind of source, read back together.
  std::vector<fs::path> slices;
  for (std::uint8_t ct : {2, 0, 3}) {
    for (std::uint8_t depth : {8, 16}) {
      if (ct == 3 && depth == 16) continue;
      const std::string set = fmt::format("Set{}-{}", ct, depth);
      SCOPED_TRACE(set);
      const fs::path src = source("icon.png", test::png_bytes(1024, 1024, ct, depth));
      auto paths = am.slice_icon(src, set);
      ASSERT_TRUE(paths) << paths.error().display();
      const std::string dir_name = "Assets.xcassets/" + set + ".appiconset/";
      EXPECT_EQ(*paths, (std::vector<std::string>{dir_name + "icon-1x.png", dir_name + "icon-2x.png",
                                                   dir_name + "icon-3x.png", dir_name + "icon-1024.png",
                                                   dir_name + "Contents.json"}));
      // The fifth path is Contents.json, which is not a picture, so only the first four are
      // collected.
      for (int i = 0; i < 4; ++i) slices.push_back(root / (*paths)[i]);
      EXPECT_EQ(test::read_text(root / paths->back()), kContentsJson);
    }
  }
  const auto facts = test::read_pngs(slices);
  const std::uint32_t sides[] = {60, 120, 180, 1024};
  // Slices were pushed in groups of four, so i % 4 picks the expected side: the sixth slice, i =
  // 5, must be 120.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(facts[i].width, sides[i % 4]) << slices[i];
    EXPECT_EQ(facts[i].height, sides[i % 4]) << slices[i];
  }
  // Slicing again rewrites the same five files.
  const fs::path src = source("icon.png", test::png_bytes(1024, 1024, 2));
  auto again = am.slice_icon(src, "Set2-8");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front(), "Assets.xcassets/Set2-8.appiconset/icon-1x.png");
  // Re-slicing overwrites in place: the set still holds exactly five entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "Assets.xcassets/Set2-8.appiconset"), {}), 5);
  EXPECT_TRUE(am.check_reference_consistency().empty());
  fs::remove(root / "Assets.xcassets/Set2-8.appiconset/icon-2x.png");
  // The check reports the file name, not its path, of a slice that Contents.json lists and the
  // disk lacks.
  EXPECT_EQ(am.check_reference_consistency(), std::vector<std::string>{"icon-2x.png"});
}

// Every Contents.json below Assets.xcassets is read, including the one two levels down, and each
// string "filename" in an "images" array is looked up in its own folder. Non-string filenames,
// non-object entries, a top-level array and a file with no "images" are skipped. A name leading up
// and out of its set is reported even though the file it names exists. The symlink back to the
// catalogue must not make the walk repeat or loop. The expected list is in byte order.
TEST_F(AssetManagerTest, ReferenceCheckReadsEveryContentsJson) {
  const fs::path cat = root / "Assets.xcassets";
  fs::create_directories(cat / "A.imageset");
  fs::create_directories(cat / "deep" / "B.imageset");
  fs::create_directories(cat / "C.imageset");
  test::write_text(cat / "A.imageset" / "here.png", "x");
  test::write_text(cat / "A.imageset" / "Contents.json",
                   R"({"images":[{"filename":"gone.png"},{"filename":"here.png"},{"filename":3},"x"]})");
  test::write_text(cat / "deep" / "B.imageset" / "Contents.json",
                   R"({"images":[{"filename":"gone.png"},{"filename":"../A.imageset/here.png"}]})");
  test::write_text(cat / "C.imageset" / "Contents.json", R"([{"filename":"nope.png"}])");
  test::write_text(cat / "Contents.json", R"({"info":{}})");
  fs::create_directory_symlink(cat, cat / "deep" / "loop");
  EXPECT_EQ(am.check_reference_consistency(),
            (std::vector<std::string>{"../A.imageset/here.png", "gone.png", "gone.png"}));
}

// The pinned clock holds time still except where advanced. The first replace has nothing to back
// up; the second backs up v1. The 3 ms advance gives the third backup a later timestamp and so its
// own folder. Backups list oldest first, and restore_last copies back the newest, which holds v2.
TEST_F(AssetManagerTest, ReplaceTwiceThenRestoreGivesTheEarlierBytes) {
  clock::ManualClock clock;
  clock::ScopedSource pinned(clock.source());
  const fs::path target = root / "icons" / "logo.png";
  const fs::path v1 = source("v1.png", test::png_bytes(8, 8, 2));
  const fs::path v2 = source("v2.png", test::png_bytes(9, 9, 2));
  const fs::path v3 = source("v3.png", test::png_bytes(10, 10, 2));

  auto first = am.replace(target, v1);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->backup_path, std::nullopt);
  EXPECT_EQ(first->target, target.string());

  auto second = am.replace(target, v2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->backup_path);
  EXPECT_EQ(test::read_text(*second->backup_path), test::read_text(v1));
  clock.advance(std::chrono::milliseconds(3));
  auto third = am.replace(target, v3);
  ASSERT_TRUE(third);

  auto backups = am.list_backups(target);
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_LT(backups[0].ts_millis, backups[1].ts_millis);
  EXPECT_EQ(backups[0].path, *second->backup_path);
  EXPECT_EQ(backups[1].path, *third->backup_path);
  EXPECT_EQ(backups[1].file_name, "logo.png");

  auto restored = am.restore_last(target);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->string(), *third->backup_path);
  // cmp prints "same" only when the restored target and v2 match byte for byte.
  EXPECT_EQ(test::shell_output(fmt::format("cmp '{}' '{}' && echo same", target.string(), v2.string())), "same\n");
  EXPECT_EQ(am.restore_last(target)->string(), *third->backup_path);  // restoring makes no backup

  // Folders that only look like backups of this file.
  fs::create_directories(am.backup_root() / "abc-logo.png");
  test::write_text(am.backup_root() / "abc-logo.png" / "logo.png", "x");
  fs::create_directories(am.backup_root() / "99999999999999-my-logo.png");
  test::write_text(am.backup_root() / "99999999999999-my-logo.png" / "my-logo.png", "x");
  fs::create_directories(am.backup_root() / "99999999999998-logo.png");  // copy deleted by hand
  fs::create_directories(am.backup_root() / "+5-logo.png");
  test::write_text(am.backup_root() / "+5-logo.png" / "logo.png", "old");
  backups = am.list_backups(target);
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0].ts_millis, 5);
  EXPECT_EQ(am.restore_last(target)->string(), *third->backup_path);
  // Only the file name of the target is matched, so a path outside the root still lists the same
  // backups.
  EXPECT_EQ(am.list_backups(root / ".." / ".." / "logo.png").size(), 3u);  // by file name only
}

// With the clock never advanced, the second and third replaces back up into the same timestamp
// folder; the later copy overwrites the earlier, leaving "two", the content the third replace
// displaced. The first replace had no existing target and made no backup.
TEST_F(AssetManagerTest, TwoBackupsInOneMillisecondShareAFolder) {
  clock::ManualClock clock;
  clock::ScopedSource pinned(clock.source());
  const fs::path target = root / "a.txt";
  ASSERT_TRUE(am.replace(target, source("1", "one")));
  ASSERT_TRUE(am.replace(target, source("2", "two")));
  ASSERT_TRUE(am.replace(target, source("3", "three")));
  const auto backups = am.list_backups(target);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].ts_millis, 1'700'000'000'000);
  EXPECT_EQ(test::read_text(backups[0].path), "two");
}

TEST_F(AssetManagerTest, RestoreAndReplaceRefusals) {
  // With no backups at all the message differs from the one for a target that has none among
  // existing backups.
  EXPECT_EQ(am.restore_last(root / "icons" / "a.png").error().display(), "not found: 无备份");
  const fs::path target = root / "icons" / "a.png";
  ASSERT_TRUE(am.replace(target, source("a.png", "one")));
  ASSERT_TRUE(am.replace(target, source("a.png", "two")));
  EXPECT_EQ(am.restore_last(root / "icons" / "b.png").error().display(), "not found: 目标 b.png 无可用备份");

  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "escape");
  // Refused targets: the root itself, a sibling project reached through "..", a file outside, a
  // path with a "." component, and a path through a link to an outside folder.
  const fs::path targets[] = {root, root / ".." / "p2" / "a.png", dir / "a.png", root / "icons" / "." / "a.png",
                              root / "escape" / "a.png"};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.string());
    auto r = am.replace(t, source("x.png", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), fmt::format("path {} escapes workspace {}", t.string(), root.string()));
    EXPECT_EQ(am.restore_last(t).error().kind(), ErrorKind::OutOfWorkspace);
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A missing source is an Io error, not a workspace error.
  EXPECT_EQ(am.replace(root / "icons" / "new.png", dir / "missing.png").error().kind(), ErrorKind::Io);
}

// replace runs the catalogue check and returns its dead references with the result, while still
// backing up the replaced slice.
TEST_F(AssetManagerTest, ReplaceReportsDeadCatalogueReferences) {
  const fs::path src = source("icon.png", test::png_bytes(1024, 1024, 2));
  ASSERT_TRUE(am.slice_icon(src, "AppIcon"));
  const fs::path set = root / "Assets.xcassets" / "AppIcon.appiconset";
  fs::remove(set / "icon-3x.png");
  auto r = am.replace(set / "icon-1x.png", source("new.png", test::png_bytes(60, 60, 2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dead_refs, std::vector<std::string>{"icon-3x.png"});
  EXPECT_TRUE(r->backup_path);
}

// Drops the value so operations with different result types fit one std::function returning
// Status.
template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A link planted in a folder the asset manager writes, or the project's
// asset folder itself linked out of "assets": the operation that would
// write through it is refused and nothing lands outside.
TEST_F(AssetManagerTest, LinksPlantedInItsFoldersAreNeverFollowedOut) {
  const fs::path icon = source("icon.png", test::png_bytes(1024, 1024, 2));
  const fs::path small = source("small.png", test::png_bytes(8, 8, 2));
  struct Case {
    std::string link;  // below the asset folder; "" for the folder itself
    std::function<Status(const AssetManager&)> op;
  };
  const std::vector<Case> cases = {
      {"icons", [&](const AssetManager& m) { return status_of(m.import(small, "a.png", AssetUse::LaunchImage)); }},
      {"content", [&](const AssetManager& m) { return status_of(m.import(small, "c.png", AssetUse::ContentImage)); }},
      {".asset-thumbs", [&](const AssetManager& m) { return status_of(m.preview_manifest()); }},
      {"Assets.xcassets", [&](const AssetManager& m) { return status_of(m.slice_icon(icon, "AppIcon")); }},
      {".asset-backup", [&](const AssetManager& m) { return status_of(m.replace(m.root() / "t.png", small)); }},
      {"", [&](const AssetManager& m) { return status_of(m.import(small, "a.png", AssetUse::LaunchImage)); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.link.empty() ? "the asset folder" : c.link);
    const fs::path base = dir / fmt::format("case-{}", i);
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    const AssetManager m(base / "assets" / "p1");
    // What the operation needs in place before the link is planted.
    ASSERT_TRUE(m.import(small, "b.png", AssetUse::UiDecoration));
    ASSERT_TRUE(m.replace(m.root() / "t.png", small));
    const fs::path at = c.link.empty() ? m.root() : m.root() / c.link;
    // The folder must be gone before a link can be created in its place.
    fs::remove_all(at);
    fs::create_directory_symlink(outside, at);
    // The operation must refuse with OutOfWorkspace rather than write through the link.
    auto r = c.op(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace) << r.error().display();
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// Something swaps the "icons" folder for a link to an outside folder and
// back, as fast as it can, while pictures are imported.
TEST_F(AssetManagerTest, FolderSwappedForALinkNeverCarriesAWriteOutside) {
  const fs::path small = source("small.png", test::png_bytes(8, 8, 2));
  ASSERT_TRUE(am.import(small, "a.png", AssetUse::LaunchImage));
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "icons.link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path a = root / "icons", b = root / "icons.link";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 300; ++i) (void)am.import(small, fmt::format("{}.png", i), AssetUse::LaunchImage);
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A source that is a FIFO, a device, or larger than a picture may be, is
// refused at once with the file named, before anything is written.
TEST_F(AssetManagerTest, SourcesAreRegularFilesOfBoundedSize) {
  const fs::path fifo = dir / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.png";
  test::write_text(big, test::png_bytes(8, 8, 2));
  fs::resize_file(big, asset::kMaxSourceBytes + 1);
  const auto in_time = [&](auto op) {
    auto done = std::async(std::launch::async, op);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO";
      ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    return done.get();
  };
  const std::vector<std::pair<fs::path, std::string>> sources = {
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {big, fmt::format("larger than the limit of {} bytes", asset::kMaxSourceBytes)},
  };
  for (const auto& [src, why] : sources) {
    // All four entry points report the same message, naming the file and the reason.
    const std::string expected = fmt::format("io error: read {}: {}", src.string(), why);
    EXPECT_EQ(in_time([&] { return status_of(am.import(src, "x.png", AssetUse::ContentImage)); }).error().display(),
              expected);
    EXPECT_EQ(in_time([&] { return status_of(am.replace(root / "x.png", src)); }).error().display(), expected);
    EXPECT_EQ(in_time([&] { return status_of(am.slice_icon(src, "AppIcon")); }).error().display(), expected);
    EXPECT_EQ(in_time([&] { return status_of(asset::validate_app_icon(src)); }).error().display(), expected);
  }
  // No target, content folder or catalogue was created by any refusal.
  EXPECT_FALSE(fs::exists(root / "x.png"));
  EXPECT_FALSE(fs::exists(root / "content"));
  EXPECT_FALSE(fs::exists(root / "Assets.xcassets"));
}

}  // namespace
}  // namespace kestro
