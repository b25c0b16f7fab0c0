#include "rules/endpoints.h"

#include "http/wire.h"

void rules_admin_get(const AdminRequest& req) {
  send_error(req.fd, 500, "Failed to get rules");
}
