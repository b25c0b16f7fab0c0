// Admin route handlers of the rules engine; each answers on req.fd.
#pragma once
#include "wire/admin_request.h"

void rules_admin_get(const AdminRequest& req);  // GET /rules
