/*
 * Locates the checked-in Xcode fixtures, compares generated trees against golden trees file by
 * file, and runs outside tools (node with the fixture script list_project.js, and xmllint) through
 * static_check::run_tool, turning every failure into printable text. Tool results are returned as
 * strings so a test can assert on them directly, with an empty string as the success answer where
 * no output is wanted. PrintTo formats a CheckReport field by field for gtest failure messages.
 */
#include "xcode_fixture.hpp"

#include <algorithm>
#include <cstdlib>

#include "kestro/static_check.hpp"
#include "test_support.hpp"

namespace kestro::test {
namespace fs = std::filesystem;

fs::path xcode_fixture(std::string_view rel) {
  const char* src = std::getenv("KESTRO_SOURCE_DIR");
  // Without KESTRO_SOURCE_DIR the path is relative to the current directory.
  return fs::path(src ? src : ".") / "runtime-core/tests/fixtures/xcode" / std::string(rel);
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // overwrite_existing lets a copy land on a tree that already holds some of the files.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::vector<std::string> relative_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Sorting makes the result independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> golden_mismatches(const fs::path& expected, const fs::path& actual) {
  std::vector<std::string> out;
  // Only files under expected are checked; extra files under actual are never reported.
  for (const auto& rel : relative_files(expected)) {
    if (!fs::exists(actual / rel)) {
      out.push_back(rel + ": missing");
      continue;
    }
    const std::string want = read_text(expected / rel);
    const std::string got = read_text(actual / rel);
    if (want == got) continue;
    std::size_t at = 0, line = 1;
    while (at < want.size() && at < got.size() && want[at] == got[at]) {
      if (want[at] == '\n') ++line;
      ++at;
    }
    out.push_back(rel + ": differs at line " + std::to_string(line));
  }
  return out;
}

namespace {

std::string run(const std::string& program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env, bool want_stdout) {
  static_check::ToolRun r;
  r.program = program;
  r.args = std::move(args);
  r.env = std::move(env);
  // Each tool run is capped at 60 seconds.
  r.timeout = std::chrono::seconds(60);
  auto out = static_check::run_tool(r);
  if (!out) return "cannot run " + program + ": " + out.error().display();
  if (out->exit_code != 0) return program + " exited " + std::to_string(out->exit_code) + ": " + out->err;
  // On success with stdout not wanted the result is empty, so an empty xmllint_complaint means the
  // file was accepted.
  return want_stdout ? out->out : std::string();
}

}  // namespace

std::string list_project(const fs::path& pbxproj) {
  return run("node", {xcode_fixture("list_project.js").string(), pbxproj.string()},
             {{"NODE_PATH", (tools_dir() / "node_modules").string()}}, true);
}

std::string xmllint_complaint(const fs::path& file) { return run("xmllint", {"--noout", file.string()}, {}, false); }

}  // namespace kestro::test

namespace kestro {

void PrintTo(const CheckReport& r, std::ostream* os) {
  *os << "{engine " << r.engine << ", status " << static_check::status_name(r.status) << ", error_count "
      << (r.error_count ? std::to_string(*r.error_count) : "none") << ", passed " << r.passed << ", clean " << r.clean
      << ", note " << (r.note ? *r.note : "none") << ", issues [";
  for (const auto& i : r.issues) *os << "\n  " << i.file << ":" << i.line << " " << i.kind << " " << i.message;
  *os << "]}";
}

}  // namespace kestro
