#include "kestro/git.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "kestro/file.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/process.hpp"
#include "kestro/text.hpp"
#include "kestro/workspace.hpp"

namespace kestro {
namespace fs = std::filesystem;

namespace {

// Added to the inherited environment of every run, in this order.
const std::vector<std::pair<std::string, std::string>>& fixed_env() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_AUTHOR_NAME", std::string(git::kIdentityName)},
      {"GIT_AUTHOR_EMAIL", std::string(git::kIdentityEmail)},
      {"GIT_COMMITTER_NAME", std::string(git::kIdentityName)},
      {"GIT_COMMITTER_EMAIL", std::string(git::kIdentityEmail)},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "commit.gpgsign"},
      {"GIT_CONFIG_VALUE_0", "false"},
      // Nor the user's own configuration: what runs is settled here.
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_EDITOR", ":"},
      {"GIT_SEQUENCE_EDITOR", ":"},
      {"GIT_PAGER", "cat"},
  };
  return env;
}

std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(args[i]);
  }
  return out + "]";
}

// Options before every subcommand. A project's .git is outside input: git
// never runs what it names. No hooks (the folder /dev/null holds none), no
// file-system monitor, no pager, no credential helper, no signature checks,
// no transport at all (a partial clone cannot fetch, nor start a remote
// helper), and no automatic gc that would go on running detached. Nor does
// git read a file that the configuration names by path (a FIFO there would
// hold it until its time-out), nor start anything in the repositories
// inside the project beyond the status checks (which the checks before
// every run cover).
const std::vector<std::string>& fixed_options() {
  static const std::vector<std::string> options = {
      "--no-pager",
      "-c", "core.hooksPath=/dev/null",
      "-c", "core.fsmonitor=false",
      "-c", "credential.helper=",
      "-c", "log.showSignature=false",
      "-c", "protocol.allow=never",
      "-c", "gc.auto=0",
      "-c", "maintenance.auto=false",
      "-c", "core.excludesFile=/dev/null",
      "-c", "core.attributesFile=/dev/null",
      "-c", "log.mailmap=false",
      "-c", "status.submoduleSummary=false",
      "-c", "submodule.recurse=false",
  };
  return options;
}

// Variables whose value git runs as a program (filter and diff drivers,
// merge drivers, signing programs, trailer commands, credential helpers,
// editors, ssh and proxy commands, ...), in whatever section they stand.
bool names_a_program(std::string_view var) {
  static constexpr std::array<std::string_view, 19> kVars = {
      "clean",   "smudge",     "process",  "textconv", "command",         "cmd",           "driver",
      "program", "helper",     "external", "editor",   "pager",           "sshcommand",    "gitproxy",
      "askpass", "uploadpack", "receivepack", "packobjectshook", "alternaterefscommand"};
  return std::find(kVars.begin(), kVars.end(), var) != kVars.end();
}

// Options that give every key of `keys` (as "git config --list" prints
// them: section and variable in lower case) that names a program an empty
// value, which git takes as no program. A filter driver is also made
// optional, so a file it no longer cleans is added as it is.
Result<std::vector<std::string>> neutralise(const std::vector<std::string>& keys) {
  std::vector<std::string> options;
  for (const std::string& key : keys) {
    const auto first = key.find('.');
    const auto last = key.rfind('.');
    if (first == std::string::npos) continue;
    if (!names_a_program(std::string_view(key).substr(last + 1))) continue;
    // "-c" takes everything up to the first "=" as the key.
    if (key.find('=') != std::string::npos)
      return fail(Error::other(fmt::format("the repository configuration names a program under a key that cannot "
                                           "be overridden: {}",
                                           debug_quote(key))));
    options.insert(options.end(), {"-c", key + "="});
    if (key.starts_with("filter.") && last > first)
      options.insert(options.end(), {"-c", key.substr(0, last) + ".required=false"});
  }
  return options;
}

// NUL-terminated fields of git's -z output.
std::vector<std::string> split_nul(std::string_view out) {
  std::vector<std::string> fields;
  while (!out.empty()) {
    const auto end = out.find('\0');
    fields.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return fields;
}

// ---- looking at a repository before git reads it --------------------------

using fsutil::kind_of;

// A file that git, opening it to read, would wait on (or read for ever).
bool blocks(mode_t m) { return S_ISFIFO(m) || S_ISCHR(m) || S_ISBLK(m); }

bool is_missing(const Error& e) {
  return e.kind() == ErrorKind::Io && e.message() == Error::from_errno(ENOENT).message();
}

// Files of a work tree that git opens by name wherever it meets them.
constexpr std::array<std::string_view, 4> kWorkTreeFiles = {".gitignore", ".gitattributes", ".gitmodules", ".mailmap"};

// `path` taken against `base` and resolved through links as far as it
// exists, as git reaches it.
fs::path resolved(const fs::path& base, const fs::path& path) {
  const fs::path abs = path.is_absolute() ? path : base / path;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

// One configuration file's entries, includes not followed: the name as
// "git config --list" prints it and the value (none for a bare boolean).
using ConfigEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The project being looked at: its folder, opened at its real path, beneath
// which every path here is opened.
struct Project {
  const fsutil::Beneath& dir;
  fs::path real;
  // Reads one configuration file (relative to the project) with git, on its
  // own: the entries, or why git cannot read it.
  std::function<Result<std::expected<ConfigEntries, std::string>>(const fs::path&)> read_config;

  fs::path abs(const fs::path& rel) const { return rel.empty() ? real : real / rel; }
  // `path` relative to the project when it lies inside it.
  std::optional<fs::path> rel_of(const fs::path& path) const { return fsutil::relative_below(real, path); }
};

// What looking at one repository found: the options that neutralise what
// its configuration names, or why git must not enter it.
struct Finding {
  std::vector<std::string> options;
  std::optional<std::string> problem;
};

// Why git must not read the git folder `rel`: a link anywhere in it (git
// would follow it out of the repository, and write there), or a FIFO or a
// device (git would wait on it).
std::optional<std::string> git_folder_problem(const Project& pj, const fs::path& rel) {
  std::vector<fs::path> stack{rel};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto entries = pj.dir.list(dir);
    if (!entries) return fmt::format("{} cannot be read: {}", dir.string(), entries.error().message());
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, st] : *entries) {
      const fs::path path = dir / name;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        return fmt::format("{} is a link; git follows no link out of a repository", path.string());
      } else if (blocks(st.st_mode)) {
        return fmt::format("{} is {}; git would wait on it", path.string(), kind_of(st.st_mode));
      }
    }
  }
  return std::nullopt;
}

bool is_include(std::string_view key) {
  const auto first = key.find('.');
  if (first == std::string_view::npos) return false;
  const std::string_view section = key.substr(0, first);
  return (section == "include" || section == "includeif") && key.substr(key.rfind('.') + 1) == "path";
}

// An include git would follow out of the file: refused whatever it names,
// and what it names said when that is no regular file.
std::string include_problem(const Project& pj, const fs::path& file, const std::string& key,
                            const std::optional<std::string>& value) {
  std::string kind;
  if (value && !value->empty() && !value->starts_with("~")) {
    const fs::path target = resolved(pj.abs(file).parent_path(), *value);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) kind = fmt::format(", {}", kind_of(st.st_mode));
  }
  return fmt::format("{} includes another file ({} = {}{}); git reads the repository's own configuration only",
                     file.string(), key, value.value_or(""), kind);
}

// The git folder that the ".git" file of the repository `work` names, as
// git reads it ("gitdir: " and a path, relative to `work`, to the end of
// the text, line ends taken off): relative to the project, or why git must
// not go there.
std::expected<fs::path, std::string> gitfile_target(const Project& pj, const fs::path& work) {
  const fs::path file = work / ".git";
  auto text = pj.dir.read(file, 4096);
  if (!text) return std::unexpected(fmt::format("{} cannot be read: {}", file.string(), text.error().message()));
  std::string_view named = *text;
  named = named.substr(0, named.find('\0'));
  if (!named.starts_with("gitdir: "))
    return std::unexpected(fmt::format("{} is neither a git folder nor a \"gitdir: \" file", file.string()));
  named.remove_prefix(8);
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  const auto rel = pj.rel_of(resolved(pj.abs(work), std::string(named)));
  if (!rel || rel->empty())
    return std::unexpected(fmt::format("{} names a repository outside the project ({})", file.string(), named));
  auto st = pj.dir.lstat(*rel);
  if (!st || !S_ISDIR(st->st_mode))
    return std::unexpected(fmt::format("{} names {}, which is not a folder inside the project", file.string(), named));
  return *rel;
}

// Looks at the repository whose work tree is `work` ("" for the project)
// and whose git folder is `git_dir`, both relative to the project, before
// git reads any of it. The project's own work tree is always named to git;
// one inside it is found through its core.worktree when git enters it.
Result<Finding> inspect(const Project& pj, const fs::path& work, const fs::path& git_dir, bool top) {
  Finding f;
  const auto problem = [&f](std::string text) -> Result<Finding> {
    f.problem = std::move(text);
    return std::move(f);
  };
  if (auto p = git_folder_problem(pj, git_dir)) return problem(*p);
  const fs::path git_real = pj.abs(git_dir);

  // A linked work tree keeps its objects, references and configuration in
  // the folder "commondir" names, which git writes to as its own.
  fs::path common = git_dir;
  const fs::path commondir = git_dir / "commondir";
  auto named = pj.dir.read_if_exists(commondir, 4096);
  if (!named) return problem(fmt::format("{} cannot be read: {}", commondir.string(), named.error().message()));
  if (*named) {
    std::string_view text = **named;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto rel = pj.rel_of(resolved(git_real, std::string(text.substr(0, text.find('\0')))));
    if (!rel) return problem(fmt::format("{} names a repository outside the project ({})", commondir.string(), text));
    auto st = pj.dir.lstat(*rel);
    if (!st || !S_ISDIR(st->st_mode))
      return problem(fmt::format("{} names {}, which is not a folder", commondir.string(), text));
    common = *rel;
    if (auto p = git_folder_problem(pj, common)) return problem(*p);
  }

  // Objects borrowed from elsewhere: git reads them (and the lists of
  // further folders they name) as its own.
  const fs::path alternates = common / "objects/info/alternates";
  auto borrowed = pj.dir.read_if_exists(alternates, 1 << 16);
  if (!borrowed) return problem(fmt::format("{} cannot be read: {}", alternates.string(), borrowed.error().message()));
  if (*borrowed) {
    std::string_view rest = **borrowed;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view folder = text::trim(rest.substr(0, end));
      if (!folder.empty() && !folder.starts_with('#'))
        return problem(fmt::format("{} borrows objects from {}; git works on the project's own repository only",
                                   alternates.string(), folder));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }

  std::vector<std::string> keys;
  for (const fs::path& file : {common / "config", git_dir / "config.worktree"}) {
    auto st = pj.dir.lstat(file);
    if (!st) {
      if (is_missing(st.error())) continue;
      return problem(fmt::format("{} cannot be read: {}", file.string(), st.error().message()));
    }
    auto entries = TRY(pj.read_config(file));
    if (!entries) return problem(entries.error());
    for (const auto& [key, value] : *entries) {
      if (is_include(key)) return problem(include_problem(pj, file, key, value));
      if (key == "core.worktree" && !top) {
        std::error_code ec;
        if (!value || !fs::equivalent(resolved(git_real, *value), pj.abs(work), ec))
          return problem(fmt::format("{} moves the work tree of {} to {} (core.worktree)", file.string(),
                                     work.string(), value.value_or("")));
      }
      keys.push_back(key);
    }
  }
  auto options = neutralise(keys);
  if (!options) return problem(options.error().message());
  f.options = std::move(*options);
  return f;
}

// Appends the "-c" pairs of `options` not given yet.
void add_options(std::vector<std::string>& to, const std::vector<std::string>& options, std::set<std::string>& given) {
  for (std::size_t i = 0; i + 1 < options.size(); i += 2)
    if (given.insert(options[i + 1]).second) to.insert(to.end(), {options[i], options[i + 1]});
}

// `args` with the repositories left out of the run: pathspecs taken
// literally.
std::vector<std::string> leaving_out(std::vector<std::string> args,
                                     const std::vector<std::pair<std::string, std::string>>& left_out) {
  if (left_out.empty()) return args;
  args.insert(args.end(), {"--", "."});
  std::set<std::string> given;
  for (const auto& [path, cause] : left_out)
    if (given.insert(path).second) args.push_back(":(exclude,literal)" + path);
  return args;
}

}  // namespace

fs::path GitManager::repo_of(std::string_view project_id) const { return root_ / std::string(project_id); }

fs::path GitManager::git_dir_of(std::string_view project_id) const { return repo_of(project_id) / ".git"; }

bool GitManager::is_repo(std::string_view project_id) const {
  if (!workspace::is_plain_project_id(project_id)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(git_dir_of(project_id), ec));
}

Status GitManager::check_id(std::string_view project_id) const {
  if (workspace::is_plain_project_id(project_id)) return ok();
  return fail(Error::out_of_workspace((root_ / std::string(project_id)).string(), root_.string()));
}

Result<GitManager::Output> GitManager::spawn(const fs::path& cwd, const std::vector<std::string>& argv,
                                             const std::vector<std::string>& args) const {
  CmdSpec spec;
  spec.program = "git";
  spec.args = argv;
  spec.cwd = cwd;
  // Nothing inherited speaks to git: no variable that names another
  // repository, index, object store or work tree, adds configuration or
  // names a program. What git is told is settled here.
  spec.env_remove("GIT_*");
  spec.env_remove("SSH_ASKPASS");
  spec.env = fixed_env();
  process::RawRun how;
  how.stdin_mode = process::Stdin::Feed;  // empty: git never waits on a terminal
  how.timeout = timeout_;
  auto child = process::run_raw(spec, how);
  if (!child) {
    return fail(Error::io(fmt::format("spawn git in {}: {}", cwd.string(), std::strerror(child.error().err))));
  }
  if (child->timed_out) {
    return fail(Error::timeout(fmt::format("git {} in {} timed out after {}", args_text(args), cwd.string(),
                                           text::duration_text(timeout_))));
  }
  return Output{child->exit_code, std::move(child->out), std::move(child->err)};
}

Result<std::string> GitManager::run(const Plan& plan, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = plan.options;
  argv.insert(argv.end(), args.begin(), args.end());
  Output child = TRY(spawn(plan.cwd, argv, args));
  const std::string out(text::trim(text::decode_lossy(child.out)));
  const std::string err(text::trim(text::decode_lossy(child.err)));
  if (child.exit_code != 0)
    return fail(Error::other(fmt::format("git {} in {} failed: {} {}", args_text(args), plan.cwd.string(), out, err)));
  return out;
}

Result<GitManager::Plan> GitManager::prepare(std::string_view project_id, const std::vector<std::string>& args,
                                             Reach reach) const {
  TRY(check_id(project_id));
  Plan plan;
  plan.cwd = repo_of(project_id);
  const auto refused = [&](std::string_view cause) {
    return fail(Error::other(fmt::format("git {} in {} refused: {}", args_text(args), plan.cwd.string(), cause)));
  };
  plan.options = fixed_options();
  std::error_code ec;
  fs::path real = fs::canonical(plan.cwd, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (missing) {
    // A missing project folder makes git fail to start (init makes it
    // first); git is still told where the repository is, never left to
    // look for one.
    real = fs::absolute(plan.cwd, ec);
  } else if (ec) {
    return fail(Error::io(fmt::format("{}: {}", plan.cwd.string(), ec.message())));
  } else {
    // A project folder that is a link out of the root is not this
    // workspace's project.
    const fs::path real_root = fs::canonical(root_, ec);
    if (ec || real == real_root || !file::starts_with(real, real_root))
      return fail(Error::out_of_workspace(plan.cwd.string(), root_.string()));
  }
  plan.options.insert(plan.options.end(), {"--git-dir=" + (real / ".git").string(), "--work-tree=" + real.string()});
  if (missing) return plan;

  auto dir = fsutil::Beneath::open(real);
  if (!dir) return fail(Error::io(fmt::format("{}: {}", plan.cwd.string(), dir.error().message())));
  auto st = dir->lstat(".git");
  if (!st) {
    // Not a repository (yet): git says so itself, and init makes one.
    if (is_missing(st.error())) return plan;
    return refused(fmt::format(".git cannot be read: {}", st.error().message()));
  }
  if (S_ISLNK(st->st_mode)) return refused(".git is a link; git works on the project's own .git folder only");
  if (S_ISREG(st->st_mode))
    return refused(".git is a file naming a repository elsewhere; git works on the project's own .git folder only");
  if (!S_ISDIR(st->st_mode)) return refused(fmt::format(".git is {}, not a folder", kind_of(st->st_mode)));

  // One configuration file, read by git with no repository at all: this
  // one file as it is, nothing it includes.
  const auto read_config = [&](const fs::path& file) -> Result<std::expected<ConfigEntries, std::string>> {
    std::vector<std::string> argv = fixed_options();
    argv.insert(argv.end(),
                {"--git-dir=/dev/null", "config", "--file", (real / file).string(), "--no-includes", "--list", "-z"});
    const Output out = TRY(spawn(plan.cwd, argv, args));
    if (out.exit_code != 0) {
      const std::string err(text::trim(text::decode_lossy(out.err)));
      return std::expected<ConfigEntries, std::string>(
          std::unexpect, fmt::format("git cannot read {}: {}", file.string(), err));
    }
    ConfigEntries entries;
    for (const std::string& field : split_nul(out.out)) {
      const auto nl = field.find('\n');
      if (nl == std::string::npos)
        entries.emplace_back(field, std::nullopt);
      else
        entries.emplace_back(field.substr(0, nl), field.substr(nl + 1));
    }
    return entries;
  };
  const Project pj{*dir, real, read_config};
  const Finding top = TRY(inspect(pj, "", ".git", true));
  if (top.problem) return refused(*top.problem);
  std::set<std::string> given;
  add_options(plan.options, top.options, given);
  if (reach == Reach::Repository) return plan;

  // Every repository below the project on disk, tracked or not: git enters
  // one to ask for its status (a submodule), or to add it (an embedded
  // repository), and a child git there reads its own configuration.
  std::vector<std::pair<fs::path, mode_t>> found;
  std::optional<std::string> blocked;
  const auto note_git = [&](const fs::path& path) {
    struct stat s {};
    if (path.parent_path() != real && ::lstat(path.c_str(), &s) == 0 &&
        (S_ISDIR(s.st_mode) || S_ISREG(s.st_mode) || S_ISLNK(s.st_mode)))
      found.emplace_back(path.parent_path().lexically_relative(real), s.st_mode);
  };
  TRY(fsutil::walk_tree(
      real,
      [&](const fs::path& path) {
        if (path.filename() == ".git") {
          note_git(path);
          return false;  // looked at as a git folder, below
        }
        struct stat s {};
        // Git takes a link in a work tree as a link, never as a folder.
        return ::lstat(path.c_str(), &s) == 0 && !S_ISLNK(s.st_mode);
      },
      [&](const fs::path& path) -> Status {
        const std::string name = path.filename().string();
        if (name == ".git") {
          note_git(path);
        } else if (!blocked && std::find(kWorkTreeFiles.begin(), kWorkTreeFiles.end(), name) != kWorkTreeFiles.end()) {
          struct stat s {};
          if (::stat(path.c_str(), &s) == 0 && blocks(s.st_mode))
            blocked = fmt::format("{} is {}; git would wait on it", path.lexically_relative(real).string(),
                                  kind_of(s.st_mode));
        }
        return ok();
      },
      // Git cannot list such a folder either.
      [](const fs::path&, const std::error_code&) { return ok(); }));
  if (blocked) return refused(*blocked);
  std::sort(found.begin(), found.end());
  if (found.size() + 1 > git::kMaxNestedRepositories)
    return refused(fmt::format("more than {} nested repositories", git::kMaxNestedRepositories));

  struct Nested {
    fs::path work;
    fs::path outer;  // the outermost repository it lies in: what a run leaves out
    Finding finding;
  };
  std::vector<Nested> nested;
  for (const auto& [work, mode] : found) {
    fs::path outer = work;
    int depth = 1;
    for (const Nested& n : nested) {
      const auto below = fsutil::relative_below(n.work, work);
      if (!below || below->empty()) continue;
      if (depth++ == 1) outer = n.work;
    }
    if (depth > git::kMaxNestedDepth)
      return refused(fmt::format("repositories nested deeper than {}", git::kMaxNestedDepth));
    Finding finding;
    if (S_ISLNK(mode)) {
      finding.problem = fmt::format("{} is a link; git enters no repository outside the project",
                                    (work / ".git").string());
    } else if (S_ISREG(mode)) {
      auto target = gitfile_target(pj, work);
      if (target)
        finding = TRY(inspect(pj, work, *target, false));
      else
        finding.problem = target.error();
    } else {
      finding = TRY(inspect(pj, work, work / ".git", false));
    }
    nested.push_back({work, outer, std::move(finding)});
  }
  for (const Nested& n : nested)
    if (n.finding.problem) plan.left_out.emplace_back(n.outer.string(), *n.finding.problem);
  for (const Nested& n : nested) {
    const bool left_out = std::any_of(plan.left_out.begin(), plan.left_out.end(),
                                      [&](const auto& l) { return l.first == n.outer.string(); });
    if (!left_out) add_options(plan.options, n.finding.options, given);
  }
  return plan;
}

Result<std::string> GitManager::git(std::string_view project_id, const std::vector<std::string>& args) const {
  const Plan plan = TRY(prepare(project_id, args, Reach::WorkTree));
  if (!plan.left_out.empty()) {
    const auto& [path, cause] = plan.left_out.front();
    return fail(Error::other(fmt::format("git {} in {} refused: {} must be left out: {}", args_text(args),
                                         plan.cwd.string(), path, cause)));
  }
  return run(plan, args);
}

Result<fs::path> GitManager::init(const OpContext& ctx) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  TRY(check_id(id));
  TRY(fsutil::make_private_dirs(repo_of(id)));
  const std::vector<std::string> args = {"init", "-q"};
  TRY(run(TRY(prepare(id, args, Reach::Repository)), args));
  return repo_of(id);
}

Result<std::string> GitManager::add_commit(const OpContext& ctx, std::string_view message) const {
  TRY(ctx.require(context::PermissionScope::WriteWorkspace));
  const std::string& id = ctx.project_id.value;
  // Nothing the steps do changes what was checked: it is checked once.
  const Plan plan = TRY(prepare(id, {"add", "-A"}, Reach::WorkTree));
  TRY(run(plan, leaving_out({"add", "-A"}, plan.left_out)));
  // A submodule whose only change lies in its own work tree gives nothing
  // to commit here; commit, finding nothing, would list the status of every
  // submodule, entering those left out too.
  std::string result;
  if (TRY(run(plan, leaving_out({"status", "--porcelain", "--ignore-submodules=dirty"}, plan.left_out))).empty()) {
    result = git::kNothingToCommit;
  } else {
    TRY(run(plan, {"commit", "-m", std::string(message)}));
    result = TRY(run(plan, {"rev-parse", "--short", "HEAD"}));
  }
  for (const auto& [path, cause] : plan.left_out) result += fmt::format("\nleft out {}: {}", path, cause);
  return result;
}

Result<std::string> GitManager::status(const OpContext& ctx) const {
  const std::vector<std::string> args = {"status", "--porcelain"};
  const Plan plan = TRY(prepare(ctx.project_id.value, args, Reach::WorkTree));
  return run(plan, leaving_out(args, plan.left_out));
}

Result<std::string> GitManager::log_oneline(const OpContext& ctx) const {
  const std::vector<std::string> args = {"log", "--oneline"};
  return run(TRY(prepare(ctx.project_id.value, args, Reach::Repository)), args);
}

Result<std::vector<std::string>> GitManager::tracked_files(const OpContext& ctx) const {
  const std::vector<std::string> args = {"ls-files"};
  const std::string out = TRY(run(TRY(prepare(ctx.project_id.value, args, Reach::Repository)), args));
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::replace(line.begin(), line.end(), '\\', '/');
    files.push_back(std::move(line));
    start = end + 1;
  }
  return files;
}

}  // namespace kestro
