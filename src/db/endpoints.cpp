/*
 * Passes the manager's two listings to the answer as JSON, with "Memory error" as the failure
 * text.
 */
#include "db/endpoints.h"

#include "db/db_query.h"

int db_admin_stats(const EndpointRequest&, Answer* a) {
  a->json_document(db_stats_json(), true, "Memory error");
  return 0;
}

int db_admin_connections(const EndpointRequest&, Answer* a) {
  a->json_document(db_connections_json(), true, "Memory error");
  return 0;
}
