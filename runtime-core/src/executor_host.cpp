#include "kestro/executor_host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <system_error>

#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/text.hpp"
#include "kestro/wire.hpp"

namespace kestro::executor_host {

namespace fs = std::filesystem;

bool pid_alive(std::uint32_t pid) {
  // kill() reads a negative or zero id as a process group (and -1 as every
  // process), so only ids that can name a single process reach it.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it runs under another user
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::string_view s = text::trim(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// ---- identity ------------------------------------------------------------------

std::string ExecutorIdentity::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["executor_id"] = executor_id;
  v["project_id"] = project_id;
  return json::pretty(v);
}

Result<ExecutorIdentity> ExecutorIdentity::parse(std::string_view text) {
  const json::Value v = TRY(json::parse_strict(text));
  return json::read_record<ExecutorIdentity>(
      v, "struct ExecutorIdentity",
      {json::required("executor_id", &ExecutorIdentity::executor_id, json::as_string),
       json::required("project_id", &ExecutorIdentity::project_id, json::as_string)});
}

namespace {

// A file of the executor folder as far as it could be read.
struct FileRead {
  bool missing = false;
  std::optional<std::string> text;  // the whole file
  std::string fault;                // why it did not read whole (not missing)
  std::string prefix;               // the start of a regular file too large to read whole
};

// Reads `file` whole when it is a regular file of ours of at most `limit`
// bytes: a link is not followed, a FIFO or a device is never read (the open
// does not block and the type is checked before a byte is read), and a file
// of another account is not this executor's to go by.
FileRead read_plain(const fs::path& file, std::uint64_t limit) {
  constexpr std::size_t kPrefix = 64 * 1024;
  FileRead r;
  fsutil::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) r.missing = true;
    // O_NOFOLLOW refuses a link at the name with ELOOP.
    else r.fault = errno == ELOOP ? std::string("not a regular file (a link)") : Error::from_errno(errno).message();
    return r;
  }
  if (auto regular = fsutil::require_regular(fd.get()); !regular) {
    r.fault = regular.error().message();
    return r;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid != ::geteuid()) {
    r.fault = fmt::format("owned by another account (uid {})", st.st_uid);
    return r;
  }
  auto text = fsutil::read_all(fd.get(), limit);
  if (text) {
    r.text = std::move(*text);
    return r;
  }
  r.fault = text.error().message();
  r.prefix.resize(kPrefix);
  const ssize_t n = ::pread(fd.get(), r.prefix.data(), r.prefix.size(), 0);
  r.prefix.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return r;
}

// What was wrong with a file, short enough for a line and a notice: a
// parser's message quotes what it last read, which may be most of the file.
std::string cause_of(std::string_view fault) {
  constexpr std::size_t kKept = 160;
  const std::string_view kept = text::take_chars(fault, kKept);
  return kept.size() < fault.size() ? fmt::format("{}...", kept) : std::string(fault);
}

}  // namespace

Result<ExecutorIdentity> ExecutorIdentity::load_or_create(const fs::path& dir, std::string_view executor_id,
                                                          std::string_view project_id,
                                                          std::vector<SetAside>* set_aside) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  const fs::path file = dir / kIdentityFile;
  if (FileRead stored = read_plain(file, kIdentityLimit); !stored.missing) {
    std::string cause = stored.fault;
    if (stored.text) {
      auto identity = parse(*stored.text);
      if (identity) return identity;
      cause = identity.error().message();
    }
    // Whatever is in the way (cut off by a full disk or a crash, a folder,
    // a file of the wrong shape) would stop the executor for good: it is
    // kept beside the new file, and the executor is made again from what
    // it is started with.
    fs::path moved = TRY(fsutil::set_aside(file));
    if (set_aside) set_aside->push_back(SetAside{file, std::move(moved), cause_of(cause)});
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  ExecutorIdentity identity{std::string(executor_id), std::string(project_id)};
  TRY(fsutil::write_file_atomic(file, identity.to_json()));
  return identity;
}

// ---- instance lock ---------------------------------------------------------------

namespace {

// Whether `path` still names the file open as `fd`.
bool same_file(const fs::path& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// A lock file is never longer than a pid and a line feed; more is not a pid.
std::string read_small(int fd) {
  std::string out;
  char buf[64];
  while (out.size() < 256) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Creates the lock file. None when a file is in the way: it existed, or a
// process judging it stale got hold of our new file before we could flock
// it (that process is about to delete it).
Result<std::optional<int>> try_create(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<int>{};
    return fail(Error::from_errno(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::optional<int>{};
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  (void)!::write(fd, pid.data(), pid.size());  // an unreadable pid only makes the file look stale
  if (!same_file(path, fd)) {
    ::close(fd);
    return std::optional<int>{};
  }
  return std::optional<int>{fd};
}

Error refusal(std::uint32_t pid) {
  return Error::other(fmt::format("another executor instance is running (pid {}); refusing double-launch", pid));
}

// What a lock file found in the way turned out to be.
struct InTheWay {
  bool held = false;                   // a live process holds its flock
  std::optional<std::uint32_t> owner;  // the id it names, when held
};

// Looks at a lock file found in the way. Every live owner holds the flock
// on its file, so a file whose flock we get is nobody's: it is deleted
// (only while its path still names it, so a file that another process has
// just put in its place survives), whatever id it names.
InTheWay clear_stale(const fs::path& path) {
  // Lock files are made with O_EXCL, which never makes a link: a link there
  // (dangling or not) is nobody's lock, and what it points to is left alone.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) (void)::unlink(path.c_str());  // unreadable or a link: stale
    return {};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held (EWOULDBLOCK), or the system will not say (then it is not ours
    // to take either).
    InTheWay busy{true, parse_pid(read_small(fd))};
    ::close(fd);
    return busy;
  }
  if (same_file(path, fd)) (void)::unlink(path.c_str());
  ::close(fd);
  return {};
}

}  // namespace

fs::path InstanceLock::lock_path(const fs::path& dir) { return dir / kLockFile; }

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  auto taken = TRY(take(lock_path(dir)));
  if (auto* busy = std::get_if<Busy>(&taken)) {
    if (busy->owner) return fail(refusal(*busy->owner));
    return fail(Error::other("failed to acquire single-instance lock"));
  }
  return std::move(std::get<InstanceLock>(taken));
}

Result<std::variant<InstanceLock, InstanceLock::Busy>> InstanceLock::take(const fs::path& path, unsigned mode) {
  if (fsutil::has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<int> fd = TRY(try_create(path, mode))) return InstanceLock(path, *fd);
    if (const InTheWay found = clear_stale(path); found.held) return Busy{found.owner};
  }
  return Busy{};
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), held_(other.held_) {
  other.fd_ = -1;
  other.held_ = false;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    held_ = other.held_;
    other.fd_ = -1;
    other.held_ = false;
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (!held_) return;
  // Still under our flock: nobody can have put a file of their own there
  // unless ours was deleted from outside, and such a file is not ours to delete.
  if (same_file(path_, fd_)) (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

// ---- the running task's record ----------------------------------------------------

namespace {

json::Ordered refusal_json(const BodyRefusal& r) {
  json::Ordered v = json::Ordered::object();
  v["status"] = r.status ? json::Ordered(*r.status) : json::Ordered(nullptr);
  v["code"] = r.code;
  v["message"] = r.message;
  v["at_ms"] = r.at_ms;
  return v;
}

Result<BodyRefusal> read_refusal(const json::Value& v) {
  return json::read_record<BodyRefusal>(
      v, "struct BodyRefusal",
      {json::field("status", &BodyRefusal::status,
                   [](const json::Value& x) -> Result<std::optional<std::uint16_t>> {
                     if (x.is_null()) return std::optional<std::uint16_t>{};
                     const std::uint64_t n = TRY(json::as_u64(x));
                     if (n > UINT16_MAX) return fail(json::invalid_value(x, "u16"));
                     return std::optional<std::uint16_t>{static_cast<std::uint16_t>(n)};
                   }),
       json::required("code", &BodyRefusal::code, json::as_string),
       json::required("message", &BodyRefusal::message, json::as_string),
       json::required("at_ms", &BodyRefusal::at_ms, json::as_i64)});
}

}  // namespace

std::string RunningTask::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["task_id"] = task_id;
  v["tool"] = tool;
  v["executor_id"] = executor_id;
  v["project_id"] = project_id;
  v["fencing_token"] = fencing_token;
  if (result) {
    v["result"] = wire::to_ordered(*result);
    if (refusal) v["refusal"] = *refusal;
    v["kept_at_ms"] = kept_at_ms;
    if (refused) v["refused"] = refusal_json(*refused);
  }
  return json::pretty(v);
}

Result<RunningTask> RunningTask::parse(std::string_view text) {
  const json::Value v = TRY(json::parse_strict(text));
  return json::read_record<RunningTask>(
      v, "struct RunningTask",
      {json::required("task_id", &RunningTask::task_id, json::as_string),
       json::required("tool", &RunningTask::tool, json::as_string),
       json::required("executor_id", &RunningTask::executor_id, json::as_string),
       json::required("project_id", &RunningTask::project_id, json::as_string),
       json::required("fencing_token", &RunningTask::fencing_token, json::as_i64),
       json::field("result", &RunningTask::result,
                   [](const json::Value& x) { return json::as_optional(x, wire::read_result); }),
       json::field("refusal", &RunningTask::refusal,
                   [](const json::Value& x) { return json::as_optional(x, json::as_string); }),
       json::field("kept_at_ms", &RunningTask::kept_at_ms, json::as_i64),
       json::field("refused", &RunningTask::refused,
                   [](const json::Value& x) { return json::as_optional(x, read_refusal); })});
}

Report RunningTask::report() const {
  if (result) return Report{*result, refusal};
  return Report{WireResult::fail(std::string(kCutTaskCode), std::string(kCutTaskMessage)), std::nullopt};
}

namespace {

// The keys a record cut short still holds. A record is written with these
// first, so all of them usually survive a cut in its result; a value counts
// only once it is whole (a number cut short would read as another number,
// so it counts once what follows it has begun).
struct PartialRecord {
  std::optional<std::string> task_id, tool, executor_id, project_id;
  std::optional<std::int64_t> fencing_token;
};

class PartialReader {
 public:
  using Json = json::Value;
  explicit PartialReader(PartialRecord& out) : out_(out) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t n) { return number(n); }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (n > static_cast<Json::number_unsigned_t>(INT64_MAX)) return value();
    return number(static_cast<std::int64_t>(n));
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t& s) {
    if (depth_ == 1) {
      if (std::optional<std::string>* slot = text_slot(); slot && !*slot) *slot = s;
    }
    return value();
  }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool key(Json::string_t& k) {
    commit();
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() {
    commit();
    return close();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  std::optional<std::string>* text_slot() {
    if (key_ == "task_id") return &out_.task_id;
    if (key_ == "tool") return &out_.tool;
    if (key_ == "executor_id") return &out_.executor_id;
    if (key_ == "project_id") return &out_.project_id;
    return nullptr;
  }
  bool number(std::int64_t n) {
    if (depth_ == 1 && key_ == "fencing_token") pending_ = n;
    return value();
  }
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  void commit() {
    if (pending_ && !out_.fencing_token) out_.fencing_token = pending_;
    pending_.reset();
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_ == 2) key_.clear();  // the member a nested value belonged to is done
    --depth_;
    return true;
  }

  PartialRecord& out_;
  int depth_ = 0;
  std::string key_;
  std::optional<std::int64_t> pending_;
};

PartialRecord read_partial(std::string_view text) {
  PartialRecord out;
  PartialReader reader(out);
  // Iterative: however deep a damaged text nests, nothing recurses.
  (void)json::Value::sax_parse(text, &reader, json::Value::input_format_t::json, false);
  return out;
}

// Reads the folder's record for take_running_task: the record when it reads
// whole, otherwise why not and the keys that still read.
struct RecordRead {
  bool missing = false;
  std::optional<RunningTask> whole;
  std::string fault;
  PartialRecord partial;
};

RecordRead read_record(const fs::path& file) {
  FileRead read = read_plain(file, kRecordLimit);
  RecordRead r;
  r.missing = read.missing;
  if (read.missing) return r;
  if (!read.text) {
    r.fault = std::move(read.fault);
    r.partial = read_partial(read.prefix);
    return r;
  }
  auto parsed = RunningTask::parse(*read.text);
  if (parsed) {
    r.whole = std::move(*parsed);
    return r;
  }
  r.fault = parsed.error().message();
  r.partial = read_partial(*read.text);
  return r;
}

bool owned_by(const RunningTask& record, const ExecutorIdentity& owner) {
  return record.executor_id == owner.executor_id && record.project_id == owner.project_id;
}

// Moves the record `record` stands for out of the way (writing it first
// when the disk has none), for a task the router will take no report of.
void set_record_aside(const fs::path& dir, const RunningTask& record, std::string cause,
                      std::vector<SetAside>& set_aside) {
  const fs::path file = dir / kRunningTaskFile;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) (void)fsutil::write_file_atomic(file, record.to_json());
  SetAside entry{file, {}, std::move(cause), record.task_id, TaskFate::Unreported};
  if (auto moved = fsutil::set_aside(file)) {
    entry.moved_to = std::move(*moved);
  } else {
    entry.cause += fmt::format("; it could not be moved: {}", moved.error().message());
  }
  set_aside.push_back(std::move(entry));
}

}  // namespace

Result<std::optional<RunningTask>> read_running_task(const fs::path& dir) {
  FileRead read = read_plain(dir / kRunningTaskFile, kRecordLimit);
  if (read.missing) return std::optional<RunningTask>{};
  if (!read.text) return fail(Error::io(std::move(read.fault)));
  return std::optional<RunningTask>{TRY(RunningTask::parse(*read.text))};
}

Result<std::optional<RunningTask>> take_running_task(const fs::path& dir, const ExecutorIdentity& owner,
                                                     std::vector<SetAside>& set_aside) {
  if (fsutil::has_nul(dir)) return fail(Error::io("path contains a NUL byte"));
  const fs::path file = dir / kRunningTaskFile;
  RecordRead read = read_record(file);
  if (read.missing) return std::optional<RunningTask>{};
  if (read.whole && owned_by(*read.whole, owner)) return std::move(read.whole);

  SetAside entry{file, {}, cause_of(read.fault)};
  std::optional<RunningTask> instead;
  if (read.whole) {
    // A folder whose identity was made again for another project keeps the
    // record of the executor it had: that task is not this executor's to
    // report.
    entry.cause = fmt::format("the record names task {} of executor {} and project {}", read.whole->task_id,
                              read.whole->executor_id, read.whole->project_id);
    entry.task_id = read.whole->task_id;
    entry.fate = TaskFate::Foreign;
  } else if (const PartialRecord& p = read.partial; p.task_id) {
    entry.task_id = p.task_id;
    if (!p.executor_id || !p.project_id) {
      entry.fate = TaskFate::Unowned;
    } else if (*p.executor_id != owner.executor_id || *p.project_id != owner.project_id) {
      entry.fate = TaskFate::Foreign;
    } else {
      entry.fate = TaskFate::ReportedFailed;
      instead = RunningTask{*p.task_id,
                            p.tool.value_or(""),
                            owner.executor_id,
                            owner.project_id,
                            p.fencing_token.value_or(0),
                            WireResult::fail(std::string(kDamagedCode), std::string(kDamagedMessage)),
                            std::nullopt,
                            now_millis()};
    }
  }
  entry.moved_to = TRY(fsutil::set_aside(file));
  set_aside.push_back(std::move(entry));
  // The failure goes on record in the damaged one's place, so that an end
  // before the router has it still leaves it to be reported. Best effort:
  // the caller holds it in memory all the same.
  if (instead) (void)fsutil::write_file_atomic(file, instead->to_json());
  return instead;
}

std::optional<WaitingResult> waiting_in_folder(const fs::path& dir) {
  FileRead stored = read_plain(dir / kIdentityFile, kIdentityLimit);
  if (!stored.text) return std::nullopt;
  auto identity = ExecutorIdentity::parse(*stored.text);
  auto record = read_running_task(dir);
  if (!identity || !record || !*record || !(*record)->result || !owned_by(**record, *identity)) return std::nullopt;
  const RunningTask& r = **record;
  return WaitingResult{r.task_id,     r.tool,       r.kept_at_ms, 0, {}, std::nullopt, Hold::NoHost,
                       std::nullopt, r.refused, r.project_id};
}

Hold hold_of(const Error& e) {
  if (e.kind() == ErrorKind::Io) {
    const std::string& m = e.message();
    const bool timed_out =
        m.find("timed out") != std::string::npos || m.find("no complete exchange") != std::string::npos;
    return timed_out ? Hold::TimedOut : Hold::Unreachable;
  }
  const std::uint16_t status = wire_client::reply_status(e).value_or(0);
  if (status == 401 || status == 403) return Hold::Credentials;
  if (status == 429) return Hold::Busy;
  return Hold::Unavailable;
}

std::chrono::milliseconds retry_pause(std::uint32_t attempts) {
  constexpr std::chrono::milliseconds kFirst{2000}, kLongest{60000};
  std::chrono::milliseconds pause = kFirst;
  for (std::uint32_t n = 1; n < attempts && pause < kLongest; ++n) pause *= 2;
  return std::min(pause, kLongest);
}

namespace {

using Clock = std::chrono::steady_clock;
using wire_executor::Fate;

// How much of the router's own words a failure standing for a refused
// result carries: it has to fit where the refused body did not.
constexpr std::size_t kRouterWordsKept = 300;

// What follows "HTTP {}: " in an error of an answer: the router's message.
std::string router_message(const Error& e) {
  std::string_view m = e.message();
  if (const std::size_t colon = m.find(": "); m.starts_with("HTTP ") && colon != std::string_view::npos)
    m.remove_prefix(colon + 2);
  return std::string(text::take_chars(m, kRouterWordsKept));
}

BodyRefusal refusal_of(const WireClient& client, const Error& e) {
  return BodyRefusal{wire_client::reply_status(e), std::string(text::take_chars(client.last_refusal_code(), 64)),
                     router_message(e), now_millis()};
}

WireResult refused_failure(const BodyRefusal& r) {
  const std::string status = r.code.empty() ? fmt::format("HTTP {}", r.status.value_or(0))
                                            : fmt::format("HTTP {} {}", r.status.value_or(0), r.code);
  return WireResult::fail(std::string(kRefusedCode),
                          fmt::format("the router refused the task's result ({}: {})", status, r.message));
}

// How a record's report ended for now.
struct Reported {
  enum class End : std::uint8_t { Done, Unheard, SetAside };
  End end = End::Done;
  // The outcome, for Done and SetAside: none for a task refused rather than run.
  std::optional<ExecutionOutcome> outcome;
  std::optional<Error> error;  // for Unheard
};

std::optional<ExecutionOutcome> outcome_of_record(const RunningTask& record, const WireResult& result) {
  if (record.refusal) return std::nullopt;
  WireTask task;
  task.task_id = record.task_id;
  task.tool_name = record.tool;
  return wire_executor::outcome_of(task, result);
}

// Reports `record` through `client` and deals with the router's answer (see
// the top of the header). Before each request `pace` may shorten the
// client's time-out (false: no time left, nothing more sent). `tried` says
// an earlier try of the same result may have reached the router unheard. A
// result the router refuses as a body is replaced in `record` by its
// failure, which `keep` writes, and is sent at once in its place. The record
// file goes once the router has answered finally.
Reported report_record(WireClient& client, const fs::path& dir, RunningTask& record, bool tried,
                       const std::function<bool()>& pace, std::vector<SetAside>& set_aside,
                       const std::function<void(const RunningTask&)>& keep) {
  for (;;) {
    const Report report = record.report();
    client.set_fencing_token(record.fencing_token);
    auto sent = wire_executor::send_report(client, record.task_id, report, pace);
    const Fate fate = sent ? Fate::Taken : wire_executor::fate_of(sent.error());
    switch (fate) {
      case Fate::Taken:
      case Fate::Settled:
        // Taken with a status the call did not expect: the lines that follow
        // a taken result are still owed. Settled after an earlier try that
        // went unheard: that try most likely got through (an answer lost on
        // its way back), and the lines that would have followed it are owed.
        if (!sent && (fate == Fate::Taken || tried)) wire_executor::send_closing(client, record.task_id, report, pace);
        (void)::unlink((dir / kRunningTaskFile).c_str());
        return {Reported::End::Done, outcome_of_record(record, report.result), std::nullopt};
      case Fate::Unheard:
        return {Reported::End::Unheard, std::nullopt, std::move(sent.error())};
      case Fate::Refused:
        if (!record.refused) {
          // Sent again unchanged it would be refused again, and the task
          // would stay RUNNING there for ever: a small failure naming the
          // refusal takes its place, on record first, so that an end now
          // sends the failure and never the refused body.
          record.refused = refusal_of(client, sent.error());
          record.result = refused_failure(*record.refused);
          keep(record);
          tried = false;
          continue;
        }
        set_record_aside(dir, record,
                         fmt::format("the router refused the failure that stands for the task's refused result "
                                     "too: {}",
                                     sent.error().display()),
                         set_aside);
        return {Reported::End::SetAside, outcome_of_record(record, *record.result), std::nullopt};
      case Fate::Unsendable: {
        set_record_aside(dir, record, fmt::format("the task's report cannot be sent: {}", sent.error().display()),
                         set_aside);
        if (!record.refused) record.refused = BodyRefusal{std::nullopt, {}, sent.error().message(), now_millis()};
        const WireResult failed = WireResult::fail(
            std::string(kRefusedCode), fmt::format("the task's result cannot be sent: {}", sent.error().message()));
        return {Reported::End::SetAside, outcome_of_record(record, failed), std::nullopt};
      }
    }
  }
}

// settle_cut_task for a known owner.
Result<std::optional<ExecutionOutcome>> settle_for(WireClient& client, const fs::path& dir,
                                                  const ExecutorIdentity& owner, const std::function<bool()>& pace,
                                                  std::vector<SetAside>* set_aside) {
  std::vector<SetAside> moved;
  auto recorded = take_running_task(dir, owner, moved);
  std::optional<ExecutionOutcome> outcome;
  std::optional<Error> error;
  if (!recorded) {
    error = std::move(recorded.error());
  } else if (*recorded) {
    RunningTask& record = **recorded;
    // A kept result has been sent by the process that kept it, most likely.
    auto keep = [&](const RunningTask& rec) {
      (void)fsutil::write_file_atomic(dir / kRunningTaskFile, rec.to_json());  // best effort, as at any end
    };
    Reported r = report_record(client, dir, record, record.result.has_value(), pace, moved, keep);
    if (r.end == Reported::End::Unheard) error = std::move(r.error);
    else outcome = std::move(r.outcome);
  }
  if (set_aside) set_aside->insert(set_aside->end(), moved.begin(), moved.end());
  if (error) return fail(std::move(*error));
  return outcome;
}

}  // namespace

Result<std::optional<ExecutionOutcome>> settle_cut_task(WireClient& client, const fs::path& dir,
                                                       std::vector<SetAside>* set_aside) {
  const ExecutorIdentity owner{client.executor_id(), client.project_id()};
  return settle_for(client, dir, owner, {}, set_aside);
}

Result<std::optional<ExecutionOutcome>> settle_cut_task(std::string_view router, const fs::path& dir,
                                                       std::chrono::milliseconds budget,
                                                       std::vector<SetAside>* set_aside) {
  struct stat st {};
  if (::lstat((dir / kRunningTaskFile).c_str(), &st) != 0 && errno == ENOENT) return std::optional<ExecutionOutcome>{};
  // Only the folder's identity tells this executor's task from another's;
  // without it the record is left for the next start, which makes one.
  FileRead stored = read_plain(dir / kIdentityFile, kIdentityLimit);
  auto owner = stored.text ? ExecutorIdentity::parse(*stored.text)
                           : Result<ExecutorIdentity>(
                                 fail(Error::io(stored.missing ? std::string("the file is missing") : stored.fault)));
  if (!owner)
    return fail(Error::other(fmt::format("the executor's identity in {} cannot be read: {}",
                                         (dir / kIdentityFile).string(), owner.error().message())));
  WireClient client = TRY(WireClient::make(router, owner->executor_id, owner->project_id));
  const Clock::time_point deadline = Clock::now() + budget;
  return settle_for(client, dir, *owner,
                    [&] {
                      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                      if (left <= std::chrono::milliseconds::zero()) return false;
                      client.set_read_timeout(left);
                      return true;
                    },
                    set_aside);
}

// ---- host ----------------------------------------------------------------------

std::string_view state_name(HostState s) {
  switch (s) {
    case HostState::Stopped: return "STOPPED";
    case HostState::Registered: return "REGISTERED";
    case HostState::Shutdown: return "SHUTDOWN";
  }
  return "STOPPED";
}

Result<ExecutorHost> ExecutorHost::start(std::string_view router, std::string_view executor_id,
                                         std::string_view project_id, const fs::path& exec_dir) {
  auto host = start_at(router, executor_id, project_id, exec_dir);
  if (!host) return fail(std::move(host.error().error));
  return std::move(*host);
}

std::expected<ExecutorHost, StartFailure> ExecutorHost::start_at(std::string_view router, std::string_view executor_id,
                                                                 std::string_view project_id, const fs::path& exec_dir,
                                                                 std::vector<SetAside>* set_aside) {
  // What is set aside on the way is told however the start ends.
  std::vector<SetAside> moved;
  auto hand_over = [&] {
    if (set_aside) set_aside->insert(set_aside->end(), moved.begin(), moved.end());
  };
  auto failed = [&](StartStep step, Error e, std::optional<Error> reply = std::nullopt) {
    hand_over();
    return std::unexpected(StartFailure{step, std::move(e), std::move(reply)});
  };
  // The identity comes first, so a refused lock still leaves the stored ids.
  auto identity = ExecutorIdentity::load_or_create(exec_dir, executor_id, project_id, &moved);
  if (!identity) return failed(StartStep::Identity, std::move(identity.error()));
  auto lock = InstanceLock::acquire(exec_dir);
  if (!lock) return failed(StartStep::Lock, std::move(lock.error()));
  // From here on every early return drops `lock`, which deletes its file.
  auto client = WireClient::make(router, identity->executor_id, identity->project_id);
  if (!client) return failed(StartStep::Client, std::move(client.error()));
  if (auto r = client->register_executor(); !r) {
    return failed(StartStep::Register,
                  Error::other(fmt::format("register executor {} failed: {}", identity->executor_id, r.error().display())),
                  r.error());
  }
  WireExecutor executor = WireExecutor::make(std::move(*client), exec_dir);
  ExecutorHost host(std::move(*identity), std::string(router), std::move(executor), std::move(*lock));
  if (set_aside)
    hand_over();
  else
    host.set_aside_ = std::move(moved);
  return host;
}

Result<std::optional<ExecutionOutcome>> ExecutorHost::run_once() {
  // A task taken earlier is reported before any other is claimed: the
  // router would otherwise keep it running for ever.
  if (!folder_read_) {
    kept_ = TRY(take_running_task(executor_.workspace_root(), identity_, set_aside_));
    folder_read_ = true;
    // A result an earlier process kept was sent by it, most likely.
    tried_ = kept_ && kept_->result;
  }
  if (kept_) return report_kept();

  std::optional<WireTask> task = TRY(executor_.poll());
  if (!task) return std::optional<ExecutionOutcome>{};
  WireClient& client = executor_.client();
  // On record before the acknowledgement: from the poll on, the router
  // holds the task as this executor's.
  keep(RunningTask{task->task_id, task->tool_name, client.executor_id(), client.project_id(), client.fencing_token()},
       "running task");
  std::optional<Report> report = executor_.admit(*task);
  if (!report && task->project_id != identity_.project_id) {
    report = Report{WireResult::fail("PERMISSION_DENIED", fmt::format("task project_id {} not owned by executor {}",
                                                                      task->project_id, identity_.executor_id)),
                    "reject foreign task: project_id mismatch"};
  }
  if (!report) report = executor_.run(*task);
  RunningTask finished = *kept_;
  finished.result = std::move(report->result);
  finished.refusal = std::move(report->refusal);
  finished.kept_at_ms = now_millis();
  keep(std::move(finished), "finished result");
  return report_kept();
}

void ExecutorHost::keep(RunningTask record, std::string_view what) {
  kept_ = std::move(record);
  write_record(*kept_, what);
}

void ExecutorHost::write_record(const RunningTask& record, std::string_view what) {
  const fs::path file = executor_.workspace_root() / kRunningTaskFile;
  auto w = fsutil::write_file_atomic(file, record.to_json());
  struct stat st {};
  if (!w && ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Task workspaces are subfolders of this one: a command can make a
    // folder of the record's name, which no rename replaces. It goes aside
    // like any record that cannot be used, and the record is written.
    SetAside entry{file, {}, fmt::format("not a regular file ({})", fsutil::kind_of(st.st_mode))};
    if (auto moved = fsutil::set_aside(file)) {
      entry.moved_to = std::move(*moved);
      w = fsutil::write_file_atomic(file, record.to_json());
    } else {
      entry.cause += fmt::format("; it could not be moved: {}", moved.error().message());
    }
    set_aside_.push_back(std::move(entry));
  }
  if (!w) {
    // The task goes on all the same (a full disk may still let it run); the
    // router hears that a crash now would leave it unreported.
    (void)executor_.client().send_log(record.task_id, "error",
                                      fmt::format("the {} could not be recorded: {}", what, w.error().display()));
  }
}

Result<std::optional<ExecutionOutcome>> ExecutorHost::report_kept() {
  if (waiting_ && clock::mono_now() < next_try_) return std::optional<ExecutionOutcome>{};
  auto keep_failure = [this](const RunningTask& rec) { write_record(rec, "failure standing for the refused result"); };
  Reported r = report_record(executor_.client(), executor_.workspace_root(), *kept_, tried_ || waiting_.has_value(), {},
                             set_aside_, keep_failure);
  if (kept_->refused) {
    const auto settled = r.end == Reported::End::Unheard    ? RefusedResult::Settled::Waiting
                         : r.end == Reported::End::SetAside ? RefusedResult::Settled::SetAside
                                                            : RefusedResult::Settled::ReportedFailed;
    refused_ = RefusedResult{kept_->task_id, kept_->tool, *kept_->refused, settled};
  }
  if (r.end == Reported::End::Unheard) {
    // Kept for the next try: the router has not heard it.
    if (!waiting_) {
      waiting_.emplace();
      waiting_->task_id = kept_->task_id;
      waiting_->tool = kept_->tool;
      waiting_->since_ms = kept_->result ? kept_->kept_at_ms : now_millis();
    }
    WaitingResult w = *waiting_;
    ++w.attempts;
    w.last_error = r.error->display();
    w.why = hold_of(*r.error);
    w.status = wire_client::reply_status(*r.error);
    if (w.status == 0) w.status.reset();
    w.refused = kept_->refused;
    w.project_id = kept_->project_id;
    const std::chrono::milliseconds pause = retry_pause(w.attempts);
    next_try_ = clock::mono_now() + pause;
    w.next_try_ms = now_millis() + pause.count();
    waiting_ = std::move(w);
    return std::optional<ExecutionOutcome>{};
  }
  kept_.reset();
  waiting_.reset();
  tried_ = false;
  return std::move(r.outcome);
}

void ExecutorHost::shutdown() {
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  state_ = HostState::Shutdown;
}

}  // namespace kestro::executor_host
