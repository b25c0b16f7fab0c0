// Admin routes of DDoS protection; each answers on req.fd (the admin server closes it).
#pragma once
#include "wire/admin_request.h"

void ddos_admin_stats(const AdminRequest& req);      // GET /ddos/stats
void ddos_admin_blacklist(const AdminRequest& req);  // POST /ddos/blacklist {"ip","reason","duration"}
void ddos_admin_whitelist(const AdminRequest& req);  // POST /ddos/whitelist {"ip"}
void ddos_admin_unban(const AdminRequest& req);      // DELETE .../ddos/whitelist?ip=
