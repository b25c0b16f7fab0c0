// The response cache: a System V segment of 16 shards (layout in cache/shm_format.h). Lookups take
// no lock and return a lease that pins the entry; the body is read in place until the release.
//
//   cache_init(256, 100000);
//   cache_store("/api/x", body, len, 60, &meta);
//   CacheLease l = cache_lookup("/api/x");
//   if (l.valid) { send(l.data, l.length); cache_release(&l); }
#pragma once
#include <cstddef>
#include <cstdint>

#include "cache/shm_format.h"

// A pinned view of one entry; valid == false is a miss. data points into the segment and stays
// readable (and unchanged) until cache_release.
struct CacheLease {
  const char* data;
  uint32_t length;
  bool valid;
  CacheMeta meta;
  uint32_t entry_index;
  uint32_t shard_index;
};

constexpr int kCacheShmKey = 0x7A3F2B1C;

// Creates a fresh segment (an older one under the key is marked for removal; processes still
// attached to it keep it) and fills the shard table. A second call replaces the first segment.
int cache_init(int size_mb, int max_entries);
// The same under another SysV key (tests and side-by-side instances).
int cache_init_with_key(int key, int size_mb, int max_entries);
void cache_detach();

// ttl_seconds <= 0: never expires. meta == nullptr: the content type is derived from the data or key.
int cache_store(const char* key, const void* data, size_t length, int ttl_seconds, const CacheMeta* meta);
CacheLease cache_lookup(const char* key);
void cache_release(CacheLease* lease);
int cache_delete(const char* key);
void cache_clear_all();
int cache_cleanup();
int cache_count();
// malloc'ed copy of the body plus a NUL byte, or nullptr on a miss (length 0, meta zeroed).
char* cache_get_copy(const char* key, size_t* length, CacheMeta* meta);

// JSON reports, malloc'ed (caller frees), or nullptr when memory runs out.
char* cache_report();
char* cache_url_stats();
char* cache_expiration_report();
char* cache_status_report();

// Debug walk of every shard: chains acyclic and consistent with the hashes, live count, LRU list,
// free list inside the pool. 0 when consistent, otherwise -1 (and the first fault on stderr).
int cache_sanity_check();

// Sends the whole hit answer: the stored status, content type and Content-Encoding, then the body
// straight from the segment. Logs "[CACHE] Failed to send cached body" when the body cannot be sent.
int cache_send_hit(int fd, const CacheLease& lease, bool head_only = false);  // head_only: HEAD
// "gzip", "deflate", "br" or "zstd" for a stored body's coding; nullptr for identity.
const char* cache_encoding_name(uint8_t encoding);

// Metadata for a generated JSON answer stored in the cache.
CacheMeta cache_meta_json(int status);
