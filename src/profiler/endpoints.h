// Admin endpoints of the route profiler (profiler/profiler.h).
#pragma once
#include "wire/answer.h"

int profiler_admin_report(const EndpointRequest& req, Answer* a);  // GET /performance
int profiler_admin_recommendations(const EndpointRequest& req,
                                   Answer* a);                        // GET /performance/recommendations
int profiler_admin_dashboard(const EndpointRequest& req, Answer* a);  // GET /performance/dashboard
