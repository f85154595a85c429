// ctest-labels: gui integration
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 240
//
// The start without a keyring: the program started on a session bus where no
// Secret Service answers (nobody owns its name, or an owner that never
// answers) shows its window at once and says what is missing and what it
// means, on standard error and over the window; a stop signal while a
// command still waits on the silent keyring ends it with 0 and no lock left;
// nothing stored is touched, and the next start with the working keyring
// finds the key and the sign-in as they were. A Secret Service that let a
// read run out of time is not waited on again at once. Without a usable
// keyring a sign-in holds for the session, in memory.
//
// The start with a locked keyring (the tests' own Secret Service, whose
// unlock window the test answers): the notice says the keyring waits to be
// unlocked in the system's window, an unlock made long after is taken (the
// kept sign-in is used, the key stays the same), and a dismissal says so and
// offers to ask again, in the notice (placed clear of the sign-in form) and,
// once the notice is closed, at the page's sign-in gate; a sign-in held in
// memory meanwhile goes to the keyring once it is unlocked.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud/account.hpp"
#include "cloud/transport.hpp"
#include "kestro/credentials.hpp"
#include "kestro/text.hpp"
#include "master_key_check.hpp"
#include "new_user_window.hpp"
#include "secret_service_fixture.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string shell_out(const std::string& cmd) { return std::string(text::trim(test::shell_out(cmd))); }

// A session bus of its own with nothing on it that could start a Secret
// Service; optionally an owner of the Secret Service's name that never
// answers (stopped once it holds the name).
class BareBus {
 public:
  BareBus(const fs::path& dir, bool silent_owner) : bus_(dir) {
    if (!silent_owner || bus_.address().empty()) return;
    int ready[2];
    if (pipe(ready) != 0) return;
    owner_ = fork();
    if (owner_ == 0) {
      close(ready[0]);
      execl("/proc/self/exe", "keyring_window_test", "--own-secret-service", bus_.address().c_str(),
            std::to_string(ready[1]).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char c = 0;
    owned_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~BareBus() {
    if (owner_ > 0) kill(owner_, SIGKILL), waitpid(owner_, nullptr, 0);
  }
  const std::string& address() const { return bus_.address(); }
  bool ready(bool silent_owner) const { return !bus_.address().empty() && (!silent_owner || owned_); }

 private:
  test::PrivateBus bus_;
  pid_t owner_ = -1;
  bool owned_ = false;
};

// The program's start: its pid, and its standard error as it comes.
struct Started {
  pid_t pid = -1;
  int err = -1;
  struct Errors {
    std::mutex mutex;
    std::condition_variable more;
    std::string text;
  };
  std::shared_ptr<Errors> errors = std::make_shared<Errors>();
  std::shared_ptr<std::thread> reader;
  // Waits up to `limit` for `part` on standard error.
  bool said(std::string_view part, std::chrono::milliseconds limit) const {
    std::unique_lock lock(errors->mutex);
    return errors->more.wait_for(lock, limit, [&] { return errors->text.find(part) != std::string::npos; });
  }
  std::string err_so_far() const {
    std::lock_guard lock(errors->mutex);
    return errors->text;
  }
};
Started start_program(const std::optional<std::string>& bus) {
  int err[2];
  if (pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    execl(KESTRO_EXE, KESTRO_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  Started p;
  p.pid = pid;
  p.err = err[0];
  p.reader = std::make_shared<std::thread>([fd = err[0], errors = p.errors] {
    std::array<char, 512> buf{};
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
      {
        std::lock_guard lock(errors->mutex);
        errors->text.append(buf.data(), static_cast<std::size_t>(n));
      }
      errors->more.notify_all();
    }
    close(fd);
  });
  return p;
}

std::string window_of(pid_t pid, std::string_view title) {
  return shell_out(fmt::format("xdotool search --all --onlyvisible --pid {} --name '^{}$' 2>/dev/null | head -n1", pid, title));
}

// Ends the program as its session would; its exit code and standard error.
std::pair<std::optional<int>, std::string> stop_program(const Started& p) {
  kill(p.pid, SIGTERM);
  std::optional<int> code;
  for (int i = 0; i < 600 && !code; ++i) {
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid)
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
      usleep(50 * 1000);
  }
  if (!code) kill(p.pid, SIGKILL), waitpid(p.pid, nullptr, 0);
  if (p.reader && p.reader->joinable()) p.reader->join();
  return {code, p.err_so_far()};
}

TEST(KeyringWindow, WithoutASecretServiceTheWindowComesAtOnceAndSaysSo) {
  e2e::FakeCloud cloud;
  test::TempDir dir{"kestro-keyring"};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()};
  test::EnvGuard api{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard unset[] = {{"KESTRO_DESKTOP_BASE", std::nullopt},    {"KESTRO_ROUTER_ENDPOINT", std::nullopt},
                            {"KESTRO_CLOUD_TOKEN", std::nullopt},     {"KESTRO_STAGING_TOKEN", std::nullopt},
                            {"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt}, {"KESTRO_C1_UI", std::nullopt}};

  // A user who has signed in before: a master key and a kept session.
  WinCredStore keyring;
  ASSERT_TRUE(credentials::ensure_master_key(keyring));
  const auto key = keyring.get(credentials::kMasterKeyItem).value();
  ASSERT_TRUE(keyring.set(cloud::kSessionItem, e2e::kToken));

  for (bool silent_owner : {false, true}) {
    SCOPED_TRACE(silent_owner ? "an owner that never answers" : "nobody owns the name");
    test::TempDir bus_dir{"kestro-bus"};
    BareBus bus(bus_dir.path(), silent_owner);
    ASSERT_TRUE(bus.ready(silent_owner)) << "no private bus";

    const auto t0 = Clock::now();
    Started p = start_program(bus.address());
    ASSERT_GT(p.pid, 0);
    std::string window, notice;
    Clock::duration mapped{};
    while (Clock::now() - t0 < 20s && (notice.empty() || window.empty())) {
      if (window.empty() && !(window = window_of(p.pid, "KESTRO Desktop")).empty()) mapped = Clock::now() - t0;
      if (notice.empty()) notice = window_of(p.pid, "KESTRO");
      if (notice.empty() || window.empty()) usleep(100 * 1000);
    }
    std::printf("window mapped after %.0f ms\n", std::chrono::duration<double, std::milli>(mapped).count());
    EXPECT_FALSE(window.empty()) << "no window";
    // A window that waited would come only when the keyring's call gives
    // up (D-Bus's 25 s); the bound leaves a loaded machine room below that.
    EXPECT_LT(mapped, 12s) << "the window waited for the keyring";
    EXPECT_FALSE(notice.empty()) << "no notice over the window";
    auto [code, err] = stop_program(p);
    EXPECT_EQ(code, 0);
    EXPECT_NE(err.find("kestro: 没有可用的密钥环"), std::string::npos) << err;
    EXPECT_NE(err.find("登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "home" / "data" / "app.lock"));
  }

  // Nothing stored was touched; the next start finds the key and the sign-in.
  EXPECT_EQ(keyring.get(credentials::kMasterKeyItem).value(), key);
  EXPECT_EQ(keyring.get(cloud::kSessionItem).value(), std::string(e2e::kToken));
  Started p = start_program(std::nullopt);
  const auto t0 = Clock::now();
  bool signed_in = false;
  while (Clock::now() - t0 < 30s && !signed_in) {
    for (const auto& r : cloud.requests())
      signed_in = signed_in || (r.path == "/api/v1/auth/me" && r.authorization == fmt::format("Bearer {}", e2e::kToken));
    if (!signed_in) usleep(100 * 1000);
  }
  EXPECT_TRUE(signed_in) << "the kept sign-in was not found";
  EXPECT_TRUE(window_of(p.pid, "KESTRO").empty()) << "a notice with a working keyring";
  auto [code, err] = stop_program(p);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.find("密钥环"), std::string::npos) << err;
  EXPECT_EQ(keyring.get(credentials::kMasterKeyItem).value(), key);
}

// A keyring that let one call run out of time is not waited on again at
// once: the program's next read fails at once and says why, instead of
// every read waiting the whole limit in turn.
TEST(SilentKeyring, OneReadWaitsTheLimitTheNextFailsAtOnce) {
  test::TempDir bus_dir{"kestro-bus"};
  BareBus bus(bus_dir.path(), true);
  ASSERT_TRUE(bus.ready(true)) << "no private bus";
  // The store keeps its bus for the life of the process: the reads run in
  // a process of their own on the silent bus.
  const std::string out = shell_out(fmt::format("DBUS_SESSION_BUS_ADDRESS='{}' '{}' --read-twice", bus.address(),
                                                fs::read_symlink("/proc/self/exe").string()));
  std::vector<std::pair<long, std::string>> reads;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) reads.emplace_back(std::stol(line.substr(0, space)), line.substr(space + 1));
  }
  ASSERT_EQ(reads.size(), 2u) << out;
  EXPECT_GE(reads[0].first, 19'000) << "the first read did not wait for the Secret Service";
  EXPECT_EQ(reads[0].second, "secret_service_open_sync failed (no answer from the Secret Service within 20s)");
  EXPECT_LT(reads[1].first, 10'000) << "the second read waited again";
  EXPECT_EQ(reads[1].second,
            "secret_service_search_sync failed (no answer from the Secret Service within 20s on an earlier "
            "call; it is asked again in 30s)");
}

// Without a usable keyring the sign-in holds for the running session: kept
// in memory, said in plain words on standard error, nothing raw in what the
// page receives, nothing stored. A keyring already known to be silent is not
// waited on again by the sign-in.
TEST(KeyringlessSignIn, HoldsForTheSessionInMemory) {
  e2e::FakeCloud cloud;
  test::EnvGuard api{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard unset[] = {{"KESTRO_CLOUD_TOKEN", std::nullopt}, {"KESTRO_STAGING_TOKEN", std::nullopt},
                            {"KESTRO_DEVICE_TOKEN", std::nullopt}, {"KESTRO_ROUTER_ENDPOINT", std::nullopt}};
  WinCredStore keyring;  // the wrapper's working keyring, which the sign-ins never reach
  ASSERT_TRUE(keyring.remove(cloud::kSessionItem));
  for (bool silent_owner : {false, true}) {
    SCOPED_TRACE(silent_owner ? "an owner that never answers" : "nobody owns the name");
    test::TempDir bus_dir{"kestro-bus"};
    BareBus bus(bus_dir.path(), silent_owner);
    ASSERT_TRUE(bus.ready(silent_owner)) << "no private bus";
    const std::string out = shell_out(fmt::format("DBUS_SESSION_BUS_ADDRESS='{}' '{}' --sign-in {} 2>&1", bus.address(),
                                                  fs::read_symlink("/proc/self/exe").string(), silent_owner ? 1 : 0));
    const auto at = out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << out;
    auto r = json::parse(out.substr(at + 7));
    ASSERT_TRUE(r) << out;
    EXPECT_EQ((*r)["login"], "ok") << out;
    EXPECT_EQ((*r)["status"], R"({"authenticated":true})") << out;
    EXPECT_EQ((*r)["me"], "ok") << out;
    EXPECT_EQ((*r)["signed_out"], true) << "the session ended with the sign-out";
    const std::string page = (*r)["page"];
    for (std::string_view raw : {std::string_view("secret_service_"), std::string_view("storage error"),
                                std::string_view("g-dbus"), std::string_view("Secret Service"), e2e::kToken})
      EXPECT_EQ(page.find(raw), std::string::npos) << raw << " reached the page: " << page;
    EXPECT_NE(out.find("kestro: 没有可用的密钥环：这次登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录"),
              std::string::npos)
        << out;
    if (silent_owner) {
      EXPECT_LT((*r)["sign_in_ms"].get<long>(), 10'000) << "the sign-in waited for the silent keyring";
    }
  }
  std::size_t me = 0;
  for (const auto& req : cloud.requests())
    me += req.path == "/api/v1/auth/me" && req.authorization == fmt::format("Bearer {}", e2e::kToken);
  EXPECT_EQ(me, 4u) << "the session's calls carried the token kept in memory";
  EXPECT_EQ(keyring.get(cloud::kSessionItem).value(), std::nullopt) << "nothing was stored";
}

// A picture of the whole screen (the notice is a window of its own) as
// page-artefacts/<name>.
void screen_shot(std::string_view name) {
  std::system(fmt::format("import -window root '{}' 2>/dev/null", (e2e::page_artefacts() / name).string()).c_str());
}

// The environment of a start against the fake cloud, with nothing else of
// the machine's read.
struct ProgramEnv {
  explicit ProgramEnv(const test::TempDir& dir, const std::string& cloud)
      : home{"KESTRO_APP_ROOT", (dir / "home").string()},
        workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()},
        api{"KESTRO_CLOUD_API", cloud} {}
  test::EnvGuard home, workspace, api;
  test::EnvGuard unset[6] = {{"KESTRO_DESKTOP_BASE", std::nullopt},    {"KESTRO_ROUTER_ENDPOINT", std::nullopt},
                             {"KESTRO_CLOUD_TOKEN", std::nullopt},     {"KESTRO_STAGING_TOKEN", std::nullopt},
                             {"KESTRO_P07_GUI_SEED_PROJECT", std::nullopt}, {"KESTRO_C1_UI", std::nullopt}};
};

// Whether the page reaches the cloud with the kept sign-in within 30 s.
bool used_kept_sign_in(e2e::FakeCloud& cloud) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 30s) {
    for (const auto& r : cloud.requests())
      if (r.path == "/api/v1/auth/me" && r.authorization == fmt::format("Bearer {}", e2e::kToken)) return true;
    usleep(100 * 1000);
  }
  return false;
}

using Kind = desktop::MasterKeyCheck::Kind;
std::string notice(Kind kind) { return desktop::keyring_notice(kind, desktop::MasterKeyCheck::kWait); }

// A user who signed in before, on the usual auto-login desktop: the
// keyring holds the key and the session, and is locked.
struct LockedWithKeptSignIn {
  e2e::FakeCloud cloud;
  test::TempDir dir{"kestro-keyring"};
  ProgramEnv env{dir, cloud.base()};
  test::TempDir bus_dir{"kestro-bus"};
  test::PrivateBus bus{bus_dir.path()};
  test::FakeSecretService keyring{bus.address(),
                                  {.locked = true,
                                   .items = {{std::string(credentials::kMasterKeyItem), "the-kept-key"},
                                             {std::string(cloud::kSessionItem), std::string(e2e::kToken)}}}};
};

// The notice over the program's window, once it shows within `tries`
// tenths of a second; empty when it does not.
std::string notice_window(pid_t pid, int tries) {
  std::string shown;
  for (int i = 0; i < tries && shown.empty(); ++i) {
    if ((shown = window_of(pid, "KESTRO")).empty()) usleep(100 * 1000);
  }
  return shown;
}

// That user's start. The system's unlock window
// stays open past the notice's wait (that the keyring's own time limit does
// not end it either is secret_prompt_test's); the notice says what the
// program waits for, not that nothing answered, and the unlock made then is
// taken: the page goes on with the kept sign-in, the key stays the one
// kept, and the notice says the keyring is unlocked.
TEST(LockedKeyringWindow, TheNoticeSaysTheProgramWaitsForTheUnlockAndALateOneIsTaken) {
  LockedWithKeptSignIn locked;
  auto& cloud = locked.cloud;
  auto& bus = locked.bus;
  auto& keyring = locked.keyring;
  ASSERT_TRUE(keyring.ready()) << "no fake Secret Service";

  Started p = start_program(bus.address());
  ASSERT_GT(p.pid, 0);
  ASSERT_TRUE(keyring.wait_for("prompt ", 20s)) << p.err_so_far();
  EXPECT_TRUE(p.said(notice(Kind::Waiting), 20s)) << p.err_so_far();
  const std::string shown = notice_window(p.pid, 50);
  EXPECT_FALSE(shown.empty()) << "no notice over the window";
  screen_shot("keyring-waiting-for-unlock.png");
  EXPECT_FALSE(cloud.saw("/api/v1/auth/me")) << "the page went on before the keyring answered";
  keyring.send("unlock");

  EXPECT_TRUE(p.said(notice(Kind::Unlocked), 20s)) << p.err_so_far();
  const bool signed_in = used_kept_sign_in(cloud);
  EXPECT_TRUE(signed_in) << "the kept sign-in was not used after the unlock";
  screen_shot("keyring-unlocked.png");
  auto [code, err] = stop_program(p);
  EXPECT_EQ(code, 0);
  for (std::string_view wrong : {std::string_view("没有应答"), std::string_view("CRITICAL"), std::string_view("没有可用的密钥环")})
    EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << " in: " << err;
  EXPECT_EQ(keyring.count("prompt "), 1u);
  EXPECT_EQ(keyring.count("dismissed-by-client"), 0u) << "the program dismissed the window itself";
  EXPECT_EQ(keyring.items()[std::string(credentials::kMasterKeyItem)], "the-kept-key");
}

// The user dismisses the unlock window (the page's read of the kept sign-in
// waiting on it too): the notice says so, with what it means and a button
// to ask again; pressing it opens the window again, and the unlock made
// there is taken and said: the page, at its sign-in gate, starts afresh
// with the kept sign-in. The key is never written over.
TEST(LockedKeyringWindow, ADismissalIsToldAndTheUnlockCanBeAskedForAgain) {
  LockedWithKeptSignIn locked;
  auto& cloud = locked.cloud;
  auto& bus = locked.bus;
  auto& keyring = locked.keyring;
  ASSERT_TRUE(keyring.ready()) << "no fake Secret Service";

  Started p = start_program(bus.address());
  ASSERT_GT(p.pid, 0);
  ASSERT_TRUE(keyring.wait_for("prompt ", 20s)) << p.err_so_far();
  // The page's first read, of the kept sign-in, waits behind the window: it
  // has asked for an unlock of its own, whose window waits for the one open.
  bool page_waits = false;
  for (std::size_t n = 1; !page_waits; ++n) {
    const auto asked = keyring.wait_for("unlock-asked ", 60s, n);
    if (!asked) break;
    page_waits = asked->ends_with(" " + std::string(cloud::kSessionItem));
  }
  ASSERT_TRUE(page_waits) << "the page's read of the kept sign-in never came: " << p.err_so_far();
  EXPECT_EQ(keyring.count("prompt "), 1u);
  keyring.send("dismiss");
  EXPECT_TRUE(p.said(notice(Kind::Refused), 20s)) << p.err_so_far();
  EXPECT_TRUE(p.said("its unlock was dismissed in the system's window", 5s)) << p.err_so_far();
  const std::string shown = notice_window(p.pid, 50);
  ASSERT_FALSE(shown.empty()) << "no notice over the window";
  screen_shot("keyring-unlock-dismissed.png");
  // The notice's own button, the one Return presses.
  std::system(fmt::format("xdotool windowfocus --sync {} key Return", shown).c_str());
  EXPECT_TRUE(keyring.wait_for("prompt ", 20s, 2)) << "the window was not asked for again: " << p.err_so_far();
  EXPECT_FALSE(cloud.saw("/api/v1/auth/me")) << "the kept sign-in was used while the keyring stayed locked";
  keyring.send("unlock");
  EXPECT_TRUE(p.said(notice(Kind::Unlocked), 20s)) << p.err_so_far();
  const bool signed_in = used_kept_sign_in(cloud);
  EXPECT_TRUE(signed_in) << "the page did not find the kept sign-in after the unlock";
  auto [code, err] = stop_program(p);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(keyring.count("stored "), 0u) << "a key was written over the kept one";
  EXPECT_EQ(keyring.items()[std::string(credentials::kMasterKeyItem)], "the-kept-key");
}

// The notice that offers to ask again closed with "知道了": the sign-in
// gate offers the same (its first control, Return presses it), with the
// notice out of the way of the gate's fields; the unlock made then is taken
// and the page finds the kept sign-in, without a restart.
TEST(LockedKeyringWindow, WithTheNoticeClosedTheGateAsksForTheUnlockAgain) {
  LockedWithKeptSignIn locked;
  auto& cloud = locked.cloud;
  auto& bus = locked.bus;
  auto& keyring = locked.keyring;
  ASSERT_TRUE(keyring.ready()) << "no fake Secret Service";

  Started p = start_program(bus.address());
  ASSERT_GT(p.pid, 0);
  // The steps up to the unlock; a failed one ends them, and the program is
  // stopped all the same.
  [&] {
    ASSERT_TRUE(keyring.wait_for("prompt ", 20s)) << p.err_so_far();
    keyring.send("dismiss");
    EXPECT_TRUE(p.said(notice(Kind::Refused), 20s)) << p.err_so_far();
    const std::string shown = notice_window(p.pid, 100);
    ASSERT_FALSE(shown.empty()) << "no notice over the window";
    // The notice sits in the window's top right corner.
    auto geometry = [](const std::string& window) {
      std::map<std::string, int, std::less<>> g;
      const std::string lines = shell_out(fmt::format("xdotool getwindowgeometry --shell {}", window));
      for (std::string_view line : text::split_whitespace(lines))
        if (auto eq = line.find('='); eq != std::string_view::npos)
          g[std::string(line.substr(0, eq))] = std::atoi(std::string(line.substr(eq + 1)).c_str());
      return g;
    };
    auto n = geometry(shown), w = geometry(window_of(p.pid, "KESTRO Desktop"));
    EXPECT_LT(n["Y"] + n["HEIGHT"], w["Y"] + w["HEIGHT"] / 3) << "the notice covers the middle of the window";
    EXPECT_GT(n["X"], w["X"] + w["WIDTH"] / 3) << "the notice covers the middle of the window";
    EXPECT_LE(n["X"] + n["WIDTH"], w["X"] + w["WIDTH"]) << "the notice reaches past the window";
    screen_shot("keyring-notice-beside-the-gate.png");
    // "知道了" is the left one of the two buttons along the notice's bottom.
    std::system(fmt::format("xdotool mousemove --window {} {} {} click 1", shown, n["WIDTH"] / 4, n["HEIGHT"] - 12).c_str());
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (!(closed = window_of(p.pid, "KESTRO").empty())) usleep(100 * 1000);
    }
    ASSERT_TRUE(closed) << "the notice did not close";
    EXPECT_EQ(keyring.count("prompt "), 1u) << "closing the notice asked for the unlock";

    // The gate comes once the page has read that the keyring stays locked; a
    // Return before then lands in its empty sign-in form, which asks nothing.
    bool asked = false;
    for (int i = 0; i < 20 && !asked; ++i) {
      std::system(fmt::format("{} && xdotool key Return", e2e::kFocusMain).c_str());
      asked = keyring.wait_for("prompt ", 2s, 2).has_value();
    }
    ASSERT_TRUE(asked) << "the gate did not ask for the unlock: " << p.err_so_far();
    screen_shot("keyring-gate-asks-again.png");
    EXPECT_FALSE(cloud.saw("/api/v1/auth/me")) << "the kept sign-in was used while the keyring stayed locked";
    keyring.send("unlock");
    EXPECT_TRUE(p.said(notice(Kind::Unlocked), 20s)) << p.err_so_far();
    const bool signed_in = used_kept_sign_in(cloud);
    EXPECT_TRUE(signed_in) << "the page did not find the kept sign-in after the unlock";
  }();
  auto [code, err] = stop_program(p);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(keyring.count("prompt "), 2u);
  EXPECT_EQ(keyring.count("stored "), 0u) << "a key was written over the kept one";
  EXPECT_EQ(keyring.items()[std::string(credentials::kMasterKeyItem)], "the-kept-key");
}

// A sign-in made while the unlock was refused is held in memory; once the
// keyring is unlocked (asked for again), the session and the device token
// made meanwhile go to it, and the session is read from there.
TEST(LockedKeyringSignIn, ASessionHeldInMemoryGoesToTheKeyringOnceItIsUnlocked) {
  e2e::FakeCloud cloud;
  test::EnvGuard api{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard unset[] = {{"KESTRO_CLOUD_TOKEN", std::nullopt}, {"KESTRO_STAGING_TOKEN", std::nullopt},
                            {"KESTRO_DEVICE_TOKEN", std::nullopt}, {"KESTRO_ROUTER_ENDPOINT", std::nullopt}};
  test::TempDir bus_dir{"kestro-bus"};
  test::PrivateBus bus(bus_dir.path());
  test::FakeSecretService keyring(bus.address(),
                                  {.locked = true, .items = {{std::string(credentials::kMasterKeyItem), "the-kept-key"}}});
  ASSERT_TRUE(keyring.ready()) << "no fake Secret Service";
  std::string out;
  std::thread run([&] {
    out = shell_out(fmt::format("DBUS_SESSION_BUS_ADDRESS='{}' '{}' --sign-in-while-locked 2>&1", bus.address(),
                                fs::read_symlink("/proc/self/exe").string()));
  });
  const bool asked = keyring.wait_for("prompt ", 20s).has_value();
  if (asked) keyring.send("dismiss");
  const bool asked_again = keyring.wait_for("prompt ", 20s, 2).has_value();
  if (asked_again) keyring.send("unlock");
  run.join();
  ASSERT_TRUE(asked && asked_again) << out;
  EXPECT_NE(out.find("in memory 1"), std::string::npos) << out;
  EXPECT_NE(out.find("in memory 0"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("token {}", e2e::kToken)), std::string::npos) << out;
  auto items = keyring.items();
  EXPECT_EQ(items[std::string(cloud::kSessionItem)], std::string(e2e::kToken));
  EXPECT_EQ(items[std::string(cloud::kDeviceTokenItem)].size(), 64u) << "the device token made meanwhile";
  EXPECT_EQ(items[std::string(credentials::kMasterKeyItem)], "the-kept-key");
}

// The cloud sign-in while the keyring's unlock is refused, then the unlock
// asked for again and what memory held given to the keyring, as the
// window's notice button does; prints whether the session is in memory at
// each point and the token read at the end.
int sign_in_while_locked() {
  (void)credentials::ensure_master_key(*std::make_unique<WinCredStore>());  // the start's check: dismissed
  auto login = cloud::cloud_auth_login(e2e::kEmail, e2e::kPassword);
  std::printf("login %s\n", login ? "ok" : login.error().c_str());
  std::printf("in memory %d\n", cloud::session_in_memory() ? 1 : 0);
  std::fflush(stdout);
  credentials::win::allow_unlock_prompt();
  WinCredStore store;
  if (credentials::ensure_master_key(store)) cloud::keep_in_keyring_what_memory_holds();
  std::printf("in memory %d\n", cloud::session_in_memory() ? 1 : 0);
  std::printf("token %s\n", cloud::cloud_auth_token().value_or("none").c_str());
  return 0;
}

// Signs in to the cloud of KESTRO_CLOUD_API on the session bus it was
// started on (after one read that runs out of time, when `silent`), then
// checks the session and signs out; prints one line "RESULT {json}".
int sign_in(bool silent) {
  if (silent) (void)WinCredStore().get("KESTRO/test/silent");  // learns that the keyring is silent
  json::Value r = json::Value::object();
  std::string page;
  const auto t0 = Clock::now();
  auto login = cloud::cloud_auth_login(e2e::kEmail, e2e::kPassword);
  r["sign_in_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  r["login"] = login ? "ok" : login.error();
  page += login ? json::dump(*login) : login.error();
  auto status = cloud::cloud_auth_status();
  r["status"] = status ? json::dump(*status) : status.error();
  page += r["status"].get<std::string>();
  auto me = cloud::cloud_auth_me();
  r["me"] = me ? "ok" : me.error();
  (void)cloud::cloud_auth_logout();
  r["signed_out"] = !cloud::cloud_auth_token().has_value();
  page += json::dump(cloud::cloud_auth_status().value_or(json::Value("status failed")));
  r["page"] = page;
  std::printf("RESULT %s\n", json::dump(r).c_str());
  return 0;
}

// Reads one item twice from the Secret Service of the session bus it was
// started on; prints each read's milliseconds and its error.
int read_twice() {
  WinCredStore store;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = Clock::now();
    const auto got = store.get("KESTRO/test/silent");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    std::printf("%lld %s\n", static_cast<long long>(ms), got ? "answered" : got.error().message().c_str());
  }
  return 0;
}

// Holds the Secret Service's name on `address` and then stops, so that
// every call to it waits for an answer that never comes.
int own_secret_service(const char* address, int ready) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return 1;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return 1;
  g_variant_unref(reply);
  [[maybe_unused]] auto n = write(ready, "R", 1);
  raise(SIGSTOP);
  return 0;
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--own-secret-service")
    return kestro::own_secret_service(argv[2], std::atoi(argv[3]));
  if (argc == 2 && std::string_view(argv[1]) == "--read-twice") return kestro::read_twice();
  if (argc == 3 && std::string_view(argv[1]) == "--sign-in") return kestro::sign_in(std::string_view(argv[2]) == "1");
  if (argc == 2 && std::string_view(argv[1]) == "--sign-in-while-locked") return kestro::sign_in_while_locked();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
