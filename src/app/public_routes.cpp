#include "app/public_routes.h"

#include "autocomplete/endpoints.h"

namespace {

// Routes of engines that are not built yet are absent: their paths fall through to the built-in
// /api/ answer or the backend. Add each here, one line, with the endpoint in the engine's folder:
//   {"GET", "/api/search/", ft_search_endpoint},        full-text search
//   {"GET", "/api/v1/path/", docstore_path_endpoint},   document store paths
//   {"GET", "/api/v1/search/", docstore_search_endpoint},
//   {"GET", "/api/graph/", graph_endpoint},
//   {"GET", "/api/quantum/search", quantum_search_endpoint},
// "/lua/" is no line here: the pipeline's Lua stage takes it (every method, before file rules,
// static paths and actions, with the raw request), as it takes "lua" rules.
constexpr PublicRoute kRoutes[] = {
    {"GET", "/api/ac", ac_public_suggest, /*raw_target=*/true},
    {nullptr, nullptr, nullptr},  // end marker (a C++ array cannot be empty)
};

}  // namespace

std::span<const PublicRoute> public_routes() {
  return std::span<const PublicRoute>(kRoutes, sizeof kRoutes / sizeof kRoutes[0] - 1);
}
