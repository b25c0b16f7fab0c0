// Cache keys and cacheability.
//
//   char key[4096];
//   cache_key_build(key, cap, {host, path, authorization, cookie});
//   int ttl, max_size, storage;
//   if (is_cachable("/api/users", "GET", &ttl, &max_size, &storage)) ...
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a request contributes to its key. Each view may be empty (header absent); none is copied.
struct CacheKeyInput {
  std::string_view host;           // the Host header's value; a port is dropped
  std::string_view path;           // the request target as the pipeline prepared it, query included
  std::string_view authorization;  // the Authorization header's value
  std::string_view cookie;         // the Cookie header's value
};

// Writes the NUL-terminated key into buf (at most cap - 1 characters, fewer when cache_key_max_len
// is smaller) and returns its length. Credentials never enter the key as they are: fingerprint mode
// uses a seeded FNV-1a fingerprint, full-token mode a SHA-256 digest. A key that does not fit ends
// in "#" and a digest of the whole key, so two long keys never collide.
size_t cache_key_build(char* buf, size_t cap, const CacheKeyInput& in);

// Seeded FNV-1a of text as lower-case hex, at most min(out_len - 1, 16) digits.
void auth_fingerprint(const char* text, size_t len, char* out, size_t out_len);
// The seed of this run (chosen at random at first use).
uint64_t auth_fingerprint_seed();

// True when the header block (request head after the request line, CR LF lines) carries a header
// that changes what a backend answers but is not part of the key: X-HTTP-Method-Override,
// X-HTTP-Method, X-Method-Override or X-Forwarded-Host (any letter case). Such a request is neither
// answered from nor stored into the cache, so one client cannot poison the entry for all.
bool cache_unkeyed_inputs(std::string_view header_block);

// Cacheability rules consulted before the configured cache rules: shell-style patterns (fnmatch).
class RouteTable {
 public:
  static constexpr int kCapacity = 256;

  // -1 when the table is full.
  int add(const char* pattern, int ttl, int max_size, int storage, int enabled);
  void reset();
  // The first enabled entry whose pattern matches the path gives ttl, max_size and storage.
  bool match(const char* path, int* ttl, int* max_size, int* storage) const;
  // JSON listing; empty when memory runs out.
  std::string list() const;

 private:
  struct Route {
    char pattern[256];
    int ttl;
    int max_size;
    int storage;
    int enabled;
  };
  // Written by add and reset (start-up and reload, one thread at a time); read by every worker
  // without a lock. An entry is written before the count that covers it is published (release).
  Route routes_[kCapacity];
  std::atomic<int> count_{0};
};

// The process's route table: start-up and reload empty it, GET /routes lists it.
RouteTable& cache_routes();

// 1 when an answer for this path and method may be cached, with the matching rule's values: the
// route table first, then the configured cache rules. The short form consults the process's table.
int is_cachable(const RouteTable& routes, const char* path, const char* method, int* ttl, int* max_size,
                int* storage);
int is_cachable(const char* path, const char* method, int* ttl, int* max_size, int* storage);
// The cache-rule pattern matcher ("*", "*suffix", "prefix*", "*infix*", "infix").
bool cache_rule_matches(const char* pattern, const char* path);

void routes_reset();
std::string routes_list();
