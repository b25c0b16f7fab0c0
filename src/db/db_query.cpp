#include "db/db_query.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/logger.h"

namespace {

// The process's instance: made once at start-up and kept for the life of the process (workers may
// still be in a query while the process exits).
DbManager* g_manager = nullptr;

DbManager& manager() {
  if (!g_manager) g_manager = new DbManager();
  return *g_manager;
}

}  // namespace

int db_init(const Config& c) {
  std::vector<DbEntry> entries;
  for (int i = 0; i < c.database_count && i < kMaxDatabases; ++i) {
    const DatabaseEntry& d = c.databases[i];
    DbEntry e;
    e.alias = d.alias;
    e.type = d.type;
    e.host = d.host;
    e.port = d.port;
    e.database = d.name;
    e.user = d.user;
    e.password = d.password;
    entries.push_back(std::move(e));
  }
  DbManager::Options o;
  o.timeout_ms = c.db_timeout_ms > 0 ? c.db_timeout_ms : 5000;
  o.pg_pool = c.db_pool_size > 0 ? c.db_pool_size : 8;
  // The query log is owner-only (queries carry the values clients sent). A file that cannot be
  // opened leaves the queries unlogged, as a missing directory always did.
  if (c.db_query_log[0] != '\0') {
    int channel = logger_open_file(c.db_query_log, 0600);
    if (channel > 0) {
      o.log = [channel](std::string_view line) { logger_write(channel, line.data(), line.size()); };
    } else if (errno != ENOENT) {
      std::fprintf(stderr, "⚠️ Query log %s: %s\n", c.db_query_log, std::strerror(errno));
    }
  }
  return manager().init(entries, std::move(o));
}

json_object* db_query(const char* alias, const char* sql, const char* const* params, int count) {
  return g_manager ? g_manager->query(alias, sql, params, count).release() : nullptr;
}

DbOutcome db_query_outcome(const char* alias, const char* sql, const char* const* params, int count,
                           JsonPtr* doc) {
  return g_manager ? g_manager->query(alias, sql, params, count, doc) : DbOutcome::kFailed;
}

std::unique_ptr<DbConnection> db_postgres_connect(const DbEntry& e, int timeout_ms, std::string* error) {
  return manager().connect_postgres(e, timeout_ms, error);
}

std::string db_stats_json() {
  if (g_manager) return g_manager->stats_json();
  return DbManager().stats_json();
}

std::string db_connections_json() {
  if (g_manager) return g_manager->connections_json();
  return DbManager().connections_json();
}
