/*
 * Admin handlers that expose the analytics store over HTTP: reports, cleanup, clearing, and adding
 * watch or ignore patterns. Each handler first checks that the store is ready, then reads its
 * parameters from the query string or a JSON body, calls one analytics operation and puts the
 * result in the Answer. The handlers return 0 on every path, so a caller learns the outcome from
 * the Answer alone. They keep no state of their own.
 */
#include "analytics/endpoints.h"

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "analytics/analytics.h"
#include "common/c_ptr.h"
#include "common/json_text.h"
#include "wire/json_body.h"
#include "wire/request.h"

namespace {

constexpr std::string_view kDisabled = "{\"status\":\"disabled\",\"message\":\"Analytics not initialized\"}";

// Splits at the first '?', so "/x?limit=5" gives "limit=5" and a path without one gives an empty
// view. The result points into req.path and copies nothing.
std::string_view query_of(const EndpointRequest& req) {
  size_t q = req.path.find('?');
  return q == std::string_view::npos ? std::string_view() : req.path.substr(q + 1);
}

// An integer parameter as atoi reads it; `fallback` when the parameter is absent or empty.
int int_param(const EndpointRequest& req, const char* name, int fallback, bool* present = nullptr) {
  char v[256];
  size_t n = query_param(query_of(req), name, v, sizeof v);
  if (present) *present = n > 0;
  // The fallback does not cover text that is not a number: "level=abc" yields 0, while "level="
  // yields the fallback.
  return n > 0 ? atoi(v) : fallback;
}

// True means the answer is already filled in, so the caller must return without writing another.
bool disabled(Answer* a) {
  if (analytics_ready()) return false;
  a->json(kDisabled);
  return true;
}

// Parses a POST body and takes a member as a string. Fills the 400 answers and returns false then.
// `member` stays valid while `doc` lives; `level` is nullptr when absent.
bool parse_pattern(const EndpointRequest& req, Answer* a, JsonPtr* doc, const char** pattern,
                   const char** level) {
  *doc = json_body(req, a, true);
  if (!*doc) return false;
  json_object* v = nullptr;
  // The type is tested before the length because json-c would also render a number or object as
  // text; a pattern of 5 or null gets the 400 answer.
  if (!json_object_object_get_ex(doc->get(), "pattern", &v) || !json_object_is_type(v, json_type_string) ||
      json_object_get_string_len(v) == 0) {
    a->error(400, "Missing pattern");
    return false;
  }
  *pattern = json_object_get_string(v);
  // A level that is missing or not a string becomes "aggregate", a literal that does not depend on
  // `doc`.
  if (level) {
    *level = "aggregate";
    json_object* l = nullptr;
    if (json_object_object_get_ex(doc->get(), "level", &l) && json_object_is_type(l, json_type_string))
      *level = json_object_get_string(l);
  }
  return true;
}

// Patterns are stored cut to 255 characters; the answer shows what was stored.
std::string cut_pattern(const char* p) {
  // strnlen stops at 255 bytes, matching the store's 256-byte pattern fields with their
  // terminator; a 300-byte pattern is echoed as its first 255.
  return std::string(p, strnlen(p, 255));
}

}  // namespace

int analytics_admin_stats(const EndpointRequest&, Answer* a) {
  if (!disabled(a)) a->json_document(analytics_stats(-1), true, "Failed to get analytics stats");
  return 0;
}

int analytics_admin_top_routes(const EndpointRequest& req, Answer* a) {
  if (!disabled(a))
    a->json_document(analytics_top_routes(int_param(req, "limit", 10), -1), true, "Failed to get top routes");
  return 0;
}

int analytics_admin_slow_routes(const EndpointRequest& req, Answer* a) {
  if (!disabled(a))
    a->json_document(analytics_slow_routes(int_param(req, "limit", 10), int_param(req, "level", -1)), true,
                     "Failed to get slow routes");
  return 0;
}

int analytics_admin_error_routes(const EndpointRequest& req, Answer* a) {
  if (!disabled(a))
    a->json_document(analytics_error_routes(int_param(req, "level", -1)), true, "Failed to get error routes");
  return 0;
}

int analytics_admin_hourly(const EndpointRequest& req, Answer* a) {
  if (disabled(a)) return 0;
  char route[256];
  size_t n = query_param(query_of(req), "route", route, sizeof route);
  if (n == 0) {
    a->error(400, "Missing route parameter");
    return 0;
  }
  a->json_document(analytics_hourly(std::string_view(route, n)), true, "Failed to get hourly stats");
  return 0;
}

int analytics_admin_cleanup(const EndpointRequest& req, Answer* a) {
  if (disabled(a)) return 0;
  bool present = false;
  int days = int_param(req, "days", 0, &present);
  // The flag, not the value, decides here: "days=0" is a real request and goes on to the cleanup,
  // while "days=" counts as missing.
  if (!present) {
    a->error(400, "Missing days parameter");
    return 0;
  }
  JsonText t(96);
  t.add("{\"status\":\"ok\",\"deleted\":%d,\"days\":%d}\n", analytics_cleanup(days), days);
  a->json_document(t.str(), false, "Memory error");
  return 0;
}

int analytics_admin_clear_all(const EndpointRequest&, Answer* a) {
  if (disabled(a)) return 0;
  JsonText t(64);
  t.add("{\"status\":\"ok\",\"cleared\":%d}\n", analytics_clear_all());
  a->json_document(t.str(), false, "Memory error");
  return 0;
}

int analytics_admin_watch(const EndpointRequest& req, Answer* a) {
  if (disabled(a)) return 0;
  // Declared at handler scope because `pattern` may point into this document and is still read
  // when the reply is built.
  JsonPtr doc;
  const char *pattern = nullptr, *level = nullptr;
  if (!parse_pattern(req, a, &doc, &pattern, &level)) return 0;
  analytics_add_watch(pattern, level);
  JsonText t(512);
  t.add("{\"status\":\"ok\",\"pattern\":\"");
  // The pattern is client text, so a quote or backslash in it has to be escaped to keep the reply
  // valid JSON.
  t.escaped(cut_pattern(pattern).c_str());
  t.add("\",\"level\":\"");
  t.escaped(level);
  t.add("\"}");
  a->json_document(t.str(), false, "Memory error");
  return 0;
}

int analytics_admin_ignore(const EndpointRequest& req, Answer* a) {
  if (disabled(a)) return 0;
  JsonPtr doc;
  const char* pattern = nullptr;
  // Passing nullptr for the level means a "level" member in the body is not looked at.
  if (!parse_pattern(req, a, &doc, &pattern, nullptr)) return 0;
  analytics_add_ignore(pattern);
  JsonText t(512);
  t.add("{\"status\":\"ok\",\"pattern\":\"");
  t.escaped(cut_pattern(pattern).c_str());
  t.add("\"}");
  a->json_document(t.str(), false, "Memory error");
  return 0;
}
