// The database manager: the configured databases (copied once at start: a reload does not change
// them), their client libraries, lazy connections, the MySQL connection pool, the query log and the
// two listings of the admin API.
//
//   DbManager m;                                   // tests make their own
//   m.init(entries, 5000, "/tmp/q.log", 150);
//   JsonPtr doc = m.query("main", "SELECT * FROM t WHERE id = $1", params, 1);   // null: failed
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/c_ptr.h"
#include "db/db_client.h"

class DbManager {
 public:
  static constexpr int kPoolSlots = 150;

  DbManager();
  ~DbManager();
  DbManager(const DbManager&) = delete;
  DbManager& operator=(const DbManager&) = delete;

  // Loads the libraries, prints the entries and fills the pool of each "mysql" entry. Called once,
  // before queries. pool_slots is shared out among the "mysql" entries.
  int init(const std::vector<DbEntry>& entries, int timeout_ms, std::string log_path,
           int pool_slots = kPoolSlots);

  // Runs sql on the entry named alias; null on any failure (unknown alias, library missing,
  // connection or statement error, a parameter that is not UTF-8, no pool slot within the bound).
  JsonPtr query(const char* alias, const char* sql, const char* const* params, int count);

  // The /db/stats and /db/connections documents ("" when memory ran out).
  std::string stats_json() const;
  std::string connections_json() const;

 private:
  enum class Kind { kPostgres, kMysql, kSqlite, kOther };

  struct Entry {
    // Constant after init.
    DbEntry cfg;
    Kind kind = Kind::kOther;
    // Guarded by mu: the entry's own connection (PostgreSQL, SQLite), used by one query at a time.
    std::timed_mutex mu;
    std::unique_ptr<DbConnection> conn;
    std::atomic<bool> connected{false};
  };

  struct Slot {
    int entry = -1;                      // constant after init: the "mysql" entry it serves
    bool busy = false;                   // guarded by pool_mu_
    std::unique_ptr<DbConnection> conn;  // touched only by the slot's lease holder (or init)
    std::atomic<bool> has_conn{false};   // mirrors conn for the listings
  };

  DbClient* client(Kind k);
  bool ensure_loaded(DbClient* c);
  JsonPtr query_own(Entry& e, const char* sql, const char* const* params, int count);
  JsonPtr query_pooled(int index, const char* sql, const char* const* params, int count);
  int acquire_slot(int entry, int timeout_ms);
  void release_slot(int slot);
  void fill_pool(int entry);
  void log_query(const Entry& e, const char* sql, const char* const* params, int count) const;
  void entry_list(class JsonText& t) const;

  // Constant after init.
  std::unique_ptr<DbClient> pg_, mysql_, sqlite_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int timeout_ms_ = 5000;
  std::string log_path_;

  std::mutex load_mu_;  // guards loading a library on first use

  mutable std::mutex pool_mu_;  // guards every Slot::busy
  std::condition_variable pool_cv_;
};

// One line of the query log, without its line feed: "[time] DB: alias | Query: sql | $1: v …", with
// control characters written as \xNN so a query is always one line.
std::string db_log_line(long time, const char* alias, const char* sql, const char* const* params, int count);

// True when text is well-formed UTF-8.
bool db_valid_utf8(const char* text);
