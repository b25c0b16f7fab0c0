// Admin endpoints of the database manager: the two listings, each 200 application/json with its
// Content-Length.
#pragma once
#include "wire/answer.h"

// GET /db/stats: the entries and the MySQL pool's use.
int db_admin_stats(const EndpointRequest& req, Answer* a);
// GET /db/connections: the entries.
int db_admin_connections(const EndpointRequest& req, Answer* a);
