// Byte layout of the full-text registry segment and of index regions (in the base segment or in a
// mapped file). Other processes attach the segments by their keys, and mapped files outlive the
// build that wrote them, so DO NOT CHANGE THESE OFFSETS OR SIZES: they are the format. Integers are
// little-endian; character fields NUL-terminated and zero-padded; links are record positions.
//
//   Registry header (32 bytes, then 20 entries of 128 bytes; at most 16 in use)
//   | Off | Size | Field       | Meaning                                                   |
//   | 0   | 4    | magic       | 0x4D554C54 ("TLUM")                                        |
//   | 4   | 4    | version     | 1                                                         |
//   | 8   | 4    | count       | entries in use, in creation order                         |
//   | 12  | 4    | reserved    | 0                                                         |
//   | 16  | 8    | total       | bytes of the base segment                                 |
//   | 24  | 8    | next_offset | next region offset in the base segment (2592 at first)     |
//
//   Registry entry (128 bytes)
//   | 0 name[64] | 64 lang[8] | 72 doc_count u32 | 76 term_count u32 | 80 offset u64 |
//   | 88 size u64 | 96 reserved u32 | 100 reserved u32 | 104 created i64 | 112 modified i64 |
//   | 120 active u32 (1) | 124 reserved u32 |
//
//   Index header (744 bytes, at the start of a region), then buckets, documents, terms, postings
//   and the text pool at the offsets it records:
//   | 0 magic 0x46545358 ("XSTF") | 4 version (1 file, 0 base) | 8 doc_count | 12 term_count |
//   | 16 postings_used | 20 hits | 24 misses | 28 bucket_count (4096) | 32 max_docs |
//   | 36 max_terms | 40 max_postings | 44 buckets_offset (744) | 48 docs_offset (17128) |
//   | 52 terms_offset | 56 postings_offset | 60 pool_offset | 64 pool_used | 68 pool_size |
//   | 72 language[8] | 80 created i64 | 88 modified i64 | 96 storage (0 base, 1 file) |
//   | 100 file_path[512] | 612 file_size (low 32 bits) | 616 reserved[128] |
//
//   Document (32): 0 doc_id | 4 text_offset | 8 text_length | 12 reserved 0xFFFFFFFF |
//                  16 reserved u64 0 | 24 added i64
//   Term (24):     0 hash | 4 string_offset | 8 length | 12 first_posting | 16 doc_freq |
//                  20 next_in_bucket
//   Posting (12):  0 doc_id | 4 term_freq | 8 next (older posting of the same term)
//
// Crash safety of mapped files: a record is written before the count that covers it, and the link
// that makes it reachable (bucket head, first_posting) last; readers stop at a link beyond the
// count and never walk more steps than the count.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index format is little-endian");

namespace ft_format {

constexpr int kRegistryKey = 0x4D554C54;
constexpr int kBaseKey = 0x46544558;
constexpr uint32_t kRegistryMagic = 0x4D554C54;  // "TLUM" in memory
constexpr uint32_t kIndexMagic = 0x46545358;     // "XSTF" in memory
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kBucketCount = 4096;
constexpr uint32_t kRegistrySlots = 20;
constexpr uint32_t kMaxIndexes = 16;
constexpr uint64_t kFirstRegionOffset = 2592;
constexpr uint64_t kMiB = 1048576;
constexpr size_t kHeaderBytes = 744;
constexpr uint32_t kDocsOffset = kHeaderBytes + 4 * kBucketCount;  // 17128
// Smallest sizes the base segment and a mapped file accept.
constexpr uint64_t kMinBaseBytes = 4096;
constexpr uint64_t kMinFileBytes = 4840;
constexpr int64_t kMaxSizeMb = 4095;  // 32-bit table offsets cannot address 4 GiB

struct RegistryHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t count;
  uint32_t reserved;
  uint64_t total;
  uint64_t next_offset;
};

struct RegistryEntry {
  char name[64];
  char lang[8];
  uint32_t doc_count;
  uint32_t term_count;
  uint64_t offset;
  uint64_t size;
  uint32_t reserved0;
  uint32_t reserved1;
  int64_t created;
  int64_t modified;
  uint32_t active;
  uint32_t reserved2;
};

struct IndexHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t doc_count;
  uint32_t term_count;
  uint32_t postings_used;
  uint32_t hits;
  uint32_t misses;
  uint32_t bucket_count;
  uint32_t max_docs;
  uint32_t max_terms;
  uint32_t max_postings;
  uint32_t buckets_offset;
  uint32_t docs_offset;
  uint32_t terms_offset;
  uint32_t postings_offset;
  uint32_t pool_offset;
  uint32_t pool_used;
  uint32_t pool_size;
  char language[8];
  int64_t created;
  int64_t modified;
  uint32_t storage;
  char file_path[512];
  uint32_t file_size;
  uint8_t reserved[128];
};

struct DocRecord {
  uint32_t doc_id;
  uint32_t text_offset;
  uint32_t text_length;
  uint32_t reserved0;  // 0xFFFFFFFF
  uint64_t reserved1;  // 0
  int64_t added;
};

struct TermRecord {
  uint32_t hash;
  uint32_t string_offset;
  uint32_t length;
  uint32_t first_posting;
  uint32_t doc_freq;
  uint32_t next_in_bucket;
};

struct PostingRecord {
  uint32_t doc_id;
  uint32_t term_freq;
  uint32_t next;
};

// The registry segment: header, then the entry slots.
constexpr size_t kRegistryBytes = sizeof(RegistryHeader) + kRegistrySlots * sizeof(RegistryEntry);

static_assert(sizeof(RegistryHeader) == 32);
static_assert(offsetof(RegistryHeader, magic) == 0);
static_assert(offsetof(RegistryHeader, version) == 4);
static_assert(offsetof(RegistryHeader, count) == 8);
static_assert(offsetof(RegistryHeader, reserved) == 12);
static_assert(offsetof(RegistryHeader, total) == 16);
static_assert(offsetof(RegistryHeader, next_offset) == 24);

static_assert(sizeof(RegistryEntry) == 128);
static_assert(offsetof(RegistryEntry, name) == 0);
static_assert(offsetof(RegistryEntry, lang) == 64);
static_assert(offsetof(RegistryEntry, doc_count) == 72);
static_assert(offsetof(RegistryEntry, term_count) == 76);
static_assert(offsetof(RegistryEntry, offset) == 80);
static_assert(offsetof(RegistryEntry, size) == 88);
static_assert(offsetof(RegistryEntry, reserved0) == 96);
static_assert(offsetof(RegistryEntry, reserved1) == 100);
static_assert(offsetof(RegistryEntry, created) == 104);
static_assert(offsetof(RegistryEntry, modified) == 112);
static_assert(offsetof(RegistryEntry, active) == 120);
static_assert(offsetof(RegistryEntry, reserved2) == 124);

static_assert(sizeof(IndexHeader) == 744);
static_assert(offsetof(IndexHeader, magic) == 0);
static_assert(offsetof(IndexHeader, version) == 4);
static_assert(offsetof(IndexHeader, doc_count) == 8);
static_assert(offsetof(IndexHeader, term_count) == 12);
static_assert(offsetof(IndexHeader, postings_used) == 16);
static_assert(offsetof(IndexHeader, hits) == 20);
static_assert(offsetof(IndexHeader, misses) == 24);
static_assert(offsetof(IndexHeader, bucket_count) == 28);
static_assert(offsetof(IndexHeader, max_docs) == 32);
static_assert(offsetof(IndexHeader, max_terms) == 36);
static_assert(offsetof(IndexHeader, max_postings) == 40);
static_assert(offsetof(IndexHeader, buckets_offset) == 44);
static_assert(offsetof(IndexHeader, docs_offset) == 48);
static_assert(offsetof(IndexHeader, terms_offset) == 52);
static_assert(offsetof(IndexHeader, postings_offset) == 56);
static_assert(offsetof(IndexHeader, pool_offset) == 60);
static_assert(offsetof(IndexHeader, pool_used) == 64);
static_assert(offsetof(IndexHeader, pool_size) == 68);
static_assert(offsetof(IndexHeader, language) == 72);
static_assert(offsetof(IndexHeader, created) == 80);
static_assert(offsetof(IndexHeader, modified) == 88);
static_assert(offsetof(IndexHeader, storage) == 96);
static_assert(offsetof(IndexHeader, file_path) == 100);
static_assert(offsetof(IndexHeader, file_size) == 612);
static_assert(offsetof(IndexHeader, reserved) == 616);

static_assert(sizeof(DocRecord) == 32);
static_assert(offsetof(DocRecord, doc_id) == 0);
static_assert(offsetof(DocRecord, text_offset) == 4);
static_assert(offsetof(DocRecord, text_length) == 8);
static_assert(offsetof(DocRecord, reserved0) == 12);
static_assert(offsetof(DocRecord, reserved1) == 16);
static_assert(offsetof(DocRecord, added) == 24);

static_assert(sizeof(TermRecord) == 24);
static_assert(offsetof(TermRecord, hash) == 0);
static_assert(offsetof(TermRecord, string_offset) == 4);
static_assert(offsetof(TermRecord, length) == 8);
static_assert(offsetof(TermRecord, first_posting) == 12);
static_assert(offsetof(TermRecord, doc_freq) == 16);
static_assert(offsetof(TermRecord, next_in_bucket) == 20);

static_assert(sizeof(PostingRecord) == 12);
static_assert(offsetof(PostingRecord, doc_id) == 0);
static_assert(offsetof(PostingRecord, term_freq) == 4);
static_assert(offsetof(PostingRecord, next) == 8);

}  // namespace ft_format
