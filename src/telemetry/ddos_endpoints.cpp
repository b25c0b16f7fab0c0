/*
 * Answers each of these admin requests with a 404 on its descriptor, using nothing else from the
 * request.
 */
#include "telemetry/ddos_endpoints.h"

#include "http/wire.h"

void ddos_admin_stats(const AdminRequest& req) {
  send_error(req.fd, 404, "Not Found");
}
void ddos_admin_blacklist(const AdminRequest& req) {
  send_error(req.fd, 404, "Not Found");
}
void ddos_admin_whitelist(const AdminRequest& req) {
  send_error(req.fd, 404, "Not Found");
}
void ddos_admin_unban(const AdminRequest& req) {
  send_error(req.fd, 404, "Not Found");
}
