/*
 * Checks how a request becomes a cache key and whether its answer may be cached at all. A key
 * starts with the path, gains credential fingerprints when there are any, and is shortened with a
 * digest when too long. Cachability is decided by the method, the route table and the pattern
 * rules, unless cache_mode 1 accepts everything. Nearly all of this reads the process-wide config,
 * so the fixture restores the defaults before and after each test.
 */
#include "cache/cache_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/config.h"

namespace {

std::string fp(const std::string& text, size_t digits) {
  char out[40];
  // The last argument is a buffer size that includes the terminating NUL, hence one more than the
  // digits wanted.
  auth_fingerprint(text.data(), text.size(), out, digits + 1);
  return out;
}

// FNV-1a with this run's seed, computed independently.
std::string fnv_hex(const std::string& text) {
  // The seed is read from the code under test, so expected fingerprints have to be computed at run
  // time and cannot be written as literals.
  uint64_t h = auth_fingerprint_seed();
  // The byte is mixed in before the multiplication, which is what makes this the 1a variant.
  // Reading it as unsigned keeps bytes above 0x7f from being sign-extended.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

class CacheKey : public ::testing::Test {
 protected:
  void SetUp() override { config_defaults(); }
  void TearDown() override { config_defaults(); }
  static std::string build(const char* host, const char* base, const char* auth, const char* cookie,
                           size_t cap = 0) {
    char buf[4096];
    // A cap of 0 asks for the configured length plus the NUL, but never more than the local buffer
    // holds.
    if (cap == 0) cap = std::min<size_t>(cfg().cache_key_max_len + 1, sizeof buf);
    // A null pointer stands for a missing header and becomes an empty view, since building a
    // string_view from null is undefined.
    auto view = [](const char* s) { return s ? std::string_view(s) : std::string_view(); };
    size_t n = cache_key_build(buf, cap, {view(host), base, view(auth), view(cookie)});
    EXPECT_EQ(n, strlen(buf));
    return buf;
  }
};

}  // namespace

TEST(AuthFingerprint, SeededFnv1aCutToLength) {
  EXPECT_EQ(fp("Bearer abc", 16), fnv_hex("Bearer abc"));
  EXPECT_EQ(fp("Bearer abc", 8), fnv_hex("Bearer abc").substr(0, 8));
  // Empty input gives no digits at all, not the hash of nothing, which would be the seed.
  EXPECT_EQ(fp("", 16), "");
  EXPECT_NE(fp("Bearer abc", 16), fp("Bearer abd", 16));
  char out[40];
  auth_fingerprint(nullptr, 5, out, sizeof out);
  EXPECT_STREQ(out, "");
  // Room for 32 digits does not produce 32, because a 64-bit hash has only 16.
  auth_fingerprint("x", 1, out, 33);
  EXPECT_EQ(strlen(out), 16u);  // never more than 16 digits
}

TEST_F(CacheKey, ModesAndPrefix) {
  Config& c = cfg_mut();
  const std::string a16 = fnv_hex("Bearer t"), c16 = fnv_hex("sid=1");
  // Without credentials the key is the bare path. As soon as one is present both the :a: and :c:
  // fields appear, and a part that is missing, not required or not hashed stays empty between its
  // marks.
  struct Case {
    const char* name;
    int mode, algo, len, require_cookie, shared;
    const char *host, *auth, *cookie;
    std::string want;
  } cases[] = {
      {"no credentials", 1, 1, 16, 1, 0, "h", nullptr, nullptr, "/p?q=1"},
      {"no credentials, mode 2", 2, 1, 16, 1, 0, "h", nullptr, nullptr, "/p?q=1"},
      {"defaults, both", 1, 1, 16, 1, 0, "h", "Bearer t", "sid=1", "/p?q=1:a:" + a16 + ":c:" + c16},
      {"cookie not required", 1, 1, 16, 0, 0, "h", "Bearer t", "sid=1", "/p?q=1:a:" + a16 + ":c:"},
      {"algo none", 1, 0, 16, 1, 0, "h", "Bearer t", nullptr, "/p?q=1:a::c:"},
      {"len 8", 1, 1, 8, 1, 0, "h", "Bearer t", nullptr, "/p?q=1:a:" + a16.substr(0, 8) + ":c:"},
      {"len 32 gives 16", 1, 1, 32, 1, 0, "h", "Bearer t", nullptr, "/p?q=1:a:" + a16 + ":c:"},
      {"shared hosting drops port", 1, 1, 16, 1, 1, "example.com:8080", nullptr, nullptr,
       "site:example.com:/p?q=1"},
      {"shared hosting, empty host", 1, 1, 16, 1, 1, "", nullptr, nullptr, "/p?q=1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case sets all five fields, so nothing carries over from the case before it.
    c.auth_cache_mode = k.mode;
    c.auth_fingerprint_algo = k.algo;
    c.auth_fingerprint_len = k.len;
    c.auth_cache_require_cookie = k.require_cookie;
    c.shared_hosting_enabled = k.shared;
    EXPECT_EQ(build(k.host, "/p?q=1", k.auth, k.cookie), k.want);
  }
}

TEST_F(CacheKey, DisabledModeGivesAnUnsharedKey) {
  cfg_mut().auth_cache_mode = 0;
  // The key carries a marker in place of the path, so it cannot match an ordinary entry, and the
  // token must not show up in it.
  std::string k = build("h", "/p", "Bearer t", nullptr);
  EXPECT_EQ(k.rfind("no-cache:0x", 0), 0u) << k;
  EXPECT_EQ(k.find("Bearer"), std::string::npos);
}

TEST_F(CacheKey, FullTokenModeKeysOnADigestNotTheToken) {
  cfg_mut().auth_cache_mode = 2;
  std::string k1 = build("h", "/me", "Bearer secret-token-1", "sid=abc");
  std::string k2 = build("h", "/me", "Bearer secret-token-2", "sid=abc");
  EXPECT_EQ(k1.find("secret"), std::string::npos);
  EXPECT_EQ(k1.find("sid=abc"), std::string::npos);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1, build("h", "/me", "Bearer secret-token-1", "sid=abc"));  // one entry per credential
  // "/me:a:" + 64 hex + ":c:" + 64 hex
  EXPECT_EQ(k1.size(), 3 + 3 + 64 + 3 + 64u);
}

TEST_F(CacheKey, TooLongKeysEndInADigestAndStayDistinct) {
  cfg_mut().cache_key_max_len = 128;
  std::string p1 = "/" + std::string(200, 'a') + "1", p2 = "/" + std::string(200, 'a') + "2";
  std::string k1 = build(nullptr, p1.c_str(), nullptr, nullptr);
  std::string k2 = build(nullptr, p2.c_str(), nullptr, nullptr);
  // The first 94 characters, a # and 32 more make 127. The two paths differ only at their last
  // character, far behind the cut, so just the digest tells them apart.
  EXPECT_EQ(k1.size(), 127u);
  EXPECT_EQ(k2.size(), 127u);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.substr(0, 94), p1.substr(0, 94));
  EXPECT_EQ(k1[94], '#');
  // A literal key that spells out another key's digest form does not share its entry.
  std::string mimic = build(nullptr, k1.c_str(), nullptr, nullptr);
  EXPECT_NE(mimic, k1);
  EXPECT_EQ(mimic.size(), 127u);
  // A key that fits but is longer than the literal limit (94 here) takes the digest form as well.
  std::string p95 = "/" + std::string(94, 'b');
  EXPECT_EQ(build(nullptr, p95.c_str(), nullptr, nullptr).size(), 127u);
  EXPECT_EQ(build(nullptr, p95.substr(0, 94).c_str(), nullptr, nullptr), p95.substr(0, 94));
  // A caller capacity below the configured length wins; too small for a digest gives no key.
  EXPECT_EQ(build(nullptr, p1.c_str(), nullptr, nullptr, 100).size(), 99u);
  EXPECT_EQ(build(nullptr, p1.c_str(), nullptr, nullptr, 20), "");
  char buf[4];
  EXPECT_EQ(cache_key_build(buf, 0, {{}, "/x", {}, {}}), 0u);
}

TEST(CacheRuleMatcher, Patterns) {
  // A star is a wildcard only at the ends of a pattern: in front it compares the end of the path,
  // behind it the beginning, on both sides any position. A pattern without one matches anywhere,
  // and a star in the middle is an ordinary character, so /a*b matches /a*b/c but not /axb.
  struct {
    const char *pattern, *path;
    bool want;
  } cases[] = {
      {"*", "/anything", true},
      {"*.png", "/img/logo.png", true},
      {"*.png", "/img/logo.png?v=1", false},
      {"*.png", "png", false},
      {"/api/*", "/api/users", true},
      {"/api/*", "/beta/api/users", false},
      {"/api/*", "/api", false},
      {"static", "/x/static/y", true},
      {"static", "/x/stat", false},
      {"*api*", "/beta/api/users", true},
      {"*api*", "/beta/ap/users", false},
      {"**", "/x", true},
      {"/a*b", "/a*b/c", true},
      {"/a*b", "/axb", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(cache_rule_matches(c.pattern, c.path), c.want);
  }
}

TEST_F(CacheKey, IsCachableWithBuiltInRulesRoutesAndModeAll) {
  int ttl = -1, max_size = -1, storage = -1;
  EXPECT_EQ(is_cachable("/img/logo.png", "GET", &ttl, &max_size, &storage), 1);
  EXPECT_EQ(ttl, 86400);
  EXPECT_EQ(max_size, 5242880);
  EXPECT_EQ(storage, 1);
  EXPECT_EQ(is_cachable("/api/users", "GET", &ttl, &max_size, &storage), 1);
  EXPECT_EQ(ttl, 3600);
  EXPECT_EQ(storage, 0);
  EXPECT_EQ(is_cachable("/beta/api/users", "GET", &ttl, &max_size, &storage), 0);
  EXPECT_EQ(is_cachable("/api/users", "POST", &ttl, &max_size, &storage), 0);
  // The method is compared with its case, so lower-case get is not cachable.
  EXPECT_EQ(is_cachable("/api/users", "get", &ttl, &max_size, &storage), 0);

  // This table is passed to the overload that takes one, which keeps its entries out of the table
  // the short form uses.
  auto routes = std::make_unique<RouteTable>();
  ASSERT_EQ(routes->add("/api/v[12]/*", 5, 100, 0, 1), 0);
  ASSERT_EQ(routes->add("/off/*", 9, 100, 0, 0), 0);
  EXPECT_EQ(is_cachable(*routes, "/api/v1/x", "GET", &ttl, &max_size, &storage), 1);
  EXPECT_EQ(ttl, 5);  // the route table comes before the rules
  // The last argument of add is the enabled flag, and an entry with 0 there does not make its path
  // cachable.
  EXPECT_EQ(is_cachable(*routes, "/off/x", "GET", &ttl, &max_size, &storage), 0);
  // The process's table is another instance (empty): the rules decide there.
  EXPECT_EQ(is_cachable("/api/v1/x", "GET", &ttl, &max_size, &storage), 1);
  EXPECT_EQ(ttl, 3600);
  std::string list = routes->list();
  ASSERT_FALSE(list.empty());
  EXPECT_NE(strstr(list.c_str(), "\"total_routes\": 2"), nullptr);
  EXPECT_NE(
      strstr(list.c_str(),
             "{\"pattern\": \"/api/v[12]/*\", \"ttl\": 5, \"max_size\": 100, \"storage_type\": \"SHM\", "
             "\"enabled\": 1}"),
      nullptr);
  routes->reset();
  EXPECT_EQ(routes->list(), "{\n  \"total_routes\": 0,\n  \"routes\": [\n\n  ]\n}\n");
  // Starting at 1 leaves one slot for the entry below. The same pattern is added again and again,
  // and each copy takes a slot of its own.
  for (int i = 1; i < RouteTable::kCapacity; ++i) ASSERT_EQ(routes->add("/r", 1, 1, 0, 1), 0);
  ASSERT_EQ(routes->add("/last", 1, 1, 0, 1), 0);
  EXPECT_EQ(routes->add("/full", 1, 1, 0, 1), -1);  // 256 entries at most
  routes_reset();
  EXPECT_EQ(routes_list(), "{\n  \"total_routes\": 0,\n  \"routes\": [\n\n  ]\n}\n");

  // In this mode neither the path nor the method matters: a POST that no rule covers is accepted,
  // and the size limit becomes the whole shared memory size, 16 * 1048576 bytes.
  cfg_mut().cache_mode = 1;
  cfg_mut().shm_size_mb = 16;
  EXPECT_EQ(is_cachable("/beta/x", "POST", &ttl, &max_size, &storage), 1);
  EXPECT_EQ(ttl, 3600);
  EXPECT_EQ(max_size, 16 * 1048576);
}
