#include "cache/endpoints.h"

#include "http/wire.h"

void cache_admin_report(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_url_stats(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_expiration(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_status(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_cleanup(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_delete_key(const AdminRequest& req) {
  send_error(req.fd, 404, "Key not found");
}
void cache_admin_delete_all(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
void cache_admin_json_push(const AdminRequest& req) {
  send_error(req.fd, 500, "Failed to store");
}
void cache_admin_routes(const AdminRequest& req) {
  send_error(req.fd, 500, "Memory error");
}
