#include "kestro/env_install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/process.hpp"
#include "kestro/static_check.hpp"
#include "kestro/text.hpp"

namespace kestro::env_install {

namespace {

// The vendors' installer digests of the pinned entries. A version enters the
// catalogue with its digest; until then the entry carries the zero digest,
// which no file has, so a check against it fails closed.
constexpr std::string_view kUnpinnedDigest = "0000000000000000000000000000000000000000000000000000000000000000";

std::optional<std::string> probe_version(const std::string& program) {
  CmdSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  return environment::version_from(spec);
}

Status visit(const std::vector<CatalogEntry>& entries, const std::string& name, std::vector<std::string>& stack,
             std::vector<std::string>& done) {
  if (std::find(done.begin(), done.end(), name) != done.end()) return ok();
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    return fail(Error::invalid_state(fmt::format("依赖环：{}", name)));
  }
  const auto entry = find_entry(entries, name);
  if (!entry) return fail(Error::not_found(fmt::format("工具不在目录：{}", name)));
  stack.push_back(name);
  for (const auto& dep : entry->depends_on) TRY(visit(entries, dep, stack, done));
  stack.pop_back();
  done.push_back(name);
  return ok();
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

std::vector<CatalogEntry> catalog() {
  const std::vector<std::string> all = {"windows", "macos", "linux"};
  const std::string pinned(kUnpinnedDigest);
  const std::string python_downloads = "https://www.python.org/downloads/windows/";
  return {
      {"git", "Git", "https://git-scm.com/download/win", "https://git-scm.com/", all, "2.56.1", {"git"}, {}, pinned},
      {"node", "Node.js", "https://nodejs.org/dist/", "https://nodejs.org/", all, "26.12.1", {"node"}, {}, pinned},
      {"curl", "Net", "https://curl.se/windows/", "https://curl.se/", {"windows"}, "8.23.0", {"curl"}, {}, pinned},
      {"rust", "Rust", "https://static.rust-lang.org/rustup/dist/x86_64-pc-windows-gnu/rustup-init.exe",
       "https://www.rust-lang.org/", all, "1.100.0", {"cargo", "rustc"}, {}, std::nullopt},
      {"python", "Python", python_downloads, "https://www.python.org/", all, "3.14.9", {"python", "py", "python3"},
       {}, std::nullopt},
      {"swift", "Swift", "https://www.swift.org/download/", "https://www.swift.org/", all, "6.0", {"swift"}, {},
       std::nullopt},
      {"clang", "ObjC", "https://llvm.org/releases/", "https://llvm.org/", all, "18", {"clang"}, {}, std::nullopt},
      {"xcode", "Xcode", "https://developer.apple.com/xcode/", "https://developer.apple.com/documentation/xcode",
       {"macos"}, "15", {"xcodebuild"}, {}, std::nullopt},
      // npm comes with node, so node is the one dependency.
      {"tsc", "TypeScript", "https://www.npmjs.com/package/typescript", "https://www.typescriptlang.org/", all, "5.7",
       {"tsc"}, {"node"}, std::nullopt},
      {"python3", "Python", python_downloads, "https://www.python.org/", all, "3.14", {"python3"}, {}, std::nullopt},
      {"kotlinc", "Kotlin", "https://kotlinlang.org/docs/command-line.html", "https://kotlinlang.org/", all, "2.1",
       {"kotlinc"}, {"jdk"}, std::nullopt},
      {"jdk", "Java", "https://adoptium.net/temurin/releases/", "https://adoptium.net/", all, "21", {"java", "javac"},
       {}, std::nullopt},
      {"android-sdk", "Android", "https://developer.android.com/studio", "https://developer.android.com/studio", all,
       "35", {"adb", "sdkmanager"}, {"jdk"}, std::nullopt},
      {"flutter", "Flutter",
       "https://storage.googleapis.com/flutter_infra_release/releases/stable/windows/flutter_windows_stable.zip",
       "https://flutter.dev/", all, "3.32", {"flutter"}, {"git", "jdk", "android-sdk"}, std::nullopt},
  };
}

std::optional<CatalogEntry> find_entry(const std::vector<CatalogEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

ToolStatus detect_path(std::string_view tool, const std::vector<std::string>& programs) {
  ToolStatus status;
  status.name = std::string(tool);
  for (const auto& program : programs) {
    // The shell road of the other platform ("cmd /C") finds nothing more
    // here: scripts with a "#!" line start directly.
    if (auto line = probe_version(program)) {
      status.detected = true;
      status.version = std::move(line);
      status.path = environment::find_on_path(program);
      break;
    }
  }
  return status;
}

Result<std::vector<std::string>> topo_order(const std::vector<CatalogEntry>& entries, std::string_view name) {
  std::vector<std::string> stack;
  std::vector<std::string> done;
  TRY(visit(entries, std::string(name), stack, done));
  return done;
}

Result<InstallPlan> resolve_plan(std::string_view name) { return resolve_plan(catalog(), name); }

Result<InstallPlan> resolve_plan(const std::vector<CatalogEntry>& entries, std::string_view name) {
  const auto order = TRY(topo_order(entries, name));
  InstallPlan plan;
  plan.target = std::string(name);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Every name of the order was found in the entries by the walk.
    const CatalogEntry entry = *find_entry(entries, order[i]);
    ToolStatus probe = detect_path(entry.name, entry.programs);
    if (!probe.detected) plan.missing.push_back(entry.name);
    plan.steps.push_back(PlanStep{entry.name, entry.category, entry.version, std::move(probe.version), i,
                                  probe.detected});
  }
  return plan;
}

bool os_compatible(const CatalogEntry& entry) {
  return std::find(entry.os.begin(), entry.os.end(), platform::kOsName) != entry.os.end();
}

bool version_matches(std::string_view actual, std::string_view wanted) {
  return actual.find(wanted) != std::string_view::npos;
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // User information ends before the host; a "@" anywhere in the authority
  // means the text up to the first ":" is not the host a client would reach.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("/?:#"));
  rest = text::trim(rest);
  if (rest.empty()) return std::nullopt;
  while (rest.starts_with("www.")) rest.remove_prefix(4);
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

const std::vector<std::string>& trusted_domains() {
  // Defaults: the vendors' own sites, by role in the order of the list.
  static const std::vector<std::string> kDomains = {
      "git-scm.com",   "rust-lang.org",  "rustup.rs",          "nodejs.org",  "python.org",
      "swift.org",     "flutter.dev",    "storage.googleapis.com", "openjdk.org", "adoptium.net",
      "oracle.com",    "developer.android.com", "dl.google.com", "curl.se",   "llvm.org",
      "apple.com",     "npmjs.com",      "typescriptlang.org", "kotlinlang.org",
  };
  return kDomains;
}

bool domain_trusted(std::string_view url) {
  const auto host = url_host(url);
  if (!host) return false;
  // A client would read a host with "\" or a blank inside differently from
  // the text compared here ("evil.example\.git-scm.com").
  for (const char c : *host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!plain) return false;
  }
  for (const auto& domain : trusted_domains()) {
    if (*host == domain) return true;
    if (host->size() > domain.size() && host->ends_with(domain) && (*host)[host->size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string program_file_name(const CatalogEntry& entry) {
  const std::string& base = entry.programs.empty() ? entry.name : entry.programs.front();
  return base + std::string(platform::kExeSuffix);
}

std::string backup_file_name(const CatalogEntry& entry) { return program_file_name(entry) + ".bak"; }

Verification PortableInstaller::verify(const CatalogEntry& entry, const fs::path& folder) const {
  if (fsutil::has_nul(folder)) return {};
  std::error_code ec;
  // Absolute, so the program is started from the folder and never looked
  // up on PATH.
  const fs::path program = fs::absolute(folder, ec) / program_file_name(entry);
  if (ec || !fs::exists(program, ec)) return {};
  CmdSpec spec;
  spec.program = program.string();
  spec.args = {"--version"};
  return {true, environment::version_from(spec)};
}

Status PortableInstaller::install(const CatalogEntry& entry, const fs::path& source, const fs::path& folder) const {
  const fs::path program = folder / program_file_name(entry);
  const fs::path backup = folder / backup_file_name(entry);
  if (fsutil::has_nul(folder)) return fail(Error::io(fmt::format("create {}: path contains a NUL byte", path_text(folder))));
  if (fsutil::has_nul(program) || fsutil::has_nul(source)) {
    return fail(Error::io(fmt::format("install {} -> {}: path contains a NUL byte", path_text(source),
                                      path_text(program))));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io(fmt::format("create {}: {}", path_text(folder), ec.message())));
  // symlink_status: a link named like the program (even a dangling one) is
  // moved aside too, so the copy never writes through it.
  if (fs::symlink_status(program, ec).type() != fs::file_type::not_found && !ec) {
    fs::rename(program, backup, ec);
    if (ec) return fail(Error::io(fmt::format("backup {}: {}", path_text(program), ec.message())));
  }
  ec.clear();
  fs::copy_file(source, program, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return fail(Error::io(fmt::format("install {} -> {}: {}", path_text(source), path_text(program), ec.message())));
  }
  return ok();
}

Status PortableInstaller::rollback(const CatalogEntry& entry, const fs::path& folder) const {
  const fs::path program = folder / program_file_name(entry);
  const fs::path backup = folder / backup_file_name(entry);
  if (fsutil::has_nul(folder)) return fail(Error::io(fmt::format("restore {}: path contains a NUL byte", path_text(program))));
  std::error_code ec;
  fs::remove(program, ec);
  // A missing file reads as not_found (with ENOENT in `ec`); any other
  // failure to look is left to the rename to report.
  if (fs::symlink_status(backup, ec).type() == fs::file_type::not_found) return ok();
  fs::rename(backup, program, ec);
  if (ec) return fail(Error::io(fmt::format("restore {}: {}", path_text(program), ec.message())));
  return ok();
}

}  // namespace kestro::env_install
