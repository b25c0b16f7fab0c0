// Process-wide runtime state of the server process: the running flag, the request counters,
// and the CPU lists that start-up computes and the listeners, pools and per-rule pinning read.
//
//   if (!vk_running()) break;            // accept loops and the wait loop
//   stats_add_request();                 // pipeline, once per parsed request line
//   RequestStats s = stats_snapshot();   // admin /stats, shutdown printout
#pragma once
#include <atomic>
#include <cstdint>

// 1 while the server runs; SIGINT stores 0 and nothing else.
extern std::atomic<int32_t> g_running;
inline bool vk_running() {
  return g_running.load(std::memory_order_relaxed) != 0;
}

// Request counters. Sharded per CPU so the hot path does not bounce one cache line between cores;
// a snapshot sums the shards (values may be a few increments stale while traffic runs).
struct RequestStats {
  uint64_t total_requests;
  uint64_t cache_hits;
  uint64_t cache_misses;
};
void stats_add_request();
void stats_add_hit();
void stats_add_miss();
RequestStats stats_snapshot();
void stats_reset();  // tests only

// CPU lists (computed by start-up, read-only afterwards).
constexpr int kMaxPinCpus = 1024;
constexpr int kMaxUsableCores = 64;
constexpr int kMaxIsolatedCores = 16;

struct PinningList {
  int cpus[kMaxPinCpus];
  int count;
  bool enabled;    // cpu_affinity_enabled != 0
  int32_t strict;  // VKR_PIN_STRICT; 1 = one thread per core, 0 = core set
  std::atomic<int32_t> pinned_ok;
  std::atomic<int32_t> pinned_fail;
};

struct UsableCores {
  int cpus[kMaxUsableCores];
  int count;
  bool affinity_enabled;
  int isolated[kMaxIsolatedCores];
  int isolated_count;
};

PinningList& pinning_list();
UsableCores& usable_cores();

// Cores to use (N) and the thread budget, set by start-up.
extern int g_cores_to_use;
extern std::atomic<int32_t> g_thread_budget;
