// Byte layout of the response-cache segment. Other processes attach the segment by its key and read
// it through exactly these structs, so DO NOT CHANGE THESE OFFSETS OR SIZES: they are the format.
//
// Segment: 16 shards back to back; shard i starts at byte i * S. All integers little-endian.
//
//   Shard (offsets from the shard start)
//   | Offset           | Size   | Field                                                          |
//   |------------------|--------|----------------------------------------------------------------|
//   | 0                | 4      | magic "DIVA"                                                   |
//   | 4                | 4      | version, u32 = 7                                               |
//   | 8                | 4      | shard index 0..15                                              |
//   | 12               | 4      | E, entries per shard                                           |
//   | 16               | 4      | B, buckets per shard                                           |
//   | 20               | 4      | P, data-pool bytes per shard                                   |
//   | 24               | 4      | reserved, 0                                                    |
//   | 28               | 4      | free-list head (pool offset), kNone when empty                 |
//   | 32               | 4      | live entry count                                               |
//   | 36               | 4      | LRU head (most recently stored entry), kNone when none         |
//   | 40               | 4      | LRU tail (least recently stored entry), kNone when none        |
//   | 44               | 4      | reserved, 0                                                    |
//   | 48               | 1024   | hit counters, 128 x u64, one per CPU slot                      |
//   | 1072             | 1024   | miss counters                                                  |
//   | 2096             | 1024   | eviction counters                                              |
//   | 3120             | 8      | reserved, 0                                                    |
//   | 3128             | 4B     | bucket heads (entry index), kNone when empty                   |
//   | 3128 + 4B        | 376E   | entries                                                        |
//   | 3128 + 4B + 376E | P      | data pool                                                      |
//
//   Entry (376 bytes)                      Metadata (76 bytes)
//   | 0   | 256 | key, NUL-terminated      | 0  | 64 | content type ("json" marks documents) |
//   | 256 | 4   | data block (pool offset) | 64 | 4  | HTTP status of a stored answer         |
//   | 260 | 4   | size of the data         | 68 | 4  | time to live the proxy chose           |
//   | 264 | 8   | expires, i64 (0 = never) | 72 | 1  | searchable flag                        |
//   | 272 | 8   | last access, i64         | 73 | 1  | sortable flag                          |
//   | 280 | 4   | bucket chain next        | 74 | 1  | content encoding (ContentEncoding)     |
//   | 284 | 4   | LRU previous             | 75 | 1  | flags (kMetaHeadBlock below)           |
//   | 288 | 4   | LRU next                 |
//   | 292 | 4   | reader count (atomic)    |  Pool block: 8-byte header {size, next}, then
//   | 296 | 4   | deleting flag            |  `size` bytes; next = kNone while in use.
//   | 300 | 76  | metadata                 |
//
// Metadata byte 75 holds flags. Flag kMetaHeadBlock: the answer's end-to-end header lines are kept
// in the entry's own pool block, after the body, so the body still starts 8 bytes after the block's
// offset and is `size` bytes long, as every reader expects; a reader that ignores the flag reads the
// body exactly as before. The head block starts at byte 8 + size of the block (no alignment):
//
//   Head block (16 + L bytes, integers read with memcpy)
//   | 0  | 2 | L, length of the header lines, u16                           |
//   | 2  | 2 | reserved, 0                                                  |
//   | 4  | 4 | age the answer already had when stored (its Age header), u32 |
//   | 8  | 8 | stored at, Unix time in seconds, i64                         |
//   | 16 | L | header lines, each ending in CR LF                           |
//
// The block's size (its header's first field) is at least size + 16 + L. The version stays 7: the
// extension lives in a byte that was reserved and zero, so segments written before it read the same.
//
// Dimensions: E = 64 when max_entries < 1024, else max_entries / 16; B = 256 when E <= 128, else
// the smallest power of two >= 2E; P = size_mb * 65536; S = 3128 + 4B + 376E + P.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the segment format is little-endian");

namespace shm_format {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kVersion = 7;
constexpr char kMagic[4] = {'D', 'I', 'V', 'A'};
constexpr int kShards = 16;
constexpr int kCpuSlots = 128;
constexpr int kKeyBytes = 256;
constexpr uint32_t kSplitMin = 72;  // a block is split only when more than this would remain

struct ShardHeader {
  char magic[4];
  uint32_t version;
  uint32_t shard_index;
  uint32_t entries;     // E
  uint32_t buckets;     // B
  uint32_t pool_bytes;  // P
  uint32_t reserved0;
  uint32_t free_head;
  uint32_t live_count;
  uint32_t lru_head;
  uint32_t lru_tail;
  uint32_t reserved1;
  uint64_t hits[kCpuSlots];
  uint64_t misses[kCpuSlots];
  uint64_t evictions[kCpuSlots];
  uint64_t reserved2;
};
static_assert(sizeof(ShardHeader) == 3128);
static_assert(offsetof(ShardHeader, magic) == 0);
static_assert(offsetof(ShardHeader, version) == 4);
static_assert(offsetof(ShardHeader, shard_index) == 8);
static_assert(offsetof(ShardHeader, entries) == 12);
static_assert(offsetof(ShardHeader, buckets) == 16);
static_assert(offsetof(ShardHeader, pool_bytes) == 20);
static_assert(offsetof(ShardHeader, reserved0) == 24);
static_assert(offsetof(ShardHeader, free_head) == 28);
static_assert(offsetof(ShardHeader, live_count) == 32);
static_assert(offsetof(ShardHeader, lru_head) == 36);
static_assert(offsetof(ShardHeader, lru_tail) == 40);
static_assert(offsetof(ShardHeader, reserved1) == 44);
static_assert(offsetof(ShardHeader, hits) == 48);
static_assert(offsetof(ShardHeader, misses) == 1072);
static_assert(offsetof(ShardHeader, evictions) == 2096);
static_assert(offsetof(ShardHeader, reserved2) == 3120);

// Values of CacheMeta::encoding: the Content-Encoding the stored body carries. An answer with any
// other coding is not stored, since a hit could not describe it.
enum ContentEncoding : uint8_t { kEncIdentity = 0, kEncGzip = 1, kEncDeflate = 2, kEncBr = 3, kEncZstd = 4 };

// Bits of CacheMeta::flags.
constexpr uint8_t kMetaHeadBlock = 1;  // a head block follows the body in the pool block

// The fixed part of a head block; read and written with memcpy (it sits at any byte offset).
struct HeadBlock {
  uint16_t length;  // L
  uint16_t reserved;
  uint32_t age;       // seconds the answer was already old when stored
  int64_t stored_at;  // Unix seconds
};
static_assert(sizeof(HeadBlock) == 16);
static_assert(offsetof(HeadBlock, length) == 0);
static_assert(offsetof(HeadBlock, reserved) == 2);
static_assert(offsetof(HeadBlock, age) == 4);
static_assert(offsetof(HeadBlock, stored_at) == 8);
constexpr uint32_t kMaxHeadLines = 1280;  // so a hit's whole head fits the answer's head buffer

}  // namespace shm_format

// Stored metadata; the same record is passed to cache_store and returned in a lease.
struct CacheMeta {
  char content_type[64];
  uint32_t status;
  uint32_t ttl;
  uint8_t searchable;
  uint8_t sortable;
  uint8_t encoding;  // shm_format::ContentEncoding
  uint8_t flags;     // shm_format::kMetaHeadBlock
};
static_assert(sizeof(CacheMeta) == 76);
static_assert(offsetof(CacheMeta, content_type) == 0);
static_assert(offsetof(CacheMeta, status) == 64);
static_assert(offsetof(CacheMeta, ttl) == 68);
static_assert(offsetof(CacheMeta, searchable) == 72);
static_assert(offsetof(CacheMeta, sortable) == 73);
static_assert(offsetof(CacheMeta, encoding) == 74);
static_assert(offsetof(CacheMeta, flags) == 75);

namespace shm_format {

struct Entry {
  char key[kKeyBytes];
  uint32_t data_block;
  uint32_t size;
  int64_t expires;
  int64_t last_access;
  uint32_t chain_next;
  uint32_t lru_prev;
  uint32_t lru_next;
  uint32_t readers;
  uint32_t deleting;
  CacheMeta meta;
};
static_assert(sizeof(Entry) == 376);
static_assert(offsetof(Entry, key) == 0);
static_assert(offsetof(Entry, data_block) == 256);
static_assert(offsetof(Entry, size) == 260);
static_assert(offsetof(Entry, expires) == 264);
static_assert(offsetof(Entry, last_access) == 272);
static_assert(offsetof(Entry, chain_next) == 280);
static_assert(offsetof(Entry, lru_prev) == 284);
static_assert(offsetof(Entry, lru_next) == 288);
static_assert(offsetof(Entry, readers) == 292);
static_assert(offsetof(Entry, deleting) == 296);
static_assert(offsetof(Entry, meta) == 300);

struct BlockHeader {
  uint32_t size;  // bytes after the header
  uint32_t next;  // next free block, kNone while in use
};
static_assert(sizeof(BlockHeader) == 8);

struct Dimensions {
  uint32_t entries;      // E
  uint32_t buckets;      // B
  uint32_t pool_bytes;   // P
  uint64_t shard_bytes;  // S
};

inline Dimensions dimensions(int size_mb, int max_entries) {
  Dimensions d{};
  d.entries = max_entries < 1024 ? 64u : static_cast<uint32_t>(max_entries) / 16u;
  if (d.entries <= 128) {
    d.buckets = 256;
  } else {
    uint32_t b = 1;
    while (b < 2 * d.entries) b <<= 1;
    d.buckets = b;
  }
  d.pool_bytes = static_cast<uint32_t>(static_cast<uint64_t>(size_mb > 0 ? size_mb : 0) * 65536u);
  d.shard_bytes = 3128ull + 4ull * d.buckets + 376ull * d.entries + d.pool_bytes;
  return d;
}

// Offsets inside a shard.
inline uint64_t buckets_offset() {
  return sizeof(ShardHeader);
}
inline uint64_t entries_offset(uint32_t buckets) {
  return sizeof(ShardHeader) + 4ull * buckets;
}
inline uint64_t pool_offset(uint32_t buckets, uint32_t entries) {
  return entries_offset(buckets) + 376ull * entries;
}

// XOR form of Bernstein's djb2; the shard is h & 15, the bucket h % B.
inline uint32_t key_hash(const char* key) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) h = (h * 33) ^ *p;
  return h;
}

}  // namespace shm_format
