// Runs the executable with a self-test switch and splits what it printed,
// for the tests of the self-tests' protocols.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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

inline Output split_output(int status, std::string_view out, std::string err) {
  Output r{status, {}, std::move(err)};
  while (!out.empty()) {
    const auto nl = out.find('\n');
    r.lines.emplace_back(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
  }
  return r;
}

inline Output run_spec(const CmdSpec& spec) {
  const OpContext ctx = OpContext::make("selftest", "selftest", context::PermissionScope::Admin, "selftest");
  auto out = ProcessManager().run(ctx, spec, std::chrono::seconds(120));
  if (!out) throw std::runtime_error(out.error().display());
  return split_output(out->exit_code, out->stdout_text, out->stderr_text);
}

// As run_spec, but the run shares this process's process ids (commands
// normally run in a PID namespace of their own, where this process's id
// names nobody): for a run that must see a pid of ours as a live process.
inline Output run_spec_sharing_pids(const CmdSpec& spec) {
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;
  how.timeout = std::chrono::seconds(120);
  how.own_namespace = false;
  auto out = process::run_raw(spec, how);
  if (!out) throw std::runtime_error(fmt::format("the run failed to start or be waited for: errno {}", out.error().err));
  return split_output(out->exit_code, out->out, std::move(out->err));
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
