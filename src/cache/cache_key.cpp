// Cache keys (credential-aware) and the cacheability decision (route table, then cache rules).
#include "cache/cache_key.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/json_text.h"
#include "core/config.h"
#include "core/logger.h"

namespace {

// Chosen afresh for every run: the cache does not outlive the process, and an unknown seed keeps
// fingerprints from being precomputed for known credentials.
uint64_t make_seed() {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    s = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^ 0xcbf29ce484222325ull;
  }
  return s;
}

const char kHex[] = "0123456789abcdef";

void sha256_hex(const char* text, size_t len, char out[65]) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text), len, md);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  out[64] = 0;
}

// The pieces of a key; written into the caller's buffer while they fit.
struct Pieces {
  struct Piece {
    const char* p;
    size_t n;
  } items[8];
  int count = 0;
  void add(const char* p, size_t n) {
    if (n) items[count++] = {p, n};
  }
  size_t total() const {
    size_t t = 0;
    for (int i = 0; i < count; ++i) t += items[i].n;
    return t;
  }
};

// Digest length kept at the end of a key that does not fit: 128 bits, so distinct long keys do not
// share an entry.
constexpr size_t kDigestHex = 32;

struct Route {
  char pattern[256];
  int ttl;
  int max_size;
  int storage;
  int enabled;
};

// The route table. Entries are written before the count is published; readers take no lock.
struct RouteTable {
  Route routes[256];
  std::atomic<int> count{0};
};
RouteTable g_routes;

}  // namespace

uint64_t auth_fingerprint_seed() {
  static const uint64_t seed = make_seed();
  return seed;
}

void auth_fingerprint(const char* text, size_t len, char* out, size_t out_len) {
  if (!out || out_len == 0) return;
  out[0] = 0;
  if (!text || len == 0) return;
  uint64_t h = auth_fingerprint_seed();
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  size_t digits = out_len - 1 < 16 ? out_len - 1 : 16;
  for (size_t i = 0; i < digits; ++i) out[i] = kHex[(h >> (60 - 4 * i)) & 15];
  out[digits] = 0;
}

size_t cache_key_build(char* buf, size_t cap, const char* host, size_t host_len, const char* base,
                       size_t base_len, const char* auth, size_t auth_len, const char* cookie,
                       size_t cookie_len) {
  if (!buf || cap == 0) return 0;
  buf[0] = 0;
  const Config& c = cfg();
  if (c.cache_key_max_len > 0 && static_cast<size_t>(c.cache_key_max_len) < cap) cap = c.cache_key_max_len;
  if (!host) host_len = 0;
  if (!base) base_len = 0;
  if (!auth) auth_len = 0;
  if (!cookie) cookie_len = 0;

  Pieces pc;
  size_t h = 0;
  while (h < host_len && host[h] != ':') ++h;
  if (c.shared_hosting_enabled && h > 0) {
    pc.add("site:", 5);
    pc.add(host, h);
    pc.add(":", 1);
  }
  pc.add(base, base_len);

  char af[65], cf[65], nocache[64];
  if (auth_len || cookie_len) {
    switch (c.auth_cache_mode) {
      case 0: {
        int n = snprintf(nocache, sizeof nocache, "no-cache:%p:%ld", static_cast<void*>(buf),
                         static_cast<long>(time(nullptr)));
        pc.count = 0;  // the no-cache key replaces everything
        pc.add(nocache, static_cast<size_t>(n));
        break;
      }
      case 2:
        // One entry per credential, keyed on a digest: the raw token never reaches the segment.
        af[0] = cf[0] = 0;
        if (auth_len) sha256_hex(auth, auth_len, af);
        if (cookie_len) sha256_hex(cookie, cookie_len, cf);
        pc.add(":a:", 3);
        pc.add(af, strlen(af));
        pc.add(":c:", 3);
        pc.add(cf, strlen(cf));
        break;
      default: {
        int l = c.auth_fingerprint_len < 8 ? 8 : c.auth_fingerprint_len > 32 ? 32 : c.auth_fingerprint_len;
        af[0] = cf[0] = 0;
        if (auth_len && c.auth_fingerprint_algo != 0)
          auth_fingerprint(auth, auth_len, af, static_cast<size_t>(l) + 1);
        if (cookie_len && c.auth_cache_require_cookie)
          auth_fingerprint(cookie, cookie_len, cf, static_cast<size_t>(l) + 1);
        pc.add(":a:", 3);
        pc.add(af, strlen(af));
        pc.add(":c:", 3);
        pc.add(cf, strlen(cf));
        break;
      }
    }
  }

  // Keys longer than `keep` all take the digest form (cap - 1 characters), so a literal key can never
  // spell out the digest form of another one.
  const size_t total = pc.total();
  const bool digest_fits = cap - 1 >= kDigestHex + 1 + 16;
  const size_t keep = digest_fits ? cap - 1 - kDigestHex - 1 : cap - 1;
  if (total <= keep) {
    size_t n = 0;
    for (int i = 0; i < pc.count; ++i) {
      memcpy(buf + n, pc.items[i].p, pc.items[i].n);
      n += pc.items[i].n;
    }
    buf[n] = 0;
    return n;
  }

  // Too long: a cut key would hand one URL's answer to another, so the tail becomes "#" and a digest
  // of the whole key. A buffer too small even for that gets the empty key (nothing is cached).
  if (total > cap - 1 && c.auth_cache_mode == 2 && (auth_len || cookie_len))
    vk_log(
        "[CACHE] WARNING: cache key truncated! auth_cache_mode=2 (full_token) + cache_key_max_len too small. "
        "Use "
        "mode=fingerprint instead.");
  if (!digest_fits) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (int i = 0; ok && i < pc.count; ++i) ok = EVP_DigestUpdate(ctx, pc.items[i].p, pc.items[i].n) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &mdlen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return 0;
  size_t n = 0;
  for (int i = 0; i < pc.count && n < keep; ++i) {
    size_t take = pc.items[i].n < keep - n ? pc.items[i].n : keep - n;
    memcpy(buf + n, pc.items[i].p, take);
    n += take;
  }
  buf[n++] = '#';
  for (size_t i = 0; i < kDigestHex / 2; ++i) {
    buf[n++] = kHex[md[i] >> 4];
    buf[n++] = kHex[md[i] & 15];
  }
  buf[n] = 0;
  return n;
}

bool cache_rule_matches(const char* pattern, const char* path) {
  if (!pattern || !path) return false;
  size_t pl = strlen(pattern), n = strlen(path);
  if (pl == 1 && pattern[0] == '*') return true;
  bool lead = pl > 0 && pattern[0] == '*';
  bool trail = pl > 0 && pattern[pl - 1] == '*';
  if (lead && trail) {
    // "*x*": the path contains x anywhere (the reading the wildcards suggest).
    if (pl == 2) return true;
    return memmem(path, n, pattern + 1, pl - 2) != nullptr;
  }
  if (lead) {
    size_t rest = pl - 1;
    return n >= rest && memcmp(path + n - rest, pattern + 1, rest) == 0;
  }
  if (trail) return strncmp(path, pattern, pl - 1) == 0;
  return strstr(path, pattern) != nullptr;
}

int is_cachable(const char* path, const char* method, int* ttl, int* max_size, int* storage) {
  const Config& c = cfg();
  auto give = [&](int t, int m, int s) {
    if (ttl) *ttl = t;
    if (max_size) *max_size = m;
    if (storage) *storage = s;
    return 1;
  };
  if (c.cache_mode == 1) {
    long long bytes = static_cast<long long>(c.shm_size_mb) * 1048576ll;
    return give(3600, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes), 0);
  }
  if (!path || !method || strcmp(method, "GET") != 0) return 0;
  int rc = g_routes.count.load(std::memory_order_acquire);
  for (int i = 0; i < rc; ++i) {
    const Route& r = g_routes.routes[i];
    if (r.enabled && fnmatch(r.pattern, path, 0) == 0) return give(r.ttl, r.max_size, r.storage);
  }
  for (int i = 0; i < c.cache_rule_count; ++i) {
    const CacheRule& r = c.cache_rules[i];
    if (r.enabled && cache_rule_matches(r.pattern, path)) return give(r.ttl, r.max_size, r.storage);
  }
  return 0;
}

void routes_reset() {
  g_routes.count.store(0, std::memory_order_release);
}

int routes_add(const char* pattern, int ttl, int max_size, int storage, int enabled) {
  int n = g_routes.count.load(std::memory_order_relaxed);
  if (!pattern || n >= 256) return -1;
  Route& r = g_routes.routes[n];
  snprintf(r.pattern, sizeof r.pattern, "%s", pattern);
  r.ttl = ttl;
  r.max_size = max_size;
  r.storage = storage;
  r.enabled = enabled;
  g_routes.count.store(n + 1, std::memory_order_release);
  return 0;
}

char* routes_list() {
  int n = g_routes.count.load(std::memory_order_acquire);
  JsonText out(static_cast<size_t>(n + 16) * 256);
  out.add("{\n  \"total_routes\": %d,\n  \"routes\": [\n", n);
  for (int i = 0; i < n; ++i) {
    const Route& r = g_routes.routes[i];
    if (i) out.add(",\n");
    out.add("    {\"pattern\": \"");
    out.escaped(r.pattern);
    out.add("\", \"ttl\": %d, \"max_size\": %d, \"storage_type\": \"%s\", \"enabled\": %d}", r.ttl,
            r.max_size, r.storage == 1 ? "DISK" : "SHM", r.enabled);
  }
  out.add("\n  ]\n}\n");
  return out.release();
}
