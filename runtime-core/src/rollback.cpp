/*
 * Records a folder's regular files as a map from slash-separated relative path to contents, and
 * can later restore the folder to match such a record. rollback removes files the checkpoint lacks
 * and rewrites files whose bytes differ. Every read, write and removal goes through a descriptor
 * opened on the canonical folder, and files resolving outside it are refused. FailureArchive keeps
 * checkpoints in order and always rolls back to the newest one. It also issues numbered failure
 * tickets from a date and a running sequence.
 */
#include "kestro/rollback.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kestro/file.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace rollback {
namespace {

// `p` relative to `base` (p known to lie under it), "/" separators.
std::string key_of(const fs::path& p, const fs::path& base) {
  // The first components of the canonical `p` are skipped, one for each component of `base`; for
  // example, base /w and p /w/a/b.txt give "a/b.txt".
  auto it = p.begin();
  for (auto b = base.begin(); b != base.end() && it != p.end(); ++b) ++it;
  std::string key;
  for (; it != p.end(); ++it) {
    // Empty components, such as the one a trailing separator yields, are skipped so that no key
    // contains "//".
    if (it->empty()) continue;
    if (!key.empty()) key += '/';
    key += text::decode_lossy(it->native());
  }
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// The kernel refused a path that leads out of the folder.
bool escaped(const Error& e) {
  // The error kinds are compared by message text, which is built from errno in both cases, so only
  // a failure whose text equals that of EXDEV or ELOOP counts as an escape.
  return e.message() == Error::from_errno(EXDEV).message() || e.message() == Error::from_errno(ELOOP).message();
}

}  // namespace

Result<FileMap> snapshot_dir(const fs::path& folder) {
  std::error_code ec;
  // A missing folder, or a path that is not a folder, gives an empty map rather than an error;
  // rollback then treats every checkpoint file as missing.
  if (!fs::is_directory(folder, ec)) return FileMap{};
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // Files are read beneath the folder's descriptor: one swapped for a link
  // after the check below cannot make the snapshot read an outside file.
  const fsutil::Beneath dir = TRY(fsutil::Beneath::open(base));

  FileMap files;
  TRY(fsutil::walk_tree(
      folder, [](const fs::path&) { return true; },
      [&](const fs::path& entry) -> Status {
        std::error_code status_ec;
        // A dangling link is neither a folder nor a file: skipped.
        if (!fs::is_regular_file(fs::status(entry, status_ec)) || status_ec) return ok();
        std::error_code canon_ec;
        const fs::path real = fs::canonical(entry, canon_ec);
        if (canon_ec) return fail(Error::from_error_code(canon_ec));
        // One link that resolves outside the folder fails the whole snapshot; it is not skipped.
        if (!file::starts_with(real, base)) return fail(Error::out_of_workspace(entry.string(), base.string()));
        std::string key = key_of(real, base);
        auto bytes = dir.read(key);
        if (!bytes) return fail(escaped(bytes.error()) ? Error::out_of_workspace(entry.string(), base.string())
                                                       : bytes.error());
        // Keys come from the resolved path, so two links to the same file yield one entry, and a
        // later read replaces an earlier one.
        files.insert_or_assign(std::move(key), std::move(*bytes));
        return ok();
      }));
  return files;
}

Result<Checkpoint> take_checkpoint(std::string_view label, const fs::path& folder) {
  const std::int64_t at = now_millis();
  return Checkpoint{std::string(label), at, TRY(snapshot_dir(folder))};
}

Result<RollbackOutcome> rollback(const fs::path& folder, const Checkpoint& checkpoint) {
  // The current state is read before the folder is created, so a folder that has vanished gives an
  // empty map and nothing is removed.
  const FileMap current = TRY(snapshot_dir(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // Every removal and write happens beneath the folder's descriptor: a
  // folder swapped for a link since the checkpoint cannot carry either out
  // of the tree.
  const fsutil::Beneath dir = TRY(fsutil::Beneath::open(base));
  RollbackOutcome outcome;
  for (const auto& [path, bytes] : current) {
    if (checkpoint.files.contains(path)) continue;
    // A failed removal is neither an error nor counted; the file then shows up in the final
    // listing.
    if (dir.remove(path)) outcome.removed += 1;
  }
  for (const auto& [path, bytes] : checkpoint.files) {
    auto now = dir.read(path);
    // A file that cannot be read is rewritten; a file whose bytes match is skipped and not counted
    // as restored.
    if (now && *now == bytes) continue;
    if (auto w = dir.write(path, bytes); !w) {
      if (escaped(w.error())) return fail(Error::out_of_workspace((folder / path).string(), base.string()));
      return fail(w.error());
    }
    outcome.restored += 1;
  }
  // The listing comes from a fresh snapshot after every change, so it shows what is actually on
  // disk.
  for (auto& [path, bytes] : TRY(snapshot_dir(folder))) outcome.files.push_back(path);
  return outcome;
}

Result<FailureTicket> issue_ticket(std::string_view date, std::uint32_t sequence, std::string_view stage,
                                   std::string_view root_cause) {
  // Only the form is checked (eight ASCII digits); it is never checked as a calendar date.
  if (date.size() != 8 || !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(Error::other("工单日期须为 8 位数字 YYYYMMDD"));
  const std::string_view cause = text::trim(root_cause);
  if (cause.empty()) return fail(Error::other("根因不得为空（失败即停+根因入账）"));
  // The sequence is zero-padded to three digits, so 7 gives "007"; a sequence above 999 prints all
  // of its digits.
  return FailureTicket{fmt::format("D3-{}-{:03}", date, sequence), std::string(stage), std::string(cause),
                       now_millis()};
}

bool is_valid_ticket_number(std::string_view number) {
  // Splitting happens at every dash and keeps empty pieces, so a doubled dash adds an empty part
  // that fails the digit check.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = number.find('-', start);
    parts.push_back(number.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto digits = [](std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return parts.size() == 3 && parts[0] == "D3" && digits(parts[1], 8) && digits(parts[2], 3);
}

}  // namespace rollback

Result<std::size_t> FailureArchive::checkpoint(std::string_view label, const fs::path& folder) {
  checkpoints_.push_back(TRY(rollback::take_checkpoint(label, folder)));
  // The new checkpoint's index is returned; on failure nothing is appended.
  return checkpoints_.size() - 1;
}

Result<FailureTicket> FailureArchive::record_failure(std::string_view stage, std::string_view root_cause) {
  FailureTicket ticket = TRY(rollback::issue_ticket(date_, next_seq_, stage, root_cause));
  // The sequence advances only after a ticket is issued, so a rejected cause or date uses up no
  // number.
  next_seq_ += 1;
  tickets_.push_back(ticket);
  return ticket;
}

Result<RollbackOutcome> FailureArchive::rollback(const fs::path& folder) const {
  if (checkpoints_.empty()) return fail(Error::invalid_state("无检查点可回滚"));
  // The method is const: the newest checkpoint is applied but kept, so repeated calls return to
  // the same state.
  return rollback::rollback(folder, checkpoints_.back());
}

}  // namespace kestro
