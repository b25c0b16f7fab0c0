// The /config document: the configuration record as JSON sections, without the admin secret or
// any database password.
#include <cstdarg>
#include <cstdio>

#include "core/config.h"

namespace {

// Builds the /config document: sections of members, one member per line, in a bounded buffer.
class ConfigWriter {
 public:
  ConfigWriter(char* out, size_t cap) : out_(out), cap_(cap) { raw("{\n"); }

  void section(const char* name) {
    if (in_section_) raw("\n  }");
    raw(sections_++ ? ",\n  \"%s\": {\n" : "  \"%s\": {\n", name);
    in_section_ = true;
    members_ = 0;
  }
  void num(const char* name, long long v) {
    member(name);
    raw("%lld", v);
  }
  void flag(const char* name, bool v) {
    member(name);
    raw("%s", v ? "true" : "false");
  }
  // Texts are escaped: a quote, a backslash or the CR a CRLF file leaves in a value would
  // otherwise break the document.
  void text(const char* name, const char* v) {
    member(name);
    raw("\"");
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p) {
      if (*p == '"' || *p == '\\')
        raw("\\%c", *p);
      else if (*p < 0x20)
        raw("\\u%04x", *p);
      else
        raw("%c", *p);
    }
    raw("\"");
  }
  size_t finish() {
    if (in_section_) raw("\n  }");
    raw("\n}\n");
    return len_;
  }

 private:
  void member(const char* name) { raw(members_++ ? ",\n    \"%s\": " : "    \"%s\": ", name); }
  void raw(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ + 1 >= cap_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out_ + len_, cap_ - len_, fmt, ap);
    va_end(ap);
    if (n > 0) len_ = len_ + static_cast<size_t>(n) < cap_ ? len_ + static_cast<size_t>(n) : cap_ - 1;
  }

  char* out_;
  size_t cap_;
  size_t len_ = 0;
  int sections_ = 0;
  int members_ = 0;
  bool in_section_ = false;
};

}  // namespace

size_t config_json(char* out, size_t cap) {
  const Config& c = cfg();
  ConfigWriter w(out, cap);
  w.section("server");
  w.num("port", c.port);
  w.num("https_port", c.https_port);
  w.text("backend_host", c.backend_host);
  w.num("backend_port", c.backend_port);
  w.num("shm_size_mb", c.shm_size_mb);
  w.num("max_entries", c.max_entries);
  w.num("cache_mode", c.cache_mode);
  w.text("disk_cache_dir", c.disk_cache_dir);
  w.num("disk_cache_size_mb", c.disk_cache_size_mb);
  w.num("daemon", c.daemon);
  w.num("max_request_mb", c.max_request_size / 1048576);
  w.section("full_text");
  w.num("enabled", c.ft_enabled);
  w.num("size_mb", c.ft_size_mb);
  w.num("index_count", c.ft_index_count);
  w.num("rebuild_on_startup", c.ft_rebuild_on_startup);
  w.num("auto_rebuild_interval", c.ft_auto_rebuild_interval);
  w.section("auto_complete");
  w.num("enabled", c.ac_enabled);
  w.num("size_mb", c.ac_size_mb);
  w.num("index_count", c.ac_index_count);
  w.section("persistence");
  w.num("enabled", c.persistence_enabled);
  w.text("dir", c.persistence_dir);
  w.num("interval_seconds", c.persistence_interval_seconds);
  w.num("on_shutdown", c.persistence_on_shutdown);
  w.num("compression", c.persistence_compression);
  w.num("max_snapshots", c.persistence_max_snapshots);
  w.section("ddos");
  w.num("enabled", c.ddos_enabled);
  w.num("max_requests_per_minute", c.ddos_max_requests_per_minute);
  w.num("max_errors_per_minute", c.ddos_max_errors_per_minute);
  w.num("ban_duration_seconds", c.ddos_ban_duration_seconds);
  w.num("max_unique_paths", c.ddos_max_unique_paths);
  w.num("suspicious_threshold", c.ddos_suspicious_threshold);
  w.num("attack_threshold", c.ddos_attack_threshold);
  w.section("fuzzy");
  w.num("enabled", c.fuzzy_enabled);
  w.num("max_distance", c.fuzzy_max_distance);
  w.num("auto_suggest", c.fuzzy_auto_suggest);
  w.num("suggestions_limit", c.fuzzy_suggestions_limit);
  w.section("graph");
  w.num("enabled", c.graph_enabled);
  w.num("max_nodes", c.graph_max_nodes);
  w.num("max_edges", c.graph_max_edges);
  w.num("data_pool_mb", c.graph_data_pool_mb);
  w.num("use_mmap", c.graph_use_mmap);
  w.text("mmap_file", c.graph_mmap_file);
  w.section("tls");
  w.num("enabled", c.tls_enabled);
  w.text("cert_file", c.tls_cert_file);
  w.text("key_file", c.tls_key_file);
  w.section("hsts");
  w.num("enabled", c.hsts_enabled);
  w.num("max_age", c.hsts_max_age);
  w.num("include_subdomains", c.hsts_include_subdomains);
  w.num("preload", c.hsts_preload);
  w.section("analytics");
  w.num("enabled", c.analytics_enabled);
  w.text("mmap_file", c.analytics_mmap_file);
  w.num("mmap_size_mb", c.analytics_mmap_size_mb);
  w.num("retention_days", c.analytics_retention_days);
  w.num("cleanup_interval", c.analytics_cleanup_interval);
  w.num("auto_cleanup", c.analytics_auto_cleanup);
  w.num("hash_ips", c.analytics_hash_ips);
  w.num("hash_user_agents", c.analytics_hash_user_agents);
  w.section("timeouts");
  w.num("connect", c.connect_timeout);
  w.num("read", c.read_timeout);
  w.num("send", c.send_timeout);
  w.section("compression");
  w.num("enabled", c.enable_compression);
  w.num("level", c.compression_level);
  w.num("min_size", c.min_compress_size);
  w.section("rate_limit");
  w.num("enabled", c.rate_limit_enabled);
  w.num("requests_per_second", c.rate_limit_requests_per_second);
  w.num("burst", c.rate_limit_burst);
  w.section("cache_advanced");
  w.num("stale_while_revalidate", c.cache_stale_while_revalidate);
  w.num("stale_if_error", c.cache_stale_if_error);
  w.num("default_ttl", c.cache_default_ttl);
  w.num("max_object_size_mb", c.cache_max_object_size_mb);
  w.section("health");
  w.num("enabled", c.health_check_enabled);
  w.text("path", c.health_check_path);
  w.num("interval", c.health_check_interval);
  w.num("timeout", c.health_check_timeout);
  w.section("logging");
  w.num("enabled", c.enable_logging);
  w.text("file", c.log_file);
  w.text("level", c.log_level);
  w.section("admin");
  w.text("allowed_ips", c.admin_allowed_ips);
  w.flag("secret_configured", c.admin_secret[0] != '\0');
  return w.finish();
}

