// ctest-labels: integration
//
// The credential store on a locked keyring, against the tests' own Secret
// Service on a private bus, whose unlock window the test answers when it
// likes. The store keeps its bus for the life of the process, so each case
// runs in a process of its own (this executable, "--as <case>"), with a time
// limit on the service's answers far below the time the test leaves its
// window open: an unlock made after the limit is taken all the same, nothing
// dismisses the window on the program's behalf, a dismissed window is a
// failure that writes nothing, and one window serves every call waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "kestro/credentials.hpp"
#include "secret_service_fixture.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace win = credentials::win;

constexpr std::string_view kItem = "KESTRO/test/item";
constexpr std::string_view kOther = "KESTRO/test/other";
// The time limit on the service's answers inside the cases, which bounds
// everything a call does before its window opens (the session's key
// exchange, the search, the unlock request, and a second call's wait for the
// first to open the session): a second was seen to pass on two cores shared
// with busy loops, so it is several times that; the test keeps the window
// open well past it.
constexpr auto kLimit = 4000ms;
constexpr auto kPastLimit = kLimit + 1500ms;

// ---- the cases, each in a process of its own ----------------------------------

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string outcome(const Result<std::optional<std::string>>& r) {
  if (!r) return "error " + r.error().message();
  return *r ? "value " + **r : std::string("none");
}
std::string outcome(const Status& r) { return r ? std::string("ok") : "error " + r.error().message(); }
std::string outcome(const Result<bool>& r) {
  if (!r) return "error " + r.error().message();
  return *r ? "reused" : "made";
}

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

int run_case(std::string_view name) {
  win::detail::set_call_limit(kLimit);
  WinCredStore store;
  if (name == "get") say("get " + outcome(store.get(kItem)));
  if (name == "set") say("set " + outcome(store.set(kItem, "changed")));
  if (name == "remove") say("remove " + outcome(store.remove(kItem)));
  if (name == "dismiss") {
    say("ensure " + outcome(credentials::ensure_master_key(store)));
    say(std::string("state ") + (win::store_state() == win::StoreState::LeftLocked ? "left-locked" : "other"));
    const auto t0 = Clock::now();
    const auto again = store.get(credentials::kMasterKeyItem);
    say("again " + outcome(again) + " ms " + std::to_string(ms_since(t0)));
    win::allow_unlock_prompt();
    say("retry " + outcome(credentials::ensure_master_key(store)));
  }
  if (name == "together") {
    std::thread watcher([] {
      while (win::store_state() != win::StoreState::UnlockPromptOpen) std::this_thread::sleep_for(10ms);
      say("state prompt-open");
    });
    std::string first, second;
    std::thread a([&] { first = outcome(WinCredStore().get(kItem)); });
    std::thread b([&] { second = outcome(WinCredStore().get(kOther)); });
    a.join();
    b.join();
    watcher.join();
    say("first " + first);
    say("second " + second);
  }
  return 0;
}

// ---- the test's side ------------------------------------------------------------

// This executable running one case on `bus`; what it prints, a line at a time.
class Case {
 public:
  Case(const std::string& bus, std::string_view name) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      execl("/proc/self/exe", "secret_prompt_test", "--as", std::string(name).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string all;
      char buf[512];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
      close(fd);
      output_ = all;
    });
  }
  ~Case() {
    if (pid_ > 0 && !test::process_ends(pid_)) kill(pid_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
  }
  // Everything it printed, once it has ended.
  std::string output() {
    if (reader_.joinable()) reader_.join();
    return output_;
  }
  // Whether it printed `line` (a whole line) by its end.
  bool said(std::string_view line) { return ("\n" + output()).find("\n" + std::string(line) + "\n") != std::string::npos; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::string output_;
};

struct Keyring {
  test::TempDir dir{"kestro-secret-bus"};
  test::PrivateBus bus{dir.path()};
  test::FakeSecretService service;
  explicit Keyring(test::FakeSecretService::Options options) : service(bus.address(), options) {}
};

// Answers the `nth` window the program opens with `answer`, once the time
// limit on the service's answers has long passed.
bool answer_late(test::FakeSecretService& service, std::string_view answer, std::size_t nth = 1) {
  if (!service.wait_for("prompt ", 20s, nth)) return false;
  std::this_thread::sleep_for(kPastLimit);  // real time: the limit is the program's own clock
  service.send(answer);
  return true;
}

TEST(LockedKeyring, AnUnlockMadeAfterTheTimeLimitIsTakenByEveryCall) {
  struct Row {
    std::string_view name;
    std::string_view said;
    std::map<std::string, std::string> items_after;
  };
  const Row rows[] = {
      {"get", "get value the-secret", {{std::string(kItem), "the-secret"}}},
      {"set", "set ok", {{std::string(kItem), "changed"}}},
      {"remove", "remove ok", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Keyring keyring({.locked = true, .items = {{std::string(kItem), "the-secret"}}});
    ASSERT_TRUE(keyring.service.ready()) << "no fake Secret Service";
    Case c(keyring.bus.address(), row.name);
    ASSERT_TRUE(answer_late(keyring.service, "unlock")) << "no unlock window: " << c.output();
    EXPECT_TRUE(c.said(row.said)) << c.output();
    EXPECT_EQ(keyring.service.count("prompt "), 1u);
    EXPECT_EQ(keyring.service.count("dismissed-by-client"), 0u) << "the program dismissed the window itself";
    EXPECT_EQ(keyring.service.items(), row.items_after);
  }
}

// The master key road of the start: a dismissed window leaves the key as it
// was (a locked item is not a missing one), later calls fail at once
// instead of asking again, and a window asked for again is waited on anew.
TEST(LockedKeyring, ADismissedWindowFailsWithoutWritingAndIsNotAskedAgainUnbidden) {
  Keyring keyring({.locked = true, .items = {{std::string(credentials::kMasterKeyItem), "the-key"}}});
  ASSERT_TRUE(keyring.service.ready()) << "no fake Secret Service";
  Case c(keyring.bus.address(), "dismiss");
  ASSERT_TRUE(answer_late(keyring.service, "dismiss", 1)) << c.output();
  ASSERT_TRUE(answer_late(keyring.service, "unlock", 2)) << c.output();
  const std::string out = c.output();
  const std::string refused = "secret_service_unlock_sync failed (the keyring stays locked: its unlock was dismissed "
                              "in the system's window)";
  EXPECT_TRUE(c.said("ensure error " + refused)) << out;
  EXPECT_TRUE(c.said("state left-locked")) << out;
  EXPECT_NE(out.find("again error " + refused + " ms "), std::string::npos) << out;
  const auto ms = out.find(" ms ");
  ASSERT_NE(ms, std::string::npos) << out;
  EXPECT_LT(std::stol(out.substr(ms + 4)), kLimit.count()) << "the read after the dismissal waited";
  EXPECT_TRUE(c.said("retry reused")) << out;
  EXPECT_EQ(keyring.service.count("prompt "), 2u) << "one window at start, one asked for again";
  EXPECT_EQ(keyring.service.count("stored "), 0u) << "a key was written over the locked one";
  EXPECT_EQ(keyring.service.items(),
            (std::map<std::string, std::string>{{std::string(credentials::kMasterKeyItem), "the-key"}}));
  EXPECT_EQ(keyring.service.count("dismissed-by-client"), 0u);
}

// Two calls meet the locked keyring at once: one window is shown, the state
// says so while it is open, and its answer is both calls' answer.
TEST(LockedKeyring, OneWindowAnswersEveryCallWaitingOnIt) {
  const std::string refused = "error secret_service_unlock_sync failed (the keyring stays locked: its unlock was "
                              "dismissed in the system's window)";
  const struct {
    std::string_view answer;
    std::string first, second;
  } rows[] = {{"unlock", "value first", "value second"}, {"dismiss", refused, refused}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    Keyring keyring({.locked = true, .items = {{std::string(kItem), "first"}, {std::string(kOther), "second"}}});
    ASSERT_TRUE(keyring.service.ready()) << "no fake Secret Service";
    Case c(keyring.bus.address(), "together");
    ASSERT_TRUE(answer_late(keyring.service, row.answer)) << c.output();
    EXPECT_TRUE(c.said("state prompt-open")) << c.output();
    EXPECT_TRUE(c.said("first " + row.first)) << c.output();
    EXPECT_TRUE(c.said("second " + row.second)) << c.output();
    EXPECT_EQ(keyring.service.count("prompt "), 1u);
  }
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--as") return kestro::run_case(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
