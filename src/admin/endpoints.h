// The admin server's own endpoints; each fills the answer and returns 0.
#pragma once
#include "wire/answer.h"

// GET "" or "/": web_admin.html of the working directory, or a placeholder page without it.
int admin_page(const EndpointRequest& req, Answer* a);
// GET /stats: the request counters and the cache entry count.
int admin_stats(const EndpointRequest& req, Answer* a);
// GET /config: the configuration document (never the secret).
int admin_config(const EndpointRequest& req, Answer* a);
// GET /backends: every backend with its weight, state, connections, failures and last check.
int admin_backends(const EndpointRequest& req, Answer* a);
