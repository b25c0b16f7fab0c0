/*
 * Tests the full-text engine from its pieces upwards: tokeniser, language analysers, hashing, edit
 * distance, titles, capacities and top-20 selection first, then whole indexes in shared memory and
 * in mapped files. Ranking is checked by giving the same documents, in the same order, to the
 * engine and to a slow Reference, whose JSON answers must be equal byte for byte. Corpus produces
 * those documents and queries from a fixed seed, so a failure can be repeated. The locale is set
 * once before the tests, and each engine fixture takes its own pair of shared memory keys.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fulltext/fulltext.h"

namespace {

// Takes a single batch, so a long text is cut at 1024 tokens. Normalising comes before the
// stop-word check, which is how "THE" is recognised as "the". The static buffer is overwritten by
// each call, so this helper must not be used from several threads.
std::vector<std::string> tokens(std::string_view text, const char* lang = nullptr) {
  static FtTokens slots;
  int n = ft_tokenize(text.data(), text.size(), slots);
  std::vector<std::string> out;
  const FtAnalyzer* an = lang ? ft_analyzer_for(lang) : nullptr;
  for (int i = 0; i < n; ++i) {
    if (an) an->normalize(slots[i]);
    if (an && an->stop(slots[i])) continue;
    out.emplace_back(slots[i]);
  }
  return out;
}

class LocaleEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(ft_set_locale()) << "en_US.UTF-8 must be generated (scripts/install-deps)";
  }
};
// The variable exists only so that the registration runs before main. googletest takes ownership
// of the environment and deletes it itself.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LocaleEnv);

using V = std::vector<std::string>;

TEST(FtTokenize, Table) {
  // Some literals here and in later tables are split after a hex escape because the escape takes
  // in every hex digit that follows: "\xFFcd" would be one oversized escape and not a byte
  // followed by "cd".
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"Hello, World-wide_web 42", {"Hello", "World-wide_web", "42"}},
      {"", {}},
      {" ,.;!? \t\n", {}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      // An undecodable byte inside a word stays in it; at a word's start it is skipped.
      {"ab\xFF"
       "cd \xFF"
       "ef",
       {"ab\xFF"
        "cd",
        "ef"}},
      // A decoded character that is not a letter ends the word (U+2014 em dash).
      {"one\xE2\x80\x94two", {"one", "two"}},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0!",
       {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(FtTokenize, Limits) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "x ";
  EXPECT_EQ(tokens(many).size(), 1024u);
  EXPECT_EQ(tokens(std::string(200, 'w')), V{std::string(127, 'w')});
  // Batches continue where the previous one stopped: nothing of a long text is lost.
  static FtTokens slots;
  // ft_tokenize_from moves pos forward itself, so the loop only repeats the call: 1024 tokens,
  // then 476, then 0 to end it.
  size_t pos = 0;
  int total = 0, n;
  while ((n = ft_tokenize_from(many.data(), many.size(), &pos, slots)) > 0) total += n;
  EXPECT_EQ(total, 1500);
}

TEST(FtAnalyzers, NormaliseAndStopWords) {
  // In the French row the leading 0xC9 is skipped, so the first word starts at "t" and its 0xE9
  // folds to e, giving "te"; "Le" falls to the stop list only after lowercasing.
  struct Case {
    const char* lang;
    std::string text;
    V want;
  } cases[] = {
      {"en", "The Cat and THE dog", {"cat", "dog"}},
      // A lone ISO 8859-1 byte is not UTF-8: inside a word it stays (and folds), at a start it is skipped.
      {"de",
       "Der M\xE4"
       "dchen \xDF"
       "x",
       {"madchen", "x"}},
      {"de",
       "Stra\xC3\x9F"
       "e",
       {"stra\xC3\x9F"
        "e"}},  // UTF-8 bytes are not folded
      {"fr", "\xC9t\xE9 Le GAR\xE7on", {"te", "garcon"}},
      {"es", "A\xF1o El ni\xF1o", {"ano", "nino"}},
      {"it", "Citt\xE0 la", {"citta"}},
      {"pt", "A\xE7\xE3o de", {"acao"}},
      // Cyrillic: bytes 0xC0-0xDF get 0x20 added (the UTF-8 lead bytes too).
      {"ru", "\xD0\x9C", {"\xF0\x9C"}},
      // Alef with hamza above/below becomes plain alef.
      {"ar",
       "\xD8\xA3\xD8\xA8 \xD8\xA5\xD8\xA8 \xD8\xA7\xD8\xA8",
       {"\xD8\xA7\xD8\xA8", "\xD8\xA7\xD8\xA8", "\xD8\xA7\xD8\xA8"}},
      {"ar", "\xD9\x81\xD9\x8A", {}},  // the stop word "في"
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text, c.lang), c.want) << c.lang << " " << c.text;
  int n = 0;
  const FtAnalyzer* all = ft_analyzers(&n);
  ASSERT_EQ(n, 8);
  const char* order[] = {"en", "ar", "ru", "fr", "de", "es", "it", "pt"};
  for (int i = 0; i < n; ++i) EXPECT_STREQ(all[i].code, order[i]);
  EXPECT_EQ(ft_analyzer_for("xx"), nullptr);
}

TEST(FtPieces, TermHashAndLevenshtein) {
  EXPECT_EQ(ft_term_hash("", 0), 5381u);
  // Each step is h * 33 plus the byte, here 177573 + 97 = 177670. Bytes count as unsigned, so 0xFF
  // adds 255 and not -1; the 100-letter word shows that overflow wraps at 32 bits and that the
  // length is not cut.
  EXPECT_EQ(ft_term_hash("a", 1), 5381u * 33 + 97);
  EXPECT_EQ(ft_term_hash("\xFF", 1), 5381u * 33 + 255);
  std::string longw(100, 'z');
  EXPECT_EQ(ft_term_hash(longw.data(), longw.size()), [&] {
    uint32_t h = 5381;
    for (char c : longw) h = h * 33 + static_cast<unsigned char>(c);
    return h;
  }());
  struct Case {
    const char* a;
    const char* b;
    int d;
  } cases[] = {
      {"kitten", "sitting", 3}, {"", "abc", 3}, {"abc", "abc", 0}, {"flaw", "lawn", 2}, {"ab", "ba", 2}};
  // The third argument is the limit, set above every distance in the table so that exact values
  // come back. Swapping two letters costs 2, as "ab" and "ba" show.
  for (const Case& c : cases) EXPECT_EQ(ft_levenshtein(c.a, c.b, 10), c.d) << c.a << "/" << c.b;
  // Lengths too far apart give up early with a value above the limit.
  EXPECT_GT(ft_levenshtein(std::string(300, 'a'), "a", 2), 2);
}

// The rows fit a rule that looks only at the first digit: in "Acme Pro 15" it follows a space and
// ends the title, in "Hammer26" it sits inside a word and cuts nothing, and the later " 9" no
// longer matters.
TEST(FtPieces, Title) {
  struct Case {
    const char* text;
    bool ok;
    const char* title;
  } cases[] = {
      {"[Laptops] Acme Pro 15, 999 EUR", true, "Acme Pro"},
      {"no bracket here", false, ""},
      {"[x]   Widget", true, "Widget"},
      {"[x] 15 inch", true, "15 inch"},  // the digit is the first byte: nothing is cut
      {"[x] Hammer26 Deluxe, 9", true, "Hammer26 Deluxe, 9"},
  };
  for (const Case& c : cases) {
    std::string_view t;
    ASSERT_EQ(ft_title(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.title);
    }
  }
  std::string big = "[a] " + std::string(400, 'x');
  std::string_view t;
  ASSERT_TRUE(ft_title(big, &t));
  EXPECT_EQ(t.size(), 255u);
}

TEST(FtPieces, Capacities) {
  FtCaps r = ft_caps_region(64ull << 20), f = ft_caps_file(64ull << 20);
  // Follows (5 * bytes - 3720) / 3200, rounded down: 64 MiB is 67108864 bytes, and 335540600 /
  // 3200 gives 104856.
  EXPECT_EQ(r.max_docs, 104856u);
  EXPECT_EQ(r.max_terms, 279617u);
  EXPECT_EQ(r.max_postings, 1118468u);
  EXPECT_EQ(f.max_docs, 104856u);
  EXPECT_EQ(f.max_terms, 279617u);
  EXPECT_EQ(f.max_postings, 1118468u);
  // 4095 MiB: the 64-bit products stay exact.
  FtCaps big = ft_caps_region(4095ull << 20);
  EXPECT_EQ(big.max_docs, (5 * (4095ull << 20) - 3720) / 3200);
  // Regions too small for one record get the documented fallbacks.
  FtCaps tiny = ft_caps_region(745), tinyf = ft_caps_file(745);
  // 5 * 745 - 3720 leaves 5, and 5 / 3200 is 0 documents, so the fallback steps in. Regions and
  // files have different fallbacks.
  EXPECT_EQ(tiny.max_docs, 200u);
  EXPECT_EQ(tiny.max_terms, 2000u);
  EXPECT_EQ(tiny.max_postings, 8000u);
  EXPECT_EQ(tinyf.max_docs, 1000u);
  EXPECT_EQ(tinyf.max_terms, 5000u);
  EXPECT_EQ(tinyf.max_postings, 20000u);
}

// The documented selection sort in full, for comparison.
std::vector<uint32_t> full_selection(std::vector<uint32_t> idx, const std::vector<float>& score) {
  // The strict comparison picks the first of equal scores, but a swap can still reorder ties: a,
  // b, c with scores 1, 1, 2 becomes c, b, a. A stable sort would give c, a, b, so it cannot stand
  // in for this one.
  for (size_t i = 0; i + 1 < idx.size(); ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < idx.size(); ++j)
      if (score[idx[j]] > score[idx[best]]) best = j;
    if (best != i) std::swap(idx[i], idx[best]);
  }
  return idx;
}

TEST(FtPieces, TopTwentyMatchesFullSelectionWithTies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    size_t n = 1 + rng() % 600;
    int distinct = 1 + static_cast<int>(rng() % 8);  // few values: many ties
    std::vector<float> score(n);
    // Multiples of 0.25 are exact in a float, so equal values are true ties.
    for (auto& s : score) s = 0.25f * static_cast<float>(1 + rng() % distinct);
    std::vector<uint32_t> idx(n);
    for (size_t k = 0; k < n; ++k) idx[k] = static_cast<uint32_t>(k);
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<uint32_t> want = full_selection(idx, score);
    std::vector<uint32_t> got = idx;
    ft_select_top(got.data(), score.data(), n, 20);
    // Only the first 20 places are compared, or all of them for a shorter list; the order
    // ft_select_top leaves behind them is not checked.
    size_t shown = std::min<size_t>(n, 20);
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + shown, got.begin()))
        << "round " << round << " n " << n;
  }
}

// ---- the engine ----

int g_key = 0x7E100000 + (getpid() & 0xFFFF) * 4;

class FtEngine : public ::testing::Test {
 protected:
  // Uses two keys and moves the counter on, so the next fixture's engine does not attach to the
  // segments of this one.
  FtEngine() : ft(g_key, g_key + 1) { g_key += 2; }
  void SetUp() override {
    ASSERT_EQ(ft.registry_init(64ull << 20), 0);
    ASSERT_EQ(ft.base_init(64), 0);
  }
  std::string search(std::string_view index, std::string_view q) {
    FtSearchResult r = ft.search(index, q);
    return std::string(r.text);
  }
  FullText ft;
};

TEST_F(FtEngine, ScoresFollowTheDocumentedArithmetic) {
  ASSERT_EQ(ft.index_create("d", "en", 4), 0);
  ft.add("d", 10, "apple apple apple pie");
  ft.add("d", 11, "apple tart");
  ft.add("d", 12, "cherry pie");
  ft.add("d", 13, "plum");
  std::string got = search("d", "apple pie");
  // Division in float, logarithm in double, result back to float: the rounding steps have to be
  // the engine's own for the printed decimals to agree.
  auto idf = [](float n, float df) { return static_cast<float>(std::log(static_cast<double>(n / df))); };
  auto w = [](float tf) { return static_cast<float>(std::log(static_cast<double>(tf)) + 1.0); };
  // Both words occur in 2 of the 4 documents, so idf is ln 2 = 0.6931. Document 10 has apple three
  // times: (ln 3 + 1) * 0.6931 + 0.6931 = 2.1478. Documents 11 and 12 tie at 0.6931 and stay in
  // the order they were added; 13 matches nothing but counts in the 4.
  float s10 = w(3) * idf(4, 2);
  s10 = s10 + w(1) * idf(4, 2);
  float s11 = w(1) * idf(4, 2), s12 = w(1) * idf(4, 2);
  char want[512];
  snprintf(want, sizeof want,
           "{\"results\":[{\"id\":10,\"score\":%.4f,\"snippet\":\"apple apple apple pie\"},"
           "{\"id\":11,\"score\":%.4f,\"snippet\":\"apple "
           "tart\"},{\"id\":12,\"score\":%.4f,\"snippet\":\"cherry pie\"}],"
           "\"total\":3}",
           static_cast<double>(s10), static_cast<double>(s11), static_cast<double>(s12));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ft.sanity_check("d"));
}

TEST_F(FtEngine, ShortAnswersAndIdfZero) {
  EXPECT_EQ(search("nope", "x"), "{\"results\":[],\"total\":0,\"error\":\"Index not found\"}");
  EXPECT_FALSE(ft.search("nope", "x").searched);
  ASSERT_EQ(ft.index_create("one", "en", 1), 0);
  EXPECT_EQ(search("one", "x"), "{\"results\":[],\"total\":0}");  // no documents
  ft.add("one", 1, "[Cat] Solo Item");
  // One document: idf ln(1) = 0, nothing scores; the exact term gives no suggestion (distance 0).
  FtSearchResult r = ft.search("one", "solo");
  EXPECT_TRUE(r.searched);
  EXPECT_EQ(std::string(r.text), "{\"results\":[],\"total\":0,\"suggestions\":[]}");
  // No document has "sola", so the fuzzy lookup answers. It is one letter away from "solo", and
  // word carries the title after the bracket instead of the matched term.
  EXPECT_EQ(
      search("one", "sola"),
      "{\"results\":[],\"total\":0,\"suggestions\":[{\"doc_id\":1,\"word\":\"Solo Item\",\"distance\":1}]}");
  EXPECT_EQ(search("one", ""), "{\"results\":[],\"total\":0}");
}

TEST_F(FtEngine, DuplicateIdsAndLongDocuments) {
  ASSERT_EQ(ft.index_create("d", "en", 4), 0);
  std::string longtext;
  for (int i = 0; i < 3000; ++i) longtext += "w" + std::to_string(i) + " ";
  ASSERT_EQ(ft.add("d", 5, longtext), 0);
  // Needed for the search below: with a single record the idf would be ln(1) = 0 and "w2999" would
  // not be reported even though it is indexed.
  ASSERT_EQ(ft.add("d", 6, "filler"), 0);
  // Words past the first 1024 tokens are indexed.
  EXPECT_NE(search("d", "w2999").find("\"id\":5"), std::string::npos);
  // A repeated doc_id adds a record; both texts count for it and it is reported once.
  ASSERT_EQ(ft.add("d", 5, "extra words"), 0);
  std::string r = search("d", "extra w1");
  EXPECT_NE(r.find("\"total\":1"), std::string::npos) << r;
  EXPECT_TRUE(ft.sanity_check("d"));
}

TEST_F(FtEngine, CapacityRefusalKeepsPool) {
  ASSERT_EQ(ft.index_create("d", "en", 1), 0);
  // One MiB holds (5 * 1048576 - 3720) / 3200 = 1637 documents. Adding the same one-letter text
  // each time makes the document table the first to fill, not the terms. Equal stats before and
  // after then show that the refused text used nothing.
  FtCaps caps = ft_caps_region(1 << 20);
  for (uint32_t i = 0; i < caps.max_docs; ++i) ASSERT_EQ(ft.add("d", i, "x"), 0);
  std::string before;
  ft.stats("d", &before);
  EXPECT_EQ(ft.add("d", 99999, "refused text"), -1);
  std::string after;
  ft.stats("d", &after);
  EXPECT_EQ(before, after);
  EXPECT_TRUE(ft.sanity_check("d"));
}

TEST_F(FtEngine, RegistryRules) {
  for (int64_t bad : {0LL, -1LL, 4096LL, 1LL << 40}) EXPECT_EQ(ft.index_create("x", "en", bad), -1) << bad;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ft.index_create("i" + std::to_string(i), "", 1), 0);
  EXPECT_EQ(ft.index_create("i16", "en", 1), -1);  // 16 entries at most
  EXPECT_EQ(ft.index_drop("i7"), 0);
  std::string list;
  ASSERT_EQ(ft.index_list(&list), 0);
  EXPECT_EQ(list.find("\"i7\""), std::string::npos);
  EXPECT_LT(list.find("\"i6\""), list.find("\"i8\""));
  FtEntry e;
  // This index was created with an empty language, which is stored as English.
  ASSERT_TRUE(ft.index_find("i0", &e));
  EXPECT_STREQ(e.lang, "en");
}

TEST_F(FtEngine, MappedFiles) {
  char dir[] = "/tmp/ftunitXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/a.idx", foreign = std::string(dir) + "/f.txt";
  ASSERT_EQ(ft.mmap_open("m", path, 1, "en"), 0);
  ft.add("m", 1, "mapped words");
  // The second document keeps the idf of "mapped" at ln 2; alone, the first would score 0 and the
  // search after reopening would find nothing.
  ft.add("m", 2, "other words");
  EXPECT_TRUE(ft.sanity_check("m"));
  { std::ofstream(foreign) << "not an index"; }
  EXPECT_EQ(ft.mmap_open("f", foreign, 1, "en"), -1);
  std::ifstream in(foreign);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not an index");
  // A second engine (a restart) takes the file up unchanged at its recorded size.
  FullText again(g_key + 100, g_key + 101);
  ASSERT_EQ(again.registry_init(64ull << 20), 0);
  ASSERT_EQ(again.base_init(64), 0);
  ASSERT_EQ(again.mmap_open("m", path, 8, "en"), 0);
  EXPECT_EQ(again.doc_count("m"), 2u);
  EXPECT_NE(std::string(again.search("m", "mapped").text).find("\"id\":1"), std::string::npos);
  ft.clear("m");
  unlink(path.c_str());
  unlink(foreign.c_str());
  rmdir(dir);
}

// ---- ranking against a plain implementation of the documented search ----

// The documented TF-IDF search and BM25 done the slow, obvious way over the same documents: a
// posting list per term built as the documented add builds it, every score summed into a flat
// array, the documented insertion sort, binary search and selection sort. Snippets are first 50
// bytes (the corpus is ASCII).
class Reference {
 public:
  explicit Reference(const char* lang = "en") : an_(ft_analyzer_for(lang)) {}
  // Postings are kept by doc_id and not by record. Adding id 5 with "a a b" gives a:2 and b:1;
  // adding id 5 again with "a" makes a:3 without a second posting, while docs_ grows to two
  // records. N therefore counts records and a list's length counts distinct ids.
  void add(uint32_t id, const std::string& text) {
    uint32_t pos = static_cast<uint32_t>(docs_.size());
    docs_.push_back({id, text});
    for (const std::string& t : analyse(text)) {
      auto& list = postings_[t];  // newest first
      bool found = false;
      for (auto& p : list)
        if (p.first == id) {
          ++p.second, found = true;
          break;
        }
      if (!found) list.insert(list.begin(), {id, 1});
    }
    (void)pos;
  }
  std::string tfidf(const std::string& q) const {
    uint32_t N = static_cast<uint32_t>(docs_.size());
    std::vector<std::pair<uint32_t, uint32_t>> map;  // insertion sort by doc_id, stable
    for (uint32_t p = 0; p < N; ++p) {
      map.push_back({docs_[p].first, p});
      for (size_t k = map.size() - 1; k > 0 && map[k - 1].first > map[k].first; --k)
        std::swap(map[k - 1], map[k]);
    }
    std::vector<float> score(N, 0.0f);
    for (const std::string& t : analyse(q)) {
      auto it = postings_.find(t);
      if (it == postings_.end()) continue;
      float idf = static_cast<float>(
          std::log(static_cast<double>(static_cast<float>(N) / static_cast<float>(it->second.size()))));
      for (const auto& [id, tf] : it->second) {
        float w = static_cast<float>(std::log(static_cast<double>(static_cast<float>(tf))) + 1.0);
        // With a repeated id the whole score goes to whichever record the search meets first: for
        // id 5 in 5, 5, 7 the first mid is 1, the second of the two. That record supplies the
        // snippet and the id is reported once. The bounds are signed because hi can reach -1.
        int64_t lo = 0, hi = static_cast<int64_t>(N) - 1;
        while (lo <= hi) {
          int64_t mid = (lo + hi) / 2;
          if (map[mid].first == id) {
            score[map[mid].second] += w * idf;
            break;
          }
          if (map[mid].first < id)
            lo = mid + 1;
          else
            hi = mid - 1;
        }
      }
    }
    // A term found under as many ids as there are records has idf 0, so a document matching only
    // such terms stays at 0 and is left out.
    std::vector<uint32_t> res;
    for (uint32_t p = 0; p < N; ++p)
      if (score[p] > 0) res.push_back(p);
    for (size_t i = 0; i + 1 < res.size(); ++i) {
      size_t best = i;
      for (size_t j = i + 1; j < res.size(); ++j)
        if (score[res[j]] > score[res[best]]) best = j;
      if (best != i) std::swap(res[i], res[best]);
    }
    // Only 20 scores are kept for printing, while answer takes the total from the full res.
    std::vector<double> shown;
    for (size_t k = 0; k < res.size() && k < 20; ++k) shown.push_back(score[res[k]]);
    return answer(res, shown);
  }
  std::string bm25(const std::string& q) const {
    uint32_t N = static_cast<uint32_t>(docs_.size());
    std::vector<double> len(N, 0);
    double total = 0;
    auto first = [&](uint32_t id) {
      for (uint32_t p = 0; p < N; ++p)
        if (docs_[p].first == id) return p;
      return N;
    };
    // A document's length is the sum of its term counts, so stop words do not count. Both texts of
    // a repeated id add to the length of its first record, the same one that gets the score below.
    for (const auto& [term, list] : postings_)
      for (const auto& [id, tf] : list) len[first(id)] += tf, total += tf;
    std::vector<double> score(N, 0.0);
    std::vector<bool> hit(N, false);
    for (const std::string& t : analyse(q)) {
      auto it = postings_.find(t);
      if (it == postings_.end()) continue;
      double df = static_cast<double>(it->second.size());
      // The logarithm turns negative once a term is in more than half of the records: N = 4 and df
      // = 3 give ln(1.5 / 3.5) = -0.85. The floor keeps such a match from lowering the score.
      double idf = std::max(std::log((N - df + 0.5) / (df + 0.5)), 1e-6);
      for (const auto& [id, tf] : it->second) {
        uint32_t p = first(id);
        double f = tf;
        score[p] += idf * f * (1.2 + 1.0) / (f + 1.2 * (1.0 - 0.75 + 0.75 * len[p] * (N / total)));
        // Matches are marked apart from the score, since the floor can leave one that prints as
        // 0.0000 and still has to be listed.
        hit[p] = true;
      }
    }
    std::vector<uint32_t> res;
    for (uint32_t p = 0; p < N; ++p)
      if (hit[p]) res.push_back(p);
    // Equal scores stay in record order here, unlike in tfidf, where the swaps decide.
    std::stable_sort(res.begin(), res.end(), [&](uint32_t a, uint32_t b) { return score[a] > score[b]; });
    std::vector<double> shown;
    for (size_t k = 0; k < res.size() && k < 20; ++k) shown.push_back(score[res[k]]);
    return answer(res, shown);
  }

 private:
  std::vector<std::string> analyse(const std::string& text) const {
    std::vector<std::string> out;
    static FtTokens slots;
    size_t at = 0;
    for (;;) {
      int n = ft_tokenize_from(text.data(), text.size(), &at, slots);
      if (n == 0) break;
      for (int i = 0; i < n; ++i) {
        an_->normalize(slots[i]);
        // A token that normalising leaves empty is dropped before the stop-word check. The
        // surrounding loop fetches batch after batch, so words past the first 1024 are counted
        // too.
        if (slots[i][0] && !an_->stop(slots[i])) out.emplace_back(slots[i]);
      }
    }
    return out;
  }
  std::string answer(const std::vector<uint32_t>& res, const std::vector<double>& shown) const {
    std::string out = "{\"results\":[";
    for (size_t k = 0; k < shown.size(); ++k) {
      char b[96];
      snprintf(b, sizeof b, "%s{\"id\":%u,\"score\":%.4f,\"snippet\":\"", k ? "," : "", docs_[res[k]].first,
               shown[k]);
      out += b;
      // The cut to 50 bytes comes before escaping, so a snippet with quotes is longer than 50 in
      // the answer.
      for (char c : docs_[res[k]].second.substr(0, 50)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += "\"}";
    }
    return out + "],\"total\":" + std::to_string(res.size()) + "}";
  }
  const FtAnalyzer* an_;
  std::vector<std::pair<uint32_t, std::string>> docs_;
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> postings_;
};

// A corpus with skewed word frequencies (many equal scores, long and short documents), queries of
// one to four words with stop words, unknown words and repeats.
struct Corpus {
  std::mt19937 rng{11};
  std::vector<std::string> vocab;
  Corpus() {
    for (int i = 0; i < 80; ++i) vocab.push_back("w" + std::to_string(i) + (i % 7 == 0 ? "x" : ""));
    vocab.push_back("the");
    vocab.push_back("\"quoted\"");
  }
  std::string word() {
    // Cubing u pulls the choice towards the front of the list: of 82 words, u = 0.5 gives 0.125 *
    // 82, index 10, so half of the draws fall on the first 11. The stop word and the quoted word
    // at the end are the rarest.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return vocab[static_cast<size_t>(u * u * u * static_cast<double>(vocab.size()))];
  }
  std::string text() {
    std::string t;
    // About one text in four has up to 120 words and the others up to 12, which gives the length
    // term of BM25 something to act on.
    int n = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 120 : 12));
    for (int i = 0; i < n; ++i) t += word() + " ";
    return t;
  }
  std::string query() {
    std::string q;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) q += (rng() % 9 == 0 ? std::string("nosuchword") : word()) + " ";
    return q;
  }
};

TEST_F(FtEngine, RankingMatchesThePlainSearchByteForByte) {
  FtSettings quiet;
  quiet.fuzzy_enabled = 0;  // no-result answers are not what this compares
  ft.set_settings(quiet);
  ASSERT_EQ(ft.index_create("tfidf", "en", 8), 0);
  // Both indexes receive the same documents and differ only in scoring, so one Reference serves
  // for the two.
  ASSERT_EQ(ft.index_create("bm25", "en", 8), 0);
  ft.set_scoring("bm25", FtScoring::kBm25);
  EXPECT_EQ(ft.scoring("bm25"), FtScoring::kBm25);
  EXPECT_EQ(ft.scoring("tfidf"), FtScoring::kTfIdf);
  Reference ref;
  Corpus c;
  auto check = [&](const char* phase) {
    for (int q = 0; q < 150; ++q) {
      std::string query = c.query();
      SCOPED_TRACE(std::string(phase) + " query '" + query + "'");
      ASSERT_EQ(search("tfidf", query), ref.tfidf(query));
      ASSERT_EQ(search("bm25", query), ref.bm25(query));
    }
  };
  // Ids out of order (the map is sorted by id), searched while documents arrive.
  for (uint32_t i = 0; i < 1500; ++i) {
    // 7919 shares no factor with 100000, so the ids do not repeat within the loop, yet they jump
    // about: i = 12 gives 95028 and i = 13 gives 2947.
    uint32_t id = (i * 7919u) % 100000u;
    std::string t = c.text();
    ASSERT_EQ(ft.add("tfidf", id, t), 0);
    ASSERT_EQ(ft.add("bm25", id, t), 0);
    ref.add(id, t);
    if (i == 40 || i == 700) check("growing");
  }
  check("loaded");
  // doc_ids stored twice: both texts count for the id.
  for (uint32_t i = 0; i < 60; ++i) {
    // Computes the ids that i = 0, 3, 6 and so on up to 177 got in the first loop, so each of
    // these adds meets an id already stored.
    uint32_t id = (i * 3u * 7919u) % 100000u;
    std::string t = c.text();
    ASSERT_EQ(ft.add("tfidf", id, t), 0);
    ASSERT_EQ(ft.add("bm25", id, t), 0);
    ref.add(id, t);
  }
  check("duplicates");
  EXPECT_TRUE(ft.sanity_check("tfidf"));
}

TEST_F(FtEngine, MappedIndexRanksTheSameAfterReopening) {
  std::string path = "/tmp/vk-ft-rank-" + std::to_string(getpid()) + ".idx";
  // A file left over from an earlier run would be opened with its old documents, which ref does
  // not know.
  unlink(path.c_str());
  Reference ref;
  Corpus c;
  {
    FullText a(g_key + 100, g_key + 101);
    ASSERT_EQ(a.registry_init(16ull << 20), 0);
    ASSERT_EQ(a.base_init(16), 0);
    ASSERT_EQ(a.mmap_open("m", path, 8, "en"), 0);
    for (uint32_t i = 1; i <= 800; ++i) {
      std::string t = c.text();
      ASSERT_EQ(a.add("m", i, t), 0);
      ref.add(i, t);
    }
  }
  // A new process maps the file: its lists come from the chains alone.
  FullText b(g_key + 102, g_key + 103);
  ASSERT_EQ(b.registry_init(16ull << 20), 0);
  ASSERT_EQ(b.base_init(16), 0);
  ASSERT_EQ(b.mmap_open("m", path, 8, "en"), 0);
  FtSettings quiet;
  quiet.fuzzy_enabled = 0;
  b.set_settings(quiet);
  b.set_scoring("m", FtScoring::kBm25);
  for (int q = 0; q < 100; ++q) {
    std::string query = c.query();
    SCOPED_TRACE(query);
    ASSERT_EQ(std::string(b.search("m", query).text), ref.bm25(query));
  }
  // Switched on the loaded index without adding anything again, so both scorings must work from
  // the same stored postings.
  b.set_scoring("m", FtScoring::kTfIdf);
  for (int q = 0; q < 100; ++q) {
    std::string query = c.query();
    SCOPED_TRACE(query);
    ASSERT_EQ(std::string(b.search("m", query).text), ref.tfidf(query));
  }
  unlink(path.c_str());
}

TEST_F(FtEngine, ConcurrencySearchesDuringAddsDropsClears) {
  ASSERT_EQ(ft.index_create("c", "en", 4), 0);
  ASSERT_EQ(ft.index_create("tmp", "en", 1), 0);
  for (uint32_t i = 0; i < 200; ++i) ft.add("c", i, "common word" + std::to_string(i % 17));
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        // Two threads search the index that only grows and two the one that is cleared and finally
        // dropped. After the drop the answer is the error text, which must still be a complete
        // JSON object.
        FtSearchResult r = ft.search(t % 2 ? "c" : "tmp", "common word3");
        // Unlike a fatal assertion, this leaves the thread running, so searches keeps rising and
        // the wait for 50 below can end.
        if (r.text.empty() || r.text.front() != '{' || r.text.back() != '}') ADD_FAILURE() << r.text;
        searches.fetch_add(1);
      }
    });
  for (uint32_t i = 200; i < 600; ++i) {
    ft.add("c", i, "common extra" + std::to_string(i));
    ft.add("tmp", i, "common temp");
    if (i % 100 == 0) ft.clear("tmp");
  }
  ft.index_drop("tmp");
  while (searches.load() < 50) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  // 200 documents before the threads start and 400 during the searches.
  EXPECT_EQ(ft.doc_count("c"), 600u);
  EXPECT_TRUE(ft.sanity_check("c"));
}

}  // namespace
