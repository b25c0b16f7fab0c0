/*
 * Turns a request body into a json-c document, or fills the answer with a refusal and returns null
 * so that the route can stop at once.
 */
#include "wire/json_body.h"

#include <json-c/json.h>

JsonPtr json_body(const EndpointRequest& req, Answer* a, bool object_only) {
  if (!req.has_body || req.body.empty()) {
    a->error(400, "No body");
    return nullptr;
  }
  CPtr<json_tokener, json_tokener_free> tok(json_tokener_new());
  if (!tok) {
    a->error(500, "Memory error");
    return nullptr;
  }
  JsonPtr doc(json_tokener_parse_ex(tok.get(), req.body.data(), static_cast<int>(req.body.size())));
  // json-c also returns a null pointer for the literal null, so that body is refused too.
  if (!doc || json_tokener_get_error(tok.get()) != json_tokener_success ||
      (object_only && !json_object_is_type(doc.get(), json_type_object))) {
    a->error(400, "Invalid JSON");
    return nullptr;
  }
  return doc;
}
