// The runtime library's one error type, the Result alias over it, and the
// wall clock every stored time stamp comes from.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestro {

// Numbered in the order of the code table; the numbers are stable.
enum class ErrorKind : std::uint8_t {
  PermissionDenied = 0,
  OutOfWorkspace = 1,
  NotFound = 2,
  Io = 3,
  Timeout = 4,
  ToolNotRegistered = 5,
  InvalidState = 6,
  ResourceExhausted = 7,
  Storage = 8,
  Serialize = 9,
  Other = 10,
};

// Plain data: owns its texts, never retried by the library itself.
class Error {
 public:
  static Error permission_denied(std::string text) { return {ErrorKind::PermissionDenied, std::move(text)}; }
  static Error out_of_workspace(std::string path, std::string workspace) {
    Error e{ErrorKind::OutOfWorkspace, std::move(path)};
    e.workspace_ = std::move(workspace);
    return e;
  }
  static Error not_found(std::string text) { return {ErrorKind::NotFound, std::move(text)}; }
  static Error io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static Error timeout(std::string text) { return {ErrorKind::Timeout, std::move(text)}; }
  static Error tool_not_registered(std::string text) { return {ErrorKind::ToolNotRegistered, std::move(text)}; }
  static Error invalid_state(std::string text) { return {ErrorKind::InvalidState, std::move(text)}; }
  static Error resource_exhausted(std::string text) { return {ErrorKind::ResourceExhausted, std::move(text)}; }
  static Error storage(std::string text) { return {ErrorKind::Storage, std::move(text)}; }
  static Error serialize(std::string text) { return {ErrorKind::Serialize, std::move(text)}; }
  static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }

  // Conversions keep only the source failure's own text; the kind's prefix
  // is added when the error is displayed.
  static Error from_errno(int err);                    // Io with strerror's text
  static Error from_error_code(const std::error_code& ec);  // Io with ec.message()

  ErrorKind kind() const { return kind_; }
  // The payload text; for OutOfWorkspace the path.
  const std::string& message() const { return text_; }
  const std::string& path() const { return text_; }
  // Only meaningful for OutOfWorkspace.
  const std::string& workspace() const { return workspace_; }

  // "permission denied: {}", "path {} escapes workspace {}", ... ; Other is the text alone.
  std::string display() const;
  // Stable upper-case code; several kinds share "EXECUTION_FAILED".
  std::string_view code() const;
  // Variant name with the payload as a quoted, escaped string.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::string workspace_;
};

std::string_view kind_name(ErrorKind kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
// Reads the wall clock through the clock seam (clock.hpp).
std::int64_t now_millis();

// Rust-style debug string: double-quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace kestro

// Early return: evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (or nothing for Result<void>). Each
// use gets its own variable, so TRY nests (inside a lambda within a TRY).
#define TRY(...) KESTRO_TRY_(KESTRO_CONCAT_(kestro_try_, __COUNTER__), __VA_ARGS__)
#define KESTRO_CONCAT_(a, b) KESTRO_CONCAT2_(a, b)
#define KESTRO_CONCAT2_(a, b) a##b
#define KESTRO_TRY_(var, ...)                                  \
  ({                                                           \
    auto&& var = (__VA_ARGS__);                                \
    if (!var) return ::std::unexpected(std::move(var).error()); \
    std::move(var).value();                                    \
  })

template <>
struct fmt::formatter<kestro::Error> : fmt::formatter<std::string_view> {
  auto format(const kestro::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
