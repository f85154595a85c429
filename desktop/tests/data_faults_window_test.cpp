// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The real program started on a machine whose disk has failed it: a
// workspace on a full disk or a read-only one, a data folder on a read-only
// disk, a garbage meta.db and a project.db cut short. What a person started
// from the desktop meets is read the way assistive technology reads it,
// through the accessibility bus: a message box that names the folder, its
// path and what to do (the program ends once it is closed), or, for a
// damaged database, the window with a notice that says where the damaged
// file went, while a fresh one is in its place. What the program's own
// threads come upon after the window is up (the executor's record of a task
// cut in half, no folder for the commands' /tmp) is told by a notice over
// the window too. Without a display the same
// words go to standard error, after the line scripts read.
//
// A full or read-only disk is made in a private mount namespace (a small
// tmpfs, a read-only bind mount), which needs root; where there is none the
// test says so and skips those cases.
#include <atspi/atspi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestro/executor_host.hpp"
#include "kestro/memory.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_mock.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(std::chrono::seconds limit, F&& ready) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms))
    if (ready()) return true;
  return ready();
}

// ---- the program, as the desktop starts it -------------------------------------------

// What the child does to its mounts before the program starts: false when it
// could not (the child then ends with 126 and says why).
using MountSetup = std::function<bool()>;

// A private mount namespace for the calling process, its mounts no longer
// shared with the machine's.
bool private_mounts() { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; }

// Whether this machine lets a test have one (root does).
std::optional<std::string> no_private_mounts() {
  test::TempDir dir{"kestro-mount-probe"};
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(private_mounts() && ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "no private mount namespace with a tmpfs here (it needs root)";
}

class Program {
 public:
  // Starts kestro with `env` set (a value of nullopt unsets the variable),
  // after `setup` in a mount namespace of its own when given.
  Program(const std::vector<std::pair<std::string, std::optional<std::string>>>& env, const MountSetup& setup = {}) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      if (setup && !(private_mounts() && setup())) {
        std::fprintf(stderr, "the mounts could not be set up: %s\n", std::strerror(errno));
        ::_exit(126);
      }
      for (const auto& [name, value] : env) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      ::execl(KESTRO_EXE, KESTRO_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !code_) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    if (err_ >= 0) ::close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + signal for a signal) once it has ended within `limit`.
  std::optional<int> exit_code(std::chrono::seconds limit) {
    eventually(limit, [&] {
      int status = 0;
      if (!code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_.has_value();
    });
    return code_;
  }
  // All it wrote to standard error; only once it has ended.
  std::string errors() {
    std::string out;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(err_, buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::optional<int> code_;
};

// ---- what the screen shows, read through the accessibility bus -------------------------

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Visits `node` and everything below it until `visit` says stop.
bool walk(AtspiAccessible* node, int depth, const std::function<bool(AtspiAccessible*)>& visit) {
  if (depth > 40) return false;
  if (visit(node)) return true;
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    const bool stop = walk(child, depth + 1, visit);
    g_object_unref(child);
    if (stop) return true;
  }
  return false;
}

// Runs `fn` on the program's message box or notice: the alert among the
// windows of process `pid` (named by its kind, "Error" or "Warning", as
// screen readers announce it). False while there is none.
bool with_message_box(pid_t pid, const std::function<void(AtspiAccessible*)>& fn) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  bool found = false;
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      const int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int w = 0; w < windows && !found; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!window) continue;
        const AtspiRole role = atspi_accessible_get_role(window, nullptr);
        if (role == ATSPI_ROLE_ALERT) {
          fn(window);
          found = true;
        }
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// What the accessibility bus knows of the programs on the screen, for a failure's message.
std::string applications() {
  std::string all;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    all += fmt::format("{} (process {}):", take(atspi_accessible_get_name(app, nullptr)),
                       atspi_accessible_get_process_id(app, nullptr));
    const int windows = atspi_accessible_get_child_count(app, nullptr);
    for (int w = 0; w < windows; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
      if (!window) continue;
      all += fmt::format(" [{} \"{}\"]", take(atspi_accessible_get_role_name(window, nullptr)),
                         take(atspi_accessible_get_name(window, nullptr)));
      g_object_unref(window);
    }
    all += "\n";
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return all;
}

// Every text the message box shows, once it is there.
std::optional<std::string> message_box_text(pid_t pid, std::chrono::seconds limit) {
  std::string text;
  if (!eventually(limit, [&] {
        return with_message_box(pid, [&](AtspiAccessible* box) {
          walk(box, 0, [&](AtspiAccessible* node) {
            text += take(atspi_accessible_get_name(node, nullptr)) + "\n";
            return false;
          });
        });
      }))
    return std::nullopt;
  return text;
}

// Presses the box's button, as a person would with the pointer or a screen reader.
bool press(pid_t pid, std::string_view button) {
  bool pressed = false;
  with_message_box(pid, [&](AtspiAccessible* box) {
    walk(box, 0, [&](AtspiAccessible* node) {
      if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_PUSH_BUTTON ||
          take(atspi_accessible_get_name(node, nullptr)) != button)
        return false;
      if (AtspiAction* action = atspi_accessible_get_action_iface(node)) {
        pressed = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
      }
      return true;
    });
  });
  return pressed;
}

// Whether a window of process `pid` with that title is on the screen.
bool shown(pid_t pid, std::string_view title) {
  return !text::trim(test::shell_out(fmt::format(
                         "xdotool search --all --onlyvisible --pid {} --name '^{}$' 2>/dev/null", pid, title)))
              .empty();
}

// A person's machine: the application home and the workspace in a folder
// of the test, nothing of a cloud, and the accessibility bridge a desktop
// has.
struct Machine {
  test::TempDir dir{"kestro-faults"};
  fs::path home = dir / "home";
  fs::path ws = dir / "ws";
  fs::path base() const { return ws / "desktop"; }

  Machine() {
    fs::create_directories(home);
    fs::create_directories(base());
    for (const fs::path& p : {dir.path(), home, ws, base()}) fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env(bool display) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> e = {
        {"KESTRO_APP_ROOT", home.string()}, {"KESTRO_WORKSPACE_ROOT", ws.string()},
        {"KESTRO_DESKTOP_BASE", std::nullopt}, {"KESTRO_ROUTER_ENDPOINT", std::nullopt},
        {"KESTRO_CLOUD_API", std::nullopt}, {"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt},
        {"NO_AT_BRIDGE", std::nullopt}};
    if (!display) e.emplace_back("DISPLAY", std::nullopt);
    return e;
  }
  // Databases as a returning user has them: a project record and a user
  // setting in them.
  void databases() const {
    auto mm = MemoryManager::open(base() / "meta.db", base() / "project.db");
    ASSERT_TRUE(mm) << mm.error().display();
    ASSERT_TRUE(mm->upsert_user_memory("u", "style", "tone", "plain", std::nullopt));
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(mm->upsert_project_memory(fmt::format("p{}", i), "record", std::string(2000, 'x'), std::nullopt));
  }
  // The files whose name holds ".damaged-".
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

class DataFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(atspi_init(), 0); }
};

// ---- a folder that cannot be written --------------------------------------------------------

// Fills the file system of `dir` to the last byte.
bool fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::string block(64 * 1024, 'f');
  for (std::size_t size = block.size(); size > 0;)
    if (::write(fd, block.data(), size) < 0) {
      if (errno != ENOSPC) break;
      size /= 2;
    }
  ::close(fd);
  return true;
}

bool read_only_bind(const fs::path& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_F(DataFaults, AFolderThatCannotBeWrittenIsNamedWithWhatToDoAndTheProgramEnds) {
  if (auto why = no_private_mounts()) GTEST_SKIP() << *why;
  Machine m;
  m.databases();
  const fs::path data = m.home / "data";
  struct Case {
    std::string name;
    MountSetup setup;
    int code;                         // after the box is closed
    bool runtime_line;                // the line scripts read comes first
    std::vector<std::string> shown;  // what the box says, in part
  };
  const std::vector<Case> cases = {
      {"a full workspace disk",
       [&] { return ::mount("tmpfs", m.ws.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0 && fill(m.ws); },
       101,
       true,
       {fmt::format("KESTRO 无法启动：工作区文件夹 {} 所在的磁盘已满", m.base().string()), "请在这块磁盘上腾出空间",
        "然后重新打开 KESTRO", "详情：storage error: "}},
      {"a read-only workspace with the user's databases", [&] { return read_only_bind(m.ws); }, 101, true,
       {fmt::format("KESTRO 无法启动：工作区文件夹 {} 在只读的磁盘上", m.base().string()),
        "请把这块磁盘重新挂载为可写，或用环境变量 KESTRO_WORKSPACE_ROOT 给 KESTRO 另指一个可以写入的文件夹",
        "详情：storage error: unable to open database file"}},
      {"a read-only data folder", [&] { return ::mount("tmpfs", m.home.c_str(), "tmpfs", MS_RDONLY, "mode=0700") == 0; },
       1, false,
       {fmt::format("KESTRO 无法启动：数据文件夹 {} 在只读的磁盘上", data.string()),
        "或用环境变量 KESTRO_APP_ROOT 给 KESTRO 另指一个可以写入的文件夹", "详情：Read-only file system"}},
  };
  const std::string meta_before = test::read_text(m.base() / "meta.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Without a display: standard error, and the end at once.
      Program p(m.env(false), c.setup);
      ASSERT_EQ(p.exit_code(60s), c.code);
      const std::string err = p.errors();
      if (c.runtime_line) {
        EXPECT_TRUE(err.starts_with("failed to init app runtime: ")) << err;
      }
      for (const std::string& s : c.shown) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    }
    // From the desktop: the message box says it, and its button ends the program.
    Program p(m.env(true), c.setup);
    auto text = message_box_text(p.pid(), 60s);
    ASSERT_TRUE(text) << "no message box; the accessibility bus knows:\n" << applications();
    for (const std::string& s : c.shown) EXPECT_NE(text->find(s), std::string::npos) << s << "\n" << *text;
    EXPECT_NE(text->find("知道了"), std::string::npos) << *text;
    EXPECT_TRUE(shown(p.pid(), "KESTRO")) << "the box is titled KESTRO";
    EXPECT_TRUE(p.exit_code(1s) == std::nullopt) << "the program ended before the box was closed";
    EXPECT_TRUE(press(p.pid(), "知道了"));
    EXPECT_EQ(p.exit_code(30s), c.code);
    EXPECT_FALSE(shown(p.pid(), "KESTRO Desktop"));
  }
  // Nothing of the user's was set aside or changed; the lock is gone.
  EXPECT_EQ(m.set_aside(), std::vector<fs::path>{});
  EXPECT_EQ(test::read_text(m.base() / "meta.db"), meta_before);
  EXPECT_FALSE(fs::exists(data / "app.lock"));
}

// ---- a damaged database ------------------------------------------------------------------

TEST_F(DataFaults, ADamagedDatabaseIsSetAsideAFreshOneStartsAndTheWindowSaysWhere) {
  struct Case {
    std::string name;
    std::string_view file;
    std::function<void(const fs::path&)> damage;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"garbage meta.db", "meta.db",
       [](const fs::path& db) { test::write_text(db, std::string(8192, 'g')); }, "file is not a database"},
      {"project.db cut short", "project.db", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); },
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.databases();
    const fs::path db = m.base() / std::string(c.file);
    c.damage(db);
    const std::string damaged = test::read_text(db);

    Program p(m.env(true));
    auto text = message_box_text(p.pid(), 60s);
    ASSERT_TRUE(text) << "no notice; the accessibility bus knows:\n" << applications();
    EXPECT_TRUE(shown(p.pid(), "KESTRO")) << "the notice is titled KESTRO";
    EXPECT_TRUE(shown(p.pid(), "KESTRO Desktop")) << "the program did not start";
    const auto moved = m.set_aside();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].filename().string().starts_with(std::string(c.file) + ".damaged-")) << moved[0];
    EXPECT_EQ(test::read_text(moved[0]), damaged) << "the damaged file is kept as it was";
    for (const std::string& s :
         {fmt::format("KESTRO 的数据库 {} 已损坏（{}）", db.string(), c.cause),
          fmt::format("它已被移到 {}（没有删除），KESTRO 新建了一个空的数据库，照常启动。", moved[0].string())})
      EXPECT_NE(text->find(s), std::string::npos) << s << "\n" << *text;
    EXPECT_TRUE(press(p.pid(), "知道了"));
    EXPECT_TRUE(eventually(10s, [&] { return !with_message_box(p.pid(), [](AtspiAccessible*) {}); }));
    EXPECT_TRUE(shown(p.pid(), "KESTRO Desktop")) << "the window goes on after the notice";

    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exit_code(30s), 0);
    const std::string err = p.errors();
    EXPECT_NE(err.find(fmt::format("kestro: KESTRO 的数据库 {} 已损坏", db.string())), std::string::npos) << err;

    // A fresh database in its place, the other one as it was.
    auto mm = MemoryManager::open(m.base() / "meta.db", m.base() / "project.db");
    ASSERT_TRUE(mm) << mm.error().display();
    const bool meta = c.file == "meta.db";
    EXPECT_EQ(mm->get_user_memory("u", "style", "tone").value(),
              meta ? std::nullopt : std::optional<std::string>("plain"));
    EXPECT_EQ(mm->list_project_memory_ids("record").value().size(), meta ? 40u : 0u);
  }
}

// ---- what the program's threads find after the start ---------------------------------------

// Each reaches the person in a notice over the window, however late the
// worker or the start's sweep finds it, while the window goes on.
TEST_F(DataFaults, WhatTheProgramFindsAfterTheStartIsToldOverTheWindow) {
  const MockRouter router = wire_mock::start(0).value();
  struct Case {
    std::string name;
    std::function<void(Machine&, std::vector<std::pair<std::string, std::optional<std::string>>>&)> arrange;
    std::vector<std::string> says;  // filled in by `arrange`
  };
  std::vector<Case> cases;
  cases.push_back({"the record of a task cut in half", [&](Machine& m, auto& env) {
                     const fs::path exec = m.base() / "exec";
                     fs::create_directories(exec);
                     const ExecutorIdentity id{"exec-desktop-1", "exec-desktop-1-proj"};
                     test::write_text(exec / "executor.json", id.to_json());
                     const executor_host::RunningTask kept{"t-cut", "create_file", id.executor_id, id.project_id, 0,
                                                           WireResult::success(std::string(4000, 'x')), {}, 1};
                     const std::string whole = kept.to_json();
                     test::write_text(exec / "running_task.json", whole.substr(0, whole.size() / 2));
                     WireTask t;
                     t.task_id = "t-cut";
                     t.project_id = id.project_id;
                     router.with_state([&](MockState& s) {
                       s.tasks["t-cut"] = wire_mock::MockTask{t, id.executor_id, "RUNNING", std::nullopt};
                     });
                     env.emplace_back("KESTRO_ROUTER_ENDPOINT", router.base_url);
                   }, {"本地执行器的任务记录", "running_task.json", "t-cut", "作为失败报告给任务路由"}});
  cases.push_back({"no folder for the commands' /tmp", [&](Machine& m, auto& env) {
                     // A cache that is a file: nothing can be made below it.
                     test::write_text(m.dir / "cache", "not a folder");
                     env.emplace_back("XDG_CACHE_HOME", (m.dir / "cache").string());
                   }, {"命令的临时文件夹", "/tmp", "进程号和 /proc 照旧隔开"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto env = m.env(true);
    env.emplace_back("KESTRO_PROJECT_ID", std::nullopt);
    c.arrange(m, env);
    Program p(env);
    auto text = message_box_text(p.pid(), 60s);
    ASSERT_TRUE(text) << "no notice; the accessibility bus knows:\n" << applications();
    for (const std::string& s : c.says) EXPECT_NE(text->find(s), std::string::npos) << s << "\n" << *text;
    EXPECT_TRUE(shown(p.pid(), "KESTRO Desktop")) << "the program did not start";
    EXPECT_TRUE(press(p.pid(), "知道了"));
    EXPECT_TRUE(eventually(10s, [&] { return !with_message_box(p.pid(), [](AtspiAccessible*) {}); }));
    EXPECT_TRUE(shown(p.pid(), "KESTRO Desktop")) << "the window goes on after the notice";
    ::kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.exit_code(30s), 0);
  }
  // The task of the cut record was reported failed, never as done.
  const auto result = router.with_state([](MockState& s) { return s.tasks.at("t-cut").result; });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
}

}  // namespace
}  // namespace kestro
