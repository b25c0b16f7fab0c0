// Byte layout of snapshot files and of the export format they carry. Snapshots written by one build
// are loaded by the next, so DO NOT CHANGE THESE OFFSETS OR SIZES: they are the format. Integers are
// little-endian, fields back to back without padding.
//
//   Snapshot file: "<persistence_dir>/snapshots/<name>.bin"
//   | Off | Size | Field       | Meaning                                                      |
//   | 0   | 4    | magic       | 0x50455253 ("SREP" on disk)                                   |
//   | 4   | 4    | version     | 1 (not compared on load)                                     |
//   | 8   | 4    | doc_count   | documents of the index the name selects, at save time        |
//   | 12  | 8    | saved_at    | seconds since the epoch (unaligned: the header is packed)    |
//   | 20  | 4    | data_length | bytes of export data that follow                             |
//   | 24  | …    | data        | the export of the index "auto"                               |
//
//   Export: u32 count, then per document in position order:
//   | 0 doc_id u32 | 4 text_length u32 | 8 text (text_length bytes, no NUL) |
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the snapshot format is little-endian");

namespace snapshot_format {

constexpr uint32_t kMagic = 0x50455253;
constexpr uint32_t kVersion = 1;
// A snapshot name is one path component of at most this many bytes (".bin" and the directory
// still fit a PATH_MAX buffer).
constexpr size_t kMaxNameLen = 250;

#pragma pack(push, 1)
struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t doc_count;
  int64_t saved_at;
  uint32_t data_length;
};

struct ExportRecord {
  uint32_t doc_id;
  uint32_t text_length;  // the text follows the record
};
#pragma pack(pop)

static_assert(sizeof(Header) == 24);
static_assert(offsetof(Header, magic) == 0);
static_assert(offsetof(Header, version) == 4);
static_assert(offsetof(Header, doc_count) == 8);
static_assert(offsetof(Header, saved_at) == 12);
static_assert(offsetof(Header, data_length) == 20);

constexpr size_t kExportCountBytes = 4;
static_assert(sizeof(ExportRecord) == 8);
static_assert(offsetof(ExportRecord, doc_id) == 0);
static_assert(offsetof(ExportRecord, text_length) == 4);

}  // namespace snapshot_format
