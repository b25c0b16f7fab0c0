// Admin endpoints of request analytics: each turns the request into an answer through the process's
// analytics operations (analytics/analytics.h). With analytics not initialised every route gives the
// counted "disabled" document.
#pragma once
#include "wire/answer.h"

int analytics_admin_stats(const EndpointRequest& req, Answer* a);         // GET /analytics/stats
int analytics_admin_top_routes(const EndpointRequest& req, Answer* a);    // GET ?limit=
int analytics_admin_slow_routes(const EndpointRequest& req, Answer* a);   // GET ?limit=&level=
int analytics_admin_error_routes(const EndpointRequest& req, Answer* a);  // GET ?level=
int analytics_admin_hourly(const EndpointRequest& req, Answer* a);        // GET ?route= (required)
int analytics_admin_cleanup(const EndpointRequest& req, Answer* a);       // DELETE ?days= (required)
int analytics_admin_clear_all(const EndpointRequest& req, Answer* a);     // DELETE
int analytics_admin_watch(const EndpointRequest& req, Answer* a);         // POST {"pattern", "level"}
int analytics_admin_ignore(const EndpointRequest& req, Answer* a);        // POST {"pattern"}
