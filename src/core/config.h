// The global configuration record: every key of the configuration file as a field named exactly
// like the key, plus the lists (cache rules, index/collection definitions, database entries, sites).
// A key's reading, default, printout line and /config member come from its row in the key table
// (config_keys.cpp): a new key is a field here and one row there.
//
// Readers call cfg() and read fields directly, without a lock. config_load() applies a file to a
// fresh record and then publishes it with one atomic pointer store, so a reader never sees a
// half-applied file. A retired record is freed once no reader can hold it: code that keeps a
// reference beyond a single field read (a request, an admin operation, a reload) holds a ConfigPin
// for that time; every record published while the pin lives stays valid until it ends. Unpinned
// one-field reads are covered by a grace period before any record is freed.
//
//   ConfigPin pin;
//   for (int i = 0; i < cfg().cache_rule_count; ++i) use(cfg().cache_rules[i]);
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kMaxCacheRules = 100;
constexpr int kMaxFtIndexes = 16;
constexpr int kMaxFtFields = 16;
constexpr int kMaxAcIndexes = 16;
constexpr int kMaxSearchables = 16;
constexpr int kMaxJsonPaths = 16;
constexpr int kMaxSites = 256;
constexpr int kMaxDatabases = 10;
constexpr int kMaxAnalyticsPatterns = 64;
constexpr int kMaxBackends = 32;
constexpr int kMaxBackendWeight = 100;

struct CacheRule {
  char pattern[256];
  int ttl;       // seconds
  int max_size;  // bytes
  int storage;   // 0 shared memory ("SHM"), 1 disk ("DISK")
  int enabled;
};

struct FtIndexDef {
  char name[64];
  char lang[8];
  int64_t size_mb;
  char fields[kMaxFtFields][64];
  int field_count;
  char file[512];
  char url[512];
  int auto_rebuild;
  int enabled;
  int storage;  // 0 shared memory, 1 memory-mapped file
  char mmap_file[512];
  int scoring;  // ft_index_NAME_scoring: 0 "tfidf" (default), 1 "bm25"
};

struct AcIndexDef {
  char name[64];
  char fields[512];  // comma-separated
  int field_count;
  char file[512];
  char url[512];
  int enabled;
  int size_mb;
};

struct SearchableDef {
  char name[64];
  char type[16];
  char file[512];
  int start_line;
  char keys[512];
  char separator;
  int has_header;
};

struct JsonPathDef {
  char name[64];
  char file[512];
};

struct SiteEntry {
  char name[256];
  char document_root[512];
  char backend_target[512];
  int cache_ttl;
  int rate_limit;
  int ddos_threshold;
  char ssl_cert_file[512];
  char ssl_key_file[512];
  char cache_prefix[64];
  char cache_key_pattern[256];
  int enabled;
};

struct DatabaseEntry {
  char alias[31];
  char host[256];
  int port;
  char name[64];
  char user[64];
  char password[128];
  char type[32];
};

// A `backend = HOST:PORT [weight=N]` line that was applied (the host a dotted IPv4 address).
struct BackendEntry {
  char host[16];
  int port;    // 1..65535
  int weight;  // 1..kMaxBackendWeight
};

// An analytics_watch / analytics_ignore line, kept for the analytics subsystem (level empty for ignore).
struct AnalyticsPattern {
  char pattern[256];
  char level[32];
};

struct Config {
  // Server, cache and proxy.
  int port;
  int https_port;
  char backend_host[256];
  int backend_port;
  int shm_size_mb;
  int max_entries;
  int cache_mode;       // 0 auto, 1 all, 2 config
  int eviction_policy;  // 0 lru
  char disk_cache_dir[512];
  int disk_cache_size_mb;
  int max_request_size;  // bytes; also written by max_request_mb
  int daemon;
  int auth_cache_mode;        // 0 disabled, 1 fingerprint, 2 full_token
  int auth_fingerprint_algo;  // 0 none, 1 fnv, 2 sha256
  int auth_fingerprint_len;   // 8..32
  int cache_key_max_len;      // 128..4096
  int auth_cache_ttl;
  int auth_token_cache_size;  // 0..64
  int auth_cache_require_cookie;
  int shared_hosting_enabled;
  char shared_hosting_cache_prefix[64];
  char sites_dir[256];
  int connect_timeout;
  int read_timeout;
  int send_timeout;
  int enable_compression;
  int compression_level;
  int min_compress_size;
  int rate_limit_enabled;
  int rate_limit_requests_per_second;
  int rate_limit_burst;
  int cache_stale_while_revalidate;
  int cache_stale_if_error;
  int cache_default_ttl;
  int cache_max_object_size_mb;
  int health_check_enabled;
  char health_check_path[128];
  int health_check_interval;
  int health_check_timeout;
  // Several backends: every applied `backend` line in file order. backend_lines counts the lines
  // read (applied or not); while it is 0 the one backend is backend_host:backend_port (the default
  // or --backend). A file whose backend lines were all refused has no backend: requests get 502.
  BackendEntry backends[kMaxBackends];
  int backend_count;
  int backend_lines;
  int backend_balance;            // 0 round_robin (smooth weighted), 1 least_conn
  int backend_keepalive;          // idle connections kept per backend; 0 = no reuse
  int backend_keepalive_timeout;  // seconds an idle backend connection is kept
  int backend_max_fails;          // consecutive connect failures/time-outs that mark down; 0 = never
  int backend_fail_timeout;       // seconds: the period of those failures, and of a passive down

  // Threads, pools, watchers, administration and logging.
  int cpu_cores;  // 0 = all online cores
  int cpu_affinity_enabled;
  char cpu_affinity_isolated[256];
  int max_threads;
  int num_threads;             // 0..256
  int num_threads_multiplier;  // 1..8
  int pool_max_threads_total;
  int pool_max_pools;
  int pool_prewarm;
  int pool_queue_capacity;
  int pool_elastic_enabled;
  int pool_stack_size_kb;
  int profiler_enabled;
  int profiler_sampling;  // 1..100
  int config_watch;
  int config_watch_debounce_ms;  // 100..10000
  int lua_watch;
  int lua_watch_debounce_ms;  // 50..10000
  char lua_watch_dir[256];
  int lua_timeout_ms;  // 10..600000: a handler call's deadline
  int lua_memory_mb;   // 1..4096: each worker's Lua state
  char admin_allowed_ips[1024];
  char admin_secret[256];
  int admin_port;          // 8082; lets test instances run side by side
  char admin_host[256];    // a DNS name the admin port is reached by, besides addresses and "localhost"
  int shm_key;             // SysV key of the response cache segment, 0x7A3F2B1C; side-by-side instances
  int backend_timeout_ms;  // 30000: one deadline for a whole backend exchange
  int client_timeout_ms;   // 12000: each client read and write, and a stalled send
  int db_timeout_ms;       // 5000: a database connect, one query's wait for its answer, a pool slot wait
  int db_pool_size;        // 8 (1..150): connections of each "postgres" entry, opened on first use
  char db_query_log[512];  // the query log's path; empty: no query log
  int keepalive_timeout;   // 0 (one request per connection) or seconds an idle connection is kept
  int keepalive_requests;  // 1000: most requests served on one kept connection
  int enable_stats;
  int enable_logging;
  char log_file[512];
  char log_level[32];

  // Data engines.
  int ft_enabled;
  int ft_size_mb;
  int ft_rebuild_on_startup;
  int ft_auto_rebuild_interval;
  int ft_load_threshold_mb;
  int ft_load_mode;  // 1 array, 2 streaming, 0 other
  int ft_batch_size;
  int fuzzy_enabled;
  int fuzzy_max_distance;
  int fuzzy_auto_suggest;
  int fuzzy_suggestions_limit;
  int ac_enabled;
  int ac_size_mb;
  int searchable_size_mb;
  int searchable_max_entries;
  int searchable_max_fields;
  int persistence_enabled;
  char persistence_dir[512];
  int persistence_interval_seconds;
  int persistence_on_shutdown;
  int persistence_compression;
  int persistence_max_snapshots;
  int aof_enabled;
  char aof_file[512];
  int aof_sync_interval;
  int graph_enabled;
  uint32_t graph_max_nodes;
  uint32_t graph_max_edges;
  uint32_t graph_data_pool_mb;
  int graph_use_mmap;
  char graph_mmap_file[512];
  int graph_shm_key;              // SysV key of the graph segment, 0x73048344; side-by-side instances
  int json_shm_key;               // SysV key of the document store, 0x4A534F4E; side-by-side instances
  int json_persist;               // 1: document-store writes go to <persistence_dir>/docstore.journal
  char json_persist_fsync[16];    // always | everysec | no
  char json_index_fields[1024];   // "COLLECTION FIELD…[; COLLECTION FIELD…]": secondary indexes
  int ft_registry_shm_key;        // SysV keys of the full-text registry (0x4D554C54) and base segment
  int ft_base_shm_key;            // (0x46544558); side-by-side instances
  int ac_shm_key;                 // SysV key of the auto-complete trie, 0x41554350; side-by-side instances
  char quantum_db_password[128];  // the database load's password when a request names none
  char quantum_db_allow[512];     // "host:port/dbname,…" the database load may reach besides `db` entries
  char load_dirs[1024];           // directories admin file loads may read ("" = derived, core/load_file.h)

  // Protection, TLS, headers and analytics.
  int ddos_enabled;
  int ddos_max_requests_per_minute;
  int ddos_max_errors_per_minute;
  int ddos_ban_duration_seconds;
  int ddos_max_unique_paths;
  int ddos_suspicious_threshold;
  int ddos_attack_threshold;
  int tls_enabled;
  char tls_cert_file[512];
  char tls_key_file[512];
  char tls_ca_file[512];
  char tls_cipher_suite[256];
  int hsts_enabled;
  int hsts_max_age;
  int hsts_include_subdomains;
  int hsts_preload;
  int x_frame_options;
  int x_content_type_options;
  int analytics_enabled;
  char analytics_mmap_file[256];
  int analytics_mmap_size_mb;
  int analytics_retention_days;
  int analytics_cleanup_interval;
  int analytics_auto_cleanup;
  int analytics_hash_ips;
  int analytics_hash_user_agents;

  // Lists, entries in declaration order.
  CacheRule cache_rules[kMaxCacheRules];
  int cache_rule_count;
  FtIndexDef ft_indexes[kMaxFtIndexes];
  int ft_index_count;
  AcIndexDef ac_indexes[kMaxAcIndexes];
  int ac_index_count;
  SearchableDef searchables[kMaxSearchables];
  int searchable_count;
  JsonPathDef json_paths[kMaxJsonPaths];
  int json_path_count;
  DatabaseEntry databases[kMaxDatabases];
  int database_count;
  SiteEntry sites[kMaxSites];  // filled only by the site loader at start-up
  int site_count;
  AnalyticsPattern analytics_watches[kMaxAnalyticsPatterns];
  int analytics_watch_count;
  AnalyticsPattern analytics_ignores[kMaxAnalyticsPatterns];
  int analytics_ignore_count;

  // A record is large (about 0.8 MiB) and a reload makes a new one: each has a mapping of its own,
  // so a freed record goes back to the system at once instead of staying in a malloc arena.
  static void* operator new(size_t n);
  static void operator delete(void* p, size_t n);
};

// The current published record (never half-applied).
const Config& cfg();

// Keeps every record that is current during its lifetime from being freed. Two atomic counter
// updates on the calling thread's stripe (a cache line of its own up to 64 threads); no lock, no
// allocation.
class ConfigPin {
 public:
  ConfigPin();
  ~ConfigPin();
  ConfigPin(const ConfigPin&) = delete;
  ConfigPin& operator=(const ConfigPin&) = delete;

 private:
  void* stripe_;
  uint32_t slot_;
};

// Why a configuration file cannot be applied as a whole; the running record stays in force.
enum class ConfigFileStatus { kOk, kMissing, kUnreadable, kNotRegular, kHasNul, kEmpty };
const char* config_file_status_text(ConfigFileStatus s);
// Fills `out` with the defaults and the file's lines (chunks of at most 1023 characters, as
// config_load reads them). Anything but kOk leaves `out` unspecified; `lines` gets the line count.
ConfigFileStatus config_read_file(const char* path, Config* out, int* lines);
// Publishes `fresh` (ownership passes here) and retires the previous record; frees retired records
// that no reader can hold any more.
void config_publish(Config* fresh);
// Frees what can be freed now (called by the reload paths; cheap when nothing is retired).
void config_reclaim();
// Retired records not yet freed (tests and diagnostics).
size_t config_retired_count();
// How long a retired record is kept at least, for unpinned one-field reads (default 2000 ms).
void config_set_retire_grace_ms(int ms);
// Start-up/options writes only (single-threaded phases).
Config& cfg_mut();
// Admin path prefix; lives outside the record and survives config_defaults(). Default "/__cv_admin__".
const char* admin_prefix();

// Resets the published record in place to the built-in defaults (five cache rules, database entry
// "main"). Start-up only, before other threads exist; reloads go through config_load.
void config_defaults();
// Defaults, then the file's lines, then publishes the new record.
void config_load(const char* path);
// Applies one configuration line to `c` (no publication). Exposed for tests and the loader.
void config_apply_line(Config& c, const char* line);
// Fills `c` with the defaults without touching the published record.
void config_fill_defaults(Config& c);
// Console printout of the record, admin secret masked.
void config_print();

// Writes the /config document into `out` (cut at `cap` - 1 bytes, NUL-terminated); returns its length.
// Never contains the admin secret or a database password.
size_t config_json(char* out, size_t cap);
