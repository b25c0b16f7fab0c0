// Admin route handlers of the rules engine.
#pragma once
#include "wire/answer.h"

// GET /rules: the listing of the current rule set.
int rules_admin_get(const EndpointRequest& req, Answer* a);
