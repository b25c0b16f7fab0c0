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
  uint64_t file_answers;    // answered by a "file" rule
  uint64_t action_answers;  // answered by a rule's action (deny, redirect, fixed answer …)
  uint64_t status_4xx;      // answers sent with a 4xx / 5xx status, refusals included
  uint64_t status_5xx;
  uint64_t ddos_banned;  // 403 refusals of blacklisted addresses
  uint64_t ddos_rate;    // 429 refusals of the rate limit
};
void stats_add_request();
void stats_add_hit();
void stats_add_miss();
void stats_add_file();
void stats_add_action();
void stats_add_status(int code);  // counts only 4xx and 5xx
void stats_add_ddos_banned();
void stats_add_ddos_rate();
RequestStats stats_snapshot();
void stats_reset();  // tests only

// Worker pools as the admin side sees them: http/ owns the pools and registers a provider at
// start-up (admin/ may not include http/). `busy` is workers minus those blocked waiting for work,
// a racy snapshot of relaxed atomics: good for a gauge, not for accounting.
struct PoolStat {
  int slot;
  int workers;
  int busy;
};
// Fills up to `cap` entries and returns how many it filled.
using PoolStatsFn = int (*)(PoolStat* out, int cap);
void set_pool_stats_provider(PoolStatsFn fn);
// 0 entries when no provider is set (tests, before start-up).
int pool_stats(PoolStat* out, int cap);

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
