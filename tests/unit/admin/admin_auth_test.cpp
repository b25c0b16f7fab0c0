/*
 * Runs tables of literal request texts and addresses through the checks that decide whether an
 * admin request may go on: the secret, the client address, the Host header and the origin. Most
 * checks get everything they need as arguments, so their cases are independent of each other. The
 * address check reads its list from the process-wide configuration instead, so that test has to
 * save and restore the setting. Each case is traced by its name or input, and a failure does not
 * stop the rest of its table.
 */
#include "admin/admin_auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/config.h"

namespace {

// The admin header takes precedence over a bearer token, but only when it has a usable value:
// "nope" with a good bearer is refused, while an empty or over-long value counts as absent and the
// bearer decides. Both sides are trimmed before comparing, so a configured secret of blanks alone
// means that no secret is required.
TEST(AdminAuth, SecretHeadersAndBearerTokens) {
  // At 255 characters the value is too long to be taken as a header value, so it is treated as
  // missing, not as wrong.
  const std::string long_value(255, 's');
  struct {
    const char* name;
    std::string request;
    const char* secret;
    bool want;
  } cases[] = {
      {"no secret configured", "GET /x HTTP/1.1\r\n\r\n", "", true},
      {"blank secret counts as none", "GET /x HTTP/1.1\r\n\r\n", " \t\r\n", true},
      {"missing credentials", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "s3cret", false},
      {"header with spaces around", "GET /x HTTP/1.1\r\nX-Admin-Secret:   s3cret  \r\n\r\n", "s3cret", true},
      {"header name in any case", "GET /x HTTP/1.1\r\nx-admin-secret: s3cret\r\n\r\n", "s3cret", true},
      {"configured secret is cleaned too", "GET /x HTTP/1.1\r\nX-Admin-Secret: s3cret\r\n\r\n", " s3cret\r",
       true},
      {"wrong header", "GET /x HTTP/1.1\r\nX-Admin-Secret: nope\r\n\r\n", "s3cret", false},
      {"prefix of the secret", "GET /x HTTP/1.1\r\nX-Admin-Secret: s3cre\r\n\r\n", "s3cret", false},
      {"secret plus more", "GET /x HTTP/1.1\r\nX-Admin-Secret: s3crets\r\n\r\n", "s3cret", false},
      {"bearer token", "GET /x HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n", "s3cret", true},
      {"wrong header decides before a good bearer",
       "GET /x HTTP/1.1\r\nX-Admin-Secret: nope\r\nAuthorization: Bearer s3cret\r\n\r\n", "s3cret", false},
      {"over-long header falls back to bearer",
       "GET /x HTTP/1.1\r\nX-Admin-Secret: " + long_value + "\r\nAuthorization: Bearer s3cret\r\n\r\n",
       "s3cret", true},
      {"empty header falls back to bearer",
       "GET /x HTTP/1.1\r\nX-Admin-Secret: \r\nAuthorization: Bearer s3cret\r\n\r\n", "s3cret", true},
      {"basic auth is no bearer", "GET /x HTTP/1.1\r\nAuthorization: Basic s3cret\r\n\r\n", "s3cret", false},
      {"empty bearer", "GET /x HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n", "", true},
      {"empty bearer with a secret", "GET /x HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n", "s3cret", false},
      {"cut request: value without CRLF", "GET /x HTTP/1.1\r\nX-Admin-Secret: s3cret", "s3cret", false},
      {"header only in the body does not count",
       "POST /x HTTP/1.1\r\nContent-Length: 30\r\n\r\nX-Admin-Secret: s3cret\r\n\r\n", "s3cret", false},
      {"header in the request line does not count", "GET /X-Admin-Secret:s3cret HTTP/1.1\r\n\r\n", "s3cret",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admin_authorized(c.request, c.secret), c.want);
  }
}

TEST(AdminIpAllowed, ListItems) {
  struct {
    const char* list;
    const char* addr;
    int want;
  } cases[] = {
      {"", "127.0.0.1", 1},  // always allowed
      {"127.0.0.1", "127.0.0.2", 0},
      {"127.0.0.1, 10.0.0.2", "10.0.0.2", 1},  // leading spaces skipped
      {"10.0.0.2 ,127.0.0.1", "10.0.0.2", 0},  // a trailing space never matches
      {"10.0.0.2,10.0.0.3", "10.0.0.3", 1},
      {"10.0.0.20", "10.0.0.2", 0},  // exact, not a prefix
      {"10.0.0.2", "10.0.0.20", 0},
      {"127.0.0.1,,x", "", 0},
  };
  // A copy is needed, since the loop overwrites the very buffer this is read from.
  std::string saved = cfg().admin_allowed_ips;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.addr);
    snprintf(cfg_mut().admin_allowed_ips, sizeof(cfg_mut().admin_allowed_ips), "%s", c.list);
    EXPECT_EQ(admin_ip_allowed(c.addr), c.want);
  }
  // The list is shared by the whole process, so later tests would otherwise run with the last
  // case's value. The loop uses EXPECT and not ASSERT, so a failing case still gets here.
  snprintf(cfg_mut().admin_allowed_ips, sizeof(cfg_mut().admin_allowed_ips), "%s", saved.c_str());
}

// An address literal or localhost passes with any numeric port, while a name passes only if it
// equals the configured host, ignoring case. This stops DNS rebinding, where a foreign name is
// made to resolve to this server. A missing Host passes but an empty one does not, and
// "127.0.0.1.evil.example" shows that the whole value has to match.
TEST(AdminAuth, HostMustNameTheServer) {
  struct {
    const char* head;
    const char* admin_host;
    bool want;
  } cases[] = {
      {"Host: 127.0.0.1:8082\r\n", "", true},
      {"Host: 10.1.2.3\r\n", "", true},
      {"host: [::1]:8082\r\n", "", true},
      {"Host: LOCALHOST:8082\r\n", "", true},
      {"Accept: */*\r\n", "", true},  // no Host: not a browser
      {"Host: admin.internal:8082\r\n", "Admin.Internal", true},
      {"Host: admin.internal:8082\r\n", "", false},
      {"Host: evil.example:8082\r\n", "admin.internal", false},
      {"Host: 127.1:8082\r\n", "", false},  // not a dotted quad: a name
      {"Host: 127.0.0.1.evil.example\r\n", "", false},
      {"Host: localhost.evil.example\r\n", "", false},
      {"Host: 127.0.0.1:80x\r\n", "", false},
      {"Host: [::1\r\n", "", false},
      {"Host: [evil]:80\r\n", "", false},
      {"Host: \r\n", "", false},
      {"X: 1\r\n\r\nHost: evil.example\r\n", "", true},  // after the blank line: body
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(admin_host_allowed(c.head, c.admin_host), c.want);
  }
}

// An Origin has to agree with Host including the port, so 8080 against 8082 is refused, and an
// Origin without a Host is refused as well. With no Origin, Sec-Fetch-Site decides if present:
// same-origin and none pass, same-site does not. With neither header the request passes, which
// keeps command-line clients working.
TEST(AdminAuth, StateChangingRequestsMustComeFromTheSameOrigin) {
  struct {
    const char* method;
    const char* head;
    bool want;
  } cases[] = {
      {"POST", "Host: 127.0.0.1:8082\r\n", true},  // curl, the dashboard
      {"POST", "Host: 127.0.0.1:8082\r\nOrigin: http://127.0.0.1:8082\r\n", true},
      {"DELETE", "Host: localhost:8082\r\norigin: http://LOCALHOST:8082\r\n", true},
      {"POST", "Host: 127.0.0.1:8082\r\nOrigin: http://evil.example\r\n", false},
      {"DELETE", "Host: 127.0.0.1:8082\r\nOrigin: http://127.0.0.1:8080\r\n", false},  // other port
      {"PUT", "Host: 127.0.0.1:8082\r\nOrigin: null\r\n", false},
      {"PATCH", "Origin: http://127.0.0.1:8082\r\n", false},  // nothing to compare with
      {"POST", "Host: 127.0.0.1:8082\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"POST", "Host: 127.0.0.1:8082\r\nSec-Fetch-Site: same-site\r\n", false},
      {"POST", "Host: 127.0.0.1:8082\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"POST", "Host: 127.0.0.1:8082\r\nSec-Fetch-Site: none\r\n", true},
      {"GET", "Host: 127.0.0.1:8082\r\nOrigin: http://evil.example\r\n", true},  // reads change nothing
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.head);
    EXPECT_EQ(admin_same_origin(c.method, c.head), c.want);
  }
}

}  // namespace
