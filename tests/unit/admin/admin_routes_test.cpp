/*
 * Looks up admin routes by method and path and compares the endpoint found by its function
 * pointer, without calling it. A null pointer means that no route matches.
 */
#include "admin/admin_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "admin/endpoints.h"
#include "ddos/endpoints.h"

namespace {

// The match kind depends on the route: "/stats/more" does not reach the stats endpoint, whereas
// the DELETE route accepts "/ddos/whitelist" anywhere in the path, so "/x/ddos/whitelist" matches
// too.
TEST(AdminRoutes, DispatchOrderAndMatchKinds) {
  struct {
    const char* method;
    const char* route;
    Endpoint want;
  } cases[] = {
      {"GET", "", admin_page},
      {"GET", "/", admin_page},
      {"GET", "/stats", admin_stats},
      {"GET", "/stats?x=1", admin_stats},  // the query is not compared
      {"GET", "/stats/more", nullptr},
      {"GET", "/config", admin_config},
      {"GET", "/ddos/stats", ddos_admin_stats},
      {"POST", "/ddos/blacklist", ddos_admin_blacklist},
      {"POST", "/ddos/whitelist", ddos_admin_whitelist},
      {"DELETE", "/ddos/whitelist?ip=1.2.3.4", ddos_admin_unban},
      {"DELETE", "/x/ddos/whitelist", ddos_admin_unban},  // contains
      {"GET", "/ddos/whitelist", nullptr},
      {"POST", "/stats", nullptr},
      {"PUT", "/stats", nullptr},
      {"HEAD", "/", nullptr},
      {"get", "/stats", nullptr},  // methods are exact
      {"GET", "/nope", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route);
    EXPECT_EQ(admin_find_route(c.method, c.route), c.want);
  }
}

}  // namespace
