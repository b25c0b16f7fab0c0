// The admin server's handling of one request text: checks, prefix, dispatch and the request record
// its endpoints receive (seen through the DDoS routes, which echo what they were given).
#include "admin/admin_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/config.h"
#include "ddos/ddos.h"
#include "wire/answer.h"

namespace {

// The body is compared in full, so it includes the newline that ends each message.
struct Case {
  const char* name;
  std::string request;
  int code;
  std::string body;
};

// The trace lives until run returns, so both checks below report the case's name.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Answer a;
  admin_answer(c.request, &a);
  EXPECT_EQ(a.code(), c.code);
  EXPECT_EQ(a.body(), c.body);
}

// No case sends credentials, so the configured secret must be empty here, or the answers would be
// 401. In the first case the request gives no duration and the answer reports 3600. The long path
// has 20 characters up to the question mark plus 500, which makes 520 and exceeds 511. A key
// decoding to "/api/x", a NUL and "y" is refused, because as a C string it would end at "/api/x".
TEST(AdminAnswer, ChecksPrefixAndDispatch) {
  const Case cases[] = {
      {"route after the prefix, body handed over",
       "POST /__cv_admin__/ddos/blacklist HTTP/1.1\r\nContent-Length: 35\r\n\r\n"
       R"({"ip":"10.8.0.1","reason":"handed"})",
       200, "{\"status\":\"ok\",\"ip\":\"10.8.0.1\",\"reason\":\"handed\",\"duration\":3600}\n"},
      {"query kept in the route path", "DELETE /__cv_admin__/ddos/whitelist?ip=10.8.0.1 HTTP/1.1\r\n\r\n",
       200, "{\"status\":\"ok\",\"ip\":\"10.8.0.1\",\"action\":\"whitelisted\"}\n"},
      {"no blank line: no body", "POST /__cv_admin__/ddos/blacklist HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400,
       "No body\n"},
      {"outside the prefix", "GET /ddos/stats HTTP/1.1\r\n\r\n", 404, "Not Found\n"},
      {"prefix only as a part", "GET /__cv_admin_/ddos/stats HTTP/1.1\r\n\r\n", 404, "Not Found\n"},
      {"no route", "GET /__cv_admin__/nope HTTP/1.1\r\n\r\n", 404, "Not Found\n"},
      {"method over 47 characters", std::string(48, 'G') + " /__cv_admin__/stats HTTP/1.1\r\n\r\n", 404,
       "Not Found\n"},
      {"path over 511 bytes", "GET /__cv_admin__/stats?" + std::string(500, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "URI Too Long\n"},
      {"empty request line", "\r\n\r\n", 404, "Not Found\n"},
      {"rebound host name", "GET /__cv_admin__/ddos/stats HTTP/1.1\r\nHost: evil.example:8082\r\n\r\n", 403,
       "Host not allowed\n"},
      {"cross-site change",
       "DELETE /__cv_admin__/ddos/whitelist?ip=10.8.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Origin: http://evil.example\r\n\r\n",
       403, "Cross-site request refused\n"},
      {"purge key decoding to a NUL", "DELETE /__cv_admin__/cache?key=/api/x%00y HTTP/1.1\r\n\r\n", 400,
       "Invalid query\n"},
  };
  for (const Case& c : cases) run(c);
}

// The same unknown route gives 401 without the secret and 404 with it, so a caller without it
// learns nothing about which paths exist. The path of over 600 characters would give 414 if its
// length were checked first.
TEST(AdminAnswer, SecretIsCheckedFirst) {
  snprintf(cfg_mut().admin_secret, sizeof(cfg_mut().admin_secret), "%s", "s3cret");
  const Case cases[] = {
      {"missing", "GET /__cv_admin__/nope HTTP/1.1\r\n\r\n", 401, "Unauthorized\n"},
      // Checked before the path, so an over-long path without the secret is refused as such.
      {"missing, long path", "GET /" + std::string(600, 'a') + " HTTP/1.1\r\n\r\n", 401, "Unauthorized\n"},
      {"only in the body",
       "POST /__cv_admin__/ddos/whitelist HTTP/1.1\r\nContent-Length: 24\r\n\r\nX-Admin-Secret: s3cret\r\n",
       401, "Unauthorized\n"},
      {"given", "GET /__cv_admin__/nope HTTP/1.1\r\nX-Admin-Secret: s3cret\r\n\r\n", 404, "Not Found\n"},
  };
  for (const Case& c : cases) run(c);
  // The configuration outlives this test: a secret left in place would turn the expected answers
  // of the other admin_answer test into 401 if that ran later.
  cfg_mut().admin_secret[0] = '\0';
}

}  // namespace
