// ctest-labels: integration slow
// ctest-timeout: 900
// ctest-processors: 4
// The adapters against the real compilers: each skeleton builds, a clean
// fixture passes, a planted fault comes back with its kind, file and line,
// and the check leaves nothing behind in the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "kestro/kt.hpp"
#include "kestro/py.hpp"
#include "kestro/rs.hpp"
#include "kestro/static_check.hpp"
#include "kestro/ts.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;

// Lists every file and folder as a slash-separated path relative to root, so snapshots taken
// before and after a check can be compared.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

// A missing tool is only recorded as a failure; the path is still returned, so the test goes on
// and fails where the tool is used.
fs::path npm_tool(std::string_view name) {
  const fs::path p = test::tools_dir() / "bin" / std::string(name);
  EXPECT_TRUE(fs::exists(p)) << p << " missing: run scripts/deps";
  return p;
}

// Returns -1 when the tool cannot be started. stdout and stderr are printed on a non-zero exit to
// help diagnosis, and only stdout is handed back through out.
int run(const fs::path& cwd, std::string program, std::vector<std::string> args, std::string* out = nullptr) {
  static_check::ToolRun r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.cwd = cwd;
  r.timeout = std::chrono::seconds(300);
  auto res = static_check::run_tool(r);
  if (!res) {
    ADD_FAILURE() << res.error().display();
    return -1;
  }
  if (out) *out = res->out;
  if (res->exit_code != 0) std::cerr << res->out << res->err;
  return res->exit_code;
}

TEST(RealCompilers, TypeScript) {
  // Sets KESTRO_TSC to the tsc installed under the test tools folder.
  test::EnvGuard env("KESTRO_TSC", npm_tool("tsc").string());
  test::TempDir ws;
  test::write_text(ws / "src/index.ts", "export const greeting: string = \"hi\";\nconsole.log(greeting);\n");
  test::write_text(ws / "src/ui/view.ts", "export function view(n: number): string {\n  return `n=${n}`;\n}\n");
  ts::TsAdapter adapter;
  ASSERT_TRUE(adapter.scaffold(ws.path(), {"demo", "", {}, std::string("Demo")}));
  const auto before = tree(ws.path());
  // A clean check must report no issues and leave the tree unchanged; the real tsc build after it
  // must emit dist/index.js from the scaffolded project.
  EXPECT_EQ(adapter.static_check(ws.path()), CheckReport::completed("tsc-noemit", {}));
  EXPECT_EQ(tree(ws.path()), before);
  EXPECT_EQ(run(ws.path(), npm_tool("tsc").string(), {"-p", "."}), 0);
  EXPECT_TRUE(fs::exists(ws / "dist/index.js"));

  test::write_text(ws / "src/app.ts", "const a = { b: 1 };\nconsole.log(a.c);\n");
  const auto r = adapter.static_check(ws.path());
  EXPECT_EQ(r.engine, "tsc-noemit");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "src/app.ts");
  EXPECT_EQ(r.issues[0].line, 2u);
  EXPECT_EQ(r.issues[0].kind, "UNKNOWN_MEMBER");
  EXPECT_FALSE(r.passed);
}

TEST(RealCompilers, Python) {
  test::TempDir ws;
  test::write_text(ws / "main.py", "from app.util import greet\n\nprint(greet('kestro'))\n");
  test::write_text(ws / "app/__init__.py", "");
  test::write_text(ws / "app/util.py", "def greet(name):\n    return f'hello {name}'\n");
  py::PyAdapter adapter;
  ASSERT_TRUE(adapter.scaffold(ws.path(), {"demo", "", {}, {}}));
  const auto before = tree(ws.path());
  const auto clean = adapter.static_check(ws.path());
  EXPECT_EQ(clean.engine, "py-compile");
  EXPECT_TRUE(clean.passed);
  EXPECT_EQ(tree(ws.path()), before);  // no __pycache__ left behind
  std::string out;
  // -B stops Python writing bytecode for the run, and the captured stdout must be exactly the
  // greeting.
  EXPECT_EQ(run(ws.path(), "python3", {"-B", "main.py"}, &out), 0);
  EXPECT_EQ(out, "hello kestro\n");

  test::write_text(ws / "app/bad.py", "x = 1\n\ndef f(:\n    pass\n");
  const auto r = adapter.static_check(ws.path());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "app/bad.py");
  EXPECT_EQ(r.issues[0].line, 3u);
  EXPECT_EQ(r.issues[0].kind, "SYNTAX_ERROR");
  // Finding issues still gives a Completed status, so a failing check is kept apart from one that
  // could not run.
  EXPECT_EQ(r.status, CheckStatus::Completed);
}

TEST(RealCompilers, Rust) {
  test::TempDir ws;
  // A crate root with a module: rustc must be given the root alone.
  test::write_text(ws / "src/main.rs", "mod util;\n\nfn main() {\n    println!(\"{}\", util::answer());\n}\n");
  test::write_text(ws / "src/util.rs", "pub fn answer() -> u32 {\n    42\n}\n");
  rs::RustAdapter adapter;
  ASSERT_TRUE(adapter.scaffold(ws.path(), {"demo", "", {}, {}}));
  const auto before = tree(ws.path());
  EXPECT_EQ(adapter.static_check(ws.path()), CheckReport::completed("rustc", {}));
  EXPECT_EQ(tree(ws.path()), before);
  // The binary goes to its own temporary folder so the workspace tree stays as it was.
  test::TempDir bin;
  EXPECT_EQ(run(ws.path(), "rustc", {"--edition", "2021", "src/main.rs", "-o", (bin / "demo").string()}), 0);
  EXPECT_TRUE(fs::exists(bin / "demo"));

  test::write_text(ws / "src/util.rs", "pub fn answer() -> u32 {\n    let x: u32 = \"s\";\n    x\n}\n");
  const auto r = adapter.static_check(ws.path());
  EXPECT_EQ(r.engine, "rustc");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0], (CheckIssue{"src/util.rs", 2, "TYPE_MISMATCH", "mismatched types"}));
}

TEST(RealCompilers, Kotlin) {
  test::EnvGuard env("KESTRO_KOTLINC", npm_tool("kotlinc").string());
  test::TempDir ws;
  test::write_text(ws / "src/main/kotlin/Main.kt", "fun main() {\n    println(greet(\"kestro\"))\n}\n");
  test::write_text(ws / "src/main/kotlin/Greet.kt", "fun greet(name: String): String = \"hello $name\"\n");
  kt::KotlinAdapter adapter;
  ASSERT_TRUE(adapter.scaffold(ws.path(), {"demo", "", {}, {}}));
  // Scaffolding must produce the Gradle build script before the tree snapshot is taken.
  ASSERT_TRUE(fs::exists(ws / "build.gradle.kts"));
  const auto before = tree(ws.path());
  EXPECT_EQ(adapter.static_check(ws.path()), CheckReport::completed("kotlinc", {}));
  EXPECT_EQ(tree(ws.path()), before);

  test::write_text(ws / "src/main/kotlin/Greet.kt", "fun greet(name: String): String =\n    \"hello \" + nme\n");
  const auto r = adapter.static_check(ws.path());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "src/main/kotlin/Greet.kt");
  EXPECT_EQ(r.issues[0].line, 2u);
  EXPECT_EQ(r.issues[0].kind, "UNDECLARED_TYPE");
}

}  // namespace
}  // namespace kestro
