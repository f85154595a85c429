/*
 * Builds the texts the desktop start shows when a folder cannot be written or a database had to be
 * set aside, and carries notices found later to the window. check_folder finds a folder's fault by
 * trying it: stat up to the nearest existing parent, then the file system's read-only flag, then a
 * flushed write of kProbeBytes into a nameless file. folder_notice turns that fault into advice,
 * and lock_failure_notice and start_failure_notice put it ahead of the failure's own text.
 * run_tmp_cause and the two run_tmp_notice overloads word faults of the commands' temporary
 * folder. LateNotices holds notices under one mutex until attach supplies a way to show them, and
 * stops showing after detach.
 */
#include "start_notices.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kestro/fsutil.hpp"
#include "shell/threads.hpp"

namespace kestro::desktop {

namespace fs = std::filesystem;

// Standard error is written first, so the text is out even with no display; gtk_init_check returns
// false when no display can be opened, and the function then returns after the stderr line only.
void show_message_box(std::string_view text, MessageKind kind) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The view is copied into a std::string because a string_view need not end in NUL; passing it
  // through "%s" keeps a percent sign in the text from being read as a format directive.
  const std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "知道了", GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), "KESTRO");
  // gtk_dialog_run blocks in its own loop until the button is pressed or the dialog is closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // With no main loop running, the pending events are drained after destroy so the dialog actually
  // leaves the screen before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

namespace {

// Maps an errno to the fault a person can act on; EDQUOT (quota) counts as Full, EPERM as
// NoPermission. Any other errno gives None, yet keeps the system's text in cause.
FolderCheck fault_of(int err, const fs::path& at) {
  switch (err) {
    case EROFS: return {FolderFault::ReadOnly, at, std::strerror(err)};
    case ENOSPC:
    case EDQUOT: return {FolderFault::Full, at, std::strerror(err)};
    case EACCES:
    case EPERM: return {FolderFault::NoPermission, at, std::strerror(err)};
    default: return {FolderFault::None, at, std::strerror(err)};
  }
}

// A file with no name in `dir` (or, where the file system has no such
// files, one named like every temporary file of the program and unlinked at
// once, so that the next sweep finds it should the process end in between).
int open_nameless(const fs::path& dir) {
  // O_TMPFILE makes a file with no directory entry; file systems or kernels without it fail with
  // EOPNOTSUPP, EISDIR or EINVAL, and only those three lead to the named fallback.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // Any other failure, such as EACCES, returns -1 with errno left as set, so check_folder can map
  // it.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  const fs::path named = dir / fsutil::temporary_name();
  // O_EXCL with O_NOFOLLOW refuses an existing name or a symbolic link, so the probe only ever
  // writes into a file it has just created.
  fd = ::open(named.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::unlink(named.c_str());  // its blocks stay with the open file
  return fd;
}

// A folder's name for the person and the environment variable named in the advice; both views
// point at string literals.
struct Named {
  std::string_view label;  // the folder as the person knows it
  std::string_view env;    // the variable that moves it
};

Named named(Folder which) {
  if (which == Folder::Data) return {"数据文件夹", "KESTRO_APP_ROOT"};
  // The base moves with the workspace root unless it is set itself.
  const char* base = std::getenv("KESTRO_DESKTOP_BASE");
  // An empty KESTRO_DESKTOP_BASE counts as unset.
  return {"工作区文件夹", base && *base ? "KESTRO_DESKTOP_BASE" : "KESTRO_WORKSPACE_ROOT"};
}

// What is wrong with the folder and what to do, or none when nothing is
// wrong with the folder itself.
std::optional<std::string> folder_notice(Folder which, const fs::path& folder) {
  const FolderCheck check = check_folder(folder);
  const Named n = named(which);
  switch (check.fault) {
    case FolderFault::ReadOnly:
      return fmt::format(
          "KESTRO 无法启动：{} {} 在只读的磁盘上，KESTRO 不能在这里保存数据。\n"
          "请把这块磁盘重新挂载为可写，或用环境变量 {} 给 KESTRO 另指一个可以写入的文件夹，然后重新打开 KESTRO。",
          n.label, folder.string(), n.env);
    case FolderFault::Full:
      return fmt::format(
          "KESTRO 无法启动：{} {} 所在的磁盘已满，KESTRO 不能在这里保存数据。\n"
          "请在这块磁盘上腾出空间（删除或移走不需要的文件），然后重新打开 KESTRO。",
          n.label, folder.string());
    case FolderFault::NoPermission: {
      // checked differs from folder only when the folder is missing and the refusal came at an
      // existing parent, so the text names both the parent and the folder that could not be made
      // there.
      const std::string where =
          check.checked == folder
              ? fmt::format("当前用户不能写入{} {}", n.label, folder.string())
              : fmt::format("当前用户不能写入 {}，无法在那里建立{} {}", check.checked.string(), n.label,
                            folder.string());
      return fmt::format(
          "KESTRO 无法启动：{}。\n"
          "请把这个文件夹交给当前用户或改正它的权限，或用环境变量 {} 给 KESTRO 另指一个文件夹，然后重新打开 "
          "KESTRO。",
          where, n.env);
    }
    // No fault gives no notice, so each caller falls back to its own text.
    case FolderFault::None: break;
  }
  return std::nullopt;
}

}  // namespace

FolderCheck check_folder(const fs::path& folder) {
  // An empty path is checked as the current directory.
  fs::path at = folder.empty() ? fs::path(".") : folder;
  struct stat st {};
  // Walks up one level for each ENOENT; any other stat error is the fault at the level reached.
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return fault_of(errno, at);
    fs::path up = at.parent_path();
    // A relative path runs out of parents at "" (for "a" the parent is ""), which is taken as ".",
    // so the walk ends at the current directory.
    if (up.empty()) up = ".";
    // The root is its own parent, as is "."; if even that is missing there is nothing to try, and
    // the result is None. Example: for "/x/y" with only "/x" existing, at ends as "/x".
    if (up == at) return {FolderFault::None, at, {}};
    at = std::move(up);
  }
  // A path that exists but is no directory is not the folder's fault by this check; it gives None.
  if (!S_ISDIR(st.st_mode)) return {FolderFault::None, at, {}};
  struct statvfs vfs {};
  // A read-only mount is caught from the flags without writing; a failed statvfs is passed over
  // and the write probe decides.
  if (::statvfs(at.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return fault_of(EROFS, at);
  fsutil::Fd fd(open_nameless(at));
  if (!fd) return fault_of(errno, at);
  // Built once on first use and shared by every later call.
  static const std::string zeros(kProbeBytes, '\0');
  // The loop resumes after short writes and after EINTR, so exactly kProbeBytes are written unless
  // a real error stops it.
  for (std::size_t done = 0; done < zeros.size();) {
    const ssize_t n = ::write(fd.get(), zeros.data() + done, zeros.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault_of(errno, at);
    done += static_cast<std::size_t>(n);
  }
  // The flush makes a file system that books space only at write-back report ENOSPC or EDQUOT here
  // rather than later.
  if (::fsync(fd.get()) != 0) return fault_of(errno, at);
  return {FolderFault::None, at, {}};
}

std::string lock_failure_notice(const fs::path& data_dir, const std::string& lock_text) {
  // A running or closing owner is the reason whatever the folder's state (a
  // disk can fill while the first window is open).
  if (lock_text.starts_with("KESTRO 已经在运行") || lock_text.starts_with("刚关闭的 KESTRO")) return lock_text;
  auto notice = folder_notice(Folder::Data, data_dir);
  // With the data folder writable, the lock's text is the whole notice.
  if (!notice) return lock_text;
  return fmt::format("{}\n详情：{}", *notice, lock_text);
}

std::string start_failure_notice(const fs::path& base, const Error& failure,
                                 const std::vector<memory::SetAside>& set_aside) {
  // The generic text is used only when folder_notice finds no fault in the base.
  std::string text = folder_notice(Folder::Workspace, base).value_or(fmt::format(
      "KESTRO 无法启动：打不开{} {} 里的数据。\n"
      "请检查这个文件夹，或用环境变量 {} 给 KESTRO 另指一个文件夹，然后重新打开 KESTRO。",
      named(Folder::Workspace).label, base.string(), named(Folder::Workspace).env));
  text += fmt::format("\n详情：{}", failure.display());
  // Each database set aside before the failure adds one line with its cause and new place.
  for (const memory::SetAside& s : set_aside)
    text += fmt::format("\n另外，数据库 {} 已损坏（{}），已移到 {}，没有删除。", s.database.string(), s.cause,
                        s.moved_to.string());
  return text;
}

std::string set_aside_notice(const std::vector<memory::SetAside>& set_aside) {
  // The empty string tells the caller there is nothing to show.
  if (set_aside.empty()) return {};
  std::string text;
  for (const memory::SetAside& s : set_aside)
    text += fmt::format("KESTRO 的数据库 {} 已损坏（{}），打不开。它已被移到 {}（没有删除），KESTRO 新建了一个空的数据库，照常启动。\n",
                        s.database.string(), s.cause, s.moved_to.string());
  // Each entry line ends in a newline, so this closing sentence follows on its own line once after
  // all of them.
  text += "原来数据库里的本机记录（项目记录和记忆）在新数据库里看不到了；移走的文件还在，可以从中找回。";
  return text;
}

// ---- notices found after the start ------------------------------------------

namespace {

// Why the runs' folder `parent` cannot be used, in plain words, naming the
// folder concerned as the subject or the object of the cause ("它" when it
// is the runs' folder itself).
std::string run_tmp_cause(const fs::path& parent, const process::RunTmpFault& fault) {
  using Why = process::RunTmpFault::Why;
  // itself when the faulty folder is the runs' folder; who and whom then carry the path, with the
  // space placed on the side that meets the Chinese text (after a subject, before an object).
  const bool itself = fault.folder == parent;
  const std::string who = itself ? "它" : fault.folder.string() + " ";
  const std::string whom = itself ? "它" : " " + fault.folder.string();
  // Anything neither a link nor a regular file is called a special file.
  const auto kind = [](mode_t m) {
    if (S_ISLNK(m)) return "一个链接";
    if (S_ISREG(m)) return "一个文件";
    return "一个特殊文件";
  };
  std::string cause;
  switch (fault.why) {
    case Why::NoHome: cause = "不知道主文件夹在哪里：HOME 没有设置，账户也没有登记主文件夹"; break;
    case Why::OtherOwner: cause = fmt::format("{}属于另一个账户 uid {}", who, fault.owner); break;
    case Why::NotAFolder: cause = fmt::format("{}是{}，不是文件夹", who, kind(fault.mode)); break;
    case Why::NotPrivate:
      // mode & 07777 keeps permission bits only, printed as four octal digits (for example 0755);
      // err is why changing them back failed.
      cause = fmt::format("别的账户也能进入{}（权限 {:04o}），又改不回只有自己能进：{}", whom, fault.mode & 07777,
                          std::strerror(fault.err));
      break;
    case Why::System:
      // Mapped like fault_of, plus ENOTDIR; an errno not listed falls back to the fault's own
      // text.
      switch (fault.err) {
        case EROFS: cause = fmt::format("{}在只读的磁盘上", who); break;
        case ENOSPC:
        case EDQUOT: cause = fmt::format("{}所在的磁盘已满", who); break;
        case EACCES:
        case EPERM: cause = fmt::format("当前用户不能建立或打开{}", whom); break;
        case ENOTDIR: cause = fmt::format("{}不是文件夹，或它上面的某一层不是", who); break;
        default: cause = fault.text(); break;
      }
      break;
  }
  // A nonzero aside_err means moving the folder aside failed as well, which is added to the cause.
  if (fault.aside_err != 0) cause += fmt::format("，也没能把它移开：{}", std::strerror(fault.aside_err));
  return cause;
}

}  // namespace

std::string run_tmp_notice(const fs::path& parent, const process::RunTmpFault& fault) {
  using Why = process::RunTmpFault::Why;
  const std::string cause = run_tmp_cause(parent, fault);
  // A folder that is there but refused is not one that cannot be made.
  const bool refused = fault.why == Why::OtherOwner || fault.why == Why::NotAFolder || fault.why == Why::NotPrivate;
  const char* verb = refused ? "用不了" : "建不了";
  // An empty parent leaves the path out of the sentence.
  std::string text = parent.empty() ? fmt::format("命令的临时文件夹{}（{}）", verb, cause)
                                    : fmt::format("命令的临时文件夹 {} {}（{}）", parent.string(), verb, cause);
  text += "：命令会用本机共用的 /tmp，各自的进程号和 /proc 照旧隔开。";
  // Every command looks at the folder anew; the program's HOME stays what
  // it was at the start.
  if (fault.why != Why::NoHome) text += "改正之后，下一条命令起就会重新用自己的 /tmp。";
  return text;
}

std::string run_tmp_notice(const process::RunTmpNews& news) {
  using Kind = process::RunTmpNews::Kind;
  // Fallback leaves the switch and is worded by the first overload; Restored and SetAside return
  // their own texts.
  switch (news.kind) {
    case Kind::Fallback: break;
    case Kind::Restored:
      return fmt::format("命令的临时文件夹 {} 又能用了：从这条命令起，命令又用自己的 /tmp（在这之前有一段时间用的是本机共用的 "
                         "/tmp）。",
                         news.parent.string());
    case Kind::SetAside:
      return fmt::format("命令的临时文件夹 {} 用不了（{}），已被移到 {}（没有删除）；KESTRO 新建了一个，命令照旧用自己的 "
                         "/tmp。",
                         news.parent.string(), run_tmp_cause(news.parent, news.fault), news.moved_to.string());
  }
  return run_tmp_notice(news.parent, news.fault);
}

void LateNotices::tell(std::string id, std::string text) {
  // Written before the lock is taken, so every notice reaches standard error, also after detach.
  std::fprintf(stderr, "kestro: %s\n", text.c_str());
  std::fflush(stderr);
  std::lock_guard g(mutex_);
  // told_ records each notice, whether it is shown, waiting or dropped after detach.
  told_.emplace_back(id, text);
  if (detached_) return;
  if (show_) {
    // show_ runs while the mutex is held, which is why it must never wait; a second tell from
    // inside it would deadlock on the mutex.
    show_(id, text);
    return;
  }
  // A waiting notice with the same id takes the new text and keeps its place in the queue, so each
  // id waits at most once.
  for (auto& [waiting_id, waiting_text] : waiting_) {
    if (waiting_id == id) {
      waiting_text = std::move(text);
      return;
    }
  }
  waiting_.emplace_back(std::move(id), std::move(text));
}

void LateNotices::attach(Show show) {
  threads::expect(threads::Role::Loop);
  std::lock_guard g(mutex_);
  // After detach, attach does nothing, so no window can take notices again.
  if (detached_) return;
  show_ = std::move(show);
  // Waiting notices are shown in order under the lock, so a concurrent tell blocks until the flush
  // ends and cannot jump ahead of them.
  for (const auto& [id, text] : waiting_) show_(id, text);
  waiting_.clear();
}

// Taking the mutex waits for any show_ running inside tell, which is how detach returns only once
// no show runs.
void LateNotices::detach() {
  threads::expect(threads::Role::Loop);
  std::lock_guard g(mutex_);
  detached_ = true;
  show_ = nullptr;
  waiting_.clear();
}

std::vector<std::pair<std::string, std::string>> LateNotices::told() const {
  std::lock_guard g(mutex_);
  // Returns a copy taken under the lock, so the caller's vector does not change as notices arrive.
  return told_;
}

}  // namespace kestro::desktop
