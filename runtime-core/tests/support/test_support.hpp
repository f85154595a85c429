// Helpers shared by the tests: temporary folders and environment guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kestro::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_text(const std::filesystem::path& p);

// Runs `command` with /bin/sh and returns all it wrote to standard output;
// its wait status goes to `status` when given (-1 when it could not start).
std::string shell_out(const std::string& command, int* status = nullptr);

// Whether process `pid` is gone (or a zombie waiting to be reaped), waiting
// up to five seconds for it: SIGKILL is delivered asynchronously, so a
// killed process can still be running right after the kill.
bool process_ends(int pid);

// Whether `done` holds within `tenths` tenths of a second, asked every
// 50 ms: for what another process does, which no clock seam reaches.
template <class F>
bool eventually(F&& done, int tenths = 300) {
  for (int i = 0; i < tenths * 2; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The exit code of child `pid` (128 + the signal for one a signal ended)
// once it ends within `tenths` tenths of a second, reaping it; none when it
// runs on.
std::optional<int> exit_code_within(int pid, int tenths);

// Shell text that writes to `file_word` (a shell word, quoted as the script
// needs) what names, for read_pid, the shell running the text (`Shell`: what
// $$ says inside) or its only child (`OnlyChild`: what $! says right after a
// lone `... &`). A command runs in a PID namespace of its own with a /proc of
// its own, so its ids mean other processes out here and it cannot learn
// ours: the text names the process by its id there, its start time and its
// PID namespace. The file appears whole, through a rename, so a test that
// watches for it never reads it empty; `through_rename` false spares the
// rename's process start where the file is read only once the run is over
// and the run has little time.
enum class Whose { Shell, OnlyChild };
std::string sh_write_pid(Whose whose, std::string_view file_word, bool through_rename = true);

// What sh_write_pid writes, for the calling process itself.
std::string own_pid_token();

// An id no process has (above any pid_max): process_ends says yes at once
// and a signal to it reaches nobody.
inline constexpr int kGonePid = 0x7fffffff;

// The id, as this test knows it, of the process that `file` (written by
// sh_write_pid) names, found now: kGonePid when no such process lives any
// more, or when the file names none.
int read_pid(const std::filesystem::path& file);

void write_text(const std::filesystem::path& p, std::string_view bytes);

// A loopback port nothing listens on: bound by the system's choice and
// closed again at once (free only by chance afterwards, which tests accept).
std::uint16_t closed_port();

// The folder of build-installed tools, from KESTRO_TEST_TOOLS; their commands
// (tsc, kotlinc) are linked into its "bin" folder.
std::filesystem::path tools_dir();

}  // namespace kestro::test
