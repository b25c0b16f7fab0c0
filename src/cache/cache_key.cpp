#include "cache/cache_key.h"

#include <cstdlib>
#include <cstring>

size_t cache_key_build(char* buf, size_t cap, const char*, size_t, const char* base, size_t base_len,
                       const char*, size_t, const char*, size_t) {
  if (cap == 0) return 0;
  size_t n = base_len < cap - 1 ? base_len : cap - 1;
  if (n) memcpy(buf, base, n);
  buf[n] = 0;
  return n;
}
void auth_fingerprint(const char*, size_t, char* out, size_t out_len) {
  if (out_len) out[0] = 0;
}
uint64_t auth_fingerprint_seed() {
  return 0;
}
int is_cachable(const char*, const char*, int*, int*, int*) {
  return 0;
}
bool cache_rule_matches(const char*, const char*) {
  return false;
}
void routes_reset() {}
int routes_add(const char*, int, int, int, int) {
  return -1;
}
char* routes_list() {
  return nullptr;
}
