// GET /metrics on the admin port: the Prometheus text exposition format (0.0.4), built at scrape
// time from counters the engines already keep, so the request path does no extra work for it.
#pragma once
#include <string>

#include "wire/answer.h"

int admin_metrics(const EndpointRequest& req, Answer* a);

// The exposition text itself (the endpoint's body); "" when memory ran out.
std::string metrics_text();
