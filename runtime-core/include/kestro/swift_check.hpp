// The Swift workspace check: `swiftc -typecheck` when a compiler runs here,
// else a structure-level scan (tokens, one symbol table over the workspace,
// six kinds of finding). Also the Swift language adapter, which pairs the
// check with the Xcode project assembler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro {

namespace static_check {

enum class TokenKind : std::uint8_t { Identifier, Arrow, String, Number, Punct };

struct Token {
  TokenKind kind = TokenKind::Punct;
  char ch = 0;       // the byte of a punctuation token
  std::string text;  // identifiers and numbers
  std::uint64_t line = 0;  // where the token ends (a string: its last line)
};

// One source ready for the scan; `path` is workspace-relative with "/".
struct FileUnit {
  std::string path;
  std::vector<Token> tokens;
};

// Any text tokenises: unknown bytes become punctuation, an unterminated
// comment or literal runs to the end.
std::vector<Token> tokenize_swift(std::string_view text);

// Symbols of all units first, then duplicates, then per unit: brackets, type
// references, variable members and initializer labels, literal types.
// Kinds: "bracket_mismatch", "duplicate_declaration", "undeclared_type",
// "unknown_member", "unknown_member_label", "type_mismatch".
std::vector<CheckIssue> scan_swift(const std::vector<FileUnit>& units);

// Whether the exact name is a type of the language, its standard library, the
// platform frameworks or a few common libraries (517 names).
bool is_builtin_type(std::string_view name);

// The compiler is the override as given, else KESTRO_SWIFTC trimmed, else
// "swiftc"; without a working one the structural scan runs, which reports
// each source that is not UTF-8 as "invalid_utf8" before its own findings.
// Never fails.
CheckReport check_workspace_with(const std::filesystem::path& workspace, const std::optional<std::string>& tool);
CheckReport check_workspace(const std::filesystem::path& workspace);

// ---- compiler diagnostics (shared with the Objective-C check) -------------------

// One "<file>:<line>:<column>: error: <message>" line. `file` is the bare
// file name. A "fatal error:" counts as an error; none when the line has no
// "error:" or no readable location.
struct LocatedError {
  std::string file;
  std::uint64_t line = 0;
  std::string message;
};
std::optional<LocatedError> parse_error_line(std::string_view line);

// Decoded lossily and split at LF, a CR before the LF dropped; a last line
// without LF counts.
std::vector<std::string> output_lines(std::string_view raw);

}  // namespace static_check

// The adapter of "swift": the Xcode project assembler and the Swift check.
class SwiftAdapter final : public LanguageAdapter {
 public:
  Language language() const override { return Language::Swift; }
  Result<ScaffoldResponse> scaffold(const std::filesystem::path& workspace,
                                    const ScaffoldRequest& request) const override;
  CheckReport static_check(const std::filesystem::path& workspace) const override;
};

}  // namespace kestro
