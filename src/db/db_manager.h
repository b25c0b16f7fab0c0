// The database manager: the configured databases (copied once at start: a reload does not change
// them), their client libraries, a pool of connections per entry, the query log and the two listings
// of the admin API.
//
//   DbManager m;                                   // tests make their own
//   DbManager::Options o;
//   o.log = [](std::string_view line) { … };       // one whole line, line feed included
//   m.init(entries, o);
//   JsonPtr doc;
//   DbOutcome r = m.query("main", "SELECT * FROM t WHERE id = $1", params, 1, &doc);
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_ptr.h"
#include "db/db_client.h"

enum class DbOutcome {
  kOk,        // the document is set
  kBadInput,  // a parameter the statement cannot take (not UTF-8, not a number, out of range …)
  kFailed,    // anything else: unknown alias, library missing, connection or statement error
};

class DbManager {
 public:
  struct Options {
    int timeout_ms = 5000;  // each connect, each answer, each wait for a free connection
    int mysql_slots = 150;  // MySQL connections in all, shared out among the "mysql" entries
    int pg_pool = 8;        // connections of each "postgres" entry, opened on first use
    // Receives each query-log line; called outside every lock of the manager. Null: no log.
    std::function<void(std::string_view line)> log;
  };

  DbManager();
  ~DbManager();
  DbManager(const DbManager&) = delete;
  DbManager& operator=(const DbManager&) = delete;

  // Loads the libraries, prints the entries and fills the pool of each "mysql" entry. Called once,
  // before queries.
  int init(const std::vector<DbEntry>& entries, Options options);

  // Runs sql on the entry named alias with `count` bound parameters (a null entry is SQL NULL).
  DbOutcome query(const char* alias, const char* sql, const char* const* params, int count, JsonPtr* doc);
  // The same, the document or null on any failure.
  JsonPtr query(const char* alias, const char* sql, const char* const* params, int count);

  // The /db/stats and /db/connections documents ("" when memory ran out).
  std::string stats_json() const;
  std::string connections_json() const;

  // A connection of its own to a PostgreSQL server outside the entries (the quantum engine's
  // database load), through the one loaded libpq. Null with the reason in *error.
  std::unique_ptr<DbConnection> connect_postgres(const DbEntry& e, int timeout_ms, std::string* error);

 private:
  enum class Kind { kPostgres, kMysql, kSqlite, kOther };

  struct Slot {
    bool busy = false;                   // guarded by the pool's mu
    std::unique_ptr<DbConnection> conn;  // touched only by the slot's lease holder (or init)
    std::atomic<bool> has_conn{false};   // mirrors conn for the listings
  };

  // The connections of one entry: MySQL its share of the slots (filled at start), PostgreSQL
  // pg_pool of them, SQLite one (its connection serialises the queries), others none. A query
  // leases a slot for its whole run; the pool's mutex is held only to take or give back a slot.
  struct Entry {
    // Constant after init.
    DbEntry cfg;
    Kind kind = Kind::kOther;
    std::vector<std::unique_ptr<Slot>> slots;
    mutable std::mutex mu;  // guards every Slot::busy of this entry
    std::condition_variable cv;
    std::atomic<int> open{0};  // slots holding a connection: "connected" is open > 0
  };

  DbClient* client(Kind k);
  bool ensure_loaded(DbClient* c);
  DbOutcome run_pooled(Entry& e, const char* sql, const char* const* params, int count, JsonPtr* doc);
  int acquire_slot(Entry& e, int timeout_ms);
  void release_slot(Entry& e, int slot);
  void drop(Entry& e, Slot& s);
  void drop_idle(Entry& e);
  void fill_pool(Entry& e);
  void log_query(const Entry& e, const char* sql, const char* const* params, int count) const;
  void entry_list(class JsonText& t) const;

  // Constant after init.
  std::unique_ptr<DbClient> pg_, mysql_, sqlite_;
  std::vector<std::unique_ptr<Entry>> entries_;
  Options opt_;

  std::mutex load_mu_;  // guards loading a library on first use
};

// Formats one line of the query log into buf (line feed included, cut at size - 1 bytes): "[time]
// DB: alias | Query: sql | $1: v …", with control characters written as \xNN so a query is always
// one line. Returns its length.
size_t db_log_line(char* buf, size_t size, long time, const char* alias, const char* sql,
                   const char* const* params, int count);

// True when text is well-formed UTF-8.
bool db_valid_utf8(const char* text);
