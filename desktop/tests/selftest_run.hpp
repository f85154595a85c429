// Runs the executable with a self-test switch and splits what it printed,
// for the tests of the self-tests' protocols.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestro/process.hpp"

namespace kestro::test {

struct Output {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// The executable started with `sw` in the workspace root `root`.
inline CmdSpec switch_spec(std::string_view sw, const std::filesystem::path& root) {
  return CmdSpec::make(KESTRO_EXE, root).arg(std::string(sw)).env_set("KESTRO_WORKSPACE_ROOT", root.string());
}

inline Output run_spec(const CmdSpec& spec) {
  const OpContext ctx = OpContext::make("selftest", "selftest", context::PermissionScope::Admin, "selftest");
  auto out = ProcessManager().run(ctx, spec, std::chrono::seconds(120));
  if (!out) throw std::runtime_error(out.error().display());
  Output r{out->exit_code, {}, out->stderr_text};
  std::string_view rest = out->stdout_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    r.lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return r;
}

inline Output run_switch(std::string_view sw, const std::filesystem::path& root) {
  return run_spec(switch_spec(sw, root));
}

// Checks the run's lines: an expected line ending in "*" only has to start
// with the text before it.
inline void expect_lines(const Output& r, const std::vector<std::string>& want) {
  ASSERT_EQ(r.lines.size(), want.size()) << fmt::format("{}", fmt::join(r.lines, "\n")) << "\n" << r.err;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*')) {
      EXPECT_TRUE(r.lines[i].starts_with(std::string_view(want[i]).substr(0, want[i].size() - 1))) << r.lines[i];
    } else {
      EXPECT_EQ(r.lines[i], want[i]);
    }
  }
}

}  // namespace kestro::test
