// The watchdog that keeps the embedded executor alive, driven step by step
// against a mock router in this process: it must rebuild and re-register
// the host after a crash, after the router was unreachable and came back,
// and after a heartbeat time-out, and leave no lock file when shut down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "kestro/watchdog.hpp"
#include "kestro/wire_mock.hpp"
#include "kestro/workspace.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kExecutorId = "exec-desktop-watchdog-smoke";
constexpr std::string_view kFolder = "desktop-watchdog-smoke";
// Short settings, so that no step has to wait.
constexpr WatchdogConfig kConfig{5s, 100ms, 2};

// A loopback port that was free a moment ago and has nothing listening on
// it now: bound with the system's choice, read back, closed at once.
Result<std::uint16_t> dead_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool registered(const Watchdog& w) { return w.has_host() && w.state() == WatchdogState::Running; }
std::uint32_t rebuilds(const Watchdog& w) { return w.rebuilds() == 0 ? 0 : w.rebuilds() - 1; }

}  // namespace

int watchdog_smoke() {
  const std::string executor_id(kExecutorId);
  const std::string project_id = fmt::format("{}-proj", executor_id);
  const fs::path exec_dir = workspace::default_workspace_root() / kFolder;
  const fs::path lock_file = InstanceLock::lock_path(exec_dir);
  std::error_code ec;

  line("=== B-P2-05 自愈看门狗真实运行（--watchdog-smoke）===");

  auto mock = wire_mock::start(0);
  if (!mock) return stopped("mock start", mock.error());
  line("[mock] local_router = {}", mock->base_url);

  Watchdog w = Watchdog::start(mock->base_url, executor_id, project_id, exec_dir, kConfig);
  line("[启动] status={} registered={} builds={}", watchdog::state_name(w.state()), registered(w), w.rebuilds());

  const Tick health = w.supervise();
  line("[健康] action={} reason={}", watchdog::action_name(health.action), health.message);

  w.inject_crash();
  const Tick crash = w.supervise();
  line("[崩溃自愈] action={} reason={} registered={} rebuilds={}", watchdog::action_name(crash.action), crash.message,
       registered(w), rebuilds(w));

  auto port = dead_port();
  if (!port) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", port.error().display().c_str());
    return kStopped;
  }
  w.repoint(fmt::format("http://127.0.0.1:{}", *port));
  const Tick t1 = w.supervise();
  const Tick t2 = w.supervise();
  line("[隧道断] t1={} t2={} reason_t2={}", watchdog::action_name(t1.action), watchdog::action_name(t2.action),
       t2.message);

  w.repoint(mock->base_url);
  const Tick back = w.supervise();
  line("[隧道恢复重建] action={} reason={} registered={}", watchdog::action_name(back.action), back.message,
       registered(w));

  w.simulate_heartbeat_timeout();
  const Tick heartbeat = w.supervise();
  line("[心跳超时自愈] action={} reason={} registered={}", watchdog::action_name(heartbeat.action),
       heartbeat.message, registered(w));

  w.shutdown();
  line("[优雅注销] status={} 锁文件残留={}", watchdog::state_name(w.state()), fs::exists(lock_file, ec));

  // Each run has a mock of its own, so earlier runs' registrations do not count.
  const std::uint32_t regs = mock->with_state([&](const MockState& s) {
    const auto it = s.register_count.find(executor_id);
    return it == s.register_count.end() ? 0u : it->second;
  });
  line("[云端] register_count={} (预期 4)", regs);

  const bool lock_exists = fs::exists(lock_file, ec);
  if (w.state() == WatchdogState::Shutdown && !lock_exists && regs >= 4) {
    line("[结论] 自愈看门狗全链通过（崩溃/隧道断/心跳超时 自动重建 + 优雅注销，零 cli-demo）");
    return kPassed;
  }
  line("[结论] FAILED: regs={} lock_exists={}", regs, lock_exists);
  return kFailed;
}

}  // namespace kestro::selftest
