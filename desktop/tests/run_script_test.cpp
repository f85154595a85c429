// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 600
//
// A newcomer's first hour, the way the README tells it: `scripts/run` from
// the checkout, with no cloud configured, in a build folder where everything
// is built already (so its install and build steps find nothing to do). The
// loopback stand-in it starts prints the demo account; that account is typed
// into the sign-in gate, a wish into the composer, the plan is confirmed
// with 开工, and the executor on this machine claims the stand-in's tasks.
// Closing the window mid-job ends the program, the stand-in and everything
// they started; `scripts/run` again carries the job on: the development
// panel fills with the executor's finished work and the job comes to its
// end.
//
// The test is a separate process, as a person is: it reads the window
// through the accessibility bus, types and clicks with real X input, and
// closes the window the way a window manager does.
#include <arpa/inet.h>
#include <atspi/atspi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "kestro/text.hpp"
#include "new_user_window.hpp"
#include "test_support.hpp"

// Last: its macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWish = "a ledger for my monthly spending";

// ---- the terminal ------------------------------------------------------------------

// scripts/run started as a person starts it, in a process group of its own
// so that whatever it leaves behind can be found; what it prints is kept.
class Terminal {
 public:
  explicit Terminal(const fs::path& checkout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      if (chdir(checkout.c_str()) != 0) _exit(126);
      execl("scripts/run", "scripts/run", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    setpgid(pid_, pid_);  // either side may get there first
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The last part of the output, for a failure message.
  std::string tail() {
    std::string all = output();
    return all.size() > 6000 ? "…" + all.substr(all.size() - 6000) : all;
  }
  // scripts/run's exit status once it ended within `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; !status_; std::this_thread::sleep_for(100ms)) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      if (Clock::now() >= end) break;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

// ---- the window, as assistive technology sees it ---------------------------------

struct Point {
  int x = 0, y = 0;
};

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Visits the program's accessible tree, depth first, until `visit` says stop.
void walk(AtspiAccessible* node, int depth, const std::function<bool(AtspiAccessible*)>& visit, bool& stop) {
  if (stop || depth > 80) return;
  if (visit(node)) {
    stop = true;
    return;
  }
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n && !stop; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    walk(child, depth + 1, visit, stop);
    g_object_unref(child);
  }
}

// The running program's application node, or nullptr.
AtspiAccessible* program_node() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (take(atspi_accessible_get_name(app, nullptr)) == "kestro")
      found = app;
    else
      g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

void visit_program(const std::function<bool(AtspiAccessible*)>& visit) {
  AtspiAccessible* app = program_node();
  if (!app) return;
  bool stop = false;
  walk(app, 0, visit, stop);
  g_object_unref(app);
}

// The first shown element of `role` whose name begins with `name` (a
// reference the caller drops), and its centre on the screen.
struct Found {
  AtspiAccessible* node = nullptr;
  Point centre;
};
std::optional<Found> find_node(AtspiRole role, std::string_view name) {
  std::optional<Found> found;
  visit_program([&](AtspiAccessible* node) {
    if (atspi_accessible_get_role(node, nullptr) != role) return false;
    if (!take(atspi_accessible_get_name(node, nullptr)).starts_with(name)) return false;
    AtspiComponent* c = atspi_accessible_get_component_iface(node);
    if (!c) return false;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(c);
    if (!r) return false;
    if (r->width > 0 && r->height > 0)
      found = Found{static_cast<AtspiAccessible*>(g_object_ref(node)), {r->x + r->width / 2, r->y + r->height / 2}};
    g_free(r);
    return found.has_value();
  });
  return found;
}

std::optional<Point> find(AtspiRole role, std::string_view name) {
  auto f = find_node(role, name);
  if (!f) return std::nullopt;
  g_object_unref(f->node);
  return f->centre;
}

bool focused(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool yes = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  if (states) g_object_unref(states);
  return yes;
}

// The characters a text field holds (a password field's are masked).
std::string field_text(AtspiAccessible* node) {
  AtspiText* t = atspi_accessible_get_text_iface(node);
  if (!t) return {};
  std::string out = take(atspi_text_get_text(t, 0, atspi_text_get_character_count(t, nullptr), nullptr));
  g_object_unref(t);
  return out;
}

// Every name and text the window shows, in tree order.
std::string shown_text() {
  std::string all;
  visit_program([&](AtspiAccessible* node) {
    all += take(atspi_accessible_get_name(node, nullptr));
    all += '\n';
    if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
      all += take(atspi_text_get_text(t, 0, atspi_text_get_character_count(t, nullptr), nullptr));
      all += '\n';
      g_object_unref(t);
    }
    return false;
  });
  return all;
}

// What a person would look at when the window is not what it should be: the
// processes scripts/run started, the windows on the screen, the applications
// on the accessibility bus, what the program shows there, and the terminal.
std::string situation(Terminal& terminal) {
  auto capture = [](const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  std::string all;
  if (auto status = terminal.wait(0s))
    all += fmt::format("scripts/run ended with {}\n", *status);
  else
    all += "processes of scripts/run:\n" +
           capture(fmt::format("ps -eo pgid=,pid=,stat=,etime=,time=,args= | awk '$1 == {}' | cut -c1-160",
                               terminal.pid()));
  all += "windows on the screen:\n" +
         capture("for w in $(xdotool search --name . 2>/dev/null); do xwininfo -id \"$w\" 2>/dev/null | "
                 "grep -E 'xwininfo:|Map State'; done");
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, nullptr);
  all += fmt::format("applications on the accessibility bus: {}\n", apps);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    all += fmt::format("  {} (process {}, {} children)\n", take(atspi_accessible_get_name(app, nullptr)),
                       atspi_accessible_get_process_id(app, nullptr), atspi_accessible_get_child_count(app, nullptr));
    g_object_unref(app);
  }
  g_object_unref(desktop);
  all += "the program shows:\n" + shown_text();
  all += "---\n" + terminal.tail();
  return all;
}

// Waits up to `limit` for `ready`, checking twice a second.
template <class F>
bool eventually(std::chrono::seconds limit, F&& ready) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(500ms))
    if (ready()) return true;
  return false;
}

// ---- real input ------------------------------------------------------------------

constexpr std::string_view kMainWindow = "xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1";

int sh(const std::string& command) { return std::system(command.c_str()); }

// Types `text` into the field as a person does: focuses the main window
// (there is no window manager to do it), clicks into the field, waits until
// it has the keyboard, types, and waits until the field holds the text (the
// page takes the keys a while after xdotool sent them), typing it afresh
// should a key have been lost. Each attempt looks for the field again: a
// page loaded again after its web process died has a field of its own.
// Masked fields are checked by their length.
bool enter(AtspiRole role, std::string_view name, std::string_view text) {
  const std::size_t want = text::code_points(text).size();
  bool done = false;
  for (int attempt = 0; attempt < 3 && !done; ++attempt) {
    std::optional<Found> field;
    if (!eventually(20s, [&] { return (field = find_node(role, name)).has_value(); })) continue;
    auto holds = [&] {
      const std::string held = field_text(field->node);
      return role == ATSPI_ROLE_PASSWORD_TEXT ? text::code_points(held).size() == want : held == text;
    };
    sh(fmt::format("wid=$({}) && xdotool windowfocus --sync \"$wid\"; xdotool mousemove {} {} click 1",
                   kMainWindow, field->centre.x, field->centre.y));
    if (eventually(10s, [&] { return focused(field->node); })) {
      if (attempt > 0) sh("xdotool key ctrl+a BackSpace");
      sh(fmt::format("xdotool type --delay 20 '{}'", text));
      done = eventually(15s, holds);
    }
    g_object_unref(field->node);
  }
  return done;
}

void key(std::string_view keys) { sh(fmt::format("xdotool key {}", keys)); }

void click(Point at) { sh(fmt::format("xdotool mousemove {} {} click 1", at.x, at.y)); }

// What a window manager sends when the title bar's close button is pressed.
bool close_main_window() {
  FILE* p = popen(std::string(kMainWindow).c_str(), "r");
  if (!p) return false;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!read) return false;
  const Window window = std::strtoul(line, nullptr, 10);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

bool listening(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return up;
}

std::optional<fs::path> file_named(const fs::path& root, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return it->path();
  return std::nullopt;
}

// scripts/run's line that says what runs and how to sign in: the cloud's
// port, the account and its password; none when it never came.
struct Said {
  std::uint16_t cloud_port = 0;
  std::string email, password, all;
};
std::optional<Said> standin_line(Terminal& terminal) {
  std::smatch line;
  std::string said;
  const std::regex standin(R"(stand-in cloud runs on http://127\.0\.0\.1:(\d+) .*sign in with (\S+) / (\S+))");
  if (!eventually(180s, [&] {
        said = terminal.output();
        return std::regex_search(said, line, standin);
      }))
    return std::nullopt;
  return Said{static_cast<std::uint16_t>(std::stoi(line[1])), line[2], line[3], said};
}

// Closes the window as its title bar's button does: scripts/run ends with
// status 0, and nothing it started is left, the stand-in included.
void close_everything(Terminal& terminal, std::uint16_t cloud_port) {
  ASSERT_TRUE(close_main_window());
  auto status = terminal.wait(60s);
  ASSERT_TRUE(status) << "closing the window did not end scripts/run:\n" << terminal.tail();
  EXPECT_EQ(*status, 0) << terminal.tail();
  EXPECT_TRUE(eventually(10s, [&] { return kill(-terminal.pid(), 0) != 0 && errno == ESRCH; }))
      << "processes of scripts/run were left behind";
  EXPECT_FALSE(listening(cloud_port)) << "the stand-in still answers";
}

// The README's road, closed mid-job and started again: the first run signs
// in, asks for an app, starts it with 开工 and is closed as soon as the
// executor on this machine wrote the project's first file; the second run
// (the stand-in on new ports, with new secrets) shows the same job going on
// with the executor and finishing.
TEST(RunScript, ANewcomerStartsAProjectClosesMidJobAndTheNextRunFinishesIt) {
  ASSERT_EQ(sh("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  const char* source = std::getenv("KESTRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "KESTRO_SOURCE_DIR names the checkout (ctest sets it)";

  // A person's machine with nothing of KESTRO configured; the data goes to
  // the throwaway HOME and XDG folders of the wrapper, the workspace to a
  // folder of this test.
  test::TempDir ws{"kestro-newcomer-ws"};
  test::EnvGuard build{"KESTRO_BUILD_DIR", std::string(KESTRO_BUILD_DIR)};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", ws.path().string()};
  test::EnvGuard a11y{"NO_AT_BRIDGE", std::nullopt};  // a person's desktop has the accessibility bridge
  std::vector<std::unique_ptr<test::EnvGuard>> unset;
  for (const char* name : {"KESTRO_CLOUD_API", "KESTRO_ROUTER_ENDPOINT", "KESTRO_CLOUD_TOKEN", "KESTRO_STAGING_TOKEN",
                           "KESTRO_C1_UI", "KESTRO_APP_ROOT", "KESTRO_DESKTOP_BASE", "KESTRO_EXECUTOR_ID",
                           "KESTRO_PROJECT_ID", "KESTRO_P07_GUI_SEED_PROJECT", "KESTRO_DESIGN_API"})
    unset.push_back(std::make_unique<test::EnvGuard>(name, std::nullopt));
  ASSERT_GE(atspi_init(), 0);

  {
    Terminal terminal{source};
    ASSERT_GT(terminal.pid(), 0);
    const auto said = standin_line(terminal);
    ASSERT_TRUE(said) << "scripts/run never said where the stand-in runs:\n" << terminal.tail();
    EXPECT_NE(said->all.find("[deps] system packages present"), std::string::npos) << "the install step had work to do";
    EXPECT_EQ(said->all.find("[deps] installing"), std::string::npos);

    ASSERT_TRUE(eventually(90s, [&] { return find(ATSPI_ROLE_ENTRY, "邮箱").has_value(); }))
        << "the sign-in gate never showed:\n"
        << situation(terminal);
    ASSERT_TRUE(enter(ATSPI_ROLE_ENTRY, "邮箱", said->email)) << situation(terminal);
    ASSERT_TRUE(enter(ATSPI_ROLE_PASSWORD_TEXT, "密码", said->password)) << situation(terminal);
    key("Return");

    // Signed in, the page reloads into the workbench without the gate.
    ASSERT_TRUE(eventually(60s, [&] {
      return !find(ATSPI_ROLE_ENTRY, "邮箱") && find(ATSPI_ROLE_ENTRY, "输入消息").has_value();
    })) << "the workbench never came up after signing in:\n"
        << situation(terminal);
    ASSERT_TRUE(enter(ATSPI_ROLE_ENTRY, "输入消息", kWish)) << situation(terminal);
    key("Return");

    std::optional<Point> at;
    ASSERT_TRUE(eventually(60s, [&] { return (at = find(ATSPI_ROLE_PUSH_BUTTON, "✅ 就这样，开工")).has_value(); }))
        << "no plan came back:\n"
        << situation(terminal);
    click(*at);

    // The executor on this machine claims the job's first task and writes
    // the agreed plan into the project's folder, and the development panel
    // shows the claim (the agent's latest events); the window closes then,
    // long before the job is done.
    std::optional<fs::path> readme;
    std::string page;
    const bool claimed = eventually(180s, [&] {
      if (!readme) readme = file_named(ws.path(), "README.md");
      page = shown_text();
      return readme && page.find("进度明细") != std::string::npos && page.find("AI 开始调用工具") != std::string::npos;
    });
    e2e::screenshot("run-script-development.png");
    ASSERT_TRUE(readme) << "the executor wrote nothing under " << ws.path() << ":\n" << situation(terminal);
    ASSERT_TRUE(claimed) << "the development panel never showed the executor's claim:\n"
                         << page << "\n---\n"
                         << terminal.tail();
    const std::string written = test::read_text(*readme);
    EXPECT_NE(written.find(kWish), std::string::npos) << "the file holds the agreed plan:\n" << written;
    EXPECT_EQ(page.find("整理交付："), std::string::npos) << "the job was over before the window closed";
    close_everything(terminal, said->cloud_port);
  }

  // Started again: the page reads the same job from the stand-in, whose
  // record fills as the executor finishes the work, and the job reaches its
  // end (the agent's closing summary in the log).
  Terminal terminal{source};
  ASSERT_GT(terminal.pid(), 0);
  const auto said = standin_line(terminal);
  ASSERT_TRUE(said) << "scripts/run never said where the stand-in runs:\n" << terminal.tail();
  EXPECT_EQ(said->all.find("cannot"), std::string::npos) << "the stand-in lost what it knew:\n" << said->all;
  ASSERT_TRUE(eventually(90s, [&] {
    return find(ATSPI_ROLE_ENTRY, "邮箱").has_value() || find(ATSPI_ROLE_ENTRY, "输入消息").has_value();
  })) << "the window never came up again:\n"
      << situation(terminal);
  if (find(ATSPI_ROLE_ENTRY, "邮箱")) {
    // Without a keyring the session ended with the first run.
    ASSERT_TRUE(enter(ATSPI_ROLE_ENTRY, "邮箱", said->email)) << situation(terminal);
    ASSERT_TRUE(enter(ATSPI_ROLE_PASSWORD_TEXT, "密码", said->password)) << situation(terminal);
    key("Return");
  }
  std::string page;
  const bool finished = eventually(180s, [&] {
    page = shown_text();
    return page.find("运行本地检查完成") != std::string::npos && page.find("整理交付：") != std::string::npos;
  });
  e2e::screenshot("run-script-restarted.png");
  ASSERT_TRUE(finished) << "the job did not go on to its end after the restart:\n"
                        << page << "\n---\n"
                        << terminal.tail();
  EXPECT_EQ(page.find("项目不存在"), std::string::npos) << page;
  close_everything(terminal, said->cloud_port);
}

}  // namespace
}  // namespace kestro
