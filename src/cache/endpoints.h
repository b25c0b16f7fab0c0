// Admin handlers of the response cache and the route table; each answers on req.fd.
#pragma once
#include "wire/admin_request.h"

void cache_admin_report(const AdminRequest& req);      // GET /cache/report
void cache_admin_url_stats(const AdminRequest& req);   // GET /url/stats
void cache_admin_expiration(const AdminRequest& req);  // GET /expiration
void cache_admin_status(const AdminRequest& req);      // GET /cache/status
void cache_admin_cleanup(const AdminRequest& req);     // POST /cache/cleanup
void cache_admin_delete_key(const AdminRequest& req);  // DELETE .../cache?key=
void cache_admin_delete_all(const AdminRequest& req);  // DELETE .../cache/all
void cache_admin_json_push(const AdminRequest& req);   // POST .../cache/json
void cache_admin_routes(const AdminRequest& req);      // GET /routes
