// The version installer, version order, settings and first run, on real
// folders of a temporary application home.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/appinstall.hpp"
#include "kestro/fsutil.hpp"
#include "test_support.hpp"

namespace kestro::appinstall {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct Home {
  test::TempDir dir{"kestro-home"};
  AppPaths paths{dir.path() / "root"};
  fs::path package(std::string_view name, std::string_view bytes) const {
    const fs::path p = dir.path() / std::string(name);
    test::write_text(p, bytes);
    return p;
  }
};

// Every tool probe of first run misses at once, so the runs stay quick.
struct NoTools {
  test::TempDir empty{"kestro-nopath"};
  test::EnvGuard path{"PATH", empty.path().string()};
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(VersionOrder, ComparesCoresThenPrerelease) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", std::strong_ordering::equal},          {"1.10.0", "1.9.9", std::strong_ordering::greater},
      {"0.4.0-beta", "0.4.0", std::strong_ordering::less},    {"0.4.0-beta", "0.4.0-alpha", std::strong_ordering::greater},
      {"1.x", "1.0", std::strong_ordering::equal},            {" 2.0 ", "2.0", std::strong_ordering::equal},
      {"+1.2", "1.2", std::strong_ordering::equal},           {"123456789012345678901", "0", std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(split_version("1.0-rc-2").prerelease, "rc-2");
}

TEST(Installer, FirstInstallThenUpgradeRemovesThePreviousFolder) {
  Home h;
  auto first = install(h.paths, h.package("a.pkg", "one"), "1.0.0");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->installed && first->verified && !first->rolled_back);
  EXPECT_EQ(first->previous_version, std::nullopt);
  EXPECT_THAT(first->steps, ElementsAre("首装（无当前版本可备份）", "落盘新版本 1.0.0 + 更新指针", "安装后验证通过（1.0.0）"));
  EXPECT_EQ(test::read_text(h.paths.current_version_file()), "1.0.0\n");
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.0.0") / "kestro"), "one");
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.0.0") / "version.txt"), "1.0.0\n");
  // The home is private and the program runnable by its owner only.
  EXPECT_EQ(mode_of(h.paths.app_dir("1.0.0") / "kestro"), 0700u);
  EXPECT_EQ(mode_of(h.paths.current_version_file()), 0600u);
  EXPECT_EQ(mode_of(h.paths.app_dir("1.0.0")), 0700u);

  auto second = install(h.paths, h.package("b.pkg", "two"), "1.1.0");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->steps.front(), "备份当前版本 1.0.0 -> backup/");
  EXPECT_EQ(second->previous_version, "1.0.0");
  EXPECT_FALSE(fs::exists(h.paths.app_dir("1.0.0")));
  EXPECT_FALSE(fs::exists(h.paths.backup_dir() / "1.0.0"));
  EXPECT_EQ(current_version(h.paths), "1.1.0");

  // The active version again: set aside, rewritten, backup dropped.
  auto again = install(h.paths, h.package("c.pkg", "three"), "1.1.0");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->verified);
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.1.0") / "kestro"), "three");
}

TEST(Installer, MissingPackageRollsBackToThePreviousVersion) {
  Home h;
  ASSERT_TRUE(install(h.paths, h.package("a.pkg", "one"), "1.0.0"));
  auto out = install(h.paths, h.dir / "missing.pkg", "1.1.0");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->installed);
  EXPECT_TRUE(out->rolled_back);
  ASSERT_EQ(out->steps.size(), 3u);
  EXPECT_TRUE(out->steps[1].starts_with("安装失败：io error: install ")) << out->steps[1];
  EXPECT_EQ(out->steps[2], "已回滚（恢复备份/指针）");
  EXPECT_EQ(current_version(h.paths), "1.0.0");
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.0.0") / "kestro"), "one");
}

TEST(Installer, VersionWithBlanksFailsTheCheckAndLeavesNoPointer) {
  Home h;
  auto out = install(h.paths, h.package("a.pkg", "one"), " 1.0.0");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->rolled_back);
  EXPECT_EQ(out->steps[2], "安装后验证失败：安装后版本号核对失败：期望  1.0.0");
  EXPECT_EQ(out->steps[3], "已回滚（删除新版本/恢复备份/指针）");
  EXPECT_FALSE(fs::exists(h.paths.current_version_file()));
  EXPECT_FALSE(fs::exists(h.paths.app_dir(" 1.0.0")));
}

TEST(Installer, RefusesVersionsThatAreNotOnePathSegment) {
  Home h;
  for (std::string_view v : std::initializer_list<std::string_view>{"../x", "a/b", "..", ".", "", std::string_view("a\0b", 3)}) {
    auto out = install(h.paths, h.package("a.pkg", "one"), v);
    ASSERT_FALSE(out) << v;
    EXPECT_TRUE(out.error().message().starts_with("版本号必须是单个路径段")) << out.error().message();
  }
  EXPECT_FALSE(fs::exists(h.paths.root));
  // A pointer that climbs out is not followed either.
  fs::create_directories(h.paths.root);
  test::write_text(h.paths.current_version_file(), "../../etc\n");
  EXPECT_FALSE(install(h.paths, h.package("a.pkg", "one"), "1.0.0"));
  EXPECT_FALSE(fs::exists(h.paths.root / "app"));
}

TEST(Installer, PointerIsTrimmedAndBlankMeansNone) {
  Home h;
  fs::create_directories(h.paths.root);
  test::write_text(h.paths.current_version_file(), "  1.2.0 \n");
  EXPECT_EQ(current_version(h.paths), "1.2.0");
  test::write_text(h.paths.current_version_file(), "   \n");
  EXPECT_EQ(current_version(h.paths), std::nullopt);
}

TEST(Installer, UninstallKeepsOrPurgesData) {
  Home h;
  auto fresh = uninstall(h.paths, true);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->app_removed);
  EXPECT_TRUE(fresh->data_preserved);
  auto purge_absent = uninstall(h.paths, false);
  EXPECT_FALSE(purge_absent->data_removed);
  EXPECT_TRUE(purge_absent->data_preserved);

  ASSERT_TRUE(install(h.paths, h.package("a.pkg", "one"), "1.0.0"));
  fs::create_directories(h.paths.data_dir());
  test::write_text(h.paths.config_file(), "{}");
  auto keep = uninstall(h.paths, true);
  EXPECT_TRUE(keep->app_removed);
  EXPECT_TRUE(fs::exists(h.paths.config_file()));
  EXPECT_FALSE(fs::exists(h.paths.current_version_file()));
  auto purge = uninstall(h.paths, false);
  EXPECT_TRUE(purge->data_removed);
  EXPECT_FALSE(purge->data_preserved);
  EXPECT_FALSE(fs::exists(h.paths.data_dir()));
}

TEST(Installer, CustomCheckFailureRollsBackToPrevious) {
  Home h;
  ASSERT_TRUE(install(h.paths, h.package("a.pkg", "one"), "1.0.0"));
  auto out = install_bytes_checked(h.paths, "two", "mem", "1.1.0",
                                   [](const AppPaths&, std::string_view) { return std::string("probe said no"); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->rolled_back);
  EXPECT_FALSE(out->installed);
  EXPECT_EQ(out->steps[2], "安装后验证失败：probe said no");
  EXPECT_EQ(current_version(h.paths), "1.0.0");
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.0.0") / "kestro"), "one");
  EXPECT_FALSE(fs::exists(h.paths.app_dir("1.1.0")));
}

TEST(Installer, LinksInTheHomeAreNotFollowed) {
  Home h;
  test::TempDir outside{"kestro-outside"};
  ASSERT_TRUE(install(h.paths, h.package("a.pkg", "one"), "1.0.0"));
  // "backup" a link to a folder with a "1.0.0" of its own; "app"/1.1.0 a
  // link to another folder.
  test::write_text(outside / "1.0.0" / "keep", "mine");
  fs::create_directories(outside / "elsewhere");
  fs::remove_all(h.paths.backup_dir());
  fs::create_directory_symlink(outside.path(), h.paths.backup_dir());
  fs::create_directory_symlink(outside / "elsewhere", h.paths.app_dir("1.1.0"));

  auto out = install(h.paths, h.package("b.pkg", "two"), "1.1.0");
  ASSERT_TRUE(out && out->verified) << (out ? "" : out.error().display());
  EXPECT_EQ(test::read_text(outside / "1.0.0" / "keep"), "mine");
  EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(h.paths.app_dir("1.1.0")));
  EXPECT_EQ(test::read_text(h.paths.app_dir("1.1.0") / "kestro"), "two");
  EXPECT_FALSE(fs::is_symlink(h.paths.backup_dir()));
  EXPECT_FALSE(fs::exists(h.paths.app_dir("1.0.0")));

  // "app" itself a link: the install is refused and writes nothing there.
  const fs::path app = h.paths.root / "app";
  fs::rename(app, h.dir / "app-aside");
  fs::create_directory_symlink(outside / "elsewhere", app);
  auto refused = install(h.paths, h.package("c.pkg", "three"), "1.2.0");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->rolled_back);
  EXPECT_THAT(refused->steps[0], ::testing::HasSubstr("links in the application home are not followed"));
  EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
  EXPECT_EQ(current_version(h.paths), "1.1.0");
}

// ---- settings and first run -------------------------------------------------------

TEST(FirstRun, CreatesSettingsOnceAndKeepsThem) {
  Home h;
  NoTools no_tools;
  auto first = first_run(h.paths, "  en ");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->config_created);
  EXPECT_FALSE(first->network_used);
  EXPECT_EQ(first->welcome, "Welcome to KESTRO Desktop");
  EXPECT_EQ(first->language, "en");
  EXPECT_EQ(first->config.channel, "stable");
  EXPECT_TRUE(first->config.auto_update);
  EXPECT_EQ(first->config.language, "en");
  EXPECT_EQ(first->config.created_at_millis, first->config.updated_at_millis);
  EXPECT_EQ(first->config.device_id.size(), 32u);
  EXPECT_EQ(first->config.device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(h.paths.projects_dir()));
  EXPECT_EQ(first->project_dir, h.paths.projects_dir().string());
  EXPECT_EQ(mode_of(h.paths.config_file()), 0600u);
  EXPECT_EQ(mode_of(h.paths.data_dir()), 0700u);
  // No tool reachable: every row missing, the five required ones listed.
  ASSERT_EQ(first->env_report.tools.size(), 13u);
  EXPECT_EQ(first->env_report.missing.size(), 13u);
  EXPECT_THAT(first->env_report.missing_required, ElementsAre("git", "rustc", "cargo", "node", "npm"));
  auto report = json::parse(test::read_text(h.paths.env_report_file()));
  ASSERT_TRUE(report);
  EXPECT_TRUE((*report)["tools"][0]["version"].is_null());

  const std::string stored = test::read_text(h.paths.config_file());
  auto second = first_run(h.paths, "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->config_created);
  EXPECT_EQ(second->config.device_id, first->config.device_id);
  EXPECT_EQ(second->language, "zh-CN");
  EXPECT_EQ(second->welcome, "欢迎使用 KESTRO 桌面端");
  EXPECT_EQ(second->config.language, "en");  // the request does not change the setting
  EXPECT_EQ(test::read_text(h.paths.config_file()), stored);
}

TEST(FirstRun, RepairsBlankLanguageAndRefusesBrokenSettings) {
  Home h;
  NoTools no_tools;
  fs::create_directories(h.paths.data_dir());
  test::write_text(h.paths.config_file(),
                   R"({"channel":"beta","auto_update":false,"language":"  ","device_id":"d","created_at_millis":1,"updated_at_millis":2,"theme":"x"})");
  auto repaired = first_run(h.paths, "en");
  ASSERT_TRUE(repaired) << repaired.error().display();
  EXPECT_EQ(repaired->config.language, "zh-CN");
  EXPECT_EQ(repaired->config.updated_at_millis, 2);
  EXPECT_EQ(AppConfig::parse(test::read_text(h.paths.config_file()))->language, "zh-CN");

  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {R"({"channel":"s","auto_update":true,"created_at_millis":1,"updated_at_millis":2})", "missing field `device_id`"},
      {R"({"channel":"s","auto_update":true,"auto_update":false,"device_id":"d","created_at_millis":1,"updated_at_millis":2})",
       "duplicate field `auto_update`"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    test::write_text(h.paths.config_file(), c.text);
    auto out = first_run(h.paths, "zh-CN");
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind(), ErrorKind::Serialize);
    EXPECT_NE(out.error().message().find(c.message), std::string::npos) << out.error().message();
    EXPECT_EQ(test::read_text(h.paths.config_file()), c.text);  // never overwritten
  }
}

TEST(Settings, ArrayFormAndDefaultLanguage) {
  auto arr = AppConfig::parse(R"(["beta", false, "en", "abc", 1, 2])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->channel, "beta");
  EXPECT_FALSE(arr->auto_update);
  EXPECT_EQ(arr->device_id, "abc");
  EXPECT_EQ(arr->updated_at_millis, 2);
  EXPECT_FALSE(AppConfig::parse(R"(["beta", false, "en", "abc", 1])"));
  auto no_lang = AppConfig::parse(R"({"channel":"s","auto_update":true,"device_id":"d","created_at_millis":1,"updated_at_millis":2})");
  ASSERT_TRUE(no_lang);
  EXPECT_EQ(no_lang->language, "zh-CN");
  EXPECT_EQ(json::dump(no_lang->to_json()),
            R"({"channel":"s","auto_update":true,"language":"zh-CN","device_id":"d","created_at_millis":1,"updated_at_millis":2})");
  EXPECT_EQ(welcome_message("EN"), "欢迎使用 KESTRO 桌面端");
  EXPECT_EQ(welcome_message("en-US"), "欢迎使用 KESTRO 桌面端");
}

}  // namespace
}  // namespace kestro::appinstall
