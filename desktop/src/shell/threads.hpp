// Which thread a function runs on, said where the function is written and
// checked where it runs.
//
// The windowed program's own threads each have one role:
//   the loop thread       GTK's event loop: the windows, the page, every GLib
//                         source, the window's start and its end. It is the
//                         thread that calls entry::run_window (or builds a
//                         window shell).
//   the command thread    runs the router's command bodies, one at a time.
//   the worker            drives the embedded executor's watchdog.
//   the master key check  asks the Secret Service once, at start.
//   the describer         reads the sizes of the files the user chose.
// A thread takes its role with a `Named` scope at its top. A function tied to
// a thread begins with `threads::expect(Role::Loop)`; one that may block (on
// the state's lock, a registration, the loop) begins with
// `threads::expect_not(Role::Loop)`. Called from the wrong thread, it aborts
// with a message naming the function, the thread it must run on and the one
// it ran on.
//
// The checks are always on, in every build: each is one read of a
// thread-local value and a compare, beside work that costs far more (a GTK
// call, a lock, a page message). The tests link the very library the program
// is made of, so a check that only Debug builds compiled would be missing
// from the tests (built RelWithDebInfo) unless the library were built twice.
// And should a misuse slip past the tests, an abort that names it is better
// than a GTK or WebKit call from a foreign thread corrupting their state.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

namespace kestro::threads {

enum class Role : std::uint8_t { Unnamed, Loop, Command, Worker, KeyCheck, Describer };

// "the loop thread", "the command thread", ...; "an unnamed thread".
std::string_view describe(Role role);

// The calling thread's role.
Role current();

// Gives the calling thread `role` while the scope lives. A thread that has
// a role already may take the same one again (a window shell built on the
// thread that runs the window), never another: that aborts.
class Named {
 public:
  explicit Named(Role role, std::source_location where = std::source_location::current());
  ~Named();
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;

 private:
  Role previous_;
  bool counted_;
};

// Aborts unless the calling thread has `role`.
void expect(Role role, std::source_location where = std::source_location::current());
// Aborts when the calling thread has `role`.
void expect_not(Role role, std::source_location where = std::source_location::current());

// How many of the program's own threads (every role but the loop's) run now.
int running();
// Aborts while any of them runs: for changes of the process's environment,
// which glibc does not guard against a getenv on another thread.
void expect_alone(std::source_location where = std::source_location::current());

// Hand-overs that ThreadSanitizer cannot see, because the queue between the
// threads synchronises with locks of an uninstrumented library (GLib's idle
// queue): the sender marks the object handed over before it lets go, the
// receiver marks it taken before it reads it, and the tool orders the two.
// Nothing in other builds.
#if defined(__SANITIZE_THREAD__)
void handed_over(const void* object);
void taken_over(const void* object);
#else
inline void handed_over(const void*) {}
inline void taken_over(const void*) {}
#endif

}  // namespace kestro::threads
