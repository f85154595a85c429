// Notices the program's threads find after the start: none is lost to the
// order in which the window and those threads come up, and none reaches a
// window that is going; and the words of those about the commands' /tmp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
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

// The words for what commands find of their /tmp folder: which folder,
// why, and what commands do meanwhile.
TEST(RunTmpNotice, SaysWhichFolderWhyAndWhatCommandsDo) {
  using Why = process::RunTmpFault::Why;
  using Kind = process::RunTmpNews::Kind;
  const std::filesystem::path runs = "/home/u/.cache/KESTRO/run-tmp";
  const auto fault = [](Why why, std::filesystem::path folder, uid_t owner, mode_t mode, int aside_err) {
    process::RunTmpFault f;
    f.why = why;
    f.folder = std::move(folder);
    f.owner = owner;
    f.mode = mode;
    f.aside_err = aside_err;
    return f;
  };
  struct Case {
    process::RunTmpNews news;
    std::string text;
  };
  const Case cases[] = {
      {{Kind::Fallback, runs, fault(Why::OtherOwner, runs.parent_path(), 1001, 040777, 0), {}},
       "命令的临时文件夹 /home/u/.cache/KESTRO/run-tmp 用不了（/home/u/.cache/KESTRO 属于另一个账户 uid 1001）：命令会用"
       "本机共用的 /tmp，各自的进程号和 /proc 照旧隔开。改正之后，下一条命令起就会重新用自己的 /tmp。"},
      // Refused, and it could not be moved aside either.
      {{Kind::Fallback, runs, fault(Why::OtherOwner, runs, 1001, 040700, EROFS), {}},
       "命令的临时文件夹 /home/u/.cache/KESTRO/run-tmp 用不了（它属于另一个账户 uid 1001，也没能把它移开：Read-only "
       "file system）：命令会用本机共用的 /tmp，各自的进程号和 /proc 照旧隔开。改正之后，下一条命令起就会重新用自己的 "
       "/tmp。"},
      {{Kind::SetAside, runs, fault(Why::NotAFolder, runs, 1001, 0120777, 0),
        "/home/u/.cache/KESTRO/run-tmp.refused-20250101-120000"},
       "命令的临时文件夹 /home/u/.cache/KESTRO/run-tmp 用不了（它是一个链接，不是文件夹），已被移到 "
       "/home/u/.cache/KESTRO/run-tmp.refused-20250101-120000（没有删除）；KESTRO 新建了一个，命令照旧用自己的 /tmp。"},
      {{Kind::Restored, runs, {}, {}},
       "命令的临时文件夹 /home/u/.cache/KESTRO/run-tmp 又能用了：从这条命令起，命令又用自己的 /tmp（在这之前有一段时间"
       "用的是本机共用的 /tmp）。"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tmp_notice(c.news), c.text);
}

}  // namespace
}  // namespace kestro::desktop
