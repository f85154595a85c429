// The page's installation and environment commands: the active version,
// first run, the environment report, the update check, the offline upgrade
// and the online self-update, each on the application state's home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "kestro/appinstall.hpp"

namespace kestro::commands {

std::vector<Binding> install_bindings();

namespace install {

// What the self-update command trusts and how it probes a new version.
struct UpdateSettings {
  // The release verification public key of key version 1 (64 hex digits).
  std::string public_key_hex;
  std::vector<std::string> probe_args{"--self-check"};
  appinstall::DownloadLimits limits;

  // The build's trusted key and the probe switch of this program.
  static UpdateSettings defaults();
};

// The bodies' work once the state is locked; headless tests call these.
Answer app_version(const appinstall::AppPaths& paths);
Answer first_run(const appinstall::AppPaths& paths, std::string_view language);
Answer env_report(const std::filesystem::path& workspace_base);
Answer check_update(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view channel);
Answer upgrade(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view package_path,
               std::string_view channel);
Answer self_update(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view channel,
                   std::string_view download_dir, const UpdateSettings& settings);

// The bindings with other update settings (tests trust their own key).
std::vector<Binding> bindings(UpdateSettings settings);

}  // namespace install
}  // namespace kestro::commands
