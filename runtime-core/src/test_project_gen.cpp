/*
 * Writes a small, fixed sample project for one of four languages into `root/<project name>`, from
 * templates held in memory with the name filled in. `generate` trims and checks the spec, and
 * fills every template before anything on disk changes. It then proves the target folder stays
 * below `root`, first by its path text, then through any links already on the way, and again after
 * the folder is created. After that it replaces the folder and writes the files in template order.
 * The result lists the files sorted, names the entry file and says whether the greeting logic can
 * be found by text search. `to_ordered` and `from_json` carry that result through JSON.
 */
#include "kestro/test_project_gen.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <system_error>

#include "kestro/fsutil.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"

namespace kestro::test_project_gen {

namespace {

namespace fs = std::filesystem;

// Where a template carries the project name. The name goes in verbatim:
// the samples are fixtures, and a name that breaks a file's syntax is the
// caller's to avoid.
constexpr std::string_view kNameMark = "@PROJECT_NAME@";

// `path` is relative to the project folder and may contain subfolders, which `generate` creates.
struct TemplateFile {
  std::string_view path;
  std::string_view text;
};

// `entry_file` must equal one of the `files` paths, or `generate` finds no entry content and falls
// back to searching all files.
struct TemplateSet {
  std::string_view language;
  std::string_view entry_file;
  std::span<const TemplateFile> files;  // in the order they are written
};

// ---- TypeScript ---------------------------------------------------------------

constexpr std::string_view kTsPackage = R"~({
  "name": "@PROJECT_NAME@",
  "version": "1.0.0",
  "scripts": { "build": "tsc" },
  "devDependencies": { "typescript": "^5.7.0" }
}
)~";

constexpr std::string_view kTsConfig = R"~({
  "compilerOptions": {
    "target": "ES2020",
    "module": "ES2020",
    "outDir": "dist",
    "strict": true
  },
  "include": ["src"]
}
)~";

constexpr std::string_view kTsIndexHtml = R"~(<!doctype html>
<html><body><div id="app"></div>
<script src="dist/index.js"></script></body></html>
)~";

constexpr std::string_view kTsGreeting = R"~(// 时间分段问候业务逻辑（与 ObjC/Python/Kotlin 样本对齐）。
export type GreetingBand = "morning" | "afternoon" | "evening";

export interface Greeting {
  band: GreetingBand;
  message: string;
}

const BAND_LABEL: Record<GreetingBand, string> = {
  morning: "早上好",
  afternoon: "下午好",
  evening: "晚上好",
};

export function bandForHour(hour: number): GreetingBand {
  if (hour >= 5 && hour < 12) return "morning";
  if (hour >= 12 && hour < 18) return "afternoon";
  return "evening";
}

export function greetingFor(name: string, hour: number): Greeting {
  const band = bandForHour(hour);
  const who = name.trim() ? name : "朋友";
  return { band, message: `${BAND_LABEL[band]}，${who}！` };
}

export function greetingNow(name: string): Greeting {
  return greetingFor(name, new Date().getHours());
}
)~";

constexpr std::string_view kTsIndex = R"~(// 入口：把问候语渲染到单页 DOM。index.html 引用编译产物 dist/index.js。
import { bandForHour, greetingNow, type Greeting } from "./greeting";

function renderGreeting(): void {
  const app = document.getElementById("app");
  if (!app) return;
  const hour = new Date().getHours();
  const greeting: Greeting = greetingNow("KESTRO 用户");
  app.innerHTML = `<h1>${greeting.message}</h1><p>当前小时：${hour}（分段：${bandForHour(hour)}）</p>`;
}

document.addEventListener("DOMContentLoaded", renderGreeting);
)~";

// Writing follows this order, while the reported list is sorted afterwards.
constexpr std::array kTsFiles{
    TemplateFile{"package.json", kTsPackage},     TemplateFile{"tsconfig.json", kTsConfig},
    TemplateFile{"index.html", kTsIndexHtml},     TemplateFile{"src/greeting.ts", kTsGreeting},
    TemplateFile{"src/index.ts", kTsIndex},
};

// ---- Python -------------------------------------------------------------------

constexpr std::string_view kPyRequirements = "# @PROJECT_NAME@ — 零第三方依赖（仅 Python 标准库）\n";

constexpr std::string_view kPyGreeting = R"~("""greeting：时间分段问候业务逻辑（与 TS/ObjC/Kotlin 样本对齐）。"""
from typing import Optional

BAND_LABEL = {
    "morning": "早上好",
    "afternoon": "下午好",
    "evening": "晚上好",
}


def band_for_hour(hour: int) -> str:
    if 5 <= hour < 12:
        return "morning"
    if 12 <= hour < 18:
        return "afternoon"
    return "evening"


def greeting_for(name: Optional[str], hour: int) -> str:
    who = name.strip() if name and name.strip() else "朋友"
    return f"{BAND_LABEL[band_for_hour(hour)]}，{who}！"
)~";

constexpr std::string_view kPyMain = R"~("""@PROJECT_NAME@ 入口：时间分段问候 CLI（零第三方依赖，仅标准库）。"""
import sys
from datetime import datetime

from greeting import greeting_for


def current_hour() -> int:
    return datetime.now().hour


def main() -> int:
    name = sys.argv[1] if len(sys.argv) > 1 else "朋友"
    hour = int(sys.argv[2]) if len(sys.argv) > 2 else current_hour()
    print(greeting_for(name, hour))
    return 0


if __name__ == "__main__":
    sys.exit(main())
)~";

constexpr std::array kPyFiles{
    TemplateFile{"requirements.txt", kPyRequirements},
    TemplateFile{"greeting.py", kPyGreeting},
    TemplateFile{"main.py", kPyMain},
};

// ---- Kotlin -------------------------------------------------------------------

constexpr std::string_view kKtBuild = R"~(// @PROJECT_NAME@ — Kotlin/JVM 应用工程（云端构建编排）。
plugins {
    kotlin("jvm") version "2.1.0"
    application
}

application {
    mainClass.set("MainKt")
}

repositories {
    mavenCentral()
}
)~";

constexpr std::string_view kKtMain = R"~(// @PROJECT_NAME@ 入口：时间分段问候 CLI（零第三方依赖，仅 JDK 标准库）。
import java.time.LocalTime

fun bandForHour(hour: Int): String = when (hour) {
    in 5..11 -> "morning"
    in 12..17 -> "afternoon"
    else -> "evening"
}

val BAND_LABEL: Map<String, String> = mapOf(
    "morning" to "早上好",
    "afternoon" to "下午好",
    "evening" to "晚上好",
)

fun greetingFor(name: String?, hour: Int): String {
    val who = if (name.isNullOrBlank()) "朋友" else name
    return "${BAND_LABEL.getValue(bandForHour(hour))}，${who}！"
}

fun main(args: Array<String>) {
    val name = args.getOrNull(0) ?: "朋友"
    val hour = if (args.size > 1) args[1].toIntOrNull() ?: 12 else LocalTime.now().hour
    println(greetingFor(name, hour))
}
)~";

constexpr std::array kKtFiles{
    TemplateFile{"build.gradle.kts", kKtBuild},
    TemplateFile{"src/main/kotlin/Main.kt", kKtMain},
};

// ---- Rust ---------------------------------------------------------------------

constexpr std::string_view kRsCargo = R"~([package]
name = "@PROJECT_NAME@"
version = "0.1.0"
edition = "2021"
)~";

constexpr std::string_view kRsMain = R"~(// @PROJECT_NAME@ 入口：时间分段问候 CLI（零第三方依赖，仅 Rust std）。
// 用法：cargo run -- [名字] [小时0-23]；小时缺省 12（std 无本地时间，如实说明）。
use std::env;

fn band_for_hour(hour: i32) -> &'static str {
    if (5..12).contains(&hour) {
        "morning"
    } else if (12..18).contains(&hour) {
        "afternoon"
    } else {
        "evening"
    }
}

fn greeting_for(name: &str, hour: i32) -> String {
    let label = match band_for_hour(hour) {
        "morning" => "早上好",
        "afternoon" => "下午好",
        _ => "晚上好",
    };
    let who = if name.trim().is_empty() { "朋友" } else { name };
    format!("{}，{}！", label, who)
}

fn main() {
    let args: Vec<String> = env::args().collect();
    let name = args.get(1).map(String::as_str).unwrap_or("朋友");
    let hour = args.get(2).and_then(|h| h.parse::<i32>().ok()).unwrap_or(12);
    println!("{}", greeting_for(name, hour));
}
)~";

constexpr std::array kRsFiles{
    TemplateFile{"Cargo.toml", kRsCargo},
    TemplateFile{"src/main.rs", kRsMain},
};

// Keys are lowercase because `generate` lowercases the requested language before the lookup. Both
// `objc` and unknown names find no set.
constexpr std::array kSets{
    TemplateSet{"ts", "src/index.ts", kTsFiles},
    TemplateSet{"python", "main.py", kPyFiles},
    TemplateSet{"kotlin", "src/main/kotlin/Main.kt", kKtFiles},
    TemplateSet{"rust", "src/main.rs", kRsFiles},
};

// Linear search; the first set with an equal key wins.
const TemplateSet* find_set(std::string_view language) {
  for (const auto& s : kSets)
    if (s.language == language) return &s;
  return nullptr;
}

// Replaces every marker from left to right. The inserted name is never scanned again, so a name
// that itself contains the marker stays as typed. For example, `name = "@PROJECT_NAME@"` with
// "demo" becomes `name = "demo"`. The reserve is only a first guess and the string grows as
// needed.
std::string fill(std::string_view text, std::string_view name) {
  std::string out;
  out.reserve(text.size() + name.size());
  for (;;) {
    const auto at = text.find(kNameMark);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at)).append(name);
    text.remove_prefix(at + kNameMark.size());
  }
  out.append(text);
  return out;
}

// Only the bytes A-Z change; other bytes, including multi-byte UTF-8, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

Error escapes(const fs::path& folder, const fs::path& workspace) {
  return Error::out_of_workspace(folder.string(), workspace.string());
}

// The name may only add plain components below the root: not absolute, no
// "..", and at least one component that is not "." (a name that joins to
// the root itself would have the whole root removed).
bool lexically_below(const fs::path& name) {
  // Rejects both rooted and absolute names, because joining such a name onto a path would replace
  // the root.
  if (name.has_root_path()) return false;
  bool adds = false;
  // Any ".." is refused even where it would land back inside. For example, "a/b" passes, while
  // "a/../b", "./." and "" fail.
  for (const auto& part : name) {
    if (part == "..") return false;
    if (!part.empty() && part != ".") adds = true;
  }
  return adds;
}

// Before anything is removed: every entry that already exists on the way
// from the root to the folder must resolve inside the root. A link leading
// out (or dangling, so that nobody can tell) would otherwise have the
// removal or the writes act on a folder elsewhere.
Status links_stay_inside(const fs::path& root, const fs::path& name, const fs::path& folder) {
  std::error_code ec;
  // With no root there is nothing below it, and so no link to follow.
  if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return ok();
  const fs::path canon_root = TRY(scaffold::canonical_path(root));
  fs::path at = root;
  for (const auto& part : name) {
    if (part.empty() || part == ".") continue;
    at /= part;
    const auto st = fs::symlink_status(at, ec);
    // The first missing entry ends the walk, since nothing can exist beneath it.
    if (st.type() == fs::file_type::not_found) return ok();
    if (ec) return fail(Error::from_error_code(ec));
    if (st.type() != fs::file_type::symlink) continue;
    // `canonical` resolves the whole chain up to here. A dangling or looping link makes it fail,
    // and that is treated as leaving the root.
    const fs::path target = fs::canonical(at, ec);
    if (ec || !scaffold::below(canon_root, target)) return fail(escapes(folder, canon_root));
  }
  return ok();
}

}  // namespace

bool has_template(std::string_view language) { return find_set(language) != nullptr; }

// Uses the same bands as the templates. For example, 4 gives evening, 5 gives morning, 12 gives
// afternoon and 18 gives evening. Values above 23 also give evening.
std::string_view band_for_hour(std::uint32_t hour) {
  if (hour >= 5 && hour < 12) return "morning";
  if (hour >= 12 && hour < 18) return "afternoon";
  return "evening";
}

// A text check, not a parse: the three band words and the language's function name must all appear
// somewhere. Any language without a template gives false.
bool logic_present(std::string_view content, std::string_view language) {
  std::string_view function;
  if (language == "ts" || language == "kotlin") {
    function = "greetingFor";
  } else if (language == "python" || language == "rust") {
    function = "greeting_for";
  } else {
    return false;
  }
  return contains(content, "morning") && contains(content, "afternoon") && contains(content, "evening") &&
         contains(content, function);
}

Result<TestProject> generate(const TestProjectSpec& spec, const fs::path& root) {
  // Surrounding blanks are dropped from both values, so " TS " selects "ts".
  const std::string name(text::trim(spec.project_name));
  const std::string language = ascii_lower(text::trim(spec.language));
  if (name.empty()) return fail(Error::other("project_name 不能为空"));
  const TemplateSet* set = find_set(language);
  if (!set) {
    return fail(Error::not_found(
        fmt::format("无 {} 的测试工程文本模板（objc 走 scaffold 组装链路，见 limitation）", language)));
  }

  // `contents[i]` stays parallel to `set->files[i]` for both the writes and the logic check below.
  std::vector<std::string> contents;
  contents.reserve(set->files.size());
  for (const auto& f : set->files) contents.push_back(fill(f.text, name));

  // Nothing on disk changes before the name has shown it stays below the root.
  if (text::contains_nul(name) || fsutil::has_nul(root)) return fail(Error::io("path contains a NUL byte"));
  const fs::path name_path(name);
  const fs::path folder = root / name_path;
  if (!lexically_below(name_path)) return fail(escapes(folder, root));
  TRY(links_stay_inside(root, name_path, folder));

  std::error_code ec;
  // `symlink_status` also sees a dangling link or a plain file under that name. Anything there is
  // removed, and a link is removed as itself rather than followed.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    fs::remove_all(folder, ec);
    if (ec) return fail(Error::from_error_code(ec));
  }
  // Also creates `root` itself if it is missing.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));

  // The folder now exists and is checked again, resolved. An empty relative result would mean the
  // folder resolves to the root itself.
  const fs::path canon_root = TRY(scaffold::canonical_path(root));
  const fs::path canon_folder = TRY(scaffold::canonical_path(folder));
  const auto rel = scaffold::below(canon_root, canon_folder);
  if (!rel || rel->empty()) return fail(escapes(folder, canon_root));

  TestProject out;
  out.project_dir = folder;
  for (std::size_t i = 0; i < set->files.size(); ++i) {
    const fs::path file = folder / std::string(set->files[i].path);
    // Nested template paths such as `src/main/kotlin/Main.kt` need their subfolders first.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
    // The first failed write returns at once, and files already written stay on disk.
    TRY(fsutil::write_file(file, contents[i]));
    out.files.emplace_back(set->files[i].path);
  }
  // Sorted by path. For ts this gives index.html, package.json, src/greeting.ts, src/index.ts,
  // tsconfig.json.
  std::sort(out.files.begin(), out.files.end());
  out.entry_file = std::string(set->entry_file);

  // Finds the filled entry file by matching its template path. If none matches, the content stays
  // empty and the check below fails over to the fallback.
  std::string_view entry_content;
  for (std::size_t i = 0; i < set->files.size(); ++i)
    if (set->files[i].path == set->entry_file) entry_content = contents[i];
  out.logic_present = logic_present(entry_content, language);
  // The TypeScript entry file only imports the logic and calls `greetingNow`, and the Python
  // `main.py` has no band words. Both therefore pass only through this search over all files
  // joined by newlines. The Kotlin and Rust entry files pass on their own.
  if (!out.logic_present) {
    std::string joined;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += contents[i];
    }
    out.logic_present = logic_present(joined, language);
  }
  return out;
}

// Keys match those `from_json` reads. The folder is written as a string.
json::Ordered to_ordered(const TestProject& p) {
  json::Ordered o = json::Ordered::object();
  o["project_dir"] = p.project_dir.string();
  o["files"] = p.files;
  o["entry_file"] = p.entry_file;
  o["logic_present"] = p.logic_present;
  return o;
}

// `project_dir` is read through its own converter because the field is a filesystem path and not a
// string. The remaining fields map directly onto their members.
Result<TestProject> from_json(const json::Value& v) {
  return json::read_record<TestProject>(
      v, "struct TestProject",
      {
          json::Field<TestProject>{"project_dir",
                                   [](const json::Value& x, TestProject& p) -> Status {
                                     p.project_dir = TRY(json::as_string(x));
                                     return ok();
                                   },
                                   true},
          json::required("files", &TestProject::files, json::as_string_list),
          json::required("entry_file", &TestProject::entry_file, json::as_string),
          json::required("logic_present", &TestProject::logic_present, json::as_bool),
      });
}

}  // namespace kestro::test_project_gen
