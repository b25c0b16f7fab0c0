#include "core/config.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The record starts in static storage so cfg() is valid before anything runs; config_load()
// publishes heap records. Retired records are never freed: reloads are rare, and a reader may
// hold a reference across a reload.
Config g_initial{};
std::atomic<Config*> g_current{&g_initial};
std::mutex g_retired_mu;                                     // guards g_retired and g_prefixes
std::vector<Config*>* g_retired = new std::vector<Config*>;  // never freed: see above

// The admin prefix lives outside the record and is replaced the same way: each value is an
// immutable buffer published by pointer, never rewritten under a reader.
char g_prefix_default[64] = "/__cv_admin__";
std::atomic<const char*> g_admin_prefix{g_prefix_default};
std::vector<char*>* g_prefixes = new std::vector<char*>;  // every prefix set, guarded by g_retired_mu

void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

// Decimal with optional sign, leading digits only, 0 without digits; saturates at the int range.
int parse_int(const char* v) {
  long long x = std::strtoll(v, nullptr, 10);
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return static_cast<int>(x);
}

uint32_t parse_u32(const char* v) {
  return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
}

int clamp(int v, int lo, int hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

enum class Kind { Int, U32, Text };

struct KeyDef {
  const char* name;
  Kind kind;
  size_t offset;
  size_t size;  // text capacity including the terminator
  int lo, hi;   // clamp for ints (INT_MIN/INT_MAX when unbounded)
};

#define VK_INT(k) \
  { #k, Kind::Int, offsetof(Config, k), 0, INT_MIN, INT_MAX }
#define VK_CLAMP(k, lo, hi) \
  { #k, Kind::Int, offsetof(Config, k), 0, lo, hi }
#define VK_U32(k) \
  { #k, Kind::U32, offsetof(Config, k), 0, 0, 0 }
#define VK_TEXT(k) \
  { #k, Kind::Text, offsetof(Config, k), sizeof(Config::k), 0, 0 }

const KeyDef kKeys[] = {
    VK_INT(port),
    VK_INT(https_port),
    VK_INT(shm_size_mb),
    VK_INT(max_entries),
    VK_TEXT(disk_cache_dir),
    VK_INT(disk_cache_size_mb),
    VK_INT(max_request_size),
    VK_INT(daemon),
    VK_CLAMP(auth_fingerprint_len, 8, 32),
    VK_CLAMP(cache_key_max_len, 128, 4096),
    VK_CLAMP(auth_cache_ttl, 0, INT_MAX),
    VK_CLAMP(auth_token_cache_size, 0, 64),
    VK_INT(auth_cache_require_cookie),
    VK_INT(shared_hosting_enabled),
    VK_TEXT(shared_hosting_cache_prefix),
    VK_TEXT(sites_dir),
    VK_INT(connect_timeout),
    VK_INT(read_timeout),
    VK_INT(send_timeout),
    VK_INT(enable_compression),
    VK_INT(compression_level),
    VK_INT(min_compress_size),
    VK_INT(rate_limit_enabled),
    VK_INT(rate_limit_requests_per_second),
    VK_INT(rate_limit_burst),
    VK_INT(cache_stale_while_revalidate),
    VK_INT(cache_stale_if_error),
    VK_INT(cache_default_ttl),
    VK_INT(cache_max_object_size_mb),
    VK_INT(health_check_enabled),
    VK_TEXT(health_check_path),
    VK_INT(health_check_interval),
    VK_INT(health_check_timeout),
    VK_CLAMP(cpu_cores, 0, INT_MAX),
    VK_INT(cpu_affinity_enabled),
    VK_TEXT(cpu_affinity_isolated),
    VK_INT(max_threads),
    VK_CLAMP(num_threads, 0, 256),
    VK_CLAMP(num_threads_multiplier, 1, 8),
    VK_INT(pool_max_threads_total),
    VK_INT(pool_max_pools),
    VK_INT(pool_prewarm),
    VK_INT(pool_queue_capacity),
    VK_INT(pool_elastic_enabled),
    VK_INT(pool_stack_size_kb),
    VK_INT(profiler_enabled),
    VK_CLAMP(profiler_sampling, 1, 100),
    VK_INT(config_watch),
    VK_CLAMP(config_watch_debounce_ms, 100, 10000),
    VK_INT(lua_watch),
    VK_CLAMP(lua_watch_debounce_ms, 50, 10000),
    VK_TEXT(lua_watch_dir),
    VK_TEXT(admin_allowed_ips),
    VK_TEXT(admin_secret),
    VK_INT(admin_port),
    VK_INT(shm_key),
    VK_CLAMP(backend_timeout_ms, 100, 3600000),
    VK_CLAMP(client_timeout_ms, 100, 3600000),
    VK_INT(enable_stats),
    VK_INT(enable_logging),
    VK_TEXT(log_file),
    VK_TEXT(log_level),
    VK_INT(ft_enabled),
    VK_INT(ft_size_mb),
    VK_INT(ft_rebuild_on_startup),
    VK_INT(ft_auto_rebuild_interval),
    VK_INT(ft_load_threshold_mb),
    VK_INT(ft_batch_size),
    VK_INT(fuzzy_enabled),
    VK_INT(fuzzy_max_distance),
    VK_INT(fuzzy_auto_suggest),
    VK_INT(fuzzy_suggestions_limit),
    VK_INT(ac_enabled),
    VK_INT(ac_size_mb),
    VK_INT(searchable_size_mb),
    VK_INT(searchable_max_entries),
    VK_INT(searchable_max_fields),
    VK_INT(persistence_enabled),
    VK_TEXT(persistence_dir),
    VK_INT(persistence_interval_seconds),
    VK_INT(persistence_on_shutdown),
    VK_INT(persistence_compression),
    VK_INT(persistence_max_snapshots),
    VK_INT(aof_enabled),
    VK_TEXT(aof_file),
    VK_INT(aof_sync_interval),
    VK_INT(graph_enabled),
    VK_U32(graph_max_nodes),
    VK_U32(graph_max_edges),
    VK_U32(graph_data_pool_mb),
    VK_INT(graph_use_mmap),
    VK_TEXT(graph_mmap_file),
    VK_INT(ddos_enabled),
    VK_INT(ddos_max_requests_per_minute),
    VK_INT(ddos_max_errors_per_minute),
    VK_INT(ddos_ban_duration_seconds),
    VK_INT(ddos_max_unique_paths),
    VK_INT(ddos_suspicious_threshold),
    VK_INT(ddos_attack_threshold),
    VK_INT(tls_enabled),
    VK_TEXT(tls_cert_file),
    VK_TEXT(tls_key_file),
    VK_TEXT(tls_ca_file),
    VK_TEXT(tls_cipher_suite),
    VK_INT(hsts_enabled),
    VK_INT(hsts_max_age),
    VK_INT(hsts_include_subdomains),
    VK_INT(hsts_preload),
    VK_INT(x_frame_options),
    VK_INT(x_content_type_options),
    VK_INT(analytics_enabled),
    VK_TEXT(analytics_mmap_file),
    VK_INT(analytics_mmap_size_mb),
    VK_INT(analytics_retention_days),
    VK_INT(analytics_cleanup_interval),
    VK_INT(analytics_auto_cleanup),
    VK_INT(analytics_hash_ips),
    VK_INT(analytics_hash_user_agents),
};

#undef VK_INT
#undef VK_CLAMP
#undef VK_U32
#undef VK_TEXT

void apply_scalar(Config& c, const KeyDef& k, const char* v) {
  char* base = reinterpret_cast<char*>(&c) + k.offset;
  switch (k.kind) {
    case Kind::Int:
      *reinterpret_cast<int*>(base) = clamp(parse_int(v), k.lo, k.hi);
      break;
    case Kind::U32:
      *reinterpret_cast<uint32_t*>(base) = parse_u32(v);
      break;
    case Kind::Text:
      copy_text(base, k.size, v);
      break;
  }
}

void set_admin_prefix(const char* v) {
  // Each new prefix gets its own buffer; the old one stays valid for readers that hold it.
  char* buf = new char[64];
  copy_text(buf, 64, v);
  {
    std::lock_guard<std::mutex> lock(g_retired_mu);
    g_prefixes->push_back(buf);
  }
  g_admin_prefix.store(buf, std::memory_order_release);
  std::printf("✅ Admin prefix set to: %s\n", buf);
}

// Word keys (`cache_mode`, `auth_cache_mode`, …) compare the whole value: trailing blanks or a
// carriage return make it another word.
bool apply_word(Config& c, const char* key, const char* v) {
  if (std::strcmp(key, "backend") == 0) {
    const char* colon = std::strchr(v, ':');
    // A host that does not fit is refused rather than cut: a shortened name is another host.
    if (!colon || colon - v > 255) return true;
    std::memcpy(c.backend_host, v, colon - v);
    c.backend_host[colon - v] = '\0';
    c.backend_port = parse_int(colon + 1);
    return true;
  }
  if (std::strcmp(key, "cache_mode") == 0) {
    if (std::strcmp(v, "all") == 0)
      c.cache_mode = 1;
    else if (std::strcmp(v, "config") == 0)
      c.cache_mode = 2;
    else if (std::strcmp(v, "auto") == 0)
      c.cache_mode = 0;
    return true;
  }
  if (std::strcmp(key, "eviction_policy") == 0) {
    if (std::strcmp(v, "lru") == 0) c.eviction_policy = 0;
    return true;
  }
  if (std::strcmp(key, "max_request_mb") == 0) {
    long long bytes = static_cast<long long>(parse_int(v)) * 1048576LL;
    c.max_request_size = bytes > INT_MAX ? INT_MAX : (bytes < INT_MIN ? INT_MIN : static_cast<int>(bytes));
    return true;
  }
  if (std::strcmp(key, "ft_load_mode") == 0) {
    c.ft_load_mode = std::strcmp(v, "array") == 0 ? 1 : (std::strcmp(v, "streaming") == 0 ? 2 : 0);
    return true;
  }
  if (std::strcmp(key, "admin_prefix") == 0) {
    set_admin_prefix(v);
    return true;
  }
  if (std::strcmp(key, "auth_cache_mode") == 0) {
    if (strcasecmp(v, "disabled") == 0 || std::strcmp(v, "0") == 0) {
      c.auth_cache_mode = 0;
    } else if (strcasecmp(v, "fingerprint") == 0 || std::strcmp(v, "1") == 0) {
      c.auth_cache_mode = 1;
    } else if (strcasecmp(v, "full_token") == 0 || std::strcmp(v, "2") == 0) {
      c.auth_cache_mode = 2;
      std::printf("⚠️  WARNING: auth_cache_mode = full_token is DANGEROUS!\n");
      std::printf("    - Cache key size may exceed %d bytes\n", c.cache_key_max_len);
      std::printf("    - Cache key holds a SHA-256 hash of the token in shared memory\n");
      std::printf("    - Use 'fingerprint' mode instead for production\n");
    } else {
      std::printf("⚠️ Unknown auth_cache_mode: %s (using fingerprint)\n", v);
      c.auth_cache_mode = 1;
    }
    return true;
  }
  if (std::strcmp(key, "auth_fingerprint_algo") == 0) {
    if (strcasecmp(v, "none") == 0 || std::strcmp(v, "0") == 0) {
      c.auth_fingerprint_algo = 0;
    } else if (strcasecmp(v, "fnv") == 0 || std::strcmp(v, "1") == 0) {
      c.auth_fingerprint_algo = 1;
    } else if (strcasecmp(v, "sha256") == 0 || std::strcmp(v, "2") == 0) {
      c.auth_fingerprint_algo = 2;
    } else {
      std::printf("⚠️ Unknown auth_fingerprint_algo: %s (using fnv)\n", v);
      c.auth_fingerprint_algo = 1;
    }
    return true;
  }
  return false;
}

FtIndexDef* ft_find(Config& c, const char* name) {
  for (int i = 0; i < c.ft_index_count; ++i)
    if (std::strcmp(c.ft_indexes[i].name, name) == 0) return &c.ft_indexes[i];
  return nullptr;
}

FtIndexDef* ft_declare(Config& c, const char* name) {
  if (c.ft_index_count >= kMaxFtIndexes) return nullptr;
  FtIndexDef& d = c.ft_indexes[c.ft_index_count++];
  std::memset(&d, 0, sizeof d);
  copy_text(d.name, name);
  copy_text(d.lang, "en");
  d.size_mb = 64;
  d.auto_rebuild = 1;
  d.enabled = 1;
  return &d;
}

SearchableDef* searchable_append(Config& c, const char* name) {
  if (c.searchable_count >= kMaxSearchables) return nullptr;
  SearchableDef& s = c.searchables[c.searchable_count++];
  std::memset(&s, 0, sizeof s);
  copy_text(s.name, name);
  copy_text(s.type, "json");
  s.start_line = 1;
  s.separator = ',';
  return &s;
}

bool apply_list(Config& c, const char* key, const char* v) {
  if (std::strcmp(key, "cache_rule") == 0) {
    if (c.cache_rule_count >= kMaxCacheRules) return true;
    // PATTERN TTL [STORAGE]. A pattern that does not fit, or a missing TTL, drops the line: a cut
    // pattern would match other paths and there is no sensible default lifetime.
    char pattern[512], ttl[64], storage[64];
    int n = std::sscanf(v, "%511s %63s %63s", pattern, ttl, storage);
    if (n < 2 || std::strlen(pattern) > 255) return true;
    CacheRule& r = c.cache_rules[c.cache_rule_count++];
    std::memset(&r, 0, sizeof r);
    copy_text(r.pattern, pattern);
    r.ttl = parse_int(ttl);
    r.storage = (n == 3 && std::strcmp(storage, "disk") == 0) ? 1 : 0;
    r.max_size = 16384;
    r.enabled = 1;
    return true;
  }
  if (std::strcmp(key, "ft_index") == 0) {
    char name[64];
    copy_text(name, v);
    if (ft_find(c, name) || !ft_declare(c, name)) return true;
    std::printf("✅ Registered FT index: %s\n", name);
    return true;
  }
  if (std::strcmp(key, "ac_index") == 0) {
    if (c.ac_index_count >= kMaxAcIndexes) return true;
    AcIndexDef& a = c.ac_indexes[c.ac_index_count++];
    std::memset(&a, 0, sizeof a);
    copy_text(a.name, v);
    a.size_mb = 64;
    a.enabled = 1;
    std::printf("✅ Registered AC index: %s\n", a.name);
    return true;
  }
  if (std::strcmp(key, "json_path_index") == 0) {
    if (c.json_path_count >= kMaxJsonPaths) return true;
    JsonPathDef& j = c.json_paths[c.json_path_count++];
    std::memset(&j, 0, sizeof j);
    copy_text(j.name, v);
    return true;
  }
  if (std::strcmp(key, "searchable_index") == 0) {
    searchable_append(c, v);
    return true;
  }
  if (std::strcmp(key, "analytics_watch") == 0 || std::strcmp(key, "analytics_ignore") == 0) {
    // The analytics subsystem takes these from the record when it starts.
    bool watch = key[10] == 'w';
    char pattern[256], level[32];
    int n = std::sscanf(v, "%255s %31s", pattern, level);
    if (n < 1) return true;
    AnalyticsPattern* list = watch ? c.analytics_watches : c.analytics_ignores;
    int& count = watch ? c.analytics_watch_count : c.analytics_ignore_count;
    if (count >= kMaxAnalyticsPatterns) return true;
    AnalyticsPattern& p = list[count++];
    copy_text(p.pattern, pattern);
    copy_text(p.level, watch ? (n == 2 ? level : "aggregate") : "");
    return true;
  }
  return false;
}

void apply_db(Config& c, const char* rest, const char* v) {
  const char* us = std::strchr(rest, '_');
  bool valid = us && us - rest >= 1 && us - rest <= 30;
  char alias[31] = "";
  if (valid) {
    std::memcpy(alias, rest, us - rest);
    alias[us - rest] = '\0';
  }
  DatabaseEntry* e = nullptr;
  for (int i = 0; i < c.database_count && !e; ++i)
    if (std::strcmp(c.databases[i].alias, alias) == 0) e = &c.databases[i];
  if (!e) {
    if (c.database_count >= kMaxDatabases) return;
    e = &c.databases[c.database_count++];
    std::memset(e, 0, sizeof *e);
    copy_text(e->alias, alias);
  }
  if (!valid) return;
  const char* field = us + 1;
  if (std::strlen(field) > 63) return;
  if (std::strcmp(field, "host") == 0)
    copy_text(e->host, v);
  else if (std::strcmp(field, "port") == 0)
    e->port = parse_int(v);
  else if (std::strcmp(field, "name") == 0)
    copy_text(e->name, v);
  else if (std::strcmp(field, "user") == 0)
    copy_text(e->user, v);
  else if (std::strcmp(field, "password") == 0)
    copy_text(e->password, v);
  else if (std::strcmp(field, "type") == 0)
    copy_text(e->type, v);
}

void apply_json_path(Config& c, const char* rest, const char* v) {
  const char* end = std::strstr(rest, "_file");
  if (!end || end == rest || end - rest > 63) return;
  for (int i = 0; i < c.json_path_count; ++i) {
    JsonPathDef& j = c.json_paths[i];
    if (std::strlen(j.name) == static_cast<size_t>(end - rest) &&
        std::strncmp(j.name, rest, end - rest) == 0) {
      copy_text(j.file, v);
      return;
    }
  }
}

void apply_searchable(Config& c, const char* rest, const char* v) {
  static const char* const kSubs[] = {"has_header", "start_line", "separator", "file", "type", "keys"};
  size_t len = std::strlen(rest);
  const char* sub = nullptr;
  size_t name_len = 0;
  for (const char* s : kSubs) {  // longest first
    size_t sl = std::strlen(s);
    if (len > sl && rest[len - sl - 1] == '_' && std::strcmp(rest + len - sl, s) == 0) {
      sub = s;
      name_len = len - sl - 1;
      break;
    }
  }
  if (!sub) {
    const char* last = std::strrchr(rest, '_');
    if (!last) return;
    name_len = last - rest;
  }
  if (name_len < 1 || name_len > 63) return;
  char name[64];
  std::memcpy(name, rest, name_len);
  name[name_len] = '\0';
  SearchableDef* s = nullptr;
  for (int i = 0; i < c.searchable_count && !s; ++i)
    if (std::strcmp(c.searchables[i].name, name) == 0) s = &c.searchables[i];
  if (!s && !(s = searchable_append(c, name))) return;
  if (!sub) return;
  if (std::strcmp(sub, "file") == 0)
    copy_text(s->file, v);
  else if (std::strcmp(sub, "type") == 0)
    copy_text(s->type, v);
  else if (std::strcmp(sub, "start_line") == 0)
    s->start_line = parse_int(v);
  else if (std::strcmp(sub, "keys") == 0)
    copy_text(s->keys, v);
  else if (std::strcmp(sub, "separator") == 0)
    s->separator = v[0];
  else if (std::strcmp(sub, "has_header") == 0)
    s->has_header = parse_int(v);
}

// Splits `v` at "," into trimmed, non-empty names (at most 16, each cut to 63 characters).
void ft_set_fields(FtIndexDef& d, const char* v) {
  d.field_count = 0;
  const char* p = v;
  while (*p && d.field_count < kMaxFtFields) {
    const char* end = std::strchr(p, ',');
    if (!end) end = p + std::strlen(p);
    const char* a = p;
    const char* b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(*a))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(b[-1]))) --b;
    if (b > a) {
      size_t n = static_cast<size_t>(b - a) > 63 ? 63 : static_cast<size_t>(b - a);
      std::memcpy(d.fields[d.field_count], a, n);
      d.fields[d.field_count][n] = '\0';
      ++d.field_count;
    }
    p = *end ? end + 1 : end;
  }
}

void apply_ft_index(Config& c, const char* rest, const char* v) {
  const char* us = std::strchr(rest, '_');
  if (!us || us == rest || us - rest > 63) return;
  char name[64];
  std::memcpy(name, rest, us - rest);
  name[us - rest] = '\0';
  FtIndexDef* d = ft_find(c, name);
  if (!d) {
    if (!(d = ft_declare(c, name))) return;
    std::printf("✅ Auto-created FT index: %s\n", name);
  }
  const char* sub = us + 1;
  if (std::strcmp(sub, "fields") == 0) {
    ft_set_fields(*d, v);
  } else if (std::strcmp(sub, "lang") == 0) {
    copy_text(d->lang, v);
  } else if (std::strcmp(sub, "file") == 0) {
    copy_text(d->file, v);
  } else if (std::strcmp(sub, "url") == 0) {
    copy_text(d->url, v);
  } else if (std::strcmp(sub, "size_mb") == 0) {
    d->size_mb = std::strtoll(v, nullptr, 10);
    std::printf("📏 Index %s size set to %d MB\n", name, static_cast<int>(d->size_mb));
  } else if (std::strcmp(sub, "auto_rebuild") == 0) {
    d->auto_rebuild = parse_int(v);
  } else if (std::strcmp(sub, "enabled") == 0) {
    d->enabled = parse_int(v);
  } else if (std::strcmp(sub, "storage") == 0) {
    d->storage = std::strcmp(v, "mmap") == 0 ? 1 : 0;
    std::printf("💾 Index %s storage set to %s\n", name, v);
  } else if (std::strcmp(sub, "mmap_file") == 0) {
    copy_text(d->mmap_file, v);
  }
}

int count_items(const char* v) {
  int n = 0;
  bool has = false;
  for (const char* p = v;; ++p) {
    if (*p == ',' || *p == '\0') {
      n += has;
      has = false;
      if (!*p) break;
    } else if (!std::isspace(static_cast<unsigned char>(*p))) {
      has = true;
    }
  }
  return n;
}

void apply_ac_index(Config& c, const char* rest, const char* v) {
  const char* us = std::strchr(rest, '_');
  if (!us || us == rest || us - rest > 63) return;
  size_t nl = us - rest;
  AcIndexDef* a = nullptr;
  for (int i = 0; i < c.ac_index_count && !a; ++i)
    if (std::strlen(c.ac_indexes[i].name) == nl && std::strncmp(c.ac_indexes[i].name, rest, nl) == 0)
      a = &c.ac_indexes[i];
  if (!a) return;
  const char* sub = us + 1;
  if (std::strcmp(sub, "fields") == 0) {
    copy_text(a->fields, v);
    a->field_count = count_items(a->fields);
  } else if (std::strcmp(sub, "file") == 0) {
    copy_text(a->file, v);
  } else if (std::strcmp(sub, "url") == 0) {
    copy_text(a->url, v);
  } else if (std::strcmp(sub, "size_mb") == 0) {
    a->size_mb = parse_int(v);
  } else if (std::strcmp(sub, "enabled") == 0) {
    a->enabled = parse_int(v);
  }
}

bool starts_with(const char* s, const char* prefix, const char** rest) {
  size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

}  // namespace

const Config& cfg() {
  return *g_current.load(std::memory_order_acquire);
}
Config& cfg_mut() {
  return *g_current.load(std::memory_order_acquire);
}
const char* admin_prefix() {
  return g_admin_prefix.load(std::memory_order_acquire);
}

void config_fill_defaults(Config& c) {
  std::memset(&c, 0, sizeof c);
  c.port = 8080;
  c.https_port = 8443;
  copy_text(c.backend_host, "127.0.0.1");
  c.backend_port = 3000;
  c.shm_size_mb = 512;
  c.max_entries = 100000;
  c.cache_mode = 2;
  c.eviction_policy = 0;
  copy_text(c.disk_cache_dir, "/tmp/velkora_cache");
  c.disk_cache_size_mb = 10240;
  c.max_request_size = 10485760;
  c.daemon = 0;
  c.auth_cache_mode = 1;
  c.auth_fingerprint_algo = 1;
  c.auth_fingerprint_len = 16;
  c.cache_key_max_len = 512;
  c.auth_cache_ttl = 0;
  c.auth_token_cache_size = 16;
  c.auth_cache_require_cookie = 1;
  c.shared_hosting_enabled = 0;
  copy_text(c.shared_hosting_cache_prefix, "site:");
  copy_text(c.sites_dir, "/etc/velkora/sites/");
  c.connect_timeout = 30;
  c.read_timeout = 60;
  c.send_timeout = 30;
  c.enable_compression = 1;
  c.compression_level = 6;
  c.min_compress_size = 1024;
  c.rate_limit_enabled = 1;
  c.rate_limit_requests_per_second = 1000;
  c.rate_limit_burst = 2000;
  c.cache_stale_while_revalidate = 60;
  c.cache_stale_if_error = 300;
  c.cache_default_ttl = 3600;
  c.cache_max_object_size_mb = 10;
  c.health_check_enabled = 1;
  copy_text(c.health_check_path, "/health");
  c.health_check_interval = 30;
  c.health_check_timeout = 5;

  c.cpu_cores = 0;
  c.cpu_affinity_enabled = 1;
  c.max_threads = 10000;
  c.num_threads = 0;
  c.num_threads_multiplier = 2;
  c.pool_max_threads_total = 50000;
  c.pool_max_pools = 512;
  c.pool_prewarm = 128;
  c.pool_queue_capacity = 65536;
  c.pool_elastic_enabled = 1;
  c.pool_stack_size_kb = 256;
  c.profiler_enabled = 0;
  c.profiler_sampling = 10;
  c.config_watch = 0;
  c.config_watch_debounce_ms = 1000;
  c.lua_watch = 0;
  c.lua_watch_debounce_ms = 500;
  copy_text(c.lua_watch_dir, "./orrin");
  copy_text(c.admin_allowed_ips, "127.0.0.1");
  c.admin_port = 8082;
  c.shm_key = 0x7A3F2B1C;
  c.backend_timeout_ms = 30000;
  c.client_timeout_ms = 12000;
  c.enable_stats = 1;
  c.enable_logging = 1;
  copy_text(c.log_file, "/var/log/velkora/velkora.log");
  copy_text(c.log_level, "info");

  c.ft_enabled = 1;
  c.ft_size_mb = 256;
  c.ft_rebuild_on_startup = 1;
  c.ft_auto_rebuild_interval = 86400;
  c.ft_load_threshold_mb = 100;
  c.ft_load_mode = 0;
  c.ft_batch_size = 10000;
  c.fuzzy_enabled = 1;
  c.fuzzy_max_distance = 2;
  c.fuzzy_auto_suggest = 1;
  c.fuzzy_suggestions_limit = 5;
  c.ac_enabled = 1;
  c.ac_size_mb = 64;
  c.searchable_size_mb = 64;
  c.searchable_max_entries = 10000;
  c.searchable_max_fields = 20;
  c.persistence_enabled = 1;
  copy_text(c.persistence_dir, "/tmp/velkora");
  c.persistence_interval_seconds = 300;
  c.persistence_on_shutdown = 1;
  c.persistence_compression = 1;
  c.persistence_max_snapshots = 7;
  c.aof_enabled = 0;
  copy_text(c.aof_file, "/tmp/velkora.aof");
  c.aof_sync_interval = 60;
  c.graph_enabled = 1;
  c.graph_max_nodes = 100000;
  c.graph_max_edges = 500000;
  c.graph_data_pool_mb = 256;
  c.graph_use_mmap = 0;
  copy_text(c.graph_mmap_file, "/tmp/velkora_graph.bin");

  c.ddos_enabled = 1;
  c.ddos_max_requests_per_minute = 100;
  c.ddos_max_errors_per_minute = 20;
  c.ddos_ban_duration_seconds = 3600;
  c.ddos_max_unique_paths = 50;
  c.ddos_suspicious_threshold = 10;
  c.ddos_attack_threshold = 25;
  c.tls_enabled = 0;
  copy_text(c.tls_cert_file, "/etc/velkora/cert.pem");
  copy_text(c.tls_key_file, "/etc/velkora/key.pem");
  copy_text(c.tls_cipher_suite, "ECDHE-RSA-AES128-GCM-SHA256");
  c.hsts_enabled = 1;
  c.hsts_max_age = 31536000;
  c.hsts_include_subdomains = 1;
  c.hsts_preload = 1;
  c.x_frame_options = 1;
  c.x_content_type_options = 1;
  c.analytics_enabled = 0;
  copy_text(c.analytics_mmap_file, "/var/lib/velkora/analytics.bin");
  c.analytics_mmap_size_mb = 1024;
  c.analytics_retention_days = 30;
  c.analytics_cleanup_interval = 86400;
  c.analytics_auto_cleanup = 1;
  c.analytics_hash_ips = 1;
  c.analytics_hash_user_agents = 1;

  static const struct {
    const char* pattern;
    int ttl, max_size, storage;
  } kBuiltinRules[] = {
      {"*.jpg", 86400, 5242880, 1}, {"*.png", 86400, 5242880, 1}, {"*.css", 604800, 2097152, 0},
      {"*.js", 604800, 2097152, 0}, {"/api/*", 3600, 16384, 0},
  };
  for (const auto& r : kBuiltinRules) {
    CacheRule& cr = c.cache_rules[c.cache_rule_count++];
    copy_text(cr.pattern, r.pattern);
    cr.ttl = r.ttl;
    cr.max_size = r.max_size;
    cr.storage = r.storage;
    cr.enabled = 1;
  }

  DatabaseEntry& db = c.databases[c.database_count++];
  copy_text(db.alias, "main");
  copy_text(db.host, "localhost");
  db.port = 5432;
  copy_text(db.name, "mydb");
  copy_text(db.user, "myuser");
  copy_text(db.type, "postgres");
}

void config_defaults() {
  config_fill_defaults(cfg_mut());
}

void config_apply_line(Config& c, const char* line) {
  char buf[1100];
  copy_text(buf, line);
  if (char* hash = std::strchr(buf, '#')) *hash = '\0';
  const char* p = buf;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return;

  // KEY, blanks, "=", blanks, VALUE: the key ends at the first blank, so "port= 1" is no match.
  char key[256], value[512];
  if (std::sscanf(p, "%255s = %511[^\n]", key, value) != 2) return;

  for (const KeyDef& k : kKeys) {
    if (std::strcmp(k.name, key) == 0) {
      apply_scalar(c, k, value);
      return;
    }
  }
  if (apply_word(c, key, value) || apply_list(c, key, value)) return;

  const char* rest = nullptr;
  if (starts_with(key, "db_", &rest))
    apply_db(c, rest, value);
  else if (starts_with(key, "json_path_", &rest))
    apply_json_path(c, rest, value);
  else if (starts_with(key, "searchable_", &rest))
    apply_searchable(c, rest, value);
  else if (starts_with(key, "ft_index_", &rest))
    apply_ft_index(c, rest, value);
  else if (starts_with(key, "ac_index_", &rest))
    apply_ac_index(c, rest, value);
}

void config_load(const char* path) {
  Config* fresh = new Config;
  config_fill_defaults(*fresh);
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) {
    std::printf("⚠️ Config file '%s' not found, using defaults\n", path ? path : "(null)");
  } else {
    // Chunks of at most 1023 characters: a longer line is read as several lines.
    char line[1024];
    int count = 0;
    while (std::fgets(line, sizeof line, f)) {
      size_t n = std::strlen(line);
      if (n && line[n - 1] == '\n') line[n - 1] = '\0';
      config_apply_line(*fresh, line);
      ++count;
    }
    std::fclose(f);
    std::printf("✅ Config loaded from: %s (%d lines)\n", path, count);
  }
  Config* old = g_current.exchange(fresh, std::memory_order_acq_rel);
  if (old != &g_initial) {
    std::lock_guard<std::mutex> lock(g_retired_mu);
    g_retired->push_back(old);
  }
}
