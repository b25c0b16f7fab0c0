#include "db/db_query.h"

// No database is configured in this build: every alias is unknown, which the actions answer as a
// failed query.
json_object* db_query(const char*, const char*, const char* const*, int) {
  return nullptr;
}
