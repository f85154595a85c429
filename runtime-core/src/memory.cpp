/*
 * Stores agent memory in two SQLite databases. The global one holds per-user key/value entries;
 * the project one holds project, session, error, decision, checkpoint, engineering, wire, share,
 * audit and public-knowledge records. MemoryManager::open makes each file private, opens both
 * connections, sets the busy wait, switches to WAL and runs migrate; open_setting_aside retries
 * once after moving damaged files away. Most other methods run one or a few parameterised
 * statements on one connection, using row readers whose column order must match their SELECT
 * lists. Times are stored as millisecond counts, and every fallible step returns through TRY, so
 * the first failure becomes the result.
 */
#include "kestro/memory.hpp"

#include "kestro/credentials.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/clock.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace {

using sqlite::Statement;

// URI names are accepted, and NOMUTEX means each connection must not be used by two threads at
// once.
constexpr int kOpenFlags = sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenUri | sqlite::kOpenNoMutex;
// Fails the build if the wrapper's flag constants ever combine to a different value.
static_assert(kOpenFlags == 0x8046);

// Serves both as SQLite's busy timeout and as the retry budget in configure.
constexpr std::chrono::milliseconds kBusyWait{5000};

// The store holds the user's memory: its files are the user's alone.
// SQLite makes a database 0644 and gives its -wal, -shm and -journal files
// the database's own mode, so a database made (or found) 0600 here before
// the driver opens it keeps every one of its files private. A name that is
// no file (":memory:", a URI) is left to the driver, as is a file that
// cannot be opened here: the driver reports that failure in its own words.
Status make_private_db(const std::filesystem::path& db) {
  const std::string& name = db.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return ok();
  // Mode 0600 applies only when the file is created here; O_NONBLOCK lets a FIFO at that name open
  // without waiting, and it is then refused as not regular.
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return ok();
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A chmod failure is ignored; the driver then opens the file with the mode it has.
  if (regular && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
  if (!regular) return fail(Error::storage(fmt::format("database {} is not a regular file", name)));
  // Companions are opened with O_NOFOLLOW, so a symbolic link there fails to open and is skipped
  // rather than chmodded through; a missing companion is skipped too.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = name + suffix;
    const int sfd = ::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (sfd < 0) continue;
    if (::fstat(sfd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) (void)::fchmod(sfd, 0600);
    ::close(sfd);
  }
  return ok();
}

// ---- a damaged database set aside ----------------------------------------------

// The files SQLite keeps beside a database; they belong to it and move with it.
constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};

// What SQLite's own check finds wrong with the file when the file itself is
// damaged. A sound file has none, and so has one the check cannot read for
// another reason (busy, a full disk, a read-only or missing folder): those
// are never moved. Only asked after an open failed, so the check's full read
// of a big file costs nothing on a start that works.
std::optional<std::string> damage_of(const std::filesystem::path& db) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db, ec)) return std::nullopt;
  // Opened without the create flag, so the check never makes a new file.
  auto conn = sqlite::Connection::open(db, sqlite::kOpenReadWrite | sqlite::kOpenNoMutex);
  if (!conn) return std::nullopt;
  auto found = [&](const Error& e) -> std::optional<std::string> {
    // Only failures the connection classes as damage count; any other error is treated as "not
    // damaged".
    if (!conn->last_failure_damaged()) return std::nullopt;
    return e.message();
  };
  // Preparing reads the schema: a file that is no database fails here.
  auto check = conn->prepare("PRAGMA quick_check(1)");
  if (!check) return found(check.error());
  auto row = check->step();
  if (!row) return found(row.error());
  // A check that returns no row counts as sound.
  if (!*row) return std::nullopt;
  auto verdict = check->text(0);
  // quick_check(1) reports at most one problem; any answer other than "ok" is returned as the
  // damage text.
  if (!verdict || *verdict == "ok") return std::nullopt;
  return *verdict;
}

// The global schema: only user memory, with one row per user, category and key.
constexpr std::string_view kGlobalSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS user_memory (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  category TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  source TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE(user_id, category, key)
);
)sql";

// Every statement is IF NOT EXISTS, so running the whole script on each open leaves existing
// tables as they are; columns missing from existing tables come from kAddedColumns.
constexpr std::string_view kProjectSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS project_memory (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  content TEXT NOT NULL,
  summary TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE(project_id, kind)
);
CREATE TABLE IF NOT EXISTS session_memory (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  status TEXT NOT NULL,
  current_step TEXT,
  summary TEXT,
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS engineering_memory (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  language TEXT,
  topic TEXT,
  pattern TEXT,
  solution TEXT,
  confidence REAL DEFAULT 0,
  usage_count INTEGER DEFAULT 0,
  updated_at TEXT NOT NULL,
  source_task_id TEXT,
  error_type TEXT,
  root_cause TEXT,
  fix_solution TEXT,
  verification_result TEXT,
  tool_version TEXT,
  valid_state TEXT NOT NULL DEFAULT 'pending'
);
CREATE TABLE IF NOT EXISTS error_memory (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT,
  error_signature TEXT NOT NULL,
  raw_error TEXT,
  fix_applied TEXT,
  status TEXT NOT NULL,
  resolved_at TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS decision_memory (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT,
  question TEXT NOT NULL,
  options TEXT NOT NULL,
  chosen TEXT NOT NULL,
  rationale TEXT,
  decided_by TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS checkpoint_memory (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  state_blob TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(task_id)
);
CREATE TABLE IF NOT EXISTS file_timeline (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  op TEXT NOT NULL,
  path TEXT NOT NULL,
  prev_path TEXT,
  fingerprint TEXT,
  size INTEGER,
  at_millis INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_timeline_project ON file_timeline(project_id, at_millis);
CREATE INDEX IF NOT EXISTS idx_file_timeline_path ON file_timeline(project_id, path);
CREATE TABLE IF NOT EXISTS wire_memory (
  id INTEGER PRIMARY KEY,
  entry_id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  language TEXT,
  error_code TEXT,
  root_cause TEXT,
  fix_points TEXT,
  verification TEXT,
  tool_version TEXT,
  status TEXT NOT NULL,
  source_task_id TEXT,
  source_build_id TEXT,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_wire_memory_project ON wire_memory(project_id, kind, status);
CREATE TABLE IF NOT EXISTS memory_share (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  scope_project TEXT,
  expires_at TEXT,
  version INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_audit (
  id INTEGER PRIMARY KEY,
  action TEXT NOT NULL,
  project_id TEXT NOT NULL,
  detail TEXT,
  at_millis INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_audit_project ON memory_audit(project_id, at_millis);
CREATE TABLE IF NOT EXISTS public_knowledge (
  id INTEGER PRIMARY KEY,
  entry_id TEXT NOT NULL UNIQUE,
  source_entry_id TEXT NOT NULL,
  source_project_hash TEXT NOT NULL,
  topic TEXT NOT NULL,
  root_cause TEXT NOT NULL,
  fix_points TEXT NOT NULL,
  language TEXT,
  tool_version TEXT,
  status TEXT NOT NULL DEFAULT 'verified',
  revoked INTEGER NOT NULL DEFAULT 0,
  pool_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_public_knowledge_status ON public_knowledge(status, revoked);
)sql";

// Columns that databases made before them lack; added in this order.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
constexpr AddedColumn kAddedColumns[] = {
    {"error_memory", "task_id", "task_id TEXT"},
    {"decision_memory", "task_id", "task_id TEXT"},
    {"engineering_memory", "source_task_id", "source_task_id TEXT"},
    {"engineering_memory", "error_type", "error_type TEXT"},
    {"engineering_memory", "root_cause", "root_cause TEXT"},
    {"engineering_memory", "fix_solution", "fix_solution TEXT"},
    {"engineering_memory", "verification_result", "verification_result TEXT"},
    {"engineering_memory", "tool_version", "tool_version TEXT"},
    {"engineering_memory", "valid_state", "valid_state TEXT NOT NULL DEFAULT 'pending'"},
};

// Milliseconds as decimal text, the form stored in every created_at and updated_at column.
std::string now_text() { return std::to_string(now_millis()); }

// SQLite takes LIMIT and OFFSET as signed 64-bit integers: anything larger
// means "no limit" and is clamped, never a datatype error.
std::uint64_t clamp_i64(std::uint64_t n) {
  return std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}
// A limit of 0 means the default page of 50; e.g. 0 gives LIMIT 50, and 2^64-1 gives LIMIT
// 9223372036854775807.
std::uint64_t page_limit(std::uint64_t limit) { return limit == 0 ? 50 : clamp_i64(limit); }

// Column positions follow list_sessions' SELECT: session_id, status, step, summary, updated_at.
Result<SessionEntry> read_session(const Statement& s) {
  return SessionEntry{TRY(s.text(0)), TRY(s.text(1)), TRY(s.text(2)), TRY(s.text(3)), TRY(s.text(4))};
}

// Follows list_errors' SELECT; NULL columns arrive as '' through its COALESCE.
Result<ErrorRecord> read_error(const Statement& s) {
  return ErrorRecord{TRY(s.integer(0)), TRY(s.text(1)), TRY(s.text(2)), TRY(s.text(3)),
                     TRY(s.text(4)),    TRY(s.text(5)), TRY(s.text(6)), TRY(s.text(7))};
}

Result<DecisionRecord> read_decision(const Statement& s) {
  return DecisionRecord{TRY(s.integer(0)), TRY(s.text(1)), TRY(s.text(2)), TRY(s.text(3)),
                        TRY(s.text(4)),    TRY(s.text(5)), TRY(s.text(6)), TRY(s.text(7))};
}

// COALESCE turns NULLs in rows made without these columns into '' or 0, so the reader can take
// every column as non-null.
constexpr std::string_view kEngineeringColumns =
    "id,project_id,COALESCE(source_task_id,''),COALESCE(error_type,''),COALESCE(root_cause,''),"
    "COALESCE(fix_solution,''),COALESCE(verification_result,''),COALESCE(language,''),"
    "COALESCE(tool_version,''),valid_state,COALESCE(confidence,0),COALESCE(usage_count,0),updated_at";

// Indexes follow kEngineeringColumns; reordering one requires reordering the other.
Result<EngineeringEntry> row_to_engineering(const Statement& s) {
  EngineeringEntry e;
  e.id = TRY(s.integer(0));
  e.project_id = TRY(s.text(1));
  e.source_task_id = TRY(s.text(2));
  e.error_type = TRY(s.text(3));
  e.root_cause = TRY(s.text(4));
  e.fix_solution = TRY(s.text(5));
  e.verification_result = TRY(s.text(6));
  e.language = TRY(s.text(7));
  e.tool_version = TRY(s.text(8));
  e.valid_state = TRY(s.text(9));
  e.confidence = TRY(s.real(10));
  e.usage_count = TRY(s.integer(11));
  e.updated_at = TRY(s.text(12));
  return e;
}

// Same rule as the engineering columns: positions here are the indexes row_to_wire_memory reads.
constexpr std::string_view kWireColumns =
    "id,entry_id,project_id,kind,COALESCE(language,''),COALESCE(error_code,''),COALESCE(root_cause,''),"
    "COALESCE(fix_points,''),COALESCE(verification,''),COALESCE(tool_version,''),status,"
    "COALESCE(source_task_id,''),COALESCE(source_build_id,''),deleted,created_at,updated_at";

Result<WireMemoryEntry> row_to_wire_memory(const Statement& s) {
  WireMemoryEntry e;
  e.id = TRY(s.integer(0));
  e.entry_id = TRY(s.text(1));
  e.project_id = TRY(s.text(2));
  e.kind = TRY(s.text(3));
  e.language = TRY(s.text(4));
  e.error_code = TRY(s.text(5));
  e.root_cause = TRY(s.text(6));
  e.fix_points = TRY(s.text(7));
  e.verification = TRY(s.text(8));
  e.tool_version = TRY(s.text(9));
  e.status = TRY(s.text(10));
  e.source_task_id = TRY(s.text(11));
  e.source_build_id = TRY(s.text(12));
  // deleted is stored as 0 or 1.
  e.deleted = TRY(s.integer(13)) != 0;
  e.created_at = TRY(s.text(14));
  e.updated_at = TRY(s.text(15));
  return e;
}

// The newest share row's revoked flag and its raw expiry text.
struct ShareState {
  std::int64_t revoked;
  std::optional<std::string> expires_at;
};

Result<ShareState> read_share_state(const Statement& s) { return ShareState{TRY(s.integer(0)), TRY(s.optional_text(1))}; }

// detail stays optional because memory_audit.detail may be NULL.
Result<AuditRecord> row_to_audit(const Statement& s) {
  return AuditRecord{TRY(s.integer(0)), TRY(s.text(1)), TRY(s.text(2)), TRY(s.optional_text(3)), TRY(s.integer(4))};
}

Result<KnowledgeEntry> row_to_knowledge(const Statement& s) {
  KnowledgeEntry k;
  k.id = TRY(s.integer(0));
  k.entry_id = TRY(s.text(1));
  k.source_entry_id = TRY(s.text(2));
  k.source_project_hash = TRY(s.text(3));
  k.topic = TRY(s.text(4));
  k.root_cause = TRY(s.text(5));
  k.fix_points = TRY(s.text(6));
  k.language = TRY(s.text(7));
  k.tool_version = TRY(s.text(8));
  k.status = TRY(s.text(9));
  k.revoked = TRY(s.integer(10)) != 0;
  k.pool_version = TRY(s.integer(11));
  k.created_at = TRY(s.text(12));
  k.updated_at = TRY(s.text(13));
  return k;
}

// Binds the remembered filter values of a dynamically built query and reads
// every row.
template <class F>
auto query_filtered(sqlite::Connection& conn, const std::string& sql, const std::vector<std::string>& values, F read)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
  Statement stmt = TRY(conn.prepare(sql));
  // Values bind to positions 1..n in the order they were pushed, so the '?' placeholders in sql
  // must appear in that same order; each value binds as text. The first failed step or read is
  // returned, and rows read before it are dropped.
  for (std::size_t i = 0; i < values.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  std::vector<T> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(read(std::as_const(stmt))));
  return rows;
}

// Credential words and local path fragments that keep a lesson out of the
// public pool. Tested in this order, on a lower-cased copy.
constexpr std::string_view kCredentialMarkers[] = {"ghp_",     "gho_", "ghu_",    "github_pat", "password",     "passwd",
                                                   "secret",   "token", "api_key", "apikey",     "authorization"};
constexpr std::string_view kPathMarkers[] = {":\\", "/opt/", "/home/", "/usr/", "/etc/", "/var/", "\\users\\", "\\\\"};

// Lower-cases for the marker test. Every marker is ASCII, so only the
// characters whose lower case holds ASCII letters can change the outcome:
// A-Z, KELVIN SIGN (to "k") and LATIN CAPITAL I WITH DOT (to "i" plus a
// combining dot). Every other character keeps non-ASCII bytes either way.
std::string lower_for_markers(std::string_view s) {
  // The result can differ in length from the input, so positions found in it do not map back; only
  // the presence of a marker is used.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out.push_back('k');
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Markers are plain substrings, so "tokenizer" or "secretary" also fail. A credential hit names
// the marker in the error; a path hit does not.
Status redaction_check(std::string_view text) {
  const std::string lower = lower_for_markers(text);
  for (std::string_view marker : kCredentialMarkers) {
    if (lower.find(marker) != std::string::npos)
      return fail(Error::other(fmt::format("knowledge_pool: 脱敏校验失败，检出凭据标记 '{}'，拒绝入池", marker)));
  }
  // Tested only after every credential marker has missed.
  for (std::string_view marker : kPathMarkers) {
    if (lower.find(marker) != std::string::npos)
      return fail(Error::other("knowledge_pool: 脱敏校验失败，检出路径标记，拒绝入池"));
  }
  return ok();
}

// An optional decimal signed 64-bit integer: an optional sign, then one or
// more ASCII digits and nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // from_chars takes no '+', so the sign is removed first and a '-' put back; keeping the '-' lets
  // "-9223372036854775808" parse. "+12" gives 12, while "1e3" and " 5" give nothing.
  const std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value outside the int64 range fails here instead of wrapping.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// On overflow the result stays at the end it ran past: min - 1 gives min, and 0 - min gives max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------

namespace memory {

// Case-sensitive: "Verified" is invalid.
bool is_valid_state(std::string_view state) {
  return state == "pending" || state == "verified" || state == "deprecated";
}

// The only kinds put_wire_memory accepts.
bool is_entry_kind(std::string_view kind) { return kind == "error_memory" || kind == "engineering_memory"; }

Error invalid_valid_state(std::string_view state) {
  return Error::invalid_state(fmt::format("invalid valid_state '{}'，应为 pending/verified/deprecated", state));
}

std::string clock_id(std::string_view prefix) {
  // One sequence for every prefix: two ids of one process never share a
  // millisecond, so an entry made right after another cannot replace it.
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t now = now_millis();
  // The first call in a process sees the minimum sentinel and takes the clock as it is.
  std::int64_t prev = last.load();
  std::int64_t next = 0;
  // Later ids take the clock or one past the last id, whichever is larger: two calls at 1000 ms
  // give 1000 and 1001, and a clock that steps back still gets prev + 1. A failed exchange reloads
  // prev, so the id is recomputed from the newest value.
  do {
    next = prev == std::numeric_limits<std::int64_t>::min() ? now : std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("{}{}", prefix, next);
}

// Keys are the column names; empty strings stand for the NULLs that were COALESCEd away.
json::Value to_json(const WireMemoryEntry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["entry_id"] = e.entry_id;
  v["project_id"] = e.project_id;
  v["kind"] = e.kind;
  v["language"] = e.language;
  v["error_code"] = e.error_code;
  v["root_cause"] = e.root_cause;
  v["fix_points"] = e.fix_points;
  v["verification"] = e.verification;
  v["tool_version"] = e.tool_version;
  v["status"] = e.status;
  v["source_task_id"] = e.source_task_id;
  v["source_build_id"] = e.source_build_id;
  v["deleted"] = e.deleted;
  v["created_at"] = e.created_at;
  v["updated_at"] = e.updated_at;
  return v;
}

json::Value to_json(const AuditRecord& a) {
  json::Value v = json::Value::object();
  v["id"] = a.id;
  v["action"] = a.action;
  v["project_id"] = a.project_id;
  // A missing detail is written as JSON null rather than left out.
  v["detail"] = a.detail ? json::Value(*a.detail) : json::Value(nullptr);
  v["at_millis"] = a.at_millis;
  return v;
}

json::Value to_json(const KnowledgeEntry& k) {
  json::Value v = json::Value::object();
  v["id"] = k.id;
  v["entry_id"] = k.entry_id;
  v["source_entry_id"] = k.source_entry_id;
  v["source_project_hash"] = k.source_project_hash;
  v["topic"] = k.topic;
  v["root_cause"] = k.root_cause;
  v["fix_points"] = k.fix_points;
  v["language"] = k.language;
  v["tool_version"] = k.tool_version;
  v["status"] = k.status;
  v["revoked"] = k.revoked;
  v["pool_version"] = k.pool_version;
  v["created_at"] = k.created_at;
  v["updated_at"] = k.updated_at;
  return v;
}

}  // namespace memory

// ---- opening and schema -------------------------------------------------------

Result<MemoryManager> MemoryManager::open(const std::filesystem::path& global_db,
                                          const std::filesystem::path& project_db) {
  // A NUL would silently cut the file name short inside the driver.
  for (const auto* p : {&global_db, &project_db}) {
    if (p->native().find('\0') != std::string::npos) return fail(Error::storage("database path contains a NUL byte"));
  }
  // Both files are made private before either is opened; a failure here returns before any
  // connection exists.
  TRY(make_private_db(global_db));
  TRY(make_private_db(project_db));
  sqlite::Connection global = TRY(sqlite::Connection::open(global_db, kOpenFlags));
  sqlite::Connection project = TRY(sqlite::Connection::open(project_db, kOpenFlags));
  // Set before configure and migrate, so their statements wait up to kBusyWait on locks held by
  // other processes.
  TRY(global.busy_timeout(kBusyWait));
  TRY(project.busy_timeout(kBusyWait));
  TRY(configure(global));
  TRY(configure(project));
  // The connections move into the manager only after both are configured; on an earlier return the
  // locals are dropped.
  MemoryManager store(std::move(global), std::move(project));
  // Migration runs on every open, not only on a first one.
  TRY(store.migrate());
  return store;
}

Result<MemoryManager> MemoryManager::open_setting_aside(const std::filesystem::path& global_db,
                                                        const std::filesystem::path& project_db,
                                                        std::vector<memory::SetAside>& set_aside) {
  // On success, set_aside is left untouched.
  auto store = open(global_db, project_db);
  if (store) return store;
  // Opening failed and closed what it had opened: each file is asked on its
  // own, and one found damaged goes aside before the second attempt.
  bool moved = false;
  for (const auto* db : {&global_db, &project_db}) {
    auto damage = damage_of(*db);
    // Files that are sound, missing or unreadable for another reason stay where they are.
    if (!damage) continue;
    // A failure to move a file returns that error instead of the open failure.
    std::filesystem::path to = TRY(fsutil::set_aside(*db, kCompanions));
    set_aside.push_back({*db, std::move(to), std::move(*damage)});
    moved = true;
  }
  // With nothing moved, the first failure is returned as it is; otherwise exactly one more attempt
  // is made and its result is final.
  if (!moved) return store;
  return open(global_db, project_db);
}

Status MemoryManager::configure(sqlite::Connection& conn) {
  // Turning a database to WAL takes a lock that SQLite does not wait for:
  // another process opening the same database at that moment makes it fail
  // at once with "database is locked", busy timeout or not. It is tried
  // again within the same wait.
  const auto give_up = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    auto wal = conn.exec("PRAGMA journal_mode=WAL;");
    if (wal) break;
    // A failure other than busy, or a busy one after the deadline, is returned at once; between
    // tries the loop sleeps 5 ms, so about a thousand tries fit in the wait.
    if (!conn.last_failure_busy() || std::chrono::steady_clock::now() >= give_up) return wal;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The foreign-key setting belongs to the connection, so each open turns it on again.
  return conn.exec("PRAGMA foreign_keys=ON;");
}

Status MemoryManager::migrate() {
  // Tables are created first, so the table_info lookups below find every table.
  TRY(global_.exec(kGlobalSchema));
  TRY(project_.exec(kProjectSchema));
  // Two processes opening one old database at once: the columns are looked
  // at and added inside one immediate transaction, so the second waits for
  // the first and then finds them there.
  TRY(project_.exec("BEGIN IMMEDIATE"));
  auto add_columns = [&]() -> Status {
    for (const AddedColumn& added : kAddedColumns) {
      auto names = TRY(project_.query(fmt::format("PRAGMA table_info({})", added.table),
                                      [](const Statement& s) { return s.text(1); }));
      if (std::find(names.begin(), names.end(), added.column) != names.end()) continue;
      TRY(project_.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", added.table, added.declaration)));
    }
    // COMMIT sits inside the lambda, so any failure, including a failed COMMIT, reaches the single
    // ROLLBACK below.
    return project_.exec("COMMIT");
  };
  // The ROLLBACK's own result is discarded; the caller sees the earlier error.
  if (auto added = add_columns(); !added) {
    (void)project_.exec("ROLLBACK");
    return added;
  }
  constexpr std::string_view kRecord = "INSERT OR IGNORE INTO schema_migrations(version) VALUES (?1)";
  // OR IGNORE keeps a single row per version across repeated opens.
  TRY(global_.execute(kRecord, memory::kSchemaVersion));
  TRY(project_.execute(kRecord, memory::kSchemaVersion));
  return ok();
}

// Only "global" and "project" name a database; the list leaves out SQLite's internal tables and is
// sorted by name.
Result<std::vector<std::string>> MemoryManager::tables(std::string_view db) const {
  sqlite::Connection* conn = nullptr;
  if (db == "global") {
    conn = &global_;
  } else if (db == "project") {
    conn = &project_;
  } else {
    return fail(Error::other("unknown db: use global|project"));
  }
  return conn->query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                     sqlite::text0);
}

// ---- project, session and user memory -----------------------------------------

Status MemoryManager::upsert_project_memory(std::string_view project_id, std::string_view kind,
                                            std::string_view content, std::optional<std::string_view> summary) {
  // One row per project and kind: a second write replaces content and summary and refreshes
  // updated_at; a missing summary is stored as ''.
  TRY(project_.execute(
      "INSERT INTO project_memory(project_id,kind,content,summary,updated_at) VALUES (?1,?2,?3,?4,?5) "
      "ON CONFLICT(project_id,kind) DO UPDATE SET content=excluded.content, summary=excluded.summary, "
      "updated_at=excluded.updated_at",
      project_id, kind, content, summary.value_or(""), now_text()));
  return ok();
}

Result<std::optional<std::string>> MemoryManager::get_project_memory(std::string_view project_id,
                                                                     std::string_view kind) const {
  // An absent row gives an empty optional, not an error.
  return project_.query_row("SELECT content FROM project_memory WHERE project_id=?1 AND kind=?2", sqlite::text0,
                            project_id, kind);
}

Result<std::vector<std::string>> MemoryManager::list_project_memory_ids(std::string_view kind) const {
  return project_.query("SELECT DISTINCT project_id FROM project_memory WHERE kind=?1 ORDER BY project_id",
                        sqlite::text0, kind);
}

Status MemoryManager::upsert_session(std::string_view session_id, std::string_view project_id,
                                     std::string_view status, std::optional<std::string_view> current_step,
                                     std::optional<std::string_view> summary) {
  // Updates first and inserts only when no row matched; a new row gets the same stamp for
  // started_at and updated_at. An existing session keeps its stored project_id, whatever
  // project_id is passed.
  const std::string now = now_text();
  const std::string_view step = current_step.value_or("");
  const std::string_view sum = summary.value_or("");
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE session_memory SET status=?1, current_step=?2, summary=?3, updated_at=?4 WHERE session_id=?5", status,
      step, sum, now, session_id));
  if (changed > 0) return ok();
  TRY(project_.execute(
      "INSERT INTO session_memory(session_id,project_id,status,current_step,summary,started_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?6)",
      session_id, project_id, status, step, sum, now));
  return ok();
}

Status MemoryManager::auto_log_progress(std::string_view project_id, std::string_view session_key,
                                        std::optional<std::string_view> current_step,
                                        std::optional<std::string_view> summary) {
  // The session id is "session-" plus the key, and the status is always "running"; e.g. key "42"
  // updates or creates "session-42".
  return upsert_session(fmt::format("session-{}", session_key), project_id, "running", current_step, summary);
}

Result<std::optional<SessionState>> MemoryManager::get_session(std::string_view session_id) const {
  return project_.query_row(
      "SELECT status, COALESCE(current_step,'') FROM session_memory WHERE session_id=?1",
      [](const Statement& s) -> Result<SessionState> { return SessionState{TRY(s.text(0)), TRY(s.text(1))}; },
      session_id);
}

Result<std::vector<SessionEntry>> MemoryManager::list_sessions(std::string_view project_id) const {
  // Newest first, with id breaking ties between equal stamps; compress_sessions relies on this
  // order to keep the most recent sessions.
  return project_.query(
      "SELECT session_id, status, COALESCE(current_step,''), COALESCE(summary,''), updated_at FROM session_memory "
      "WHERE project_id=?1 ORDER BY updated_at DESC, id DESC",
      read_session, project_id);
}

// Keeps the newest `keep` sessions and appends the rest, as JSON objects, to the project's
// "session_archive" memory. Example: 7 sessions with keep 5 archive and delete the 2 oldest and
// report {5, 2}. With keep 10 nothing changes and the report is {7, 0}; keep 0 archives every
// session.
Result<CompressionReport> MemoryManager::compress_sessions(std::string_view project_id, std::uint64_t keep) {
  const std::vector<SessionEntry> sessions = TRY(list_sessions(project_id));
  const std::uint64_t count = sessions.size();
  if (count <= keep) return CompressionReport{count, 0};

  json::Value archive = json::Value::array();
  if (auto stored = TRY(get_project_memory(project_id, "session_archive"))) {
    // A document that is not a JSON array is dropped: the archive restarts.
    if (auto parsed = json::parse(*stored); parsed && parsed->is_array()) archive = std::move(*parsed);
  }
  for (std::size_t i = keep; i < sessions.size(); ++i) {
    const SessionEntry& s = sessions[i];
    archive.push_back(json::Value{{"session_id", s.session_id},
                                  {"status", s.status},
                                  {"current_step", s.current_step},
                                  {"summary", s.summary},
                                  {"updated_at", s.updated_at}});
  }
  // The archive is written before any row is deleted, so a failed write loses nothing; a failure
  // during the deletes leaves some archived sessions still listed.
  TRY(upsert_project_memory(project_id, "session_archive", json::dump(archive), "compressed session archive"));
  for (std::size_t i = keep; i < sessions.size(); ++i) {
    TRY(project_.execute("DELETE FROM session_memory WHERE session_id=?1 AND project_id=?2", sessions[i].session_id,
                         project_id));
  }
  return CompressionReport{keep, count - keep};
}

Status MemoryManager::upsert_user_memory(std::string_view user_id, std::string_view category, std::string_view key,
                                         std::string_view value, std::optional<std::string_view> source) {
  // Written to the global database, replacing value and source for an existing user, category and
  // key.
  TRY(global_.execute(
      "INSERT INTO user_memory(user_id,category,key,value,source,updated_at) VALUES (?1,?2,?3,?4,?5,?6) "
      "ON CONFLICT(user_id,category,key) DO UPDATE SET value=excluded.value, source=excluded.source, "
      "updated_at=excluded.updated_at",
      user_id, category, key, value, source.value_or(""), now_text()));
  return ok();
}

Result<std::optional<std::string>> MemoryManager::get_user_memory(std::string_view user_id, std::string_view category,
                                                                  std::string_view key) const {
  return global_.query_row("SELECT value FROM user_memory WHERE user_id=?1 AND category=?2 AND key=?3", sqlite::text0,
                           user_id, category, key);
}

// ---- error and decision memory ----------------------------------------------

Result<std::int64_t> MemoryManager::auto_log_error(std::string_view project_id, std::string_view task_id,
                                                   std::string_view signature, std::string_view raw_error,
                                                   std::string_view fix_applied, std::string_view status) {
  // The earliest row with the same signature in the project is reused, so repeated errors update
  // one record instead of adding rows.
  const auto existing = TRY(project_.query_row(
      "SELECT id FROM error_memory WHERE project_id=?1 AND error_signature=?2 ORDER BY id LIMIT 1", sqlite::integer0,
      project_id, signature));
  const std::string now = now_text();
  if (existing) {
    TRY(project_.execute("UPDATE error_memory SET raw_error=?1, fix_applied=?2, task_id=?3 WHERE id=?4", raw_error,
                         fix_applied, task_id, *existing));
    // Only "resolved" changes the status of an existing row; any other status leaves the stored
    // one, so a resolved row stays resolved.
    if (status == "resolved") {
      TRY(project_.execute("UPDATE error_memory SET status='resolved', resolved_at=?1 WHERE id=?2", now, *existing));
    }
    return *existing;
  }
  TRY(project_.execute(
      "INSERT INTO error_memory(project_id,task_id,error_signature,raw_error,fix_applied,status,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      project_id, task_id, signature, raw_error, fix_applied, status, now));
  // The id of the row just inserted on this connection.
  return project_.last_insert_rowid();
}

// Always adds a row, with no task_id and no reuse of an existing signature.
Result<std::int64_t> MemoryManager::add_error(std::string_view project_id, std::string_view signature,
                                              std::string_view raw_error, std::string_view fix_applied,
                                              std::string_view status) {
  TRY(project_.execute(
      "INSERT INTO error_memory(project_id,error_signature,raw_error,fix_applied,status,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6)",
      project_id, signature, raw_error, fix_applied, status, now_text()));
  return project_.last_insert_rowid();
}

Status MemoryManager::resolve_error(std::int64_t id) {
  // Also succeeds when no row has that id.
  TRY(project_.execute("UPDATE error_memory SET status='resolved', resolved_at=?1 WHERE id=?2", now_text(), id));
  return ok();
}

Result<std::vector<ErrorRecord>> MemoryManager::list_errors(std::string_view project_id) const {
  return project_.query(
      "SELECT id,COALESCE(task_id,''),error_signature,COALESCE(raw_error,''),COALESCE(fix_applied,''),status,"
      "COALESCE(resolved_at,''),created_at FROM error_memory WHERE project_id=?1 ORDER BY id",
      read_error, project_id);
}

Result<std::int64_t> MemoryManager::count_errors(std::string_view project_id) const {
  // value_or covers a query that returns no row.
  auto n = TRY(project_.query_row("SELECT COUNT(*) FROM error_memory WHERE project_id=?1", sqlite::integer0, project_id));
  return n.value_or(0);
}

Result<std::int64_t> MemoryManager::auto_log_decision(std::string_view project_id, std::string_view task_id,
                                                      std::string_view question, std::string_view options,
                                                      std::string_view chosen, std::string_view rationale,
                                                      std::string_view decided_by) {
  // Decisions are never merged: each call adds a row.
  TRY(project_.execute(
      "INSERT INTO decision_memory(project_id,task_id,question,options,chosen,rationale,decided_by,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      project_id, task_id, question, options, chosen, rationale, decided_by, now_text()));
  return project_.last_insert_rowid();
}

Result<std::int64_t> MemoryManager::add_decision(std::string_view project_id, std::string_view question,
                                                 std::string_view options, std::string_view chosen,
                                                 std::string_view rationale, std::string_view decided_by) {
  TRY(project_.execute(
      "INSERT INTO decision_memory(project_id,question,options,chosen,rationale,decided_by,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7)",
      project_id, question, options, chosen, rationale, decided_by, now_text()));
  return project_.last_insert_rowid();
}

Result<std::vector<DecisionRecord>> MemoryManager::list_decisions(std::string_view project_id) const {
  return project_.query(
      "SELECT id,COALESCE(task_id,''),question,options,chosen,COALESCE(rationale,''),COALESCE(decided_by,''),"
      "created_at FROM decision_memory WHERE project_id=?1 ORDER BY id",
      read_decision, project_id);
}

Result<std::int64_t> MemoryManager::count_decisions(std::string_view project_id) const {
  auto n =
      TRY(project_.query_row("SELECT COUNT(*) FROM decision_memory WHERE project_id=?1", sqlite::integer0, project_id));
  return n.value_or(0);
}

Result<std::int64_t> MemoryManager::count_state(std::string_view project_id, std::string_view state) const {
  auto n = TRY(project_.query_row("SELECT COUNT(*) FROM engineering_memory WHERE project_id=?1 AND valid_state=?2",
                                  sqlite::integer0, project_id, state));
  return n.value_or(0);
}

// ---- task checkpoints ---------------------------------------------------------

Status MemoryManager::save_checkpoint(std::string_view task_id, std::string_view project_id,
                                      std::string_view state_blob) {
  // One checkpoint per task: saving again replaces blob and project and restamps created_at, which
  // moves the task to the end of list_checkpoints.
  TRY(project_.execute(
      "INSERT INTO checkpoint_memory(task_id,project_id,state_blob,created_at) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(task_id) DO UPDATE SET state_blob=excluded.state_blob, project_id=excluded.project_id, "
      "created_at=excluded.created_at",
      task_id, project_id, state_blob, now_text()));
  return ok();
}

Result<std::optional<std::string>> MemoryManager::load_checkpoint(std::string_view task_id) const {
  return project_.query_row("SELECT state_blob FROM checkpoint_memory WHERE task_id=?1", sqlite::text0, task_id);
}

Result<std::vector<std::string>> MemoryManager::list_checkpoints(std::string_view project_id) const {
  return project_.query("SELECT task_id FROM checkpoint_memory WHERE project_id=?1 ORDER BY created_at", sqlite::text0,
                        project_id);
}

Status MemoryManager::delete_checkpoint(std::string_view task_id) {
  // Deleting an absent checkpoint also succeeds.
  TRY(project_.execute("DELETE FROM checkpoint_memory WHERE task_id=?1", task_id));
  return ok();
}

// ---- engineering memory -------------------------------------------------------

Result<std::int64_t> MemoryManager::put_engineering(const EngineeringInput& in) {
  // The state is checked before any write; confidence starts at 0.5 for a verified entry and 0
  // otherwise.
  if (!memory::is_valid_state(in.valid_state)) return fail(memory::invalid_valid_state(in.valid_state));
  const std::string stamp = now_text();
  const double confidence = in.valid_state == "verified" ? 0.5 : 0.0;
  // The topic and pattern columns receive error_type, and the solution column receives
  // fix_solution, alongside their own columns; usage_count starts at 0.
  TRY(project_.execute(
      "INSERT INTO engineering_memory(project_id, language, topic, pattern, solution, confidence, usage_count, "
      "updated_at, source_task_id, error_type, root_cause, fix_solution, verification_result, tool_version, "
      "valid_state) VALUES (?1,?2,?3,?4,?5,?6,0,?7,?8,?9,?10,?11,?12,?13,?14)",
      in.project_id, in.language, in.error_type, in.error_type, in.fix_solution, confidence, stamp, in.source_task_id,
      in.error_type, in.root_cause, in.fix_solution, in.verification_result, in.tool_version, in.valid_state));
  return project_.last_insert_rowid();
}

Result<std::int64_t> MemoryManager::add_engineering(std::string_view project_id, std::string_view language,
                                                    std::string_view topic, std::string_view pattern,
                                                    std::string_view solution, double confidence) {
  // Rows made here leave the lesson columns NULL and take valid_state's default 'pending'.
  TRY(project_.execute(
      "INSERT INTO engineering_memory(project_id,language,topic,pattern,solution,confidence,usage_count,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,0,?7)",
      project_id, language, topic, pattern, solution, confidence, now_text()));
  return project_.last_insert_rowid();
}

Result<std::optional<EngineeringEntry>> MemoryManager::get_engineering(std::int64_t id) const {
  return project_.query_row(fmt::format("SELECT {} FROM engineering_memory WHERE id=?1", kEngineeringColumns),
                            row_to_engineering, id);
}

Result<std::vector<EngineeringEntry>> MemoryManager::list_engineering(std::string_view project_id,
                                                                      std::optional<std::string_view> state) const {
  // Without a state, every entry of the project is listed, in id order.
  if (state) {
    return project_.query(
        fmt::format("SELECT {} FROM engineering_memory WHERE project_id=?1 AND valid_state=?2 ORDER BY id",
                    kEngineeringColumns),
        row_to_engineering, project_id, *state);
  }
  return project_.query(
      fmt::format("SELECT {} FROM engineering_memory WHERE project_id=?1 ORDER BY id", kEngineeringColumns),
      row_to_engineering, project_id);
}

Result<RetirementReport> MemoryManager::retire_engineering(std::string_view project_id, std::int64_t now_ms,
                                                           std::int64_t max_age_ms) {
  // Pending entries last updated before now_ms - max_age_ms become deprecated and are restamped
  // with now_ms; e.g. now 10000 and age 3000 give the cutoff "7000". The subtraction saturates, so
  // extreme arguments cannot overflow.
  const std::string cutoff = std::to_string(saturating_sub(now_ms, max_age_ms));
  const std::string stamp = std::to_string(now_ms);
  const std::int64_t retired = TRY(project_.execute(
      "UPDATE engineering_memory SET valid_state='deprecated', updated_at=?1 "
      "WHERE project_id=?2 AND valid_state='pending' AND updated_at < ?3",
      stamp, project_id, cutoff));
  // The counts are taken after the update, so they describe what is left.
  const std::int64_t verified = TRY(count_state(project_id, "verified"));
  const std::int64_t pending = TRY(count_state(project_id, "pending"));
  return RetirementReport{static_cast<std::uint64_t>(retired), verified, pending};
}

Status MemoryManager::set_engineering_state(std::int64_t id, std::string_view state) {
  if (!memory::is_valid_state(state)) return fail(memory::invalid_valid_state(state));
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE engineering_memory SET valid_state=?1, updated_at=?2 WHERE id=?3", state, now_text(), id));
  // An id that matches no row is reported as not_found.
  if (changed == 0) return fail(Error::not_found(fmt::format("engineering id {}", id)));
  return ok();
}

Result<std::int64_t> MemoryManager::count_engineering(std::string_view project_id) const {
  auto n =
      TRY(project_.query_row("SELECT COUNT(*) FROM engineering_memory WHERE project_id=?1", sqlite::integer0, project_id));
  return n.value_or(0);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> MemoryManager::count_engineering_by_state(
    std::string_view project_id) const {
  return project_.query(
      "SELECT valid_state, COUNT(*) FROM engineering_memory WHERE project_id=?1 GROUP BY valid_state "
      "ORDER BY valid_state",
      [](const Statement& s) -> Result<std::pair<std::string, std::int64_t>> {
        return std::pair{TRY(s.text(0)), TRY(s.integer(1))};
      },
      project_id);
}

// A hard delete; returns the number of rows removed.
Result<std::uint64_t> MemoryManager::purge_deprecated_engineering(std::string_view project_id) {
  const std::int64_t n = TRY(
      project_.execute("DELETE FROM engineering_memory WHERE project_id=?1 AND valid_state='deprecated'", project_id));
  return static_cast<std::uint64_t>(n);
}

// ---- wire memory, sharing and audit -------------------------------------------

Result<std::string> MemoryManager::put_wire_memory(const WireMemoryInput& in) {
  // Kind and status are both checked before the write.
  if (!memory::is_entry_kind(in.kind))
    return fail(Error::invalid_state(fmt::format("invalid kind '{}'，应为 error_memory/engineering_memory", in.kind)));
  if (!memory::is_valid_state(in.status)) return fail(memory::invalid_valid_state(in.status));
  // A missing or blank entry_id gets a fresh clock id: "e-" followed by milliseconds.
  const std::string id =
      in.entry_id && !text::is_blank(*in.entry_id) ? *in.entry_id : memory::clock_id("e-");
  const std::string stamp = now_text();
  // Writing an existing entry_id replaces its fields, revives a soft-deleted entry and keeps its
  // created_at.
  TRY(project_.execute(
      "INSERT INTO wire_memory(entry_id,project_id,kind,language,error_code,root_cause,fix_points,verification,"
      "tool_version,status,source_task_id,source_build_id,deleted,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,0,?13,?13) "
      "ON CONFLICT(entry_id) DO UPDATE SET project_id=excluded.project_id, kind=excluded.kind, "
      "language=excluded.language, error_code=excluded.error_code, root_cause=excluded.root_cause, "
      "fix_points=excluded.fix_points, verification=excluded.verification, tool_version=excluded.tool_version, "
      "status=excluded.status, source_task_id=excluded.source_task_id, source_build_id=excluded.source_build_id, "
      "deleted=0, updated_at=excluded.updated_at",
      id, in.project_id, in.kind, in.language, in.error_code, in.root_cause, in.fix_points, in.verification,
      in.tool_version, in.status, in.source_task_id, in.source_build_id, stamp));
  return id;
}

Result<std::vector<WireMemoryEntry>> MemoryManager::get_wire_memory(const MemoryQuery& q) const {
  std::string sql = fmt::format("SELECT {} FROM wire_memory WHERE deleted=0", kWireColumns);
  std::vector<std::string> values;
  // The filters are applied in a fixed order, and a set filter adds its condition and its value
  // together so placeholders and values line up. For example, kind and status set give "... AND
  // kind=? AND status=?", bound to those two values.
  const std::pair<std::string_view, const std::optional<std::string>*> filters[] = {
      {" AND kind=?", &q.kind},         {" AND project_id=?", &q.project_id}, {" AND language=?", &q.language},
      {" AND error_code=?", &q.error_code}, {" AND status=?", &q.status},     {" AND tool_version=?", &q.tool_version},
  };
  for (const auto& [condition, value] : filters) {
    if (!*value) continue;
    sql += condition;
    values.push_back(**value);
  }
  // The limit is formatted into the SQL as an integer, not bound.
  sql += fmt::format(" ORDER BY updated_at DESC, id DESC LIMIT {}", page_limit(q.limit));
  return query_filtered(project_, sql, values, row_to_wire_memory);
}

Result<std::vector<WireMemoryEntry>> MemoryManager::list_wire_memory(std::optional<std::string_view> project_id,
                                                                     std::optional<std::string_view> kind,
                                                                     std::optional<std::string_view> status,
                                                                     std::uint64_t limit, std::uint64_t offset) const {
  std::string sql = fmt::format("SELECT {} FROM wire_memory WHERE deleted=0", kWireColumns);
  std::vector<std::string> values;
  const std::pair<std::string_view, std::optional<std::string_view>> filters[] = {
      {" AND project_id=?", project_id}, {" AND kind=?", kind}, {" AND status=?", status}};
  for (const auto& [condition, value] : filters) {
    if (!value) continue;
    sql += condition;
    values.emplace_back(*value);
  }
  // A limit of 0 takes the page of 50; the offset is clamped like the limit.
  sql += fmt::format(" ORDER BY updated_at DESC, id DESC LIMIT {} OFFSET {}", page_limit(limit), clamp_i64(offset));
  return query_filtered(project_, sql, values, row_to_wire_memory);
}

Status MemoryManager::update_wire_memory(std::string_view entry_id, const MemoryUpdate& u) {
  if (u.status && !memory::is_valid_state(*u.status)) return fail(memory::invalid_valid_state(*u.status));
  // A NULL parameter leaves its column unchanged through COALESCE, while updated_at always
  // changes; a soft-deleted entry counts as not found.
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE wire_memory SET status=COALESCE(?1,status), language=COALESCE(?2,language), "
      "error_code=COALESCE(?3,error_code), root_cause=COALESCE(?4,root_cause), fix_points=COALESCE(?5,fix_points), "
      "verification=COALESCE(?6,verification), tool_version=COALESCE(?7,tool_version), updated_at=?8 "
      "WHERE entry_id=?9 AND deleted=0",
      u.status, u.language, u.error_code, u.root_cause, u.fix_points, u.verification, u.tool_version, now_text(),
      entry_id));
  if (changed == 0) return fail(Error::not_found(fmt::format("wire memory entry {}", entry_id)));
  return ok();
}

Status MemoryManager::soft_delete_wire_memory(std::string_view entry_id) {
  // The row stays in the table, and a later put_wire_memory with the same entry_id revives it;
  // deleting twice makes the second call not_found.
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE wire_memory SET deleted=1, updated_at=?1 WHERE entry_id=?2 AND deleted=0", now_text(), entry_id));
  if (changed == 0) return fail(Error::not_found(fmt::format("wire memory entry {}", entry_id)));
  return ok();
}

Result<std::string> MemoryManager::export_wire_memory(std::string_view project_id) {
  // A limit of 0 takes the default page, so the export holds at most the 50 most recently updated
  // live entries.
  const auto entries = TRY(list_wire_memory(project_id, std::nullopt, std::nullopt, 0, 0));
  // The audit record is written before the audit is read, so the export lists its own export.
  TRY(record_audit("export", project_id, fmt::format("export {} entries", entries.size())));
  const auto audit = TRY(list_audit(project_id));
  json::Value doc = json::Value::object();
  doc["audit"] = json::Value::array();
  for (const auto& a : audit) doc["audit"].push_back(memory::to_json(a));
  doc["entries"] = json::Value::array();
  for (const auto& e : entries) doc["entries"].push_back(memory::to_json(e));
  doc["exported_at"] = now_text();
  doc["project_id"] = std::string(project_id);
  return json::dump(doc);
}

// Unlike the other tables, the audit stores its time as integer milliseconds.
Result<std::int64_t> MemoryManager::record_audit(std::string_view action, std::string_view project_id,
                                                 std::string_view detail) {
  // Details are kept with secrets masked, like the agent's audit.
  TRY(project_.execute("INSERT INTO memory_audit(action,project_id,detail,at_millis) VALUES (?1,?2,?3,?4)", action,
                       project_id, credentials::redact(detail), now_millis()));
  return project_.last_insert_rowid();
}

Result<std::vector<AuditRecord>> MemoryManager::list_audit(std::string_view project_id) const {
  return project_.query(
      "SELECT id,action,project_id,detail,at_millis FROM memory_audit WHERE project_id=?1 ORDER BY at_millis, id",
      row_to_audit, project_id);
}

Result<std::int64_t> MemoryManager::set_memory_share(const ShareRecord& share) {
  // Shares are appended, never updated; share_is_active reads only the newest row, so inserting a
  // revoked row ends sharing.
  TRY(project_.execute(
      "INSERT INTO memory_share(project_id,scope_kind,scope_project,expires_at,version,revoked,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?7)",
      share.project_id, share.scope_kind, share.scope_project, share.expires_at, share.version,
      static_cast<std::int64_t>(share.revoked ? 1 : 0), now_text()));
  return project_.last_insert_rowid();
}

Result<bool> MemoryManager::share_is_active(std::string_view project_id) const {
  const auto latest = TRY(project_.query_row(
      "SELECT revoked, expires_at FROM memory_share WHERE project_id=?1 ORDER BY id DESC LIMIT 1", read_share_state,
      project_id));
  // With no share row, or a revoked newest row, sharing is inactive.
  if (!latest || latest->revoked != 0) return false;
  if (!latest->expires_at) return true;
  // An expiry that does not read as a number counts as no expiry at all.
  const auto expires = parse_i64(*latest->expires_at);
  if (!expires) return true;
  // Compared in milliseconds, inclusively: an expiry equal to now still counts as active.
  return *expires >= now_millis();
}

// ---- public knowledge pool ----------------------------------------------------

Result<std::string> MemoryManager::publish_knowledge(const KnowledgeInput& in) {
  // All three text fields are checked before anything is written; any hit stops the publish.
  for (const std::string* checked : {&in.topic, &in.root_cause, &in.fix_points}) TRY(redaction_check(*checked));
  const std::string id = in.entry_id && !text::is_blank(*in.entry_id) ? *in.entry_id : memory::clock_id("kp-");
  const std::string stamp = now_text();
  // Published entries start verified, not revoked, at pool version 1; reusing an existing entry_id
  // fails on its UNIQUE constraint.
  TRY(project_.execute(
      "INSERT INTO public_knowledge(entry_id,source_entry_id,source_project_hash,topic,root_cause,fix_points,"
      "language,tool_version,status,revoked,pool_version,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'verified',0,1,?9,?9)",
      id, in.source_entry_id, in.source_project_hash, in.topic, in.root_cause, in.fix_points, in.language,
      in.tool_version, stamp));
  // Audited under the public project id, not the source project's.
  TRY(record_audit("knowledge_publish", memory::kPublicProject, fmt::format("publish {}", id)));
  return id;
}

Result<std::vector<KnowledgeEntry>> MemoryManager::retrieve_knowledge(std::optional<std::string_view> query,
                                                                      std::uint64_t limit) const {
  std::string sql =
      "SELECT id,entry_id,source_entry_id,source_project_hash,topic,root_cause,fix_points,COALESCE(language,''),"
      "COALESCE(tool_version,''),status,revoked,pool_version,created_at,updated_at FROM public_knowledge "
      "WHERE revoked=0 AND status='verified'";
  std::vector<std::string> values;
  // A missing or all-blank query lists every live verified entry. Otherwise the trimmed text is
  // matched as a substring of topic, root_cause or fix_points, with all three placeholders bound
  // to the same pattern.
  if (query) {
    const std::string_view q = text::trim(*query);
    if (!q.empty()) {
      sql += " AND (topic LIKE ? OR root_cause LIKE ? OR fix_points LIKE ?)";
      values.assign(3, fmt::format("%{}%", q));
    }
  }
  sql += fmt::format(" ORDER BY id DESC LIMIT {}", page_limit(limit));
  return query_filtered(project_, sql, values, row_to_knowledge);
}

Status MemoryManager::revoke_knowledge(std::string_view entry_id) {
  // The revoked entry is stamped one past the highest pool version present: with versions 1 and 3
  // in the pool it gets 4. current_pool_version gives 1 for an empty pool or a failed query, so a
  // revoke then gets 2.
  const std::int64_t version = current_pool_version() + 1;
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE public_knowledge SET revoked=1, pool_version=?1, updated_at=?2 WHERE entry_id=?3 AND revoked=0", version,
      now_text(), entry_id));
  // An absent or already revoked entry is not_found, and no audit is written.
  if (changed == 0) return fail(Error::not_found(fmt::format("knowledge entry {}", entry_id)));
  TRY(record_audit("knowledge_revoke", memory::kPublicProject, fmt::format("revoke {} -> v{}", entry_id, version)));
  return ok();
}

Status MemoryManager::deprecate_knowledge(std::string_view entry_id) {
  // Neither checks revoked nor changes the pool version; retrieve_knowledge skips the entry
  // through its status filter.
  const std::int64_t changed = TRY(project_.execute(
      "UPDATE public_knowledge SET status='deprecated', updated_at=?1 WHERE entry_id=?2", now_text(), entry_id));
  if (changed == 0) return fail(Error::not_found(fmt::format("knowledge entry {}", entry_id)));
  return ok();
}

std::int64_t MemoryManager::current_pool_version() const {
  // A failed query and an empty result both fall back to 1, so this never reports an error.
  auto v = project_.query_row("SELECT COALESCE(MAX(pool_version),1) FROM public_knowledge", sqlite::integer0);
  if (!v || !*v) return 1;
  return **v;
}

}  // namespace kestro
