#include "admin/admin_routes.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/endpoints.h"
#include "cache/shm_cache.h"
#include "core/config.h"
#include "core/runtime.h"
#include "wire/wire.h"
#include "rules/endpoints.h"
#include "ddos/endpoints.h"

namespace {

enum class Match {
  kRoot,      // route path (query ignored) is "" or "/"
  kExact,     // route path up to its first '?' equals the text
  kContains,  // the text occurs anywhere in the route path, query included
};

struct Route {
  const char* method;
  Match match;
  const char* path;
  AdminHandler handler;
};

// Dispatch order within each method: the first match answers, so a "contains" route shadows every
// later route whose path holds its text. Routes of subsystems that are not built yet are absent
// and answer 404; add them here, one line each, with the handler in the owning folder.
constexpr Route kRoutes[] = {
    {"GET", Match::kRoot, "", admin_page},
    {"GET", Match::kExact, "/stats", admin_stats},
    {"GET", Match::kExact, "/cache/report", cache_admin_report},
    {"GET", Match::kExact, "/url/stats", cache_admin_url_stats},
    {"GET", Match::kExact, "/routes", cache_admin_routes},
    {"GET", Match::kExact, "/expiration", cache_admin_expiration},
    {"GET", Match::kExact, "/cache/status", cache_admin_status},
    {"GET", Match::kExact, "/rules", rules_admin_get},
    {"GET", Match::kExact, "/config", admin_config},
    {"GET", Match::kExact, "/ddos/stats", ddos_admin_stats},

    {"POST", Match::kExact, "/cache/cleanup", cache_admin_cleanup},
    {"POST", Match::kContains, "/cache/json", cache_admin_json_push},
    {"POST", Match::kExact, "/ddos/blacklist", ddos_admin_blacklist},
    {"POST", Match::kExact, "/ddos/whitelist", ddos_admin_whitelist},

    {"DELETE", Match::kContains, "/cache?key=", cache_admin_delete_key},
    {"DELETE", Match::kContains, "/cache/all", cache_admin_delete_all},
    {"DELETE", Match::kContains, "/ddos/whitelist", ddos_admin_unban},
};

bool route_matches(const Route& r, std::string_view route) {
  std::string_view no_query = route.substr(0, route.find('?'));
  switch (r.match) {
    case Match::kRoot:
      return no_query.empty() || no_query == "/";
    case Match::kExact:
      return no_query == r.path;
    case Match::kContains:
      return route.find(r.path) != std::string_view::npos;
  }
  return false;
}

}  // namespace

AdminHandler admin_find_route(std::string_view method, std::string_view route) {
  for (const Route& r : kRoutes)
    if (method == r.method && route_matches(r, route)) return r.handler;
  return nullptr;
}

void admin_page(const AdminRequest& req) {
  FILE* f = fopen("web_admin.html", "rb");
  if (!f) {
    static const char kMissing[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
        "<html><body><h1>⚡ Corvane Admin</h1><p>web_admin.html not found.</p></body></html>";
    send_all(req.fd, kMissing, sizeof(kMissing) - 1);
    return;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  rewind(f);
  char* body = size >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
  if (!body) {
    fclose(f);
    send_error(req.fd, 500, "Memory error");
    return;
  }
  size_t got = fread(body, 1, static_cast<size_t>(size), f);
  fclose(f);
  char head[128];
  int n = snprintf(head, sizeof(head),
                   "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %ld\r\n\r\n",
                   static_cast<long>(got));
  if (send_all(req.fd, head, static_cast<size_t>(n)) == 0) send_all(req.fd, body, got);
  free(body);
}

void admin_stats(const AdminRequest& req) {
  RequestStats s = stats_snapshot();
  double hit_rate = s.total_requests
                        ? static_cast<double>(s.cache_hits) / static_cast<double>(s.total_requests) * 100.0
                        : 0.0;
  char buf[512];
  int n =
      snprintf(buf, sizeof(buf),
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
               "{\n  \"total_requests\": %lu,\n  \"cache_hits\": %lu,\n  \"cache_misses\": %lu,\n"
               "  \"hit_rate\": %.2f,\n  \"cache_entries\": %u\n}\n",
               static_cast<unsigned long>(s.total_requests), static_cast<unsigned long>(s.cache_hits),
               static_cast<unsigned long>(s.cache_misses), hit_rate, static_cast<unsigned>(cache_count()));
  send_all(req.fd, buf, static_cast<size_t>(n));
}

void admin_config(const AdminRequest& req) {
  static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  constexpr size_t kCap = 16384;
  std::unique_ptr<char[]> body(new (std::nothrow) char[kCap]);
  if (!body) {
    send_error(req.fd, 500, "Memory error");
    return;
  }
  size_t len = config_json(body.get(), kCap);
  if (send_all(req.fd, kHead, sizeof(kHead) - 1) == 0) send_all(req.fd, body.get(), len);
}
