#include "docstore/endpoints_search.h"

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "common/c_ptr.h"
#include "docstore/lookup.h"
#include "docstore/query.h"
#include "docstore/store.h"

namespace {

constexpr std::string_view kPrefix = "/api/v1/search/";
constexpr std::string_view kEmptyQueryAnswer =
    "{\"results\":[],\"total\":0,\"page\":1,\"limit\":20,\"total_pages\":0}";
static_assert(kEmptyQueryAnswer.size() == 60);
// Longest literal key: the cache keeps keys of up to 255 bytes, so this leaves room for the name.
constexpr size_t kLiteralKeyMax = 200;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment decoded once ("+" stays "+"); false on a "%" without two hex digits or when the
// result exceeds cap bytes.
bool decode_segment(std::string_view in, char* out, size_t cap, size_t* len) {
  size_t n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size() || hexval(in[i + 1]) < 0 || hexval(in[i + 2]) < 0) return false;
      c = static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    }
    if (n == cap) return false;
    out[n++] = c;
  }
  *len = n;
  return true;
}

// The value of parameter `name` (NAME= at the start of a segment after the term), decoded once
// ("+" a blank), cut to cap bytes; false when absent.
bool query_value(std::string_view raw, std::string_view name, std::string* out) {
  size_t amp = raw.find('&');
  while (amp != std::string_view::npos) {
    size_t start = amp + 1;
    amp = raw.find('&', start);
    std::string_view seg =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (seg.size() <= name.size() || seg.compare(0, name.size(), name) != 0 || seg[name.size()] != '=')
      continue;
    std::string_view v = seg.substr(name.size() + 1);
    out->clear();
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '+') {
        c = ' ';
      } else if (c == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
        c = static_cast<char>(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
        i += 2;
      }
      out->push_back(c);
    }
    return true;
  }
  return false;
}

// Replaces each element of the answer's "results" by its expansion (an element that cannot be
// expanded stays). false when the answer does not parse.
bool expand_results(const JsonStore& store, std::string_view spec, std::string* answer) {
  JsonPtr root(json_tokener_parse(answer->c_str()));
  if (!root) return false;
  json_object* results = nullptr;
  if (!json_object_object_get_ex(root.get(), "results", &results) ||
      !json_object_is_type(results, json_type_array))
    return false;
  std::string expanded;
  for (size_t i = 0, n = json_object_array_length(results); i < n; ++i) {
    const char* text = json_object_to_json_string(json_object_array_get_idx(results, i));
    expanded.clear();
    if (!text || !json_expand(store, text, spec, &expanded)) continue;
    json_object* e = json_tokener_parse(expanded.c_str());
    if (e) json_object_array_put_idx(results, i, e);
  }
  const char* out = json_object_to_json_string(root.get());
  if (!out) return false;
  answer->assign(out);
  return true;
}

void cached_body(std::string_view body, void* ctx) {
  static_cast<Answer*>(ctx)->body_copy(body);
}

void search_head(Answer* a, const char* x_cache) {
  a->status(200);
  a->line("Access-Control-Allow-Origin: *");
  a->type("application/json");
  a->line(x_cache);
  a->content_length();
}

}  // namespace

size_t docstore_search_key(std::string_view collection, std::string_view raw_query, char* out, size_t cap,
                           uint32_t generation) {
  constexpr std::string_view kLiteral = "search:";
  const size_t literal = kLiteral.size() + collection.size() + 1 + raw_query.size();
  if (generation == 0 && literal <= kLiteralKeyMax && literal < cap &&
      collection.find(':') == std::string_view::npos && raw_query.find('\0') == std::string_view::npos &&
      collection.find('\0') == std::string_view::npos) {
    size_t n = 0;
    for (std::string_view part : {kLiteral, collection, std::string_view(":"), raw_query}) {
      memcpy(out + n, part.data(), part.size());
      n += part.size();
    }
    out[n] = 0;
    return n;
  }
  // After single-document writes the generation joins the digest under another prefix, so answers
  // cached before a write are never found after it (they expire on their own).
  const std::string_view kDigest = generation == 0 ? "search#" : "search@";
  if (cap < kDigest.size() + 2 * SHA256_DIGEST_LENGTH + 1) return 0;
  // name NUL query: the name never holds a NUL, so the split is unambiguous. Targets are short
  // (4095 bytes), so the text is hashed from one bounded buffer.
  char text[64 + 8192];
  if (collection.size() > 63 || raw_query.size() > sizeof text - 68) return 0;
  memcpy(text, collection.data(), collection.size());
  text[collection.size()] = 0;
  memcpy(text + collection.size() + 1, raw_query.data(), raw_query.size());
  size_t tlen = collection.size() + 1 + raw_query.size();
  if (generation != 0) memcpy(text + tlen, &generation, 4), tlen += 4;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text), tlen, md);
  static const char kHex[] = "0123456789abcdef";
  memcpy(out, kDigest.data(), kDigest.size());
  size_t n = kDigest.size();
  for (unsigned char b : md) {
    out[n++] = kHex[b >> 4];
    out[n++] = kHex[b & 15];
  }
  out[n] = 0;
  return n;
}

int docstore_search(const JsonStore& store, std::string_view target, const SearchCacheOps& cache, Answer* a) {
  if (target.substr(0, kPrefix.size()) != kPrefix) return a->error(400, "Invalid collection name"), 0;
  std::string_view rest = target.substr(kPrefix.size());
  std::string_view name = rest.substr(0, rest.find('?'));
  if (name.substr(0, 8) == "/search/") name.remove_prefix(8);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < name.size()) name.remove_prefix(slash + 1);
  // Collection names hold at most 63 bytes: a longer one names no collection, and cutting it
  // could answer for another.
  char coll[64];
  size_t coll_len = 0;
  if (name.empty() || !decode_segment(name, coll, sizeof coll - 1, &coll_len) || coll_len == 0)
    return a->error(400, "Invalid collection name"), 0;
  const size_t q = target.find("?q=");
  if (q == std::string_view::npos) return a->error(400, "Missing q parameter"), 0;
  const std::string_view raw = target.substr(q + 3);
  if (!query_text_decodes(raw)) return a->error(400, "Invalid query"), 0;
  if (raw.empty()) {
    a->json(kEmptyQueryAnswer);
    return 0;
  }
  const std::string_view collection(coll, coll_len);
  char key[256];
  const size_t key_len = docstore_search_key(collection, raw, key, sizeof key,
                                             store.generation(store.collection_find(collection)));
  if (key_len > 0 && cache.lookup && cache.lookup(key, cached_body, a)) {
    // The head is built after the copy: status() starts the head afresh and keeps the body.
    search_head(a, "X-Cache: HIT");
    return 0;
  }

  // Per-thread answer buffer: the pipeline sends the answer before this thread runs another
  // request, and the buffer keeps its capacity, so a search allocates nothing once warm.
  thread_local std::string out;
  json_query(store, collection, raw, &out, QueryForm::kPercentEncoded);
  if (out.empty()) return a->error(500, "Search failed"), 0;
  thread_local std::string spec;
  if (query_value(raw, "expand", &spec) && !spec.empty()) {
    if (spec.size() > 511) spec.resize(511);
    expand_results(store, spec, &out);
  }
  if (key_len > 0 && cache.store) cache.store(key, out, kSearchTtlSeconds);
  search_head(a, "X-Cache: MISS");
  a->body_view(out);
  return 0;
}

int docstore_search_endpoint(const EndpointRequest& req, const SearchCacheOps& cache, Answer* a) {
  return docstore_search(json_store(), req.path, cache, a);
}
