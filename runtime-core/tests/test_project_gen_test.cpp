/*
 * Tests the generator that writes a small greeting sample project in one of four languages under a
 * root folder. gen::generate takes a language and a project name plus a root. It normalises both
 * inputs, rejects names that leave the root, replaces any earlier project in the same folder, and
 * writes template files with the name filled in. It returns a TestProject record with the folder,
 * the file list, the entry file and whether the greeting logic is present. The helpers
 * band_for_hour, has_template and logic_present are also tested directly, and the record
 * round-trips through JSON.
 */
#include "kestro/test_project_gen.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kestro/json.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
namespace gen = test_project_gen;

// Lists every entry below root, directories included, as relative generic paths, so whole layouts
// can be compared before and after a call.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

TEST(TestProjectGen, BandsAndTemplates) {
  // Hours 5 to 11 map to morning and 12 to 17 to afternoon. Every other hour maps to evening,
  // including 24 and values far past a day.
  const std::vector<std::pair<std::uint32_t, std::string_view>> bands{
      {0, "evening"},    {4, "evening"},    {5, "morning"},  {11, "morning"},       {12, "afternoon"},
      {17, "afternoon"}, {18, "evening"},   {23, "evening"}, {24, "evening"},       {4000000000u, "evening"}};
  for (const auto& [hour, band] : bands) EXPECT_EQ(gen::band_for_hour(hour), band) << hour;

  // Only exact lowercase short names match. Case, spaces and long names such as "typescript" are
  // rejected.
  for (std::string_view lang : {"ts", "python", "kotlin", "rust"}) EXPECT_TRUE(gen::has_template(lang)) << lang;
  for (std::string_view lang : {"TS", " ts", "swift", "objc", "", "typescript"})
    EXPECT_FALSE(gen::has_template(lang)) << lang;
}

TEST(TestProjectGen, LogicPresentNeedsBandsAndTheLanguagesFunction) {
  // Needs all three band words plus the function name in the language's style: camelCase for ts
  // and kotlin, snake_case for python and rust. The match is case sensitive.
  const std::string bands = "morning afternoon evening ";
  EXPECT_TRUE(gen::logic_present(bands + "greetingFor", "ts"));
  EXPECT_TRUE(gen::logic_present(bands + "greetingFor", "kotlin"));
  EXPECT_TRUE(gen::logic_present(bands + "greeting_for", "python"));
  EXPECT_TRUE(gen::logic_present(bands + "greeting_for", "rust"));
  EXPECT_FALSE(gen::logic_present(bands + "greeting_for", "ts"));
  EXPECT_FALSE(gen::logic_present(bands + "greetingFor", "rust"));
  EXPECT_FALSE(gen::logic_present("morning afternoon greetingFor", "ts"));
  EXPECT_FALSE(gen::logic_present(bands + "greetingFor greeting_for", "swift"));
  EXPECT_FALSE(gen::logic_present(bands + "greetingFor", "TS"));  // not normalised here
  EXPECT_FALSE(gen::logic_present("MORNING afternoon evening greetingFor", "ts"));
}

TEST(TestProjectGen, EachSetWritesItsFilesAndFindsItsLogic) {
  struct Case {
    std::string language;
    std::string normalised;
    std::vector<std::string> files;
    std::string entry;
    bool entry_alone_has_logic;
  };
  // The language is trimmed and lowercased before use. entry_alone_has_logic is false for ts and
  // python, whose greeting logic sits in a separate greeting file.
  const std::vector<Case> cases{
      {" TS ", "ts", {"index.html", "package.json", "src/greeting.ts", "src/index.ts", "tsconfig.json"}, "src/index.ts", false},
      {"Python", "python", {"greeting.py", "main.py", "requirements.txt"}, "main.py", false},
      {"kotlin", "kotlin", {"build.gradle.kts", "src/main/kotlin/Main.kt"}, "src/main/kotlin/Main.kt", true},
      {"RUST\n", "rust", {"Cargo.toml", "src/main.rs"}, "src/main.rs", true},
  };
  // One root is shared by all cases, so each case writes into the same demo-app folder as the one
  // before.
  test::TempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The name is trimmed, so "  demo-app\t" becomes the folder demo-app.
    auto p = gen::generate({c.language, "  demo-app\t"}, root.path());
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->project_dir, root.path() / "demo-app");
    EXPECT_EQ(p->files, c.files);
    EXPECT_EQ(p->entry_file, c.entry);
    // The record says true even where the entry file alone lacks the logic, so the check must span
    // the written files.
    EXPECT_TRUE(p->logic_present);
    std::set<std::string> want;
    for (const auto& f : c.files) {
      want.insert(f);
      // Adds every parent folder of each file, because tree lists directories too.
      for (fs::path d = fs::path(f).parent_path(); !d.empty(); d = d.parent_path()) want.insert(d.generic_string());
    }
    // Each set replaces the one before it: only its own files remain.
    EXPECT_EQ(tree(p->project_dir), want);
    EXPECT_EQ(gen::logic_present(test::read_text(p->project_dir / c.entry), c.normalised), c.entry_alone_has_logic);
    for (const auto& f : c.files) {
      const std::string body = test::read_text(p->project_dir / f);
      EXPECT_TRUE(body.ends_with('\n')) << f;
      // Every placeholder in the written files has been replaced.
      EXPECT_EQ(body.find("@PROJECT_NAME@"), std::string::npos) << f;
    }
  }
}

TEST(TestProjectGen, NameGoesIntoTheFilesVerbatim) {
  test::TempDir root;
  // Inner spaces in the name are kept as they are.
  auto ts = gen::generate({"ts", "my app"}, root.path());
  ASSERT_TRUE(ts);
  const std::string pkg = test::read_text(ts->project_dir / "package.json");
  EXPECT_EQ(pkg,
            "{\n  \"name\": \"my app\",\n  \"version\": \"1.0.0\",\n  \"scripts\": { \"build\": \"tsc\" },\n"
            "  \"devDependencies\": { \"typescript\": \"^5.7.0\" }\n}\n");
  EXPECT_TRUE(json::parse(pkg));
  EXPECT_EQ(test::read_text(ts->project_dir / "index.html").size(), 101u);

  auto py = gen::generate({"python", "my app"}, root.path());
  ASSERT_TRUE(py);
  EXPECT_EQ(test::read_text(py->project_dir / "requirements.txt"), "# my app — 零第三方依赖（仅 Python 标准库）\n");

  // Not escaped: a double quote in the name breaks the manifests.
  auto quoted = gen::generate({"ts", "a\"b"}, root.path());
  ASSERT_TRUE(quoted);
  // The quote in the name makes package.json invalid JSON.
  EXPECT_FALSE(json::parse(test::read_text(quoted->project_dir / "package.json")));
  auto rs = gen::generate({"rust", "a\"b"}, root.path());
  ASSERT_TRUE(rs);
  EXPECT_NE(test::read_text(rs->project_dir / "Cargo.toml").find("name = \"a\"b\"\n"), std::string::npos);
}

TEST(TestProjectGen, NestedNameWritesBelowTheRoot) {
  test::TempDir root;
  // The root "not-yet" does not exist yet. It is created, and a slash in the name nests the
  // project folder.
  auto p = gen::generate({"rust", "group/inner"}, root / "not-yet");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->project_dir, root / "not-yet" / "group/inner");
  EXPECT_TRUE(fs::is_regular_file(root / "not-yet/group/inner/src/main.rs"));
}

TEST(TestProjectGen, RefusalsBeforeTheDiskIsTouched) {
  test::TempDir root;
  const fs::path base = root / "base";
  test::write_text(base / "keep.txt", "keep");
  test::write_text(root / "outside/keep.txt", "keep");
  const auto before = tree(root.path());

  // An empty name is reported, as kind Other, before the unsupported language is looked at.
  auto blank = gen::generate({"swift", " \t "}, base);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), ErrorKind::Other);
  EXPECT_EQ(blank.error().display(), "project_name 不能为空");

  // The language is normalised first, so " Swift" is reported as "swift" with kind NotFound.
  auto swift = gen::generate({" Swift", "demo"}, base);
  ASSERT_FALSE(swift);
  EXPECT_EQ(swift.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(swift.error().message(), "无 swift 的测试工程文本模板（objc 走 scaffold 组装链路，见 limitation）");

  // Names that climb out of the root, are absolute, or resolve to the root itself are refused. The
  // error carries the unnormalised base/name and the root as the workspace.
  for (const std::string name : {"../outside", "a/../../outside", "..", "/tmp/abs", ".", "./", "a/.."}) {
    auto r = gen::generate({"python", name}, base);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace) << name;
    EXPECT_EQ(r.error().path(), (base / name).string());
    EXPECT_EQ(r.error().workspace(), base.string());
  }
  // A NUL inside the name is reported as an Io error.
  auto nul = gen::generate({"python", std::string("a\0b", 3)}, base);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::Io);
  // The system would cut the root's text at the NUL and write elsewhere.
  auto nul_root = gen::generate({"python", "demo"}, fs::path(base.string() + std::string("\0/x", 3)));
  ASSERT_FALSE(nul_root);
  EXPECT_EQ(nul_root.error().display(), "io error: path contains a NUL byte");
  // None of the refusals above changed anything on disk.
  EXPECT_EQ(tree(root.path()), before);

  // A missing root stays missing.
  EXPECT_FALSE(gen::generate({"ts", "../x"}, root / "fresh"));
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

// A link on the way that leads out of the root (or nowhere) is refused
// before the old folder is removed; a link that stays inside is followed.
TEST(TestProjectGen, LinksThatLeadOutAreRefusedWithNothingRemoved) {
  test::TempDir root;
  const fs::path base = root / "base";
  test::write_text(root / "outside/project/keep.txt", "keep");
  test::write_text(root / "outside/keep.txt", "keep");
  fs::create_directories(base);
  // One link leads out of the root, one points into a folder outside it, and one leads nowhere.
  fs::create_directory_symlink(root / "outside", base / "out");
  fs::create_directory_symlink(root / "outside/project", base / "proj");
  fs::create_directory_symlink(root / "gone", base / "dangling");
  const auto before = tree(root.path());

  for (const std::string name : {"out", "proj", "out/project", "out/new", "dangling", "dangling/x"}) {
    auto r = gen::generate({"rust", name}, base);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfWorkspace) << name;
    EXPECT_EQ(r.error().path(), (base / name).string());
  }
  // Nothing was removed, including outside/project/keep.txt behind the "proj" link.
  EXPECT_EQ(tree(root.path()), before);

  // Inside the root a link may stand on the way.
  test::write_text(base / "real/old.txt", "old");
  fs::create_directory_symlink(base / "real", base / "alias");
  // The link stays inside base, so it is followed: the project lands in real/demo and the sibling
  // file old.txt survives.
  auto inside = gen::generate({"rust", "alias/demo"}, base);
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_TRUE(fs::is_regular_file(base / "real/demo/Cargo.toml"));
  EXPECT_TRUE(fs::is_regular_file(base / "real/old.txt"));
}

TEST(TestProjectGen, RecordReadsBackFromJson) {
  const TestProject p{"/w/demo", {"Cargo.toml", "src/main.rs"}, "src/main.rs", true};
  // to_ordered keeps the fields in their declared order in the text.
  const std::string text = json::dump(gen::to_ordered(p));
  EXPECT_EQ(text,
            R"({"project_dir":"/w/demo","files":["Cargo.toml","src/main.rs"],"entry_file":"src/main.rs",)"
            R"("logic_present":true})");
  auto back = gen::from_json(*json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  auto null = gen::from_json(json::Value());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "invalid type: null, expected struct TestProject");
  // The error names the field that is missing.
  auto missing = gen::from_json(*json::parse(R"({"project_dir":"/w","files":[],"entry_file":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `logic_present`");
}

}  // namespace
}  // namespace kestro
