// Quantum engine in process, on the search-bench corpus (VK_QUANTUM_CORPUS names its corpus.jsonl,
// 34 MB of JSON lines; queries.txt beside it gives the queries) with 16,777,216 slots:
//   BM_QuantumLoad: one whole load (read, index, cut the selectable slots);
//   BM_QuantumSearch/<limit>: one search per iteration, the 1000 queries in turn; the counters
//   p50_us / p99_us / max_us are the percentiles of the individually timed searches.
// Without a corpus a generated file of JSON lines stands in and the figures say so.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quantum/engine.h"

namespace {

constexpr uint32_t kSlots = 16777216;

struct Corpus {
  std::string path;
  std::vector<std::string> queries;
  bool generated = false;
};

const Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    const char* env = std::getenv("VK_QUANTUM_CORPUS");
    if (env != nullptr && std::ifstream(env).good()) {
      c.path = env;
      std::string dir = c.path.substr(0, c.path.find_last_of('/') + 1);
      std::ifstream q(dir + "queries.txt");
      for (std::string line; std::getline(q, line);)
        if (!line.empty()) c.queries.push_back(line);
    } else {
      std::fprintf(stderr, "VK_QUANTUM_CORPUS not set: a generated file stands in\n");
      c.generated = true;
      c.path = "/tmp/vk_quantum_bench_" + std::to_string(getpid()) + ".jsonl";
      std::ofstream out(c.path);
      unsigned seed = 12345;
      auto next = [&] { return seed = seed * 1103515245u + 12345u; };
      for (int doc = 1; doc <= 60000; ++doc) {
        out << "{\"id\":" << doc << ",\"description\":\"";
        for (int w = 0; w < 70; ++w) out << (w ? " " : "") << "w" << next() % 90000;
        out << "\"}\n";
      }
    }
    if (c.queries.empty())
      for (int i = 0; i < 1000; ++i) c.queries.push_back("w" + std::to_string((i * 7919) % 90000));
    return c;
  }();
  return c;
}

void BM_QuantumLoad(benchmark::State& state) {
  const Corpus& c = corpus();
  quantum::QuantumEngine q;
  for (auto _ : state) {
    std::string r = q.load(c.path.c_str(), kSlots);
    if (r.find("\"status\":\"ok\"") == std::string::npos) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(c.generated ? "generated corpus" : "search-bench corpus");
}
BENCHMARK(BM_QuantumLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_QuantumSearch(benchmark::State& state) {
  const Corpus& c = corpus();
  static quantum::QuantumEngine q;
  static bool loaded = q.load(c.path.c_str(), kSlots).find("\"status\":\"ok\"") != std::string::npos;
  if (!loaded) return state.SkipWithError("load failed");
  uint32_t limit = static_cast<uint32_t>(state.range(0));
  std::string out;
  std::vector<double> us;
  us.reserve(1 << 20);
  size_t i = 0, results = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    q.search_into(c.queries[i++ % c.queries.size()], 1, limit, &out);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    results += out.size();
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[static_cast<size_t>(p * (us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0.0 : us.back();
  state.counters["answer_bytes"] = us.empty() ? 0.0 : static_cast<double>(results) / us.size();
  state.SetLabel(c.generated ? "generated corpus" : "search-bench corpus");
}
BENCHMARK(BM_QuantumSearch)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
