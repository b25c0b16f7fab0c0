/*
 * Maps an admin request, given as a method and the path left once the admin prefix is cut off, to
 * the function that answers it. A constant table pairs a method and a path pattern with an
 * endpoint, and the lookup walks it from the top and stops at the first row that fits, so row
 * order is part of the behaviour. The lookup calls nothing itself: admin_answer runs its access
 * checks first, asks for the endpoint, decodes the query if the row says so and then makes the
 * call. The table is fixed at compile time and no state is kept between lookups. The configuration
 * reload is the one endpoint defined here.
 */
#include "admin/admin_routes.h"

#include "admin/endpoints.h"
#include "admin/metrics.h"
#include "autocomplete/endpoints.h"
#include "cache/endpoints.h"
#include "core/reload.h"
#include "db/endpoints.h"
#include "docstore/endpoints.h"
#include "ddos/endpoints.h"
#include "fulltext/endpoints.h"
#include "fulltext/endpoints_persistence.h"
#include "graph/endpoints.h"
#include "analytics/endpoints.h"
#include "profiler/endpoints.h"
#include "quantum/endpoints.h"
#include "rules/endpoints.h"

namespace {

// How a row's path is compared. kRoot and kExact drop the query first, while kContains searches
// the whole route, so it also accepts text before or after its own: "/ft/search" fits
// "/ft/search/x?q=1", which kExact would turn down.
enum class Match {
  kRoot,      // route path (query ignored) is "" or "/"
  kExact,     // route path up to its first '?' equals the text
  kContains,  // the text occurs anywhere in the route path, query included
};

// One table row, filled by position, so a new field belongs at the end with a default or every row
// has to change.
struct Route {
  // Compared with letter case, so a request for "get" fits no row and ends as a 404.
  const char* method;
  Match match;
  // Written without the admin prefix. A kExact path must not hold a "?", since the query is cut
  // off before the comparison; kRoot never reads this field.
  const char* path;
  Endpoint endpoint;
  bool decode_query = false;  // the endpoint gets the query percent-decoded
};

// Gives the last column of a row a readable name; rows that leave it out keep the default false.
constexpr bool kDecoded = true;

// POST /reload: the full configuration reload; a file that cannot be applied keeps the running
// record and answers 500.
int admin_reload(const EndpointRequest&, Answer* a) {
  // Runs while admin_answer holds its ConfigPin, so the record that request began with stays valid
  // across the swap. Both outcomes return 0 and admin_answer ignores the value: the client learns
  // the result from the status alone.
  if (config_reload() != 0) {
    a->error(500, "Config reload failed");
    return 0;
  }
  a->status(200);
  // A string literal lives as long as the program, so the body stays valid until render copies it.
  a->body_view("Config reloaded\n");
  return 0;
}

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
    {"GET", Match::kExact, "/ft/index/list", ft_admin_index_list},
    {"GET", Match::kContains, "/ft/index/stats", ft_admin_index_stats},
    {"GET", Match::kExact, "/persistence/list", persistence_admin_list},
    {"GET", Match::kContains, "/ft/search", ft_admin_search},
    {"GET", Match::kExact, "/ft/stats", ft_admin_stats},
    {"GET", Match::kExact, "/config", admin_config},
    {"GET", Match::kExact, "/backends", admin_backends},
    {"GET", Match::kContains, "/ac/suggest", ac_admin_suggest},
    {"GET", Match::kExact, "/ac/stats", ac_admin_stats},
    {"GET", Match::kExact, "/db/stats", db_admin_stats},
    {"GET", Match::kExact, "/db/connections", db_admin_connections},
    {"GET", Match::kExact, "/pools/stats", ft_admin_pools_stats},
    {"GET", Match::kExact, "/json/path", docstore_admin_path},
    {"GET", Match::kExact, "/json/stats", docstore_admin_stats},
    {"GET", Match::kExact, "/json/index/list", docstore_admin_list},
    {"GET", Match::kExact, "/json/index/fields", docstore_admin_index_fields},
    {"GET", Match::kExact, "/ddos/stats", ddos_admin_stats},
    {"GET", Match::kExact, "/analytics/stats", analytics_admin_stats},
    {"GET", Match::kExact, "/analytics/top-routes", analytics_admin_top_routes},
    {"GET", Match::kExact, "/analytics/slow-routes", analytics_admin_slow_routes},
    {"GET", Match::kExact, "/analytics/error-routes", analytics_admin_error_routes},
    {"GET", Match::kExact, "/analytics/hourly", analytics_admin_hourly, kDecoded},
    {"GET", Match::kContains, "/graph/node", graph_admin_get_node},
    {"GET", Match::kContains, "/graph/edges", graph_admin_get_edges},
    {"GET", Match::kExact, "/graph/stats", graph_admin_stats},
    {"GET", Match::kExact, "/graph/export", graph_admin_export},
    {"GET", Match::kContains, "/quantum/search", quantum_admin_search},
    {"GET", Match::kExact, "/quantum/stats", quantum_admin_stats},
    {"GET", Match::kExact, "/performance", profiler_admin_report},
    {"GET", Match::kExact, "/performance/recommendations", profiler_admin_recommendations},
    {"GET", Match::kExact, "/performance/dashboard", profiler_admin_dashboard},

    {"POST", Match::kExact, "/cache/cleanup", cache_admin_cleanup},
    {"POST", Match::kContains, "/reload", admin_reload},
    {"POST", Match::kContains, "/cache/json", cache_admin_json_push},
    {"POST", Match::kExact, "/ft/index/create", ft_admin_index_create},
    {"POST", Match::kExact, "/ft/index/add", ft_admin_add},
    {"POST", Match::kExact, "/ft/index/batch", ft_admin_batch},
    {"POST", Match::kExact, "/persistence/save", persistence_admin_save},
    {"POST", Match::kExact, "/persistence/load", persistence_admin_load},
    {"POST", Match::kExact, "/persistence/load_json", persistence_admin_load_json},
    {"POST", Match::kExact, "/aof/replay", persistence_admin_aof_replay},
    {"POST", Match::kExact, "/ac/add", ac_admin_add},
    {"POST", Match::kExact, "/json/index", docstore_admin_index},
    {"POST", Match::kExact, "/json/index/fields", docstore_admin_index_field},
    {"POST", Match::kExact, "/json/doc", docstore_admin_doc_insert},
    {"PUT", Match::kExact, "/json/doc", docstore_admin_doc_replace},
    {"POST", Match::kExact, "/ddos/blacklist", ddos_admin_blacklist},
    {"POST", Match::kExact, "/ddos/whitelist", ddos_admin_whitelist},
    {"POST", Match::kExact, "/analytics/watch", analytics_admin_watch},
    {"POST", Match::kExact, "/analytics/ignore", analytics_admin_ignore},
    {"POST", Match::kExact, "/graph/node", graph_admin_add_node},
    {"POST", Match::kExact, "/graph/edge", graph_admin_add_edge},
    {"POST", Match::kExact, "/graph/import", graph_admin_import},
    {"POST", Match::kExact, "/quantum/load", quantum_admin_load},
    {"POST", Match::kExact, "/quantum/load_from_db", quantum_admin_load_db},

    {"DELETE", Match::kContains, "/cache?key=", cache_admin_delete_key, kDecoded},
    {"DELETE", Match::kContains, "/cache/all", cache_admin_delete_all},
    {"DELETE", Match::kContains, "/ft/index/drop", ft_admin_index_drop},
    {"DELETE", Match::kExact, "/pools/search/clear", ft_admin_pools_clear},
    {"DELETE", Match::kContains, "/ddos/whitelist", ddos_admin_unban},
    {"DELETE", Match::kExact, "/analytics/cleanup", analytics_admin_cleanup},
    {"DELETE", Match::kExact, "/analytics/clear-all", analytics_admin_clear_all},
    {"DELETE", Match::kExact, "/graph/clear", graph_admin_clear},
    {"DELETE", Match::kExact, "/json/doc", docstore_admin_doc_delete},
    {"DELETE", Match::kExact, "/graph/node", graph_admin_delete_node},
    {"DELETE", Match::kExact, "/graph/edge", graph_admin_delete_edge},
    {"DELETE", Match::kExact, "/quantum/clear", quantum_admin_clear},
};

// Tests the path only; the caller has already compared the method.
bool route_matches(const Route& r, std::string_view route) {
  // Without a "?" find gives npos and substr keeps the whole route; "/stats?x=1" becomes "/stats".
  std::string_view no_query = route.substr(0, route.find('?'));
  switch (r.match) {
    case Match::kRoot:
      // A request for exactly the prefix leaves an empty route, and "?x=1" is empty too once its
      // query is gone.
      return no_query.empty() || no_query == "/";
    case Match::kExact:
      // The whole text must agree, so "/stats/" does not fit "/stats".
      return no_query == r.path;
    case Match::kContains:
      // The query counts here, which is what lets "/cache?key=" work as a pattern. DELETE
      // "/cache?key=/cache/all" holds the text of two rows and goes to cache_admin_delete_key only
      // because that row stands first. The route is still percent-encoded at this point, so
      // "%2Fcache%2Fall" does not fit "/cache/all".
      return route.find(r.path) != std::string_view::npos;
  }
  // Reached only if the row holds a value outside the enumeration; such a row fits nothing.
  return false;
}

}  // namespace

Endpoint admin_find_route(std::string_view method, std::string_view route, bool* decode_query) {
  for (const Route& r : kRoutes) {
    if (method == r.method && route_matches(r, route)) {
      // Written only on a match, so a caller that passes a pointer should set its variable
      // beforehand, as admin_answer does with false.
      if (decode_query) *decode_query = r.decode_query;
      return r.endpoint;
    }
  }
  // admin_answer turns this into a 404, also when the path exists under another method.
  return nullptr;
}
