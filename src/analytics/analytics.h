// Request analytics in one memory-mapped file that survives restarts: per-route counters with up to
// 24 hourly buckets each (analytics/analytics_format.h) and a ring of raw request events. Only paths
// matching a watch pattern (and no ignore pattern) are recorded.
//
//   AnalyticsSettings s{"/var/lib/velkora/analytics.bin", 64, 30, true};
//   analytics_init(s);                        // start-up; -1 leaves analytics off
//   analytics_add_watch("/api/*", "full");
//   analytics_record(path, nullptr, 200, 1500, false, user_agent);   // every worker, per request
//   std::string doc = analytics_top_routes(10, -1);                   // admin
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/analytics_format.h"
#include "common/fd.h"
#include "common/mapped_file.h"

// Latency bucket bounds of the per-route histogram (microseconds, upper bounds; a last bucket takes
// the rest). Kept in memory beside the file: the file's layout has no room for them.
inline constexpr uint64_t kLatencyBoundsUs[] = {1000,   5000,   10000,   25000,   50000,   100000,
                                                250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr int kLatencyBuckets = sizeof(kLatencyBoundsUs) / sizeof(kLatencyBoundsUs[0]) + 1;

// One route's counters for a metrics scrape. requests and errors come from the file (they survive
// restarts); the histogram counts what this process recorded since it started (or the last clear-all).
struct AnalyticsRouteMetrics {
  char name[analytics_format::kNameBytes];
  uint64_t requests;
  uint64_t errors_4xx;
  uint64_t errors_5xx;
  uint64_t latency[kLatencyBuckets];  // per bucket, not cumulative
  uint64_t latency_sum_us;
};

struct AnalyticsSettings {
  const char* file = nullptr;
  int64_t size_mb = 0;
  int retention_days = 30;
  bool hash_user_agents = true;
  // Periodic removal of events older than retention_days, every cleanup_interval seconds (0: none).
  int cleanup_interval = 0;
};

class AnalyticsStore {
 public:
  using Clock = int64_t (*)();  // Unix seconds
  static constexpr int kMaxWatches = 64;
  static constexpr int kMaxIgnores = 32;

  explicit AnalyticsStore(Clock now = nullptr);
  ~AnalyticsStore();
  AnalyticsStore(const AnalyticsStore&) = delete;
  AnalyticsStore& operator=(const AnalyticsStore&) = delete;

  // Maps the file (created 0600, locked against a second process); 0, or -1 with the reason printed.
  // REQUIRES: called once, before any record.
  int init(const AnalyticsSettings& s);
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // An entry equal to one present (same pattern and level) is skipped, so reloads do not fill the lists.
  void add_watch(const char* pattern, const char* level);
  void add_ignore(const char* pattern);

  void record(std::string_view path, const char* route_key, int status, uint64_t time_us, bool cache_hit,
              std::string_view user_agent);

  // JSON documents; "" when memory ran out (or not ready).
  std::string stats(int level) const;
  std::string top_routes(int limit, int level) const;
  std::string slow_routes(int limit, int level) const;
  std::string error_routes(int level) const;
  std::string hourly(std::string_view route) const;

  // Events older than `days` days removed (ring compacted, oldest first); their count, or -1.
  int cleanup(int days);
  int clear_all();

  // Every route record's counters, in table order (at most kMaxRoutes); empty when not ready.
  std::vector<AnalyticsRouteMetrics> route_metrics() const;

  // For readers in tests: the mapping and its geometry.
  const analytics_format::Header* header() const { return header_; }
  const analytics_format::RouteRecord* routes() const { return routes_; }
  const analytics_format::Event* events() const { return events_; }
  uint64_t capacity() const { return capacity_; }

 private:
  struct Watch {
    char pattern[256];
    int32_t level;
  };
  struct Ignore {
    char pattern[256];
  };

  int64_t now() const { return now_ ? now_() : static_cast<int64_t>(time(nullptr)); }
  void local_date_hour(int64_t t, uint32_t* date, uint32_t* hour);
  int match_level(const char* path) const;
  uint32_t route_count() const;
  analytics_format::RouteRecord* find_or_add_route(uint32_t hash, const analytics_format::Event& e);
  analytics_format::HourlyBucket* find_or_add_bucket(analytics_format::RouteRecord* r, uint32_t date,
                                                     uint32_t hour);
  void publish_position(uint64_t next);
  uint64_t written_slots_start(bool* wrapped) const;
  void sanitize_file();
  void cleanup_loop(int interval, int days);

  // Constant after init.
  Clock now_;
  Fd fd_;  // holds the advisory lock for the file's lifetime in this process
  MappedFile map_;
  analytics_format::Header* header_ = nullptr;
  analytics_format::RouteRecord* routes_ = nullptr;
  analytics_format::Event* events_ = nullptr;
  uint64_t capacity_ = 0;
  bool hash_user_agents_ = true;
  std::atomic<bool> ready_{false};

  // Event slots are claimed with written_ (fetch-and-add). published_ is the highest sequence whose
  // event is complete; header_->event_position follows it and never moves backwards.
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> published_{0};

  // Shared by recorders and queries; exclusive for cleanup and clear-all, which rewrite the ring and
  // the route table, so no slot is being written while the ring moves.
  mutable std::shared_mutex ring_mu_;
  // Serialises appends of route records and hourly buckets; counters are added with atomic_ref and
  // a record or bucket is published (route_count / hourly_count, release) only once complete.
  std::mutex append_mu_;

  // Watch and ignore lists: entries are written under lists_mu_ and published by their count.
  std::mutex lists_mu_;
  Watch watches_[kMaxWatches];
  std::atomic<int> watch_count_{0};
  Ignore ignores_[kMaxIgnores];
  std::atomic<int> ignore_count_{0};

  // Local date and hour of the current hour, refreshed when `hour_until_` passes (localtime_r takes
  // a process-wide lock; one call per hour instead of one per request).
  std::atomic<uint64_t> date_hour_{0};  // date << 8 | hour
  std::atomic<int64_t> hour_until_{0};

  // Per-route latency histogram, indexed like the route table; allocated at init. Counted with
  // relaxed adds while recording (under ring_mu_ shared), zeroed by clear-all (ring_mu_ exclusive).
  struct Latency {
    std::atomic<uint64_t> buckets[kLatencyBuckets];
    std::atomic<uint64_t> sum_us;
  };
  std::unique_ptr<Latency[]> latency_;

  // Periodic cleanup.
  std::thread cleaner_;
  std::mutex cleaner_mu_;
  std::condition_variable cleaner_cv_;
  bool stop_ = false;  // guarded by cleaner_mu_
};

// The process's instance and its documented operations.
AnalyticsStore& analytics_store();
int analytics_init(const AnalyticsSettings& s);
bool analytics_ready();
void analytics_add_watch(const char* pattern, const char* level);
void analytics_add_ignore(const char* pattern);
void analytics_record(std::string_view path, const char* route_key, int status, uint64_t time_us,
                      bool cache_hit, std::string_view user_agent);
std::string analytics_stats(int level);
std::string analytics_top_routes(int limit, int level);
std::string analytics_slow_routes(int limit, int level);
std::string analytics_error_routes(int level);
std::string analytics_hourly(std::string_view route);
int analytics_cleanup(int days);
int analytics_clear_all();
std::vector<AnalyticsRouteMetrics> analytics_route_metrics();
