// What the start tells a person when the program's data cannot be opened,
// or had to be set aside, in the window's language: which folder (the data
// folder of the application home, or the workspace), where it is, what is
// wrong with it and what to do. A start from the desktop has no terminal,
// so each of these reaches the person in the program's message box or over
// the window, and standard error as well for scripts.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/memory.hpp"
#include "kestro/process.hpp"

namespace kestro::desktop {

// The program's message box: the text on standard error always, and in a
// dialog titled "KESTRO" with one button "知道了" when a display opens. Returns
// once the dialog is closed.
enum class MessageKind { Info, Error };
void show_message_box(std::string_view text, MessageKind kind = MessageKind::Info);

// The two folders the start writes, as the person knows them.
enum class Folder {
  Data,       // the application home's "data": settings and the instance lock
  Workspace,  // the desktop base in the workspace: the databases, the agent, the executors
};

// What keeps a folder from being written.
enum class FolderFault { None, ReadOnly, Full, NoPermission };

struct FolderCheck {
  FolderFault fault = FolderFault::None;
  std::filesystem::path checked;  // the folder tried: the one asked, or its nearest existing parent
  std::string cause;              // the system's text for the fault
};

// How much a folder must take to count as not full: a fresh database and
// its write-ahead log need more than this, so a folder that cannot take it
// cannot hold the program's data either.
inline constexpr std::size_t kProbeBytes = 64 * 1024;

// Finds out by trying whether the program can write in `folder` (or, while
// it is missing, in its nearest existing parent, where it would be made): a
// read-only file system, a file of kProbeBytes that does not fit (written to
// a nameless file that never shows, flushed so a file system that books its
// space late says so too), or a refusal. Anything else, or a path that is
// no folder, is no fault of the folder's: None.
FolderCheck check_folder(const std::filesystem::path& folder);

// The notice for a start that could not take the instance lock: the lock's
// text as it is when another start holds it ("KESTRO 已经在运行 (pid …)",
// or "刚关闭的 KESTRO (pid …) 还没有退出完…" for one still closing);
// otherwise, when the data folder cannot be written, which one, where and
// what to do, with the lock's own text as the detail.
std::string lock_failure_notice(const std::filesystem::path& data_dir, const std::string& lock_text);

// The notice for a start that could not open its data in the workspace
// folder `base`: what is wrong with the folder (check_folder) and what to
// do, or that its data cannot be opened; the start's own failure as the
// detail; and any database set aside before the failure.
std::string start_failure_notice(const std::filesystem::path& base, const Error& failure,
                                 const std::vector<memory::SetAside>& set_aside);

// The notice over the window for databases the start set aside and made
// afresh: what was damaged, where it went (nothing deleted), and what that
// means. Empty when nothing was set aside.
std::string set_aside_notice(const std::vector<memory::SetAside>& set_aside);

// The notice over the window for commands that cannot keep their /tmp in
// the runs' folder `parent` (`fault`, as the start or a command found it):
// which folder, why in plain words (and why a refused one stayed where it
// was), and what commands do instead (the machine's /tmp, their own process
// ids and /proc all the same).
std::string run_tmp_notice(const std::filesystem::path& parent, const process::RunTmpFault& fault);

// The notice for news of the runs' folder (see process::listen_to_run_tmp):
// a Fallback as above; Restored, that commands have their own /tmp again
// (and had not for a while); SetAside, which folder was refused and why,
// where it went (nothing deleted), and that commands keep their own /tmp.
std::string run_tmp_notice(const process::RunTmpNews& news);

// Notices that the program's own threads come upon after the start (the
// worker finding an executor's record it cannot use, the start's sweep or a
// command finding no folder for the commands' /tmp): each goes to standard
// error at once, and over the window as soon as there is one. Those told
// before the window is ready wait for it, so none is lost to the order of
// the start.
class LateNotices {
 public:
  // Shows one notice over the window; must never wait (App::post).
  using Show = std::function<void(const std::string& id, const std::string& text)>;

  // Any thread. A notice told again under an id still waiting replaces it;
  // once shown, the window's notice of that id takes the new text.
  void tell(std::string id, std::string text);
  // The loop thread, once the window is ready: shows what waits, then every
  // notice told from now on, through `show`.
  void attach(Show show);
  // The loop thread: nothing is shown any more (the window is going);
  // returns once no `show` runs. Notices told afterwards go to standard error only.
  void detach();
  // Every notice told so far, in order (ids and texts), for a look from
  // outside the window.
  std::vector<std::pair<std::string, std::string>> told() const;

 private:
  mutable std::mutex mutex_;  // held while `show_` runs: it never waits
  Show show_;
  bool detached_ = false;
  std::vector<std::pair<std::string, std::string>> waiting_;
  std::vector<std::pair<std::string, std::string>> told_;
};

}  // namespace kestro::desktop
