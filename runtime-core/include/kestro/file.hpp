// Confined access to project files. Every call names an OpContext: paths are
// confined to the context's project folder (root / project id), changes need
// WriteWorkspace, and with a memory store attached every change lands in the
// file timeline with a SHA-256 fingerprint of the content.
//
// Confinement is lexical first (the texts callers see), then physical: the
// path is resolved through symbolic links as the system would resolve it
// and must still land inside the project folder. Paths and ids holding a
// NUL byte are refused before anything is created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/memory.hpp"

namespace kestro {

struct DirEntryInfo {
  std::string name;     // the entry's own name, invalid UTF-8 replaced
  bool is_dir = false;  // false for a link, even one to a folder
  bool operator==(const DirEntryInfo&) const = default;
};

class FileManager {
 public:
  explicit FileManager(std::filesystem::path root, SharedMemoryHandle memory = nullptr)
      : root_(std::move(root)), memory_(std::move(memory)) {}

  // root / project id; no check, no creation.
  std::filesystem::path workspace_of(const OpContext& ctx) const;

  // Creates the project folder when missing and returns the confined,
  // lexically normalised absolute path. OutOfWorkspace (the path as the
  // caller wrote it, the canonical project folder) when it leads out,
  // lexically or through a link.
  Result<std::filesystem::path> assert_in_workspace(const OpContext& ctx, const std::filesystem::path& path) const;
  // The same for the entry a delete or a rename acts on: a link at the end
  // of the path is the entry itself and is not followed (one that points
  // out is still inside), while the folders leading to it must stay inside.
  Result<std::filesystem::path> assert_entry_in_workspace(const OpContext& ctx,
                                                          const std::filesystem::path& path) const;

  // The path relative to the project folder with "/" separators ("" for the
  // folder itself).
  static Result<std::string> rel_of(const std::filesystem::path& root, std::string_view project_id,
                                    const std::filesystem::path& abs);

  // The whole regular file, at most file::kReadCap bytes: a larger one is
  // Io "read {path}: {size} bytes, over the read cap of {cap} bytes ({} MiB)",
  // told by its size before anything is read.
  Result<std::string> read(const OpContext& ctx, const std::filesystem::path& path) const;
  // Entries sorted by name bytes; not recursive.
  Result<std::vector<DirEntryInfo>> list_dir(const OpContext& ctx, const std::filesystem::path& path) const;
  Status write(const OpContext& ctx, const std::filesystem::path& path, std::string_view bytes) const;
  // A folder goes with everything below it; a link is removed itself.
  Status remove(const OpContext& ctx, const std::filesystem::path& path) const;
  Status rename(const OpContext& ctx, const std::filesystem::path& from, const std::filesystem::path& to) const;
  Status move_file(const OpContext& ctx, const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Puts back a known content; recorded as a restore.
  Status restore(const OpContext& ctx, const std::filesystem::path& path, std::string_view bytes) const;

  // Events recorded from now on carry this task id (empty when none).
  void set_task_id(std::optional<std::string> task_id) { task_id_ = std::move(task_id); }
  const std::optional<std::string>& task_id() const { return task_id_; }

 private:
  enum class Final { Follow, NoFollow };
  // A checked path: the canonical project folder, the lexically normalised
  // absolute path (for texts and the timeline) and where the system lands
  // when it resolves that path.
  struct Checked {
    std::filesystem::path canon, norm, real;
  };
  // A checked path with the project folder held open and the paths
  // relative to it.
  struct Confined;
  Result<Confined> confine_open(const OpContext& ctx, const std::filesystem::path& path, Final final) const;
  Result<std::filesystem::path> confine(const OpContext& ctx, const std::filesystem::path& path, Final final) const;
  Result<Checked> confine_checked(const OpContext& ctx, const std::filesystem::path& path, Final final) const;
  Status rename_as(FileOp op, const OpContext& ctx, const std::filesystem::path& from,
                   const std::filesystem::path& to) const;
  void record(std::string_view project_id, FileOp op, std::string path, std::optional<std::string> prev_path,
              std::optional<std::string> fingerprint, std::int64_t size) const;

  std::filesystem::path root_;
  SharedMemoryHandle memory_;
  std::optional<std::string> task_id_;
};

namespace file {

// The most a read of a project file returns (the executor's "read_file",
// the local agent's reads). A task's result travels whole to the router as
// one JSON text, escaped and copied on the way, so the program's memory
// during a read stays within a small multiple of this, however large the
// file.
inline constexpr std::uint64_t kReadCap = std::uint64_t{4} << 20;

// Lexical normalisation: "." dropped, ".." removes the last kept component
// (never the root).
std::filesystem::path normalize_lexically(const std::filesystem::path& p);

// Whole-component prefix test ("proj-1" is not inside "proj").
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// Where the system lands when it resolves `p` (absolute): every symbolic
// link followed, also dangling ones, and the part that does not exist yet
// appended as written. Fails after 40 links (a loop) or on a failing lstat.
// With `follow_final` false the last component itself is not followed.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& p, bool follow_final = true);

}  // namespace file
}  // namespace kestro
