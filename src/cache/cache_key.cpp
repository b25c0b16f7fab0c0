// Cache keys (credential-aware) and the cacheability decision (route table, then cache rules).
#include "cache/cache_key.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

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

void sha256_hex(std::string_view text, char out[65]) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  out[64] = 0;
}

// Digest length kept at the end of a key that does not fit: 128 bits, so distinct long keys do not
// share an entry.
constexpr size_t kDigestHex = 32;

// The pieces of a key in order, with the scratch text the credential pieces point into. Nothing is
// copied until the key is written into the caller's buffer.
class KeyPieces {
 public:
  void add(std::string_view s) {
    if (!s.empty()) items_[count_++] = s;
  }
  void clear() { count_ = 0; }
  size_t total() const {
    size_t t = 0;
    for (int i = 0; i < count_; ++i) t += items_[i].size();
    return t;
  }
  // Copies the concatenation, cut at `limit` characters; returns the number written.
  size_t copy_to(char* out, size_t limit) const {
    size_t n = 0;
    for (int i = 0; i < count_ && n < limit; ++i) {
      size_t take = items_[i].size() < limit - n ? items_[i].size() : limit - n;
      memcpy(out + n, items_[i].data(), take);
      n += take;
    }
    return n;
  }
  // SHA-256 of the concatenation; false when the digest could not be made.
  bool digest(unsigned char md[EVP_MAX_MD_SIZE]) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    unsigned int mdlen = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (int i = 0; ok && i < count_; ++i)
      ok = EVP_DigestUpdate(ctx, items_[i].data(), items_[i].size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &mdlen) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  char auth_text[65];    // fingerprint or digest of the Authorization value
  char cookie_text[65];  // the same for the Cookie value
  char no_cache[64];     // the disabled mode's one-off key

 private:
  std::string_view items_[8];  // prefix (3), path, ":a:", auth, ":c:", cookie
  int count_ = 0;
};

// The configured maximum wins over a larger caller capacity.
size_t key_capacity(size_t cap, const Config& c) {
  if (c.cache_key_max_len > 0 && static_cast<size_t>(c.cache_key_max_len) < cap)
    return static_cast<size_t>(c.cache_key_max_len);
  return cap;
}

// "site:" + host without its port + ":" when shared hosting is on and the host is not empty.
void add_site_prefix(KeyPieces* pc, std::string_view host, const Config& c) {
  std::string_view name = host.substr(0, host.find(':'));
  if (!c.shared_hosting_enabled || name.empty()) return;
  pc->add("site:");
  pc->add(name);
  pc->add(":");
}

// Disabled mode: a key nothing has stored, so credentialed requests are never answered from the cache.
void add_no_cache_key(KeyPieces* pc, const void* caller_buffer) {
  int n = snprintf(pc->no_cache, sizeof pc->no_cache, "no-cache:%p:%ld", caller_buffer,
                   static_cast<long>(time(nullptr)));
  pc->clear();  // the no-cache key replaces everything
  pc->add({pc->no_cache, static_cast<size_t>(n)});
}

void add_credential_pair(KeyPieces* pc) {
  pc->add(":a:");
  pc->add(pc->auth_text);
  pc->add(":c:");
  pc->add(pc->cookie_text);
}

// Full-token mode: one entry per credential, keyed on a digest, so the raw token never reaches the
// segment.
void add_full_token(KeyPieces* pc, const CacheKeyInput& in) {
  pc->auth_text[0] = pc->cookie_text[0] = 0;
  if (!in.authorization.empty()) sha256_hex(in.authorization, pc->auth_text);
  if (!in.cookie.empty()) sha256_hex(in.cookie, pc->cookie_text);
  add_credential_pair(pc);
}

// Fingerprint mode: seeded fingerprints of 8 to 16 digits; either may be empty by configuration.
void add_fingerprints(KeyPieces* pc, const CacheKeyInput& in, const Config& c) {
  int len = c.auth_fingerprint_len < 8 ? 8 : c.auth_fingerprint_len > 32 ? 32 : c.auth_fingerprint_len;
  size_t out_len = static_cast<size_t>(len) + 1;
  pc->auth_text[0] = pc->cookie_text[0] = 0;
  if (!in.authorization.empty() && c.auth_fingerprint_algo != 0)
    auth_fingerprint(in.authorization.data(), in.authorization.size(), pc->auth_text, out_len);
  if (!in.cookie.empty() && c.auth_cache_require_cookie)
    auth_fingerprint(in.cookie.data(), in.cookie.size(), pc->cookie_text, out_len);
  add_credential_pair(pc);
}

// Too long a key: a cut key would hand one URL's answer to another, so the first `keep` characters
// are followed by "#" and a digest of the whole key. 0 (the empty key) when no digest can be made.
size_t write_digest_form(char* buf, size_t keep, const KeyPieces& pc) {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (!pc.digest(md)) return 0;
  size_t n = pc.copy_to(buf, keep);
  buf[n++] = '#';
  for (size_t i = 0; i < kDigestHex / 2; ++i) {
    buf[n++] = kHex[md[i] >> 4];
    buf[n++] = kHex[md[i] & 15];
  }
  buf[n] = 0;
  return n;
}

// Writes the pieces into buf (cap > 0). Keys longer than `keep` all take the digest form (cap - 1
// characters), so a literal key can never spell out the digest form of another one. A buffer too
// small even for that gets the empty key (nothing is cached).
size_t write_key(char* buf, size_t cap, const KeyPieces& pc, bool full_token_credentials) {
  const size_t total = pc.total();
  const bool digest_fits = cap - 1 >= kDigestHex + 1 + 16;
  const size_t keep = digest_fits ? cap - 1 - kDigestHex - 1 : cap - 1;
  if (total <= keep) {
    size_t n = pc.copy_to(buf, total);
    buf[n] = 0;
    return n;
  }
  if (total > cap - 1 && full_token_credentials)
    vk_log(
        "[CACHE] WARNING: cache key truncated! auth_cache_mode=2 (full_token) + cache_key_max_len too small. "
        "Use mode=fingerprint instead.");
  return digest_fits ? write_digest_form(buf, keep, pc) : 0;
}

}  // namespace

bool cache_unkeyed_inputs(std::string_view head) {
  static constexpr std::string_view kNames[] = {"X-HTTP-Method-Override", "X-HTTP-Method",
                                                "X-Method-Override", "X-Forwarded-Host"};
  // Each line's name up to its colon, compared whole (so "X-HTTP-Method" does not take
  // "X-HTTP-Methods"); the first byte of a line is a name's first byte.
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    std::string_view line =
        head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      for (std::string_view n : kNames)
        if (name.size() == n.size() && strncasecmp(name.data(), n.data(), n.size()) == 0) return true;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return false;
}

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

size_t cache_key_build(char* buf, size_t cap, const CacheKeyInput& in) {
  if (!buf || cap == 0) return 0;
  buf[0] = 0;
  const Config& c = cfg();
  cap = key_capacity(cap, c);

  KeyPieces pc;
  add_site_prefix(&pc, in.host, c);
  pc.add(in.path);
  const bool credentials = !in.authorization.empty() || !in.cookie.empty();
  if (credentials) {
    switch (c.auth_cache_mode) {
      case 0:
        add_no_cache_key(&pc, buf);
        break;
      case 2:
        add_full_token(&pc, in);
        break;
      default:
        add_fingerprints(&pc, in, c);
        break;
    }
  }
  return write_key(buf, cap, pc, credentials && c.auth_cache_mode == 2);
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

// ---- route table ----

int RouteTable::add(const char* pattern, int ttl, int max_size, int storage, int enabled) {
  int n = count_.load(std::memory_order_relaxed);
  if (!pattern || n >= kCapacity) return -1;
  Route& r = routes_[n];
  snprintf(r.pattern, sizeof r.pattern, "%s", pattern);
  r.ttl = ttl;
  r.max_size = max_size;
  r.storage = storage;
  r.enabled = enabled;
  count_.store(n + 1, std::memory_order_release);
  return 0;
}

void RouteTable::reset() {
  count_.store(0, std::memory_order_release);
}

bool RouteTable::match(const char* path, int* ttl, int* max_size, int* storage) const {
  int n = count_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const Route& r = routes_[i];
    if (r.enabled && fnmatch(r.pattern, path, 0) == 0) {
      *ttl = r.ttl;
      *max_size = r.max_size;
      *storage = r.storage;
      return true;
    }
  }
  return false;
}

std::string RouteTable::list() const {
  int n = count_.load(std::memory_order_acquire);
  JsonText out(static_cast<size_t>(n + 16) * 256);
  out.add("{\n  \"total_routes\": %d,\n  \"routes\": [\n", n);
  for (int i = 0; i < n; ++i) {
    const Route& r = routes_[i];
    if (i) out.add(",\n");
    out.add("    {\"pattern\": \"");
    out.escaped(r.pattern);
    out.add("\", \"ttl\": %d, \"max_size\": %d, \"storage_type\": \"%s\", \"enabled\": %d}", r.ttl,
            r.max_size, r.storage == 1 ? "DISK" : "SHM", r.enabled);
  }
  out.add("\n  ]\n}\n");
  return out.str();
}

RouteTable& cache_routes() {
  static RouteTable table;
  return table;
}

int is_cachable(const RouteTable& routes, const char* path, const char* method, int* ttl, int* max_size,
                int* storage) {
  const Config& c = cfg();
  int t = 0, m = 0, s = 0;
  auto give = [&](int tv, int mv, int sv) {
    if (ttl) *ttl = tv;
    if (max_size) *max_size = mv;
    if (storage) *storage = sv;
    return 1;
  };
  if (c.cache_mode == 1) {
    long long bytes = static_cast<long long>(c.shm_size_mb) * 1048576ll;
    return give(3600, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes), 0);
  }
  if (!path || !method || strcmp(method, "GET") != 0) return 0;
  if (routes.match(path, &t, &m, &s)) return give(t, m, s);
  for (int i = 0; i < c.cache_rule_count; ++i) {
    const CacheRule& r = c.cache_rules[i];
    if (r.enabled && cache_rule_matches(r.pattern, path)) return give(r.ttl, r.max_size, r.storage);
  }
  return 0;
}

int is_cachable(const char* path, const char* method, int* ttl, int* max_size, int* storage) {
  return is_cachable(cache_routes(), path, method, ttl, max_size, storage);
}

void routes_reset() {
  cache_routes().reset();
}

std::string routes_list() {
  return cache_routes().list();
}
