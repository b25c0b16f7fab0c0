#include "db/db_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Server workers run SCHED_BATCH, whose wake-up never preempts the thread on the core. A worker
// waiting for a database's answer then stays asleep past it until that thread's slice ends
// (milliseconds per query on a busy machine): for the query it is an ordinary thread again.
class WokenOnAnswer {
 public:
  WokenOnAnswer() {
    if (pthread_getschedparam(pthread_self(), &policy_, &param_) == 0 && policy_ == SCHED_BATCH) {
      sched_param other{};
      changed_ = pthread_setschedparam(pthread_self(), SCHED_OTHER, &other) == 0;
    }
  }
  ~WokenOnAnswer() {
    if (changed_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  WokenOnAnswer(const WokenOnAnswer&) = delete;
  WokenOnAnswer& operator=(const WokenOnAnswer&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool changed_ = false;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

}  // namespace

size_t db_log_line(char* buf, size_t size, long time, const char* alias, const char* sql,
                   const char* const* params, int count) {
  if (size == 0) return 0;
  size_t n = 0;
  auto put = [&](const char* text, bool escape) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && n + 1 < size; ++p) {
      if (escape && (*p < 0x20 || *p == 0x7f)) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", *p);
        for (int i = 0; i < 4 && n + 1 < size; ++i) buf[n++] = esc[i];
      } else {
        buf[n++] = static_cast<char>(*p);
      }
    }
  };
  char num[32];
  std::snprintf(num, sizeof num, "[%ld] DB: ", time);
  put(num, false);
  put(alias, true);
  put(" | Query: ", false);
  put(sql, true);
  for (int i = 0; i < count; ++i) {
    std::snprintf(num, sizeof num, " | $%d: ", i + 1);
    put(num, false);
    put(params[i] ? params[i] : "NULL", true);
  }
  buf[n++] = '\n';  // always fits: the text above stops one byte early
  return n;
}

bool db_valid_utf8(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned c = *p;
    int more;
    unsigned min;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminator
      c = (c << 6) | (*p & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

DbManager::DbManager()
    : pg_(make_postgres_client()), mysql_(make_mysql_client()), sqlite_(make_sqlite_client()) {}

// Connections close while their clients are still there (members die in reverse order).
DbManager::~DbManager() {
  entries_.clear();
}

DbClient* DbManager::client(Kind k) {
  switch (k) {
    case Kind::kPostgres:
      return pg_.get();
    case Kind::kMysql:
      return mysql_.get();
    case Kind::kSqlite:
      return sqlite_.get();
    default:
      return nullptr;
  }
}

bool DbManager::ensure_loaded(DbClient* c) {
  std::lock_guard<std::mutex> lk(load_mu_);
  return c->loaded() || c->load();
}

int DbManager::init(const std::vector<DbEntry>& entries, Options options) {
  opt_ = std::move(options);
  std::printf("🗄️ Initializing DB Manager...\n");
  ensure_loaded(mysql_.get());
  ensure_loaded(pg_.get());
  ensure_loaded(sqlite_.get());

  int mysql_entries = 0;
  for (const DbEntry& d : entries) {
    auto e = std::make_unique<Entry>();
    e->cfg = d;
    e->kind = d.type == "postgres" ? Kind::kPostgres
              : d.type == "mysql"  ? Kind::kMysql
              : d.type == "sqlite" ? Kind::kSqlite
                                   : Kind::kOther;
    if (e->kind == Kind::kMysql) ++mysql_entries;
    std::printf("   📌 DB: %s (%s) → %s:%d/%s\n", d.alias.c_str(), d.type.c_str(), d.host.c_str(), d.port,
                d.database.c_str());
    entries_.push_back(std::move(e));
  }

  // The MySQL slots are shared out among the "mysql" entries; each entry's slots are its own, so a
  // query never runs on a connection to another database.
  int seen = 0;
  for (auto& e : entries_) {
    int slots = 0;
    switch (e->kind) {
      case Kind::kMysql:
        slots = opt_.mysql_slots / mysql_entries + (seen++ < opt_.mysql_slots % mysql_entries ? 1 : 0);
        break;
      case Kind::kPostgres:
        slots = opt_.pg_pool < 1 ? 1 : opt_.pg_pool;
        break;
      case Kind::kSqlite:
        slots = 1;
        break;
      case Kind::kOther:
        break;
    }
    for (int s = 0; s < slots; ++s) e->slots.push_back(std::make_unique<Slot>());
    if (e->kind == Kind::kMysql && mysql_->loaded()) fill_pool(*e);
  }
  std::printf("✅ DB Manager initialized (%d connections)\n", static_cast<int>(entries_.size()));
  std::fflush(stdout);
  return 0;
}

// Connects the entry's slots in order and stops at the first failure: a server that is down or
// silent costs one connect bound at start-up, and the slots left empty connect on first use.
void DbManager::fill_pool(Entry& e) {
  const DbEntry& d = e.cfg;
  std::printf("🔧 Creating MySQL pool for %s...\n", d.alias.c_str());
  int total = static_cast<int>(e.slots.size()), filled = 0;
  for (int n = 0; n < total; ++n) {
    Slot& s = *e.slots[static_cast<size_t>(n)];
    std::string error;
    s.conn = mysql_->connect(d, opt_.timeout_ms, &error);
    if (!s.conn && error == kClientInitFailed) {
      std::printf("❌ MySQL init failed for pool slot %d\n", n);
      break;
    }
    if (!s.conn) {
      std::printf("❌ MySQL connection failed for pool slot %d: %s\n", n, error.c_str());
      break;
    }
    s.has_conn.store(true);
    e.open.fetch_add(1);
    ++filled;
    if (n % 10 == 0 || n == total - 1) std::printf("   ✅ Pool slots: %d/%d connected\n", filled, total);
  }
  if (filled > 0) {
    std::printf("✅ MySQL Connection Pool initialized: %d connections\n", filled);
  } else {
    std::printf("❌ Failed to initialize connection pool\n");
  }
}

JsonPtr DbManager::query(const char* alias, const char* sql, const char* const* params, int count) {
  JsonPtr doc;
  return query(alias, sql, params, count, &doc) == DbOutcome::kOk ? std::move(doc) : nullptr;
}

DbOutcome DbManager::query(const char* alias, const char* sql, const char* const* params, int count,
                           JsonPtr* doc) {
  if (!alias || !sql) return DbOutcome::kFailed;
  Entry* e = nullptr;
  for (auto& x : entries_) {
    if (x->cfg.alias == alias) {
      e = x.get();
      break;
    }
  }
  if (!e) return DbOutcome::kFailed;
  // A value the database would reject or mangle is the caller's, the same for every kind.
  for (int i = 0; i < count; ++i)
    if (params[i] && !db_valid_utf8(params[i])) return DbOutcome::kBadInput;
  DbClient* c = client(e->kind);
  if (!c || e->slots.empty() || !ensure_loaded(c)) return DbOutcome::kFailed;
  WokenOnAnswer woken;
  return run_pooled(*e, sql, params, count, doc);
}

DbOutcome DbManager::run_pooled(Entry& e, const char* sql, const char* const* params, int count,
                                JsonPtr* doc) {
  auto deadline = Clock::now() + std::chrono::milliseconds(opt_.timeout_ms);
  int si = acquire_slot(e, opt_.timeout_ms);
  if (si < 0) return DbOutcome::kFailed;
  struct Lease {
    DbManager* m;
    Entry& e;
    int slot;
    ~Lease() { m->release_slot(e, slot); }
  } lease{this, e, si};
  Slot& s = *e.slots[static_cast<size_t>(si)];
  if (s.conn && e.kind == Kind::kMysql && !s.conn->alive()) drop(e, s);
  if (!s.conn) {
    std::string error;
    s.conn = client(e.kind)->connect(e.cfg, remaining_ms(deadline), &error);
    if (!s.conn) return DbOutcome::kFailed;
    s.has_conn.store(true);
    e.open.fetch_add(1);
  }
  log_query(e, sql, params, count);
  RunStatus st = s.conn->run(sql, params, count, remaining_ms(deadline), doc);
  if (st == RunStatus::kBroken) {
    // A lost connection mostly means the server restarted or dropped its sessions: the idle ones
    // are dropped too, so that each does not fail a query of its own before it is replaced.
    drop(e, s);
    drop_idle(e);
  }
  return st == RunStatus::kOk         ? DbOutcome::kOk
         : st == RunStatus::kBadInput ? DbOutcome::kBadInput
                                      : DbOutcome::kFailed;
}

void DbManager::drop(Entry& e, Slot& s) {
  if (!s.conn) return;
  s.conn.reset();
  s.has_conn.store(false);
  e.open.fetch_sub(1);
}

void DbManager::drop_idle(Entry& e) {
  std::vector<std::unique_ptr<DbConnection>> gone;
  {
    std::lock_guard<std::mutex> lk(e.mu);
    for (auto& s : e.slots) {
      if (s->busy || !s->conn) continue;
      gone.push_back(std::move(s->conn));
      s->has_conn.store(false);
      e.open.fetch_sub(1);
    }
  }
  // Closed outside the lock: a close may wait on the socket.
}

// The first free slot that holds a connection, else the first free one: at low concurrency the
// same few connections serve every query and the others are never opened.
int DbManager::acquire_slot(Entry& e, int timeout_ms) {
  std::unique_lock<std::mutex> lk(e.mu);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int empty = -1;
    for (size_t i = 0; i < e.slots.size(); ++i) {
      Slot& s = *e.slots[i];
      if (s.busy) continue;
      if (s.has_conn.load(std::memory_order_relaxed)) {
        s.busy = true;
        return static_cast<int>(i);
      }
      if (empty < 0) empty = static_cast<int>(i);
    }
    if (empty >= 0) {
      e.slots[static_cast<size_t>(empty)]->busy = true;
      return empty;
    }
    if (e.cv.wait_until(lk, deadline) == std::cv_status::timeout) return -1;
  }
}

void DbManager::release_slot(Entry& e, int slot) {
  {
    std::lock_guard<std::mutex> lk(e.mu);
    e.slots[static_cast<size_t>(slot)]->busy = false;
  }
  e.cv.notify_one();  // any waiter of this entry can use any of its slots
}

// The line is formatted on the caller's stack and handed to the sink (the asynchronous logger in
// the server), outside every lock: the query never waits on the disk.
void DbManager::log_query(const Entry& e, const char* sql, const char* const* params, int count) const {
  if (!opt_.log) return;
  char line[8192];
  size_t n = db_log_line(line, sizeof line, static_cast<long>(std::time(nullptr)), e.cfg.alias.c_str(), sql,
                         params, count);
  opt_.log(std::string_view(line, n));
}

std::unique_ptr<DbConnection> DbManager::connect_postgres(const DbEntry& e, int timeout_ms,
                                                          std::string* error) {
  if (!ensure_loaded(pg_.get())) {
    *error = "PostgreSQL library not loaded";
    return nullptr;
  }
  return pg_->connect(e, timeout_ms, error);
}

void DbManager::entry_list(JsonText& t) const {
  t.add("[");
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    t.add("%s{\"alias\": \"", i ? ", " : "");
    t.escaped(e.cfg.alias.c_str());
    t.add("\", \"type\": \"");
    t.escaped(e.cfg.type.c_str());
    t.add("\", \"host\": \"");
    t.escaped(e.cfg.host.c_str());
    t.add("\", \"port\": %d, \"database\": \"", e.cfg.port);
    t.escaped(e.cfg.database.c_str());
    t.add("\", \"connected\": %s}", e.open.load() > 0 ? "true" : "false");
  }
  t.add("]");
}

std::string DbManager::stats_json() const {
  // The pooled servers' connections (MySQL and PostgreSQL; an SQLite file is not a connection).
  int total = 0, active = 0;
  for (const auto& e : entries_) {
    if (e->kind != Kind::kMysql && e->kind != Kind::kPostgres) continue;
    std::lock_guard<std::mutex> lk(e->mu);
    for (const auto& s : e->slots) {
      total += s->has_conn.load() ? 1 : 0;
      active += s->busy ? 1 : 0;
    }
  }
  JsonText t(512);
  t.add("{\"status\": \"success\", \"db_count\": %d, \"connections\": ", static_cast<int>(entries_.size()));
  entry_list(t);
  t.add(", \"pool\": {\"total_connections\": %d, \"active_connections\": %d}}", total, active);
  return t.str();
}

std::string DbManager::connections_json() const {
  JsonText t(512);
  t.add("{\"status\": \"success\", \"total\": %d, \"connections\": ", static_cast<int>(entries_.size()));
  entry_list(t);
  t.add("}");
  return t.str();
}
