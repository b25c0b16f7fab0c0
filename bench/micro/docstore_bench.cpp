// The document query engine in process, on the search-bench corpus (VK_DOCSTORE_CORPUS names its
// corpus.jsonl; without it a generated corpus of the same shape stands in and the figures say so):
//   BM_TermPage     (a) q=TERM: page 1 + total, terms taken in turn from a fixed list;
//   BM_FilterSort   (b) filter=size>=1000&filter=section=libs&sort=size&sort_dir=desc&page=3;
//   BM_GroupBy      (c) agg=count,sum:size,avg:size,min:size,max:size&group_by=section, 50 groups
//                       by sum descending;
//   BM_LookupById   (d) json_doc_get by id through the id bucket chain, ids taken in turn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "docstore/lookup.h"
#include "docstore/query.h"
#include "docstore/store.h"

namespace {

// Times json_query and json_doc_get against one collection, pkgs, held in stores that are built on
// first use and kept until the process ends. The first call of store() loads the corpus and sets
// g_docs, so a benchmark has to call store() before it reads that count. The indexed variant loads
// the same text into a second store and compares its answer with the plain store's before timing.
// Building happens ahead of the measured loops.
uint32_t g_docs = 0;

std::string corpus_text() {
  const char* path = std::getenv("VK_DOCSTORE_CORPUS");
  // An unset variable opens the empty path, which fails and leaves the buffer empty, so a missing
  // file, an empty file and no variable all lead to the generated corpus.
  std::ifstream in(path ? path : "");
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().size() > 0) return ss.str();
  std::fprintf(stderr, "VK_DOCSTORE_CORPUS not set or empty: a generated corpus stands in\n");
  static const char* kSections[] = {"libs", "utils", "devel", "games", "net", "python", "doc", "admin"};
  std::string out;
  char line[1024];
  for (int i = 1; i <= 64000; ++i) {
    // The fields follow from i alone, so each run gets the same text. For i = 8 the section is
    // kSections[56 % 8], libs, and the size is 63352 % 50000 = 13352. As 7 and 8 share no factor,
    // the sections get 8000 documents each.
    snprintf(line, sizeof line,
             "{\"id\": %d, \"name\": \"pkg%d\", \"section\": \"%s\", \"description\": \"Package %d of the "
             "generated corpus; it provides a library, some tools and documentation for word%d and "
             "word%d, padded with text so that documents weigh about as much as the real ones do. "
             "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\", "
             "\"size\": %d, \"priority\": \"optional\"}\n",
             i, i, kSections[(i * 7) % 8], i, i % 997, i % 131, (i * 7919) % 50000);
    out += line;
  }
  return out;
}

JsonStore& store() {
  static JsonStore* s = [] {
    // The low 16 bits of the process id fill the lower half of the key. indexed_store() starts
    // from 0x4A5F0000, so the two stores of one process cannot get the same key.
    auto* st = new JsonStore(0x4A5E0000 + (getpid() & 0xffff));
    if (st->init(256) != 0) std::abort();
    std::string text = corpus_text();
    // A failed load is reported but does not stop the run; g_docs then holds whatever count the
    // reader finds.
    if (st->index("pkgs", text.data(), text.size()) != 0) std::fprintf(stderr, "load reported a failure\n");
    StoreReader r(*st);
    g_docs = r.count(r.find("pkgs"));
    return st;
  }();
  return *s;
}

void BM_TermPage(benchmark::State& state) {
  static const char* kTerms[] = {"library", "python", "gnome", "kernel", "xyzzy", "font", "perl", "server"};
  JsonStore& st = store();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    json_query(st, "pkgs", kTerms[i++ % 8], &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["docs"] = g_docs;
}
BENCHMARK(BM_TermPage)->Unit(benchmark::kMillisecond);

void BM_FilterSort(benchmark::State& state) {
  JsonStore& st = store();
  std::string out;
  for (auto _ : state) {
    json_query(st, "pkgs", "&filter=size>=1000&filter=section=libs&sort=size&sort_dir=desc&page=3", &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FilterSort)->Unit(benchmark::kMillisecond);

// The same query with secondary indexes on section and size (the anchor's expression index).
JsonStore& indexed_store() {
  static JsonStore* s = [] {
    auto* st = new JsonStore(0x4A5F0000 + (getpid() & 0xffff));
    if (st->init(256) != 0) std::abort();
    std::string text = corpus_text();
    st->index("pkgs", text.data(), text.size());
    // Without both indexes the figures would not describe an indexed query, so a failure here ends
    // the process.
    if (st->add_index("pkgs", "section") != 0 || st->add_index("pkgs", "size") != 0) std::abort();
    return st;
  }();
  return *s;
}

void BM_FilterSortIndexed(benchmark::State& state) {
  JsonStore& st = indexed_store();
  std::string out, plain;
  const char* q = "&filter=size>=1000&filter=section=libs&sort=size&sort_dir=desc&page=3";
  json_query(store(), "pkgs", q, &plain);
  json_query(st, "pkgs", q, &out);
  // The texts must match byte for byte. After SkipWithError the timed loop below is not entered,
  // so a wrong answer never yields a figure.
  if (out != plain) state.SkipWithError("indexed answer differs from the scan's");
  for (auto _ : state) {
    json_query(st, "pkgs", q, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FilterSortIndexed)->Unit(benchmark::kMicrosecond);

void BM_GroupBy(benchmark::State& state) {
  JsonStore& st = store();
  std::string out;
  for (auto _ : state) {
    json_query(st, "pkgs",
               "&agg=count,sum:size,avg:size,min:size,max:size&group_by=section&agg_sort=sum_desc", &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GroupBy)->Unit(benchmark::kMillisecond);

void BM_LookupById(benchmark::State& state) {
  JsonStore& st = store();
  uint32_t id = 1;
  std::string_view doc;
  for (auto _ : state) {
    bool found = json_doc_get(st, "pkgs", id, &doc);
    benchmark::DoNotOptimize(found);
    // Walks 1 to g_docs and wraps: with 64000 documents, 64000 % 64000 + 1 is 1 again. With g_docs
    // at 0 the divisor becomes 1 and the id stays 1.
    id = id % (g_docs ? g_docs : 1) + 1;
  }
}
BENCHMARK(BM_LookupById)->Unit(benchmark::kMicrosecond);

}  // namespace
