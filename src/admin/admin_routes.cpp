#include "admin/admin_routes.h"

#include "admin/endpoints.h"
#include "admin/metrics.h"
#include "autocomplete/endpoints.h"
#include "cache/endpoints.h"
#include "ddos/endpoints.h"
#include "analytics/endpoints.h"
#include "profiler/endpoints.h"
#include "rules/endpoints.h"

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
  Endpoint endpoint;
  bool decode_query = false;  // the endpoint gets the query percent-decoded
};

constexpr bool kDecoded = true;

// Dispatch order within each method: the first match answers, so a "contains" route shadows every
// later route whose path holds its text. Routes of subsystems that are not built yet are absent
// and answer 404; add them here, one line each, with the endpoint in the owning folder.
constexpr Route kRoutes[] = {
    {"GET", Match::kRoot, "", admin_page},
    {"GET", Match::kExact, "/stats", admin_stats},
    {"GET", Match::kExact, "/metrics", admin_metrics},
    {"GET", Match::kExact, "/cache/report", cache_admin_report},
    {"GET", Match::kExact, "/url/stats", cache_admin_url_stats},
    {"GET", Match::kExact, "/routes", cache_admin_routes},
    {"GET", Match::kExact, "/expiration", cache_admin_expiration},
    {"GET", Match::kExact, "/cache/status", cache_admin_status},
    {"GET", Match::kExact, "/rules", rules_admin_get},
    {"GET", Match::kExact, "/config", admin_config},
    {"GET", Match::kContains, "/ac/suggest", ac_admin_suggest},
    {"GET", Match::kExact, "/ac/stats", ac_admin_stats},
    {"GET", Match::kExact, "/ddos/stats", ddos_admin_stats},
    {"GET", Match::kExact, "/analytics/stats", analytics_admin_stats},
    {"GET", Match::kExact, "/analytics/top-routes", analytics_admin_top_routes},
    {"GET", Match::kExact, "/analytics/slow-routes", analytics_admin_slow_routes},
    {"GET", Match::kExact, "/analytics/error-routes", analytics_admin_error_routes},
    {"GET", Match::kExact, "/analytics/hourly", analytics_admin_hourly, kDecoded},
    {"GET", Match::kExact, "/performance", profiler_admin_report},
    {"GET", Match::kExact, "/performance/recommendations", profiler_admin_recommendations},
    {"GET", Match::kExact, "/performance/dashboard", profiler_admin_dashboard},

    {"POST", Match::kExact, "/cache/cleanup", cache_admin_cleanup},
    {"POST", Match::kContains, "/cache/json", cache_admin_json_push},
    {"POST", Match::kExact, "/ac/add", ac_admin_add},
    {"POST", Match::kExact, "/ddos/blacklist", ddos_admin_blacklist},
    {"POST", Match::kExact, "/ddos/whitelist", ddos_admin_whitelist},
    {"POST", Match::kExact, "/analytics/watch", analytics_admin_watch},
    {"POST", Match::kExact, "/analytics/ignore", analytics_admin_ignore},

    {"DELETE", Match::kContains, "/cache?key=", cache_admin_delete_key, kDecoded},
    {"DELETE", Match::kContains, "/cache/all", cache_admin_delete_all},
    {"DELETE", Match::kContains, "/ddos/whitelist", ddos_admin_unban},
    {"DELETE", Match::kExact, "/analytics/cleanup", analytics_admin_cleanup},
    {"DELETE", Match::kExact, "/analytics/clear-all", analytics_admin_clear_all},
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

Endpoint admin_find_route(std::string_view method, std::string_view route, bool* decode_query) {
  for (const Route& r : kRoutes) {
    if (method == r.method && route_matches(r, route)) {
      if (decode_query) *decode_query = r.decode_query;
      return r.endpoint;
    }
  }
  return nullptr;
}
