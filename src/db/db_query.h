// The process's database manager, seen by start-up, the query actions and the admin endpoints.
#pragma once
#include <json-c/json.h>

#include <string>

struct Config;

// Start-up: copies the configured databases and starts the manager (db_init of the console lines).
// Returns 0.
int db_init(const Config& c);

// Runs `sql` on the database named `alias` with `count` bound parameters (a null entry is SQL NULL).
// Returns a new JSON document (the caller releases it with json_object_put) or null on any failure.
json_object* db_query(const char* alias, const char* sql, const char* const* params, int count);

// The /db/stats and /db/connections documents ("" when memory ran out).
std::string db_stats_json();
std::string db_connections_json();
