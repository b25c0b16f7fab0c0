/*
 * Exercises the graph store from single adds to concurrent use: lookups, edge lists, JSON export
 * and import, reopening a mapped file, breadth-first walks and shortest paths. Most tests build a
 * Graph over a shared memory segment with its own key, add through its helpers, which check the
 * region after the add, and read the results back through the store. Walks run inside read(),
 * which hands a GraphView to a callback, and keep their state in the calling thread's scratch. The
 * mapped-file tests open a store on a temporary path instead, and one edits the file's bytes
 * through the layout constants.
 */
#include "graph/graph_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "graph/traversal.h"

using namespace graph_format;

namespace {

// Gives each call in a process a new key. The low 16 bits of the pid pick a block of 64 keys and n
// walks through it: pid 1000 starts at 0x4700FA00, then 0x4700FA01. After 64 calls the keys would
// run into the block of the next pid.
int test_key() {
  static int n = 0;
  return 0x47000000 + (getpid() % 0x10000) * 64 + n++;
}

// A store in its own segment; every test checks the region after each mutation.
struct Graph {
  GraphStore g{test_key()};
  explicit Graph(uint32_t nodes = 64, uint32_t edges = 256, uint32_t pool_mb = 1) {
    // A constructor can't use ASSERT_EQ, which returns on failure, so a failed init is recorded
    // and the test goes on.
    EXPECT_EQ(g.init_shm(nodes, edges, pool_mb), 0);
  }
  int node(const std::string& id, const char* props = "{}") {
    // The region is checked whether or not the add succeeded: a refused add must leave it sound
    // too. The code is handed back for the caller to judge.
    int rc = g.add_node(id, props);
    EXPECT_TRUE(g.sanity_check()) << "after add_node " << id;
    return rc;
  }
  int edge(const std::string& a, const std::string& b, const char* rel = "r", const char* props = nullptr) {
    int rc = g.add_edge(a, b, rel, props);
    EXPECT_TRUE(g.sanity_check()) << "after add_edge " << a << "->" << b;
    return rc;
  }
  // Names the far end of each edge in list order: the target for outgoing edges (dir 0), the
  // source for any other dir. Order matters to callers, which compare whole vectors.
  std::vector<std::string> out_targets(const std::string& id, int dir = 0) {
    std::vector<uint32_t> idx;
    std::vector<std::string> names;
    g.get_edges(id, dir, &idx);
    for (uint32_t e : idx) {
      GraphEdgeInfo info;
      EXPECT_EQ(g.edge_at(e, &info), 0);
      names.push_back(dir == 0 ? info.to : info.from);
    }
    return names;
  }
};

// A 4-character id whose slot is `slot`: djb2 of 4 bytes is 5381·33⁴ + Σ c·33^k, and bytes 32…126
// reach every residue, so a full table can be filled without probing.
std::string id_for_slot(uint32_t slot) {
  const uint64_t w[4] = {35937, 1089, 33, 1};
  // The product exceeds 32 bits and wraps, which does no harm, as only the low bits picked by
  // kHashMask count.
  uint32_t base = 5381u * 35937u * 33u;
  uint64_t r = (slot - base) & kHashMask;
  // 37060 is the sum of the four weights, so lo is the smallest sum four bytes of at least 32 can
  // give.
  const uint64_t lo = 32 * 37060;
  // The smallest sum not below lo that leaves the remainder r. With 262144 slots and r = 0 that is
  // 5 · 262144 = 1310720.
  uint64_t t = r + ((lo - r + kHashSize - 1) / kHashSize) * kHashSize;
  std::string id(4, ' ');
  for (int i = 0; i < 4; ++i) {
    uint64_t rest = 0;
    for (int j = i + 1; j < 4; ++j) rest += w[j];
    // Takes as much as this byte can carry while leaving 32 for each later one, so the subtraction
    // can't go below zero. For 1310720 the bytes come out as 35, 47, 51 and 59: 1257795 + 51183 +
    // 1683 + 59 gives the sum back.
    uint64_t c = (t - 32 * rest) / w[i];
    if (c > 126) c = 126;
    id[i] = static_cast<char>(c);
    t -= c * w[i];
  }
  return id;
}

// The pid keeps test processes that run at the same time out of each other's files.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "/graph_" + std::to_string(getpid()) + "_" + name;
}

TEST(GraphFormat, RegionSizeAndOffsets) {
  // The sizes are written out as numbers rather than built from the record types, so a changed
  // header, a node record other than 112 bytes or an edge record other than 64 fails here instead
  // of silently moving the tables of existing files.
  EXPECT_EQ(kNodeTableOffset, 1049296u);
  EXPECT_EQ(edge_table_offset(100000), 1049296u + 112u * 100000);
  EXPECT_EQ(region_size(100000, 500000, 256ull << 20),
            1049296ull + 112 * 100000 + 64 * 500000 + (256ull << 20));
  // The documented hash: djb2 over signed bytes, low 18 bits.
  uint32_t h = 5381;
  // The byte 0xe9 must count as -23. Read as unsigned it would add 233, which is 256 more, and the
  // id would land in another slot.
  for (char c : std::string("user\xe9"))
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  EXPECT_EQ(id_slot("user\xe9", 5), h & 0x3FFFF);
}

TEST(GraphStore, RefusesCapacitiesItCannotAddress) {
  GraphStore g(test_key());
  // One node more than the hash table has slots.
  EXPECT_EQ(g.init_shm(kHashSize + 1, 10, 1), -1);
  EXPECT_EQ(g.init_shm(1000, 100000000, 1), -1);  // 6.4 GB of edges: past 4 GiB of u32 offsets
  // A pool of 4096 MB is 4 GiB by itself, before the tables are added.
  EXPECT_EQ(g.init_shm(1000, 1000, 4096), -1);
  EXPECT_FALSE(g.ready());
  // After a refused init, calls must fail or come back empty rather than reach for a region that
  // was never set up.
  EXPECT_EQ(g.add_node("a", "{}"), -1);
  EXPECT_TRUE(g.export_json().empty());
}

TEST(GraphStore, SegmentIsOwnerOnly) {
  Graph t;
  struct shmid_ds ds;
  // The mask drops the status flags that the system keeps above the nine permission bits.
  ASSERT_EQ(shmctl(t.g.shm_id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
}

TEST(GraphStore, AddsLooksUpAndRefusesRepeatsAndBadTexts) {
  Graph t;
  EXPECT_EQ(t.node("a", "{\"age\": 30}"), 0);
  EXPECT_EQ(t.node("a", "{}"), -1);
  EXPECT_EQ(t.node("", "{}"), -1);
  struct {
    const char* text;
    int want;
  } texts[] = {{"{\"a\":[1,2,{\"b\":null}]}", 0},
               {"\"s\"", 0},
               {"-1.5e3", 0},
               {"{", -1},
               {"{} {}", -1},
               {"{\"a\":01}", -1},
               {"nul", -1},
               {"[1,]", -1},
               {"\"\x01\"", -1}};
  int n = 0;
  // A fresh id for each text means that a -1 can only come from the text, not from a repeated id.
  for (auto& c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t.node("t" + std::to_string(n++), c.text), c.want);
  }
  std::string props;
  ASSERT_TRUE(t.g.get_node("a", &props));
  // The text comes back byte for byte, space included, and the refused second add of "a" has not
  // replaced it.
  EXPECT_EQ(props, "{\"age\": 30}");
  EXPECT_FALSE(t.g.get_node("zz", &props));
  // A node without a text exists (lookups, edges) but get_node reports none.
  EXPECT_EQ(t.g.add_node("bare", nullptr, 0), 0);
  EXPECT_GE(t.g.lookup("bare"), 0);
  EXPECT_FALSE(t.g.get_node("bare", &props));
  // Ids are cut to 63 bytes, and found by the cut id and by the long one.
  std::string long_id(80, 'x');
  EXPECT_EQ(t.node(long_id), 0);
  EXPECT_EQ(t.g.lookup(long_id.substr(0, 63)), t.g.lookup(long_id));
  // Two failed lookups would also be equal in the line above, so this one asks for a real index.
  EXPECT_GE(t.g.lookup(long_id.substr(0, 63)), 0);
}

TEST(GraphStore, CollidingIdsProbeToTheNextSlot) {
  // Ids of one slot, found by search: each stays reachable, in any order of lookups.
  std::vector<std::string> same;
  uint32_t want = id_slot("k0", 2);
  // About one id in 262144 falls into a given slot, so three hits take some 800000 tries if the
  // hash spreads evenly. The bound ends the search should it never succeed.
  for (int i = 1; same.size() < 3 && i < 5000000; ++i) {
    std::string id = "k" + std::to_string(i);
    if (id_slot(id.data(), id.size()) == want) same.push_back(id);
  }
  ASSERT_EQ(same.size(), 3u);
  same.insert(same.begin(), "k0");
  // With next-slot probing the four ids of slot want fill want to want + 3. This id's own slot is
  // want + 1, so it has to move on to want + 4 and shares a probe run with ids of a different
  // hash.
  same.push_back(id_for_slot(want + 1));  // the slot the third colliding id took
  Graph t;
  for (auto& id : same) EXPECT_EQ(t.node(id), 0);
  // An index is the node's position in the order of adds, whatever slot its id ended up in.
  for (size_t i = 0; i < same.size(); ++i) EXPECT_EQ(t.g.lookup(same[i]), static_cast<int64_t>(i));
  EXPECT_EQ(t.g.lookup("k-missing"), -1);
}

TEST(GraphStore, FullHashTableEndsLookupsAndRefusesAdds) {
  Graph t(kHashSize, 1, 1);
  for (uint32_t s = 0; s < kHashSize; ++s) {
    std::string id = id_for_slot(s);
    // Checks id_for_slot itself: a wrong id would probe into a neighbour's slot and the table
    // would no longer fill one slot at a time.
    ASSERT_EQ(id_slot(id.data(), 4), s);
    // Adds directly, not through t.node, which would run the full region check after each of the
    // 262144 adds.
    ASSERT_EQ(t.g.add_node(id, nullptr, 0), 0) << s;
  }
  EXPECT_EQ(t.g.node_count(), kHashSize);
  EXPECT_EQ(t.g.lookup("not-there"), -1);  // every slot visited once, then it ends
  EXPECT_EQ(t.g.add_node("one-more", nullptr, 0), -1);
  EXPECT_EQ(t.g.lookup(id_for_slot(kHashSize - 1)), static_cast<int64_t>(kHashSize - 1));
  EXPECT_TRUE(t.g.sanity_check());
}

TEST(GraphStore, EdgeListsAreNewestFirstAndSelfLoopsInBoth) {
  Graph t;
  for (const char* id : {"a", "b", "c", "d"}) t.node(id);
  EXPECT_EQ(t.edge("a", "b"), 0);
  EXPECT_EQ(t.edge("a", "c"), 0);
  EXPECT_EQ(t.edge("a", "d"), 0);
  EXPECT_EQ(t.edge("a", "a", "self"), 0);
  EXPECT_EQ(t.edge("a", "zz"), -1);
  EXPECT_EQ(t.out_targets("a"), (std::vector<std::string>{"a", "d", "c", "b"}));
  EXPECT_EQ(t.out_targets("a", 1), (std::vector<std::string>{"a"}));
  EXPECT_EQ(t.out_targets("b", 7), (std::vector<std::string>{"a"}));  // any non-zero is incoming
  // The three edges plus the self-loop. The refused edge to "zz" is not counted.
  EXPECT_EQ(t.g.edge_total("a", 0), 4u);
  GraphEdgeInfo info;
  // Four edges hold indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(t.g.edge_at(4, &info), -1);
}

TEST(GraphStore, FullPoolFailsTheAddInsteadOfDroppingTheText) {
  Graph t(16, 16, 1);
  // The text is 1048566 letters and two quotes, 1048569 bytes with its terminator. An empty pool
  // already counts one byte as used, so 6 of the 1048576 remain: too few for the next text, enough
  // for the 3 bytes of "{}".
  std::string big = "\"" + std::string(1048576 - 10, 'x') + "\"";
  EXPECT_EQ(t.node("big", big.c_str()), 0);
  EXPECT_EQ(t.node("late", "{\"too\":\"long for what is left\"}"), -1);
  // The failed add must not leave its id in the hash table.
  EXPECT_EQ(t.g.lookup("late"), -1);
  EXPECT_EQ(t.node("small", "{}"), 0);  // 3 bytes still fit
  EXPECT_EQ(t.edge("big", "small", "r", "{\"does\":\"not fit\"}"), -1);
  EXPECT_EQ(t.g.stats().edges, 0u);
}

TEST(GraphStore, ClearEmptiesAndTheStoreFillsAgain) {
  Graph t;
  t.node("a");
  t.node("b");
  t.edge("a", "b");
  t.g.clear();
  EXPECT_TRUE(t.g.sanity_check());
  GraphStats s = t.g.stats();
  EXPECT_EQ(s.nodes, 0u);
  EXPECT_EQ(s.edges, 0u);
  EXPECT_EQ(s.data_pool_used, 1u);
  EXPECT_EQ(t.g.lookup("a"), -1);
  EXPECT_EQ(t.node("b"), 0);
  // Indexes restart after a clear: "b" was node 1 and is now node 0.
  EXPECT_EQ(t.g.lookup("b"), 0);
  EXPECT_EQ(t.g.export_json(), "{\"nodes\":[{\"id\":\"b\",\"properties\":{}}],\"edges\":[]}");
}

TEST(GraphStore, ExportImportRoundTripKeepsPropertiesAndEscapes) {
  Graph t;
  t.node("a\"q\\", "{\"age\": 30}");
  t.node("b\n", "[1,2]");
  t.edge("a\"q\\", "b\n", "rel\"x", "{\"w\": 2}");
  t.edge("b\n", "a\"q\\", "back", nullptr);
  // The export writes stored texts as they are, while ids and relations are escaped, and an edge
  // without a text gets an empty object.
  std::string doc = t.g.export_json();
  EXPECT_EQ(doc,
            "{\"nodes\":[{\"id\":\"a\\\"q\\\\\",\"properties\":{\"age\": "
            "30}},{\"id\":\"b\\u000a\",\"properties\":[1,2]}],"
            "\"edges\":[{\"from\":\"a\\\"q\\\\\",\"to\":\"b\\u000a\",\"relation\":\"rel\\\"x\","
            "\"properties\":{\"w\": 2}},"
            "{\"from\":\"b\\u000a\",\"to\":\"a\\\"q\\\\\",\"relation\":\"back\",\"properties\":{}}]}");
  // The import unwraps the export shape and keeps edge properties (in its own serialisation), so a
  // second export → import changes nothing.
  Graph u, w;
  GraphImportResult r;
  ASSERT_EQ(u.g.import_json(doc.data(), doc.size(), 3, &r), 0);
  EXPECT_TRUE(u.g.sanity_check());
  EXPECT_EQ(r.nodes_imported, 2);
  EXPECT_EQ(r.edges_imported, 2);
  std::string again = u.g.export_json();
  EXPECT_EQ(again,
            "{\"nodes\":[{\"id\":\"a\\\"q\\\\\",\"properties\":{ \"age\": 30 "
            "}},{\"id\":\"b\\u000a\",\"properties\":[ 1, 2 ]}],"
            "\"edges\":[{\"from\":\"a\\\"q\\\\\",\"to\":\"b\\u000a\",\"relation\":\"rel\\\"x\","
            "\"properties\":{ \"w\": 2 }},"
            "{\"from\":\"b\\u000a\",\"to\":\"a\\\"q\\\\\",\"relation\":\"back\",\"properties\":{ }}]}");
  // The first import changed only the spacing of the property texts. From here on the document is
  // a fixed point, so the comparison can be exact.
  ASSERT_EQ(w.g.import_json(again.data(), again.size(), 1), 0);
  EXPECT_EQ(w.g.export_json(), again);
}

TEST(GraphStore, ImportFollowsDocumentOrderAndSkipsRepeats) {
  std::string doc = "[";
  // The ids run from n0 to n1999, then n0 to n499 come again with a higher v. Two elements without
  // a usable id follow, which count as found but are not imported: 2500 + 2 = 2502.
  for (int i = 0; i < 2500; ++i)
    doc += (i ? "," : "") + std::string("{\"id\":\"n") + std::to_string(i % 2000) +
           "\",\"v\":" + std::to_string(i) + "}";
  doc += ",{\"no_id\":1},{\"id\":5}]";
  Graph a(4000, 10, 4), b(4000, 10, 4);
  GraphImportResult r;
  ASSERT_EQ(a.g.import_json(doc.data(), doc.size(), 7, &r), 0);
  EXPECT_EQ(r.nodes_found, 2502);
  EXPECT_EQ(r.nodes_imported, 2000);  // 500 repeats skipped
  // A different third argument than for the first store must not change the graph or its order.
  ASSERT_EQ(b.g.import_json(doc.data(), doc.size(), 2), 0);
  EXPECT_TRUE(a.g.sanity_check());
  EXPECT_EQ(a.g.export_json(), b.g.export_json());
  // Imported nodes take their indexes in document order, so the number in the id is the index.
  EXPECT_EQ(a.g.lookup("n1234"), 1234);
  std::string props;
  ASSERT_TRUE(a.g.get_node("n7", &props));
  EXPECT_EQ(props, "{ \"id\": \"n7\", \"v\": 7 }");  // the first of the repeated id
}

// The import reads common documents in place and falls back to a whole parse for anything else
// (here: an escaped top-level key). Both must build the same graph from the same content, odd
// elements included.
TEST(GraphStore, InPlaceAndWholeParseImportsAgree) {
  // Starts in the middle of an object: the caller puts the opening brace and the first key in
  // front.
  const std::string body =
      R"([{"id":"a","age": 30,"x":{"y":[1,2.50,"z"]}},{"id":"b","properties":{"k":1}},7,{"name":"no id"},)"
      R"({"id":"q\"\\\u00e9"},{"id":"a"},{"id":"c","id":"d"}],"edges":[{"from":"a","to":"b","relation":"r"},)"
      R"({"from":"b","to":"a","relation":"s","properties":{"w":[true,null]}},{"to":"a","from":"q\"\\\u00e9",)"
      R"("relation":"e\n"},{"from":"a","to":"zed","relation":"r"},{"from":"a","to":"b"},[],{},)"
      R"({"from":"d","to":"d","relation":"self","extra":{"n":[{}]}},{"from":"a","to":"b","relation":"x","relation":"y"}]})";
  Graph fast, whole;
  std::string in_place = "{\"nodes\":" + body;
  // The key still decodes to "nodes", so only its spelling differs between the two documents.
  std::string escaped = "{\"n\\u006fdes\":" + body;
  GraphImportResult r1, r2;
  ASSERT_EQ(fast.g.import_json(in_place.data(), in_place.size(), 3, &r1), 0);
  ASSERT_EQ(whole.g.import_json(escaped.data(), escaped.size(), 2, &r2), 0);
  EXPECT_TRUE(fast.g.sanity_check());
  EXPECT_EQ(fast.g.export_json(), whole.g.export_json());
  // Seven node elements, of which the 7, the one without an id and the second "a" are dropped.
  // Nine edge elements, of which four are dropped: the one to the unknown "zed", the one without a
  // relation, the empty array and the empty object.
  EXPECT_EQ((std::vector<int>{r1.nodes_found, r1.nodes_imported, r1.edges_found, r1.edges_imported}),
            (std::vector<int>{7, 4, 9, 5}));
  EXPECT_EQ((std::vector<int>{r2.nodes_found, r2.nodes_imported, r2.edges_found, r2.edges_imported}),
            (std::vector<int>{7, 4, 9, 5}));
  // The element with two id members became "d": the last one counts.
  EXPECT_EQ(fast.out_targets("d"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(fast.out_targets("q\"\\\xc3\xa9"), (std::vector<std::string>{"a"}));
  std::string props;
  ASSERT_TRUE(fast.g.get_node("a", &props));
  // Spacing is normalised but numbers keep their spelling, so 2.50 does not turn into 2.5.
  EXPECT_EQ(props, R"({ "id": "a", "age": 30, "x": { "y": [ 1, 2.50, "z" ] } })");
}

// Walks read the process's copy of the lists for the edges it covers and the region for newer
// ones: every node's neighbours must match its region list, newest first, after an import, after
// single adds on top of it, and after a clear.
TEST(GraphStore, NeighbourWalksMatchTheRegionLists) {
  Graph t{300, 3000, 1};
  std::string doc = "{\"nodes\":[";
  for (int i = 0; i < 200; ++i) doc += (i ? ",{\"id\":\"n" : "{\"id\":\"n") + std::to_string(i) + "\"}";
  doc += "],\"edges\":[";
  // A fixed seed builds the same graph on each run, so a failure can be repeated.
  unsigned x = 12345;
  // The division drops the low 16 bits, which repeat after short cycles in this kind of generator.
  auto rnd = [&x](unsigned n) { return (x = x * 1103515245u + 12345u) / 65536u % n; };
  // Every third edge points at one of the first ten nodes, which gives those long incoming lists
  // beside the short ones elsewhere.
  for (int e = 0; e < 1500; ++e)
    doc += std::string(e ? "," : "") + "{\"from\":\"n" + std::to_string(rnd(200)) + "\",\"to\":\"n" +
           std::to_string(rnd(e % 3 ? 200 : 10)) + "\",\"relation\":\"r\"}";
  doc += "]}";
  auto check = [&t](const char* stage) {
    // The callback returns nothing because ASSERT_EQ needs a void function. A mismatch leaves only
    // the callback, and the test goes on to its next stage.
    t.g.read([&](const GraphView& v) {
      for (uint32_t i = 0; i < v.node_count(); ++i)
        for (int dir = 0; dir < 2; ++dir) {
          std::vector<uint32_t> want, got;
          v.for_each_edge(*v.node(i), dir, [&](uint32_t, const EdgeRecord& e) {
            want.push_back(dir == 0 ? e.to : e.from);
            return true;
          });
          v.for_each_neighbour(i, dir, [&](uint32_t y) {
            got.push_back(y);
            return true;
          });
          ASSERT_EQ(got, want) << stage << " node " << i << " dir " << dir;
        }
    });
  };
  ASSERT_EQ(t.g.import_json(doc.data(), doc.size(), 4), 0);
  check("imported");
  for (int i = 200; i < 220; ++i) t.node("n" + std::to_string(i));
  // Even rounds all point at n200 and odd ones spread over n200 to n219. Sources come from all 220
  // nodes, so imported nodes get newer edges on top of their old lists.
  for (int e = 0; e < 300; ++e)
    t.edge("n" + std::to_string(rnd(220)), "n" + std::to_string(200 + rnd(20) * (e % 2)));
  check("added");
  t.g.clear();
  // The new nodes take indexes 0 and 1 again, so neighbours remembered from before the clear would
  // show up under them.
  t.node("a");
  t.node("b");
  t.edge("a", "b");
  t.edge("b", "a");
  check("cleared");
}

TEST(GraphStore, FailedImportLeavesTheStoreAsItWas) {
  Graph t;
  t.node("keep", "{\"k\": 1}");
  std::string before = t.g.export_json();
  // These fail for different reasons: no nodes, nodes that are not an array, no element with a
  // string id, a cut-off document, text after the end, a bare number and empty input.
  const char* bad[] = {
      "{\"edges\":[]}", "{\"nodes\":{}}", "[{\"x\":1},{\"id\":2}]", "{\"nodes\":[", "[] x", "42", ""};
  for (const char* doc : bad) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(t.g.import_json(doc, std::strlen(doc), 4), -1);
    EXPECT_EQ(t.g.export_json(), before);
  }
  // The brackets balance, so the document is well-formed and only its nesting depth can get it
  // refused.
  std::string deep(10000, '[');
  deep = "[{\"id\":\"d\",\"p\":" + deep + std::string(10000, ']') + "}]";
  EXPECT_EQ(t.g.import_json(deep.data(), deep.size(), 4), -1);
  EXPECT_EQ(t.g.export_json(), before);
}

TEST(GraphStore, MappedFileSurvivesACrashMidAdd) {
  std::string path = temp_path("crash.bin");
  // Pids are reused, so files from an earlier run may still be there and would be opened instead
  // of a new store.
  unlink(path.c_str());
  unlink((path + ".bak").c_str());
  {
    // The inner scope destroys the store before the file's bytes are read and edited below.
    GraphStore g;
    ASSERT_EQ(g.init_mmap(path.c_str(), 32, 64, 1), 0);
    g.add_node("a", "{\"x\": 1}");
    g.add_node("b", "{}");
    g.add_edge("a", "b", "r", "{}");
    g.add_edge("b", "a", "s", nullptr);
  }
  // What a crash leaves after writing a node and an edge but before publishing their counts.
  {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t size = region_size(32, 64, 1 << 20);
    std::vector<char> region(size);
    ASSERT_EQ(pread(fd, region.data(), size, 0), static_cast<ssize_t>(size));
    auto* h = reinterpret_cast<GraphHeader*>(region.data());
    auto* hash = reinterpret_cast<uint32_t*>(region.data() + kHashOffset);
    auto* nodes = reinterpret_cast<NodeRecord*>(region.data() + kNodeTableOffset);
    // The edge table starts after the whole node table, so the 32 here must be the node capacity
    // the file was made with.
    auto* edges = reinterpret_cast<EdgeRecord*>(region.data() + edge_table_offset(32));
    NodeRecord& c = nodes[h->node_count];
    std::strcpy(c.id, "c");
    c.first_out = c.first_in = kNone;
    // The hash slot now points at index 2 while the header still counts two nodes, so a lookup
    // that trusted the slot would return a node that was never published.
    hash[id_slot("c", 1)] = h->node_count;
    EdgeRecord& e = edges[h->edge_count];
    e.from = 0, e.to = 1, e.next_out = nodes[0].first_out, e.next_in = nodes[1].first_in;
    // Both lists now begin with edge 2, which the header does not count yet, and only the outgoing
    // count was raised. Opening the file has to bring heads and counts back to the two published
    // edges.
    nodes[0].first_out = h->edge_count, nodes[0].out_count++;
    nodes[1].first_in = h->edge_count;  // its count not yet raised
    ASSERT_EQ(pwrite(fd, region.data(), size, 0), static_cast<ssize_t>(size));
    close(fd);
  }
  GraphStore again;
  ASSERT_EQ(again.init_mmap(path.c_str(), 32, 64, 1), 0);
  EXPECT_TRUE(again.sanity_check());
  GraphStats s = again.stats();
  EXPECT_EQ(s.nodes, 2u);
  EXPECT_EQ(s.edges, 2u);
  EXPECT_EQ(again.lookup("c"), -1);
  std::string props;
  ASSERT_TRUE(again.get_node("a", &props));
  EXPECT_EQ(props, "{\"x\": 1}");
  struct stat st;
  EXPECT_NE(stat((path + ".bak").c_str(), &st), 0);  // nothing moved aside
  // Would be refused as a repeat if the unpublished id were still found through its old slot.
  EXPECT_EQ(again.add_node("c", "{}"), 0);
  EXPECT_TRUE(again.sanity_check());
  unlink(path.c_str());
}

TEST(GraphStore, UnusableMappedFileIsMovedAsideAndReplaced) {
  struct {
    const char* name;
    std::string content;
    uint32_t nodes;
  } cases[] = {
      {"garbage", std::string(5000, 'g'), 32},
      {"truncated", "PARG", 32},
      {"other capacities", "", 16},  // written below with 32 nodes, opened with 16
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = temp_path("bad.bin");
    // Without this a copy left by the previous case would satisfy the check for the moved file
    // below.
    unlink((path + ".bak").c_str());
    // Empty content marks the case whose file is a valid store, made here with 32 nodes and then
    // opened with 16.
    if (c.content.empty()) {
      GraphStore w;
      unlink(path.c_str());
      ASSERT_EQ(w.init_mmap(path.c_str(), 32, 64, 1), 0);
      w.add_node("old", "{}");
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    }
    GraphStore g;
    ASSERT_EQ(g.init_mmap(path.c_str(), c.nodes, 64, 1), 0);
    EXPECT_EQ(g.node_count(), 0u);
    EXPECT_TRUE(g.sanity_check());
    struct stat st;
    EXPECT_EQ(stat((path + ".bak").c_str(), &st), 0);
    unlink(path.c_str());
    unlink((path + ".bak").c_str());
  }
}

// a → b → c → d, a → c, d → a (a cycle), e alone, b → b.
struct Traversal : ::testing::Test {
  Graph t{16, 64, 1};
  // The order of the adds is part of the fixture: a → c comes after a → b, so walks from "a" meet
  // "c" first.
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d", "e"}) t.node(id);
    t.edge("a", "b");
    t.edge("b", "c");
    t.edge("c", "d");
    t.edge("a", "c");
    t.edge("d", "a");
    t.edge("b", "b");
  }
  std::vector<std::pair<std::string, int>> bfs(const char* from, int depth, int dir) {
    return t.g.read([&](const GraphView& v) {
      TraversalScratch& s = traversal_scratch();
      // The cast turns a failed lookup's -1 into a huge index, so callers must pass ids that
      // exist.
      int reached = graph_bfs(v, static_cast<uint32_t>(v.lookup(from)), depth, dir, &s);
      std::vector<std::pair<std::string, int>> out;
      int d = 0;
      // level_end[d] is the position in order just past depth d. From "a" the order a, c, b, d has
      // ends 1, 3 and 4, so position 1 moves on to depth 1 and position 3 to depth 2. Testing d
      // against reached first stops the step at the last level.
      for (uint32_t k = 0; k < s.order.size(); ++k) {
        while (d < reached && k >= s.level_end[d]) ++d;
        out.emplace_back(std::string(v.id(*v.node(s.order[k]))), d);
      }
      return out;
    });
  }
  std::vector<std::string> path(const char* a, const char* b, int max_depth, int dir) {
    return t.g.read([&](const GraphView& v) {
      // Room for 16 edges, the largest depth the tests ask for: a path has one node more than
      // edges.
      uint32_t p[17];
      int len = graph_shortest_path(v, static_cast<uint32_t>(v.lookup(a)), static_cast<uint32_t>(v.lookup(b)),
                                    max_depth, dir, &traversal_scratch(), p);
      std::vector<std::string> out;
      // The length counts edges. A negative one, for no path, skips the loop and gives an empty
      // vector, while 0 gives the start alone.
      for (int k = 0; k <= len; ++k) out.emplace_back(v.id(*v.node(p[k])));
      return out;
    });
  }
};

using P = std::vector<std::pair<std::string, int>>;
using S = std::vector<std::string>;

TEST_F(Traversal, BreadthFirstByDepthInListOrder) {
  EXPECT_EQ(bfs("a", 1, 0), (P{{"a", 0}, {"c", 1}, {"b", 1}}));  // newest edge first
  EXPECT_EQ(bfs("a", 6, 0), (P{{"a", 0}, {"c", 1}, {"b", 1}, {"d", 2}}));
  EXPECT_EQ(bfs("a", 1, 1), (P{{"a", 0}, {"d", 1}}));
  EXPECT_EQ(bfs("e", 3, 2), (P{{"e", 0}}));
  P both = bfs("b", 1, 2);
  EXPECT_EQ(both, (P{{"b", 0}, {"c", 1}, {"a", 1}}));  // the self-loop is visited once
}

TEST_F(Traversal, ShortestPathsBothWays) {
  EXPECT_EQ(path("a", "d", 6, 0), (S{"a", "c", "d"}));
  EXPECT_EQ(path("d", "c", 6, 0), (S{"d", "a", "c"}));
  EXPECT_EQ(path("a", "a", 6, 0), (S{"a"}));
  // The shortest way has two edges, one more than the limit.
  EXPECT_EQ(path("a", "d", 1, 0), S{});
  EXPECT_EQ(path("a", "e", 16, 2), S{});
  EXPECT_EQ(path("d", "a", 6, 1), (S{"d", "c", "a"}));
  // With both directions allowed, the edge d → a is walked backwards and one step is enough.
  EXPECT_EQ(path("a", "d", 6, 2), (S{"a", "d"}));
  // Repeated walks reuse the thread's marks without clearing them.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(path("b", "a", 6, 0), (S{"b", "c", "d", "a"}));
}

}  // namespace

namespace {

// Readers (lookups, lists, walks, exports) run while one thread adds and another imports: every
// answer they see is whole, and the store is sound at the end.
TEST(GraphStoreConcurrency, ReadersDuringAddsAndImports) {
  // Sized so that no add fails for lack of room: 1500 + 1000 nodes, and at most 3 · 1500 + 1000 =
  // 5500 edges if each import adds its edges again.
  Graph t(4096, 8192, 4);
  std::string doc = "{\"nodes\":[";
  for (int i = 0; i < 1500; ++i)
    doc += (i ? "," : "") + std::string("{\"id\":\"i") + std::to_string(i) + "\"}";
  doc += "],\"edges\":[";
  for (int i = 0; i < 1500; ++i)
    doc += (i ? "," : "") + std::string("{\"from\":\"i") + std::to_string(i) + "\",\"to\":\"i" +
           std::to_string((i * 7) % 1500) + "\",\"relation\":\"r\"}";
  doc += "]}";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::string props;
      std::vector<uint32_t> edges;
      while (!stop) {
        t.g.get_node("i10", &props);
        t.g.get_edges("i10", 0, &edges);
        t.g.read([&](const GraphView& v) {
          // Readers may start before the first add, when there is no node 0 to walk from.
          if (v.node_count() > 0) graph_bfs(v, 0, 3, 2, &traversal_scratch());
          return 0;
        });
        std::string e = t.g.export_json();
        if (e.empty() || e.front() != '{' || e.back() != '}') ++bad;
      }
    });
  }
  std::thread adder([&] {
    for (int i = 0; i < 1000; ++i) {
      t.g.add_node("a" + std::to_string(i), "{}");
      // The first round adds "a0" before linking it to itself, so the target exists for all later
      // edges.
      t.g.add_edge("a" + std::to_string(i), "a0", "r", nullptr);
    }
  });
  for (int k = 0; k < 3; ++k) ASSERT_EQ(t.g.import_json(doc.data(), doc.size(), 4), 0);
  // The readers are stopped only after both writers have finished, so they keep reading through
  // every change.
  adder.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(t.g.sanity_check());
}

}  // namespace
