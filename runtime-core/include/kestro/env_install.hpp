// The toolchain install catalogue: the built-in list of installable
// development tools, the order in which a tool and its dependencies are
// installed, the check that a download address lies in a trusted vendor
// domain, and an installer for tools that are one program file (with a
// backup and a rollback). A plan starts each tool's "--version" probe, one
// after another, on the caller's thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/environment.hpp"
#include "kestro/error.hpp"

namespace kestro::env_install {

namespace fs = std::filesystem;

// One installable tool.
struct CatalogEntry {
  std::string name;      // the tool's key in the catalogue
  std::string category;  // the tool family
  std::string download_url;
  std::string homepage;
  std::vector<std::string> os;        // from "windows", "macos", "linux"
  std::string version;                // the version the catalogue installs
  std::vector<std::string> programs;  // probed in order; the first names the program file
  std::vector<std::string> depends_on;
  std::optional<std::string> sha256;  // the vendor installer's digest, 64 lower-case hex digits
};

// One tool of a plan. Not the project plan's step: the namespace keeps the
// two apart.
struct PlanStep {
  std::string name;
  std::string category;
  std::string version;                       // the catalogue's
  std::optional<std::string> found_version;  // the installed tool's version line
  std::size_t index = 0;                     // position in the plan, from 0
  bool installed = false;
  bool operator==(const PlanStep&) const = default;
};

struct InstallPlan {
  std::string target;
  std::vector<PlanStep> steps;        // dependencies first
  std::vector<std::string> missing;   // step names not installed, in step order
};

// The probe result of one tool: the environment report's row status.
using ToolStatus = environment::ToolStatus;

// Records for callers that log a multi-step install; no operation here
// fills them. Not the version installer's outcome: the namespace keeps the
// two apart.
struct StepRecord {
  std::string name;
  bool ok = false;
  std::string message;
};
struct InstallOutcome {
  std::string target;
  std::vector<StepRecord> steps;
  bool success = false;
};

// The 14 built-in entries, in catalogue order.
std::vector<CatalogEntry> catalog();

// The first entry whose name equals `name` byte for byte.
std::optional<CatalogEntry> find_entry(const std::vector<CatalogEntry>& entries, std::string_view name);

// Probes the programs in order with "--version" (each under the version
// probe time-out); the first that prints a version line on standard output
// and exits 0 answers. Never fails: a program that cannot start is absent.
ToolStatus detect_path(std::string_view tool, const std::vector<std::string>& programs);

// Installation order of `name` and its dependencies: a depth-first walk,
// every dependency before the tools needing it, each name once, in
// first-visit order. InvalidState "依赖环：{name}" when a name is met again
// while it is still being visited; NotFound "工具不在目录：{name}" for a name
// the entries lack.
Result<std::vector<std::string>> topo_order(const std::vector<CatalogEntry>& entries, std::string_view name);

// Walks the built-in catalogue (or `entries`) from `name` and probes every
// step; the walk's error is the result. Found versions are not compared
// with the catalogue's, nor is `os` consulted.
Result<InstallPlan> resolve_plan(std::string_view name);
Result<InstallPlan> resolve_plan(const std::vector<CatalogEntry>& entries, std::string_view name);

// Whether the entry exists for the platform this program runs on.
bool os_compatible(const CatalogEntry& entry);

// Plain substring test: "18" matches "clang version 1.18".
bool version_matches(std::string_view actual, std::string_view wanted);

// The host of an address: after the first "://", up to the first "/", "?",
// ":" or "#", trimmed, every leading "www." removed, ASCII lower-cased.
// None when nothing is left, and none when the address carries user
// information ("user@host", "host:pass@evil"): the text before the "@"
// would otherwise pass for the host.
std::optional<std::string> url_host(std::string_view url);

// The trusted vendor domains, in order.
const std::vector<std::string>& trusted_domains();

// Whether the address's host is a trusted domain or any sub-domain of one
// (a full stop before the domain). A host holding anything but ASCII
// letters, digits, "-" and "." is never trusted.
bool domain_trusted(std::string_view url);

// The program file of an entry: its first program (else its name) with the
// platform's executable suffix; the backup adds ".bak".
std::string program_file_name(const CatalogEntry& entry);
std::string backup_file_name(const CatalogEntry& entry);

// What verify found.
struct Verification {
  bool present = false;
  std::optional<std::string> version;
  bool operator==(const Verification&) const = default;
};

// A tool installer; verify, install, rollback.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Verification verify(const CatalogEntry& entry, const fs::path& folder) const = 0;
  virtual Status install(const CatalogEntry& entry, const fs::path& source, const fs::path& folder) const = 0;
  virtual Status rollback(const CatalogEntry& entry, const fs::path& folder) const = 0;
};

// Tools that are one program file; holds no data.
class PortableInstaller final : public Installer {
 public:
  // Whether the program file is in `folder`, and the version line it prints
  // for "--version" (under the version probe time-out). Never fails.
  Verification verify(const CatalogEntry& entry, const fs::path& folder) const override;
  // Creates `folder` ("create {}: {}"), moves an existing program file to
  // the backup, replacing an earlier backup ("backup {}: {}"), and copies
  // `source` in its place ("install {} -> {}: {}"); all Io. A failed copy
  // leaves the backup in place for rollback.
  Status install(const CatalogEntry& entry, const fs::path& source, const fs::path& folder) const override;
  // Deletes the program file (a failure is ignored) and renames the backup,
  // if any, back ("restore {}: {}", Io).
  Status rollback(const CatalogEntry& entry, const fs::path& folder) const override;
};

}  // namespace kestro::env_install
