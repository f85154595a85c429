#include "shell/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestro::threads {
namespace {

// Constant-initialised, so a scope made during static initialisation (a
// test program naming its main thread) finds it ready.
thread_local Role t_role = Role::Unnamed;
std::atomic<int> g_running{0};

std::string describe_s(Role role) { return std::string(describe(role)); }

[[noreturn]] void fail(const std::source_location& where, const std::string& what) {
  std::fprintf(stderr, "kestro: thread check failed: %s %s\n", where.function_name(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string_view describe(Role role) {
  switch (role) {
    case Role::Unnamed: return "an unnamed thread";
    case Role::Loop: return "the loop thread";
    case Role::Command: return "the command thread";
    case Role::Worker: return "the worker";
    case Role::KeyCheck: return "the master key check";
    case Role::Describer: return "the describer";
  }
  return "an unknown thread";
}

Role current() { return t_role; }

// The name the system shows for a thread (top -H, ps -L, perf, a debugger),
// at most 15 bytes. The loop thread keeps its own: it is the process's main
// thread, whose name is the process's name.
static const char* system_name(Role role) {
  switch (role) {
    case Role::Command: return "kestro-command";
    case Role::Worker: return "kestro-worker";
    case Role::KeyCheck: return "kestro-keycheck";
    case Role::Describer: return "kestro-describe";
    case Role::Loop:
    case Role::Unnamed: return nullptr;
  }
  return nullptr;
}

Named::Named(Role role, std::source_location where) : previous_(t_role), counted_(false) {
  if (previous_ != Role::Unnamed && previous_ != role)
    fail(where, "names " + describe_s(role) + " a thread that is " + describe_s(previous_) + " already");
  t_role = role;
  counted_ = previous_ == Role::Unnamed && role != Role::Loop && role != Role::Unnamed;
  if (counted_) {
    g_running.fetch_add(1);
    if (const char* name = system_name(role)) pthread_setname_np(pthread_self(), name);
  }
}

Named::~Named() {
  if (counted_) g_running.fetch_sub(1);
  t_role = previous_;
}

void expect(Role role, std::source_location where) {
  if (t_role != role) fail(where, "must run on " + describe_s(role) + ", but ran on " + describe_s(t_role));
}

void expect_not(Role role, std::source_location where) {
  if (t_role == role) fail(where, "must never run on " + describe_s(role) + ", but did");
}

int running() { return g_running.load(); }

void expect_alone(std::source_location where) {
  if (const int n = running(); n > 0)
    fail(where, "changes the environment while " + std::to_string(n) +
                    (n == 1 ? " thread of the program runs" : " threads of the program run"));
}

#if defined(__SANITIZE_THREAD__)
void handed_over(const void* object) { __tsan_release(const_cast<void*>(object)); }
void taken_over(const void* object) { __tsan_acquire(const_cast<void*>(object)); }
#endif

}  // namespace kestro::threads
