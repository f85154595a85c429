// ctest-labels: integration slow
// ctest-timeout: 900
// The generated sample projects against the real tools: the Python and Rust
// programs print the greeting for given names and hours, the TypeScript
// project compiles with tsc, and the Kotlin program compiles and runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestro/static_check.hpp"
#include "kestro/test_project_gen.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
namespace gen = test_project_gen;

fs::path npm_tool(std::string_view name) {
  const fs::path p = test::tools_dir() / "bin" / std::string(name);
  EXPECT_TRUE(fs::exists(p)) << p << " missing: run scripts/deps";
  return p;
}

struct Ran {
  int exit_code = -1;
  std::string out;
};

Ran run(const fs::path& cwd, std::string program, std::vector<std::string> args) {
  static_check::ToolRun r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.cwd = cwd;
  // The JVM decodes its arguments and encodes its output in the locale's
  // character set, so the runs pin a UTF-8 locale.
  r.env = {{"LC_ALL", "C.UTF-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  r.timeout = std::chrono::seconds(600);
  auto res = static_check::run_tool(r);
  if (!res) {
    ADD_FAILURE() << res.error().display();
    return {};
  }
  if (res->exit_code != 0) std::cerr << res->out << res->err;
  return {res->exit_code, res->out};
}

// (arguments, expected line): names, blank names, band edges, and for the
// Rust and Kotlin programs an hour that does not parse (it counts as 12).
struct Greeting {
  std::vector<std::string> args;
  std::string line;
};

const std::vector<Greeting> kCommon{
    {{"小明", "9"}, "早上好，小明！\n"},   {{"Ann", "5"}, "早上好，Ann！\n"},
    {{"Ann", "11"}, "早上好，Ann！\n"},    {{"Ann", "12"}, "下午好，Ann！\n"},
    {{"Ann", "17"}, "下午好，Ann！\n"},    {{"Ann", "18"}, "晚上好，Ann！\n"},
    {{"Ann", "4"}, "晚上好，Ann！\n"},     {{"  ", "20"}, "晚上好，朋友！\n"},
};

TEST(SampleProjectsWithRealTools, PythonPrintsTheGreeting) {
  test::TempDir root;
  auto p = gen::generate({"python", "py-demo"}, root.path());
  ASSERT_TRUE(p) << p.error().display();
  for (const auto& g : kCommon) {
    std::vector<std::string> args{"main.py"};
    args.insert(args.end(), g.args.begin(), g.args.end());
    const Ran r = run(p->project_dir, "python3", args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, g.line) << g.args[0] << " " << g.args[1];
  }
  // Python trims the name it prints.
  EXPECT_EQ(run(p->project_dir, "python3", {"main.py", " 小红 ", "13"}).out, "下午好，小红！\n");
  // Without arguments: the friend and the current hour, whatever band it is.
  const Ran bare = run(p->project_dir, "python3", {"main.py"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_TRUE(bare.out.ends_with("好，朋友！\n")) << bare.out;
}

TEST(SampleProjectsWithRealTools, RustCompilesAndPrintsTheGreeting) {
  test::TempDir root;
  test::TempDir bin;
  auto p = gen::generate({"rust", "rs-demo"}, root.path());
  ASSERT_TRUE(p) << p.error().display();
  const fs::path exe = bin / "rs-demo";
  ASSERT_EQ(run(p->project_dir, "rustc", {"--edition", "2021", "src/main.rs", "-o", exe.string()}).exit_code, 0);
  for (const auto& g : kCommon) {
    const Ran r = run(p->project_dir, exe.string(), g.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, g.line) << g.args[0] << " " << g.args[1];
  }
  EXPECT_EQ(run(p->project_dir, exe.string(), {"Ann", "abc"}).out, "下午好，Ann！\n");
  EXPECT_EQ(run(p->project_dir, exe.string(), {}).out, "下午好，朋友！\n");
}

TEST(SampleProjectsWithRealTools, TypeScriptCompilesWithTsc) {
  test::TempDir root;
  auto p = gen::generate({"ts", "ts-demo"}, root.path());
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(run(p->project_dir, npm_tool("tsc").string(), {"-p", "."}).exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(p->project_dir / "dist/index.js"));
  EXPECT_TRUE(fs::is_regular_file(p->project_dir / "dist/greeting.js"));
}

TEST(SampleProjectsWithRealTools, KotlinCompilesAndPrintsTheGreeting) {
  test::TempDir root;
  test::TempDir bin;
  auto p = gen::generate({"kotlin", "kt-demo"}, root.path());
  ASSERT_TRUE(p) << p.error().display();
  const fs::path jar = bin / "kt-demo.jar";
  ASSERT_EQ(run(p->project_dir, npm_tool("kotlinc").string(),
                {"src/main/kotlin/Main.kt", "-include-runtime", "-d", jar.string()})
                .exit_code,
            0);
  // One start of the JVM per case is slow; a few cases show the program.
  for (const auto& g : std::vector<Greeting>{{{"小明", "9"}, "早上好，小明！\n"},
                                             {{"  ", "18"}, "晚上好，朋友！\n"},
                                             {{"Ann", "abc"}, "下午好，Ann！\n"}}) {
    const Ran r = run(p->project_dir, "java", {"-jar", jar.string(), g.args[0], g.args[1]});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, g.line) << g.args[0] << " " << g.args[1];
  }
}

}  // namespace
}  // namespace kestro
