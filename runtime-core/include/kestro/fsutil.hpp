// File helpers shared by every module that writes documents to disk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/error.hpp"

namespace kestro::fsutil {

namespace fs = std::filesystem;

// The whole file as bytes; Io with the system's text on failure.
Result<std::string> read_file(const fs::path& path);

// Like read_file, but a missing file is no error: it reads as none.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path);

// Writes a document whole: a temporary file in the same folder, flushed to
// disk, then renamed over `path`, so readers see the old or the new bytes,
// never a torn mix. The temporary file is removed on failure. The file gets
// `mode` (0600 for private data, 0700 for a private program).
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Copies a file whole in the same way: a temporary file beside `to` gets
// the bytes and `mode`, is synced and renamed over `to`.
Status copy_file_atomic(const fs::path& from, const fs::path& to, unsigned mode = 0644);

// Creates or truncates `path` and writes `bytes` (no rename).
Status write_file(const fs::path& path, std::string_view bytes);

// Walks the tree below `root` depth-first, the entries of each folder in
// name order. Folders are followed through links, but each (device, inode)
// is entered once, so a link back up the tree cannot make the walk loop.
// `on_folder` is called for every entry that is a folder and tells whether
// to walk into it; `on_other` for every other entry (files, dangling links,
// ...) and may end the walk with its error. A folder that cannot be listed
// is Io with the system's text, unless `on_unreadable` is given: it then
// decides, skipping the folder (ok) or ending the walk with its error.
Status walk_tree(const fs::path& root, const std::function<bool(const fs::path&)>& on_folder,
                 const std::function<Status(const fs::path&)>& on_other,
                 const std::function<Status(const fs::path&, const std::error_code&)>& on_unreadable = {});

// A path's text contains a NUL byte (refused wherever a path meets the disk).
bool has_nul(const fs::path& path);

}  // namespace kestro::fsutil
