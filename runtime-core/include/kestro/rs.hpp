// The Rust adapter: Cargo.toml around the workspace's sources, and the check
// through "rustc --emit=metadata" on the crate root or, without a compiler,
// the structural scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/kt.hpp"
#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro::rs {

namespace fs = std::filesystem;

struct RsScan {
  std::vector<static_check::BracketEvent> brackets;
  std::vector<static_check::OpenLiteral> unterminated;  // "string", "char", "block comment", "raw string"
};
using RsUnit = static_check::SourceUnit;

struct RsScaffoldOutput {
  fs::path build_file;  // <workspace>/Cargo.toml
  std::string text;
  std::vector<std::string> files;
};

class RustAdapter : public LanguageAdapter {
 public:
  Language language() const override { return Language::Rust; }
  Result<ScaffoldResponse> scaffold(const fs::path& workspace, const ScaffoldRequest& request) const override;
  CheckReport static_check(const fs::path& workspace) const override;
};

Result<RsScaffoldOutput> assemble_rs(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files);
Result<std::vector<std::string>> collect_rs_manifest(const fs::path& workspace);
// *.rs below the root, outside .git/dist/build/target/.kestro/node_modules.
Result<std::vector<fs::path>> collect_rs_files(const fs::path& root);

RsScan scan_rs(std::string_view text);
std::string_view map_rustc_kind(std::string_view message);
// "error[...]: message" followed by its "--> file:line:col" location.
std::vector<CheckIssue> read_rustc_diagnostics(std::string_view stderr_text);

// rustc takes one crate root per run, never a list of files: src/main.rs,
// else src/lib.rs (as a library), else main.rs or lib.rs at the top, else
// the only source, else each source in turn; always edition 2021.
struct CrateRoot {
  std::string path;
  bool library = false;
  bool operator==(const CrateRoot&) const = default;
};
std::vector<CrateRoot> crate_roots(const std::vector<RsUnit>& units);

// rustc is KESTRO_RUSTC, else "rustc". Never fails.
CheckReport check_rs_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool);
CheckReport check_rs_workspace(const fs::path& workspace);

}  // namespace kestro::rs
