// Auto-complete: prefix suggestions from one byte-wise trie in its own System V segment
// (layout in trie_format.h). Words come from JSON product files, the admin API and Lua.
//
//   AutoComplete ac(key);                      // tests use their own key; the server uses kKey
//   ac.init(64);                               // 64 MB segment, removed and created afresh
//   ac.add("Laptop", 1);                       // stored as "laptop"
//   AcWords w;
//   int n = ac.suggest("la", 20, &w);          // w.word(0) == "laptop"
//
// The free functions ac_init, ac_add, ac_suggest … call the process's instance; they may be called
// from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include "autocomplete/trie_format.h"
#include "common/shm_segment.h"

// The words of one lookup, copied out of the trie so the caller holds no lock while it uses them.
struct AcWords {
  static constexpr int kCap = 100;  // the largest limit any route asks for
  int count = 0;
  uint8_t len[kCap];
  char text[kCap][trie_format::kMaxWord];
  std::string_view word(int i) const { return {text[i], len[i]}; }
};

struct AcStats {
  uint32_t node_count = 0;
  uint32_t max_nodes = 0;
  uint32_t hits = 0;
  uint32_t misses = 0;
  char language[16] = "";
};

// Length of the first `max` bytes of s[0, len), moved back to the start of a UTF-8 character that
// the cut would split (a cut inside a character would store and send a broken one).
size_t ac_utf8_cut(const char* s, size_t len, size_t max);

class AutoComplete {
 public:
  explicit AutoComplete(int key = trie_format::kKey);
  // Detaches; a segment this instance created is marked for removal (attached readers keep it).
  ~AutoComplete();
  AutoComplete(const AutoComplete&) = delete;
  AutoComplete& operator=(const AutoComplete&) = delete;

  // Removes any segment with the key and creates a fresh one of size_mb MiB (owner-only access).
  // 0 at once when this instance already has its trie; -1 for sizes under 4664 bytes or when the
  // segment cannot be had.
  int init(int size_mb);
  bool ready() const;

  // Stores `word` (cut to 63 bytes at a character boundary, up to its first NUL; ASCII letters
  // lower-cased for the languages en, fr, de, es, it, pt). Frequency 0 counts as 1; a repeated
  // word adds its frequency (saturating). -1 without the trie, for words under 2 bytes, or when
  // the node table is full (nodes made so far for the word stay, not marked as a word).
  int insert(std::string_view word, uint32_t frequency, std::string_view language);
  // insert with the trie's own language.
  int add(std::string_view word, uint32_t frequency);
  // Up to `limit` (at most AcWords::kCap) words below `prefix`, depth first: the word equal to the
  // prefix first, then the branches in creation order. Counts a hit when the prefix is found.
  // Returns the number of words (0 without the trie or a match).
  int suggest(std::string_view prefix, int limit, AcWords* out) const;
  bool stats(AcStats* out) const;
  // Resets the trie to its root; old node slots are reused. -1 without the trie.
  int clear();
  // Removing a word is not supported: always -1.
  int remove(std::string_view word);
  // Loads the "name" and "brand" strings of a JSON list of objects (the root array, or its "data",
  // "items" or "products" member), split at spaces. 0, or -1 with a console message.
  int load_json(const char* path);
  // Loading from a URL is not supported: prints a warning and returns -1.
  int load_url(const char* url);

  // Test hooks: the segment id and a walk of every child list (REQUIRES: no concurrent writer).
  int shm_id() const;
  bool sanity_check() const;

 private:
  int insert_locked(const char* word, size_t len, uint32_t frequency);
  int add_text(std::string_view text);

  // Constant after construction.
  const int key_;

  // mu_ guards the trie: init, insert and clear take it for writing, suggest and stats for
  // reading. hits is the one field readers write, through an atomic_ref, since many readers hold
  // the lock at once.
  mutable std::shared_mutex mu_;
  ShmAttachment seg_;                       // guarded by mu_
  int shm_id_ = -1;                         // guarded by mu_
  uint64_t bytes_ = 0;                      // guarded by mu_
  trie_format::TrieHeader* hdr_ = nullptr;  // guarded by mu_
  trie_format::TrieNode* nodes_ = nullptr;  // guarded by mu_
};

// The process's instance (never destroyed: workers may still run while the process exits).
AutoComplete& ac_instance();

int ac_init(int size_mb);
int ac_insert(std::string_view word, uint32_t frequency, std::string_view language);
int ac_add(std::string_view word, uint32_t frequency);
int ac_suggest(std::string_view prefix, int limit, AcWords* out);
// {"node_count":…,"max_nodes":…,"hits":…,"misses":…,"language":"…"} into out; its length, or -1
// without the trie (or when cap is too small).
int ac_stats(char* out, size_t cap);
int ac_clear();
int ac_delete(std::string_view word);
int ac_load_json(const char* path);
int ac_load_url(const char* url);
