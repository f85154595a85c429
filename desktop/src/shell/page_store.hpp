// What of the page's local storage the disk holds.
//
// The web view writes the page's storage in a process of its own, about half
// a second after the page's setItem returned, and a write the disk refuses
// (full, failing, read-only) is rolled back there without a word: the page
// still reads its own text back, and nothing writes it again. So the page
// asks the program, a moment after each save of its conversations, whether
// the disk holds the text it wrote; it names the text by its digest, which
// both sides compute the same way (text_digest).
//
// WebKitGTK keeps the storage of an origin in one SQLite file in the folder
// "localstorage" of the web view's data folder, named after the origin
// ("kestro_localhost_0.localstorage"), with one row per key in the table
// ItemTable and each value stored as its UTF-16 code units in the machine's
// byte order. It is read here, never written: the web view owns the file
// and holds it open for as long as it runs.
//
// Platform-free (no GTK), so it is tested headless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/error.hpp"

namespace kestro::shell::page_store {

// The file of the page's local storage in the web view's data folder.
std::filesystem::path local_storage_file(const std::filesystem::path& data_dir);

// "<length>:<hash>": the number of UTF-16 code units, then their 32-bit
// FNV-1a hash (one code unit at a time) in 8 lower-case hexadecimal digits.
// The page computes the same of its own text (foundation.js, textDigest).
std::string text_digest(std::u16string_view text);

// The digest of the value the disk holds under `key`; none when the file,
// its table or the key is not there. A file that cannot be read fails with
// Storage; `busy` is then set when another connection held it too long to
// tell (the file may well hold the value).
Result<std::optional<std::string>> stored_digest(const std::filesystem::path& file, std::string_view key,
                                                 bool* busy = nullptr);

}  // namespace kestro::shell::page_store
