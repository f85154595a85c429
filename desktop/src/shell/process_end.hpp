// The one road out of the process that tears nothing down: every abrupt end
// of the windowed program takes it (a start that fails once threads run, a
// body or the worker still busy at the window's end, a master key check still
// waiting on the Secret Service, `restart`, a stop signal before the window's
// own handlers take over). Which thread may still run at which end is listed
// where the window starts (entry.cpp, above run_window).
//
// Nothing here waits for another thread, frees memory or runs destructors:
// threads that still run keep what they use until the process is gone. What
// the end must not leave behind is registered beforehand (`RemovedAtEnd`):
// the instance lock's file. What it may leave behind is the next start's to
// clean: the executor's lock file (taken over from a dead owner), and the
// temporary files of a write or download that was cut off (swept by name at
// the next start).
#pragma once

#include <cstddef>
#include <filesystem>

namespace kestro::shell::process_end {

// Keeps `file` on the list the end deletes, until release() or the scope's
// end (after which its owner deals with the file itself). A handful of slots;
// a path too long for one, or a full list, is not kept (the next start
// cleans it then).
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(const std::filesystem::path& file);
  ~RemovedAtEnd() { release(); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  // Takes the file off the list. Call it before the owner gives the file up,
  // so that an end never deletes a file another process has made since.
  void release();
  bool kept() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// Flushes the standard streams, deletes the files on the list and ends the
// process with `code` at once.
[[noreturn]] void now(int code);
// The same from a signal handler: only async-signal-safe calls (no flush).
[[noreturn]] void now_from_signal(int code);

}  // namespace kestro::shell::process_end
