// The public query route over the process's store: filters, paging, the limit clamp and the sort.
#include "graph/endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "graph/graph_store.h"

namespace {

struct PublicRoutes : ::testing::Test {
  static void SetUpTestSuite() {
    // The pid in the key gives test processes running side by side different segments. The setup
    // runs once for the suite, and the clear makes p1 to p5 take indexes 0 to 4, which the
    // expected strings below depend on, so a new node belongs at the end.
    ASSERT_EQ(graph_init_shm(64, 64, 1, 0x48000000 + getpid() % 0x100000), 0);
    graph_clear();
    const char* nodes[][2] = {
        {"p1", "{ \"type\": \"user\", \"city\": \"Paris\", \"age\": 30, \"score\": 2 }"},
        {"p2", "{\"type\":\"user\",\"city\":\"Paris\",\"age\":300,\"score\":9}"},
        {"p3",
         "{ \"type\": \"admin\", \"city\": \"Lyon\", \"age\": 30, \"score\": 5, \"note\": \"superuser\" }"},
        {"p4", "{ \"type\": \"user\", \"city\": \"Paris\", \"age\": 3, \"score\": \"x\" }"},
        {"p5", "{ \"type\": \"user\", \"city\": \"Paris\", \"age\": 30, \"score\": 2 }"},
    };
    for (auto& n : nodes) ASSERT_EQ(graph_add_node(n[0], n[1], std::strlen(n[1])), 0);
  }
  // The node indexes listed by GET /api/graph/<target>, in answer order, and the tail of the answer.
  std::string get(const std::string& target, int* code = nullptr) {
    std::string path = "/api/graph/" + target;
    EndpointRequest req{"GET", path, "", "", true};
    Answer a;
    graph_public_endpoint(req, &a);
    if (code) *code = a.code();
    return std::string(a.body());
  }
  std::string ids(const std::string& target) {
    std::string body = get(target), out;
    // Skips the six characters of "node_ with its opening quote and takes what precedes the
    // closing quote: "node_3" adds "3 ". An answer without a total makes the last substr throw, so
    // an error answer can't pass for an empty list.
    for (size_t at = 0; (at = body.find("\"node_", at)) != std::string::npos; at += 6)
      out += body.substr(at + 6, body.find('"', at + 6) - at - 6) + " ";
    return out + body.substr(body.find("],\"total\""));
  }
};

TEST_F(PublicRoutes, QueryFiltersPagesAndSorts) {
  // The total counts matches only until the page is full: limit=2&offset=2 skips two, lists two
  // and reports 4, though five nodes match. An offset past the end scans them all and reports 5.
  struct {
    const char* target;
    // When sorting by score, p4's string comes before the numbers going up and after them going
    // down. The tie of p1 and p5 stays in index order both ways.
    const char* want;
  } cases[] = {
      {"query", "0 1 2 3 4 ],\"total\":5,\"limit\":100,\"offset\":0}\n"},
      {"query?type=user", "0 1 2 3 4 ],\"total\":5,\"limit\":100,\"offset\":0}\n"},  // "superuser" holds it
      {"query?filter=age:30", "0 2 4 ],\"total\":3,\"limit\":100,\"offset\":0}\n"},  // not 300, not 3
      {"query?filter=city:Paris&filter=age:300", "1 ],\"total\":1,\"limit\":100,\"offset\":0}\n"},
      {"query?filter=nocolon&filter=type:admin", "2 ],\"total\":1,\"limit\":100,\"offset\":0}\n"},
      {"query?limit=2&offset=2", "2 3 ],\"total\":4,\"limit\":2,\"offset\":2}\n"},
      {"query?limit=-5", "0 ],\"total\":1,\"limit\":1,\"offset\":0}\n"},
      {"query?limit=99999&offset=1000000000000", "],\"total\":5,\"limit\":1000,\"offset\":1000000000000}\n"},
      {"query?sort=score", "3 0 4 2 1 ],\"total\":5,\"limit\":100,\"offset\":0}\n"},
      {"query?sort=score&sort_dir=desc", "1 2 0 4 3 ],\"total\":5,\"limit\":100,\"offset\":0}\n"},
      {"query?xlimit=1&filter=city%3AParis", "0 1 3 4 ],\"total\":4,\"limit\":100,\"offset\":0}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ids(c.target), c.want);
  }
  // 33 filters: the 33rd (which no node holds) is never read.
  std::string many = "query?";
  // Node 2 is absent here although type=user lists it: a filter compares the named member, and
  // p3's type is admin.
  for (int i = 0; i < 32; ++i) many += "filter=type:user&";
  EXPECT_EQ(ids(many + "filter=type:nobody"), "0 1 3 4 ],\"total\":4,\"limit\":100,\"offset\":0}\n");
}

TEST_F(PublicRoutes, ParametersStartASegment) {
  // The id= inside uid=p2 comes first, so a plain text search would answer with p2.
  EXPECT_EQ(get("node?uid=p2&id=p1").substr(0, 12), "{\"id\":\"p1\",\"");
  EXPECT_EQ(get("nodes?id=p%31").substr(0, 12), "{\"id\":\"p1\",\"");
  int code = 0;
  get("node?uid=p1", &code);
  EXPECT_EQ(code, 400);
  get("elsewhere", &code);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(get("edges?id=nobody"), "{\"id\":\"nobody\",\"edges\":[],\"total\":0}\n");
}

}  // namespace
