/*
 * Counts requests in per-CPU shards and holds the process-wide figures that other parts read. Each
 * counting function adds one to an atomic in the shard of the CPU it runs on, and a snapshot sums
 * the shards. Pool figures are not stored here but fetched through a registered callback on each
 * call.
 */
#include "core/runtime.h"

#include <sched.h>

#include <array>
#include <initializer_list>

std::atomic<int32_t> g_running{1};
int g_cores_to_use = 1;
std::atomic<int32_t> g_thread_budget{64};

namespace {

// CPUs 0 to 63 each get a shard of their own; CPU 64 shares shard 0 with CPU 0, which costs speed
// but loses no counts.
constexpr int kShards = 64;

// Nine 8-byte counters take 72 bytes, which the alignment rounds up to 128, so neighbouring shards
// never share a 64-byte line.
struct alignas(64) CounterShard {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> actions{0};
  std::atomic<uint64_t> s4xx{0};
  std::atomic<uint64_t> s5xx{0};
  std::atomic<uint64_t> banned{0};
  std::atomic<uint64_t> rate{0};
};

std::array<CounterShard, kShards> g_shards;

CounterShard& my_shard() {
  // sched_getcpu is a vDSO call; a thread that migrates only costs a shared line now and then.
  int cpu = sched_getcpu();
  return g_shards[static_cast<unsigned>(cpu < 0 ? 0 : cpu) % kShards];
}

std::atomic<PoolStatsFn> g_pool_stats{nullptr};

PinningList g_pinning{};
UsableCores g_usable{};

}  // namespace

void stats_add_request() {
  my_shard().total.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_hit() {
  my_shard().hits.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_miss() {
  my_shard().misses.fetch_add(1, std::memory_order_relaxed);
}

void stats_add_file() {
  my_shard().files.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_action() {
  my_shard().actions.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_status(int code) {
  if (code >= 400 && code < 500)
    my_shard().s4xx.fetch_add(1, std::memory_order_relaxed);
  else if (code >= 500 && code < 600)
    my_shard().s5xx.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_ddos_banned() {
  my_shard().banned.fetch_add(1, std::memory_order_relaxed);
}
void stats_add_ddos_rate() {
  my_shard().rate.fetch_add(1, std::memory_order_relaxed);
}

// Writers keep running during the sum, so the fields need not agree with each other to the last
// request.
RequestStats stats_snapshot() {
  RequestStats s{};
  for (auto& sh : g_shards) {
    s.total_requests += sh.total.load(std::memory_order_relaxed);
    s.cache_hits += sh.hits.load(std::memory_order_relaxed);
    s.cache_misses += sh.misses.load(std::memory_order_relaxed);
    s.file_answers += sh.files.load(std::memory_order_relaxed);
    s.action_answers += sh.actions.load(std::memory_order_relaxed);
    s.status_4xx += sh.s4xx.load(std::memory_order_relaxed);
    s.status_5xx += sh.s5xx.load(std::memory_order_relaxed);
    s.ddos_banned += sh.banned.load(std::memory_order_relaxed);
    s.ddos_rate += sh.rate.load(std::memory_order_relaxed);
  }
  return s;
}

// A new counter must be added to this list as well as to the snapshot.
void stats_reset() {
  for (auto& sh : g_shards)
    for (auto* c :
         {&sh.total, &sh.hits, &sh.misses, &sh.files, &sh.actions, &sh.s4xx, &sh.s5xx, &sh.banned, &sh.rate})
      c->store(0, std::memory_order_relaxed);
}

void set_pool_stats_provider(PoolStatsFn fn) {
  g_pool_stats.store(fn);
}
int pool_stats(PoolStat* out, int cap) {
  // The pointer is loaded once, so the null check and the call use the same function even if
  // another is registered meanwhile.
  PoolStatsFn fn = g_pool_stats.load();
  return fn != nullptr && cap > 0 ? fn(out, cap) : 0;
}

PinningList& pinning_list() {
  return g_pinning;
}
UsableCores& usable_cores() {
  return g_usable;
}
