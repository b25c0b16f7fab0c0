// Snapshots of the full-text index "auto" under the persistence directory (snapshot_format.h), and
// the export/import of an index's documents they carry.
//
//   FullText ft(kTestRegistryKey, kTestBaseKey);
//   Persistence p(ft);
//   p.init("/var/lib/velkora");          // creates snapshots/, indexes/, data/, aof/
//   p.save("nightly");                   // snapshots/nightly.bin: the documents of "auto"
//   p.load("nightly");                   // adds them to "auto" again
//   std::string json = p.list();         // {"snapshots":[{"name":"nightly.bin",…}]}
//
// The free functions persistence_init, snapshot_save … (fulltext.h) call the process's instance.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "fulltext/fulltext.h"

// The export of `index` (snapshot_format.h) into *out; -1 without the base segment, when the index
// cannot be resolved or memory runs out.
int ft_export_index(FullText& ft, std::string_view index, std::string* out);
// Adds the documents of an export to `index` (created when missing, as ft_add does). Stops with -1
// at the first record that does not fit in `length` (documents added before it stay), and for
// length < 4, or a non-zero count with length < 12.
int ft_import_index(FullText& ft, std::string_view index, const char* bytes, size_t length);

// What a snapshot file holds, as its reader sees it.
enum class SnapshotRead {
  kOk,
  kShortHeader,  // fewer than 24 bytes
  kBadMagic,     // does not begin with "SREP"
  kDataPastEnd,  // data_length is larger than the rest of the file
};
struct SnapshotHeaderView {
  uint32_t magic = 0, version = 0, doc_count = 0, data_length = 0;
  int64_t saved_at = 0;
};
// Reads the header from head[0, head_len), the first bytes of a snapshot file of file_size bytes,
// into *hdr (the magic as soon as 4 bytes are there). Bytes after the data are ignored.
SnapshotRead snapshot_parse_header(const char* head, size_t head_len, uint64_t file_size,
                                   SnapshotHeaderView* hdr);

// A snapshot name is one path component: not empty, at most 250 bytes, no "/", not "." or "..".
bool snapshot_name_ok(const char* name);

class Persistence {
 public:
  explicit Persistence(FullText& ft) : ft_(ft) {}
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  // Stores the directory (cut to 511 bytes), creates it and its four subdirectories (0755) and
  // enables persistence. -1 for a missing directory.
  int init(const char* directory);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Writes "<dir>/snapshots/<name>.bin" (name "auto" when null) through a temporary file in the
  // same directory, fsync and rename: a failed or interrupted save leaves the old file as it was.
  int save(const char* name);
  // Imports the data of "<dir>/snapshots/<name>.bin" into the index "auto". -1 for a file that is
  // missing, short, not a snapshot, whose data_length runs past its end, or whose data ft_import
  // rejects (documents imported before the bad record stay).
  int load(const char* name);
  // {"snapshots":[{"name":…,"size":…,"modified":…},…]} over the ".bin" files, names escaped.
  std::string list() const;

 private:
  FullText& ft_;

  // mu_ serialises save and load for their whole duration and guards dir_. The index operations
  // they call take the full-text lock themselves (lock order: mu_, then the full-text lock).
  mutable std::mutex mu_;
  char dir_[512] = "";
  std::atomic<bool> enabled_{false};
};

// The process's instance (never destroyed).
Persistence& persistence_instance();
