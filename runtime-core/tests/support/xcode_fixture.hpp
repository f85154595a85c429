// Helpers of the Xcode project tests: the checked-in fixtures and golden
// files, and the outside tools that judge generated files.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::test {

// <source>/runtime-core/tests/fixtures/xcode/<rel>
std::filesystem::path xcode_fixture(std::string_view rel);

// Copies a folder tree (regular files and folders).
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Every file below `expected`, relative, whose bytes differ from (or are
// missing in) the same path below `actual`, with a first differing line.
std::vector<std::string> golden_mismatches(const std::filesystem::path& expected, const std::filesystem::path& actual);

// Files below a folder as sorted relative paths.
std::vector<std::string> relative_files(const std::filesystem::path& root);

// The npm "xcode" parser's reading of a project file as one JSON line
// (targets with their sources and configurations), or the failure text.
std::string list_project(const std::filesystem::path& pbxproj);

// Empty when `xmllint --noout` accepts the file, else its complaint.
std::string xmllint_complaint(const std::filesystem::path& file);

}  // namespace kestro::test

namespace kestro {
struct CheckReport;
// Readable reports in test failures.
void PrintTo(const CheckReport& report, std::ostream* os);
}  // namespace kestro
