// HTTP endpoints of the response cache and the route table.
#include "cache/endpoints.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cache/cache_key.h"
#include "common/c_ptr.h"

namespace {

// A report as a counted JSON answer, or the fixed fallback body when it could not be built.
int report_answer(std::string text, std::string_view fallback, Answer* a) {
  if (text.empty()) {
    a->json(fallback);
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->content_length();
  a->body_string(std::move(text));
  return 0;
}

// A string member's text, or the JSON text of any other value; nullptr when absent.
const char* member_text(json_object* obj, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, name, &v) || !v) return nullptr;
  if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

}  // namespace

void cache_hit_answer(const CacheLease& lease, bool head_only, Answer* a) {
  const CacheMeta& m = lease.meta;
  // Every status the cache stores (200, 203, 300, 404, 405, 410, 414, 451; 0 stands for 200) has
  // its standard reason phrase.
  a->status(m.status ? static_cast<int>(m.status) : 200);
  std::string_view type(m.content_type, strnlen(m.content_type, sizeof m.content_type - 1));
  if (type.empty() || type == "json") type = "application/json";
  a->type(type);
  if (const char* enc = cache_encoding_name(m.encoding)) {
    char line[40];
    int n = snprintf(line, sizeof line, "Content-Encoding: %s", enc);
    a->line({line, static_cast<size_t>(n)});
  }
  a->content_length();
  a->line("Connection: close");
  a->server_headers = true;
  a->body_view({lease.data, lease.length});
  a->omit_body = head_only;
}

int cache_admin_report(const EndpointRequest&, Answer* a) {
  return report_answer(cache_report(), "{\"total_entries\":0,\"total_size\":0,\"entries\":[]}", a);
}

int cache_admin_url_stats(const EndpointRequest&, Answer* a) {
  return report_answer(cache_url_stats(), "{\"total_urls\":0,\"top_urls\":[]}", a);
}

int cache_admin_expiration(const EndpointRequest&, Answer* a) {
  return report_answer(cache_expiration_report(), "{\"expired\":0,\"expiring_soon\":[]}", a);
}

int cache_admin_status(const EndpointRequest&, Answer* a) {
  return report_answer(cache_status_report(), "{\"status\":\"unknown\",\"health\":\"unknown\"}", a);
}

int cache_admin_routes(const EndpointRequest&, Answer* a) {
  return report_answer(routes_list(), "{\"routes\":[]}", a);
}

// No Content-Length in this form.
int cache_admin_cleanup(const EndpointRequest&, Answer* a) {
  a->status(200);
  a->type("application/json");
  a->body_printf("{\"status\":\"ok\",\"cleaned\":%d}\n", cache_cleanup());
  return 0;
}

int cache_admin_delete_key(const EndpointRequest& req, Answer* a) {
  // The key is the text after the first "key=", taken literally.
  size_t at = req.path.find("key=");
  std::string_view key = at == std::string_view::npos ? std::string_view() : req.path.substr(at + 4);
  char k[4096];
  size_t n = key.size() < sizeof k - 1 ? key.size() : sizeof k - 1;
  memcpy(k, key.data(), n);
  k[n] = 0;
  if (n == 0 || cache_delete(k) != 0) {
    a->error(404, "Key not found");
    return 0;
  }
  // The whole answer is cut to 255 bytes; the head "HTTP/1.1 200 OK\r\n\r\n" takes 19 of them.
  char body[255 - 19 + 1];
  int len = snprintf(body, sizeof body, "Deleted: %s\n", k);
  a->status(200);
  a->body_copy({body, len < 0 ? 0 : std::min(static_cast<size_t>(len), sizeof body - 1)});
  return 0;
}

int cache_admin_delete_all(const EndpointRequest&, Answer* a) {
  cache_clear_all();
  a->status(200);
  a->body_view("All cache cleared\n");
  return 0;
}

int cache_admin_json_push(const EndpointRequest& req, Answer* a) {
  if (!req.has_body) {
    a->error(400, "No body");
    return 0;
  }
  json_tokener* tok = json_tokener_new();
  if (!tok) {
    a->error(500, "Memory error");
    return 0;
  }
  JsonPtr doc(json_tokener_parse_ex(tok, req.body.data(), static_cast<int>(req.body.size())));
  json_tokener_free(tok);
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
    a->error(400, "Invalid JSON");
    return 0;
  }
  const char* key = member_text(doc.get(), "key");
  const char* data = member_text(doc.get(), "data");
  if (!key || !data) {
    a->error(400, "Missing key or data");
    return 0;
  }
  printf("  ADMIN PUSH: key=%s\n", key);
  fflush(stdout);
  CacheMeta meta = cache_meta_json(0);
  const char* s = member_text(doc.get(), "searchable_fields");
  const char* o = member_text(doc.get(), "sortable_fields");
  meta.searchable = s && strstr(s, "true") ? 1 : 0;
  meta.sortable = o && strstr(o, "true") ? 1 : 0;
  if (cache_store(key, data, strlen(data), 3600, &meta) != 0) {
    a->error(500, "Failed to store");
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->body_view("{\"status\":\"ok\"}\n");
  return 0;
}
