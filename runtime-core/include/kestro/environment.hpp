// Development-environment knowledge: which tools this machine has (the
// environment report), file digests, the registry of official tool sources
// and the install gate built on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/process.hpp"
#include "kestro/sys.hpp"

namespace kestro::environment {

// ---- digests --------------------------------------------------------------

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// sha256_hex of the whole file; Io "read {}: {}" when it cannot be read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The expected text is trimmed, stripped of leading "0x" runs, then of "0X"
// runs, and lower-cased; anything but 64 bytes then is Other "SHA256
// 期望值必须为 64 位十六进制，实际长度 {}". True when the file's digest equals it.
Result<bool> verify_sha256(const std::filesystem::path& path, std::string_view expected);
// The same check over bytes already in memory (no second read of the file).
Result<bool> verify_sha256_bytes(std::string_view bytes, std::string_view expected);

// ---- the environment report -------------------------------------------------

struct ToolSpec {
  std::string_view name;
  std::string_view category;
  std::vector<std::string_view> programs;  // tried in order
  bool required = false;
};

// The 13 probe rows, in report order.
const std::vector<ToolSpec>& tool_specs();

struct ToolStatus {
  std::string name;
  std::string category;
  bool required = false;
  bool detected = false;
  std::optional<std::string> version;  // first line of the version output
  std::optional<std::string> path;     // where the answering program was found

  json::Ordered to_json() const;
  bool operator==(const ToolStatus&) const = default;
};

struct EnvReport {
  SystemSnapshot system;
  std::vector<ToolStatus> tools;
  std::vector<std::string> missing;
  std::vector<std::string> missing_required;

  json::Ordered to_json() const;
};

// A version probe never waits longer than this; the probe's whole process
// group is killed when it does, and the tool counts as not detected.
inline constexpr std::chrono::seconds kVersionProbeTimeout{15};

// Runs the command (standard input empty) and gives the first line of its
// trimmed standard output, or nothing when it cannot start, exits non-zero,
// prints nothing on standard output or outlives `timeout`.
std::optional<std::string> version_from(const CmdSpec& cmd,
                                        std::chrono::nanoseconds timeout = kVersionProbeTimeout);

// The first executable regular file named `program` in the folders of PATH
// (this process's own), or nothing. A name holding "/" is not searched.
std::optional<std::string> find_on_path(std::string_view program);

// Probes one row: each program with "--version" in turn; the first version
// line decides, and its program's location on PATH is the path.
ToolStatus detect_spec(const ToolSpec& spec);

// The system snapshot for `folder` and every row probed. Never fails.
EnvReport collect_report(const std::filesystem::path& folder);

// ---- official sources ---------------------------------------------------------

struct OfficialSource {
  std::string tool;          // the key is_official_source matches
  std::string vendor;
  std::string download_url;  // the vendor's official download page or installer
  std::string homepage;
  std::string note;          // unused by every built-in entry
};

// The eleven built-in entries, in registry order.
const std::vector<OfficialSource>& official_sources();

// Exact, case-sensitive match against the registry's tool keys.
bool is_official_source(std::string_view tool);

// PermissionDenied "{} 不在官方可信源注册表" for a tool outside the registry,
// then the context's scope must cover InstallTool ("scope {} < required {}").
Status install_authorized(const OpContext& ctx, std::string_view tool);

// ---- code signatures -------------------------------------------------------------

enum class SignatureStatus { Valid, Invalid, Unsigned, Unknown };

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual Result<SignatureStatus> verify(const std::filesystem::path& program) const = 0;
};

// The operating system's code-signature check. Linux has no counterpart of
// it, so every check ends on the road of a check that could not run.
class WindowsAuthenticodeVerifier final : public SignatureVerifier {
 public:
  Result<SignatureStatus> verify(const std::filesystem::path& program) const override;
};

// Declared for the library's interface; nothing fills it.
struct InstallResult {
  std::string tool;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> note;
};

}  // namespace kestro::environment
