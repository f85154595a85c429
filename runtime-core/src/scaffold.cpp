/*
 * Builds an iOS app's project folder from a manifest of paths. It sorts manifest entries into
 * Swift sources and asset catalogs, resolves each one to a real entry inside the workspace, makes
 * sure a standard asset catalog exists, and then writes the project file, a shared scheme and an
 * Info.plist. ProjectWriter produces the project text with object IDs hashed from fixed seeds, so
 * equal inputs give identical text, and write_project_text refuses any text that validate_pbxproj
 * flags. Writes in assemble and ensure_standard_assets go through make_parent_inside and
 * write_beneath, which keep them below the canonical workspace. generate_pbxproj builds the same
 * kind of text from the manifest alone, without touching the filesystem.
 */
#include "kestro/scaffold.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <set>

#include <locale.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro::scaffold {
namespace {

constexpr std::string_view kNoSwift = "清单中无 *.swift 文件，无法组装";
// A format string with one slot for the folder; since it is a string_view constant,
// not_a_workspace passes it through fmt::runtime.
constexpr std::string_view kNoWorkspace = "工作区目录不存在: {}";

// Standard catalog texts, as Xcode writes a fresh catalog.
constexpr std::string_view kCatalogRoot =
    "{\n"
    "  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n"
    "    \"version\" : 1\n"
    "  }\n"
    "}\n";
// This and the two texts around it are what ensure_standard_assets writes into a catalog's root,
// AccentColor.colorset and AppIcon.appiconset, each only where no file is there yet.
constexpr std::string_view kAccentColor =
    "{\n"
    "  \"colors\" : [\n"
    "    {\n"
    "      \"idiom\" : \"universal\"\n"
    "    }\n"
    "  ],\n"
    "  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n"
    "    \"version\" : 1\n"
    "  }\n"
    "}\n";
constexpr std::string_view kAppIcon =
    "{\n"
    "  \"images\" : [\n"
    "    {\n"
    "      \"idiom\" : \"universal\",\n"
    "      \"platform\" : \"ios\",\n"
    "      \"size\" : \"1024x1024\"\n"
    "    }\n"
    "  ],\n"
    "  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n"
    "    \"version\" : 1\n"
    "  }\n"
    "}\n";

// Turns a path's native form into text through text::decode_lossy, for use in error messages and
// manifest entries.
std::string path_text(const fs::path& p) { return text::decode_lossy(p.native()); }

Error not_a_workspace(const fs::path& folder) {
  return Error::not_found(fmt::format(fmt::runtime(kNoWorkspace), path_text(folder)));
}

// A path holding a NUL, or any error from the directory check, counts as not a folder rather than
// as an error.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return !fsutil::has_nul(p) && fs::is_directory(p, ec);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace_backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Leading "/" characters go, then leading "./" one after another.
std::string_view strip_leading(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

// ---- Unicode lower-casing -----------------------------------------------------

// One code point at `i` (length in `len`), or none for an invalid sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Callers must keep i below s.size(). len is set to 1 first, so on an invalid sequence the
  // caller steps over one byte.
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t n;
  char32_t cp;
  // The lead byte's high bits give the sequence length; for example 0xC3 matches 110xxxxx, so n is
  // 2 and its low five bits start the code point.
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
  else return std::nullopt;
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Each continuation byte must look like 10xxxxxx; its low six bits are shifted in.
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

// Writes the shortest UTF-8 form for the code point's range; for example U+00E9 is below 0x800, so
// it becomes two bytes.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower-cases through the C library's UTF-8 tables, independent of the
// process locale; the one multi-character mapping (U+0130) by hand.
std::string unicode_lower(std::string_view s) {
  // Made once and kept for the process's lifetime; if newlocale fails, utf8 is null and code
  // points above ASCII are copied unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const auto cp = decode_at(s, i, len);
    // Bytes that do not decode are copied through as they are, one at a time.
    if (!cp) {
      out.push_back(s[i]);
    } else if (*cp == 0x130) {
      // U+0130 has no one-code-point lower form, which towlower_l cannot express, so its longer
      // form is written directly.
      out += "i\xCC\x87";
    } else if (*cp < 0x80) {
      // ASCII is lowered by adding 32 to A through Z, without going through the locale.
      out.push_back(static_cast<char>(*cp >= 'A' && *cp <= 'Z' ? *cp + 32 : *cp));
    } else {
      encode(utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*cp), utf8)) : *cp, out);
    }
    i += len;
  }
  return out;
}

// Checks whole code points through text::is_space, so a space beyond ASCII counts, not only single
// bytes.
bool has_unicode_space(std::string_view s) {
  const std::u32string cps = text::code_points(s);
  return std::any_of(cps.begin(), cps.end(), text::is_space);
}

// Creates parents, then refuses a parent folder that resolves outside the
// canonical workspace (a link planted in the workspace must not carry a
// write elsewhere).
Status make_parent_inside(const fs::path& canonical_workspace, const fs::path& file) {
  // Creates any missing parents first, since canonical_path fails on a path that does not exist.
  const fs::path parent = file.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_error_code(ec));
  const auto canon = TRY(canonical_path(parent));
  // Parent folders created above stay in place even when this check then fails.
  if (!below(canonical_workspace, canon)) {
    return fail(Error::out_of_workspace(path_text(parent), path_text(canonical_workspace)));
  }
  return ok();
}

// Writes beneath the workspace folder's descriptor: the parent checked
// above cannot be swapped for a link that carries the write elsewhere.
Status write_beneath(const fs::path& canonical_workspace, const fs::path& file, std::string_view text) {
  // The parent is resolved again here, and the file's path below the workspace is taken from that
  // resolved parent plus the file name.
  const auto parent = TRY(canonical_path(file.parent_path()));
  const auto rel = below(canonical_workspace, parent / file.filename());
  if (!rel) return fail(Error::out_of_workspace(path_text(file), path_text(canonical_workspace)));
  // The write is then made relative to the workspace's descriptor through fsutil::Beneath, not by
  // the full path.
  const auto dir = TRY(fsutil::Beneath::open(canonical_workspace));
  if (auto w = dir.write_atomic(*rel, text); !w) {
    const std::string& m = w.error().message();
    // Errors are matched by their message text: one that equals the EXDEV or ELOOP message is
    // reported as leaving the workspace, and any other error is passed on as it is.
    if (m == Error::from_errno(EXDEV).message() || m == Error::from_errno(ELOOP).message())
      return fail(Error::out_of_workspace(path_text(file), path_text(canonical_workspace)));
    return w;
  }
  return ok();
}

Status write_if_missing_inside(const fs::path& canonical_workspace, const fs::path& path, std::string_view text) {
  // The NUL check runs before any system call sees the path.
  if (fsutil::has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  // symlink_status: a dangling link counts as present, so nothing is ever
  // written through it.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return ok();
  // Only a path with nothing at it reaches this point, so an existing file is never replaced.
  TRY(make_parent_inside(canonical_workspace, path));
  return write_beneath(canonical_workspace, path, text);
}

}  // namespace

// ---- shared path helpers -------------------------------------------------------

std::string extension_of(const fs::path& path) {
  // Takes what follows the last dot of the file name: "a.tar.gz" gives "gz", while ".hidden" and
  // "Makefile" give empty.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Relies on fsutil::relative_below: an empty optional means the path is not under root, and every
// caller treats that as out_of_workspace.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  return fsutil::relative_below(root, path);
}

std::string slash_text(const fs::path& path) { return replace_backslashes(path_text(path)); }

Result<fs::path> canonical_path(const fs::path& p) {
  // fs::canonical needs the path to exist and resolves its links, so a missing entry fails here
  // with the system's error.
  if (fsutil::has_nul(p)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return c;
}

// Same two steps as write_if_missing_inside but without the existence check, so an existing file
// is replaced.
Status write_project_file(const fs::path& canonical_workspace, const fs::path& file, std::string_view text) {
  TRY(make_parent_inside(canonical_workspace, file));
  return write_beneath(canonical_workspace, file, text);
}

// ---- manifest ------------------------------------------------------------------

std::string normalize_manifest_path(std::string_view project_name, std::string_view entry) {
  // Backslashes become slashes before the leading "/" and "./" are cut, so Windows-style entries
  // split the same way.
  const std::string slashed = replace_backslashes(entry);
  std::string_view rest = strip_leading(slashed);
  std::vector<std::string_view> parts;
  // Splits on every slash and keeps empty parts, so "a//b" gives "a", "", "b".
  for (std::size_t start = 0;;) {
    const auto slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string lower_name = unicode_lower(project_name);
  std::size_t first = 0;
  // Leading parts equal to the project name, compared after lower-casing, or ending in "App" are
  // dropped one after another. For example, with project "Demo", "\Demo\Sources\View.swift"
  // becomes "Demo/Sources/View.swift", and dropping "Demo" gives "Sources/View.swift".
  while (first < parts.size()) {
    const auto part = parts[first];
    if (unicode_lower(part) == lower_name || (part.size() >= 3 && ends_with(part, "App"))) {
      ++first;
    } else {
      break;
    }
  }
  // If every part was dropped the result is empty, and the callers skip that entry.
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// Gives the path and each shorter tail of it, longest first: "a/b/c.swift" yields "a/b/c.swift",
// "b/c.swift", "c.swift". Empty parts from doubled or trailing slashes are skipped.
std::vector<std::string> walk_up_candidates(std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  // A path with no parts gives one empty candidate, not an empty list.
  if (parts.empty()) return {std::string()};
  std::vector<std::string> out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string c;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (i > k) c.push_back('/');
      c.append(parts[i]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Looks for the entry's path from the longest candidate to the shortest and uses the first that
// exists. The raw entry is used, not its normalized form. Swift entries must be regular files;
// catalogs only need to exist.
Result<std::string> resolve_physical_rel(const fs::path& workspace, std::string_view entry, bool is_swift) {
  const auto root = TRY(canonical_path(workspace));
  const auto missing = [&] {
    return fail(Error::not_found(fmt::format("清单条目不在工作区或不存在: {}", entry)));
  };
  // A NUL would cut the path short at the system call.
  if (text::contains_nul(entry)) return missing();
  const std::string slashed = replace_backslashes(entry);
  for (const auto& candidate : walk_up_candidates(strip_leading(slashed))) {
    const fs::path joined = workspace / candidate;
    std::error_code ec;
    const bool there = is_swift ? fs::is_regular_file(joined, ec) : fs::exists(joined, ec);
    if (!there) continue;
    // The match is resolved through links and must still lie under the canonical workspace; the
    // first candidate found decides, so a shorter tail is not tried after a match that points
    // outside.
    const auto canon = TRY(canonical_path(joined));
    const auto rel = below(root, canon);
    if (!rel) return fail(Error::out_of_workspace(candidate, path_text(root)));
    // Result is relative to the workspace and uses forward slashes, which is the form assemble
    // dedupes and writes into the project.
    return slash_text(*rel);
  }
  return missing();
}

Result<std::vector<fs::path>> collect_swift_files(const fs::path& folder) {
  if (!is_folder(folder)) return fail(not_a_workspace(folder));
  std::vector<fs::path> found;
  // The first callback rejects anything with the xcodeproj extension; the second keeps every path
  // ending in ".swift".
  TRY(fsutil::walk_tree(
      folder, [](const fs::path& p) { return extension_of(p) != "xcodeproj"; },
      [&](const fs::path& p) -> Status {
        if (extension_of(p) == "swift") found.push_back(p);
        return ok();
      }));
  // Sorted so the manifest comes out in the same order on every run.
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::vector<std::string>> collect_swift_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_swift_files(workspace));
  const auto root = TRY(canonical_path(workspace));
  std::vector<std::string> out;
  for (const auto& f : files) {
    // Each file is resolved through links, so a source linked from outside the workspace fails the
    // whole manifest.
    const auto canon = TRY(canonical_path(f));
    const auto rel = below(root, canon);
    if (!rel) return fail(Error::out_of_workspace(path_text(f), path_text(root)));
    out.push_back(slash_text(*rel));
  }
  return out;
}

Result<std::vector<std::string>> collect_asset_manifest(const fs::path& workspace) {
  if (!is_folder(workspace)) return fail(not_a_workspace(workspace));
  const auto root = TRY(canonical_path(workspace));
  std::vector<std::string> found;
  std::optional<Error> failure;
  // All the work is in the first callback, which returns only a bool, so an error is kept in
  // failure and reported after the walk. Once failure is set, every later call returns false.
  TRY(fsutil::walk_tree(
      workspace,
      [&](const fs::path& p) {
        const std::string ext = extension_of(p);
        if (ext == "xcodeproj" || failure) return false;
        // Catalogs themselves return false too, once recorded, whether or not they resolve.
        if (ext != "xcassets") return true;
        auto canon = canonical_path(p);
        if (!canon) {
          failure = canon.error();
        } else if (auto rel = below(root, *canon)) {
          found.push_back(slash_text(*rel));
        } else {
          failure = Error::out_of_workspace(path_text(p), path_text(root));
        }
        return false;
      },
      [](const fs::path&) { return ok(); }));
  if (failure) return fail(*failure);
  std::sort(found.begin(), found.end());
  // Two catalog paths may resolve to the same real folder, so duplicates are removed after
  // sorting.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Status ensure_standard_assets(const fs::path& workspace) {
  if (!is_folder(workspace)) return fail(not_a_workspace(workspace));
  const auto catalogs = TRY(collect_asset_manifest(workspace));
  const auto root = TRY(canonical_path(workspace));
  // The first catalog in sorted order gets the missing files; with none present, a new
  // Assets.xcassets is made at the workspace root.
  const fs::path catalog = workspace / (catalogs.empty() ? std::string("Assets.xcassets") : catalogs.front());
  // Each of the three files is written only if nothing is at its path, so files already in a
  // catalog are kept.
  TRY(write_if_missing_inside(root, catalog / "Contents.json", kCatalogRoot));
  TRY(write_if_missing_inside(root, catalog / "AccentColor.colorset" / "Contents.json", kAccentColor));
  TRY(write_if_missing_inside(root, catalog / "AppIcon.appiconset" / "Contents.json", kAppIcon));
  return ok();
}

Status write_if_missing(const fs::path& path, std::string_view text) {
  if (fsutil::has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  // Unlike write_if_missing_inside, the path is not checked against a workspace here; it is
  // written wherever it points.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return ok();
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
  }
  return fsutil::write_file_atomic(path, text);
}

Result<ScaffoldOutput> assemble(std::string_view project_name, const fs::path& workspace,
                                const std::vector<std::string>& manifest, const ScaffoldOptions& options) {
  // The seen sets dedupe on the resolved path, so two manifest entries that reach the same file
  // add it once.
  std::vector<std::string> swift;
  std::vector<std::string> catalogs;
  std::set<std::string> seen_swift;
  std::set<std::string> seen_catalogs;
  for (const auto& entry : manifest) {
    // The normalized form only decides the kind by its suffix; the file itself is found from the
    // raw entry, so a leading "MyApp/" part can still match a real folder.
    if (text::is_blank(entry)) continue;
    const std::string normalized = normalize_manifest_path(project_name, entry);
    if (normalized.empty()) continue;
    if (ends_with(normalized, ".swift")) {
      // A Swift entry that cannot be found, or resolves outside the workspace, stops the whole
      // assembly.
      auto rel = TRY(resolve_physical_rel(workspace, entry, true));
      if (seen_swift.insert(rel).second) swift.push_back(std::move(rel));
    } else if (ends_with(normalized, ".xcassets")) {
      auto rel = TRY(resolve_physical_rel(workspace, entry, false));
      if (seen_catalogs.insert(rel).second) catalogs.push_back(std::move(rel));
    }
  }
  std::sort(swift.begin(), swift.end());
  std::sort(catalogs.begin(), catalogs.end());

  // Runs before the catalogs are collected from disk, so a catalog created here is found just
  // below.
  TRY(ensure_standard_assets(workspace));
  // Catalogs on disk are added even when the manifest does not list them.
  for (auto& found : TRY(collect_asset_manifest(workspace))) {
    if (!seen_catalogs.contains(found)) catalogs.push_back(std::move(found));
  }
  // Catalogs from the manifest and from disk are mixed, so the list is sorted and deduped again.
  std::sort(catalogs.begin(), catalogs.end());
  catalogs.erase(std::unique(catalogs.begin(), catalogs.end()), catalogs.end());

  // This check comes after the assets step, so the standard catalog may already be written when
  // assembly fails here.
  if (swift.empty()) return fail(Error::other(std::string(kNoSwift)));
  std::string text = TRY(generate_pbxproj_from_lists(project_name, swift, catalogs, options));

  const auto root = TRY(canonical_path(workspace));
  const std::string name(project_name);
  ScaffoldOutput out;
  out.project_name = name;
  out.xcodeproj = workspace / (name + ".xcodeproj");
  out.pbxproj = out.xcodeproj / "project.pbxproj";
  // Matches INFOPLIST_FILE in the target's settings and the Info.plist file reference in
  // ProjectWriter.
  out.info_plist = workspace / "Resources/Info.plist";
  TRY(write_project_file(root, out.pbxproj, text));
  TRY(write_project_file(root, out.xcodeproj / "xcshareddata" / "xcschemes" / (name + ".xcscheme"),
                         generate_shared_scheme(project_name)));
  TRY(write_project_file(root, out.info_plist, generate_info_plist(project_name, options.bundle_id)));

  out.pbxproj_text = std::move(text);
  out.files = std::move(swift);
  // files lists both sources and catalogs, sorted together, as paths relative to the workspace.
  out.files.insert(out.files.end(), catalogs.begin(), catalogs.end());
  std::sort(out.files.begin(), out.files.end());
  return out;
}

// ---- texts ------------------------------------------------------------------------

std::string xml_escape(std::string_view text) {
  // Escapes the five XML special characters, so a project name such as "A&B" cannot break the
  // plist or scheme markup.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string generate_info_plist(std::string_view project_name, std::string_view bundle_id) {
  const std::string n = xml_escape(project_name);
  const std::string b = xml_escape(bundle_id);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  // Name and bundle id are escaped above; every other value is fixed text.
  const std::pair<std::string_view, std::string> entries[] = {
      {"CFBundleExecutable", "<string>" + n + "</string>"},
      {"CFBundleIdentifier", "<string>" + b + "</string>"},
      {"CFBundleName", "<string>" + n + "</string>"},
      {"CFBundlePackageType", "<string>APPL</string>"},
      {"CFBundleShortVersionString", "<string>1.0</string>"},
      {"CFBundleVersion", "<string>1</string>"},
      {"UILaunchScreen", "<dict/>"},
  };
  for (const auto& [key, value] : entries) {
    out += fmt::format("\t<key>{}</key>\n\t{}\n", key, value);
  }
  out += "</dict>\n</plist>\n";
  return out;
}

std::string generate_shared_scheme(std::string_view project_name) {
  const std::string n = xml_escape(project_name);
  // BlueprintIdentifier uses the same seed that ProjectWriter::id("TARGET:") builds, so the scheme
  // points at the target's ID in the project file. The name passed to object_id is the raw one,
  // not the escaped one.
  const std::string ref = fmt::format(
      "<BuildableReference BuildableIdentifier = \"primary\" BlueprintIdentifier = \"{}\" BuildableName = "
      "\"{}.app\" BlueprintName = \"{}\" ReferencedContainer = \"container:{}.xcodeproj\">\n</BuildableReference>\n",
      object_id(fmt::format("TARGET:{}", project_name)), n, n, n);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<Scheme LastUpgradeVersion = \"1500\" version = \"1.7\">\n";
  out += "<BuildAction parallelizeBuildables = \"YES\" buildImplicitDependencies = \"YES\">\n";
  out += "<BuildActionEntries>\n";
  out += "<BuildActionEntry buildForTesting = \"YES\" buildForRunning = \"YES\" buildForProfiling = \"YES\" "
         "buildForArchiving = \"YES\" buildForAnalyzing = \"YES\">\n";
  // The same reference is reused for build, launch and profile.
  out += ref;
  out += "</BuildActionEntry>\n</BuildActionEntries>\n</BuildAction>\n";
  out += "<LaunchAction buildConfiguration = \"Debug\" selectedDebuggerIdentifier = "
         "\"Xcode.DebuggerFoundation.Debugger.LLDB\" selectedLauncherIdentifier = "
         "\"Xcode.DebuggerFoundation.Launcher.LLDB\" launchStyle = \"0\" useCustomWorkingDirectory = \"NO\" "
         "ignoresPersistentStateOnLaunch = \"NO\" debugDocumentVersioning = \"YES\" debugServiceExtension = "
         "\"internal\" allowLocationSimulation = \"YES\">\n";
  out += "<BuildableProductRunnable runnableDebuggingMode = \"0\">\n";
  out += ref;
  out += "</BuildableProductRunnable>\n</LaunchAction>\n";
  out += "<ProfileAction buildConfiguration = \"Release\" shouldUseLaunchSchemeArgsEnv = \"YES\" "
         "savedToolIdentifier = \"\" useCustomWorkingDirectory = \"NO\" debugDocumentVersioning = \"YES\">\n";
  out += "<BuildableProductRunnable runnableDebuggingMode = \"0\">\n";
  out += ref;
  out += "</BuildableProductRunnable>\n</ProfileAction>\n";
  out += "<AnalyzeAction buildConfiguration = \"Debug\">\n</AnalyzeAction>\n";
  out += "<ArchiveAction buildConfiguration = \"Release\" revealArchiveInOrganizer = \"YES\">\n</ArchiveAction>\n";
  out += "</Scheme>\n";
  return out;
}

std::string object_id(std::string_view seed) {
  // IDs are the first 24 hex digits of a SHA-256 of the seed, upper-cased, so the same seed always
  // gives the same ID and different seeds are unlikely to collide.
  std::string hex = environment::sha256_hex(seed).substr(0, 24);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Only backslash and double quote are escaped: a"b becomes "a\"b" with the surrounding quotes
// added.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- project file ---------------------------------------------------------------

namespace {

// The part after the last slash, or the whole path when there is none; used for the names inside
// the project's comments.
std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One build setting: the value of each configuration, empty where the
// configuration has no such line. A value starting with "(" is a list whose
// items follow, separated by "\n".
struct Setting {
  // Three value slots, one per Config; configuration() picks the slot for the block it writes.
  std::string_view key;
  std::string_view project_debug;
  std::string_view project_release;
  std::string_view target;
  // Set on settings that configuration() leaves out unless the flavor is Swift.
  bool swift_only = false;
};

// configuration() swaps a value equal to this, or to kBundleId below, for the deployment target or
// bundle id given to the writer.
constexpr std::string_view kDeploymentTarget = "«DT»";
constexpr std::string_view kBundleId = "«B»";

// Ascending by key, as Xcode keeps them.
constexpr Setting kSettings[] = {
    {"ALWAYS_SEARCH_USER_PATHS", "NO", "NO", ""},
    {"ASSETCATALOG_COMPILER_GLOBAL_ACCENT_COLOR_NAME", "", "", "AccentColor", true},
    {"CLANG_ENABLE_MODULES", "YES", "YES", ""},
    {"CLANG_ENABLE_OBJC_ARC", "YES", "YES", ""},
    {"CODE_SIGN_STYLE", "", "", "Automatic"},
    {"COPY_PHASE_STRIP", "NO", "NO", ""},
    {"CURRENT_PROJECT_VERSION", "", "", "1"},
    {"DEBUG_INFORMATION_FORMAT", "dwarf", "\"dwarf-with-dsym\"", ""},
    {"DEVELOPMENT_TEAM", "", "", "\"\""},
    {"ENABLE_NS_ASSERTIONS", "", "NO", ""},
    {"ENABLE_STRICT_OBJC_MSGSEND", "YES", "YES", ""},
    {"ENABLE_TESTABILITY", "YES", "", ""},
    {"GCC_C_LANGUAGE_STANDARD", "gnu11", "gnu11", ""},
    {"GCC_DYNAMIC_NO_PIC", "NO", "", ""},
    {"GCC_NO_COMMON_BLOCKS", "YES", "YES", ""},
    {"GCC_OPTIMIZATION_LEVEL", "0", "", ""},
    {"GCC_PREPROCESSOR_DEFINITIONS", "(\"DEBUG=1\"\n\"$(inherited)\"", "", ""},
    {"INFOPLIST_FILE", "", "", "\"Resources/Info.plist\""},
    {"IPHONEOS_DEPLOYMENT_TARGET", kDeploymentTarget, kDeploymentTarget, kDeploymentTarget},
    {"LD_RUNPATH_SEARCH_PATHS", "", "", "(\"$(inherited)\"\n\"@executable_path/Frameworks\""},
    {"MARKETING_VERSION", "", "", "1.0"},
    {"MTL_ENABLE_DEBUG_INFO", "INCLUDE_SOURCE", "NO", ""},
    {"MTL_FAST_MATH", "YES", "YES", ""},
    {"ONLY_ACTIVE_ARCH", "YES", "", ""},
    {"PRODUCT_BUNDLE_IDENTIFIER", "", "", kBundleId},
    {"PRODUCT_NAME", "", "", "\"$(TARGET_NAME)\""},
    {"SDKROOT", "iphoneos", "iphoneos", ""},
    {"SWIFT_ACTIVE_COMPILATION_CONDITIONS", "DEBUG", "", "", true},
    {"SWIFT_COMPILATION_MODE", "", "wholemodule", "", true},
    {"SWIFT_EMIT_LOC_STRINGS", "", "", "YES", true},
    {"SWIFT_OPTIMIZATION_LEVEL", "\"-Onone\"", "\"-O\"", "", true},
    {"SWIFT_VERSION", "", "", "5.0", true},
    {"TARGETED_DEVICE_FAMILY", "", "", "\"1,2\""},
    {"VALIDATE_PRODUCT", "", "YES", ""},
};

// Project Debug, project Release, and the target, which uses one slot for both its Debug and
// Release blocks.
enum class Config { ProjectDebug, ProjectRelease, Target };

class ProjectWriter {
 public:
  // dt_ and bundle_ keep views, so the strings passed in must outlive the writer;
  // write_project_text uses it only within one expression.
  ProjectWriter(std::string_view name, ProjectFlavor flavor, std::string_view deployment_target,
                std::string_view bundle_id)
      : name_(name), flavor_(flavor), dt_(deployment_target), bundle_(bundle_id) {
    out_.reserve(16 * 1024);
  }

  // Emits the sections in a fixed order. Every ID comes from id, bf or fr, so the ID for a file or
  // group is the same in each section that names it.
  std::string write(const std::vector<TargetFile>& files) {
    const std::string app_ref = id("APPREF:");
    const std::string products = id("GROUP:Products:");
    const std::string root = id("GROUP:Root:");
    const std::string target = id("TARGET:");
    const std::string project = id("PROJECT:");
    const std::string sources = id("PHASE:Sources:");
    const std::string resources = id("PHASE:Resources:");
    const std::string list_project = id("CFGLIST:Project:");
    const std::string list_target = id("CFGLIST:Target:");
    const std::string cfg_pd = id("CFG:Proj:Debug:");
    const std::string cfg_pr = id("CFG:Proj:Release:");
    const std::string cfg_td = id("CFG:Target:Debug:");
    const std::string cfg_tr = id("CFG:Target:Release:");
    const std::string info_plist = id("INFOPLIST:");
    const std::string app = name_ + ".app";
    const std::string list_project_label = fmt::format("Build configuration list for PBXProject \"{}\"", name_);
    const std::string list_target_label = fmt::format("Build configuration list for PBXNativeTarget \"{}\"", name_);

    line(0, "// !$*UTF8*$!");
    line(0, "{");
    line(1, "archiveVersion = 1;");
    line(1, "classes = {");
    line(1, "};");
    line(1, "objectVersion = 56;");
    line(1, "objects = {");
    line(0, "");

    begin("PBXBuildFile");
    for (const auto& f : files) {
      // Only compiled files (the Swift sources) get a build file; catalogs appear only as file
      // references and group children.
      if (!f.compiled) continue;
      const auto file = base_name(f.path);
      line(2, fmt::format("{} /* {} in Sources */ = {{isa = PBXBuildFile; fileRef = {} /* {} */; }};", bf(f.path),
                          file, fr(f.path), file));
    }
    end("PBXBuildFile", true);

    begin("PBXFileReference");
    for (const auto& f : files) {
      // The path goes through quote, since a path with "/" or a space would be flagged by
      // validate_pbxproj as an unquoted token.
      line(2, fmt::format("{} /* {} */ = {{isa = PBXFileReference; lastKnownFileType = {}; path = {}; sourceTree = "
                          "\"<group>\"; }};",
                          fr(f.path), base_name(f.path), f.file_type, quote(f.path)));
    }
    line(2, fmt::format("{} /* {} */ = {{isa = PBXFileReference; explicitFileType = wrapper.application; "
                        "includeInIndex = 0; path = {}; sourceTree = BUILT_PRODUCTS_DIR; }};",
                        app_ref, app, app));
    line(2, fmt::format("{} /* Info.plist */ = {{isa = PBXFileReference; lastKnownFileType = text.plist.xml; path = "
                        "\"Resources/Info.plist\"; sourceTree = \"<group>\"; }};",
                        info_plist));
    end("PBXFileReference", true);

    begin("PBXGroup");
    line(2, root + " = {");
    line(3, "isa = PBXGroup;");
    line(3, "children = (");
    for (const auto& f : files) line(4, fmt::format("{} /* {} */,", fr(f.path), base_name(f.path)));
    line(4, info_plist + " /* Info.plist */,");
    line(4, products + " /* Products */,");
    line(3, ");");
    line(3, "sourceTree = \"<group>\";");
    line(2, "};");
    line(2, products + " /* Products */ = {");
    line(3, "isa = PBXGroup;");
    line(3, "children = (");
    line(4, fmt::format("{} /* {} */,", app_ref, app));
    line(3, ");");
    line(3, "name = Products;");
    line(3, "sourceTree = \"<group>\";");
    line(2, "};");
    end("PBXGroup", true);

    begin("PBXNativeTarget");
    line(2, fmt::format("{} /* {} */ = {{", target, name_));
    line(3, "isa = PBXNativeTarget;");
    line(3, fmt::format("buildConfigurationList = {} /* {} */;", list_target, list_target_label));
    line(3, "buildPhases = (");
    line(4, sources + " /* Sources */,");
    line(4, resources + " /* Resources */,");
    line(3, ");");
    line(3, "buildRules = (");
    line(3, ");");
    line(3, "dependencies = (");
    line(3, ");");
    line(3, fmt::format("name = {};", name_));
    line(3, fmt::format("productName = {};", name_));
    line(3, fmt::format("productReference = {} /* {} */;", app_ref, app));
    line(3, "productType = \"com.apple.product-type.application\";");
    line(2, "};");
    end("PBXNativeTarget", true);

    begin("PBXProject");
    line(2, project + " /* Project object */ = {");
    line(3, "isa = PBXProject;");
    line(3, "attributes = {");
    line(4, "LastUpgradeCheck = 1500;");
    line(4, "TargetAttributes = {");
    line(5, target + " = {");
    line(6, "CreatedOnToolsVersion = 15.0;");
    line(5, "};");
    line(4, "};");
    line(3, "};");
    line(3, fmt::format("buildConfigurationList = {} /* {} */;", list_project, list_project_label));
    line(3, "compatibilityVersion = \"Xcode 14.0\";");
    line(3, "developmentRegion = en;");
    line(3, "hasScannedForEncodings = 0;");
    line(3, "knownRegions = (");
    line(4, "en,");
    line(4, "Base,");
    line(3, ");");
    line(3, fmt::format("mainGroup = {};", root));
    line(3, fmt::format("productRefGroup = {} /* Products */;", products));
    line(3, "projectDirPath = \"\";");
    line(3, "projectRoot = \"\";");
    line(3, "targets = (");
    line(4, fmt::format("{} /* {} */,", target, name_));
    line(3, ");");
    line(2, "};");
    end("PBXProject", true);

    begin("PBXResourcesBuildPhase");
    line(2, resources + " /* Resources */ = {");
    line(3, "isa = PBXResourcesBuildPhase;");
    line(3, "buildActionMask = 2147483647;");
    line(3, "files = (");
    line(3, ");");
    line(3, "runOnlyForDeploymentPostprocessing = 0;");
    line(2, "};");
    end("PBXResourcesBuildPhase", true);

    begin("PBXSourcesBuildPhase");
    line(2, sources + " /* Sources */ = {");
    line(3, "isa = PBXSourcesBuildPhase;");
    line(3, "buildActionMask = 2147483647;");
    line(3, "files = (");
    for (const auto& f : files) {
      // Lists exactly the build files from the PBXBuildFile section, by the same bf IDs.
      if (f.compiled) line(4, fmt::format("{} /* {} in Sources */,", bf(f.path), base_name(f.path)));
    }
    line(3, ");");
    line(3, "runOnlyForDeploymentPostprocessing = 0;");
    line(2, "};");
    end("PBXSourcesBuildPhase", true);

    begin("XCBuildConfiguration");
    // The target's two blocks share Config::Target, so they carry the same settings and differ
    // only in their name.
    configuration(cfg_pd, "Debug", Config::ProjectDebug);
    configuration(cfg_pr, "Release", Config::ProjectRelease);
    configuration(cfg_td, "Debug", Config::Target);
    configuration(cfg_tr, "Release", Config::Target);
    end("XCBuildConfiguration", true);

    begin("XCConfigurationList");
    configuration_list(list_project, list_project_label, cfg_pd, cfg_pr);
    configuration_list(list_target, list_target_label, cfg_td, cfg_tr);
    // The last section is closed without an empty line, since the objects dictionary ends right
    // after it.
    end("XCConfigurationList", false);
    line(1, "};");
    line(1, fmt::format("rootObject = {} /* Project object */;", project));
    line(0, "}");
    // out_ is handed over by move, so the text is taken from the writer rather than copied.
    return std::move(out_);
  }

 private:
  // The project name is part of every seed, so two projects never share an ID for the same role or
  // path.
  std::string id(std::string_view prefix) const { return object_id(fmt::format("{}{}", prefix, name_)); }
  std::string bf(std::string_view path) const { return object_id(fmt::format("BF:{}:{}", name_, path)); }
  std::string fr(std::string_view path) const { return object_id(fmt::format("FR:{}:{}", name_, path)); }

  void line(int tabs, std::string_view text) {
    out_.append(static_cast<std::size_t>(tabs), '\t');
    out_.append(text);
    out_.push_back('\n');
  }
  void begin(std::string_view section) { line(0, fmt::format("/* Begin {} section */", section)); }
  void end(std::string_view section, bool gap) {
    line(0, fmt::format("/* End {} section */", section));
    if (gap) line(0, "");
  }

  void configuration(const std::string& cfg, std::string_view config_name, Config which) {
    line(2, fmt::format("{} /* {} */ = {{", cfg, config_name));
    line(3, "isa = XCBuildConfiguration;");
    line(3, "buildSettings = {");
    for (const auto& s : kSettings) {
      // Settings flagged swift_only are left out of every block unless the flavor is Swift.
      if (s.swift_only && flavor_ != ProjectFlavor::Swift) continue;
      std::string_view value = which == Config::ProjectDebug     ? s.project_debug
                               : which == Config::ProjectRelease ? s.project_release
                                                                 : s.target;
      // An empty slot means the block has no such line at all.
      if (value.empty()) continue;
      if (value == kDeploymentTarget) value = dt_;
      else if (value == kBundleId) value = bundle_;
      // A value starting with "(" becomes a list. For example, the Debug value of
      // GCC_PREPROCESSOR_DEFINITIONS is written as the key with "(", then "DEBUG=1" and
      // "$(inherited)" on their own lines, each in quotes and followed by a comma, then ");".
      if (value.starts_with("(")) {
        line(4, fmt::format("{} = (", s.key));
        value.remove_prefix(1);
        // Items are split on LF, and the loop ends after the last item because start then passes
        // the end; a trailing LF would add an empty item.
        for (std::size_t start = 0; start <= value.size();) {
          auto nl = value.find('\n', start);
          if (nl == std::string_view::npos) nl = value.size();
          line(5, fmt::format("{},", value.substr(start, nl - start)));
          start = nl + 1;
        }
        line(4, ");");
      } else {
        line(4, fmt::format("{} = {};", s.key, value));
      }
    }
    line(3, "};");
    line(3, fmt::format("name = {};", config_name));
    line(2, "};");
  }

  void configuration_list(const std::string& list, const std::string& label, const std::string& debug,
                          const std::string& release) {
    line(2, fmt::format("{} /* {} */ = {{", list, label));
    line(3, "isa = XCConfigurationList;");
    line(3, "buildConfigurations = (");
    line(4, debug + " /* Debug */,");
    line(4, release + " /* Release */,");
    line(3, ");");
    line(3, "defaultConfigurationIsVisible = 0;");
    line(3, "defaultConfigurationName = Release;");
    line(2, "};");
  }

  std::string name_;
  ProjectFlavor flavor_;
  std::string_view dt_;
  std::string_view bundle_;
  std::string out_;
};

}  // namespace

Result<std::string> write_project_text(std::string_view project_name, const std::vector<TargetFile>& files,
                                       ProjectFlavor flavor, std::string_view deployment_target,
                                       std::string_view bundle_id) {
  std::string text = ProjectWriter(project_name, flavor, deployment_target, bundle_id).write(files);
  // The writer's own text is checked before being handed out, so a bad path or name fails here
  // instead of producing a broken project.
  const auto issues = validate_pbxproj(text);
  if (!issues.empty()) {
    std::string list;
    for (const auto& issue : issues) {
      // All issues are joined into one error message, each one shown by its kind name and detail.
      if (!list.empty()) list += "；";
      list += fmt::format("{}: {}", kind_name(issue.kind), issue.detail);
    }
    return fail(Error::other(fmt::format("pbxproj 自检未通过，拒绝产出：{}", list)));
  }
  return text;
}

Result<std::string> generate_pbxproj_from_lists(std::string_view project_name,
                                                const std::vector<std::string>& swift_sources,
                                                const std::vector<std::string>& asset_catalogs,
                                                const ScaffoldOptions& options) {
  // Checked with text::is_blank, so a name made of spaces is refused like an empty one.
  if (text::is_blank(project_name)) return fail(Error::other("project_name 不能为空"));
  if (text::is_blank(options.bundle_id)) return fail(Error::other("bundle_id 不能为空"));
  std::vector<TargetFile> files;
  // Swift sources are marked compiled and catalogs are not, which decides whether ProjectWriter
  // gives them build files.
  for (const auto& p : swift_sources) files.push_back({p, "sourcecode.swift", true});
  for (const auto& p : asset_catalogs) files.push_back({p, "folder.assetcatalog", false});
  return write_project_text(project_name, files, ProjectFlavor::Swift, options.deployment_target, options.bundle_id);
}

Result<std::string> generate_pbxproj(std::string_view project_name, const std::vector<std::string>& manifest,
                                     const ScaffoldOptions& options) {
  std::vector<std::string> swift;
  std::vector<std::string> catalogs;
  std::set<std::string> seen;
  for (const auto& entry : manifest) {
    // Without a filesystem, the normalized text is itself the project path, and one seen set
    // covers both kinds.
    std::string normalized = normalize_manifest_path(project_name, entry);
    if (normalized.empty() || seen.contains(normalized)) continue;
    if (ends_with(normalized, ".swift")) {
      seen.insert(normalized);
      swift.push_back(std::move(normalized));
    } else if (ends_with(normalized, ".xcassets")) {
      seen.insert(normalized);
      catalogs.push_back(std::move(normalized));
    }
  }
  // Entries that are neither Swift nor catalogs are dropped silently; failing is left to a
  // manifest with no Swift sources.
  if (swift.empty()) return fail(Error::other(std::string(kNoSwift)));
  std::sort(swift.begin(), swift.end());
  std::sort(catalogs.begin(), catalogs.end());
  return generate_pbxproj_from_lists(project_name, swift, catalogs, options);
}

// ---- self-check -------------------------------------------------------------------

std::string_view kind_name(PbxprojIssueKind kind) {
  switch (kind) {
    case PbxprojIssueKind::BracketMismatch: return "BracketMismatch";
    case PbxprojIssueKind::UnquotedToken: return "UnquotedToken";
    case PbxprojIssueKind::AbsolutePath: return "AbsolutePath";
  }
  // Reached only for a value outside the enum's three names.
  return "BracketMismatch";
}

namespace {

// Past a string, a block comment or a line comment starting at `i`, or `i`
// itself when none starts there. A line comment stops at its LF.
std::size_t skip_quoted_or_comment(std::string_view t, std::size_t i) {
  // Steps over backslash pairs, so an escaped quote does not end the string; an unclosed string
  // runs to the end of the text.
  if (t[i] == '"') {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        return j + 1;
      }
    }
    return t.size();
  }
  // A lone "/" is not a comment, and i is returned unchanged.
  if (t[i] == '/' && i + 1 < t.size()) {
    if (t[i + 1] == '*') {
      const auto close = t.find("*/", i + 2);
      return close == std::string_view::npos ? t.size() : close + 2;
    }
    if (t[i + 1] == '/') {
      const auto nl = t.find('\n', i + 2);
      // Stops at the LF rather than past it, so the caller sees the line's end.
      return nl == std::string_view::npos ? t.size() : nl;
    }
  }
  return i;
}

bool is_key_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

struct Assignment {
  std::string key;
  std::string value;
  bool quoted = false;
};

// Finds key = value pairs outside strings and comments. A quoted key is passed over as a string,
// so only bare keys count. For example, "path = "Resources/Info.plist";" gives key path, the value
// without its quotes, and quoted set.
std::vector<Assignment> assignments(std::string_view t) {
  std::vector<Assignment> out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (const auto past = skip_quoted_or_comment(t, i); past != i) {
      i = past;
      continue;
    }
    if (!is_key_byte(t[i])) {
      ++i;
      continue;
    }
    const std::size_t key_start = i;
    while (i < t.size() && is_key_byte(t[i])) ++i;
    const std::string_view key = t.substr(key_start, i - key_start);
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    // A bare word with no "=" after it is not an assignment; the scan carries on from the word's
    // end.
    if (i >= t.size() || t[i] != '=') continue;
    ++i;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    Assignment a{std::string(key), {}, false};
    if (i < t.size() && t[i] == '"') {
      a.quoted = true;
      ++i;
      while (i < t.size() && t[i] != '"') {
        if (t[i] == '\\' && i + 1 < t.size()) {
          // Escape pairs are kept as written, backslash included, and are not unescaped.
          a.value.append(t.substr(i, 2));
          i += 2;
        } else {
          a.value.push_back(t[i++]);
        }
      }
      if (i < t.size()) ++i;
    } else {
      const std::size_t start = i;
      while (i < t.size() && t[i] != '\n' && t[i] != ';' && !t.substr(i).starts_with("/*") &&
             !t.substr(i).starts_with("//")) {
        ++i;
      }
      a.value = std::string(text::trim(t.substr(start, i - start)));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// A leading slash or backslash counts as absolute, and so does a drive letter with a colon, such
// as "C:".
bool is_absolute_value(std::string_view v) {
  v = text::trim(v);
  if (v.empty()) return false;
  if (v.front() == '/' || v.front() == '\\') return true;
  const auto c = static_cast<unsigned char>(v.front());
  return v.size() >= 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && v[1] == ':';
}

// A bare value with a space, quote, slash or backslash, or any code point text::is_space accepts,
// would need quotes; for example, "path = Sources/View.swift" without quotes is flagged.
bool needs_quotes(std::string_view v) {
  return v.find_first_of(" \"/\\") != std::string_view::npos || has_unicode_space(v);
}

}  // namespace

std::vector<PbxprojIssue> validate_pbxproj(std::string_view t) {
  std::vector<PbxprojIssue> issues;
  std::size_t open_brace = 0, close_brace = 0, open_paren = 0, close_paren = 0;
  // Brackets inside strings and comments are not counted, so names and labels cannot upset the
  // totals.
  for (std::size_t i = 0; i < t.size();) {
    if (const auto past = skip_quoted_or_comment(t, i); past != i) {
      i = past;
      continue;
    }
    switch (t[i]) {
      case '{': ++open_brace; break;
      case '}': ++close_brace; break;
      case '(': ++open_paren; break;
      case ')': ++close_paren; break;
      default: break;
    }
    ++i;
  }
  // Only totals are compared, not nesting order, so "}{" balances.
  if (open_brace != close_brace) {
    issues.push_back({PbxprojIssueKind::BracketMismatch, fmt::format("大括号不配平：{{ {} }} {}", open_brace, close_brace)});
  }
  if (open_paren != close_paren) {
    issues.push_back({PbxprojIssueKind::BracketMismatch, fmt::format("圆括号不配平：( {} ) {}", open_paren, close_paren)});
  }
  for (const auto& a : assignments(t)) {
    // Only INFOPLIST_FILE and path are checked for absolute values, quoted or not.
    if ((a.key == "INFOPLIST_FILE" || a.key == "path") && is_absolute_value(a.value)) {
      issues.push_back({PbxprojIssueKind::AbsolutePath, fmt::format("{} = {} 是绝对路径", a.key, a.value)});
    }
    // Values opening a list or a dictionary, such as "children = (", are left out of the quoting
    // check.
    if (!a.quoted && !a.value.empty() && a.value.front() != '(' && a.value.front() != '{' && needs_quotes(a.value)) {
      issues.push_back({PbxprojIssueKind::UnquotedToken, fmt::format("{} = {} 未加引号且含特殊字符", a.key, a.value)});
    }
  }
  return issues;
}

ToolDef tool_def() {
  // A fixed description of this built-in tool, with a digest taken from a fixed seed and the
  // WriteWorkspace scope it needs.
  return ToolDef{"scaffold", "0.1.0", "all", "built-in:runtime-core/scaffold",
                 environment::sha256_hex("kestro2:builtin:scaffold:v1"), context::PermissionScope::WriteWorkspace};
}

}  // namespace kestro::scaffold
