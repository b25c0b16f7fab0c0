// Admin handlers of the response cache and the route table.
#include "cache/endpoints.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cache/cache_key.h"
#include "cache/shm_cache.h"
#include "wire/wire.h"

namespace {

// Sends a malloc'ed report (and frees it), or the fixed fallback body when it could not be built.
void send_report(int fd, char* text, const char* fallback) {
  if (text) {
    send_json_ok(fd, text, strlen(text));
    free(text);
    return;
  }
  char buf[256];
  int n = snprintf(buf, sizeof buf,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                   strlen(fallback), fallback);
  send_all(fd, buf, static_cast<size_t>(n));
}

void send_text(int fd, const char* text) {
  send_all(fd, text, strlen(text));
}

struct JsonPtr {
  json_object* o;
  ~JsonPtr() {
    if (o) json_object_put(o);
  }
};

// A string member's text, or the JSON text of any other value; nullptr when absent.
const char* member_text(json_object* obj, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, name, &v) || !v) return nullptr;
  if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

}  // namespace

void cache_admin_report(const AdminRequest& req) {
  send_report(req.fd, cache_report(), "{\"total_entries\":0,\"total_size\":0,\"entries\":[]}");
}

void cache_admin_url_stats(const AdminRequest& req) {
  send_report(req.fd, cache_url_stats(), "{\"total_urls\":0,\"top_urls\":[]}");
}

void cache_admin_expiration(const AdminRequest& req) {
  send_report(req.fd, cache_expiration_report(), "{\"expired\":0,\"expiring_soon\":[]}");
}

void cache_admin_status(const AdminRequest& req) {
  send_report(req.fd, cache_status_report(), "{\"status\":\"unknown\",\"health\":\"unknown\"}");
}

void cache_admin_routes(const AdminRequest& req) {
  send_report(req.fd, routes_list(), "{\"routes\":[]}");
}

void cache_admin_cleanup(const AdminRequest& req) {
  char buf[160];
  int n = snprintf(
      buf, sizeof buf,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\",\"cleaned\":%d}\n",
      cache_cleanup());
  send_all(req.fd, buf, static_cast<size_t>(n));
}

void cache_admin_delete_key(const AdminRequest& req) {
  // The key is the text after the first "key=", taken literally.
  size_t at = req.path.find("key=");
  std::string_view key = at == std::string_view::npos ? std::string_view() : req.path.substr(at + 4);
  char k[4096];
  size_t n = key.size() < sizeof k - 1 ? key.size() : sizeof k - 1;
  memcpy(k, key.data(), n);
  k[n] = 0;
  if (n == 0 || cache_delete(k) != 0) {
    send_error(req.fd, 404, "Key not found");
    return;
  }
  char buf[256];  // the answer is cut to 255 bytes
  int len = snprintf(buf, sizeof buf, "HTTP/1.1 200 OK\r\n\r\nDeleted: %s\n", k);
  send_all(req.fd, buf,
           len < 0 ? 0 : (static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len) : sizeof buf - 1));
}

void cache_admin_delete_all(const AdminRequest& req) {
  cache_clear_all();
  send_text(req.fd, "HTTP/1.1 200 OK\r\n\r\nAll cache cleared\n");
}

void cache_admin_json_push(const AdminRequest& req) {
  if (!req.has_body) {
    send_error(req.fd, 400, "No body");
    return;
  }
  json_tokener* tok = json_tokener_new();
  if (!tok) {
    send_error(req.fd, 500, "Memory error");
    return;
  }
  JsonPtr doc{json_tokener_parse_ex(tok, req.body.data(), static_cast<int>(req.body.size()))};
  json_tokener_free(tok);
  if (!doc.o || !json_object_is_type(doc.o, json_type_object)) {
    send_error(req.fd, 400, "Invalid JSON");
    return;
  }
  const char* key = member_text(doc.o, "key");
  const char* data = member_text(doc.o, "data");
  if (!key || !data) {
    send_error(req.fd, 400, "Missing key or data");
    return;
  }
  printf("  ADMIN PUSH: key=%s\n", key);
  fflush(stdout);
  CacheMeta meta = cache_meta_json(0);
  const char* s = member_text(doc.o, "searchable_fields");
  const char* o = member_text(doc.o, "sortable_fields");
  meta.searchable = s && strstr(s, "true") ? 1 : 0;
  meta.sortable = o && strstr(o, "true") ? 1 : 0;
  if (cache_store(key, data, strlen(data), 3600, &meta) != 0) {
    send_error(req.fd, 500, "Failed to store");
    return;
  }
  send_text(req.fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}\n");
}
