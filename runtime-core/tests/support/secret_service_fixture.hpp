// A session bus of the test's own, and the tests' own Secret Service on it
// (support/fake_secret_service), whose unlock windows the test answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::test {

// A session bus listening in `dir`, with nothing on it: no service is
// started on demand. Its daemon ends with it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

// The fake Secret Service on the bus at `bus_address`: one collection, the
// given items (target and value), locked or not. Each line it reports
// ("unlock-asked <target or path>..." for an unlock that needs a window,
// naming what it would unlock, "prompt <path>" once the window shows, "completed <path> unlocked|dismissed",
// "dismissed-by-client <path>", "stored <target>", "deleted <target>") is
// kept in order.
class FakeSecretService {
 public:
  struct Options {
    bool locked = false;
    std::vector<std::pair<std::string, std::string>> items;
  };
  FakeSecretService(const std::string& bus_address, const Options& options);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Whether it owns the Secret Service's name.
  bool ready() const { return ready_; }
  // "unlock" or "dismiss" (the open windows), "lock".
  void send(std::string_view command);
  // Waits up to `limit` for the `nth` (from 1) reported line that starts
  // with `prefix`; that line.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds limit, std::size_t nth = 1);
  // How many reported lines start with `prefix` so far.
  std::size_t count(std::string_view prefix) const;
  // Its items now: target to value.
  std::map<std::string, std::string> items();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool ready_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::test
