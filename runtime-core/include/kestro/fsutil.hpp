// File helpers shared by every module that writes documents to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "kestro/error.hpp"

namespace kestro::fsutil {

namespace fs = std::filesystem;

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Whole-file reads never take more than this into memory unless their
// caller names a smaller limit of its own: a huge (or sparse) file fails
// with a clear error instead of exhausting memory.
inline constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 30;

// Writes every byte to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);
// Copies what is left of `in` to `out`: the kernel copies the bytes (or
// shares the extents) without a trip through this process, plain reads and
// writes where it cannot.
Status copy_fd(int in, int out);
// Reads `fd` to its end; Io "larger than the limit of {} bytes" once more
// than `limit` bytes are there (a regular file's size is checked first).
Result<std::string> read_all(int fd, std::uint64_t limit = kReadLimit);

// What a file of mode `m` is, for a message: "a folder", "a FIFO", "a link",
// "a file", ...
std::string_view kind_of(mode_t m);

// The descriptor's file, when it is not a regular file: Io "not a regular
// file (a FIFO)", naming what it is.
Status require_regular(int fd);

// A folder held open by descriptor, inside which paths are opened with
// confinement checked at the moment of opening: resolution never leaves the
// folder (no "..", outward link, /proc magic link), so a folder swapped for
// a link between a check and the open cannot carry the access outside.
// Links that stay inside are followed, absolute ones included: an absolute
// link is resolved against the folder's real path, so "/ws/p/lib" inside
// the folder "/ws/p" leads to its "lib" and "/etc" is refused. The fast road
// is openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the kernel
// refuses that (no openat2, or an absolute link on the way) a component
// walk decides: every component opened with O_NOFOLLOW, each link read and
// resolved by the walk itself. A refused escape is EXDEV (or ELOOP for a
// loop) with the system's text. Every `rel` is relative to the folder (""
// or "." is the folder itself); an absolute one, or one with "..", is
// refused with EXDEV.
//
// What is made here is private: folders 0700 and files 0600 unless the
// caller names another mode.
class Beneath {
 public:
  // Opens `folder` itself (its own path is trusted and followed).
  static Result<Beneath> open(const fs::path& folder);
  // A folder below this one, opened beneath it like any other path (a link
  // that leads out of this folder is refused).
  Result<Beneath> sub(const fs::path& rel) const;

  const fs::path& path() const { return path_; }
  // The folder's real path (links resolved) when it was opened; absolute
  // links are resolved against it.
  const fs::path& real_path() const { return real_; }
  int fd() const { return fd_.get(); }

  // open(2) flags; O_CLOEXEC is added.
  Result<Fd> open(const fs::path& rel, int flags, mode_t mode = 0600) const;
  // Opens a file for reading without blocking (a FIFO, a device) and
  // refuses anything that is not a regular file (see require_regular).
  Result<Fd> open_regular(const fs::path& rel) const;
  // The whole regular file, at most `limit` bytes (see read_all).
  Result<std::string> read(const fs::path& rel, std::uint64_t limit = kReadLimit) const;
  // A missing file reads as none.
  Result<std::optional<std::string>> read_if_exists(const fs::path& rel, std::uint64_t limit = kReadLimit) const;
  // Creates the parents, then replaces the file: the bytes go to a
  // temporary file beside it that is renamed into place, so a hard link at
  // the name is never written through (the other names keep the old
  // bytes) and a link at the name is replaced, not followed. An existing
  // regular file's permission bits are kept; a new file gets `mode`. An
  // existing entry that is neither a regular file nor a link (a FIFO, a
  // device, a folder) is refused (see require_regular).
  Status write(const fs::path& rel, std::string_view bytes, mode_t mode = 0600) const;
  // Like write, but the file always gets `mode`, and the bytes are flushed
  // to disk before the rename (a whole document, old or new, after a crash).
  Status write_atomic(const fs::path& rel, std::string_view bytes, mode_t mode = 0600) const;
  // Like create_directories, beneath the folder; the folders made get
  // `mode`, existing ones are left as they are.
  Status make_dirs(const fs::path& rel, mode_t mode = 0700) const;
  // The entry itself (a link is not followed); ENOENT when missing.
  Result<struct stat> lstat(const fs::path& rel) const;
  // A file or link is unlinked, a folder goes with everything below it;
  // links inside are removed, never followed.
  Status remove(const fs::path& rel) const;
  // rename(2) of the entries themselves, both ends beneath the folder.
  Status rename(const fs::path& from, const fs::path& to) const;
  // The names in a folder (not "." or ".."), unsorted, each with its own
  // lstat.
  Result<std::vector<std::pair<std::string, struct stat>>> list(const fs::path& rel) const;

 private:
  Beneath(Fd fd, fs::path path, fs::path real) : fd_(std::move(fd)), path_(std::move(path)), real_(std::move(real)) {}
  // The parent folder of `rel` opened beneath, and the final name.
  Result<std::pair<Fd, std::string>> open_parent(const fs::path& rel) const;
  Status replace(const fs::path& rel, std::string_view bytes, mode_t mode, bool keep_mode, bool sync) const;

  Fd fd_;
  fs::path path_;
  fs::path real_;
};

// `abs` relative to `base` when it lies under it (whole components, both
// lexically normal); none otherwise. "" for `base` itself.
std::optional<fs::path> relative_below(const fs::path& base, const fs::path& abs);

namespace testing {
// Forces the O_NOFOLLOW component walk in place of openat2 (tests of the
// fallback road); off again with false.
void use_component_walk(bool on);
}  // namespace testing

// Opens `path` for reading without blocking and refuses anything that is
// not a regular file (require_regular): a FIFO, a device or a socket never
// hangs or feeds the reader. A link is followed.
Result<Fd> open_regular(const fs::path& path);

// The whole regular file as bytes, at most `limit` of them (see read_all
// and open_regular); Io with the system's text on failure.
Result<std::string> read_file(const fs::path& path, std::uint64_t limit = kReadLimit);

// Like read_file, but a missing file is no error: it reads as none.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path, std::uint64_t limit = kReadLimit);

// ---- files that appear only whole ----------------------------------------
//
// A file being written never shows under its name until it is whole: its
// bytes go to a temporary file in the same folder (rename needs one file
// system) that is renamed over the name at the end. Where the file system
// offers it, the temporary file has no name at all (O_TMPFILE) until the
// bytes are in, so an end of the process mid-write leaves nothing behind;
// elsewhere, and for the instant between naming and renaming, it is named
//   ".kestro-<pid, 8 hex digits>-<16 random hex digits>.tmp"
// (kTemporaryNameLength bytes, whatever the target's name, so every name a
// folder can hold can be written) and the next sweep of its folder removes
// it once its process is gone.
inline constexpr std::size_t kTemporaryNameLength = 37;

// A fresh temporary name of this process.
std::string temporary_name();
// `name` has the exact form of a temporary name; its process id when so.
std::optional<long> temporary_name_pid(std::string_view name);

// Removes the temporary files that ended processes left in `folder` (not
// below it): only regular files with the exact temporary name, owned by
// this user, whose process is no longer running (a live one, this process
// included, may still be writing). Links, folders, other names and other
// users' files stay. How many went; a missing folder has none.
Result<std::size_t> sweep_stale_temporaries(const fs::path& folder);

// One file being written in a folder, shown under its name by commit. The
// first file made in a folder by this process sweeps that folder
// (sweep_stale_temporaries), so strays go with the next write there.
class PendingFile {
 public:
  // In the folder held by `dirfd` (duplicated; the caller keeps its own),
  // with permission bits exactly `mode`.
  static Result<PendingFile> create(int dirfd, mode_t mode);
  // In `folder` (a link to a folder is followed).
  static Result<PendingFile> create(const fs::path& folder, mode_t mode);

  PendingFile(PendingFile&& o) noexcept
      : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), temp_(std::exchange(o.temp_, {})) {}
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // A file never committed is gone, named or not.
  ~PendingFile();

  // Where the bytes go (opened for writing).
  int fd() const { return fd_.get(); }
  // Flushed to disk first when `sync`; then renamed over `name` in the
  // folder (a link or a hard link at the name is replaced, never written
  // through). On failure nothing of the file remains.
  Status commit(const std::string& name, bool sync);

 private:
  PendingFile(Fd dir, Fd fd, std::string temp) : dir_(std::move(dir)), fd_(std::move(fd)), temp_(std::move(temp)) {}
  void discard();

  Fd dir_;
  Fd fd_;
  std::string temp_;  // the temporary name, when the file has one
};

namespace testing {
// Makes every pending file a named one, as on file systems without
// O_TMPFILE; off again with false.
void use_named_temporaries(bool on);
}  // namespace testing

// Writes a document whole (a PendingFile beside `path`, flushed to disk,
// then renamed over `path`), so readers see the old or the new bytes, never
// a torn mix. The file gets `mode`: application data is private (0600)
// unless the caller says otherwise.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

// Copies a regular file whole in the same way: a pending file beside `to`
// gets the bytes and `mode`, is synced and renamed over `to`. `from` is
// opened as open_regular does.
Status copy_file_atomic(const fs::path& from, const fs::path& to, unsigned mode = 0600);

// Creates or truncates `path` and writes `bytes` (no rename); a new file is
// 0600.
Status write_file(const fs::path& path, std::string_view bytes);

// Moves a damaged file out of the way, never deleting it: to
// "<name>.damaged-YYYYMMDD-HHMMSS" beside it (the clock seam's wall time, in
// local time: what a person looking into the folder reads), with "-2",
// "-3", ... when that name is taken, and never over another file. Files
// named `path` plus one of `companions` (a database's "-wal", say) move
// first, under the new name plus the same suffix. Returns the new name.
Result<fs::path> set_aside(const fs::path& path, std::span<const std::string_view> companions = {});

// Like create_directories, but every folder made is 0700, and `path` itself
// is made 0700 when it already exists: a folder of application data that
// other local users cannot enter.
Status create_private_dirs(const fs::path& path);

// Like create_directories, but every folder made is 0700; folders that
// already exist are left as they are.
Status make_private_dirs(const fs::path& path);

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

// Removes the entry `name` of the folder held by `dirfd`, and when it is a
// folder everything below it, for trees a program of the user's left: a
// link is removed, never followed; a folder of the user's that is not
// readable, writable or searchable (chmod 000) is made so first; any depth
// is removed with a few descriptors and no recursion. What can be removed
// is, whatever fails; the first failure is the result (Io with the
// system's text). A missing entry is no error.
Status remove_all_at(int dirfd, const std::string& name);

// A path's text contains a NUL byte (refused wherever a path meets the disk).
bool has_nul(const fs::path& path);

}  // namespace kestro::fsutil
