// Byte layout of the auto-complete trie segment. Other processes attach the segment by its key and
// walk the trie through exactly these structs, so DO NOT CHANGE THESE OFFSETS OR SIZES: they are the
// format. Integers are little-endian; links are node indexes, never pointers.
//
//   Header (568 bytes, at offset 0)
//   | Offset | Size | Field        | Meaning                                                   |
//   |--------|------|--------------|-----------------------------------------------------------|
//   | 0      | 4    | magic        | 0x4155434F (bytes "OCUA")                                  |
//   | 4      | 4    | version      | 1                                                         |
//   | 8      | 4    | node_count   | nodes in use, the root included (1 when empty)            |
//   | 12     | 4    | max_nodes    | min(100000, (segment bytes - 568) / 88)                   |
//   | 16     | 8    | nodes_offset | 568                                                       |
//   | 24     | 8    | nodes_end    | 568 + 88 * max_nodes                                      |
//   | 32     | 4    | hits         | successful prefix lookups (atomic)                        |
//   | 36     | 4    | misses       | reported only; nothing changes it                         |
//   | 40     | 8    | created      | i64 seconds since the epoch                               |
//   | 48     | 520  | language     | "en", NUL-terminated, then zero to offset 568             |
//
//   Node (88 bytes each, node i at 568 + 88 i; node 0 is the root)
//   | Offset | Size | Field        | Meaning                                                   |
//   |--------|------|--------------|-----------------------------------------------------------|
//   | 0      | 1    | ch           | the byte this node stands for (0 in the root)             |
//   | 1      | 1    | zero         | 0                                                         |
//   | 2      | 62   | reserved     | zero                                                      |
//   | 64     | 4    | frequency    | accumulated frequency of the word ending here             |
//   | 68     | 4    | next_sibling | next child of the same parent, kNone at the end           |
//   | 72     | 4    | first_child  | first child, kNone when none                              |
//   | 76     | 4    | parent       | parent node, kNone for the root                           |
//   | 80     | 4    | is_word      | 1 when a word ends here                                   |
//   | 84     | 4    | depth        | distance from the root                                    |
//
// A word is the ch bytes from a child of the root down to a node with is_word = 1 (at most 63
// bytes). Children are listed in creation order: a new child is appended at the end of the list.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the segment format is little-endian");

namespace trie_format {

constexpr int kKey = 0x41554350;
constexpr uint32_t kMagic = 0x4155434F;  // "OCUA" in memory
constexpr uint32_t kVersion = 1;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxNodesCap = 100000;
constexpr size_t kMaxWord = 63;
constexpr size_t kHeaderBytes = 568;
constexpr size_t kNodeBytes = 88;
// Smaller segments are refused outright (about 46 nodes would fit).
constexpr uint64_t kMinSegmentBytes = 4664;

struct TrieHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t node_count;
  uint32_t max_nodes;
  uint64_t nodes_offset;
  uint64_t nodes_end;
  uint32_t hits;
  uint32_t misses;
  int64_t created;
  char language[520];
};

struct TrieNode {
  uint8_t ch;
  uint8_t zero;
  uint8_t reserved[62];
  uint32_t frequency;
  uint32_t next_sibling;
  uint32_t first_child;
  uint32_t parent;
  uint32_t is_word;
  uint32_t depth;
};

static_assert(sizeof(TrieHeader) == kHeaderBytes);
static_assert(offsetof(TrieHeader, magic) == 0);
static_assert(offsetof(TrieHeader, version) == 4);
static_assert(offsetof(TrieHeader, node_count) == 8);
static_assert(offsetof(TrieHeader, max_nodes) == 12);
static_assert(offsetof(TrieHeader, nodes_offset) == 16);
static_assert(offsetof(TrieHeader, nodes_end) == 24);
static_assert(offsetof(TrieHeader, hits) == 32);
static_assert(offsetof(TrieHeader, misses) == 36);
static_assert(offsetof(TrieHeader, created) == 40);
static_assert(offsetof(TrieHeader, language) == 48);

static_assert(sizeof(TrieNode) == kNodeBytes);
static_assert(offsetof(TrieNode, ch) == 0);
static_assert(offsetof(TrieNode, zero) == 1);
static_assert(offsetof(TrieNode, reserved) == 2);
static_assert(offsetof(TrieNode, frequency) == 64);
static_assert(offsetof(TrieNode, next_sibling) == 68);
static_assert(offsetof(TrieNode, first_child) == 72);
static_assert(offsetof(TrieNode, parent) == 76);
static_assert(offsetof(TrieNode, is_word) == 80);
static_assert(offsetof(TrieNode, depth) == 84);

// Node table capacity of a segment of `bytes`: the table must end inside the segment.
constexpr uint32_t max_nodes_for(uint64_t bytes) {
  if (bytes <= kHeaderBytes) return 0;
  uint64_t fit = (bytes - kHeaderBytes) / kNodeBytes;
  return fit < kMaxNodesCap ? static_cast<uint32_t>(fit) : kMaxNodesCap;
}

inline TrieNode* nodes_of(TrieHeader* h) {
  return reinterpret_cast<TrieNode*>(reinterpret_cast<char*>(h) + kHeaderBytes);
}
inline const TrieNode* nodes_of(const TrieHeader* h) {
  return reinterpret_cast<const TrieNode*>(reinterpret_cast<const char*>(h) + kHeaderBytes);
}

// Debug check of a segment of `bytes`: the header fits the segment and every child list of the
// node_count nodes in use links only nodes in use whose parent and depth agree, each non-root node
// exactly once. REQUIRES: no writer runs meanwhile.
inline bool sanity_check(const TrieHeader* h, uint64_t bytes) {
  if (bytes < kHeaderBytes || h->magic != kMagic || h->version != kVersion) return false;
  if (h->nodes_offset != kHeaderBytes || h->max_nodes > max_nodes_for(bytes)) return false;
  if (h->nodes_end != kHeaderBytes + uint64_t{kNodeBytes} * h->max_nodes) return false;
  const uint32_t n = h->node_count;
  if (n < 1 || n > h->max_nodes) return false;
  const TrieNode* nodes = nodes_of(h);
  if (nodes[0].parent != kNone || nodes[0].depth != 0 || nodes[0].is_word != 0) return false;
  uint64_t children = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t steps = 0;
    for (uint32_t c = nodes[i].first_child; c != kNone; c = nodes[c].next_sibling) {
      if (c == 0 || c >= n || ++steps >= n) return false;
      const TrieNode& k = nodes[c];
      if (k.parent != i || k.depth != nodes[i].depth + 1 || k.depth > kMaxWord || k.ch == 0) return false;
      if (k.is_word > 1 || (k.is_word && k.frequency == 0)) return false;
      ++children;
    }
  }
  return children == n - 1;
}

}  // namespace trie_format
