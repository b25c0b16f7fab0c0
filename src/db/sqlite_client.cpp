// SQLite through libsqlite3, loaded at run time. The file "<host>/<database>.db" is opened
// read-write and never created (a wrong path fails instead of making an empty database). Any step
// error fails the whole query: a failed INSERT is never answered as a success.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "db/db_client.h"

namespace {

struct sqlite3;
struct sqlite3_stmt;
constexpr int kOk = 0;
constexpr int kRange = 25;
constexpr int kMismatch = 20;
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kNull = 5;
constexpr int kOpenReadWrite = 0x2;
constexpr int kOpenFullMutex = 0x10000;
// Makes bind_text copy the text before it returns, so the bound value does not depend on the
// caller's buffer.
#define SQLITE_TRANSIENT_DESTRUCTOR reinterpret_cast<void (*)(void*)>(-1)

// Filled by SqliteClient::load and shared by reference with its connections, which must not
// outlive the client.
struct SqliteApi {
  int (*open_v2)(const char*, sqlite3**, int, const char*);
  int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
  int (*step)(sqlite3_stmt*);
  int (*column_count)(sqlite3_stmt*);
  const char* (*column_name)(sqlite3_stmt*, int);
  const unsigned char* (*column_text)(sqlite3_stmt*, int);
  int (*column_bytes)(sqlite3_stmt*, int);
  int (*column_type)(sqlite3_stmt*, int);
  int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*));
  int (*bind_int64)(sqlite3_stmt*, int, long long);
  int (*bind_null)(sqlite3_stmt*, int);
  int (*finalize)(sqlite3_stmt*);
  int (*close)(sqlite3*);
  const char* (*errmsg)(sqlite3*);
  int (*busy_timeout)(sqlite3*, int);
};

template <class F>
bool resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// Owns the database handle. sqlite3_close refuses while a statement is open, so run finalizes its
// statement before it returns.
class SqliteConnection : public DbConnection {
 public:
  SqliteConnection(const SqliteApi& api, sqlite3* db) : api_(api), db_(db) {}
  ~SqliteConnection() override { api_.close(db_); }

  RunStatus run(const char* sql, const char* const* params, int count, int timeout_ms,
                JsonPtr* doc) override {
    api_.busy_timeout(db_, timeout_ms);  // a locked file is waited for, within the query bound
    sqlite3_stmt* st = nullptr;
    // Empty or comment-only SQL compiles to kOk with a null statement, and counts as a failure
    // here. With a null last argument, text after the first statement is neither run nor reported.
    if (api_.prepare_v2(db_, sql, -1, &st, nullptr) != kOk || !st) {
      if (st) api_.finalize(st);
      return RunStatus::kFailed;
    }
    RunStatus r = execute(st, params, count, doc);
    api_.finalize(st);
    return r;
  }

 private:
  RunStatus execute(sqlite3_stmt* st, const char* const* params, int count, JsonPtr* doc) {
    for (int i = 0; i < count && params[i]; ++i) {
      long long n = 0;
      int rc;
      // The kind matters: where no column type converts it, SQLite does not find the text '5'
      // equal to the integer 5. n is used only for kInt.
      switch (sqlite_bind_kind(params[i], &n)) {
        case SqliteBind::kNull:
          rc = api_.bind_null(st, i + 1);
          break;
        case SqliteBind::kInt:
          rc = api_.bind_int64(st, i + 1, n);
          break;
        default:
          rc = api_.bind_text(st, i + 1, params[i], -1, SQLITE_TRANSIENT_DESTRUCTOR);
      }
      // With count 3 and SQL that has one parameter, indexes 2 and 3 return kRange and the loop
      // goes on; other errors end the query before its first step.
      if (rc != kOk && rc != kRange)
        return RunStatus::kFailed;  // a parameter the SQL does not use is ignored
    }
    ResultDoc d;
    int cols = -1;
    long long rows = 0;
    // A plain INSERT reaches kDone on the first step and gives a document of 0 rows. An error
    // after some rows returns before *doc is set, so no partial result gets out.
    for (;;) {
      int rc = api_.step(st);
      if (rc == kDone) break;
      // A datatype mismatch (text into an INTEGER PRIMARY KEY) is a value the statement cannot take.
      if (rc != kRow) return rc == kMismatch && count > 0 ? RunStatus::kBadInput : RunStatus::kFailed;
      if (cols < 0) cols = api_.column_count(st);
      d.begin_row();
      ++rows;
      for (int c = 0; c < cols; ++c) {
        // Asked before column_text, whose conversion can make the reported type meaningless.
        if (api_.column_type(st, c) == kNull) {
          d.value(api_.column_name(st, c), nullptr, 0);
          continue;
        }
        // column_text comes first: it may convert the value, and column_bytes then gives the
        // length of that text (the integer 42 gives 2). The pointer lasts only until the next step
        // or finalize, and can be null when memory runs out.
        const unsigned char* t = api_.column_text(st, c);
        int len = api_.column_bytes(st, c);
        d.value(api_.column_name(st, c), reinterpret_cast<const char*>(t), t ? static_cast<size_t>(len) : 0);
      }
    }
    *doc = d.finish(rows);
    return *doc ? RunStatus::kOk : RunStatus::kFailed;
  }

  const SqliteApi& api_;
  sqlite3* db_;
};

// After a successful load, later calls return at once. A failed one leaves lib_ null and can be
// tried again.
class SqliteClient : public DbClient {
 public:
  bool load() override {
    if (loaded_) return true;
    static const char* const kNames[] = {"libsqlite3.so", "libsqlite3.so.0"};
    lib_ = db_open_library(kNames, 2);
    if (!lib_) {
      std::printf("⚠️ SQLite library not found (libsqlite3.so)\n");
      return false;
    }
    bool ok = resolve(lib_, "sqlite3_open_v2", &api_.open_v2) &&
              resolve(lib_, "sqlite3_prepare_v2", &api_.prepare_v2) &&
              resolve(lib_, "sqlite3_step", &api_.step) &&
              resolve(lib_, "sqlite3_column_count", &api_.column_count) &&
              resolve(lib_, "sqlite3_column_name", &api_.column_name) &&
              resolve(lib_, "sqlite3_column_text", &api_.column_text) &&
              resolve(lib_, "sqlite3_column_bytes", &api_.column_bytes) &&
              resolve(lib_, "sqlite3_column_type", &api_.column_type) &&
              resolve(lib_, "sqlite3_bind_text", &api_.bind_text) &&
              resolve(lib_, "sqlite3_bind_int64", &api_.bind_int64) &&
              resolve(lib_, "sqlite3_bind_null", &api_.bind_null) &&
              resolve(lib_, "sqlite3_finalize", &api_.finalize) &&
              resolve(lib_, "sqlite3_close", &api_.close) && resolve(lib_, "sqlite3_errmsg", &api_.errmsg) &&
              resolve(lib_, "sqlite3_busy_timeout", &api_.busy_timeout);
    if (!ok) {
      std::printf("⚠️ Failed to load SQLite functions\n");
      dlclose(lib_);
      lib_ = nullptr;
      return false;
    }
    std::printf("✅ SQLite loaded dynamically\n");
    loaded_ = true;
    return true;
  }

  bool loaded() const override { return loaded_; }

  // Host /data and database shop give /data/shop.db; an empty host gives /shop.db. The timeout is
  // unused here, as run sets it for each query.
  std::unique_ptr<DbConnection> connect(const DbEntry& e, int, std::string* error) override {
    std::string path = e.host + "/" + e.database + ".db";
    sqlite3* db = nullptr;
    int rc = api_.open_v2(path.c_str(), &db, kOpenReadWrite | kOpenFullMutex, nullptr);
    if (rc != kOk) {
      *error = db ? api_.errmsg(db) : "out of memory";
      // A failed open usually still yields a handle. It holds the message, so it is closed only
      // after *error has its copy.
      if (db) api_.close(db);
      return nullptr;
    }
    return std::make_unique<SqliteConnection>(api_, db);
  }

 private:
  void* lib_ = nullptr;
  bool loaded_ = false;
  SqliteApi api_{};
};

}  // namespace

std::unique_ptr<DbClient> make_sqlite_client() {
  return std::make_unique<SqliteClient>();
}
