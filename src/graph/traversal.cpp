#include "graph/traversal.h"

void TraversalScratch::begin(uint32_t n) {
  for (int k = 0; k < 2; ++k) {
    if (stamp[k].size() < n) {
      stamp[k].assign(n, 0);
      parent[k].resize(n);
      dist[k].resize(n);
    }
  }
  if (order.capacity() < n) order.reserve(n);
  order.clear();
  if (++epoch == 0) {  // wrapped: old stamps could read as current
    for (auto& st : stamp) std::fill(st.begin(), st.end(), 0);
    epoch = 1;
  }
}

TraversalScratch& traversal_scratch() {
  thread_local TraversalScratch s;
  return s;
}

namespace {

// Calls f(neighbour) for each edge of node i in the walk's direction (2: outgoing, then incoming).
template <class F>
void each_neighbour(const GraphView& v, uint32_t i, int dir, F&& f) {
  if (dir == 0 || dir == 2) v.for_each_neighbour(i, 0, f);
  if (dir == 1 || dir == 2) v.for_each_neighbour(i, 1, f);
}

}  // namespace

int graph_bfs(const GraphView& v, uint32_t start, int depth, int dir, TraversalScratch* s) {
  s->begin(v.node_count());
  if (depth > TraversalScratch::kMaxDepth) depth = TraversalScratch::kMaxDepth;
  uint32_t* stamp = s->stamp[0].data();
  const uint32_t ep = s->epoch;
  const uint32_t n = v.node_count();
  s->order.push_back(start);
  stamp[start] = ep;
  s->level_end[0] = 1;
  size_t head = 0;
  int d = 0;
  while (d < depth) {
    size_t end = s->order.size();
    if (head == end) break;
    for (; head < end; ++head) {
      each_neighbour(v, s->order[head], dir, [&](uint32_t y) {
        if (y < n && stamp[y] != ep) {
          stamp[y] = ep;
          s->order.push_back(y);
        }
        return true;
      });
    }
    ++d;
    s->level_end[d] = static_cast<uint32_t>(s->order.size());
    if (s->level_end[d] == end) {
      --d;  // nothing new at this depth
      break;
    }
  }
  return d;
}

int graph_shortest_path(const GraphView& v, uint32_t a, uint32_t b, int max_depth, int dir,
                        TraversalScratch* s, uint32_t* path) {
  if (a == b) {
    path[0] = a;
    return 0;
  }
  s->begin(v.node_count());
  if (max_depth > TraversalScratch::kMaxDepth) max_depth = TraversalScratch::kMaxDepth;
  const uint32_t ep = s->epoch;
  const uint32_t n = v.node_count();
  // Side 0 walks from a along dir; side 1 walks from b against it (incoming for outgoing …).
  const int side_dir[2] = {dir, dir == 2 ? 2 : 1 - dir};
  // Frontiers live in `order`: [f0, e0) for side 0 is kept apart from side 1 by separate vectors.
  std::vector<uint32_t>& q0 = s->order;
  thread_local std::vector<uint32_t> q1;
  thread_local std::vector<uint32_t> next;
  if (q1.capacity() < n) q1.reserve(n), next.reserve(n);
  q1.clear();
  std::vector<uint32_t>* q[2] = {&q0, &q1};
  uint32_t start[2] = {a, b};
  int depth[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    s->stamp[k][start[k]] = ep;
    s->dist[k][start[k]] = 0;
    s->parent[k][start[k]] = start[k];
    q[k]->push_back(start[k]);
  }
  uint32_t best_len = UINT32_MAX, meet = 0;
  while (depth[0] + depth[1] < max_depth && !q0.empty() && !q1.empty()) {
    // Grow the smaller frontier by one whole level; the best meeting of that level is a shortest path.
    int k = q0.size() <= q1.size() ? 0 : 1;
    uint32_t* st = s->stamp[k].data();
    const uint32_t* other = s->stamp[1 - k].data();
    next.clear();
    for (uint32_t x : *q[k]) {
      each_neighbour(v, x, side_dir[k], [&](uint32_t y) {
        if (y >= n || st[y] == ep) return true;
        st[y] = ep;
        s->parent[k][y] = x;
        s->dist[k][y] = static_cast<uint8_t>(depth[k] + 1);
        next.push_back(y);
        if (other[y] == ep) {
          uint32_t len = static_cast<uint32_t>(depth[k] + 1) + s->dist[1 - k][y];
          if (len < best_len) best_len = len, meet = y;
        }
        return true;
      });
    }
    ++depth[k];
    q[k]->swap(next);
    if (best_len != UINT32_MAX) break;
  }
  if (best_len == UINT32_MAX || best_len > static_cast<uint32_t>(max_depth)) return -1;
  // a … meet from side 0's parents (reversed), then meet … b from side 1's.
  int len = static_cast<int>(best_len);
  int pos = s->dist[0][meet];
  for (uint32_t x = meet;; x = s->parent[0][x]) {
    path[pos--] = x;
    if (x == a) break;
  }
  pos = s->dist[0][meet];
  for (uint32_t x = meet; x != b;) {
    x = s->parent[1][x];
    path[++pos] = x;
  }
  return len;
}
