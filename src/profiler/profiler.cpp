#include "profiler/profiler.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/c_ptr.h"
#include "core/runtime.h"

struct Profiler::Route {
  char route[256];
  uint32_t hash;
  uint64_t total_requests;
  uint64_t total_time_us;
  uint64_t avg_time_us;
  uint64_t max_time_us;
  uint64_t p95_us;
  double cpu_usage_percent;
  uint64_t cache_misses;
  uint64_t cache_hits;
  int64_t last_seen;
  uint64_t samples[kRing];
  int64_t sample_times[kRing];
  int32_t ring_position;
  int32_t sample_count;
  char recommendation[512];
  int32_t suggested_cores[8];
  int32_t suggested_count;
  char numa_node[16];
  int32_t priority;
  // CPU share: the route's time added since the mark over the wall time since the mark.
  int64_t share_mark_us;
  uint64_t share_mark_total;
};

namespace {

int64_t wall_now() {
  return static_cast<int64_t>(time(nullptr));
}

int64_t mono_now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::span<const int> process_cores() {
  const UsableCores& u = usable_cores();
  return {u.cpus, static_cast<size_t>(std::clamp(u.count, 0, kMaxUsableCores))};
}

uint32_t name_hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

std::string to_text(json_object* doc) {
  if (doc == nullptr) return {};
  const char* s = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_SPACED);
  return s ? std::string(s) : std::string();
}

void add_u64(json_object* o, const char* k, uint64_t v) {
  json_object_object_add(o, k, json_object_new_int64(static_cast<int64_t>(v)));
}

}  // namespace

Profiler::Profiler(Clock now, MonoClock mono_us, Cores cores)
    : now_(now ? now : wall_now),
      mono_us_(mono_us ? mono_us : mono_now_us),
      cores_(cores ? cores : process_cores) {}

Profiler::~Profiler() = default;

void Profiler::init(bool enabled, int sampling_rate) {
  if (sampling_rate <= 0 || sampling_rate > 100) sampling_rate = 100;
  {
    std::lock_guard<std::mutex> lk(mu_);
    routes_.clear();
    routes_.reserve(kMaxRoutes);
  }
  rate_.store(sampling_rate, std::memory_order_relaxed);
  samples_seen_.store(0, std::memory_order_relaxed);
  enabled_.store(enabled, std::memory_order_relaxed);
  if (enabled)
    printf("🔧 Performance Profiler initialized (enabled=%d, sampling=%d%%)\n", 1, sampling_rate);
  else
    printf("🔧 Performance Profiler disabled\n");
}

void Profiler::record(std::string_view route, uint64_t elapsed_us, bool cache_hit) {
  if (!enabled() || route.empty()) return;
  int rate = rate_.load(std::memory_order_relaxed);
  uint64_t seen = samples_seen_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (rate < 100 && seen % static_cast<uint64_t>(100 / rate) != 0) return;

  route = route.substr(0, 255);
  const uint32_t h = name_hash(route);
  const int64_t t = now_();
  const int64_t mono = mono_us_();
  std::lock_guard<std::mutex> lk(mu_);
  Route* r = nullptr;
  for (auto& p : routes_)
    if (p->hash == h && route == p->route) {
      r = p.get();
      break;
    }
  if (r == nullptr) {
    if (routes_.size() >= kMaxRoutes) return;
    auto fresh = std::make_unique<Route>();  // one allocation per new route, never per sample
    memset(fresh.get(), 0, sizeof(Route));
    memcpy(fresh->route, route.data(), route.size());
    fresh->hash = h;
    fresh->last_seen = t;
    fresh->priority = 1;
    fresh->suggested_count = 1;
    snprintf(fresh->numa_node, sizeof fresh->numa_node, "Node 0");
    fresh->share_mark_us = mono;
    r = fresh.get();
    routes_.push_back(std::move(fresh));
  }
  r->total_requests += 1;
  r->total_time_us += elapsed_us;
  r->avg_time_us = r->total_time_us / r->total_requests;
  r->last_seen = t;
  r->max_time_us = std::max(r->max_time_us, elapsed_us);
  (cache_hit ? r->cache_hits : r->cache_misses) += 1;
  if (r->sample_count < kRing) {
    r->samples[r->sample_count] = elapsed_us;
    r->sample_times[r->sample_count] = t;
    r->sample_count += 1;
  } else {
    r->samples[r->ring_position % kRing] = elapsed_us;
    r->sample_times[r->ring_position % kRing] = t;
    r->ring_position = (r->ring_position + 1) % kRing;
  }
  // Per route, so that each busy route gets its own recent share rather than its lifetime total.
  int64_t wall = mono - r->share_mark_us;
  if (wall > 1000000) {
    double share =
        static_cast<double>(r->total_time_us - r->share_mark_total) / (static_cast<double>(wall) / 100.0);
    r->cpu_usage_percent = std::min(100.0, share);
    r->share_mark_us = mono;
    r->share_mark_total = r->total_time_us;
  }
}

void Profiler::refresh(Route& r) {
  if (r.sample_count > 49) {
    uint64_t copy[kRing];
    size_t n = static_cast<size_t>(r.sample_count);
    memcpy(copy, r.samples, n * sizeof copy[0]);
    size_t idx = static_cast<size_t>(static_cast<double>(n) * 0.95);
    if (idx < n) {
      std::nth_element(copy, copy + idx, copy + n);
      r.p95_us = copy[idx];
    }
  }
  std::span<const int> cpus = cores_();
  const int n = static_cast<int>(std::min<size_t>(cpus.size(), 8));
  char text[512] = "";
  if (n == 0) {
    snprintf(r.recommendation, sizeof r.recommendation, "No cores available");
    r.priority = 1;
    return;
  }
  const int cpu0 = cpus[0];
  int cores[8] = {cpu0};
  int count = 1;
  int priority = 1;
  if (r.total_requests <= 5) {
  } else if (r.cpu_usage_percent > 70) {
    count = std::min(n, 4);
    for (int i = 0; i < count; ++i) cores[i] = cpus[i];
    snprintf(text, sizeof text, "🔥 HIGH CPU (%.1f%%)! Use %d cores: %d-%d", r.cpu_usage_percent, count,
             cores[0], cores[count - 1]);
    priority = 10;
  } else if (r.p95_us > 10000) {
    count = std::min(n, 2);
    for (int i = 0; i < count; ++i) cores[i] = cpus[i];
    snprintf(text, sizeof text, "🐢 HIGH LATENCY (%.2fms)! Use %d cores",
             static_cast<double>(r.p95_us) / 1000.0, count);
    priority = 9;
  } else if (r.cache_misses > 2 * r.cache_hits && r.total_requests > 20) {
    snprintf(text, sizeof text, "💾 HIGH CACHE MISSES. Pin to core %d", cpu0);
    priority = 8;
  } else if (r.cpu_usage_percent < 10 && r.total_requests > 20) {
    snprintf(text, sizeof text, "⚡ LOW CPU (%.1f%%). Use 1 core to save resources", r.cpu_usage_percent);
    priority = 6;
  } else if (r.total_requests > 10) {
    snprintf(text, sizeof text, "📊 Moderate load. Use 1 core for efficiency");
    priority = 3;
  }
  if (text[0] == '\0') {
    snprintf(text, sizeof text, "✅ Use core %d for optimal performance", cpu0);
    priority = 1;
    count = 1;
  }
  memcpy(r.recommendation, text, sizeof r.recommendation);
  r.recommendation[sizeof r.recommendation - 1] = '\0';
  for (int i = 0; i < count; ++i) r.suggested_cores[i] = cores[i];
  r.suggested_count = count;
  r.priority = priority;
  snprintf(r.numa_node, sizeof r.numa_node, "Node 0");
}

std::string Profiler::report() {
  JsonPtr doc(json_object_new_object());
  json_object* list = json_object_new_array();
  if (!doc || !list) {
    json_object_put(list);
    return {};
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& p : routes_) {
    Route& r = *p;
    refresh(r);
    json_object* o = json_object_new_object();
    json_object_object_add(o, "route", json_object_new_string(r.route));
    add_u64(o, "total_requests", r.total_requests);
    add_u64(o, "avg_cpu_us", r.avg_time_us);
    add_u64(o, "p95_latency_us", r.p95_us);
    json_object_object_add(o, "cpu_usage_percent", json_object_new_double(r.cpu_usage_percent));
    add_u64(o, "cache_hits", r.cache_hits);
    add_u64(o, "cache_misses", r.cache_misses);
    json_object_object_add(o, "recommendation", json_object_new_string(r.recommendation));
    json_object_array_add(list, o);
  }
  json_object_object_add(doc.get(), "routes", list);
  add_u64(doc.get(), "total_routes", routes_.size());
  json_object_object_add(doc.get(), "enabled", json_object_new_boolean(enabled()));
  add_u64(doc.get(), "sampling_rate", static_cast<uint64_t>(rate_.load(std::memory_order_relaxed)));
  return to_text(doc.get());
}

std::string Profiler::recommendations() {
  JsonPtr doc(json_object_new_object());
  json_object* list = json_object_new_array();
  if (!doc || !list) {
    json_object_put(list);
    return {};
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& p : routes_) refresh(*p);
  // Highest priority first; equal priorities keep their table order (the table keeps this order).
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const std::unique_ptr<Route>& a, const std::unique_ptr<Route>& b) {
                     return a->priority > b->priority;
                   });
  int listed = 0;
  for (auto& p : routes_) {
    const Route& r = *p;
    if (r.priority <= 0) continue;
    if (listed == 20) break;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "route", json_object_new_string(r.route));
    json_object_object_add(o, "priority", json_object_new_int(r.priority));
    json_object_object_add(o, "recommendation", json_object_new_string(r.recommendation));
    json_object* cores = json_object_new_array();
    char config[128] = "CPU_COUNT: 1";
    size_t used = 0;
    if (r.suggested_count > 1) used = static_cast<size_t>(snprintf(config, sizeof config, "CPU_CORES: "));
    for (int i = 0; i < r.suggested_count && i < 8; ++i) {
      json_object_array_add(cores, json_object_new_int(r.suggested_cores[i]));
      if (r.suggested_count > 1 && used < sizeof config) {
        int w = snprintf(config + used, sizeof config - used, "%s%d", i ? "," : "", r.suggested_cores[i]);
        if (w > 0) used += static_cast<size_t>(w);
      }
    }
    json_object_object_add(o, "suggested_cores", cores);
    json_object_object_add(o, "suggested_config", json_object_new_string(config));
    json_object_array_add(list, o);
    ++listed;
  }
  json_object_object_add(doc.get(), "recommendations", list);
  json_object_object_add(doc.get(), "total", json_object_new_int(listed));
  return to_text(doc.get());
}

void Profiler::cleanup() {
  const int64_t t = now_();
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(routes_, [t](const std::unique_ptr<Route>& r) { return t - r->last_seen > 3600; });
}

ProfilerState Profiler::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return {enabled(), rate_.load(std::memory_order_relaxed), static_cast<int>(routes_.size())};
}

// ---- The process's instance ----

Profiler& profiler() {
  // Never destroyed: workers may still record while the process exits.
  static Profiler* p = new Profiler();
  return *p;
}

void profiler_init(bool enabled, int sampling_rate) {
  profiler().init(enabled, sampling_rate);
}
void profiler_set_enabled(bool on) {
  profiler().set_enabled(on);
}
bool profiler_is_enabled() {
  return profiler().enabled();
}
void profiler_record(std::string_view route, uint64_t elapsed_us, bool cache_hit) {
  profiler().record(route, elapsed_us, cache_hit);
}
std::string profiler_report() {
  return profiler().report();
}
std::string profiler_recommendations() {
  return profiler().recommendations();
}
void profiler_cleanup() {
  profiler().cleanup();
}
ProfilerState profiler_state() {
  return profiler().state();
}
