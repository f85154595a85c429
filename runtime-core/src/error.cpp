/*
 * Maps each ErrorKind to three texts: a kind name for debug output, a human message prefix from
 * display, and a wire code from code. debug combines the kind name with debug_quote, which escapes
 * quotes, backslashes and control bytes so that any message fits on one quoted line.
 */
#include "kestro/error.hpp"

#include <cstring>

#include "kestro/clock.hpp"

namespace kestro {

// The errno text from strerror becomes an Io error.
Error Error::from_errno(int err) { return io(std::strerror(err)); }

Error Error::from_error_code(const std::error_code& ec) { return io(ec.message()); }

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::OutOfWorkspace: return "OutOfWorkspace";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::ToolNotRegistered: return "ToolNotRegistered";
    case ErrorKind::InvalidState: return "InvalidState";
    case ErrorKind::ResourceExhausted: return "ResourceExhausted";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Serialize: return "Serialize";
    case ErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators.
  return "Other";
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::PermissionDenied: return "permission denied: " + text_;
    case ErrorKind::OutOfWorkspace: return fmt::format("path {} escapes workspace {}", text_, workspace_);
    case ErrorKind::NotFound: return "not found: " + text_;
    case ErrorKind::Io: return "io error: " + text_;
    case ErrorKind::Timeout: return "timeout: " + text_;
    case ErrorKind::ToolNotRegistered: return "tool not registered: " + text_;
    case ErrorKind::InvalidState: return "invalid state: " + text_;
    case ErrorKind::ResourceExhausted: return "resource exhausted: " + text_;
    case ErrorKind::Storage: return "storage error: " + text_;
    case ErrorKind::Serialize: return "serialize error: " + text_;
    case ErrorKind::Other: return text_;
  }
  return text_;
}

// Several kinds share EXECUTION_FAILED, and two are renamed: ToolNotRegistered becomes
// TOOL_NOT_FOUND and ResourceExhausted becomes BUDGET_EXCEEDED.
std::string_view Error::code() const {
  switch (kind_) {
    case ErrorKind::PermissionDenied: return "PERMISSION_DENIED";
    case ErrorKind::OutOfWorkspace: return "OUT_OF_WORKSPACE";
    case ErrorKind::Timeout: return "TIMEOUT";
    case ErrorKind::ToolNotRegistered: return "TOOL_NOT_FOUND";
    case ErrorKind::InvalidState: return "INVALID_STATE";
    case ErrorKind::ResourceExhausted: return "BUDGET_EXCEEDED";
    case ErrorKind::NotFound:
    case ErrorKind::Io:
    case ErrorKind::Storage:
    case ErrorKind::Serialize:
    case ErrorKind::Other: return "EXECUTION_FAILED";
  }
  return "EXECUTION_FAILED";
}

std::string Error::debug() const {
  // OutOfWorkspace is the one kind that carries two texts, the path and the workspace, and both
  // are quoted.
  if (kind_ == ErrorKind::OutOfWorkspace) {
    return fmt::format("OutOfWorkspace {{ path: {}, workspace: {} }}", debug_quote(text_), debug_quote(workspace_));
  }
  return fmt::format("{}({})", kind_name(kind_), debug_quote(text_));
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) are escaped like C0 ones.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Wall-clock milliseconds since the epoch, not a monotonic reading.
std::int64_t now_millis() { return clock::millis_since_epoch(clock::wall_now()); }

}  // namespace kestro
