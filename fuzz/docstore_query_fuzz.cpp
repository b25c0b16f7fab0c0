// libFuzzer target for the document query engine: any query text (decoded or percent-encoded) over
// a fixed collection must answer valid JSON without a crash or a sanitizer report; the same bytes
// taken as a stored document must be walked without reading past their end.
#include <json-c/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "docstore/query.h"
#include "docstore/store.h"
// Compiled into the target so the fuzzer sees the engine's branches (the library copy is not
// linked: nothing else here needs it).
#include "docstore/query.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

const JsonStore& fixture() {
  static JsonStore* store = [] {
    auto* s = new JsonStore(0x4A5F0000 + (getpid() & 0xffff));
    if (s->init(8) != 0) abort();
    static const char kBooks[] = R"([
      {"id":3,"title":"The Hobbit","author":{"name":"Tolkien","tags":["a","b"]},"year":1937,"price":10,"on":true},
      {"id":1,"title":"Dune \"x\"","author":{"name":"Herbert"},"year":1965,"price":"10","on":false,"n":null},
      {"id":2,"title":"Emma","year":1815,"price":4.25,"list":[1,[2,{"k":"v"}],3],"e":""},
      {"id":3,"title":"Dup","year":-1e3,"price":1e308,"deep":{"a":{"b":{"c":[[[1]]]}}}},
      {"entity_id":"7","title":"Ubik","year":1969,"price":0.1}
    ])";
    if (s->index("books", kBooks, sizeof kBooks - 1) != 0) abort();
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const JsonStore& store = fixture();
  const QueryForm form = data[0] & 1 ? QueryForm::kPercentEncoded : QueryForm::kDecoded;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  json_query(store, "books", text, &out, form);
  json_tokener* tok = json_tokener_new();
  json_object* parsed = json_tokener_parse_ex(tok, out.c_str(), static_cast<int>(out.size()));
  bool whole = parsed && json_tokener_get_error(tok) == json_tokener_success &&
               static_cast<size_t>(json_tokener_get_parse_end(tok)) == out.size();
  json_object_put(parsed);
  json_tokener_free(tok);
  if (!whole) abort();

  // The input as a document: heap copy of exactly its bytes, so a read past the end is reported.
  char* doc = static_cast<char*>(malloc(size));
  memcpy(doc, data, size);
  std::string_view d(doc, size);
  if (json_value_end(doc, doc + size) > doc + size) abort();
  JsonValue v;
  if (json_value_at(d, "a/0/b", &v) && (v.text.data() < doc || v.text.data() + v.text.size() > doc + size))
    abort();
  std::string r;
  json_project_fields(d, "a,b/1,c", &r);
  json_exclude_fields(d, "a", &r);
  JsonFilter f;
  if (json_filter_parse("a>=1", &f)) json_filter_match(d, f);
  free(doc);
  return 0;
}
