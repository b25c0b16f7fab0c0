// Read-only walks over a GraphView: breadth-first neighbourhoods and shortest paths. Each thread
// keeps one TraversalScratch: visited marks are epoch stamps in arrays sized to the node table,
// so a walk neither clears nor allocates once the arrays have grown to the table's size.
//
//   TraversalScratch& s = traversal_scratch();        // this thread's
//   store.read([&](const GraphView& v) {
//     int levels = graph_bfs(v, start, 2, 0, &s);      // s.order: nodes by depth, start first
//     ...
//   });
#pragma once
#include <cstdint>
#include <vector>

#include "graph/graph_store.h"

struct TraversalScratch {
  static constexpr int kMaxDepth = 16;
  std::vector<uint32_t> stamp[2];   // epoch at which a node was reached (forward, backward)
  std::vector<uint32_t> parent[2];  // node it was reached from
  std::vector<uint8_t> dist[2];     // its distance from that side's start
  std::vector<uint32_t> order;      // nodes in discovery order (both frontiers in a path search)
  uint32_t epoch = 0;
  // level_end[d]: end in `order` of the nodes at depth d (bfs).
  uint32_t level_end[kMaxDepth + 1] = {};
  // Sizes the arrays for n nodes and starts a new epoch (REQUIRES: called once per walk).
  void begin(uint32_t n);
};

TraversalScratch& traversal_scratch();

// Breadth-first from `start` up to `depth` hops along outgoing (dir 0), incoming (1) or both (2)
// edges, each list newest first; every node is visited at most once. s->order holds `start` and
// then every node reached, by depth; level_end[d] ends depth d. Returns the depth reached (0..depth).
int graph_bfs(const GraphView& v, uint32_t start, int depth, int dir, TraversalScratch* s);

// A shortest path (fewest edges) from a to b within max_depth hops, searching from both ends.
// Writes the node indexes from a to b into path (max_depth + 1 entries) and returns the length in
// edges; -1 when there is none within max_depth.
int graph_shortest_path(const GraphView& v, uint32_t a, uint32_t b, int max_depth, int dir,
                        TraversalScratch* s, uint32_t* path);
