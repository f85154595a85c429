// Version installer of the application home. Version text ordering lives
// here; the installer itself grows around it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace kestro::appinstall
