// ctest-labels: integration
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestro/clock.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/wire_mock.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kestro {
namespace {
namespace fs = std::filesystem;
using executor_host::parse_pid;
using executor_host::pid_alive;
using test::read_text;
using test::TempDir;
using test::write_text;

std::string own_pid_line() { return fmt::format("{}\n", ::getpid()); }

// A real process of our own that stays alive until stopped.
class Child {
 public:
  Child() {
    char prog[] = "sleep";
    char arg[] = "30";
    char* argv[] = {prog, arg, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // reaped: the id now names no process
    reaped_ = true;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

MockRouter start_mock() {
  auto m = wire_mock::start(0);
  if (!m) throw std::runtime_error(m.error().display());
  return *m;
}

WireTask task_for(std::string id, std::string project) {
  WireTask t;
  t.task_id = std::move(id);
  t.customer_id = "c1";
  t.project_id = std::move(project);
  t.session_id = "s1";
  t.workspace_id = "ws";
  t.language = "swift";
  t.tool_name = "create_file";
  t.arguments = json::Value{{"path", "a.txt"}, {"content", "hi"}};
  t.permission_scope = {{"workspace"}, {"workspace"}, false, {}};
  t.timeout = 30;
  return t;
}

// Hands the task to `executor` as the router would after accepting it.
void queue(const MockRouter& mock, const WireTask& t, const std::string& executor) {
  mock.with_state([&](MockState& s) {
    s.tasks[t.task_id] = wire_mock::MockTask{t, executor, "CREATED", std::nullopt};
    s.order.push_back(t.task_id);
  });
}

// A task whose command leaves one line in "ran.txt" of its workspace each
// time it runs.
WireTask counted_task(std::string id) {
  WireTask t = task_for(std::move(id), "exec-1-proj");
  t.tool_name = "run_command";
  t.arguments = json::Value{{"program", "sh"}, {"args", {"-c", "echo ran >> ran.txt"}}};
  t.permission_scope.execute = {"test"};
  return t;
}

// The real clocks, moved on by hand: a host's pause before its next try
// passes at once, while commands and connections keep real time.
class SkippingClock {
 public:
  void skip(std::chrono::nanoseconds d) { ahead_ += d; }

 private:
  std::chrono::nanoseconds ahead_{0};
  clock::ScopedSource scope_{clock::Source{
      [this] {
        return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead_);
      },
      [this] { return std::chrono::steady_clock::now() + ahead_; }}};
};

std::size_t received_count(const MockRouter& mock) {
  return mock.with_state([](const MockState& s) { return s.received.size(); });
}

template <class T>
std::size_t count_of(const std::vector<T>& list, const std::string& task_id) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const T& e) { return e.task_id == task_id; }));
}

TEST(PidText, ParsesDecimalIdsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"1234", 1234},       {" \t1234 \n", 1234},  {"1234\r\n", 1234}, {"+7", 7},
      {"0", 0},             {"4294967295", 4294967295u},
      {"", std::nullopt},   {"+", std::nullopt},   {"abc", std::nullopt}, {"-5", std::nullopt},
      {"12a", std::nullopt}, {"1 2", std::nullopt}, {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pid(text), want) << debug_quote(text);
}

TEST(PidAlive, LivenessBySignalZero) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(pid_alive(1));  // not ours to signal (EPERM) unless root, alive either way
  EXPECT_FALSE(pid_alive(0));
  // Would be a process group or "every process" to kill().
  EXPECT_FALSE(pid_alive(4294967295u));
  EXPECT_FALSE(pid_alive(2147483648u));
  Child child;
  ASSERT_TRUE(pid_alive(child.pid()));
  child.stop();
  EXPECT_FALSE(pid_alive(child.pid()));
}

TEST(Identity, FileBytesAndStoredIdsWin) {
  TempDir dir;
  const fs::path folder = dir / "a/b/exec";
  auto first = ExecutorIdentity::load_or_create(folder, "exec-1", "exec-1-proj");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (ExecutorIdentity{"exec-1", "exec-1-proj"}));
  EXPECT_EQ(read_text(folder / "executor.json"), "{\n  \"executor_id\": \"exec-1\",\n  \"project_id\": \"exec-1-proj\"\n}");

  auto again = ExecutorIdentity::load_or_create(folder, "other", "other-proj");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read_text(folder / "executor.json"), first->to_json());
}

TEST(Identity, ReaderTable) {
  struct Case {
    std::string text;
    std::string want;  // the error text, or "" for {"e","p"}
  };
  const std::vector<Case> cases = {
      {R"({"project_id":"p","executor_id":"e"})", ""},
      {R"({"executor_id":"e","project_id":"p","note":1})", ""},
      {R"(["e","p"])", ""},
      {R"({"executor_id":"e"})", "missing field `project_id`"},
      {R"({"executor_id":"e","project_id":"p","executor_id":"x"})", "duplicate field `executor_id`"},
      {R"({"executor_id":1,"project_id":"p"})", "invalid type: integer `1`, expected a string"},
      {R"(["e"])", "invalid length 1, expected struct ExecutorIdentity with 2 elements"},
      {R"(null)", "invalid type: null, expected struct ExecutorIdentity"},
  };
  for (const auto& c : cases) {
    auto r = ExecutorIdentity::parse(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, (ExecutorIdentity{"e", "p"}));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    }
  }
  EXPECT_FALSE(ExecutorIdentity::parse("{"));
}

// The entries of `dir` whose names begin with `prefix`.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  return found;
}

// What sits at `path`, for comparing a thing moved with what it was: the
// kind, and a regular file's size and first bytes.
std::string shape_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  std::string head(64, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, head.data(), head.size()) : -1;
  if (fd >= 0) ::close(fd);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return fmt::format("file of {} bytes: {}", st.st_size, debug_quote(head));
}

// Ways a file of the executor folder can be in the way: made at `path`.
struct Obstacle {
  std::string name;
  std::function<void(const fs::path&)> make;
};

// A regular file holding `start` and then nothing (a hole) up to `size`.
void sparse_file(const fs::path& path, std::string_view start, std::uint64_t size) {
  write_text(path, start);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// An executor.json that cannot be used (cut off by a full disk or a crash,
// left empty, the wrong shape, not a regular file, a link, too large) would
// stop the executor for good: it is set aside, kept beside the new one as it
// was, and made again from the ids the executor is started with; the caller
// hears what moved.
TEST(Identity, AFileThatCannotBeUsedIsSetAsideAndMadeAgain) {
  const std::string cut = R"({
  "executor_id": "exec-1",
  "project_)";
  const std::vector<Obstacle> cases = {
      {"empty", [](const fs::path& p) { write_text(p, ""); }},
      {"cut off", [&](const fs::path& p) { write_text(p, cut); }},
      {"not UTF-8", [](const fs::path& p) { write_text(p, "\xff\xfe"); }},
      {"trailing bytes", [](const fs::path& p) { write_text(p, "{} x"); }},
      {"the wrong shape", [](const fs::path& p) { write_text(p, R"({"executor_id":"e"})"); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", [](const fs::path& p) {
         write_text(p.parent_path() / "elsewhere.json", R"({"executor_id":"x","project_id":"y"})");
         fs::create_symlink("elsewhere.json", p);
       }},
      {"too large", [](const fs::path& p) { sparse_file(p, "{", executor_host::kIdentityLimit + 1); }},
      {"another account's", [](const fs::path& p) {
         write_text(p, R"({"executor_id":"x","project_id":"y"})");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "executor.json";
    c.make(file);
    const std::string was = shape_of(file);
    std::vector<executor_host::SetAside> moved;
    auto identity = ExecutorIdentity::load_or_create(dir.path(), "exec-2", "exec-2-proj", &moved);
    ASSERT_TRUE(identity) << identity.error().display();
    EXPECT_EQ(*identity, (ExecutorIdentity{"exec-2", "exec-2-proj"}));
    EXPECT_EQ(read_text(file), identity->to_json());
    const auto aside = entries_named(dir.path(), "executor.json.damaged-");
    ASSERT_EQ(aside.size(), 1u) << "the old one is kept beside the new one";
    EXPECT_EQ(shape_of(aside[0]), was);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].file, file);
    EXPECT_EQ(moved[0].moved_to, aside[0]);
    EXPECT_FALSE(moved[0].cause.empty());
    EXPECT_EQ(moved[0].fate, executor_host::TaskFate::None);
  }
}

// Holds an flock on `path` from a process of its own until stopped, as a
// running owner does.
class Holder {
 public:
  explicit Holder(const fs::path& path) {
    std::string file = path.string();
    char prog[] = "flock";
    char opt[] = "-x";
    char cmd[] = "sleep";
    char secs[] = "30";
    char* argv[] = {prog, opt, file.data(), cmd, secs, nullptr};
    // A group of its own: flock(1) runs the command as its child, which
    // holds the lock too and goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, "flock", nullptr, &attr, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    // flock(1) takes the lock before it starts the command.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);  // also gives up a lock taken just now
      if (fd >= 0 && !free) return;
      ::usleep(10 * 1000);
    }
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Only the flock decides: a file nobody holds is taken over whatever it
// names, a live process among them (after a reboot a dead owner's id often
// names another process); a held one is refused with the id it names.
TEST(InstanceLock, TheFlockDecidesThePidOnlyNamesTheOwner) {
  Child unrelated;  // a live process that has nothing to do with the lock
  ASSERT_TRUE(pid_alive(unrelated.pid()));
  const std::string live = fmt::format("{}\n", unrelated.pid());
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool held;
    std::string refusal;  // when held
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},
      {live, false, ""},
      {own_pid_line(), false, ""},
      {"abc", false, ""},
      {"", false, ""},
      {"0", false, ""},
      {live, true, fmt::format("another executor instance is running (pid {}); refusing double-launch", unrelated.pid())},
      {"  1234  \n", true, "another executor instance is running (pid 1234); refusing double-launch"},
      {"", true, "failed to acquire single-instance lock"},  // its owner has not written its id yet
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string label = (c.content ? debug_quote(*c.content) : "no file") + (c.held ? " held" : "");
    if (c.content) write_text(dir / "executor.lock", *c.content);
    std::optional<Holder> holder;
    if (c.held) {
      holder.emplace(dir / "executor.lock");
      ASSERT_TRUE(holder->started()) << label;
    }
    auto lock = InstanceLock::acquire(dir.path());
    if (!c.held) {
      ASSERT_TRUE(lock) << label << ": " << lock.error().display();
      EXPECT_TRUE(lock->held());
      EXPECT_EQ(lock->path(), dir / "executor.lock");
      EXPECT_EQ(read_text(dir / "executor.lock"), own_pid_line()) << label;
    } else {
      ASSERT_FALSE(lock) << label;
      EXPECT_EQ(lock.error().kind(), ErrorKind::Other);
      EXPECT_EQ(lock.error().message(), c.refusal) << label;
      EXPECT_EQ(read_text(dir / "executor.lock"), *c.content) << "a held file is left alone";
    }
  }
  EXPECT_TRUE(pid_alive(unrelated.pid())) << "the process the file named is left alone";
}

TEST(InstanceLock, OurOwnHeldLockIsRefusedAndItsEndFreesTheFolder) {
  TempDir dir;
  {
    auto first = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(first);
    auto second = InstanceLock::acquire(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              fmt::format("another executor instance is running (pid {}); refusing double-launch", ::getpid()));
  }
  EXPECT_FALSE(fs::exists(dir / "executor.lock")) << "dropping the lock deletes its file";

  // A program started while the lock is held does not hold it: the
  // descriptor does not survive exec, so an owner's end frees the folder
  // whatever its children do.
  auto held = InstanceLock::acquire(dir.path()).value();
  Child child;
  ASSERT_TRUE(pid_alive(child.pid()));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", child.pid()), ec))
    EXPECT_NE(fs::read_symlink(e.path(), ec), held.path()) << "the child holds the lock file open";
  EXPECT_FALSE(ec) << ec.message();
}

TEST(InstanceLock, ReleaseDeletesOnceAndOnlyItsOwnFile) {
  TempDir dir;
  auto lock = InstanceLock::acquire(dir.path()).value();
  lock.release();
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(fs::exists(lock.path()));
  lock.release();  // nothing held, nothing happens

  // Our file was deleted from outside and someone else's took its place.
  auto again = InstanceLock::acquire(dir.path()).value();
  fs::remove(again.path());
  write_text(again.path(), "77\n");
  again.release();
  EXPECT_EQ(read_text(dir / "executor.lock"), "77\n");
}

// A file whose id names a dead process is still in use while someone holds
// its flock (its owner, or another process in the middle of clearing it):
// it is neither taken nor deleted.
TEST(InstanceLock, AFileUnderSomeonesFlockIsNotTaken) {
  TempDir dir;
  Child gone;
  const std::uint32_t dead = gone.pid();
  gone.stop();
  const std::string dead_line = fmt::format("{}\n", dead);
  auto owner = InstanceLock::acquire(dir.path()).value();
  write_text(owner.path(), dead_line);  // same file, an id that names nobody now
  auto other = InstanceLock::acquire(dir.path());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            fmt::format("another executor instance is running (pid {}); refusing double-launch", dead));
  EXPECT_EQ(read_text(owner.path()), dead_line) << "the owner's file survives";
  EXPECT_TRUE(owner.held());

  owner.release();
  write_text(dir / "executor.lock", dead_line);
  const int fd = ::open((dir / "executor.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(InstanceLock::acquire(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "executor.lock"));
  ::close(fd);
  EXPECT_TRUE(InstanceLock::acquire(dir.path()));
}

TEST(InstanceLock, CannotCreateIsIo) {
  TempDir dir;
  write_text(dir / "file", "x");
  auto r = InstanceLock::acquire(dir / "file");  // the folder is a file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(ExecutorHost, FirstStartLaterStartAndShutdown) {
  TempDir dir;
  const MockRouter mock = start_mock();
  const fs::path folder = dir / "exec";
  {
    auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder);
    ASSERT_TRUE(host) << host.error().display();
    EXPECT_EQ(host->state(), HostState::Registered);
    EXPECT_EQ(executor_host::state_name(host->state()), "REGISTERED");
    EXPECT_EQ(host->router(), mock.base_url);
    EXPECT_EQ(host->executor().workspace_root(), folder);
    EXPECT_EQ(read_text(folder / "executor.lock"), own_pid_line());
    EXPECT_EQ(read_text(folder / "executor.json"), (ExecutorIdentity{"exec-1", "exec-1-proj"}).to_json());

    auto twin = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder);
    ASSERT_FALSE(twin);
    EXPECT_EQ(twin.error().message(),
              fmt::format("another executor instance is running (pid {}); refusing double-launch", ::getpid()));

    host->shutdown();
    EXPECT_EQ(host->state(), HostState::Shutdown);
    EXPECT_FALSE(fs::exists(folder / "executor.lock"));
    host->shutdown();  // and the drop after it: nothing left to do, nothing fails
  }

  auto later = ExecutorHost::start(mock.base_url, "exec-2", "exec-2-proj", folder);
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->identity(), (ExecutorIdentity{"exec-1", "exec-1-proj"}));
  EXPECT_EQ(later->executor().client().executor_id(), "exec-1");
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.register_count.at("exec-1"), 2u);
    EXPECT_FALSE(s.register_count.contains("exec-2"));
    EXPECT_EQ(s.bindings.size(), 1u);
  });
}

TEST(ExecutorHost, FailedStartsLeaveNoLock) {
  TempDir dir;
  const MockRouter mock = start_mock();
  const std::string dead = fmt::format("http://127.0.0.1:{}", test::closed_port());
  struct Case {
    std::string router;
    bool conflict;
    std::string prefix;  // of the error text
  };
  const std::vector<Case> cases = {
      {dead, false, "register executor exec-1 failed: io error: "},
      {mock.base_url, true, "register executor exec-1 failed: HTTP 409"},
      {"http://example.com:80", false, "plain http is allowed only for a loopback host"},
      {"ftp://127.0.0.1:1", false, "endpoint must be http://host:port, got ftp://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    mock.with_state([&](MockState& s) { s.register_conflict = c.conflict; });
    auto host = ExecutorHost::start(c.router, "exec-1", "exec-1-proj", dir / "exec");
    ASSERT_FALSE(host) << c.router;
    EXPECT_EQ(host.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(host.error().message().starts_with(c.prefix)) << host.error().message();
    EXPECT_FALSE(fs::exists(dir / "exec/executor.lock")) << c.router;
    EXPECT_TRUE(fs::exists(dir / "exec/executor.json")) << "the identity is made before the lock";
  }

  // A stored identity that cannot be used is set aside on the way, and the
  // caller hears of it however the start ends.
  write_text(dir / "bad/executor.json", R"({"executor_id":"e"})");
  std::vector<executor_host::SetAside> moved;
  auto bad = ExecutorHost::start_at(dead, "exec-1", "exec-1-proj", dir / "bad", &moved);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().step, executor_host::StartStep::Register);
  EXPECT_FALSE(fs::exists(dir / "bad/executor.lock"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].cause, "missing field `project_id`");
  EXPECT_EQ(read_text(moved[0].moved_to), R"({"executor_id":"e"})");
  EXPECT_EQ(read_text(dir / "bad/executor.json"), (ExecutorIdentity{"exec-1", "exec-1-proj"}).to_json());
}

TEST(ExecutorHost, RunsOwnTasksAndRefusesForeignOnes) {
  TempDir dir;
  const MockRouter mock = start_mock();
  auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", dir / "exec").value();

  EXPECT_EQ(host.run_once().value(), std::nullopt);

  queue(mock, task_for("t-own", "exec-1-proj"), "exec-1");
  auto own = host.run_once();
  ASSERT_TRUE(own && *own) << (own ? "none" : own.error().display());
  EXPECT_TRUE((*own)->ok);
  EXPECT_EQ(read_text(dir / "exec/ws/a.txt"), "hi");

  mock.with_state([](MockState& s) { s.received.clear(); });
  queue(mock, task_for("t-foreign", "other-proj"), "exec-1");
  auto foreign = host.run_once();
  ASSERT_TRUE(foreign) << foreign.error().display();
  EXPECT_EQ(*foreign, std::nullopt);
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.received, (std::vector<std::string>{"GET /task/poll/exec-1", "POST /task_created",
                                                    "POST /heartbeat/t-foreign", "POST /log/t-foreign",
                                                    "POST /result/t-foreign", "POST /log/t-foreign"}));
    const auto& t = s.tasks.at("t-foreign");
    ASSERT_TRUE(t.result);
    EXPECT_FALSE(t.result->ok);
    EXPECT_EQ(t.result->error, (wire::WireError{"PERMISSION_DENIED",
                                                "task project_id other-proj not owned by executor exec-1"}));
    EXPECT_EQ(s.logs.back().level, "error");
    EXPECT_EQ(s.logs.back().text, "reject foreign task: project_id mismatch");
    for (const auto& c : s.status_changed) EXPECT_NE(c.task_id, "t-foreign");
  });
}

// A refusal is a report like any other: one the router did not take is kept
// and sent again, closed by its own line, and counts as no outcome.
TEST(ExecutorHost, AForeignTasksRefusalIsKeptUntilTheRouterTakesIt) {
  TempDir dir;
  SkippingClock clock;
  const MockRouter mock = start_mock();
  queue(mock, task_for("t-foreign", "other-proj"), "exec-1");
  mock.with_state([](MockState& s) { s.result_faults["t-foreign"] = {wire_mock::ResultFault::Kind::Refuse, 1, {}}; });
  auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", dir / "exec").value();
  EXPECT_EQ(host.run_once().value(), std::nullopt);
  ASSERT_TRUE(host.waiting());
  const auto kept = executor_host::read_running_task(dir / "exec").value();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refusal, "reject foreign task: project_id mismatch");
  clock.skip(executor_host::retry_pause(1));
  EXPECT_EQ(host.run_once().value(), std::nullopt);
  EXPECT_FALSE(host.waiting());
  EXPECT_FALSE(fs::exists(dir / "exec" / "running_task.json"));
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.tasks.at("t-foreign").result->error,
              (wire::WireError{"PERMISSION_DENIED", "task project_id other-proj not owned by executor exec-1"}));
    EXPECT_EQ(s.logs.back().text, "reject foreign task: project_id mismatch");
    EXPECT_TRUE(s.status_changed.empty());
  });
}

// The task a host runs is on record in its folder from before its command
// starts until its result is sent; the command itself can read it there.
TEST(ExecutorHost, TheRunningTaskIsOnRecordWhileItRuns) {
  TempDir dir;
  const MockRouter mock = start_mock();
  auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", dir / "exec").value();
  WireTask t = task_for("t-rec", "exec-1-proj");
  t.tool_name = "run_command";
  t.arguments = json::Value{{"program", "cat"}, {"args", {"../running_task.json"}}};
  t.permission_scope.execute = {"test"};
  queue(mock, t, "exec-1");
  auto ran = host.run_once();
  ASSERT_TRUE(ran && *ran) << (ran ? "none" : ran.error().display());
  ASSERT_TRUE((*ran)->ok) << (*ran)->error_message.value_or("");
  const executor_host::RunningTask want{"t-rec", "run_command", "exec-1", "exec-1-proj", 0};
  EXPECT_EQ((*ran)->output, fmt::format("exit=0 stdout={} stderr=", want.to_json()));
  EXPECT_FALSE(fs::exists(dir / "exec" / "running_task.json")) << "gone once the result is sent";
}

// A task an earlier process was cut off in (its record left in the folder,
// the router still holding it RUNNING) is reported failed by the next
// host's first cycle, before anything else is claimed, and counted.
TEST(ExecutorHost, ATaskCutOffByAnEarlierEndIsReportedFirst) {
  TempDir dir;
  const MockRouter mock = start_mock();
  const fs::path folder = dir / "exec";
  const executor_host::RunningTask cut{"t-cut", "run_command", "exec-1", "exec-1-proj", 7};
  queue(mock, task_for("t-cut", "exec-1-proj"), "exec-1");
  queue(mock, task_for("t-next", "exec-1-proj"), "exec-1");
  mock.with_state([](MockState& s) { s.tasks.at("t-cut").status = "RUNNING"; });
  fs::create_directories(folder);
  write_text(folder / "running_task.json", cut.to_json());

  auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder).value();
  mock.with_state([](MockState& s) { s.received.clear(); });
  auto settled = host.run_once();
  ASSERT_TRUE(settled && *settled) << (settled ? "none" : settled.error().display());
  EXPECT_EQ(**settled, (ExecutionOutcome{"t-cut", "run_command", "", "EXECUTION_FAILED",
                                         "the program ended during this task", false}));
  EXPECT_FALSE(fs::exists(folder / "running_task.json"));
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.received, (std::vector<std::string>{"POST /result/t-cut", "POST /status_changed", "POST /log/t-cut"}))
        << "nothing is claimed before the cut task is settled";
    const auto& t = s.tasks.at("t-cut");
    EXPECT_EQ(t.status, "FAILED");
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->error, (wire::WireError{"EXECUTION_FAILED", "the program ended during this task"}));
    ASSERT_FALSE(s.status_changed.empty());
    EXPECT_EQ(s.status_changed.back().from_status, "RUNNING");
    EXPECT_EQ(s.status_changed.back().to_status, "FAILED");
    EXPECT_EQ(s.logs.back().text, "result ready ok=false code=EXECUTION_FAILED msg=the program ended during this task");
  });
  auto next = host.run_once();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->task_id, "t-next");
}

// A router that answers but cannot take the cut task's report in (5xx)
// gets nothing else until it does: the record would be overwritten by the
// next task's. The host says what waits, sends nothing before its pause is
// over, and goes on with work once the router takes the report.
TEST(ExecutorHost, ACutTaskTheRouterCannotTakeInYetIsReportedOnceItCan) {
  TempDir dir;
  SkippingClock clock;
  const MockRouter mock = start_mock();
  const fs::path folder = dir / "exec";
  const executor_host::RunningTask cut{"t-cut", "run_command", "exec-1", "exec-1-proj", 7};
  queue(mock, task_for("t-cut", "exec-1-proj"), "exec-1");
  queue(mock, task_for("t-next", "exec-1-proj"), "exec-1");
  mock.with_state([](MockState& s) {
    s.tasks.at("t-cut").status = "RUNNING";
    s.results_unavailable.insert("t-cut");
  });
  fs::create_directories(folder);
  write_text(folder / "running_task.json", cut.to_json());

  auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder).value();
  auto refused = host.run_once();
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_EQ(*refused, std::nullopt);
  ASSERT_TRUE(host.waiting());
  EXPECT_EQ(host.waiting()->task_id, "t-cut");
  EXPECT_EQ(host.waiting()->attempts, 1u);
  EXPECT_EQ(host.waiting()->last_error, "HTTP 503: result store unavailable");
  EXPECT_EQ(read_text(folder / "running_task.json"), cut.to_json());
  mock.with_state([](const MockState& s) { EXPECT_EQ(s.tasks.at("t-next").status, "CREATED") << "nothing claimed"; });

  mock.with_state([](MockState& s) { s.results_unavailable.clear(); });
  const std::size_t sent = received_count(mock);
  EXPECT_EQ(host.run_once().value(), std::nullopt);
  EXPECT_EQ(received_count(mock), sent) << "nothing is sent before the pause is over";

  clock.skip(executor_host::retry_pause(1));
  auto settled = host.run_once();
  ASSERT_TRUE(settled && *settled) << (settled ? "none" : settled.error().display());
  EXPECT_EQ((*settled)->task_id, "t-cut");
  EXPECT_FALSE((*settled)->ok);
  EXPECT_FALSE(host.waiting());
  EXPECT_FALSE(fs::exists(folder / "running_task.json"));
  auto next = host.run_once();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->task_id, "t-next");
  mock.with_state([](const MockState& s) { EXPECT_EQ(s.tasks.at("t-cut").status, "FAILED"); });
}

// A finished task whose result the router did not take in (refused with a
// 5xx, the connection dropped with no reply or with interim heads alone, a
// switch of protocols, no answer within the client's time-out) is kept with
// its own result and sent again until the router takes it, also by a new
// host over the same folder: it ends COMPLETED with its output, its command
// ran once, and it is one outcome of all the cycles. Nothing else is claimed
// meanwhile.
TEST(ExecutorHost, AFinishedResultTheRouterDidNotTakeIsSentAgainUntilItIs) {
  using Fault = wire_mock::ResultFault;
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Fault fault;
    bool restart;
    std::string cause;  // in the first try's error
  };
  const std::vector<Case> cases = {
      {"refused", {Fault::Kind::Refuse, 1, {}}, false, "HTTP 503: result store unavailable"},
      {"dropped", {Fault::Kind::Drop, 1, {}}, false, "the connection closed without a reply"},
      {"late", {Fault::Kind::Late, 1, 5s}, false, "timed out after 3s"},
      {"refused across a restart", {Fault::Kind::Refuse, 2, {}}, true, "HTTP 503: result store unavailable"},
      {"dropped across a restart", {Fault::Kind::Drop, 2, {}}, true, "the connection closed without a reply"},
      {"late across a restart", {Fault::Kind::Late, 2, 5s}, true, "timed out after 3s"},
      // No final answer came: interim heads alone, or a switch of protocols.
      {"interim heads, then the close",
       {.kind = Fault::Kind::Drop, .interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"},
       false, "the connection closed after an interim reply (\"HTTP/1.1 103 Early Hints\"), before the final one"},
      {"switched protocols",
       {.kind = Fault::Kind::Drop, .interim = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"}, false,
       "the reply switched protocols (\"HTTP/1.1 101 Switching Protocols\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SkippingClock clock;
    const MockRouter mock = start_mock();
    const fs::path folder = dir / "exec";
    queue(mock, counted_task("t-1"), "exec-1");
    queue(mock, task_for("t-next", "exec-1-proj"), "exec-1");
    mock.with_state([&](MockState& s) { s.result_faults["t-1"] = c.fault; });
    auto start = [&] {
      auto h = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder);
      if (!h) throw std::runtime_error(h.error().display());
      // The router's silence is met sooner than the client's 30 s.
      h->executor().client().set_read_timeout(3s);
      return std::move(*h);
    };
    std::optional<ExecutorHost> host(start());
    std::vector<ExecutionOutcome> outcomes;
    auto cycle = [&] {
      auto r = host->run_once();
      if (!r) ADD_FAILURE() << r.error().display();
      else if (*r) outcomes.push_back(**r);
    };

    cycle();
    ASSERT_TRUE(outcomes.empty());
    ASSERT_TRUE(host->waiting());
    EXPECT_EQ(host->waiting()->task_id, "t-1");
    EXPECT_NE(host->waiting()->last_error.find(c.cause), std::string::npos) << host->waiting()->last_error;
    const auto kept = executor_host::read_running_task(folder).value();
    ASSERT_TRUE(kept && kept->result) << "the finished result is on record";
    const WireResult result = *kept->result;
    EXPECT_EQ(result, WireResult::success("exit=0 stdout= stderr="));
    EXPECT_EQ(host->waiting()->since_ms, kept->kept_at_ms);

    const std::size_t sent = received_count(mock);
    cycle();
    EXPECT_EQ(received_count(mock), sent) << "nothing is sent before the pause is over";
    if (c.restart) {
      host.reset();
      host.emplace(start());
      cycle();  // a new host sends at once, and the router still does not take it
      ASSERT_TRUE(host->waiting());
      EXPECT_EQ(host->waiting()->attempts, 1u);
      EXPECT_EQ(host->waiting()->since_ms, kept->kept_at_ms);
    }
    for (int i = 0; i < 4 && outcomes.empty(); ++i) {
      clock.skip(61s);
      cycle();
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (ExecutionOutcome{"t-1", "run_command", "exit=0 stdout= stderr=", {}, {}, true}));
    EXPECT_FALSE(host->waiting());
    EXPECT_FALSE(fs::exists(folder / "running_task.json"));
    EXPECT_EQ(read_text(folder / "ws" / "ran.txt"), "ran\n") << "the command ran once";
    mock.with_state([&](const MockState& s) {
      EXPECT_EQ(s.tasks.at("t-next").status, "CREATED") << "nothing claimed meanwhile";
      const auto& t = s.tasks.at("t-1");
      EXPECT_EQ(t.status, "COMPLETED");
      EXPECT_EQ(t.result, result);
      EXPECT_EQ(count_of(s.status_changed, "t-1"), 1u);
      EXPECT_EQ(s.logs.back(), (wire_mock::LogEntry{"t-1", s.logs.back().seq, "info", "result ready ok=true"}));
    });
    cycle();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].task_id, "t-next");
  }
}

// The router's trouble with the messages around a task never leaves it
// RUNNING there for ever: a log line it does not take is passed over, an
// acknowledgement is sent again, and a task whose acknowledgement it never
// takes is reported failed rather than run.
TEST(ExecutorHost, AnAcknowledgementOrLogLineTheRouterDoesNotTakeLeavesNoTaskRunning) {
  struct Case {
    std::string name;
    std::uint32_t acks_refused;
    bool logs_refused;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"log lines refused", 0, true, true},
      {"an acknowledgement refused", 1, false, true},
      {"every acknowledgement refused", static_cast<std::uint32_t>(wire_executor::kAckTries), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const MockRouter mock = start_mock();
    queue(mock, counted_task("t-1"), "exec-1");
    mock.with_state([&](MockState& s) {
      s.acks_refused["t-1"] = c.acks_refused;
      if (c.logs_refused) s.logs_refused.insert("t-1");
    });
    auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", dir / "exec").value();
    auto ran = host.run_once();
    ASSERT_TRUE(ran && *ran) << (ran ? "none" : ran.error().display());
    EXPECT_EQ((*ran)->ok, c.runs);
    EXPECT_FALSE(host.waiting());
    EXPECT_FALSE(fs::exists(dir / "exec" / "running_task.json"));
    EXPECT_EQ(fs::exists(dir / "exec" / "ws" / "ran.txt"), c.runs);
    mock.with_state([&](const MockState& s) {
      const auto& t = s.tasks.at("t-1");
      ASSERT_TRUE(t.result);
      if (c.runs) {
        EXPECT_EQ(t.status, "COMPLETED");
        EXPECT_EQ(count_of(s.task_created, "t-1"), 1u);
      } else {
        EXPECT_EQ(t.status, "FAILED");
        EXPECT_EQ(t.result->error,
                  (wire::WireError{"EXECUTION_FAILED", "the router did not take the acknowledgement of this task: "
                                                       "HTTP 503: task store unavailable"}));
        EXPECT_TRUE(s.task_created.empty());
        EXPECT_EQ(s.status_changed.back().to_status, "FAILED");
      }
      if (c.logs_refused) {
        EXPECT_EQ(count_of(s.logs, "t-1"), 0u);
      }
    });
  }
}

// A result the router refuses is never a success. Credentials it refuses
// for a moment (401, 403) are waited on like no answer, and the result goes
// through once it takes them again. A body it cannot take (400, 413, 422)
// makes the task failed: a small failure naming the refusal takes the
// result's place and is sent at once. A failure refused in its turn, or a
// result no request can carry, ends the task here: its record is set aside
// and told. The command ran once, only a result the router took is an
// outcome that ended well, and the executor goes on with the next task. A
// result taken behind interim heads (100, 102, 103) is taken at once.
TEST(ExecutorHost, ARefusedResultIsNeverASuccess) {
  using Fault = wire_mock::ResultFault;
  using Settled = executor_host::RefusedResult::Settled;
  auto refuse = [](std::uint32_t times, std::uint16_t status, std::string code, std::string message) {
    return Fault{Fault::Kind::Refuse, times, {}, status, std::move(code), std::move(message)};
  };
  // The router's 200, after the interim heads a front server sends first.
  auto after = [](std::string heads) { return Fault{.kind = Fault::Kind::Interim, .interim = std::move(heads)}; };
  struct Case {
    std::string name;
    std::string task_id;
    Fault fault;
    std::string status;                  // the task's at the router in the end
    std::optional<std::string> failure;  // the failure's message the router took; none: no failure
    std::optional<Settled> refused;      // what refused() says in the end
  };
  const std::vector<Case> cases = {
      {"401 once", "t-1", refuse(1, 401, "UNAUTHORIZED", "executor token expired"), "COMPLETED", {}, {}},
      {"403 once", "t-1", refuse(1, 403, "FORBIDDEN", "keys are being replaced"), "COMPLETED", {}, {}},
      {"400 once", "t-1", refuse(1, 400, "TOOL_CONTRACT_MISMATCH", "result must be object"), "FAILED",
       "the router refused the task's result (HTTP 400 TOOL_CONTRACT_MISMATCH: result must be object)",
       Settled::ReportedFailed},
      {"413 once", "t-1", refuse(1, 413, "TOOL_CONTRACT_MISMATCH", "request body too large"), "FAILED",
       "the router refused the task's result (HTTP 413 TOOL_CONTRACT_MISMATCH: request body too large)",
       Settled::ReportedFailed},
      {"422 once, without a code", "t-1", refuse(1, 422, "", "unprocessable"), "FAILED",
       "the router refused the task's result (HTTP 422: unprocessable)", Settled::ReportedFailed},
      {"400, and the failure too", "t-1", refuse(2, 400, "TOOL_CONTRACT_MISMATCH", "no"), "RUNNING", {},
       Settled::SetAside},
      {"an id no request can carry", "t 1", refuse(0, 503, "", ""), "RUNNING", {}, Settled::SetAside},
      {"100 Continue before the 200", "t-1", after("HTTP/1.1 100 Continue\r\n\r\n"), "COMPLETED", {}, {}},
      {"103 Early Hints, fields and all, before the 200", "t-1",
       after("HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\nContent-Length: 400\r\n\r\n"),
       "COMPLETED", {}, {}},
      {"102 and 100 before the 200", "t-1", after("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"),
       "COMPLETED", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SkippingClock clock;
    const MockRouter mock = start_mock();
    const fs::path folder = dir / "exec";
    queue(mock, counted_task(c.task_id), "exec-1");
    queue(mock, task_for("t-next", "exec-1-proj"), "exec-1");
    mock.with_state([&](MockState& s) { s.result_faults[c.task_id] = c.fault; });
    auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder).value();
    std::vector<ExecutionOutcome> outcomes;
    for (int i = 0; i < 4 && outcomes.empty(); ++i) {
      auto r = host.run_once();
      ASSERT_TRUE(r) << r.error().display();
      if (*r) outcomes.push_back(**r);
      if (i == 0 && c.fault.status == 401) {
        ASSERT_TRUE(host.waiting()) << "waited on like no answer";
        EXPECT_EQ(host.waiting()->why, executor_host::Hold::Credentials);
        EXPECT_EQ(host.waiting()->status, 401);
        mock.with_state([](const MockState& s) { EXPECT_EQ(s.tasks.at("t-next").status, "CREATED"); });
      }
      clock.skip(std::chrono::seconds(61));
    }
    ASSERT_EQ(outcomes.size(), 1u);
    const ExecutionOutcome& o = outcomes[0];
    EXPECT_EQ(o.task_id, c.task_id);
    EXPECT_EQ(o.ok, c.status == "COMPLETED") << "never counted done unless the router took it";
    if (!o.ok) {
      EXPECT_EQ(o.error_code, "RESULT_REFUSED");
      EXPECT_NE(o.error_message.value_or("").find(c.failure.value_or("")), std::string::npos) << *o.error_message;
    }
    EXPECT_EQ(read_text(folder / "ws" / "ran.txt"), "ran\n") << "the command ran once";
    EXPECT_FALSE(fs::exists(folder / "running_task.json"));
    EXPECT_FALSE(host.waiting());
    EXPECT_EQ(host.refused() ? std::optional<Settled>(host.refused()->settled) : std::nullopt, c.refused);
    const std::vector<executor_host::SetAside> moved = host.take_set_aside();
    mock.with_state([&](const MockState& s) {
      const auto& t = s.tasks.at(c.task_id);
      EXPECT_EQ(t.status, c.status);
      std::optional<WireResult> want;
      if (c.status == "COMPLETED") want = WireResult::success("exit=0 stdout= stderr=");
      if (c.failure) want = WireResult::fail("RESULT_REFUSED", *c.failure);
      EXPECT_EQ(t.result, want);
      if (c.fault.kind == Fault::Kind::Interim) {
        EXPECT_EQ(std::count(s.received.begin(), s.received.end(), "POST /result/" + c.task_id), 1)
            << "taken at the first try";
      }
    });
    if (c.refused == Settled::SetAside) {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0].fate, executor_host::TaskFate::Unreported);
      EXPECT_EQ(moved[0].task_id, c.task_id);
      EXPECT_EQ(entries_named(folder, "running_task.json.damaged-"), std::vector<fs::path>{moved[0].moved_to});
      const auto kept = executor_host::RunningTask::parse(read_text(moved[0].moved_to));
      ASSERT_TRUE(kept && kept->result) << "the record is kept beside the folder's files";
      EXPECT_EQ(kept->task_id, c.task_id);
    } else {
      EXPECT_TRUE(moved.empty());
    }
    auto next = host.run_once();
    ASSERT_TRUE(next && *next) << "the executor goes on";
    EXPECT_EQ((*next)->task_id, "t-next");
  }
}

// A record that cannot be used (cut short, a folder, a FIFO, a link, too
// large, another executor's and project's) never blocks the executor: it is
// moved aside as it is, the host names it for its owner to tell, and the
// next task is claimed in the same cycle. A damaged record of this
// executor whose task id still reads has that task reported failed; a task
// of another executor or project gets nothing from this one. A folder a
// command makes in the record's place while its task runs goes aside too.
TEST(ExecutorHost, ARecordThatCannotBeUsedIsSetAsideAndTold) {
  using executor_host::RunningTask;
  using executor_host::TaskFate;
  const WireResult done = WireResult::success(std::string(4000, 'x'));
  const RunningTask own{"t-cut", "run_command", "exec-1", "exec-1-proj", 7, done, {}, 1700000000000};
  const RunningTask foreign{"t-foreign", "run_command", "exec-9", "proj-9", 3, done, {}, 1700000000000};
  auto half = [](const RunningTask& r) {
    const std::string text = r.to_json();
    return text.substr(0, text.size() / 2);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // at the record's path, before the start
    TaskFate fate;
    std::optional<std::string> task_id;  // named in the set-aside
    std::optional<WireTask> next = std::nullopt;
  };
  WireTask folder_maker = counted_task("t-next");
  folder_maker.arguments = json::Value{{"program", "sh"}, {"args", {"-c", "rm ../running_task.json && mkdir ../running_task.json"}}};
  const std::vector<Case> cases = {
      {"cut in half while its result waits", [&](const fs::path& p) { write_text(p, half(own)); }, TaskFate::ReportedFailed,
       "t-cut"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, TaskFate::None, {}},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, TaskFate::None, {}},
      {"a link to a record of ours", [&](const fs::path& p) {
         write_text(p.parent_path().parent_path() / "elsewhere.json", own.to_json());
         fs::create_symlink("../elsewhere.json", p);
       }, TaskFate::None, {}},
      {"too large", [&](const fs::path& p) { sparse_file(p, half(own), executor_host::kRecordLimit + 1); },
       TaskFate::ReportedFailed, "t-cut"},
      {"another executor's and project's", [&](const fs::path& p) { write_text(p, foreign.to_json()); },
       TaskFate::Foreign, "t-foreign"},
      {"another's, cut in half", [&](const fs::path& p) { write_text(p, half(foreign)); }, TaskFate::Foreign,
       "t-foreign"},
      {"another account's", [&](const fs::path& p) {
         write_text(p, own.to_json());
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }, TaskFate::None, {}},
      {"a folder a command made while its task ran", [](const fs::path&) {}, TaskFate::None, {}, folder_maker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const MockRouter mock = start_mock();
    const fs::path folder = dir / "exec";
    const fs::path record = folder / "running_task.json";
    for (const RunningTask* r : {&own, &foreign}) {
      queue(mock, task_for(r->task_id, "exec-1-proj"), r->executor_id);
      mock.with_state([&](MockState& s) { s.tasks.at(r->task_id).status = "RUNNING"; });
    }
    queue(mock, c.next.value_or(task_for("t-next", "exec-1-proj")), "exec-1");
    fs::create_directories(folder);
    c.make(record);
    const std::string was = shape_of(record);

    auto host = ExecutorHost::start(mock.base_url, "exec-1", "exec-1-proj", folder);
    ASSERT_TRUE(host) << host.error().display();
    std::vector<ExecutionOutcome> outcomes;
    for (int i = 0; i < 3 && (outcomes.empty() || outcomes.back().task_id != "t-next"); ++i) {
      auto r = host->run_once();
      ASSERT_TRUE(r) << r.error().display();
      if (*r) outcomes.push_back(**r);
    }
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back().task_id, "t-next") << "a later task runs";
    EXPECT_TRUE(outcomes.back().ok) << outcomes.back().error_message.value_or("");
    if (c.fate == TaskFate::ReportedFailed) {
      ASSERT_EQ(outcomes.size(), 2u);
      EXPECT_EQ(outcomes[0], (ExecutionOutcome{"t-cut", "run_command", "", "EXECUTION_FAILED",
                                               "the task's record on this machine was damaged; its result is lost",
                                               false}));
    } else {
      EXPECT_EQ(outcomes.size(), 1u) << "claimed in the same cycle";
    }
    const std::vector<executor_host::SetAside> moved = host->take_set_aside();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].file, record);
    EXPECT_EQ(entries_named(folder, "running_task.json.damaged-"), std::vector<fs::path>{moved[0].moved_to});
    if (!c.next) {
      EXPECT_EQ(shape_of(moved[0].moved_to), was) << "kept as it was";
    }
    EXPECT_EQ(moved[0].fate, c.fate);
    EXPECT_EQ(moved[0].task_id, c.task_id);
    EXPECT_FALSE(moved[0].cause.empty());
    EXPECT_FALSE(fs::exists(record));
    mock.with_state([&](const MockState& s) {
      const auto& cut = s.tasks.at("t-cut");
      if (c.fate == TaskFate::ReportedFailed) {
        EXPECT_EQ(cut.status, "FAILED");
        EXPECT_EQ(cut.result, WireResult::fail("EXECUTION_FAILED",
                                               "the task's record on this machine was damaged; its result is lost"));
      } else {
        EXPECT_EQ(cut.status, "RUNNING");
      }
      EXPECT_EQ(s.tasks.at("t-foreign").status, "RUNNING");
      EXPECT_FALSE(s.tasks.at("t-foreign").result);
      for (const auto& line : s.received) EXPECT_EQ(line.find("t-foreign"), std::string::npos) << line;
    });
  }
}

// The exit deals with the router's answers as the host does: a body it
// refuses is replaced on record by its failure, so that whoever sends it
// next (here the exit again) sends the failure, not the refused body; and a
// record of another executor's task is set aside, never reported.
TEST(ExecutorHost, TheExitDealsWithTheRoutersAnswersAsTheHostDoes) {
  using executor_host::RunningTask;
  TempDir dir;
  const MockRouter mock = start_mock();
  queue(mock, counted_task("t-1"), "exec-1");
  mock.with_state([](MockState& s) { s.tasks.at("t-1").status = "RUNNING"; });
  const RunningTask kept{"t-1", "run_command", "exec-1", "exec-1-proj", 0, WireResult::success("big"), {}, 1};
  write_text(dir / "executor.json", (ExecutorIdentity{"exec-1", "exec-1-proj"}).to_json());
  write_text(dir / "running_task.json", kept.to_json());
  const auto budget = std::chrono::milliseconds(2000);
  {
    test::LoopbackServer router(
        {{test::http_reply("HTTP/1.1 413 Content Too Large",
                           R"({"error":{"code":"TOOL_CONTRACT_MISMATCH","message":"request body too large"}})")},
         {test::http_reply("HTTP/1.1 503 Service Unavailable", "")}});
    auto unheard = executor_host::settle_cut_task(fmt::format("http://127.0.0.1:{}", router.port()), dir.path(), budget);
    ASSERT_FALSE(unheard);
    EXPECT_EQ(unheard.error().message(), "HTTP 503: unknown error");
  }
  const auto failure = executor_host::read_running_task(dir.path()).value();
  ASSERT_TRUE(failure && failure->result);
  const WireResult refused = WireResult::fail(
      "RESULT_REFUSED", "the router refused the task's result (HTTP 413 TOOL_CONTRACT_MISMATCH: request body too large)");
  EXPECT_EQ(failure->result, refused);
  ASSERT_TRUE(failure->refused);
  EXPECT_EQ(failure->refused->status, 413);
  EXPECT_EQ(failure->refused->code, "TOOL_CONTRACT_MISMATCH");

  auto settled = executor_host::settle_cut_task(mock.base_url, dir.path(), budget);
  ASSERT_TRUE(settled && *settled) << (settled ? "none" : settled.error().display());
  EXPECT_FALSE((*settled)->ok);
  EXPECT_EQ((*settled)->error_code, "RESULT_REFUSED");
  mock.with_state([&](const MockState& s) {
    EXPECT_EQ(s.tasks.at("t-1").status, "FAILED");
    EXPECT_EQ(s.tasks.at("t-1").result, refused);
  });
  EXPECT_FALSE(fs::exists(dir / "running_task.json"));

  const RunningTask other{"t-other", "run_command", "exec-9", "proj-9", 0, WireResult::success("x"), {}, 1};
  write_text(dir / "running_task.json", other.to_json());
  std::vector<executor_host::SetAside> moved;
  EXPECT_EQ(executor_host::settle_cut_task(mock.base_url, dir.path(), budget, &moved).value(), std::nullopt);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].fate, executor_host::TaskFate::Foreign);
  EXPECT_EQ(read_text(moved[0].moved_to), other.to_json());
  mock.with_state([](const MockState& s) {
    for (const auto& line : s.received) EXPECT_EQ(line.find("t-other"), std::string::npos) << line;
  });
}

// A record the program's end left with a kept result is reported as that
// result by the exit's settle, not as a task cut off.
TEST(ExecutorHost, AKeptResultIsSettledAsItselfAtTheEnd) {
  TempDir dir;
  const MockRouter mock = start_mock();
  queue(mock, counted_task("t-kept"), "exec-1");
  mock.with_state([](MockState& s) { s.tasks.at("t-kept").status = "RUNNING"; });
  const WireResult done = WireResult::success("exit=0 stdout=x stderr=");
  const executor_host::RunningTask kept{"t-kept", "run_command", "exec-1", "exec-1-proj", 3, done, {}, 1700000000000};
  write_text(dir / "executor.json", (ExecutorIdentity{"exec-1", "exec-1-proj"}).to_json());
  write_text(dir / "running_task.json", kept.to_json());
  auto settled = executor_host::settle_cut_task(mock.base_url, dir.path(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(settled && *settled) << (settled ? "none" : settled.error().display());
  EXPECT_EQ(**settled, (ExecutionOutcome{"t-kept", "run_command", "exit=0 stdout=x stderr=", {}, {}, true}));
  EXPECT_FALSE(fs::exists(dir / "running_task.json"));
  mock.with_state([&](const MockState& s) {
    EXPECT_EQ(s.received,
              (std::vector<std::string>{"POST /result/t-kept", "POST /status_changed", "POST /log/t-kept"}));
    EXPECT_EQ(s.tasks.at("t-kept").status, "COMPLETED");
    EXPECT_EQ(s.tasks.at("t-kept").result, done);
    EXPECT_EQ(s.status_changed.back().to_status, "VERIFYING");
  });
}

// A router that stays away is asked again a few seconds later at first, then
// less and less often, but at least once a minute.
TEST(ExecutorHost, PausesBetweenTriesGrowToAMinute) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::uint32_t, seconds>> cases = {
      {1, seconds(2)}, {2, seconds(4)}, {3, seconds(8)}, {5, seconds(32)}, {6, seconds(60)}, {4000000000u, seconds(60)}};
  for (const auto& [attempts, pause] : cases) EXPECT_EQ(executor_host::retry_pause(attempts), pause) << attempts;
}

// Every record reads back as written, and one of the form that kept no
// result reads as a task cut off.
TEST(ExecutorHost, TheRecordReadsBackWhatItWrote) {
  using executor_host::RunningTask;
  const std::vector<RunningTask> records = {
      {"t-1", "create_file", "exec-1", "p", 0},
      {"t-2", "run_command", "exec-1", "p", -9, WireResult::success("out"), {}, 1700000000123},
      {"t-3", "scaffold", "exec-1", "p", 5,
       WireResult::checked_ok("s", {CheckIssue{"a.swift", 3, "SYNTAX_ERROR", "x"}}), {}, 1},
      {"t-4", "list_dir", "exec-1", "p", 1, WireResult::fail("PERMISSION_DENIED", "no"), "reject foreign task", 2},
      {"t-5", "run_command", "exec-1", "p", 1, WireResult::fail("RESULT_REFUSED", "refused"), {}, 3,
       executor_host::BodyRefusal{413, "TOOL_CONTRACT_MISMATCH", "too large", 4}},
      {"t-6", "run_command", "exec-1", "p", 1, WireResult::fail("RESULT_REFUSED", "unsendable"), {}, 3,
       executor_host::BodyRefusal{std::nullopt, "", "id must not hold", 4}},
  };
  for (const auto& r : records) {
    auto back = RunningTask::parse(r.to_json());
    ASSERT_TRUE(back) << r.task_id << ": " << back.error().display();
    EXPECT_EQ(*back, r);
  }
  auto earlier = RunningTask::parse(
      R"({"task_id":"t-0","tool":"run_command","executor_id":"e","project_id":"p","fencing_token":4})");
  ASSERT_TRUE(earlier) << earlier.error().display();
  EXPECT_EQ(*earlier, (RunningTask{"t-0", "run_command", "e", "p", 4}));
  EXPECT_EQ(earlier->report(),
            (Report{WireResult::fail("EXECUTION_FAILED", "the program ended during this task"), std::nullopt}));
  EXPECT_FALSE(RunningTask::parse(R"({"task_id":"t-0","tool":"x","executor_id":"e","project_id":"p","fencing_token":4,)"
                                  R"("result":{"ok":"yes"}})"));
}

// Whether a record goes once its report is tried: it stays only while the
// router cannot be reached or fails to take it in (5xx); a router that
// answers that the task is settled there (or unknown to it) has the last
// word. A record that does not read is moved aside, never deleted.
TEST(ExecutorHost, ACutTaskRecordStaysOnlyWhileTheRouterCannotBeReached) {
  TempDir dir;
  const MockRouter mock = start_mock();
  const executor_host::RunningTask cut{"t-gone", "create_file", "exec-1", "exec-1-proj", 0};
  write_text(dir / "executor.json", (ExecutorIdentity{"exec-1", "exec-1-proj"}).to_json());
  write_text(dir / "running_task.json", cut.to_json());

  const std::string dead = fmt::format("http://127.0.0.1:{}", test::closed_port());
  auto unreachable = executor_host::settle_cut_task(dead, dir.path(), std::chrono::milliseconds(2000));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_text(dir / "running_task.json"), cut.to_json()) << "kept for the next try";

  {
    test::LoopbackServer failing({{test::http_reply("HTTP/1.1 503 Service Unavailable", "")}});
    auto busy = executor_host::settle_cut_task(fmt::format("http://127.0.0.1:{}", failing.port()), dir.path(),
                                               std::chrono::milliseconds(2000));
    ASSERT_FALSE(busy);
    EXPECT_EQ(read_text(dir / "running_task.json"), cut.to_json()) << "a router that failed to take it in has not heard it";
  }

  auto refused = executor_host::settle_cut_task(mock.base_url, dir.path(), std::chrono::milliseconds(2000));
  ASSERT_TRUE(refused && *refused) << (refused ? "none" : refused.error().display());
  EXPECT_EQ((*refused)->task_id, "t-gone");
  EXPECT_FALSE(fs::exists(dir / "running_task.json"));
  mock.with_state([](const MockState& s) {
    EXPECT_EQ(s.received, std::vector<std::string>{"POST /result/t-gone"}) << "the router did not know the task";
  });

  EXPECT_EQ(executor_host::settle_cut_task(mock.base_url, dir.path(), std::chrono::milliseconds(2000)).value(),
            std::nullopt)
      << "nothing recorded, nothing sent";
  write_text(dir / "running_task.json", R"({"task_id":"t-x")");
  EXPECT_FALSE(executor_host::read_running_task(dir.path())) << "the plain reader changes nothing";
  std::vector<executor_host::SetAside> moved;
  EXPECT_EQ(executor_host::settle_cut_task(mock.base_url, dir.path(), std::chrono::milliseconds(2000), &moved).value(),
            std::nullopt)
      << "a task whose executor no longer reads is not reported";
  EXPECT_FALSE(fs::exists(dir / "running_task.json"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(read_text(moved[0].moved_to), R"({"task_id":"t-x")");
  EXPECT_EQ(moved[0].fate, executor_host::TaskFate::Unowned);
  EXPECT_EQ(moved[0].task_id, "t-x");
}

}  // namespace
}  // namespace kestro
