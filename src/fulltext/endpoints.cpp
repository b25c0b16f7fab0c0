/*
 * Turns HTTP requests for the full-text indexes into calls on the index functions and writes the
 * outcome into the Answer. Handlers that take a body parse it as JSON and borrow strings from the
 * parsed tree, which must therefore live until the reply is built; the others read their arguments
 * from the request path. Input is checked before an index is touched, and the first failed check
 * fills in an error and ends the handler. Every handler returns 0, so failure shows only in the
 * Answer.
 */
#include "fulltext/endpoints.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/c_ptr.h"
#include "common/json_text.h"
#include "fulltext/fulltext.h"
#include "wire/request.h"

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;

// Counts raw query bytes, before percent-decoding; the public search cuts longer queries off.
constexpr size_t kMaxQuery = 255;
constexpr size_t kMaxPublicName = 62;
constexpr size_t kMaxAdminName = 63;

enum class Body { kOk, kNone, kInvalid };

// The request body parsed as one JSON value (the whole body).
Body parse_body(const EndpointRequest& req, JsonPtr* out) {
  // An absent body and an empty one are treated alike, and get a different message from malformed
  // JSON.
  if (!req.has_body || req.body.empty()) return Body::kNone;
  TokenerPtr tok(json_tokener_new());
  if (!tok) return Body::kInvalid;
  json_object* v = json_tokener_parse_ex(tok.get(), req.body.data(), static_cast<int>(req.body.size()));
  // Input that ends inside a value, such as {"name": , gives a null result with the error
  // json_tokener_continue and so counts as invalid. A body of null is refused too, since json-c
  // represents it by a null pointer.
  if (v == nullptr || json_tokener_get_error(tok.get()) != json_tokener_success) {
    if (v) json_object_put(v);
    return Body::kInvalid;
  }
  // From here on *out owns the tree; on the other paths it is left untouched.
  out->reset(v);
  return Body::kOk;
}

// True means the error answer is already written and the handler must return at once. The comma
// expressions write the error, then yield true.
bool body_error(Body b, Answer* a) {
  if (b == Body::kNone) return a->error(400, "No body"), true;
  if (b == Body::kInvalid) return a->error(400, "Invalid JSON"), true;
  return false;
}

// Null when o is no object, or the member is absent or not a string. The pointer belongs to o's
// tree and is valid only as long as that tree.
const char* member_string(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v) ||
      !json_object_is_type(v, json_type_string))
    return nullptr;
  return json_object_get_string(v);
}

// An "id" member that is an integer in 0…4294967295 (anything else would wrap onto another id).
bool member_id(json_object* o, uint32_t* id) {
  json_object* v = nullptr;
  if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, "id", &v) ||
      !json_object_is_type(v, json_type_int))
    return false;
  // errno may still hold a value from an earlier call, which would make the test below reject a
  // good id.
  errno = 0;
  int64_t x = json_object_get_int64(v);
  // Without the range test the cast would turn 4294967296 into id 0 and -1 into 4294967295.
  if (errno != 0 || x < 0 || x > 0xFFFFFFFFLL) return false;
  // json-c caps larger values at INT64_MAX; 0…2^32-1 is well inside.
  *id = static_cast<uint32_t>(x);
  return true;
}

// The plain form: 200, application/json, no length, the text and a line feed.
void plain_json(Answer* a, JsonText& t) {
  t.add("\n");
  a->json_document(t.str(), false, "Internal Server Error");
}

// The name after "?index=" in a route, taken literally (no decoding, "&" included), at most 63 bytes.
std::string_view index_after(std::string_view path) {
  // Finds the name only as the first parameter: "?x=1&index=docs" gives an empty view, which
  // callers answer like a missing one. The 7 skips "?index=" itself, and the view points into the
  // path.
  size_t at = path.find("?index=");
  if (at == std::string_view::npos) return {};
  return path.substr(at + 7, kMaxAdminName);
}

}  // namespace

int ft_admin_index_create(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  if (body_error(parse_body(req, &doc), a)) return 0;
  const char* name = member_string(doc.get(), "name");
  if (!name || !*name) return a->error(400, "Missing name"), 0;
  const char* lang = member_string(doc.get(), "language");
  // A language that is absent or not a string falls back to English without an error.
  if (!lang) lang = "en";
  int64_t size_mb = 64;
  json_object* v = nullptr;
  // The root is known to be an object here, because member_string found a name in it.
  if (json_object_object_get_ex(doc.get(), "size_mb", &v)) {
    if (!json_object_is_type(v, json_type_int)) return a->error(500, "Failed to create index"), 0;
    size_mb = json_object_get_int64(v);
  }
  FtScoring scoring = FtScoring::kTfIdf;
  if (json_object_object_get_ex(doc.get(), "scoring", &v)) {
    // Read again through member_string so that a number or null is refused instead of silently
    // leaving the default.
    const char* sc = member_string(doc.get(), "scoring");
    if (!sc || !ft_scoring_parse(sc, &scoring)) return a->error(400, "Invalid scoring (tfidf or bm25)"), 0;
  }
  // Scoring was validated above, so a bad value creates no index. It is set afterwards because
  // ft_set_scoring addresses the index by name.
  if (ft_index_create(name, lang, size_mb) != 0) return a->error(500, "Failed to create index"), 0;
  ft_set_scoring(name, scoring);
  JsonText t(256);
  t.add("{\"status\":\"ok\",\"index\":\"");
  // Request text goes through escaped, not add: add takes a printf format, and a % or a quote in
  // the name would corrupt the reply.
  t.escaped(name);
  t.add("\",\"lang\":\"");
  t.escaped(lang);
  t.add("\",\"size_mb\":%lld", static_cast<long long>(size_mb));
  t.add(scoring == FtScoring::kBm25 ? ",\"scoring\":\"bm25\"}" : "}");
  plain_json(a, t);
  return 0;
}

int ft_admin_index_list(const EndpointRequest&, Answer* a) {
  std::string text;
  // Drops whatever a failed listing had already written, so no partial JSON goes out.
  if (ft_index_list(&text) != 0) text.clear();
  a->json_document(std::move(text), true, "Failed to list indexes");
  return 0;
}

int ft_admin_index_stats(const EndpointRequest& req, Answer* a) {
  std::string_view name = index_after(req.path);
  if (name.empty()) return a->error(400, "Missing index parameter"), 0;
  std::string text;
  if (ft_index_info(name, &text) != 0) return a->error(404, "Index not found"), 0;
  a->json_document(std::move(text), true, "Index not found");
  return 0;
}

int ft_admin_index_drop(const EndpointRequest& req, Answer* a) {
  std::string_view name = index_after(req.path);
  if (name.empty()) return a->error(400, "Missing index parameter"), 0;
  if (ft_index_drop(name) != 0) return a->error(404, "Index not found"), 0;
  // The view is not NUL-terminated, and escaped is given a C string.
  std::string n(name);
  JsonText t(128);
  t.add("{\"status\":\"ok\",\"index\":\"");
  t.escaped(n.c_str());
  t.add("\"}");
  plain_json(a, t);
  return 0;
}

int ft_admin_add(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  if (body_error(parse_body(req, &doc), a)) return 0;
  const char* index = member_string(doc.get(), "index");
  const char* content = member_string(doc.get(), "content");
  uint32_t id = 0;
  if (!index || !content || !member_id(doc.get(), &id))
    return a->error(400, "Missing index, id, or content"), 0;
  json_object* c = nullptr;
  json_object_object_get_ex(doc.get(), "content", &c);
  std::string_view text(content, static_cast<size_t>(json_object_get_string_len(c)));
  if (ft_add(index, id, text) != 0) return a->error(500, "Failed to add document"), 0;
  JsonText t(128);
  t.add("{\"status\":\"ok\",\"doc_id\":%u,\"index\":\"", id);
  t.escaped(index);
  t.add("\"}");
  plain_json(a, t);
  return 0;
}

int ft_admin_batch(const EndpointRequest& req, Answer* a) {
  JsonPtr doc;
  if (body_error(parse_body(req, &doc), a)) return 0;
  const char* index = member_string(doc.get(), "index");
  json_object* docs = nullptr;
  if (!index || !json_object_object_get_ex(doc.get(), "documents", &docs) ||
      !json_object_is_type(docs, json_type_array))
    return a->error(400, "Missing index or documents"), 0;
  size_t total = json_object_array_length(docs);
  int added = 0;
  for (size_t i = 0; i < total; ++i) {
    json_object* e = json_object_array_get_idx(docs, i);
    const char* content = member_string(e, "content");
    uint32_t id = 0;
    // An unusable entry is skipped, not fatal. Of three documents with one lacking an id, the
    // other two are still added and the reply says added 2, total 3, with status ok.
    if (!content || !member_id(e, &id)) continue;
    json_object* c = nullptr;
    json_object_object_get_ex(e, "content", &c);
    if (ft_add(index, id, std::string_view(content, static_cast<size_t>(json_object_get_string_len(c)))) == 0)
      ++added;
  }
  JsonText t(128);
  t.add("{\"status\":\"ok\",\"added\":%d,\"total\":%d,\"index\":\"", added, static_cast<int>(total));
  t.escaped(index);
  t.add("\"}");
  plain_json(a, t);
  return 0;
}

int ft_admin_search(const EndpointRequest& req, Answer* a) {
  size_t at = req.path.find("?q=");
  if (at == std::string_view::npos) return a->error(400, "Missing query parameter"), 0;
  // Everything after "?q=" belongs to the query, "&" included; the public search stops at "&"
  // instead.
  std::string_view raw = req.path.substr(at + 3);
  std::string q(raw.size() + 1, '\0');
  size_t n = percent_decode(raw, q.data(), q.size());
  q.resize(n);
  // An encoded %00 becomes a real NUL, at which the log line below would end early.
  if (q.find('\0') != std::string::npos) return a->error(400, "Invalid query"), 0;
  printf("🔍 Admin search: '%s'\n", q.c_str());
  FtSearchResult r = ft_search("admin", q);
  // A search that did not run is an error here, whereas the public search answers it with an empty
  // result.
  if (!r.searched || r.text.empty()) return a->error(500, "Search failed"), 0;
  a->json(r.text);  // the thread's search buffer, sent before this thread searches again
  return 0;
}

int ft_admin_stats(const EndpointRequest& req, Answer* a) {
  size_t at = req.path.find('?');
  char name[256];
  // Unlike index_after, this finds the parameter at any position in the query string. A length of
  // 0 covers a route without "?" as well as an absent or empty value.
  size_t n =
      at == std::string_view::npos ? 0 : query_param(req.path.substr(at + 1), "index", name, sizeof name);
  if (n == 0) return a->error(400, "Missing 'index' parameter"), 0;
  std::string text;
  if (ft_stats(std::string_view(name, n), &text) != 0) return a->error(500, "Failed to get stats"), 0;
  a->json_document(std::move(text), true, "Failed to get stats");
  return 0;
}

int ft_admin_pools_stats(const EndpointRequest&, Answer* a) {
  std::string text;
  if (pools_stats(1, &text) != 0) text.clear();
  a->json_document(std::move(text), true, "Failed to get stats");
  return 0;
}

int ft_admin_pools_clear(const EndpointRequest&, Answer* a) {
  pools_clear(1);
  a->status(200);
  // The view refers to a string literal, so it outlives the handler.
  a->body_view("{\"status\":\"ok\"}\n");
  return 0;
}

int ft_public_search(const EndpointRequest& req, Answer* a) {
  constexpr std::string_view kPrefix = "/api/search/";
  std::string_view target = req.path;
  // The min keeps substr from throwing when the path is shorter than the prefix. The prefix itself
  // is not compared.
  std::string_view rest = target.substr(std::min(target.size(), kPrefix.size()));
  std::string_view raw_name = rest.substr(0, rest.find('?'));
  char name[256];
  // The cut cannot harm an acceptable name: 62 bytes, all percent-encoded, take 186 raw bytes.
  size_t name_len = percent_decode(raw_name.substr(0, 200), name, sizeof name);
  // Runs before the length rule, so an overlong name with a line feed gets a 400 and not the
  // fallback index.
  for (size_t i = 0; i < name_len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The name goes into the X-Index header line.
    if (c < 0x20 || c == 0x7F) return a->error(400, "Invalid index name"), 0;
  }
  // An empty or overlong name selects "main", and X-Index then reports "main". The view points
  // into name, which lives until the handler returns.
  std::string_view index =
      name_len >= 1 && name_len <= kMaxPublicName ? std::string_view(name, name_len) : "main";
  size_t at = target.find("?q=");
  if (at == std::string_view::npos) return a->error(400, "Missing q parameter"), 0;
  std::string_view raw = target.substr(at + 3);
  // Split at "&" before decoding, so an encoded %26 stays part of the query. Without an "&" find
  // returns npos, and min leaves the 255-byte limit.
  raw = raw.substr(0, std::min(raw.find('&'), kMaxQuery));
  char q[kMaxQuery + 1];
  size_t qn = percent_decode(raw, q, sizeof q);
  if (memchr(q, 0, qn) != nullptr) return a->error(400, "Invalid query"), 0;
  FtSearchResult r = ft_search(index, std::string_view(q, qn));
  a->status(200);
  a->type("application/json");
  a->line("X-Cache: FT-SEARCH");
  a->line_printf("X-Index: %.*s", static_cast<int>(index.size()), index.data());
  a->content_length();
  if (r.searched && !r.text.empty())
    a->body_view(r.text);  // the thread's search buffer, sent before this thread searches again
  else
    a->body_view("{\"results\":[],\"total\":0}");
  return 0;
}
