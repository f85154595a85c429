// Running one test of this test program as another account, for the tests
// of what another local user can and cannot reach. The child test finds the
// folder it was handed in KESTRO_CHILD_DIR and does nothing without it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kestro/process.hpp"

namespace kestro::test {

inline constexpr const char* kChildDir = "KESTRO_CHILD_DIR";

// Runs the test `name` of this program as `uid` (through setpriv) with `dir`
// handed over; its output is shown when it fails.
inline void run_child_as(uid_t uid, const std::string& name, const std::filesystem::path& dir) {
  CmdSpec spec;
  spec.program = "setpriv";
  spec.args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups",
               std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name};
  spec.env_set(kChildDir, dir.string());
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;
  how.timeout = std::chrono::seconds(120);
  const auto r = process::run_raw(spec, how);
  ASSERT_TRUE(r.has_value()) << "setpriv could not be started";
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

// The folder a parent test handed over; none outside such a run.
inline std::optional<std::filesystem::path> child_dir() {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace kestro::test
