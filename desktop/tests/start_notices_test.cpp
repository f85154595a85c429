// Notices the program's threads find after the start: none is lost to the
// order in which the window and those threads come up, and none reaches a
// window that is going.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/threads.hpp"
#include "start_notices.hpp"

namespace kestro::desktop {
namespace {

using Shown = std::vector<std::pair<std::string, std::string>>;

TEST(LateNotices, WaitForTheWindowThenGoStraightToIt) {
  threads::Named loop(threads::Role::Loop);  // the window's attach and detach are the loop's
  LateNotices notices;
  notices.tell("record", "first text");
  notices.tell("tmp", "no folder");
  notices.tell("record", "second text");  // still waiting: replaces the first

  Shown shown;
  notices.attach([&](const std::string& id, const std::string& text) { shown.emplace_back(id, text); });
  EXPECT_EQ(shown, (Shown{{"record", "second text"}, {"tmp", "no folder"}}));

  notices.tell("record", "third text");  // the window's notice of that id takes it
  EXPECT_EQ(shown.back(), (std::pair<std::string, std::string>{"record", "third text"}));
  // Every notice told is on record, in order, whatever the window showed.
  EXPECT_EQ(notices.told().size(), 4u);
  EXPECT_EQ(notices.told().front().second, "first text");
}

TEST(LateNotices, NothingReachesAWindowThatIsGoing) {
  threads::Named loop(threads::Role::Loop);
  LateNotices notices;
  std::atomic<int> shown{0};
  notices.attach([&](const std::string&, const std::string&) { ++shown; });
  std::thread teller([&] {
    for (int i = 0; i < 200; ++i) notices.tell("n", std::to_string(i));
  });
  notices.detach();
  const int at_detach = shown.load();
  teller.join();
  EXPECT_EQ(shown.load(), at_detach);
  EXPECT_EQ(notices.told().size(), 200u);

  // Detached before it was ever attached: a late attach shows nothing.
  LateNotices gone;
  gone.tell("n", "told while the window was going");
  gone.detach();
  bool any = false;
  gone.attach([&](const std::string&, const std::string&) { any = true; });
  EXPECT_FALSE(any);
}

}  // namespace
}  // namespace kestro::desktop
