/*
 * Answers lookups against the store's indexes and hands back views into the stored text. The
 * public functions open a StoreReader, find a document by id or by the hash of a member name, and
 * pass its text to the path walker of the query engine when a path is given. Only json_expand()
 * parses documents with json-c, because it builds a new one. The overloads without a store forward
 * to the process's instance.
 */
#include "docstore/lookup.h"

#include <json-c/json.h>

#include <cstring>

#include "common/c_ptr.h"

using namespace store_format;

namespace {

constexpr size_t kMaxIdText = 31;
constexpr size_t kMaxExpandSpec = 1023;
constexpr size_t kMaxRefText = 63;
constexpr int kMaxDepth = 128;

// Takes an open reader, so json_expand() can look up many documents under one lock.
bool doc_get(const StoreReader& r, std::string_view collection, uint32_t id, std::string_view* out) {
  DocRef d;
  if (!r.find_id(r.find(collection), id, &d) || d.text.empty()) return false;
  *out = d.text;
  return true;
}

// An empty path means the whole document. The kind is then a fixed kNumber and says nothing about
// the text.
bool value_in(std::string_view doc, std::string_view path, JsonValue* out) {
  if (path.empty()) {
    *out = JsonValue{doc, JsonKind::kNumber};
    return true;
  }
  return json_value_at(doc, path, out);
}

}  // namespace

// Stops at the first other character, so "7/author" gives 7 and "abc" gives 0. The range check
// after each digit also keeps the 64-bit value from overflowing: "4294967296" is refused at its
// last digit.
bool json_parse_id(std::string_view text, uint32_t* id) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  *id = static_cast<uint32_t>(v);
  return true;
}

bool json_doc_get(const JsonStore& s, std::string_view collection, uint32_t id, std::string_view* out) {
  StoreReader r(s);
  return doc_get(r, collection, id, out);
}

bool json_doc_get_path(const JsonStore& s, std::string_view collection, uint32_t id, std::string_view path,
                       JsonValue* out) {
  std::string_view doc;
  if (!json_doc_get(s, collection, id, &doc)) return false;
  // The reader's lock is already released here; the walk relies on stored bytes staying where they
  // are.
  return value_in(doc, path, out);
}

bool json_doc_find_by_field(const JsonStore& s, std::string_view collection, std::string_view key,
                            std::string_view value, std::string_view path, JsonValue* out) {
  StoreReader r(s);
  int c = r.find(collection);
  if (c < 0 || key.empty()) return false;
  uint32_t h = key_hash(key.data(), key.size());
  // Newest entry first; an entry answers only through the document it was made for, so a
  // duplicate id or another collection's document never stands in for it.
  for (uint32_t p = r.field_head(h); p != kNone; p = r.field(p).next) {
    // The hash is compared first because different names can share a chain; the text comparisons
    // then settle it.
    const FieldEntry& e = r.field(p);
    if (e.hash != h || r.pool_text(e.key_offset, e.key_length) != key ||
        r.pool_text(e.value_offset, e.value_length) != value)
      continue;
    uint32_t owner = r.field_owner(e);
    if (owner == kNone || !r.member(owner, c)) continue;
    // The first matching document decides: if path is missing in it the answer is false, and older
    // documents are not tried.
    return value_in(r.at(owner).text, path, out);
  }
  return false;
}

bool json_get_path(const JsonStore& s, std::string_view collection, std::string_view reference,
                   JsonValue* out) {
  // "7/author/name" splits into id 7 and path "author/name"; without a slash the whole text is the
  // id and the path stays empty.
  size_t slash = reference.find('/');
  std::string_view id_text = reference.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : reference.substr(slash + 1);
  uint32_t id = 0;
  if (id_text.size() > kMaxIdText || !json_parse_id(id_text, &id)) return false;
  return json_doc_get_path(s, collection, id, path, out);
}

bool json_expand(const JsonStore& s, std::string_view doc, std::string_view spec, std::string* out) {
  CPtr<json_tokener, json_tokener_free> tok(json_tokener_new_ex(kMaxDepth));
  if (!tok || doc.size() > INT32_MAX) return false;
  JsonPtr src(json_tokener_parse_ex(tok.get(), doc.data(), static_cast<int>(doc.size())));
  if (!src || !json_object_is_type(src.get(), json_type_object)) return false;
  JsonPtr result(json_object_new_object());
  if (!result) return false;
  // A shallow copy: json_object_object_add() takes over a reference, so json_object_get() adds one
  // for the value that src still owns.
  json_object_object_foreach(src.get(), k, v) {
    json_object_object_add(result.get(), k, json_object_get(v));
  }
  if (spec.size() > kMaxExpandSpec) spec = spec.substr(0, kMaxExpandSpec);
  {
    // The block ends the reader's lock before the result is turned into text.
    StoreReader r(s);
    while (!spec.empty()) {
      size_t comma = spec.find(',');
      std::string_view pair = spec.substr(0, comma);
      spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
      size_t colon = pair.find(':');
      if (colon == std::string_view::npos) continue;
      std::string field(pair.substr(0, colon));
      std::string_view coll = pair.substr(colon + 1);
      json_object* m = nullptr;
      // Looked up in result and not in src, so a field named twice finds the object put there the
      // first time and is skipped.
      if (!json_object_object_get_ex(result.get(), field.c_str(), &m)) continue;
      // Only a string or integer member is a reference; its digits are the id.
      if (!json_object_is_type(m, json_type_string) && !json_object_is_type(m, json_type_int)) continue;
      std::string_view ref = json_object_get_string(m);
      if (ref.size() > kMaxRefText) ref = ref.substr(0, kMaxRefText);
      uint32_t id = 0;
      std::string_view target;
      // json_parse_id() reads a text without digits as 0, so the first character is checked here;
      // otherwise "abc" would be replaced by document 0.
      if (ref.empty() || ref[0] < '0' || ref[0] > '9' || !json_parse_id(ref, &id) ||
          !doc_get(r, coll, id, &target))
        continue;
      // The tokener keeps its parse state, so it is reset before each further document.
      json_tokener_reset(tok.get());
      json_object* sub = json_tokener_parse_ex(tok.get(), target.data(), static_cast<int>(target.size()));
      // Adding under an existing name releases the old value and with it the bytes ref points to.
      // A target that does not parse leaves the member as it was.
      if (sub) json_object_object_add(result.get(), field.c_str(), sub);
    }
  }
  size_t len = 0;
  const char* text = json_object_to_json_string_length(result.get(), JSON_C_TO_STRING_SPACED, &len);
  if (!text) return false;
  // The text belongs to result and is copied before result is released.
  out->assign(text, len);
  return true;
}

bool json_doc_get(std::string_view collection, uint32_t id, std::string_view* out) {
  return json_doc_get(json_store(), collection, id, out);
}
bool json_doc_get_path(std::string_view collection, uint32_t id, std::string_view path, JsonValue* out) {
  return json_doc_get_path(json_store(), collection, id, path, out);
}
bool json_doc_find_by_field(std::string_view collection, std::string_view key, std::string_view value,
                            std::string_view path, JsonValue* out) {
  return json_doc_find_by_field(json_store(), collection, key, value, path, out);
}
bool json_get_path(std::string_view collection, std::string_view reference, JsonValue* out) {
  return json_get_path(json_store(), collection, reference, out);
}
bool json_expand(std::string_view doc, std::string_view spec, std::string* out) {
  return json_expand(json_store(), doc, spec, out);
}
