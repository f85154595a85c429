#include "kestro/appinstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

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

// ---- the home's folders, never through a link -----------------------------------
//
// Below the root, every folder of the home ("app", "backup", "staging", a
// version's folder) is opened relative to its parent's descriptor with
// O_NOFOLLOW, and entries are renamed and removed by name inside their
// folder. A link planted in the home is then moved or removed itself; no
// install writes or deletes anything through one.

using fsutil::Fd;

constexpr std::string_view kApp = "app";
constexpr std::string_view kBackup = "backup";
// The new version's folder while it is written, beside "app" so that it
// moves into place by rename.
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kLockFile = "install.lock";

// Names come as views (versions are texts); the calls want them terminated.
std::string c_name(std::string_view name) { return std::string(name); }

Error os_error(int err) { return Error::from_errno(err); }

Result<Fd> open_root(const AppPaths& paths) {
  Fd fd(::open(paths.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return fd;
}

Result<Fd> open_folder_at(int dir, std::string_view name) {
  Fd fd(::openat(dir, c_name(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return fd;
}

bool entry_exists_at(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Error link_refused(const fs::path& path) {
  return Error::io(fmt::format("{} is a symbolic link or no folder; links in the application home are not followed",
                               path.string()));
}

// The folder `name` in `dir`, made (0700) when missing. Something else in
// its place (a link, a file) is unlinked and replaced when `replace` is
// set, refused otherwise.
Result<Fd> ensure_folder_at(int dir, std::string_view name, bool replace, const fs::path& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(dir, c_name(name).c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    auto fd = open_folder_at(dir, name);
    if (fd) return fd;
    struct stat st {};
    if (::fstatat(dir, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return fd;
    if (!replace) return fail(link_refused(shown));
    if (::unlinkat(dir, c_name(name).c_str(), 0) != 0) return fail(os_error(errno));
  }
  return fail(link_refused(shown));
}

// Removes an entry of `dir`: a file or link is unlinked (never followed), a
// folder goes with everything in it. A missing entry is no error.
Status remove_at(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ok() : fail(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd sub = TRY(open_folder_at(dir, name));
    std::vector<std::string> names;
    {
      DIR* listing = ::fdopendir(::dup(sub.get()));
      if (!listing) return fail(os_error(errno));
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(listing);
    }
    for (const auto& n : names) TRY(remove_at(sub.get(), n));
  }
  if (::unlinkat(dir, c_name(name).c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return fail(os_error(errno));
  return ok();
}

Status rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  if (::renameat(from_dir, c_name(from).c_str(), to_dir, c_name(to).c_str()) != 0) return fail(os_error(errno));
  return ok();
}

// Swaps two entries in one step; false where the file system cannot.
Result<bool> exchange_at(int a_dir, std::string_view a, int b_dir, std::string_view b) {
  if (::renameat2(a_dir, c_name(a).c_str(), b_dir, c_name(b).c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return fail(os_error(errno));
}

// Creates `name` in `dir` (it must not exist) with `mode`: `bytes` when
// given, else the whole file `source`; synced before it is closed.
Status create_file_at(int dir, std::string_view name, unsigned mode, const std::string_view* bytes,
                      const fs::path& source) {
  Fd out(::openat(dir, c_name(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(os_error(errno));
  if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
  if (bytes) {
    TRY(fsutil::write_all(out.get(), *bytes));
  } else {
    if (fsutil::has_nul(source)) return fail(Error::io("path contains a NUL byte"));
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(os_error(errno));
    TRY(fsutil::copy_fd(in.get(), out.get()));
  }
  if (::fsync(out.get()) != 0) return fail(os_error(errno));
  if (::close(out.release()) != 0) return fail(os_error(errno));
  return ok();
}

// The folder `name` in `dir` holds a version whole: the program as a regular
// file and "version.txt" reading `version`, none of it through a link.
bool whole_at(int dir, std::string_view name, std::string_view version) {
  auto folder = open_folder_at(dir, name);
  if (!folder) return false;
  struct stat st {};
  if (::fstatat(folder->get(), executable_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  Fd file(::openat(folder->get(), "version.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return false;
  auto stored = fsutil::read_all(file.get());
  return stored && text::trim(*stored) == version;
}

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  return names;
}

// ---- one install at a time -------------------------------------------------------

std::function<void(testing::InstallPoint)> g_point_hook;
std::chrono::milliseconds g_lock_wait = kInstallLockWait;

void reached(testing::InstallPoint point) {
  if (g_point_hook) g_point_hook(point);
}

// An exclusive flock on "install.lock" in the root, released when the
// process ends however it ends, so a killed install never blocks the next.
class HomeLock {
 public:
  // Waits up to `wait` for another holder; none when it did not let go.
  static Result<std::optional<HomeLock>> take(const AppPaths& paths, std::chrono::milliseconds wait) {
    const fs::path path = paths.root / std::string(kLockFile);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(io_with(fmt::format("open {}", path.string()), os_error(errno)));
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return fail(io_with(fmt::format("lock {}", path.string()), os_error(errno)));
      if (std::chrono::steady_clock::now() >= until) return std::optional<HomeLock>();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::optional<HomeLock>(HomeLock(std::move(fd)));
  }

 private:
  explicit HomeLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

Result<HomeLock> lock_home(const AppPaths& paths) {
  auto held = TRY(HomeLock::take(paths, g_lock_wait));
  if (!held) {
    return fail(Error::other(fmt::format("另一个安装正在进行（{}），等待 {} 后仍未结束，请稍后再试",
                                         paths.root.string(), text::duration_text(g_lock_wait))));
  }
  return std::move(*held);
}

// ---- repair -------------------------------------------------------------------------

// With the lock held: finishes or undoes what a cut-off install left. The
// version the pointer names is made whole again from "backup" where an
// install of the earlier order had moved it there; once it is whole, the
// unfinished new folder, an old version not yet set aside and any backup
// left over are removed. Nothing happens without a whole version to keep.
void repair_locked(const AppPaths& paths, int root) {
  (void)remove_at(root, kStaging);
  const auto active = current_version(paths);
  if (!active || !check_version_segment(*active)) return;
  auto app = open_folder_at(root, kApp);
  if (!app) return;
  if (!whole_at(app->get(), *active, *active)) {
    auto backup = open_folder_at(root, kBackup);
    if (!backup || !whole_at(backup->get(), *active, *active)) return;
    if (!remove_at(app->get(), *active) || !rename_at(backup->get(), *active, app->get(), *active)) return;
  }
  for (const auto& name : names_in(app->get())) {
    if (name != *active) (void)remove_at(app->get(), name);
  }
  if (auto backup = open_folder_at(root, kBackup)) {
    for (const auto& name : names_in(backup->get())) (void)remove_at(backup->get(), name);
  } else if (entry_exists_at(root, kBackup)) {
    (void)::unlinkat(root, c_name(kBackup).c_str(), 0);  // a link or file in the backup's place
  }
}

// ---- the install road -------------------------------------------------------------

// Where the new version stands after it was written and placed.
struct Placed {
  Fd app;
  // What stood at "app"/version before (the active version, reinstalled, or
  // an old leftover) now sits at "staging".
  bool displaced = false;
};

// Writes the new version's folder as "staging" (the program, then
// "version.txt", each synced, then the folder), and moves it to
// "app"/version: by one exchange when something stands there (so a
// reinstalled active version is whole at every instant), else by rename.
Result<Placed> write_and_place(int root, const AppPaths& paths, std::string_view version, const fs::path& source,
                               const std::string_view* bytes) {
  const fs::path final_dir = paths.app_dir(version);
  const fs::path exe = final_dir / executable_name();
  Placed placed;
  auto app = ensure_folder_at(root, kApp, false, paths.root / std::string(kApp));
  if (!app) return fail(io_with("create app dir", app.error()));
  placed.app = std::move(*app);
  if (auto r = remove_at(root, kStaging); !r) return fail(io_with("create app dir", r.error()));
  if (::mkdirat(root, c_name(kStaging).c_str(), 0700) != 0) return fail(io_with("create app dir", os_error(errno)));
  auto staging = open_folder_at(root, kStaging);
  if (!staging) return fail(io_with("create app dir", staging.error()));

  if (auto w = create_file_at(staging->get(), executable_name(), kPrivateProgram, bytes, source); !w)
    return fail(Error::io(fmt::format("install {} -> {}: {}", source.string(), exe.string(), w.error().message())));
  reached(testing::InstallPoint::ProgramWritten);
  const std::string version_text = fmt::format("{}\n", version);
  const std::string_view version_bytes = version_text;
  if (auto w = create_file_at(staging->get(), "version.txt", kPrivateFile, &version_bytes, {}); !w)
    return fail(io_with("write version.txt", w.error()));
  if (::fsync(staging->get()) != 0) return fail(io_with("write version.txt", os_error(errno)));
  reached(testing::InstallPoint::Staged);

  const auto place_error = [&](const Error& e) {
    return Error::io(fmt::format("install {} -> {}: {}", source.string(), final_dir.string(), e.message()));
  };
  if (entry_exists_at(placed.app.get(), version)) {
    auto swapped = exchange_at(root, kStaging, placed.app.get(), version);
    if (!swapped) return fail(place_error(swapped.error()));
    if (!*swapped) {
      // Without an atomic exchange the old folder steps aside to "backup"
      // first; should the process die between the two renames, the repair
      // brings it back from there.
      auto backup = ensure_folder_at(root, kBackup, true, paths.backup_dir());
      if (!backup) return fail(place_error(backup.error()));
      if (auto r = remove_at(backup->get(), version); !r) return fail(place_error(r.error()));
      if (auto r = rename_at(placed.app.get(), version, backup->get(), version); !r)
        return fail(place_error(r.error()));
      if (auto r = rename_at(root, kStaging, placed.app.get(), version); !r) {
        (void)rename_at(backup->get(), version, placed.app.get(), version);
        return fail(place_error(r.error()));
      }
      (void)rename_at(backup->get(), version, root, kStaging);
    }
    placed.displaced = true;
  } else if (auto r = rename_at(root, kStaging, placed.app.get(), version); !r) {
    return fail(place_error(r.error()));
  }
  (void)::fsync(placed.app.get());
  reached(testing::InstallPoint::Placed);
  return placed;
}

// Takes the new folder back out of "app"/version; what it displaced returns.
void unplace(int root, const AppPaths& paths, const Placed& placed, std::string_view version) {
  const int app = placed.app.get();
  if (!placed.displaced) {
    (void)remove_at(app, version);
    return;
  }
  auto swapped = exchange_at(root, kStaging, app, version);
  if (swapped && *swapped) {
    (void)remove_at(root, kStaging);
    return;
  }
  // Without the exchange the displaced folder returns by way of "backup",
  // where the repair would find it should the process die on the way.
  auto backup = ensure_folder_at(root, kBackup, true, paths.backup_dir());
  if (!backup) return;
  (void)remove_at(backup->get(), version);
  if (!rename_at(root, kStaging, backup->get(), version)) return;
  (void)remove_at(app, version);
  (void)rename_at(backup->get(), version, app, version);
}

// The one install road. Under the home's lock, after the repair: the new
// version is written beside "app", placed at "app"/version and checked;
// only then does the pointer move to it (one atomic rename); then the
// previous version goes to "backup" and is removed. So the version the
// pointer names is whole at every instant, and a failure before the switch
// leaves the previous version active and untouched. The step texts are
// those of the documented road.
Result<InstallOutcome> install_road(const AppPaths& paths, std::string_view version, const fs::path& source,
                                    const std::string_view* bytes, const PostInstallCheck& check) {
  // Refused before the disk is touched: the text names a folder below "app".
  TRY(check_version_segment(version));
  if (auto made = make_private_dirs(paths.root); !made) return fail(io_with("create root", made.error()));
  // A pointer that does not name one folder of "app" is not followed.
  if (auto pointer = current_version(paths)) TRY(check_version_segment(*pointer));
  const HomeLock lock = TRY(lock_home(paths));
  auto root_fd = open_root(paths);
  if (!root_fd) return fail(io_with("create root", root_fd.error()));
  const int root = root_fd->get();
  repair_locked(paths, root);
  reached(testing::InstallPoint::Locked);

  // Read again under the lock: an install it waited for may have moved it.
  const std::optional<std::string> previous = current_version(paths);
  if (previous) TRY(check_version_segment(*previous));
  InstallOutcome out;
  out.target_version = std::string(version);
  out.previous_version = previous;

  bool previous_present = false;
  if (!previous) {
    out.steps.emplace_back("首装（无当前版本可备份）");
  } else if (auto app = open_folder_at(root, kApp); app && entry_exists_at(app->get(), *previous)) {
    previous_present = true;
    out.steps.push_back(fmt::format("备份当前版本 {} -> backup/", *previous));
  }

  auto placed = write_and_place(root, paths, version, source, bytes);
  if (!placed) {
    (void)remove_at(root, kStaging);
    out.rolled_back = true;
    out.steps.push_back(fmt::format("安装失败：{}", placed.error().display()));
    out.steps.emplace_back("已回滚（恢复备份/指针）");
    return out;
  }
  out.steps.push_back(fmt::format("落盘新版本 {} + 更新指针", version));

  if (auto problem = check(paths, version)) {
    unplace(root, paths, *placed, version);
    out.rolled_back = true;
    out.steps.push_back(fmt::format("安装后验证失败：{}", *problem));
    out.steps.emplace_back("已回滚（删除新版本/恢复备份/指针）");
    return out;
  }
  reached(testing::InstallPoint::Checked);

  if (auto w = write_pointer(paths, version); !w) {
    unplace(root, paths, *placed, version);
    return fail(io_with("write version pointer", w.error()));
  }
  (void)::fsync(root);
  reached(testing::InstallPoint::Switched);

  // The previous version, no longer named by the pointer, is set aside and
  // dropped: from "app" for another version, from "staging" where the
  // reinstalled one was displaced to. A failure here leaves only what the
  // next repair removes.
  const bool old_in_app = previous && *previous != version && previous_present;
  const bool old_in_staging = previous == version && placed->displaced;
  if (old_in_app || old_in_staging) {
    if (auto backup = ensure_folder_at(root, kBackup, true, paths.backup_dir())) {
      (void)remove_at(backup->get(), *previous);
      const auto moved = old_in_app ? rename_at(placed->app.get(), *previous, backup->get(), *previous)
                                    : rename_at(root, kStaging, backup->get(), *previous);
      if (moved) reached(testing::InstallPoint::OldSetAside);
      (void)remove_at(backup->get(), *previous);
    }
  }
  (void)remove_at(root, kStaging);  // an old leftover the new folder displaced
  out.installed = true;
  out.verified = true;
  out.steps.push_back(fmt::format("安装后验证通过（{}）", version));
  return out;
}

std::optional<std::string> version_file_check(const AppPaths& paths, std::string_view version) {
  if (installed_version_matches(paths, version)) return std::nullopt;
  return verify_installed(paths, version).error().display();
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
  TRY(check_version_segment(version));
  if (auto made = make_private_dirs(paths.root); !made) return fail(io_with("create app dir", made.error()));
  const HomeLock lock = TRY(lock_home(paths));
  auto root = open_root(paths);
  if (!root) return fail(io_with("create app dir", root.error()));
  auto placed = write_and_place(root->get(), paths, version, package, nullptr);
  (void)remove_at(root->get(), kStaging);  // the unfinished folder, or what the new one displaced
  if (!placed) return fail(placed.error());
  return ok();
}

Status restore_backup(const AppPaths& paths, std::string_view version) {
  TRY(check_version_segment(version));
  if (auto root = open_root(paths)) {
    if (auto backup = open_folder_at(root->get(), kBackup); backup && entry_exists_at(backup->get(), version)) {
      const auto restore_error = [&](const Error& e) {
        return Error::io(fmt::format("restore backup {}: {}", version, e.message()));
      };
      auto app = ensure_folder_at(root->get(), kApp, false, paths.root / std::string(kApp));
      if (!app) return fail(restore_error(app.error()));
      (void)remove_at(app->get(), version);
      if (auto r = rename_at(backup->get(), version, app->get(), version); !r) return fail(restore_error(r.error()));
    }
  }
  if (auto w = write_pointer(paths, version); !w) return fail(io_with("restore version pointer", w.error()));
  return ok();
}

bool installed_version_matches(const AppPaths& paths, std::string_view version) {
  if (!check_version_segment(version)) return false;
  auto root = open_root(paths);
  if (!root) return false;
  auto app = open_folder_at(root->get(), kApp);
  return app && whole_at(app->get(), version, version);
}

Status verify_installed(const AppPaths& paths, std::string_view version) {
  if (installed_version_matches(paths, version)) return ok();
  return fail(Error::other(fmt::format("安装后版本号核对失败：期望 {}", version)));
}

Status remove_version_dir(const AppPaths& paths, std::string_view version) {
  TRY(check_version_segment(version));
  std::error_code ec;
  if (!fs::exists(paths.root, ec)) return ok();
  Fd root = TRY(open_root(paths));
  if (!entry_exists_at(root.get(), kApp)) return ok();
  Fd app = TRY(open_folder_at(root.get(), kApp));
  return remove_at(app.get(), version);
}

Result<InstallOutcome> install(const AppPaths& paths, const fs::path& package, std::string_view version) {
  return install_package_atomic(paths, package, version);
}

Result<InstallOutcome> install_package_atomic(const AppPaths& paths, const fs::path& package,
                                              std::string_view version) {
  return install_road(paths, version, package, nullptr, version_file_check);
}

Result<InstallOutcome> install_package_bytes(const AppPaths& paths, std::string_view bytes, const fs::path& source,
                                             std::string_view version) {
  return install_bytes_checked(paths, bytes, source, version, version_file_check);
}

Result<InstallOutcome> install_bytes_checked(const AppPaths& paths, std::string_view bytes, const fs::path& source,
                                             std::string_view version, const PostInstallCheck& check) {
  return install_road(paths, version, source, &bytes, check);
}

Status repair_install(const AppPaths& paths) {
  std::error_code ec;
  const bool pointer = fs::exists(fs::symlink_status(paths.current_version_file(), ec));
  const bool staging = fs::exists(fs::symlink_status(paths.root / std::string(kStaging), ec));
  if (!pointer && !staging) return ok();  // nothing installed, nothing begun
  auto held = TRY(HomeLock::take(paths, std::chrono::milliseconds(0)));
  if (!held) return ok();  // an install is running; it repairs before it starts
  auto root = TRY(open_root(paths));
  repair_locked(paths, root.get());
  return ok();
}

Result<UninstallOutcome> uninstall(const AppPaths& paths, bool keep_data) {
  UninstallOutcome out;
  out.keep_data = keep_data;
  std::error_code ec;
  // Not while an install writes into the same home.
  std::optional<HomeLock> lock;
  if (fs::is_directory(paths.root, ec)) lock.emplace(TRY(lock_home(paths)));
  const fs::path app = paths.root / "app";
  if (fs::exists(app, ec)) {
    fs::remove_all(app, ec);
    out.app_removed = !ec;
  }
  fs::remove(paths.current_version_file(), ec);
  remove_quietly(paths.backup_dir());
  remove_quietly(paths.root / std::string(kStaging));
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

namespace testing {

void on_install_point(std::function<void(InstallPoint)> hook) { g_point_hook = std::move(hook); }
void set_install_lock_wait(std::chrono::milliseconds wait) { g_lock_wait = wait; }

}  // namespace testing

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
