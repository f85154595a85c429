#include "kestro/toolchain_sandbox.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

namespace kestro::toolchain_sandbox {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_digest_form(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// One path segment: no separator of either platform, no "..", no NUL.
// "." passes: it names the folder it is in and leads nowhere else.
bool is_single_segment(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s.find("..") == std::string_view::npos;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string path_text(const fs::path& p) { return p.string(); }

// The kernel refused a path that leads out of the folder it was opened
// beneath.
bool escaped(const Error& e) {
  return e.kind() == ErrorKind::Io &&
         (e.message() == Error::from_errno(EXDEV).message() || e.message() == Error::from_errno(ELOOP).message());
}

}  // namespace

std::string_view level_text(SandboxLevel level) {
  switch (level) {
    case SandboxLevel::CustomerProject:
      return "customer_project";
    case SandboxLevel::SystemWide:
      return "system_wide";
    case SandboxLevel::PlatformRelease:
      return "platform_release";
  }
  return "customer_project";
}

std::string manifest_text(const ToolchainSpec& spec, std::int64_t installed_at_millis) {
  json::Ordered m = json::Ordered::object();
  m["installed_at_millis"] = installed_at_millis;
  m["level"] = level_text(SandboxLevel::CustomerProject);
  m["programs"] = spec.programs;
  m["sha256"] = spec.sha256;
  m["source"] = spec.source;
  m["tool"] = spec.tool;
  m["version"] = spec.version;
  return json::pretty(m);
}

Result<CustomerInstallOutcome> install_customer_level(const fs::path& project, const ToolchainSpec& spec,
                                                      std::string_view bytes) {
  const std::string tool(text::trim(spec.tool));
  const std::string version(text::trim(spec.version));
  if (tool.empty()) return fail(Error::other("工具名不能为空"));
  if (version.empty()) return fail(Error::other("版本不能为空"));
  if (!is_digest_form(spec.sha256)) return fail(Error::other("SHA256 须为 64 位十六进制"));
  for (const auto& segment : {tool, version}) {
    if (!is_single_segment(segment)) return fail(Error::out_of_workspace(segment, path_text(project)));
  }
  // The program file's name is checked with the other names, so a refused
  // name leaves no folder behind either.
  const std::string program = spec.programs.empty() ? tool : spec.programs.front();
  if (!is_single_segment(program)) return fail(Error::out_of_workspace(program, path_text(project)));

  if (!equal_ignoring_ascii_case(environment::sha256_hex(bytes), text::trim(spec.sha256))) {
    return fail(Error::other(fmt::format("工具链 {} 校验和校验失败（fail-closed，拒绝安装）", spec.tool)));
  }

  const fs::path install_dir = project / ".kestro" / "toolchain" / tool / version;
  const fs::path canonical_project = TRY(scaffold::canonical_path(project));
  // Every folder is made, and both files written, beneath the project's
  // descriptor, the toolchain folder held open once it is there: a folder
  // on the way swapped for a link at any moment cannot carry a write out of
  // the project.
  const auto refuse = [&] { return Error::out_of_workspace(path_text(install_dir), path_text(canonical_project)); };
  const auto confined = [&](const Error& e) { return escaped(e) ? refuse() : e; };
  auto held = fsutil::Beneath::open(canonical_project);
  if (!held) return fail(held.error());
  const fs::path rel = fs::path(".kestro") / "toolchain" / tool / version;
  if (auto made = held->make_dirs(rel); !made) return fail(confined(made.error()));
  auto dir = held->sub(rel);
  if (!dir) return fail(confined(dir.error()));
  // The same folder as a path must still lie below the project.
  if (!scaffold::below(canonical_project, dir->real_path())) return fail(refuse());

  // Replaced whole through a temporary file: a link left under the program's
  // name is replaced, never written through. A program the user alone can
  // run.
  if (auto w = dir->write_atomic(program, bytes, 0700); !w) return fail(confined(w.error()));
  if (auto w = dir->write_atomic(std::string(kManifestName), manifest_text(spec, now_millis())); !w)
    return fail(confined(w.error()));

  CustomerInstallOutcome outcome;
  outcome.install_dir = install_dir;
  outcome.files = {program, std::string(kManifestName)};
  outcome.sandboxed = true;
  outcome.system_touched = false;
  return outcome;
}

SystemRequestForm request_system_level(const ToolchainSpec& spec, std::string reason) {
  return SystemRequestForm{spec.tool,        spec.source, spec.version, spec.sha256, std::move(reason),
                           std::string(kAwaitingConfirmation), now_millis()};
}

PlatformReleaseNote note_platform_release(const ToolchainSpec& spec) {
  return PlatformReleaseNote{spec.tool, spec.version, std::string(kPlatformReleaseNote), false};
}

}  // namespace kestro::toolchain_sandbox
