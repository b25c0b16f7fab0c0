/*
 * Checks the exact bytes that cache hits and the cache admin endpoints put on the wire, and the
 * cache state they leave behind. SetUp creates a fresh segment for each test and TearDown removes
 * it, so a test starts with an empty cache. A test stores an entry directly or through an
 * endpoint, obtains an Answer, and passes it through a socket pair so that head and body can be
 * compared as one string. Answers to a hit are sent while the lease is still held, because their
 * body points into the segment.
 */
#include "cache/endpoints.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cache/cache_key.h"
#include "wire/wire.h"

namespace {

// Expected as the last lines of a hit answer's head. The heads expected from the admin endpoints
// do not carry them.
constexpr char kServerLines[] = "X-Powered-By: Velkora\r\nX-Velkora-Version: 3.0.0\r\n";
// A fixed clock for cache_hit_answer, which takes the time as an argument. kDateLine is this same
// second written out, so the two have to change together.
constexpr int64_t kNow = 784111777;
constexpr char kDateLine[] = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// The endpoints act on the process's instance; it gets a segment under a key of this test process.
class CacheEndpoints : public ::testing::Test {
 protected:
  // The low 20 bits come from the process id and the rest is constant, which keeps these keys
  // apart from those of the shared-memory cache tests, whose base is 0x5C000000.
  static int key() { return 0x5C200000 | (getpid() & 0xFFFFF); }
  // One megabyte and 500 entries. If this assertion fails, gtest skips the test body, so no test
  // runs without a cache.
  void SetUp() override { ASSERT_EQ(cache_init_with_key(key(), 1, 500), 0); }
  void TearDown() override {
    // Detaching comes first because a removed segment is only destroyed once nobody is attached.
    // The shmget with size 0 and no flags finds an existing segment and never creates one.
    cache_detach();
    int id = shmget(key(), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }

  // The bytes send_answer puts on the wire for `a`.
  static std::string sent(const Answer& a) {
    // One thread writes the whole answer before it reads anything, so an answer has to fit into
    // the socket's buffer.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
    // A failure text stays in front of whatever bytes did arrive, so the caller's comparison fails
    // and shows the reason.
    std::string out = send_answer(conn_at(sv[0]), a) == 0 ? "" : "send failed";
    // Closing the writing end gives the read loop its end of file; with it open, the last read
    // would wait forever.
    close(sv[0]);
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return out;
  }
  static std::string call(Endpoint f, std::string_view method, std::string_view path,
                          std::string_view body = {}, bool has_body = false) {
    // has_body is separate from body, so a request without a body can be told from one whose body
    // is empty.
    EndpointRequest req{method, path, {}, body, has_body};
    Answer a;
    // The return value is 0 for refusals too: a 400 or 404 shows in the answer, not in the return
    // code.
    EXPECT_EQ(f(req, &a), 0);
    return sent(a);
  }
  static std::string json_head(size_t len) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(len) +
           "\r\n\r\n";
  }
};

}  // namespace

// Every status the cache stores keeps the reason phrase the hit answer has always carried.
TEST_F(CacheEndpoints, HitAnswerCarriesTheStoredStatusTypeAndCoding) {
  // Status 0 is answered as 200, and both the short type "json" and an empty type become
  // application/json. The identity coding adds no Content-Encoding line.
  struct {
    uint32_t status;
    const char* type;
    uint8_t encoding;
    const char* head;
  } cases[] = {
      {0, "json", shm_format::kEncIdentity, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
      {200, "text/html", shm_format::kEncGzip,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"},
      {203, "text/plain", shm_format::kEncIdentity,
       "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Type: text/plain\r\n"},
      {300, "", shm_format::kEncBr,
       "HTTP/1.1 300 Multiple Choices\r\nContent-Type: application/json\r\nContent-Encoding: br\r\n"},
      {404, "text/html", shm_format::kEncDeflate,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Encoding: deflate\r\n"},
      {405, "text/html", shm_format::kEncZstd,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/html\r\nContent-Encoding: zstd\r\n"},
      {410, "image/png", shm_format::kEncIdentity, "HTTP/1.1 410 Gone\r\nContent-Type: image/png\r\n"},
      {414, "text/css", shm_format::kEncIdentity, "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/css\r\n"},
      {451, "text/html", shm_format::kEncIdentity,
       "HTTP/1.1 451 Unavailable For Legal Reasons\r\nContent-Type: text/html\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    CacheMeta m{};
    strcpy(m.content_type, c.type);
    m.status = c.status;
    m.encoding = c.encoding;
    // Each round replaces the same key, so the lease of the previous round must have been released
    // by now.
    ASSERT_EQ(cache_store("/hit", "0123456789", 10, 0, &m), 0);
    CacheLease lease = cache_lookup("/hit");
    ASSERT_TRUE(lease.valid);
    const std::string head = std::string(c.head) + "Content-Length: 10\r\n" + kDateLine +
                             "Connection: close\r\n" + kServerLines + "\r\n";

    Answer get;
    cache_hit_answer(lease, {false, {}, kNow}, &get);
    EXPECT_EQ(get.body().data(), lease.data);  // the body leaves from the segment, not a copy
    EXPECT_EQ(sent(get), head + "0123456789");
    Answer head_only;
    cache_hit_answer(lease, {true, {}, kNow}, &head_only);
    EXPECT_EQ(sent(head_only), head);  // HEAD: the full body's length, no body
    cache_release(&lease);
  }
}

// An answer stored with its head block is replayed with its own lines (parameters of the type,
// validators, security headers), a Date of now and an Age counted from when it was stored plus the
// age it arrived with; a matching If-None-Match gets 304 with the validators and no body.
TEST_F(CacheEndpoints, HitReplaysStoredLinesWithDateAgeAndRevalidation) {
  const std::string lines =
      "Content-Type: text/html; charset=iso-8859-1\r\nETag: W/\"v7\"\r\nCache-Control: max-age=600\r\n"
      "Content-Security-Policy: default-src 'self'\r\nLast-Modified: Sat, 05 Nov 1994 08:00:00 GMT\r\n";
  CacheMeta m{};
  strcpy(m.content_type, "text/html");
  m.status = 200;
  m.ttl = 600;
  StoredHead sh{lines, 5};
  // The type is given twice, bare in the metadata and with its charset in the stored lines. The
  // answer must carry only the stored line.
  ASSERT_EQ(cache_store("/page", "<p>hello</p>", 12, 600, &m, &sh), 0);
  CacheLease lease = cache_lookup("/page");
  ASSERT_TRUE(lease.valid);
  ASSERT_EQ(lease.length, 12u);
  // Taking the time from the lease instead of the clock makes the age exact however slowly the
  // test runs: 30 seconds in the cache plus the 5 it arrived with gives "Age: 35".
  const int64_t now = lease.stored_at + 30;
  char date[64];
  {
    time_t t = static_cast<time_t>(now);
    tm g{};
    gmtime_r(&t, &g);
    strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &g);
  }
  const std::string tail = std::string(date) + "Age: 35\r\nConnection: close\r\n" + kServerLines + "\r\n";

  Answer hit;
  cache_hit_answer(lease, {false, {}, now}, &hit);
  EXPECT_EQ(sent(hit), "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 12\r\n" + tail + "<p>hello</p>");

  // The 304 keeps ETag, Cache-Control and Last-Modified in their stored order and drops
  // Content-Type, Content-Security-Policy and Content-Length.
  const std::string not_modified =
      "HTTP/1.1 304 Not Modified\r\nETag: W/\"v7\"\r\nCache-Control: max-age=600\r\n"
      "Last-Modified: Sat, 05 Nov 1994 08:00:00 GMT\r\n" +
      tail;
  // The comparison is weak, so "v7" matches the stored W/"v7". A match anywhere in a list counts,
  // and so does the star.
  for (const char* inm : {"\"v7\"", "W/\"v7\"", "\"a\", W/\"v7\"", "*"}) {
    SCOPED_TRACE(inm);
    Answer a;
    cache_hit_answer(lease, {false, inm, now}, &a);
    EXPECT_EQ(sent(a), not_modified);
  }
  // Another tag, a tag without its closing quote and a tag without quotes all fail to match and
  // get the full answer.
  for (const char* inm : {"\"v8\"", "\"v7", "v7"}) {
    SCOPED_TRACE(inm);
    Answer a;
    cache_hit_answer(lease, {false, inm, now}, &a);
    EXPECT_EQ(a.code(), 200);
  }
  // The variable is reused below, so the first lease has to be given back before it is
  // overwritten.
  cache_release(&lease);

  // Without an ETag no validator can match.
  StoredHead plain{"Content-Type: text/plain\r\n", 0};
  ASSERT_EQ(cache_store("/plain", "0123456789", 10, 60, &m, &plain), 0);
  lease = cache_lookup("/plain");
  ASSERT_TRUE(lease.valid);
  Answer a;
  cache_hit_answer(lease, {false, "*", now}, &a);
  EXPECT_EQ(a.code(), 200);
  cache_release(&lease);
}

TEST_F(CacheEndpoints, ReportsAreCountedJsonAnswers) {
  ASSERT_EQ(cache_store("/r", "0123456789", 10, 0, nullptr), 0);
  struct {
    Endpoint endpoint;
    std::string (*text)();
  } cases[] = {
      {cache_admin_report, cache_report},
      {cache_admin_url_stats, cache_url_stats},
      {cache_admin_expiration, cache_expiration_report},
      {cache_admin_status, cache_status_report},
      {cache_admin_routes, routes_list},
  };
  for (auto& c : cases) {
    // The expected text comes from a separate call made just before the endpoint's, so two reports
    // in a row over an unchanged cache have to be identical.
    std::string want = c.text();
    SCOPED_TRACE(want);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(call(c.endpoint, "GET", "/x"), json_head(want.size()) + want);
  }
  // With the route table emptied the text is fixed, including the blank line between the brackets,
  // and can be spelled out in full.
  routes_reset();
  const std::string empty = "{\n  \"total_routes\": 0,\n  \"routes\": [\n\n  ]\n}\n";
  EXPECT_EQ(call(cache_admin_routes, "GET", "/routes"), json_head(empty.size()) + empty);
}

TEST_F(CacheEndpoints, CleanupDeleteAndClearAnswerWithoutALength) {
  EXPECT_EQ(call(cache_admin_cleanup, "POST", "/cache/cleanup"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\",\"cleaned\":0}\n");

  // The length 14 is the 13 characters of the text plus the newline.
  const std::string not_found =
      "HTTP/1.1 404 Key not found\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\nKey not found\n";
  ASSERT_EQ(cache_store("/k?x=1", "0123456789", 10, 0, nullptr), 0);
  // The key holds a question mark and an equals sign of its own. Everything after "key=" belongs
  // to it, and it is echoed unchanged.
  EXPECT_EQ(call(cache_admin_delete_key, "DELETE", "/cache?key=/k?x=1"),
            "HTTP/1.1 200 OK\r\n\r\nDeleted: /k?x=1\n");
  EXPECT_EQ(cache_count(), 0);
  EXPECT_EQ(call(cache_admin_delete_key, "DELETE", "/cache?key=/k?x=1"), not_found);
  // An empty key gets the same 404 as an unknown one.
  EXPECT_EQ(call(cache_admin_delete_key, "DELETE", "/cache?key="), not_found);

  // The answer is cut to 255 bytes in all.
  const std::string long_key = "/" + std::string(299, 'a');
  ASSERT_EQ(cache_store(long_key.c_str(), "0123456789", 10, 0, nullptr), 0);
  // The 300-byte key is still found and deleted; only the echo is cut. Status line, blank line and
  // "Deleted: " take 19 + 9 = 28 bytes, which leaves room for 227 bytes of the key and no final
  // newline.
  std::string cut = call(cache_admin_delete_key, "DELETE", "/cache?key=" + long_key);
  EXPECT_EQ(cut, ("HTTP/1.1 200 OK\r\n\r\nDeleted: " + long_key).substr(0, 255));

  ASSERT_EQ(cache_store("/a", "0123456789", 10, 0, nullptr), 0);
  EXPECT_EQ(call(cache_admin_delete_all, "DELETE", "/cache/all"),
            "HTTP/1.1 200 OK\r\n\r\nAll cache cleared\n");
  EXPECT_EQ(cache_count(), 0);
}

TEST_F(CacheEndpoints, JsonPushStoresADocumentOrNamesTheFault) {
  // Builds the expected refusal. The length is one more than the text because the body ends in a
  // newline.
  auto error = [](int code, const std::string& text) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size() + 1) + "\r\n\r\n" +
           text + "\n";
  };
  // The array "[1]" is well-formed JSON but is refused like broken text, since the document has to
  // be an object. A key without data gets a message of its own.
  struct {
    const char* body;
    bool has_body;
    std::string want;
  } refusals[] = {
      {"", false, error(400, "No body")},
      {"{\"key\":", true, error(400, "Invalid JSON")},
      {"[1]", true, error(400, "Invalid JSON")},
      {"{\"key\":\"/doc\"}", true, error(400, "Missing key or data")},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(call(cache_admin_json_push, "POST", "/cache/json", r.body, r.has_body), r.want);
  }
  // None of the refusals may leave an entry behind.
  EXPECT_EQ(cache_count(), 0);

  EXPECT_EQ(call(cache_admin_json_push, "POST", "/cache/json",
                 "{\"key\":\"/doc\",\"data\":{\"a\":1},\"searchable_fields\":\"title:true\"}", true),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}\n");
  CacheLease l = cache_lookup("/doc");
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(std::string(l.data, l.length), "{\"a\":1}");  // a value that is not a string: its JSON text
  EXPECT_STREQ(l.meta.content_type, "json");
  // The push named searchable_fields but no sortable counterpart, so only the first flag is set.
  EXPECT_EQ(l.meta.searchable, 1);
  EXPECT_EQ(l.meta.sortable, 0);
  cache_release(&l);
}
