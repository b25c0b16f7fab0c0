// The JSON body of an engine's POST route, with the fixed refusals every such route answers.
//
//   JsonPtr doc = json_body(req, a, true);
//   if (!doc) return 0;   // a holds 400 "No body" / 400 "Invalid JSON" / 500 "Memory error"
#pragma once
#include "common/c_ptr.h"
#include "wire/answer.h"

// Parses the whole body. Null, with the error answer in `a`, when there is no body, it is not one
// complete JSON text, or (`object_only`) it is not an object.
JsonPtr json_body(const EndpointRequest& req, Answer* a, bool object_only);
