// Layout of the document-store segment (System V shared memory, key kKey). Integers are
// little-endian; every offset is from the segment start and is a u32, so the segment stays below
// 4 GiB (kMaxSizeMb). Readers in another process find everything from the header alone.
//
//   [0, 1488)                  StoreHeader
//   [1488, 67024)              document buckets: 16384 × u32 head position (kNone when empty)
//   [67024, 99792)             field buckets: 8192 × u32 head position
//   [99792, docs_offset)       field table: max_fields × FieldEntry
//   [docs_offset, pool_offset) document table: max_docs × StoredDoc, in order of arrival
//   [pool_offset, +pool_size)  data pool: texts, each followed by a NUL, in order of arrival
//   [pool_offset + pool_size,  membership table: max_docs × DocMember, parallel to the document
//    + 8 × max_docs)             table (beyond the nominal size; see below)
//
// Collection membership. A collection's documents are exactly those loaded into it, in load order,
// and a collection may be extended after other collections were loaded. The collection entry keeps
// its documented meaning (first = position of its first document, count = its documents), which
// covers a collection loaded in one run; the membership table says for each document position its
// collection slot and the position of the next document of the same collection (kNone at the end),
// so a reader walks first → next → … and visits exactly count documents. The table lies after the
// data pool, so every documented offset and capacity is unchanged; the segment is that much larger
// than the configured size.
#pragma once
#include <cstddef>
#include <cstdint>

namespace store_format {

inline constexpr int kKey = 0x4A534F4E;  // the first four bytes read "NOSJ"
inline constexpr uint32_t kMagic = 0x4A534F4E;
inline constexpr uint32_t kVersion = 7;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

inline constexpr uint32_t kDocBuckets = 16384;
inline constexpr uint32_t kFieldBuckets = 8192;
inline constexpr uint32_t kMaxCollections = 16;
inline constexpr size_t kNameCap = 64;         // collection name bytes, NUL included
inline constexpr size_t kMaxFieldKey = 127;    // longer keys get no field entry
inline constexpr size_t kMaxFieldValue = 511;  // values of 512 bytes or more get none either

inline constexpr int kMinSizeMb = 8;
// Offsets are u32: a 4096 MiB segment would wrap them.
inline constexpr int kMaxSizeMb = 4095;

// | Offset | Width | Field |
// | 0 | u32 | id |
// | 4 | u32 | text_offset (data pool) |
// | 8 | u32 | text_length (without the NUL) |
// | 12 | u32 | next: previous head of the document bucket id mod 16384 |
// | 16 | i64 | added (seconds since the epoch) |
// The table starts at docs_offset, which is a multiple of 4 only: the record is 4-aligned.
struct __attribute__((packed, aligned(4))) StoredDoc {
  uint32_t id;
  uint32_t text_offset;
  uint32_t text_length;
  uint32_t next;
  int64_t added;
};
static_assert(sizeof(StoredDoc) == 24 && alignof(StoredDoc) == 4);
static_assert(offsetof(StoredDoc, id) == 0);
static_assert(offsetof(StoredDoc, text_offset) == 4);
static_assert(offsetof(StoredDoc, text_length) == 8);
static_assert(offsetof(StoredDoc, next) == 12);
static_assert(offsetof(StoredDoc, added) == 16);

// | 0 | u32 | hash of the key (djb2: h = 5381, h = h × 33 + byte) |
// | 4 | u32 | doc_id |
// | 8 | u32 | key_offset | 12 | u32 | key_length |
// | 16 | u32 | value_offset | 20 | u32 | value_length |
// | 24 | u32 | next: previous head of the field bucket hash mod 8192 |
struct FieldEntry {
  uint32_t hash;
  uint32_t doc_id;
  uint32_t key_offset;
  uint32_t key_length;
  uint32_t value_offset;
  uint32_t value_length;
  uint32_t next;
};
static_assert(sizeof(FieldEntry) == 28);
static_assert(offsetof(FieldEntry, hash) == 0);
static_assert(offsetof(FieldEntry, doc_id) == 4);
static_assert(offsetof(FieldEntry, key_offset) == 8);
static_assert(offsetof(FieldEntry, key_length) == 12);
static_assert(offsetof(FieldEntry, value_offset) == 16);
static_assert(offsetof(FieldEntry, value_length) == 20);
static_assert(offsetof(FieldEntry, next) == 24);

// | 0 | char[64] | name (NUL-terminated, at most 63 bytes) |
// | 64 | u32 | first: position of the collection's first document |
// | 68 | u32 | count: documents stored for the collection |
struct CollectionEntry {
  char name[kNameCap];
  uint32_t first;
  uint32_t count;
};
static_assert(sizeof(CollectionEntry) == 72);
static_assert(offsetof(CollectionEntry, first) == 64);
static_assert(offsetof(CollectionEntry, count) == 68);

// One per document-table position, in the membership table.
// | 0 | u32 | collection slot | 4 | u32 | next position of the same collection, kNone at its end |
struct DocMember {
  uint32_t collection;
  uint32_t next;
};
static_assert(sizeof(DocMember) == 8);
static_assert(offsetof(DocMember, next) == 4);

struct StoreHeader {
  uint32_t magic;                                // 0
  uint32_t version;                              // 4
  uint32_t hits;                                 // 8: reported only
  uint32_t misses;                               // 12: reported only
  uint32_t doc_bucket_count;                     // 16
  uint32_t doc_buckets_offset;                   // 20
  uint32_t field_bucket_count;                   // 24
  uint32_t field_buckets_offset;                 // 28
  uint32_t fields_offset;                        // 32
  uint32_t max_fields;                           // 36
  uint32_t field_count;                          // 40
  uint32_t docs_offset;                          // 44
  uint32_t doc_count;                            // 48: all collections together
  uint32_t max_docs;                             // 52
  uint32_t pool_offset;                          // 56
  uint32_t pool_size;                            // 60
  uint32_t pool_used;                            // 64
  uint32_t collection_count;                     // 68
  CollectionEntry collections[kMaxCollections];  // 72, in creation order
  int64_t created;                               // 1224
  uint8_t reserved[256];                         // 1232, zero
};
static_assert(sizeof(StoreHeader) == 1488);
static_assert(offsetof(StoreHeader, magic) == 0);
static_assert(offsetof(StoreHeader, version) == 4);
static_assert(offsetof(StoreHeader, hits) == 8);
static_assert(offsetof(StoreHeader, misses) == 12);
static_assert(offsetof(StoreHeader, doc_bucket_count) == 16);
static_assert(offsetof(StoreHeader, doc_buckets_offset) == 20);
static_assert(offsetof(StoreHeader, field_bucket_count) == 24);
static_assert(offsetof(StoreHeader, field_buckets_offset) == 28);
static_assert(offsetof(StoreHeader, fields_offset) == 32);
static_assert(offsetof(StoreHeader, max_fields) == 36);
static_assert(offsetof(StoreHeader, field_count) == 40);
static_assert(offsetof(StoreHeader, docs_offset) == 44);
static_assert(offsetof(StoreHeader, doc_count) == 48);
static_assert(offsetof(StoreHeader, max_docs) == 52);
static_assert(offsetof(StoreHeader, pool_offset) == 56);
static_assert(offsetof(StoreHeader, pool_size) == 60);
static_assert(offsetof(StoreHeader, pool_used) == 64);
static_assert(offsetof(StoreHeader, collection_count) == 68);
static_assert(offsetof(StoreHeader, collections) == 72);
static_assert(offsetof(StoreHeader, created) == 1224);
static_assert(offsetof(StoreHeader, reserved) == 1232);

inline constexpr uint32_t kDocBucketsOffset = 1488;
inline constexpr uint32_t kFieldBucketsOffset = kDocBucketsOffset + 4 * kDocBuckets;
inline constexpr uint32_t kFieldsOffset = kFieldBucketsOffset + 4 * kFieldBuckets;
static_assert(kDocBucketsOffset == sizeof(StoreHeader));
static_assert(kFieldBucketsOffset == 67024);
static_assert(kFieldsOffset == 99792);

// Capacities and offsets for a segment of `size_mb` MiB (the 8 MiB minimum and the 4095 MiB cap
// applied), in 64-bit arithmetic.
struct Geometry {
  uint64_t segment_size;  // nominal: the documented tables and the data pool
  uint32_t max_docs;
  uint32_t max_fields;
  uint32_t docs_offset;
  uint32_t pool_offset;
  uint32_t pool_size;
  uint64_t members_offset;  // == segment_size
  uint64_t mapped_size;     // segment_size + the membership table
};

constexpr int clamp_size_mb(int size_mb) {
  return size_mb < kMinSizeMb ? kMinSizeMb : size_mb > kMaxSizeMb ? kMaxSizeMb : size_mb;
}

constexpr Geometry geometry(int size_mb) {
  Geometry g{};
  g.segment_size = static_cast<uint64_t>(clamp_size_mb(size_mb)) * 1048576u;
  uint64_t usable = g.segment_size - sizeof(StoreHeader);
  uint64_t docs = 5 * usable / 2400;
  uint64_t fields = 15 * usable / 2800;
  g.max_docs = docs == 0 ? 1000 : static_cast<uint32_t>(docs);
  g.max_fields = fields == 0 ? 10000 : static_cast<uint32_t>(fields);
  g.docs_offset = kFieldsOffset + 28 * g.max_fields;
  g.pool_offset = g.docs_offset + 24 * g.max_docs;
  g.pool_size = static_cast<uint32_t>(g.segment_size - g.pool_offset);
  g.members_offset = g.segment_size;
  g.mapped_size = g.segment_size + sizeof(DocMember) * static_cast<uint64_t>(g.max_docs);
  return g;
}

static_assert(geometry(512).max_docs == 1118477);
static_assert(geometry(512).max_fields == 2876086);
static_assert(geometry(512).pool_offset == 107473648);
static_assert(geometry(512).pool_size == 429397264);
static_assert(geometry(8).max_docs == 17473 && geometry(8).max_fields == 44931);
// Every u32 offset, the membership table's start included, stays below 4 GiB; its entries are
// reached by position.
static_assert(geometry(kMaxSizeMb).members_offset < (uint64_t{1} << 32));

// djb2 over the key bytes, unsigned 32-bit.
constexpr uint32_t key_hash(const char* s, size_t n) {
  uint32_t h = 5381;
  for (size_t i = 0; i < n; ++i) h = h * 33 + static_cast<unsigned char>(s[i]);
  return h;
}

}  // namespace store_format
