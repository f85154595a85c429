// The application home and everything that writes into it: the version
// installer with its backup and rollback, release manifests and their
// signatures, the offline upgrade, and the settings written by first run.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/environment.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro::appinstall {

// The application home: one root folder and the fixed layout under it.
// Accessors are pure path joins; nothing is created or cached.
struct AppPaths {
  std::filesystem::path root;

  // KESTRO_APP_ROOT trimmed when not blank (a relative value stays
  // relative); else the user's data folder (XDG_DATA_HOME when absolute,
  // else ~/.local/share) / "KESTRO" / "Desktop". Never the temporary folder:
  // other local users can reach that one.
  static std::filesystem::path default_root();

  std::filesystem::path app_dir(std::string_view version) const { return root / "app" / std::string(version); }
  std::filesystem::path backup_dir() const { return root / "backup"; }
  std::filesystem::path data_dir() const { return root / "data"; }
  std::filesystem::path config_file() const { return data_dir() / "config.json"; }
  std::filesystem::path env_report_file() const { return data_dir() / "env_report.json"; }
  std::filesystem::path projects_dir() const { return data_dir() / "projects"; }
  std::filesystem::path lock_file() const { return data_dir() / "app.lock"; }
  std::filesystem::path manifest_cache_dir() const { return root / "manifests"; }
  std::filesystem::path current_version_file() const { return root / "current_version.txt"; }
};

struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  std::string prerelease;  // text after the first "-", empty when none
};

// Trims, splits at the first "-", reads each dot-separated core part as a
// decimal number (optional leading "+"), 0 when it is not one.
SplitVersion split_version(std::string_view version);

// Core numbers first (missing parts count 0); on equal cores a version
// without a pre-release part is greater; two pre-release parts compare bytewise.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// ---- the version installer ------------------------------------------------------

// The file name of an installed version's executable.
std::string executable_name();

// A version names a folder of the home, so it must be one plain path
// segment: not empty, not "." or "..", no "/" and no NUL. Anything else is
// Other "版本号必须是单个路径段：{}" (the version, debug-quoted).
Status check_version_segment(std::string_view version);

struct InstallOutcome {
  std::string target_version;
  std::optional<std::string> previous_version;
  bool installed = false;
  bool verified = false;
  bool rolled_back = false;
  bool data_preserved = true;
  std::vector<std::string> steps;

  // Adds the seven keys, in order, to an object (the upgrade and
  // self-update results carry them at their top level).
  void put_json(json::Ordered& object) const;
  json::Ordered to_json() const;
  static Result<InstallOutcome> from_json(const json::Value& v);
};

struct UninstallOutcome {
  bool keep_data = true;
  bool app_removed = false;
  bool data_removed = false;
  bool data_preserved = true;
};

// "current_version.txt" trimmed; none when missing, unreadable or blank.
std::optional<std::string> current_version(const AppPaths& paths);

// Writes "app"/version: the package's bytes as the executable (with its run
// bit) and "version.txt".
Status apply_version_dir(const AppPaths& paths, const std::filesystem::path& package, std::string_view version);
// Moves "backup"/version back to "app"/version when it is there, then
// points "current_version.txt" at the version.
Status restore_backup(const AppPaths& paths, std::string_view version);
// The executable exists and the trimmed "version.txt" equals `version`.
bool installed_version_matches(const AppPaths& paths, std::string_view version);
Status verify_installed(const AppPaths& paths, std::string_view version);
Status remove_version_dir(const AppPaths& paths, std::string_view version);

// Installs a package file as `version` and makes it the active version.
// The new folder is written beside "app" ("staging"), moved to
// "app"/version and checked; only then is the pointer switched, by one
// atomic rename; then the previous version goes to "backup" and is
// removed. So the version "current_version.txt" names is whole at every
// instant, and a failed write or check leaves the previous version active
// and untouched. One install at a time per home: an install waits up to
// `kInstallLockWait` for another and is then refused. Folders of the home
// are never entered through a link: a link at "backup" or "app"/version is
// replaced, one at "app" refused. `Error` means the install stopped before
// it changed anything, or at the pointer write.
Result<InstallOutcome> install(const AppPaths& paths, const std::filesystem::path& package, std::string_view version);
Result<InstallOutcome> install_package_atomic(const AppPaths& paths, const std::filesystem::path& package,
                                              std::string_view version);
// The same install from bytes already read and verified, so what was
// checked is exactly what lands on disk. `source` names the bytes' origin
// in error texts.
Result<InstallOutcome> install_package_bytes(const AppPaths& paths, std::string_view bytes,
                                             const std::filesystem::path& source, std::string_view version);

// How an install checks the version it has just written: an error text
// means the check failed and the install is rolled back.
using PostInstallCheck = std::function<std::optional<std::string>(const AppPaths&, std::string_view version)>;
// The installer's road with its own check in place of the version-file one
// (the self-update's start-up probe).
Result<InstallOutcome> install_bytes_checked(const AppPaths& paths, std::string_view bytes,
                                             const std::filesystem::path& source, std::string_view version,
                                             const PostInstallCheck& check);

// Waits for an install on the same home like an install does.
Result<UninstallOutcome> uninstall(const AppPaths& paths, bool keep_data);

// How long an install, upgrade or uninstall waits for another one on the
// same home before it is refused with Other "另一个安装正在进行（{}）…".
inline constexpr std::chrono::seconds kInstallLockWait{10};

// Finishes or undoes what a cut-off install (a kill, a power loss) left in
// the home: the version the pointer names is made whole again (an install
// of an earlier release may have moved it to "backup"), and once it is, the
// unfinished new folder, a previous version not yet removed and any backup
// are cleared. Never waits: while an install holds the home it does nothing
// (that install repairs first). Every `app` command and the program's start
// call it; the errors are for callers that care.
Status repair_install(const AppPaths& paths);

namespace testing {
// The instants of an install, in order, at which a test may stop it.
enum class InstallPoint {
  Locked,          // the lock is held and the home repaired; nothing written
  ProgramWritten,  // "staging" holds the program, not yet "version.txt"
  Staged,          // "staging" is complete
  Placed,          // the new folder stands at "app"/version, not yet checked
  Checked,         // checked; the pointer still names the previous version
  Switched,        // the pointer names the new version; the previous one still in "app"
  OldSetAside,     // the previous version is in "backup", not yet removed
};
// Called at each point (an empty function: none).
void on_install_point(std::function<void(InstallPoint)> hook);
// The lock's wait in place of `kInstallLockWait`.
void set_install_lock_wait(std::chrono::milliseconds wait);
}  // namespace testing

// ---- release manifests and signatures ---------------------------------------------

using Digest = std::array<std::uint8_t, 32>;
using ReleaseKey = std::array<std::uint8_t, 32>;

struct LatestInfo {
  std::string version;
  std::string min_supported_version;
  std::string force_min_version;
  std::string released_at;
  std::string notes;
};

struct ChannelEntry {
  std::string name;
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
  std::string published_at;
  std::optional<std::string> ed25519_signature;
};

struct UpgradeManifest {
  std::uint32_t schema = 1;
  LatestInfo latest;
  std::vector<ChannelEntry> channels;
  std::optional<std::string> manifest_signature;
  std::optional<std::string> manifest_ed25519_signature;

  // The first entry whose name equals `name` byte for byte.
  const ChannelEntry* channel(std::string_view name) const;

  json::Ordered to_json() const;
  static Result<UpgradeManifest> from_json(const json::Value& v);
  // Strict parse (a repeated key is refused) and read; the reader's text on failure.
  static Result<UpgradeManifest> parse(std::string_view text);
};

// The manifest's signing text: "schema=", the latest block, one
// "channel=" line per entry; neither manifest signature nor any
// ed25519_signature enters it.
std::string manifest_signature_payload(const UpgradeManifest& manifest);

Digest sha256_digest(std::string_view data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
std::string sign_hex(std::span<const std::uint8_t> key, std::string_view data);
std::string sign_manifest(const UpgradeManifest& manifest, std::span<const std::uint8_t> key);
// Trimmed and lower-cased, compared in constant time; malformed texts are false.
bool verify_signature(std::span<const std::uint8_t> key, std::string_view data, std::string_view signature_text);
bool verify_manifest_signature(const UpgradeManifest& manifest, std::span<const std::uint8_t> key,
                               std::string_view signature_text);
Status verify_package(std::span<const std::uint8_t> key, const std::filesystem::path& package,
                      std::string_view expected_sha256, std::string_view signature_text);

// Exactly 64 hexadecimal digits after trimming, or none.
std::optional<ReleaseKey> hex_to_key(std::string_view text);

// KESTRO_RELEASE_KEY when set, else the built-in key of the build. A set
// value that is not a key is an error, never a silent fall back to the
// built-in key.
Result<ReleaseKey> release_key();

struct UpdateDecision {
  std::optional<std::string> current_version;
  bool update_available = false;
  bool force = false;
  std::string target_version;
  std::string channel;

  json::Ordered to_json() const;
  static Result<UpdateDecision> from_json(const json::Value& v);
};

Result<UpdateDecision> check_update(const std::optional<std::string>& current, std::string_view channel,
                                    const UpgradeManifest& manifest);

struct UpgradeOutcome {
  UpdateDecision decision;
  bool manifest_signature_ok = false;
  bool package_sha256_ok = false;
  bool package_signature_ok = false;
  InstallOutcome install;

  json::Ordered to_json() const;
  static Result<UpgradeOutcome> from_json(const json::Value& v);
};

// The offline upgrade: both release signatures and the digest are checked
// over the package bytes read once, and those bytes are installed.
Result<UpgradeOutcome> upgrade(const AppPaths& paths, std::span<const std::uint8_t> key,
                               const UpgradeManifest& manifest, std::string_view channel,
                               const std::filesystem::path& package);

// ---- self-update ------------------------------------------------------------------

struct SelfUpdateOutcome {
  UpdateDecision decision;
  bool manifest_signature_ok = false;
  bool replay_protection_ok = false;
  std::uint64_t downloaded_bytes = 0;
  std::uint32_t download_attempts = 0;
  bool package_signature_ok = false;
  bool package_sha256_ok = false;
  InstallOutcome install;

  json::Ordered to_json() const;
};

struct DownloadOutcome {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint32_t attempts = 0;
};

// Limits of one download attempt.
struct DownloadLimits {
  // Each single read (and the connect) waits at most this long.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // The whole attempt, however the peer trickles its bytes.
  std::chrono::milliseconds attempt_deadline{std::chrono::minutes(10)};
  // A body larger than this is refused.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// The start-up probe of a fresh version ends by itself well within this;
// past it the probe and everything it started are killed and it fails.
inline constexpr std::chrono::seconds kStartupProbeTimeout{120};

// The target must be newer than the installed version, when there is one:
// Other "版本回放拒绝：目标 {} 未单调递增于当前 {}".
Status check_replay_protection(const std::optional<std::string>& current, std::string_view target);
bool verify_manifest_ed25519(const UpgradeManifest& manifest, std::string_view public_key_hex,
                             std::string_view envelope);
bool verify_manifest_trusted(const UpgradeManifest& manifest, std::string_view envelope);
Status verify_package_ed25519(const std::filesystem::path& package, std::string_view expected_sha256,
                              std::string_view public_key_hex, std::string_view envelope);
Status verify_package_trusted(const std::filesystem::path& package, std::string_view expected_sha256,
                              std::string_view envelope);

// Runs the executable with exactly `args`, standard input empty, output
// captured; success is an exit of its own with code 0 within `timeout`.
Status startup_probe(const std::filesystem::path& executable, std::span<const std::string> args,
                     std::chrono::nanoseconds timeout = kStartupProbeTimeout);

// One HTTP/1.1 GET per attempt over plain TCP, only from a loopback host,
// streamed to "{name}.part" in `dir` and renamed when whole. A failed
// attempt (connection, status, short, over-long or stalled body) is tried
// again at once, up to `attempts`; the last error is returned.
Result<DownloadOutcome> download_package(std::string_view url, const std::filesystem::path& dir,
                                         std::uint32_t attempts, const DownloadLimits& limits = {});

// Replay rule, the package's Ed25519 signature and digest over the bytes
// read once, then the install of those bytes, checked by the start-up probe
// of the new executable; a failed probe rolls back (an outcome, not an error).
Result<InstallOutcome> verify_and_install(const AppPaths& paths, std::string_view public_key_hex,
                                          const ChannelEntry& entry, const std::optional<std::string>& current,
                                          const std::filesystem::path& package, std::span<const std::string> probe_args);

Result<SelfUpdateOutcome> self_update(const AppPaths& paths, std::string_view public_key_hex,
                                      const UpgradeManifest& manifest, std::string_view channel,
                                      const std::filesystem::path& download_dir,
                                      std::span<const std::string> probe_args, const DownloadLimits& limits = {});

// ---- settings and first run ---------------------------------------------------------

struct AppConfig {
  std::string channel;
  bool auto_update = true;
  std::string language;
  std::string device_id;
  std::int64_t created_at_millis = 0;
  std::int64_t updated_at_millis = 0;

  json::Ordered to_json() const;
  // Any key order, unknown keys skipped, a repeated key refused, a missing
  // language defaulted; or the six values as an array.
  static Result<AppConfig> from_json(const json::Value& v);
  static Result<AppConfig> parse(std::string_view text);
};

struct FirstStartOutcome {
  std::string welcome;
  std::string language;
  std::string project_dir;
  AppConfig config;
  bool config_created = false;
  environment::EnvReport env_report;
  bool network_used = false;

  json::Ordered to_json() const;
};

std::string_view default_language();
std::string welcome_message(std::string_view language);
// 32 lower-case hexadecimal digits from the clock and the process id.
std::string generate_device_id();

// Creates or repairs the settings, the projects folder and a fresh
// environment report in the data folder. Idempotent apart from the report.
Result<FirstStartOutcome> first_run(const AppPaths& paths, std::string_view language);
Result<FirstStartOutcome> first_start(const AppPaths& paths);

}  // namespace kestro::appinstall
