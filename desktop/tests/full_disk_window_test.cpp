// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The whole windowed program, against the cloud stand-in, with the web
// view's data folder on a small file system of its own (a tmpfs in a private
// mount namespace) that fills up and is emptied again, as a user's disk
// fills and is cleared. A turn typed while the disk is full shows the notice
// that it is not saved, for as long as it is not; once there is room it is
// stored by the page's next try; and a turn whose room came back just before
// the window was closed is stored as the window closes. The next start shows
// both turns.
//
// The namespace is made first thing in main, while the process has one
// thread: as root a mount namespace, else a user namespace with one. Where
// neither can be made the test is skipped, saying why. Each start of the
// program is a child process inside it, as a restart would be (a start ends
// its process at once when a thread of its own is still busy).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "entry.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_mock.hpp"
#include "new_user_window.hpp"
#include "shell/page_store.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using e2e::ask;
using e2e::FakeCloud;
using namespace std::chrono_literals;

std::string g_no_namespace;  // why the private mount namespace could not be made

// A mount namespace of this process's own, its mounts private, so the tmpfs
// is seen by this process and what it starts only, and goes with them.
void enter_mount_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    const int first = errno;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      g_no_namespace = fmt::format("no mount namespace ({}), nor one in a user namespace ({})", std::strerror(first),
                                   std::strerror(errno));
      return;
    }
    // The same user and group inside as outside.
    auto write = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      return static_cast<bool>(out.flush());
    };
    if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", fmt::format("{0} {0} 1\n", uid)) ||
        !write("/proc/self/gid_map", fmt::format("{0} {0} 1\n", gid))) {
      g_no_namespace = "the user namespace's maps could not be written";
      return;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    g_no_namespace = fmt::format("mounts could not be made private: {}", std::strerror(errno));
}

constexpr std::string_view kKey = "p710.sessions.u-e2e";
constexpr std::string_view kFailed = "本机存储空间不足或不可用，最近的对话改动暂时没有保存。";
constexpr std::string_view kFirstTurn = "a ledger app";
constexpr std::string_view kSecondTurn = "add a monthly total";

// The web view's data folder, on a small file system: filled to the last
// byte by one file, emptied by removing it.
struct SmallDisk {
  fs::path dir;

  // Writes until the file system has no byte left.
  bool fill() const {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(64 * 1024, 'x');
    std::size_t size = chunk.size();
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == ENOSPC && size > 1) {
        size = 1;  // the last bytes one by one
        continue;
      }
      break;
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  void empty() const {
    std::error_code ec;
    fs::remove(dir / "filler", ec);
  }
  fs::path storage_file() const { return shell::page_store::local_storage_file(dir); }
};

// Runs on every load of the page: once the signed-in conversation is drawn,
// says in the title where the composer is (in the page's own pixels).
constexpr std::string_view kPageScript = R"JS((async function () {
  const wait = async (f) => { while (!f()) await new Promise((r) => setTimeout(r, 50)); };
  await wait(() => localStorage.getItem("p710.scope") === "u-e2e" && document.getElementById("userInput") &&
    document.querySelector("#messages .msg"));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const box = document.getElementById("userInput").getBoundingClientRect();
  document.title = "ready " + Math.round(box.x + box.width / 2) + " " + Math.round(box.y + box.height / 2);
})();)JS";

// What the page shows and keeps, as one text for the test to read: the
// notice, the conversation on screen, the list as the page holds it (with
// its digest as the program computes it of the storage file, and that of the
// same text written once more, a trailing space more or less), and how many
// answers of the cloud the conversation has.
std::string state_js() {
  return fmt::format(R"JS((() => {{
  const stored = localStorage.getItem({0}) || "";
  let list = [];
  try {{ list = JSON.parse(stored || "[]"); }} catch (e) {{}}
  const rec = list.find((r) => r && r.id === localStorage.getItem("p710.active.u-e2e")) || list[0] || {{ messages: [] }};
  const digest = (t) => {{
    let h = 0x811c9dc5;
    for (let i = 0; i < t.length; i++) h = Math.imul(h ^ t.charCodeAt(i), 0x01000193);
    return t.length + ":" + (h >>> 0).toString(16).padStart(8, "0");
  }};
  return JSON.stringify({{ note: document.getElementById("saveNote").textContent,
    said: document.getElementById("messages").textContent, stored, digest: digest(stored),
    again: digest(stored.endsWith(" ") ? stored.slice(0, -1) : stored + " "),
    replies: rec.messages.filter((m) => m.role === "assistant" && !m.welcome).length }});
}})())JS",
                     json::dump(json::Value(std::string(kKey))));
}

struct Seen {
  std::string note, said, stored, digest, again;
  int replies = 0;
};

// One start of the program over the small disk: `step` gets what the page
// shows every 100 ms once the conversation is drawn, and returns true when
// the run is over (the window is then closed as its user would); `closed`
// runs once the window has closed, before the program's own end.
struct ProgramRun {
  ProgramRun(const SmallDisk& d, std::function<bool(ProgramRun&, const Seen&)> s) : disk(d), step(std::move(s)) {}

  const SmallDisk& disk;
  std::function<bool(ProgramRun&, const Seen&)> step;
  std::function<void()> closed;
  std::chrono::seconds limit{120};

  shell::App* app = nullptr;
  std::string composer;  // a screen point, "x y"
  std::thread typing;    // xdotool blocks; the loop goes on meanwhile
  bool asking = false, over = false, timed_out = false;
  std::chrono::steady_clock::time_point began;
  Seen last;

  int go() {
    entry::WindowRun run;
    run.options.data_dir = disk.dir;
    run.observer = [this](shell::App& a, const shell::RunEvent& ev) {
      if (ev.kind == shell::RunEvent::Kind::PageLoaded) a.window("main")->eval(std::string(kPageScript));
      if (ev.kind == shell::RunEvent::Kind::ExitRequested && closed) closed();
      if (ev.kind != shell::RunEvent::Kind::Ready) return;
      app = &a;
      began = std::chrono::steady_clock::now();
      g_timeout_add(100, [](gpointer p) -> gboolean { return static_cast<ProgramRun*>(p)->tick(); }, this);
    };
    const int code = entry::run_window(run);
    if (typing.joinable()) typing.join();
    return code;
  }

  // Types `text` into the composer and sends it, as a person does.
  void type(std::string_view text) {
    if (typing.joinable()) typing.join();
    typing = std::thread([at = composer, text = std::string(text)] {
      std::system(fmt::format("{} && xdotool mousemove {} click 1 && xdotool type --delay 20 '{}' && "
                              "xdotool key Return",
                              e2e::kFocusMain, at, text)
                      .c_str());
    });
  }

  void close() {
    over = true;
    gtk_window_close(GTK_WINDOW(app->window("main")->native_handle()));
  }

  gboolean tick() {
    if (over) return G_SOURCE_REMOVE;
    if (std::chrono::steady_clock::now() - began > limit) {
      timed_out = true;
      close();
      return G_SOURCE_REMOVE;
    }
    if (composer.empty()) {
      const std::string title = e2e::page_title(*app);
      if (title.starts_with("ready ")) composer = e2e::screen_point(*app, title.substr(6));
      return G_SOURCE_CONTINUE;
    }
    if (asking) return G_SOURCE_CONTINUE;
    asking = true;
    ask(*app, state_js(), [this](std::string r) {
      asking = false;
      auto v = json::parse(r);
      if (over || !v || !v->is_object()) return;
      last = {v->value("note", ""),   v->value("said", ""),    v->value("stored", ""),
              v->value("digest", ""), v->value("again", ""), v->value("replies", 0)};
      if (step(*this, last)) close();
    });
    return G_SOURCE_CONTINUE;
  }
};

// A child's findings, one JSON line, written as soon as they are known: a
// start may end its process at once.
void report(const json::Value& v) {
  std::printf("%s\n", json::dump(v).c_str());
  std::fflush(stdout);
}

// The first start: the two turns on a full disk, as in the comment at the top.
int first_start(const SmallDisk& disk) {
  // A turn is unsaved for certain once the page's text has stood still for
  // longer than the web view takes to store a write (half a second), and the
  // storage file still does not hold it. Only then is room made again: a
  // write still on its way could otherwise land by itself.
  struct Unsaved {
    std::string text;
    std::chrono::steady_clock::time_point since;
  } unsaved;
  auto surely_unsaved = [&](const Seen& s) {
    const auto now = std::chrono::steady_clock::now();
    if (s.note != kFailed || s.stored != unsaved.text) {
      unsaved = {s.stored, now};
      return false;
    }
    auto held = shell::page_store::stored_digest(disk.storage_file(), kKey);
    return now - unsaved.since >= 2s && held && *held != s.digest;
  };

  enum class At { FirstTurn, FirstUnsaved, FirstStored, SecondTurn, Closing } at = At::FirstTurn;
  int replies = 0;   // the cloud's answers in the conversation before the turn typed
  std::string what;  // the step the run is at
  bool filled = true;
  ProgramRun run{disk, [&](ProgramRun& r, const Seen& s) {
                   switch (at) {
                     case At::FirstTurn:
                       what = "the first turn typed on a full disk";
                       filled = disk.fill() && filled;
                       replies = s.replies;
                       r.type(kFirstTurn);
                       at = At::FirstUnsaved;
                       return false;
                     case At::FirstUnsaved:
                       what = "the first turn answered, and the notice that it is not saved";
                       if (s.replies <= replies || !surely_unsaved(s)) return false;
                       e2e::screenshot("full-disk-unsaved.png");
                       disk.empty();
                       at = At::FirstStored;
                       return false;
                     case At::FirstStored:
                       what = "the first turn stored once there was room, and the notice gone";
                       if (!s.note.empty()) return false;
                       filled = disk.fill() && filled;
                       replies = s.replies;
                       r.type(kSecondTurn);
                       at = At::SecondTurn;
                       return false;
                     case At::SecondTurn:
                       what = "the second turn answered, and the notice that it is not saved";
                       if (s.replies <= replies || !surely_unsaved(s)) return false;
                       // Room again, and the window closed before the page's next try.
                       disk.empty();
                       what = "closing";
                       at = At::Closing;
                       return true;
                     case At::Closing:
                       return true;
                   }
                   return true;
                 }};
  // The page has been left by now, before the program's own end: what the
  // storage file comes to hold then was written as the window closed. The
  // web view's own process writes it, on no clock of ours, so it is waited
  // for, as long as a loaded machine may take.
  run.closed = [&] {
    std::optional<std::string> held;
    if (at == At::Closing) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      do {
        if (auto h = shell::page_store::stored_digest(disk.storage_file(), kKey); h && *h) held = **h;
        if (held == run.last.digest || held == run.last.again) break;
        // The web view's own process: polled with a bound, there is no clock of its to move.
        std::this_thread::sleep_for(50ms);
      } while (std::chrono::steady_clock::now() < end);
    }
    const bool stored = held && (*held == run.last.digest || *held == run.last.again);
    report({{"at", what},
            {"timedOut", run.timed_out},
            {"filled", filled},
            {"storedAsItClosed", stored},
            {"held", held.value_or("nothing")},
            {"page", run.last.digest},
            {"replies", run.last.replies},
            {"said", run.last.said}});
  };
  return run.go();
}

// A later start: what it shows and keeps.
int later_start(const SmallDisk& disk) {
  ProgramRun run{disk, [](ProgramRun&, const Seen& s) {
                   report({{"note", s.note}, {"said", s.said}, {"stored", s.stored}, {"replies", s.replies}});
                   return true;
                 }};
  return run.go();
}

// Starts this executable as `--start <mode> <disk>` and reads its findings.
json::Value start(std::string_view mode, const fs::path& disk, int* status) {
  std::string out = test::shell_out(fmt::format("/proc/{}/exe --start {} '{}'", getpid(), mode, disk.string()), status);
  auto v = json::parse(text::trim(out));
  return v && v->is_object() ? *v : json::Value{{"printed", out}};
}

TEST(FullDisk, ATurnMadeWhileTheDiskIsFullIsShownUnsavedAndStoredOnceThereIsRoom) {
  if (!g_no_namespace.empty()) GTEST_SKIP() << "a private mount namespace is needed for a small disk: " << g_no_namespace;
  ASSERT_EQ(std::system("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
      << "xdotool or ImageMagick's import is missing (scripts/deps installs them)";
  FakeCloud cloud;
  auto router = wire_mock::start(0);
  ASSERT_TRUE(router) << router.error().display();
  test::TempDir dir{"kestro-full-disk"};
  e2e::SeededProgramEnv env{dir.path(), cloud.base(), router->base_url, "", std::string(e2e::kToken)};
  const fs::path disk = dir / "webdata";
  fs::create_directories(disk);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700"), 0)
      << "mount tmpfs on " << disk << ": " << std::strerror(errno);

  int status = -1;
  json::Value first = start("first", disk, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(first.value("at", ""), "closing") << "the first start stopped at: " << json::dump(first);
  EXPECT_EQ(first["timedOut"], false);
  EXPECT_EQ(first["filled"], true) << "the small disk could not be filled";
  EXPECT_EQ(first["storedAsItClosed"], true)
      << "the storage file did not get the second turn as the window closed: it holds " << first["held"]
      << ", the page held " << first["page"];

  // The next start: both turns are there, and no notice.
  json::Value next = start("later", disk, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(next.contains("stored")) << "the next start never showed the conversation: " << json::dump(next);
  EXPECT_EQ(next["note"], "");
  for (std::string_view turn : {kFirstTurn, kSecondTurn}) {
    EXPECT_TRUE(next.value("stored", "").contains(turn)) << turn << " is not stored: " << next["stored"];
    EXPECT_TRUE(next.value("said", "").contains(turn)) << turn << " is not shown: " << next["said"];
  }
  EXPECT_EQ(next["replies"], first["replies"]) << "the cloud's answers: " << next["said"];
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--start") {
    const kestro::SmallDisk disk{argv[3]};
    return std::string_view(argv[2]) == "first" ? kestro::first_start(disk) : kestro::later_start(disk);
  }
  kestro::enter_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
