#include "kestro/agent.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;
using context::PermissionScope;

context::PermissionScope required_scope(ActionKind k) {
  switch (k) {
    case ActionKind::FileRead:
    case ActionKind::StaticCheck:
    case ActionKind::ReadLog: return PermissionScope::ReadOnly;
    case ActionKind::InstallTool: return PermissionScope::InstallTool;
    case ActionKind::FileWrite:
    case ActionKind::RunCommand:
    case ActionKind::GenerateCode:
    case ActionKind::RunTest:
    case ActionKind::Repair: return PermissionScope::WriteWorkspace;
  }
  return PermissionScope::Admin;
}

Result<ActionKind> read_action_kind(const json::Value& v) {
  return static_cast<ActionKind>(TRY(json::as_variant(v, "enum ActionKind", kActionKindNames)));
}

PermissionGate PermissionGate::make_default() {
  PermissionGate gate;
  gate.whitelist_ = {"cmd", "sh", "bash", "cargo", "rustc", "git", "swiftc", "python", "python3", "node", "sips"};
  return gate;
}

Status PermissionGate::authorize(ActionKind action, PermissionScope granted) const {
  const auto required = required_scope(action);
  if (context::covers(granted, required)) return {};
  return fail(Error::permission_denied(fmt::format("agent action {} requires {}, granted {}", action_kind_name(action),
                                                   context::scope_name(required), context::scope_name(granted))));
}

Status PermissionGate::check_command(std::string_view program) const {
  if (whitelist_.find(program) != whitelist_.end()) return {};
  return fail(Error::permission_denied(fmt::format("command '{}' not in toolchain whitelist", program)));
}

namespace agent {

json::Ordered to_json(const AuditEntry& e) {
  json::Ordered o;
  o["seq"] = e.seq;
  o["at_millis"] = e.at_millis;
  o["action"] = e.action;
  o["project_id"] = e.project_id;
  o["detail"] = e.detail;
  o["result"] = e.result;
  return o;
}

Result<AuditEntry> read_audit_entry(const json::Value& v) {
  return json::read_record<AuditEntry>(v, "struct AuditEntry",
                                       {
                                           json::required("seq", &AuditEntry::seq, json::as_u64),
                                           json::required("at_millis", &AuditEntry::at_millis, json::as_i64),
                                           json::required("action", &AuditEntry::action, json::as_string),
                                           json::required("project_id", &AuditEntry::project_id, json::as_string),
                                           json::required("detail", &AuditEntry::detail, json::as_string),
                                           json::required("result", &AuditEntry::result, json::as_string),
                                       });
}

}  // namespace agent

namespace {

// One line of the log (without its "\n"); none when it does not read as an entry.
std::optional<agent::AuditEntry> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text::is_blank(line)) return std::nullopt;
  auto doc = json::parse_strict(line);
  if (!doc) return std::nullopt;
  auto entry = agent::read_audit_entry(*doc);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

Error invalid_utf8_error() { return Error::io("read audit log: stream did not contain valid UTF-8"); }

}  // namespace

Result<AuditLog> AuditLog::open(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root / ".audit", ec);
  if (ec) return fail(Error::from_error_code(ec));
  return AuditLog(root / ".audit" / "audit.jsonl");
}

Status AuditLog::append(const agent::AuditEntry& entry) const {
  // One write(2) of the whole line on an O_APPEND descriptor, so lines of
  // two writers never interleave.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::io(fmt::format("open audit log: {}", std::strerror(errno))));
  const std::string line = json::dump(agent::to_json(entry)) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io(fmt::format("append audit: {}", std::strerror(err))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::io(fmt::format("append audit: {}", std::strerror(errno))));
  return {};
}

Result<std::vector<agent::AuditEntry>> AuditLog::list() const {
  auto bytes = fsutil::read_file_if_exists(path_);
  if (!bytes) return fail(Error::io(fmt::format("read audit log: {}", bytes.error().message())));
  std::vector<agent::AuditEntry> out;
  if (!*bytes) return out;
  const std::string_view all = **bytes;
  if (!text::is_valid_utf8(all)) return fail(invalid_utf8_error());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    if (auto e = parse_line(all.substr(start, end - start))) out.push_back(std::move(*e));
    start = end + 1;
  }
  return out;
}

Result<std::uint64_t> AuditLog::count() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      scan_ = Scan{};
      return 0;
    }
    return fail(Error::io(fmt::format("read audit log: {}", std::strerror(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::io(fmt::format("read audit log: {}", std::strerror(err))));
  }
  // A file replaced or cut short is not the one counted before: start over.
  if (st.st_dev != scan_.dev || st.st_ino != scan_.ino || st.st_size < scan_.offset) {
    scan_ = Scan{};
    scan_.dev = st.st_dev;
    scan_.ino = st.st_ino;
  }
  std::string tail;
  tail.resize(static_cast<std::size_t>(st.st_size - scan_.offset));
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, scan_.offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::io(fmt::format("read audit log: {}", std::strerror(err))));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  tail.resize(got);

  // Complete lines are counted once and remembered; a last line still
  // without its "\n" is looked at on every call until it is finished.
  std::size_t start = 0;
  for (std::size_t end; (end = tail.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(tail.data() + start, end - start);
    if (!text::is_valid_utf8(line)) scan_.invalid_utf8 = true;
    if (parse_line(line)) ++scan_.entries;
  }
  scan_.offset += static_cast<off_t>(start);
  const std::string_view partial(tail.data() + start, tail.size() - start);
  if (scan_.invalid_utf8 || !text::is_valid_utf8(partial)) return fail(invalid_utf8_error());
  return scan_.entries + (parse_line(partial) ? 1 : 0);
}

}  // namespace kestro
