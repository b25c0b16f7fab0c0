// Auto-complete hot paths on a trie filled to its 100000 nodes from the Debian package names and
// description words of the search-bench corpus (VK_AC_CORPUS names its corpus.jsonl; without it a
// generated word list stands in and the figures say so):
//   BM_AcSuggest/<prefix bytes>/<limit>: one lookup, prefixes taken from the stored words in turn;
//   BM_AcInsert: words per second into a fresh trie (cleared whenever it is full).
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "autocomplete/autocomplete.h"

namespace {

const int kKey = 0x41550E00 + (getpid() & 0xff);

std::vector<std::string> corpus_words() {
  std::vector<std::string> words;
  const char* path = std::getenv("VK_AC_CORPUS");
  std::ifstream in(path ? path : "");
  std::string line;
  auto split = [&](const char* text) {
    std::string w;
    for (const char* p = text;; ++p) {
      if (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.')) {
        w += *p;
      } else {
        if (w.size() > 1) words.push_back(w);
        w.clear();
        if (!*p) break;
      }
    }
  };
  while (std::getline(in, line)) {
    json_object* doc = json_tokener_parse(line.c_str());
    json_object *name, *desc;
    if (doc && json_object_object_get_ex(doc, "name", &name))
      words.emplace_back(json_object_get_string(name));
    if (doc && json_object_object_get_ex(doc, "description", &desc)) split(json_object_get_string(desc));
    json_object_put(doc);
  }
  if (words.empty()) {
    std::fprintf(stderr, "VK_AC_CORPUS not set or empty: generated words stand in\n");
    char w[16];
    for (unsigned i = 0; i < 400000; ++i) {
      std::snprintf(w, sizeof w, "w%u", i * 2654435761u % 1000000);
      words.emplace_back(w);
    }
  }
  return words;
}

struct Filled {
  AutoComplete ac{kKey};
  std::vector<std::string> words;
  size_t stored = 0;
  Filled() {
    words = corpus_words();
    ac.init(64);
    for (const std::string& w : words) {
      if (ac.add(w, 1) == 0) ++stored;
      AcStats s;
      if (ac.stats(&s) && s.node_count >= s.max_nodes) break;
    }
  }
};

Filled& filled() {
  static Filled f;  // destroyed at exit, which removes its segment
  return f;
}

void BM_AcSuggest(benchmark::State& state) {
  Filled& f = filled();
  const size_t len = static_cast<size_t>(state.range(0));
  const int limit = static_cast<int>(state.range(1));
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < f.stored && prefixes.size() < 4096; i += 7)
    if (f.words[i].size() >= len) prefixes.push_back(f.words[i].substr(0, len));
  AcWords out;
  size_t i = 0, total = 0;
  for (auto _ : state) {
    total += static_cast<size_t>(f.ac.suggest(prefixes[i++ % prefixes.size()], limit, &out));
    benchmark::DoNotOptimize(out.count);
  }
  state.counters["words/lookup"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AcSuggest)->ArgsProduct({{1, 2, 3}, {20, 100}});

void BM_AcInsert(benchmark::State& state) {
  static const std::vector<std::string> words = corpus_words();
  AutoComplete ac(kKey + 1);
  ac.init(64);
  size_t i = 0;
  for (auto _ : state) {
    if (ac.add(words[i++ % words.size()], 1) != 0) {
      state.PauseTiming();
      ac.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AcInsert);

}  // namespace
