// Byte layout of the graph region: one System V segment or one mapped file, shared with any
// process that attaches it. DO NOT CHANGE these offsets without bumping kVersion: other processes
// and files written earlier read them.
//
// Region (little-endian, offsets from the start):
//   0        GraphHeader (720 bytes)
//   720      hash table: kHashSize u32 slots, a node index or kNone
//   1049296  node table: max_nodes × NodeRecord (112 bytes)
//   edge_table_offset = 1049296 + 112 × max_nodes: max_edges × EdgeRecord (64 bytes)
//   data_pool_offset  = edge_table_offset + 64 × max_edges: data_pool_size bytes of NUL-terminated
//                       JSON texts; pool offset 0 means "no text", so data_pool_used starts at 1
//
// Links are u32 indexes, never pointers. node_count, edge_count and data_pool_used are published
// last (release stores): a record, its hash slot and its list links are written before the count
// that makes them visible, so a crash mid-add leaves nothing half-written counted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace graph_format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the region is little-endian");

constexpr char kMagic[4] = {'P', 'A', 'R', 'G'};
constexpr uint32_t kVersion = 1;
constexpr int kShmKey = 0x73048344;
constexpr uint32_t kHashSize = 262144;  // slots; also the most nodes a region can index
constexpr uint32_t kHashMask = kHashSize - 1;
constexpr uint32_t kNone = 0xFFFFFFFFu;  // empty hash slot, end of an edge list
constexpr uint32_t kHeaderSize = 720;
constexpr uint32_t kHashOffset = 720;
constexpr uint32_t kNodeTableOffset = kHashOffset + kHashSize * 4;  // 1049296
constexpr size_t kIdCap = 64;                                       // id: at most 63 bytes and a NUL
constexpr size_t kRelationCap = 32;                                 // relation: at most 31 bytes and a NUL
constexpr size_t kPathCap = 512;

// Header field table:
//   0 magic[4] "PARG" · 4 version · 8 node_count · 12 edge_count · 16 max_nodes · 20 max_edges ·
//   24 data_pool_offset · 28 data_pool_used · 32 data_pool_size · 36 hash_table_offset (720) ·
//   40 node_table_offset (1049296) · 44 edge_table_offset · 48 deleted_nodes · 52 deleted_edges ·
//   56 created ·
//   64 updated (Unix seconds) · 72 file_backed (1 mapped file, 0 segment) · 76 path[512] ·
//   588 reserved[132]
struct GraphHeader {
  char magic[4];
  uint32_t version;
  uint32_t node_count;
  uint32_t edge_count;
  uint32_t max_nodes;
  uint32_t max_edges;
  uint32_t data_pool_offset;
  uint32_t data_pool_used;
  uint32_t data_pool_size;
  uint32_t hash_table_offset;
  uint32_t node_table_offset;
  uint32_t edge_table_offset;
  // Records removed by a delete stay in their tables as tombstones (space is not reclaimed): a
  // deleted node keeps its hash slot and has an empty id, so lookups probe past it; a deleted edge
  // is unlinked from both lists and has from = to = kNone. Zero in files written before deletes.
  uint32_t deleted_nodes;
  uint32_t deleted_edges;
  int64_t created;
  int64_t updated;
  uint32_t file_backed;
  char path[kPathCap];
  char reserved1[132];
};
static_assert(sizeof(GraphHeader) == kHeaderSize);
static_assert(offsetof(GraphHeader, magic) == 0);
static_assert(offsetof(GraphHeader, version) == 4);
static_assert(offsetof(GraphHeader, node_count) == 8);
static_assert(offsetof(GraphHeader, edge_count) == 12);
static_assert(offsetof(GraphHeader, max_nodes) == 16);
static_assert(offsetof(GraphHeader, max_edges) == 20);
static_assert(offsetof(GraphHeader, data_pool_offset) == 24);
static_assert(offsetof(GraphHeader, data_pool_used) == 28);
static_assert(offsetof(GraphHeader, data_pool_size) == 32);
static_assert(offsetof(GraphHeader, hash_table_offset) == 36);
static_assert(offsetof(GraphHeader, node_table_offset) == 40);
static_assert(offsetof(GraphHeader, edge_table_offset) == 44);
static_assert(offsetof(GraphHeader, deleted_nodes) == 48);
static_assert(offsetof(GraphHeader, deleted_edges) == 52);
static_assert(offsetof(GraphHeader, created) == 56);
static_assert(offsetof(GraphHeader, updated) == 64);
static_assert(offsetof(GraphHeader, file_backed) == 72);
static_assert(offsetof(GraphHeader, path) == 76);
static_assert(offsetof(GraphHeader, reserved1) == 588);

// Node record (112 bytes):
//   0 hash (slot of the id) · 4 data_offset (0 none) · 8 data_length · 12 first_out (newest) ·
//   16 out_count · 20 first_in (newest) · 24 in_count · 28 reserved · 32 created · 40 updated ·
//   48 id[64]
struct NodeRecord {
  uint32_t hash;
  uint32_t data_offset;
  uint32_t data_length;
  uint32_t first_out;
  uint32_t out_count;
  uint32_t first_in;
  uint32_t in_count;
  uint32_t reserved;
  int64_t created;
  int64_t updated;
  char id[kIdCap];
};
static_assert(sizeof(NodeRecord) == 112);
static_assert(offsetof(NodeRecord, hash) == 0);
static_assert(offsetof(NodeRecord, data_offset) == 4);
static_assert(offsetof(NodeRecord, data_length) == 8);
static_assert(offsetof(NodeRecord, first_out) == 12);
static_assert(offsetof(NodeRecord, out_count) == 16);
static_assert(offsetof(NodeRecord, first_in) == 20);
static_assert(offsetof(NodeRecord, in_count) == 24);
static_assert(offsetof(NodeRecord, reserved) == 28);
static_assert(offsetof(NodeRecord, created) == 32);
static_assert(offsetof(NodeRecord, updated) == 40);
static_assert(offsetof(NodeRecord, id) == 48);

// Edge record (64 bytes):
//   0 from · 4 to (node indexes) · 8 data_offset · 12 data_length · 16 next_out (older) ·
//   20 next_in (older) · 24 relation[32] · 56 created
struct EdgeRecord {
  uint32_t from;
  uint32_t to;
  uint32_t data_offset;
  uint32_t data_length;
  uint32_t next_out;
  uint32_t next_in;
  char relation[kRelationCap];
  int64_t created;
};
static_assert(sizeof(EdgeRecord) == 64);
static_assert(offsetof(EdgeRecord, from) == 0);
static_assert(offsetof(EdgeRecord, to) == 4);
static_assert(offsetof(EdgeRecord, data_offset) == 8);
static_assert(offsetof(EdgeRecord, data_length) == 12);
static_assert(offsetof(EdgeRecord, next_out) == 16);
static_assert(offsetof(EdgeRecord, next_in) == 20);
static_assert(offsetof(EdgeRecord, relation) == 24);
static_assert(offsetof(EdgeRecord, created) == 56);

constexpr uint64_t edge_table_offset(uint64_t max_nodes) {
  return kNodeTableOffset + sizeof(NodeRecord) * max_nodes;
}
constexpr uint64_t data_pool_offset(uint64_t max_nodes, uint64_t max_edges) {
  return edge_table_offset(max_nodes) + sizeof(EdgeRecord) * max_edges;
}
// Region size = 1049296 + 112 × max_nodes + 64 × max_edges + pool bytes. Offsets are u32, so a
// region must stay at or below 4 GiB.
constexpr uint64_t region_size(uint64_t max_nodes, uint64_t max_edges, uint64_t pool_bytes) {
  return data_pool_offset(max_nodes, max_edges) + pool_bytes;
}
constexpr uint64_t kMaxRegion = 1ull << 32;

// djb2 over the id's bytes taken as signed chars, in 32-bit arithmetic, reduced to a slot.
inline uint32_t id_slot(const char* id, size_t len) {
  uint32_t h = 5381;
  for (size_t i = 0; i < len; ++i)
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(id[i])));
  return h & kHashMask;
}

}  // namespace graph_format
