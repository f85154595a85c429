// Start-up timing marks, for finding where the window's start-up time goes.
// Off unless KESTRO_START_TRACE is set; then each mark writes one line
//   [start] <ms since t0> <what>
// to standard error. t0 is the value of KESTRO_START_TRACE when it is a
// CLOCK_MONOTONIC instant in nanoseconds (a benchmark that starts the process
// passes its own start instant), else the first mark. Thread-safe.
#pragma once

#include <string_view>

namespace kestro::start_trace {

bool enabled();
void mark(std::string_view what);

}  // namespace kestro::start_trace
