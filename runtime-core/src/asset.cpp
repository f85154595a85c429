/*
 * Keeps an app's picture assets under a root folder. It imports PNG and JPEG files, reading PNG
 * size and alpha from the header, and logs them in an import manifest. It builds 64-pixel
 * thumbnails and a preview manifest, slices a 1024-pixel icon into an icon set with its
 * Contents.json, and replaces or restores files through time-stamped backups. Disk access goes
 * through an fsutil::Beneath handle opened below the root's parent, and a refused escape becomes
 * an out-of-workspace error. Pictures reach ImageMagick only after their leading bytes are sniffed
 * as PNG or JPEG and their pixel count is checked.
 */
#include "kestro/asset.hpp"

#include <Magick++.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>
#include <sys/stat.h>

#include "kestro/fsutil.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

namespace kestro {
namespace fs = std::filesystem;

// ---- AssetUse ----------------------------------------------------------------

namespace {

// The position of each text is its AssetUse value, so text(), from_text() and read_asset_use all
// rely on this order.
constexpr std::array<std::string_view, 4> kUseTexts = {"app_icon", "launch_image", "ui_decoration", "content_image"};

// Encodes one code point in 1 to 4 bytes. For example, U+00E9 is below 0x800, giving 0xC0|3 = 0xC3
// and then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower-cases every character by the Unicode tables of the C.UTF-8 locale
// (the "C" locale would only know ASCII); without that locale, ASCII only.
std::string lower_unicode(std::string_view s) {
  // Created once and kept for the process. If C.UTF-8 is not installed, newlocale returns a null
  // handle and the ASCII branch below is used.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (char32_t c : text::code_points(s)) {
    // The one character whose lower case is two: "İ" becomes "i" and a
    // combining dot above, so "İcon" does not read as "icon".
    if (c == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    char32_t lower = c;
    if (utf8) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= U'A' && c <= U'Z') {
      lower = c + (U'a' - U'A');
    }
    append_utf8(out, lower);
  }
  return out;
}

}  // namespace

// value_ is the index into kUseTexts.
std::string_view AssetUse::text() const { return kUseTexts[value_]; }

// The match is exact and case-sensitive, so "App_Icon" gives none.
std::optional<AssetUse> AssetUse::from_text(std::string_view text) {
  for (std::size_t i = 0; i < kUseTexts.size(); ++i) {
    if (kUseTexts[i] == text) return AssetUse(static_cast<Value>(i));
  }
  return std::nullopt;
}

// Tests run in order, so launch words win. "app_launch.png" becomes LaunchImage although it also
// contains "app". With by_name false, every name is ContentImage, and a name matching no word is
// UiDecoration.
AssetUse AssetUse::recognize(std::string_view name, bool by_name) {
  if (!by_name) return ContentImage;
  // Lower-cased first so "Logo" or "SPLASH" match too.
  const std::string lower = lower_unicode(name);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("launch") || has("splash") || has("启动")) return LaunchImage;
  if (has("icon") || has("app") || has("logo")) return AppIcon;
  if (has("图标")) return AppIcon;
  return UiDecoration;
}

Result<AssetUse> read_asset_use(const json::Value& v) {
  // as_variant yields the position of the matching text in kUseTexts, mapped back to a Value the
  // same way from_text does.
  const std::size_t i = TRY(json::as_variant(v, "enum AssetUse", kUseTexts));
  return AssetUse(static_cast<AssetUse::Value>(i));
}

// ---- records -----------------------------------------------------------------

Result<AssetSpec> read_asset_spec(const json::Value& v) {
  return json::read_record<AssetSpec>(v, "struct AssetSpec",
                                      {
                                          json::required("format", &AssetSpec::format, json::as_string),
                                          json::required("width", &AssetSpec::width, json::as_u32),
                                          json::required("height", &AssetSpec::height, json::as_u32),
                                          json::required("has_alpha", &AssetSpec::has_alpha, json::as_bool),
                                          json::required("size_bytes", &AssetSpec::size_bytes, json::as_u64),
                                      });
}

json::Ordered to_json(const ImportRecord& r) {
  json::Ordered o;
  o["name"] = r.name;
  o["asset_use"] = r.asset_use;
  o["format"] = r.format;
  o["width"] = r.width;
  o["height"] = r.height;
  o["has_alpha"] = r.has_alpha;
  o["size_bytes"] = r.size_bytes;
  o["imported_at_millis"] = r.imported_at_millis;
  return o;
}

json::Ordered to_json(const ImportManifest& m) {
  json::Ordered o;
  o["records"] = json::Ordered::array();
  for (const auto& r : m.records) o["records"].push_back(to_json(r));
  return o;
}

json::Ordered to_json(const PreviewItem& i) {
  json::Ordered o;
  o["name"] = i.name;
  o["asset_use"] = i.asset_use;
  o["format"] = i.format;
  o["width"] = i.width;
  o["height"] = i.height;
  o["has_alpha"] = i.has_alpha;
  o["thumbnail_path"] = i.thumbnail_path;
  o["source_path"] = i.source_path;
  return o;
}

json::Ordered to_json(const PreviewManifest& m) {
  json::Ordered o;
  o["items"] = json::Ordered::array();
  for (const auto& i : m.items) o["items"].push_back(to_json(i));
  return o;
}

json::Ordered to_json(const ReplaceRecord& r) {
  json::Ordered o;
  o["target"] = r.target;
  // A missing backup is written as JSON null rather than left out.
  o["backup_path"] = r.backup_path ? json::Ordered(*r.backup_path) : json::Ordered(nullptr);
  o["dead_refs"] = r.dead_refs;
  return o;
}

json::Ordered to_json(const BackupEntry& e) {
  json::Ordered o;
  o["ts_millis"] = e.ts_millis;
  o["path"] = e.path;
  o["file_name"] = e.file_name;
  return o;
}

Result<ImportRecord> read_import_record(const json::Value& v) {
  return json::read_record<ImportRecord>(
      v, "struct ImportRecord",
      {
          json::required("name", &ImportRecord::name, json::as_string),
          json::required("asset_use", &ImportRecord::asset_use, json::as_string),
          json::required("format", &ImportRecord::format, json::as_string),
          json::required("width", &ImportRecord::width, json::as_u32),
          json::required("height", &ImportRecord::height, json::as_u32),
          json::required("has_alpha", &ImportRecord::has_alpha, json::as_bool),
          json::required("size_bytes", &ImportRecord::size_bytes, json::as_u64),
          json::required("imported_at_millis", &ImportRecord::imported_at_millis, json::as_i64),
      });
}

Result<ImportManifest> read_import_manifest(const json::Value& v) {
  // Each list element is read with read_import_record; the list is the manifest's only required
  // field.
  auto records = [](const json::Value& x) { return json::as_list(x, read_import_record); };
  return json::read_record<ImportManifest>(v, "struct ImportManifest",
                                           {json::required("records", &ImportManifest::records, records)});
}

// ---- image bytes -------------------------------------------------------------

namespace asset {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Big-endian 32-bit read, the byte order PNG stores sizes in. The caller must ensure at+3 lies
// inside the bytes.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

}  // namespace

Result<std::optional<AssetSpec>> inspect_png(std::string_view bytes) {
  // Bytes without the PNG signature are not an error; the empty optional lets callers treat them
  // as another format.
  if (bytes.size() < 8 || bytes.substr(0, 8) != kPngSignature) return std::optional<AssetSpec>{};
  // IHDR needs 33 bytes: 8 of signature, 4 of length, 4 of type, then 13 of data (width 16–19,
  // height 20–23, bit depth 24, colour type 25), then the CRC up to byte 32. The CRC itself is not
  // checked.
  if (bytes.size() <= 32) return fail(Error::other("PNG 文件过短，无法解析 IHDR"));
  if (be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return fail(Error::other("PNG 首个 chunk 非 IHDR"));
  // Colour types 4 (grey with alpha) and 6 (RGBA) carry an alpha channel.
  const auto colour_type = static_cast<unsigned char>(bytes[25]);
  return std::optional<AssetSpec>{AssetSpec{
      .format = "png",
      .width = be32(bytes, 16),
      .height = be32(bytes, 20),
      .has_alpha = colour_type == 4 || colour_type == 6,
      .size_bytes = bytes.size(),
  }};
}

// Only leading bytes are sniffed: PNG by its 8-byte signature, JPEG by 0xFF 0xD8. Anything else,
// including input under 2 bytes, is "unknown".
std::string_view detect_format(std::string_view bytes) {
  if (bytes.size() < 2) return "unknown";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngSignature) return "png";
  if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8) return "jpeg";
  return "unknown";
}

Result<std::string> read_source(const fs::path& path) {
  // Reads at most kMaxSourceBytes, applied to every source this file reads.
  auto bytes = fsutil::read_file(path, kMaxSourceBytes);
  if (!bytes) return fail(Error::io(fmt::format("read {}: {}", path.string(), bytes.error().message())));
  return std::move(*bytes);
}

// The icon rule is checked from the IHDR alone: PNG, exactly 1024×1024, and no alpha colour type.
// No pixels are decoded.
Result<AssetSpec> validate_app_icon(const fs::path& path) {
  const std::string bytes = TRY(read_source(path));
  const std::optional<AssetSpec> spec = TRY(inspect_png(bytes));
  if (!spec) return fail(Error::other(fmt::format("{} 非 PNG 格式（iOS 图标要求 PNG）", path.string())));
  if (spec->width != 1024 || spec->height != 1024) {
    return fail(Error::other(fmt::format("图标硬规格不满足：要求 1024×1024，实际 {}×{}", spec->width, spec->height)));
  }
  if (spec->has_alpha) return fail(Error::other("图标硬规格不满足：禁止 Alpha 通道（实际含透明）"));
  return *spec;
}

bool is_plain_name(std::string_view name) { return workspace::is_plain_project_id(name); }

namespace {

// file is the slice's name in the set; side is the square pixel size resized_png produces; idiom,
// scale and size are written into Contents.json.
struct Slice {
  std::string_view file;
  std::uint32_t side;
  std::string_view idiom;
  std::string_view scale;
  std::string_view size;
};

// Three universal slices of 60 points at 1x, 2x and 3x (60, 120 and 180 pixels), plus the
// 1024-pixel marketing icon.
constexpr std::array<Slice, 4> kSlices = {{
    {"icon-1x.png", 60, "universal", "1x", "60x60"},
    {"icon-2x.png", 120, "universal", "2x", "60x60"},
    {"icon-3x.png", 180, "universal", "3x", "60x60"},
    {"icon-1024.png", 1024, "ios-marketing", "1x", "1024x1024"},
}};

}  // namespace

std::string icon_set_contents() {
  // json::Value keeps its keys sorted, the order the catalogue is written in.
  json::Value doc;
  doc["images"] = json::Value::array();
  for (const Slice& s : kSlices) {
    doc["images"].push_back(
        {{"filename", s.file}, {"idiom", s.idiom}, {"platform", "ios"}, {"scale", s.scale}, {"size", s.size}});
  }
  doc["info"] = {{"author", "xcode"}, {"version", 1}};
  return json::pretty(doc);
}

}  // namespace asset

// ---- the picture pipeline ----------------------------------------------------

namespace {

// call_once makes the set-up safe to reach from several threads; decode calls it before every use
// of the library.
void init_magick() {
  static std::once_flag once;
  std::call_once(once, [] {
    Magick::InitializeMagick(nullptr);
    // A second fence behind the explicit pixel check of decode().
    Magick::ResourceLimits::width(1 << 16);
    Magick::ResourceLimits::height(1 << 16);
  });
}

// Never returns an empty text, so a failure always carries a message.
std::string magick_text(const std::exception& e) {
  std::string s = e.what();
  return s.empty() ? std::string("decoder failure") : s;
}

// A whole decoded picture. Only PNG and JPEG bytes reach the decoder, so no
// other coder (vector formats, scripts, delegates) ever sees project files.
Result<Magick::Image> decode(std::string_view bytes) {
  const std::string_view format = asset::detect_format(bytes);
  if (format == "unknown") return fail(Error::other("not a PNG or JPEG picture"));
  init_magick();
  // The coder name ImageMagick must report for each sniffed format.
  const std::string_view expected = format == "png" ? "PNG" : "JPEG";
  try {
    const Magick::Blob blob(bytes.data(), bytes.size());
    Magick::Image probe;
    probe.quiet(true);
    // ping reads only the header, so an oversized picture is refused before pixel memory is
    // allocated.
    probe.ping(blob);
    const std::uint64_t cols = probe.columns();
    const std::uint64_t rows = probe.rows();
    // The coder ImageMagick picked must match the sniff, so bytes that begin like PNG or JPEG but
    // are read by another coder are refused.
    if (probe.magick() != expected) return fail(Error::other(fmt::format("unexpected picture format {}", probe.magick())));
    if (cols == 0 || rows == 0) return fail(Error::other("picture without pixels"));
    // Width times height in 64 bits. For example, 65536 × 65536 = 4294967296, which already
    // exceeds 32 bits.
    if (cols * rows > asset::kMaxDecodedPixels) {
      return fail(Error::other(fmt::format("picture of {}x{} pixels exceeds the decoding limit of {} pixels", cols,
                                           rows, asset::kMaxDecodedPixels)));
    }
    Magick::Image image;
    try {
      image.read(blob);
    } catch (const Magick::WarningCorruptImage& w) {
      return fail(Error::other(magick_text(w)));
    } catch (const Magick::Warning&) {
      // A remark of the decoder (an odd chunk, a colour profile) on a picture
      // that was read whole: checked below like any other.
    }
    // The decoded size must equal what ping reported, so a truncated read or a header that
    // disagrees with the data is refused.
    if (!image.isValid() || image.columns() != cols || image.rows() != rows) {
      return fail(Error::other("the picture did not decode whole"));
    }
    return image;
  } catch (const Magick::Exception& e) {
    return fail(Error::other(magick_text(e)));
  } catch (const std::exception& e) {
    return fail(Error::other(magick_text(e)));
  }
}

// The picture resampled to exactly side_w x side_h (aspect not kept) with
// Lanczos3, encoded as PNG.
Result<std::string> resized_png(const Magick::Image& source, std::uint32_t side_w, std::uint32_t side_h) {
  try {
    // Works on a copy, so the caller's decoded picture stays intact for the next slice size.
    Magick::Image image(source);
    image.filterType(Magick::LanczosFilter);
    Magick::Geometry size(side_w, side_h);
    size.aspect(true);
    image.resize(size);
    image.magick("PNG");
    Magick::Blob out;
    image.write(&out);
    return std::string(static_cast<const char*>(out.data()), out.length());
  } catch (const Magick::Warning& w) {
    return fail(Error::other(magick_text(w)));
  } catch (const std::exception& e) {
    return fail(Error::other(magick_text(e)));
  }
}

std::string name_text(const fs::path& p) { return text::decode_lossy(p.filename().string()); }

// The time stamp of a backup folder named "<millis>-...": the digits before
// the first "-", an optional "+" allowed; none when unreadable.
std::optional<std::int64_t> backup_stamp(std::string_view folder) {
  // For example, "1234-icon.png" gives 1234 and "+12-a" gives 12. "-a" has no digits, and "++1-a"
  // leaves a second "+"; both give none. from_chars alone would accept a leading minus, hence the
  // explicit test.
  std::string_view digits = folder.substr(0, folder.find('-'));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The kernel refused a path that leads out of the folder it was opened
// beneath.
bool escaped(const Error& e) {
  // Matched by message text against the messages for EXDEV and ELOOP, the errors returned when a
  // path would leave the opened folder.
  return e.kind() == ErrorKind::Io &&
         (e.message() == Error::from_errno(EXDEV).message() || e.message() == Error::from_errno(ELOOP).message());
}

bool missing(const Error& e) { return e.kind() == ErrorKind::Io && e.message() == Error::from_errno(ENOENT).message(); }

// Uses lstat, so a dangling link still counts as present.
bool exists_at(const fsutil::Beneath& root, const fs::path& rel) { return root.lstat(rel).has_value(); }

// Backups of file name `f`: (time stamp, copy relative to the root) in
// listing order; none when the backup folder cannot be listed.
std::optional<std::vector<std::pair<std::int64_t, fs::path>>> backups_of(const fsutil::Beneath& root,
                                                                          std::string_view f) {
  // A folder matches when its decoded name ends in "-" plus the file name and begins with a
  // readable stamp. For "a.png", the folder "1234-a.png" gives (1234,
  // kBackupDir/1234-a.png/a.png).
  auto entries = root.list(asset::kBackupDir);
  if (!entries) return std::nullopt;
  const std::string suffix = fmt::format("-{}", f);
  std::vector<std::pair<std::int64_t, fs::path>> out;
  for (const auto& [name, st] : *entries) {
    const std::string d = text::decode_lossy(name);
    if (!d.ends_with(suffix)) continue;
    const auto stamp = backup_stamp(d);
    if (!stamp) continue;
    // Built from the raw entry name, so folders whose names are not valid UTF-8 still resolve.
    fs::path copy = fs::path(asset::kBackupDir) / name / std::string(f);
    // Also drops a folder such as "12-b-a.png" when looking for "a.png", because its copy is named
    // "b-a.png".
    if (!exists_at(root, copy)) continue;
    out.emplace_back(*stamp, std::move(copy));
  }
  return out;
}

}  // namespace

// ---- the asset manager -------------------------------------------------------

fs::path AssetManager::material_dir(AssetUse use) const {
  // ContentImage goes to "content" and every other use to "icons"; preview_manifest repeats this
  // split from the recorded text.
  return root_ / (use == AssetUse::ContentImage ? "content" : "icons");
}

Result<std::optional<fsutil::Beneath>> AssetManager::open_root(bool create) const {
  if (fsutil::has_nul(root_)) return fail(Error::out_of_workspace(root_.string(), root_.string()));
  // A trailing slash leaves an empty filename, so the parent path stands in: "proj/assets/" gives
  // root "proj/assets", parent "proj" and name "assets".
  const fs::path root = root_.filename().empty() ? root_.parent_path() : root_;
  // A bare name is opened beneath the current directory.
  const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
  const fs::path name = root.filename();
  if (create) TRY(fsutil::make_private_dirs(parent));
  auto held = fsutil::Beneath::open(parent);
  if (!held) {
    // In read-only mode, a missing parent or root is not an error: the empty optional means there
    // are no assets yet.
    if (!create && missing(held.error())) return std::optional<fsutil::Beneath>{};
    return fail(held.error());
  }
  if (create) {
    if (auto made = held->make_dirs(name); !made)
      return fail(escaped(made.error()) ? Error::out_of_workspace(root_.string(), parent.string()) : made.error());
  }
  // The root is opened beneath its parent: a root that is a link leading
  // out of it (the "assets" folder) is refused, not written through.
  auto opened = held->sub(name);
  if (!opened) {
    if (!create && missing(opened.error())) return std::optional<fsutil::Beneath>{};
    return fail(escaped(opened.error()) ? Error::out_of_workspace(root_.string(), parent.string()) : opened.error());
  }
  return std::optional<fsutil::Beneath>{std::move(*opened)};
}

// With create true, open_root either fails or returns a filled optional, so the dereference holds.
Result<fsutil::Beneath> AssetManager::made_root() const {
  auto root = TRY(open_root(true));
  return std::move(*root);
}

// Only escape errors are rewritten, naming the full path under the root; other errors pass through
// unchanged.
Error AssetManager::confined(const Error& e, const fs::path& rel) const {
  return escaped(e) ? Error::out_of_workspace((root_ / rel).string(), root_.string()) : e;
}

// With no root or no manifest file, the result is an empty manifest; a file that exists but fails
// strict parsing is an error.
Result<ImportManifest> AssetManager::read_manifest() const {
  const auto root = TRY(open_root(false));
  if (!root) return ImportManifest{};
  auto text = root->read_if_exists(asset::kImportManifest);
  if (!text) return fail(confined(text.error(), asset::kImportManifest));
  if (!*text) return ImportManifest{};
  const json::Value doc = TRY(json::parse_strict(**text));
  return read_import_manifest(doc);
}

Result<ImportRecord> AssetManager::import(const fs::path& source, std::string_view name, AssetUse use) const {
  // The name is checked before any reading, so a name with folders or dots in it never becomes a
  // path.
  if (!asset::is_plain_name(name)) return fail(Error::out_of_workspace(std::string(name), root_.string()));
  const std::string bytes = TRY(asset::read_source(source));
  const std::string_view format = asset::detect_format(bytes);
  if (format == "unknown") {
    return fail(Error::other(fmt::format("{} 不是可识别的图片格式（PNG/JPEG）", source.string())));
  }
  const std::optional<AssetSpec> png = TRY(asset::inspect_png(bytes));
  // A JPEG header is not parsed; the record gets format "jpeg" and the byte count, with the other
  // fields left at AssetSpec's defaults.
  const AssetSpec spec = png ? *png : AssetSpec{.format = "jpeg", .size_bytes = bytes.size()};
  if (use == AssetUse::AppIcon && (spec.width != 1024 || spec.height != 1024 || spec.has_alpha)) {
    return fail(Error::other(fmt::format("AppIcon 硬规格不满足（1024×1024 无 Alpha）：{} 实际 {} {}×{} alpha={}", name,
                                         spec.format, spec.width, spec.height, spec.has_alpha)));
  }
  const fsutil::Beneath root = TRY(made_root());
  // Only the last component, "content" or "icons", is kept, since paths are relative to the opened
  // root.
  const fs::path folder = material_dir(use).filename();
  const fs::path stored = folder / std::string(name);
  // The picture is written before the manifest is read.
  if (auto w = root.write_atomic(stored, bytes); !w) return fail(confined(w.error(), stored));

  ImportRecord record{
      .name = std::string(name),
      .asset_use = std::string(use.text()),
      .format = spec.format,
      .width = spec.width,
      .height = spec.height,
      .has_alpha = spec.has_alpha,
      .size_bytes = bytes.size(),
      .imported_at_millis = now_millis(),
  };
  // The image is stored; a manifest that cannot be loaded stays untouched.
  ImportManifest manifest = TRY(read_manifest());
  // Appended, not merged: importing one name twice leaves two records.
  manifest.records.push_back(record);
  // The whole manifest is rewritten atomically.
  if (auto w = root.write_atomic(asset::kImportManifest, json::pretty(to_json(manifest))); !w)
    return fail(confined(w.error(), asset::kImportManifest));
  return record;
}

Result<PreviewManifest> AssetManager::preview_manifest() const {
  const ImportManifest imports = TRY(read_manifest());
  const fsutil::Beneath root = TRY(made_root());
  if (auto m = root.make_dirs(asset::kThumbsDir); !m) return fail(confined(m.error(), asset::kThumbsDir));
  PreviewManifest out;
  out.items.reserve(imports.records.size());
  for (const ImportRecord& r : imports.records) {
    // The folder comes from the recorded use text. Any text other than the three icon-side uses,
    // unknown ones included, maps to "content".
    const std::string_view folder =
        (r.asset_use == "app_icon" || r.asset_use == "launch_image" || r.asset_use == "ui_decoration") ? "icons"
                                                                                                       : "content";
    PreviewItem item{
        .name = r.name,
        .asset_use = r.asset_use,
        .format = r.format,
        .width = r.width,
        .height = r.height,
        .has_alpha = r.has_alpha,
        .thumbnail_path = "",
        .source_path = fmt::format("{}/{}", folder, r.name),
    };
    // A name from the manifest file is outside input: only a plain file
    // name may become a path below the root.
    if (asset::is_plain_name(r.name)) {
      const fs::path source = fs::path(std::string(folder)) / r.name;
      const fs::path thumb = fs::path(asset::kThumbsDir) / (r.name + ".png");
      // Only PNG sources are thumbnailed; JPEG items keep an existing thumbnail or get none.
      if (r.format == "png" && exists_at(root, source)) {
        // Any failure here only costs this item its fresh thumbnail.
        (void)[&]() -> Status {
          const std::string bytes = TRY(root.read(source, asset::kMaxSourceBytes));
          const Magick::Image picture = TRY(decode(bytes));
          const std::string png = TRY(resized_png(picture, 64, 64));
          return root.write_atomic(thumb, png);
        }();
      }
      // Set whenever a thumbnail file exists, so one left from an earlier run is listed even if
      // regenerating it failed.
      if (exists_at(root, thumb)) item.thumbnail_path = fmt::format("{}/{}.png", asset::kThumbsDir, r.name);
    }
    out.items.push_back(std::move(item));
  }
  // Written even when some thumbnails failed; those items simply carry an older or empty thumbnail
  // path.
  if (auto w = root.write_atomic(asset::kPreviewManifest, json::pretty(to_json(out))); !w)
    return fail(confined(w.error(), asset::kPreviewManifest));
  return out;
}

// Collects the file names that Contents.json files reference but that are not plain names or are
// absent beside them. A folder or file that cannot be read or parsed is skipped, not reported, and
// without a root the list is empty.
std::vector<std::string> AssetManager::check_reference_consistency() const {
  std::vector<std::string> dead;
  const auto opened = open_root(false);
  if (!opened || !*opened) return dead;
  const fsutil::Beneath& root = **opened;
  // Every folder below the catalogue, listed beneath the root. Links to
  // folders are not entered; a folder reached twice (a bind mount) once.
  std::set<std::pair<dev_t, ino_t>> visited;
  // A stack, so folders are walked depth-first, starting at the catalogue.
  std::vector<fs::path> folders{fs::path(asset::kCatalogueDir)};
  while (!folders.empty()) {
    const fs::path dir = std::move(folders.back());
    folders.pop_back();
    auto entries = root.list(dir);
    if (!entries) continue;
    for (const auto& [name, st] : *entries) {
      if (S_ISDIR(st.st_mode)) {
        // Each subfolder is pushed only the first time its (st_dev, st_ino) pair is seen.
        if (visited.emplace(st.st_dev, st.st_ino).second) folders.push_back(dir / name);
        continue;
      }
      if (name != "Contents.json") continue;
      auto text = root.read(dir / name);
      if (!text) continue;
      auto doc = json::parse(*text);
      if (!doc || !doc->is_object()) continue;
      const auto images = doc->find("images");
      if (images == doc->end() || !images->is_array()) continue;
      for (const auto& image : *images) {
        if (!image.is_object()) continue;
        const auto file = image.find("filename");
        if (file == image.end() || !file->is_string()) continue;
        const std::string& f = file->get_ref<const std::string&>();
        if (!asset::is_plain_name(f) || !exists_at(root, dir / f)) dead.push_back(f);
      }
    }
  }
  // Sorted for a stable report; a name referenced from several sets appears once per reference.
  std::sort(dead.begin(), dead.end());
  return dead;
}

// Two tests. First, the target must be lexically below root_ with only plain components. Then the
// weakly_canonical forms, which follow existing links, must still place it below the root. The
// root itself is refused.
Status AssetManager::check_target(const fs::path& target) const {
  const auto refuse = [&] { return fail(Error::out_of_workspace(target.string(), root_.string())); };
  if (fsutil::has_nul(target)) return refuse();
  const auto rest = scaffold::below(root_, target);
  if (!rest || rest->empty()) return refuse();
  for (const fs::path& part : *rest) {
    if (part.empty() || part == "." || part == ".." || part.has_root_directory() || part.has_root_name()) {
      return refuse();
    }
  }
  // Lexically below; it must also stay below once links are resolved.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root_, ec);
  if (ec) return refuse();
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec) return refuse();
  const auto real_rest = scaffold::below(real_root, real_target);
  if (!real_rest || real_rest->empty()) return refuse();
  return {};
}

Result<fs::path> AssetManager::backup(const fs::path& target) const {
  const auto rel = scaffold::below(root_, target);
  if (!rel || rel->empty()) return fail(Error::out_of_workspace(target.string(), root_.string()));
  const fsutil::Beneath root = TRY(made_root());
  if (!exists_at(root, *rel)) return fail(Error::not_found(target.string()));
  const std::int64_t now = now_millis();
  const std::string f = target.has_filename() ? name_text(target) : std::string();
  const fs::path folder = fmt::format("{}-{}", now, f);
  const fs::path dir = fs::path(asset::kBackupDir) / folder;
  if (auto m = root.make_dirs(dir); !m) return fail(confined(m.error(), dir));
  if (f.empty()) return fail(Error::other("目标无文件名"));
  auto bytes = root.read(*rel, asset::kMaxSourceBytes);
  if (!bytes) return fail(confined(bytes.error(), *rel));
  const fs::path copy = dir / target.filename();
  if (auto w = root.write_atomic(copy, *bytes); !w) return fail(confined(w.error(), copy));
  // The returned path is built from backup_root(), not from the handle's relative path.
  return backup_root() / folder / target.filename();
}

// Order: check the target, back up an existing file, create parent folders, read the source, then
// write. A failure before the write leaves the old target and any backup in place.
Result<ReplaceRecord> AssetManager::replace(const fs::path& target, const fs::path& source) const {
  TRY(check_target(target));
  // check_target has already shown that below() succeeds and is non-empty.
  const fs::path rel = *scaffold::below(root_, target);
  const fsutil::Beneath root = TRY(made_root());
  std::optional<std::string> backup_path;
  if (exists_at(root, rel)) backup_path = TRY(backup(target)).string();
  if (rel.has_parent_path()) {
    if (auto m = root.make_dirs(rel.parent_path()); !m) return fail(confined(m.error(), rel.parent_path()));
  }
  const std::string bytes = TRY(asset::read_source(source));
  if (auto w = root.write_atomic(rel, bytes); !w) return fail(confined(w.error(), rel));
  // Dead references are computed after the new file is in place.
  return ReplaceRecord{
      .target = target.string(),
      .backup_path = std::move(backup_path),
      .dead_refs = check_reference_consistency(),
  };
}

// Any failure yields an empty list. The stable sort puts the oldest first and keeps listing order
// for equal stamps.
std::vector<BackupEntry> AssetManager::list_backups(const fs::path& target) const {
  std::vector<BackupEntry> out;
  if (!target.has_filename()) return out;
  const std::string f = name_text(target);
  const auto root = open_root(false);
  if (!root || !*root) return out;
  const auto found = backups_of(**root, f);
  if (!found) return out;
  for (const auto& [stamp, copy] : *found) out.push_back(BackupEntry{stamp, (root_ / copy).string(), f});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts_millis < b.ts_millis; });
  return out;
}

Result<fs::path> AssetManager::restore_last(const fs::path& target) const {
  TRY(check_target(target));
  if (!target.has_filename()) return fail(Error::other("目标无文件名"));
  const fs::path rel = *scaffold::below(root_, target);
  const std::string f = name_text(target);
  const auto opened = TRY(open_root(false));
  // No root and an unlistable backup folder both end as "no backup".
  const auto found = opened ? backups_of(*opened, f) : std::nullopt;
  if (!found) return fail(Error::not_found("无备份"));
  const fsutil::Beneath& root = *opened;
  const std::pair<std::int64_t, fs::path>* best = nullptr;
  for (const auto& candidate : *found) {
    // The newest stamp wins; on a tie the strict comparison keeps the first one listed.
    if (!best || candidate.first > best->first) best = &candidate;
  }
  // The folder could be listed but held no usable copy for this file name.
  if (!best) return fail(Error::not_found(fmt::format("目标 {} 无可用备份", f)));
  if (rel.has_parent_path()) {
    if (auto m = root.make_dirs(rel.parent_path()); !m) return fail(confined(m.error(), rel.parent_path()));
  }
  auto bytes = root.read(best->second, asset::kMaxSourceBytes);
  if (!bytes) return fail(confined(bytes.error(), best->second));
  if (auto w = root.write_atomic(rel, *bytes); !w) return fail(confined(w.error(), rel));
  return root_ / best->second;
}

Result<std::vector<std::string>> AssetManager::slice_icon(const fs::path& source, std::string_view set_name) const {
  if (!asset::is_plain_name(set_name)) return fail(Error::out_of_workspace(std::string(set_name), root_.string()));
  TRY(asset::validate_app_icon(source));
  // Validation read only the header; the bytes are read again here for decoding.
  const std::string bytes = TRY(asset::read_source(source));
  // Decoded before the set folder exists, so an undecodable source leaves nothing.
  auto decoded = decode(bytes);
  if (!decoded) return fail(Error::other(fmt::format("解码图标失败: {}", decoded.error().message())));
  const std::string set_dir_name = fmt::format("{}.appiconset", set_name);
  const fs::path set_dir = fs::path(asset::kCatalogueDir) / set_dir_name;
  const fsutil::Beneath root = TRY(made_root());
  if (auto m = root.make_dirs(set_dir); !m) return fail(confined(m.error(), set_dir));

  std::vector<std::string> written;
  // Slices are written one at a time. A failure stops with the earlier slices already on disk and
  // no Contents.json written.
  for (const auto& slice : asset::kSlices) {
    auto png = resized_png(*decoded, slice.side, slice.side);
    if (png) {
      const fs::path file = set_dir / std::string(slice.file);
      // A write failure is folded into png, so the single check below reports resize and write
      // failures alike.
      if (auto w = root.write_atomic(file, *png); !w) png = fail(confined(w.error(), file));
    }
    if (!png) return fail(Error::other(fmt::format("写切片 {} 失败: {}", slice.file, png.error().message())));
    // Reported paths are relative to the asset root.
    written.push_back(fmt::format("{}/{}/{}", asset::kCatalogueDir, set_dir_name, slice.file));
  }
  const fs::path contents = set_dir / "Contents.json";
  // Contents.json is written last, after every slice it names exists.
  if (auto w = root.write_atomic(contents, asset::icon_set_contents()); !w) return fail(confined(w.error(), contents));
  written.push_back(fmt::format("{}/{}/Contents.json", asset::kCatalogueDir, set_dir_name));
  return written;
}

}  // namespace kestro
