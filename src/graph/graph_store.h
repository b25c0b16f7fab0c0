// The graph store: string-identified nodes and labelled, directed edges, each with an optional
// JSON properties text, in one flat region (graph_format.h) that is either a System V segment or a
// mapped file, so other processes can read it while the server runs.
//
//   GraphStore g(key);                            // tests use their own key
//   g.init_shm(1000, 5000, 1);                    // 1000 nodes, 5000 edges, 1 MB of texts
//   g.add_node("a", "{\"age\": 30}");
//   g.add_node("b", nullptr);
//   g.add_edge("a", "b", "knows", nullptr);
//   std::string props;
//   g.get_node("a", &props);                      // props == "{\"age\": 30}"
//   g.read([](const GraphView& v) { return v.node_count(); });
//
// The free functions graph_init_shm, graph_add_node … call the process's instance; any thread may
// call them. Every result is an owned copy: nothing refers into the region after the call returns,
// except inside read(), which holds the read lock while its function runs.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mapped_file.h"
#include "common/rw_lock.h"
#include "common/shm_segment.h"
#include "graph/graph_format.h"

struct GraphStats {
  uint32_t nodes = 0;
  uint32_t edges = 0;
  uint32_t data_pool_used = 0;
};

struct GraphEdgeInfo {
  char from[graph_format::kIdCap] = "";
  char to[graph_format::kIdCap] = "";
  char relation[graph_format::kRelationCap] = "";
};

// True when text[0, len) is exactly one JSON value (white space around it allowed), nested at most
// 512 levels. The store embeds properties texts raw in its answers, so it takes no other text.
bool graph_json_valid(const char* text, size_t len);

// The process's compact copy of the edge lists (neighbours per node, newest first, contiguous), so
// walks read one array instead of one 64-byte record per edge. It covers the edges below `edges`
// as they were when it was built; newer edges are walked in the region (lists run newest first, so
// they come before the covered part). `head` is each run's first edge: a list whose next link is
// not it is walked in the region instead.
struct GraphAdjacency {
  uint32_t nodes = 0, edges = 0;
  std::vector<uint32_t> start[2];  // nodes + 1 offsets into peer (outgoing 0, incoming 1)
  std::vector<uint32_t> peer[2];   // the other end of each edge
  std::vector<uint32_t> head[2];   // newest covered edge of each node, or kNone
};

// A read-only view of the region for one read-locked call. Every index and offset read from the
// region is checked against the published counts and sizes before use, so a damaged file or a
// foreign writer of the segment can yield wrong data but never an access outside the region.
class GraphView {
 public:
  uint32_t node_count() const { return nodes_n_; }
  uint32_t edge_count() const { return edges_n_; }
  uint32_t max_nodes() const { return max_nodes_; }
  uint32_t data_pool_used() const { return pool_used_; }
  // Tombstones among the node_count() / edge_count() records (graph_format.h).
  uint32_t deleted_nodes() const { return deleted_nodes_; }
  uint32_t deleted_edges() const { return deleted_edges_; }
  // nullptr when i is not below the count.
  const graph_format::NodeRecord* node(uint32_t i) const { return i < nodes_n_ ? &nodes_[i] : nullptr; }
  const graph_format::EdgeRecord* edge(uint32_t i) const { return i < edges_n_ ? &edges_[i] : nullptr; }
  // The id of a node (at most 63 bytes, whatever the record holds).
  std::string_view id(const graph_format::NodeRecord& n) const;
  std::string_view relation(const graph_format::EdgeRecord& e) const;
  // The properties text at a pool offset; false when the offset is 0 or outside the used pool.
  bool text(uint32_t offset, std::string_view* out) const;
  // Index of the node with this id (cut to 63 bytes), or -1. Visits each slot at most once.
  int64_t lookup(std::string_view id) const;
  // Calls f(neighbour index) for node i's outgoing (dir 0) or incoming (else) edges, newest first,
  // like for_each_edge; the neighbour may be any value (callers check it against the count).
  template <class F>
  void for_each_neighbour(uint32_t i, int dir, F&& f) const {
    const int d = dir == 0 ? 0 : 1;
    const GraphAdjacency* a = adj_;
    if (a && a->edges == edges_n_ && i < a->nodes) {  // the copy is current: no region reads
      const uint32_t* p = a->peer[d].data();
      for (uint32_t k = a->start[d][i], end = a->start[d][i + 1]; k < end; ++k)
        if (!f(p[k])) return;
      return;
    }
    if (i >= nodes_n_) return;
    const graph_format::NodeRecord& n = nodes_[i];
    uint32_t e = d == 0 ? n.first_out : n.first_in;
    uint32_t left = d == 0 ? n.out_count : n.in_count;
    if (left > edges_n_) left = edges_n_;
    const uint32_t cover = a && a->edges <= edges_n_ ? a->edges : 0;
    for (; left > 0 && e < edges_n_; --left) {
      if (e < cover && i < a->nodes && a->head[d][i] == e) {
        const uint32_t* p = a->peer[d].data();
        for (uint32_t k = a->start[d][i], end = a->start[d][i + 1]; k < end && left > 0; ++k, --left)
          if (!f(p[k])) return;
        return;
      }
      const graph_format::EdgeRecord& r = edges_[e];
      if (!f(d == 0 ? r.to : r.from)) return;
      e = d == 0 ? r.next_out : r.next_in;
    }
  }
  // Calls f(edge index, const EdgeRecord&) for node n's outgoing (dir 0) or incoming (else) edges,
  // newest first, at most the node's count and never past an invalid link. f returns false to stop.
  template <class F>
  void for_each_edge(const graph_format::NodeRecord& n, int dir, F&& f) const {
    uint32_t e = dir == 0 ? n.first_out : n.first_in;
    uint32_t left = dir == 0 ? n.out_count : n.in_count;
    if (left > edges_n_) left = edges_n_;
    for (; left > 0 && e < edges_n_; --left) {
      const graph_format::EdgeRecord& r = edges_[e];
      if (!f(e, r)) return;
      e = dir == 0 ? r.next_out : r.next_in;
    }
  }

 private:
  friend class GraphStore;
  const uint32_t* hash_ = nullptr;
  const graph_format::NodeRecord* nodes_ = nullptr;
  const graph_format::EdgeRecord* edges_ = nullptr;
  const char* pool_ = nullptr;
  const GraphAdjacency* adj_ = nullptr;
  uint32_t nodes_n_ = 0, edges_n_ = 0, max_nodes_ = 0, pool_used_ = 0;
  uint32_t deleted_nodes_ = 0, deleted_edges_ = 0;
};

using GraphRwLock = WriterFirstRwLock;

// What an import did (the console lines say the same).
// found = elements of the lists; skipped = elements that are not nodes (no "id" string) or
// repeat an id already imported, and edge elements without "from", "to" and "relation" strings;
// failed = nodes and edges that were importable but not stored (a full table or pool, an edge
// endpoint that is not stored). full: a table or the pool ran out.
struct GraphImportResult {
  int nodes_found = 0, nodes_imported = 0, nodes_skipped = 0, nodes_failed = 0, nodes_repeated = 0;
  int edges_found = 0, edges_imported = 0, edges_skipped = 0, edges_failed = 0;
  bool full = false;
};

class GraphStore {
 public:
  explicit GraphStore(int shm_key = graph_format::kShmKey);
  // A segment this instance created is marked for removal; a mapped file stays on disk.
  ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // Removes any segment with the key and creates a fresh, empty one (owner-only). 0 at once when
  // the store already has a region; -1 (with a console line for refused capacities) otherwise.
  // `key`, when not 0, replaces the instance's key (the server's comes from the configuration).
  int init_shm(uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb, int key = 0);
  // Maps `path`. An existing file whose header and content validate is kept as it is (the graph
  // survives restarts); any other existing file is renamed "<path>.bak" and a fresh one formatted.
  int init_mmap(const char* path, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb);
  bool ready() const;

  int64_t lookup(std::string_view id) const;
  // 0, or -1: no region, empty or repeated id, full node table, a text that is not one JSON value
  // or does not fit the pool. `props` may be null (no text).
  int add_node(std::string_view id, const char* props, size_t len);
  int add_node(std::string_view id, const char* props) {
    return add_node(id, props, props ? std::char_traits<char>::length(props) : 0);
  }
  // 0, or -1: an endpoint not stored, full edge table, bad or unfitting text.
  int add_edge(std::string_view from, std::string_view to, std::string_view relation, const char* props,
               size_t len);
  int add_edge(std::string_view from, std::string_view to, std::string_view relation, const char* props) {
    return add_edge(from, to, relation, props, props ? std::char_traits<char>::length(props) : 0);
  }
  // Removes the node and every edge that touches it (*edges_removed counts them); -1 when no node
  // has the id. The records stay as tombstones: their space is not reused.
  int delete_node(std::string_view id, uint32_t* edges_removed);
  // Removes every edge from → to with the relation (any relation when it is empty); -1 when an
  // endpoint is not stored or no edge matched.
  int delete_edges(std::string_view from, std::string_view to, std::string_view relation, uint32_t* removed);
  // The node's properties text; false when the node is missing or has none.
  bool get_node(std::string_view id, std::string* out) const;
  // Edge indexes of the node, newest first (dir 0 outgoing, else incoming); false when the node is
  // missing or the list is empty.
  bool get_edges(std::string_view id, int dir, std::vector<uint32_t>* out) const;
  // The node's number of edges in that direction (0 for an id not stored).
  uint32_t edge_total(std::string_view id, int dir) const;
  int edge_at(uint32_t index, GraphEdgeInfo* out) const;
  bool node_data_at(uint32_t index, std::string* out) const;
  uint32_t node_count() const;
  GraphStats stats() const;
  void clear();
  // {"nodes":[{"id","properties"}…],"edges":[{"from","to","relation","properties"}…]}; ids and
  // relations escaped. "" when there is no region or memory ran out.
  std::string export_json() const;
  // Validates the whole document first (a failure leaves the store as it was), then replaces the
  // content: nodes in document order, repeats skipped, "properties" of the export shape unwrapped,
  // edge properties kept. 0 when at least one node was imported.
  int import_json(const char* text, size_t len, int threads, GraphImportResult* result = nullptr);

  // Runs f(const GraphView&) under the read lock; returns its result. f must not call the store.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    GraphView v = view_locked();
    return f(static_cast<const GraphView&>(v));
  }

  // Test hook: every hash slot, list and count is consistent (REQUIRES: no writer in another
  // process).
  bool sanity_check() const;
  uint64_t region_bytes() const;
  int shm_id() const;

 private:
  GraphView view_locked() const;
  int64_t lookup_locked(std::string_view id) const;
  int add_node_locked(std::string_view id, const char* props, size_t len, int64_t now);
  int add_edge_locked(std::string_view from, std::string_view to, std::string_view relation,
                      const char* props, size_t len);
  int add_edge_at_locked(uint32_t a, uint32_t b, std::string_view relation, const char* props, size_t len,
                         int64_t now);
  // REQUIRES: the write lock.
  bool unlink_locked(uint32_t x, int d, uint32_t e);
  void delete_edge_locked(uint32_t e);
  // Rebuilds adj_ from the region (REQUIRES: the write lock).
  void rebuild_adjacency_locked();
  uint32_t store_text_locked(const char* props, size_t len, bool* ok);
  void format_locked(bool file_backed, const char* path);
  bool validate_reopened_locked(uint64_t file_size);
  void repair_locked();
  bool sanity_locked() const;
  void bind_locked(void* base, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_bytes);

  // mu_ guards the region and the members below: init, adds, clear and each import batch take it
  // for writing, every reader for reading. The lock is private to the process; other processes
  // read the region without it (the counts are published last for them).
  mutable GraphRwLock mu_;
  // import_mu_ makes imports whole: a second import waits instead of interleaving its batches.
  // Lock order: import_mu_, then mu_.
  std::mutex import_mu_;
  int key_;
  ShmAttachment seg_;
  MappedFile map_;
  int shm_id_ = -1;
  uint64_t bytes_ = 0;
  graph_format::GraphHeader* hdr_ = nullptr;
  uint32_t* hash_ = nullptr;
  graph_format::NodeRecord* nodes_ = nullptr;
  graph_format::EdgeRecord* edges_ = nullptr;
  char* pool_ = nullptr;
  std::unique_ptr<GraphAdjacency> adj_;
};

// The process's instance (never destroyed: workers may still run while the process exits).
GraphStore& graph_store();

int graph_init_shm(uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb, int key = graph_format::kShmKey);
int graph_init_mmap(const char* path, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb);
int64_t graph_lookup(std::string_view id);
int graph_add_node(std::string_view id, const char* props, size_t len);
int graph_add_edge(std::string_view from, std::string_view to, std::string_view relation, const char* props,
                   size_t len);
bool graph_get_node(std::string_view id, std::string* out);
bool graph_get_edges(std::string_view id, int dir, std::vector<uint32_t>* out);
int graph_edge_at(uint32_t index, GraphEdgeInfo* out);
bool graph_node_data_at(uint32_t index, std::string* out);
uint32_t graph_node_count();
GraphStats graph_stats();
void graph_clear();
bool graph_export(std::string* out);
int graph_import(const char* text, size_t len, int threads, GraphImportResult* result = nullptr);
int graph_delete_node(std::string_view id, uint32_t* edges_removed);
int graph_delete_edges(std::string_view from, std::string_view to, std::string_view relation,
                       uint32_t* removed);
bool graph_sanity_check();
