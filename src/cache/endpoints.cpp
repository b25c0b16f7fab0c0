// HTTP endpoints of the response cache and the route table.
#include "cache/endpoints.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <string>
#include <string_view>

#include "cache/cache_key.h"
#include "common/printable.h"
#include "common/c_ptr.h"

namespace {

// A report as a counted JSON answer, or the fixed fallback body when it could not be built.
int report_answer(std::string text, std::string_view fallback, Answer* a) {
  if (text.empty())
    a->json(fallback);
  else
    a->json_document(std::move(text), true, {});
  return 0;
}

// A string member's text, or the JSON text of any other value; nullptr when absent.
const char* member_text(json_object* obj, const char* name) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, name, &v) || !v) return nullptr;
  if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

std::string_view stored_lines(const CacheLease& lease) {
  return lease.head_lines ? std::string_view(lease.head_lines, lease.head_length) : std::string_view();
}

// Calls fn for each line of a stored header block (lines end in CR LF), without the CR LF.
template <class Fn>
void for_each_line(std::string_view lines, Fn&& fn) {
  while (!lines.empty()) {
    size_t e = lines.find("\r\n");
    std::string_view line = lines.substr(0, e);
    if (!line.empty()) fn(line);
    if (e == std::string_view::npos) break;
    lines.remove_prefix(e + 2);
  }
}

bool line_named(std::string_view line, const char* name) {
  size_t n = strlen(name);
  return line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0;
}

// The trimmed value of the first stored line with that name; empty when absent.
std::string_view header_in(std::string_view lines, const char* name) {
  std::string_view out;
  bool found = false;
  for_each_line(lines, [&](std::string_view line) {
    if (found || !line_named(line, name)) return;
    found = true;
    out = line.substr(strlen(name) + 1);
    while (!out.empty() && (out.front() == ' ' || out.front() == '\t')) out.remove_prefix(1);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.remove_suffix(1);
  });
  return out;
}

// Weak comparison: W/ is ignored on both sides; "*" names any current representation.
std::string_view opaque_tag(std::string_view t) {
  if (t.size() >= 2 && t[0] == 'W' && t[1] == '/') t.remove_prefix(2);
  return t;
}

// Whether the If-None-Match list names the stored entity tag.
bool etag_listed(std::string_view list, std::string_view etag) {
  if (etag.empty()) return false;
  const std::string_view want = opaque_tag(etag);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    size_t start = i;
    if (list[i] == '*') return true;
    if (list.compare(i, 2, "W/") == 0) i += 2;
    if (i < list.size() && list[i] == '"') {
      size_t close = list.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else {
      while (i < list.size() && list[i] != ',') ++i;
    }
    std::string_view tag = list.substr(start, i - start);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (opaque_tag(tag) == want) return true;
  }
  return false;
}

int64_t clock_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
std::string_view date_line(int64_t now) {
  thread_local int64_t t_second = -1;
  thread_local char t_text[40];
  thread_local size_t t_len = 0;
  if (now != t_second) {
    static const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(now);
    tm g{};
    gmtime_r(&t, &g);
    int n = snprintf(t_text, sizeof t_text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                     g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    t_len = n > 0 && static_cast<size_t>(n) < sizeof t_text ? static_cast<size_t>(n) : 0;
    t_second = now;
  }
  return {t_text, t_len};
}

// Date is now; Age is how old the answer is: its age on arrival plus the time it has been stored
// (known for entries with a head block, or from the expiry and the lifetime the proxy chose).
void add_date_and_age(const CacheLease& lease, int64_t now, Answer* a) {
  a->line(date_line(now));
  int64_t stored_at = lease.stored_at;
  if (!stored_at && lease.meta.ttl > 0 && lease.expires > 0) stored_at = lease.expires - lease.meta.ttl;
  if (!stored_at) return;
  int64_t age = static_cast<int64_t>(lease.age_at_store) + (now > stored_at ? now - stored_at : 0);
  a->line_printf("Age: %lld", static_cast<long long>(age));
}

}  // namespace

void cache_hit_answer(const CacheLease& lease, const HitContext& ctx, Answer* a) {
  const CacheMeta& m = lease.meta;
  const std::string_view lines = stored_lines(lease);
  const int64_t now = ctx.now ? ctx.now : clock_now();
  if (!ctx.if_none_match.empty() && etag_listed(ctx.if_none_match, header_in(lines, "ETag"))) {
    // 304: the lines a 200 would carry that describe freshness and validators, never a body.
    a->status(304);
    for_each_line(lines, [&](std::string_view line) {
      for (const char* keep :
           {"ETag", "Cache-Control", "Expires", "Vary", "Content-Location", "Last-Modified"})
        if (line_named(line, keep)) return a->line(line);
    });
    add_date_and_age(lease, now, a);
    a->line("Connection: close");
    a->server_headers = true;
    a->body_view({});
    a->omit_body = true;
    return;
  }
  // Every status the cache stores (200, 203, 300, 404, 405, 410, 414, 451; 0 stands for 200) has
  // its standard reason phrase.
  a->status(m.status ? static_cast<int>(m.status) : 200);
  if (lease.head_lines) {
    for_each_line(lines, [&](std::string_view line) { a->line(line); });
  } else {
    std::string_view type(m.content_type, strnlen(m.content_type, sizeof m.content_type - 1));
    if (type.empty() || type == "json") type = "application/json";
    a->type(type);
    if (const char* enc = cache_encoding_name(m.encoding)) {
      char line[40];
      int n = snprintf(line, sizeof line, "Content-Encoding: %s", enc);
      a->line({line, static_cast<size_t>(n)});
    }
  }
  a->content_length();
  add_date_and_age(lease, now, a);
  a->line("Connection: close");
  a->server_headers = true;
  a->body_view({lease.data, lease.length});
  a->omit_body = ctx.head_only;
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
  char shown[1024];
  printf("  ADMIN PUSH: key=%s\n", printable(key, shown, sizeof shown));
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
