#include "db/db_query.h"

#include <vector>

#include "core/config.h"
#include "db/db_manager.h"

namespace {

// The process's instance: made once at start-up and kept for the life of the process (workers may
// still be in a query while the process exits).
DbManager* g_manager = nullptr;

constexpr const char* kQueryLog = "/var/log/velkora/db_queries.log";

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
  if (!g_manager) g_manager = new DbManager();
  return g_manager->init(entries, c.db_timeout_ms > 0 ? c.db_timeout_ms : 5000, kQueryLog);
}

json_object* db_query(const char* alias, const char* sql, const char* const* params, int count) {
  return g_manager ? g_manager->query(alias, sql, params, count).release() : nullptr;
}

std::string db_stats_json() {
  if (g_manager) return g_manager->stats_json();
  return DbManager().stats_json();
}

std::string db_connections_json() {
  if (g_manager) return g_manager->connections_json();
  return DbManager().connections_json();
}
