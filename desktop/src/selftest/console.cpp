/*
 * Writes the protocol to standard output and reports stops on standard error.
 */
#include <cstdio>

#include "selftest/selftest.hpp"

namespace kestro::selftest {

void line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int stopped(std::string_view label, std::string_view error) {
  // Flushing stdout first keeps earlier protocol lines ahead of the error on a shared console.
  std::fflush(stdout);
  // "%.*s" is used because a string_view need not end in a null character.
  std::fprintf(stderr, "[%.*s] failed: %.*s\n", static_cast<int>(label.size()), label.data(),
               static_cast<int>(error.size()), error.data());
  return kStopped;
}

int stopped_unlabelled(const Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.display().c_str());
  return kStopped;
}

}  // namespace kestro::selftest
