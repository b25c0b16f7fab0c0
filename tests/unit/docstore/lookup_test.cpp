/*
 * Tests lookups in the JSON store: by id, by an id/path reference, by field value, by replacing
 * reference members with the documents they name, and by cutting and decoding URL parameters. The
 * fixture loads books in two parts with authors in between, and their ids and member names
 * overlap, so an answer taken from the neighbouring collection fails a test. After each fixture
 * test the store's own consistency check must still pass.
 */
#include "docstore/lookup.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/c_ptr.h"
#include "docstore/endpoints.h"

namespace {

// Puts the low byte of the process id in bits 8 to 15 and a counter below it, so that stores alive
// at once get different keys. With pid 0x1234 the first two keys are 0x4A5A3400 and 0x4A5A3401.
int test_key() {
  static std::atomic<int> next{0};
  return 0x4A5A0000 + ((getpid() & 0xff) << 8) + next++;
}

// Compares parsed values, so spacing and member order do not matter. The view is copied because
// json-c needs a terminated string. Text that does not parse makes the result false, even when
// both sides are bad.
bool same_json(std::string_view a, const char* b) {
  JsonPtr x(json_tokener_parse(std::string(a).c_str()));
  JsonPtr y(json_tokener_parse(b));
  return x && y && json_object_equal(x.get(), y.get());
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(s.init(8), 0);
    load("books", R"([{"id":7,"title":"Hobbit","year":1937,"price":9.5,"author_id":2,
                      "author":{"name":"Tolkien","tags":["a","b"]}},
                     {"id":8,"title":"Dune","year":1965,"author_id":"1"},
                     {"id":7,"title":"Second seven","year":1937}])");
    load("authors", R"([{"id":1,"name":"Herbert"},{"id":2,"name":"Tolkien"}])");
    load("books", R"([{"id":9,"title":"Later","year":1954,"name":"y"}])");  // extended after authors
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(s.sanity_check(&why)) << why;
  }
  void load(std::string_view coll, std::string_view text) {
    ASSERT_EQ(s.index(coll, text.data(), text.size()), 0);
  }
  JsonStore s{test_key()};
};

TEST_F(LookupTest, ById) {
  std::string_view doc;
  // Two books have id 7; the one loaded first must answer.
  ASSERT_TRUE(json_doc_get(s, "books", 7, &doc));
  EXPECT_TRUE(same_json(doc, R"({"id":7,"title":"Hobbit","year":1937,"price":9.5,"author_id":2,
                                 "author":{"name":"Tolkien","tags":["a","b"]}})"));
  ASSERT_TRUE(json_doc_get(s, "books", 9, &doc));
  EXPECT_TRUE(same_json(doc, R"({"id":9,"title":"Later","year":1954,"name":"y"})"));
  EXPECT_FALSE(json_doc_get(s, "books", 1, &doc));  // authors' id 1
  EXPECT_FALSE(json_doc_get(s, "missing", 7, &doc));
  // This store never had init called: a lookup in it must simply find nothing.
  JsonStore none(test_key());
  EXPECT_FALSE(json_doc_get(none, "books", 7, &doc));
}

// A reference is an id, then a slash and a path inside the document. Numbers must not wrap:
// 18446744073709551617 is 2^64 + 1, so a wrapped index would be 1 and wrongly yield "b".
TEST_F(LookupTest, References) {
  struct Case {
    const char* ref;
    const char* text;  // nullptr: none
  } cases[] = {
      {"7/author/name", "\"Tolkien\""},
      {"7/year", "1937"},
      {"7/author/tags/1", "\"b\""},
      {"7/author/tags/2", nullptr},
      {"7/author/tags/18446744073709551617", nullptr},  // 20-digit index
      {"7/nope", nullptr},
      {"8/", nullptr},  // empty path: the whole document (checked below)
      {"12345678901234567890/x", nullptr},
      {"00000000000000000000000000000007", nullptr},  // 32-byte id
      {"4294967303", nullptr},                        // 2^32 + 7 must not wrap to 7
  };
  for (const Case& c : cases) {
    JsonValue v;
    bool found = json_get_path(s, "books", c.ref, &v);
    if (std::string_view(c.ref) == "8/") {
      ASSERT_TRUE(found);
      EXPECT_TRUE(same_json(v.text, R"({"id":8,"title":"Dune","year":1965,"author_id":"1"})"));
      continue;
    }
    EXPECT_EQ(found, c.text != nullptr) << c.ref;
    // EXPECT_EQ does not stop the test, so this guard keeps a null text out of the comparison when
    // a reference is found unexpectedly.
    if (found && c.text) {
      EXPECT_EQ(v.text, c.text) << c.ref;
    }
  }
}

// Values are compared as text in one fixed spelling: an integer matches as 1937 but not 1937.0,
// and 9.5 matches only as 9.500000.
TEST_F(LookupTest, ByFieldAnswersOnlyADocumentWithThatValue) {
  struct Case {
    const char* coll;
    const char* key;
    const char* value;
    int id;  // -1: none
  } cases[] = {
      {"books", "year", "1937", 7},      {"books", "title", "Second seven", 7},  // the later duplicate id 7
      {"books", "title", "Hobbit", 7},   {"books", "price", "9.500000", 7},
      {"books", "price", "9.5", -1},     {"books", "year", "1937.0", -1},
      {"books", "name", "Tolkien", -1},  // an authors' member, not a books' one
      {"authors", "name", "y", -1},      // a books' member
      {"authors", "name", "Tolkien", 2}, {"books", "name", "y", 9},
  };
  for (const Case& c : cases) {
    JsonValue v;
    bool found = json_doc_find_by_field(s, c.coll, c.key, c.value, "", &v);
    ASSERT_EQ(found, c.id >= 0) << c.key << "=" << c.value;
    if (!found) continue;
    JsonPtr d(json_tokener_parse(std::string(v.text).c_str()));
    json_object* m = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(d.get(), "id", &m));
    EXPECT_EQ(json_object_get_int(m), c.id);
    ASSERT_TRUE(json_object_object_get_ex(d.get(), c.key, &m));
  }
  // Of the two documents with year 1937 the newest answers; with a path its value.
  JsonValue v;
  ASSERT_TRUE(json_doc_find_by_field(s, "books", "year", "1937", "title", &v));
  EXPECT_EQ(v.text, "\"Second seven\"");
}

TEST_F(LookupTest, Expand) {
  std::string_view doc;
  ASSERT_TRUE(json_doc_get(s, "books", 8, &doc));
  std::string out;
  // The string "1" works as a reference to author 1. An entry without a colon is skipped, and a
  // missing collection leaves year as it was.
  ASSERT_TRUE(json_expand(s, doc, "author_id:authors,nocolon,year:missing", &out));
  EXPECT_TRUE(same_json(out, R"({"id":8,"title":"Dune","year":1965,"author_id":{"id":1,"name":"Herbert"}})"));
  ASSERT_TRUE(json_doc_get(s, "books", 7, &doc));
  ASSERT_TRUE(json_expand(s, doc, "author:authors,author_id:authors", &out));  // an object is no reference
  EXPECT_TRUE(same_json(out, R"({"id":7,"title":"Hobbit","year":1937,"price":9.5,
                                 "author_id":{"id":2,"name":"Tolkien"},
                                 "author":{"name":"Tolkien","tags":["a","b"]}})"));
  EXPECT_FALSE(json_expand(s, "not json", "a:b", &out));
  EXPECT_FALSE(json_expand(s, "[1]", "a:b", &out));
}

TEST(DocstoreParams, SegmentsAndDecoding) {
  std::string_view v;
  EXPECT_TRUE(docstore_param("agg_limit=5&limit=7", "limit", &v));
  EXPECT_EQ(v, "7");
  EXPECT_FALSE(docstore_param("agg_limit=5", "limit", &v));
  // The value runs to the next "&", so "key=x" here belongs to value and is no parameter of its
  // own.
  EXPECT_FALSE(docstore_param("value=key=x", "key", &v));
  EXPECT_TRUE(docstore_param("key=&value=1", "key", &v));
  EXPECT_EQ(v, "");
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"C%2B%2B", "C++"}, {"100%25%20pure", "100% pure"},
      {"a+b", "a b"},     {"%22q%22", "\"q\""},
      {"x%26y", "x&y"},   {"%00", nullptr},
      {"%zz", nullptr},   {"%4", nullptr},
      {"%", nullptr},
  };
  for (const Case& c : cases) {
    char buf[64];
    size_t n = 0;
    bool ok = docstore_decode(c.in, true, buf, sizeof buf, &n);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (ok && c.out) {
      // The result is read by its length n, without relying on a terminator.
      EXPECT_EQ(std::string_view(buf, n), c.out) << c.in;
    }
  }
}

}  // namespace
