/*
 * Checks the search engine through its public calls: text goes into temporary files, the engine
 * loads them, and the JSON answers are compared as exact strings. Helper functions build the
 * expected answers, and the one varying part, the search time, is replaced before comparing.
 * Ranking is also checked against a plain scan of generated records. Database loads run against an
 * in-memory session that logs the SQL it gets and hands out rows. The last test runs searches on
 * several threads while another thread loads and clears the same engine.
 */
#include "quantum/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using quantum::json_valid;
using quantum::QuantumEngine;
using quantum::word_hash;

namespace {

// Owns one file on disk for the length of a test. Loads get its path, so the object must be alive
// when a load runs; the destructor removes the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static std::atomic<int> next{0};
    // The process id keeps test processes running side by side apart, and the atomic counter keeps
    // files of one process apart.
    path_ = (std::filesystem::temp_directory_path() /
             ("vk_quantum_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".txt"))
                .string();
    write(content);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  void write(const std::string& content) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load that follows sees the whole content. Truncation makes a second write replace the first.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The processor time varies from run to run; everything else of an answer is fixed.
std::string untimed(const std::string& s) {
  // The pattern is tied to the end of the answer, so text inside a record's data is left alone.
  // The result carries the same T that page() writes.
  return std::regex_replace(s, std::regex("\"search_time_ms\":[0-9.]+\\}$"), "\"search_time_ms\":T}");
}

constexpr const char kNotInit[] = "{\"error\":\"Quantum engine not initialized\"}";
constexpr const char kFailedInit[] = "{\"status\":\"error\",\"message\":\"Failed to initialize\"}";

// Three JSON lines: three records.
const std::string kShop =
    "{\"id\":1,\"name\":\"red shoes\"}\n"
    "{\"id\":2,\"name\":\"blue shoes\"}\n"
    "{\"id\":3,\"name\":\"green hat\"}\n";
// The kShop lines without their line ends, as a record is returned in "data".
const std::string kLine1 = "{\"id\":1,\"name\":\"red shoes\"}";
const std::string kLine2 = "{\"id\":2,\"name\":\"blue shoes\"}";
const std::string kLine3 = "{\"id\":3,\"name\":\"green hat\"}";

// The score is passed as text so that its two decimals are compared exactly. The data goes in
// unquoted because it is already JSON, or the word null.
std::string entry(int doc, const char* score, const std::string& data) {
  return "{\"doc_id\":" + std::to_string(doc) + ",\"score\":" + score + ",\"data\":" + data + "}";
}
// Total counts the matches over all pages, while entries holds just the requested page. Use it
// with untimed(); answers without results carry a literal time of 0 and are compared as they are.
std::string page(const std::string& entries, int total, int page, int limit, int pages) {
  return "{\"results\":[" + entries + "],\"total\":" + std::to_string(total) +
         ",\"page\":" + std::to_string(page) + ",\"limit\":" + std::to_string(limit) +
         ",\"total_pages\":" + std::to_string(pages) + ",\"search_time_ms\":T}";
}

TEST(QuantumHash, FnvFromTheEngineBasis) {
  EXPECT_EQ(word_hash(""), 0x14650fb0739d0383ULL);
  EXPECT_EQ(word_hash("hello"), 0x005a0d15131ec7a1ULL);
  // The slot layout the kShop expectations rest on.
  EXPECT_EQ(word_hash("red") % 64, 2u);
  // Red and green share slot 2 of 64, so loading kShop with 64 slots also covers a collision.
  EXPECT_EQ(word_hash("green") % 64, 2u);
  EXPECT_EQ(word_hash("shoes") % 64, 41u);
  EXPECT_EQ(word_hash("name") % 64, 8u);
}

TEST(QuantumEngine, NothingLoaded) {
  QuantumEngine q;
  EXPECT_EQ(q.search("shoes", 1, 20), kNotInit);
  EXPECT_EQ(q.stats(), kNotInit);
  EXPECT_FALSE(q.loaded());
  // Both names are well formed, so they are not the reason for the refusal.
  EXPECT_EQ(q.load_db(quantum::DbTarget{}, "t", "body"), -1);
}

TEST(QuantumEngine, LoadReportsWordsAndDocuments) {
  QuantumEngine q;
  // 25 indexed words (x, y and z are single characters) on one line: one record.
  TempFile f(
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
      "sixteen seventeen eighteen nineteen twenty x y z 21 22 23 24 25");
  EXPECT_EQ(q.load(f.path(), 1024),
            "{\"status\":\"ok\",\"stats\":{\"total_docs\":1,\"total_words\":25,\"hash_size\":1024,"
            "\"queries\":0,\"oracle_hits\":0,\"oracle_misses\":0,\"fallback_searches\":0}}");
  TempFile few("alpha beta");
  // A hash size of 0 selects 65536 slots. The count of one document also shows that this load
  // replaced the earlier one instead of adding to it.
  EXPECT_NE(q.load(few.path(), 0).find("\"total_docs\":1,\"total_words\":2,\"hash_size\":65536"),
            std::string::npos);
}

// A failed file load also drops the engine that was there before, unlike a failed load_db, which
// keeps it.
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
    // A working engine comes first; without it the checks below would pass even if a failed load
    // left the old engine in place.
    ASSERT_NE(q.load(good.path(), 64).find("\"status\":\"ok\""), std::string::npos);
    EXPECT_EQ(q.load(c.path, c.hash_size), kFailedInit) << c.path << " " << c.hash_size;
    EXPECT_FALSE(q.loaded()) << c.path;
    EXPECT_EQ(q.search("shoes", 1, 20), kNotInit);
  }
}

// Records hold every query word, each answered once, the most occurrences first (score 1 + 0.1 per
// occurrence), ties in record order; the data is the record itself.
TEST(QuantumEngine, RecordsWithEveryWord) {
  QuantumEngine q;
  TempFile f(kShop);
  // Each line gives four words: id, name and the two words of the name. The one-digit id is too
  // short to be indexed, so 3 * 4 = 12.
  ASSERT_NE(q.load(f.path(), 64).find("\"total_docs\":3,\"total_words\":12"), std::string::npos);
  const std::string shoes = page(entry(1, "1.10", kLine1) + "," + entry(2, "1.10", kLine2), 2, 1, 20, 1);
  EXPECT_EQ(untimed(q.search("shoes", 1, 20)), shoes);
  EXPECT_EQ(untimed(q.search("SHOES", 1, 20)), shoes) << "query words are lower-cased";
  // Red and shoes occur once each in record 1: 1 + 0.1 * 2 = 1.20. Counting the repeated word in
  // the next query would give 1.30.
  EXPECT_EQ(untimed(q.search("red shoes", 1, 20)), page(entry(1, "1.20", kLine1), 1, 1, 20, 1));
  EXPECT_EQ(untimed(q.search("shoes shoes red", 1, 20)), page(entry(1, "1.20", kLine1), 1, 1, 20, 1))
      << "a repeated query word counts once";
  // Both words are there, never in one record.
  EXPECT_EQ(q.search("red hat", 2, 5),
            "{\"results\":[],\"total\":0,\"page\":2,\"limit\":5,\"total_pages\":0,\"search_time_ms\":0}");
  // The empty line is no record and takes no number, so the last line is record 3. The blanks
  // around that line are not part of its data.
  TempFile counts("{\"t\":\"tea\"}\n{\"t\":\"tea tea tea cup\"}\n\n  {\"t\":\"cup tea tea\"}  \n");
  q.load(counts.path(), 64);
  EXPECT_EQ(untimed(q.search("tea", 1, 20)),
            page(entry(2, "1.30", "{\"t\":\"tea tea tea cup\"}") + "," +
                     entry(3, "1.20", "{\"t\":\"cup tea tea\"}") + "," + entry(1, "1.10", "{\"t\":\"tea\"}"),
                 3, 1, 20, 1));
  // One result per page: page 2 holds the second best, record 3, while total stays 3 and the page
  // count is 3 / 1 = 3.
  EXPECT_EQ(untimed(q.search("tea", 2, 1)), page(entry(3, "1.20", "{\"t\":\"cup tea tea\"}"), 3, 2, 1, 3));
  // A page past the last one has its own form: total 0, page 1 and limit 20 whatever was asked,
  // and no total_pages.
  const char kBeyond[] = "{\"results\":[],\"total\":0,\"page\":1,\"limit\":20,\"search_time_ms\":0}";
  EXPECT_EQ(q.search("tea", 4, 1), kBeyond);
  // The start would be 3999999999 * 100, far above what 32 bits hold; a wrapped value could land
  // on an existing record.
  EXPECT_EQ(q.search("tea", 4000000000u, 100), kBeyond) << "start computed without overflow";
}

// Records of a JSON array are its elements; so are those of an object's one array member.
TEST(QuantumEngine, ArrayElementsAreRecords) {
  QuantumEngine q;
  // The third element is a bare string with brackets in it: these must not end the array, and the
  // quotes belong to the record's data.
  for (const char* text : {"[ {\"a\":\"fig pear\"},\n {\"a\":\"fig\"}, \"fig [x]\" ]",
                           "{\"products\": [{\"a\":\"fig pear\"}, {\"a\":\"fig\"},\n\"fig [x]\"]}"}) {
    TempFile f(text);
    ASSERT_NE(q.load(f.path(), 64).find("\"total_docs\":3"), std::string::npos) << text;
    EXPECT_EQ(untimed(q.search("fig", 1, 20)),
              page(entry(1, "1.10", "{\"a\":\"fig pear\"}") + "," + entry(2, "1.10", "{\"a\":\"fig\"}") +
                       "," + entry(3, "1.10", "\"fig [x]\""),
                   3, 1, 20, 1))
        << text;
  }
  // Not one array: lines.
  TempFile two("{\"a\":[\"fig\"],\"b\":[\"fig\"]}\nfig\n");
  EXPECT_NE(q.load(two.path(), 64).find("\"total_docs\":2"), std::string::npos);
}

// Random records against a brute-force scan of the same text.
TEST(QuantumEngine, MatchesABruteForceScan) {
  const char* vocab[] = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen"};
  std::string text;
  std::vector<std::vector<std::string>> recs;
  unsigned seed = 7;
  // A fixed seed makes each run build the same records. The unsigned product wraps by definition,
  // and the shift takes the higher bits, which vary better than the low ones in this kind of
  // generator.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int r = 0; r < 300; ++r) {
    std::vector<std::string> words;
    std::string line = "{\"w\":\"";
    // A record gets 0 to 8 words, so records without a word are covered too.
    for (unsigned k = 0, n = rnd() % 9; k < n; ++k) {
      words.push_back(vocab[rnd() % 8]);
      // The hyphen separates words in the file, so the engine has to split the joined value into
      // the words kept in recs.
      line += (k ? "-" : "") + words.back();
    }
    recs.push_back(words);
    text += line + "\"}\n";
  }
  TempFile f(text);
  QuantumEngine q;
  // At most 300 * 8 = 2400 words are generated, fewer than the slots, so the limit on indexed
  // words cannot drop one and upset the comparison.
  q.load(f.path(), 4096);
  for (const char* query : {"ant", "bee cat", "dog eel fox", "gnu hen ant bee", "cat cat", "w", "zzz ant"}) {
    std::vector<std::string> qw;
    std::stringstream in(query);
    for (std::string w; in >> w;) qw.push_back(w);
    // The occurrences are stored negated, so a plain ascending sort puts the highest count first
    // and, on a tie, the lower record number.
    std::vector<std::pair<int, int>> want;  // occurrences, record
    for (size_t r = 0; r < recs.size(); ++r) {
      int occ = 0;
      bool all = true;
      std::vector<std::string> distinct = qw;
      std::sort(distinct.begin(), distinct.end());
      // unique() removes neighbours only, hence the sort before it. "cat cat" is thereby counted
      // like "cat", as the engine does.
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (const auto& w : distinct) {
        // "w", the key, is one character: never indexed.
        int c = static_cast<int>(std::count(recs[r].begin(), recs[r].end(), w));
        all = all && c > 0;
        occ += c;
      }
      if (all) want.emplace_back(-occ, static_cast<int>(r));
    }
    std::sort(want.begin(), want.end());
    std::string got = q.search(query, 1, 100);
    std::string expect;
    for (size_t i = 0; i < want.size() && i < 100; ++i) {
      char score[16];
      // The minus undoes the negation: a stored -3 gives 1 + 0.3, printed as "1.30". The cap of 10
      // is not reached here, since a record has at most 8 words.
      std::snprintf(score, sizeof score, "%.2f", std::min(10.0, 1.0 + 0.1 * -want[i].first));
      expect += "\"doc_id\":" + std::to_string(want[i].second + 1) + ",\"score\":" + score + ",";
    }
    std::string seen;
    // Compares number, score and order of the results and leaves the data out. The regex needs a
    // name because the iterators keep a pointer to it.
    std::regex item("\"doc_id\":[0-9]+,\"score\":[0-9.]+,");
    for (auto it = std::sregex_iterator(got.begin(), got.end(), item); it != std::sregex_iterator(); ++it)
      seen += it->str();
    EXPECT_EQ(seen, expect) << query;
    // Total covers the matches beyond the 100 listed. The engine's cap of 1000 is mirrored here,
    // though 300 records cannot reach it.
    EXPECT_NE(got.find("\"total\":" + std::to_string(std::min<size_t>(want.size(), 1000)) + ","),
              std::string::npos)
        << query;
  }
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
  // The hyphenated word is looked up whole, and the index holds just its two halves.
  EXPECT_EQ(q.search("blue-ish", 3, 7), kNone);
  EXPECT_NE(q.search("blue", 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_EQ(q.search("sky nothing", 3, 7), kNone) << "every word must be there";
  // Counters restarted with the second load: 3 queries; hits blue, sky; misses blue-ish, nothing;
  // two answered by the oracle alone.
  EXPECT_EQ(q.stats(),
            "{\"total_docs\":1,\"total_words\":3,\"hash_size\":64,\"queries\":3,\"oracle_hits\":2,"
            "\"oracle_misses\":2,\"fallback_searches\":2}");
}

TEST(QuantumEngine, QueryLimits) {
  QuantumEngine q;
  TempFile f("zebra");
  q.load(f.path(), 64);
  // Only the first 255 characters are searched.
  std::string padded(255, ' ');
  // 250 blanks and 5 letters end exactly at character 255. In the next query the word starts right
  // after the limit and is lost entirely.
  EXPECT_NE(q.search(padded.substr(0, 250) + "zebra", 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_NE(q.search(padded + "zebra", 1, 20).find("\"total\":0"), std::string::npos);
  // A word is cut to 127 characters before it is hashed.
  TempFile longword(std::string(127, 'w'));
  q.load(longword.path(), 64);
  // The 200 letters are lower-cased and cut to 127, which equals the indexed word. 126 letters
  // stay a different word, as there is no prefix match.
  EXPECT_NE(q.search(std::string(200, 'W'), 1, 20).find("\"total\":1"), std::string::npos);
  EXPECT_NE(q.search(std::string(126, 'w'), 1, 20).find("\"total\":0"), std::string::npos);
}

TEST(QuantumEngine, AtMostHashSizeWordsAreIndexed) {
  QuantumEngine q;
  // One slot: "alpha" takes it and indexing stops there (at most n words are indexed).
  TempFile one("alpha beta gamma");
  EXPECT_NE(q.load(one.path(), 1).find("\"total_words\":1"), std::string::npos);
  // The word is found, but the record is plain text and not JSON, so its data is null.
  EXPECT_EQ(untimed(q.search("alpha", 1, 20)), page(entry(1, "1.10", "null"), 1, 1, 20, 1));
  // With one slot each word lands on slot 0. The search for beta finds alpha there, and the probe
  // has to stop after one round or it would never end.
  EXPECT_NE(q.search("beta", 1, 20).find("\"total\":0"), std::string::npos) << "probe came back to its start";
  EXPECT_NE(q.stats().find("\"oracle_hits\":1,\"oracle_misses\":1"), std::string::npos);
}

TEST(QuantumEngine, PrivateCopySurvivesAChangedFile) {
  QuantumEngine q;
  TempFile f(kShop);
  q.load(f.path(), 64);
  std::string before = untimed(q.search("shoes id", 1, 20));
  // Emptying the file would fault or change the answer if the engine still read it through a
  // mapping. The longer content below checks the opposite case, new bytes at the same path.
  f.write("");
  std::filesystem::resize_file(f.path(), 0);
  EXPECT_EQ(untimed(q.search("shoes id", 1, 20)), before);
  f.write(std::string(100000, '{'));
  EXPECT_EQ(untimed(q.search("shoes id", 1, 20)), before);
}

TEST(QuantumEngine, InvalidDataIsWrittenAsNull) {
  QuantumEngine q;
  // A line that is not one JSON value.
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
  // The length is given explicitly, without the closing zero byte of the array.
  TempFile binary(std::string(kBinary, sizeof kBinary - 1));
  q.load(binary.path(), 64);
  r = q.search("plum", 1, 20);
  EXPECT_NE(r.find("\"data\":null"), std::string::npos) << r;
}

TEST(QuantumJson, Validation) {
  // Blanks around the value, a bare number or string at the top level and UTF-8 text in strings
  // are accepted.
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
  // Besides broken structure this covers leading zeros, raw control characters, bytes that are not
  // UTF-8 and an encoded surrogate (ed a0 80).
  const char* invalid[] = {
      "",          "{",     "}",        "{\"a\"}",   "{\"a\":1,}",       "[1,]",
      "01",        "1.",    ".5",       "tru",       "{\"a\":1}x",       "{'a':1}",
      "NaN",       "[1 2]", "\"\x01\"", "\"\xff\"",  "\"\xed\xa0\x80\"", "\"\\x\"",
      "\"\\u12\"", "{1:2}", "[}",       "{\"a\":1]", "\"open",
  };
  for (const char* s : invalid) EXPECT_FALSE(json_valid(s, std::strlen(s))) << s;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(json_valid(deep.data(), deep.size())) << "nesting costs no stack";
  // The depth still balances, but the outermost "[" is now closed by "}". The validator must
  // remember the kind of each open bracket and not just count them.
  deep.back() = '}';
  EXPECT_FALSE(json_valid(deep.data(), deep.size()));
}

TEST(QuantumDb, NamesAndConnectionValues) {
  for (const char* ok : {"docs", "_t1", "Docs$2", "public.docs"})
    EXPECT_TRUE(quantum::valid_table_name(ok)) << ok;
  // Its letters are all allowed, so the length of 64 is what gets it refused.
  const std::string too_long(64, 'a');
  for (const char* bad : {"", "1docs", "docs;drop table docs", "docs--", "\"docs\"", "a.b.c", "do cs",
                          "docs)", "a.", too_long.c_str()})
    EXPECT_FALSE(quantum::valid_table_name(bad)) << bad;
  std::string cols;
  EXPECT_TRUE(quantum::valid_column_list(" title ,body", &cols));
  // The list is rebuilt with the blanks trimmed and ", " between the names; this form goes into
  // the SELECT.
  EXPECT_EQ(cols, "title, body");
  for (const char* bad : {"", "title,", ",body", "title body", "body) FROM x; --", "count(*)"})
    EXPECT_FALSE(quantum::valid_column_list(bad, &cols)) << bad;
}

// A database in memory: statements are recorded, FETCH hands out the rows in batches.
class FakeRows : public quantum::RowSession {
 public:
  FakeRows(std::vector<std::vector<const char*>> rows, std::vector<std::string>* log)
      : rows_(std::move(rows)), log_(log) {}
  bool run(const std::string& sql, const std::function<void(const char* const*, int)>& row) override {
    // Logged before anything else, so statements that fail are recorded as well.
    log_->push_back(sql);
    if (sql.rfind("SELECT count(*)", 0) == 0) {
      std::string n = std::to_string(rows_.size());
      // The value points into n and is valid just during the callback.
      const char* v[] = {n.c_str()};
      row(v, 1);
    } else if (sql.rfind("FETCH", 0) == 0) {
      // Two rows per FETCH make the three rows of the test arrive as 2 and 1. Once they are used
      // up, a FETCH succeeds without calling row.
      for (int k = 0; k < 2 && next_ < rows_.size(); ++k, ++next_)
        row(rows_[next_].data(), static_cast<int>(rows_[next_].size()));
    }
    // A table called "missing" makes its statements fail through its name alone.
    return sql.find("missing") == std::string::npos;
  }
  std::string error() override { return "relation does not exist"; }

 private:
  std::vector<std::vector<const char*>> rows_;
  size_t next_ = 0;
  std::vector<std::string>* log_;
};

TEST(QuantumDb, RowsAreRecordsAndALoadReplacesItsTable) {
  QuantumEngine q;
  std::vector<std::string> log;
  std::vector<std::vector<const char*>> rows = {
      {"7", "Oak lamp", "warm \"light\""}, {"8", nullptr, "lamp lamp"}, {"9", "desk", nullptr}};
  // The rows are captured by reference and copied when a session opens, so a change made between
  // two loads shows in the second.
  q.set_connector(
      [&](const quantum::DbTarget& t, std::string* error) -> std::unique_ptr<quantum::RowSession> {
        if (t.host == "down") {
          *error = "no server";
          return nullptr;
        }
        return std::make_unique<FakeRows>(rows, &log);
      });
  quantum::DbTarget t;
  EXPECT_EQ(q.load_db(t, "docs", "title,body"), -1) << "no engine yet";
  TempFile f(kShop);
  q.load(f.path(), 64);
  const std::string before = q.stats();
  // Names are refused before anything is sent; failures leave the engine as it was.
  EXPECT_EQ(q.load_db(t, "docs; DROP TABLE docs", "body"), -1);
  EXPECT_EQ(q.load_db(t, "docs", "body FROM docs; --"), -1);
  EXPECT_EQ(q.load_db(t, "", "body"), -1);
  EXPECT_TRUE(log.empty());
  t.host = "down";
  EXPECT_EQ(q.load_db(t, "docs", "body"), -1);
  t.host = "localhost";
  // The name is well formed, so this gets past the name check and fails in the SQL instead.
  EXPECT_EQ(q.load_db(t, "missing", "body"), -1);
  EXPECT_EQ(q.stats(), before);

  // The failed load above left its statements in the log; without this the positions checked below
  // would be wrong.
  log.clear();
  ASSERT_EQ(q.load_db(t, "docs", "title,body"), 0);
  EXPECT_EQ(log[1], "SELECT count(*) FROM docs");
  // The id column is put in front of the requested ones; it supplies the doc_id of the results.
  EXPECT_EQ(log[2], "DECLARE vk_quantum_rows NO SCROLL CURSOR FOR SELECT id, title, body FROM docs");
  // The 3 records of the file and 3 rows make 6. The word count stays at the file's 12: the rows
  // do not add to it.
  EXPECT_NE(q.stats().find("\"total_docs\":6,\"total_words\":12"), std::string::npos) << q.stats();
  const std::string lamp =
      page(entry(8, "1.20", R"({"id":"8","title":"","body":"lamp lamp"})") + "," +
               entry(7, "1.10", R"({"id":"7","title":"Oak lamp","body":"warm \"light\""})"),
           2, 1, 20, 1);
  EXPECT_EQ(untimed(q.search("LAMP", 1, 20)), lamp);
  EXPECT_NE(q.search("shoes", 1, 20).find("\"total\":2,"), std::string::npos) << "the file's records stay";
  // The same table again: its rows are replaced, not added; another table adds its own.
  rows[0][1] = "Pine";
  // The name differs in letter case only and counts as the same table. Otherwise the total would
  // be 9.
  ASSERT_EQ(q.load_db(t, "DOCS", "title,body"), 0);
  EXPECT_NE(q.stats().find("\"total_docs\":6,"), std::string::npos) << q.stats();
  EXPECT_EQ(untimed(q.search("lamp", 1, 20)),
            page(entry(8, "1.20", R"({"id":"8","title":"","body":"lamp lamp"})"), 1, 1, 20, 1));
  EXPECT_NE(q.search("oak", 1, 20).find("\"total\":0,"), std::string::npos) << "the old row left";
  ASSERT_EQ(q.load_db(t, "other", "title"), 0);
  EXPECT_NE(q.stats().find("\"total_docs\":9,"), std::string::npos) << q.stats();
  // Row 7 of both tables matches: equal ids from different tables do not replace each other.
  EXPECT_NE(q.search("pine", 1, 20).find("\"total\":2,"), std::string::npos);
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
        // A search that falls between a clear and the next load gets the "not initialized" answer,
        // which is as valid here as a result.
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
  // Must come before the joins, since the readers loop until they see it. They use locals of this
  // test by reference and so have to end before it returns.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
