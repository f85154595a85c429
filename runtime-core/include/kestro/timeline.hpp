// The file timeline: one event per change of a project file. The store's
// operations over it are methods of MemoryManager (memory.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

enum class FileOp : std::uint8_t { Create = 0, Modify = 1, Delete = 2, Rename = 3, Move = 4, Restore = 5 };

namespace timeline {
inline constexpr std::array<std::string_view, 6> kFileOpTexts = {"create", "modify", "delete",
                                                                  "rename", "move",   "restore"};
// The stored text of an op: "create", "modify", ...
constexpr std::string_view op_text(FileOp op) { return kFileOpTexts[static_cast<std::size_t>(op)]; }
}  // namespace timeline

struct FileEvent {
  std::string project_id;
  std::string task_id;  // may be empty
  // The stored text of the op; events read back keep whatever the row holds.
  std::string op;
  std::string path;  // relative to the project folder, "/" separators
  std::optional<std::string> prev_path;
  std::optional<std::string> fingerprint;  // lower-case hex SHA-256 from the file manager
  std::int64_t size = 0;
  std::int64_t at_millis = 0;

  static FileEvent make(std::string project_id, std::string task_id, FileOp op, std::string path,
                        std::optional<std::string> prev_path, std::optional<std::string> fingerprint,
                        std::int64_t size, std::int64_t at_millis);

  // "a -> b" for a rename or move that knows its previous path, "恢复 p" for a
  // restore, the path alone otherwise.
  std::string relation() const;

  bool operator==(const FileEvent&) const = default;
};

}  // namespace kestro
