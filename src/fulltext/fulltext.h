// Full-text search: indexes in fixed-layout regions (index_format.h) of a System V base segment or of
// a mapped file, a registry segment naming them, per-language analysis, TF-IDF search with snippets
// and fuzzy suggestions.
//
//   FullText ft(kTestRegistryKey, kTestBaseKey);   // tests use their own keys; the server the
//   ft.registry_init(64 << 20);                   // documented ones (index_format.h)
//   ft.base_init(64);
//   ft.index_create("docs", "en", 8);
//   ft.add("docs", 7, "[Books] Dune, 1965");
//   std::string_view json;
//   ft.search("docs", "dune", &json);            // json is the thread's buffer until its next search
//
// The free functions ft_* call the process's instance; every one may be called from any thread.
// Strings are views: an empty view stands for a missing argument.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mapped_file.h"
#include "common/rw_lock.h"
#include "common/shm_segment.h"
#include "fulltext/index_format.h"

// ---- analysis ----------------------------------------------------------------------------------

constexpr int kFtMaxTokens = 1024;
constexpr int kFtTokenBytes = 128;
// The caller's token list: slot i holds token i, NUL-terminated, at most 127 bytes.
using FtTokens = char[kFtMaxTokens][kFtTokenBytes];

// Cuts text into tokens (letters, digits, "_" and "-" in the process locale); at most 1024.
int ft_tokenize(const char* text, size_t length, FtTokens slots);
// Same, starting at *pos and leaving *pos after the last token taken: documents are analysed in
// batches of 1024 tokens so no word of a long text is lost.
int ft_tokenize_from(const char* text, size_t length, size_t* pos, FtTokens slots);

using FtNormalizer = void (*)(char* token);
using FtStopWord = bool (*)(const char* token);
struct FtAnalyzer {
  const char* code;
  FtNormalizer normalize;
  FtStopWord stop;
};
// The eight analysers in table order: en, ar, ru, fr, de, es, it, pt.
const FtAnalyzer* ft_analyzers(int* count);
// The analyser of a language code (exact match), nullptr when none.
const FtAnalyzer* ft_analyzer_for(std::string_view code);
void ft_normalize_en(char* t);
void ft_normalize_ar(char* t);
void ft_normalize_ru(char* t);
void ft_normalize_fr(char* t);
void ft_normalize_de(char* t);
void ft_normalize_es(char* t);
void ft_normalize_it(char* t);
void ft_normalize_pt(char* t);
bool ft_stop_en(const char* t);
bool ft_stop_ar(const char* t);
bool ft_stop_ru(const char* t);
bool ft_stop_fr(const char* t);
bool ft_stop_de(const char* t);
bool ft_stop_es(const char* t);
bool ft_stop_it(const char* t);
bool ft_stop_pt(const char* t);

// Sets the locale the tokenizer classifies with ("en_US.UTF-8"); false when it cannot be set.
bool ft_set_locale();

// ---- pieces of the search, exposed for tests ----------------------------------------------------

uint32_t ft_term_hash(const char* s, size_t len);
// Byte-wise edit distance; gives up early and returns max + 1 when the lengths differ by more than
// max (the result would exceed max anyway).
int ft_levenshtein(std::string_view a, std::string_view b, int max);
// The suggestion title of a document text (after the first "]", spaces skipped, at most 255 bytes,
// cut before " <digit or comma>"); false when the text has no "]".
bool ft_title(std::string_view text, std::string_view* title);
// Orders idx[0..n) as the first 20 passes of the documented selection sort over score[idx[k]]
// would (strictly greater wins; swaps move entries). Only the first min(n, 20) places are final.
void ft_select_top(uint32_t* idx, const float* score, size_t n, size_t top);

// Capacities of an index region of `size` bytes.
struct FtCaps {
  uint32_t max_docs, max_terms, max_postings;
};
FtCaps ft_caps_region(uint64_t size);
FtCaps ft_caps_file(uint64_t size);

// ---- the engine --------------------------------------------------------------------------------

// A copy of a registry entry: valid after the registry lock is released.
struct FtEntry {
  char name[64];
  char lang[8];
  uint32_t doc_count;
  uint32_t term_count;
  uint64_t offset;
  uint64_t size;
  int64_t created;
};

// The addresses of one index region (REQUIRES: the full-text lock for as long as it is used).
struct FtView {
  ft_format::IndexHeader* hdr = nullptr;
  uint32_t* buckets = nullptr;
  ft_format::DocRecord* docs = nullptr;
  ft_format::TermRecord* terms = nullptr;
  ft_format::PostingRecord* postings = nullptr;
  char* pool = nullptr;
  uint64_t size = 0;
  bool mapped = false;
};

// Settings the search reads (fuzzy_* keys); start-up sets them from the configuration.
struct FtSettings {
  int fuzzy_enabled = 1;
  int fuzzy_auto_suggest = 1;
  int fuzzy_max_distance = 2;
  int fuzzy_suggestions_limit = 5;
};

using FtRwLock = WriterFirstRwLock;

// How an index ranks: the documented TF-IDF (the default, answers byte for byte as documented) or
// BM25 with document length normalisation (k1 1.2, b 0.75), chosen per index.
enum class FtScoring { kTfIdf = 0, kBm25 = 1 };
// "tfidf" or "bm25"; false for anything else.
bool ft_scoring_parse(std::string_view text, FtScoring* out);

// The document store's lookup for suggestion "data": the stored JSON text of document `id` in
// `collection`, appended to *out; false when the store has none. Set once the store exists.
using FtDocLookup = bool (*)(std::string_view collection, std::string_view id, std::string* out);

// Results of ft_search beyond the text: the thread's answer buffer and whether it was searched.
struct FtSearchResult {
  std::string_view text;  // valid until this thread's next search
  bool searched = false;  // false for the short answers (empty query, no index …): "length 0"
};

class FullText {
 public:
  FullText(int registry_key = ft_format::kRegistryKey, int base_key = ft_format::kBaseKey);
  // Detaches; segments this instance created are marked for removal (attached readers keep them).
  ~FullText();
  FullText(const FullText&) = delete;
  FullText& operator=(const FullText&) = delete;

  // Keys of segments not created yet (side-by-side servers each take their own); the ones in use
  // stay. Call before registry_init / base_init.
  void set_keys(int registry_key, int base_key);
  int registry_init(uint64_t size_bytes);
  int base_init(int size_mb);
  bool has_base() const;

  // size_mb must be 1…4095.
  int index_create(std::string_view name, std::string_view lang, int64_t size_mb);
  bool index_find(std::string_view name, FtEntry* out = nullptr) const;
  // JSON texts; -1 (out untouched) when the registry is absent or the name is not found.
  int index_list(std::string* out) const;
  int index_info(std::string_view name, std::string* out) const;
  int index_drop(std::string_view name);
  int mmap_open(std::string_view name, std::string_view path, int64_t size_mb, std::string_view lang);
  int shm_open(std::string_view name, int64_t size_mb, std::string_view lang);

  int add(std::string_view index, uint32_t doc_id, std::string_view text);
  FtSearchResult search(std::string_view index, std::string_view query);
  // {"index":…} or {"error":…} into *out; 0 or -1.
  int stats(std::string_view index, std::string* out);
  int clear(std::string_view index);
  uint32_t doc_count(std::string_view index);
  // Calls fn for every document record in position order under the read lock (export).
  // -1 without the base segment or when the index cannot be resolved.
  int for_each_doc(std::string_view index,
                   const std::function<void(uint32_t doc_id, std::string_view text)>& fn);

  // The ranking of `index` (by name; kept until the index is dropped, also before it has a region).
  void set_scoring(std::string_view index, FtScoring s);
  FtScoring scoring(std::string_view index) const;

  void set_settings(const FtSettings& s);
  void set_doc_lookup(FtDocLookup fn);

  // REQUIRES: lock() held (shared for reading, exclusive when create or format may happen).
  bool resolve(std::string_view name, bool create_if_missing, FtView* out);
  FtRwLock& lock() const { return ft_mu_; }
  // Test hooks: segment ids and a structural check of one index (REQUIRES no concurrent writer).
  int registry_shm_id() const { return reg_id_; }
  int base_shm_id() const { return base_id_; }
  bool sanity_check(std::string_view index);

  struct Derived;  // in-process structures kept beside a region (fulltext.cpp)

 private:
  bool resolve_locked(std::string_view name, bool create, bool may_format, FtView* out);
  int region_format(uint64_t offset, uint64_t size, const char* lang);
  void sync_registry_counts(std::string_view name, uint32_t docs, uint32_t terms);
  // Takes the read lock into *lk with v resolved and its derived structures current (formatting an
  // unformatted region or catching up first under the write lock). False: not found (unlocked).
  bool read_view(std::string_view name, std::shared_lock<FtRwLock>* lk, FtView* v, Derived** d);
  Derived* find_derived(const void* hdr) const;
  Derived* derived_for(const FtView& v);
  void drop_derived(const void* hdr);
  FtScoring scoring_locked(std::string_view index) const;  // REQUIRES: ft_mu_ held

  // Constant after construction.
  int reg_key_, base_key_;  // read under reg_mu_ / ft_mu_; fixed once the segments exist

  // reg_mu_ guards the registry segment. Lock order: ft_mu_ before reg_mu_, never the reverse.
  mutable FtRwLock reg_mu_;
  ShmAttachment reg_seg_;
  int reg_id_ = -1;
  ft_format::RegistryHeader* reg_ = nullptr;

  // ft_mu_ guards the base segment's regions, the mapped index table and the derived structures.
  mutable FtRwLock ft_mu_;
  ShmAttachment base_seg_;
  int base_id_ = -1;
  char* base_ = nullptr;
  uint64_t base_bytes_ = 0;
  struct Mapped {
    char name[64];
    MappedFile map;
  };
  std::vector<std::unique_ptr<Mapped>> mapped_;  // at most 16, never removed
  std::vector<std::unique_ptr<Derived>> derived_;
  std::unique_ptr<FtTokens[]> add_tokens_;  // the add path's token list (adds are exclusive)
  struct ScoringEntry {
    std::string name;
    FtScoring scoring;
  };
  std::vector<ScoringEntry> scoring_;  // indexes that do not rank with the default
  std::atomic<bool> base_ready_{false};

  // Written rarely, read by every search.
  std::atomic<int> fuzzy_enabled_{1}, fuzzy_auto_{1}, fuzzy_max_{2}, fuzzy_limit_{5};
  std::atomic<FtDocLookup> doc_lookup_{nullptr};
};

// The process's instance (never destroyed: workers may still run while the process exits).
FullText& ft_instance();

void ft_set_keys(int registry_key, int base_key);
int ft_registry_init(uint64_t size_bytes);
int ft_base_init(int size_mb);
int ft_index_create(std::string_view name, std::string_view lang, int64_t size_mb);
bool ft_index_find(std::string_view name, FtEntry* out = nullptr);
int ft_index_list(std::string* out);
int ft_index_info(std::string_view name, std::string* out);
int ft_index_drop(std::string_view name);
int ft_mmap_open(std::string_view name, std::string_view path, int64_t size_mb, std::string_view lang);
int ft_shm_open(std::string_view name, int64_t size_mb, std::string_view lang);
// REQUIRES: ft_instance().lock() held.
bool ft_resolve(std::string_view name, bool create_if_missing, FtView* out);
// Pool reports: pool 0 "DATA", 1 "SEARCH", 2 "CACHE"; -1 for other numbers.
int pools_stats(int pool, std::string* out);
int pools_clear(int pool);

int ft_add(std::string_view index, uint32_t doc_id, std::string_view text);
// The answer text (the thread's buffer, valid until its next search) and whether it was searched.
FtSearchResult ft_search(std::string_view index, std::string_view query);
int ft_stats(std::string_view index, std::string* out);
int ft_clear(std::string_view index);
uint32_t ft_doc_count(std::string_view index);
void ft_configure(const FtSettings& s);
void ft_set_scoring(std::string_view index, FtScoring s);
FtScoring ft_scoring(std::string_view index);
void ft_set_doc_lookup(FtDocLookup fn);

// ---- bulk loading, export/import, snapshots (loaders.cpp, persistence.cpp) ---------------------

// The export format: u32 count, then per document u32 doc_id, u32 text_length, the text.
int ft_export(std::string_view index, std::string* out);
int ft_import(std::string_view index, const char* bytes, size_t length);
int ft_load_json(const char* index, const char* path);
int ft_load_url(const char* index, const char* url);
int ft_detect_format(const char* path);
void ft_loaded_reset();
int persistence_init(const char* directory);
bool persistence_enabled();
int snapshot_save(const char* name);
int snapshot_load(const char* name);
std::string snapshot_list();
int aof_replay();
