/*
 * Drives JsonStore through real System V shared memory and reads the results back through
 * StoreReader. JSON arrays, JSON lines and CSV files go in through the fixtures, and small helpers
 * copy out documents, ids or field entries so that tests compare plain values. Each fixture test
 * starts with a fresh 8 MiB store under its own key and ends with sanity_check. The last tests add
 * concurrent readers and a journal that is replayed into new stores, for which open_journal has to
 * follow init.
 */
#include "docstore/store.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/c_ptr.h"
#include "docstore/csv_reader.h"

using namespace store_format;

namespace {

// Puts the low byte of the process id in bits 8 to 15 and a counter below it: process 0x1234 gets
// 0x4A533400, then 0x4A533401. After 256 keys the counter would run into the range of the next
// process id.
int test_key() {
  static std::atomic<int> next{0};
  return 0x4A530000 + ((getpid() & 0xff) << 8) + next++;
}

// Owns its text, so it stays usable after the StoreReader it was read through is gone.
struct Doc {
  uint32_t id;
  std::string text;
};

std::vector<Doc> docs_of(const JsonStore& s, std::string_view coll) {
  StoreReader r(s);
  std::vector<Doc> out;
  for (DocRef d : r.docs(r.find(coll))) out.push_back({d.id, std::string(d.text)});
  return out;
}

std::vector<uint32_t> ids_of(const JsonStore& s, std::string_view coll) {
  std::vector<uint32_t> ids;
  for (const Doc& d : docs_of(s, coll)) ids.push_back(d.id);
  return ids;
}

// The value texts of every field entry named `key`, oldest first.
std::vector<std::string> field_values(const JsonStore& s, std::string_view key) {
  StoreReader r(s);
  std::vector<std::string> out;
  uint32_t h = key_hash(key.data(), key.size());
  // Entries of other keys may share this chain, so the name is compared as well as the hash. The
  // chain runs from the newest entry to the oldest; inserting at the front of out turns that
  // round.
  for (uint32_t p = r.field_head(h); p != kNone; p = r.field(p).next) {
    const FieldEntry& e = r.field(p);
    if (r.pool_text(e.key_offset, e.key_length) == key)
      out.insert(out.begin(), std::string(r.pool_text(e.value_offset, e.value_length)));
  }
  return out;
}

// Compares parsed values, so member order and spacing do not matter. A text that fails to parse
// gives false, and so does a bare null, for which json-c returns a null pointer. The copy of a
// supplies the terminating NUL the parser needs.
bool same_json(std::string_view a, const char* b) {
  JsonPtr x(json_tokener_parse(std::string(a).c_str()));
  JsonPtr y(json_tokener_parse(b));
  return x && y && json_object_equal(x.get(), y.get());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store.init(8), 0); }
  void TearDown() override {
    // Runs even when an ASSERT ended the test body early, so damage to the store's structure is
    // reported besides the first failure.
    std::string why;
    EXPECT_TRUE(store.sanity_check(&why)) << why;
  }
  int index(std::string_view coll, std::string_view text) {
    return store.index(coll, text.data(), text.size());
  }
  JsonStore store{test_key()};
};

TEST(StoreGeometry, CapacitiesFollowTheFormulas) {
  struct Case {
    int mb;
    uint32_t max_docs, max_fields, docs_offset, pool_offset, pool_size;
  } cases[] = {
      {8, 17473, 44931, 1357860, 1777212, 6611396},
      {16, 34949, 89869, 2616124, 3454900, 13322316},
      {512, 1118477, 2876086, 80630200, 107473648, 429397264},
      {1, 17473, 44931, 1357860, 1777212, 6611396},                  // the 8 MiB minimum
      {9000, 8945660, 23003128, 644187376, 858883216, 3435035504u},  // capped at 4095 MiB
  };
  // The columns tie together: a field entry takes 28 bytes and a document entry 24. For 8 MiB,
  // 99792 + 44931 * 28 = 1357860 is where documents start, 1357860 + 17473 * 24 = 1777212 is where
  // the pool starts, and the pool ends at 8388608, the size asked for.
  for (const Case& c : cases) {
    Geometry g = geometry(c.mb);
    EXPECT_EQ(g.max_docs, c.max_docs) << c.mb;
    EXPECT_EQ(g.max_fields, c.max_fields) << c.mb;
    EXPECT_EQ(g.docs_offset, c.docs_offset) << c.mb;
    EXPECT_EQ(g.pool_offset, c.pool_offset) << c.mb;
    EXPECT_EQ(g.pool_size, c.pool_size) << c.mb;
    // The member table starts where the pool ends, so it lies beyond the requested size. Adding in
    // 64 bits keeps a sum past 4 GiB from wrapping into a false match.
    EXPECT_EQ(g.members_offset, uint64_t{g.pool_offset} + g.pool_size) << c.mb;
  }
}

TEST_F(StoreTest, InitWritesTheHeaderAndIsIdempotent) {
  StoreReader r(store);
  const StoreHeader* h = r.header();
  EXPECT_EQ(h->magic, kMagic);
  EXPECT_EQ(h->version, 7u);
  // Document buckets fill the 65536 bytes from 1488 to 67024, field buckets the 32768 bytes up to
  // 99792. Resizing either one moves everything behind it.
  EXPECT_EQ(h->doc_buckets_offset, 1488u);
  EXPECT_EQ(h->field_buckets_offset, 67024u);
  EXPECT_EQ(h->fields_offset, 99792u);
  EXPECT_EQ(h->max_docs, 17473u);
  EXPECT_EQ(h->pool_offset, 1777212u);
  EXPECT_EQ(h->doc_count, 0u);
  EXPECT_GT(h->created, 0);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(store.shm_id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz, geometry(8).mapped_size);
}

TEST_F(StoreTest, InitAgainKeepsTheStore) {
  ASSERT_EQ(index("a", R"([{"id":1}])"), 0);
  EXPECT_EQ(store.init(16), 0);
  EXPECT_EQ(ids_of(store, "a"), std::vector<uint32_t>{1});
}

TEST_F(StoreTest, MemberValuesGiveFieldEntries) {
  // Pairs on either side of two limits: a value of 511 bytes gets an entry and one of 512 does
  // not, and the same goes for keys of 127 and 128 bytes.
  std::string v511(511, 'v'), v512(512, 'w'), k127(127, 'k'), k128(128, 'q');
  struct Case {
    std::string key, json;             // member as written
    std::optional<std::string> entry;  // its field value text, none when no entry
  } cases[] = {
      {"s", R"("abc")", "abc"},
      {"i", "42", "42"},
      {"neg", "-7", "-7"},
      {"big", "9007199254740993", "9007199254740993"},
      {"d", "3.5", "3.500000"},
      {"t", "true", "true"},
      {"f", "false", "false"},
      {"nul", "null", std::nullopt},
      {"obj", R"({"x":1})", std::nullopt},
      {"arr", "[1,2]", std::nullopt},
      {"empty", R"("")", std::nullopt},
      {"v511", "\"" + v511 + "\"", v511},
      {"v512", "\"" + v512 + "\"", std::nullopt},
      {k127, "1", "1"},
      {k128, "1", std::nullopt},
  };
  std::string obj = "[{";
  for (const Case& c : cases) obj += (obj.size() > 2 ? "," : "") + ("\"" + c.key + "\":" + c.json);
  obj += R"(,"":"empty key"}])";
  ASSERT_EQ(index("m", obj), 0);
  for (const Case& c : cases) {
    std::vector<std::string> got = field_values(store, c.key);
    if (c.entry)
      EXPECT_EQ(got, std::vector<std::string>{*c.entry}) << c.key;
    else
      EXPECT_TRUE(got.empty()) << c.key;
  }
  EXPECT_TRUE(field_values(store, "").empty());
  // The 512-byte member stays in the document text.
  EXPECT_NE(docs_of(store, "m")[0].text.find(v512), std::string::npos);
}

TEST_F(StoreTest, ArrayElementsAndJsonLinesAreNumbered) {
  // Without "id"/"entity_id" an element takes its position (nulls counted), a line its number
  // among the non-empty lines; "id" as a numeric string is read as a number.
  // Elements and lines that are not objects are refused: the load stores the rest and says -1.
  ASSERT_EQ(index("arr", R"([{"x":1}, null, {"x":2}, {"id":"42"}, {"entity_id":7}, 5, "s"])"), -1);
  EXPECT_EQ(ids_of(store, "arr"), (std::vector<uint32_t>{1, 3, 42, 7}));
  ASSERT_EQ(index("jl", "\n{\"a\":1}\n  \t\r\n{\"id\":9}\nnot json\n{\"b\":2}\n[1]\n{\"c\":3}"), -1);
  EXPECT_EQ(ids_of(store, "jl"), (std::vector<uint32_t>{1, 9, 4, 6}));
  EXPECT_TRUE(same_json(docs_of(store, "jl")[2].text, R"({"b":2})"));
}

// The result and the number of stored documents are checked apart, because -1 does not mean that
// nothing was stored: the NaN case fails and still keeps {"c":1}.
TEST_F(StoreTest, TextsThatAreNeitherFail) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    size_t docs;
  } cases[] = {
      {"one object is one value, not an array", R"({"a":1})", -1, 0},
      {"two objects on two lines are JSON lines", "{\"a\":1}\n{\"a\":2}", 0, 2},
      {"a scalar", "17", -1, 0},
      {"garbage", "this is not json\nnor this", -1, 0},
      {"100000 brackets", std::string(100000, '['), -1, 0},
      {"nested 300 deep", std::string(300, '[') + std::string(300, ']'), -1, 0},
      {"empty", "", -1, 0},
      {"NaN and Infinity are refused per element", R"([{"a":NaN},{"b":Infinity},{"c":1}])", -1, 1},
      {"an array of no objects stores nothing", "[1,2,3]", -1, 0},
      {"an object's \"products\" array", R"({"products":[{"a":1},{"a":2}]})", 0, 2},
      {"an object's \"data\" array first", R"({"items":[{"a":1}],"data":[{"a":1},{"a":2}]})", 0, 2},
      {"an object whose root member is not an array", R"({"items":{"a":1}})", -1, 0},
      {"an object's array under the collection's own name", R"({"meta":1,"c12":[{"a":1}]})", 0, 1},
  };
  // Collections are named after the row's place in the table. The last row relies on being number
  // 12 for its "c12" member, and the check after the loop on the NaN row being number 7, so a row
  // added in front needs both changed.
  int n = 0;
  for (const Case& c : cases) {
    std::string coll = "c" + std::to_string(n++);
    EXPECT_EQ(index(coll, c.text), c.result) << c.what;
    EXPECT_EQ(docs_of(store, coll).size(), c.docs) << c.what;
  }
  // Every stored text is valid JSON without non-finite numbers.
  EXPECT_TRUE(same_json(docs_of(store, "c7")[0].text, R"({"c":1})"));
}

TEST_F(StoreTest, CollectionsHoldExactlyTheirOwnDocuments) {
  ASSERT_EQ(index("a", R"([{"id":1},{"id":2}])"), 0);
  ASSERT_EQ(index("b", R"([{"id":1,"b":true}])"), 0);
  ASSERT_EQ(index("a", "{\"id\":3}\n{\"id\":1,\"dup\":1}"), 0);  // extended after b, duplicate id
  EXPECT_EQ(ids_of(store, "a"), (std::vector<uint32_t>{1, 2, 3, 1}));
  EXPECT_EQ(ids_of(store, "b"), std::vector<uint32_t>{1});
  StoreReader r(store);
  EXPECT_EQ(r.count(r.find("a")), 4u);
  // Positions run through the whole store: a got 0 and 1, b got 2, and the second load of a got 3
  // and 4. A collection's documents therefore need not lie side by side.
  EXPECT_EQ(r.header()->collections[0].first, 0u);
  EXPECT_EQ(r.header()->collections[1].first, 2u);
  DocRef d;
  ASSERT_TRUE(r.find_id(r.find("b"), 1, &d));
  EXPECT_TRUE(same_json(d.text, R"({"id":1,"b":true})"));
  ASSERT_TRUE(r.find_id(r.find("a"), 1, &d));  // the earliest of the two
  EXPECT_EQ(d.pos, 0u);
  EXPECT_FALSE(r.find_id(r.find("b"), 2, &d));
}

TEST_F(StoreTest, SeventeenthCollectionIsRefused) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(index("c" + std::to_string(i), R"([{"a":1}])"), 0);
  EXPECT_EQ(index("c16", R"([{"a":1}])"), -1);
  EXPECT_EQ(store.collection_find("c16"), -1);
  EXPECT_EQ(index("c3", R"([{"a":2}])"), 0);  // existing ones still grow
  EXPECT_EQ(ids_of(store, "c3").size(), 2u);
}

TEST_F(StoreTest, NamesAreCutTo63Bytes) {
  std::string name(64, 'n');
  ASSERT_EQ(index(name, R"([{"a":1}])"), 0);
  EXPECT_EQ(store.collection_find(name.substr(0, 63)), 0);
  // Lookup does not cut the name it is given, so a caller with a longer name has to shorten it to
  // 63 bytes first.
  EXPECT_EQ(store.collection_find(name), -1);
}

TEST_F(StoreTest, FullDocumentTableFailsTheLoadAndKeepsWhatFitted) {
  ASSERT_EQ(index("first", R"([{"keep":1}])"), 0);
  std::string many = "[";
  // 17473 is max_docs of an 8 MiB store. The collection "first" already holds one place, so the
  // last of these empty objects finds the table full and 17472 are stored.
  for (int i = 0; i < 17473; ++i) many += i ? ",{}" : "{}";
  many += "]";
  EXPECT_EQ(index("bulk", many), -1);
  StoreReader r(store);
  EXPECT_EQ(r.header()->doc_count, 17473u);
  EXPECT_EQ(r.count(r.find("bulk")), 17472u);
  // Refused documents left no text behind: the pool holds exactly the stored texts and fields.
  uint64_t used = 0;
  for (uint32_t p = 0; p < r.header()->doc_count; ++p) used += r.at(p).text.size() + 1;
  used += std::string_view("keep").size() + 1 + 2;  // the one field entry: "keep", "1"
  EXPECT_EQ(r.header()->pool_used, used);
  EXPECT_TRUE(same_json(r.at(0).text, R"({"keep":1})"));
}

TEST_F(StoreTest, PoolFilledToTheLastByte) {
  uint64_t room = store.pool_capacity();
  // One document whose serialisation takes exactly the remaining pool but its NUL does not fit,
  // then one that fits to the last byte.
  auto doc_of_size = [](uint64_t n) {
    // The frame is 8 bytes before the value and 3 after it, so n - 11 letters give n bytes in all,
    // and n must be at least 11. The spacing is json-c's default output, which makes the input as
    // long as its serialised text.
    std::string s = R"({ "s": ")";
    s += std::string(n - s.size() - 3, 'x');
    return s + "\" }";
  };
  std::string too_big = "[" + doc_of_size(room) + "]";
  // A text of room bytes plus its NUL is one byte too many, and the refusal must give everything
  // back; with room - 1 the NUL takes the last byte. The value is far over 511 bytes, so no field
  // entry claims pool space as well.
  EXPECT_EQ(index("p", too_big), -1);
  EXPECT_EQ(store.pool_capacity(), room);
  ASSERT_EQ(index("p", "[" + doc_of_size(room - 1) + "]"), 0);
  EXPECT_EQ(store.pool_capacity(), 0u);
  EXPECT_EQ(index("p", R"([{}])"), -1);
  EXPECT_EQ(ids_of(store, "p"), std::vector<uint32_t>{1});
}

TEST_F(StoreTest, StatsReportTheCollectionOrTheTotals) {
  ASSERT_EQ(index("a\"b", R"([{"id":1},{"id":2}])"), 0);
  ASSERT_EQ(index("c", R"([{"id":1}])"), 0);
  JsonPtr s(json_tokener_parse(store.stats("a\"b").c_str()));
  ASSERT_TRUE(s);
  // Borrowed from s and later t: json_object_object_get_ex passes on no reference, so v must not
  // be released and is valid only while its root lives.
  json_object* v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(s.get(), "collection", &v));
  EXPECT_STREQ(json_object_get_string(v), "a\"b");
  ASSERT_TRUE(json_object_object_get_ex(s.get(), "doc_count", &v));
  EXPECT_EQ(json_object_get_int(v), 2);
  JsonPtr t(json_tokener_parse(store.stats("nope").c_str()));
  ASSERT_TRUE(json_object_object_get_ex(t.get(), "doc_count", &v));
  EXPECT_EQ(json_object_get_int(v), 3);
  ASSERT_TRUE(json_object_object_get_ex(t.get(), "collections", &v));
  EXPECT_EQ(json_object_get_int(v), 2);
  JsonStore none(test_key());
  EXPECT_EQ(none.stats(nullptr), R"({"error":"not initialized"})");
}

// ---- CSV ----

class CsvTest : public StoreTest {
 protected:
  std::string file(const std::string& text) {
    std::string p = (std::filesystem::temp_directory_path() /
                     ("vk_csv_" + std::to_string(getpid()) + "_" + std::to_string(n_++) + ".csv"))
                        .string();
    // Binary mode keeps CR LF as written. The temporary stream is closed at the end of this
    // statement, so the text is in the file before load_csv gets the path.
    std::ofstream(p, std::ios::binary) << text;
    files_.push_back(p);
    return p;
  }
  void TearDown() override {
    StoreTest::TearDown();
    for (auto& p : files_) std::filesystem::remove(p);
  }
  int n_ = 0;
  std::vector<std::string> files_;
};

TEST_F(CsvTest, RowsBecomeDocuments) {
  // What the rows settle: a field missing at the end of a line leaves its member out ("6" gives
  // only col_1), and fields past the named columns are dropped. A trailing separator adds no empty
  // field, but a quoted empty one counts. Quoting makes 7 a string, while 1.2.3 is read up to 1.2
  // and a lone minus as 0.
  struct Case {
    const char* what;
    std::string text;
    // Counted from 1 in lines of the file. A header above start_line still gives the names:
    // start_line 3 on the lines "a", "1", "2" stores only 2, under a.
    int start_line;
    const char* keys;
    char sep;
    bool header;
    std::vector<const char*> docs;
  } cases[] = {
      {"header", "a,b\n1,x\n2,y\n", 1, "", ',', true, {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})"}},
      {"no header: col_N and the first row is data",
       "5,x\n6\n",
       1,
       "",
       ',',
       false,
       {R"({"col_1":5,"col_2":"x"})", R"({"col_1":6})"}},
      {"keys name the columns, start_line skips",
       "junk\nskip\n1,2,3\n",
       3,
       " p, q",
       ',',
       false,
       {R"({"p":1,"q":2})"}},
      {"header ending with the separator has two columns",
       "a,b,\n1,2,3\n",
       1,
       "",
       ',',
       true,
       {R"({"a":1,"b":2})"}},
      {"number rule",
       "v\n-12\n3.5\n1.2.3\n12a\n\"7\"\n-\n",
       1,
       "",
       ',',
       true,
       {R"({"v":-12})", R"({"v":3.5})", R"({"v":1.2})", R"({"v":"12a"})", R"({"v":"7"})", R"({"v":0})"}},
      {"empty field is an empty string", "a,b,c\n,x,\n", 1, "", ',', true, {R"({"a":"","b":"x"})"}},
      {"quoted empty last field counts", "a,b\n1,\"\"\n", 1, "", ',', true, {R"({"a":1,"b":""})"}},
      {"quotes: separators, doubled quotes and line feeds inside",
       "a;b\n\"x;y\";\"say \"\"hi\"\"\nbye\"\n",
       1,
       "",
       ';',
       true,
       {R"({"a":"x;y","b":"say \"hi\"\nbye"})"}},
      {"CR LF endings and empty lines",
       "a,b\r\n1,2\r\n\r\n3,4\r\n",
       1,
       "",
       ',',
       true,
       {R"({"a":1,"b":2})", R"({"a":3,"b":4})"}},
      {"tab separator", "a\tb\n1\t2\n", 1, "", '\t', true, {R"({"a":1,"b":2})"}},
      {"start_line below the header line", "a\n1\n2\n", 3, "", ',', true, {R"({"a":2})"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string coll = "csv" + std::to_string(n++);
    ASSERT_EQ(store.load_csv(coll, file(c.text).c_str(), c.start_line, c.keys, c.sep, c.header), 0) << c.what;
    std::vector<Doc> got = docs_of(store, coll);
    ASSERT_EQ(got.size(), c.docs.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_json(got[i].text, c.docs[i])) << c.what << ": " << got[i].text;
      EXPECT_EQ(got[i].id, i + 1) << c.what;
    }
  }
}

TEST_F(CsvTest, LongRowsStayWholeAndHugeOnesAreSkipped) {
  std::string long_field(20000, 'L');
  // Over the record limit by itself, even before "2," is added. The reader has to pass over this
  // row and go on with 3,z, and the load still returns 0.
  std::string huge(kCsvMaxRecord + 10, 'H');
  std::string text = "a,b\n1," + long_field + "\n2," + huge + "\n3,z\n";
  ASSERT_EQ(store.load_csv("long", file(text).c_str(), 1, "", ',', true), 0);
  std::vector<Doc> got = docs_of(store, "long");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find(long_field), std::string::npos);
  EXPECT_TRUE(same_json(got[1].text, R"({"a":3,"b":"z"})"));
}

TEST_F(CsvTest, ColumnsBeyondSixtyFourAreIgnored) {
  std::string header, row;
  for (int i = 1; i <= 70; ++i) {
    header += (i > 1 ? "," : "") + ("h" + std::to_string(i));
    row += (i > 1 ? "," : "") + std::to_string(i);
  }
  ASSERT_EQ(store.load_csv("wide", file(header + "\n" + row + "\n").c_str(), 1, "", ',', true), 0);
  JsonPtr d(json_tokener_parse(docs_of(store, "wide")[0].text.c_str()));
  EXPECT_EQ(json_object_object_length(d.get()), 64);
  json_object* v = nullptr;
  EXPECT_TRUE(json_object_object_get_ex(d.get(), "h64", &v));
  EXPECT_FALSE(json_object_object_get_ex(d.get(), "h65", &v));
}

TEST_F(CsvTest, Failures) {
  EXPECT_EQ(store.load_csv("x", "/nonexistent/file.csv", 1, "", ',', true), -1);
  EXPECT_EQ(store.load_csv("x", file("\n1,2\n").c_str(), 1, "", ',', true), -1);   // no columns
  EXPECT_EQ(store.load_csv("x", file("1\n").c_str(), 1, " , ,", ',', false), -1);  // keys without words
  JsonStore none(test_key());
  EXPECT_EQ(none.load_csv("x", file("a\n1\n").c_str(), 1, "", ',', true), -1);
}

// Readers walk collections while a writer extends them: a reader never sees a count that its walk
// does not reach, nor a document of another collection.
TEST_F(StoreTest, ConcurrencyReadersDuringLoads) {
  std::atomic<bool> done{false};
  std::atomic<long> walks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        StoreReader r(store);
        for (const char* name : {"x", "y"}) {
          int c = r.find(name);
          uint32_t n = 0;
          for (DocRef d : r.docs(c)) {
            ASSERT_TRUE(r.member(d.pos, c));
            ++n;
          }
          // Both numbers come from the same reader, so they have to match although a load may be
          // running meanwhile.
          ASSERT_EQ(n, r.count(c));
        }
        ++walks;
      }
    });
  for (int i = 0; i < 200; ++i) {
    std::string batch = "[{\"id\":" + std::to_string(i) + "},{\"v\":1}]";
    ASSERT_EQ(index(i % 2 ? "x" : "y", batch), 0);
  }
  while (walks.load() < 10) std::this_thread::yield();
  // Set only after ten full walks; otherwise the loads could finish before a reader had checked
  // anything.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(ids_of(store, "x").size() + ids_of(store, "y").size(), 400u);
}

}  // namespace

TEST_F(StoreTest, SingleDocumentWritesAndTheirJournal) {
  char dir[] = "/tmp/vk_journal_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string why;
  ASSERT_EQ(store.open_journal(dir, JournalSync::kAlways, &why), 0) << why;
  ASSERT_EQ(index("b", R"([{"id":1,"t":"one"},{"id":2,"t":"two"},{"id":2,"t":"again"}])"), 0);
  uint32_t id = 0, removed = 0;
  // The calls sit in the table's initialisers, which run in the order written, so the rows are a
  // script: each acts on what the rows above left behind. The flag is false for insert and true
  // for replace.
  struct Case {
    const char* what;
    DocWrite got, want;
  } cases[] = {
      {"insert", store.insert("b", R"({"id":3,"t":"three"})", false, &id), DocWrite::kOk},
      {"insert of a stored id", store.insert("b", R"({"id":1})", false, &id), DocWrite::kExists},
      {"no id", store.insert("b", R"({"t":1})", false, &id), DocWrite::kNoId},
      {"not an object", store.insert("b", "[1]", false, &id), DocWrite::kNotObject},
      {"replace of a missing id", store.insert("b", R"({"id":9})", true, &id), DocWrite::kNotFound},
      {"replace of both id 2", store.insert("b", R"({"id":2,"t":"new"})", true, &id), DocWrite::kOk},
      {"delete", store.remove("b", 1, &removed), DocWrite::kOk},
      {"delete again", store.remove("b", 1, &removed), DocWrite::kNotFound},
      {"delete in no collection", store.remove("zz", 1, &removed), DocWrite::kNoCollection},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // From 1, 2, 2 the insert makes 1, 2, 2, 3; replacing id 2 removes both and appends one, giving
  // 1, 3, 2; deleting 1 leaves 3, 2.
  EXPECT_EQ(ids_of(store, "b"), (std::vector<uint32_t>{3, 2}));
  std::string sane;
  EXPECT_TRUE(store.sanity_check(&sane)) << sane;

  // A fresh store replays the journal to the same collection; a torn last record is cut.
  std::string path = std::string(dir) + "/docstore.journal";
  {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite("\x40\0\0\0garbage", 1, 11, f);
    std::fclose(f);
  }
  JsonStore again(test_key());
  ASSERT_EQ(again.init(8), 0);
  // The key is new and the store empty after init, so the documents checked below can only come
  // from the journal.
  ASSERT_EQ(again.open_journal(dir, JournalSync::kAlways, &why), 0) << why;
  EXPECT_EQ(ids_of(again, "b"), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(docs_of(again, "b")[1].text, docs_of(store, "b")[1].text);
  EXPECT_TRUE(again.sanity_check(&sane)) << sane;
  // Later appends follow the last whole record.
  EXPECT_EQ(again.insert("b", R"({"id":5})", false, &id), DocWrite::kOk);
  JsonStore third(test_key());
  ASSERT_EQ(third.init(8), 0);
  ASSERT_EQ(third.open_journal(dir, JournalSync::kNo, &why), 0) << why;
  // Id 5 was appended after the torn bytes had been cut. Finding it here shows that it did not
  // land behind them, out of a replay's reach.
  EXPECT_EQ(ids_of(third, "b"), (std::vector<uint32_t>{3, 2, 5}));
  unlink(path.c_str());
  rmdir(dir);
}
