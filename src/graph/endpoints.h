// HTTP endpoints of the graph store: the public routes under /api/graph/ on the main port and the
// admin routes. Each turns the request into an answer through the process's store
// (graph/graph_store.h) and returns 0. Ids and relations are written as escaped JSON string
// content (bytes that are not UTF-8 as \ufffd); properties texts are JSON values already.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "wire/answer.h"

// GET /api/graph/… on the main port; `req.path` is the raw target (parameters are percent-decoded
// here, once). Routes by the text after "/api/graph/": query, node, edges, stats, neighborhood,
// path; anything else 404 "Graph endpoint not found".
int graph_public_endpoint(const EndpointRequest& req, Answer* a);

// Admin routes (plain JSON answers without a length unless noted).
int graph_admin_get_node(const EndpointRequest& req, Answer* a);   // GET …/graph/node?id=
int graph_admin_get_edges(const EndpointRequest& req, Answer* a);  // GET …/graph/edges?id=&direction=
int graph_admin_stats(const EndpointRequest& req, Answer* a);      // GET /graph/stats
int graph_admin_export(const EndpointRequest& req, Answer* a);     // GET /graph/export (with a length)
int graph_admin_add_node(const EndpointRequest& req, Answer* a);   // POST /graph/node
int graph_admin_add_edge(const EndpointRequest& req, Answer* a);   // POST /graph/edge
// POST /graph/import: reads the rest of the body from `req.fd` up to Content-Length, within
// client_timeout_ms; a length above the region (at least 64 MiB) is refused before anything is read.
int graph_admin_import(const EndpointRequest& req, Answer* a);
int graph_admin_clear(const EndpointRequest& req, Answer* a);  // DELETE /graph/clear
// Partial imports answer 507 (a table or the pool ran out) or 422 (edges naming nodes not stored)
// with {"status":"incomplete","loaded","skipped","failed","nodes":{…},"edges":{…}}.
int graph_admin_delete_node(const EndpointRequest& req, Answer* a);  // DELETE /graph/node?id=
int graph_admin_delete_edge(const EndpointRequest& req,
                            Answer* a);  // DELETE /graph/edge?from=&to=[&relation=]

// Appends s as JSON string content: quotes, backslashes and control bytes escaped, bytes that are
// not UTF-8 as \ufffd.
void graph_json_escape(std::string_view s, std::string* out);
