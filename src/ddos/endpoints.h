// Admin endpoints of DDoS protection: each turns the request into an answer through the process's
// DDoS operations (ddos/ddos.h) and returns 0.
#pragma once
#include "wire/answer.h"

// GET /ddos/stats: the summary, with its Content-Length.
int ddos_admin_stats(const EndpointRequest& req, Answer* a);
// POST /ddos/blacklist {"ip", "reason" (default "manual block"), "duration" (default 3600)}.
int ddos_admin_blacklist(const EndpointRequest& req, Answer* a);
// POST /ddos/whitelist {"ip"}.
int ddos_admin_whitelist(const EndpointRequest& req, Answer* a);
// DELETE .../ddos/whitelist?ip=<address>: unbans (the address is not whitelisted).
int ddos_admin_unban(const EndpointRequest& req, Answer* a);
