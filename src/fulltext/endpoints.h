// HTTP faces of the full-text engine: admin routes and the public "/api/search/" route.
#pragma once
#include "wire/answer.h"

// Admin port.
int ft_admin_index_create(const EndpointRequest& req, Answer* a);  // POST /ft/index/create
int ft_admin_index_list(const EndpointRequest& req, Answer* a);    // GET /ft/index/list
int ft_admin_index_stats(const EndpointRequest& req, Answer* a);   // GET /ft/index/stats?index=
int ft_admin_index_drop(const EndpointRequest& req, Answer* a);    // DELETE /ft/index/drop?index=
int ft_admin_add(const EndpointRequest& req, Answer* a);           // POST /ft/index/add
int ft_admin_batch(const EndpointRequest& req, Answer* a);         // POST /ft/index/batch
int ft_admin_search(const EndpointRequest& req, Answer* a);        // GET /ft/search?q=
int ft_admin_stats(const EndpointRequest& req, Answer* a);         // GET /ft/stats?index=
int ft_admin_pools_stats(const EndpointRequest& req, Answer* a);   // GET /pools/stats
int ft_admin_pools_clear(const EndpointRequest& req, Answer* a);   // DELETE /pools/search/clear

// Main port: GET /api/search/NAME?q=TEXT (the target as received).
int ft_public_search(const EndpointRequest& req, Answer* a);
