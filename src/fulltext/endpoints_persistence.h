// HTTP faces of snapshots and bulk loading (admin port). Bodies are JSON objects; answers without a
// length end with a line feed, as the documented forms give them.
#pragma once
#include "wire/answer.h"

int persistence_admin_save(const EndpointRequest& req, Answer* a);        // POST /persistence/save
int persistence_admin_load(const EndpointRequest& req, Answer* a);        // POST /persistence/load
int persistence_admin_load_json(const EndpointRequest& req, Answer* a);   // POST /persistence/load_json
int persistence_admin_list(const EndpointRequest& req, Answer* a);        // GET /persistence/list
int persistence_admin_aof_replay(const EndpointRequest& req, Answer* a);  // POST /aof/replay
