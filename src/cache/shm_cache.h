// The response cache: a System V segment of 16 shards (layout in cache/shm_format.h). Lookups take
// no lock and return a lease that pins the entry; the body is read in place until the release.
//
//   ResponseCache cache;
//   cache.init(0x7A3F2B1C, 256, 100000);
//   cache.store("/api/x", body, len, 60, &meta);
//   CacheLease l = cache.lookup("/api/x");
//   if (l.valid) { use(l.data, l.length); cache.release(&l); }
//
// The server has one instance; the free functions below (cache_lookup …) are calls on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cache/shm_format.h"
#include "common/shm_segment.h"

// A pinned view of one entry; valid == false is a miss. data points into the segment and stays
// readable (and unchanged) until the release.
struct CacheLease {
  const char* data;
  uint32_t length;
  bool valid;
  CacheMeta meta;
  uint32_t entry_index;
  uint32_t shard_index;
  // The stored answer's header lines (each ending in CR LF) when meta.flags has kMetaHeadBlock;
  // a view into the segment like data.
  const char* head_lines;
  uint32_t head_length;
  uint32_t age_at_store;  // seconds old the answer was when stored
  int64_t stored_at;      // Unix seconds; 0 when the entry has no head block
  int64_t expires;        // Unix seconds, 0 = never
};

// What a stored answer keeps besides its body (layout: the head block in cache/shm_format.h).
struct StoredHead {
  std::string_view lines;  // end-to-end header lines, each ending in CR LF; at most kMaxHeadLines
  uint32_t age = 0;        // the answer's Age when it arrived
};

// The documented key of the segment (the default of the shm_key configuration key).
constexpr int kCacheShmKey = 0x7A3F2B1C;

// A key in the form it is stored in an entry (defined in shm_cache.cpp).
struct StoredKey;

class ResponseCache {
 public:
  // Nothing attached: lookups miss and stores fail until init.
  ResponseCache() = default;
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;
  ~ResponseCache() = default;  // detaches; the segment stays until the next init under its key

  // Creates a fresh segment under shm_key (an older one is marked for removal; processes still
  // attached to it keep it), formats it and detaches the segment this instance had before.
  // REQUIRES: no other thread uses the instance meanwhile (start-up, shutdown, tests).
  int init(int shm_key, int size_mb, int max_entries);
  // REQUIRES: as for init.
  void detach();

  // ttl_seconds <= 0: never expires. meta == nullptr: the content type is derived from the data or key.
  // head: the answer's header lines, kept after the body in the same block (flag kMetaHeadBlock).
  int store(const char* key, const void* data, size_t length, int ttl_seconds, const CacheMeta* meta,
            const StoredHead* head = nullptr);
  // Takes no lock; a hit must be released promptly (writers of the entry wait for it).
  CacheLease lookup(const char* key);
  void release(CacheLease* lease);
  // 0 when an entry was removed, -1 when the key was absent.
  int erase(const char* key);
  void clear_all();
  int cleanup();  // removes expired entries, returns how many
  int count() const;
  // malloc'ed copy of the body plus a NUL byte, or nullptr on a miss (length 0, meta zeroed).
  char* get_copy(const char* key, size_t* length, CacheMeta* meta);

  // JSON reports; empty when memory runs out.
  std::string report() const;
  std::string url_stats() const;
  std::string expiration_report() const;
  std::string status_report() const;

  // Debug walk of every shard: chains acyclic and consistent with the hashes, live count, LRU list,
  // free list inside the pool. 0 when consistent, otherwise -1 (and the first fault on stderr).
  int sanity_check();

 private:
  struct Found;
  struct Totals;

  // ---- helpers; those that change a shard REQUIRE its write lock ----
  shm_format::Entry* entry_at(char* base, uint32_t i) const;
  char* pool_of(char* base) const;
  char* shard_for(const StoredKey& k, uint32_t* hash) const;
  uint32_t pool_alloc(char* base, uint32_t len);
  void pool_free(char* base, uint32_t off);
  void lru_unlink(char* base, uint32_t idx);
  void lru_push_head(char* base, uint32_t idx);
  Found find(char* base, const StoredKey& k, uint32_t bucket);
  uint32_t* link_to(char* base, uint32_t idx);
  void reset_slot(int si, uint32_t idx);
  void remove_at(int si, uint32_t idx, int polls_before_log);
  bool evict_one(int si);
  uint32_t take_free_slot(int si);
  void fill_slot(char* base, uint32_t idx, const StoredKey& k, uint32_t block, uint32_t size, int64_t expires,
                 const CacheMeta& meta);
  void format_shard(char* base, uint32_t index);
  Totals totals() const;
  template <typename Fn>
  void visit_live_entries(int limit, Fn fn) const;

  // Constant after init (init and detach run while no other thread uses the instance).
  ShmAttachment segment_;
  uint32_t entries_ = 0;                        // E
  uint32_t buckets_ = 0;                        // B
  uint32_t pool_bytes_ = 0;                     // P
  char* shard_base_[shm_format::kShards] = {};  // shard i's start in the segment; nullptr while detached

  // Guarded by shard_lock_[i]: every write to shard i's memory (header, chains, LRU, pool, slots) and
  // free_hint_[i]. Lookups never take it; reports take the read side. A thread holds one shard lock
  // at a time.
  mutable std::shared_mutex shard_lock_[shm_format::kShards];
  uint32_t free_hint_[shm_format::kShards] = {};  // every slot below this index is occupied

  // Shared-memory fields: atomics. The shards' memory itself is no member: writers change it under
  // the shard's lock, lookups read it without one through std::atomic_ref (what each atomic
  // publishes: top of shm_cache.cpp).
};

// ---- the process's instance ----

// The instance the free functions below act on.
ResponseCache& response_cache();

// init of the process's instance under the documented key, or under another SysV key (the server
// passes its shm_key setting; tests and side-by-side instances use their own).
int cache_init(int size_mb, int max_entries);
int cache_init_with_key(int key, int size_mb, int max_entries);
void cache_detach();

int cache_store(const char* key, const void* data, size_t length, int ttl_seconds, const CacheMeta* meta,
                const StoredHead* head = nullptr);
CacheLease cache_lookup(const char* key);
void cache_release(CacheLease* lease);
int cache_delete(const char* key);
void cache_clear_all();
int cache_cleanup();
int cache_count();
char* cache_get_copy(const char* key, size_t* length, CacheMeta* meta);

std::string cache_report();
std::string cache_url_stats();
std::string cache_expiration_report();
std::string cache_status_report();
int cache_sanity_check();

// "gzip", "deflate", "br" or "zstd" for a stored body's coding; nullptr for identity.
const char* cache_encoding_name(uint8_t encoding);

// Metadata for a generated JSON answer stored in the cache.
CacheMeta cache_meta_json(int status);
