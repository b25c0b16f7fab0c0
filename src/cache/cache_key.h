// Cache keys and cacheability.
//
//   char key[4096];
//   cache_key_build(key, cap, host, host_len, path, path_len, auth, auth_len, cookie, cookie_len);
//   int ttl, max_size, storage;
//   if (is_cachable("/api/users", "GET", &ttl, &max_size, &storage)) ...
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the NUL-terminated key and returns its length. Credentials never enter the key as they
// are: fingerprint mode uses a seeded FNV-1a fingerprint, full-token mode a SHA-256 digest. A key
// that does not fit ends in "#" and a digest of the whole key, so two long keys never collide.
size_t cache_key_build(char* buf, size_t cap, const char* host, size_t host_len, const char* base,
                       size_t base_len, const char* auth, size_t auth_len, const char* cookie,
                       size_t cookie_len);

// Seeded FNV-1a of text as lower-case hex, at most min(out_len - 1, 16) digits.
void auth_fingerprint(const char* text, size_t len, char* out, size_t out_len);
// The seed of this run (chosen at random at first use).
uint64_t auth_fingerprint_seed();

// 1 when an answer for this path and method may be cached, with the matching rule's values.
int is_cachable(const char* path, const char* method, int* ttl, int* max_size, int* storage);
// The cache-rule pattern matcher ("*", "*suffix", "prefix*", "*infix*", "infix").
bool cache_rule_matches(const char* pattern, const char* path);

void routes_reset();
// Adds a route table entry; -1 when the table (256) is full.
int routes_add(const char* pattern, int ttl, int max_size, int storage, int enabled);
char* routes_list();
