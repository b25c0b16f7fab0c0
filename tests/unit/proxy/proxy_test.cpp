#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/config.h"

namespace {

class ProxyTtl : public ::testing::Test {
 protected:
  void SetUp() override { config_defaults(); }
  void TearDown() override { config_defaults(); }
};

}  // namespace

TEST_F(ProxyTtl, Decision) {
  cfg_mut().auth_cache_ttl = 0;
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n";
  struct Case {
    const char* name;
    std::string answer;
    const char* path;
    const char* headers;
    int auth_mode, auth_ttl;
    int want;
  } cases[] = {
      {"rule ttl", std::string(ok) + "\r\nbody", "/style.css", "", 1, 0, 604800},
      {"max-age lowers the rule ttl", std::string(ok) + "Cache-Control: max-age=60\r\n\r\nb", "/style.css",
       "", 1, 0, 60},
      {"X-Cache-TTL without a rule", "HTTP/1.1 200 OK\r\nX-Cache-TTL: 120\r\n\r\nb", "/page.html", "", 1, 0,
       120},
      {"no rule", "HTTP/1.1 200 OK\r\n\r\nb", "/page.html", "", 1, 0, 0},
      {"no-cache", std::string(ok) + "Cache-Control: no-cache\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"private in the body", std::string(ok) + "Cache-Control: max-age=9\r\n\r\nprivate", "/style.css", "",
       1, 0, 9},
      {"Set-Cookie", std::string(ok) + "set-cookie: a=1\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"Pragma", std::string(ok) + "Pragma: no-cache\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"Vary: Cookie", std::string(ok) + "Vary: Cookie\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"503", "HTTP/1.1 503 X\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"401", "HTTP/1.1 401 X\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"404 kept", "HTTP/1.1 404 X\r\n\r\nb", "/style.css", "", 1, 0, 604800},
      {"301 needs Location", "HTTP/1.1 301 X\r\nLocation: /y\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"credentials, auth ttl", std::string(ok) + "\r\nb", "/api/me", "Authorization: Bearer x\r\n", 1, 30,
       30},
      {"credentials, disabled", std::string(ok) + "\r\nb", "/api/me", "cookie: a=1\r\n", 0, 30, 0},
      // Only the head is read: header lines quoted in a body change nothing.
      {"X-Cache-TTL in the body", "HTTP/1.1 200 OK\r\n\r\nX-Cache-TTL: 86400\r\n", "/page.html", "", 1, 0, 0},
      {"max-age in the body", std::string(ok) + "\r\nCache-Control: max-age=600\r\n", "/style.css", "", 1, 0,
       604800},
      {"refusals in the body",
       std::string(ok) +
           "\r\nSet-Cookie: a=1\r\nCache-Control: no-store, private\r\nPragma: no-cache\r\nVary: Cookie\r\n",
       "/style.css", "", 1, 0, 604800},
      {"head cut before its blank line", std::string(ok) + "Set-Cookie: a=1", "/style.css", "", 1, 0, 0},
      // Every Cache-Control line of the head counts, and names match in any letter case.
      {"second Cache-Control line",
       std::string(ok) + "Cache-Control: max-age=60\r\nCache-Control: private\r\n\r\nb", "/style.css", "", 1,
       0, 0},
      {"max-age on a later line",
       std::string(ok) + "Cache-Control: public\r\ncache-control: max-age=30\r\n\r\nb", "/style.css", "", 1,
       0, 30},
      {"lower-case X-Cache-TTL", "HTTP/1.1 200 OK\r\nx-cache-ttl: 120\r\n\r\nb", "/page.html", "", 1, 0, 120},
      {"X-Cache-TTL 0 refuses a rule", std::string(ok) + "X-Cache-TTL: 0\r\n\r\nb", "/style.css", "", 1, 0,
       0},
      {"Pragma value", std::string(ok) + "Pragma:no-cache\r\n\r\nb", "/style.css", "", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_mut().auth_cache_mode = c.auth_mode;
    cfg_mut().auth_cache_ttl = c.auth_ttl;
    EXPECT_EQ(proxy_answer_ttl(c.answer.c_str(), c.path, c.headers), c.want);
  }
}

TEST(ProxyDechunk, FramingTable) {
  struct {
    const char* in;
    long want;
    const char* payload;
  } cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11, "hello world"},
      {"A;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", 10, "0123456789"},
      {"0\r\n\r\n", 0, ""},
      {"5\r\nhello\r\n", -1, nullptr},            // no last chunk
      {"5\r\nhel", -1, nullptr},                  // cut inside a chunk
      {"zz\r\nhello\r\n0\r\n\r\n", -1, nullptr},  // not hex
      {"5\r\nhelloXX0\r\n\r\n", -1, nullptr},     // missing CR LF after data
      {"ffffffffffffffffff\r\n", -1, nullptr},    // absurd size
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    EXPECT_EQ(proxy_chunked_complete(buf.data(), buf.size()), c.want >= 0);
    long n = proxy_dechunk(buf.data(), buf.size());
    EXPECT_EQ(n, c.want);
    if (n >= 0) {
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.payload);
    }
  }
}
