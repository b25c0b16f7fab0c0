// The settings of the rule that matched one request, copied out of the rule set so the request can
// be served without holding the set. Plain data, header-only: the pipeline, the action runner and
// static file serving (cache/static_file) all read it.
//
//   RuleMatch m;
//   rules_match({path, method, header_block}, &m);
//   if (std::string_view(m.action) == "file") serve_file(fd, tls, path, method, m, raw);
#pragma once
#include <cstdint>

constexpr int kMaxSubQueries = 10;
constexpr int kMaxRuleCpus = 32;

struct RuleMatch {
  char action[32];
  // target, query and command have the capacity of the rule record's fields, so a rule is always
  // applied exactly as it was loaded (a cut command would run something else).
  char target[512];
  char message[256];
  int32_t status;
  int32_t ttl;
  int32_t async;       // carried only
  int32_t background;  // carried only
  char callback[256];  // carried only
  char query[4096];
  char command[512];
  char db[32];
  char response[32];  // carried only
  char response_body[4096];
  char params[256];
  char multi_queries[kMaxSubQueries][1024];
  char multi_query_labels[kMaxSubQueries][64];
  int32_t multi_query_count;
  char direct_db[64];
  char table[64];
  char key_field[64];  // carried only
  int32_t key_position;
  int32_t cpu_cores[kMaxRuleCpus];
  int32_t cpu_core_count;
  int32_t cpu_count;
  int32_t affinity_set;   // 1 when the rule asks for a thread affinity
  int32_t affinity_mode;  // 1 = cpu_cores list, 2 = first cpu_count usable cores
  // Static file settings (action "file").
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
