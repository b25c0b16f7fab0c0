// Per-request DDoS work: the blocked test and the tracking update, with empty and full tables.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "core/config.h"
#include "ddos/ddos_guard.h"

namespace {

int64_t fixed_now() {
  return 1700000000;
}

// Shared by the threads of one run: thread 0 replaces it before the timed loop, whose start is a
// barrier for all threads.
std::unique_ptr<DdosGuard> g_guard;

// Limits high enough that the benchmark loop never bans its own address.
void setup(int banned, int tracked) {
  g_guard = std::make_unique<DdosGuard>(fixed_now);
  auto c = std::make_unique<Config>();
  config_fill_defaults(*c);
  c->ddos_max_requests_per_minute = 2'000'000'000;
  c->ddos_max_unique_paths = 2'000'000'000;
  g_guard->configure(*c);
  char ip[32];
  for (int i = 0; i < banned; ++i) {
    snprintf(ip, sizeof ip, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
    g_guard->ban(ip, "bench", 3600);
  }
  for (int i = 0; i < tracked; ++i) {
    snprintf(ip, sizeof ip, "11.0.%d.%d", i >> 8, i & 255);
    g_guard->track(ip, "/", 0);
  }
}

void BM_DdosIsBlacklisted(benchmark::State& state) {
  if (state.thread_index() == 0) setup(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(g_guard->is_blacklisted("192.168.1.1"));
}
BENCHMARK(BM_DdosIsBlacklisted)->Arg(0)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DdosIsBlacklisted)->Arg(0)->Arg(1000)->Threads(4);

// The tracked address is the last of a table of range(0) entries: the worst-case scan.
void BM_DdosTrack(benchmark::State& state) {
  if (state.thread_index() == 0) setup(0, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g_guard->track("192.168.1.1", "/api/items?page=2", 0));
}
BENCHMARK(BM_DdosTrack)->Arg(0)->Arg(1023);
BENCHMARK(BM_DdosTrack)->Arg(0)->Arg(1023)->Threads(4);

}  // namespace
