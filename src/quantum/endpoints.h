// HTTP endpoints of the quantum engine: each turns a request into an answer through the process's
// engine (quantum/engine.h) and returns 0.
#pragma once
#include "wire/answer.h"

// GET /api/quantum/search?q=…[&page=P][&limit=L] on the main port. `req.path` must be the raw
// target: q (at most 255 characters up to the next "&") is percent-decoded here, once.
int quantum_public_search(const EndpointRequest& req, Answer* a);
// GET …/quantum/search?q=…[&page=][&limit=][&fuzzy=][&distance=] (admin; q up to 511 characters).
int quantum_admin_search(const EndpointRequest& req, Answer* a);
// GET /quantum/stats (admin).
int quantum_admin_stats(const EndpointRequest& req, Answer* a);
// POST /quantum/load {"file", "hash_size"} (admin).
int quantum_admin_load(const EndpointRequest& req, Answer* a);
// POST /quantum/load_from_db {"host", "port", "dbname", "user", "password", "table",
// "text_columns"} (admin). The password defaults to quantum_db_password and is never echoed.
int quantum_admin_load_db(const EndpointRequest& req, Answer* a);
// DELETE /quantum/clear (admin).
int quantum_admin_clear(const EndpointRequest& req, Answer* a);
