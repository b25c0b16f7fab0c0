// The database layer seen by the query actions. This build has no database manager, so every
// query behaves as with no database configured: no document.
#pragma once
#include <json-c/json.h>

// Runs `sql` on the database named `alias` with `count` bound parameters (a null entry is SQL NULL).
// Returns a new JSON document (the caller releases it with json_object_put) or null on any failure.
json_object* db_query(const char* alias, const char* sql, const char* const* params, int count);
