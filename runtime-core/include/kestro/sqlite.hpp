// A thin owner layer over the SQLite C API: one connection, statements
// prepared per call, positional parameters, strict column readers. Every
// driver failure comes back as Error Storage carrying the driver's own text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestro/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestro::sqlite {

// The values of SQLITE_OPEN_*; kept here so callers need not include sqlite3.h.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenNoMutex = 0x00008000;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as in ?1, ?2, ... Texts are copied by the driver.
  Status bind(int pos, std::string_view text);
  Status bind(int pos, const std::string& text) { return bind(pos, std::string_view(text)); }
  Status bind(int pos, const char* text) { return bind(pos, std::string_view(text)); }
  Status bind(int pos, std::int64_t value);
  Status bind(int pos, int value) { return bind(pos, static_cast<std::int64_t>(value)); }
  Status bind(int pos, double value);
  Status bind(int pos, std::nullptr_t);
  template <class T>
  Status bind(int pos, const std::optional<T>& value) {
    if (!value) return bind(pos, nullptr);
    return bind(pos, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Status bind_all(const A&... args) {
    int pos = 0;
    Status st = ok();
    ((st = st ? bind(++pos, args) : st), ...);
    return st;
  }

  // Advances one row: true when a row is ready to be read, false when done.
  Result<bool> step();
  // Steps to the end and returns the rows changed by this statement.
  Result<std::int64_t> run();

  // Strict readers: a value of another storage class (NULL included) fails
  // with Storage, except that real() also takes an integer.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<std::int64_t> integer(int col) const;
  Result<double> real(int col) const;
  // The bytes of a BLOB column (a value of another class fails like the others).
  Result<std::string> blob(int col) const;
  // The same readers writing into a field in place, for rows read by the
  // hundred (query_into), where each moved temporary shows.
  Status text_to(int col, std::string& out) const;
  Status optional_text_to(int col, std::optional<std::string>& out) const;
  Status integer_to(int col, std::int64_t& out) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error driver_error() const;
  Error type_error(int col, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (and with kOpenCreate creates) the database file. On failure
  // nothing stays open.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of a batch text in order; results are dropped.
  Status exec(std::string_view batch);
  Result<Statement> prepare(std::string_view sql);
  Status busy_timeout(std::chrono::milliseconds wait);
  // Whether the last failure was a lock held by another connection
  // (SQLITE_BUSY), one this connection did not or could no longer wait for.
  bool last_failure_busy() const;
  // Whether the last failure was the file itself: not a database, or a
  // malformed image (SQLITE_NOTADB, SQLITE_CORRUPT). Read it right after the
  // call that failed; a busy, full, read-only or unopenable file is not.
  bool last_failure_damaged() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Prepare, bind ?1.. in order, run to the end; returns the rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... params) {
    Statement stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    return stmt.run();
  }

  // Every row, each read by `read(const Statement&) -> Result<T>`; the first
  // row that fails to read fails the whole query.
  template <class F, class... A>
  auto query(std::string_view sql, F&& read, const A&... params)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    Statement stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    std::vector<T> rows;
    while (TRY(stmt.step())) rows.push_back(TRY(read(std::as_const(stmt))));
    return rows;
  }

  // Every row as a T filled in place by `fill(const Statement&, T&) -> Status`,
  // with query()'s rules.
  template <class T, class F, class... A>
  Result<std::vector<T>> query_into(std::string_view sql, F&& fill, const A&... params) {
    Statement stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    std::vector<T> rows;
    while (TRY(stmt.step())) TRY(fill(std::as_const(stmt), rows.emplace_back()));
    return rows;
  }

  // The first row only, or absent when the query yields none.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& read, const A&... params)
      -> Result<std::optional<typename std::invoke_result_t<F&, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Statement&>::value_type;
    Statement stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    if (!TRY(stmt.step())) return std::optional<T>{};
    return std::optional<T>{TRY(read(std::as_const(stmt)))};
  }

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error driver_error() const;

  sqlite3* db_ = nullptr;
};

// Column readers for query() and query_row().
inline Result<std::string> text0(const Statement& s) { return s.text(0); }
inline Result<std::int64_t> integer0(const Statement& s) { return s.integer(0); }

}  // namespace kestro::sqlite
