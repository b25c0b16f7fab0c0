/*
 * Builds the Prometheus text for one scrape and serves it as the answer body. metrics_text passes
 * one Exposition through the family builders, which read their engine's counters and append lines
 * to it, and moves the finished string out at the end. Cache and DDoS numbers are parsed from
 * those engines' JSON reports; the others come as structs. An optional source with nothing to give
 * adds no lines, so the scrape still succeeds with the other families. The samples of a family
 * must stay together under its HELP and TYPE lines, which is why the loops run family by family.
 */
#include "admin/metrics.h"

#include <json-c/json.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "cache/shm_cache.h"
#include "common/c_ptr.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/version.h"
#include "ddos/ddos.h"
#include "upstream/upstream.h"

namespace {

// Collects the text in one growing string. Pieces of bounded length go through add, which cuts,
// while raw and label_value do not cut. A label value of unknown content must go through
// label_value, since a bare quote or line feed in it would end the label or the line early.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would need: for 600 the 511 bytes that fit are
    // appended, without the closing NUL. A negative result, a formatting error, appends nothing.
    if (n > 0)
      out_.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  }
  // A label value: backslash, quote and line feed escaped; bytes that are not valid UTF-8 (the format
  // requires it) become U+FFFD.
  void label_value(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte gives the length of the sequence: 0xC3 starts two bytes, 0xE2 three and 0xF0
      // four. 0 marks a byte that cannot start a character, such as a stray 0x80.
      size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      // A sequence must fit into what is left of the text. 0xC0 and 0xC1 are refused because they
      // would spell an ASCII character in two bytes, which UTF-8 forbids.
      bool ok = len > 0 && i + len <= s.size() && !(len == 2 && c < 0xC2);
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (!ok) {
        out_ += "\xEF\xBF\xBD";
        // Stepping over one byte, not over the expected length, keeps a good character behind a
        // broken lead: C3 28 becomes U+FFFD followed by an opening parenthesis.
        ++i;
        continue;
      }
      if (c == '\\')
        out_ += "\\\\";
      else if (c == '"')
        out_ += "\\\"";
      else if (c == '\n')
        out_ += "\\n";
      else
        out_.append(s.data() + i, len);
      i += len;
    }
  }
  void raw(std::string_view s) { out_ += s; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A member of a JSON document as an unsigned number; false when absent or not a number.
bool member(json_object* doc, const char* key, uint64_t* v) {
  json_object* m = nullptr;
  // A double or a string counts as absent, like a missing key. The member still belongs to doc and
  // is not released here; a negative number is stored as 0 because the result is unsigned.
  if (!json_object_object_get_ex(doc, key, &m) || !json_object_is_type(m, json_type_int)) return false;
  int64_t x = json_object_get_int64(m);
  *v = x > 0 ? static_cast<uint64_t>(x) : 0;
  return true;
}

void request_families(Exposition& e) {
  RequestStats s = stats_snapshot();
  e.family("velkora_requests_total", "counter", "Requests whose request line was read.");
  e.add("velkora_requests_total %" PRIu64 "\n", s.total_requests);
  e.family("velkora_cache_requests_total", "counter", "Requests looked up in the response cache, by result.");
  e.add("velkora_cache_requests_total{result=\"hit\"} %" PRIu64 "\n", s.cache_hits);
  e.add("velkora_cache_requests_total{result=\"miss\"} %" PRIu64 "\n", s.cache_misses);
  // Classes overlap by design: a miss that the backend answers with 404 is counted as miss and 4xx.
  e.family("velkora_answers_total", "counter",
           "Answers by class: cache hit or miss, file rule, rule action, 4xx or 5xx status.");
  const std::pair<const char*, uint64_t> classes[] = {{"hit", s.cache_hits},    {"miss", s.cache_misses},
                                                      {"file", s.file_answers}, {"action", s.action_answers},
                                                      {"4xx", s.status_4xx},    {"5xx", s.status_5xx}};
  for (const auto& [name, v] : classes) e.add("velkora_answers_total{class=\"%s\"} %" PRIu64 "\n", name, v);
  e.family("velkora_ddos_refusals_total", "counter", "Requests refused by the DDoS protection, by reason.");
  e.add("velkora_ddos_refusals_total{reason=\"banned\"} %" PRIu64 "\n", s.ddos_banned);
  e.add("velkora_ddos_refusals_total{reason=\"rate\"} %" PRIu64 "\n", s.ddos_rate);
}

void pool_families(Exposition& e) {
  PoolStat pools[256];  // one pool per listener, at most kMaxUsableCores of them
  int n = pool_stats(pools, 256);
  // Leaving before the first family call keeps HELP and TYPE lines without samples out of the
  // text.
  if (n <= 0) return;
  e.family("velkora_pool_workers", "gauge", "Worker threads of each pool.");
  for (int i = 0; i < n; ++i)
    e.add("velkora_pool_workers{pool=\"%d\"} %d\n", pools[i].slot, pools[i].workers);
  e.family("velkora_pool_busy_workers", "gauge",
           "Worker threads of each pool not waiting for work (handling a connection or about to).");
  for (int i = 0; i < n; ++i)
    e.add("velkora_pool_busy_workers{pool=\"%d\"} %d\n", pools[i].slot, pools[i].busy);
}

void cache_families(Exposition& e) {
  JsonPtr doc(json_tokener_parse(cache_status_report().c_str()));
  uint64_t entries = 0, max_entries = 0, used = 0, total = 0, evictions = 0;
  // The five members are read before the first line is added, so a report that lacks one drops the
  // whole group and not half of it. Text that does not parse gives a null doc and ends the same
  // way.
  if (!doc || !member(doc.get(), "total_entries", &entries) ||
      !member(doc.get(), "max_entries", &max_entries) || !member(doc.get(), "data_pool_used", &used) ||
      !member(doc.get(), "data_pool_total", &total) || !member(doc.get(), "evictions", &evictions))
    return;  // no segment attached: the cache families are left out
  e.family("velkora_cache_entries", "gauge", "Entries in the response cache.");
  e.add("velkora_cache_entries %" PRIu64 "\n", entries);
  e.family("velkora_cache_entries_max", "gauge", "Entry slots of the response cache.");
  e.add("velkora_cache_entries_max %" PRIu64 "\n", max_entries);
  e.family("velkora_cache_used_bytes", "gauge", "Bytes of the cache's data pools in use.");
  e.add("velkora_cache_used_bytes %" PRIu64 "\n", used);
  e.family("velkora_cache_capacity_bytes", "gauge", "Bytes of the cache's data pools.");
  e.add("velkora_cache_capacity_bytes %" PRIu64 "\n", total);
  e.family("velkora_cache_evictions_total", "counter", "Entries evicted to make room.");
  e.add("velkora_cache_evictions_total %" PRIu64 "\n", evictions);
}

void ddos_families(Exposition& e) {
  JsonPtr doc(json_tokener_parse(ddos_stats_json().c_str()));
  uint64_t banned = 0, tracked = 0;
  if (!doc || !member(doc.get(), "blacklisted", &banned) || !member(doc.get(), "tracked_ips", &tracked))
    return;
  e.family("velkora_ddos_banned_addresses", "gauge", "Addresses on the blacklist.");
  e.add("velkora_ddos_banned_addresses %" PRIu64 "\n", banned);
  e.family("velkora_ddos_tracked_addresses", "gauge", "Addresses in the DDoS tracking table.");
  e.add("velkora_ddos_tracked_addresses %" PRIu64 "\n", tracked);
}

void backend_families(Exposition& e) {
  UpstreamStat s[kMaxBackends];
  int n = upstream_stats(s, kMaxBackends);
  if (n <= 0) return;
  // Keeps the loops below inside s even if the reported count is larger than the array.
  n = n < kMaxBackends ? n : kMaxBackends;
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    // Null marks the last-check family: its value is last_check_ok, and backends whose
    // last_check_ms is still 0 get no sample, so that "not checked yet" does not look like
    // "failed".
    uint64_t (*value)(const UpstreamStat&);
  };
  static const Family kFamilies[] = {
      {"velkora_backend_up", "gauge", "1 when the backend takes requests, 0 when it is marked down.",
       [](const UpstreamStat& b) -> uint64_t { return b.up; }},
      {"velkora_backend_weight", "gauge", "The backend's balancing weight.",
       [](const UpstreamStat& b) -> uint64_t { return static_cast<uint64_t>(b.weight); }},
      {"velkora_backend_active", "gauge", "Connections to the backend carrying a request.",
       [](const UpstreamStat& b) -> uint64_t { return b.active > 0 ? static_cast<uint64_t>(b.active) : 0; }},
      {"velkora_backend_idle", "gauge", "Kept-alive idle connections to the backend.",
       [](const UpstreamStat& b) -> uint64_t { return static_cast<uint64_t>(b.idle); }},
      {"velkora_backend_failures_total", "counter", "Connect failures, time-outs and failed health checks.",
       [](const UpstreamStat& b) -> uint64_t { return b.failures; }},
      {"velkora_backend_picks_total", "counter", "Requests the balancer sent to the backend.",
       [](const UpstreamStat& b) -> uint64_t { return b.picks; }},
      {"velkora_backend_last_check_passed", "gauge",
       "1 when the last health check passed (absent before one ran).", nullptr},
  };
  for (const Family& f : kFamilies) {
    e.family(f.name, f.type, f.help);
    for (int i = 0; i < n; ++i) {
      if (!f.value && s[i].last_check_ms == 0) continue;
      e.raw(f.name);
      e.raw("{backend=\"");
      e.label_value(s[i].name);
      e.add("\"} %" PRIu64 "\n", f.value ? f.value(s[i]) : static_cast<uint64_t>(s[i].last_check_ok));
    }
  }
}

// Routes whose stored (cut) names are equal are one series: a label set may appear only once.
std::vector<AnalyticsRouteMetrics> merged_routes() {
  // Each route is compared with those already kept and added to the one of equal name: two long
  // paths that are cut to the same name, with 5 and 7 requests, become one series with 12. The
  // work grows with the square of the route count.
  std::vector<AnalyticsRouteMetrics> in = analytics_route_metrics(), out;
  out.reserve(in.size());
  for (const AnalyticsRouteMetrics& r : in) {
    AnalyticsRouteMetrics* same = nullptr;
    for (AnalyticsRouteMetrics& o : out)
      if (strncmp(o.name, r.name, sizeof r.name) == 0) same = &o;
    if (same == nullptr) {
      out.push_back(r);
      continue;
    }
    same->requests += r.requests;
    same->errors_4xx += r.errors_4xx;
    same->errors_5xx += r.errors_5xx;
    for (int k = 0; k < kLatencyBuckets; ++k) same->latency[k] += r.latency[k];
    same->latency_sum_us += r.latency_sum_us;
  }
  return out;
}

void analytics_families(Exposition& e) {
  if (!analytics_ready()) return;
  std::vector<AnalyticsRouteMetrics> routes = merged_routes();
  // Leaves the label set open after the route, so the caller must add the closing brace, preceded
  // by a class or le label where the family has one.
  auto series = [&e](const char* name, const AnalyticsRouteMetrics& r) {
    e.raw(name);
    e.raw("{route=\"");
    e.label_value(std::string_view(r.name, strnlen(r.name, sizeof r.name)));
    e.raw("\"");
  };
  e.family("velkora_analytics_route_requests_total", "counter",
           "Requests of each watched route, as counted in the analytics file.");
  for (const AnalyticsRouteMetrics& r : routes) {
    series("velkora_analytics_route_requests_total", r);
    e.add("} %" PRIu64 "\n", r.requests);
  }
  e.family("velkora_analytics_route_errors_total", "counter",
           "Error answers of each watched route, by class.");
  for (const AnalyticsRouteMetrics& r : routes) {
    series("velkora_analytics_route_errors_total", r);
    e.add(",class=\"4xx\"} %" PRIu64 "\n", r.errors_4xx);
    series("velkora_analytics_route_errors_total", r);
    e.add(",class=\"5xx\"} %" PRIu64 "\n", r.errors_5xx);
  }
  e.family("velkora_analytics_route_duration_seconds", "histogram",
           "Time to answer each watched route, recorded by this process.");
  for (const AnalyticsRouteMetrics& r : routes) {
    // The stored buckets count separate ranges, but the format wants running totals: 3, 2 and 1
    // are written as 3, 5 and 6. The last bucket has no upper bound and is written as +Inf. Bounds
    // go from microseconds to seconds, so 2500 becomes 0.0025.
    uint64_t cumulative = 0;
    for (int k = 0; k < kLatencyBuckets; ++k) {
      cumulative += r.latency[k];
      series("velkora_analytics_route_duration_seconds_bucket", r);
      if (k + 1 < kLatencyBuckets)
        e.add(",le=\"%g\"} %" PRIu64 "\n", static_cast<double>(kLatencyBoundsUs[k]) / 1e6, cumulative);
      else
        e.add(",le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    }
    series("velkora_analytics_route_duration_seconds_sum", r);
    e.add("} %.6f\n", static_cast<double>(r.latency_sum_us) / 1e6);
    // The count is the running total, not r.requests, so that it equals the +Inf bucket as a
    // histogram requires. r.requests comes from the file and can include earlier runs, while the
    // latencies start at zero with the process.
    series("velkora_analytics_route_duration_seconds_count", r);
    e.add("} %" PRIu64 "\n", cumulative);
  }
}

}  // namespace

std::string metrics_text() {
  // The build line is written unconditionally, so a finished text is not empty and admin_metrics
  // can take an empty one to mean that memory ran out.
  try {
    Exposition e;
    e.family("velkora_build_info", "gauge", "The running release.");
    e.add("velkora_build_info{version=\"%s\"} 1\n", kVelkoraVersion);
    request_families(e);
    cache_families(e);
    ddos_families(e);
    pool_families(e);
    backend_families(e);
    analytics_families(e);
    return e.take();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

int admin_metrics(const EndpointRequest&, Answer* a) {
  std::string body = metrics_text();
  if (body.empty()) {
    a->error(500, "Memory error");
    return 0;
  }
  a->status(200);
  a->type("text/plain; version=0.0.4; charset=utf-8");
  a->content_length();
  a->body_string(std::move(body));
  return 0;
}
