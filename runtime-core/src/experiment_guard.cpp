#include "kestro/experiment_guard.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro::experiment_guard {

namespace {

constexpr std::string_view kDenyVerb = "/deny";
constexpr std::string_view kLiftVerb = "/remove:d";

std::string path_text(const fs::path& p) { return p.string(); }

// Path components as a comparison sees them: a leading root, then the
// named parts; empty parts and "." inside the path do not count.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.starts_with('/')) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const auto next = s.find('/', pos);
    const std::string_view part = s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!part.empty() && (part != "." || out.empty())) out.push_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// The files whose owner write bit the deny rule cleared, by device and
// inode. Unlike a deny entry beside the file's own rights, a cleared bit
// does not say whether it was set before; the lift rule gives it back only
// to these, so a file that was read-only before its protection stays so.
// A protection made by another process is not known here and its lift
// leaves the bits as they are.
class ClearedBits {
 public:
  void add(const struct stat& st) {
    const std::lock_guard lock(mutex_);
    files_.emplace(st.st_dev, st.st_ino);
  }
  bool take(const struct stat& st) {
    const std::lock_guard lock(mutex_);
    return files_.erase({st.st_dev, st.st_ino}) > 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

ClearedBits& cleared_bits() {
  static ClearedBits cleared;
  return cleared;
}

}  // namespace

std::optional<LaunchMode> LaunchMode::parse(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t == "prod") return LaunchMode(Prod);
  if (t == "exp") return LaunchMode(Exp);
  return std::nullopt;
}

std::string_view LaunchMode::text() const { return value == Prod ? "prod" : "exp"; }

std::vector<std::string> LaunchMode::allowed_ops() const {
  if (value == Prod) return {"run_router", "serve_api"};
  return {"run_pilot", "run_exp_router"};
}

std::string normalize(const fs::path& path) {
  std::string s = text::decode_lossy(path.native());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.ends_with('/')) s.pop_back();
  return s;
}

Result<EnvIdentity> identify(std::string_view mode_text, std::string_view env_id, const std::optional<fs::path>& db,
                             const std::optional<std::string>& operation, const std::optional<fs::path>& prod_db) {
  const auto mode = LaunchMode::parse(mode_text);
  if (!mode) {
    return fail(Error::other(
        fmt::format("env_identity: 身份无法确认（ENV_MODE={} 缺失/非法），拒绝启动", debug_quote(mode_text))));
  }
  if (env_id != mode->text()) {
    return fail(Error::other(
        fmt::format("env_identity: ENV_ID({}) 与模式({})不匹配，拒绝启动", debug_quote(env_id), mode->text())));
  }
  if (db && prod_db) {
    const std::string db_n = normalize(*db);
    const std::string prod_n = normalize(*prod_db);
    const bool same = components(db_n) == components(prod_n);
    if (*mode == LaunchMode::Prod && !same) {
      return fail(Error::other(
          fmt::format("env_identity: DB({}) 非生产库({})，拒绝以 {} 模式启动", db_n, prod_n, mode->text())));
    }
    if (*mode == LaunchMode::Exp && same) {
      return fail(Error::other(fmt::format("env_identity: 实验模式禁止指向生产库({})，拒绝启动", prod_n)));
    }
  }
  const auto allowed = mode->allowed_ops();
  if (operation && std::find(allowed.begin(), allowed.end(), *operation) == allowed.end()) {
    return fail(Error::other(
        fmt::format("env_identity: 操作({}) 不在 {} 模式允许清单，拒绝启动", *operation, mode->text())));
  }
  EnvIdentity identity;
  identity.env_id = std::string(env_id);
  identity.allowed_ops = allowed;
  identity.db = db;
  if (db) {
    // An unreadable database has no digest; the identity still stands.
    if (auto digest = environment::sha256_file(*db)) identity.db_sha256 = std::move(*digest);
  }
  identity.operation = operation;
  identity.mode = *mode;
  return identity;
}

Result<EnvIdentity> gate_launch(std::string_view mode, std::string_view env_id, const std::optional<fs::path>& db,
                                const std::optional<std::string>& operation, const std::optional<fs::path>& prod_db,
                                const std::vector<fs::path>& prod_files) {
  auto identity = TRY(identify(mode, env_id, db, operation, prod_db));
  if (identity.mode == LaunchMode::Exp) TRY(protect_prod_files(prod_files));
  return identity;
}

Result<std::string> AclGuard::current_user() {
  // The account of the other platform is "DOMAIN\user": here the host name
  // and the effective user's login name.
  const Error missing = Error::other("experiment_guard: 无法确认当前账户（USERDOMAIN/USERNAME 缺失），拒绝启动");
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return fail(missing);
  const std::string domain = host;

  std::string user;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc == 0 && found != nullptr && found->pw_name != nullptr) user = found->pw_name;

  if (domain.empty() || user.empty() || !text::is_valid_utf8(domain) || !text::is_valid_utf8(user)) {
    return fail(missing);
  }
  return fmt::format("{}\\{}", domain, user);
}

Status AclGuard::deny_write(const fs::path& file) const {
  return run_icacls(file, kDenyVerb, fmt::format("{}:(W)", user));
}

Status AclGuard::allow_write(const fs::path& file) const { return run_icacls(file, kLiftVerb, user); }

bool AclGuard::is_write_denied(const fs::path& file) {
  if (fsutil::has_nul(file)) return true;
  // Non-blocking, so a FIFO without a reader cannot hang the test.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

Status run_icacls(const fs::path& file, std::string_view a, std::string_view b) {
  auto failed = [&](std::string_view reason) {
    return fail(Error::other(
        fmt::format("chmod {} [{}, {}] 失败: {}", path_text(file), debug_quote(a), debug_quote(b), reason)));
  };
  bool deny = false;
  if (a == kDenyVerb && b.ends_with(":(W)")) {
    deny = true;
  } else if (a != kLiftVerb) {
    return failed("unsupported rule");
  }
  if (fsutil::has_nul(file)) return failed("path contains a NUL byte");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return failed(errno_text(errno));
  const mode_t bits = st.st_mode & 07777;
  if (deny) {
    // Changed even when the bit is clear already, so that a file the
    // account may not rule fails here as any other would.
    if (::chmod(file.c_str(), bits & ~static_cast<mode_t>(S_IWUSR)) != 0) return failed(errno_text(errno));
    if ((bits & S_IWUSR) != 0) cleared_bits().add(st);
    return ok();
  }
  const bool restore = cleared_bits().take(st);
  if (::chmod(file.c_str(), restore ? (bits | S_IWUSR) : bits) != 0) {
    if (restore) cleared_bits().add(st);
    return failed(errno_text(errno));
  }
  return ok();
}

Result<std::vector<fs::path>> protect_prod_files(const std::vector<fs::path>& files) {
  const AclGuard guard{TRY(AclGuard::current_user())};
  std::vector<fs::path> protected_files;
  for (const auto& file : files) {
    TRY(guard.deny_write(file));
    if (!AclGuard::is_write_denied(file)) {
      for (const auto& earlier : protected_files) (void)guard.allow_write(earlier);
      return fail(Error::other(fmt::format("experiment_guard: 对 {} 施加拒绝写 ACL 后仍可写，保护未生效，拒绝启动",
                                           path_text(file))));
    }
    protected_files.push_back(file);
  }
  return protected_files;
}

Status unprotect_prod_files(const std::vector<fs::path>& files) {
  const AclGuard guard{TRY(AclGuard::current_user())};
  for (const auto& file : files) (void)guard.allow_write(file);
  return ok();
}

}  // namespace kestro::experiment_guard
