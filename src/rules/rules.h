// The rules engine: the "rules.logic" parser, the current rule set (replaced whole on reload),
// first-match matching with a per-thread cache of the last match, the hot-reload watcher and the
// listings. The state lives in a RulesEngine; the rules_* functions act on the process's instance.
//
//   rules_load("rules.logic");                 // start-up; falls back to the built-in default set
//   RuleMatch m;
//   rules_match({path, method, header_block}, &m);
//
//   RulesEngine engine;                        // a separate instance (tests, tools)
//   engine.reload("other.logic");
//   engine.match({path, method, header_block}, &m);
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/rule_match.h"

constexpr int kMaxRules = 64;
constexpr int kDefaultSetCapacity = 8;

// One rule as loaded from the file. Text fields are NUL-terminated; over-long values are cut.
struct RuleRecord {
  char pattern[256];
  // Read from pattern when the rule is stored, so matching neither scans nor measures it.
  bool pattern_glob;     // holds "*", "?" or "[": matched with fnmatch, else compared exactly
  uint16_t pattern_len;  // strlen(pattern)
  char action[32];
  RuleAction kind;  // parsed from action whenever ACTION: sets it
  char target[512];
  char message[256];
  int32_t status;
  int32_t ttl;
  bool async;
  bool background;
  char callback[256];
  char db[32];
  char query[4096];
  char multi_queries[kMaxSubQueries][1024];
  char multi_query_labels[kMaxSubQueries][64];
  int32_t multi_query_count;
  char params[128];
  char command[512];
  char response[32];
  char response_body[4096];
  char condition[256];
  char success_body[4096];
  char failure_body[4096];
  char direct_db[64];
  char table[64];
  char key_field[64];
  int32_t key_position;
  char host[256];
  int32_t cpu_cores[kMaxRuleCpus];
  int32_t cpu_core_count;
  int32_t cpu_count;
  int32_t affinity_set;
  int32_t affinity_mode;
  char root[512];
  char disposition[16];
  int32_t force_download;
  int32_t range;
  int32_t gzip;
  char index[128];
  int32_t directory_listing;
  char mime_override[64];
  int32_t allow_hidden;
};

// A loaded rule set, in file order. Never edited once published.
struct RuleSet {
  std::vector<RuleRecord> rules;  // sized to the rules stored, not to the capacity
  int32_t count = 0;
  int32_t capacity = 0;     // 64 for a file, 8 for the built-in default set
  uint64_t generation = 0;  // set when published; match caches compare against it
};

// Parses rules-file text into a new set (never fails: unknown lines are skipped). `quiet` silences
// the parser's console echoes (fuzzing, tests).
std::unique_ptr<RuleSet> rules_parse_text(const char* data, size_t len, bool quiet = false);
// The built-in set used when "rules.logic" cannot be read at start-up.
std::unique_ptr<RuleSet> rules_default_set();

struct MatchInput {
  std::string_view path;
  std::string_view method;
  std::string_view header_block;
};

// One rules engine: a published rule set that matching reads without a lock, the publishing and
// reclamation of replaced sets, and the hot-reload watcher.
class RulesEngine {
 public:
  RulesEngine();
  // Stops the watcher and releases the set. REQUIRES: no match, listing or reload of this instance
  // is running or will start.
  ~RulesEngine();
  RulesEngine(const RulesEngine&) = delete;
  RulesEngine& operator=(const RulesEngine&) = delete;

  // Start-up load: reads `path` into a new set and publishes it, or the default set. Always 0.
  int load(const char* path);
  // Reads `path` into a new set; on success publishes it (every thread's cached match of this
  // engine is dropped) and returns 0; when the file cannot be read returns -1 and the current set
  // stays. Reloads are serialised and publish in call order.
  int reload(const char* path);

  // First-match lookup of the current set with a per-thread cache of the last match. Lock-free.
  // Patterns see the path without its query. A "deny" rule also matches the path in any letter
  // case, without a trailing "/" or "/.", and without ";params" in its segments (fail closed:
  // backends that fold case or drop path parameters serve those as the same resource).
  void match(const MatchInput& in, RuleMatch* out) const;
  // Number of rules in the current set (0 when none).
  int count() const;
  // Generation of the current set: 0 before the first publish, then grows with every publish.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // JSON listing of the current set; empty when it cannot be built.
  std::string json() const;
  // The console table of the current set.
  void print() const;

  // Polls `path` every `interval` and calls `on_change` (on the watcher thread) when its
  // modification time differs from the last one seen; the first poll always calls it. A second
  // start returns -1. The watcher runs until the engine is destroyed.
  int watch_start(const char* path, std::function<void()> on_change,
                  std::chrono::milliseconds interval = std::chrono::seconds(2));

 private:
  class SetReader;
  void publish_locked(std::unique_ptr<RuleSet> set);
  void wait_readers_gone();
  void watch_loop();

  // Set at construction, never reused by another instance: with the generation it keys the
  // per-thread match cache, so a cached match never crosses instances.
  const uint64_t id_;

  // Read side, lock-free. `current_` and `generation_` are stored only by a publisher holding
  // publish_mu_. A reader announces itself in readers_[epoch_ & 1] before it loads `current_` and
  // leaves after its last access (mutable: reading a set is logically const).
  std::atomic<RuleSet*> current_{nullptr};
  std::atomic<uint64_t> generation_{0};
  mutable std::atomic<uint32_t> epoch_{0};
  mutable std::atomic<int64_t> readers_[2] = {0, 0};

  // Publishers: the start-up load, the watcher's reload, the Lua reload.
  std::mutex publish_mu_;         // guards next_generation_; serialises parse-and-publish
  uint64_t next_generation_ = 0;  // GUARDED_BY(publish_mu_)

  // The watcher. watch_path_, on_change_ and watch_interval_ are written once before the thread
  // starts and read only by it.
  std::atomic<bool> watching_{false};
  char watch_path_[512] = "";
  std::function<void()> on_change_;
  std::chrono::milliseconds watch_interval_{0};
  std::mutex watch_mu_;  // guards watch_stop_; watch_cv_ wakes the watcher to stop
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;  // GUARDED_BY(watch_mu_)
  std::thread watcher_;
};

// The process's engine (created on first use, never destroyed: workers and the watcher may still use
// it while the process exits).
RulesEngine& rules_engine();

// Thin calls on rules_engine().
int rules_load(const char* path);
int rules_reload(const char* path);
int rules_count();
uint64_t rules_generation();
void rules_match(const MatchInput& in, RuleMatch* out);
std::string rules_json();
void rules_print();
// Starts the process engine's watcher on `path`; a change reloads "rules.logic" and prints the
// table. A second call returns -1.
int rules_watch_start(const char* path);

// The match used when no rule matches.
void rules_default_match(RuleMatch* out);

// True for a path the pipeline sends to the backend before any action: "/" alone, a path containing
// ".htm", or one whose text after the last "." is a static asset extension (any letter case).
bool rules_is_static_path(std::string_view path);
