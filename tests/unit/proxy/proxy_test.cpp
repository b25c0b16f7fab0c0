/*
 * Checks how the proxy reads backend answers: how long one may be cached, whether its head is
 * acceptable, which header lines are stored, and where a chunked body ends. Most tests run a table
 * of literal inputs against one function and name the failing row through SCOPED_TRACE. Only the
 * cache lifetime test touches the global configuration, so it alone uses the fixture that restores
 * the defaults. Chunked framing is tested twice, on a whole buffer and on a stream fed in pieces.
 */
#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/config.h"

namespace {

class ProxyTtl : public ::testing::Test {
 protected:
  // The configuration is shared by the whole process, so defaults are set both before the test,
  // which relies on the built-in path rules, and after it, so that no changed value reaches
  // another test.
  void SetUp() override { config_defaults(); }
  void TearDown() override { config_defaults(); }
};

}  // namespace

TEST_F(ProxyTtl, Decision) {
  cfg_mut().auth_cache_ttl = 0;
  // Stops short of the blank line on purpose: rows append further header lines and then the
  // closing CR LF themselves. A row that leaves it out tests a cut head, which expects 0.
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\n";
  struct Case {
    const char* name;
    // The whole answer, head and body. Among the freshness headers s-maxage goes before max-age,
    // and max-age before Expires. Age is then subtracted, so max-age=100 with Age: 40 leaves 60.
    // Expires counts from the backend's Date: 08:59:37 minus 08:49:37 gives 600.
    std::string answer;
    const char* path;
    // Header lines of the request, not of the answer. Authorization or Cookie, in any letter case,
    // puts the decision under the auth settings.
    const char* headers;
    // With credentials, mode 0 gives no caching and mode 1 allows auth_ttl seconds at most: 30
    // against a backend max-age of 10 gives 10.
    int auth_mode, auth_ttl;
    // Seconds to keep the answer; 0 means it is not cached. A refusal in the head wins over any
    // rule, and an unreadable max-age or Expires counts as already stale.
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
      // Cache-Control is a list of directives; quoted values are values, never directives.
      {"quoted max-age is no directive",
       std::string(ok) + "Cache-Control: foo=\"max-age=3600\", max-age=1\r\n\r\nb", "/style.css", "", 1, 0,
       1},
      {"quoted comma", std::string(ok) + "Cache-Control: foo=\"a, no-store\", max-age=5\r\n\r\nb",
       "/style.css", "", 1, 0, 5},
      {"refusal named only as a value", std::string(ok) + "Cache-Control: x=private, max-age=7\r\n\r\nb",
       "/style.css", "", 1, 0, 7},
      {"s-maxage over max-age", std::string(ok) + "Cache-Control: max-age=10, s-maxage=20\r\n\r\nb",
       "/style.css", "", 1, 0, 20},
      {"max-age raises the rule ttl", std::string(ok) + "Cache-Control: max-age=999999\r\n\r\nb",
       "/style.css", "", 1, 0, 999999},
      {"max-age=0", std::string(ok) + "Cache-Control: max-age=0\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"negative max-age", std::string(ok) + "Cache-Control: max-age=-1\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"unreadable max-age", std::string(ok) + "Cache-Control: max-age=1d\r\n\r\nb", "/style.css", "", 1, 0,
       0},
      {"first max-age wins",
       std::string(ok) + "Cache-Control: max-age=3\r\nCache-Control: max-age=9\r\n\r\nb", "/style.css", "", 1,
       0, 3},
      {"no max-age without a rule", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\nb", "/page.html", "",
       1, 0, 0},
      {"Age subtracted", std::string(ok) + "Cache-Control: max-age=100\r\nAge: 40\r\n\r\nb", "/style.css", "",
       1, 0, 60},
      {"stale on arrival", std::string(ok) + "Cache-Control: max-age=100\r\nAge: 100\r\n\r\nb", "/style.css",
       "", 1, 0, 0},
      {"Expires against the backend's Date",
       std::string(ok) +
           "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Sun, 06 Nov 1994 08:59:37 GMT\r\n\r\nb",
       "/style.css", "", 1, 0, 600},
      {"Expires in the past", std::string(ok) + "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nb",
       "/style.css", "", 1, 0, 0},
      {"Expires unreadable", std::string(ok) + "Expires: -1\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"max-age over Expires", std::string(ok) + "Cache-Control: max-age=30\r\nExpires: -1\r\n\r\nb",
       "/style.css", "", 1, 0, 30},
      {"Vary: Accept-Encoding kept", std::string(ok) + "Vary: accept-encoding\r\n\r\nb", "/style.css", "", 1,
       0, 604800},
      {"Vary on another header", std::string(ok) + "Vary: Accept-Encoding, Accept-Language\r\n\r\nb",
       "/style.css", "", 1, 0, 0},
      {"Vary: *", std::string(ok) + "Vary: *\r\n\r\nb", "/style.css", "", 1, 0, 0},
      {"auth ttl bounded by the backend", std::string(ok) + "Cache-Control: max-age=10\r\n\r\nb", "/api/me",
       "Authorization: Bearer x\r\n", 1, 30, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, so that no row depends on the one before it.
    cfg_mut().auth_cache_mode = c.auth_mode;
    cfg_mut().auth_cache_ttl = c.auth_ttl;
    EXPECT_EQ(proxy_answer_ttl(c.answer.c_str(), c.path, c.headers), c.want);
  }
}

TEST(ProxyDechunk, FramingTable) {
  struct {
    const char* in;
    // Length of the decoded payload, or -1 for a body that is cut short or malformed. In the first
    // row the chunks of 5 and 6 bytes make 11; chunk extensions and trailer lines add nothing.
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
    // A writable copy, because proxy_dechunk puts the payload at the front of the same buffer.
    std::string buf = c.in;
    // Has to run before the decoding, which overwrites the framing this check reads. Both
    // functions must agree on which bodies are complete.
    EXPECT_EQ(proxy_chunked_complete(buf.data(), buf.size()), c.want >= 0);
    long n = proxy_dechunk(buf.data(), buf.size());
    EXPECT_EQ(n, c.want);
    if (n >= 0) {
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.payload);
    }
  }
}

TEST(ProxyHttpDate, ThreeForms) {
  int64_t t = 0;
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    SCOPED_TRACE(form);
    // Stops the test on failure, since t would still hold the result of the previous form and the
    // comparison would prove nothing. The forms differ in their two-digit year, space-padded day,
    // absent zone and outer blanks, yet all name the same second.
    ASSERT_TRUE(proxy_parse_http_date(form, &t));
    EXPECT_EQ(t, 784111777);
  }
  // A date without its zone is refused in the comma form, and so is text after GMT.
  for (const char* bad :
       {"", "0", "-1", "tomorrow", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_FALSE(proxy_parse_http_date(bad, &t)) << bad;
}

// What a hit replays: end-to-end lines only, in their order, each ending in CR LF.
TEST(ProxyStoredLines, EndToEndOnly) {
  // Header lines only, without a status line, and the last one lacks its CR LF, which the result
  // must add. X-Hop is dropped because Connection names it.
  const std::string head =
      "Content-Type: text/html; charset=utf-8\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: t=5\r\n"
      "content-length: 10\r\nTransfer-Encoding: chunked\r\nSet-Cookie: a=1\r\nDate: x\r\nAge: 3\r\n"
      "x-cache-ttl: 60\r\nETag: \"e\"\r\nX-Powered-By: other\r\nLink: </a>; rel=preload";
  char out[512];
  long n = proxy_stored_lines(head, out, sizeof out);
  // A negative length cast to size_t below would become a huge one, so the test must stop here.
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
            "Content-Type: text/html; charset=utf-8\r\nETag: \"e\"\r\nLink: </a>; rel=preload\r\n");
  // A line starting with a blank continues the previous one; the whole head is refused rather than
  // joined.
  EXPECT_EQ(proxy_stored_lines("A: 1\r\n folded\r\n", out, sizeof out), -1);
  // A CR without LF inside a line could pass for a line break elsewhere, so it is refused as well.
  EXPECT_EQ(proxy_stored_lines("A: 1\rB: 2\r\n", out, sizeof out), -1);
  // The line alone is longer than the 512 bytes of out, and the result is -1 instead of a
  // shortened copy.
  EXPECT_EQ(proxy_stored_lines(std::string(600, 'h') + ": v", out, sizeof out), -1);
}

// The end of a chunked body is found however the bytes are split, and nothing after it is taken.
TEST(ProxyChunkedEnd, FedInAnyPieces) {
  struct {
    std::string body;
    // Both flags stay false for a body that is well formed so far but has not ended.
    bool done;
    bool failed;
  } cases[] = {
      {"5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n", true, false},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, false},
      {"0\r\n\r\n", true, false},
      {"5\r\nhello\r\n", false, false},
      {"zz\r\n", false, true},
      {"5\r\nhelloXX", false, true},
      {"ffffffffffffffffff\r\n", false, true},
  };
  for (auto& c : cases) {
    // Single bytes split every CR LF pair, steps of three cut at varying places, and the last step
    // hands over the body at once. No body may be empty, as a step of 0 would never advance.
    for (size_t step : {size_t{1}, size_t{3}, c.body.size()}) {
      SCOPED_TRACE(c.body + " step " + std::to_string(step));
      // Keeps its place in the framing between calls, so each step size needs a fresh one.
      ChunkedEnd end;
      // The extra bytes stand for whatever follows on the same connection and must not be
      // consumed.
      const std::string fed = c.done ? c.body + "NEXT" : c.body;
      size_t taken = 0;
      // Moving on by a full step is right only because feed takes the entire piece until the body
      // ends or fails, and either one stops the loop.
      for (size_t i = 0; i < fed.size() && !end.done() && !end.failed(); i += step)
        taken += end.feed(fed.data() + i, std::min(step, fed.size() - i));
      EXPECT_EQ(end.done(), c.done);
      EXPECT_EQ(end.failed(), c.failed);
      if (c.done) {
        // With "0\r\n\r\nNEXT" in steps of three, the first piece gives 3 and the second, "\r\nN",
        // only 2, which makes the 5 bytes of the body.
        EXPECT_EQ(taken, c.body.size());
      }
    }
  }
}

// The answer heads the proxy relays and those it answers 502 for instead.
TEST(ProxyAnswerHead, Validation) {
  // Long enough to push an otherwise valid head over the size limit.
  const std::string big(70000, 'v');
  struct {
    std::string head;
    // The status must be three digits from 100 to 599 after exactly one space. Repeated
    // Content-Length lines pass if their numbers agree, as 007 and 7 do, but 5 and 6 conflict, and
    // a list such as "5, 5" is refused.
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
      {"HTTP/1.0 404 Not Found\r\n\r\n", true},
      {"HTTP/1.1 204\r\n\r\n", true},  // no reason phrase
      {"HTTP/1.1 599 x\r\nContent-Length: 007\r\ncontent-length: 7\r\n\r\n", true},
      {"HTTP/1.1 100 Continue\r\n\r\n", true},
      {"HELLO THERE\r\n\r\n", false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false},
      {"HTTP/1.1 20 OK\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/1.1 099 Low\r\n\r\n", false},
      {"HTTP/1.1 600 High\r\n\r\n", false},
      {"HTTP/2.0 200 OK\r\n\r\n", false},
      {"HTTP/1.1  200 OK\r\n\r\n", false},
      {"http/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", false},
  };
  for (auto& c : cases) {
    // Cut to 80 characters so that the 70000-byte row does not flood the failure message.
    SCOPED_TRACE(c.head.substr(0, 80));
    EXPECT_EQ(proxy_answer_head_ok(c.head), c.ok);
  }
  // A head without header lines reads as none, also where the status line is not HTTP.
  EXPECT_EQ(proxy_answer_ttl("HELLO THERE\r\n\r\n", "/x", ""), 0);
}
