/*
 * Brings Rust workspaces into the common check and scaffold machinery. scan_rs is a one-pass lexer
 * that records bracket positions and unterminated strings, characters, raw strings and nested
 * block comments; it serves as the structural fallback when no compiler is available. With rustc
 * present, crate_roots picks what to compile, and read_rustc_diagnostics turns rustc's stderr into
 * issues classified by map_rustc_kind. The collection helpers gather `.rs` files while skipping
 * build and tool folders. rs_skeleton supplies the Cargo.toml template that scaffolding and
 * assembly share.
 */
#include "kestro/rs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro::rs {
namespace {

constexpr std::string_view kRsExtensions[] = {"rs"};
// Folders with these names are not descended into when collecting sources.
constexpr std::string_view kRsSkipped[] = {".git", "dist", "build", "target", ".kestro", "node_modules"};
constexpr std::string_view kRsEndings[] = {".rs"};

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

const kt::SkeletonSpec& rs_skeleton() {
  // The spec is built once on first use. Its template writes a Cargo.toml with edition 2021, the
  // same edition the rustc runs below pass.
  static const kt::SkeletonSpec spec{kRsEndings, collect_rs_manifest, "Cargo.toml", "清单中无 *.rs 源文件，无法组装",
                                     [](std::string_view name) {
                                       return fmt::format(
                                           "[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n", name);
                                     }};
  return spec;
}

}  // namespace

RsScan scan_rs(std::string_view t) {
  // The scan stops at the first unterminated string, raw string or block comment, because the rest
  // of the text can no longer be tokenized reliably; an unterminated character literal is recorded
  // and scanning goes on.
  RsScan scan;
  std::uint64_t line = 1;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    const char c = t[i];
    if (c == '\t' || c == '\r' || c == ' ') {
      ++i;
    } else if (c == '\n') {
      ++line;
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}') {
      scan.brackets.push_back({c, line});
      ++i;
    } else if (c == '"') {
      // The string's opening line is kept for the report, because the line count moves on as the
      // literal is skipped.
      const std::uint64_t open_line = line;
      const auto next = static_check::skip_quoted(t, i, '"', line);
      if (!next) {
        scan.unterminated.push_back({"string", open_line});
        return scan;
      }
      i = *next;
    } else if (c == '\'') {
      if (i + 2 >= n) {
        // With fewer than two bytes after the quote, no complete literal fits, so only the quote
        // is skipped.
        ++i;  // fewer than two bytes follow
      } else if (t[i + 1] == '\\') {
        // An escaped character literal, read from its backslash so that
        // '\\' and '\'' close where they should.
        std::size_t j = i + 1;
        bool closed = false;
        while (j < n) {
          // A backslash skips itself and the next byte: in '\'' the escaped quote is passed over,
          // and the following quote closes the literal; in '\\' the second backslash is consumed
          // by the first.
          if (t[j] == '\\') {
            j += 2;
            continue;
          }
          // A line feed ends the literal as unterminated, and it is left in place so the line
          // counter still sees it.
          if (t[j] == '\n') break;
          if (t[j] == '\'') {
            closed = true;
            break;
          }
          ++j;
        }
        if (closed) {
          i = j + 1;
        } else {
          scan.unterminated.push_back({"char", line});
          if (j >= n) return scan;
          i = j;  // the line feed is read as usual
        }
      } else if (t[i + 2] == '\'') {
        // A plain one-byte literal such as 'x' spans exactly three bytes.
        i += 3;
      } else {
        // Only the quote is skipped; the name after it is then read as an ordinary word.
        ++i;  // a lifetime or a loop label
      }
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      const std::uint64_t open_line = line;
      std::uint64_t nl = 0;
      std::uint64_t depth = 1;
      std::size_t j = i + 2;
      while (j < n && depth > 0) {
        if (t[j] == '*' && j + 1 < n && t[j + 1] == '/') {
          --depth;
          j += 2;
        } else if (t[j] == '/' && j + 1 < n && t[j + 1] == '*') {
          ++depth;
          j += 2;
        } else {
          if (t[j] == '\n') ++nl;
          ++j;
        }
      }
      if (depth > 0) {
        scan.unterminated.push_back({"block comment", open_line});
        return scan;
      }
      // Newlines inside the comment are added only once it closes; an unterminated comment is
      // reported at its opening line.
      line += nl;
      i = j;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      const auto nl = t.find('\n', i);
      // The scan stops on the line feed without consuming it, so the newline branch counts the
      // line.
      i = nl == std::string_view::npos ? n : nl;
    } else if (is_word_start(c)) {
      // A raw string starts with r followed by any number of hashes and a quote, and it closes at
      // a quote followed by the same number of hashes; for r##"a"#b"## the closer is "## and the
      // inner "# does not close it.
      if (c == 'r' && i + 1 < n && (t[i + 1] == '"' || t[i + 1] == '#')) {
        std::size_t hashes = 0;
        std::size_t j = i + 1;
        while (j < n && t[j] == '#') {
          ++hashes;
          ++j;
        }
        // When no quote follows the hashes, as in r#type, the code falls through and reads the r
        // as an ordinary word.
        if (j < n && t[j] == '"') {
          const std::string closer = "\"" + std::string(hashes, '#');
          const auto at = t.find(closer, j + 1);
          if (at == std::string_view::npos) {
            scan.unterminated.push_back({"raw string", line});
            return scan;
          }
          // Newlines between the opening quote and the closer are counted so that later brackets
          // keep correct line numbers.
          line += static_cast<std::uint64_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                                                        t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
          i = at + closer.size();
          continue;
        }
      }
      std::size_t j = i;
      while (j < n && is_word_byte(t[j])) ++j;
      i = j;
    } else {
      // Every other byte, including digits, operators and non-ASCII bytes, is skipped.
      ++i;
    }
  }
  return scan;
}

std::string_view map_rustc_kind(std::string_view message) {
  // Order matters: "expected `" must be tried before the plain "expected".
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"cannot find", "UNDECLARED_TYPE"},       {"not found in this scope", "UNDECLARED_TYPE"},
      {"unresolved", "UNDECLARED_TYPE"},        {"mismatched types", "TYPE_MISMATCH"},
      {"expected one of", "SYNTAX_ERROR"},      {"expected identifier", "SYNTAX_ERROR"},
      {"expected `", "TYPE_MISMATCH"},          {"unexpected", "SYNTAX_ERROR"},
      {"unclosed delimiter", "SYNTAX_ERROR"},   {"unterminated", "SYNTAX_ERROR"},
      {"expected", "SYNTAX_ERROR"},
  };
  for (const auto& [fragment, kind] : kRules) {
    // The search is for a substring anywhere in the message, and the first rule that matches wins;
    // for example, "expected `u32`, found `i32`" reaches "expected `" before the plain "expected".
    if (message.find(fragment) != std::string_view::npos) return kind;
  }
  return language_adapter::kind::kUnknownLangKind;
}

std::vector<CheckIssue> read_rustc_diagnostics(std::string_view stderr_text) {
  std::vector<CheckIssue> issues;
  std::optional<std::string> pending;
  std::size_t start = 0;
  // The `<=` test, together with setting start to size+1 after the last line, makes the final line
  // run even when it has no trailing newline; empty input runs once on an empty line.
  while (start <= stderr_text.size()) {
    const auto nl = stderr_text.find('\n', start);
    std::string_view raw =
        stderr_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is stripped only from lines that end in a newline.
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    start = nl == std::string_view::npos ? stderr_text.size() + 1 : nl + 1;

    const auto line = text::trim_start(raw);
    // Both "error: msg" and "error[E0425]: msg" set the pending message; any other line starting
    // with "error" sets nothing but is still skipped.
    if (line.starts_with("error")) {
      const auto rest = text::trim_start(line.substr(5));
      if (rest.starts_with(":")) {
        pending = std::string(text::trim(rest.substr(1)));
      } else if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
          pending = std::string(text::trim(rest.substr(close + 2)));
        }
      }
      continue;
    }
    // Only the first "-->" line after an error carries its location; other lines are ignored.
    if (!line.starts_with("-->")) continue;
    if (!pending) continue;
    const auto loc = text::trim(line.substr(3));
    // For "src/main.rs:3:5", `last` is the colon before 5 and `before` is the colon before 3; the
    // file is "src/main.rs" and the line is 3. Searching from the end keeps a drive-letter colon
    // in a Windows path inside the file part.
    const auto last = loc.rfind(':');
    if (last != std::string_view::npos && last > 0) {
      const auto before = loc.rfind(':', last - 1);
      if (before != std::string_view::npos) {
        if (auto number = static_check::parse_line_number(text::trim(loc.substr(before + 1, last - before - 1)))) {
          std::string file(loc.substr(0, before));
          std::replace(file.begin(), file.end(), '\\', '/');
          issues.push_back(CheckIssue{std::move(file), *number, std::string(map_rustc_kind(*pending)), *pending});
        }
      }
    }
    // The pending message is cleared after its first location, even when that location did not
    // parse, so note lines pointing elsewhere add no extra issues.
    pending.reset();
  }
  return issues;
}

std::vector<CrateRoot> crate_roots(const std::vector<RsUnit>& units) {
  const auto has = [&](std::string_view p) {
    return std::any_of(units.begin(), units.end(), [&](const RsUnit& u) { return u.path == p; });
  };
  // A conventional root wins, in the order src/main.rs, src/lib.rs, main.rs, lib.rs; with more
  // than one present, only the first is compiled. Otherwise every file becomes its own root, and
  // any file named lib.rs is treated as a library.
  if (has("src/main.rs")) return {{"src/main.rs", false}};
  if (has("src/lib.rs")) return {{"src/lib.rs", true}};
  if (has("main.rs")) return {{"main.rs", false}};
  if (has("lib.rs")) return {{"lib.rs", true}};
  std::vector<CrateRoot> roots;
  for (const auto& u : units) roots.push_back({u.path, u.path == "lib.rs" || u.path.ends_with("/lib.rs")});
  return roots;
}

Result<std::vector<fs::path>> collect_rs_files(const fs::path& root) {
  return kt::collect_sources(root, kRsExtensions, kRsSkipped);
}

Result<std::vector<std::string>> collect_rs_manifest(const fs::path& workspace) {
  const auto files = TRY(collect_rs_files(workspace));
  return kt::relative_sources(workspace, files);
}

Result<RsScaffoldOutput> assemble_rs(std::string_view project_name, const fs::path& workspace,
                                     const std::vector<std::string>& files) {
  auto out = TRY(kt::assemble_build_file(rs_skeleton(), project_name, workspace, files));
  // The generic assembly result is repackaged field by field into the Rust-specific output type.
  return RsScaffoldOutput{std::move(out.build_file), std::move(out.text), std::move(out.files)};
}

CheckReport check_rs_workspace_with(const fs::path& workspace, const std::optional<std::string>& tool) {
  // The configuration is built once on first call; the per-call `tool` argument is passed
  // separately.
  static const static_check::CompilerCheck cfg{
      .collect = collect_rs_files,
      .enumeration_note = "无法枚举工作区 Rust 文件: {}",
      .env_var = "KESTRO_RUSTC",
      .default_program = "rustc",
      .probe_arg = "--version",
      .out_prefix = "kestro2-rs-meta",
      .cache_env = {},
      .runs =
          [](const std::vector<static_check::SourceUnit>& units, const std::string& out_dir) {
            std::vector<std::vector<std::string>> runs;
            for (const auto& root : crate_roots(units)) {
              // Each crate root gets its own rustc invocation, emitting metadata only, so the
              // check type-checks without generating code.
              std::vector<std::string> args{static_check::operand(root.path), "--edition", "2021"};
              // Without --crate-type lib, rustc would build a binary and report a missing `main`
              // for library roots.
              if (root.library) args.insert(args.end(), {"--crate-type", "lib"});
              args.insert(args.end(), {"--emit=metadata", "--out-dir", out_dir});
              runs.push_back(std::move(args));
            }
            return runs;
          },
      .read_diagnostics = read_rustc_diagnostics,
      .scan =
          [](std::string_view text) {
            auto rs = scan_rs(text);
            // The fallback's middle field is left empty; the Rust scan fills only brackets and
            // unterminated items.
            return static_check::StructuralScan{std::move(rs.brackets), {}, std::move(rs.unterminated)};
          },
      .duplicate_message = {},
      .tool_engine = "rustc",
      .fallback_engine = "fallback-structural-rs",
      .empty_note = std::nullopt,
      .tool_note = std::nullopt,
      .tool_failure_note = "rustc 存在但 --emit=metadata 非零退出且无法解析诊断，诊断不可用",
      .degrade_note = "本机无 rustc（Rust 工具链缺失），如实降级到 Rust 结构级扫描：仅查括号配平、未闭合字符串/注释/字符；不做语法/类型/"
                      "成员校验——完整检查需 rustc --emit=metadata（设 KESTRO_RUSTC 或加入 PATH）",
  };
  return static_check::run_compiler_check(cfg, workspace, tool);
}

// No tool override is passed, so the tool is located through the configuration's env_var and
// default_program.
CheckReport check_rs_workspace(const fs::path& workspace) { return check_rs_workspace_with(workspace, std::nullopt); }

Result<ScaffoldResponse> RustAdapter::scaffold(const fs::path& workspace, const ScaffoldRequest& request) const {
  return kt::scaffold_with(rs_skeleton(), workspace, request);
}

CheckReport RustAdapter::static_check(const fs::path& workspace) const {
  return check_rs_workspace_with(workspace, std::nullopt);
}

}  // namespace kestro::rs
