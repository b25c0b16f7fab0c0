// vk_log from 1..4 threads while the writer drains to /dev/null: the cost a caller pays per line
// (claim, time, format into the slot, publish). Lines refused by a full ring are counted.
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/logger.h"

namespace {

void BM_VkLog(benchmark::State& state) {
  if (state.thread_index() == 0) logger_start("/dev/null");
  int n = 0;
  for (auto _ : state) vk_log("[POOL] submit failed for fd=%d", n++);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(logger_stats().dropped);
    logger_stop();
  }
}
BENCHMARK(BM_VkLog)->Threads(1)->Threads(4)->UseRealTime();

// A configuration read as the request path does it: one acquire load and a field.
void BM_ConfigRead(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) {
    sum += cfg().cache_key_max_len;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ConfigRead);

// A request's pin of the record, from several threads at once (the counters' cache lines).
void BM_ConfigPin(benchmark::State& state) {
  long sum = 0;
  for (auto _ : state) {
    const ConfigPin pin;
    sum += cfg().cache_key_max_len;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ConfigPin)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
