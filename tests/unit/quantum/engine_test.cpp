#include "quantum/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using quantum::cut_data;
using quantum::json_valid;
using quantum::QuantumEngine;
using quantum::word_hash;

namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static std::atomic<int> next{0};
    path_ = (std::filesystem::temp_directory_path() /
             ("vk_quantum_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".txt"))
                .string();
    write(content);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The processor time varies from run to run; everything else of an answer is fixed.
std::string untimed(const std::string& s) {
  return std::regex_replace(s, std::regex("\"search_time_ms\":[0-9.]+\\}$"), "\"search_time_ms\":T}");
}

constexpr const char kNotInit[] = "{\"error\":\"Quantum engine not initialized\"}";
constexpr const char kFailedInit[] = "{\"status\":\"error\",\"message\":\"Failed to initialize\"}";

// Three JSON lines. Words, numbered as indexed (single characters are neither indexed nor counted):
//   0 id  1 name  2 red  3 shoes | 4 id  5 name  6 blue  7 shoes | 8 id  9 name  10 green  11 hat
// With 64 slots: id → 14, name → 8, red → 2, shoes → 41, blue → 23, hat → 44, and green also
// hashes to 2, so it probes on to slot 3. Its first offset (73) lies in the last line, after which
// no "{" follows.
const std::string kShop =
    "{\"id\":1,\"name\":\"red shoes\"}\n"
    "{\"id\":2,\"name\":\"blue shoes\"}\n"
    "{\"id\":3,\"name\":\"green hat\"}\n";
const std::string kLine1 = "{\"id\":1,\"name\":\"red shoes\"}";
const std::string kLine2 = "{\"id\":2,\"name\":\"blue shoes\"}";

TEST(QuantumHash, FnvFromTheEngineBasis) {
  EXPECT_EQ(word_hash(""), 0x14650fb0739d0383ULL);
  EXPECT_EQ(word_hash("hello"), 0x005a0d15131ec7a1ULL);
  // The slot layout the kShop expectations rest on.
  EXPECT_EQ(word_hash("red") % 64, 2u);
  EXPECT_EQ(word_hash("green") % 64, 2u);
  EXPECT_EQ(word_hash("shoes") % 64, 41u);
  EXPECT_EQ(word_hash("name") % 64, 8u);
}

TEST(QuantumEngine, NothingLoaded) {
  QuantumEngine q;
  EXPECT_EQ(q.search("shoes", 1, 20), kNotInit);
  EXPECT_EQ(q.stats(), kNotInit);
  EXPECT_FALSE(q.loaded());
  EXPECT_EQ(q.load_db("host='/nowhere'", "t", "body"), -1);
}

TEST(QuantumEngine, LoadReportsWordsAndDocuments) {
  QuantumEngine q;
  // 25 indexed words (x, y and z are single characters), so 2 documents.
  TempFile f(
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
      "sixteen seventeen eighteen nineteen twenty x y z 21 22 23 24 25");
  EXPECT_EQ(q.load(f.path(), 1024),
            "{\"status\":\"ok\",\"stats\":{\"total_docs\":2,\"total_words\":25,\"hash_size\":1024,"
            "\"queries\":0,\"oracle_hits\":0,\"oracle_misses\":0,\"fallback_searches\":0}}");
  TempFile few("alpha beta");
  EXPECT_NE(q.load(few.path(), 0).find("\"total_docs\":1,\"total_words\":2,\"hash_size\":65536"),
            std::string::npos);
}

TEST(QuantumEngine, FailedLoadsLeaveNoEngine) {
  TempFile good(kShop);
  TempFile empty("");
  std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* path;
    uint32_t hash_size;
  } cases[] = {
      {empty.path(), 64},
      {"/nonexistent/quantum.txt", 64},
      {dir.c_str(), 64},                         // not a regular file
      {"/dev/zero", 64},                         // endless
      {good.path(), quantum::kMaxHashSize + 1},  // would ask for gigabytes
      {good.path(), 4000000000u},
  };
  for (const Case& c : cases) {
    QuantumEngine q;
    ASSERT_NE(q.load(good.path(), 64).find("\"status\":\"ok\""), std::string::npos);
    EXPECT_EQ(q.load(c.path, c.hash_size), kFailedInit) << c.path << " " << c.hash_size;
    EXPECT_FALSE(q.loaded()) << c.path;
    EXPECT_EQ(q.search("shoes", 1, 20), kNotInit);
  }
}

TEST(QuantumEngine, EachSetBitSelectsItsSlot) {
  QuantumEngine q;
  TempFile f(kShop);
  ASSERT_NE(q.load(f.path(), 64).find("\"total_words\":12"), std::string::npos);
  // "shoes" is word 3 and word 7: bits 3 and 7. Slot 3 holds "green" (first seen as word 10, count
  // 1: score 1.10; no "{" or "[" after its offset: null). Slot 7 is empty: doc_id 7 + 1, offset 0
  // cuts the first line, count 0: score 1.00.
  const std::string shoes =
      "{\"results\":[{\"doc_id\":10,\"score\":1.10,\"data\":null},{\"doc_id\":8,\"score\":1.00,\"data\":" +
      kLine1 + "}],\"total\":2,\"page\":1,\"limit\":20,\"total_pages\":1,\"search_time_ms\":T}";
  EXPECT_EQ(untimed(q.search("shoes", 1, 20)), shoes);
  EXPECT_EQ(untimed(q.search("SHOES", 1, 20)), shoes) << "query words are lower-cased";
  // red (word 2) and blue (word 6): slot 2 holds "red" (count 1, first word 2, offset 16: the
  // next "{" starts line 2); slot 6 is empty.
  EXPECT_EQ(untimed(q.search("red blue", 1, 20)),
            "{\"results\":[{\"doc_id\":2,\"score\":1.10,\"data\":" + kLine2 +
                "},{\"doc_id\":7,\"score\":1.00,\"data\":" + kLine1 +
                "}],\"total\":2,\"page\":1,\"limit\":20,\"total_pages\":1,\"search_time_ms\":T}");
}

TEST(QuantumEngine, ExchangeSortAndPages) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  // "id" is words 0, 4, 8: slots 0 and 4 are empty (1.00), slot 8 holds "name" (count 3: 1.30;
  // first word 1, so doc 1; offset 9 cuts line 2). The exchange sort moves slot 8 to the front by
  // swapping it with slot 0, which leaves slot 4 second and slot 0 third.
  EXPECT_EQ(untimed(q.search("id", 1, 20)),
            "{\"results\":[{\"doc_id\":1,\"score\":1.30,\"data\":" + kLine2 +
                "},{\"doc_id\":5,\"score\":1.00,\"data\":" + kLine1 +
                "},{\"doc_id\":1,\"score\":1.00,\"data\":" + kLine1 +
                "}],\"total\":3,\"page\":1,\"limit\":20,\"total_pages\":1,\"search_time_ms\":T}");
  EXPECT_EQ(untimed(q.search("id", 2, 1)),
            "{\"results\":[{\"doc_id\":5,\"score\":1.00,\"data\":" + kLine1 +
                "}],\"total\":3,\"page\":2,\"limit\":1,\"total_pages\":3,\"search_time_ms\":T}");
  const char kBeyond[] = "{\"results\":[],\"total\":0,\"page\":1,\"limit\":20,\"search_time_ms\":0}";
  EXPECT_EQ(q.search("id", 4, 1), kBeyond);
  EXPECT_EQ(q.search("id", 4000000000u, 100), kBeyond) << "start computed without overflow";
}

TEST(QuantumEngine, FallbackSearchesAndCounters) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  const char kNone[] =
      "{\"results\":[],\"total\":0,\"page\":3,\"limit\":7,\"total_pages\":0,\"search_time_ms\":0}";
  EXPECT_EQ(q.search("nothing", 3, 7), kNone);
  EXPECT_EQ(q.search("    ", 3, 7), kNone) << "blanks only: no word";
  EXPECT_EQ(q.search("", 3, 7), kNone);
  // The file split "blue-ish" at the hyphen; the query splits at blanks only.
  TempFile h("a blue-ish sky");
  q.load(h.path(), 64);
  EXPECT_EQ(q.search("blue-ish", 3, 7), kNone);
  EXPECT_NE(q.search("blue", 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_NE(q.search("sky nothing", 1, 20).find("\"total\":1"), std::string::npos);
  // Counters restarted with the second load: 3 queries; hits blue, sky; misses blue-ish, nothing;
  // one fallback.
  EXPECT_EQ(q.stats(),
            "{\"total_docs\":1,\"total_words\":3,\"hash_size\":64,\"queries\":3,\"oracle_hits\":2,"
            "\"oracle_misses\":2,\"fallback_searches\":1}");
}

TEST(QuantumEngine, QueryLimits) {
  QuantumEngine q;
  TempFile f("zebra");
  q.load(f.path(), 64);
  // Only the first 255 characters are searched.
  std::string padded(255, ' ');
  EXPECT_NE(q.search(padded.substr(0, 250) + "zebra", 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_NE(q.search(padded + "zebra", 1, 20).find("\"total\":0"), std::string::npos);
  // A word is cut to 127 characters before it is hashed.
  TempFile longword(std::string(127, 'w'));
  q.load(longword.path(), 64);
  EXPECT_NE(q.search(std::string(200, 'W'), 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_NE(q.search(std::string(126, 'w'), 1, 20).find("\"total\":0"), std::string::npos);
}

TEST(QuantumEngine, FullTableKeepsTheFirstProbedWord) {
  QuantumEngine q;
  // One slot: "alpha" takes it and indexing stops there (at most n words are indexed).
  TempFile one("alpha beta gamma");
  EXPECT_NE(q.load(one.path(), 1).find("\"total_words\":1"), std::string::npos);
  EXPECT_EQ(untimed(q.search("alpha", 1, 20)),
            "{\"results\":[{\"doc_id\":1,\"score\":1.10,\"data\":null}],\"total\":1,\"page\":1,\"limit\":20,"
            "\"total_pages\":1,\"search_time_ms\":T}");
  EXPECT_NE(q.search("beta", 1, 20).find("\"total\":0"), std::string::npos) << "probe came back to its start";
  EXPECT_NE(q.stats().find("\"oracle_hits\":1,\"oracle_misses\":1"), std::string::npos);
}

TEST(QuantumEngine, PrivateCopySurvivesAChangedFile) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  std::string before = untimed(q.search("shoes id", 1, 20));
  f.write("");
  std::filesystem::resize_file(f.path(), 0);
  EXPECT_EQ(untimed(q.search("shoes id", 1, 20)), before);
  f.write(std::string(100000, '{'));
  EXPECT_EQ(untimed(q.search("shoes id", 1, 20)), before);
}

TEST(QuantumEngine, InvalidDataIsWrittenAsNull) {
  QuantumEngine q;
  // An object left open at the end of the file: the cut runs to the end and is not JSON.
  TempFile open_object("kiwi {\"a\":{\"b\":1}");
  q.load(open_object.path(), 64);
  std::string r = q.search("kiwi", 1, 20);
  EXPECT_NE(r.find("\"data\":null"), std::string::npos) << r;
  EXPECT_TRUE(json_valid(r.data(), r.size())) << r;
  // Braces in plain text.
  TempFile prose("mango } then { not json } end");
  q.load(prose.path(), 64);
  r = q.search("mango", 1, 20);
  EXPECT_NE(r.find("\"data\":null"), std::string::npos) << r;
  EXPECT_TRUE(json_valid(r.data(), r.size())) << r;
  // Binary bytes inside an otherwise balanced object.
  const char kBinary[] = "plum {\"k\":\"\xff\xfe\x01\"}";
  TempFile binary(std::string(kBinary, sizeof kBinary - 1));
  q.load(binary.path(), 64);
  r = q.search("plum", 1, 20);
  EXPECT_NE(r.find("\"data\":null"), std::string::npos) << r;
}

TEST(QuantumCut, DocumentedCases) {
  struct Case {
    std::string text;
    size_t offset;
    std::string data;  // "" = no data or not valid
    bool valid;
  } cases[] = {
      {"{\"a\":1}", 0, "{\"a\":1}", true},
      {"word then {\"a\":[1,{\"b\":2}]} more", 0, "{\"a\":[1,{\"b\":2}]}", true},
      {"{\"s\":\"} {\"}", 0, "{\"s\":\"} {\"}", true},      // braces inside strings
      {"x [1,{\"a\":2}] y", 0, "{\"a\":2}", true},          // a later "{" wins over "["
      {"x [1,[2,3],\"]\"] y", 0, "[1,[2,3],\"]\"]", true},  // arrays when no "{" follows
      {"no brackets at all", 0, "", false},
      {std::string("ab\0{}", 5), 2, "", false},            // NUL at the offset
      {"{\"a\":{\"b\":1}", 0, "{\"a\":{\"b\":1}", false},  // runs to the end
      {"a } b { c } d", 0, "{ c }", false},
      {"{\"a\":\"x\\\\\"}", 0, "{\"a\":\"x\\\\\"}", false},  // \\" read as an escaped quote
  };
  for (const Case& c : cases) {
    quantum::Cut cut = cut_data(c.text.data(), c.text.size(), c.offset);
    std::string got = cut.length ? c.text.substr(cut.offset, cut.length) : "";
    EXPECT_EQ(got, c.data) << c.text;
    EXPECT_EQ(cut.valid, c.valid) << c.text;
  }
  // Arrays are cut after 65535 characters.
  std::string big = "[" + std::string(70000, '1') + "]";
  quantum::Cut cut = cut_data(big.data(), big.size(), 0);
  EXPECT_EQ(cut.length, 65535u);
  EXPECT_FALSE(cut.valid);
  std::string fits = "[" + std::string(65533, '1') + "]";
  cut = cut_data(fits.data(), fits.size(), 0);
  EXPECT_EQ(cut.length, 65535u);
  EXPECT_TRUE(cut.valid);
}

TEST(QuantumJson, Validation) {
  const char* valid[] = {
      "{}",
      "[]",
      " { } ",
      "0",
      "-0.5e+3",
      "\"\\u00e9\\n\\/\"",
      "\"h\xc3\xa9\"",
      "{\"a\":[1,true,false,null,{\"b\":{}}],\"c\":\"d\"}",
      "[[],[{}],{\"x\":[]}]",
  };
  for (const char* s : valid) EXPECT_TRUE(json_valid(s, std::strlen(s))) << s;
  const char* invalid[] = {
      "",          "{",     "}",        "{\"a\"}",   "{\"a\":1,}",       "[1,]",
      "01",        "1.",    ".5",       "tru",       "{\"a\":1}x",       "{'a':1}",
      "NaN",       "[1 2]", "\"\x01\"", "\"\xff\"",  "\"\xed\xa0\x80\"", "\"\\x\"",
      "\"\\u12\"", "{1:2}", "[}",       "{\"a\":1]", "\"open",
  };
  for (const char* s : invalid) EXPECT_FALSE(json_valid(s, std::strlen(s))) << s;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(json_valid(deep.data(), deep.size())) << "nesting costs no stack";
  deep.back() = '}';
  EXPECT_FALSE(json_valid(deep.data(), deep.size()));
}

TEST(QuantumDb, NamesAndConnectionValues) {
  for (const char* ok : {"docs", "_t1", "Docs$2", "public.docs"})
    EXPECT_TRUE(quantum::valid_table_name(ok)) << ok;
  const std::string too_long(64, 'a');
  for (const char* bad : {"", "1docs", "docs;drop table docs", "docs--", "\"docs\"", "a.b.c", "do cs",
                          "docs)", "a.", too_long.c_str()})
    EXPECT_FALSE(quantum::valid_table_name(bad)) << bad;
  std::string cols;
  EXPECT_TRUE(quantum::valid_column_list(" title ,body", &cols));
  EXPECT_EQ(cols, "title, body");
  for (const char* bad : {"", "title,", ",body", "title body", "body) FROM x; --", "count(*)"})
    EXPECT_FALSE(quantum::valid_column_list(bad, &cols)) << bad;

  EXPECT_EQ(quantum::conninfo_quote("p w'\\d"), "'p w\\'\\\\d'");
  quantum::DbTarget t;
  t.host = "/tmp/sock dir";
  t.password = "x' host='evil";
  EXPECT_EQ(quantum::conninfo(t),
            "host='/tmp/sock dir' dbname='postgres' user='postgres' password='x\\' host=\\'evil' "
            "connect_timeout='10'");
  t.password.clear();
  t.port = "5433";
  EXPECT_EQ(quantum::conninfo(t),
            "host='/tmp/sock dir' dbname='postgres' user='postgres' port='5433' connect_timeout='10'");
}

TEST(QuantumDb, RefusedBeforeAnythingIsSent) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  std::string before = q.stats();
  // A host that would hang the test if it were contacted.
  const std::string info = "host='/nonexistent-socket-dir' connect_timeout='1'";
  EXPECT_EQ(q.load_db(info, "docs; DROP TABLE docs", "body"), -1);
  EXPECT_EQ(q.load_db(info, "docs", "body FROM docs; --"), -1);
  EXPECT_EQ(q.load_db(info, "", "body"), -1);
  EXPECT_EQ(q.load_db("", "docs", "body"), -1);
  EXPECT_EQ(q.load_db(info, "docs", "body"), -1) << "no server there";
  EXPECT_EQ(q.stats(), before) << "the engine stays as it was";
}

// Searches share the engine while loads replace it and clears discard it; every answer stays whole.
TEST(QuantumConcurrency, SearchesDuringLoadsAndClears) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::string out;
      while (!stop.load()) {
        q.search_into("shoes id", 1, 20, &out);
        bool ok = out == kNotInit || out.find("\"total\":") != std::string::npos;
        EXPECT_TRUE(ok && json_valid(out.data(), out.size())) << out;
        q.stats();
        ++answered;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 2)
      q.clear();
    else
      q.load(f.path(), i % 2 ? 64 : 128);
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
