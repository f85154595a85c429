#include "kestro/appinstall.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "appinstall_private.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

namespace kestro::appinstall {

namespace fs = std::filesystem;

namespace detail {

Status make_private_dirs(const fs::path& dir) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::from_errno(err));
  }
  return ok();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace detail

namespace {

using detail::kPrivateFile;
using detail::kPrivateProgram;
using detail::make_private_dirs;
using detail::remove_quietly;

std::uint64_t parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return "/";
}

Error io_with(std::string_view what, const Error& e) { return Error::io(fmt::format("{}: {}", what, e.message())); }

Status write_pointer(const AppPaths& paths, std::string_view version) {
  return fsutil::write_file_atomic(paths.current_version_file(), fmt::format("{}\n", version), kPrivateFile);
}

fs::path backup_of(const AppPaths& paths, std::string_view version) { return paths.backup_dir() / std::string(version); }

// Writes the folder of one version from bytes (`bytes` set) or from the
// package file at `source`.
Status write_version_dir(const AppPaths& paths, std::string_view version, const fs::path& source,
                         const std::string_view* bytes) {
  TRY(check_version_segment(version));
  const fs::path dir = paths.app_dir(version);
  if (auto made = make_private_dirs(dir); !made) return fail(io_with("create app dir", made.error()));
  const fs::path exe = dir / executable_name();
  const auto install_error = [&](const Error& e) {
    return Error::io(fmt::format("install {} -> {}: {}", source.string(), exe.string(), e.message()));
  };
  auto written = bytes ? fsutil::write_file_atomic(exe, *bytes, kPrivateProgram)
                       : fsutil::copy_file_atomic(source, exe, kPrivateProgram);
  if (!written) return fail(install_error(written.error()));
  if (auto w = fsutil::write_file_atomic(dir / "version.txt", fmt::format("{}\n", version), kPrivateFile); !w)
    return fail(io_with("write version.txt", w.error()));
  return ok();
}

std::optional<std::string> version_file_check(const AppPaths& paths, std::string_view version) {
  if (installed_version_matches(paths, version)) return std::nullopt;
  return verify_installed(paths, version).error().display();
}

using VersionWriter = std::function<Status()>;

// The one install road: set the previous version aside, write the new one,
// move the pointer, check, and undo on failure.
Result<InstallOutcome> install_road(const AppPaths& paths, std::string_view version, const VersionWriter& write,
                                    const PostInstallCheck& check) {
  // Refused before the disk is touched: the text names a folder below "app".
  TRY(check_version_segment(version));
  if (auto made = make_private_dirs(paths.root); !made) return fail(io_with("create root", made.error()));
  const std::optional<std::string> previous = current_version(paths);
  // A pointer that does not name one folder of "app" is not followed.
  if (previous) TRY(check_version_segment(*previous));

  InstallOutcome out;
  out.target_version = std::string(version);
  out.previous_version = previous;

  if (!previous) {
    out.steps.emplace_back("首装（无当前版本可备份）");
  } else if (std::error_code ec; fs::exists(paths.app_dir(*previous), ec)) {
    remove_quietly(backup_of(paths, *previous));
    if (auto made = make_private_dirs(paths.backup_dir()); !made)
      return fail(io_with("create backup dir", made.error()));
    fs::rename(paths.app_dir(*previous), backup_of(paths, *previous), ec);
    if (ec) return fail(Error::io(fmt::format("backup {}: {}", *previous, ec.message())));
    out.steps.push_back(fmt::format("备份当前版本 {} -> backup/", *previous));
  }

  if (auto w = write(); !w) {
    if (previous) (void)restore_backup(paths, *previous);
    out.rolled_back = true;
    out.steps.push_back(fmt::format("安装失败：{}", w.error().display()));
    out.steps.emplace_back("已回滚（恢复备份/指针）");
    return out;
  }

  if (auto w = write_pointer(paths, version); !w) return fail(io_with("write version pointer", w.error()));
  out.steps.push_back(fmt::format("落盘新版本 {} + 更新指针", version));

  if (auto problem = check(paths, version); !problem) {
    out.installed = true;
    out.verified = true;
    if (previous) remove_quietly(backup_of(paths, *previous));
    out.steps.push_back(fmt::format("安装后验证通过（{}）", version));
    return out;
  } else {
    remove_quietly(paths.app_dir(version));
    if (!previous) {
      std::error_code ec;
      fs::remove(paths.current_version_file(), ec);
    } else {
      (void)restore_backup(paths, *previous);
    }
    out.rolled_back = true;
    out.steps.push_back(fmt::format("安装后验证失败：{}", *problem));
    out.steps.emplace_back("已回滚（删除新版本/恢复备份/指针）");
    return out;
  }
}

json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

Result<std::optional<std::string>> read_optional_text(const json::Value& v) {
  return json::as_optional(v, json::as_string);
}

}  // namespace

std::filesystem::path AppPaths::default_root() {
  if (const char* env = std::getenv("KESTRO_APP_ROOT")) {
    std::string_view value = text::trim(env);
    if (!value.empty() && text::is_valid_utf8(value)) return std::filesystem::path(std::string(value));
  }
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    data = xdg;
  else
    data = home_folder() / ".local" / "share";
  return data / "KESTRO" / "Desktop";
}

SplitVersion split_version(std::string_view version) {
  std::string_view v = text::trim(version);
  SplitVersion out;
  std::string_view core = v;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    out.prerelease = std::string(v.substr(dash + 1));
  }
  for (;;) {
    auto dot = core.find('.');
    out.numbers.push_back(parse_part(core.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const SplitVersion x = split_version(a), y = split_version(b);
  const std::size_t n = std::max(x.numbers.size(), y.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = i < x.numbers.size() ? x.numbers[i] : 0;
    const std::uint64_t q = i < y.numbers.size() ? y.numbers[i] : 0;
    if (p != q) return p <=> q;
  }
  if (x.prerelease.empty() && y.prerelease.empty()) return std::strong_ordering::equal;
  if (x.prerelease.empty()) return std::strong_ordering::greater;
  if (y.prerelease.empty()) return std::strong_ordering::less;
  // std::string compares bytes as unsigned char through char_traits<char>.
  const int c = x.prerelease.compare(y.prerelease);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// ---- the version installer ------------------------------------------------------

std::string executable_name() { return fmt::format("{}{}", platform::kExeName, platform::kExeSuffix); }

Status check_version_segment(std::string_view version) {
  const bool plain = !version.empty() && version != "." && version != ".." &&
                     version.find('/') == std::string_view::npos && !text::contains_nul(version);
  if (plain) return ok();
  return fail(Error::other(fmt::format("版本号必须是单个路径段：{}", debug_quote(version))));
}

void InstallOutcome::put_json(json::Ordered& j) const {
  j["target_version"] = target_version;
  j["previous_version"] = optional_text(previous_version);
  j["installed"] = installed;
  j["verified"] = verified;
  j["rolled_back"] = rolled_back;
  j["data_preserved"] = data_preserved;
  j["steps"] = steps;
}

json::Ordered InstallOutcome::to_json() const {
  json::Ordered j = json::Ordered::object();
  put_json(j);
  return j;
}

Result<InstallOutcome> InstallOutcome::from_json(const json::Value& v) {
  using O = InstallOutcome;
  return json::read_record<O>(v, "struct InstallOutcome",
                              {json::required("target_version", &O::target_version, json::as_string),
                               json::required("previous_version", &O::previous_version, read_optional_text),
                               json::required("installed", &O::installed, json::as_bool),
                               json::required("verified", &O::verified, json::as_bool),
                               json::required("rolled_back", &O::rolled_back, json::as_bool),
                               json::required("data_preserved", &O::data_preserved, json::as_bool),
                               json::required("steps", &O::steps, json::as_string_list)});
}

std::optional<std::string> current_version(const AppPaths& paths) {
  auto bytes = fsutil::read_file(paths.current_version_file());
  if (!bytes) return std::nullopt;
  std::string_view v = text::trim(*bytes);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Status apply_version_dir(const AppPaths& paths, const fs::path& package, std::string_view version) {
  return write_version_dir(paths, version, package, nullptr);
}

Status restore_backup(const AppPaths& paths, std::string_view version) {
  TRY(check_version_segment(version));
  std::error_code ec;
  if (fs::exists(backup_of(paths, version), ec)) {
    remove_quietly(paths.app_dir(version));
    fs::rename(backup_of(paths, version), paths.app_dir(version), ec);
    if (ec) return fail(Error::io(fmt::format("restore backup {}: {}", version, ec.message())));
  }
  if (auto w = write_pointer(paths, version); !w) return fail(io_with("restore version pointer", w.error()));
  return ok();
}

bool installed_version_matches(const AppPaths& paths, std::string_view version) {
  if (!check_version_segment(version)) return false;
  std::error_code ec;
  if (!fs::exists(paths.app_dir(version) / executable_name(), ec)) return false;
  auto stored = fsutil::read_file(paths.app_dir(version) / "version.txt");
  return stored && text::trim(*stored) == version;
}

Status verify_installed(const AppPaths& paths, std::string_view version) {
  if (installed_version_matches(paths, version)) return ok();
  return fail(Error::other(fmt::format("安装后版本号核对失败：期望 {}", version)));
}

Status remove_version_dir(const AppPaths& paths, std::string_view version) {
  TRY(check_version_segment(version));
  std::error_code ec;
  fs::remove_all(paths.app_dir(version), ec);
  if (ec) return fail(Error::from_error_code(ec));
  return ok();
}

Result<InstallOutcome> install(const AppPaths& paths, const fs::path& package, std::string_view version) {
  return install_package_atomic(paths, package, version);
}

Result<InstallOutcome> install_package_atomic(const AppPaths& paths, const fs::path& package,
                                              std::string_view version) {
  return install_road(
      paths, version, [&] { return apply_version_dir(paths, package, version); }, version_file_check);
}

Result<InstallOutcome> install_package_bytes(const AppPaths& paths, std::string_view bytes, const fs::path& source,
                                             std::string_view version) {
  return install_bytes_checked(paths, bytes, source, version, version_file_check);
}

Result<InstallOutcome> install_bytes_checked(const AppPaths& paths, std::string_view bytes, const fs::path& source,
                                             std::string_view version, const PostInstallCheck& check) {
  return install_road(
      paths, version, [&] { return write_version_dir(paths, version, source, &bytes); }, check);
}

Result<UninstallOutcome> uninstall(const AppPaths& paths, bool keep_data) {
  UninstallOutcome out;
  out.keep_data = keep_data;
  std::error_code ec;
  const fs::path app = paths.root / "app";
  if (fs::exists(app, ec)) {
    fs::remove_all(app, ec);
    out.app_removed = !ec;
  }
  fs::remove(paths.current_version_file(), ec);
  remove_quietly(paths.backup_dir());
  if (keep_data) {
    out.data_removed = false;
    out.data_preserved = true;
  } else {
    const fs::path data = paths.data_dir();
    if (fs::exists(data, ec)) {
      fs::remove_all(data, ec);
      out.data_removed = !ec;
    }
    if (out.data_removed) {
      out.data_preserved = false;
    } else {
      std::error_code ec2;
      out.data_preserved = !fs::exists(data, ec2) && !ec2;
    }
  }
  return out;
}

// ---- settings and first run ---------------------------------------------------------

json::Ordered AppConfig::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["channel"] = channel;
  j["auto_update"] = auto_update;
  j["language"] = language;
  j["device_id"] = device_id;
  j["created_at_millis"] = created_at_millis;
  j["updated_at_millis"] = updated_at_millis;
  return j;
}

Result<AppConfig> AppConfig::from_json(const json::Value& v) {
  if (v.is_array() && v.size() != 6) return fail(json::invalid_length(v.size(), "struct AppConfig with 6 elements"));
  AppConfig init;
  init.language = std::string(default_language());
  return json::read_record<AppConfig>(v, "struct AppConfig",
                                      {json::required("channel", &AppConfig::channel, json::as_string),
                                       json::required("auto_update", &AppConfig::auto_update, json::as_bool),
                                       json::field("language", &AppConfig::language, json::as_string),
                                       json::required("device_id", &AppConfig::device_id, json::as_string),
                                       json::required("created_at_millis", &AppConfig::created_at_millis, json::as_i64),
                                       json::required("updated_at_millis", &AppConfig::updated_at_millis, json::as_i64)},
                                      std::move(init));
}

Result<AppConfig> AppConfig::parse(std::string_view text) { return from_json(TRY(json::parse_strict(text))); }

json::Ordered FirstStartOutcome::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["welcome"] = welcome;
  j["language"] = language;
  j["project_dir"] = project_dir;
  j["config"] = config.to_json();
  j["config_created"] = config_created;
  j["env_report"] = env_report.to_json();
  j["network_used"] = network_used;
  return j;
}

std::string_view default_language() { return "zh-CN"; }

std::string welcome_message(std::string_view language) {
  return text::trim(language) == "en" ? "Welcome to KESTRO Desktop" : "欢迎使用 KESTRO 桌面端";
}

std::string generate_device_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const Digest d = sha256_digest(fmt::format("{}-{}", nanos, ::getpid()));
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

Result<FirstStartOutcome> first_run(const AppPaths& paths, std::string_view language) {
  if (auto made = make_private_dirs(paths.data_dir()); !made) return fail(io_with("create data dir", made.error()));
  std::string requested(text::trim(language));
  if (requested.empty()) requested = std::string(default_language());

  FirstStartOutcome out;
  const fs::path config_file = paths.config_file();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(config_file, ec))) {
    const std::int64_t now = now_millis();
    out.config = AppConfig{"stable", true, requested, generate_device_id(), now, now};
    if (auto w = fsutil::write_file_atomic(config_file, json::pretty(out.config.to_json()), kPrivateFile); !w)
      return fail(io_with("write config", w.error()));
    out.config_created = true;
  } else {
    auto text = fsutil::read_file(config_file);
    if (!text) return fail(io_with("read config", text.error()));
    auto config = AppConfig::parse(*text);
    if (!config) return fail(Error::serialize(config.error().message()));
    out.config = std::move(*config);
    if (text::trim(out.config.language).empty()) {
      out.config.language = std::string(default_language());
      if (auto w = fsutil::write_file_atomic(config_file, json::pretty(out.config.to_json()), kPrivateFile); !w)
        return fail(io_with("write config", w.error()));
    }
  }

  if (auto made = make_private_dirs(paths.projects_dir()); !made)
    return fail(io_with("create project dir", made.error()));
  out.env_report = environment::collect_report(paths.data_dir());
  if (auto w = fsutil::write_file_atomic(paths.env_report_file(), json::pretty(out.env_report.to_json()), kPrivateFile);
      !w)
    return fail(io_with("write env report", w.error()));

  out.welcome = welcome_message(requested);
  out.language = requested;
  out.project_dir = paths.projects_dir().string();
  out.network_used = false;
  return out;
}

Result<FirstStartOutcome> first_start(const AppPaths& paths) { return first_run(paths, default_language()); }

}  // namespace kestro::appinstall
