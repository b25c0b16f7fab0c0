#include "app/startup.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin_auth.h"
#include "admin/admin_server.h"
#include "autocomplete/autocomplete.h"
#include "common/c_ptr.h"
#include "common/shm_segment.h"
#include "cache/cache_key.h"
#include "cache/shm_cache.h"
#include "core/config.h"
#include "core/version.h"
#include "core/cpu_plan.h"
#include "core/logger.h"
#include "core/reload.h"
#include "core/runtime.h"
#include "app/port_lock.h"
#include "app/public_routes.h"
#include "http/pipeline.h"
#include "http/server.h"
#include "rules/rules.h"
#include "sites/site_config.h"
#include "tls/tls.h"
#include "upstream/upstream.h"
#include "wire/wire.h"
#include "actions/quantum_db.h"
#include "db/db_query.h"
#include "ddos/ddos.h"
#include "docstore/store.h"
#include "fulltext/fulltext.h"
#include "graph/graph_store.h"
#include "analytics/analytics.h"
#include "profiler/profiler.h"
#include "lua/module.h"
#include "lua/runtime.h"

namespace {

const char* const kPicture[] = {
    "░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░",
    "▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒",
    "▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█ ██      ██  ██████████  ██          ██      ██    ██████    ████████      ██████    █",
    "█ ██      ██  ██████████  ██          ██      ██    ██████    ████████      ██████    █",
    "█ ██      ██  ██          ██          ██    ██    ██      ██  ██      ██  ██      ██  █",
    "█ ██      ██  ██          ██          ██    ██    ██      ██  ██      ██  ██      ██  █",
    "█ ██      ██  ██          ██          ██  ██      ██      ██  ██      ██  ██      ██  █",
    "█ ██      ██  ██          ██          ██  ██      ██      ██  ██      ██  ██      ██  █",
    "█ ██      ██  ████████    ██          ████        ██      ██  ████████    ██████████  █",
    "█ ██      ██  ████████    ██          ████        ██      ██  ████████    ██████████  █",
    "█   ██  ██    ██          ██          ██  ██      ██      ██  ██  ██      ██      ██  █",
    "█   ██  ██    ██          ██          ██  ██      ██      ██  ██  ██      ██      ██  █",
    "█   ██  ██    ██          ██          ██    ██    ██      ██  ██    ██    ██      ██  █",
    "█   ██  ██    ██          ██          ██    ██    ██      ██  ██    ██    ██      ██  █",
    "█     ██      ██████████  ██████████  ██      ██    ██████    ██      ██  ██      ██  █",
    "█     ██      ██████████  ██████████  ██      ██    ██████    ██      ██  ██      ██  █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "█                                                                                     █",
    "▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓▓",
    "▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒",
    "░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░",
};

void print_banners(const Config& c) {
  std::printf("\n");
  for (const char* line : kPicture) std::printf("%s\n", line);
  std::printf("╔═══════════════════════════════════════════════════════════════════════╗\n");
  std::printf("║               ⚡ V E L K O R A ⚡   Native Infrastructure              ║\n");
  std::printf("║               High-Performance HTTP Reverse Proxy Cache               ║\n");
  std::printf("╠═══════════════════════════════════════════════════════════════════════╣\n");
  std::printf("║  Version:     %-40s ║\n", kVelkoraVersion);
  std::printf("║  Port:        %-40d ║\n", c.port);
  std::printf("║  Backend:     %-40s ║\n", c.backend_host);
  std::printf("║  SHM Size:    %-40d MB ║\n", c.shm_size_mb);
  std::printf("╚═══════════════════════════════════════════════════════════════════════╝\n");
}

// Step 21: each collection into the document store (CSV through its loader, other types read
// whole), then the response-cache half: each element of a JSON-array file becomes a cache entry
// "<name>:<id>" (no expiry).
void load_searchable_collections(const Config& c) {
  std::printf("\n📂 Loading JSON Path + Searchable: %d collections\n", c.searchable_count);
  for (int i = 0; i < c.searchable_count; ++i) {
    const SearchableDef& s = c.searchables[i];
    if (!s.name[0] || !s.file[0]) continue;
    const char* type = s.type[0] ? s.type : "json";
    std::printf("   📁 %s ← %s (%s)\n", s.name, s.file, type);
    if (std::strcmp(type, "csv") == 0) {
      if (json_store_load_csv(s.name, s.file, s.start_line, s.keys, s.separator ? s.separator : ',',
                              s.has_header) == 0)
        std::printf("   ✅ csv_path: %s loaded successfully\n", s.name);
      else
        std::fprintf(stderr, "   ❌ csv_path: %s FAILED\n", s.name);
      continue;
    }
    MallocPtr<char> text;
    size_t got = 0;
    FileRead r = json_read_file(s.file, json_store().pool_capacity(), &text, &got);
    if (r == FileRead::kCannotOpen) {
      std::fprintf(stderr, "   ❌ %s: cannot open (%s)\n", s.name, std::strerror(errno));
      continue;
    }
    if (r != FileRead::kOk) {
      std::fprintf(stderr, "   ❌ json_path: %s FAILED\n", s.name);
      std::fprintf(stderr, "      %s: %s\n", s.file, json_read_file_reason(r));
      continue;
    }
    if (json_store_index(s.name, text.get(), got) == 0)
      std::printf("   ✅ json_path: %s (%zu bytes)\n", s.name, got);
    else
      std::fprintf(stderr, "   ❌ json_path: %s FAILED\n", s.name);

    JsonPtr root(json_tokener_parse(text.get()));
    if (!root || !json_object_is_type(root.get(), json_type_array)) {
      std::fprintf(stderr, "   ❌ searchable: %s (not a JSON array — likely JSONL)\n", s.name);
      continue;
    }
    CacheMeta meta = cache_meta_json(200);
    int len = static_cast<int>(json_object_array_length(root.get()));
    int stored = 0;
    for (int k = 0; k < len; ++k) {
      json_object* el = json_object_array_get_idx(root.get(), k);
      if (!el) continue;
      json_object* id = nullptr;
      int key_id = k + 1;
      if (json_object_object_get_ex(el, "id", &id) && json_object_is_type(id, json_type_int))
        key_id = json_object_get_int(id);
      char key[128];
      std::snprintf(key, sizeof key, "%s:%d", s.name, key_id);
      size_t body_len = 0;
      const char* body = json_object_to_json_string_length(el, JSON_C_TO_STRING_PLAIN, &body_len);
      if (cache_store(key, body, body_len, 0, &meta) == 0) ++stored;
    }
    std::printf("   ✅ searchable: %s (%d/%d documents)\n", s.name, stored, len);
  }
}

void print_usable_cores(int s, int k, const UsableCores& u) {
  std::printf("\nCPU Affinity Configuration:\n");
  std::printf("   System Cores:   %d\n", s);
  std::printf("   Config Cores:   %d\n", k);
  std::printf("   Usable Cores:   %d", u.count);
  if (u.count > 0) {
    std::printf(" (");
    for (int i = 0; i < u.count; ++i) std::printf("%s%d", i ? "," : "", u.cpus[i]);
    std::printf(")");
  }
  std::printf("\n");
  if (u.isolated_count > 0) {
    std::printf("   Isolated:      ");
    for (int i = 0; i < u.isolated_count; ++i) std::printf("%d ", u.isolated[i]);
    std::printf("\n");
  }
  std::printf("\n");
}

void print_statistics() {
  RequestStats st = stats_snapshot();
  double rate = st.total_requests ? 100.0 * static_cast<double>(st.cache_hits) / st.total_requests : 0.0;
  std::printf("\n=== VelKora Statistics ===\n");
  std::printf("Total requests: %lu\n", static_cast<unsigned long>(st.total_requests));
  std::printf("Cache hits:     %lu\n", static_cast<unsigned long>(st.cache_hits));
  std::printf("Cache misses:   %lu\n", static_cast<unsigned long>(st.cache_misses));
  std::printf("Hit rate:       %.2f%%\n", rate);
  std::printf("================================\n");
}

// Step: CPU resource limits. Prints the core counts, narrows the process to the cores to use and
// returns that count; `startup_mask` receives the affinity the process started with.
struct CorePlan {
  int system = 1;  // online processors
  int config = 0;  // what cpu_cores asks for
  int to_use = 1;  // one listener slot and one pool each
  cpu_set_t startup_mask;
};

CorePlan plan_cores(const Config& c) {
  CorePlan p;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  p.system = online < 1 ? 1 : static_cast<int>(online);
  p.config = config_cores(p.system, c.cpu_cores);
  p.to_use = cores_to_use(p.system, c.cpu_cores);
  g_cores_to_use = p.to_use;
  std::printf("\n🔒 CPU RESOURCE LIMITS:\n");
  std::printf("   System Cores:      %d\n", p.system);
  std::printf("   Config Cores:      %d\n", p.config);
  std::printf("   ✅ Cores to Use:   %d\n", p.to_use);

  cpu_set_t current, picked, now;
  CPU_ZERO(&p.startup_mask);
  sched_getaffinity(0, sizeof p.startup_mask, &p.startup_mask);
  CPU_ZERO(&current);
  sched_getaffinity(0, sizeof current, &current);
  int kept = mask_first_n(current, p.to_use, &picked);
  int rc = sched_setaffinity(0, sizeof picked, &picked);
  int set_errno = errno;
  CPU_ZERO(&now);
  sched_getaffinity(0, sizeof now, &now);
  std::fprintf(stderr, "[AFFINITY] want=%d picked=%d rc=%d(%s) now=%d cores\n", p.to_use, kept, rc,
               rc == 0 ? "ok" : std::strerror(set_errno), CPU_COUNT(&now));
  return p;
}

// Steps 10-11: the Lua runtime and its watcher. The watcher start installs the SIGHUP handler that
// stays in force (a SIGHUP reloads the Lua states).
void start_lua(const Config& c) {
  lua_module_set_admin_check(admin_ip_allowed);
  if (lua_runtime_start() == 0)
    std::printf("✅ Quill Ultimate loaded\n");
  else
    std::printf("⚠️ Quill initialization failed\n");
  lua_watch_settings(c.lua_watch, c.lua_watch_debounce_ms, c.lua_watch_dir);
  lua_watch_start();
  config_sighup_chain();  // SIGHUP reloads the configuration as well as the Lua states
}

// The engine steps of a configuration reload: the site table on the fresh record before it is
// published, then the route table, the bulk loader's loaded list and the full-text index files.
void reload_indexes(const Config& c) {
  for (int i = 0; i < c.ft_index_count; ++i) {
    const FtIndexDef& d = c.ft_indexes[i];
    if (!d.enabled) continue;
    std::printf("📁 Reloading index: %s\n", d.name);
    if (d.file[0] && ft_load_json(d.name, d.file) != 0)
      std::printf("   ❌ Reload load failed for %s\n", d.file);
  }
}

void install_reload_hooks() {
  ReloadHooks h;
  h.prepare = site_configs_load;
  h.routes_reset = routes_reset;
  h.loaded_reset = ft_loaded_reset;
  h.reload_indexes = reload_indexes;
  h.published = [] { upstream_configure(); };
  config_reload_set_hooks(h);
}

// Step: the response cache (and its searchable half), the logger and the Lua runtime.
int start_cache_and_logger(const Config& c) {
  if (cache_init_with_key(c.shm_key, c.shm_size_mb, c.max_entries) != 0) {
    std::fprintf(stderr, "Failed to initialize shared memory\n");
    return -1;
  }
  install_reload_hooks();
  config_watcher_start(c.config_watch, c.config_watch_debounce_ms);  // step 8
  if (logger_start("velkora.log") != 0) {
    std::fprintf(stderr, "⚠️  Async logger init failed — continuing without logs\n");
  }
  start_lua(c);
  std::printf("Shared memory initialized (%d MB)\n", c.shm_size_mb);
  if (cache_init_with_key(c.shm_key, c.shm_size_mb / 2, c.max_entries) != 0) {
    std::fprintf(stderr, "Failed to initialize searchable shared memory\n");
    return -1;
  }
  std::printf("Searchable shared memory initialized\n");
  std::printf("Cache initialized (max_entries=%d)\n", c.max_entries);
  routes_reset();
  mkdir(c.disk_cache_dir, 0755);
  return 0;
}

// Step 22: TLS on the main port, decided here for the whole run (a reload does not change it). The
// configured cipher list applies to TLS 1.2; TLS 1.3 keeps the library's suites. No client
// certificates are asked for, so tls_ca_file is not read.
void start_tls(Config& c) {
  if (!c.tls_enabled) {
    std::printf("ℹ️ TLS disabled (HTTP only)\n");
    return;
  }
  TlsSettings s;
  s.cert_file = c.tls_cert_file;
  s.key_file = c.tls_key_file;
  s.ciphers = c.tls_cipher_suite;
  if (tls_setup(1, s) == 0 && tls_active()) {
    wire_set_tls_active(true);
    std::printf("✅ TLS initialized\n");
  } else {
    std::fprintf(stderr, "❌ TLS initialization failed\n");
    c.tls_enabled = 0;
  }
  std::fflush(stdout);
}

// Step: auto-complete, its trie and the configured indexes (file first, else URL). Each line is
// flushed, so a slow load shows how far start-up got.
void start_autocomplete(const Config& c) {
  auto say = [](const char* fmt, auto... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
  };
  say("🚀 Initializing Auto-Complete...\n");
  if (ac_init(c.ac_size_mb) != 0) {
    say("❌ Failed to initialize Auto-Complete\n");
    return;
  }
  say("✅ Auto-Complete initialized (%d MB)\n", c.ac_size_mb);
  for (int i = 0; i < c.ac_index_count; ++i) {
    const AcIndexDef& idx = c.ac_indexes[i];
    if (!idx.enabled) continue;
    say("📁 Loading AC index: %s\n", idx.name);
    if (idx.file[0]) {
      say("   File: %s\n", idx.file);
      ac_load_json(idx.file);
    } else if (idx.url[0]) {
      say("   URL: %s\n", idx.url);
      ac_load_url(idx.url);
    } else {
      say("   ⚠️ No file or URL configured for %s, nothing loaded\n", idx.name);
    }
    std::fflush(stdout);
  }
}

// Step 24: full-text search: the registry, the base segment, each configured index with its
// storage, then its file or URL load. Lines are flushed so a slow load shows how far it got.
void start_fulltext(const Config& c) {
  auto say = [](const char* fmt, auto... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
  };
  ft_set_keys(c.ft_registry_shm_key, c.ft_base_shm_key);
  uint64_t bytes = static_cast<uint64_t>(c.ft_size_mb > 0 ? c.ft_size_mb : 0) * 1048576ull;
  say(ft_registry_init(bytes) == 0 ? "✅ Multi-Index initialized\n" : "❌ Multi-Index initialization failed\n");
  ft_base_init(c.ft_size_mb);
  say("Full-Text initialized (%d MB)\n", c.ft_size_mb);
  ft_configure(
      FtSettings{c.fuzzy_enabled, c.fuzzy_auto_suggest, c.fuzzy_max_distance, c.fuzzy_suggestions_limit});
  for (int i = 0; i < c.ft_index_count; ++i) {
    const FtIndexDef& d = c.ft_indexes[i];
    if (!d.enabled) continue;
    const char* lang = d.lang[0] ? d.lang : "en";
    unsigned long long mb = static_cast<unsigned long long>(d.size_mb);
    say("📁 Initializing index: %s\n", d.name);
    if (d.scoring == 1) ft_set_scoring(d.name, FtScoring::kBm25);
    if (d.storage == 1 && d.mmap_file[0]) {
      if (ft_mmap_open(d.name, d.mmap_file, d.size_mb, lang) != 0)
        say("   ❌ MMAP initialization failed for %s\n", d.name);
      else
        say("   ✅ MMAP: %s (%llu MB)\n", d.mmap_file, mb);
    } else if (ft_shm_open(d.name, d.size_mb, lang) != 0) {
      say("   ❌ SHM initialization failed for %s\n", d.name);
    } else {
      say("   ✅ SHM: %llu MB\n", mb);
    }
    if (d.file[0]) {
      say("   📄 Auto-loading from: %s\n", d.file);
      if (!ft_index_find(d.name)) {
        say("   ⚠️ Index '%s' not found, creating...\n", d.name);
        ft_index_create(d.name, lang, d.size_mb);
      }
      if (ft_load_json(d.name, d.file) == 0)
        say("   ✅ Auto-loaded %s\n", d.file);
      else
        say("   ❌ Auto-load failed for %s\n", d.file);
    } else if (d.url[0]) {
      say("   🌐 Loading from URL: %s\n", d.url);
      ft_load_url(d.name, d.url);
    }
  }
}

void start_rules() {
  std::printf("🧠 Initializing Logic Engine...\n");
  if (rules_load("rules.logic") == 0) {
    std::printf("✅ Logic Engine initialized\n");
    rules_watch_start("rules.logic");
    rules_print();
  } else {
    std::printf("⚠️ Logic Engine initialization failed, continuing without rules\n");
  }
}

// Step 27: the graph store, in its mapped file or its own segment (graph_shm_key).
void start_graph(const Config& c) {
  if (c.graph_use_mmap) {
    if (graph_init_mmap(c.graph_mmap_file, c.graph_max_nodes, c.graph_max_edges, c.graph_data_pool_mb) == 0) {
      std::printf("✅ Graph Database initialized (MMAP): %s\n", c.graph_mmap_file);
      std::printf("   Nodes: %u, Edges: %u, Data Pool: %u MB\n", c.graph_max_nodes, c.graph_max_edges,
                  c.graph_data_pool_mb);
    } else {
      std::printf("❌ Graph Database (MMAP) initialization failed\n");
    }
  } else if (graph_init_shm(c.graph_max_nodes, c.graph_max_edges, c.graph_data_pool_mb, c.graph_shm_key) ==
             0) {
    std::printf("✅ Graph Database initialized (SHM): %u nodes, %u edges, %u MB\n", c.graph_max_nodes,
                c.graph_max_edges, c.graph_data_pool_mb);
  } else {
    std::printf("❌ Graph Database (SHM) initialization failed\n");
  }
  std::fflush(stdout);
}

// Step 26: the databases of the configuration as they are now (a reload does not change them).
void start_db(const Config& c) {
  if (db_init(c) == 0)
    std::printf("✅ DB Manager initialized\n");
  else
    std::printf("⚠️ DB Manager initialization failed\n");
  quantum_db_connector_install();  // the quantum engine's database load uses the same libpq
}

// Step 29: analytics with its watch and ignore lines (a periodic cleanup with the retention when
// analytics_auto_cleanup is set).
void start_analytics(const Config& c) {
  AnalyticsSettings s;
  s.file = c.analytics_mmap_file;
  s.size_mb = c.analytics_mmap_size_mb;
  s.retention_days = c.analytics_retention_days;
  s.hash_user_agents = c.analytics_hash_user_agents != 0;
  s.cleanup_interval = c.analytics_auto_cleanup ? c.analytics_cleanup_interval : 0;
  if (analytics_init(s) != 0) {
    std::printf("❌ Analytics initialization failed\n");
    return;
  }
  std::printf("✅ Analytics initialized\n");
  for (int i = 0; i < c.analytics_watch_count; ++i)
    analytics_add_watch(c.analytics_watches[i].pattern, c.analytics_watches[i].level);
  for (int i = 0; i < c.analytics_ignore_count; ++i) analytics_add_ignore(c.analytics_ignores[i].pattern);
}

// Step 32: the profiler follows profiler_enabled (the pipeline switches it when a reload changes the key).
void start_profiler(const Config& c) {
  profiler_init(c.profiler_enabled == 1, c.profiler_sampling);
}

void print_network(const Config& c, bool reuseport, int listeners, int to_use) {
  if (!reuseport) std::printf("⚠️ SO_REUSEPORT not supported, falling back to single socket\n");
  std::printf("\n📡 Network configuration:\n");
  std::printf("   Port: %d\n", c.port);
  std::printf("   SO_REUSEPORT: %s\n", reuseport ? "✅ ENABLED" : "❌ DISABLED");
  std::printf("   io_uring: %s\n", "✅ AVAILABLE");
  std::printf("   Threads: %d\n", listeners);
  std::printf("   Cores to use: %d\n", to_use);
}

// Step: usable cores, the worker pinning list and the thread budget; raises the open-file limit.
void plan_threads(const Config& c, const CorePlan& p) {
  UsableCores& usable = usable_cores();
  usable_cores_build(p.system, c.cpu_cores, c.cpu_affinity_isolated, c.cpu_affinity_enabled != 0, &usable);
  print_usable_cores(p.system, p.config, usable);

  PinningList& pins = pinning_list();
  cpu_set_t after;
  CPU_ZERO(&after);
  sched_getaffinity(0, sizeof after, &after);
  const char* source = pinning_build(after, p.startup_mask, p.to_use, pins.cpus, &pins.count);
  pins.enabled = c.cpu_affinity_enabled != 0;
  std::printf("📌 CPU pinning: %s | cpus=[", pins.enabled ? "ON" : "OFF (cpu_affinity_enabled = 0 in config)");
  for (int i = 0; i < pins.count; ++i) std::printf("%s%d", i ? "," : "", pins.cpus[i]);
  std::printf("] (%s)\n", source);
  pins.strict = pin_strict_from_env(std::getenv("VKR_PIN_STRICT"));

  ThreadBudget budget = thread_budget_compute(thread_budget_inputs_read(c.pool_max_threads_total));
  g_thread_budget.store(budget.budget, std::memory_order_relaxed);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    std::printf("🧵 Thread budget: %d (config=%d, limited by: %s) | RLIMIT_NOFILE=%lu\n", budget.budget,
                budget.config_value, budget.source, static_cast<unsigned long>(rl.rlim_cur));
  }
  std::fflush(stdout);
}

// Step 0: the machine-wide claim on the port, before anything else touches shared state (the cache
// segment of a running server must not be re-created under it). Held until the process ends.
bool claim_port(int port) {
  static PortClaim claim;
  port_claim(port, &claim);
  if (claim.status == PortClaim::kTaken) {
    if (claim.holder_pid > 0)
      std::fprintf(stderr, "❌ Port %d is already served by a running Velkora (PID %d); not starting\n", port,
                   static_cast<int>(claim.holder_pid));
    else
      std::fprintf(stderr, "❌ Port %d is already served by a running Velkora; not starting\n", port);
    return false;
  }
  if (claim.status == PortClaim::kUnavailable)
    std::fprintf(stderr, "⚠️ Port claim unavailable (%s): a second instance would not be detected\n",
                 std::strerror(errno));
  return true;
}

// Step 0b: no segment this run would create may belong to a server that is running: start-up
// removes and re-creates its segments, and that server would go on serving from orphaned ones.
// A crashed server's segments have no attachment left and are re-created as before.
bool segments_free(const Config& c) {
  struct Key {
    const char* setting;
    int key;
    bool used;
  };
  const Key keys[] = {
      {"shm_key", c.shm_key, true},
      {"json_shm_key", c.json_shm_key, true},
      {"ft_registry_shm_key", c.ft_registry_shm_key, c.ft_enabled != 0},
      {"ft_base_shm_key", c.ft_base_shm_key, c.ft_enabled != 0},
      {"graph_shm_key", c.graph_shm_key, c.graph_enabled != 0 && c.graph_use_mmap == 0},
      {"ac_shm_key", c.ac_shm_key, c.ac_enabled != 0},
  };
  bool free = true;
  for (const Key& k : keys) {
    ShmUse use;
    if (!k.used || !shm_key_in_use(k.key, &use)) continue;
    std::fprintf(stderr,
                 "❌ Shared memory segment 0x%X (%s) is attached by a running server (%d attached, created "
                 "by PID %d); set another %s to run beside it. Not starting\n",
                 static_cast<unsigned>(k.key), k.setting, use.attached, use.creator_pid, k.setting);
    free = false;
  }
  return free;
}

void shut_down() {
  pools_stop();
  upstream_stop();
  config_watcher_stop();
  lua_watch_stop();
  print_statistics();
  cache_detach();
  cache_detach();
  logger_stop();
  std::printf("Cache cleared\n");
  std::printf("Cache destroyed\n");
}

}  // namespace

// The start-up order: each subsystem's start step is called from here and nowhere else.
int server_startup() {
  // Every socket send passes MSG_NOSIGNAL, but sendfile and TLS writes cannot: a client that leaves
  // mid-answer must cost that request, never the process.
  signal(SIGPIPE, SIG_IGN);
  Config& c = cfg_mut();
  if (!claim_port(c.port)) return kExitPortTaken;
  if (!segments_free(c)) return kExitPortTaken;
  print_banners(c);
  config_print();

  CorePlan cores = plan_cores(c);
  if (start_cache_and_logger(c) != 0) return 1;

  int first_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (first_fd < 0) {
    std::perror("socket");
    return 1;
  }
  int one = 1;
  setsockopt(first_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  if (c.persistence_enabled && persistence_init(c.persistence_dir) == 0)
    std::printf("Persistence initialized (%s)\n", c.persistence_dir);
  ddos_configure(c);
  ddos_load_blacklist();
  json_store_init(c.shm_size_mb, c.json_shm_key);  // step 20: prints its own line
  load_searchable_collections(c);
  if (json_store_start_extras(c.persistence_dir, c.json_persist, c.json_persist_fsync, c.json_index_fields) !=
      0)
    return 1;
  start_tls(c);
  if (c.shared_hosting_enabled) site_configs_load(c);  // step 23
  if (c.ft_enabled) start_fulltext(c);
  start_rules();
  start_db(c);
  // The backends, their pools and health checks: ticked by their own thread until the connection
  // loops tick them.
  upstream_configure();
  upstream_health_thread_start();
  if (c.graph_enabled) start_graph(c);
  std::printf("DEBUG: Auto-Complete section START\n");
  if (c.ac_enabled) start_autocomplete(c);
  if (c.analytics_enabled) start_analytics(c);

  bool reuseport = setsockopt(first_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
  int listeners = cores.to_use;
  print_network(c, reuseport, listeners, cores.to_use);
  start_profiler(c);
  plan_threads(c, cores);
  pipeline_set_public_routes(public_routes());
  set_pool_stats_provider(pool_stats_snapshot);

  int prewarm = c.pool_prewarm < 1 ? 1 : c.pool_prewarm;
  if (pools_start(listeners, prewarm) != 0) return 1;  // pools_start reports the failure
  std::fflush(stdout);
  if (http_listen_and_wait(first_fd, reuseport, listeners, admin_server_start) != 0) return 1;

  shut_down();
  return 0;
}
