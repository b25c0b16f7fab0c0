// Full-text hot paths. Two modes:
//
//   fulltext_bench [benchmark flags]             Google Benchmark: analyser MB/s ("en" over the
//                                                corpus texts, a Cyrillic/Arabic sample), ft_add per
//                                                document, ft_search single-term and two-word
//   fulltext_bench --corpus F --queries Q [--scoring tfidf|bm25] [--top FILE]
//                                                the in-process driver of bench/fulltext_bench.sh:
//                                                one build of a 256 MB index by the JSON loader (the
//                                                code POST /persistence/load_json runs), then every
//                                                query once warm-up and once timed; one JSON line
//                                                out; --top writes each query's first ten ids
//
// VK_FT_CORPUS=corpus.jsonl gives the benchmarks real texts (synthetic ones otherwise).
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/c_ptr.h"
#include "fulltext/fulltext.h"
#include "fulltext/loaders.h"
#include "fulltext/persistence.h"

namespace {

// Measures text analysis, adding and searching, either as registered benchmarks or as one driver
// run that prints its figures as JSON. The benchmarks share the texts and index of world(), built
// on first use, while BM_Add fills an index of its own and drive() builds another through the
// loader. Each FullText takes two segment keys made here from the process id, shifted left by 3 to
// leave room for n. So n must stay within 0 to 7 and differ between instances of one process: id
// 1000 with n = 1 gives 0x5C001F41.
int key(int n) {
  return 0x5C000000 | ((getpid() & 0xFFFFF) << 3) | n;
}

std::vector<std::string> corpus_texts(size_t max_bytes) {
  std::vector<std::string> out;
  size_t total = 0;
  if (const char* path = std::getenv("VK_FT_CORPUS")) {
    std::ifstream in(path);
    std::string line;
    char buf[kFtDocTextCap];
    // The size is tested before a line is read, so the last text may carry the total past
    // max_bytes, and a short corpus simply ends earlier.
    while (total < max_bytes && std::getline(in, line)) {
      JsonPtr v(json_tokener_parse(line.c_str()));
      size_t n = ft_document_text(v.get(), buf, sizeof buf);
      if (n == 0) continue;
      out.emplace_back(buf, n);
      total += n;
    }
  }
  if (out.empty()) {
    static const char* const kWords[] = {"package",     "library", "provides", "the",    "Python",
                                         "module",      "data",    "server",   "files",  "support",
                                         "development", "tools",   "GNU",      "kernel", "documentation",
                                         "runtime",     "plugin",  "network",  "image",  "Debian"};
    // The fixed seed gives the same texts on every run, and a smaller max_bytes gives a prefix of
    // what a larger one returns.
    std::mt19937 rng(7);
    while (total < max_bytes) {
      std::string t;
      for (int w = 0; w < 60; ++w) t += std::string(kWords[rng() % 20]) + (w % 9 == 8 ? ", " : " ");
      total += t.size();
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Tokenise + normalise + stop words, as ft_add analyses a document.
size_t analyse(const FtAnalyzer* a, const std::string& text, FtTokens slots) {
  size_t kept = 0, pos = 0;
  for (;;) {
    // Each call fills slots with the next batch and moves pos forward, so a long text takes
    // several rounds; a count of 0 marks the end.
    int n = ft_tokenize_from(text.data(), text.size(), &pos, slots);
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      a->normalize(slots[i]);
      // Normalising rewrites the slot in place and has to come before the stop word test. A slot
      // left empty counts as dropped.
      kept += slots[i][0] != '\0' && !a->stop(slots[i]);
    }
  }
  return kept;
}

void BM_AnalyseEn(benchmark::State& state) {
  ft_set_locale();
  static const std::vector<std::string> texts = corpus_texts(8 << 20);
  static FtTokens slots;
  const FtAnalyzer* en = ft_analyzer_for("en");
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(analyse(en, t, slots));
    state.PauseTiming();
    // The bytes are summed with the clock stopped, so this second walk over the texts does not
    // lower the reported rate.
    for (const std::string& t : texts) bytes += t.size();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AnalyseEn)->Unit(benchmark::kMillisecond);

void BM_AnalyseRuAr(benchmark::State& state) {
  ft_set_locale();
  std::string ru, ar;
  for (int i = 0; i < 20000; ++i) {
    ru += "Быстрая коричневая лиса прыгает через ленивую собаку и в поле ";
    ar += "في البيت كتاب أحمد وإلى المدرسة ذهب الطالب مع صديقه ";
  }
  static FtTokens slots;
  const FtAnalyzer* a_ru = ft_analyzer_for("ru");
  const FtAnalyzer* a_ar = ft_analyzer_for("ar");
  for (auto _ : state) {
    benchmark::DoNotOptimize(analyse(a_ru, ru, slots));
    benchmark::DoNotOptimize(analyse(a_ar, ar, slots));
  }
  // size() counts UTF-8 bytes, and Cyrillic and Arabic letters take two each, so this rate is not
  // a per-letter match for the English one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (ru.size() + ar.size())));
}
BENCHMARK(BM_AnalyseRuAr)->Unit(benchmark::kMillisecond);

struct SearchWorld {
  FullText ft{key(1), key(2)};
  // Members are initialised in order, so the texts are ready before the constructor body indexes
  // them.
  std::vector<std::string> texts = corpus_texts(24 << 20);
  SearchWorld() {
    ft.registry_init(260ull << 20);
    ft.base_init(260);
    ft.index_create("bench", "en", 256);
    // Ids start at 1, so document id n holds texts[n - 1].
    for (size_t i = 0; i < texts.size(); ++i) ft.add("bench", static_cast<uint32_t>(i + 1), texts[i]);
  }
};
SearchWorld& world() {
  static SearchWorld* w = new SearchWorld;
  return *w;
}

void BM_Add(benchmark::State& state) {
  static FullText ft{key(3), key(4)};
  // Evaluated once, although the library may call this function several times while it settles the
  // iteration count; the chain stops at the first step that fails.
  static bool ready =
      ft.registry_init(130ull << 20) == 0 && ft.base_init(130) == 0 && ft.index_create("add", "en", 128) == 0;
  if (!ready) return state.SkipWithError("no segments");
  // Calling world() here builds the search index, if no earlier benchmark did, before the timed
  // loop starts.
  const std::vector<std::string>& texts = world().texts;
  size_t i = 0;
  uint32_t id = 0;
  for (auto _ : state) {
    // A refused document is taken to mean a full index: the index is cleared off the clock and the
    // loop goes on with the next text, without retrying this one.
    if (ft.add("add", ++id, texts[i]) != 0) {
      state.PauseTiming();
      ft.clear("add");
      state.ResumeTiming();
    }
    i = (i + 1) % texts.size();
  }
}
BENCHMARK(BM_Add);

void BM_Search(benchmark::State& state, const char* query) {
  SearchWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.ft.search("bench", query).text.size());
}
BENCHMARK_CAPTURE(BM_Search, single, "library");
BENCHMARK_CAPTURE(BM_Search, two_words, "python module");

// ---- the corpus driver ----

struct Lat {
  double median_us = 0, p99_us = 0;
};

// Takes a copy because sorting would disturb the caller's samples. No samples give zeros.
Lat stats(std::vector<double> v) {
  Lat l;
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: with 4 samples, v[2].
  l.median_us = v[v.size() / 2];
  // Nearest-rank percentile: 150 samples give ceil(148.5) = 149, thus v[148]; with 50 samples the
  // rank is 50, the maximum.
  size_t k = static_cast<size_t>(std::max(1.0, std::ceil(0.99 * static_cast<double>(v.size()))));
  l.p99_us = v[k - 1];
  return l;
}

// The ids of an answer's first `k` results, in order.
std::vector<uint32_t> answer_ids(std::string_view text, size_t k) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; ids.size() < k && (at = text.find("{\"id\":", at)) != std::string_view::npos;) {
    // The pattern is 6 characters long, so this lands just after the colon. strtoul then stops at
    // the first character that is not a digit, which the answer must supply after the number.
    at += 6;
    ids.push_back(static_cast<uint32_t>(std::strtoul(text.data() + at, nullptr, 10)));
  }
  return ids;
}

int drive(const char* corpus, const char* queries_path, FtScoring scoring, const char* top_path) {
  FullText ft(key(5), key(6));
  if (ft.registry_init(260ull << 20) != 0 || ft.base_init(260) != 0 ||
      ft.index_create("bench", "en", 256) != 0) {
    std::fprintf(stderr, "no full-text segments\n");
    return 1;
  }
  ft.set_scoring("bench", scoring);
  Persistence p(ft);
  // The loader needs a Persistence, so it gets a scratch directory named by process id, deleted
  // once the build is done.
  std::string dir = "/tmp/vk-ft-driver-" + std::to_string(getpid());
  p.init(dir.c_str());
  FtLoader loader(ft, p);
  // The clock covers load_json alone; creating the segments and setting up persistence are already
  // done.
  auto t0 = std::chrono::steady_clock::now();
  if (loader.load_json("bench", corpus) != 0) return 1;
  double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove_all(dir);

  uint64_t used = 0, region = 0;
  uint32_t docs = 0, terms = 0, postings = 0;
  {
    // The header is read under the shared lock, and the block ends before the queries so that the
    // lock is not held while they run.
    std::shared_lock<FtRwLock> g(ft.lock());
    FtView v;
    if (!ft.resolve("bench", false, &v)) return 1;
    docs = v.hdr->doc_count, terms = v.hdr->term_count, postings = v.hdr->postings_used;
    // The weights are written out by hand rather than taken from sizeof, so a change of the index
    // layout has to be repeated here. The ull suffixes keep the products in 64 bits.
    used =
        744 + 4ull * v.hdr->bucket_count + 32ull * docs + 24ull * terms + 12ull * postings + v.hdr->pool_used;
    region = v.size;
  }

  std::vector<std::string> qs;
  std::ifstream in(queries_path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) qs.push_back(line);
  // A query with a space in it goes to pair, so one of three words is counted there too.
  std::vector<double> single, pair;
  for (const std::string& q : qs) ft.search("bench", q);  // warm-up pass, untimed
  // Sums the bytes of the answers, not the number of hits, and is printed as answer_bytes.
  size_t results = 0;
  for (const std::string& q : qs) {
    auto a = std::chrono::steady_clock::now();
    // Keeping the result in r moves its destruction past the second clock reading, so freeing the
    // answer is not timed.
    FtSearchResult r = ft.search("bench", q);
    auto b = std::chrono::steady_clock::now();
    results += r.text.size();
    double us = std::chrono::duration<double, std::micro>(b - a).count();
    (q.find(' ') == std::string::npos ? single : pair).push_back(us);
  }
  if (std::getenv("VK_FT_SLOWEST")) {  // the slowest queries by their best of five, to stderr
    std::vector<std::pair<double, std::string>> best;
    for (const std::string& q : qs) {
      double m = 1e18;
      for (int r = 0; r < 5; ++r) {
        auto a = std::chrono::steady_clock::now();
        // The discarded result is destroyed before the clock is read again, so these times include
        // freeing it, unlike the main pass.
        ft.search("bench", q);
        m = std::min(m,
                     std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
      }
      best.push_back({m, q});
    }
    // Sorting through reverse iterators puts the largest time first.
    std::sort(best.rbegin(), best.rend());
    for (size_t i = 0; i < 8 && i < best.size(); ++i)
      std::fprintf(stderr, "%10.1f us  %s\n", best[i].first, best[i].second.c_str());
  }
  if (top_path) {  // one line per query: the query, a tab, the first ten ids
    std::ofstream top(top_path);
    for (const std::string& q : qs) {
      top << q << '\t';
      // answer_ids returns its own numbers, so the loop does not depend on the search result,
      // which is gone by the time the body runs.
      for (uint32_t id : answer_ids(ft.search("bench", q).text, 10)) top << id << ' ';
      top << '\n';
    }
  }
  // If no query falls in a group, its n, median and p99 print as 0.
  Lat s = stats(single), t = stats(pair);
  std::printf(
      "{\"build_s\":%.4f,\"docs\":%u,\"terms\":%u,\"postings\":%u,\"bytes_used\":%llu,\"region_bytes\":%llu,"
      "\"single\":{\"n\":%zu,\"median_us\":%.2f,\"p99_us\":%.2f},\"pair\":{\"n\":%zu,\"median_us\":%.2f,"
      "\"p99_us\":%.2f},\"answer_bytes\":%zu}\n",
      build_s, docs, terms, postings, static_cast<unsigned long long>(used),
      static_cast<unsigned long long>(region), single.size(), s.median_us, s.p99_us, pair.size(), t.median_us,
      t.p99_us, results);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --corpus F --queries Q [--scoring tfidf|bm25] [--top FILE]
  if (argc >= 5 && std::strcmp(argv[1], "--corpus") == 0 && std::strcmp(argv[3], "--queries") == 0) {
    FtScoring scoring = FtScoring::kTfIdf;
    const char* top = nullptr;
    // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
    // unknown name. A scoring name that does not parse exits with 2.
    for (int i = 5; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--scoring") == 0 && !ft_scoring_parse(argv[i + 1], &scoring)) return 2;
      if (std::strcmp(argv[i], "--top") == 0) top = argv[i + 1];
    }
    return drive(argv[2], argv[4], scoring, top);
  }
  // Initialize takes its own flags out of argv. Arguments that do not match the driver form above
  // also end up here.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
