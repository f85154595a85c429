// The process runner: starts one external program, captures its standard
// output and standard error as text and waits for it under a time limit,
// killing the program together with everything it started when the limit
// passes.
//
// Every run has a keeper: a small process of ours that shares our memory
// (so starting it copies nothing) and is the started program's parent.
// Where the system allows it, the keeper is the first process of a PID
// namespace and a mount namespace of the run's own: whatever the program
// starts stays in it however it detaches (a new group, a new session, a
// parent that exits first), cannot stop or kill the keeper, and ends when
// the keeper ends. A run ends its keeper, and so every process of the run,
// at the time limit, at a cancel, once the program has exited and its
// output is read, and when this process dies. Inside, the run is a small
// machine of its own: process ids are the namespace's (the program's parent
// is 1), /proc is a fresh one that shows exactly them, and /tmp is an empty
// folder of the run's own on the user's disk (TMPDIR names it; see
// process::run_tmp_parent) that ends with the run, so names made from
// process ids never meet another run's, and what a command writes there
// costs disk, not memory. What the run's /tmp passes through from the
// machine's /tmp is told at process::tmp_entries_named. Where the run's
// folder cannot be made, the run keeps its own process ids and /proc and
// uses the machine's /tmp, with TMPDIR as the machine has it (never a
// memory-backed tmpfs). Where no such namespaces can be made, the keeper is
// a child subreaper that holds the same processes with weaker guarantees,
// and the command shares the machine's process ids, /proc and /tmp (see
// process.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kestro/context.hpp"
#include "kestro/error.hpp"

namespace kestro {

// A command to run.
struct CmdSpec {
  // A name looked up on the child's own PATH, or a path (anything holding a
  // "/"), which is taken as it is, relative to `cwd`.
  std::string program;
  std::vector<std::string> args;
  // The child's working folder; empty means this process's own.
  std::filesystem::path cwd;
  // Set on top of the inherited environment, in order; a later pair
  // replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Names taken out of the inherited environment before `env` is applied;
  // "*" matches any run of characters ("KESTRO_*TOKEN*").
  std::vector<std::string> env_removed;

  static CmdSpec make(std::string program, std::filesystem::path cwd);

  CmdSpec& arg(std::string a) & {
    args.push_back(std::move(a));
    return *this;
  }
  CmdSpec&& arg(std::string a) && {
    args.push_back(std::move(a));
    return std::move(*this);
  }
  CmdSpec& env_set(std::string name, std::string value) & {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  CmdSpec&& env_set(std::string name, std::string value) && {
    env.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  CmdSpec& env_remove(std::string pattern) & {
    env_removed.push_back(std::move(pattern));
    return *this;
  }
  CmdSpec&& env_remove(std::string pattern) && {
    env_removed.push_back(std::move(pattern));
    return std::move(*this);
  }
};

// The result of a finished run. Output bytes are decoded as UTF-8 with each
// invalid sequence replaced by U+FFFD.
struct CmdOutput {
  // The child's exit status; 128 + the signal number when a signal ended it.
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // Bytes left out of the middle of each stream when the run kept only a
  // head and a tail (process::cut_note marks the place in the text).
  std::uint64_t stdout_cut = 0;
  std::uint64_t stderr_cut = 0;
  bool operator==(const CmdOutput&) const = default;
};

// Stateless; one value serves any number of runs, from any threads.
class ProcessManager {
 public:
  // Runs `spec` and blocks until the child has exited or been killed. The
  // context is accepted for the caller's bookkeeping; callers check the
  // permission scope themselves. A non-zero exit code is a result, not an
  // error.
  //
  // The child leads a process group of its own. When `timeout` passes the
  // child and every descendant it has (wherever it moved) are killed and the
  // result is Timeout "command {} exceeded {}" (the program as a quoted debug
  // string, the limit as "30s", "1.5s", ...). Output is read until both
  // pipes close, but never past the deadline and never longer than
  // `kDrainAfterExit` after the child itself has exited, so a background
  // descendant holding the pipes cannot keep the run alive; descendants
  // still running then are killed, as a CI runner ends a job's leftovers:
  // nothing a command starts outlives its run.
  //
  // At most `keep_bytes` of each stream are kept (see RawRun::keep_bytes);
  // memory stays bounded by that however much the child writes.
  //
  // Failures: Io "spawn {}: {}" when the program cannot be started (not
  // found, not executable, bad working folder; "Stale file handle" when the
  // run's /tmp folder was swapped for another before the run could bind it,
  // see RawFailure); Io "command {} lost its
  // keeper (signal {}); the command was killed" when the run's keeper died
  // before the child's end was known (RawFailure::keeper_lost; without
  // " (signal {})" when no signal ended it); Io "try_wait: {}" when the
  // child cannot be waited for.
  Result<CmdOutput> run(const OpContext& ctx, const CmdSpec& spec, std::chrono::nanoseconds timeout,
                        std::size_t keep_bytes = kKeepAll) const;

  static constexpr std::chrono::milliseconds kDrainAfterExit{2000};
  static constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);
};

namespace process {

// How a search path is spelled and which folders lead a rebuilt one.
struct PathRules {
  char separator = ':';
  // Always placed first in a rebuilt path, existing or not.
  std::vector<std::string> system_dirs;
  // Variable names and folders compared without regard to ASCII case.
  bool fold_case = false;
};

// This machine's rules: ':' and the folders of the system's own programs.
const PathRules& host_path_rules();

// A path source longer than this many bytes, or with more entries than
// kPathMaxEntries, is rebuilt.
inline constexpr std::size_t kPathMaxBytes = 4096;
inline constexpr std::size_t kPathMaxEntries = 64;
// A rebuilt path stops taking folders of the own path once it holds this many.
inline constexpr std::size_t kRebuiltMaxEntries = 34;

// Appends one folder: white space trimmed at both ends, then trailing
// backslashes, then trailing forward slashes removed; nothing when that
// leaves nothing or when the folder's key (ASCII lower-cased under
// `fold_case`) is already in `keys`. The first spelling of a folder wins.
void push_dir(std::vector<std::string>& entries, std::set<std::string>& keys, std::string_view dir,
              bool fold_case);

// The number of entries of a search path: segments between separators that
// are not blank.
std::size_t path_entry_count(std::string_view path, char separator);

// The search path a child gets, decided from the caller's override (the
// value of a PATH entry in CmdSpec::env) and this program's own PATH.
// No value: the path is short enough and is left as it is. Otherwise the
// rebuilt path: the system folders, every segment of the override, then the
// existing folders of the own path (as `is_dir` tells) in their order,
// without repeats, while the total stays under kPathMaxBytes and the list
// under kRebuiltMaxEntries.
std::optional<std::string> rebuild_path(std::optional<std::string_view> override_path, std::string_view own_path,
                                        const PathRules& rules,
                                        const std::function<bool(const std::string&)>& is_dir);

// The value of the first pair named PATH (compared under the rules' case
// folding), if any.
std::optional<std::string_view> path_override(const std::vector<std::pair<std::string, std::string>>& env,
                                              const PathRules& rules);

// Whether an environment variable name matches a pattern where "*" stands
// for any run of characters.
bool name_matches(std::string_view pattern, std::string_view name);

// What a command the cloud runs keeps of each output stream: its first and
// its last MiB. A result thus holds at most 4 MiB of output.
inline constexpr std::size_t kCommandOutputKept = std::size_t{2} << 20;

// The line put in place of the bytes left out of a stream's middle:
// "\n[... {n} bytes cut ...]\n".
std::string cut_note(std::uint64_t bytes_cut);

// ---- the one way the library starts a child process ----------------------

// What a raw run does with the child's standard input.
enum class Stdin {
  Inherit,  // the child reads ours
  Feed,     // the child reads `stdin_bytes`, then end of file
};

struct RawRun {
  Stdin stdin_mode = Stdin::Inherit;
  std::string_view stdin_bytes;
  std::chrono::nanoseconds timeout{std::chrono::seconds(600)};
  // After the child itself has exited, output is read until both pipes
  // close, but no longer than this (nor past the deadline). Descendants
  // still running then are killed, whatever group or session they moved to.
  std::chrono::milliseconds drain_after_exit{2000};
  // Hold the run in PID and mount namespaces of its own (its own process
  // ids and /proc, and its own /tmp where the run's folder can be made, see
  // run_tmp_parent) where the system allows them. False takes the fallback
  // a system without such namespaces gets (see process.cpp): its process
  // ids, /proc and /tmp are the machine's, and a command can stop or kill
  // its keeper.
  bool own_namespace = true;
  // At most this many bytes of each output stream are kept: the first half
  // and the last half, with cut_note(n) between them when n bytes of the
  // middle were left out (the cut moved to whole UTF-8 characters). Reading
  // goes on to the end either way; memory stays bounded by this.
  std::size_t keep_bytes = ProcessManager::kKeepAll;
  // When this descriptor turns readable the run is abandoned like a run
  // past its deadline (the whole tree killed); when it is readable before
  // the start, nothing is started. -1: never. It is only polled, never read.
  int cancel_fd = -1;
};

struct RawResult {
  std::int32_t exit_code = -1;  // 128 + signal for a child ended by a signal
  std::string out;              // raw bytes
  std::string err;
  // Bytes left out of the middle of each stream (see RawRun::keep_bytes).
  std::uint64_t out_cut = 0;
  std::uint64_t err_cut = 0;
  // The deadline passed first: the child and all its descendants were
  // killed, the output read so far is kept and exit_code means nothing.
  bool timed_out = false;
  // The cancel descriptor turned readable first: as with `timed_out`.
  bool cancelled = false;
};

// Why there is no result: the child could not be started (`at_spawn`: the
// program was not found or not executable, the working folder is missing,
// ...; ESTALE: the run's /tmp folder was no longer the one made for it when
// the run bound it, as when another account swapped it while a command held
// the runs' folder open to it) or could not be waited for. `err` is the
// errno value.
struct RawFailure {
  bool at_spawn = true;
  int err = 0;
  // The run's keeper died before the child's end was known (someone killed
  // it; a command can, where the run has no namespace of its own). `err` is
  // then ECHILD. The run killed what it could still reach of the command: in
  // a namespace of the run's own, the kernel ended every process of it.
  bool keeper_lost = false;
  int keeper_signal = 0;  // the signal that ended the keeper, 0 if none did
};

// Starts `spec` under a keeper of its own (see the top of this file) as the
// leader of a process group of its own, with a clean signal state,
// captures both output streams and waits under `how.timeout`. The program
// is looked up on the child's PATH (see CmdSpec). Only the keeper reaps the
// child and what it leaves behind, so a signal never reaches a recycled
// process id. Every process of the run is gone when this returns, however
// the run ended (without a namespace, see process.cpp for what a command
// that kills its keeper can leave). Every runner of the library (commands,
// compilers, git) is built on this.
std::expected<RawResult, RawFailure> run_raw(const CmdSpec& spec, const RawRun& how);

// Whether runs here get namespaces of their own (see RawRun::own_namespace):
// what the system allows, found once: a PID namespace with a mount
// namespace, its fresh /proc and a /tmp bound in it, all or none. A PID
// namespace alone is never used: its ids would name the wrong processes in
// the machine's /proc.
bool namespaces_available();

// Where runs with namespaces keep their /tmp: "KESTRO/run-tmp" in the
// user's cache folder (XDG_CACHE_HOME when absolute, else ~/.cache), read
// anew for every run; empty when no home folder is known. It and the
// "KESTRO" folder above it must be real folders (not links) of the
// effective user's; each is made 0700 where missing, and made 0700 again,
// with a line on standard error, where group or others can enter it (a
// command's "chmod 755" or "chmod 777" of either costs no run its own
// /tmp). A "run-tmp" that is not the user's, or not a folder (a link, say),
// is refused: it is moved aside under a dated name beside it (see
// RunTmpNews::Kind::SetAside), never deleted, and a fresh one made. Each run
// gets a folder "run-XXXXXX" (0700) there whose "tmp" (1777) is its /tmp,
// removed with everything in it once the run's last process has ended,
// however the run ended (right after the run returns, see
// settle_run_folders). What a crash of this program left there is removed
// when a process first makes a run's folder there; a folder still in use,
// by this process or another, is never touched (a run holds a lock on it),
// nor one that is not the user's (another account could leave one while the
// folder was open).
//
// Where the folder cannot be used (no home is known, the cache cannot be
// written, a "KESTRO" of another account's or a link, a refused "run-tmp"
// that cannot be moved aside), runs with namespaces keep their own process
// ids and /proc but use the machine's /tmp, with TMPDIR as the machine has
// it; the cause is told once on standard error and to the listener (see
// listen_to_run_tmp).
std::filesystem::path run_tmp_parent();

// Why runs cannot keep their /tmp below a value of run_tmp_parent.
struct RunTmpFault {
  enum class Why {
    NoHome,      // no home folder is known: `folder` is empty
    OtherOwner,  // `folder` belongs to the account `owner`
    NotAFolder,  // `folder` is another kind of file (`mode`), a link say
    NotPrivate,  // group or others can enter `folder` (`mode`) and it could
                 // not be made private again (`err`)
    System,      // the system refused a step at `folder` (`err`)
  };
  Why why = Why::System;
  std::filesystem::path folder;  // the runs' folder or one of those above it
  std::string cause;             // in English, as standard error tells it
  int err = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  // OtherOwner or NotAFolder of the runs' folder itself: why it could not
  // be moved aside (an errno value; 0 where that was not tried).
  int aside_err = 0;

  // "{folder}: {cause}", or the cause alone when there is no folder.
  std::string text() const;
};

// What runs find of their folder as they go, told to the listener.
struct RunTmpNews {
  enum class Kind {
    Fallback,  // runs use the machine's /tmp from now on: `fault` says why
    Restored,  // after a Fallback, runs keep a /tmp of their own again
    SetAside,  // the runs' folder was refused (`fault`): it was moved to
               // `moved_to`, and a fresh one made in its place
  };
  Kind kind = Kind::Fallback;
  std::filesystem::path parent;  // the runs' folder (a run_tmp_parent value)
  RunTmpFault fault;             // Fallback, SetAside
  std::filesystem::path moved_to;  // SetAside
};

// Sets the one listener of the process for news of the runs' folder, in
// place of the one before (an empty function: none). A Fallback is told
// when runs of a parent first fall back, and again only when the cause
// changes; Restored only after a Fallback of the same parent; every
// SetAside as it happens. The listener is called on whichever thread readies
// the folder (the thread running a command, or the one of prepare_run_tmp)
// with a lock held that keeps the news in order: it must never wait, start
// a run or set the listener.
void listen_to_run_tmp(std::function<void(const RunTmpNews&)> listener);

// Returns once the folders of every run that has ended are removed: their
// removal follows the run's end on a thread of its own, so that no caller
// waits for the disk (what is left at the process's exit is removed then).
void settle_run_folders();

// For the program's start, off the window's thread: readies `parent` (a
// value of run_tmp_parent) as the first run would (made where missing, made
// private again where it was open, a refused one moved aside) and removes
// what runs of ended processes left there, so that what a crash left does
// not wait for the program's first command. Returns why runs cannot keep
// their /tmp there; the listener hears it as a run's would (see
// listen_to_run_tmp). Where runs get no namespaces (the folder is not used)
// only the leftovers of an existing, usable folder are removed, and nothing
// is returned or told.
std::expected<void, RunTmpFault> prepare_run_tmp(const std::filesystem::path& parent);

// A run with a /tmp of its own still sees two kinds of entries of the
// machine's /tmp, bound in as they are: "/tmp/.X11-unix" (so a command
// reaches the display), and every existing entry the run is pointed at by
// path. Those are found here: adds to `names` the first name after every
// "/tmp/" in `text` that starts a path (at the start of the text or after a
// character that cannot be part of a path, such as a space, a quote, "=" or
// ":"). A name ends at "/", white space, a quote or a character the shell or
// a path list gives meaning (;:,&|<>(){}$*?\`); "." and ".." are no names.
// The run's working folder, program, arguments and every variable of its
// environment are read this way, so a working folder, a home, an output
// folder, an ssh agent's or a bus's socket named under /tmp stay the
// machine's own.
void tmp_entries_named(std::string_view text, std::set<std::string>& names);

// Every live descendant of `root` (its children, theirs, and so on), found
// through the parent ids in /proc; `root` itself is not listed. A snapshot:
// processes may come and go while it is taken.
std::vector<pid_t> descendants_of(pid_t root);

}  // namespace process
}  // namespace kestro
