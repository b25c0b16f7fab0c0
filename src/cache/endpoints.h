// HTTP endpoints of the response cache: the hit answer of the request pipeline and the admin
// routes of the cache and the route table. Each fills an Answer; the server sends it.
#pragma once
#include "cache/shm_cache.h"
#include "wire/answer.h"

// The answer to a cache hit: the stored status and content type, Content-Encoding when the body is
// stored coded, Content-Length, "Connection: close" and the server lines; the body is a view into
// the segment, so `lease` must stay held until the answer has been sent. head_only: HEAD.
void cache_hit_answer(const CacheLease& lease, bool head_only, Answer* a);

int cache_admin_report(const EndpointRequest& req, Answer* a);      // GET /cache/report
int cache_admin_url_stats(const EndpointRequest& req, Answer* a);   // GET /url/stats
int cache_admin_expiration(const EndpointRequest& req, Answer* a);  // GET /expiration
int cache_admin_status(const EndpointRequest& req, Answer* a);      // GET /cache/status
int cache_admin_cleanup(const EndpointRequest& req, Answer* a);     // POST /cache/cleanup
int cache_admin_delete_key(const EndpointRequest& req, Answer* a);  // DELETE .../cache?key=
int cache_admin_delete_all(const EndpointRequest& req, Answer* a);  // DELETE .../cache/all
int cache_admin_json_push(const EndpointRequest& req, Answer* a);   // POST .../cache/json
int cache_admin_routes(const EndpointRequest& req, Answer* a);      // GET /routes
