// Where a toolchain that a customer's project needs may go. The customer
// level installs it inside the project folder, digest first, with a
// manifest; the system level only fills a request form for the customer to
// confirm on their machine; the platform level only notes that platform
// releases change nothing locally.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"

namespace kestro::toolchain_sandbox {

namespace fs = std::filesystem;

struct ToolchainSpec {
  std::string tool;
  std::string version;
  std::string sha256;  // of the toolchain file: 64 hexadecimal digits, either case
  std::string source;
  std::vector<std::string> programs;  // the first names the installed file
};

struct CustomerInstallOutcome {
  // <project>/.kestro/toolchain/<tool>/<version>, trimmed names, as joined
  // (not resolved).
  fs::path install_dir;
  std::vector<std::string> files;  // the program file's name, then "manifest.json"
  bool sandboxed = true;
  bool system_touched = false;
};

struct SystemRequestForm {
  std::string tool;
  std::string source;
  std::string version;
  std::string sha256;
  std::string reason;
  std::string status;  // always kAwaitingConfirmation
  std::int64_t requested_at_millis = 0;
};

struct PlatformReleaseNote {
  std::string tool;
  std::string version;
  std::string note;  // always kPlatformReleaseNote
  bool local_change = false;
};

enum class SandboxLevel : std::uint8_t { CustomerProject, SystemWide, PlatformRelease };

// "customer_project", "system_wide", "platform_release".
std::string_view level_text(SandboxLevel level);

inline constexpr std::string_view kAwaitingConfirmation = "待客户本机确认";
inline constexpr std::string_view kPlatformReleaseNote =
    "平台级发布唯一入口=发布候选(RC)+平台审核机制，由 A/总脑处理；本地零改动";
inline constexpr std::string_view kManifestName = "manifest.json";

// Checks the names ("工具名不能为空", "版本不能为空", Other), the digest's form
// ("SHA256 须为 64 位十六进制", Other), that tool, version and program file
// name are single path segments (OutOfWorkspace: the segment, the project
// folder) and the bytes' digest ("工具链 {tool} 校验和校验失败（fail-closed，
// 拒绝安装）", Other), all before the disk is touched. Then creates the
// toolchain folder below the project folder, refusing (OutOfWorkspace:
// the folder as joined, the resolved project folder) a link that would carry
// it outside before anything is created there, writes the program file
// (executable) and "manifest.json", each replaced whole. Io for failures of
// the file system.
Result<CustomerInstallOutcome> install_customer_level(const fs::path& project, const ToolchainSpec& spec,
                                                      std::string_view bytes);

// The manifest's exact text (two-space indentation, keys in alphabetical
// order, no final line break).
std::string manifest_text(const ToolchainSpec& spec, std::int64_t installed_at_millis);

// Never fail, touch no file.
SystemRequestForm request_system_level(const ToolchainSpec& spec, std::string reason);
PlatformReleaseNote note_platform_release(const ToolchainSpec& spec);

}  // namespace kestro::toolchain_sandbox
