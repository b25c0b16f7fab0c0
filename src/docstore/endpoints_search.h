// The public search route of the document store:
//   GET /api/v1/search/COLLECTION?q=TERM&sort=year&limit=5
// runs a query (docstore/query.h) and keeps its answer for 60 seconds in the response cache.
//
// The target is read raw: the query text is split at its own "&" and each value is decoded once,
// so an escaped "&", quote or NUL stays inside its value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/answer.h"

class JsonStore;

// The answer cache, handed in by the caller that installs the route (the response cache is an
// engine of the same layer as this one, so it is not reached from here directly).
struct SearchCacheOps {
  // Calls use(body, ctx) while the entry is pinned; false on a miss or an empty body.
  bool (*lookup)(const char* key, void (*use)(std::string_view body, void* ctx), void* ctx);
  void (*store)(const char* key, std::string_view body, int ttl_seconds);
};

// Seconds a search answer is kept.
constexpr int kSearchTtlSeconds = 60;

// The cache key of a search: "search:COLLECTION:RAW_QUERY" while it is short and the name holds no
// ":" (otherwise "a" + "b:c" and "a:b" + "c" would meet); else "search#" and the SHA-256 of name,
// NUL and query, so distinct searches never share an entry. Returns the length (0 when out is too
// small for the digest form, cap >= 72 always suffices).
// A generation above 0 (the collection had single-document writes) always takes a digest form of
// its own, "search@" and the SHA-256 of name, NUL, query and the generation.
size_t docstore_search_key(std::string_view collection, std::string_view raw_query, char* out, size_t cap,
                           uint32_t generation = 0);

// The route on a store: `target` is the request target as received.
int docstore_search(const JsonStore& store, std::string_view target, const SearchCacheOps& cache, Answer* a);

// The route on the process's store.
int docstore_search_endpoint(const EndpointRequest& req, const SearchCacheOps& cache, Answer* a);
