/*
 * Exercises a word trie that lives in a System V shared memory segment, both through AutoComplete
 * and by reading the raw segment as a foreign process would. A test creates a segment under its
 * own key with init, adds words directly or from JSON, and then compares suggestions, counters or
 * the raw nodes. Adding, suggesting and loading fail or give nothing until init has succeeded.
 * Suggestions come back in the order nodes were created, while words_by_layout returns a sorted
 * map, so the two kinds of expectation list the same words differently.
 */
#include "autocomplete/autocomplete.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using trie_format::kNone;
using trie_format::TrieHeader;
using trie_format::TrieNode;

namespace {

// Each test gets a key of its own, so tests (and servers) never replace each other's segment.
int test_key() {
  static std::atomic<int> next{0};
  // The low byte of the process id selects a block of 256 keys and the counter a key inside it.
  // For process id 0x1234 the first keys are 0x41553400 and 0x41553401. A run with more than 256
  // keys would reach into the next block.
  return 0x41550000 + ((getpid() & 0xff) << 8) + next++;
}

std::vector<std::string> suggest(const AutoComplete& ac, std::string_view prefix, int limit = 20) {
  AcWords w;
  int n = ac.suggest(prefix, limit, &w);
  std::vector<std::string> out;
  // The words are copied into strings because the views from word() must not be used after the
  // local result buffer is gone.
  for (int i = 0; i < n; ++i) out.emplace_back(w.word(i));
  return out;
}

// Reads every word and its frequency through the documented layout only, as any other process
// attaching the segment by its key would.
std::map<std::string, uint32_t> words_by_layout(int key) {
  // An empty map also stands for a segment that could not be found or attached, so a caller
  // expecting words fails on the comparison.
  std::map<std::string, uint32_t> out;
  int id = shmget(key, 0, 0);
  if (id < 0) return out;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return out;
  const auto* h = static_cast<const TrieHeader*>(p);
  // Nodes refer to each other by index and the header gives a byte offset, so the walk works at
  // whatever address the segment is mapped.
  const TrieNode* nodes = reinterpret_cast<const TrieNode*>(static_cast<const char*>(p) + h->nodes_offset);
  std::string path;
  // Depth-first through first_child / next_sibling.
  std::vector<uint32_t> stack{nodes[0].first_child};
  // The stack holds one node index per open level, the deepest on top. When the top is kNone that
  // level is finished: it is popped, the last letter is dropped, and the level above moves to its
  // sibling. After the p of "lap" has no more children, path goes back to "la" and the walk goes
  // on with the m of "lamp".
  while (!stack.empty()) {
    uint32_t n = stack.back();
    if (n == kNone) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      if (!stack.empty()) stack.back() = nodes[stack.back()].next_sibling;
      continue;
    }
    // Children of the root have depth 1, so a node at depth d keeps d - 1 letters of its ancestors
    // before adding its own.
    path.resize(nodes[n].depth - 1);
    path.push_back(static_cast<char>(nodes[n].ch));
    // A node that is only a step towards longer words has no is_word mark and must not be listed.
    if (nodes[n].is_word) out[path] = nodes[n].frequency;
    stack.push_back(nodes[n].first_child);
  }
  shmdt(p);
  return out;
}

// key has to be declared before ac, since members are initialised in declaration order and ac
// takes its key from it.
struct Trie : ::testing::Test {
  int key = test_key();
  AutoComplete ac{key};
  void SetUp() override { ASSERT_EQ(ac.init(16), 0); }
};

// The expected count is (bytes - 568) / 88 rounded down, with a ceiling of 100000. For 4664 bytes
// that is 4096 / 88, so 46; one byte less than room for 100000 nodes gives 99999.
TEST(AutoCompleteFormat, MaxNodesIsBoundedBySegmentAndComputedIn64Bits) {
  struct {
    uint64_t bytes;
    uint32_t want;
  } cases[] = {
      {568, 0},
      {4664, 46},
      {1048576, 11909},
      {8ull * 1048576, 95318},
      {568 + 88ull * 100000, 100000},
      {568 + 88ull * 100000 - 1, 99999},
      {4096ull * 1048576, 100000},  // wraps to 0 in 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(trie_format::max_nodes_for(c.bytes), c.want);
  }
}

TEST(AutoCompleteInit, RefusesTinySizesAndIsIdempotent) {
  AutoComplete ac(test_key());
  // A refused init leaves the object unready but usable: each call below reports failure or
  // emptiness, and a later init with a valid size still succeeds.
  EXPECT_EQ(ac.init(0), -1);
  EXPECT_EQ(ac.init(-3), -1);
  EXPECT_FALSE(ac.ready());
  EXPECT_EQ(ac.add("word", 1), -1);
  EXPECT_EQ(suggest(ac, "w").size(), 0u);
  AcStats s;
  EXPECT_FALSE(ac.stats(&s));
  EXPECT_EQ(ac.clear(), -1);

  ASSERT_EQ(ac.init(1), 0);
  ASSERT_EQ(ac.add("word", 1), 0);
  EXPECT_EQ(ac.init(64), 0);  // already there: nothing is reset
  EXPECT_EQ(suggest(ac, "w"), std::vector<std::string>{"word"});
  ASSERT_TRUE(ac.stats(&s));
  // Still the count for 1 MiB, which shows that the second init with 64 did not enlarge the
  // segment.
  EXPECT_EQ(s.max_nodes, 11909u);
  EXPECT_STREQ(s.language, "en");
}

TEST(AutoCompleteInit, SegmentIsOwnerOnlyWithTheDocumentedHeader) {
  int key = test_key();
  AutoComplete ac(key);
  ASSERT_EQ(ac.init(2), 0);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(ac.shm_id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz, 2u * 1048576);
  // Attaches a second, read-only mapping through the key, so the header is checked as it lies in
  // the segment and not through the object.
  void* p = shmat(shmget(key, 0, 0), nullptr, SHM_RDONLY);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  const auto* h = static_cast<const TrieHeader*>(p);
  EXPECT_EQ(std::memcmp(h, "OCUA", 4), 0);
  EXPECT_EQ(h->version, 1u);
  // The root always takes slot 0, so an empty trie already counts one node.
  EXPECT_EQ(h->node_count, 1u);
  // (2097152 - 568) / 88 is 23824 and a remainder, which leaves a few unused bytes behind
  // nodes_end.
  EXPECT_EQ(h->max_nodes, 23824u);
  EXPECT_EQ(h->nodes_offset, 568u);
  EXPECT_EQ(h->nodes_end, 568u + 88u * 23824u);
  EXPECT_STREQ(h->language, "en");
  EXPECT_NEAR(static_cast<double>(h->created), static_cast<double>(time(nullptr)), 5.0);
  const TrieNode& root = trie_format::nodes_of(h)[0];
  EXPECT_EQ(root.first_child, kNone);
  EXPECT_EQ(root.next_sibling, kNone);
  EXPECT_EQ(root.parent, kNone);
  shmdt(p);
  // A second init of another instance replaces the key: the first keeps its own attachment.
  AutoComplete other(key);
  ASSERT_EQ(other.init(1), 0);
  EXPECT_NE(other.shm_id(), ac.shm_id());
  EXPECT_EQ(ac.add("still", 1), 0);
  EXPECT_EQ(suggest(ac, "st"), std::vector<std::string>{"still"});
}

TEST_F(Trie, CaseFoldsAndAccumulatesFrequencies) {
  ASSERT_EQ(ac.add("Laptop", 0), 0);  // 0 counts as 1
  ASSERT_EQ(ac.add("laptop", 1), 0);
  ASSERT_EQ(ac.add("LAPTOP", 5), 0);
  ASSERT_EQ(ac.add("max", 4000000000u), 0);
  ASSERT_EQ(ac.add("max", 4000000000u), 0);  // saturates instead of wrapping
  // laptop adds up to 1 + 1 + 5 = 7 under one spelling. Twice 4000000000 does not fit in 32 bits,
  // so max stops at the largest value.
  auto words = words_by_layout(key);
  EXPECT_EQ(words, (std::map<std::string, uint32_t>{{"laptop", 7}, {"max", UINT32_MAX}}));
  // Only for the listed languages; bytes above ASCII never change.
  ASSERT_EQ(ac.insert("ÉCOLE", 1, "ru"), 0);
  ASSERT_EQ(ac.insert("Straße", 1, "de"), 0);
  words = words_by_layout(key);
  // With "ru" even the ASCII letters of the word keep their case, while "de" lowers the S and
  // leaves the bytes of ß alone.
  EXPECT_EQ(words.count("ÉCOLE"), 1u);
  EXPECT_EQ(words.count("straße"), 1u);
  EXPECT_TRUE(ac.sanity_check());
}

TEST_F(Trie, SuggestsDepthFirstInCreationOrder) {
  // The insertion order decides the result: p was created below "la" before m, so "lamp" comes
  // after each word that starts with "lap", although it was added before "laps".
  for (const char* w : {"lap", "laptop", "lamp", "dog", "laps"}) ASSERT_EQ(ac.add(w, 9), 0);
  EXPECT_EQ(suggest(ac, "la"), (std::vector<std::string>{"lap", "laptop", "laps", "lamp"}));
  EXPECT_EQ(suggest(ac, "lap"), (std::vector<std::string>{"lap", "laptop", "laps"}));
  // The limit ends the walk early, so the first words in creation order are returned and frequency
  // plays no part.
  EXPECT_EQ(suggest(ac, "LA", 2), (std::vector<std::string>{"lap", "laptop"}));
  EXPECT_EQ(suggest(ac, ""), (std::vector<std::string>{"lap", "laptop", "laps", "lamp", "dog"}));
  EXPECT_EQ(suggest(ac, "laptop"), std::vector<std::string>{"laptop"});
  EXPECT_EQ(suggest(ac, "laptops").size(), 0u);
  EXPECT_EQ(suggest(ac, "x").size(), 0u);
  EXPECT_EQ(suggest(ac, "la", 0).size(), 0u);
  EXPECT_EQ(suggest(ac, "", 500).size(), 5u);
}

TEST_F(Trie, HitsCountOnlyFoundPrefixesAndClearResets) {
  ASSERT_EQ(ac.add("acme", 1), 0);
  suggest(ac, "ac");
  suggest(ac, "zz");
  suggest(ac, "acme");
  suggest(ac, "acmex");
  AcStats s;
  ASSERT_TRUE(ac.stats(&s));
  // "ac" and "acme" lead to a node and count as hits. "zz" and "acmex" do not, yet the miss
  // counter stays at zero.
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 0u);
  // The root and one node for each of the four letters.
  EXPECT_EQ(s.node_count, 5u);

  testing::internal::CaptureStdout();
  ASSERT_EQ(ac.clear(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✓ Auto-complete cleared\n");
  ASSERT_TRUE(ac.stats(&s));
  EXPECT_EQ(s.node_count, 1u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(suggest(ac, "").size(), 0u);
  EXPECT_EQ(suggest(ac, "ac").size(), 0u);
  // Slots are reused: an old node's links must not leak into the new trie.
  ASSERT_EQ(ac.add("bc", 1), 0);
  EXPECT_EQ(suggest(ac, ""), std::vector<std::string>{"bc"});
  EXPECT_EQ(words_by_layout(key), (std::map<std::string, uint32_t>{{"bc", 1}}));
  EXPECT_TRUE(ac.sanity_check());
  // remove reports failure even for a word that is stored, so clear is the way to get rid of words
  // here.
  EXPECT_EQ(ac.remove("bc"), -1);
}

TEST_F(Trie, RefusesShortWordsAndCutsLongOnesAtCharacterBoundaries) {
  EXPECT_EQ(ac.add("a", 1), -1);
  EXPECT_EQ(ac.add("", 1), -1);
  EXPECT_EQ(ac.add(std::string_view("a\0bc", 4), 1), -1);  // a word ends at its first NUL
  EXPECT_EQ(ac.add("é", 1), 0);                            // two bytes: long enough
  // Words keep at most 63 bytes; the cases below show how that limit moves back when it would fall
  // inside a UTF-8 character.
  std::string long_word(1000, 'k');
  ASSERT_EQ(ac.add(long_word, 1), 0);
  EXPECT_EQ(suggest(ac, "kkk"), std::vector<std::string>{std::string(63, 'k')});

  struct {
    std::string word;
    std::string stored;
  } cases[] = {
      {std::string(62, 'a') + "é", std::string(62, 'a')},        // 2-byte char across 63
      {std::string(61, 'b') + "é", std::string(61, 'b') + "é"},  // ends exactly at 63
      {std::string(61, 'c') + "€x", std::string(61, 'c')},       // 3-byte char across 63
      {std::string(60, 'd') + "€x", std::string(60, 'd') + "€"},
      {std::string(62, 'e') + "😀", std::string(62, 'e')},  // 4-byte char
      {std::string(60, 'f') + "😀", std::string(60, 'f')},
      {std::string(62, 'g') + "\x80\x80", std::string(62, 'g') + "\x80"},  // no lead byte: byte cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(ac.add(c.word, 1), 0);
    // Each case uses a letter of its own, so five bytes are enough to find exactly one stored
    // word.
    EXPECT_EQ(suggest(ac, c.stored.substr(0, 5)), std::vector<std::string>{c.stored});
    // A prefix is cut the same way, so the full word as prefix finds the stored word.
    EXPECT_EQ(suggest(ac, c.word), std::vector<std::string>{c.stored});
  }
}

TEST(AutoCompleteFull, SmallSegmentRefusesWordsOnceTheTableIsFull) {
  AutoComplete ac(test_key());
  ASSERT_EQ(ac.init(1), 0);  // 11909 nodes
  int added = 0, refused = 0;
  char word[16];
  for (int i = 0; i < 5000; ++i) {
    // Multiplying by 7919 spreads the digits, so the words share few nodes and the 11909 slots run
    // out well before 5000 words are in.
    std::snprintf(word, sizeof word, "w%07d", i * 7919);
    (ac.add(word, 1) == 0 ? added : refused)++;
  }
  AcStats s;
  ASSERT_TRUE(ac.stats(&s));
  EXPECT_EQ(s.max_nodes, 11909u);
  EXPECT_EQ(s.node_count, s.max_nodes);
  EXPECT_GT(added, 1000);
  EXPECT_GT(refused, 0);
  // No word so far starts with z, so this one needs new nodes and there are none left.
  EXPECT_EQ(ac.add("zz", 1), -1);
  EXPECT_TRUE(ac.sanity_check());
  // Words already stored are still found; a refused word left no word behind.
  EXPECT_EQ(suggest(ac, "w0000000"), std::vector<std::string>{"w0000000"});
  EXPECT_EQ(suggest(ac, "zz").size(), 0u);
  EXPECT_EQ(suggest(ac, "w", 100).size(), 100u);
}

TEST(AutoCompleteFull, LargeSizeDoesNotWrap) {
  AutoComplete ac(test_key());
  // 4096 MiB is 2 to the power of 32 bytes, a size that would become zero in 32-bit arithmetic.
  ASSERT_EQ(ac.init(4096), 0);
  AcStats s;
  ASSERT_TRUE(ac.stats(&s));
  EXPECT_EQ(s.max_nodes, 100000u);
}

TEST_F(Trie, AnotherProcessWalksTheTrieByKey) {
  for (const char* w : {"lap", "laptop", "lamp", "zoo"}) ASSERT_EQ(ac.add(w, 2), 0);
  ASSERT_EQ(ac.add("lamp", 3), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe as plain text, because a failed expectation in its copy of
  // the test state would never reach the parent.
  if (pid == 0) {
    std::string text;
    int id = shmget(key, 0, 0);
    void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
    if (p != reinterpret_cast<void*>(-1)) {
      shmid_ds ds{};
      shmctl(id, IPC_STAT, &ds);
      text = trie_format::sanity_check(static_cast<const TrieHeader*>(p), ds.shm_segsz) ? "sane" : "broken";
      for (const auto& [w, f] : words_by_layout(key)) text += " " + w + "=" + std::to_string(f);
    }
    (void)!write(fds[1], text.data(), text.size());
    // _exit skips destructors and exit handlers, so the child neither goes on with the remaining
    // tests nor tears down objects that belong to the parent.
    _exit(0);
  }
  // The parent must close its own write end, or read would not see the end of the data after the
  // child exits and the loop would block.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The map sorts by bytes, so "lamp" comes before "lap"; its frequency is 2 + 3.
  EXPECT_EQ(got, "sane lamp=5 lap=2 laptop=2 zoo=2");
}

struct LoadJson : Trie {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ac_load_" + std::to_string(key));
  void SetUp() override {
    // The override hides the base version, so it has to be called by hand or the trie would not
    // exist when the loader runs.
    Trie::SetUp();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  // Runs the loader; returns its result and what it printed.
  std::pair<int, std::string> load(const std::string& path) {
    testing::internal::CaptureStdout();
    int rc = ac.load_json(path.c_str());
    return {rc, testing::internal::GetCapturedStdout()};
  }
};

TEST_F(LoadJson, ListRootsAndWordsOfNameAndBrand) {
  // The list may be the root itself or sit under data, items or products, with data winning over
  // items. Entries that are no objects still count as documents, so the products case reports
  // four. The added count includes repeats, four for the acme case with three distinct words.
  // One-byte words such as x are dropped.
  struct {
    const char* text;
    const char* printed;
    std::vector<std::string> words;
  } cases[] = {
      {R"([{"name":"Acme Pro Laptop","brand":"Acme"}])",
       "📁 Adding 1 documents to Auto-complete...\n✅ Added 4 words to Auto-complete\n",
       {"acme", "pro", "laptop"}},
      {R"({"data":[{"name":"Red  Mug x"},{"brand":""},{"name":"Tea"}], "items":[{"name":"never"}]})",
       "📁 Adding 3 documents to Auto-complete...\n✅ Added 3 words to Auto-complete\n",
       {"red", "mug", "tea"}},
      {R"({"items":[{"name":"Box"}]})",
       "📁 Adding 1 documents to Auto-complete...\n✅ Added 1 words to Auto-complete\n",
       {"box"}},
      {R"({"products":[{"name":"Pen"}, 7, "text", {"name":42,"brand":{"x":"y"}}]})",
       "📁 Adding 4 documents to Auto-complete...\n✅ Added 1 words to Auto-complete\n",
       {"pen"}},
      {"[]", "📁 Adding 0 documents to Auto-complete...\n✅ Added 0 words to Auto-complete\n", {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // clear prints a line of its own, so it runs before load starts to capture.
    ASSERT_EQ(ac.clear(), 0);
    auto [rc, out] = load(file("f" + std::to_string(i++) + ".json", c.text));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(suggest(ac, ""), c.words);
  }
  // The first case: acme twice.
  ASSERT_EQ(ac.clear(), 0);
  load(file("acme.json", R"([{"name":"Acme Pro Laptop","brand":"Acme"}])"));
  EXPECT_EQ(words_by_layout(key), (std::map<std::string, uint32_t>{{"acme", 2}, {"laptop", 1}, {"pro", 1}}));
}

TEST_F(LoadJson, NameIsCutTo63BytesBeforeSplitting) {
  std::string name = std::string(60, 'n') + " abcdef";  // "ab" survives the cut at 63
  load(file("cut.json", "[{\"name\":\"" + name + "\"}]"));
  // The 60 letters, the space and "ab" make exactly 63 bytes, so the split sees two words and the
  // rest of the second is lost.
  EXPECT_EQ(suggest(ac, ""), (std::vector<std::string>{std::string(60, 'n'), "ab"}));
}

TEST_F(LoadJson, Failures) {
  struct {
    std::string path;
    std::string printed;
  } cases[] = {
      {(dir / "missing.json").string(),
       "❌ Failed to open JSON file: " + (dir / "missing.json").string() + "\n"},
      {file("bad.json", "[{\"name\": "), "❌ Failed to parse JSON\n"},
      {file("empty.json", ""), "❌ Failed to parse JSON\n"},
      {file("obj.json", R"({"rows":[{"name":"x"}]})"),
       "❌ JSON root is not an array or object with data field\n"},
      {file("num.json", "17"), "❌ JSON root is not an array or object with data field\n"},
      {file("notlist.json", R"({"data":{"name":"Box"}})"),
       "❌ JSON root is not an array or object with data field\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = load(c.path);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.printed);
  }
  // None of the failed loads may leave a word behind.
  EXPECT_EQ(suggest(ac, "").size(), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ac.load_url("http://127.0.0.1/x.json"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️ shm_ac_batch_add_url: Not implemented yet\n");
  AutoComplete none(test_key());  // no trie: nothing to load into, nothing printed
  testing::internal::CaptureStdout();
  EXPECT_EQ(none.load_json(file("ok.json", "[]").c_str()), -1);
  EXPECT_EQ(ac.load_json(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(AutoCompleteConcurrency, ParallelSuggestionsWhileWordsAreAdded) {
  AutoComplete ac(test_key());
  ASSERT_EQ(ac.init(2), 0);
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    readers.emplace_back([&, t] {
      AcWords w;
      // No word starts with x, so the fourth reader keeps taking the path of a prefix that is not
      // found.
      const char* prefixes[] = {"w", "w1", "w2", "x"};
      while (!done.load()) {
        int n = ac.suggest(prefixes[t], 100, &w);
        for (int i = 0; i < n; ++i) {
          std::string_view word = w.word(i);
          // Every word is complete and lies below the prefix.
          if (word.size() != 6 || word.substr(0, std::strlen(prefixes[t])) != prefixes[t]) {
            ADD_FAILURE() << word;
            return;
          }
        }
        seen += n;
      }
    });
  }
  char word[16];
  // All words share the leading "w0", so they need under 7000 nodes and each add must succeed in a
  // table of 23824.
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(word, sizeof word, "w%05d", i);
    ASSERT_EQ(ac.add(word, 1), 0);
  }
  // The flag has to be set before the joins, since the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(ac.sanity_check());
  AcWords w;
  // Exactly w05990 to w05999 lie below this prefix.
  EXPECT_EQ(ac.suggest("w0599", 100, &w), 10);
  AcStats s;
  ASSERT_TRUE(ac.stats(&s));
  EXPECT_GT(s.hits, 0u);
}

}  // namespace
