// Small, complete sample projects ("测试工程") for tests and tools: a
// TypeScript page and command-line programs in Python, Kotlin and Rust,
// all implementing the same hour-of-day greeting, so their content is known
// in advance and can be recognised afterwards. Nothing else in the program
// calls this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro::test_project_gen {

struct TestProjectSpec {
  std::string language;      // "ts", "python", "kotlin" or "rust" (trimmed, any case)
  std::string project_name;  // folder name under the root, written into several files
};

struct TestProject {
  std::filesystem::path project_dir;  // root / trimmed name, as joined (not canonical)
  std::vector<std::string> files;     // relative, "/" separators, ascending bytes
  std::string entry_file;             // relative path of the entry file
  bool logic_present = false;
  bool operator==(const TestProject&) const = default;
};

// Writes the language's set into <root>/<name>, replacing a folder that is
// already there. Errors: Other "project_name 不能为空" for a blank name;
// NotFound for a language without a set; OutOfWorkspace when the name would
// leave the root (absolute, "..", the root itself) or an existing entry on
// the way is a link that leads out of it (checked before anything is
// removed); Io "path contains a NUL byte" for a NUL in the name, or with
// the system's text. A failure while writing leaves the files written so far.
Result<TestProject> generate(const TestProjectSpec& spec, const std::filesystem::path& root);

// The three band words and the language's greeting function name in
// `content` (case-sensitive); false for a language without a set. The
// language must already be normalised.
bool logic_present(std::string_view content, std::string_view language);

// Exactly "ts", "python", "kotlin" and "rust".
bool has_template(std::string_view language);

// "morning" for 5..=11, "afternoon" for 12..=17, "evening" otherwise.
std::string_view band_for_hour(std::uint32_t hour);

// {"project_dir", "files", "entry_file", "logic_present"} in that order.
json::Ordered to_ordered(const TestProject& p);
// All four keys required; unknown keys ignored; Serialize with the reader's
// text ("invalid type: null, expected struct TestProject", ...).
Result<TestProject> from_json(const json::Value& v);

}  // namespace kestro::test_project_gen

namespace kestro {
using test_project_gen::TestProject;
using test_project_gen::TestProjectSpec;
}  // namespace kestro
