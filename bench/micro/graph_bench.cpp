// Graph engine hot paths on the benchmark graph (100,000 nodes "u<i>", 1,000,000 edges, fixed seed:
// sources uniform, targets half uniform and half preferential, 4 relations; the same generator as
// bench/graph_bench.py), in process, without HTTP:
//   BM_GraphLookup: properties by id (a copy of the text), ids taken in turn;
//   BM_GraphOut100: the newest 100 outgoing edges resolved to (from, to, relation);
//   BM_GraphBfs/<depth>: distinct nodes within 2 or 3 hops (the neighborhood route's total);
//   BM_GraphShortestPath: fewest edges within 6 hops between random pairs;
//   BM_GraphFilterPage: the public query route, type and city, page 3 of 20 (answer built, not sent);
//   BM_GraphImport: the whole document through import (4 threads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "graph/endpoints.h"
#include "graph/graph_store.h"
#include "graph/traversal.h"

namespace {

constexpr int kNodes = 100000, kEdges = 1000000;
const char* const kTypes[] = {"user", "page", "group", "event"};
const char* const kRels[] = {"follows", "likes", "member", "attends"};

std::string make_document() {
  std::mt19937_64 rng(42);
  std::string doc = "{\"nodes\":[";
  char buf[256];
  for (int i = 0; i < kNodes; ++i) {
    snprintf(buf, sizeof buf,
             "%s{\"id\":\"u%d\",\"type\":\"%s\",\"city\":\"city%llu\",\"age\":%llu,\"score\":%.3f}",
             i ? "," : "", i, kTypes[i % 4], static_cast<unsigned long long>(rng() % 50),
             static_cast<unsigned long long>(18 + rng() % 60), static_cast<double>(rng() % 100000) / 1000);
    doc += buf;
  }
  doc += "],\"edges\":[";
  std::vector<int> targets;
  targets.reserve(kEdges);
  for (int e = 0; e < kEdges; ++e) {
    int from = static_cast<int>(rng() % kNodes);
    int to =
        (e % 2 == 0 || targets.empty()) ? static_cast<int>(rng() % kNodes) : targets[rng() % targets.size()];
    targets.push_back(to);
    snprintf(buf, sizeof buf, "%s{\"from\":\"u%d\",\"to\":\"u%d\",\"relation\":\"%s\"}", e ? "," : "", from,
             to, kRels[e % 4]);
    doc += buf;
  }
  doc += "]}";
  return doc;
}

const std::string& document() {
  static std::string d = make_document();
  return d;
}

GraphStore& loaded() {
  static GraphStore* g = [] {
    auto* s = new GraphStore(0x44000000 + getpid() % 0x100000);
    if (s->init_shm(kNodes, kEdges, 64) != 0) std::abort();
    return s;
  }();
  static bool filled = (g->import_json(document().data(), document().size(), 4), true);
  (void)filled;
  return *g;
}

void BM_GraphLookup(benchmark::State& st) {
  GraphStore& g = loaded();
  std::string out;
  char id[16];
  uint32_t i = 0;
  for (auto _ : st) {
    snprintf(id, sizeof id, "u%u", (i += 7919) % kNodes);
    benchmark::DoNotOptimize(g.get_node(id, &out));
  }
}
BENCHMARK(BM_GraphLookup);

void BM_GraphOut100(benchmark::State& st) {
  GraphStore& g = loaded();
  char id[16];
  uint32_t i = 0;
  for (auto _ : st) {
    snprintf(id, sizeof id, "u%u", (i += 7919) % kNodes);
    size_t n = g.read([&](const GraphView& v) {
      size_t listed = 0;
      int64_t x = v.lookup(id);
      if (x >= 0)
        v.for_each_edge(*v.node(static_cast<uint32_t>(x)), 0,
                        [&](uint32_t, const graph_format::EdgeRecord& e) {
                          benchmark::DoNotOptimize(v.id(*v.node(e.to)).size() + v.relation(e).size());
                          return ++listed < 100;
                        });
      return listed;
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GraphOut100);

void BM_GraphBfs(benchmark::State& st) {
  GraphStore& g = loaded();
  uint32_t i = 0;
  for (auto _ : st) {
    uint32_t start = (i += 7919) % kNodes;
    size_t total = g.read([&](const GraphView& v) {
      TraversalScratch& s = traversal_scratch();
      graph_bfs(v, start, static_cast<int>(st.range(0)), 0, &s);
      return s.order.size() - 1;
    });
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_GraphBfs)->Arg(2)->Arg(3);

void BM_GraphShortestPath(benchmark::State& st) {
  GraphStore& g = loaded();
  std::mt19937 rng(7);
  for (auto _ : st) {
    uint32_t a = rng() % kNodes, b = rng() % kNodes;
    int len = g.read([&](const GraphView& v) {
      uint32_t path[17];
      return graph_shortest_path(v, a, b, 6, 0, &traversal_scratch(), path);
    });
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_GraphShortestPath);

void BM_GraphFilterPage(benchmark::State& st) {
  loaded();
  // The route reads the process instance: filled once with the same document.
  if (graph_init_shm(kNodes, kEdges, 64, 0x43000000 + getpid() % 0x100000) != 0) std::abort();
  static bool filled = (graph_import(document().data(), document().size(), 4), true);
  (void)filled;
  for (auto _ : st) {
    EndpointRequest req{"GET", "/api/graph/query?type=user&filter=city:city7&limit=20&offset=40", "", "",
                        true};
    Answer a;
    graph_public_endpoint(req, &a);
    benchmark::DoNotOptimize(a.body().size());
  }
}
BENCHMARK(BM_GraphFilterPage);

void BM_GraphImport(benchmark::State& st) {
  GraphStore g(0x42000000 + getpid() % 0x100000);
  if (g.init_shm(kNodes, kEdges, 64) != 0) std::abort();
  const std::string& doc = document();
  for (auto _ : st) benchmark::DoNotOptimize(g.import_json(doc.data(), doc.size(), 4));
}
BENCHMARK(BM_GraphImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
