/*
 * Dispatches the `app` subcommands. run_app_cli drops options and their values to find the
 * positionals, takes the first one as the subcommand, and passes both the raw arguments and the
 * positionals to one cmd_ handler. Options are found by scanning the whole argument list, so their
 * position does not matter: --root picks the home, --key the release key and --channel the
 * channel, which the handlers default to "stable". Before version, status, install, upgrade and
 * uninstall, repair_install runs on the home. Each handler calls appinstall operations and prints
 * bracket-tagged lines, and its return value becomes the exit code.
 */
#include "app_cli.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

#ifndef KESTRO_RELEASE_DOWNLOAD_BASE
#error "KESTRO_RELEASE_DOWNLOAD_BASE must be set by the build"
#endif

namespace kestro::app_cli {
namespace {

namespace fs = std::filesystem;
using Args = std::span<const std::string_view>;

// The packer's fixed release times.
constexpr std::string_view kReleaseTime = "2026-11-29T00:00:00Z";

// Writes exactly the given bytes with fwrite and adds no newline, so every caller supplies its own
// "\n".
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The value of an option: the argument after its first occurrence among all
// arguments but the last.
std::optional<std::string_view> option(Args args, std::string_view name) {
  // The bound `i + 1 < size` keeps args[i + 1] in range. An option given as the last argument has
  // no value and reads as absent. The next argument is taken whatever it is, so ["--root",
  // "--key"] gives "--key" as the root.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

// Matches any argument, including one that is the value of another option.
bool has_flag(Args args, std::string_view name) {
  for (auto a : args)
    if (a == name) return true;
  return false;
}

// Example: ["pack", "a.exe", "1.0.0", "out", "--key", "ab", "--x"] gives ["pack", "a.exe",
// "1.0.0", "out"]. Only these three options consume the following argument; any other "--"
// argument is dropped alone.
std::vector<std::string_view> positionals(Args args) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--key" || a == "--root" || a == "--channel") {
      ++i;
      continue;
    }
    // A single "-x" or "-" is kept as a positional; only arguments starting with two dashes are
    // dropped.
    if (a.size() >= 2 && a.starts_with("--")) continue;
    out.push_back(a);
  }
  return out;
}

// Some("1.0.0") or None, with quotes and backslashes escaped.
std::string optional_version(const std::optional<std::string>& v) {
  // Example: the value a"b prints as Some("a\"b"); no value prints as None.
  if (!v) return "None";
  std::string s = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\")";
}

std::string_view flag(bool b) { return b ? "true" : "false"; }

std::string exe_name() { return fmt::format("{}{}", platform::kExeName, platform::kExeSuffix); }

// Returns 2, the usage-error exit code, so callers can `return usage(...)` directly.
int usage(std::string_view tail) {
  err(fmt::format("用法: {} app {}\n", exe_name(), tail));
  return 2;
}

int cmd_version(Args args) {
  const auto v = appinstall::current_version(app_cli_root(args));
  out(v ? fmt::format("{}\n", *v) : std::string("(未安装)\n"));
  return 0;
}

int cmd_status(Args args) {
  const auto paths = app_cli_root(args);
  out(fmt::format("[status] root={}\n", paths.root.string()));
  out(fmt::format("[status] current_version={}\n", optional_version(appinstall::current_version(paths))));
  const fs::path data = paths.data_dir();
  std::error_code ec;
  // When the check fails, ec is set and the call returns false, so an unreadable data directory is
  // reported as missing.
  if (fs::is_directory(data, ec)) {
    std::string names;
    fs::directory_iterator it(data, ec);
    // The listing stops silently at the first iteration error and prints the names gathered so
    // far, separated by commas, in the iterator's order.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!names.empty()) names += ", ";
      names += text::decode_lossy(it->path().filename().string());
    }
    out(fmt::format("[status] data 目录({}): {}\n", data.string(), names));
  } else {
    out("[status] data 目录: (不存在)\n");
  }
  return 0;
}

int cmd_pack(Args args, const std::vector<std::string_view>& pos) {
  // pos[0] is "pack" itself, so four positionals are needed for exe, version and out_dir.
  if (pos.size() < 4) return usage("pack <exe> <version> <out_dir> [--channel <ch>] [--key <hex>]");
  const fs::path exe{std::string(pos[1])};
  const std::string version(pos[2]);
  const fs::path out_dir{std::string(pos[3])};
  const std::string channel = app_cli_opt(args).value_or("stable");
  auto key = app_cli_key(args);
  if (!key) {
    err(fmt::format("[pack] 拒绝: {}\n", key.error().display()));
    return 2;
  }
  // The version names the package file.
  if (auto plain = appinstall::check_version_segment(version); !plain) {
    err(fmt::format("[pack] 拒绝: {}\n", plain.error().display()));
    return 2;
  }
  auto bytes = fsutil::read_file(exe);
  if (!bytes) {
    err(fmt::format("[pack] 读 exe 失败: {}\n", bytes.error().message()));
    return 2;
  }
  std::string package = std::move(*bytes);
  package += fmt::format("\nKESTRO-PKG-VERSION={}\n", version);
  const std::string sha256 = environment::sha256_hex(package);
  const std::string signature = appinstall::sign_hex(*key, package);

  std::error_code ec;
  fs::create_directories(out_dir, ec);  // a failure shows in the write below
  // The platform's name format is filled in with the version at run time. The version was checked
  // as a path segment above, so the name stays inside out_dir.
  const fs::path pkg_path = out_dir / fmt::format(fmt::runtime(platform::kPackageNameFormat), version);
  if (auto w = fsutil::write_file_atomic(pkg_path, package); !w) {
    err(fmt::format("[pack] write pkg {}: {}\n", pkg_path.string(), w.error().message()));
    return 1;
  }

  appinstall::UpgradeManifest m;
  m.schema = 1;
  // The release time is a fixed constant rather than the clock, so packing the same input twice
  // produces the same manifest.
  m.latest = {version, "0.1.0", "0.1.0", std::string(kReleaseTime), fmt::format("KESTRO Desktop {}", version)};
  appinstall::ChannelEntry entry;
  entry.name = channel;
  entry.version = version;
  // The download URL combines the build-time base with the channel, the version and the platform's
  // fixed file name, not the local package name.
  entry.url = fmt::format("{}/desktop/{}/{}/{}", KESTRO_RELEASE_DOWNLOAD_BASE, channel, version,
                          platform::kReleaseDownloadFile);
  entry.sha256 = sha256;
  entry.size = package.size();
  entry.signature = signature;
  entry.published_at = std::string(kReleaseTime);
  m.channels.push_back(std::move(entry));
  // Signing comes last, after the channel entry is pushed, so the signature is computed over the
  // completed manifest. If the manifest write then fails, the package written above stays on disk.
  m.manifest_signature = appinstall::sign_manifest(m, *key);
  const fs::path manifest_path = out_dir / "manifest.json";
  if (auto w = fsutil::write_file_atomic(manifest_path, json::pretty(m.to_json())); !w) {
    err(fmt::format("[pack] write manifest {}: {}\n", manifest_path.string(), w.error().message()));
    return 1;
  }

  out(fmt::format("[pack] 版本={} 渠道={}\n", version, channel));
  out(fmt::format("[pack] 包={} ({} bytes)\n", pkg_path.string(), package.size()));
  out(fmt::format("[pack] sha256={}\n", sha256));
  out(fmt::format("[pack] 清单={}\n", manifest_path.string()));
  return 0;
}

int cmd_install(Args args, const std::vector<std::string_view>& pos) {
  if (pos.size() < 3) return usage("install <package> <version> [--root <dir>]");
  const auto paths = app_cli_root(args);
  // pos[1] is the package path and pos[2] the version string.
  auto outcome = appinstall::install(paths, fs::path(std::string(pos[1])), pos[2]);
  if (!outcome) {
    out(fmt::format("[install] 拒绝: {}\n", outcome.error().display()));
    return 1;
  }
  out(fmt::format("[install] installed={} verified={} rolled_back={} previous={}\n", flag(outcome->installed),
                  flag(outcome->verified), flag(outcome->rolled_back), optional_version(outcome->previous_version)));
  for (const auto& step : outcome->steps) out(fmt::format("  - {}\n", step));
  // first_start runs only when install returned an outcome, even one that was not installed. Its
  // failure is printed but does not change the exit code.
  if (auto first = appinstall::first_start(paths))
    out(fmt::format("[first-start] config_created={} channel={}\n", flag(first->config_created),
                    first->config.channel));
  else
    out(fmt::format("[first-start] 失败: {}\n", first.error().display()));
  // A result that was refused, unverified or not installed returns 1.
  return outcome->installed && outcome->verified ? 0 : 1;
}

int cmd_upgrade(Args args, const std::vector<std::string_view>& pos) {
  if (pos.size() < 3) return usage("upgrade <manifest> <package> [--channel <ch>] [--key <hex>] [--root <dir>]");
  const std::string channel = app_cli_opt(args).value_or("stable");
  auto key = app_cli_key(args);
  if (!key) {
    // The key is checked before the manifest is read, so a malformed --key returns 2 without
    // touching any file.
    out(fmt::format("[upgrade] 拒绝: {}\n", key.error().display()));
    return 2;
  }
  const auto paths = app_cli_root(args);
  auto text = fsutil::read_file(fs::path(std::string(pos[1])));
  if (!text) {
    out(fmt::format("[upgrade] 清单读取失败: {}\n", text.error().message()));
    return 2;
  }
  auto manifest = appinstall::UpgradeManifest::parse(*text);
  if (!manifest) {
    out(fmt::format("[upgrade] 清单读取失败: {}\n", manifest.error().message()));
    return 2;
  }
  out(fmt::format("[upgrade] 当前版本={}\n", optional_version(appinstall::current_version(paths))));
  // upgrade receives the manifest, the package path and the key. It reports separately on the
  // manifest signature, the package hash and the package signature, which are printed below.
  auto outcome = appinstall::upgrade(paths, *key, *manifest, channel, fs::path(std::string(pos[2])));
  if (!outcome) {
    out(fmt::format("[upgrade] 拒绝: {}\n", outcome.error().display()));
    return 1;
  }
  const auto& o = *outcome;
  out(fmt::format("[upgrade] 清单验签={} 包sha256={} 包签名={}\n", flag(o.manifest_signature_ok),
                  flag(o.package_sha256_ok), flag(o.package_signature_ok)));
  out(fmt::format("[upgrade] update_available={} force={} target={}\n", flag(o.decision.update_available),
                  flag(o.decision.force), o.decision.target_version));
  for (const auto& step : o.install.steps) out(fmt::format("  - {}\n", step));
  out(fmt::format("[upgrade] installed={} verified={} rolled_back={} data_preserved={}\n", flag(o.install.installed),
                  flag(o.install.verified), flag(o.install.rolled_back), flag(o.install.data_preserved)));
  out(fmt::format("[upgrade] 升级后版本={}\n", optional_version(appinstall::current_version(paths))));
  // Success requires an install that is also verified and not rolled back; a rolled-back upgrade
  // exits 1 even though the operation finished.
  return o.install.installed && o.install.verified && !o.install.rolled_back ? 0 : 1;
}

int cmd_uninstall(Args args) {
  // Data is kept unless --purge appears anywhere in the arguments.
  const bool keep_data = !has_flag(args, "--purge");
  auto outcome = appinstall::uninstall(app_cli_root(args), keep_data);
  if (!outcome) {
    out(fmt::format("[uninstall] 失败: {}\n", outcome.error().display()));
    return 1;
  }
  out(fmt::format("[uninstall] keep_data={} app_removed={} data_removed={} data_preserved={}\n",
                  flag(outcome->keep_data), flag(outcome->app_removed), flag(outcome->data_removed),
                  flag(outcome->data_preserved)));
  return 0;
}

}  // namespace

Result<appinstall::ReleaseKey> app_cli_key(Args args) {
  // A malformed --key is an error and never falls back to release_key(), so a typo cannot silently
  // switch to signing with a different key.
  if (auto value = option(args, "--key")) {
    if (auto key = appinstall::hex_to_key(*value)) return *key;
    return fail(Error::invalid_state("--key 不是合法的发布密钥（需要 64 位十六进制）"));
  }
  return appinstall::release_key();
}

std::optional<std::string> app_cli_opt(Args args) {
  if (auto value = option(args, "--channel")) return std::string(*value);
  return std::nullopt;
}

appinstall::AppPaths app_cli_root(Args args) {
  // The --root value is used as given, relative or absolute, with no check that it exists.
  if (auto value = option(args, "--root")) return appinstall::AppPaths{fs::path(std::string(*value))};
  return appinstall::AppPaths{appinstall::AppPaths::default_root()};
}

int run_app_cli(Args args) {
  const std::vector<std::string_view> pos = positionals(args);
  // An empty argument list gives an empty subcommand, which matches no branch and leads to the
  // usage message.
  const std::string_view sub = pos.empty() ? std::string_view() : pos.front();
  // What a cut-off install left behind is finished or undone before the
  // home is read or written, so the active version starts and is reported.
  if (sub == "version" || sub == "status" || sub == "install" || sub == "upgrade" || sub == "uninstall")
    (void)appinstall::repair_install(app_cli_root(args));
  int code;
  if (sub == "version")
    code = cmd_version(args);
  else if (sub == "status")
    code = cmd_status(args);
  else if (sub == "pack")
    code = cmd_pack(args, pos);
  else if (sub == "install")
    code = cmd_install(args, pos);
  else if (sub == "upgrade")
    code = cmd_upgrade(args, pos);
  else if (sub == "uninstall")
    code = cmd_uninstall(args);
  else
    code = usage("<version|pack|install|upgrade|uninstall|status> [args]");
  // Flushes stdout before returning, so every tagged line is written out before the caller acts on
  // the exit code.
  std::fflush(stdout);
  return code;
}

}  // namespace kestro::app_cli
