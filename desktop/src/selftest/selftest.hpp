// The built-in self-tests started by a switch as the first argument. Each
// runs on the console, writes its protocol to standard output (a header,
// tagged step lines, a verdict) and returns the process's exit status:
// 0 passed, 1 failed, 101 when a setup step it cannot go on without failed.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "kestro/error.hpp"

namespace kestro::selftest {

inline constexpr int kPassed = 0;
inline constexpr int kFailed = 1;
inline constexpr int kStopped = 101;
// "--p07b-smoke" without a job id to read.
inline constexpr int kNoJobId = 2;

// The embedded executor runs two real tasks from an in-process mock router.
int executor_smoke();
// The watchdog heals a crash, a lost router and a heartbeat time-out.
int watchdog_smoke();
// The cloud client against the in-process mock cloud.
int cloud_smoke_mock();
// The same road against the real cloud; after a failed check the mock cloud
// test runs, and the status stays failed (or its set-up stop) whatever it
// says.
int cloud_smoke();
// Read-only: one cloud project's status ("KESTRO_P07_PROJECT_ID").
int p07_smoke();
// Read-only: one agent job's status and first events ("KESTRO_P07_JOB_ID",
// without which it returns kNoJobId).
int p07b_smoke();
// Master key, credential store, data protection and redaction on the real
// Secret Service.
int credential_smoke();
// The local capabilities behind the workbench page's project commands, on
// the real project controller. Its status is not the process's: the entry
// exits with 0 whenever it returns.
int ui_smoke();

// One protocol line on standard output, flushed at once so that a reader
// following the run sees each step as it ends.
void line(std::string_view text);
template <class... Args>
void line(fmt::format_string<Args...> f, Args&&... args) {
  line(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
}

// A setup step failed: the step's label and the error go to standard error
// and nothing more to standard output. Returns kStopped.
int stopped(std::string_view label, std::string_view error);
inline int stopped(std::string_view label, const Error& error) { return stopped(label, error.display()); }
// The same for a step without a label: only the error's text goes out.
int stopped_unlabelled(const Error& error);

}  // namespace kestro::selftest
