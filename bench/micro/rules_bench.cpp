// rules_match over a 64-rule set: a repeat of the same request (answered by the thread's match
// cache) and requests that change every time (a full scan; the match is the last rule, so every
// pattern is tried: exact compares and wildcard matches).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "rules/rules.h"

namespace {

void load_64_rules() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string text;
  for (int i = 0; i < 63; ++i) {
    // Half exact paths, half wildcard patterns that do not match the benchmark's paths.
    if (i % 2) {
      text += "RULE:\n  PATTERN: /api/v" + std::to_string(i) + "/*/items\n  ACTION: deny\n";
    } else {
      text += "RULE:\n  PATTERN: /exact/" + std::to_string(i) + "\n  ACTION: allow\n";
    }
  }
  text += "RULE:\n  PATTERN: /users/*\n  ACTION: proxy\n";
  char path[] = "/tmp/vk_rules_bench_XXXXXX";
  int fd = mkstemp(path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
  rules_reload(path);  // prints the load lines once
  unlink(path);
}

constexpr char kHeaders[] = "Host: www.example.com:8080\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

void BM_RulesMatchCacheHit(benchmark::State& state) {
  load_64_rules();
  RuleMatch m;
  for (auto _ : state) {
    rules_match({"/users/42/profile", "GET", kHeaders}, &m);
    benchmark::DoNotOptimize(m.action[0]);
  }
}
BENCHMARK(BM_RulesMatchCacheHit)->ThreadRange(1, 4);

void BM_RulesMatchCacheMiss(benchmark::State& state) {
  load_64_rules();
  RuleMatch m;
  char paths[2][32] = {"/users/42/profile", "/users/43/profile"};
  unsigned i = 0;
  for (auto _ : state) {
    rules_match({paths[i++ & 1], "GET", kHeaders}, &m);
    benchmark::DoNotOptimize(m.action[0]);
  }
}
BENCHMARK(BM_RulesMatchCacheMiss)->ThreadRange(1, 4);

}  // namespace
