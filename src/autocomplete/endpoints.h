// HTTP endpoints of auto-complete: each turns the request into an answer through the process's
// trie (autocomplete/autocomplete.h) and returns 0. Words are sent as JSON strings: quotation
// marks, backslashes and control bytes escaped, bytes that are not UTF-8 as \ufffd.
#pragma once
#include <cstddef>
#include <string_view>

#include "wire/answer.h"

// GET /api/ac?q=P[&limit=N] on the main port. `req.path` must be the raw target (P is cut at the
// next "&" and percent-decoded here). Answered with Content-Length, no server lines.
int ac_public_suggest(const EndpointRequest& req, Answer* a);
// GET …/ac/suggest?prefix=P (admin): 20 words, no Content-Length.
int ac_admin_suggest(const EndpointRequest& req, Answer* a);
// POST /ac/add {"word", "frequency" (non-negative integer, default 1)} (admin).
int ac_admin_add(const EndpointRequest& req, Answer* a);
// GET /ac/stats (admin), with Content-Length.
int ac_admin_stats(const EndpointRequest& req, Answer* a);

// Writes `s` as JSON string content into out (room for 6 bytes per input byte); returns the
// length written.
size_t ac_json_escape(std::string_view s, char* out);
