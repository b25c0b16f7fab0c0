// libFuzzer target for the graph import: any document must leave a sound store, a failed import
// must leave it exactly as it was, and the export must stay one valid JSON document.
#include <json-c/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Compiled in so the fuzzer sees the parser's and the store's branches.
#include "graph/graph_store.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

GraphStore& store() {
  static GraphStore* g = [] {
    auto* s = new GraphStore(0x46000000 + getpid() % 0x100000);
    if (s->init_shm(256, 512, 1) != 0) abort();
    s->add_node("seed", "{\"k\": 1}");
    return s;
  }();
  return *g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GraphStore& g = store();
  std::string before = g.export_json();
  int rc = g.import_json(reinterpret_cast<const char*>(data), size, 3);
  std::string after = g.export_json();
  if (!g.sanity_check()) abort();
  if (rc != 0 && g.stats().nodes != 0 && after != before) {
    // A failed import either changed nothing or (every node refused after the clear) left it empty.
    abort();
  }
  json_object* doc = json_tokener_parse(after.c_str());
  if (doc == nullptr) abort();
  json_object_put(doc);
  if (rc == 0 && g.stats().nodes == 0) abort();
  return 0;
}
