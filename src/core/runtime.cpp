#include "core/runtime.h"

#include <sched.h>

#include <array>

std::atomic<int32_t> g_running{1};
int g_cores_to_use = 1;
std::atomic<int32_t> g_thread_budget{64};

namespace {

constexpr int kShards = 64;

struct alignas(64) CounterShard {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

std::array<CounterShard, kShards> g_shards;

CounterShard& my_shard() {
  // sched_getcpu is a vDSO call; a thread that migrates only costs a shared line now and then.
  int cpu = sched_getcpu();
  return g_shards[static_cast<unsigned>(cpu < 0 ? 0 : cpu) % kShards];
}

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

RequestStats stats_snapshot() {
  RequestStats s{0, 0, 0};
  for (auto& sh : g_shards) {
    s.total_requests += sh.total.load(std::memory_order_relaxed);
    s.cache_hits += sh.hits.load(std::memory_order_relaxed);
    s.cache_misses += sh.misses.load(std::memory_order_relaxed);
  }
  return s;
}

void stats_reset() {
  for (auto& sh : g_shards) {
    sh.total.store(0, std::memory_order_relaxed);
    sh.hits.store(0, std::memory_order_relaxed);
    sh.misses.store(0, std::memory_order_relaxed);
  }
}

PinningList& pinning_list() {
  return g_pinning;
}
UsableCores& usable_cores() {
  return g_usable;
}
