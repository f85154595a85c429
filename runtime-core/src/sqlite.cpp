/*
 * Wraps the SQLite C API in RAII types. Connection owns a sqlite3 handle and prepares Statements,
 * and each Statement keeps that handle for error messages and change counts. A Statement is bound
 * by position, advanced with step or run, and read column by column. Its accessors check SQLite's
 * storage class strictly instead of letting SQLite convert values. Every driver failure becomes an
 * Error::storage carrying SQLite's message. Moves leave the source with null handles, which
 * sqlite3_finalize and sqlite3_close_v2 accept as no-ops.
 */
#include "kestro/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kestro::sqlite {

// The header's flag constants must equal SQLite's, because open passes its flags to
// sqlite3_open_v2 unchanged.
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(kOpenCreate == SQLITE_OPEN_CREATE);
static_assert(kOpenUri == SQLITE_OPEN_URI);
static_assert(kOpenNoMutex == SQLITE_OPEN_NOMUTEX);

namespace {

// Names the storage class for type errors. Any code other than the four listed reads as Null.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement ------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement this object already held before taking over the other's. Moving an
// object into itself changes nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::driver_error() const { return Error::storage(sqlite3_errmsg(db_)); }

// The message gives the column's actual storage class, its index and its name, with ? when SQLite
// reports no name.
Error Statement::type_error(int col, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::storage(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                    storage_class_name(sqlite3_column_type(stmt_, col)), col,
                                    name ? name : "?", wanted));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the binding. The
// explicit 64-bit length keeps embedded NULs.
Status Statement::bind(int pos, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, pos, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return fail(driver_error());
  return ok();
}

Status Statement::bind(int pos, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, pos, value) != SQLITE_OK) return fail(driver_error());
  return ok();
}

Status Statement::bind(int pos, double value) {
  if (sqlite3_bind_double(stmt_, pos, value) != SQLITE_OK) return fail(driver_error());
  return ok();
}

Status Statement::bind(int pos, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, pos) != SQLITE_OK) return fail(driver_error());
  return ok();
}

// true means a row is ready to read. false means the statement has run to completion.
Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return fail(driver_error());
  }
}

// Steps through and discards any rows. It then returns the number of rows changed by the
// connection's most recent INSERT, UPDATE or DELETE.
Result<std::int64_t> Statement::run() {
  while (TRY(step())) {
  }
  return sqlite3_changes64(db_);
}

// Only a TEXT value is accepted, so an integer column is an error rather than a conversion. The
// length is read after sqlite3_column_text, so embedded NULs survive.
Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// A zero-length blob may come back as a null pointer, which reads as an empty string.
Result<std::string> Statement::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return fail(type_error(col, "blob"));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Status Statement::text_to(int col, std::string& out) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  return ok();
}

// A NULL value clears out and succeeds. Any other non-text class is a type error, and out is left
// untouched.
Status Statement::optional_text_to(int col, std::optional<std::string>& out) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_TEXT) return fail(type_error(col, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  out.emplace(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  return ok();
}

Status Statement::integer_to(int col, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(type_error(col, "integer"));
  out = sqlite3_column_int64(stmt_, col);
  return ok();
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  return std::optional<std::string>{TRY(text(col))};
}

Result<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(type_error(col, "integer"));
  return sqlite3_column_int64(stmt_, col);
}

// An INTEGER is also accepted and converted, so a stored 3 reads as 3.0.
Result<double> Statement::real(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(col, "real"));
  return sqlite3_column_double(stmt_, col);
}

// ---- Connection -----------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  // On failure SQLite may still hand back a handle, which is why db is checked below.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when one was made, carries the reason; it must be closed either way.
    Error e = Error::storage(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(std::move(e));
  }
  // Extended result codes are turned off, so sqlite3_errcode gives primary codes. The busy and
  // damage checks below still mask to the low byte.
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Closes the held connection with close_v2 before taking over the other's handle.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until stray statements are finalised, so a
// dropped connection never leaks its file handle.
Connection::~Connection() { sqlite3_close_v2(db_); }

Error Connection::driver_error() const { return Error::storage(sqlite3_errmsg(db_)); }

// Runs every statement in the batch. The std::string copy provides the NUL terminator that
// sqlite3_exec needs. SQLite's message, when one is given, is freed after being copied into the
// Error.
Status Connection::exec(std::string_view batch) {
  const std::string sql(batch);
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::storage(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return ok();
}

// Compiles only the first statement of the text and ignores anything after it. Text holding only
// whitespace or comments succeeds with a null statement, which is reported here as an error.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return fail(driver_error());
  if (stmt == nullptr) return fail(Error::storage("statement text holds no statement"));
  return Statement(db_, stmt);
}

// Reads the connection's latest error code, so it must be called right after the failing call,
// before another call replaces that code.
bool Connection::last_failure_busy() const { return (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }

bool Connection::last_failure_damaged() const {
  const int code = sqlite3_errcode(db_) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Sets how long SQLite keeps retrying a locked database before it fails with SQLITE_BUSY.
Status Connection::busy_timeout(std::chrono::milliseconds wait) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(wait.count())) != SQLITE_OK) return fail(driver_error());
  return ok();
}

// Both values are connection-wide: the rowid of the last successful insert, and the row count of
// the last change.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace kestro::sqlite
