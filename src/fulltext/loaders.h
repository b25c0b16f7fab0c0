// Bulk loading of full-text indexes from files of JSON documents or from a URL.
//
//   FtLoader loader(ft, persistence);        // loads need persistence enabled
//   loader.load_json("catalog", "items.jsonl");
//   loader.load_url("catalog", "https://example.org/items.json");
//
// A document's text is the values of its top-level string members, each followed by one space; its
// id is its position counted from 1 (array index + 1, or the number of the parsed JSON value for
// JSON lines). Each index is loaded at most once until loaded_reset(). Messages go to the error
// stream (URL messages to standard output), as the console lines of the server.
#pragma once
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "fulltext/fulltext.h"

class Persistence;

// Formats ft_detect_format tells apart, from the first 4096 bytes of a file.
enum FtFormat { kFtUnknown = 0, kFtArray = 1, kFtJsonl = 2, kFtMinifiedJsonl = 3 };
int ft_detect_format_bytes(const char* head, size_t len);

// Files above this size never go through the whole-file array loader.
constexpr uint64_t kFtStreamThreshold = 104857599;
// The document text is built in a buffer of this size (NUL included); values that no longer fit
// are left out.
constexpr size_t kFtDocTextCap = 262144;

// The text of one JSON value into buf[0, cap): string members of an object, each followed by a
// space; nothing for other values. Returns its length.
size_t ft_document_text(json_object* value, char* buf, size_t cap);

// Calls fn on every JSON value that follows another on line[0, len) (whitespace between them),
// nullptr for a JSON null. Stops at the first text that does not parse. line[len] must be readable
// and NUL (the parser needs the end marked to finish a trailing number). Returns the values parsed.
// *rest_failed (when given) says whether text that does not parse was left after them.
int ft_parse_line_values(const char* line, size_t len, const std::function<void(json_object*)>& fn,
                         bool* rest_failed = nullptr);

// What one load did with the documents of its file.
struct FtLoadCounts {
  uint32_t loaded = 0;   // added to the index
  uint32_t skipped = 0;  // nothing to index (no string member, not an object), or the whole load
                         // was skipped because the index already holds documents
  uint32_t failed = 0;   // refused by the index (capacity) or a JSON line that does not parse
  uint32_t refused = 0;  // the part of `failed` the index refused for lack of room
};
enum class FtLoadOutcome {
  kOk,       // every document of the file is in the index (or had nothing to index)
  kPartial,  // the file was read, some documents are not in the index (counts say which)
  kSkipped,  // not loaded: the index was loaded in this run already or holds documents
  kFailed,   // nothing read: bad parameters, missing or unreadable file, not JSON, no array
};

class FtLoader {
 public:
  FtLoader(FullText& ft, const Persistence& persistence) : ft_(ft), persistence_(persistence) {}
  FtLoader(const FtLoader&) = delete;
  FtLoader& operator=(const FtLoader&) = delete;

  // 0 when the load was done or skipped as documented, -1 when it failed or left documents out.
  int load_json(const char* index, const char* path);
  // The same load with its counts. A missing file fails even when the load would be skipped.
  FtLoadOutcome load(const char* index, const char* path, FtLoadCounts* counts);
  // Downloads into a private temporary file (http and https only, also after redirects; a status of
  // 400 or more fails), loads it and removes it.
  int load_url(const char* index, const char* url);
  void loaded_reset();
  // Transfer time-out of load_url (30 s).
  void set_url_timeout_ms(long ms) { url_timeout_ms_ = ms; }

 private:
  bool is_loaded(const char* index) const;
  void mark_loaded(const char* index);
  int load_array(const char* index, const char* path);
  int stream_array(const char* index, const char* path);
  int stream_lines(const char* index, const char* path);
  // Counts the value in counts_; adds it unless the pass only counts (dry_).
  bool add_value(const char* index, uint32_t id, json_object* value);
  int run_loader(const char* index, const char* path, int format, bool large, bool quiet);

  FullText& ft_;
  const Persistence& persistence_;
  std::atomic<long> url_timeout_ms_{30000};

  // load_mu_ serialises loads (so one index is never loaded twice at once) and guards what follows.
  mutable std::mutex load_mu_;
  static constexpr int kMaxLoaded = 32;
  char loaded_[kMaxLoaded][64] = {};
  int loaded_count_ = 0;
  std::unique_ptr<char[]> text_;  // the document text buffer, kFtDocTextCap bytes, reused
  FtLoadCounts counts_;           // of the load in progress
  bool dry_ = false;              // counting the documents of a skipped load, adding none
};

// The process's instance (never destroyed).
FtLoader& ft_loader_instance();
// ft_load_json with its counts (the admin route's answer).
FtLoadOutcome ft_load_json_counted(const char* index, const char* path, FtLoadCounts* counts);
