// The Python adapter: requirements.txt around the workspace's sources, and
// the check through "python3 -m py_compile" or, without an interpreter, the
// structural scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/kt.hpp"
#include "kestro/language_adapter.hpp"
#include "kestro/static_check.hpp"

namespace kestro::py {

namespace fs = std::filesystem;

using PyScan = static_check::StructuralScan;  // unterminated literals are always "string"
using PyUnit = static_check::SourceUnit;

struct PyScaffoldOutput {
  fs::path build_file;  // <workspace>/requirements.txt
  std::string text;
  std::vector<std::string> files;
};

class PyAdapter : public LanguageAdapter {
 public:
  Language language() const override { return Language::Python; }
  Result<ScaffoldResponse> scaffold(const fs::path& workspace, const ScaffoldRequest& request) const override;
  CheckReport static_check(const fs::path& workspace) const override;
};

Result<PyScaffoldOutput> assemble_py(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files);
Result<std::vector<std::string>> collect_py_manifest(const fs::path& workspace);
// *.py below the root, outside virtual environments, caches and build folders.
Result<std::vector<fs::path>> collect_py_files(const fs::path& root);

PyScan scan_py(std::string_view text);
// By exception name (trimmed, whole, case-sensitive).
std::string_view map_py_error(std::string_view error_name);
// Reads `File "x", line N` locations and the "...Error: message" lines after
// them, and py_compile's one-line form of indentation errors, "Sorry:
// <name>: <message> (<file>, line N)", whose file is the bare name.
std::vector<CheckIssue> read_python_diagnostics(std::string_view stderr_text);

// The interpreter is KESTRO_PYTHON, else "python3"; its byte-code cache goes
// to a temporary folder, never into the workspace. Never fails.
CheckReport check_py_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool);
CheckReport check_py_workspace(const fs::path& workspace);

}  // namespace kestro::py
