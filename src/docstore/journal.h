// Append-only journal of document-store writes made after start-up (admin loads, single-document
// inserts, replaces and deletes, Lua loads), replayed over the start-up collections at the next start.
//
// File layout ("<dir>/docstore.journal", little-endian):
//   header  "VKDJ" u32 version (1)
//   record  u32 payload_length · u32 crc32(payload) · payload
//   payload u8 op (1 put, 2 delete) · u8 name_length · name · u32 value (put: the sequence number
//           the document was stored with; delete: the id) · the document text (put only)
// A record is acknowledged only after it was written (and synced, per policy). Replay stops at the
// first record that is short or fails its checksum (a write cut by a crash, never acknowledged) and
// cuts the file there, so later appends follow the last whole record.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

enum class JournalSync : uint8_t {
  kAlways,    // fdatasync before every acknowledgment
  kEverySec,  // fdatasync when the last one is a second old or more
  kNo,        // the kernel's page cache only: survives a process crash, not a power loss
};

// "always", "everysec", "no"; false for anything else.
bool journal_sync_parse(std::string_view text, JournalSync* out);

class DocJournal {
 public:
  enum Op : uint8_t { kPut = 1, kDelete = 2 };
  struct Record {
    Op op;
    std::string_view collection;
    uint32_t value;
    std::string_view text;
  };

  bool open() const { return fd_.get() >= 0; }
  // Opens (creating) path, checks the header, calls apply for each whole record in order and cuts
  // a torn tail. -1 with *why set when the file cannot be opened or is not a journal.
  int open_and_replay(const std::string& path, JournalSync sync,
                      const std::function<void(const Record&)>& apply, std::string* why, uint64_t* records);
  // Buffers one record; commit() writes the buffer and syncs per policy. false when it failed
  // (the caller must not acknowledge).
  void add(Op op, std::string_view collection, uint32_t value, std::string_view text);
  bool commit();
  void discard() { buf_.clear(); }

 private:
  Fd fd_;
  JournalSync sync_ = JournalSync::kAlways;
  int64_t last_sync_ms_ = 0;
  std::string buf_;
};
