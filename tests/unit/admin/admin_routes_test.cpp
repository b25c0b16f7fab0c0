#include "admin/admin_routes.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "ddos/endpoints.h"

namespace {

TEST(AdminRoutes, DispatchOrderAndMatchKinds) {
  struct {
    const char* method;
    const char* route;
    AdminHandler want;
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

TEST(AdminRoutes, ConfigDocumentIsValidJsonWithoutTheSecret) {
  Config saved = cfg();
  snprintf(cfg_mut().admin_secret, sizeof(cfg_mut().admin_secret), "%s", "top-secret-value");
  snprintf(cfg_mut().log_file, sizeof(cfg_mut().log_file), "%s", "C:\\logs\\\"v\".log\r");
  cfg_mut().ddos_attack_threshold = 31;

  auto buf = std::make_unique<char[]>(16384);
  size_t len = config_json(buf.get(), 16384);
  std::string text(buf.get(), len);
  cfg_mut() = saved;

  EXPECT_EQ(text.find("top-secret-value"), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"server\": {\n    \"port\": ", 0), 0u) << text.substr(0, 80);
  json_object* doc = json_tokener_parse(text.c_str());
  ASSERT_NE(doc, nullptr) << text;
  auto member = [&](const char* section, const char* name) {
    json_object *s = nullptr, *v = nullptr;
    json_object_object_get_ex(doc, section, &s);
    json_object_object_get_ex(s, name, &v);
    return v;
  };
  EXPECT_TRUE(json_object_get_boolean(member("admin", "secret_configured")));
  EXPECT_EQ(json_object_get_int(member("ddos", "attack_threshold")), 31);
  EXPECT_STREQ(json_object_get_string(member("logging", "file")), "C:\\logs\\\"v\".log\r");
  EXPECT_EQ(json_object_get_int(member("server", "max_request_mb")), saved.max_request_size / 1048576);
  EXPECT_EQ(json_object_object_length(doc), 17);
  json_object_put(doc);
}

TEST(AdminRoutes, ConfigDocumentIsCutAtTheBuffer) {
  char small[64];
  size_t len = config_json(small, sizeof(small));
  EXPECT_EQ(len, sizeof(small) - 1);
  EXPECT_EQ(small[len], '\0');
}

}  // namespace
