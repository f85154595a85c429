// ctest-labels: integration slow
// ctest-timeout: 900
//
// What a command writes to its /tmp costs disk, not memory: inside a
// memory limit, a command writing 700 MB to its /tmp beside a process that
// holds 300 MB leaves that process alive. With a tmpfs /tmp, whose pages can
// only go to swap, the kernel killed the neighbour to make room.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestro/process.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kestro {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kLimit = 700 * kMiB;
constexpr std::uint64_t kBystander = 300 * kMiB;
constexpr const char* kWritten = "734003200";  // 700 MiB, as head -c 700M writes them

// The children find the cgroup to join here and their folder in
// KESTRO_CHILD_DIR.
constexpr const char* kProcsFile = "KESTRO_TEST_CGROUP_PROCS";

bool write_file(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// The mount point of the cgroup hierarchy of type `fstype` whose super
// options hold `option` (any, when empty), from /proc/self/mountinfo.
std::optional<fs::path> cgroup_mount(std::string_view fstype, std::string_view option) {
  std::istringstream lines(test::read_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    // "id parent maj:min root mount-point options [optional...] - fstype source super-options"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, root, point, type, source, super;
    head >> id >> parent >> dev >> root >> point;
    tail >> type >> source >> super;
    if (type != fstype) continue;
    if (!option.empty() && ("," + super + ",").find(fmt::format(",{},", option)) == std::string::npos) continue;
    return fs::path(point);
  }
  return std::nullopt;
}

// A memory cgroup of this test's own, below the one this process is in, with
// swap held to the same limit (so a tmpfs page cannot leave memory there
// either); removed at the end. Found for cgroup v2 with the memory
// controller, else for v1's memory hierarchy.
class MemoryCgroup {
 public:
  static std::optional<MemoryCgroup> make(std::uint64_t limit, std::string& why) {
    const std::string own = test::read_text("/proc/self/cgroup");
    const std::string name = fmt::format("kestro-tmp-test-{}", ::getpid());
    std::istringstream lines(own);
    std::optional<fs::path> v1_path, v2_path;
    for (std::string line; std::getline(lines, line);) {
      // "id:controllers:path"
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      const std::string path = line.substr(b + 1);
      if (line.substr(0, a) == "0" && controllers == ",,") v2_path = path;
      if (controllers.find(",memory,") != std::string::npos) v1_path = path;
    }
    why.clear();
    if (const auto mount = cgroup_mount("cgroup2", ""); mount && v2_path) {
      const fs::path parent = *mount / v2_path->relative_path();
      if (test::read_text(parent / "cgroup.subtree_control").find("memory") == std::string::npos)
        (void)write_file(parent / "cgroup.subtree_control", "+memory");
      if (test::read_text(parent / "cgroup.subtree_control").find("memory") != std::string::npos) {
        MemoryCgroup g(parent / name);
        if (::mkdir(g.dir_.c_str(), 0755) == 0) {
          g.made_ = true;
          g.oom_events_ = "memory.events";
          if (write_file(g.dir_ / "memory.max", std::to_string(limit))) {
            (void)write_file(g.dir_ / "memory.swap.max", "0");
            return g;
          }
        }
        why += fmt::format("cgroup v2 at {}: {}; ", parent.string(), std::strerror(errno));
      } else {
        why += fmt::format("cgroup v2 at {}: the memory controller is not enabled for its children; ", parent.string());
      }
    }
    if (const auto mount = cgroup_mount("cgroup", "memory"); mount && v1_path) {
      MemoryCgroup g(*mount / v1_path->relative_path() / name);
      if (::mkdir(g.dir_.c_str(), 0755) == 0) {
        g.made_ = true;
        g.oom_events_ = "memory.oom_control";
        if (write_file(g.dir_ / "memory.limit_in_bytes", std::to_string(limit))) {
          if (fs::exists(g.dir_ / "memory.memsw.limit_in_bytes"))
            (void)write_file(g.dir_ / "memory.memsw.limit_in_bytes", std::to_string(limit));
          return g;
        }
      }
      why += fmt::format("cgroup v1 memory at {}: {}", g.dir_.string(), std::strerror(errno));
    }
    if (why.empty()) why = "neither a cgroup v2 with the memory controller nor a v1 memory hierarchy is mounted";
    return std::nullopt;
  }

  MemoryCgroup(MemoryCgroup&& o) noexcept
      : dir_(std::move(o.dir_)), oom_events_(std::move(o.oom_events_)), made_(std::exchange(o.made_, false)) {}
  MemoryCgroup& operator=(MemoryCgroup&&) = delete;
  ~MemoryCgroup() {
    if (!made_) return;
    // A killed member may take a moment to leave.
    for (int i = 0; i < 500 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(20ms);
  }

  fs::path procs() const { return dir_ / "cgroup.procs"; }
  // The kernel's count of processes it killed for want of memory here.
  std::string oom_kills() const {
    std::istringstream lines(test::read_text(dir_ / oom_events_));
    for (std::string key, value; lines >> key >> value;) {
      if (key == "oom_kill") return value;
    }
    return "unknown";
  }

 private:
  explicit MemoryCgroup(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  std::string oom_events_;
  bool made_ = false;
};

// One child of this test program, running one test of it; killed and
// reaped at the end if it still runs.
class Child {
 public:
  Child(const std::string& test_name, const std::vector<std::string>& env_added) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + test_name;
    std::vector<std::string> env(env_added);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::hours(1));
  }

  bool started() const { return pid_ > 0; }
  // The wait status once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
      } else if (r < 0 || std::chrono::steady_clock::now() >= until) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string status_text(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return fmt::format("killed by signal {}", WTERMSIG(*status));
  return fmt::format("exit {}", WEXITSTATUS(*status));
}

bool wait_for_file(const fs::path& p, Child& owner, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= until || owner.wait(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RunTmpMemory, ACommandFillingItsTmpLeavesItsNeighbourAlive) {
  if (!process::namespaces_available()) GTEST_SKIP() << "no namespaces here: runs use the machine's /tmp";
  std::string why;
  auto cgroup = MemoryCgroup::make(kLimit, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  test::TempDir dir;
  struct statvfs fsinfo {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fsinfo), 0);
  if (static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize < 2 * kLimit)
    GTEST_SKIP() << "less than 1.4 GB free on the disk of " << dir.path();

  const std::vector<std::string> env{fmt::format("KESTRO_CHILD_DIR={}", dir.path().string()),
                                     fmt::format("{}={}", kProcsFile, cgroup->procs().string()),
                                     fmt::format("XDG_CACHE_HOME={}", (dir / "cache").string())};
  Child bystander("RunTmpMemoryChild.HoldsItsMemory", env);
  ASSERT_TRUE(bystander.started());
  ASSERT_TRUE(wait_for_file(dir / "holding", bystander, 300s))
      << "the neighbour did not take its memory: " << status_text(bystander.wait(0ms));

  Child writer("RunTmpMemoryChild.FillsItsTmp", env);
  ASSERT_TRUE(writer.started());
  const auto wrote = writer.wait(std::chrono::minutes(12));
  const auto neighbour = bystander.wait(0ms);
  EXPECT_FALSE(neighbour) << "the neighbour holding 300 MB ended while the command filled its /tmp: "
                          << status_text(neighbour) << "; the kernel's kills for memory here: " << cgroup->oom_kills();
  EXPECT_EQ(status_text(wrote), "exit 0");
  EXPECT_EQ(test::read_text(dir / "written"), fmt::format("exit 0: {}\n", kWritten));
  // The run's 700 MB went with it.
  EXPECT_TRUE(!fs::exists(dir / "cache/KESTRO/run-tmp") || fs::is_empty(dir / "cache/KESTRO/run-tmp"));

  test::write_text(dir / "release", "");
  EXPECT_EQ(status_text(bystander.wait(60s)), "exit 0");
}

bool join_cgroup() {
  const char* procs = std::getenv(kProcsFile);
  return procs != nullptr && write_file(procs, std::to_string(::getpid()));
}

// Holds 300 MB of memory it has written to (so every page is there), until
// released.
TEST(RunTmpMemoryChild, HoldsItsMemory) {
  const char* dir = std::getenv("KESTRO_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by RunTmpMemory.ACommandFillingItsTmpLeavesItsNeighbourAlive";
  ASSERT_TRUE(join_cgroup());
  void* held = ::mmap(nullptr, kBystander, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(held, MAP_FAILED);
  std::memset(held, 0x5a, kBystander);
  test::write_text(fs::path(dir) / "holding", "");
  for (int i = 0; i < 60000 && !fs::exists(fs::path(dir) / "release"); ++i) std::this_thread::sleep_for(20ms);
  // Still all there.
  EXPECT_EQ(static_cast<unsigned char*>(held)[kBystander - 1], 0x5a);
  ::munmap(held, kBystander);
}

// Runs a command through the runner that writes 700 MB to its /tmp.
TEST(RunTmpMemoryChild, FillsItsTmp) {
  const char* dir = std::getenv("KESTRO_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by RunTmpMemory.ACommandFillingItsTmpLeavesItsNeighbourAlive";
  ASSERT_TRUE(join_cgroup());
  const ProcessManager pm;
  const auto ctx = OpContext::make("p", "s", context::PermissionScope::Admin, "test");
  const auto out = pm.run(ctx,
                          CmdSpec::make("sh", dir).arg("-c").arg(
                              "head -c 700M /dev/zero >/tmp/big && stat -c %s /tmp/big"),
                          std::chrono::minutes(10));
  ASSERT_TRUE(out) << out.error().display();
  test::write_text(fs::path(dir) / "written", fmt::format("exit {}: {}", out->exit_code, out->stdout_text));
}

}  // namespace
}  // namespace kestro
