// The install and upgrade command line: `kestro app <subcommand> ...`.
// Packs releases, installs, upgrades and uninstalls the program in an
// application home and reports its state, as tagged lines. No window, no
// instance lock.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestro/appinstall.hpp"

namespace kestro::app_cli {

// `args` are the arguments after "app". Exit codes: 0 done, 1 the
// operation ran and failed or was refused, 2 usage error or unreadable
// input (a malformed release key included).
int run_app_cli(std::span<const std::string_view> args);

// The key of "--key", else release_key(); a value that is not a key is an
// error, never replaced by another key.
Result<appinstall::ReleaseKey> app_cli_key(std::span<const std::string_view> args);
// The value of "--channel", if any.
std::optional<std::string> app_cli_opt(std::span<const std::string_view> args);
// The home of "--root", else the default home.
appinstall::AppPaths app_cli_root(std::span<const std::string_view> args);

}  // namespace kestro::app_cli
