/*
 * Exercises OnlineManager, which moves one executor through Unregistered, Online, TimedOut and
 * Reconnecting against a clock function passed to its constructor, with doubling reconnect delays
 * and a set of claimed task ids. It also checks that online::read_status accepts only the four
 * variant names, given as strings.
 */
#include <gtest/gtest.h>

#include "kestro/clock.hpp"
#include "kestro/online.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;

// Before registration nothing can time out. The timeout fires at exactly 30s after registration
// and reports only once. While Online, reconnect returns nothing. Delays double from the 5s base
// and are capped at 60s. A heartbeat restores Online, resets the attempts to zero and stamps the
// clock's current time, so the next delay starts from 5s again.
TEST(OnlineManager, TimeoutAndReconnectDelays) {
  clock::ManualClock manual;
  OnlineManager m("exec-1", 30s, 5s, [&] { return manual.mono(); });
  EXPECT_EQ(m.status(), ExecutorStatus::Unregistered);
  EXPECT_FALSE(m.check_timeout());
  EXPECT_EQ(m.status(), ExecutorStatus::Unregistered);

  m.register_executor();
  EXPECT_EQ(m.status(), ExecutorStatus::Online);
  EXPECT_EQ(m.reconnect(), std::nullopt);
  manual.advance(30s - 1ns);
  EXPECT_FALSE(m.check_timeout());
  manual.advance(1ns);
  EXPECT_TRUE(m.check_timeout());
  EXPECT_EQ(m.status(), ExecutorStatus::TimedOut);
  EXPECT_FALSE(m.check_timeout());

  std::vector<std::chrono::nanoseconds> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(m.reconnect().value());
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  EXPECT_EQ(m.status(), ExecutorStatus::Reconnecting);
  EXPECT_EQ(static_cast<int>(m.status()), 4);
  EXPECT_EQ(m.reconnect_attempts(), 6u);

  m.heartbeat();
  EXPECT_EQ(m.status(), ExecutorStatus::Online);
  EXPECT_EQ(m.reconnect_attempts(), 0u);
  EXPECT_EQ(m.last_heartbeat(), manual.mono());
  manual.advance(31s);
  ASSERT_TRUE(m.check_timeout());
  EXPECT_EQ(m.reconnect(), 5s);
}

// A claim holds until it is released, and a second claim of the same id fails. Releasing an id
// that was never claimed is a no-op.
TEST(OnlineManager, ClaimsAndStatusNames) {
  OnlineManager m("exec-1", 30s, 1500ms);
  EXPECT_TRUE(m.claim("t1"));
  EXPECT_FALSE(m.claim("t1"));
  EXPECT_TRUE(m.is_claimed("t1"));
  m.release("t1");
  m.release("never");
  EXPECT_FALSE(m.is_claimed("t1"));
  EXPECT_TRUE(m.claim("t1"));
  EXPECT_EQ(m.reconnect(), 1500ms);  // never online: reconnecting from the start

  EXPECT_EQ(online::read_status(json::Value("TimedOut")).value(), ExecutorStatus::TimedOut);
  EXPECT_EQ(online::read_status(json::Value(3)).error().message(), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(online::read_status(json::Value("Gone")).error().message(),
            "unknown variant `Gone`, expected one of `Unregistered`, `Online`, `TimedOut`, `Reconnecting`");
}

}  // namespace
}  // namespace kestro
