// The rules engine: the "rules.logic" parser, the current rule set (replaced whole on reload),
// first-match matching with a per-thread cache of the last match, the rule actions, the hot-reload
// watcher and the listings.
//
//   rules_load("rules.logic");                 // start-up; falls back to the built-in default set
//   RuleMatch m;
//   rules_match({path, method, header_block}, &m);
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rules/rule_match.h"

typedef struct ssl_st SSL;

constexpr int kMaxRules = 64;
constexpr int kDefaultSetCapacity = 8;

// One rule as loaded from the file. Text fields are NUL-terminated; over-long values are cut.
struct RuleRecord {
  char pattern[256];
  char action[32];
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

// Start-up load: reads `path` into a new set and publishes it, or the default set. Always 0.
int rules_load(const char* path);
// Reads `path` into a new set; on success publishes it, invalidates every thread's match cache and
// returns 0; when the file cannot be read returns -1 and the current set stays. Serialised.
int rules_reload(const char* path);
// Number of rules in the current set (0 when none).
int rules_count();
// Generation of the current set; bumps on every publish.
uint64_t rules_generation();

struct MatchInput {
  std::string_view path;
  std::string_view method;
  std::string_view header_block;
};

// First-match lookup of the current set with a per-thread cache of the last match.
void rules_match(const MatchInput& in, RuleMatch* out);
// The match used when no rule matches.
void rules_default_match(RuleMatch* out);


// True for a path the pipeline sends to the backend before any action: "/" alone, a path containing
// ".htm", or one whose text after the last "." is a static asset extension (any letter case).
bool rules_is_static_path(std::string_view path);

// Hot-reload watcher: polls `path` every 2 seconds and reloads "rules.logic" when it changed.
// A second call returns -1.
int rules_watch_start(const char* path);
void rules_print();
// JSON listing of the current set (malloc'ed; the caller frees). Null when it cannot be built.
char* rules_json();
