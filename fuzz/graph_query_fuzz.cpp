// libFuzzer target for the public graph routes' parameters (query, node, edges, neighborhood,
// path): any target must give 200 with one valid JSON document, or 400/404, without a sanitizer
// report.
#include <json-c/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "graph/endpoints.cpp"    // NOLINT(bugprone-suspicious-include)
#include "graph/graph_store.cpp"  // NOLINT(bugprone-suspicious-include)
#include "graph/traversal.cpp"    // NOLINT(bugprone-suspicious-include)

namespace {

// Builds the one graph that each input queries; a failed init aborts, since no answer could then
// be checked.
void fill() {
  // The pid moves the key within 0x45000000 to 0x450FFFFF, so fuzzers running side by side seldom
  // pick the same one.
  if (graph_init_shm(64, 256, 1, 0x45000000 + getpid() % 0x100000) != 0) abort();
  const char* props[] = {"{ \"type\": \"user\", \"age\": 30, \"score\": 1.5 }",
                         "{\"age\":300,\"city\":\"a b\"}", "[1,2]",
                         "{ \"score\": -1e308, \"x\": \"\\u0000\" }"};
  for (int i = 0; i < 40; ++i) {
    // Every seventh id holds a quote and a backslash (i = 7 gives q"\7), which an answer must
    // escape to stay valid JSON.
    std::string id = i % 7 == 0 ? "q\"\\" + std::to_string(i) : "n" + std::to_string(i);
    graph_add_node(id, props[i % 4], strlen(props[i % 4]));
  }
  // The pairs repeat every 40 steps: i = 1 and i = 41 both give n1 to n13, so each edge is offered
  // five times.
  for (int i = 0; i < 200; ++i)
    graph_add_edge("n" + std::to_string(i % 40), "n" + std::to_string((i * 13) % 40), "r", "{}", 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs fill() on the first input only.
  static bool ready = (fill(), true);
  (void)ready;
  if (size > 4000) return 0;
  std::string target = "/api/graph/" + std::string(reinterpret_cast<const char*>(data), size);
  EndpointRequest req{"GET", target, "", "", true};
  Answer a;
  graph_public_endpoint(req, &a);
  if (a.code() == 200) {
    std::string body(a.body());
    json_tokener* tok = json_tokener_new();
    json_object* doc = json_tokener_parse_ex(tok, body.c_str(), static_cast<int>(body.size()));
    // A body cut short leaves the tokener at json_tokener_continue, not success, and so aborts
    // too.
    bool ok = json_tokener_get_error(tok) == json_tokener_success;
    json_object_put(doc);
    json_tokener_free(tok);
    if (!ok) abort();
  } else if (a.code() != 400 && a.code() != 404) {
    abort();
  }
  return 0;
}
