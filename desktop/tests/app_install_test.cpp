// ctest-labels: integration
// Installs through the app command line on real application homes, cut off
// by kill -9 at each of their steps, and two installs racing on one home.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app_cli.hpp"
#include "kestro/appinstall.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using appinstall::testing::InstallPoint;
using namespace std::chrono_literals;

struct Home {
  test::TempDir dir{"kestro-install"};
  fs::path root = dir / "home";
  // Every tool probe of first start misses at once.
  test::TempDir no_tools{"kestro-nopath"};
  test::EnvGuard path{"PATH", no_tools.path().string()};

  // A package that is a program printing `tag`.
  std::string package(std::string_view tag) const {
    const fs::path p = dir / fmt::format("{}.pkg", tag);
    test::write_text(p, fmt::format("#!/bin/sh\necho {}\n", tag));
    ::chmod(p.c_str(), 0700);
    return p.string();
  }
  std::vector<std::string> app_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "app")) names.push_back(e.path().filename().string());
    return names;
  }
  bool backup_empty() const { return !fs::exists(root / "backup") || fs::is_empty(root / "backup"); }
};

// The app command line in this process: exit code and standard output.
std::pair<int, std::string> app(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  ::testing::internal::CaptureStdout();
  const int code = app_cli::run_app_cli(views);
  return {code, ::testing::internal::GetCapturedStdout()};
}

// The app command line in a child process, `hook` set there; the wait status.
int app_in_child(const std::vector<std::string>& args, std::function<void(InstallPoint)> hook) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(120);
    appinstall::testing::on_install_point(std::move(hook));
    const std::vector<std::string_view> views(args.begin(), args.end());
    const int code = app_cli::run_app_cli(views);
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// What the active version's program prints when started.
std::string start_active(const fs::path& root) {
  const std::string version = test::read_text(root / "current_version.txt");
  const fs::path program = root / "app" / version.substr(0, version.find('\n')) / "kestro";
  int status = -1;
  std::string out = test::shell_out("'" + program.string() + "'", &status);
  return status == -1 ? "(cannot start)" : out;
}

TEST(InstallCutOff, TheActiveVersionStartsAfterAKillAtEveryStep) {
  struct Case {
    InstallPoint point;
    std::string_view version, tag;  // what is installed over 1.0.0 "one"
    std::string_view active, starts;
  };
  const Case cases[] = {
      {InstallPoint::Locked, "2.0.0", "two", "1.0.0", "one"},
      {InstallPoint::ProgramWritten, "2.0.0", "two", "1.0.0", "one"},
      {InstallPoint::Staged, "2.0.0", "two", "1.0.0", "one"},
      {InstallPoint::Placed, "2.0.0", "two", "1.0.0", "one"},
      {InstallPoint::Checked, "2.0.0", "two", "1.0.0", "one"},
      {InstallPoint::Switched, "2.0.0", "two", "2.0.0", "two"},
      {InstallPoint::OldSetAside, "2.0.0", "two", "2.0.0", "two"},
      // The active version reinstalled: its folder is replaced in one exchange.
      {InstallPoint::Staged, "1.0.0", "again", "1.0.0", "one"},
      {InstallPoint::Placed, "1.0.0", "again", "1.0.0", "again"},
      {InstallPoint::Switched, "1.0.0", "again", "1.0.0", "again"},
      {InstallPoint::OldSetAside, "1.0.0", "again", "1.0.0", "again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("killed at step {} installing {}", static_cast<int>(c.point), c.version));
    Home h;
    const std::string root = h.root.string();
    ASSERT_EQ(app({"install", h.package("one"), "1.0.0", "--root", root}).first, 0);
    const int status = app_in_child({"install", h.package(std::string(c.tag)), std::string(c.version), "--root", root},
                                    [&](InstallPoint p) {
                                      if (p == c.point) ::kill(::getpid(), SIGKILL);
                                    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The next command finds the home repaired: the version it names starts,
    // and nothing of the cut-off install is left.
    EXPECT_EQ(app({"version", "--root", root}), std::make_pair(0, fmt::format("{}\n", c.active)));
    EXPECT_EQ(start_active(h.root), fmt::format("{}\n", c.starts));
    EXPECT_EQ(h.app_entries(), std::vector<std::string>{std::string(c.active)});
    EXPECT_FALSE(fs::exists(h.root / "staging"));
    EXPECT_TRUE(h.backup_empty());
    // The kill took its lock along: the next install goes ahead.
    EXPECT_EQ(app({"install", h.package("three"), "3.0.0", "--root", root}).first, 0);
  }
}

TEST(InstallCutOff, AnEarlierInstallCutOffAfterSettingTheActiveVersionAsideIsRepaired) {
  // An install of the earlier order moved the active version to "backup"
  // before writing the new one, and died there: the pointer names a folder
  // that is gone.
  Home h;
  const std::string root = h.root.string();
  ASSERT_EQ(app({"install", h.package("one"), "1.0.0", "--root", root}).first, 0);
  fs::create_directories(h.root / "backup");
  fs::rename(h.root / "app" / "1.0.0", h.root / "backup" / "1.0.0");
  fs::create_directories(h.root / "app" / "1.1.0");
  test::write_text(h.root / "app" / "1.1.0" / "kestro", "#!/bin/sh\necho half");

  EXPECT_EQ(app({"status", "--root", root}).first, 0);
  EXPECT_EQ(start_active(h.root), "one\n");
  EXPECT_EQ(h.app_entries(), std::vector<std::string>{"1.0.0"});
  EXPECT_TRUE(h.backup_empty());
}

TEST(InstallRace, OneInstallAtATimePerHome) {
  Home h;
  const std::string root = h.root.string();
  int holding[2], release[2];
  ASSERT_EQ(::pipe(holding), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  // The first install stops with its new folder placed, holding the home,
  // until it is told to go on.
  std::thread first([&] {
    const int status = app_in_child({"install", h.package("one"), "1.0.0", "--root", root}, [&](InstallPoint p) {
      if (p != InstallPoint::Placed) return;
      char c = 'h';
      (void)!::write(holding[1], &c, 1);
      (void)!::read(release[0], &c, 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
  char c;
  ASSERT_EQ(::read(holding[0], &c, 1), 1);

  // Past its wait, the second is refused and changes nothing.
  appinstall::testing::set_install_lock_wait(300ms);
  const auto refused = app({"install", h.package("two"), "2.0.0", "--root", root});
  EXPECT_EQ(refused.first, 1);
  EXPECT_THAT(refused.second, ::testing::StartsWith(fmt::format("[install] 拒绝: 另一个安装正在进行（{}）", root)));
  EXPECT_FALSE(fs::exists(h.root / "current_version.txt"));

  // Let go within its wait, the second goes after the first: it replaces
  // the version the first made active.
  appinstall::testing::set_install_lock_wait(appinstall::kInstallLockWait);
  std::thread go_on([&] {
    std::this_thread::sleep_for(300ms);  // the second is waiting by then
    (void)!::write(release[1], &c, 1);
  });
  const auto second = app({"install", h.package("two"), "2.0.0", "--root", root});
  go_on.join();
  first.join();
  EXPECT_EQ(second.first, 0);
  EXPECT_THAT(second.second, ::testing::HasSubstr("[install] installed=true verified=true rolled_back=false "
                                                  "previous=Some(\"1.0.0\")"));
  EXPECT_EQ(app({"version", "--root", root}), std::make_pair(0, std::string("2.0.0\n")));
  for (int fd : {holding[0], holding[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace kestro
