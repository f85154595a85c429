/*
 * Computes SHA-256 digests of bytes or files and compares them with an expected hex text, builds
 * the environment report by running each listed tool with "--version", and keeps the registry of
 * official sources that gates tool installs. In collect_report each ToolSpec goes to detect_spec,
 * usually on its own thread; that runs version_from for each program name and find_on_path for the
 * first that answers. The resulting ToolStatus values are gathered in list order into an
 * EnvReport, which serialises to JSON through to_json.
 */
#include "kestro/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

namespace kestro::environment {
namespace {

// The first line of a text (up to the first line feed, a carriage return
// before it removed).
std::string_view first_line(std::string_view s) {
  // When there is no line feed, find gives npos and the whole text is kept; for example "v1\r\nx"
  // becomes "v1".
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Brings an expected digest into the form hex_lower produces: surrounding blanks and leading "0x"
// or "0X" are removed and capitals are lowered, so "0xAB…" compares equal to "ab…".
std::string normalise_expected(std::string_view expected) {
  std::string_view e = text::trim(expected);
  while (e.starts_with("0x")) e.remove_prefix(2);
  while (e.starts_with("0X")) e.remove_prefix(2);
  std::string out(e);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::string> checked_expected(std::string_view expected) {
  std::string e = normalise_expected(expected);
  // Only the length is checked (64 hex characters for a 32-byte digest); a text of that length
  // with other characters passes here and then never equals a computed digest.
  if (e.size() != 64) return fail(Error::other(fmt::format("SHA256 期望值必须为 64 位十六进制，实际长度 {}", e.size())));
  return e;
}

// An absent value becomes JSON null, so every key is present in the output.
json::Ordered optional_text(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // EVP_MAX_MD_SIZE bounds any digest; for SHA-256 EVP_Digest sets len to 32, giving 64 hex
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which we treat as fatal.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  // The whole file is read into memory before hashing.
  auto bytes = fsutil::read_file(path);
  if (!bytes) return fail(Error::io(fmt::format("read {}: {}", path.string(), bytes.error().message())));
  return sha256_hex(*bytes);
}

Result<bool> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  // The expected value is checked first, so a malformed one fails before the file is opened; a
  // readable file that does not match gives false, not an error.
  const std::string e = TRY(checked_expected(expected));
  return TRY(sha256_file(path)) == e;
}

Result<bool> verify_sha256_bytes(std::string_view bytes, std::string_view expected) {
  const std::string e = TRY(checked_expected(expected));
  return sha256_hex(bytes) == e;
}

// ---- the environment report -------------------------------------------------------

const std::vector<ToolSpec>& tool_specs() {
  // The fourth field marks a tool as required, which holds only for git, rustc, cargo, node and
  // npm; the order here is the order of the report's tools.
  static const std::vector<ToolSpec> kSpecs = {
      {"git", "Git", {"git"}, true},
      {"rustc", "Rust", {"rustc"}, true},
      {"cargo", "Rust", {"cargo"}, true},
      {"node", "Node.js", {"node"}, true},
      {"npm", "Node.js", {"npm"}, true},
      {"python", "Python", {"python", "py", "python3"}, false},
      {"swift", "Swift", {"swift"}, false},
      {"clang", "ObjC", {"clang"}, false},
      {"xcodebuild", "Xcode", {"xcodebuild"}, false},
      {"tsc", "TypeScript", {"tsc"}, false},
      {"python3", "Python", {"python3"}, false},
      {"kotlinc", "Kotlin", {"kotlinc"}, false},
      {"jdk", "Java", {"java", "javac"}, false},
  };
  return kSpecs;
}

json::Ordered ToolStatus::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["name"] = name;
  j["category"] = category;
  j["required"] = required;
  j["detected"] = detected;
  j["version"] = optional_text(version);
  j["path"] = optional_text(path);
  return j;
}

json::Ordered EnvReport::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["system"] = system.to_json();
  json::Ordered list = json::Ordered::array();
  for (const auto& t : tools) list.push_back(t.to_json());
  j["tools"] = std::move(list);
  j["missing"] = missing;
  j["missing_required"] = missing_required;
  return j;
}

// Yields the first line of trimmed standard output, decoded lossily; a failed start, a time-out, a
// non-zero exit or empty output all give none.
std::optional<std::string> version_from(const CmdSpec& cmd, std::chrono::nanoseconds timeout) {
  process::RawRun how;
  // Empty standard input: a tool that would wait for input ends at once.
  how.stdin_mode = process::Stdin::Feed;
  how.timeout = timeout;
  auto run = process::run_raw(cmd, how);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  const std::string out = text::decode_lossy(run->out);
  std::string_view line = first_line(text::trim(out));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> find_on_path(std::string_view program) {
  // A name containing "/" is a path, not a command that PATH resolves, so it is not searched for.
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    // For example "/usr/bin::/bin" is read as "/usr/bin", "" (the current folder) and "/bin", in
    // that order.
    const auto sep = rest.find(platform::kPathListSeparator);
    std::string_view dir = rest.substr(0, sep);
    // An empty entry is the current folder, as the shell reads it.
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) /
                                      std::string(program);
    struct stat st {};
    // stat follows links; the target must be a regular file that this process may execute.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    // The last entry has been tried without a separator after it, so the search ends.
    if (sep == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sep + 1);
  }
}

// Programs are tried in their listed order and the first that answers wins; for python that is
// "python", then "py", then "python3".
ToolStatus detect_spec(const ToolSpec& spec) {
  ToolStatus status{std::string(spec.name), std::string(spec.category), spec.required, false, std::nullopt,
                    std::nullopt};
  // The shell fallback of the original design ran each name once more
  // through the command interpreter; a PATH lookup already finds everything
  // the shell would, so there is no second probe here.
  for (std::string_view program : spec.programs) {
    auto line = version_from(CmdSpec::make(std::string(program), {}).arg("--version"));
    if (!line) continue;
    status.detected = true;
    status.version = std::move(line);
    // The path is looked up separately and may stay empty even though the program ran.
    status.path = find_on_path(program);
    break;
  }
  return status;
}

EnvReport collect_report(const std::filesystem::path& folder) {
  EnvReport report;
  report.system = sys::snapshot(folder.string());
  // Each probe starts a program and waits for its version line (a JVM takes
  // seconds); one after another they held the caller, at every start of the
  // window, for the sum of them. Side by side the report takes the slowest.
  const auto& specs = tool_specs();
  std::vector<std::future<ToolStatus>> probes;
  probes.reserve(specs.size());
  for (const auto& spec : specs) {
    try {
      // Capturing spec by reference holds because it is an element of the static list. std::async
      // throws system_error when no thread can be started.
      probes.push_back(std::async(std::launch::async, [&spec] { return detect_spec(spec); }));
    } catch (const std::system_error&) {
      // No thread to be had: this one probes in place.
      std::promise<ToolStatus> done;
      done.set_value(detect_spec(spec));
      probes.push_back(done.get_future());
    }
  }
  // get() waits for each probe in list order, so the report keeps the order of tool_specs whatever
  // order the probes finish in.
  for (auto& probe : probes) {
    ToolStatus t = probe.get();
    if (!t.detected) {
      report.missing.push_back(t.name);
      if (t.required) report.missing_required.push_back(t.name);
    }
    report.tools.push_back(std::move(t));
  }
  return report;
}

// ---- official sources --------------------------------------------------------------

const std::vector<OfficialSource>& official_sources() {
  // Built-in defaults: the vendors' own download and home pages.
  static const std::vector<OfficialSource> kSources = {
      {"git", "Git", "https://git-scm.com/download/win", "https://git-scm.com/", ""},
      {"rust", "Rust", "https://static.rust-lang.org/rustup/dist/x86_64-pc-windows-gnu/rustup-init.exe",
       "https://rustup.rs/", ""},
      {"node", "Node.js", "https://nodejs.org/dist/", "https://nodejs.org/", ""},
      {"python", "Python", "https://www.python.org/downloads/windows/", "https://www.python.org/", ""},
      {"swift", "Swift", "https://www.swift.org/download/", "https://www.swift.org/", ""},
      {"clang", "ObjC", "https://github.com/llvm/llvm-project/releases", "https://llvm.org/", ""},
      {"xcode", "Xcode", "https://developer.apple.com/xcode/", "https://developer.apple.com/documentation/xcode", ""},
      {"tsc", "TypeScript", "https://www.npmjs.com/package/typescript", "https://www.typescriptlang.org/", ""},
      {"python3", "Python", "https://www.python.org/downloads/windows/", "https://www.python.org/", ""},
      {"kotlinc", "Kotlin", "https://kotlinlang.org/docs/command-line.html", "https://kotlinlang.org/", ""},
      {"jdk", "Java", "https://adoptium.net/temurin/releases/", "https://adoptium.net/", ""},
  };
  return kSources;
}

bool is_official_source(std::string_view tool) {
  // Matches the tool key exactly, such as "rust", not program names such as "rustc".
  for (const auto& s : official_sources()) {
    if (s.tool == tool) return true;
  }
  return false;
}

Status install_authorized(const OpContext& ctx, std::string_view tool) {
  // The registry is checked before the context, so an unlisted tool is refused as permission
  // denied whatever the context's permissions are.
  if (!is_official_source(tool)) return fail(Error::permission_denied(fmt::format("{} 不在官方可信源注册表", tool)));
  return ctx.require(context::PermissionScope::InstallTool);
}

Result<SignatureStatus> WindowsAuthenticodeVerifier::verify(const std::filesystem::path&) const {
  // On this platform the check always fails with an io error and never returns a signature status.
  return fail(Error::io("spawn powershell: code-signature checks are unavailable on this platform"));
}

}  // namespace kestro::environment
