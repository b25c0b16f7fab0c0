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

void append_printable(std::string* out, const char* s) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", *p);
      out->append(esc);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
}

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

std::string db_log_line(long time, const char* alias, const char* sql, const char* const* params, int count) {
  std::string line = "[" + std::to_string(time) + "] DB: ";
  append_printable(&line, alias);
  line += " | Query: ";
  append_printable(&line, sql);
  for (int i = 0; i < count; ++i) {
    line += " | $" + std::to_string(i + 1) + ": ";
    append_printable(&line, params[i] ? params[i] : "NULL");
  }
  return line;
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
  slots_.clear();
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

int DbManager::init(const std::vector<DbEntry>& entries, int timeout_ms, std::string log_path,
                    int pool_slots) {
  timeout_ms_ = timeout_ms;
  log_path_ = std::move(log_path);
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

  // The slots are shared out among the "mysql" entries and each slot is tagged with its entry, so a
  // query never runs on a connection to another database.
  int given = 0, seen = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->kind != Kind::kMysql) continue;
    int share = pool_slots / mysql_entries + (seen++ < pool_slots % mysql_entries ? 1 : 0);
    for (int s = 0; s < share; ++s) {
      auto slot = std::make_unique<Slot>();
      slot->entry = static_cast<int>(i);
      slots_.push_back(std::move(slot));
    }
    given += share;
    if (mysql_->loaded()) fill_pool(static_cast<int>(i));
  }
  std::printf("✅ DB Manager initialized (%d connections)\n", static_cast<int>(entries_.size()));
  std::fflush(stdout);
  return 0;
}

// Connects the entry's slots in order and stops at the first failure: a server that is down or
// silent costs one connect bound at start-up, and the slots left empty connect on first use.
void DbManager::fill_pool(int entry) {
  const DbEntry& d = entries_[static_cast<size_t>(entry)]->cfg;
  std::printf("🔧 Creating MySQL pool for %s...\n", d.alias.c_str());
  int total = 0, filled = 0;
  for (auto& s : slots_) total += s->entry == entry;
  int n = 0;
  for (auto& s : slots_) {
    if (s->entry != entry) continue;
    std::string error;
    s->conn = mysql_->connect(d, timeout_ms_, &error);
    if (!s->conn && error == kClientInitFailed) {
      std::printf("❌ MySQL init failed for pool slot %d\n", n);
      break;
    }
    if (!s->conn) {
      std::printf("❌ MySQL connection failed for pool slot %d: %s\n", n, error.c_str());
      break;
    }
    s->has_conn.store(true);
    ++filled;
    if (n % 10 == 0 || n == total - 1) std::printf("   ✅ Pool slots: %d/%d connected\n", filled, total);
    ++n;
  }
  if (filled > 0) {
    entries_[static_cast<size_t>(entry)]->connected.store(true);
    std::printf("✅ MySQL Connection Pool initialized: %d connections\n", filled);
  } else {
    std::printf("❌ Failed to initialize connection pool\n");
  }
}

JsonPtr DbManager::query(const char* alias, const char* sql, const char* const* params, int count) {
  if (!alias || !sql) return nullptr;
  int index = -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->cfg.alias == alias) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return nullptr;
  // A value the database would reject or mangle fails here, the same for every kind.
  for (int i = 0; i < count; ++i)
    if (params[i] && !db_valid_utf8(params[i])) return nullptr;
  Entry& e = *entries_[static_cast<size_t>(index)];
  DbClient* c = client(e.kind);
  if (!c || !ensure_loaded(c)) return nullptr;
  WokenOnAnswer woken;
  return e.kind == Kind::kMysql ? query_pooled(index, sql, params, count) : query_own(e, sql, params, count);
}

JsonPtr DbManager::query_own(Entry& e, const char* sql, const char* const* params, int count) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  // Waiting behind a query on a silent server gives up at the same bound.
  std::unique_lock<std::timed_mutex> lk(e.mu, deadline);
  if (!lk.owns_lock()) return nullptr;
  if (!e.conn) {
    std::string error;
    e.conn = client(e.kind)->connect(e.cfg, remaining_ms(deadline), &error);
    if (!e.conn) return nullptr;
    e.connected.store(true);
  }
  log_query(e, sql, params, count);
  JsonPtr doc;
  RunStatus st = e.conn->run(sql, params, count, remaining_ms(deadline), &doc);
  if (st == RunStatus::kBroken) {  // the next query connects again
    e.conn.reset();
    e.connected.store(false);
  }
  return st == RunStatus::kOk ? std::move(doc) : nullptr;
}

JsonPtr DbManager::query_pooled(int index, const char* sql, const char* const* params, int count) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  int si = acquire_slot(index, timeout_ms_);
  if (si < 0) return nullptr;
  struct Lease {
    DbManager* m;
    int slot;
    ~Lease() { m->release_slot(slot); }
  } lease{this, si};
  Slot& s = *slots_[static_cast<size_t>(si)];
  Entry& e = *entries_[static_cast<size_t>(index)];
  if (s.conn && !s.conn->alive()) {
    s.conn.reset();
    s.has_conn.store(false);
  }
  if (!s.conn) {
    std::string error;
    s.conn = mysql_->connect(e.cfg, remaining_ms(deadline), &error);
    if (!s.conn) return nullptr;
    s.has_conn.store(true);
    e.connected.store(true);
  }
  log_query(e, sql, params, count);
  JsonPtr doc;
  RunStatus st = s.conn->run(sql, params, count, remaining_ms(deadline), &doc);
  if (st == RunStatus::kBroken) {
    s.conn.reset();
    s.has_conn.store(false);
  }
  return st == RunStatus::kOk ? std::move(doc) : nullptr;
}

int DbManager::acquire_slot(int entry, int timeout_ms) {
  std::unique_lock<std::mutex> lk(pool_mu_);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = *slots_[i];
      if (s.entry == entry && !s.busy) {
        s.busy = true;
        return static_cast<int>(i);
      }
    }
    if (pool_cv_.wait_until(lk, deadline) == std::cv_status::timeout) return -1;
  }
}

void DbManager::release_slot(int slot) {
  {
    std::lock_guard<std::mutex> lk(pool_mu_);
    slots_[static_cast<size_t>(slot)]->busy = false;
  }
  // Every waiter looks again: the freed slot may serve only some of them (its entry's).
  pool_cv_.notify_all();
}

// One open-append-close per line and one write, so lines of concurrent queries never interleave.
// The server makes the file owner-only; a file that cannot be opened is skipped.
void DbManager::log_query(const Entry& e, const char* sql, const char* const* params, int count) const {
  if (log_path_.empty()) return;
  std::string line =
      db_log_line(static_cast<long>(std::time(nullptr)), e.cfg.alias.c_str(), sql, params, count);
  line.push_back('\n');
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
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
    t.add("\", \"connected\": %s}", e.connected.load() ? "true" : "false");
  }
  t.add("]");
}

std::string DbManager::stats_json() const {
  int total = 0, active = 0;
  {
    std::lock_guard<std::mutex> lk(pool_mu_);
    for (const auto& s : slots_) {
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
