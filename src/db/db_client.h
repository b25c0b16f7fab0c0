// The database clients behind the manager: one per kind (PostgreSQL, MySQL/MariaDB, SQLite), each
// loading its client library at run time by file name (nothing is linked, so the server runs where
// none is installed) and running one statement with bound parameters on a connection it opened.
#pragma once
#include <json-c/json.h>

#include <functional>
#include <memory>
#include <string>

#include "common/c_ptr.h"

// One configured database, copied from the configuration when the manager starts.
struct DbEntry {
  std::string alias;
  std::string type;  // "postgres", "mysql", "sqlite" or anything else (listed, never queried)
  std::string host;  // SQLite: the directory of the file; a leading '/' elsewhere: a socket path
  int port = 0;
  std::string database;  // SQLite: the file name without ".db"
  std::string user;
  std::string password;  // never printed, logged or answered
};

enum class RunStatus {
  kOk,      // *doc holds the result document
  kFailed,  // the statement failed; the connection is still good
  // The server refused a parameter's value (a data exception: not a number for an integer column,
  // out of range, a wrong encoding). The caller's input, not a fault; the connection is still good.
  kBadInput,
  kBroken,  // the connection is lost or timed out: the caller replaces it
};

// An open connection. Not thread-safe: the manager gives it to one thread at a time.
class DbConnection {
 public:
  virtual ~DbConnection() = default;
  // Runs sql with `count` parameters (a null entry is SQL NULL) and, on kOk, sets *doc to
  // {"status":"success","data":[row…],"count":N}. Waits at most timeout_ms for the server.
  virtual RunStatus run(const char* sql, const char* const* params, int count, int timeout_ms,
                        JsonPtr* doc) = 0;
  // True when the server still answers (MySQL pool slots check this before use).
  virtual bool alive() { return true; }
  // Runs sql without parameters and hands each row to `row` (values as text, SQL NULL as null),
  // without building a document. PostgreSQL only (others: kFailed).
  virtual RunStatus each_row(const char* sql, int timeout_ms,
                             const std::function<void(const char* const* values, int fields)>& row) {
    (void)sql, (void)timeout_ms, (void)row;
    return RunStatus::kFailed;
  }
  // The client's text for the last failure, first line only ("" when it has none).
  virtual std::string error_text() { return {}; }
};

// The error text of a connect that could not even make a client handle.
constexpr const char* kClientInitFailed = "client init failed";

class DbClient {
 public:
  virtual ~DbClient() = default;
  // Opens the library (once) and resolves its functions, printing the outcome. True when usable.
  // A loaded library stays for the life of the process (its one-time global state included).
  virtual bool load() = 0;
  virtual bool loaded() const = 0;
  // Connects within timeout_ms; null on failure with the client's error text in *error (which never
  // holds the password), or exactly kClientInitFailed when no client handle could be made.
  virtual std::unique_ptr<DbConnection> connect(const DbEntry& e, int timeout_ms, std::string* error) = 0;
};

std::unique_ptr<DbClient> make_postgres_client();
std::unique_ptr<DbClient> make_mysql_client();
std::unique_ptr<DbClient> make_sqlite_client();

// Builds the result document row by row; every value is a JSON string (SQL NULL gives "").
class ResultDoc {
 public:
  ResultDoc();
  bool ok() const { return root_ && data_; }
  void begin_row();
  void value(const char* column, const char* text, size_t len);
  // The finished document with `count` as its count member.
  JsonPtr finish(long long count);

 private:
  JsonPtr root_;
  json_object* data_ = nullptr;  // owned by root_
  json_object* row_ = nullptr;   // owned by data_
  long long rows_ = 0;
};

// Rewrites PostgreSQL-style markers $1 … $N (outside quoted text) into '?' for MySQL, listing for
// each '?' the 0-based parameter it stands for. Returns false for a marker above max_param or more
// than max_markers markers.
bool mysql_markers(const char* sql, int max_param, int max_markers, std::string* out, int* order,
                   int* markers);

// The SQLite binding rule for a parameter: "NULL" → SQL NULL, an optionally signed decimal integer
// that fits 64 bits → that integer, anything else → text.
enum class SqliteBind { kNull, kInt, kText };
SqliteBind sqlite_bind_kind(const char* value, long long* out);

// dlopen of the first file name that opens, with lazy binding; null when none does.
void* db_open_library(const char* const* names, int count);
