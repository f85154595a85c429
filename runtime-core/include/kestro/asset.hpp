// The images of one project: what the bytes of an image say about it, the
// records the asset manager stores and returns, and the asset manager itself
// (import with its manifest, previews, replacement with backups and restore,
// app icon slicing).
//
// Layout below a project's asset root (folders are made on demand):
//   icons/, content/          imported images under their import names
//   import-manifest.json      ImportManifest
//   preview-manifest.json     PreviewManifest
//   .asset-thumbs/            64x64 PNG thumbnails, "<name>.png"
//   .asset-backup/            "<millis>-<file name>/<file name>" copies
//   Assets.xcassets/          the iOS asset catalogue
//
// Pictures are decoded only for thumbnails and icon slices, and only after
// the decoder's view of the header shows at most kMaxDecodedPixels pixels,
// so a header that claims an enormous picture costs nothing. A picture that
// does not decode whole (cut short, or smaller than its header says) is a
// failure, never a half-drawn result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"

namespace kestro {

// What an image is for. Written as its text ("app_icon", ...).
class AssetUse {
 public:
  enum Value : std::uint8_t { AppIcon = 0, LaunchImage = 1, UiDecoration = 2, ContentImage = 3 };

  constexpr AssetUse(Value v) : value_(v) {}  // NOLINT: implicit, like the enum itself
  constexpr operator Value() const { return value_; }

  std::string_view text() const;
  // Exact comparison with the four texts.
  static std::optional<AssetUse> from_text(std::string_view text);
  // A guess from a file name: with `by_name` false always ContentImage;
  // otherwise the lower-cased name is searched for launch words ("launch",
  // "splash", "启动"), then icon words ("icon", "app", "logo", "图标"), else
  // UiDecoration.
  static AssetUse recognize(std::string_view name, bool by_name);

 private:
  Value value_;
};

// Reads the text form; expectation "enum AssetUse".
Result<AssetUse> read_asset_use(const json::Value& v);

// The facts found in an image's bytes.
struct AssetSpec {
  std::string format;  // "png" or "jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::uint64_t size_bytes = 0;
  bool operator==(const AssetSpec&) const = default;
};
Result<AssetSpec> read_asset_spec(const json::Value& v);

struct ImportRecord {
  std::string name;
  std::string asset_use;
  std::string format;
  std::uint32_t width = 0;   // 0 for JPEG
  std::uint32_t height = 0;  // 0 for JPEG
  bool has_alpha = false;
  std::uint64_t size_bytes = 0;
  std::int64_t imported_at_millis = 0;
  bool operator==(const ImportRecord&) const = default;
};

struct ImportManifest {
  std::vector<ImportRecord> records;  // oldest first
  bool operator==(const ImportManifest&) const = default;
};

struct PreviewItem {
  std::string name;
  std::string asset_use;
  std::string format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::string thumbnail_path;  // ".asset-thumbs/<name>.png", or "" without a thumbnail file
  std::string source_path;     // "icons/<name>" or "content/<name>"
  bool operator==(const PreviewItem&) const = default;
};

struct PreviewManifest {
  std::vector<PreviewItem> items;
  bool operator==(const PreviewManifest&) const = default;
};

struct ReplaceRecord {
  std::string target;
  std::optional<std::string> backup_path;  // none when the target did not exist
  std::vector<std::string> dead_refs;      // sorted
  bool operator==(const ReplaceRecord&) const = default;
};

struct BackupEntry {
  std::int64_t ts_millis = 0;
  std::string path;
  std::string file_name;
  bool operator==(const BackupEntry&) const = default;
};

// Keys in declared order; absent optionals as null.
json::Ordered to_json(const ImportRecord& r);
json::Ordered to_json(const ImportManifest& m);
json::Ordered to_json(const PreviewItem& i);
json::Ordered to_json(const PreviewManifest& m);
json::Ordered to_json(const ReplaceRecord& r);
json::Ordered to_json(const BackupEntry& e);

// Every key required, unknown keys skipped, object or array form (8 and 1
// values). Expectations "struct ImportRecord" / "struct ImportManifest".
Result<ImportRecord> read_import_record(const json::Value& v);
Result<ImportManifest> read_import_manifest(const json::Value& v);

namespace asset {

// Decoding refuses pictures of more pixels than this (about 8192 x 4096).
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 25;
// Every file the asset manager reads (a source the user picked, a stored
// picture, a backup) is read whole, at most this many bytes: the 20 MiB the
// workbench and the cloud upload allow for a picture.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{20} << 20;

inline constexpr std::string_view kImportManifest = "import-manifest.json";
inline constexpr std::string_view kPreviewManifest = "preview-manifest.json";
inline constexpr std::string_view kThumbsDir = ".asset-thumbs";
inline constexpr std::string_view kBackupDir = ".asset-backup";
inline constexpr std::string_view kCatalogueDir = "Assets.xcassets";

// None when the bytes are not a PNG; Other "PNG 文件过短，无法解析 IHDR" (33
// bytes or fewer) or "PNG 首个 chunk 非 IHDR" for an unusable header. Only the
// IHDR's size and colour type are read; colour types 4 and 6 have alpha.
Result<std::optional<AssetSpec>> inspect_png(std::string_view bytes);

// "png", "jpeg" or "unknown", from the leading bytes.
std::string_view detect_format(std::string_view bytes);

// A source file's bytes: a regular file only (a FIFO or a device is refused
// without waiting on it), at most kMaxSourceBytes; Io "read {path}: {why}".
Result<std::string> read_source(const std::filesystem::path& path);

// A PNG of exactly 1024 x 1024 without alpha, checked in that order: Io on a
// read failure (read_source), inspect_png's error, Other "{} 非 PNG 格式（iOS 图标要求 PNG）",
// "图标硬规格不满足：要求 1024×1024，实际 {}×{}", "图标硬规格不满足：禁止 Alpha 通道（实际含透明）".
Result<AssetSpec> validate_app_icon(const std::filesystem::path& path);

// A plain file name: not empty, not "." or "..", free of "/", "\", ":" and NUL.
bool is_plain_name(std::string_view name);

// The contents of an icon set's "Contents.json" as slice_icon writes it.
std::string icon_set_contents();

}  // namespace asset

// The asset manager of one project. Holds only its root; every operation
// reads what it needs from disk and rewrites whole files (a temporary file
// renamed into place). A manifest that cannot be parsed is never
// overwritten. One operation at a time.
//
// Everything below the root is read and written beneath the root's
// descriptor (fsutil::Beneath), and the root beneath its parent folder: a
// link planted in the folders it writes ("icons", ".asset-thumbs",
// "Assets.xcassets", ".asset-backup", the root itself) that leads out is
// refused with OutOfWorkspace, never followed. Folders it makes are 0700,
// files 0600.
class AssetManager {
 public:
  explicit AssetManager(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  // "content" for content images, "icons" for the other uses.
  std::filesystem::path material_dir(AssetUse use) const;
  std::filesystem::path backup_root() const { return root_ / asset::kBackupDir; }

  // Empty when the file is missing; Io, or Serialize with the reader's text.
  Result<ImportManifest> read_manifest() const;

  // Stores the source's bytes under the material folder as `name`, then
  // appends a record to the manifest. A refused name (OutOfWorkspace) or
  // image reads and writes nothing; a manifest that fails to load stops the
  // call after the image is stored, leaving the manifest as it was.
  Result<ImportRecord> import(const std::filesystem::path& source, std::string_view name, AssetUse use) const;

  // Rebuilds the thumbnails of the PNG records and "preview-manifest.json"
  // from the import manifest. A thumbnail that cannot be made is left out
  // silently (the item's thumbnail_path is then "" unless an older one exists).
  Result<PreviewManifest> preview_manifest() const;

  // File names that a "Contents.json" below "Assets.xcassets" names and
  // that do not exist beside it, sorted, duplicates kept. A name that is not
  // a plain file name cannot exist in its set and is reported without
  // touching the disk. Folder links are not followed. Never fails.
  std::vector<std::string> check_reference_consistency() const;

  // Copies an existing target into ".asset-backup/<millis>-<file name>/";
  // NotFound (the target) when nothing is there.
  Result<std::filesystem::path> backup(const std::filesystem::path& target) const;
  // Backs up the target (when it exists) and overwrites it with the source.
  // The target must lie strictly below the root, also once links are
  // resolved (OutOfWorkspace otherwise, before anything is touched).
  Result<ReplaceRecord> replace(const std::filesystem::path& target, const std::filesystem::path& source) const;
  // The backups of the target's file name, oldest first. Never fails.
  std::vector<BackupEntry> list_backups(const std::filesystem::path& target) const;
  // Copies the newest backup of the target's file name over the target and
  // returns the backup's path. NotFound "无备份" / "目标 {} 无可用备份".
  Result<std::filesystem::path> restore_last(const std::filesystem::path& target) const;

  // Validates a 1024 x 1024 PNG source and writes the icon set
  // "Assets.xcassets/<set>.appiconset" (icon-1x/2x/3x and icon-1024 PNGs,
  // then "Contents.json"); returns the five paths relative to the root. The
  // source is decoded before anything is created, so a refused or
  // undecodable source leaves nothing behind.
  Result<std::vector<std::string>> slice_icon(const std::filesystem::path& source, std::string_view set_name) const;

 private:
  Status check_target(const std::filesystem::path& target) const;
  // The root held open beneath its parent; none when it does not exist and
  // `create` is false.
  Result<std::optional<fsutil::Beneath>> open_root(bool create) const;
  Result<fsutil::Beneath> made_root() const;
  // An escape refused at opening, as the refusal of root / rel.
  Error confined(const Error& e, const std::filesystem::path& rel) const;

  std::filesystem::path root_;
};

}  // namespace kestro
