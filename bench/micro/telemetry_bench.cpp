// The telemetry stage's per-request work: one analytics record (watched path at level full, an
// existing route and hourly bucket, the event ring in a mapped file) and one profiler record on a
// route whose ring of 1024 samples is already full.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "profiler/profiler.h"

namespace {

constexpr std::string_view kPath = "/bench/small.json";
constexpr std::string_view kAgent = "wrk/4.2.0 (benchmark)";

// Shared by the threads of one run: thread 0 builds it before the timed loop (whose start is a
// barrier for all threads) and removes it after.
std::unique_ptr<AnalyticsStore> g_store;
std::string g_file;
std::unique_ptr<Profiler> g_profiler;

void BM_AnalyticsRecord(benchmark::State& state) {
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/vk_telemetry_bench_XXXXXX";
    g_file = std::string(mkdtemp(tmpl)) + "/analytics.bin";
    g_store = std::make_unique<AnalyticsStore>();
    AnalyticsSettings s{g_file.c_str(), 64, 30, true};
    if (g_store->init(s) != 0) state.SkipWithError("analytics init failed");
    g_store->add_watch("/bench/*", "full");
    g_store->record(kPath, nullptr, 200, 150, true, kAgent);  // the route and its bucket exist
  }
  for (auto _ : state) g_store->record(kPath, nullptr, 200, 150, true, kAgent);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_store.reset();
    unlink(g_file.c_str());
    rmdir(g_file.substr(0, g_file.rfind('/')).c_str());
  }
}
BENCHMARK(BM_AnalyticsRecord)->Threads(1)->Threads(4)->UseRealTime();

void BM_ProfilerRecord(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_profiler = std::make_unique<Profiler>();
    g_profiler->init(true, static_cast<int>(state.range(0)));
    for (int i = 0; i < 4 * Profiler::kRing; ++i) g_profiler->record(kPath, 100 + i % 500, true);
  }
  uint64_t us = 100;
  for (auto _ : state) {
    g_profiler->record(kPath, us, true);
    us = us == 600 ? 100 : us + 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_profiler.reset();
}
BENCHMARK(BM_ProfilerRecord)->Arg(100)->Arg(10)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
