#include "cache/shm_cache.h"

#include <cstdlib>
#include <cstring>

int cache_init(int size_mb, int max_entries) {
  return cache_init_with_key(kCacheShmKey, size_mb, max_entries);
}
int cache_init_with_key(int, int, int) {
  return 0;
}
void cache_detach() {}
int cache_store(const char*, const void*, size_t, int, const CacheMeta*) {
  return -1;
}
CacheLease cache_lookup(const char*) {
  return CacheLease{};
}
void cache_release(CacheLease* lease) {
  if (lease) lease->valid = false;
}
int cache_delete(const char*) {
  return -1;
}
void cache_clear_all() {}
int cache_cleanup() {
  return 0;
}
int cache_count() {
  return 0;
}
char* cache_get_copy(const char*, size_t* length, CacheMeta* meta) {
  if (length) *length = 0;
  if (meta) memset(meta, 0, sizeof(*meta));
  return nullptr;
}
char* cache_report() {
  return nullptr;
}
char* cache_url_stats() {
  return nullptr;
}
char* cache_expiration_report() {
  return nullptr;
}
char* cache_status_report() {
  return nullptr;
}
int cache_sanity_check() {
  return 0;
}
int cache_send_hit(int, const CacheLease&) {
  return -1;
}
CacheMeta cache_meta_json(int status) {
  CacheMeta m{};
  strcpy(m.content_type, "json");
  m.status = static_cast<uint32_t>(status);
  return m;
}
