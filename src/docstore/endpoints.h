// HTTP endpoints of the document store: the public path route and the admin routes. Each turns
// the request into an answer through the process's store and returns 0.
#pragma once
#include <string_view>

#include "wire/answer.h"

// GET /api/v1/path/COLLECTION/ID[/PATH][?…] and /api/v1/path/COLLECTION?key=K&value=V[&field=P]
// on the main port. `req.path` must be the raw target: parameters are split at their raw "&" and
// each value (and each path component) is percent-decoded once.
int docstore_path_endpoint(const EndpointRequest& req, Answer* a);

// Admin: POST /json/index {"collection", "file"}; GET /json/stats?collection=NAME ("*" for the
// totals); GET /json/index/list; GET /json/path?collection=C&path=ID[/PATH].
int docstore_admin_index(const EndpointRequest& req, Answer* a);
int docstore_admin_stats(const EndpointRequest& req, Answer* a);
int docstore_admin_list(const EndpointRequest& req, Answer* a);
int docstore_admin_path(const EndpointRequest& req, Answer* a);
// Single documents: POST /json/doc and PUT /json/doc {"collection":"C","document":{…"id":N…}}
// (insert: 409 when the id exists; replace: 404 when it does not), DELETE /json/doc?collection=C&id=N.
// Answers {"status":"ok","collection":"C","id":N[,"removed":K]}.
int docstore_admin_doc_insert(const EndpointRequest& req, Answer* a);
int docstore_admin_doc_replace(const EndpointRequest& req, Answer* a);
int docstore_admin_doc_delete(const EndpointRequest& req, Answer* a);
// Secondary indexes: POST /json/index/fields {"collection","field"}; GET /json/index/fields?collection=C.
// Both answer {"collection":"C","fields":[…]}.
int docstore_admin_index_field(const EndpointRequest& req, Answer* a);
int docstore_admin_index_fields(const EndpointRequest& req, Answer* a);
int docstore_admin_index_fields_of(std::string_view collection, Answer* a);

// The value of parameter `name` ("key") in an "&"-separated list: only NAME= at the start of a
// segment counts. false when absent.
bool docstore_param(std::string_view params, std::string_view name, std::string_view* value);
// Strict percent-decoding into out[0, cap): "%" needs two hex digits, a decoded NUL is refused,
// "+" is a blank when plus_is_space. false on any of those or when the result does not fit.
bool docstore_decode(std::string_view in, bool plus_is_space, char* out, size_t cap, size_t* len);
