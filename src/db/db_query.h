// The process's database manager, seen by start-up, the query actions and the admin endpoints.
#pragma once
#include <json-c/json.h>

#include <memory>
#include <string>

#include "db/db_client.h"
#include "db/db_manager.h"

struct Config;

// Start-up: copies the configured databases and starts the manager (db_init of the console lines),
// with db_pool_size connections per PostgreSQL entry and the query log at db_query_log, written
// by the asynchronous logger. Returns 0.
int db_init(const Config& c);

// Runs `sql` on the database named `alias` with `count` bound parameters (a null entry is SQL NULL).
// Returns a new JSON document (the caller releases it with json_object_put) or null on any failure.
json_object* db_query(const char* alias, const char* sql, const char* const* params, int count);
// The same with the reason of a failure: kBadInput for a parameter the statement cannot take.
DbOutcome db_query_outcome(const char* alias, const char* sql, const char* const* params, int count,
                           JsonPtr* doc);

// A PostgreSQL connection of the caller's own through the manager's one loaded libpq (null with
// the reason in *error).
std::unique_ptr<DbConnection> db_postgres_connect(const DbEntry& e, int timeout_ms, std::string* error);

// The /db/stats and /db/connections documents ("" when memory ran out).
std::string db_stats_json();
std::string db_connections_json();
