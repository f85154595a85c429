#include "shell/page_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "kestro/sqlite.hpp"
#include "shell/serving.hpp"

namespace kestro::shell::page_store {

namespace fs = std::filesystem;

fs::path local_storage_file(const fs::path& data_dir) {
  // The origin as WebKit names it in file names: scheme, host and port
  // (0 for none), joined by "_".
  return data_dir / "localstorage" / fmt::format("{}_{}_0.localstorage", kScheme, kHost);
}

std::string text_digest(std::u16string_view text) {
  std::uint32_t h = 0x811c9dc5u;
  for (char16_t unit : text) {
    h ^= unit;
    h *= 0x01000193u;
  }
  return fmt::format("{}:{:08x}", text.size(), h);
}

Result<std::optional<std::string>> stored_digest(const fs::path& file, std::string_view key, bool* busy) {
  if (busy) *busy = false;
  std::error_code ec;
  // Opening read-only never makes the file: one that is not there was
  // never written, or the disk took not even its first write.
  if (!fs::exists(file, ec)) {
    if (ec) return fail(Error::storage(fmt::format("{}: {}", file.string(), ec.message())));
    return std::nullopt;
  }
  auto db = TRY(sqlite::Connection::open(file, sqlite::kOpenReadOnly));
  auto failed = [&](Error e) -> Result<std::optional<std::string>> {
    if (busy) *busy = db.last_failure_busy();
    return fail(std::move(e));
  };
  // The web view writes in short transactions; a reader waits that out.
  if (auto st = db.busy_timeout(std::chrono::seconds(2)); !st) return failed(st.error());
  auto table = db.query_row("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ItemTable'",
                            sqlite::integer0);
  if (!table) return failed(table.error());
  if (!*table) return std::nullopt;
  auto value = db.query_row("SELECT value FROM ItemTable WHERE key = ?1",
                            [](const sqlite::Statement& s) { return s.blob(0); }, key);
  if (!value) return failed(value.error());
  if (!*value) return std::nullopt;
  const std::string& bytes = **value;
  // An odd number of bytes is no text the web view wrote: it cannot be the page's.
  if (bytes.size() % 2 != 0) return std::string("damaged");
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), bytes.size());
  return text_digest(units);
}

}  // namespace kestro::shell::page_store
