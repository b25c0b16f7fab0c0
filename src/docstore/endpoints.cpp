/*
 * Answers the document store's HTTP requests: it takes parameters from the raw target or a JSON
 * body, calls the store or lookup functions, and writes status and JSON into the Answer. The path
 * handler resolves one document and then applies counting, expansion or projection to it; the
 * admin handlers load files, report on the store, and change single documents or field indexes.
 * Parameters are split before any decoding, so an encoded & cannot end a value. Errors travel in
 * the Answer, and the handlers return 0 either way.
 */
#include "docstore/endpoints.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/c_ptr.h"
#include "common/json_text.h"
#include "core/load_file.h"
#include "docstore/lookup.h"
#include "docstore/store.h"
#include "wire/json_body.h"

namespace {

constexpr std::string_view kPathPrefix = "/api/v1/path/";
constexpr size_t kMaxCollection = 63;
constexpr size_t kMaxId = 31;
constexpr size_t kMaxList = 511;  // fields=, exclude=, expand=, value=
constexpr size_t kMaxName = 255;  // key=, field=, admin parameters

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view cut(std::string_view v, size_t max) {
  return v.size() > max ? v.substr(0, max) : v;
}

// A decoded parameter: the value cut to `max` bytes before decoding.
struct Decoded {
  // Decoding never lengthens its input, so a value cut to at most kMaxList bytes fits here
  // together with its NUL.
  char buf[kMaxList + 1];
  size_t len = 0;
  bool present = false;
  std::string_view view() const { return {buf, len}; }
};

// An absent parameter is a success that leaves present false and the view empty, so false means
// only that a given value did not decode.
bool decode_param(std::string_view params, std::string_view name, size_t max, Decoded* d) {
  std::string_view raw;
  if (!docstore_param(params, name, &raw)) return true;
  d->present = true;
  return docstore_decode(cut(raw, max), true, d->buf, sizeof d->buf, &d->len);
}

void escaped(JsonText* t, std::string_view s) {
  // JsonText::escaped stops at a NUL; names and values here never hold one.
  std::string tmp(s);
  t->escaped(tmp.c_str());
}

}  // namespace

bool docstore_param(std::string_view params, std::string_view name, std::string_view* value) {
  while (true) {
    size_t amp = params.find('&');
    std::string_view seg = params.substr(0, amp);
    // The size test makes seg[name.size()] readable, and requiring = at that spot keeps a search
    // for id from matching idx=5. The first match wins, and its value may be empty.
    if (seg.size() > name.size() && seg.substr(0, name.size()) == name && seg[name.size()] == '=') {
      *value = seg.substr(name.size() + 1);
      return true;
    }
    if (amp == std::string_view::npos) return false;
    params.remove_prefix(amp + 1);
  }
}

bool docstore_decode(std::string_view in, bool plus_is_space, char* out, size_t cap, size_t* len) {
  size_t n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Bounds are tested before each digit is read, so a % within the last two bytes yields -1
      // and is refused. For %2F, hi is 2 and lo is 15, giving 2 * 16 + 15 = 47, a slash.
      int hi = i + 1 < in.size() ? hex(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hex(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // One byte is held back for the terminator: a cap of 4 takes three decoded bytes and refuses a
    // fourth.
    if (n + 1 >= cap) return false;
    out[n++] = c;
  }
  out[n] = '\0';
  *len = n;
  return true;
}

// Finds the document by field when key and value are both present, otherwise by the id segment. An
// id followed by a path is answered at once with that value, so count_only, fields, exclude and
// expand act on whole documents only.
int docstore_path_endpoint(const EndpointRequest& req, Answer* a) {
  std::string_view target = req.path;
  if (target.substr(0, kPathPrefix.size()) != kPathPrefix) {
    a->error(400, "Bad path");
    return 0;
  }
  // If users/7/address/city?fields=name follows the prefix, params is fields=name and the later
  // cuts give collection users, id 7 and path address/city. Splitting off the query first keeps a
  // slash inside a parameter from counting as a path separator.
  std::string_view rest = target.substr(kPathPrefix.size());
  size_t q = rest.find('?');
  std::string_view params = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  std::string_view main = rest.substr(0, q);
  size_t slash = main.find('/');
  std::string_view coll_raw = main.substr(0, slash);
  // Room for 63 bytes each written as %XX, 189 characters, plus the NUL. A longer name is refused
  // rather than cut, since a cut name could select another collection.
  char coll[kMaxCollection * 3 + 1];
  size_t coll_len = 0;
  if (coll_raw.empty() || coll_raw.size() > sizeof coll - 1 ||
      !docstore_decode(coll_raw, false, coll, sizeof coll, &coll_len) || coll_len > kMaxCollection) {
    a->error(400, "Bad collection");
    return 0;
  }
  std::string_view collection(coll, coll_len);

  Decoded key, value, field;
  // These are decoded whichever form the request takes, so a malformed key gives 400 even when the
  // path holds an id.
  if (!decode_param(params, "key", kMaxName, &key) || !decode_param(params, "value", kMaxList, &value) ||
      !decode_param(params, "field", kMaxName, &field)) {
    a->error(400, "Decode error");
    return 0;
  }
  std::string_view doc;
  // Presence decides, not length: an empty key= with value= is still a field lookup, while key
  // alone falls back to the id form.
  if (key.present && value.present) {
    JsonValue v;
    if (json_doc_find_by_field(collection, key.view(), value.view(), field.view(), &v)) doc = v.text;
    doc = v.text;
  } else {
    if (slash == std::string_view::npos) {
      a->error(400, "Missing id");
      return 0;
    }
    std::string_view after = main.substr(slash + 1);
    size_t s2 = after.find('/');
    std::string_view id_text = after.substr(0, s2);
    if (id_text.empty()) {
      a->error(400, "Missing id");
      return 0;
    }
    if (id_text.size() > kMaxId) {
      a->error(400, "Bad id");
      return 0;
    }
    uint32_t id = 0;
    // Text that does not parse as an id is not answered with 400: id_fits sends it to the same 404
    // as an id that no document has.
    bool id_fits = json_parse_id(id_text, &id);
    std::string_view path_raw = s2 == std::string_view::npos ? std::string_view{} : after.substr(s2 + 1);
    // A trailing slash, as in users/7/, leaves path_raw empty and selects the whole document.
    if (!path_raw.empty()) {
      char path[kMaxList + 1];
      size_t path_len = 0;
      if (path_raw.size() > kMaxList) {  // a cut path could name another value
        a->error(404, "Field not found");
        return 0;
      }
      if (!docstore_decode(path_raw, false, path, sizeof path, &path_len)) {
        a->error(400, "Decode error");
        return 0;
      }
      JsonValue v;
      if (!id_fits || !json_doc_get_path(collection, id, std::string_view(path, path_len), &v) ||
          v.text.empty()) {
        a->error(404, "Field not found");
        return 0;
      }
      a->status(200);
      a->type("application/json");
      a->content_length();
      a->line("X-Cache: PATH-FIELD");
      a->body_view(v.text);
      return 0;
    }
    if (!id_fits || !json_doc_get(collection, id, &doc)) doc = {};
  }
  if (doc.empty()) {
    a->error(404, "Not found");
    return 0;
  }

  // atoi needs a terminated string, hence the copy. count_only=1 is answered before the projection
  // parameters are even decoded; 0 or a word without a leading number reads as 0 and goes on.
  std::string_view count_only;
  if (docstore_param(params, "count_only", &count_only) &&
      std::atoi(std::string(cut(count_only, 20)).c_str()) != 0) {
    // One document matched: the count answer of the search API's count-only form, framed.
    a->status(200);
    a->type("application/json");
    a->content_length();
    a->line("X-Count-Only: true");
    a->body_view("{\"total\":1}");
    return 0;
  }
  Decoded fields, exclude, expand;
  if (!decode_param(params, "fields", kMaxList, &fields) ||
      !decode_param(params, "exclude", kMaxList, &exclude) ||
      !decode_param(params, "expand", kMaxList, &expand)) {
    a->error(400, "Decode error");
    return 0;
  }
  std::string body;
  bool made = false;
  // expand wins over fields, and fields over exclude. With both fields and exclude, the exclusion
  // works on the projection, and if it fails the projection is sent as it stands.
  if (expand.len) {
    made = json_expand(doc, expand.view(), &body);
  } else if (fields.len) {
    made = json_project_fields(doc, fields.view(), &body);
    if (made && exclude.len) {
      std::string ex;
      if (json_exclude_fields(body, exclude.view(), &ex)) body.swap(ex);
    }
  } else if (exclude.len) {
    made = json_exclude_fields(doc, exclude.view(), &body);
  }
  a->status(200);
  a->type("application/json");
  a->content_length();
  // A transformation that fails or yields nothing falls back to the entire stored document, still
  // with status 200.
  if (made && !body.empty())
    a->body_string(std::move(body));
  else
    a->body_view(doc);  // the stored text never moves or changes
  return 0;
}

namespace {

std::string_view query_of(const EndpointRequest& req) {
  size_t q = req.path.find('?');
  return q == std::string_view::npos ? std::string_view{} : req.path.substr(q + 1);
}

}  // namespace

int docstore_admin_index(const EndpointRequest& req, Answer* a) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  json_object* c = nullptr;
  json_object* f = nullptr;
  if (!json_object_object_get_ex(doc.get(), "collection", &c) || !json_object_is_type(c, json_type_string) ||
      json_object_get_string_len(c) == 0 || !json_object_object_get_ex(doc.get(), "file", &f) ||
      !json_object_is_type(f, json_type_string) || json_object_get_string_len(f) == 0) {
    a->error(400, "Missing collection or file");
    return 0;
  }
  const char* collection = json_object_get_string(c);
  // json-c reports the full length while strlen stops at the first NUL, so a name of three bytes
  // with a NUL in the middle compares 1 with 3 and is refused.
  if (std::strlen(collection) != static_cast<size_t>(json_object_get_string_len(c))) {
    a->error(400, "Missing collection or file");  // a NUL inside the name
    return 0;
  }
  CheckedFile file;
  if (LoadFile lf = load_file_open(json_object_get_string(f), &file); lf != LoadFile::kOk) {
    a->error(load_file_status(lf), load_file_text(lf));
    return 0;
  }
  MallocPtr<char> text;
  size_t len = 0;
  FileRead r = json_read_file(file.proc_path, json_store().pool_capacity(), &text, &len);
  if (r == FileRead::kCannotOpen || r == FileRead::kNotRegular) {
    a->error(404, "File not found");
    return 0;
  }
  if (r == FileRead::kNoMemory) {
    a->error(500, "Memory error");
    return 0;
  }
  if (r != FileRead::kOk) {
    a->error(500, "Failed to index JSON");
    return 0;
  }
  LoadReport rep;
  if (json_store().index(collection, text.get(), len, &rep) != 0) {
    // Says why and how much: nothing stored is 500 "Failed to index JSON"; a part stored is 507
    // (store full) or 422 (elements or lines that are not documents).
    JsonText t(256 + rep.reason.size() * 6);
    t.add("{\"error\":\"Failed to index JSON\",\"reason\":\"");
    escaped(&t, rep.reason);
    t.add("\",\"loaded\":%d,\"skipped\":%d,\"failed\":%d}\n", rep.stored, rep.skipped,
          rep.rejected + rep.dropped);
    // With 10 stored and 2 rejected the code is 422 and failed is 2. With 10 stored, 2 rejected
    // and 3 dropped it is 507 and failed is 5, because dropped is tested first.
    int code = rep.failed_whole || rep.stored == 0 ? 500 : rep.dropped > 0 ? 507 : 422;
    a->status(code, code == 500 ? "Failed to index JSON" : std::string_view());
    a->type("application/json");
    a->content_length();
    a->body_string(t.str());
    return 0;
  }
  std::string_view name(collection);
  if (name.size() > store_format::kNameCap - 1) name = name.substr(0, store_format::kNameCap - 1);
  JsonText t(128 + name.size() * 6);
  t.add("{\"status\":\"ok\",\"collection\":\"");
  escaped(&t, name);
  t.add("\"}\n");
  a->json_document(t.str(), false, "Memory error");
  return 0;
}

int docstore_admin_stats(const EndpointRequest& req, Answer* a) {
  std::string_view name;
  if (!docstore_param(query_of(req), "collection", &name) || name.empty()) {
    a->error(400, "Missing collection parameter");
    return 0;
  }
  name = cut(name, kMaxName);
  std::string n(name);
  if (n != "*" && json_collection_find(n.c_str()) < 0) {
    a->error(404, "Collection not found");
    return 0;
  }
  std::string body = json_store().stats(n.c_str());
  a->json_document(std::move(body), true, "Memory error");
  return 0;
}

int docstore_admin_list(const EndpointRequest&, Answer* a) {
  JsonText t(256);
  t.add("{\"collections\":[");
  {
    // The inner block ends the reader's life before the answer is written; names and counts are
    // already in t. A reader that is not ready gives an empty list, not an error.
    StoreReader r(json_store());
    if (r.ready()) {
      const store_format::StoreHeader* h = r.header();
      for (uint32_t i = 0; i < h->collection_count; ++i) {
        t.add(i ? ",{\"name\":\"" : "{\"name\":\"");
        t.escaped(h->collections[i].name);
        t.add("\",\"doc_count\":%u}", h->collections[i].count);
      }
    }
  }
  t.add("]}");
  a->json_document(t.str(), true, "Memory error");
  return 0;
}

int docstore_admin_path(const EndpointRequest& req, Answer* a) {
  std::string_view params = query_of(req);
  std::string_view coll, ref;
  if (!docstore_param(params, "collection", &coll) || !docstore_param(params, "path", &ref) || coll.empty() ||
      ref.empty()) {
    a->error(400, "Missing collection or path");
    return 0;
  }
  JsonValue v;
  if (!json_get_path(cut(coll, kMaxName), cut(ref, kMaxName), &v)) {
    a->error(404, "Path not found");
    return 0;
  }
  // The value goes out as a JSON string whatever its type, so the text 5 becomes {"value":"5"}.
  JsonText t(64 + v.text.size() * 6);
  t.add("{\"value\":\"");
  escaped(&t, v.text);
  t.add("\"}");
  a->json_document(t.str(), false, "Memory error");
  return 0;
}

namespace {

// Accepts a non-empty string member without NUL bytes. The view points into memory owned by o, so
// o must outlive it, and *out may have changed even when the result is false.
bool string_member(json_object* o, const char* key, std::string_view* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) return false;
  *out = std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  return !out->empty() && out->find('\0') == std::string_view::npos;
}

// Shared by insert, replace and delete. There is no default case, so a new DocWrite value needs
// its own case or the request ends with no answer written here.
void doc_write_answer(DocWrite w, std::string_view collection, uint32_t id, uint32_t removed, Answer* a) {
  switch (w) {
    case DocWrite::kOk: {
      JsonText t(128 + collection.size() * 6);
      t.add("{\"status\":\"ok\",\"collection\":\"");
      escaped(&t, collection);
      t.add("\",\"id\":%u", id);
      // Insert and replace pass 0 and so never show this member.
      if (removed) t.add(",\"removed\":%u", removed);
      t.add("}\n");
      a->json_document(t.str(), true, "Memory error");
      return;
    }
    case DocWrite::kNoStore:
      return a->error(503, "Document store not running");
    case DocWrite::kNoCollection:
      return a->error(404, "Collection not found");
    case DocWrite::kNotObject:
      return a->error(400, "Document must be a JSON object");
    case DocWrite::kNoId:
      return a->error(400, "Missing id");
    case DocWrite::kExists:
      return a->error(409, "Document exists");
    case DocWrite::kNotFound:
      return a->error(404, "Document not found");
    case DocWrite::kFull:
      return a->error(507, "Store full");
    case DocWrite::kJournal:
      return a->error(500, "Journal write failed");
  }
}

// {"collection":"C","document":{…}}
int doc_put(const EndpointRequest& req, Answer* a, bool replace) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  std::string_view coll;
  json_object* d = nullptr;
  if (!string_member(doc.get(), "collection", &coll) || !json_object_object_get_ex(doc.get(), "document", &d))
    return a->error(400, "Missing collection or document"), 0;
  size_t n = 0;
  // text and coll both point into memory owned by doc, which must therefore stay alive until the
  // store call and the answer are done. The store receives this compact form, not the client's own
  // spacing.
  const char* text = json_object_to_json_string_length(d, JSON_C_TO_STRING_PLAIN, &n);
  if (!text) return a->error(500, "Memory error"), 0;
  uint32_t id = 0;
  DocWrite w = json_store().insert(cut(coll, kMaxName), std::string_view(text, n), replace, &id);
  doc_write_answer(w, cut(coll, kMaxName), id, 0, a);
  return 0;
}

}  // namespace

int docstore_admin_doc_insert(const EndpointRequest& req, Answer* a) {
  return doc_put(req, a, false);
}

int docstore_admin_doc_replace(const EndpointRequest& req, Answer* a) {
  return doc_put(req, a, true);
}

int docstore_admin_doc_delete(const EndpointRequest& req, Answer* a) {
  std::string_view params = query_of(req), coll, idtext;
  if (!docstore_param(params, "collection", &coll) || coll.empty() ||
      !docstore_param(params, "id", &idtext) || idtext.empty())
    return a->error(400, "Missing collection or id"), 0;
  char name[kMaxName + 1];
  size_t nlen = 0;
  // One name byte can take three raw characters, hence the cut at three times kMaxName. A + stays
  // a plus here.
  if (!docstore_decode(cut(coll, kMaxName * 3), false, name, kMaxName, &nlen) || nlen == 0)
    return a->error(400, "Missing collection or id"), 0;
  uint64_t id = 0;
  for (char ch : idtext) {
    // Testing id before the multiplication keeps the 64-bit value from wrapping on long input.
    // 4294967296 passes the loop, since 429496729 is still in range before the last digit, and is
    // refused by the check after it.
    if (ch < '0' || ch > '9' || id > UINT32_MAX) return a->error(400, "Bad id"), 0;
    id = id * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (id > UINT32_MAX) return a->error(400, "Bad id"), 0;
  uint32_t removed = 0;
  std::string_view n(name, nlen);
  DocWrite w = json_store().remove(n, static_cast<uint32_t>(id), &removed);
  doc_write_answer(w, n, static_cast<uint32_t>(id), removed, a);
  return 0;
}

// POST {"collection":"C","field":"PATH"}: builds the index now; later writes keep it.
int docstore_admin_index_field(const EndpointRequest& req, Answer* a) {
  JsonPtr doc = json_body(req, a, true);
  if (!doc) return 0;
  std::string_view coll, field;
  if (!string_member(doc.get(), "collection", &coll) || !string_member(doc.get(), "field", &field))
    return a->error(400, "Missing collection or field"), 0;
  // A long path is refused rather than cut, as a shortened one could name another field.
  if (field.size() > 63) return a->error(400, "Field path longer than 63 bytes"), 0;
  if (json_store().add_index(cut(coll, kMaxName), field) != 0)
    return a->error(500, "Failed to create index"), 0;
  return docstore_admin_index_fields_of(cut(coll, kMaxName), a);
}

// Does not check that the collection exists: the GET handler does so beforehand, and the POST
// handler arrives here only after add_index succeeded.
int docstore_admin_index_fields_of(std::string_view collection, Answer* a) {
  JsonText t(256);
  t.add("{\"collection\":\"");
  escaped(&t, collection);
  t.add("\",\"fields\":[");
  int k = 0;
  for (const std::string& f : json_store().indexes(collection)) {
    // k is 0 only for the first element, so commas fall between elements and an empty list stays
    // valid JSON.
    t.add(k++ ? ",\"" : "\"");
    escaped(&t, f);
    t.add("\"");
  }
  t.add("]}\n");
  a->json_document(t.str(), true, "Memory error");
  return 0;
}

// GET /json/index/fields?collection=C
int docstore_admin_index_fields(const EndpointRequest& req, Answer* a) {
  std::string_view coll;
  if (!docstore_param(query_of(req), "collection", &coll) || coll.empty())
    return a->error(400, "Missing collection parameter"), 0;
  if (json_collection_find(std::string(cut(coll, kMaxName)).c_str()) < 0)
    return a->error(404, "Collection not found"), 0;
  return docstore_admin_index_fields_of(cut(coll, kMaxName), a);
}
