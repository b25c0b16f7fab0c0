// Console printout of the configuration record. The admin secret is never shown.
#include <cstdio>

#include "core/config.h"

namespace {

const char* yes_no(int v) {
  return v ? "✅ YES" : "❌ NO";
}
const char* plain_yes_no(int v) {
  return v ? "YES" : "NO";
}

void heading(const char* title) {
  std::printf("\n%s:\n", title);
  std::printf("────────────────────────────────────────────────────────────\n");
}

void row_s(const char* label, const char* v) {
  std::printf("    %-28s %s\n", label, v);
}
void row_d(const char* label, long long v) {
  std::printf("    %-28s %lld\n", label, v);
}

const char* cache_mode_name(int m) {
  return m == 1 ? "ALL" : (m == 2 ? "CONFIG" : "AUTO");
}

const char* auth_mode_name(int m) {
  return m == 0 ? "DISABLED (safest)" : (m == 2 ? "FULL_TOKEN (⚠️ risk)" : "FINGERPRINT");
}

const char* algo_name(int a) {
  return a == 0 ? "none" : (a == 2 ? "SHA-256" : "FNV-1a");
}

}  // namespace

void config_print() {
  const Config& c = cfg();
  std::printf("\n╔════════════════════════════════════════════════════════════╗\n");
  std::printf("║                   CORVANE CONFIGURATION                    ║\n");
  std::printf("╚════════════════════════════════════════════════════════════╝\n");

  heading("🌐 SERVER");
  row_d("Port:", c.port);
  row_d("HTTPS Port:", c.https_port);
  std::printf("    %-28s %s:%d\n", "Backend:", c.backend_host, c.backend_port);
  row_d("SHM Size (MB):", c.shm_size_mb);
  row_d("Max Entries:", c.max_entries);
  row_s("Cache Mode:", cache_mode_name(c.cache_mode));
  row_s("Eviction Policy:", c.eviction_policy == 0 ? "LRU" : "UNKNOWN");
  row_s("Disk Cache Dir:", c.disk_cache_dir);
  row_d("Disk Cache Size (MB):", c.disk_cache_size_mb);
  row_d("Max Request (MB):", c.max_request_size / 1048576);
  row_s("Daemon:", plain_yes_no(c.daemon));
  row_d("CPU Cores (0 = all):", c.cpu_cores);
  row_s("CPU Affinity:", yes_no(c.cpu_affinity_enabled));
  row_d("Pool Max Threads Total:", c.pool_max_threads_total);
  row_d("Pool Prewarm:", c.pool_prewarm);
  row_s("Shared Hosting:", yes_no(c.shared_hosting_enabled));

  heading("🔐 AUTH CACHE");
  row_s("Mode:", auth_mode_name(c.auth_cache_mode));
  if (c.auth_cache_mode == 1) row_s("Fingerprint Algo:", algo_name(c.auth_fingerprint_algo));
  row_d("Fingerprint Length:", c.auth_fingerprint_len);
  row_d("Cache Key Max Len:", c.cache_key_max_len);
  row_d("Auth Cache TTL:", c.auth_cache_ttl);
  row_d("Token Cache Size:", c.auth_token_cache_size);
  row_s("Require Cookie:", yes_no(c.auth_cache_require_cookie));

  heading("🛠️ ADMIN");
  row_s("Prefix:", admin_prefix());
  row_s("Allowed IPs:", c.admin_allowed_ips);
  row_s("Secret:", c.admin_secret[0] ? "********" : "(none)");
  row_d("Admin Port:", c.admin_port);

  std::printf("\n📋 CACHE RULES (%d):\n", c.cache_rule_count);
  std::printf("────────────────────────────────────────────────────────────\n");
  if (c.cache_rule_count == 0) std::printf("    (no rules defined)\n");
  for (int i = 0; i < c.cache_rule_count; ++i) {
    const CacheRule& r = c.cache_rules[i];
    std::printf("    %2d. %-20s → TTL=%6ds, Storage=%s\n", i + 1, r.pattern, r.ttl,
                r.storage ? "DISK" : "SHM");
  }

  heading("🔍 FULL-TEXT SEARCH");
  row_s("Enabled:", yes_no(c.ft_enabled));
  row_d("Size (MB):", c.ft_size_mb);
  row_s("Rebuild On Startup:", plain_yes_no(c.ft_rebuild_on_startup));
  row_d("Auto Rebuild Interval:", c.ft_auto_rebuild_interval);
  row_d("Load Threshold (MB):", c.ft_load_threshold_mb);
  row_d("Load Mode:", c.ft_load_mode);
  row_d("Batch Size:", c.ft_batch_size);
  row_d("Indexes:", c.ft_index_count);
  for (int i = 0; i < c.ft_index_count; ++i) {
    const FtIndexDef& d = c.ft_indexes[i];
    std::printf("    • %s (lang=%s, %lld MB, %s, fields=%d, %s)\n", d.name, d.lang,
                static_cast<long long>(d.size_mb), d.storage ? "MMAP" : "SHM", d.field_count,
                d.enabled ? "enabled" : "disabled");
    if (d.file[0]) std::printf("      file: %s\n", d.file);
    if (d.url[0]) std::printf("      url: %s\n", d.url);
    if (d.mmap_file[0]) std::printf("      mmap_file: %s\n", d.mmap_file);
  }

  heading("⚡ AUTO-COMPLETE");
  row_s("Enabled:", yes_no(c.ac_enabled));
  row_d("Size (MB):", c.ac_size_mb);
  row_d("Indexes:", c.ac_index_count);
  for (int i = 0; i < c.ac_index_count; ++i) {
    const AcIndexDef& a = c.ac_indexes[i];
    std::printf("    • %s (%d MB, fields=%d, %s)\n", a.name, a.size_mb, a.field_count,
                a.enabled ? "enabled" : "disabled");
    if (a.file[0]) std::printf("      file: %s\n", a.file);
    if (a.url[0]) std::printf("      url: %s\n", a.url);
  }

  heading("💾 PERSISTENCE");
  row_s("Enabled:", yes_no(c.persistence_enabled));
  row_s("Directory:", c.persistence_dir);
  row_d("Interval (s):", c.persistence_interval_seconds);
  row_s("On Shutdown:", plain_yes_no(c.persistence_on_shutdown));
  row_s("Compression:", plain_yes_no(c.persistence_compression));
  row_d("Max Snapshots:", c.persistence_max_snapshots);

  heading("📝 AOF (Append-Only File)");
  row_s("Enabled:", yes_no(c.aof_enabled));
  row_s("File:", c.aof_file);
  row_d("Sync Interval (s):", c.aof_sync_interval);

  heading("🕸️ GRAPH DATABASE");
  row_s("Enabled:", yes_no(c.graph_enabled));
  row_d("Max Nodes:", c.graph_max_nodes);
  row_d("Max Edges:", c.graph_max_edges);
  row_d("Data Pool (MB):", c.graph_data_pool_mb);
  row_s("Storage:", c.graph_use_mmap ? "MMAP" : "SHM");
  if (c.graph_use_mmap) row_s("MMAP File:", c.graph_mmap_file);

  heading("🛡️ DDoS PROTECTION");
  row_s("Enabled:", yes_no(c.ddos_enabled));
  row_d("Max Requests/min:", c.ddos_max_requests_per_minute);
  row_d("Max Errors/min:", c.ddos_max_errors_per_minute);
  row_d("Ban Duration (s):", c.ddos_ban_duration_seconds);
  row_d("Max Unique Paths:", c.ddos_max_unique_paths);
  row_d("Suspicious Threshold:", c.ddos_suspicious_threshold);
  row_d("Attack Threshold:", c.ddos_attack_threshold);

  heading("🔤 FUZZY SEARCH");
  row_s("Enabled:", yes_no(c.fuzzy_enabled));
  row_d("Max Distance:", c.fuzzy_max_distance);
  row_s("Auto Suggest:", plain_yes_no(c.fuzzy_auto_suggest));
  row_d("Suggestions Limit:", c.fuzzy_suggestions_limit);

  heading("📂 SEARCHABLE JSON");
  row_d("Size (MB):", c.searchable_size_mb);
  row_d("Max Entries:", c.searchable_max_entries);
  row_d("Max Fields:", c.searchable_max_fields);
  row_d("Collections:", c.searchable_count);
  for (int i = 0; i < c.searchable_count; ++i) {
    const SearchableDef& s = c.searchables[i];
    std::printf("    • %s (%s) %s\n", s.name, s.type, s.file);
  }

  heading("🔒 TLS/SSL");
  row_s("Enabled:", yes_no(c.tls_enabled));
  row_s("Cert File:", c.tls_cert_file);
  row_s("Key File:", c.tls_key_file);
  row_s("Cipher Suite:", c.tls_cipher_suite);

  heading("🔏 HSTS");
  row_s("Enabled:", yes_no(c.hsts_enabled));
  row_d("Max Age (s):", c.hsts_max_age);
  row_s("Include Subdomains:", plain_yes_no(c.hsts_include_subdomains));
  row_s("Preload:", plain_yes_no(c.hsts_preload));
  row_s("X-Frame-Options:", c.x_frame_options ? "DENY" : "OFF");
  row_s("X-Content-Type-Options:", c.x_content_type_options ? "nosniff" : "OFF");

  heading("📊 ANALYTICS");
  row_s("Enabled:", yes_no(c.analytics_enabled));
  row_s("MMAP File:", c.analytics_mmap_file);
  row_d("MMAP Size (MB):", c.analytics_mmap_size_mb);
  row_d("Retention (days):", c.analytics_retention_days);
  row_d("Cleanup Interval (s):", c.analytics_cleanup_interval);
  row_s("Auto Cleanup:", plain_yes_no(c.analytics_auto_cleanup));
  row_s("Hash IPs:", plain_yes_no(c.analytics_hash_ips));
  row_s("Hash User Agents:", plain_yes_no(c.analytics_hash_user_agents));

  heading("⏱️ TIMEOUTS");
  row_d("Connect (s):", c.connect_timeout);
  row_d("Read (s):", c.read_timeout);
  row_d("Send (s):", c.send_timeout);

  heading("🗜️ COMPRESSION");
  row_s("Enabled:", yes_no(c.enable_compression));
  row_d("Level:", c.compression_level);
  row_d("Min Size (bytes):", c.min_compress_size);

  heading("🚦 RATE LIMITING");
  row_s("Enabled:", yes_no(c.rate_limit_enabled));
  row_d("Requests/second:", c.rate_limit_requests_per_second);
  row_d("Burst:", c.rate_limit_burst);

  heading("🧊 CACHE ADVANCED");
  row_d("Stale While Revalidate:", c.cache_stale_while_revalidate);
  row_d("Stale If Error:", c.cache_stale_if_error);
  row_d("Default TTL (s):", c.cache_default_ttl);
  row_d("Max Object Size (MB):", c.cache_max_object_size_mb);

  heading("❤️ HEALTH CHECKS");
  row_s("Enabled:", yes_no(c.health_check_enabled));
  row_s("Path:", c.health_check_path);
  row_d("Interval (s):", c.health_check_interval);
  row_d("Timeout (s):", c.health_check_timeout);

  heading("📜 LOGGING");
  row_s("Enabled:", yes_no(c.enable_logging));
  row_s("Log File:", c.log_file);
  row_s("Log Level:", c.log_level);

  std::printf("\n╔════════════════════════════════════════════════════════════╗\n");
  std::printf("║            ✅ Configuration loaded successfully            ║\n");
  std::printf("╚════════════════════════════════════════════════════════════╝\n\n");
}
