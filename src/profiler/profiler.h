// Per-route latency profiler: counters, a ring of the last 1024 latencies, the 95th percentile, a
// CPU share and CPU-placement advice from the usable-core list (core/runtime.h).
//
//   profiler_init(true, 10);                          // start-up: enabled, sampling 10 %
//   profiler_record(path, elapsed_us, cache_hit);     // pipeline, after each answered request
//   std::string doc = profiler_recommendations();     // admin
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ProfilerState {
  bool enabled;
  int sampling_rate;
  int route_count;
};

class Profiler {
 public:
  static constexpr int kMaxRoutes = 256;
  static constexpr int kRing = 1024;
  using Clock = int64_t (*)();               // Unix seconds
  using MonoClock = int64_t (*)();           // microseconds, monotonic
  using Cores = std::span<const int> (*)();  // usable-core list, in its order

  Profiler(Clock now = nullptr, MonoClock mono_us = nullptr, Cores cores = nullptr);
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // A rate of 0 or less means 100. Clears the routes.
  void init(bool enabled, int sampling_rate);
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  void record(std::string_view route, uint64_t elapsed_us, bool cache_hit);
  // JSON texts; "" when memory ran out.
  std::string report();
  std::string recommendations();
  // Removes routes not seen for more than 3600 seconds (order kept).
  void cleanup();
  ProfilerState state();

  struct Route;  // profiler.cpp

 private:
  void refresh(Route& r);  // p95 and advice from the current samples. REQUIRES: mu_ held

  // Constant after construction.
  Clock now_;
  MonoClock mono_us_;
  Cores cores_;

  std::atomic<bool> enabled_{false};
  std::atomic<int> rate_{100};
  std::atomic<uint64_t> samples_seen_{0};

  // Guards the route table, each route's counters, ring and advice. Derived values (p95, advice) are
  // computed when a report or listing asks for them: the same values as per sample, without sorting
  // the ring under the lock on every request.
  std::mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
};

Profiler& profiler();
void profiler_init(bool enabled, int sampling_rate);
void profiler_set_enabled(bool on);
bool profiler_is_enabled();
void profiler_record(std::string_view route, uint64_t elapsed_us, bool cache_hit);
std::string profiler_report();
std::string profiler_recommendations();
void profiler_cleanup();
ProfilerState profiler_state();
// The dashboard page: one self-contained HTML document.
std::string_view profiler_dashboard_html();
