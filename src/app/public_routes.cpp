#include "app/public_routes.h"

#include "autocomplete/endpoints.h"
#include "cache/shm_cache.h"
#include "docstore/endpoints.h"
#include "docstore/endpoints_search.h"
#include "fulltext/endpoints.h"
#include "graph/endpoints.h"
#include "quantum/endpoints.h"

namespace {

// The document search keeps its answers in the response cache, a sibling engine it does not
// include: the operations are handed to its route here.
bool search_cache_lookup(const char* key, void (*use)(std::string_view, void*), void* ctx) {
  CacheLease l = cache_lookup(key);
  const bool hit = l.valid && l.length > 0;
  if (hit) use(std::string_view(l.data, l.length), ctx);
  if (l.valid) cache_release(&l);
  return hit;
}
void search_cache_store(const char* key, std::string_view body, int ttl_seconds) {
  cache_store(key, body.data(), body.size(), ttl_seconds, nullptr);
}
constexpr SearchCacheOps kSearchCache{search_cache_lookup, search_cache_store};
int docstore_search_route(const EndpointRequest& req, Answer* a) {
  return docstore_search_endpoint(req, kSearchCache, a);
}

// Routes of engines that are not built yet are absent: their paths fall through to the built-in
// /api/ answer or the backend. Add each here, one line, with the endpoint in the engine's folder:
// "/lua/" is no line here: the pipeline's Lua stage takes it (every method, before file rules,
// static paths and actions, with the raw request), as it takes "lua" rules.
constexpr PublicRoute kRoutes[] = {
    {"GET", "/api/v1/path/", docstore_path_endpoint, /*raw_target=*/true},
    {"GET", "/api/search/", ft_public_search, /*raw_target=*/true},
    {"GET", "/api/graph/", graph_public_endpoint, /*raw_target=*/true},
    {"GET", "/api/ac", ac_public_suggest, /*raw_target=*/true},
    {"GET", "/api/quantum/search", quantum_public_search, /*raw_target=*/true, /*anywhere=*/true},
    {"GET", "/api/v1/search/", docstore_search_route, /*raw_target=*/true},
    {nullptr, nullptr, nullptr},  // end marker (a C++ array cannot be empty)
};

}  // namespace

std::span<const PublicRoute> public_routes() {
  return std::span<const PublicRoute>(kRoutes, sizeof kRoutes / sizeof kRoutes[0] - 1);
}
