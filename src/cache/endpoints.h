// HTTP endpoints of the response cache: the hit answer of the request pipeline and the admin
// routes of the cache and the route table. Each fills an Answer; the server sends it.
#pragma once
#include "cache/shm_cache.h"
#include "wire/answer.h"

#include <cstdint>
#include <string_view>

// What a hit answer needs from the request besides the entry.
struct HitContext {
  bool head_only = false;          // HEAD: the head with the full body's length, no body
  std::string_view if_none_match;  // the request's If-None-Match value, empty when absent
  int64_t now = 0;                 // Unix seconds for Date and Age; 0 reads the clock
};

// The answer to a cache hit: the stored status; the stored answer's own header lines when the entry
// has them (else the stored content type and Content-Encoding); Content-Length, Date, Age,
// "Connection: close" and the server lines. The body is a view into the segment, so `lease` must
// stay held until the answer has been sent. An If-None-Match naming the stored ETag gets 304 with
// the validator and caching lines and no body. Copies only header lines: nothing is allocated.
void cache_hit_answer(const CacheLease& lease, const HitContext& ctx, Answer* a);

int cache_admin_report(const EndpointRequest& req, Answer* a);      // GET /cache/report
int cache_admin_url_stats(const EndpointRequest& req, Answer* a);   // GET /url/stats
int cache_admin_expiration(const EndpointRequest& req, Answer* a);  // GET /expiration
int cache_admin_status(const EndpointRequest& req, Answer* a);      // GET /cache/status
int cache_admin_cleanup(const EndpointRequest& req, Answer* a);     // POST /cache/cleanup
int cache_admin_delete_key(const EndpointRequest& req, Answer* a);  // DELETE .../cache?key=
int cache_admin_delete_all(const EndpointRequest& req, Answer* a);  // DELETE .../cache/all
int cache_admin_json_push(const EndpointRequest& req, Answer* a);   // POST .../cache/json
int cache_admin_routes(const EndpointRequest& req, Answer* a);      // GET /routes
