/*
 * Tests the query engine of the JSON store from the bottom up: scanning raw JSON text, filters and
 * projection, whole queries over a collection, the cached search route, and finally queries
 * answered with secondary indexes. Most query tests send one text, whose first segment is the
 * search term and whose later segments are parameters, and compare ids or the exact answer. The
 * expected values are worked out from the twelve books the fixture loads, so a change to those
 * books changes many tests. The route tests reuse that fixture and put an in-memory cache behind
 * two function pointers.
 */
#include "docstore/query.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "common/c_ptr.h"
#include "docstore/endpoints_search.h"
#include "docstore/store.h"

namespace {

// Same scheme as in the lookup tests but from another base, 0x4A5B0000, so the two sets of tests
// cannot pick equal keys when they run at the same time.
int test_key() {
  static std::atomic<int> next{0};
  return 0x4A5B0000 + ((getpid() & 0xff) << 8) + next++;
}

// ---- reading stored text ----

TEST(JsonText, ValueEnd) {
  struct Case {
    const char* text;
    size_t end;  // offset of the position after the value
  } cases[] = {
      {R"("a\"b",1)", 6}, {R"(  "x")", 5}, {R"({"a":"}"},1)", 9}, {R"([1,[2,"]"],3]x)", 13}, {"123,4", 3},
      {"true}", 4},       {"12 ", 2},      {R"({"a":[}])", 7},    {R"("unterminated)", 13},  {"{{{", 3},
      {R"("a\\")", 5},    {"", 0},
  };
  for (const Case& c : cases) {
    std::string_view t(c.text);
    EXPECT_EQ(json_value_end(t.data(), t.data() + t.size()) - t.data(), static_cast<ptrdiff_t>(c.end))
        << c.text;
  }
  // Long strings are scanned in blocks: quotes and backslash runs on either side of a block edge,
  // with the closing quote in a block, in the short tail, or missing.
  for (size_t pad = 0; pad < 70; ++pad) {
    // The middles cover no escape, an escaped quote, an escaped backslash, and three backslashes
    // before a quote. An odd run of backslashes escapes the quote after it and an even run does
    // not, so a scan that looks back only one byte gets some of these wrong.
    for (std::string_view mid : {"", "\\\"", "\\\\", "\\\\\\\"x"}) {
      std::string s = "\"" + std::string(pad, 'a') + std::string(mid) + "b\"";
      const size_t want = s.size();
      // More quotes follow the value, so a scan that misses the closing quote stops at a later one
      // and returns a larger offset, not the right one by luck.
      s += ",\"next\"";
      EXPECT_EQ(json_value_end(s.data(), s.data() + s.size()) - s.data(), static_cast<ptrdiff_t>(want)) << s;
      std::string open = s.substr(0, want - 1);  // unterminated: ends at the end
      EXPECT_EQ(json_value_end(open.data(), open.data() + open.size()), open.data() + open.size()) << open;
    }
  }
  // Deep nesting is walked without recursion and never past the end.
  std::string deep(100000, '[');
  EXPECT_EQ(json_value_end(deep.data(), deep.data() + deep.size()), deep.data() + deep.size());
}

// Containers report kNumber too, as the rows for [] and {} show, so the kind alone does not tell
// an array from a number. In rows with a null text the kind is a filler that is never compared. An
// index of 2^64 or 2^32 would wrap to 0 in 64 or 32 bits and return 10, which is why both must be
// missing.
TEST(JsonText, ValueAt) {
  const std::string doc =
      R"({ "a": { "b": [ 10, { "c": "x\"y" }, [] ] }, "k\"q": 1, "n": null, "t": true, "o": {}, "s": "" })";
  struct Case {
    const char* path;
    const char* text;  // nullptr: missing
    JsonKind kind;
  } cases[] = {
      {"a/b/0", "10", JsonKind::kNumber},
      {"a/b/1/c", R"("x\"y")", JsonKind::kString},
      {"a/b/2", "[]", JsonKind::kNumber},
      {"a/b/3", nullptr, JsonKind::kNumber},
      {"a/b/18446744073709551616", nullptr, JsonKind::kNumber},  // 2^64: missing, never wrapped
      {"a/b/4294967296", nullptr, JsonKind::kNumber},
      {R"(k\"q)", "1", JsonKind::kNumber},  // names as written between the quotes
      {"n", "null", JsonKind::kNull},
      {"t", "true", JsonKind::kBool},
      {"o", "{}", JsonKind::kNumber},
      {"s", R"("")", JsonKind::kString},
      {"a/0", nullptr, JsonKind::kNumber},  // index into an object
      {"t/x", nullptr, JsonKind::kNumber},  // member of a scalar
      {"missing", nullptr, JsonKind::kNumber},
  };
  for (const Case& c : cases) {
    JsonValue v;
    bool found = json_value_at(doc, c.path, &v);
    if (!c.text) {
      EXPECT_FALSE(found) << c.path;
      continue;
    }
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(v.text, c.text) << c.path;
    EXPECT_EQ(v.kind, c.kind) << c.path;
  }
  JsonValue whole;
  // An empty path selects the whole document, outer braces included.
  ASSERT_TRUE(json_value_at(doc, "", &whole));
  EXPECT_EQ(whole.text, doc);

  // 300 levels deep, and a document cut short: bounded, no read past the end.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "{\"x\":";
  deep += "7";
  deep += std::string(300, '}');
  std::string path;
  for (int i = 0; i < 300; ++i) path += i ? "/x" : "x";
  JsonValue v;
  // The full path has 599 bytes: 300 names and 299 slashes. Its first 511 bytes end on a name, not
  // on a slash, and hold 256 names, so the value found is an object with 44 more levels inside.
  ASSERT_TRUE(json_value_at(deep, path.substr(0, 511), &v));  // paths are cut to 511 bytes
  std::string cut = R"({"a":{"b":)";
  // The text stops right after the colon of b, so c has to be missing.
  EXPECT_FALSE(json_value_at(cut, "a/b/c", &v));
}

// A filter is a name or path, an operator and a value. Null and missing fields fail even "!=", so
// "!=" is not the negation of "=". Booleans answer "=" and "!=" but no ordering. For a=b>=3 the
// split is at ">=", giving the name a=b; splitting at the first "=" would ask for a member a that
// does not exist.
TEST(JsonText, Filters) {
  struct Case {
    const char* doc;
    const char* filter;
    bool match;
  } cases[] = {
      {R"({"price":10})", "price=10", true},
      {R"({"price":10})", "price>=10", true},
      {R"({"price":10})", "price>10", false},
      {R"({"price":10.5})", "price<=10.5", true},
      {R"({"price":"10"})", "price=10", true},  // a string compares text
      {R"({"price":"10"})", "price>5", false},  // ... and never orders
      {R"({"price":"10"})", "price!=11", true},
      {R"({"on":true})", "on!=true", false},
      {R"({"on":false})", "on!=true", true},
      {R"({"on":false})", "on=false", true},
      {R"({"on":true})", "on>false", false},
      {R"({"x":null})", "x=null", false},
      {R"({"x":null})", "x!=1", false},
      {R"({"x":{}})", "x=0", false},     // objects cannot be read as numbers
      {R"({"y":1})", "x!=1", false},     // a missing field fails
      {R"({"a=b":3})", "a=b>=3", true},  // ">=" is preferred over "="
      {R"({"a":{"b":2}})", "a/b<3", true},
  };
  for (const Case& c : cases) {
    JsonFilter f;
    ASSERT_TRUE(json_filter_parse(c.filter, &f)) << c.filter;
    EXPECT_EQ(json_filter_match(c.doc, f), c.match) << c.doc << " " << c.filter;
  }
  JsonFilter f;
  EXPECT_FALSE(json_filter_parse("no operator", &f));
}

// Names in the list are trimmed, and an empty, missing or badly quoted name adds nothing. A path
// becomes one flat member called author/name, not a nested object. Exclusion works on objects
// only: for an array it returns false and leaves the output string untouched.
TEST(JsonText, ProjectionAndExclusion) {
  const std::string doc = R"({ "title": "Hobbit", "author": { "name": "Tolkien" }, "empty": "", "n": 1 })";
  std::string out;
  ASSERT_TRUE(json_project_fields(doc, " title ,author/name,missing,,\"q", &out));
  EXPECT_EQ(out, R"({"title":"Hobbit","author/name":"Tolkien"})");
  out.clear();
  // A bare quote cannot occur in a stored name, where it is written with a backslash, so nothing
  // is selected and the result is an empty object. The escaped spelling further down does find its
  // member.
  ASSERT_TRUE(json_project_fields(doc, "a\"b", &out));
  EXPECT_EQ(out, "{}");
  out.clear();
  ASSERT_TRUE(json_exclude_fields(doc, "author, n", &out));
  EXPECT_EQ(out, R"({"title":"Hobbit","empty":""})");
  out = "keep";
  EXPECT_FALSE(json_exclude_fields("[1,2]", "a", &out));
  EXPECT_EQ(out, "keep");
  // A projected name that needs escaping stays valid JSON.
  out.clear();
  ASSERT_TRUE(json_project_fields(R"({"a\"b":1})", "a\\\"b", &out));
  JsonPtr parsed(json_tokener_parse(out.c_str()));
  EXPECT_TRUE(parsed) << out;
}

// ---- queries over one collection ----

JsonPtr parse(const std::string& s) {
  return JsonPtr(json_tokener_parse(s.c_str()));
}

// Returns -999 for an absent member. No test document has such an id, so a result whose id was
// projected away can be told from a real one.
int64_t member_int(json_object* o, const char* name) {
  json_object* m = nullptr;
  return json_object_object_get_ex(o, name, &m) ? json_object_get_int64(m) : -999;
}

class QueryTest : public ::testing::Test {
 protected:
  // Two books are irregular and many expected lists depend on them: book 2 has its price as the
  // string "10", and book 9 has no author. By genre there are six scifi, three fantasy and three
  // classic books.
  void SetUp() override {
    ASSERT_EQ(s.init(8), 0);
    // Twelve books in store order; years repeat so ties show the order kept among equal keys.
    const char* books = R"([
      {"id":1,"title":"The Hobbit","author":{"name":"Tolkien"},"year":1937,"price":10,"genre":"fantasy","stock":5,"on":true},
      {"id":2,"title":"Dune","author":{"name":"Herbert"},"year":1965,"price":"10","genre":"scifi","stock":0,"on":false},
      {"id":3,"title":"Silmarillion","author":{"name":"Tolkien"},"year":1977,"price":25.5,"genre":"fantasy","stock":2,"on":true},
      {"id":4,"title":"Neuromancer","author":{"name":"Gibson"},"year":1984,"price":8,"genre":"scifi","stock":1,"on":true},
      {"id":5,"title":"Emma","author":{"name":"Austen"},"year":1815,"price":4.25,"genre":"classic","stock":9,"on":false},
      {"id":6,"title":"Persuasion","author":{"name":"Austen"},"year":1817,"price":5,"genre":"classic","stock":3,"on":true},
      {"id":7,"title":"Foundation","author":{"name":"Asimov"},"year":1951,"price":7,"genre":"scifi","stock":4,"on":true},
      {"id":8,"title":"Hyperion","author":{"name":"Simmons"},"year":1989,"price":9,"genre":"scifi","stock":6,"on":false},
      {"id":9,"title":"Beowulf","year":1000,"price":3,"genre":"classic","stock":1,"on":true},
      {"id":10,"title":"Ubik","author":{"name":"Dick"},"year":1969,"price":6,"genre":"scifi","stock":0,"on":true},
      {"id":11,"title":"Solaris","author":{"name":"Lem"},"year":1961,"price":7,"genre":"scifi","stock":2,"on":true},
      {"id":12,"title":"Gormenghast","author":{"name":"Peake"},"year":1946,"price":12,"genre":"fantasy","stock":8,"on":false}
    ])";
    ASSERT_EQ(s.index("books", books, strlen(books)), 0);
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(s.sanity_check(&why)) << why;
  }
  // Every answer that passes through here must parse as JSON, error answers included, so each
  // query test checks that as well.
  std::string q(std::string_view text, QueryForm form = QueryForm::kDecoded,
                std::string_view coll = "books") {
    std::string out;
    json_query(s, coll, text, &out, form);
    EXPECT_TRUE(parse(out)) << "invalid JSON: " << out;
    return out;
  }
  // The ids of the answer's results, in order.
  std::vector<int64_t> ids(std::string_view text, QueryForm form = QueryForm::kDecoded) {
    JsonPtr a = parse(q(text, form));
    std::vector<int64_t> r;
    json_object* res = nullptr;
    if (!a || !json_object_object_get_ex(a.get(), "results", &res)) return {-1};
    for (size_t i = 0; i < json_object_array_length(res); ++i)
      r.push_back(member_int(json_object_array_get_idx(res, i), "id"));
    return r;
  }
  int64_t num(std::string_view text, const char* member) {
    JsonPtr a = parse(q(text));
    return a ? member_int(a.get(), member) : -999;
  }
  using V = std::vector<int64_t>;
  JsonStore s{test_key()};
};

TEST_F(QueryTest, TermAndFilters) {
  EXPECT_EQ(ids("tolkien"), (V{1, 3}));
  EXPECT_EQ(ids("HOBBIT"), (V{1}));
  EXPECT_EQ(ids("\"genre\""), (V{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));  // keys are text too
  EXPECT_EQ(ids("&filter=genre=classic"), (V{5, 6, 9}));
  EXPECT_EQ(ids("&filter=price>=10"), (V{1, 3, 12}));  // "10" of book 2 is a string
  EXPECT_EQ(ids("&filter=price=10"), (V{1, 2}));
  // Repeated filters must all hold. Eight books have a numeric price of at least 7, counting only
  // stock above 0 leaves 1, 3, 4, 7, 8, 11 and 12 among them, and of these only 8 and 12 are not
  // on.
  EXPECT_EQ(ids("&filter=price>=7&filter=stock>0&filter=on!=true"), (V{8, 12}));
  EXPECT_EQ(ids("tolkien&field=title"), (V{}));
  EXPECT_EQ(ids("tolk&field=author/name"), (V{1, 3}));
  EXPECT_EQ(ids("&filter=author/name=Austen"), (V{5, 6}));
  EXPECT_EQ(ids("&filter=nothing"), ids("&"));  // a filter without an operator is ignored
  EXPECT_EQ(num("x", "total"), 0);
}

TEST_F(QueryTest, ParametersAreSegmentsAfterTheTerm) {
  // "limit=" inside "agg_limit=", "sort=" inside "agg_sort=" and inside a filter value are not
  // parameters; the first segment is always the term.
  EXPECT_EQ(num("&agg_limit=2&limit=3", "limit"), 3);
  EXPECT_EQ(ids("&agg_sort=year&limit=3"), (V{1, 2, 3}));
  // The operator here is "!=" and the value is the text "sort=year", which no title equals, so
  // store order gives 1 and 2. Had the tail been taken as a sort, the answer would be 9 and 5.
  EXPECT_EQ(ids("&filter=title!=sort=year&limit=2"), (V{1, 2}));
  EXPECT_EQ(num("limit=2", "total"), 0);  // a term, not a parameter
  // The first of two equal parameters wins.
  EXPECT_EQ(num("&limit=2&limit=5", "limit"), 2);
}

// A limit of 0 becomes 20, larger ones are cut to 100, and the page is kept between 1 and
// 2147483647. total_pages rounds up, so 12 matches at 5 a page make 3. For page 42949673 the
// offset is 42949672 × 100 = 4294967200; a signed 32-bit int would hold -96, and the page would
// then reach matches 0 to 3.
TEST_F(QueryTest, PagePaging) {
  struct Case {
    const char* text;
    V ids;
    int64_t total, page, limit, pages;
  } cases[] = {
      {"&page=3&limit=5", {11, 12}, 12, 3, 5, 3},
      {"&page=2&limit=5", {6, 7, 8, 9, 10}, 12, 2, 5, 3},
      {"&page=1000&limit=100", {}, 12, 1000, 100, 1},
      {"&page=0&limit=0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12, 1, 20, 1},
      {"&limit=500&page=-4", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12, 1, 100, 1},
      // (page - 1) × limit in 64 bits: no wrap into a real page.
      {"&page=99999999999999&limit=100", {}, 12, 2147483647, 100, 1},
      {"&page=42949673&limit=100", {}, 12, 42949673, 100, 1},
      {"nothing matches", {}, 0, 1, 20, 0},
  };
  for (const Case& c : cases) {
    JsonPtr a = parse(q(c.text));
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(ids(c.text), c.ids) << c.text;
    EXPECT_EQ(member_int(a.get(), "total"), c.total) << c.text;
    EXPECT_EQ(member_int(a.get(), "page"), c.page) << c.text;
    EXPECT_EQ(member_int(a.get(), "limit"), c.limit) << c.text;
    EXPECT_EQ(member_int(a.get(), "total_pages"), c.pages) << c.text;
  }
  // With count_only the answer has the total alone, without results or paging members.
  EXPECT_EQ(q("&count_only=1&filter=genre=scifi"), R"({"total":6})");
}

TEST_F(QueryTest, Sorting) {
  EXPECT_EQ(ids("&sort=year&limit=4"), (V{9, 5, 6, 1}));
  EXPECT_EQ(ids("&sort=year&sort_dir=desc&limit=3"), (V{8, 4, 3}));
  // Equal keys keep store order in both directions.
  EXPECT_EQ(ids("&sort=price&filter=price<=7&filter=price>=6"), (V{10, 7, 11}));
  // Books 7 and 11 both cost 7 and stay in that order. Reversing the ascending list would give 11,
  // 7, 10 instead.
  EXPECT_EQ(ids("&sort=price&sort_dir=desc&filter=price<=7&filter=price>=6"), (V{7, 11, 10}));
  // Numbers before texts ("10" of book 2 is a text), missing keys count as 0.
  EXPECT_EQ(ids("&sort=price&sort_dir=desc&limit=2"), (V{2, 3}));
  // Book 9 has no author, so its key counts as the number 0 and comes before all the texts. Asimov
  // follows, then the first of the two Austen books.
  EXPECT_EQ(ids("&sort=author/name&limit=3"), (V{9, 7, 5}));
  // Pages of one sorted query cover every match once.
  for (const char* dir : {"asc", "desc"}) {
    V all, pages;
    all = ids(std::string("&sort=stock&limit=100&sort_dir=") + dir);
    // Twelve matches fill four pages of 3, and the fifth must add nothing. Ascending, the first
    // page ends between books 4 and 9, which both have stock 1, so ties must be ordered the same
    // way in every query or a book would be repeated or lost.
    for (int p = 1; p <= 5; ++p) {
      V page = ids(std::string("&sort=stock&limit=3&sort_dir=") + dir + "&page=" + std::to_string(p));
      pages.insert(pages.end(), page.begin(), page.end());
    }
    EXPECT_EQ(pages, all) << dir;
    EXPECT_EQ(all.size(), 12u);
  }
}

TEST_F(QueryTest, ProjectionInResults) {
  // Both lists act on the same result: exclude takes away a name that fields had selected.
  JsonPtr a = parse(q("hobbit&fields=title,author/name&exclude=author/name"));
  ASSERT_TRUE(a);
  json_object* res = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(a.get(), "results", &res));
  EXPECT_STREQ(json_object_to_json_string_ext(json_object_array_get_idx(res, 0), JSON_C_TO_STRING_PLAIN),
               R"({"title":"The Hobbit"})");
  // res still points into the tree that a held before, so it must be fetched again from the new
  // one before use.
  a = parse(q("hobbit&exclude=author,title,genre,stock,on,year,price"));
  ASSERT_TRUE(json_object_object_get_ex(a.get(), "results", &res));
  EXPECT_STREQ(json_object_to_json_string_ext(json_object_array_get_idx(res, 0), JSON_C_TO_STRING_PLAIN),
               R"({"id":1})");
}

// A cursor asks for ids strictly greater than it, in ascending order; before asks for ids strictly
// smaller, in descending order. total counts the matches beyond the cursor, which is why it drops
// from 3 to 1 on the second page. next_cursor is the last id returned, and prev_cursor repeats the
// cursor that was given.
TEST_F(QueryTest, CursorPaging) {
  const char* three = R"([{"id":1},{"id":2},{"id":3}])";
  ASSERT_EQ(s.index("three", three, strlen(three)), 0);
  EXPECT_EQ(
      q("&limit=2&cursor=0", QueryForm::kDecoded, "three"),
      R"({"results":[{ "id": 1 },{ "id": 2 }],"limit":2,"total":3,"has_more":true,"next_cursor":"2","prev_cursor":"0"})");
  EXPECT_EQ(
      q("&limit=2&cursor=2", QueryForm::kDecoded, "three"),
      R"({"results":[{ "id": 3 }],"limit":2,"total":1,"has_more":false,"next_cursor":"3","prev_cursor":"2"})");

  // Loaded out of id order: visited in id order (store order among equal ids).
  const char* shuffled = R"([{"id":5,"v":"a"},{"id":1},{"id":3},{"id":5,"v":"b"},{"id":2}])";
  // Sorted, the ids are 1, 2, 3, 5, 5. In circular mode the walk goes on at the other end: after
  // cursor 4 come both fives and then 1, and before 2 come 1 and then both fives. has_more is true
  // in each circular case here.
  ASSERT_EQ(s.index("shuffled", shuffled, strlen(shuffled)), 0);
  struct Case {
    const char* text;
    V ids;
    bool has_more;
  } cases[] = {
      {"&cursor=0&limit=2", {1, 2}, true},
      {"&cursor=2&limit=2", {3, 5}, true},
      {"&cursor=3&limit=2", {5, 5}, false},
      {"&cursor=5&limit=2", {}, false},
      {"&before=5&limit=2", {3, 2}, true},  // earlier matches exist
      {"&before=3&limit=2", {2, 1}, false},
      {"&before=3&cursor=1&limit=5", {2, 1}, false},  // before takes precedence
      {"&cursor=3&limit=2&circular=1", {5, 5}, true},
      {"&cursor=4&limit=3&circular=1", {5, 5, 1}, true},
      {"&before=2&limit=3&circular=1", {1, 5, 5}, true},
  };
  for (const Case& c : cases) {
    std::string out = q(c.text, QueryForm::kDecoded, "shuffled");
    JsonPtr a = parse(out);
    ASSERT_TRUE(a) << c.text;
    json_object* res = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(a.get(), "results", &res));
    V got;
    for (size_t i = 0; i < json_object_array_length(res); ++i)
      got.push_back(member_int(json_object_array_get_idx(res, i), "id"));
    EXPECT_EQ(got, c.ids) << c.text << " " << out;
    json_object* more = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(a.get(), "has_more", &more));
    EXPECT_EQ(json_object_get_boolean(more) != 0, c.has_more) << c.text;
  }
  // Equal ids keep store order: "a" before "b".
  std::string out = q("&cursor=4&limit=2", QueryForm::kDecoded, "shuffled");
  EXPECT_LT(out.find("\"a\""), out.find("\"b\""));
  // Cursor order is id order, so a sort is refused with an error even when it names id itself.
  EXPECT_EQ(q("&cursor=1&sort=id"),
            R"({"error":"cursor+sort not supported yet. Use page/limit for sorted results."})");
  // The answer for an unknown collection in cursor mode has limit 0 and no total, unlike the page
  // form.
  EXPECT_EQ(q("&cursor=1", QueryForm::kDecoded, "nope"), R"({"results":[],"limit":0,"has_more":false})");
  std::string circ = q("zzz&cursor=1&circular=1");
  EXPECT_NE(circ.find("\"next_cursor\":\"0\""), std::string::npos) << circ;
}

// count is printed first wherever the spec names it. Members are called by operation and field, as
// in sum_price. In the scifi group the text price of book 2 adds nothing to the sum, but the book
// still counts in the average: 37 / 6 = 6.1666.
TEST_F(QueryTest, Aggregation) {
  EXPECT_EQ(
      q("&agg=count,sum:price,avg:price,min:year,max:year&filter=genre=classic"),
      R"({"count":3,"sum_price":12.25,"avg_price":4.08333333333333,"min_year":1000,"max_year":1817,"total_docs":3})");
  EXPECT_EQ(
      q("&agg=sum:price,avg:price,count&group_by=genre&agg_sort=sum_desc"),
      R"({"groups":[{"key":"fantasy","count":3,"sum_price":47.5,"avg_price":15.8333333333333},)"
      R"({"key":"scifi","count":6,"sum_price":37,"avg_price":6.16666666666667},)"
      R"({"key":"classic","count":3,"sum_price":12.25,"avg_price":4.08333333333333}],"total_groups":3,"total_docs":12})");
  // agg_limit cuts the list of groups after sorting; total_groups still says 3.
  EXPECT_EQ(
      q("&agg=count&group_by=genre&agg_sort=key_desc&agg_limit=2"),
      R"({"groups":[{"key":"scifi","count":6},{"key":"fantasy","count":3}],"total_groups":3,"total_docs":12})");
  // A document without the group path counts in total_docs only; min/max of no value are null.
  EXPECT_EQ(q("&agg=max:nothing&group_by=author/name&agg_sort=count_desc&agg_limit=1&filter=genre=classic"),
            R"({"groups":[{"key":"Austen","count":2,"max_nothing":null}],"total_groups":1,"total_docs":3})");
  // The message contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the j delimiter.
  EXPECT_EQ(q("&agg=median:price"), R"j({"error":"unknown agg op (use sum/avg/min/max/count)"})j");
  EXPECT_EQ(q("&agg=,,"), R"({"error":"empty agg spec"})");
  EXPECT_EQ(q("&agg="), R"({"error":"invalid params"})");
  EXPECT_EQ(q("&agg=count", QueryForm::kDecoded, "nope"), R"({"groups":[],"total_groups":0,"total_docs":0})");
}

// Keys 1234567 and 1234568 would become one group if printed with six significant digits. Two
// values of 1e308 add up to more than a double can hold, and since JSON has no infinity the sum is
// null.
TEST_F(QueryTest, AggregationKeysAndValues) {
  // Integer keys keep every digit; values print 15 significant digits; an overflowing sum is null;
  // names are escaped; a field named by several specs is read once.
  const char* nums =
      R"([{"k":1234567,"v":1234567,"big":1e308,"q\"x":1},{"k":1234568,"v":1234578,"big":1e308,"q\"x":2},
                        {"k":2.5,"v":0.1,"big":1,"q\"x":3},{"k":"a\"b","v":1,"big":1,"q\"x":4}])";
  ASSERT_EQ(s.index("nums", nums, strlen(nums)), 0);
  JsonPtr a = parse(q("&agg=sum:v,count&group_by=k", QueryForm::kDecoded, "nums"));
  json_object* groups = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(a.get(), "groups", &groups));
  // The query asks for no group order, so the groups go into a map and are compared by key.
  std::map<std::string, double> sums;
  for (size_t i = 0; i < json_object_array_length(groups); ++i) {
    json_object* g = json_object_array_get_idx(groups, i);
    json_object *k = nullptr, *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(g, "key", &k) && json_object_object_get_ex(g, "sum_v", &v));
    sums[json_object_get_string(k)] = json_object_get_double(v);
  }
  // The last key still has its backslash after parsing: the group is keyed by the text as stored,
  // escape included, and that text is escaped once more in the answer. The name of sum:q\"x below
  // is treated in the same way.
  EXPECT_EQ(sums, (std::map<std::string, double>{
                      {"1234567", 1234567}, {"1234568", 1234578}, {"2.5", 0.1}, {"a\\\"b", 1}}));
  EXPECT_EQ(
      q("&agg=sum:v,sum:big,avg:v,max:v,sum:q\\\"x", QueryForm::kDecoded, "nums"),
      R"({"count":4,"sum_v":2469146.1,"sum_big":null,"avg_v":617286.525,"max_v":1234578,"sum_q\\\"x":10,"total_docs":4})");
}

// The table holds 4096 groups. With 4100 distinct keys the last four documents get no group but
// still count in total_docs, and truncated is set. The second query has keys 0 to 4095, which fill
// the table exactly and must not set the flag.
TEST_F(QueryTest, FullGroupTableIsReported) {
  std::string many = "[";
  for (int i = 0; i < 4100; ++i) many += (i ? ",{\"g\":" : "{\"g\":") + std::to_string(i) + "}";
  many += "]";
  ASSERT_EQ(s.index("many", many.data(), many.size()), 0);
  std::string out = q("&agg=count&group_by=g&agg_limit=1", QueryForm::kDecoded, "many");
  EXPECT_NE(out.find(R"("total_groups":4096,"total_docs":4100,"truncated":true})"), std::string::npos) << out;
  out = q("&agg=count&group_by=g&agg_limit=1&filter=g<4096", QueryForm::kDecoded, "many");
  EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
}

// Segments are split at "&" before decoding, so %26 stays inside its value. Decoding happens once:
// 100%25%20pure becomes "100% pure", and a second pass would meet "% p", which is no valid escape.
TEST_F(QueryTest, EncodedValuesAreDecodedOnce) {
  const char* odd =
      R"([{"id":1,"t":"100% pure","lang":"C++"},{"id":2,"t":"a&b","lang":"C"},{"id":3,"t":"say \"hi\""}])";
  ASSERT_EQ(s.index("odd", odd, strlen(odd)), 0);
  // Does the work of ids() for the odd collection and for encoded text, since ids() reads only
  // books.
  auto enc_ids = [&](const char* text) {
    JsonPtr a = parse(q(text, QueryForm::kPercentEncoded, "odd"));
    V r;
    json_object* res = nullptr;
    if (!a || !json_object_object_get_ex(a.get(), "results", &res)) return V{-1};
    for (size_t i = 0; i < json_object_array_length(res); ++i)
      r.push_back(member_int(json_object_array_get_idx(res, i), "id"));
    return r;
  };
  EXPECT_EQ(enc_ids("100%25%20pure"), (V{1}));
  EXPECT_EQ(enc_ids("100%25+pure"), (V{1}));
  EXPECT_EQ(enc_ids("&filter=lang=C%2B%2B"), (V{1}));
  EXPECT_EQ(enc_ids("a%26b"), (V{2}));  // an escaped "&" stays in the term
  EXPECT_EQ(enc_ids("&filter=t=a%26b&limit=1"), (V{2}));
  EXPECT_EQ(enc_ids("%22hi%5C%22"), (V{3}));                    // quotes in the raw text
  // All three documents contain an "a", so a term cut off at the NUL would return all of them
  // instead of none.
  EXPECT_EQ(enc_ids("a%00b"), (V{}));                           // a NUL is part of the term
  // The projection leaves no id, so each of the three documents shows up as -999.
  EXPECT_EQ(enc_ids("&fields=t,%22x"), (V{-999, -999, -999}));  // escaped names stay valid JSON
  EXPECT_TRUE(query_text_decodes("a%20b+c"));
  EXPECT_FALSE(query_text_decodes("a%2"));
  EXPECT_FALSE(query_text_decodes("a%zz"));
}

// A store that was never set up and an unknown collection give a normal empty answer, not an
// error. A completely empty text also finds nothing, while "&" alone matches every document.
TEST_F(QueryTest, MissingStoreOrCollection) {
  const std::string empty = R"({"results":[],"total":0,"page":1,"limit":20,"total_pages":0})";
  JsonStore none(test_key());
  std::string out;
  json_query(none, "books", "x", &out);
  EXPECT_EQ(out, empty);
  EXPECT_EQ(q("", QueryForm::kDecoded), empty);
  EXPECT_EQ(q("x&limit=5", QueryForm::kDecoded, "nope"),
            R"({"results":[],"total":0,"page":1,"limit":5,"total_pages":0})");
  EXPECT_EQ(q("&count_only=1", QueryForm::kDecoded, "nope"), R"({"total":0})");
}

// The vector term search against a byte-by-byte oracle on the stored texts: terms of every length
// class at every distance from a document's start and end (the last block overlaps earlier ones).
TEST_F(QueryTest, TermFoundAtEveryPosition) {
  std::string docs;
  for (int i = 0; i < 160; ++i) {
    // Prefix lengths run from 0 to 44 and suffix lengths from 0 to 40, on different cycles.
    // Document 46, for example, has 1 byte before and 35 after the long word, since 322 mod 41 is
    // 35.
    std::string pre(static_cast<size_t>(i % 45), 'a'), post(static_cast<size_t>((i * 7) % 41), 'b');
    const char* word = i % 3 == 0 ? "Zq" : i % 3 == 1 ? "xYzzyq0123456789abcdefghijklmnopqrstuvw" : "zQ#";
    docs += "{\"id\":" + std::to_string(i) + ",\"t\":\"" + pre + word + post + "\"}\n";
  }
  // The text is one object per line rather than an array; index takes both.
  ASSERT_EQ(s.index("pos", docs.data(), docs.size()), 0);
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // The two long terms differ in their last byte only, so the second has no match and fails a
  // search that compares just a prefix. No term may contain "&", because it would end the term in
  // the query text.
  std::vector<std::string> terms = {"zq",
                                    "z",
                                    "q",
                                    "xyzzyq0123456789abcdefghijklmnopqrstuvw",
                                    "xyzzyq0123456789abcdefghijklmnopqrstuvx",
                                    "zq#",
                                    "q#",
                                    "\"}",
                                    "b\"}",
                                    "abzq",
                                    "qb"};
  std::vector<std::string> texts;
  {
    // The texts are read back from the store because their spacing can differ from what was
    // loaded. They are copied, so nothing refers to the reader once this block ends, before the
    // queries run.
    StoreReader r(s);
    for (DocRef d : r.docs(r.find("pos"))) texts.emplace_back(lower(std::string(d.text)));
  }
  ASSERT_EQ(texts.size(), 160u);
  // Every document's last 6 bytes are a term too: it ends exactly at the document's end.
  for (size_t i = 0; i < texts.size(); i += 13) terms.push_back(texts[i].substr(texts[i].size() - 6));
  terms.push_back("ZQ");  // the query's case does not matter either
  for (const std::string& t : terms) {
    int64_t want = 0;
    for (const std::string& x : texts) want += x.find(lower(t)) != std::string::npos;
    // count_only gives the number of all matches, where a normal answer would list just one page
    // of them.
    JsonPtr a = parse(q(t + "&count_only=1", QueryForm::kDecoded, "pos"));
    EXPECT_EQ(a ? member_int(a.get(), "total") : -1, want) << t;
  }
}

TEST_F(QueryTest, LongQueryTexts) {
  std::string text(5000, 'x');
  EXPECT_EQ(num(text, "total"), 0);
  std::string filters = "&limit=1";
  // The filters repeat the thresholds 0, 1 and 2, and the strictest is already the third one.
  // Eight books have a stock of at least 2, and total reports 8 although limit is 1.
  for (int i = 0; i < 40; ++i) filters += "&filter=stock>=" + std::to_string(i % 3);
  EXPECT_EQ(num(filters, "total"), 8);  // the first 16 filters count: stock >= 2
}

// ---- the search route ----

struct FakeCache {
  std::map<std::string, std::string> entries;
  int stores = 0;
};
// The cache operations are plain function pointers and cannot capture a fixture, so they reach the
// current test's cache through this pointer.
FakeCache* g_fake = nullptr;
// The body goes to the callback while the map entry is alive, and nothing is returned to keep. An
// empty body counts as a miss.
bool fake_lookup(const char* key, void (*use)(std::string_view, void*), void* ctx) {
  auto it = g_fake->entries.find(key);
  if (it == g_fake->entries.end() || it->second.empty()) return false;
  use(it->second, ctx);
  return true;
}
void fake_store(const char* key, std::string_view body, int ttl) {
  EXPECT_EQ(ttl, kSearchTtlSeconds);
  g_fake->entries[key] = std::string(body);
  ++g_fake->stores;
}

class SearchRouteTest : public QueryTest {
 protected:
  // The base SetUp has to run as well, since it loads the books. The pointer is set anew for each
  // test because the cache it names lives and dies with the fixture.
  void SetUp() override {
    QueryTest::SetUp();
    g_fake = &cache;
  }
  // docstore_search returns 0 for refused requests too; the error is found only in the answer.
  std::string head(std::string_view target, Answer* a) {
    EXPECT_EQ(docstore_search(s, target, ops, a), 0);
    return std::string(a->head());
  }
  FakeCache cache;
  SearchCacheOps ops{fake_lookup, fake_store};
};

TEST_F(SearchRouteTest, MissThenHit) {
  Answer a;
  std::string h = head("/api/v1/search/books?q=tolkien&limit=1", &a);
  EXPECT_NE(h.find("X-Cache: MISS"), std::string::npos);
  EXPECT_NE(h.find("Access-Control-Allow-Origin: *"), std::string::npos);
  std::string body(a.body());
  EXPECT_NE(body.find("\"total\":2"), std::string::npos) << body;
  Answer b;
  h = head("/api/v1/search/books?q=tolkien&limit=1", &b);
  EXPECT_NE(h.find("X-Cache: HIT"), std::string::npos);
  EXPECT_EQ(b.body(), body);
  EXPECT_EQ(cache.stores, 1);
  // The key holds the raw text after "q=", later parameters included, so searches that differ only
  // in limit are cached separately.
  EXPECT_EQ(cache.entries.count("search:books:tolkien&limit=1"), 1u);
  // The collection name may be given after "/search/" or with a leading path.
  Answer c;
  head("/api/v1/search//search/x/books?q=dune", &c);
  EXPECT_NE(std::string(c.body()).find("\"total\":1"), std::string::npos);
}

// The last name has 64 characters and is refused for that. The expected answer is built with
// Answer::error, so the complete head and body are compared, not just the code.
TEST_F(SearchRouteTest, Errors) {
  struct Case {
    const char* target;
    int code;
    const char* text;
  } cases[] = {
      {"/api/v1/search/?q=x", 400, "Invalid collection name"},
      {"/api/v1/search/books?x=1", 400, "Missing q parameter"},
      {"/api/v1/search/books?q=a%2", 400, "Invalid query"},
      {"/api/v1/search/0123456789012345678901234567890123456789012345678901234567890123?q=x", 400,
       "Invalid collection name"},
  };
  for (const Case& c : cases) {
    Answer a, want;
    head(c.target, &a);
    want.error(c.code, c.text);
    EXPECT_EQ(a.head(), want.head()) << c.target;
    EXPECT_EQ(a.body(), want.body()) << c.target;
  }
  Answer a;
  head("/api/v1/search/books?q=", &a);
  EXPECT_EQ(a.body(), R"({"results":[],"total":0,"page":1,"limit":20,"total_pages":0})");
  // Neither the refused requests nor the search with an empty q may leave anything in the cache.
  EXPECT_EQ(cache.stores, 0);
}

TEST_F(SearchRouteTest, KeysOfDistinctSearchesDiffer) {
  char k1[256], k2[256], k3[256], k4[256];
  std::string long1(600, 'a'), long2 = long1;
  long2[599] = 'b';  // differs after byte 511
  ASSERT_GT(docstore_search_key("books", long1, k1, sizeof k1), 0u);
  ASSERT_GT(docstore_search_key("books", long2, k2, sizeof k2), 0u);
  // A query too long for the key buffer is replaced by a shorter form that begins with "search#".
  // It must depend on the whole text, since these two differ only in byte 599.
  EXPECT_STRNE(k1, k2);
  EXPECT_EQ(std::string_view(k1).substr(0, 7), "search#");
  ASSERT_GT(docstore_search_key("a", "b:c", k3, sizeof k3), 0u);
  ASSERT_GT(docstore_search_key("a:b", "c", k4, sizeof k4), 0u);
  // Joined plainly, both pairs would read search:a:b:c and share one cached answer. The first
  // keeps that form, so the second must get another.
  EXPECT_STRNE(k3, k4);
  EXPECT_STREQ(k3, "search:a:b:c");
  // A long query through the route is stored once and found again.
  std::string target = "/api/v1/search/books?q=" + std::string(3000, 'x') + "&limit=1";
  Answer a, b;
  head(target, &a);
  EXPECT_NE(head(target, &b).find("X-Cache: HIT"), std::string::npos);
}

}  // namespace

namespace {

// The same documents in two stores, one with secondary indexes: every answer must be byte-equal,
// through inserts, replaces and deletes.
TEST(IndexedQuery, AnswersEqualTheScan) {
  JsonStore plain(test_key()), indexed(test_key());
  ASSERT_EQ(plain.init(8), 0);
  ASSERT_EQ(indexed.init(8), 0);
  std::string text = "[";
  const char* cats[] = {"a", "b", "c", "a\\\"q", ""};
  for (int i = 1; i <= 400; ++i) {
    text += i > 1 ? "," : "";
    text += "{\"id\":" + std::to_string(i);
    if (i % 7) text += ",\"cat\":\"" + std::string(cats[i % 5]) + "\"";
    // Document 11 names cat twice, first as "b" and then as 2. Both stores receive the same text,
    // so they must agree on which one holds.
    if (i % 11 == 0) text += ",\"cat\":" + std::to_string(i % 3);  // a number in some documents
    if (i % 13 == 0)
      text += ",\"price\":\"cheap\"";
    else if (i % 17 == 0)
      text += ",\"price\":null";
    else if (i % 19 == 0)
      text += ",\"price\":true";
    else
      text += ",\"price\":" + std::to_string((i * 37) % 101) + (i % 3 ? ".5" : "");
    text += ",\"n\":{\"d\":" + std::to_string(i % 9) + "}}";
  }
  text += "]";
  ASSERT_EQ(plain.index("p", text.data(), text.size()), 0);
  ASSERT_EQ(indexed.add_index("p", "cat"), 0);  // before the load: kept by every write
  ASSERT_EQ(indexed.index("p", text.data(), text.size()), 0);
  ASSERT_EQ(indexed.add_index("p", "price"), 0);  // after it: built from the stored documents
  ASSERT_EQ(indexed.add_index("p", "n/d"), 0);
  // The queries combine equality, ranges, "!=", sorting and paging on indexed paths. The value nan
  // has its own rows because number parsers such as strtod accept it, yet it cannot be ordered
  // like other numbers.
  const char* queries[] = {
      "&filter=cat=a",
      "&filter=cat=a&sort=price&sort_dir=desc&page=2&limit=7",
      "&filter=cat=a\\\"q&sort=price",
      "&filter=cat=&sort=price&limit=50",
      "&filter=cat!=b&sort=cat&limit=100&page=3",
      "&filter=cat=1",
      "&filter=price>=50&filter=cat=c&sort=price&sort_dir=desc&page=3",
      "&filter=price<10.5&sort=price",
      "&filter=price<=10.5&filter=price>2",
      "&filter=price=cheap",
      "&filter=price!=cheap&sort=price&limit=30",
      "&filter=price=true",
      "&filter=price!=true&filter=cat=b",
      "&filter=price=nan",
      "&filter=price!=nan&sort=id&limit=5",
      "&filter=n/d=3&sort=price&sort_dir=desc",
      "&filter=n/d>6&filter=cat=a&count_only=1",
      "1&filter=cat=b&sort=price",
      "&sort=price&sort_dir=desc&limit=100&page=2",
  };
  // Whole answers are compared as strings, so order, totals and paging members must agree too, not
  // only the set of documents.
  auto same = [&](const char* phase) {
    for (const char* qt : queries) {
      std::string a, b;
      json_query(plain, "p", qt, &a);
      json_query(indexed, "p", qt, &b);
      EXPECT_EQ(a, b) << phase << ": " << qt;
    }
    std::string why;
    EXPECT_TRUE(indexed.sanity_check(&why)) << why;
  };
  same("loaded");
  uint32_t id = 0, removed = 0;
  // Both stores get the same writes in the same order. The bool allows replacing: with false an
  // existing id gives kExists and must change nothing. Document 14 had no cat and price 13.5, so
  // its replacement adds an entry to one index and moves one in another. Document 400 loses its
  // price and its n/d.
  for (JsonStore* st : {&plain, &indexed}) {
    ASSERT_EQ(st->insert("p", R"({"id":1000,"cat":"a","price":99.5})", false, &id), DocWrite::kOk);
    ASSERT_EQ(st->insert("p", R"({"id":1000,"cat":"b"})", false, &id), DocWrite::kExists);
    ASSERT_EQ(st->insert("p", R"({"id":14,"cat":"c","price":1})", true, &id), DocWrite::kOk);
    ASSERT_EQ(st->remove("p", 21, &removed), DocWrite::kOk);
    ASSERT_EQ(st->remove("p", 1, &removed), DocWrite::kOk);  // the collection's first document
    ASSERT_EQ(st->insert("p", R"({"id":400,"cat":"z"})", true, &id), DocWrite::kOk);  // its last one
    ASSERT_EQ(st->remove("p", 21, &removed), DocWrite::kNotFound);
  }
  same("after writes");
}

}  // namespace
